// The "fetch" command: brings the trees of old commits of a drive from the
// drive server, for commits whose records the database has but whose root
// trees it lacks (a drive's connection stores only the head's tree).
//
//   fetch <drive_num> [<commit_id> <commit_id> ...]
//
// It runs in the daemon: it sends one request-objects message on the
// drive's connection and hooks itself into that connection's incoming
// messages until the answer is complete, then stores every wanted root
// with everything below it in one write transaction. Nothing is stored
// before the message that ends the answer, so a broken answer leaves no
// partial tree.
//
// It completes exactly once, through its callback: at the answer's end, on
// an error answer, an object whose content does not hash to its id, the
// connection going offline, a storage failure, or when the server stays
// silent for reply_limit_ms. Every completion detaches the interceptor and
// releases what the command holds outside its arena (the received objects
// and the wait's timer): commands are never destroyed.
//
// Thread safety: the main event loop's thread; the connection calls the
// interceptor there, and the timer runs there.
#pragma once

#include <cstdint>

#include "abstract/model/object_set.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/object_id.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/drive/drive_connection.h"

class DriveTimer;
class DriveTimerFactory;

class CommandFetch : public ICommand, public IMessageInterceptor {
 public:
  // How long a fetch waits for the server's next message before it gives
  // up; tests shorten it.
  static constexpr int64_t REPLY_LIMIT_MS_DEFAULT = 60000;
  static inline int64_t reply_limit_ms = REPLY_LIMIT_MS_DEFAULT;
  // The timers of that wait; null: the main loop's. Tests install theirs.
  static inline DriveTimerFactory* timers = nullptr;

  explicit CommandFetch(Allocator* allocator) : allocator_(allocator) {}

  // The drive number, then commit ids up to the first text that is not an
  // id; without a drive number or an id, the usage text. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // Sends the request and waits; answers at once when there is no online
  // connection, nothing to fetch, or the request cannot be built or sent.
  void execute(ICommandCallback* callback) override;

  // Builds the request in the command's allocator, from a read-only
  // transaction of its own on global::db. Code 2 when every root tree is
  // stored already (nothing built).
  CommandResult prepare_request();

  // Consumes the messages of this fetch's request (object, multi-object and
  // request error whose request id matches); false for every other one.
  bool handle_message(const Message* message) override;
  // The connection went offline: completes with "Drive went offline".
  void handle_end() override;

  // Keeps a copy of object under id; false when its content does not hash
  // to id. An id received twice keeps its first copy.
  bool receive_object(const ObjectIdV1& id, const Object* object);
  // Stores the wanted roots from the received objects and completes.
  void received_end();
  // Stops waiting (timer, interceptor), drops the received objects and
  // answers. The callback may release the command's arena: nothing of the
  // command is touched afterwards.
  void done(const CommandResult& result);

  // The request built by prepare_request; null before.
  const MessageReqObjectsV1_5* request() const { return request_; }
  // Whether the command waits for the server's answer.
  bool waiting() const { return callback_ != nullptr; }

 private:
  bool belongs_to_request(const Message* message) const;
  // Every wanted root and what lies below it, from the received objects;
  // false at the first root that cannot be stored whole.
  bool store_wanted_roots(DriveDB::Txn txn) const;
  void timed_out();

  Allocator* allocator_;
  ICommandCallback* callback_ = nullptr;
  uint32_t drive_ = 0;
  ConstArray<ObjectIdV1> commits_;
  MessageReqObjectsV1_5* request_ = nullptr;
  ObjectSet received_;
  DriveTimer* timer_ = nullptr;
};
