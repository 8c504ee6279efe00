/*
 * Drives one websocket connection to a drive server and builds the objects that are exchanged over
 * it. Calls that wait pump the main loop themselves; the callbacks at the end copy arriving
 * messages into a queue and set flags, and the waiting calls watch that state. A connection has to
 * be opened before anything is sent. Pushes and pulls tag their messages with a request id, and a
 * flag in the tag marks the last message of a transfer. The free functions build file, tree and
 * commit objects that own their bytes and carry the id computed from their hash.
 */
#include "e2e/drive_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "abstract/types/message_frame.h"
#include "common/io_context.h"

namespace test_server_e2e {
namespace {

// Runs the main loop until done() holds or wait_ms passed; done()'s value.
template <typename Predicate>
bool pump_until(Predicate done, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The condition is tested before the deadline, so even a wait of 0 ms succeeds when it already
  // holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps only when no handler ran, so a backlog is worked off without pauses.
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs what is ready on the main loop now.
void drain_main_loop() {
  // Stops after 20 idle polls in a row, about 20 ms of silence; a handler that runs starts the
  // count again, since it may have queued more work.
  for (int idle = 0; idle < 20;) {
    if (io_context_poll_one() == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      idle = 0;
    }
  }
}

}  // namespace

OwnedObject own_object(const Object* object) {
  OwnedObject owned;
  // Rounds up to whole 8-byte words, so a 13-byte object takes 2 words.
  owned.words.resize((Object::size_of(object) + 7) / 8);
  std::memcpy(owned.words.data(), object, Object::size_of(object));
  owned.id = ObjectIdV1::from_hash(Object::compute_hash(object));
  return owned;
}

// The websocket was given this object for its callbacks, so it is freed and the loop drained while
// the members still exist.
DriveClient::~DriveClient() { drop(); }

bool DriveClient::open(const std::string& url) {
  websocket_ = websocket_open(this, str(url), {Message::PROTOCOL_DRIVE_V1_2_37});
  if (websocket_ == nullptr) return false;
  // A failed connection sets ended_, which ends the wait early instead of using up the whole
  // timeout.
  pump_until([this] { return opened_ || ended_; }, kDriveWaitMs);
  return opened_ && !ended_;
}

// Only starts the close: ended_ changes when a callback runs, so follow with wait_closed() to see
// it take effect.
void DriveClient::close() {
  if (websocket_ != nullptr && !ended_) websocket_close(websocket_);
}

void DriveClient::drop() {
  if (websocket_ == nullptr) return;
  websocket_free(&websocket_);
  drain_main_loop();
}

void DriveClient::send(const void* message) {
  websocket_send_message(websocket_, static_cast<const Message*>(message));
}

void DriveClient::send_connect(const std::string& token, const Hash& machine_id) {
  Allocator allocator;
  ConstArray<char> token_text = str(token);
  send(MessageConnectV1_4::build(&allocator, ConstArray<ConstArray<char>>{1, &token_text}, machine_id,
                                 str("test machine"), str("drive-client/1"), 0));
}

// Returns the server's response code, or -1 when no response came in time. Messages of other types
// that arrive first are discarded.
int DriveClient::connect(const std::string& token, const Hash& machine_id) {
  send_connect(token, machine_id);
  std::optional<ReceivedMessage> response = next_of(Message::TYPE_CONNECT_RESPONSE);
  if (!response) return -1;
  return static_cast<int>(response->as<MessageConnectResponse>()->response_code);
}

// Hands out messages in order of arrival, including those queued before the connection ended. A
// closed connection does not shorten the wait.
std::optional<ReceivedMessage> DriveClient::next(int wait_ms) {
  if (!pump_until([this] { return !received_.empty(); }, wait_ms)) return std::nullopt;
  ReceivedMessage message = std::move(received_.front());
  received_.pop_front();
  return message;
}

// Messages of other types are dropped for good, so a later next() won't see them. One deadline
// covers them all: with 100 ms to wait and an unwanted message after 30, about 70 remain.
std::optional<ReceivedMessage> DriveClient::next_of(uint8_t type, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Once the deadline has passed the wait is clamped to 0, which still takes messages that are
    // already queued.
    std::optional<ReceivedMessage> message = next(std::max(left, 0));
    if (!message || message->type() == type) return message;
  }
}

// A timeout gives OBJECT_NONE, the same value as a head message that carries it.
ObjectIdV1 DriveClient::next_head(int wait_ms) {
  std::optional<ReceivedMessage> head = next_of(Message::TYPE_HEAD, wait_ms);
  return head ? head->as<MessageHead>()->head : OBJECT_NONE;
}

// Sends the objects in batches under one request id, then an empty message flagged as the last,
// and only then the new head, so the objects precede the head that refers to them.
void DriveClient::push(const std::vector<OwnedObject>& objects, const ObjectIdV1& head) {
  uint32_t request_id = MessageWithTag::generate_request_id();
  Allocator allocator;
  auto* message = MessageMultiObjectV1_5::create(&allocator, 1024 * 1024);
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, false);
  for (const OwnedObject& object : objects) {
    // A refused add means the batch has no room left: it is sent, and the object goes into a fresh
    // one. The reset comes after the send because the message lives in the allocator.
    if (!MessageMultiObjectV1_5::add(message, object.id, object.get())) {
      send(message);
      allocator.reset();
      message = MessageMultiObjectV1_5::create(&allocator, 1024 * 1024);
      MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, false);
      MessageMultiObjectV1_5::add(message, object.id, object.get());
    }
  }
  if (message->count > 0) send(message);
  allocator.reset();
  auto* end = MessageMultiObjectV1_5::create(&allocator, 0);
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(end), request_id, true);
  send(end);
  MessageSetHead set_head;
  MessageSetHead::build(&set_head, head);
  send(reinterpret_cast<const Message*>(&set_head));
}

bool DriveClient::pull_commits(const std::vector<ObjectIdV1>& have, const ObjectIdV1& head,
                               std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out) {
  uint32_t request_id = MessageWithTag::generate_request_id();
  Allocator allocator;
  send(reinterpret_cast<const Message*>(
      MessageReqCommits::build(&allocator, ConstArray<ObjectIdV1>{have.size(), have.data()}, head, request_id)));
  return gather(request_id, out, nullptr);
}

bool DriveClient::pull_objects(const std::vector<ObjectIdV1>& want, const std::vector<ObjectIdV1>& have,
                               std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out, uint8_t* answer_type) {
  uint32_t request_id = MessageWithTag::generate_request_id();
  Allocator allocator;
  send(reinterpret_cast<const Message*>(MessageReqObjectsV1_5::build(
      &allocator, ConstArray<ObjectIdV1>{want.size(), want.data()}, ConstArray<ObjectIdV1>{have.size(), have.data()},
      request_id)));
  return gather(request_id, out, answer_type);
}

// Collects the answer to one request until a message has the final flag. False on an invalid
// message, an error answer, a foreign request id, an id mismatch or a timeout; out may by then
// hold part of the objects. The timeout applies to each message, not to the whole transfer.
bool DriveClient::gather(uint32_t request_id, std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>* out,
                         uint8_t* answer_type) {
  auto keep = [out](const ObjectIdV1& id, const Object* object) {
    OwnedObject owned = own_object(object);
    // The id is recomputed from the received bytes, so an object sent under the wrong id fails the
    // pull.
    if (!ObjectIdV1::equal(owned.id, id)) return false;
    out->emplace(owned.id, std::move(owned));
    return true;
  };
  while (std::optional<ReceivedMessage> message = next()) {
    if (!message->valid) return false;
    uint8_t type = message->type();
    // Overwritten by each valid message, so the caller ends up with the type of the last one read,
    // even if it was skipped.
    if (answer_type != nullptr) *answer_type = type;
    if (type == Message::TYPE_REQ_OBJECTS_ERR) return false;
    if (type != Message::TYPE_OBJECT && type != Message::TYPE_MULTI_OBJECT) continue;
    const auto* tagged = message->as<MessageWithTag>();
    // The generated id is masked before comparing because the tag also holds the final flag.
    if (MessageWithTag::request_id_of(tagged) != (request_id & MessageWithTag::REQUEST_ID_MASK)) return false;
    if (type == Message::TYPE_OBJECT) {
      const auto* single = message->as<MessageObjectV1_5>();
      if (!keep(single->object_id, single->object.get())) return false;
    } else {
      const auto* multi = message->as<MessageMultiObjectV1_5>();
      for (const auto* node = multi->first.get(); node != nullptr; node = node->next.get()) {
        if (!keep(node->entry.get()->id, node->entry.get()->object.get())) return false;
      }
    }
    // Checked after the objects are stored, since the final message may carry some itself.
    if (MessageWithTag::flag_of(tagged)) return true;
  }
  return false;
}

bool DriveClient::wait_closed(int wait_ms) {
  return pump_until([this] { return ended_; }, wait_ms);
}

void DriveClient::on_open(Websocket*, Message::Protocol protocol) {
  protocol_ = protocol;
  opened_ = true;
}

// Copies the bytes into the queue entry so they outlive the callback. An invalid message is queued
// too, marked as such, and left to the reader to judge.
void DriveClient::on_message(Websocket*, const Message*, ConstArray<uint8_t> bytes) {
  ReceivedMessage message;
  message.size = bytes.size;
  message.words.resize((bytes.size + 7) / 8);
  std::memcpy(message.words.data(), bytes.data, bytes.size);
  message.valid = Message::is_valid(message.get(), Message::PROTOCOL_DRIVE_V1_2_37,
                                    ConstArray<unsigned char>{bytes.size, reinterpret_cast<const unsigned char*>(
                                                                              message.words.data())});
  received_.push_back(std::move(message));
}

void DriveClient::on_close(Websocket*, int code, ConstArray<char>) {
  close_code_ = code;
  ended_ = true;
}

// Counts as an end like a close, but leaves close_code_ untouched.
void DriveClient::on_error(Websocket*) { ended_ = true; }

OwnedObject make_file(const BlobId& blob, int64_t time) {
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_FILE_NODE, false);
  builder.set_time_created(time);
  builder.set_file_blob(blob);
  // The built object lives in the local allocator; own_object copies it out before that goes away.
  return own_object(builder.finish());
}

OwnedObject make_tree(const std::vector<std::pair<std::string, ObjectIdV1>>& entries, int64_t time) {
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, false);
  builder.set_time_created(time);
  std::vector<ObjectBuilder::EntryInput> inputs;
  // The names are views into the caller's entries, not copies, so those strings must stay put
  // until the object is finished.
  for (const auto& [name, id] : entries) inputs.push_back({str(name), id});
  if (!inputs.empty()) builder.set_directory_entries(Array<ObjectBuilder::EntryInput>{inputs.size(), inputs.data()});
  return own_object(builder.finish());
}

OwnedObject make_commit(const ObjectIdV1& root, const ObjectIdV1& parent, int64_t time, const Hash* machine_id,
                        const std::string& author) {
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(time);
  // Without a machine id the commit gets no such attribute at all, rather than an empty one.
  if (machine_id != nullptr) {
    ObjectBuilder::XAttrInput xattr{str(Object::XATTR_DEV_VEMRAFS_MACHINE_ID),
                                    ConstArray<unsigned char>{sizeof machine_id->bytes, machine_id->bytes}};
    builder.set_xattrs(Array<ObjectBuilder::XAttrInput>{1, &xattr});
  }
  ConstArray<char> author_text = str(author);
  builder.set_commit_authors(ConstArray<ConstArray<char>>{1, &author_text});
  builder.set_commit_root(root);
  builder.set_commit_parent(parent);
  return own_object(builder.finish());
}

}  // namespace test_server_e2e
