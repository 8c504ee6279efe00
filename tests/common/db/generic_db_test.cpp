/*
 * Exercises GenericDB through DriveDB on temporary LMDB databases: nested transactions, waiting
 * for a reader slot, snapshots, closing, and opening damaged files. GenericDB::reader_wait is
 * shared by the whole process, so a test that changes it in this process has to put the default
 * back. Whatever may crash, exit or must die holding locks runs in a child process, which reports
 * its result through its exit code. An LMDB environment must not be used across fork(), so
 * databases are closed before a child opens them by path.
 */
#include "common/db/generic_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "abstract/base/build_info.h"
#include "db_test_util.h"
#include "support/file_contents.h"

namespace {

using db_test::CREATE_FLAGS;
using db_test::dummy_registry;
using db_test::OPEN_FLAGS;
using db_test::TempDir;
using db_test::view;

// Short waits so that a test that exhausts them ends quickly.
constexpr GenericDB::ReaderWait SHORT_READER_WAIT{1, 5, 200};
// Long enough that a wait that should succeed never runs out on a slow
// machine.
constexpr GenericDB::ReaderWait PATIENT_READER_WAIT{1, 5, 20000};

// Begins raw read-only transactions until LMDB reports the reader table
// full; returns them.
std::vector<MDB_txn*> take_every_reader_slot(MDB_env* env) {
  std::vector<MDB_txn*> readers;
  for (;;) {
    MDB_txn* txn = nullptr;
    // LMDB lets one thread hold several read-only transactions only if the environment was opened
    // with MDB_NOTLS; without it the second begin would fail with an error other than
    // MDB_READERS_FULL.
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) {
      // Not an ASSERT, since that returns without a value and this function returns the list. The
      // caller has to abort the transactions, or exit.
      EXPECT_EQ(rc, MDB_READERS_FULL);
      return readers;
    }
    readers.push_back(txn);
  }
}

class GenericDBTxn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set here as well as in TearDown, so a test starts from the default whatever ran before it.
    GenericDB::reader_wait = GenericDB::READER_WAIT_DEFAULT;
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  }
  void TearDown() override {
    // Closes the environment while the directory still exists; temp is destroyed only after
    // TearDown.
    GenericDB::close(&db);
    GenericDB::reader_wait = GenericDB::READER_WAIT_DEFAULT;
  }

  bool has_global(DriveDB::Txn txn, const std::string& key) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    // Any error reads as absent, not only MDB_NOTFOUND.
    return mdb_get(txn.txn, db.dbi_global, &k, &v) == 0;
  }
  void put_global(DriveDB::Txn txn, const std::string& key) {
    // MDB_val has no const pointer, hence the casts; LMDB only reads the key and value in a plain
    // put.
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{1, const_cast<char*>("1")};
    ASSERT_EQ(mdb_put(txn.txn, db.dbi_global, &k, &v, 0), 0);
  }

  TempDir temp;
  DriveDB db;
};

using GenericDBTxnDeathTest = GenericDBTxn;

// Follows one key per child: what an aborted child wrote must be gone, what a committed child
// wrote must show in the parent, and it reaches other transactions only when the parent commits.
TEST_F(GenericDBTxn, NestedChildrenCommitIntoOrVanishFromTheirParent) {
  DriveDB::Txn parent = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  ASSERT_TRUE(parent);
  put_global(parent, "parent");

  // LMDB forbids using a parent while it has an active child, so each child is finished before the
  // parent is touched again.
  DriveDB::Txn discarded = GenericDB::txn_begin(parent);
  EXPECT_EQ(discarded.type, DriveDB::Txn::READWRITE);
  EXPECT_EQ(discarded.db, &db);
  put_global(discarded, "discarded");
  DriveDB::txn_abort(&discarded);
  EXPECT_FALSE(discarded);

  DriveDB::Txn kept = GenericDB::txn_begin(parent);
  put_global(kept, "kept");
  ASSERT_TRUE(DriveDB::txn_commit(&kept));
  EXPECT_FALSE(kept);

  // The top-level form with a parent begins a child too.
  DriveDB::Txn child = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE, parent);
  put_global(child, "child");
  ASSERT_TRUE(DriveDB::txn_commit(&child));

  EXPECT_TRUE(has_global(parent, "kept"));
  EXPECT_FALSE(has_global(parent, "discarded"));
  ASSERT_TRUE(DriveDB::txn_commit(&parent));
  DriveDB::txn_abort(&parent);  // already committed: nothing happens

  // Begun after the commit, because a read-only transaction sees the state as it was when it
  // began.
  DriveDB::Txn reader = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  EXPECT_TRUE(has_global(reader, "parent"));
  EXPECT_TRUE(has_global(reader, "kept"));
  EXPECT_TRUE(has_global(reader, "child"));
  EXPECT_FALSE(has_global(reader, "discarded"));
  DriveDB::txn_abort(&reader);
}

TEST_F(GenericDBTxn, ReadOnlyTransactionsMayMoveBetweenThreads) {
  DriveDB::Txn first = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  DriveDB::Txn second = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);  // two on one thread
  uint64_t size = 0;
  // The second thread both reads through and ends a transaction begun on this one, which works
  // only if the reader slot belongs to the transaction and not to the thread.
  std::thread other([&] {
    DriveDB::get_max_cache_size(first, &size);
    DriveDB::txn_abort(&first);
  });
  other.join();
  // Nothing was stored, so the read gives the default; the initial 0 shows that it really took
  // place.
  EXPECT_EQ(size, DriveDB::DEFAULT_MAX_CACHE_SIZE_MIB);
  EXPECT_FALSE(first);
  DriveDB::txn_abort(&second);
}

TEST_F(GenericDBTxn, WaitsForAReaderSlotToFreeUp) {
  GenericDB::reader_wait = PATIENT_READER_WAIT;
  std::vector<MDB_txn*> readers = take_every_reader_slot(db.env);
  ASSERT_GE(readers.size(), GenericDB::MAX_READERS - 1);  // one slot may be this fixture's

  // Frees one slot after 50 ms, while the main thread should already be retrying in txn_begin().
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mdb_txn_abort(readers.back());
  });
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  releaser.join();
  EXPECT_TRUE(txn);
  DriveDB::txn_abort(&txn);
  // The releaser has already aborted this one; leaving it in the list would abort it twice.
  readers.pop_back();
  for (MDB_txn* reader : readers) mdb_txn_abort(reader);
}

TEST(GenericDBReaderWait, SlotsOfADeadProcessAreReclaimed) {
  TempDir temp;
  {
    // Creates the database and closes it again before any fork, since the children open it with
    // OPEN_FLAGS.
    DriveDB db;
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
    GenericDB::close(&db);
  }

  // A live process keeps the environment open so that the reader table
  // survives the death of the process that filled it.
  int holder_pipe[2];
  int ready_pipe[2];
  ASSERT_EQ(pipe(holder_pipe), 0);
  ASSERT_EQ(pipe(ready_pipe), 0);
  pid_t holder = fork();
  // The holder fills no slots; it just keeps the environment open until the test closes its end of
  // the pipe.
  if (holder == 0) {
    DriveDB db;
    if (DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()) != GenericDB::SUCCESS) _exit(2);
    char byte = 1;
    // Sent only after the open succeeded, so the filler starts when the reader table is sure to be
    // held.
    if (write(ready_pipe[1], &byte, 1) != 1) _exit(3);
    // The child's own copy of the write end has to go, or the read below would never see the end
    // of the pipe.
    close(holder_pipe[1]);
    read(holder_pipe[0], &byte, 1);  // returns when the test closes its end
    _exit(0);
  }
  close(holder_pipe[0]);
  char byte;
  ASSERT_EQ(read(ready_pipe[0], &byte, 1), 1);

  pid_t filler = fork();
  if (filler == 0) {
    DriveDB db;
    if (DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()) != GenericDB::SUCCESS) _exit(2);
    MDB_txn* txn;
    // The handles may be lost here, because the process is about to end without aborting them.
    while (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) == 0) {
    }
    _exit(0);  // dies holding every slot
  }
  int status = 0;
  // The slots are stale only once their owner is dead, so the test waits for that before it opens
  // the database.
  ASSERT_EQ(waitpid(filler, &status, 0), filler);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Opening reads the version in a read-only transaction, which finds the
  // table full and succeeds only through the stale-reader check.
  GenericDB::reader_wait = PATIENT_READER_WAIT;
  DriveDB db;
  EXPECT_EQ(DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  GenericDB::close(&db);
  // This test has no fixture to restore the shared setting.
  GenericDB::reader_wait = GenericDB::READER_WAIT_DEFAULT;

  // Ends the holder's read, so it leaves with code 0.
  close(holder_pipe[1]);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Fills the reader table, then begins one more read-only transaction with
// the short wait. Runs in a death-test child.
void begin_with_every_slot_taken(const std::string& dir, uint32_t target_flags) {
  // Set before the wait runs out, because the flags decide whether giving up exits or throws.
  global::set_target_flags(target_flags);
  GenericDB::reader_wait = SHORT_READER_WAIT;
  DriveDB db;
  if (DriveDB::open(view(dir), OPEN_FLAGS, &db, dummy_registry()) != GenericDB::SUCCESS) _exit(2);
  std::vector<MDB_txn*> readers = take_every_reader_slot(db.env);
  // The exit codes keep the outcomes apart: 7 for the expected exception, 8 for another message, 0
  // if the transaction began after all. Without the addon flag the process ends with 1 inside
  // txn_begin() and never gets back here.
  try {
    DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  } catch (const std::runtime_error& error) {
    _exit(std::string(error.what()) == "mdb_txn_begin() failed" ? 7 : 8);
  }
  _exit(0);
}

// GoogleTest runs suites named DeathTest ahead of the others, so these forks happen before other
// tests have started threads.
TEST(GenericDBReaderWaitDeathTest, GivingUpEndsTheProcessOrThrowsInTheAddon) {
  TempDir temp;
  {
    DriveDB db;
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
    GenericDB::close(&db);
  }
  EXPECT_EXIT(begin_with_every_slot_taken(temp.path(), 0), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(begin_with_every_slot_taken(temp.path(), global::TARGET_FLAG_ADDON), ::testing::ExitedWithCode(7), "");
}

TEST_F(GenericDBTxnDeathTest, BeginPreconditionsAreAssertions) {
  // Stand-in handles: the assertions fire before LMDB sees them, and the
  // forked child must not use the parent's environment.
  MDB_txn* handle = reinterpret_cast<MDB_txn*>(0x10);
  // Between them the two handles break each condition in turn: a read-only parent, a parent
  // without a transaction, a read-only child, and a parent that belongs to another database.
  DriveDB::Txn reader{DriveDB::Txn::READONLY, &db, handle};
  DriveDB::Txn writer{DriveDB::Txn::READWRITE, &db, handle};
  DriveDB other_db;
  EXPECT_DEATH(GenericDB::txn_begin(reader), "txn_parent.txn && txn_parent.type == GenericDB::Txn<DB_t>::READWRITE");
  EXPECT_DEATH(GenericDB::txn_begin(DriveDB::Txn{DriveDB::Txn::READWRITE, &db, nullptr}), "txn_parent.txn");
  // The bars and the parenthesis are escaped because the expected text is a regular expression;
  // only the beginning of the condition is matched.
  EXPECT_DEATH(DriveDB::txn_begin(&db, DriveDB::Txn::READONLY, writer), "!parent \\|\\| \\(parent.db == db");
  EXPECT_DEATH(DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE, reader), "!parent \\|\\| \\(parent.db == db");
  EXPECT_DEATH(DriveDB::txn_begin(&other_db, DriveDB::Txn::READWRITE, writer), "!parent \\|\\| \\(parent.db == db");
}

TEST_F(GenericDBTxn, SnapshotIsACompactOwnerOnlyCopyThatNeverReplacesAFile) {
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    // A recognisable value, committed before the copy is made, so that finding 77 in the snapshot
    // shows it holds the data.
    ASSERT_TRUE(DriveDB::set_client_pid(txn, 77));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  std::string snapshot = temp.sub("snapshot.mdb");
  ASSERT_TRUE(GenericDB::create_snapshot(&db, view(snapshot)));
  struct stat attributes;
  ASSERT_EQ(stat(snapshot.c_str(), &attributes), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);

  DriveDB copy;
  ASSERT_EQ(DriveDB::open(view(snapshot), OPEN_FLAGS | GenericDB::OPEN_SINGLE_FILE, &copy, dummy_registry()),
            GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&copy, DriveDB::Txn::READONLY);
  uint64_t pid = 0;
  EXPECT_TRUE(DriveDB::get_client_pid(txn, &pid));
  EXPECT_EQ(pid, 77u);
  DriveDB::txn_abort(&txn);
  GenericDB::close(&copy);

  std::string existing = temp.sub("existing");
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the snapshot is tried.
  std::ofstream(existing) << "keep";
  EXPECT_FALSE(GenericDB::create_snapshot(&db, view(existing)));
  std::string contents = file_contents(existing);
  EXPECT_EQ(contents, "keep");
}

// Covers a null pointer, a database that was never opened, and a second close of the same object.
TEST(GenericDBClose, NullAndClosedAreIgnored) {
  GenericDB::close(nullptr);
  GenericDB db;
  GenericDB::close(&db);
  GenericDB::close(&db);
  EXPECT_EQ(db.env, nullptr);
}


// --- Damaged data files ---

constexpr int DAMAGE_ROWS = 3000;

// Keys and values depend on the index alone, so the child can work out what to expect without
// being told.
std::string damage_key(int i) { return "row-" + std::to_string(i); }
// Lengths run from 64 to 113 bytes and the letter changes with each row: row 27 holds 91 times the
// letter b. A row swapped for its neighbour is noticed.
std::string damage_value(int i) { return std::string(64 + i % 50, char('a' + i % 26)); }

// A database whose "global" table spans a few hundred pages.
void make_filled_database(const std::string& dir) {
  DriveDB db;
  ASSERT_EQ(DriveDB::open(view(dir), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  for (int i = 0; i < DAMAGE_ROWS; ++i) {
    std::string key = damage_key(i), value = damage_value(i);
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn.txn, db.dbi_global, &k, &v, 0), 0);
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  // Closed so that the file is complete and no environment is open when the test damages it and
  // forks.
  GenericDB::close(&db);
}

// How the child that opened and read a damaged database ended.
enum DamageOutcome : int {
  // These are exit codes, so they have to be distinct and fit in 0 to 255.
  READ_CORRECTLY = 0,
  OPEN_REFUSED = 10,
  READ_FAILED = 11,  // LMDB reported an error while reading
  READ_WRONG = 12,   // a row came back different or missing without an error
};

// Runs in a child: opens the database and reads every row back.
[[noreturn]] void open_and_read_everything(const std::string& dir) {
  DriveDB db;
  // Every way out is _exit(), so the child never returns into the test body or runs the parent's
  // cleanup.
  if (DriveDB::open(view(dir), OPEN_FLAGS, &db, dummy_registry()) != GenericDB::SUCCESS) _exit(OPEN_REFUSED);
  MDB_txn* txn = nullptr;
  // Begins through LMDB directly, so an error comes back as a code and ends up as READ_FAILED.
  if (mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn) != 0) _exit(READ_FAILED);
  for (int i = 0; i < DAMAGE_ROWS; ++i) {
    std::string key = damage_key(i);
    MDB_val k{key.size(), key.data()}, v;
    int rc = mdb_get(txn, db.dbi_global, &k, &v);
    // A missing row counts as wrong and not as failed: the lookup ended normally, but every row
    // was written.
    if (rc == MDB_NOTFOUND) _exit(READ_WRONG);
    if (rc != 0) _exit(READ_FAILED);
    if (std::string(static_cast<const char*>(v.mv_data), v.mv_size) != damage_value(i)) _exit(READ_WRONG);
  }
  _exit(READ_CORRECTLY);
}

void overwrite(const std::string& path, off_t offset, const std::string& bytes) {
  // Neither creates nor truncates, so only the given bytes change. Writing at the end of the file
  // extends it, which the case with 200 bytes after the meta pages relies on.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
  close(fd);
}

std::string random_bytes(size_t size, unsigned seed) {
  // The standard fixes the sequence of this generator, so a seed gives the same damage on every
  // run.
  std::mt19937 generator(seed);
  std::string bytes(size, 0);
  // Keeps the low 8 bits of each number.
  for (char& c : bytes) c = char(generator());
  return bytes;
}

// Damages a fresh database in one way per case, then lets a child open and read it. The child may
// end only with an outcome the case allows, and never by a signal.
TEST(GenericDBDamage, DamagedDataFileIsRefusedOrReadNeverCrashes) {
  // LMDB takes the system's page size by default, and its first two pages are the meta pages.
  const off_t page = sysconf(_SC_PAGESIZE);
  const off_t meta = 2 * page;
  struct Case {
    const char* name;
    // A std::function, because some of the lambdas capture page and meta. It is given the size the
    // file had before the damage.
    std::function<void(const std::string& data, off_t size)> damage;
    std::vector<int> allowed;
  } cases[] = {
      {"undamaged", [](const std::string&, off_t) {}, {READ_CORRECTLY}},
      {"0 bytes", [](const std::string& data, off_t) { ASSERT_EQ(truncate(data.c_str(), 0), 0); }, {OPEN_REFUSED}},
      {"meta pages only", [&](const std::string& data, off_t) { ASSERT_EQ(truncate(data.c_str(), meta), 0); },
       {OPEN_REFUSED}},
      {"half", [](const std::string& data, off_t size) { ASSERT_EQ(truncate(data.c_str(), size / 2), 0); },
       {OPEN_REFUSED}},
      {"one page short", [&](const std::string& data, off_t size) { ASSERT_EQ(truncate(data.c_str(), size - page), 0); },
       {OPEN_REFUSED}},
      {"200 random bytes after the meta pages",
       [&](const std::string& data, off_t) {
         ASSERT_EQ(truncate(data.c_str(), meta), 0);
         overwrite(data, meta, random_bytes(200, 1));
       },
       {OPEN_REFUSED}},
      {"scribbled meta pages", [&](const std::string& data, off_t) { overwrite(data, 0, random_bytes(meta, 2)); },
       {OPEN_REFUSED}},
      {"scribbled first meta page", [&](const std::string& data, off_t) { overwrite(data, 0, random_bytes(page, 3)); },
       {OPEN_REFUSED}},
      {"scribbled data pages",
       [&](const std::string& data, off_t size) { overwrite(data, meta, random_bytes(size - meta, 4)); },
       {OPEN_REFUSED, READ_FAILED}},
      // The last page written (the root of "global") is free again after
      // the commit: nothing reads it.
      {"scribbled last page",
       [&](const std::string& data, off_t size) { overwrite(data, size - page, random_bytes(page, 5)); },
       {OPEN_REFUSED, READ_FAILED, READ_CORRECTLY}},
      // Damage inside a leaf that keeps its shape is beyond what LMDB can
      // tell: rows may read wrong, but never with a signal.
      {"scribbled leaf page",
       [&](const std::string& data, off_t) { overwrite(data, 60 * page, random_bytes(page, 7)); },
       {OPEN_REFUSED, READ_FAILED, READ_CORRECTLY, READ_WRONG}},
      {"zeroed data pages",
       [&](const std::string& data, off_t size) { overwrite(data, meta, std::string(size - meta, '\0')); },
       {OPEN_REFUSED, READ_FAILED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    make_filled_database(temp.path());
    std::string data = temp.sub("data.mdb");
    struct stat before;
    ASSERT_EQ(stat(data.c_str(), &before), 0);
    // Makes sure that the leaf case, which writes at page 60, hits a page inside the file.
    ASSERT_GT(before.st_size, 100 * page);
    c.damage(data, before.st_size);
    // Taken after the damage, since some cases shorten the file themselves; the final check
    // compares with this size.
    struct stat damaged;
    ASSERT_EQ(stat(data.c_str(), &damaged), 0);

    // A bad page could bring the process down while it is read through the memory map, so this
    // happens in a child.
    pid_t child = fork();
    if (child == 0) open_and_read_everything(temp.path());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to compare, so the case ends here and names the
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), WEXITSTATUS(status)), c.allowed.end())
        << "outcome " << WEXITSTATUS(status);

    // Refused at open, with the file named (safe to try in this process).
    if (c.allowed == std::vector<int>{OPEN_REFUSED}) {
      // Collects what the default logger writes during the open, so the message can be searched
      // for the file name.
      db_test::LogCapture log(spdlog::default_logger());
      DriveDB db;
      EXPECT_EQ(DriveDB::open(view(temp.path()), OPEN_FLAGS, &db, dummy_registry()), GenericDB::ERR_DB_OPEN);
      EXPECT_NE(log.text().find("data.mdb"), std::string::npos) << log.text();
    }

    // A refused file is left as it was found.
    struct stat after;
    ASSERT_EQ(stat(data.c_str(), &after), 0);
    // Compares the size only; a repair or a newly initialised database would be likely to change
    // it.
    EXPECT_EQ(after.st_size, damaged.st_size);
  }
}

}  // namespace
