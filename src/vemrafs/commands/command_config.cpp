/*
 * Carries out the commands that edit the drive database. They share one shape: prepare turns
 * options into members, execute works in a single write transaction, and post_execute finishes the
 * answer. A step that fails before the commit hands the transaction to CommandResult::failure, so
 * a half-made configuration is not stored. CommandInit reuses CommandConfig's stages, but opens
 * the database itself, publishes it as global::db and keeps it open until the report is made.
 * CommandConfigDrive either deletes or changes a drive, and a change can store a first commit
 * along with the drive record.
 */
#include "vemrafs/commands/command_config.h"

#include <memory>

#include "abstract/crypto/machine_key.h"
#include "abstract/model/local_head.h"
#include "abstract/types/object.h"
#include "abstract/types/token.h"
#include "abstract/utils/remote_uri.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/db/token_rows.h"
#include "common/event_emitter.h"
#include "common/os/file.h"
#include "common/os/machine.h"
#include "common/os/os_random.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/drive/drive_connections.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

const bool config_registered = CommandDef::define<CommandConfig>("config") &&
                        CommandDef::define<CommandInit>("init") &&
                        CommandDef::define<CommandConfigDrive>("config:drive");

// The size of a machine seed made here.
constexpr uint64_t RANDOM_SEED_BYTES = 32;
// The one file of the first commit that --empty gives a drive.
constexpr char EMPTY_DRIVE_FILE_NAME[] = "hello_vemrafs.txt";
// A remote URI names a drive by its path: "/" alone names none.
constexpr uint64_t REMOTE_PATH_MIN_LENGTH = 2;

// Aborts the command's transaction and answers {1, text}.

// Commits and tells the daemon's listeners (reconciliation, token refresh)
// that the configuration changed.
bool commit_and_announce(DriveDB::Txn* txn) {
  // The event goes out only after a successful commit, so listeners are not told of settings that
  // were not stored.
  if (!DriveDB::txn_commit(txn)) return false;
  EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  return true;
}

int64_t now_ms() { return CommandQuery::clock_ms(); }

}  // namespace

// author is a named local because the one-element author array is only a pointer to it, so it has
// to stay alive until finish() has run. The result of finish() is passed straight on: a caller
// tests it for null, as store_empty_commit does with its own objects.
const Object* build_default_author_commit(Allocator* allocator, const ObjectIdV1& root, const ObjectIdV1& parent) {
  ObjectBuilder commit(allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(now_ms());
  ConstArray<char> author = str(DEFAULT_USER_MAILBOX);
  commit.set_commit_authors(ConstArray<ConstArray<char>>{1, &author});
  commit.set_commit_root(root);
  commit.set_commit_parent(parent);
  return commit.finish();
}

// --- config ------------------------------------------------------------------

ICommand::PrepareResult CommandConfig::prepare(Options* options, ConstArray<char>*) {
  // Each option is kept as a pointer in which null means not given. The values are read only in
  // execute, so the storage behind them has to outlive this call.
  seed_ = options->use_option<ConstArray<unsigned char>>("--seed");
  token_ = options->use_option<OptionToken>("--token");
  host_ = options->use_option<OSPath>("--host");
  delete_token_ = options->use_option<ConstArray<char>>("--delete-token");
  delete_all_tokens_ = options->use_flag("--delete-all-tokens");
  return token_ ? NEEDS_INSTANCE | NEEDS_WRITE_TXN : NEEDS_WRITE_TXN;
}

CommandResult CommandConfig::execute_with_write_txn(DriveDB::Txn txn) {
  ConstArray<unsigned char> seed;
  // A given seed replaces the stored one; otherwise the stored seed is kept, and only a database
  // without one gets random bytes. A plain config run therefore leaves the seed alone, which
  // matters because the machine id is computed from it.
  if (seed_) {
    seed = *seed_;
    if (!DriveDB::set_machine_seed(txn, seed)) return CommandResult::failure(&txn, "Failed to set machine seed");
  } else if (!DriveDB::get_machine_seed(txn, &seed)) {
    seed = create_random_seed(allocator_, RANDOM_SEED_BYTES);
    if (!DriveDB::set_machine_seed(txn, seed)) return CommandResult::failure(&txn, "Failed to set machine seed");
  }
  // Recomputed on every run, so the stored id follows a change of the seed or of the machine's
  // fingerprint.
  if (!DriveDB::set_machine_id(txn, compute_machine_id(seed, get_machine_fingerprint()))) {
    return CommandResult::failure(&txn, "Failed to set machine id");
  }

  if (host_) {
    if (!OSFile::file_exists(*host_)) return CommandResult::failure(&txn, "Host executable path provided doesn't exist");
    if (!DriveDB::set_host_executable(txn, *host_)) return CommandResult::failure(&txn, "Failed to set host executable");
  }

  uint64_t next_ino = 0;
  // The lookup only finds out whether a counter is stored: its value is not used, and the reset
  // runs only when the lookup fails.
  if (!DriveDB::get_next_ino(txn, &next_ino) && !DriveDB::next_ino_reset(txn)) {
    return CommandResult::failure(&txn, "Failed to reset next_ino");
  }

  ConstArray<char> token_record;
  if (token_) {
    global::access_token =
        std::make_unique<TokenOnHeap>(allocator_, token_->origin, token_->data, global::ACCESS_TOKEN_TYPE);
    // The value stays in the daemon: the report never shows it.
    const Token* copy = global::access_token->to_stack_token(allocator_, false);
    // The answer is the raw bytes of the Token structure, which is why the result is flagged as
    // binary. They come from the allocator and not from a local, so they are still there after
    // this method returns.
    token_record = {Token::size_of(copy), reinterpret_cast<const char*>(copy)};
  }

  if (delete_token_ || delete_all_tokens_) {
    // With tokens for the uris a, a and b, --delete-token a removes the first a and stops, while
    // --delete-all-tokens removes all three and wins when both are given. A uri that matches
    // nothing is no error: the command goes on to commit.
    Array<const Token*> tokens;
    if (!TokenRows::lookup_all(txn, allocator_, &tokens)) return CommandResult::failure(&txn, "Failed to get all tokens");
    for (const Token* token : tokens) {
      // delete_all_tokens_ has to be tested first: with that flag alone delete_token_ is null, and
      // the short circuit keeps it from being dereferenced.
      if (!delete_all_tokens_ && !(token->uri.get() == *delete_token_)) continue;
      if (!TokenRows::remove(txn, token->type.get(), token->uri.get())) return CommandResult::failure(&txn, "Failed to remove token");
      if (!delete_all_tokens_) break;
    }
    if (delete_all_tokens_) Auth::clear_token_cache();
  }

  if (!commit_and_announce(&txn)) return {1, false, str("Failed to commit")};
  return {0, true, token_record};
}

int CommandConfig::post_execute(bool aborted, const CommandResult& result) {
  // Tests the same pointer that decided whether execute returned a token record, so the report's
  // mode fits the result. It has to be set before the base class makes the report.
  mode_ = token_ ? MODE_MEMORY : MODE_GLOBAL;
  return CommandQuery::post_execute(aborted, result);
}

// --- init --------------------------------------------------------------------

ICommand::PrepareResult CommandInit::prepare(Options* options, ConstArray<char>* error) {
  const OSPath* directory = options->use_option<OSPath>("-d");
  directory_ = directory ? *directory : OSPath::get_cwd(allocator_);
  // Only a failure is passed on. config's NEEDS_ flags are replaced by 0 because the database does
  // not exist yet; execute opens it and begins the transaction itself.
  return CommandConfig::prepare(options, error) == PREPARE_FAILED ? PREPARE_FAILED : 0;
}

CommandResult CommandInit::execute() {
  // Looks for the data file, not the directory, so an existing directory without one is accepted.
  // The test comes before the open so that config's steps do not run on an existing database.
  OSPath data_file = OSPath::join(allocator_, {directory_, str("data.mdb")});
  if (OSFile::file_exists(data_file)) {
    return CommandResult::error(allocator_, 1, "Database at path ", directory_, " already exists");
  }
  created_db_ = new DriveDB();
  if (DriveDB::open(directory_, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, created_db_) !=
      GenericDB::SUCCESS) {
    delete created_db_;
    // Cleared as well as freed, because post_execute takes a non-null created_db_ as a database it
    // has to close.
    created_db_ = nullptr;
    return {1, false, str("Failed to create drive db")};
  }
  // Set before the transaction begins, which is given global::db. The database stays open on
  // return because the report still reads it.
  global::db = created_db_;
  return CommandConfig::execute_with_write_txn(DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE));
}

int CommandInit::post_execute(bool aborted, const CommandResult& result) {
  int code = CommandConfig::post_execute(aborted, result);
  if (created_db_) {
    GenericDB::close(created_db_);
    delete created_db_;
    if (global::db == created_db_) global::db = nullptr;
    created_db_ = nullptr;
  }
  return code;
}

// --- config:drive --------------------------------------------------------------

ICommand::PrepareResult CommandConfigDrive::prepare(Options* options, ConstArray<char>* error) {
  // An id of -1 means that the command did not arrive over a connection and runs in the
  // command-line process; delete_drive then skips the mount check and the closing of the
  // connection.
  in_daemon_ = options->ipc_connection_id != -1;
  if (!options->use_extra_argument(0, &drive_)) {
    *error = str("Requires argument <drive number>");
    return PREPARE_FAILED;
  }
  delete_ = options->use_flag("--delete");
  if (delete_) return NEEDS_WRITE_TXN;

  create_ = options->use_flag("--create");
  empty_ = options->use_flag("--empty");
  remote_ = options->use_option<ConstArray<char>>("--remote");
  user_ = options->use_option<ConstArray<char>>("--user");
  if (remote_) {
    RemoteUri uri;
    // A path of "/" has size 1 and is refused, while "/a" has size 2 and passes.
    if (!parse_remote_uri(*remote_, &uri) || uri.path.size < REMOTE_PATH_MIN_LENGTH) {
      *error = str("Invalid remote uri. Must have a pathname");
      return PREPARE_FAILED;
    }
  }
  return NEEDS_WRITE_TXN;
}

CommandResult CommandConfigDrive::execute_with_write_txn(DriveDB::Txn txn) {
  return delete_ ? delete_drive(txn) : change_drive(txn);
}

CommandResult CommandConfigDrive::delete_drive(DriveDB::Txn txn) {
  if (in_daemon_ && MountsManager::knows_about(drive_)) {
    return CommandResult::failure(&txn, "Can't delete the drive: it's currently mounted.");
  }
  // Looked up only to tell a drive that doesn't exist from a removal that failed.
  if (!DriveDB::lookup_drive(txn, drive_, allocator_)) return CommandResult::failure(&txn, "Drive doesn't exist");
  if (!DriveDB::remove_drive(txn, drive_)) return CommandResult::failure(&txn, "Failed to delete drive");
  if (!DriveDB::txn_commit(&txn)) return {1, false, str("Failed to commit")};
  // Once the drive is gone: closed earlier, a failed delete would leave a
  // drive without its connection.
  if (in_daemon_) global::close_drive_connection(drive_);
  return CommandResult::success(allocator_, "Drive ", drive_, " deleted");
}

namespace {

// Objects of the first commit of --empty, stored in this order: the empty
// file, the tree holding it, the commit. The commit's id goes to *commit_id.
bool store_empty_commit(DriveDB::Txn txn, Allocator* allocator, const DriveState* drive, ObjectIdV1* commit_id) {
  const int64_t now = now_ms();

  ObjectBuilder file(allocator, Object::TYPE_FILE_NODE, false);
  file.set_time_created(now);
  file.set_file_blob(BLOB_NONE);
  const Object* file_object = file.finish();
  if (file_object == nullptr) return false;
  // Ids are hashes of finished objects, which forces the order of building: the tree needs the
  // file's id, and the commit needs the tree's.
  ObjectIdV1 file_id = ObjectIdV1::from_hash(Object::compute_hash(file_object));

  ObjectBuilder tree(allocator, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(now);
  ObjectBuilder::EntryInput entry{str(EMPTY_DRIVE_FILE_NAME), file_id};
  tree.set_directory_entries(Array<ObjectBuilder::EntryInput>{1, &entry});
  const Object* tree_object = tree.finish();
  if (tree_object == nullptr) return false;
  ObjectIdV1 tree_id = ObjectIdV1::from_hash(Object::compute_hash(tree_object));

  ObjectBuilder commit(allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(now);
  ConstArray<char> user = drive->user.get();
  // An empty user gives a commit with no authors set, not one whose author is an empty name.
  if (!user.empty()) commit.set_commit_authors(ConstArray<ConstArray<char>>{1, &user});
  commit.set_commit_root(tree_id);
  commit.set_commit_parent(OBJECT_NONE);
  const Object* commit_object = commit.finish();
  if (commit_object == nullptr) return false;
  *commit_id = ObjectIdV1::from_hash(Object::compute_hash(commit_object));

  // Stops at the first insert that fails; change_drive then aborts the transaction, which drops
  // the objects already inserted. *commit_id is set before the inserts, so it counts only when the
  // result is true.
  return DriveDB::insert_object(txn, file_id, file_object) && DriveDB::insert_object(txn, tree_id, tree_object) &&
         DriveDB::insert_object(txn, *commit_id, commit_object);
}

// A local patch, or a local head the server has not acknowledged: changes
// that a new local state would throw away.
bool has_unsynced_changes(const DriveState* drive) {
  if (drive->local_patch.get() != nullptr) return true;
  // Without a local head the answer is false. Local A with remote A is false too, while local B
  // with remote A is true, and so is local A with no remote head yet.
  return !ObjectIdV1::equal(drive->local_head, OBJECT_NONE) && !ObjectIdV1::equal(drive->local_head, drive->remote_head);
}

}  // namespace

CommandResult CommandConfigDrive::change_drive(DriveDB::Txn txn) {
  const DriveState* stored = DriveDB::lookup_drive(txn, drive_, allocator_);
  // --create has to agree with what is stored: refused for an existing drive, required for a new
  // one. A mistyped number thus doesn't create a drive by accident.
  if (stored && create_) return CommandResult::failure(&txn, "Drive already exists");
  if (!stored && !create_) return CommandResult::failure(&txn, "Drive doesn't exist, add the --create option to create it.");
  if (stored && empty_ && has_unsynced_changes(stored)) {
    return CommandResult::failure(&txn, "Drive has local changes that are not on the server; --empty would discard them");
  }

  const DriveState* base = stored;
  if (!base) {
    DriveStateBuilder fresh(allocator_);
    fresh.set_drive_number(drive_).set_root_ino(0).set_user(str(DEFAULT_USER_MAILBOX));
    base = fresh.finish();
  }
  DriveStateBuilder changed(allocator_);
  // The given options are set first, and copy_rest_from takes what is left from base. For a stored
  // drive, --user alone keeps the remote uri; for a new drive without --user, the default user set
  // in fresh is taken.
  if (remote_) changed.set_remote_uri(*remote_);
  if (user_) changed.set_user(*user_);
  changed.copy_rest_from(base);
  const DriveState* record = changed.finish();
  if (!DriveDB::insert_drive(txn, record)) return CommandResult::failure(&txn, "Failed to insert drive");

  if (empty_) {
    ObjectIdV1 commit_id;
    // Given record and not stored, so a --user in the same command becomes the author of the first
    // commit.
    if (!store_empty_commit(txn, allocator_, record, &commit_id)) return CommandResult::failure(&txn, "Failed to insert objects");
    ModelResult created;
    {
      // The inner block ends the delegate's life before the transaction it was built on is aborted
      // or committed.
      DriveDBDelegate delegate(txn);
      created = local_head_create(delegate, allocator_, drive_, commit_id, nullptr);
    }
    if (created != ModelResult::SUCCESS) return CommandResult::failure(&txn, "Failed to create local head");
  }

  if (!commit_and_announce(&txn)) return {1, false, str("Failed to commit")};
  return {0, true, {}};
}

int CommandConfigDrive::post_execute(bool aborted, const CommandResult& result) {
  // A deletion says what it did; the report would list the other drives.
  if (delete_) return ICommand::post_execute(aborted, result);
  mode_ = MODE_GLOBAL;
  return CommandQuery::post_execute(aborted, result);
}
