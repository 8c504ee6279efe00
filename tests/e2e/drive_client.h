// A small drive-protocol client for the test server's own tests: the
// project's websocket client carrying messages made by the project's
// builders, with helpers to connect, push a history, pull commits and
// objects, and wait for what the server sends.
//
// Callbacks arrive on the main loop, which the waiting helpers pump.
//
// Thread safety: one test thread owns a client and runs the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/object.h"
#include "common/net/websocket.h"

namespace test_server_e2e {

// Long enough for a loaded machine; a passing test never waits this long.
constexpr int kDriveWaitMs = 20000;
// How long a test waits to be sure that nothing comes.
constexpr int kQuietMs = 300;

// One received message, kept 8-byte aligned.
struct ReceivedMessage {
  std::vector<uint64_t> words;
  size_t size = 0;
  bool valid = false;  // passed Message::is_valid for the drive protocol

  const Message* get() const { return reinterpret_cast<const Message*>(words.data()); }
  template <typename T>
  const T* as() const {
    return reinterpret_cast<const T*>(words.data());
  }
  uint8_t type() const { return Message::type_of(get()); }
};

// An object record built by a test, owned by its own buffer.
struct OwnedObject {
  ObjectIdV1 id{};
  std::vector<uint64_t> words;
  const Object* get() const { return reinterpret_cast<const Object*>(words.data()); }
};
OwnedObject own_object(const Object* object);

class DriveClient : public IWebsocketDelegate {
 public:
  DriveClient() = default;
  ~DriveClient();
  DriveClient(const DriveClient&) = delete;
  DriveClient& operator=(const DriveClient&) = delete;

  // Opens the websocket; true once open, false when it failed or closed.
  bool open(const std::string& url);
  void close();
  // Frees the socket (without a close frame).
  void drop();

  // Any message record.
  void send(const void* message);
  // Sends a connect with token and machine_id; the response code, or -1
  // when none came.
  int connect(const std::string& token, const Hash& machine_id);
  // Sends the connect without waiting for its answer.
  void send_connect(const std::string& token, const Hash& machine_id);

  // The next message, waiting up to wait_ms; none when nothing came.
  std::optional<ReceivedMessage> next(int wait_ms = kDriveWaitMs);
  // The next message of that type; earlier messages of other types are
  // skipped. None when none came.
  std::optional<ReceivedMessage> next_of(uint8_t type, int wait_ms = kDriveWaitMs);
  // Waits for the next head message; OBJECT_NONE when none came.
  ObjectIdV1 next_head(int wait_ms = kDriveWaitMs);

  // Pushes objects (in order) under one request id, the end marker, then
  // the head.
  void push(const std::vector<OwnedObject>& objects, const ObjectIdV1& head);
  // Sends a request (commit or object request) and gathers its answer: the
  // objects by id, each checked against its hash. False when the answer
  // did not end, carried a forged id, or was an error.
  bool pull_commits(const std::vector<ObjectIdV1>& have, const ObjectIdV1& head,
                    std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out);
  bool pull_objects(const std::vector<ObjectIdV1>& want, const std::vector<ObjectIdV1>& have,
                    std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out, uint8_t* answer_type = nullptr);

  // Waits until the websocket ended; false when it did not.
  bool wait_closed(int wait_ms = kDriveWaitMs);

  bool is_open() const { return opened_ && !ended_; }
  Message::Protocol protocol() const { return protocol_; }
  int close_code() const { return close_code_; }

  // IWebsocketDelegate
  void on_open(Websocket* websocket, Message::Protocol protocol) override;
  void on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t> bytes) override;
  void on_close(Websocket* websocket, int code, ConstArray<char> reason) override;
  void on_error(Websocket* websocket) override;

 private:
  bool gather(uint32_t request_id, std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out, uint8_t* answer_type);

  Websocket* websocket_ = nullptr;
  bool opened_ = false;
  bool ended_ = false;
  Message::Protocol protocol_ = Message::PROTOCOL_NONE;
  int close_code_ = 0;
  std::deque<ReceivedMessage> received_;
};

// Builders of small histories.
OwnedObject make_file(const BlobId& blob, int64_t time);
// entries: (name, id) pairs.
OwnedObject make_tree(const std::vector<std::pair<std::string, ObjectIdV1>>& entries, int64_t time);
// machine_id, when not null, goes into the commit's machine-id attribute
// (what makes a later commit a legal rewrite of it).
OwnedObject make_commit(const ObjectIdV1& root, const ObjectIdV1& parent, int64_t time,
                        const Hash* machine_id = nullptr, const std::string& author = "tester@example.com");

}  // namespace test_server_e2e
