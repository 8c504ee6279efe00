// A power loss between two syncs of the daemon's database: a model of what
// the disk can hold afterwards, and the restore point that brings every
// such image back to the state synced last.
//
// The workload commits inserts, overwrites (some of them large enough for
// overflow pages) and deletes with MDB_NOSYNC, and syncs through the
// daemon's flusher with restore points. After each commit the model reads
// the data file and notes every page that changed: the kernel may write
// any of those versions back, in any order, or none of them. The disk
// images a power loss can leave are then the file as the last sync left
// it, with each page changed since at one of its versions or at none: the
// newest meta page without its pages, every page but the meta pages,
// everything, and random mixes. Each image is opened (in a child process,
// since LMDB may crash on a broken one) after a restart of the system.
#include "common/db/restore_point.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/db/db_flusher.h"
#include "common/db/generic_db.h"
#include "common/os/file.h"
#include "common/os/file_identity.h"
#include "db_test_util.h"
#include "power_loss_model.h"
#include "support/child_wait.h"

namespace {

using power_loss::Bytes;
using power_loss::DiskModel;
using power_loss::file_bytes;
using power_loss::KEEPER_BOOT;
using power_loss::NEXT_BOOT;
using power_loss::PAGE;
using power_loss::Restart;
using power_loss::put_file_bytes;
using power_loss::ScratchFolder;
using Rows = std::map<std::string, std::string>;

constexpr char TABLE[] = "rows";

// Every row of the table in the environment's newest state; false when a
// read fails.
bool read_rows(MDB_env* env, Rows* rows, uint64_t* txn_id) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
  *txn_id = mdb_txn_id(txn);
  MDB_dbi dbi;
  MDB_cursor* cursor = nullptr;
  // A database made anew has no table yet: no rows.
  const int opened = mdb_dbi_open(txn, TABLE, 0, &dbi);
  if (opened == MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return true;
  }
  bool ok = opened == 0 && mdb_cursor_open(txn, dbi, &cursor) == 0;
  MDB_val key, value;
  int rc = ok ? mdb_cursor_get(cursor, &key, &value, MDB_FIRST) : MDB_NOTFOUND;
  while (ok && rc == 0) {
    (*rows)[std::string(static_cast<char*>(key.mv_data), key.mv_size)] =
        std::string(static_cast<char*>(value.mv_data), value.mv_size);
    rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
  }
  ok = ok && rc == MDB_NOTFOUND;
  if (cursor != nullptr) mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return ok;
}

// The daemon's database in a scratch folder: commits without syncs, syncs
// through a flusher that keeps restore points.
class LiveDatabase {
 public:
  explicit LiveDatabase(const std::string& dir, RestorePoint::Keeper::TestOptions options = {}) : dir_(dir) {
    RestorePoint::set_boot_id_for_testing(KEEPER_BOOT);
    EXPECT_EQ(GenericDB::open(db_test::view(dir_), GenericDB::OPEN_CREATE, &db_), GenericDB::SUCCESS);
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(db_.env, nullptr, 0, &txn), 0);
    EXPECT_EQ(mdb_dbi_open(txn, TABLE, MDB_CREATE, &dbi_), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
    keeper_ = std::make_unique<RestorePoint::Keeper>(db_.env, db_.data_path, options);
    EXPECT_TRUE(keeper_->start());
    mdb_env_set_flags(db_.env, MDB_NOSYNC, 1);
    DbFlusher::Options flusher_options;
    flusher_options.period_ms = 3600 * 1000;
    flusher_options.restore_points = keeper_.get();
    flusher_ = std::make_unique<DbFlusher>(DbFlusher::lmdb_store(db_.env), flusher_options);
    last_txn_ = flusher_->last_committed();
    rows_at_[last_txn_] = rows_;
  }
  ~LiveDatabase() { kill(); }

  // One commit of `operations` random inserts, overwrites and deletes.
  void commit(std::mt19937* random, int operations) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(db_.env, nullptr, 0, &txn), 0);
    for (int i = 0; i < operations; ++i) {
      const int what = std::uniform_int_distribution<int>(0, 9)(*random);
      if (what < 3 && !rows_.empty()) {
        auto it = rows_.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, rows_.size() - 1)(*random));
        MDB_val key{it->first.size(), const_cast<char*>(it->first.data())};
        ASSERT_EQ(mdb_del(txn, dbi_, &key, nullptr), 0);
        rows_.erase(it);
        continue;
      }
      std::string name;
      if (what < 6 && !rows_.empty()) {
        auto it = rows_.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, rows_.size() - 1)(*random));
        name = it->first;
      } else {
        name = "row" + std::to_string(next_row_++);
      }
      // Now and then a value of several pages (an overflow page run).
      const size_t size = std::uniform_int_distribution<int>(0, 19)(*random) == 0
                              ? std::uniform_int_distribution<size_t>(5000, 20000)(*random)
                              : std::uniform_int_distribution<size_t>(8, 700)(*random);
      std::string value(size, char('a' + next_row_ % 26));
      std::snprintf(value.data(), std::min<size_t>(size, 24), "%llu", static_cast<unsigned long long>(next_row_));
      MDB_val key{name.size(), name.data()};
      MDB_val data{value.size(), value.data()};
      ASSERT_EQ(mdb_put(txn, dbi_, &key, &data, 0), 0);
      rows_[name] = value;
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    last_txn_ = flusher_->last_committed();
    rows_at_[last_txn_] = rows_;
  }

  bool sync() { return flusher_->sync_if_changed(); }
  // Runs the flusher's thread as the daemon's (with a period no test
  // waits for).
  void start_flusher() {
    flusher_->start();
    DbFlusher::set_active(flusher_.get());
  }
  // One commit of a value of `bytes`.
  void commit_large(uint64_t bytes) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(db_.env, nullptr, 0, &txn), 0);
    std::string name = "large" + std::to_string(next_row_++);
    std::string value(bytes, 'L');
    MDB_val key{name.size(), name.data()};
    MDB_val data{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi_, &key, &data, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    rows_[name] = value;
    last_txn_ = flusher_->last_committed();
    rows_at_[last_txn_] = rows_;
  }
  uint64_t synced() const { return flusher_ ? flusher_->synced() : 0; }
  DbFlusher& flusher() { return *flusher_; }
  GenericDB& db() { return db_; }
  uint64_t last_txn() const { return last_txn_; }
  const Rows& rows_at(uint64_t txn) { return rows_at_.at(txn); }
  bool knows(uint64_t txn) const { return rows_at_.count(txn) != 0; }
  std::string data_path() const { return dir_ + "/data.mdb"; }
  std::string side_path() const { return data_path() + RestorePoint::FILE_SUFFIX; }

  // A clean stop, as the daemon's: the last sync, then the record stopped.
  void stop() {
    if (!flusher_) return;
    flusher_->stop();
    keeper_->stop(true);
    close();
  }
  // The process dies: no last sync, no record, the lock goes.
  void kill() {
    if (!flusher_) return;
    keeper_->stop(false);
    close();
  }

 private:
  void close() {
    if (DbFlusher::active() == flusher_.get()) DbFlusher::set_active(nullptr);
    flusher_.reset();
    keeper_.reset();
    GenericDB::close(&db_);
  }

  std::string dir_;
  GenericDB db_;
  MDB_dbi dbi_ = 0;
  std::unique_ptr<RestorePoint::Keeper> keeper_;
  std::unique_ptr<DbFlusher> flusher_;
  Rows rows_;
  uint64_t next_row_ = 0;
  uint64_t last_txn_ = 0;
  std::map<uint64_t, Rows> rows_at_;
};

enum class Opener { WITH_CHECK, LMDB_ALONE };

// Opens the image after a restart of the system, in a child: 0 when it
// opens at `expected_txn` holding `expected` (with LMDB_ALONE: at any
// state the workload committed, holding exactly that state's rows), else
// a code saying what went wrong.
enum Outcome { WHOLE = 0, REFUSED = 1, WRONG_STATE = 2, WRONG_ROWS = 3, UNREADABLE = 4, CRASHED = 5 };

void place_image(const ScratchFolder& dir, const Bytes& data, const Bytes& side,
                 Restart restart = Restart::SAME_DEVICE) {
  power_loss::place_image(dir.path(), data, side, restart);
}

int open_placed_image(const std::string& dir, Opener opener, LiveDatabase& live, uint64_t expected_txn) {
  RestorePoint::set_boot_id_for_testing(NEXT_BOOT);
  GenericDB db;
  Rows rows;
  uint64_t txn = 0;
  int outcome = WHOLE;
  if (opener == Opener::WITH_CHECK) {
    if (GenericDB::open(db_test::view(dir), 0, &db) != GenericDB::SUCCESS) return REFUSED;
  } else if (mdb_env_create(&db.env) != 0 || mdb_env_set_maxdbs(db.env, 4) != 0 ||
             mdb_env_open(db.env, dir.c_str(), MDB_NOTLS, 0600) != 0) {
    outcome = REFUSED;
  }
  if (outcome == WHOLE && !read_rows(db.env, &rows, &txn)) outcome = UNREADABLE;
  if (outcome == WHOLE && opener == Opener::WITH_CHECK && txn != expected_txn) outcome = WRONG_STATE;
  if (outcome == WHOLE && !live.knows(txn)) outcome = WRONG_STATE;
  if (outcome == WHOLE && rows != live.rows_at(txn)) outcome = WRONG_ROWS;
  GenericDB::close(&db);
  RestorePoint::set_boot_id_for_testing(KEEPER_BOOT);
  return outcome;
}

// Opens the image after a restart of the system. An image that may be
// broken is opened in a child, since LMDB may crash on one.
int open_image(const Bytes& data, const Bytes& side, Restart restart, Opener opener, bool in_child,
               LiveDatabase& live, uint64_t expected_txn) {
  ScratchFolder dir;
  place_image(dir, data, side, restart);
  if (!in_child) return open_placed_image(dir.path(), opener, live, expected_txn);
  const pid_t child = fork();
  if (child == 0) _exit(open_placed_image(dir.path(), opener, live, expected_txn));
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : CRASHED;
}

struct Tally {
  int images = 0;
  std::map<int, int> outcomes;
  int bad() const { return images - (outcomes.count(WHOLE) ? outcomes.at(WHOLE) : 0); }
};

// Runs the workload; at the end of each round of commits, opens every
// image of the model that a power loss then could leave.
Tally run_power_losses(RestorePoint::Keeper::TestOptions options, Opener opener, unsigned seed,
                       Restart restart = Restart::SAME_DEVICE) {
  ScratchFolder dir;
  LiveDatabase live(dir.path(), options);
  DiskModel disk;
  std::mt19937 random(seed);
  Tally tally;
  // A database of a few hundred rows first.
  for (int i = 0; i < 6; ++i) live.commit(&random, 60);
  EXPECT_TRUE(live.sync());
  disk.synced(live.data_path());
  constexpr int ROUNDS = 10;
  for (int round = 0; round < ROUNDS; ++round) {
    const int commits = 1 + round % 4;
    for (int c = 0; c < commits; ++c) {
      live.commit(&random, std::uniform_int_distribution<int>(1, 40)(random));
      disk.committed(live.data_path());
    }
    const uint64_t synced = live.synced();
    constexpr int RANDOM_IMAGES = 6;
    const std::vector<power_loss::Image> images =
        power_loss::standard_images(disk, live.last_txn(), RANDOM_IMAGES, &random);
    for (const auto& [what, image] : images) {
      const bool sound = options.pin && opener == Opener::WITH_CHECK;
      const int outcome = open_image(image, disk.side(), restart, opener, !sound, live, synced);
      ++tally.images;
      ++tally.outcomes[outcome];
      if (sound) {
        EXPECT_EQ(outcome, WHOLE) << "round " << round << ", " << what << ": synced " << synced << ", newest "
                                  << live.last_txn();
      } else if (outcome != WHOLE) {
        return tally;  // the fault is shown
      }
    }
    EXPECT_TRUE(live.sync());
    EXPECT_EQ(live.synced(), live.last_txn());
    disk.synced(live.data_path());
  }
  return tally;
}

std::string describe(const Tally& tally) {
  std::string text = std::to_string(tally.images) + " images:";
  for (const auto& [outcome, count] : tally.outcomes) {
    text += " " + std::to_string(count) + " with outcome " + std::to_string(outcome);
  }
  return text;
}

struct ResetBootId {
  ~ResetBootId() { RestorePoint::set_boot_id_for_testing(""); }
};

// Every image a power loss can leave opens at exactly the state synced
// last, with every row of it, whatever number the restart gave the device.
TEST(PowerLossTest, EveryImageOpensAtTheStateSyncedLast) {
  ResetBootId reset;
  for (Restart restart : power_loss::ALL_RESTARTS) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(power_loss::restart_name(restart)) + ", seed " + std::to_string(seed));
      Tally tally = run_power_losses({}, Opener::WITH_CHECK, seed, restart);
      EXPECT_EQ(tally.bad(), 0) << describe(tally);
    }
  }
}

// The model finds the faults the restore point mends: without the check
// LMDB opens meta pages whose pages never reached the disk, and without
// the pin a later commit writes over pages of the state recorded.
TEST(PowerLossTest, WithoutThePinOrTheCheckSomeImageIsBroken) {
  ResetBootId reset;
  struct Case {
    const char* what;
    bool pin;
    Opener opener;
  };
  for (const Case& c : {Case{"without the check", true, Opener::LMDB_ALONE},
                        Case{"without the pin", false, Opener::WITH_CHECK}}) {
    SCOPED_TRACE(c.what);
    Tally tally = run_power_losses({c.pin}, c.opener, 1);
    EXPECT_GT(tally.bad(), 0) << describe(tally);
  }
}

// ---- The endings of a keeper ----------------------------------------------------

// Opens the database in dir as any program would (the record checked
// first) and reads its rows; false when the open is refused.
bool open_and_read(const std::string& dir, Rows* rows, uint64_t* txn) {
  GenericDB db;
  if (GenericDB::open(db_test::view(dir), 0, &db) != GenericDB::SUCCESS) return false;
  const bool read = read_rows(db.env, rows, txn);
  GenericDB::close(&db);
  return read;
}

void create_empty_database(const std::string& dir) {
  GenericDB db;
  EXPECT_EQ(GenericDB::open(db_test::view(dir), GenericDB::OPEN_CREATE, &db), GenericDB::SUCCESS);
  GenericDB::close(&db);
}

// Where a keeper's life ended decides what the next open does, and no
// ending loses what was synced or undoes a state newer than the record
// that is whole.
TEST(RestorePointTest, EachEndingOfAKeeperOpensAWholeState) {
  ResetBootId reset;
  enum Expect { NEWEST, SYNCED_LAST, SYNCED_BEFORE, REMADE, UNTOUCHED };
  struct Ending {
    const char* what;
    // Ends the keeper's life in `dir` (the live database is there) and
    // leaves the files a next open finds; returns the boot it opens in.
    const char* (*end)(LiveDatabase* live, DiskModel* disk, const ScratchFolder& dir, std::mt19937* random);
    RestorePoint::Check check;
    Expect expect;
  };
  static const Ending endings[] = {
      {"running", [](LiveDatabase*, DiskModel*, const ScratchFolder&, std::mt19937*) { return NEXT_BOOT; },
       RestorePoint::Check::KEPT, UNTOUCHED},
      {"killed in this boot",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder&, std::mt19937* random) {
         live->commit(random, 30);
         live->kill();
         return KEEPER_BOOT;
       },
       RestorePoint::Check::SETTLED, NEWEST},
      {"killed right after a sync, before a restart",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder&, std::mt19937*) {
         live->kill();
         return NEXT_BOOT;
       },
       RestorePoint::Check::INTACT, SYNCED_LAST},
      {"killed between two syncs, before a restart",
       [](LiveDatabase* live, DiskModel* disk, const ScratchFolder& dir, std::mt19937* random) {
         live->commit(random, 30);
         disk->committed(live->data_path());
         live->kill();
         // The newest meta page reached the disk, none of its pages did.
         place_image(dir, disk->image([](uint64_t page, int n) { return page < 2 ? n - 1 : -1; }), disk->side());
         return NEXT_BOOT;
       },
       RestorePoint::Check::RESTORED, SYNCED_LAST},
      {"killed between two syncs, before a restart that renumbered the device",
       [](LiveDatabase* live, DiskModel* disk, const ScratchFolder& dir, std::mt19937* random) {
         live->commit(random, 30);
         disk->committed(live->data_path());
         live->kill();
         place_image(dir, disk->image([](uint64_t page, int n) { return page < 2 ? n - 1 : -1; }), disk->side(),
                     Restart::DEVICE_RENUMBERED);
         return NEXT_BOOT;
       },
       RestorePoint::Check::RESTORED, SYNCED_LAST},
      {"killed right after a sync, before a restart that renumbered the device, no birth time",
       [](LiveDatabase* live, DiskModel* disk, const ScratchFolder& dir, std::mt19937*) {
         live->kill();
         place_image(dir, disk->image([](uint64_t, int) { return -1; }), disk->side(),
                     Restart::DEVICE_RENUMBERED_NO_BIRTH_TIME);
         return NEXT_BOOT;
       },
       RestorePoint::Check::INTACT, SYNCED_LAST},
      {"stopped, then changed by the command line",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder& dir, std::mt19937*) {
         live->stop();
         GenericDB db;
         EXPECT_EQ(GenericDB::open(db_test::view(dir.path()), 0, &db), GenericDB::SUCCESS);
         MDB_txn* txn = nullptr;
         MDB_dbi dbi;
         EXPECT_EQ(mdb_txn_begin(db.env, nullptr, 0, &txn), 0);
         EXPECT_EQ(mdb_dbi_open(txn, TABLE, 0, &dbi), 0);
         EXPECT_EQ(mdb_drop(txn, dbi, 0), 0);
         EXPECT_EQ(mdb_txn_commit(txn), 0);
         GenericDB::close(&db);
         return NEXT_BOOT;
       },
       RestorePoint::Check::STOPPED, REMADE},
      {"record torn",
       [](LiveDatabase* live, DiskModel* disk, const ScratchFolder& dir, std::mt19937* random) {
         live->commit(random, 30);
         EXPECT_TRUE(live->sync());
         disk->synced(live->data_path());
         live->kill();
         // The newest slot is half written: the one before it stands.
         Bytes side = disk->side();
         RestorePoint::Record newest;
         EXPECT_TRUE(RestorePoint::read_record(live->side_path(), &newest));
         std::memset(side.data() + (newest.sequence % 2) * RestorePoint::SLOT_SIZE + 100, 0x5a, 200);
         place_image(dir, disk->image([](uint64_t, int) { return -1; }), side);
         return NEXT_BOOT;
       },
       RestorePoint::Check::RESTORED, SYNCED_BEFORE},
      {"database made again",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder& dir, std::mt19937*) {
         live->kill();
         std::filesystem::remove(dir.sub("data.mdb"));
         std::filesystem::remove(dir.sub("lock.mdb"));
         create_empty_database(dir.path());
         return NEXT_BOOT;
       },
       RestorePoint::Check::OTHER_FILE, REMADE},
      {"database made again, no birth time",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder& dir, std::mt19937*) {
         live->kill();
         RestorePoint::Record record;
         EXPECT_TRUE(RestorePoint::read_record(live->side_path(), &record));
         FileIdentity without_birth = record.data_file;
         without_birth.birth_ns = 0;
         EXPECT_TRUE(RestorePoint::retarget_for_testing(live->side_path(), without_birth));
         std::filesystem::remove(dir.sub("data.mdb"));
         std::filesystem::remove(dir.sub("lock.mdb"));
         create_empty_database(dir.path());
         return NEXT_BOOT;
       },
       RestorePoint::Check::OTHER_FILE, REMADE},
      {"another file copied over",
       [](LiveDatabase* live, DiskModel*, const ScratchFolder& dir, std::mt19937*) {
         live->kill();
         ScratchFolder other;
         create_empty_database(other.path());
         // Into the same file, as cp does: a younger database than the record.
         put_file_bytes(dir.sub("data.mdb"), file_bytes(other.sub("data.mdb")));
         return NEXT_BOOT;
       },
       RestorePoint::Check::OTHER_FILE, REMADE},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    ScratchFolder dir;
    std::mt19937 random(7);
    LiveDatabase live(dir.path());
    DiskModel disk;
    for (int i = 0; i < 3; ++i) live.commit(&random, 60);
    ASSERT_TRUE(live.sync());
    live.commit(&random, 40);
    ASSERT_TRUE(live.sync());
    disk.synced(live.data_path());
    const uint64_t synced = live.synced();
    const Bytes untouched = file_bytes(live.data_path());

    const char* boot = ending.end(&live, &disk, dir, &random);
    const uint64_t newest = live.last_txn();
    RestorePoint::set_boot_id_for_testing(boot);
    const std::string data_path = dir.sub("data.mdb");
    EXPECT_EQ(RestorePoint::check_name(RestorePoint::check_before_open(db_test::view(data_path))),
              std::string(RestorePoint::check_name(ending.check)));
    if (ending.expect == UNTOUCHED) {
      EXPECT_TRUE(file_bytes(data_path) == untouched);
      continue;
    }
    Rows rows;
    uint64_t txn = 0;
    ASSERT_TRUE(open_and_read(dir.path(), &rows, &txn));
    switch (ending.expect) {
      case NEWEST:
        EXPECT_EQ(txn, newest);
        EXPECT_TRUE(rows == live.rows_at(newest));
        break;
      case SYNCED_LAST:
        EXPECT_EQ(txn, synced);
        EXPECT_TRUE(rows == live.rows_at(synced));
        break;
      case SYNCED_BEFORE:
        // `synced` was the last sync before the one whose record tore.
        EXPECT_EQ(txn, synced) << "the record before the torn one";
        EXPECT_TRUE(rows == live.rows_at(synced));
        break;
      case REMADE:
        EXPECT_TRUE(rows.empty()) << rows.size() << " rows";
        break;
      case UNTOUCHED:
        break;
    }
    RestorePoint::Record record;
    if (RestorePoint::read_record(live.side_path(), &record) && ending.check != RestorePoint::Check::OTHER_FILE) {
      EXPECT_EQ(int(record.state), int(RestorePoint::KeeperState::STOPPED)) << "settled once checked";
    }
  }
}

// A state synced last whose pages are not what was recorded was damaged
// by something a power loss does not do: the open is refused and the file
// kept exactly as it was, also where the record's device is another.
TEST(RestorePointTest, ADamagedStateIsRefusedAndKeptAsItIs) {
  ResetBootId reset;
  for (Restart restart : power_loss::ALL_RESTARTS) {
    SCOPED_TRACE(power_loss::restart_name(restart));
    ScratchFolder dir;
    std::mt19937 random(11);
    LiveDatabase live(dir.path());
    DiskModel disk;
    for (int i = 0; i < 3; ++i) live.commit(&random, 60);
    ASSERT_TRUE(live.sync());
    disk.synced(live.data_path());
    live.commit(&random, 30);
    disk.committed(live.data_path());
    live.kill();
    Bytes image = disk.image([](uint64_t page, int n) { return page < 2 ? n - 1 : -1; });
    ASSERT_TRUE(power_loss::damage_recorded_state(live.side_path(), &image));
    place_image(dir, image, disk.side(), restart);
    const Bytes before = file_bytes(dir.sub("data.mdb"));

    RestorePoint::set_boot_id_for_testing(NEXT_BOOT);
    GenericDB db;
    EXPECT_EQ(GenericDB::open(db_test::view(dir.path()), 0, &db), GenericDB::ERR_DB_OPEN);
    EXPECT_TRUE(file_bytes(dir.sub("data.mdb")) == before) << "the damaged file was written to";
    EXPECT_EQ(GenericDB::open(db_test::view(dir.path()), 0, &db), GenericDB::ERR_DB_OPEN) << "refused every time";
    GenericDB::close(&db);
  }
}

// A pinned state keeps the pages freed after it from reuse, so the file
// grows until the next sync; a commit that grew it by the bound asks for
// that sync at once instead of a period later.
TEST(RestorePointTest, GrowthByTheBoundSyncsAtOnce) {
  ResetBootId reset;
  ScratchFolder dir;
  LiveDatabase live(dir.path());
  live.start_flusher();
  live.commit_large(RestorePoint::EARLY_SYNC_GROWTH_BYTES / 2);
  DbFlusher::note_commit();
  live.commit_large(RestorePoint::EARLY_SYNC_GROWTH_BYTES / 2 + PAGE);
  DbFlusher::note_commit();
  const uint64_t grown = live.last_txn();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (live.synced() < grown && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(live.synced(), grown) << "no sync within the test, with an hour's period";
}

// ---- The flusher and the writer -------------------------------------------------

// How a child process ended: its exit status, CHILD_SIGNALLED plus the
// signal that ended it, or CHILD_HUNG when it was still running after
// CHILD_PATIENCE (a deadlock; it is killed then).
constexpr int CHILD_SIGNALLED = 1000;
constexpr int CHILD_HUNG = -1;
constexpr auto CHILD_PATIENCE = std::chrono::seconds(30);

int run_in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (!wait_for_child(child, CHILD_PATIENCE, &status)) return CHILD_HUNG;
  return WIFEXITED(status) ? WEXITSTATUS(status) : CHILD_SIGNALLED + WTERMSIG(status);
}

// A write transaction the way the daemon's code holds one.
struct HeldWriter {
  explicit HeldWriter(GenericDB* db)
      : txn(GenericDB::txn_begin<GenericDB>(db, GenericDB::Txn<GenericDB>::READWRITE, {})) {}
  ~HeldWriter() { end(); }
  void end() {
    if (!txn) return;
    GenericDB::txn_ending(txn.txn);
    mdb_txn_abort(txn.txn);
    txn.txn = nullptr;
  }
  GenericDB::Txn<GenericDB> txn;
};

// A database sync pins its state under LMDB's writer lock, which a thread
// that holds a write transaction would wait for forever: flush_async never
// syncs on its caller's thread (while the flusher stops, the stop's last
// sync answers, and after it the answer comes at once), and flush refuses
// such a caller with an assertion. Each case runs in a child that a
// deadlock cannot take the test with.
TEST(RestorePointTest, TheFlusherNeverPinsOnAThreadThatHoldsTheWriter) {
  ResetBootId reset;
  constexpr int ANSWERED = 0;
  constexpr int WRONG_ANSWER = 10;
  struct Case {
    const char* what;
    // With the flusher running over one commit.
    int (*body)(LiveDatabase& live, std::mt19937* random);
    int expected;
  };
  static const Case cases[] = {
      {"flush_async after the stop's last sync",
       [](LiveDatabase& live, std::mt19937* random) {
         live.flusher().stop();
         live.commit(random, 10);  // after the last sync: never on disk
         HeldWriter writer(&live.db());
         int answer = -1;
         live.flusher().flush_async(live.last_txn(), [&](bool on_disk) { answer = on_disk; });
         writer.end();
         return answer == 0 ? ANSWERED : WRONG_ANSWER;
       },
       ANSWERED},
      {"flush_async while the flusher stops",
       [](LiveDatabase& live, std::mt19937*) {
         HeldWriter writer(&live.db());
         std::thread stopper([&] { live.flusher().stop(); });
         // Time for the stop to begin: its last sync then waits for the
         // writer (either order must answer).
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         std::atomic<int> answer{-1};
         live.flusher().flush_async(live.last_txn(), [&](bool on_disk) { answer = on_disk; });
         writer.end();
         stopper.join();
         return answer.load() == 1 ? ANSWERED : WRONG_ANSWER;
       },
       ANSWERED},
      {"flush",
       [](LiveDatabase& live, std::mt19937*) {
         HeldWriter writer(&live.db());
         live.flusher().flush();
         return ANSWERED;
       },
       CHILD_SIGNALLED + SIGABRT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int outcome = run_in_child([&c] {
      ScratchFolder dir;
      LiveDatabase live(dir.path());
      std::mt19937 random(3);
      live.start_flusher();
      live.commit(&random, 10);
      return c.body(live, &random);
    });
    EXPECT_EQ(outcome, c.expected) << "(" << CHILD_HUNG << ": deadlocked)";
  }
}

// A burst of commits that each rewrite a large value, faster than the disk
// takes a sync (the sync waits until a writer is held, or the burst is
// over): the pages freed since the recorded state cannot be reused, so
// without holding the writers back the file grows by the whole burst.
// With it, it grows by a few times the limit at most, however long the
// burst.
TEST(RestorePointTest, ABurstOfCommitsBetweenTwoSyncsKeepsTheFileWithinABound) {
  ResetBootId reset;
  ScratchFolder dir;
  RestorePoint::set_boot_id_for_testing(KEEPER_BOOT);
  GenericDB db;
  ASSERT_EQ(GenericDB::open(db_test::view(dir.path()), GenericDB::OPEN_CREATE, &db), GenericDB::SUCCESS);
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(db.env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, TABLE, MDB_CREATE, &dbi), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  RestorePoint::Keeper keeper(db.env, db.data_path);
  ASSERT_TRUE(keeper.start());
  mdb_env_set_flags(db.env, MDB_NOSYNC, 1);

  struct SlowDisk {
    DbFlusher::Store lmdb;
    std::atomic<bool> burst_over{false};
    std::atomic<DbFlusher*> flusher{nullptr};
  } disk{DbFlusher::lmdb_store(db.env)};
  DbFlusher::Store store{
      [](void* context) {
        auto* slow = static_cast<SlowDisk*>(context);
        return slow->lmdb.last_committed(slow->lmdb.context);
      },
      [](void* context) {
        auto* slow = static_cast<SlowDisk*>(context);
        while (!slow->burst_over.load() && slow->flusher.load()->writers_held() == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return slow->lmdb.sync(slow->lmdb.context);
      },
      &disk};
  constexpr uint64_t LIMIT = 1 << 20;
  constexpr uint64_t VALUE = 64 << 10;
  DbFlusher::Options options;
  options.period_ms = 3600 * 1000;
  options.restore_points = &keeper;
  options.early_sync_freed_bytes = LIMIT / 4;
  options.freed_limit_bytes = LIMIT;
  DbFlusher flusher(store, options);
  disk.flusher = &flusher;
  flusher.start();
  DbFlusher::set_active(&flusher);

  auto last_page = [&] {
    MDB_envinfo info{};
    mdb_env_info(db.env, &info);
    return uint64_t(info.me_last_pgno);
  };
  const uint64_t before = last_page();
  std::string value(VALUE, 'v');
  constexpr int COMMITS = 400;  // about 25 times the limit freed
  for (int i = 0; i < COMMITS; ++i) {
    DbFlusher::wait_for_room();  // as DriveDB::txn_begin does
    ASSERT_EQ(mdb_txn_begin(db.env, nullptr, 0, &txn), 0);
    value[0] = char('a' + i % 26);
    MDB_val key{5, const_cast<char*>("large")};
    MDB_val data{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &data, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    DbFlusher::note_commit();
  }
  const uint64_t grown = (last_page() - before) * PAGE;
  disk.burst_over = true;
  DbFlusher::set_active(nullptr);
  flusher.stop();
  keeper.stop(true);
  GenericDB::close(&db);
  EXPECT_LE(grown, 3 * LIMIT + VALUE) << "the burst freed " << COMMITS * VALUE << " bytes";
}

}  // namespace
