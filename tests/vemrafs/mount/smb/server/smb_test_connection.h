// A server connection as the tests of the commands after login drive it:
// logged in with one session, its trees all on one file system, and fed
// whole request frames (smb_test_frames.h) straight into handle_frame, with
// no socket between.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

// Makes conn an authenticated connection of the session, with the trees
// connected, each on vfs, and the client holding half a credit window (as
// a client does once logged in), so that compounds and large requests are
// paid for and grants still have room.
inline void test_log_in(SmbConnection* conn, uint64_t conn_id, uint64_t session_id,
                        std::initializer_list<uint32_t> trees, SmbVfs* vfs) {
  conn->conn_id = conn_id;
  conn->credit_balance = conn->config.credit_window / 2;
  conn->state = SMB_CONN_AUTHENTICATED;
  conn->session_id = session_id;
  conn->trees = trees;
  for (uint32_t tree : trees) conn->tree_vfs[tree] = vfs;
  conn->vfs = vfs;
}

// A request of the session on the tree, under the next message id.
inline TestRequest test_request(uint64_t* next_message, uint64_t session_id, uint32_t tree_id, uint16_t command,
                                std::vector<uint8_t> body) {
  TestRequest r;
  r.command = command;
  r.message_id = (*next_message)++;
  r.session_id = session_id;
  r.tree_id = tree_id;
  r.body = std::move(body);
  return r;
}

// Hands the requests to the connection as one frame and splits the answer
// frame; the connection must stay open.
inline std::vector<TestResponse> test_exchange(SmbConnection* conn, const std::vector<TestRequest>& requests) {
  std::vector<uint8_t> frame = test_chain(requests);
  std::vector<uint8_t> answer;
  EXPECT_TRUE(conn->handle_frame(frame.data(), frame.size(), &answer));
  return test_split(answer);
}
