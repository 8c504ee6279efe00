// The start command: the arguments a launch passes on, and the built
// program launching its daemon, refusing a second one, fitting transfers
// into the open-file limit and failing a daemon start-up cleanly.

#include "vemrafs/daemon/command_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/database_edit.h"
#include "support/file_contents.h"
#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"

// POSIX leaves the declaration of environ to the program. spawn_daemon passes it on, so the daemon
// gets the test's own environment.
extern char** environ;

namespace {

// The macro must expand to a string literal, since it initialises an array. spawn_daemon uses it
// both as the executable and as argv[0], which is why the command lines read back from /proc are
// expected to begin with it.
constexpr char PROGRAM[] = VEMRAFS_PROGRAM;
// A daemon that is told to stop is gone within this.
constexpr auto DAEMON_EXIT_LIMIT = std::chrono::seconds(30);

// Copies the words into strings, so that they compare with == against an expected list and print
// readably when they differ.
std::vector<std::string> texts(ConstArray<ConstArray<char>> words) {
  std::vector<std::string> out;
  for (ConstArray<char> word : words) out.emplace_back(to_string_view(word));
  return out;
}

TEST(CommandStartTest, LaunchPassesOnOnlyOptionsThatDifferFromTheDefaults) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> passed;
  };
  // Options spelled out with their default values, 60, 60 and 4, pass nothing on, while 61 uploads
  // does. The fourth case shows that some options are accepted by the launcher but not handed to
  // the daemon.
  const Case cases[] = {
      {{}, {}},
      {{"--max-uploads", "60", "--max-downloads", "60", "--max-chunk-size", "4"}, {}},
      {{"--max-uploads", "61"}, {"--max-uploads", "61"}},
      {{"--offline", "--use-libfuse", "--no-auto-sync", "--no-auto-commit", "--profile", "--test-subdrive"},
       {"--offline", "--use-libfuse"}},
      {{"--quit-on-unmount", "--multipart-pin", "--mount-log-file", "/tmp/m.log", "--max-chunk-size", "16",
        "--max-downloads", "8"},
       {"--quit-on-unmount", "--multipart-pin", "--mount-log-file", "/tmp/m.log", "--max-chunk-size", "16",
        "--max-downloads", "8"}},
      // The initial mount reaches the daemon through the database.
      {{"--mount", "3", "work"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line{"start"};
    line.insert(line.end(), c.options.begin(), c.options.end());
    Allocator allocator;
    PreparedCommand prepared;
    std::string error;
    // Connection id -1 goes with a line typed at a shell; the refusal test below uses a real id
    // for one that came over IPC.
    ASSERT_TRUE(prepare_words(&allocator, line, {{}, -1, COMMAND_LINE_RULES}, &prepared, &error)) << error;
    // Preparing stops before the command runs, so the launch arguments can be examined without a
    // database or a child process.
    EXPECT_EQ(prepared.result, ICommand::NEEDS_WRITE_TXN);
    auto* start = static_cast<CommandStart*>(prepared.command);
    // The fixed head of each launch: the database, then start --inproc, which makes the child the
    // daemon itself. The options passed on follow in the order of the case.
    std::vector<std::string> expected{"-d", "/data/db", "start", "--inproc"};
    expected.insert(expected.end(), c.passed.begin(), c.passed.end());
    EXPECT_EQ(texts(start->launch_arguments(OSPath(str("/data/db")))), expected);
  }
}

TEST(CommandStartTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> line;
    int32_t connection_id;
    std::string error;
  };
  // 0 and 2048 lie just outside the two ends of the accepted range. A start that arrives over a
  // connection was received by a running daemon, so it is refused whatever its options are.
  const Case cases[] = {
      {{"start", "--max-chunk-size", "0"}, -1, "Invalid --max-chunk-size: must be 1 to 2047 (MiB)"},
      {{"start", "--max-chunk-size", "2048"}, -1, "Invalid --max-chunk-size: must be 1 to 2047 (MiB)"},
      {{"start"}, 3, "VemraFS is already running"},
  };
  for (const Case& c : cases) {
    Allocator allocator;
    PreparedCommand prepared;
    std::string error;
    CommandCaller caller{{}, c.connection_id, c.connection_id == -1 ? COMMAND_LINE_RULES : IPC_RULES};
    EXPECT_FALSE(prepare_words(&allocator, c.line, caller, &prepared, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(CommandStartTest, TransfersAreFittedIntoTheOpenFileLimit) {
  struct Case {
    bool known;
    uint64_t limit;
    int32_t downloads, uploads;
    int32_t fitted_downloads, fitted_uploads;
  };
  // The reserve is 200 files, so a limit of 256 leaves 56 for transfers. Split in the ratio 100 to
  // 20, downloads get 56 * 100 / 120 = 46, rounded down, and uploads the remaining 10. With a
  // limit of 4096 the 120 wanted transfers fit and nothing changes.
  const Case cases[] = {
      {true, 256, 60, 60, 28, 28},
      {true, 256, 100, 20, 46, 10},
      {true, 201, 60, 60, 1, 1},   // a budget of one: each still gets one
      {true, 200, 60, 60, 60, 60},  // no budget at all: left alone
      {true, 4096, 60, 60, 60, 60},
      {false, 0, 60, 60, 60, 60},  // unknown or unlimited
  };
  for (const Case& c : cases) {
    int32_t downloads = c.downloads, uploads = c.uploads;
    fit_transfers_to_open_file_limit(c.known, c.limit, CommandStart::OPEN_FILE_RESERVE, &downloads, &uploads);
    EXPECT_EQ(downloads, c.fitted_downloads) << c.limit;
    EXPECT_EQ(uploads, c.fitted_uploads) << c.limit;
  }
}

// ---- The built program --------------------------------------------------------

class StartProgramTest : public ::testing::Test {
 protected:
  // Ends a daemon that a failed assertion left behind, and waits for it so that it no longer uses
  // the scratch directory when that is destroyed. Tests that have reaped their daemon set
  // daemon_pid_ to 0, because the system may give the number to another process.
  void TearDown() override {
    if (daemon_pid_ > 0 && running(daemon_pid_)) {
      kill(daemon_pid_, SIGKILL);
      wait_until_gone(daemon_pid_);
    }
  }

  // Logging is off unless a level is given.
  ProgramResult vemrafs(std::vector<std::string> args, std::optional<rlim_t> open_file_limit = {},
                        const char* log_level = "off") {
    ProgramRun run;
    run.program = PROGRAM;
    run.args = std::move(args);
    run.directory = scratch_.path();
    run.open_file_limit = open_file_limit;
    run.environment = {std::string("SPDLOG_LEVEL=") + log_level};
    return run_program(run);
  }
  std::string initialised_database() {
    std::string directory = scratch_.file("db");
    // Checked with EXPECT because a gtest ASSERT returns without a value and cannot be used in a
    // function that returns one.
    ProgramResult init = vemrafs({"init", "-d", directory});
    EXPECT_EQ(init.exit_code, 0) << init.out;
    return directory;
  }

  // "start --inproc" on db as a child of the test, its standard output and
  // error into the file out.
  static pid_t spawn_daemon(const std::string& db, const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> words{PROGRAM, "-d", db, "start", "--inproc"};
    words.insert(words.end(), extra.begin(), extra.end());
    // The pointers refer to the buffers inside words, so words must not change between here and
    // the spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: standard output is opened first, so that the
    // dup2 after it sends standard error into the same file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // "status" on db, asked again until the daemon answers it (or a while
  // has passed); the last result.
  ProgramResult status_once_answering(const std::string& db) {
    ProgramResult answered;
    auto deadline = std::chrono::steady_clock::now() + DAEMON_EXIT_LIMIT;
    // Asks at least once, and keeps the last failed answer so that the caller can show it in its
    // failure message.
    do {
      answered = vemrafs({"-d", db, "status"});
      if (answered.exit_code == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return answered;
  }

  // The process id the daemon recorded in the database, or 0 when there is none, whatever a failed
  // read left in pid.
  static uint64_t client_pid(const std::string& db) {
    uint64_t pid = 0;
    read_database(db, [&](DriveDB::Txn txn) {
      if (!DriveDB::get_client_pid(txn, &pid)) pid = 0;
    });
    return pid;
  }
  // Tells whether an address is recorded at all; the port and subprotocol read along with it are
  // dropped.
  static bool has_ipc_address(const std::string& db) {
    bool present = false;
    read_database(db, [&](DriveDB::Txn txn) {
      uint16_t port;
      ConstArray<char> subprotocol;
      present = DriveDB::get_ipc_address(txn, &port, &subprotocol);
    });
    return present;
  }
  // Alive and not a zombie waiting for its new parent to reap it.
  static bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The line reads pid (name) state, and the name may itself hold spaces or brackets, so the
    // search is for the last one. In "12 (a) b) S 1" the state S stands two characters after it.
    size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.size() > after_name + 2 && line[after_name + 2] != 'Z';
  }
  // Polls /proc instead of calling waitpid, because a daemon launched by the start command is not
  // a child of the test. A zombie counts as gone.
  static bool wait_until_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + DAEMON_EXIT_LIMIT;
    while (running(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static std::vector<std::string> command_line_of(pid_t pid) {
    std::string all = file_contents("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::istringstream split(all);
    // The kernel separates the arguments by NULs. An argument overwritten with NULs therefore
    // reads as a run of empty words, and the words before it keep their places.
    for (std::string word; std::getline(split, word, '\0');) words.push_back(word);
    return words;
  }

  ScratchDirectory scratch_;
  // The daemon TearDown has to end if it is still running; 0 when there is none.
  pid_t daemon_pid_ = 0;
};

TEST_F(StartProgramTest, LaunchesTheDaemonAndRefusesASecondOne) {
  std::string db = initialised_database();
  // The drive must exist before start can mount it; drive 9 in the next step was not created and
  // is refused.
  ASSERT_EQ(vemrafs({"-d", db, "config:drive", "3", "--create"}).exit_code, 0);

  ProgramResult missing = vemrafs({"-d", db, "start", "--mount", "9", "work"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "Drive doesn't exist\n\n");

  ProgramResult started = vemrafs({"-d", db, "start", "--mount", "3", "work"});
  // Read from the database rather than from the output, so that the printed PID is checked against
  // a second source.
  daemon_pid_ = static_cast<pid_t>(client_pid(db));
  EXPECT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_EQ(started.out, "VemraFS instance has started\nPID: " + std::to_string(daemon_pid_) + "\n\n");
  // A daemon that inherited the launcher's output would keep a script reading it until end of file
  // waiting for as long as the daemon runs.
  EXPECT_TRUE(started.outputs_closed) << "the daemon holds the launcher's output open";
  ASSERT_GT(daemon_pid_, 0);
  // The --mount option is absent here; the drive record read below carries the mount name and the
  // mount flag instead.
  EXPECT_EQ(command_line_of(daemon_pid_), (std::vector<std::string>{PROGRAM, "-d", db, "start", "--inproc"}));
  // Out of the terminal's reach: Ctrl-C or Ctrl-Z at the launcher's
  // terminal never gets to it.
  EXPECT_EQ(getsid(daemon_pid_), daemon_pid_);

  read_database(db, [](DriveDB::Txn txn) {
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, 3, &allocator);
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(to_string_view(drive->mount_name.get()), "work");
    EXPECT_TRUE(drive->flags & DriveState::FLAG_MOUNT);
  });

  ProgramResult second = vemrafs({"-d", db, "start"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "VemraFS is already running\n\n");

  // A hang-up (its terminal closed) ends it as a termination does, with
  // its teardown.
  ASSERT_EQ(kill(daemon_pid_, SIGHUP), 0);
  ASSERT_TRUE(wait_until_gone(daemon_pid_));
  EXPECT_FALSE(has_ipc_address(db)) << "a stopped daemon leaves no address behind";
}

// Two daemons started at the same moment on one database: one fails at
// once, naming the other, which goes on serving.
TEST_F(StartProgramTest, OfTwoRacingDaemonsOneServes) {
  std::string db = initialised_database();
  pid_t daemons[2];
  for (int i = 0; i < 2; ++i) daemons[i] = spawn_daemon(db, scratch_.file("daemon-" + std::to_string(i) + ".out"));
  int loser = -1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + DAEMON_EXIT_LIMIT;
  while (loser < 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2 && loser < 0; ++i) {
      // WNOHANG returns 0 while the child runs. The first one that has ended is reaped here, and
      // its status is kept for the exit code check.
      if (waitpid(daemons[i], &status, WNOHANG) == daemons[i]) loser = i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(loser, 0) << "both daemons run";
  pid_t winner = daemons[1 - loser];
  // Recorded at once, so that TearDown ends the winner if a later assertion stops the test.
  daemon_pid_ = winner;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::string text = file_contents(scratch_.file("daemon-" + std::to_string(loser) + ".out"));
  // Refused by the winner's lock, or by the winner itself once it answers.
  EXPECT_NE(text.find("VemraFS is already running"), std::string::npos) << text;
  // The text without a PID is accepted too, as it belongs to one of the two ways of being refused.
  // When a PID is printed it must be the winner's.
  if (text.find("PID: ") != std::string::npos) {
    EXPECT_NE(text.find("VemraFS is already running on this database (PID: " + std::to_string(winner) + ")"),
              std::string::npos)
        << text;
  }

  // A result of 0 means that the child is still running.
  EXPECT_EQ(waitpid(winner, &status, WNOHANG), 0) << "the serving daemon ended";
  ProgramResult answered = status_once_answering(db);
  EXPECT_EQ(answered.exit_code, 0) << answered.out;
  EXPECT_EQ(client_pid(db), static_cast<uint64_t>(winner));
  ASSERT_EQ(kill(winner, SIGTERM), 0);
  EXPECT_EQ(waitpid(winner, &status, 0), winner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The daemon has been reaped and its number is free for reuse, so TearDown must not signal it.
  daemon_pid_ = 0;
}

// Every local user may read a process's arguments: a token typed on the
// command line is gone from them once the daemon has read it.
TEST_F(StartProgramTest, TokenOnTheCommandLineIsWipedFromTheArguments) {
  std::string db = initialised_database();
  daemon_pid_ = spawn_daemon(db, scratch_.file("daemon.out"), {"--token", "http://drives.test/", "secret-value"});
  // Once the daemon answers, it has read its arguments, so the look at /proc cannot come too
  // early.
  ProgramResult answered = status_once_answering(db);
  ASSERT_EQ(answered.exit_code, 0) << answered.out;
  std::vector<std::string> words = command_line_of(daemon_pid_);
  // The first seven words end with the token's origin. The wiped value follows them as empty
  // words, so the total is not fixed.
  ASSERT_GE(words.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 7),
            (std::vector<std::string>{PROGRAM, "-d", db, "start", "--inproc", "--token", "http://drives.test/"}));
  for (const std::string& word : words) EXPECT_EQ(word.find("secret"), std::string::npos) << word;
  ASSERT_EQ(kill(daemon_pid_, SIGTERM), 0);
  int status = 0;
  EXPECT_EQ(waitpid(daemon_pid_, &status, 0), daemon_pid_);
  daemon_pid_ = 0;
}

TEST_F(StartProgramTest, OpenFileLimitFitsTheTransfersAndAFailedStartUpEndsCleanly) {
  // No machine id: the daemon's start-up fails right after the limits are
  // applied and the IPC server started.
  std::string db = scratch_.file("bare");
  // The database comes from an edit that changes nothing instead of from init, so no machine id is
  // stored in it.
  with_database(db, [](DriveDB::Txn) {});
  const std::string warning =
      "Warning: Requested connection limits (60 downloads + 60 uploads = 120 total) exceed safe FD limit (56 "
      "available of 256 total).\n";
  const std::string adjusted = "Auto-adjusting to 28 downloads and 28 uploads.\n";
  struct Case {
    rlim_t limit;
    bool fitted;
  };
  // A limit of 256 leaves 56 for 120 transfers, which gives 28 and 28. A limit of 200 leaves no
  // budget, so the counts stay as they are and no warning is printed, and 8192 is ample. The log
  // level is critical so that these lines appear.
  for (const Case& c : {Case{256, true}, Case{200, false}, Case{8192, false}}) {
    SCOPED_TRACE(c.limit);
    ProgramResult result = vemrafs({"-d", db, "start", "--inproc"}, c.limit, "critical");
    EXPECT_EQ(result.exit_code, 1);
    // The critical lines go to standard error: standard output is the
    // command's answer alone.
    EXPECT_EQ(result.out, "Exited with non-zero exit code\n\n");
    EXPECT_NE(result.err.find("Couldn't read machine ID"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(warning) != std::string::npos, c.fitted) << result.err;
    EXPECT_EQ(result.err.find(adjusted) != std::string::npos, c.fitted) << result.err;
    // The IPC server was already started when start-up failed, so neither its address nor the
    // process id may stay in the database.
    EXPECT_FALSE(has_ipc_address(db));
    EXPECT_EQ(client_pid(db), 0u);
  }
  std::string text = file_contents(db + "/vemrafs.log");
  EXPECT_NE(text.find("Couldn't read machine ID from DB file. Check that you've properly set credentials"),
            std::string::npos);
}

}  // namespace
