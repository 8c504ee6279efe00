// The commands that set up and change the drive database, each ending with
// query's default report (command_query.h):
//   init          creates a new database in a directory and gives it its
//                 machine identity (always in the command-line process);
//   config        changes the machine-wide settings: machine seed and id,
//                 host executable, the daemon's access token, stored tokens;
//   config:drive  creates, changes or deletes one drive's record, and can
//                 give a drive a first commit (--empty).
// config and config:drive run in the daemon when one answers, otherwise in
// the command-line process; in the daemon they dispatch CONFIG_CHANGE
// after their commit (not after a drive's deletion), which runs the
// daemon's reconciliation at once.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/types/object.h"
#include "abstract/types/object_id.h"
#include "common/os/path.h"
#include "vemrafs/commands/command_query.h"

// The user of a drive created without --user.
inline constexpr char DEFAULT_USER_MAILBOX[] = "user@vemrafs.test";
static_assert(sizeof(DEFAULT_USER_MAILBOX) - 1 == 17);

// A commit of root on top of parent (OBJECT_NONE for a first commit) by
// DEFAULT_USER_MAILBOX alone, made now (CommandQuery::clock_ms), without
// attributes; in the allocator. For commands that commit a tree no user
// wrote (a tree copied in from disk, a spliced tree).
const Object* build_default_author_commit(Allocator* allocator, const ObjectIdV1& root, const ObjectIdV1& parent);

class CommandConfig : public CommandQuery {
 public:
  explicit CommandConfig(Allocator* allocator) : CommandQuery(allocator) {}

  // Takes --seed, --token, --host, --delete-token and --delete-all-tokens.
  // NEEDS_WRITE_TXN; with --token also NEEDS_INSTANCE (the token is the
  // daemon's).
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // Stores the seed (given, or 32 random bytes when none is stored), the
  // machine id computed from it, the host executable, next_ino when
  // missing; replaces the access token; deletes the first token of the
  // given uri or every token; commits and dispatches CONFIG_CHANGE. The
  // result is binary: with --token the new token without its value, else
  // empty. Every failure aborts the transaction and gives {1, text}.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

  // The default report, with the in-memory token after --token.
  int post_execute(bool aborted, const CommandResult& result) override;

 protected:
  const ConstArray<unsigned char>* seed_ = nullptr;
  const OptionToken* token_ = nullptr;
  const OSPath* host_ = nullptr;
  const ConstArray<char>* delete_token_ = nullptr;
  bool delete_all_tokens_ = false;
};

class CommandInit : public CommandConfig {
 public:
  explicit CommandInit(Allocator* allocator) : CommandConfig(allocator) {}

  // The directory is the first unused -d, else the working directory; then
  // config's options. 0 (runs where it is called, without a database).
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // Refuses a directory that holds "data.mdb" already; creates the
  // database as global::db and runs config in a read-write transaction.
  CommandResult execute() override;

  // config's report of the new database, then closes the database this
  // command created.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  OSPath directory_;
  DriveDB* created_db_ = nullptr;
};

class CommandConfigDrive : public CommandQuery {
 public:
  explicit CommandConfigDrive(Allocator* allocator) : CommandQuery(allocator) {}

  // The drive number (first argument, not 0); with --delete nothing else;
  // otherwise --create, --empty, --remote (whose path must be more than
  // "/") and --user. NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // --delete: refuses a mounted drive (in the daemon), removes the record,
  // commits, then closes the drive's connection in the daemon.
  // Otherwise creates or changes the record, with --empty gives the drive
  // a first commit holding one empty "hello_vemrafs.txt" and its local
  // state; commits and dispatches CONFIG_CHANGE. --empty is refused for a
  // drive with local changes the server has not got (a local patch, or a
  // local head other than the remote head): they would be lost.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  CommandResult delete_drive(DriveDB::Txn txn);
  CommandResult change_drive(DriveDB::Txn txn);

  bool in_daemon_ = false;
  uint32_t drive_ = 0;
  bool create_ = false;
  bool delete_ = false;
  bool empty_ = false;
  const ConstArray<char>* remote_ = nullptr;
  const ConstArray<char>* user_ = nullptr;
};
