// The program vemrafs: the command line, and through "start --inproc" the
// daemon.
//
// Every command line is parsed and prepared here first, so that wrong
// arguments are reported without a daemon. The prepare bits then decide
// where the command runs: without a database (0), here in a read-only
// transaction (NEEDS_READ_TXN), only in the running daemon
// (NEEDS_INSTANCE), or in the daemon when one answers and otherwise here in
// a read-write transaction (NEEDS_WRITE_TXN). A daemon that holds the
// database's lock (daemon_lock.h) without answering is reported as not
// responding, and nothing runs here behind it. A forwarded command line
// loses every "-d" and its value (the daemon has its own database); the
// daemon's answer is printed here by the command's post_execute.
//
// Thread safety: the main thread runs everything; it pumps the main event
// loop while a command or a remote call completes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/db/drive_db.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/file.h"
#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/command_help.h"
#include "vemrafs/commands/command_protocol.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/commands/secret_arguments.h"
#include "vemrafs/global.h"
#include "vemrafs/ipc/daemon_lock.h"
#include "vemrafs/ipc/ipc_client.h"

namespace {

// Files this process creates (the log file among them, and whatever the
// libraries create) are the user's alone.
constexpr mode_t FILE_CREATION_MASK = 077;

// Prints the top-level help: the usage line and every registered command.
void print_usage(const char* program) {
  OSPath name = OSPath::basename(OSPath(str(program)));
  std::printf("%s\n", top_level_help(name).c_str());
}

// Answers a request for help: "help", "--help" or "-h" alone, or either
// word beside a registered command's name, wherever the options put it
// (its usage); and "--version" alone. True when it did.
bool answer_help(const char* program, ConstArray<ConstArray<char>> args) {
  OSPath name = OSPath::basename(OSPath(str(program)));
  if (args.size == 1 && (is_help_word(args[0]) || args[0] == str("help"))) {
    print_usage(program);
    return true;
  }
  if (args.size == 1 && args[0] == str("--version")) {
    std::printf("%s\n", version_line(name).c_str());
    return true;
  }
  ConstArray<char> command = command_help_asked(args);
  if (command.size == 0) return false;
  std::string usage = command_usage(name, command);
  if (usage.empty()) return false;  // not a command: the usual error follows
  std::printf("%s", usage.c_str());
  return true;
}

// Prints a text of this file's failures: the text and two line ends.
int fail(ConstArray<char> text) {
  std::printf("%.*s\n\n", static_cast<int>(text.size), text.data);
  return 1;
}

// The reason printed when no daemon answered, by start_client's result.
const char* no_instance_reason(int result) {
  switch (result) {
    case IPC::CLIENT_NO_ADDRESS:
      return "no IPC address in database";
    case IPC::CLIENT_UNRESPONSIVE:
      return "server unresponsive";
    case IPC::CLIENT_WRONG_SUBPROTOCOL:
      return "wrong subprotocol";
    case IPC::CLIENT_FOREIGN_SERVER:
      return "the server runs as another user";
    default:
      return "unknown";
  }
}

// A daemon that holds the database's lock but did not answer is busy or
// stuck, not absent: nothing may run here behind its back. True after
// printing so.
bool daemon_holds_database(OSPath database_dir, int connected) {
  uint64_t holder = 0;
  if (!DaemonLock::is_held_elsewhere(database_dir, &holder)) return false;
  std::printf("VemraFS is already running on this database (PID: %llu) but is not responding.\n(%s)\n\n",
              static_cast<unsigned long long>(holder), no_instance_reason(connected));
  return true;
}

// The command line's identity towards the daemon.
class ClientDelegate final : public IPC::IClientDelegate {
 public:
  ConstArray<char> get_host_name() override { return IPC::HOST_NAME_CLI; }
  void on_close(int, ConstArray<char>) override {}
  void on_error() override {}
};

// The completion of a forwarded call. The answer's bytes live only during
// the call, so they are copied into the run's allocator.
class ForwardedCallback final : public ICommandCallback {
 public:
  explicit ForwardedCallback(Allocator* allocator) : allocator_(allocator) {}

  void operator()(bool aborted, const CommandResult& result) override {
    done = true;
    if (aborted) {
      this->aborted = true;
      this->result = {1, false, str("Command was aborted")};
      return;
    }
    this->result = {result.code, result.binary, allocator_->copy_string(result.message)};
  }

  bool done = false;
  bool aborted = false;
  CommandResult result;

 private:
  Allocator* allocator_;
};

// The completion of a command run in this process.
class LocalCallback final : public ICommandCallback {
 public:
  void operator()(bool aborted, const CommandResult& result) override {
    // Only remote calls are aborted.
    (void)aborted;
    done = true;
    this->result = result;
  }

  bool done = false;
  CommandResult result;
};

// Runs a prepared command in this process and returns what its
// post_execute makes of the result. With NEEDS_WRITE_TXN the read-write
// txn is handed to the command; with NEEDS_READ_TXN the read-only txn
// stays the caller's. The main loop is pumped one handler at a time until
// the command has completed.
// REQUIRES: NEEDS_INSTANCE clear.
int execute_and_print(ICommand* command, ICommand::PrepareResult result, DriveDB::Txn txn) {
  LocalCallback callback;
  execute_prepared(command, result, txn, &callback);
  while (!callback.done) io_context_run_one();
  return command->post_execute(false, callback.result);
}

// The arguments for the daemon: all of them (secrets resolved), in order,
// without any "-d" and the argument after it (the daemon has its own
// database), and with the value of each path option made absolute: the
// daemon's working directory is not this one.
std::vector<ConstArray<char>> forwarded_arguments(Allocator* allocator, const std::vector<ConstArray<char>>& args) {
  std::vector<ConstArray<char>> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == str("-d")) {
      ++i;
      continue;
    }
    kept.push_back(args[i]);
  }
  std::vector<ConstArray<char>> words;
  for (size_t i = 0; i < kept.size(); ++i) {
    words.push_back(kept[i]);
    auto row = OPTIONS.find(kept[i]);
    if (row == OPTIONS.end()) continue;
    for (int32_t k = 0; k < row->second.num_args && i + 1 < kept.size(); ++k) {
      ConstArray<char> value = kept[++i];
      bool relative_path = row->second.parser == &OptionsParser::parse_path && value.size != 0 && value[0] != '/';
      words.push_back(relative_path ? OSPath::join(allocator, {OSPath::get_cwd(allocator), value}) : value);
    }
  }
  return words;
}

// Sends the command line to the daemon, waits for the answer and prints it
// through the local command object.
// REQUIRES: the IPC client is open.
int forward_to_daemon(Allocator* allocator, ICommand* command, const std::vector<ConstArray<char>>& args) {
  std::vector<ConstArray<char>> words = forwarded_arguments(allocator, args);
  ForwardedCallback callback(allocator);
  IPC::remote_procedure_call(ConstArray<ConstArray<char>>{words.size(), words.data()}, &callback);
  IPC::run_until_answered(callback.done);
  int code = command->post_execute(callback.aborted, callback.result);
  IPC::close_client();
  return code;
}

// Where the database is: the first unused -d, taken only by a command that
// needs a database (one that runs without lets -d count as unused unless
// it reads it itself).
struct DatabaseChoice {
  Allocator* allocator;
  OSPath directory;
};

void choose_database(void* context, Options* options, ICommand::PrepareResult result) {
  auto* choice = static_cast<DatabaseChoice*>(context);
  if (result == 0) return;
  const OSPath* directory = options->use_option<OSPath>("-d");
  choice->directory = directory ? *directory : OSPath::get_cwd(choice->allocator);
}

// Opens global::db on the directory. False after printing why not.
bool open_database(Allocator* allocator, const char* program, OSPath directory) {
  global::db = new DriveDB();
  GenericDB::OpenResult opened = DriveDB::open(directory, DriveDB::OPEN_KIND_DEFAULT, global::db);
  if (opened == GenericDB::SUCCESS) return true;
  delete global::db;
  global::db = nullptr;
  if (opened == GenericDB::ERR_MIGRATE_NECESSARY) {
    ConstArray<char> path = OSPath::to_string(allocator, directory);
    std::printf("a db migration is necessary to open this db, run:\n\n    %s -d %.*s migrate\n\n", program,
                static_cast<int>(path.size), path.data);
  } else {
    std::printf("failed to open drive db\n");
  }
  return false;
}

int run(Allocator* allocator, int argc, char** argv) {
  std::vector<ConstArray<char>> args;
  for (int i = 1; i < argc; ++i) args.push_back(str(argv[i]));
  if (answer_help(argv[0], {args.size(), args.data()})) return 0;
  std::vector<size_t> literal_secrets;
  std::string secret_error;
  if (!resolve_secret_arguments(allocator, &args, stdin, &literal_secrets, &secret_error)) {
    return fail(allocator->copy_string(str(secret_error)));
  }
  // Copied by now: the process's argument list (which every local user can
  // read) keeps no secret.
  for (size_t index : literal_secrets) wipe_argument(argv[index + 1]);

  DatabaseChoice database{allocator, {}};
  CommandCaller caller{{}, -1, COMMAND_LINE_RULES, choose_database, &database};
  PreparedCommand prepared;
  ConstArray<char> error;
  if (!prepare_command_line(allocator, {args.size(), args.data()}, caller, &prepared, &error)) return fail(error);

  const ICommand::PrepareResult bits = prepared.result;
  if (bits == 0) return execute_and_print(prepared.command, bits, {});

  OSPath data_file = OSPath::join(allocator, {database.directory, str("data.mdb")});
  if (!OSFile::file_exists(data_file)) {
    ConstArray<char> path = OSPath::to_string(allocator, database.directory);
    std::printf("drive at path %.*s doesn't exist\n\n", static_cast<int>(path.size), path.data);
    return 1;
  }
  create_rotating_file_logger(database.directory);
  if (!open_database(allocator, argv[0], database.directory)) return 1;

  if (bits & (ICommand::NEEDS_INSTANCE | ICommand::NEEDS_WRITE_TXN)) {
    // The daemon's address is read, and its handshake run, under a
    // read-only transaction: a read-write one would hold LMDB's writer lock
    // that the daemon needs to answer.
    DriveDB::Txn lookup = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    ClientDelegate delegate;
    int connected = IPC::start_client(lookup, &delegate);
    DriveDB::txn_abort(&lookup);
    if (connected == IPC::CLIENT_CONNECTED) return forward_to_daemon(allocator, prepared.command, args);
    if (daemon_holds_database(database.directory, connected)) return 1;
    if (bits & ICommand::NEEDS_INSTANCE) {
      std::printf("No VemraFS instance is currently running.\n(%s)\n\n", no_instance_reason(connected));
      return 1;
    }
    // Looked at again under LMDB's writer lock: a daemon that claims the
    // database meanwhile does so inside a write transaction of its own,
    // after this command has committed.
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    if (daemon_holds_database(database.directory, connected)) {
      DriveDB::txn_abort(&txn);
      return 1;
    }
    // The command owns the read-write transaction from here on.
    return execute_and_print(prepared.command, bits, txn);
  }

  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  int code = execute_and_print(prepared.command, bits, txn);
  DriveDB::txn_abort(&txn);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output is the command's answer, which scripts read: the
  // terminal gets only warnings and errors, on standard error, from the
  // first line on; the log file in the database directory keeps the rest.
  move_terminal_to_stderr(spdlog::level::warn);
  init_logging();
  umask(FILE_CREATION_MASK);
  if (argc < 2) {
    print_usage(argv[0]);
    return 1;
  }
  // Everything of the run lives here: argument views, options, the
  // command and copied results.
  AllocatorFixed<16384> allocator;
  int code = run(&allocator, argc, argv);
  if (global::db != nullptr) {
    GenericDB::close(global::db);
    delete global::db;
    global::db = nullptr;
  }
  return code;
}
