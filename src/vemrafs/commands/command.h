// The command framework: every command of the command line is a class
// derived from ICommand, registered under its name in one process-wide
// registry, COMMANDS.
//
// The same command classes serve the command line, the IPC server and the
// XPC host. A command object is built for one invocation in the caller's
// allocator, asked once where and how it must run (prepare), executed once
// through one of three entry points, and its result is printed in the
// command-line process by post_execute. command_protocol.h holds the steps
// that every caller follows.
//
// A command's source file registers its class from a static initialiser:
//   static const bool registered = CommandDef::define<CommandStatus>("status");
//
// Transactions: a read-write transaction handed to a command belongs to it
// from the call on: the command commits or aborts it, the caller forgets it.
// A read-only transaction stays the caller's, which aborts it right after
// the entry point returns, so a command may use it only during that call,
// even when it completes later.
//
// Memory: commands are never destroyed one by one; their memory goes when the
// invocation's allocator is released, so they must not own heap resources
// that need a destructor. Results point into that allocator or at static
// text.
//
// Thread safety: the registry is written only by static initialisers and read
// afterwards without locks. Commands are prepared and executed on the thread
// that runs the main event loop; a command that completes later calls its
// callback on that thread.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <type_traits>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/stream_text.h"

struct Options;

// The outcome of one command, passed by value.
struct CommandResult {
  // 0 for success; it becomes the exit code of the command line.
  int32_t code = 0;
  // The message is a binary record (a status record) rather than text.
  bool binary = false;
  // Text or record bytes, in the command's allocator or static; empty means
  // nothing to show.
  ConstArray<char> message;

  // {0, text, the values written in order} (stream_text.h).
  template <typename... Args>
  static CommandResult success(Allocator* allocator, const Args&... values) {
    return {0, false, stream_text(allocator, values...)};
  }
  // {code, text, the values written in order}.
  template <typename... Args>
  static CommandResult error(Allocator* allocator, int code, const Args&... values) {
    return {code, false, stream_text(allocator, values...)};
  }
  // {1, text}: text is static.
  static CommandResult failure(const char* text) { return {1, false, str(text)}; }
  // Aborts the command's transaction, then {1, text}.
  static CommandResult failure(DriveDB::Txn* txn, const char* text) {
    DriveDB::txn_abort(txn);
    return failure(text);
  }
};

// Completion of a command.
class ICommandCallback {
 public:
  // Called exactly once. aborted is true only when the command could not
  // complete (its remote call was cut off); result is then a substitute
  // that the caller made.
  virtual void operator()(bool aborted, const CommandResult& result) = 0;

 protected:
  ~ICommandCallback() = default;
};

// The base of every command. It has no data of its own; the order of the
// virtual operations is fixed.
class ICommand {
 public:
  // Bits returned by prepare.
  using PrepareResult = uint8_t;
  // The command line is wrong; the error text is in prepare's out
  // parameter and nothing runs.
  static constexpr PrepareResult PREPARE_FAILED = 1;
  // Runs only inside the running daemon.
  static constexpr PrepareResult NEEDS_INSTANCE = 2;
  // Runs with a read-only database transaction.
  static constexpr PrepareResult NEEDS_READ_TXN = 4;
  // Runs with a read-write transaction; wins over NEEDS_READ_TXN.
  static constexpr PrepareResult NEEDS_WRITE_TXN = 8;

  // Reads and marks the options and arguments the command uses, keeps what
  // it needs, and says where it runs. On failure writes a static or
  // allocator-owned text into error and returns PREPARE_FAILED.
  virtual PrepareResult prepare(Options* options, ConstArray<char>* error) = 0;
  // Writes the static text into error and returns PREPARE_FAILED.
  static PrepareResult refuse(ConstArray<char>* error, const char* text) {
    *error = str(text);
    return PREPARE_FAILED;
  }

  // The asynchronous forms. By default each calls the matching synchronous
  // form and passes its result to the callback (aborted false) before
  // returning. A command that completes later keeps the callback and calls
  // it from the main event loop.
  virtual void execute(ICommandCallback* callback);
  virtual void execute_with_read_txn(DriveDB::Txn txn, ICommandCallback* callback);
  virtual void execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback);

  // The synchronous forms. By default {1, "Command not implemented"}; the
  // write form aborts its transaction first.
  virtual CommandResult execute();
  virtual CommandResult execute_with_read_txn(DriveDB::Txn txn);
  virtual CommandResult execute_with_write_txn(DriveDB::Txn txn);

  // Prints the result in the command-line process and returns its exit
  // code. By default aborted is ignored; an empty message prints nothing, a
  // binary one "binary (N bytes)", a text the text and two line ends; the
  // code is returned.
  virtual int post_execute(bool aborted, const CommandResult& result);

 protected:
  ICommand() = default;
  ~ICommand() = default;
};

// A command's constructor: builds the command in the invocation's allocator.
struct CommandDef {
  ICommand* (*construct)(Allocator* allocator) = nullptr;

  // Adds the name to COMMANDS; when the name is already there the first
  // registration stays. False in that case.
  static bool define(const char* name, CommandDef constructor);

  // Registers T under name; meant for a static initialiser of T's file.
  template <typename T>
  static bool define(const char* name) {
    return define(name, CommandDef{&constructor_of<T>});
  }

  // Allocates a T in the allocator, handing the allocator to T's constructor
  // when T takes one (commands that allocate results keep it).
  template <typename T>
  static ICommand* constructor_of(Allocator* allocator) {
    static_assert(std::is_base_of_v<ICommand, T>);
    static_assert(alignof(T) <= 8, "the allocator aligns to 8 bytes");
    void* memory = allocator->alloc(sizeof(T));
    if constexpr (std::is_constructible_v<T, Allocator*>) {
      return new (memory) T(allocator);
    } else {
      return new (memory) T();
    }
  }
};

using CommandRegistry = std::map<ConstArray<char>, CommandDef, StringCompare>;

// Every registered command by name. Complete before main starts (the
// registrations run from static initialisers).
extern const CommandRegistry& COMMANDS;

// The command registered under exactly that name (bytewise, case-sensitive),
// or null.
const CommandDef* lookup_command(ConstArray<char> name);
