// Connections that cache: test clients over one test file system that ask
// for oplocks and send create contexts, registered with the process-wide
// router so that the breaks, interim responses and final answers other
// threads (or other connections) send them are captured, and with a wake
// pipe that tells whether the lease table woke them. The request bodies are
// those of smb_file_frames.h.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"

namespace smb_cached_open_frames {

inline constexpr uint64_t SESSION = 0x6611;
inline constexpr uint32_t TREE = 5;

inline constexpr uint32_t FLAG_ASYNC = 0x2;
inline constexpr uint32_t FLAG_RELATED = 0x4;

// The wire values and request bodies shared with the other tests of opens.
using smb_file_frames::Context;
using smb_file_frames::Create;
using smb_file_frames::Created;
using smb_file_frames::create_body;
using smb_file_frames::close_body;
using smb_file_frames::oplock_ack_body;
using smb_file_frames::lease_request;
using smb_file_frames::OPEN;
using smb_file_frames::OPEN_IF;
using smb_file_frames::OVERWRITE_IF;
using smb_file_frames::DIRECTORY_FILE;
using smb_file_frames::READ_DATA;
using smb_file_frames::WRITE_DATA;
using smb_file_frames::READ_ATTRIBUTES;
using smb_file_frames::READ_CONTROL;
using smb_file_frames::SHARE_ALL;
using smb_file_frames::SHARE_READ;
using smb_file_frames::LEVEL_NONE;
using smb_file_frames::LEVEL_II;
using smb_file_frames::LEVEL_EXCLUSIVE;
using smb_file_frames::LEVEL_BATCH;
using smb_file_frames::LEVEL_LEASE;

// One client connection: a session and a tree on the file system, frames
// the router sent it, and its wake pipe.
struct CachingClient {
  SmbConnection conn;
  uint64_t next_message = 1;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> sent;  // by the router, in order
  int pipe_fds[2] = {-1, -1};

  CachingClient(SmbVfs* vfs, uint64_t conn_id) {
    test_log_in(&conn, conn_id, SESSION, {TREE}, vfs);
    SmbAsyncRouter::instance().add(conn_id, [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(bytes, bytes + length);
      return true;
    });
    EXPECT_EQ(pipe(pipe_fds), 0);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    SmbAsyncRouter::instance().set_waker(conn_id, pipe_fds[1]);
  }
  ~CachingClient() {
    SmbAsyncRouter::instance().remove(conn.conn_id);
    SmbLeaseTable::instance().remove_connection(conn.conn_id, nullptr);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
  CachingClient(const CachingClient&) = delete;
  CachingClient& operator=(const CachingClient&) = delete;

  TestRequest request(uint16_t command, std::vector<uint8_t> body) {
    return test_request(&next_message, SESSION, TREE, command, std::move(body));
  }

  // The answer frame's messages.
  std::vector<TestResponse> send(const std::vector<TestRequest>& requests) {
    return test_exchange(&conn, requests);
  }

  // A lone CREATE; status 0 with an empty body when the answer did not
  // come in the frame (the request was parked).
  Created create(const Create& c) {
    std::vector<TestResponse> answers = send({request(SMB2_CREATE, create_body(c))});
    if (answers.empty()) return {};
    return Created{answers[0].status, answers[0].body};
  }

  uint32_t close_file(uint64_t file_id) {
    std::vector<TestResponse> answers = send({request(SMB2_CLOSE, close_body(file_id))});
    return answers.empty() ? 0xFFFFFFFF : answers[0].status;
  }

  uint32_t acknowledge(uint64_t file_id, uint8_t level) {
    std::vector<TestResponse> answers = send({request(SMB2_OPLOCK_BREAK, oplock_ack_body(level, file_id))});
    return answers.empty() ? 0xFFFFFFFF : answers[0].status;
  }

  // Takes what the router sent so far, split into messages.
  std::vector<TestResponse> take_sent() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<TestResponse> out;
    for (const std::vector<uint8_t>& frame : sent) {
      for (TestResponse& r : test_split(frame)) out.push_back(std::move(r));
    }
    sent.clear();
    return out;
  }

  // Whether the lease table woke the connection since the last look.
  bool woken() {
    uint8_t byte;
    bool any = false;
    while (read(pipe_fds[0], &byte, 1) == 1) any = true;
    return any;
  }
};

}  // namespace smb_cached_open_frames
