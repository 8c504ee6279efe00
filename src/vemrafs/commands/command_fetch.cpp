/*
 * Asks a drive's server for the root trees that named commits lack, and stores them once the
 * answer is complete. execute checks the connection, has prepare_request work out the missing
 * roots from the database, sends the request and returns with the command still waiting. From then
 * on handle_message gathers the objects in received_ until a flagged message leads to
 * received_end, which writes them. A set callback_ marks a fetch in progress: done clears it
 * first, so whichever ending comes first gives the answer and later ones do nothing.
 */
#include "vemrafs/commands/command_fetch.h"

#include <set>

#include "abstract/model/object_cleanup.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/os/os_random.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"

namespace {

const bool fetch_registered = CommandDef::define<CommandFetch>("fetch");

constexpr const char* FETCH_USAGE =
    "Fetches trees from the server for one or more commits\n"
    "Usage:\n\n    vemrafs fetch <drive_num> [<commit_id> <commit_id> ...]\n";

// Code prepare_request gives when every wanted tree is stored already.
constexpr int32_t ALREADY_FETCHED = 2;

CommandResult failure(const char* text) { return CommandResult::failure(text); }

}  // namespace

ICommand::PrepareResult CommandFetch::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return refuse(error, FETCH_USAGE);
  // Argument 0 has just been read, so the size is at least 1 and this cannot wrap. For the
  // arguments "3 A B" it gives 2, and the loop takes indexes 1 and 2.
  const size_t available = options->arguments.size - 1;
  // At least one slot is asked for, so the allocation is never of size zero; with no ids, count
  // stays 0 and the run is refused below.
  Array<ObjectIdV1> ids = allocator_->alloc_array<ObjectIdV1>(available == 0 ? 1 : available);
  size_t count = 0;
  // The first text that is no id ends the list; what follows it stays
  // unused, so the framework refuses the run.
  for (size_t index = 1; index <= available; ++index) {
    ConstArray<char> text;
    options->use_extra_argument(index, &text);
    // Each text is parsed straight into the next free slot, and count moves on only after success,
    // so a slot left by a failed parse is not part of commits_.
    if (!ObjectIdV1::from_string(&ids.data[count], text)) break;
    ++count;
  }
  if (count == 0) return refuse(error, FETCH_USAGE);
  commits_ = {count, ids.data};
  return NEEDS_INSTANCE;
}

void CommandFetch::execute(ICommandCallback* callback) {
  // Set before anything can fail, since done answers nobody while callback_ is null.
  callback_ = callback;
  DriveConnection* connection = global::get_drive_connection_for_drive(drive_);
  if (connection == nullptr || !connection->is_online()) {
    return done(CommandResult::error(allocator_, 1, "No drive connection open for drive ", drive_));
  }
  CommandResult prepared = prepare_request();
  // The code 2 is only a signal between the two methods; the user gets a success with code 0.
  if (prepared.code == ALREADY_FETCHED) return done({0, false, str("Commit already fetched")});
  if (prepared.code != 0) return done(prepared);
  if (!connection->send_message(reinterpret_cast<const Message*>(request_))) {
    return done(failure("Failed to send request"));
  }
  // Armed first: attaching to a connection that has just gone offline
  // completes the command (and may release it) before attach returns.
  timer_ = (timers != nullptr ? timers : main_loop_timer_factory())->create_timer().release();
  timer_->start(reply_limit_ms, [this] { timed_out(); });
  // Has to stay the last statement, as done may already have run inside it.
  connection->attach_message_interceptor(this);
}

CommandResult CommandFetch::prepare_request() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  // Aborts the read transaction on every return below, the failures included.
  struct AbortOnReturn {
    DriveDB::Txn* txn;
    ~AbortOnReturn() { DriveDB::txn_abort(txn); }
  } abort_on_return{&txn};
  // Holds the looked-up records just for this call. What must outlive it, the request and its
  // lists, is allocated from allocator_ instead.
  Allocator lookups;

  if (DriveDB::lookup_drive(txn, drive_, &lookups) == nullptr) return failure("Couldn't fetch drive");
  // A set, so that commits sharing a root ask for it once: of three commits, two with the same
  // missing root and one whose root is stored, a single id is left.
  std::set<ObjectIdV1, ObjectIdV1::Compare> wanted;
  for (const ObjectIdV1& id : commits_) {
    const Object* object = DriveDB::lookup_object(txn, id, &lookups);
    if (object == nullptr) return failure("Commit not found");
    const ObjectCommit* commit = as_commit(object);
    if (commit == nullptr) return failure("Object is not a commit");
    // Only the root's own record is looked up; when it is there, the whole tree below it is taken
    // as stored.
    if (DriveDB::lookup_object(txn, commit->root, &lookups) == nullptr) wanted.insert(commit->root);
  }
  if (wanted.empty()) return {ALREADY_FETCHED, false, str("Already have all requested commits")};

  Array<ObjectIdV1> want = allocator_->alloc_array<ObjectIdV1>(wanted.size());
  size_t at = 0;
  for (const ObjectIdV1& id : wanted) want.data[at++] = id;
  ConstArray<ObjectIdV1> have;
  {
    DriveDBDelegate delegate(txn);
    if (compute_have_set_for_missing_roots(delegate, allocator_, {want.size, want.data}, &have) !=
        ModelResult::SUCCESS) {
      return failure("Failed to compute have set");
    }
  }
  // Cut to the id bits of the tag, the same bits belongs_to_request compares.
  const uint32_t request_id = create_random_uint32() & MessageWithTag::REQUEST_ID_MASK;
  // One message: the have list is cut short if need be; a command line
  // never names more commits than one message can ask for.
  const MessageReqObjectsV1_5::Part part = MessageReqObjectsV1_5::part({want.size, want.data}, have, 0);
  if (part.want.size < want.size) return failure("Too many commits to fetch at once");
  request_ = MessageReqObjectsV1_5::build(allocator_, part.want, part.have, request_id);
  return {};
}

bool CommandFetch::belongs_to_request(const Message* message) const {
  // Without a request there is no tag to compare with, and without a callback the fetch is over,
  // so late messages are left to the connection.
  if (request_ == nullptr || callback_ == nullptr) return false;
  const uint8_t type = Message::type_of(message);
  // The type is checked before the tag is read, because the cast below holds only for messages
  // that carry a tag.
  if (type != Message::TYPE_OBJECT && type != Message::TYPE_MULTI_OBJECT && type != Message::TYPE_REQ_OBJECTS_ERR) {
    return false;
  }
  const uint32_t tag = reinterpret_cast<const MessageWithTag*>(message)->tag;
  // Equal bits cancel out in the XOR and the mask drops those outside the id. With a mask of 0x0F,
  // the tags 0x15 and 0x95 differ by 0x80, which masks to 0, so they match.
  return ((tag ^ request_->tag) & MessageWithTag::REQUEST_ID_MASK) == 0;
}

bool CommandFetch::handle_message(const Message* message) {
  if (!belongs_to_request(message)) return false;
  const auto* tagged = reinterpret_cast<const MessageWithTag*>(message);
  switch (Message::type_of(message)) {
    case Message::TYPE_REQ_OBJECTS_ERR:
      done(failure("Request objects failed"));
      return true;
    case Message::TYPE_MULTI_OBJECT: {
      const auto* multi = reinterpret_cast<const MessageMultiObjectV1_5*>(message);
      for (const MessageMultiObjectV1_5::Node* node = multi->first.get(); node != nullptr; node = node->next.get()) {
        const MessageMultiObjectV1_5::Entry* entry = node->entry.get();
        if (!receive_object(entry->id, entry->object.get())) {
          // One bad object ends the whole fetch, and those already received are dropped. The
          // return follows directly because the command may be gone after done.
          done(failure("Received invalid object"));
          return true;
        }
      }
      break;
    }
    // Can only be a single object: belongs_to_request lets three types through, and the other two
    // are handled above.
    default: {
      const auto* single = reinterpret_cast<const MessageObjectV1_5*>(message);
      if (!receive_object(single->object_id, single->object.get())) {
        done(failure("Received invalid object"));
        return true;
      }
      break;
    }
  }
  // The flag marks the last message of the answer. It is read after the message's objects have
  // been taken, so these are in received_ before anything is stored.
  if (MessageWithTag::flag_of(tagged)) {
    received_end();
  } else if (timer_ != nullptr) {
    // The server is still answering: the silence limit starts again.
    timer_->start(reply_limit_ms, [this] { timed_out(); });
  }
  return true;
}

void CommandFetch::handle_end() {
  if (callback_ != nullptr) done(failure("Drive went offline"));
}

bool CommandFetch::receive_object(const ObjectIdV1& id, const Object* object) {
  if (object == nullptr) return false;
  // The hash is worked out from the content, so an object cannot be filed under an id that is not
  // its own.
  const ObjectIdV1 computed = ObjectIdV1::from_hash(Object::compute_hash(object));
  if (!ObjectIdV1::equal(computed, id)) return false;
  if (received_.find(id) == received_.end()) received_.emplace(id, Box<Object>::create(object));
  return true;
}

bool CommandFetch::store_wanted_roots(DriveDB::Txn txn) const {
  DriveDBDelegate delegate(txn);
  // Goes through the request's roots, not commits_, as roots already stored were never asked for.
  // A false return may leave objects written in the transaction, so the caller must abort it.
  for (const ObjectIdV1& root : request_->want.get()) {
    if (insert_object_from_set(delegate, received_, root) != ModelResult::SUCCESS) return false;
  }
  return true;
}

void CommandFetch::received_end() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  if (!store_wanted_roots(txn)) {
    DriveDB::txn_abort(&txn);
    return done(failure("Failed to insert objects into DB"));
  }
  if (!DriveDB::txn_commit(&txn)) return done(failure("Failed to commit txn"));
  // The number is put into the text before done empties received_. It counts different objects,
  // since a repeated id is kept once.
  done(CommandResult::success(allocator_, "Received ", received_.size(), " objects"));
}

void CommandFetch::timed_out() {
  if (callback_ != nullptr) done(failure("Timed out waiting for objects"));
}

void CommandFetch::done(const CommandResult& result) {
  // The callback is copied and the member cleared before the steps below, so a call of done from
  // within one of them returns at once and the command is answered a single time.
  ICommandCallback* callback = callback_;
  if (callback == nullptr) return;
  callback_ = nullptr;
  // Possibly from inside the timer's own handler, which no longer needs the
  // timer once it runs.
  delete timer_;
  timer_ = nullptr;
  // Looked up again by number, not kept from execute, because the connection may have gone in the
  // meantime; then there is nothing to detach from.
  if (DriveConnection* connection = global::get_drive_connection_for_drive(drive_)) {
    connection->detach_message_interceptor(this);
  }
  // Commands are never destroyed: the copies go now.
  ObjectSet().swap(received_);
  (*callback)(false, result);
}
