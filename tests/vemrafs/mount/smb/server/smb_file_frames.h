// Request bodies of the commands that work on opens (CREATE with its
// contexts, CLOSE, QUERY_INFO, the oplock acknowledgement), a reading of
// the CREATE answer, and a connection with a session and two trees over one
// test file system that sends them as whole frames. Laid out byte by byte,
// not through the server's own codecs, so a fault there cannot hide itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"

namespace smb_file_frames {

inline constexpr uint64_t SESSION = 0x5511;
inline constexpr uint32_t TREE = 7;
inline constexpr uint32_t OTHER_TREE = 8;

// Dispositions, options and access bits as the wire carries them.
inline constexpr uint32_t OPEN = 1;
inline constexpr uint32_t CREATE = 2;
inline constexpr uint32_t OPEN_IF = 3;
inline constexpr uint32_t OVERWRITE_IF = 5;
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
inline constexpr uint32_t SHARE_READ = 0x1;
inline constexpr uint32_t SHARE_ALL = 0x7;
inline constexpr uint64_t ALL_ONES = ~0ULL;

// Oplock levels a CREATE asks for and an OPLOCK_BREAK acknowledges.
inline constexpr uint8_t LEVEL_NONE = 0x00;
inline constexpr uint8_t LEVEL_II = 0x01;
inline constexpr uint8_t LEVEL_EXCLUSIVE = 0x08;
inline constexpr uint8_t LEVEL_BATCH = 0x09;
inline constexpr uint8_t LEVEL_LEASE = 0xFF;

// One create context: its name (four letters, or a GUID's bytes) and data.
struct Context {
  std::string name;
  std::vector<uint8_t> data;
};

// What a CREATE asks for; the defaults open an existing name for reading.
struct Create {
  explicit Create(std::string name_in, uint32_t disposition_in = OPEN, uint32_t access_in = READ_DATA,
                  uint32_t share_in = SHARE_ALL, uint8_t oplock_in = LEVEL_NONE, uint32_t options_in = 0)
      : name(std::move(name_in)),
        disposition(disposition_in),
        access(access_in),
        share(share_in),
        oplock(oplock_in),
        options(options_in) {}

  std::string name;
  uint32_t disposition = OPEN;
  uint32_t access = READ_DATA;
  uint32_t share = SHARE_ALL;
  uint8_t oplock = LEVEL_NONE;
  uint32_t options = 0;
  uint32_t impersonation = 2;
  uint32_t attributes = 0x80;  // FILE_ATTRIBUTE_NORMAL
  std::vector<Context> contexts;
};

// The CREATE request body: 56 fixed bytes, the UTF-16LE name at offset
// 120 from the header (one zero byte standing in for an empty name), then
// the contexts, each 8-aligned.
inline std::vector<uint8_t> create_body(const Create& c) {
  std::vector<uint8_t> name = test_utf16(c.name);
  std::vector<uint8_t> region;
  for (size_t i = 0; i < c.contexts.size(); ++i) {
    const Context& context = c.contexts[i];
    size_t start = region.size();
    uint64_t data_offset = context.data.empty() ? 0 : (16 + context.name.size() + 7) / 8 * 8;
    test_append(&region, 0, 4);  // Next, set below
    test_append(&region, 16, 2);
    test_append(&region, context.name.size(), 2);
    test_append(&region, 0, 2);
    test_append(&region, data_offset, 2);
    test_append(&region, context.data.size(), 4);
    region.insert(region.end(), context.name.begin(), context.name.end());
    if (!context.data.empty()) {
      region.resize(start + data_offset, 0);
      region.insert(region.end(), context.data.begin(), context.data.end());
    }
    if (i + 1 < c.contexts.size()) {
      region.resize((region.size() + 7) / 8 * 8, 0);
      test_put(&region, start, region.size() - start, 4);
    }
  }
  uint64_t name_offset = 64 + 56;
  uint64_t region_offset = region.empty() ? 0 : (name_offset + name.size() + 7) / 8 * 8;
  std::vector<uint8_t> body;
  test_append(&body, 57, 2);
  test_append(&body, 0, 1);  // SecurityFlags
  test_append(&body, c.oplock, 1);
  test_append(&body, c.impersonation, 4);
  test_append(&body, 0, 16);  // SmbCreateFlags, Reserved
  test_append(&body, c.access, 4);
  test_append(&body, c.attributes, 4);
  test_append(&body, c.share, 4);
  test_append(&body, c.disposition, 4);
  test_append(&body, c.options, 4);
  test_append(&body, name_offset, 2);
  test_append(&body, name.size(), 2);
  test_append(&body, region_offset, 4);
  test_append(&body, region.size(), 4);
  body.insert(body.end(), name.begin(), name.end());
  if (name.empty()) body.push_back(0);
  if (!region.empty()) {
    body.resize(region_offset - 64, 0);
    body.insert(body.end(), region.begin(), region.end());
  }
  return body;
}

// The CREATE request body for an ASCII name, without contexts.
inline std::vector<uint8_t> create_body(const std::string& name, uint32_t disposition, uint32_t access,
                                        uint32_t options = 0, uint32_t share = SHARE_ALL) {
  return create_body(Create(name, disposition, access, share, LEVEL_NONE, options));
}

// What a CREATE answered: the status and the response body (the error
// body on failure, empty when the request was parked).
struct Created {
  uint32_t status = 0;
  std::vector<uint8_t> body;

  uint8_t oplock() const { return body.size() > 2 ? body[2] : 0; }
  uint32_t action() const { return static_cast<uint32_t>(test_get(body, 4, 4)); }
  uint64_t allocation() const { return test_get(body, 40, 8); }
  uint64_t end_of_file() const { return test_get(body, 48, 8); }
  uint32_t attributes() const { return static_cast<uint32_t>(test_get(body, 56, 4)); }
  uint64_t persistent() const { return test_get(body, 64, 8); }
  uint64_t volatile_id() const { return test_get(body, 72, 8); }
  uint64_t file_id() const { return body.size() >= 80 ? test_get(body, 72, 8) : 0; }
  // The response contexts: name and data, in order.
  std::vector<Context> contexts() const {
    std::vector<Context> out;
    if (body.size() < 88) return out;
    uint64_t offset = test_get(body, 80, 4);
    uint64_t length = test_get(body, 84, 4);
    if (offset == 0 || length == 0) return out;
    uint64_t at = offset - 64;
    for (;;) {
      uint64_t next = test_get(body, at, 4);
      uint64_t name_offset = test_get(body, at + 4, 2);
      uint64_t name_length = test_get(body, at + 6, 2);
      uint64_t data_offset = test_get(body, at + 10, 2);
      uint64_t data_length = test_get(body, at + 12, 4);
      Context context;
      context.name.assign(body.begin() + static_cast<long>(at + name_offset),
                          body.begin() + static_cast<long>(at + name_offset + name_length));
      context.data.assign(body.begin() + static_cast<long>(at + data_offset),
                          body.begin() + static_cast<long>(at + data_offset + data_length));
      out.push_back(std::move(context));
      if (next == 0) break;
      at += next;
    }
    return out;
  }
};

inline std::vector<uint8_t> close_body(uint64_t persistent, uint64_t volatile_id, uint16_t flags = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 24, 2);
  test_append(&body, flags, 2);
  test_append(&body, 0, 4);
  test_append(&body, persistent, 8);
  test_append(&body, volatile_id, 8);
  return body;
}

// A CLOSE of the open whose FileId carries file_id in both halves.
inline std::vector<uint8_t> close_body(uint64_t file_id) { return close_body(file_id, file_id); }

// A SET_INFO of the open whose FileId carries id in both halves: the
// buffer follows the 32 fixed bytes.
inline std::vector<uint8_t> set_info_body(uint8_t type, uint8_t info_class, uint64_t id,
                                          const std::vector<uint8_t>& buffer, uint32_t additional = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 33, 2);
  test_append(&body, type, 1);
  test_append(&body, info_class, 1);
  test_append(&body, buffer.size(), 4);
  test_append(&body, buffer.empty() ? 0 : 96, 2);
  test_append(&body, 0, 2);
  test_append(&body, additional, 4);
  test_append(&body, id, 8);
  test_append(&body, id, 8);
  body.insert(body.end(), buffer.begin(), buffer.end());
  if (buffer.empty()) body.push_back(0);
  return body;
}

// An OPLOCK_BREAK acknowledgement of the open whose FileId carries
// file_id in both halves.
inline std::vector<uint8_t> oplock_ack_body(uint8_t level, uint64_t file_id) {
  std::vector<uint8_t> body;
  test_append(&body, 24, 2);
  test_append(&body, level, 1);
  test_append(&body, 0, 5);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  return body;
}

// A 32-byte version-1 lease request.
inline std::vector<uint8_t> lease_request(uint8_t key_byte, uint32_t state) {
  std::vector<uint8_t> data(16, key_byte);
  test_append(&data, state, 4);
  test_append(&data, 0, 12);  // flags, duration
  return data;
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
    test_log_in(&conn, conn_id, SESSION, {TREE, OTHER_TREE}, vfs);
  }

  TestRequest request(uint16_t command, std::vector<uint8_t> body, uint32_t tree = TREE) {
    return test_request(&next_message, SESSION, tree, command, std::move(body));
  }

  std::vector<TestResponse> send(const std::vector<TestRequest>& requests) {
    return test_exchange(&conn, requests);
  }

  // The file id of a successful create, 0 otherwise.
  uint64_t open(const std::string& name, uint32_t disposition, uint32_t access, uint32_t options = 0,
                uint32_t tree = TREE) {
    std::vector<TestResponse> answers = send({request(SMB2_CREATE, create_body(name, disposition, access, options),
                                                      tree)});
    if (answers.size() != 1 || answers[0].status != 0) return 0;
    return test_get(answers[0].body, 72, 8);
  }

  // A lone CREATE, answered in its frame.
  Created create(const Create& c, uint32_t tree = TREE) {
    std::vector<TestResponse> answers = send({request(SMB2_CREATE, create_body(c), tree)});
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty()) return {};
    return Created{answers[0].status, answers[0].body};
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
