// Connections that cache: test clients over one test file system that ask
// for oplocks and send create contexts, registered with the process-wide
// router so that the breaks, interim responses and final answers other
// threads (or other connections) send them are captured, and with a wake
// pipe that tells whether the lease table woke them. Requests are laid out
// byte by byte, not through the server's own codecs.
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
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_test_frames.h"

namespace smb_cached_open_frames {

inline constexpr uint64_t SESSION = 0x6611;
inline constexpr uint32_t TREE = 5;

// Dispositions, access and share bits, oplock levels as the wire carries
// them.
inline constexpr uint32_t OPEN = 1;
inline constexpr uint32_t OPEN_IF = 3;
inline constexpr uint32_t OVERWRITE_IF = 5;
inline constexpr uint32_t DIRECTORY_FILE = 0x1;
inline constexpr uint32_t READ_DATA = 0x1;
inline constexpr uint32_t WRITE_DATA = 0x2;
inline constexpr uint32_t READ_ATTRIBUTES = 0x80;
inline constexpr uint32_t READ_CONTROL = 0x20000;
inline constexpr uint32_t SHARE_ALL = 0x7;
inline constexpr uint32_t SHARE_READ = 0x1;
inline constexpr uint8_t LEVEL_NONE = 0x00;
inline constexpr uint8_t LEVEL_II = 0x01;
inline constexpr uint8_t LEVEL_EXCLUSIVE = 0x08;
inline constexpr uint8_t LEVEL_BATCH = 0x09;
inline constexpr uint8_t LEVEL_LEASE = 0xFF;

inline constexpr uint32_t FLAG_ASYNC = 0x2;
inline constexpr uint32_t FLAG_RELATED = 0x4;

struct Context {
  std::string name;
  std::vector<uint8_t> data;
};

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
  std::vector<Context> contexts;
};

// The CREATE request body: 56 fixed bytes, the UTF-16LE name at offset
// 120 from the header, then the contexts, each 8-aligned.
inline std::vector<uint8_t> create_body(const Create& c) {
  std::vector<uint8_t> name;
  for (char ch : c.name) test_append(&name, static_cast<uint8_t>(ch), 2);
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
  test_append(&body, 2, 4);   // ImpersonationLevel
  test_append(&body, 0, 16);  // SmbCreateFlags, Reserved
  test_append(&body, c.access, 4);
  test_append(&body, 0x80, 4);  // FileAttributes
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

inline std::vector<uint8_t> close_body(uint64_t file_id) {
  std::vector<uint8_t> body;
  test_append(&body, 24, 2);
  test_append(&body, 0, 6);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  return body;
}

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

// What a CREATE response body says.
struct Created {
  uint32_t status = 0;
  std::vector<uint8_t> body;

  uint8_t oplock() const { return body.size() > 2 ? body[2] : 0; }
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

// One client connection: a session and a tree on the file system, frames
// the router sent it, and its wake pipe.
struct CachingClient {
  SmbConnection conn;
  uint64_t next_message = 1;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> sent;  // by the router, in order
  int pipe_fds[2] = {-1, -1};

  CachingClient(SmbVfs* vfs, uint64_t conn_id) {
    conn.conn_id = conn_id;
    conn.state = SMB_CONN_AUTHENTICATED;
    conn.session_id = SESSION;
    conn.trees = {TREE};
    conn.tree_vfs[TREE] = vfs;
    conn.vfs = vfs;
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
    TestRequest r;
    r.command = command;
    r.message_id = next_message++;
    r.session_id = SESSION;
    r.tree_id = TREE;
    r.body = std::move(body);
    return r;
  }

  // The answer frame's messages.
  std::vector<TestResponse> send(const std::vector<TestRequest>& requests) {
    std::vector<uint8_t> frame = test_chain(requests);
    std::vector<uint8_t> answer;
    EXPECT_TRUE(conn.handle_frame(frame.data(), frame.size(), &answer));
    return test_split(answer);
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
