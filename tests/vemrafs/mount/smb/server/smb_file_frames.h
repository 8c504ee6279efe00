// A connection with a session and two trees over one test file system,
// driven with whole request frames of CREATE, CLOSE and QUERY_INFO laid
// out byte by byte (not through the server's own codecs), for the tests of
// the commands that work on opens.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace smb_file_frames {

inline constexpr uint64_t SESSION = 0x5511;
inline constexpr uint32_t TREE = 7;
inline constexpr uint32_t OTHER_TREE = 8;

// Dispositions, options and access bits as the wire carries them.
inline constexpr uint32_t OPEN = 1;
inline constexpr uint32_t CREATE = 2;
inline constexpr uint32_t OPEN_IF = 3;
inline constexpr uint32_t DIRECTORY_FILE = 0x1;
inline constexpr uint32_t DELETE_ON_CLOSE = 0x1000;
inline constexpr uint32_t READ_DATA = 0x1;
inline constexpr uint32_t WRITE_DATA = 0x2;
inline constexpr uint32_t READ_EA = 0x8;
inline constexpr uint32_t READ_ATTRIBUTES = 0x80;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t READ_CONTROL = 0x20000;
inline constexpr uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t SHARE_ALL = 0x7;
inline constexpr uint64_t ALL_ONES = ~0ULL;

// The CREATE request body for an ASCII name, without contexts.
inline std::vector<uint8_t> create_body(const std::string& name, uint32_t disposition, uint32_t access,
                                        uint32_t options = 0, uint32_t share = SHARE_ALL) {
  std::vector<uint8_t> body;
  test_append(&body, 57, 2);
  test_append(&body, 0, 2);  // SecurityFlags, RequestedOplockLevel
  test_append(&body, 2, 4);  // ImpersonationLevel
  test_append(&body, 0, 8);  // SmbCreateFlags
  test_append(&body, 0, 8);  // Reserved
  test_append(&body, access, 4);
  test_append(&body, 0x80, 4);
  test_append(&body, share, 4);
  test_append(&body, disposition, 4);
  test_append(&body, options, 4);
  test_append(&body, 64 + 56, 2);
  test_append(&body, name.size() * 2, 2);
  test_append(&body, 0, 8);  // no contexts
  for (char c : name) test_append(&body, static_cast<uint8_t>(c), 2);
  if (name.empty()) body.push_back(0);
  return body;
}

inline std::vector<uint8_t> close_body(uint64_t persistent, uint64_t volatile_id, uint16_t flags = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 24, 2);
  test_append(&body, flags, 2);
  test_append(&body, 0, 4);
  test_append(&body, persistent, 8);
  test_append(&body, volatile_id, 8);
  return body;
}

// The QUERY_INFO request body (41 bytes: 40 fixed and one buffer byte).
inline std::vector<uint8_t> query_body(uint8_t type, uint8_t info_class, uint32_t output_length, uint64_t file_id,
                                       uint32_t additional = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 41, 2);
  test_append(&body, type, 1);
  test_append(&body, info_class, 1);
  test_append(&body, output_length, 4);
  test_append(&body, 0, 2);  // InputBufferOffset
  test_append(&body, 0, 2);
  test_append(&body, 0, 4);  // InputBufferLength
  test_append(&body, additional, 4);
  test_append(&body, 0, 4);  // Flags
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  body.push_back(0);
  return body;
}

// What a query answered: the status and the bytes of its buffer (the
// body's data after OutputBufferOffset), or the error body.
struct QueryAnswer {
  uint32_t status = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> data;
};

struct FileClient {
  SmbConnection conn;
  uint64_t next_message = 1;

  FileClient(SmbVfs* vfs, uint64_t conn_id) {
    conn.conn_id = conn_id;
    conn.state = SMB_CONN_AUTHENTICATED;
    conn.session_id = SESSION;
    conn.trees = {TREE, OTHER_TREE};
    conn.tree_vfs[TREE] = vfs;
    conn.tree_vfs[OTHER_TREE] = vfs;
    conn.vfs = vfs;
  }

  TestRequest request(uint16_t command, std::vector<uint8_t> body, uint32_t tree = TREE) {
    TestRequest r;
    r.command = command;
    r.message_id = next_message++;
    r.session_id = SESSION;
    r.tree_id = tree;
    r.body = std::move(body);
    return r;
  }

  std::vector<TestResponse> send(const std::vector<TestRequest>& requests) {
    std::vector<uint8_t> frame = test_chain(requests);
    std::vector<uint8_t> answer;
    EXPECT_TRUE(conn.handle_frame(frame.data(), frame.size(), &answer));
    return test_split(answer);
  }

  // The file id of a successful create, 0 otherwise.
  uint64_t open(const std::string& name, uint32_t disposition, uint32_t access, uint32_t options = 0,
                uint32_t tree = TREE) {
    std::vector<TestResponse> answers = send({request(SMB2_CREATE, create_body(name, disposition, access, options),
                                                      tree)});
    if (answers.size() != 1 || answers[0].status != 0) return 0;
    return test_get(answers[0].body, 72, 8);
  }

  TestResponse close(uint64_t file_id, uint16_t flags = 0, uint32_t tree = TREE) {
    return send({request(SMB2_CLOSE, close_body(file_id, file_id, flags), tree)}).at(0);
  }

  QueryAnswer query(uint8_t type, uint8_t info_class, uint32_t output_length, uint64_t file_id,
                    uint32_t additional = 0) {
    TestResponse r = send({request(SMB2_QUERY_INFO, query_body(type, info_class, output_length, file_id,
                                                               additional))}).at(0);
    QueryAnswer answer{r.status, r.body, {}};
    if (r.body.size() >= 8 && test_get(r.body, 0, 2) == 9) {
      uint64_t offset = test_get(r.body, 2, 2);
      uint64_t length = test_get(r.body, 4, 4);
      if (length != 0 && offset >= 64 && offset - 64 + length <= r.body.size()) {
        answer.data.assign(r.body.begin() + static_cast<long>(offset - 64),
                           r.body.begin() + static_cast<long>(offset - 64 + length));
      }
    }
    return answer;
  }
};

}  // namespace smb_file_frames
