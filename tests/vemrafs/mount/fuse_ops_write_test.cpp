// The write, flush, release and fsync operations with fake requests: the
// answers to stale handles, writes that change nothing, the first write
// into a file without content, writes waiting for the old bytes of their
// end pages, fsync's device flush (also failing), shared
// opens, and many threads writing and flushing one handle at once. Also
// what a writer's first change becomes when its handle has no cache file,
// when its draft cannot be committed, when a remote change gives the file
// another blob while it writes, and when the file is unlinked here while a
// write is under way.

#include "vemrafs/mount/fuse_ops_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "common/file_io/file_io_internal.h"
#include "common/file_io/file_io_runtime.h"
#include "common/file_io/file_io_throttle.h"
#include "common/db/db_flusher.h"
#include "common/db/restore_point.h"
#include "common/os/deferred_fsync.h"
#include "support/gated_flusher.h"
#include "support/main_loop_pump.h"
#include "support/unwritten_pages.h"
#include "vemrafs/mount/held_writer.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_setattr.h"
#include "vemrafs/mount/writable_handle_fixture.h"
#include "vemrafs/network/read_request.h"

namespace {

class FuseOpsWriteTest : public WritableHandleTest {
 protected:
  struct fuse_file_info info(NodeHandle* handle) {
    struct fuse_file_info fi {};
    fi.fh = handle == nullptr ? 0 : handle_get_id(handle);
    return fi;
  }
  FakeFuseRequest op_write(uint64_t fh, uint64_t ino, const std::string& bytes, int64_t offset) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.fh = fh;
    fuse_op_write(r.req(), ino, bytes.data(), bytes.size(), offset, &fi);
    return r;
  }
  FakeFuseRequest op_write(NodeHandle* handle, const std::string& bytes, int64_t offset) {
    return op_write(handle_get_id(handle), handle->ino, bytes, offset);
  }
  FakeFuseRequest op_flush(uint64_t fh, uint64_t ino) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.fh = fh;
    fuse_op_flush(r.req(), ino, &fi);
    return r;
  }
  FakeFuseRequest op_fsync(uint64_t fh, uint64_t ino, int datasync = 0) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.fh = fh;
    fuse_op_fsync(r.req(), ino, datasync, &fi);
    return r;
  }
  FakeFuseRequest op_release(uint64_t fh, uint64_t ino) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.fh = fh;
    fuse_op_release(r.req(), ino, &fi);
    return r;
  }

  static void expect_success(const FakeFuseRequest& r) {
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    EXPECT_EQ(r.error, 0);
  }
  static void expect_eio(const FakeFuseRequest& r) {
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    EXPECT_EQ(r.error, EIO);
  }
  static void expect_written(const FakeFuseRequest& r, size_t size) {
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.answer, FakeFuseRequest::WRITE);
    EXPECT_EQ(r.size, size);
  }

  FakeFuseRequest op_truncate(NodeHandle* handle, uint64_t size) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi = info(handle);
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    fuse_op_setattr(r.req(), handle->ino, &st, FUSE_SET_ATTR_SIZE, &fi);
    return r;
  }
  // The size getattr answers.
  uint64_t stat_size(uint64_t ino) {
    FakeFuseRequest r = request();
    fuse_op_getattr(r.req(), ino, nullptr);
    EXPECT_EQ(r.answer, FakeFuseRequest::ATTR);
    return static_cast<uint64_t>(r.attr.st_size);
  }

  // The stored inode's content modification time; 0 when it is missing.
  int64_t stored_content_time(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    AllocatorFixed<2048> copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    const int64_t time = inode == nullptr ? 0 : inode->time_content_modified;
    DriveDB::txn_abort(&txn);
    return time;
  }

  std::string committed_bytes(uint64_t offset, uint64_t count) {
    std::string out(count, '\0');
    for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<char>(committed_byte(offset + i));
    return out;
  }
};

// A modification time set on an open file holds until its next write, as
// tar x expects when it sets each file's time on the descriptor and then
// closes it: the close publishes the size alone, without stamping a time
// of its own over the one set (which would rewrite the local patch, and
// with it the drive record, once more per file). A write after the time
// is stamped at the close as usual.
TEST_F(FuseOpsWriteTest, AModificationTimeSetOnAnOpenFileOutlastsItsClose) {
  constexpr int64_t kArchived = 1'600'000'000'000;
  for (bool write_after : {false, true}) {
    SCOPED_TRACE(write_after ? "written after the time" : "time set last");
    NodeHandle* handle = open_path("dir/file");
    const uint64_t fh = handle_get_id(handle), ino = handle->ino;
    expect_written(op_write(handle, "more", static_cast<int64_t>(handle_size(handle))), 4);
    expect_written(op_write(handle, "again", static_cast<int64_t>(handle_size(handle))), 5);
    ASSERT_TRUE(handle->dirty.load());
    struct fuse_file_info fi = info(handle);
    struct stat st {};
    st.st_mtim = ms_to_timespec(kArchived);
    FakeFuseRequest set = request();
    fuse_op_setattr(set.req(), ino, &st, FUSE_SET_ATTR_MTIME, &fi);
    ASSERT_EQ(set.answer, FakeFuseRequest::ATTR);
    if (write_after) expect_written(op_write(handle, "last", static_cast<int64_t>(handle_size(handle))), 4);
    const uint64_t size = handle_size(handle);
    const BlobId draft = handle_blob(handle);
    const uint64_t drive_writes = DriveDB::drive_writes();
    expect_success(op_release(fh, ino));
    EXPECT_EQ(draft_state(draft).file_size, size) << "the close publishes the size";
    if (write_after) {
      EXPECT_NE(stored_content_time(ino), kArchived);
    } else {
      EXPECT_EQ(stored_content_time(ino), kArchived);
      EXPECT_EQ(DriveDB::drive_writes(), drive_writes) << "the close rewrote the local patch";
    }
  }
}

// Counts device flushes; fails them while failing is set.
std::atomic<int> device_flushes{0};
std::atomic<bool> device_fails{false};
bool counting_sync(const CacheFileLock&) {
  ++device_flushes;
  return !device_fails;
}

TEST_F(FuseOpsWriteTest, AStaleHandleFailsEverythingButFlushAndEmptyWrites) {
  NodeHandle* handle = open_path("dir/file");
  const uint64_t ino = handle->ino, stale = handle_get_id(handle);
  ASSERT_TRUE(close(handle));

  expect_written(op_write(stale, ino, "", 0), 0);
  expect_eio(op_write(stale, ino, "x", 0));
  expect_success(op_flush(stale, ino));
  expect_eio(op_fsync(stale, ino));
  expect_eio(op_release(stale, ino));
}

TEST_F(FuseOpsWriteTest, RewritingBytesTheFileHoldsStoresNothing) {
  NodeHandle* handle = open_path("dir/file");

  expect_written(op_write(handle, committed_bytes(1000, 40000), 1000), 40000);
  expect_written(op_write(handle, committed_bytes(kFileSize - 10, 10), kFileSize - 10), 10);
  EXPECT_FALSE(is_writable(handle));
  EXPECT_EQ(draft_count(), 0u);
  EXPECT_FALSE(has_local_patch());

  // The same bytes and one more past the end change the file.
  expect_written(op_write(handle, committed_bytes(kFileSize - 10, 10) + "!", kFileSize - 10), 11);
  EXPECT_TRUE(is_writable(handle));
  EXPECT_EQ(handle_size(handle), kFileSize + 1);
  EXPECT_EQ(handle_bytes(handle, kFileSize - 2, 3), committed_bytes(kFileSize - 2, 2) + "!");
  EXPECT_FALSE(handle->dirty.load()) << "the draft carries the time of the write that made it";
  EXPECT_EQ(attributes(handle->ino).time_content_modified, kNow);
  EXPECT_TRUE(has_local_patch());
  expect_success(op_release(handle_get_id(handle), handle->ino));
  EXPECT_EQ(draft_state(checkout.file_blob(checkout.ino("dir/file"))).file_size, kFileSize + 1);
}

TEST_F(FuseOpsWriteTest, AFileLargerThanADraftCanDescribeIsRefusedWithEFBIG) {
  NodeHandle* handle = open_path("dir/file");
  const uint64_t limit = BlobDraft::MAX_FILE_SIZE;
  struct Case {
    const char* what;
    std::function<FakeFuseRequest()> call;
  } cases[] = {
      {"a write that ends one byte past the limit", [&] { return op_write(handle, "ab", int64_t(limit - 1)); }},
      {"a write that starts past the limit", [&] { return op_write(handle, "a", int64_t(limit + 4096)); }},
      {"a size one byte past the limit", [&] { return op_truncate(handle, limit + 1); }},
  };
  for (const Case& c : cases) {
    FakeFuseRequest r = c.call();
    EXPECT_EQ(r.answers, 1) << c.what;
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR) << c.what;
    EXPECT_EQ(r.error, EFBIG) << c.what;
  }
  EXPECT_FALSE(is_writable(handle));
  EXPECT_EQ(draft_count(), 0u);
  EXPECT_FALSE(has_local_patch());
  EXPECT_EQ(stat_size(handle->ino), kFileSize);
  expect_success(op_release(handle_get_id(handle), handle->ino));
}

TEST_F(FuseOpsWriteTest, AFirstWriteIntoAFileWithoutContentIsWrittenAtOnce) {
  NodeHandle* handle = open_path("empty");
  ASSERT_FALSE(handle_ref(handle));
  expect_written(op_write(handle, "X", 100000), 1);
  ASSERT_TRUE(is_writable(handle));
  EXPECT_TRUE(BlobId::equal(parent_of(handle_blob(handle)), BLOB_NONE));
  EXPECT_EQ(handle_size(handle), 100001u);
  EXPECT_EQ(handle_bytes(handle, 99998, 3), std::string("\0\0X", 3));
  expect_success(op_release(handle_get_id(handle), handle->ino));
}

// A new file's first write goes into its new draft together with the
// draft's record, size and all: the flush and the close after it store
// nothing (they do not wait for the database's writer), and the file's
// bytes and size are in the database as soon as the write is answered. A
// write too large to go in with the record is written after it, and the
// flush publishes its size.
TEST_F(FuseOpsWriteTest, ANewFilesFirstWriteIsPublishedWithItsDraft) {
  struct Case {
    const char* name;
    uint64_t size;
    int64_t offset;
    bool with_draft;
  };
  const Case cases[] = {
      {"one-byte", 1, 0, true},
      {"small-file", 4096, 0, true},
      {"far-out", 10, 100000, true},
      {"largest-with-draft", HANDLE_FIRST_WRITE_MAX, 0, true},
      {"larger", HANDLE_FIRST_WRITE_MAX + 1, 0, false},
  };
  const uint64_t dir = checkout.ino("dir");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFuseRequest created = request();
    {
      struct fuse_file_info fi {};
      fi.flags = O_CREAT | O_WRONLY;
      fuse_op_create(created.req(), dir, c.name, S_IFREG | 0644, &fi);
    }
    ASSERT_EQ(created.answer, FakeFuseRequest::CREATE);
    const uint64_t fh = created.fh, ino = created.entry.ino;
    std::string bytes(c.size, 'a');
    bytes.back() = 'X';
    expect_written(op_write(fh, ino, bytes, c.offset), c.size);

    NodeHandle* handle = handle_fetch_and_ref(fh);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(is_writable(handle));
    const BlobId draft = handle_blob(handle);
    EXPECT_TRUE(BlobId::equal(parent_of(draft), BLOB_NONE));
    const uint64_t end = static_cast<uint64_t>(c.offset) + c.size;
    EXPECT_EQ(handle_size(handle), end);
    EXPECT_EQ(handle_bytes(handle, static_cast<uint64_t>(c.offset), c.size), bytes);
    EXPECT_FALSE(handle->dirty.load()) << "the draft carries the time of the write that made it";
    EXPECT_EQ(draft_state(draft).file_size, c.with_draft ? end : 0u);
    handle_unref(&handle);

    HeldWriter writer(global::db);
    FakeFuseRequest flushed = request();
    if (c.with_draft) {
      EXPECT_TRUE(returns_while_held(writer, [&] { flushed = op_flush(fh, ino); })) << "nothing left to store";
    } else {
      EXPECT_TRUE(waits_for_writer(writer, [&] { flushed = op_flush(fh, ino); })) << "a size to publish";
    }
    expect_success(flushed);
    writer.release();
    EXPECT_EQ(draft_state(draft).file_size, end);
    expect_success(op_release(fh, ino));
    EXPECT_EQ(stat_size(ino), end);
  }
}

// The cache store's runtime with the monotonic clock standing still: a
// write that waits for throttle units waits until units are given, never
// until a time-out.
class StillClockRuntime : public FileIORuntime {
 public:
  int64_t now_ms() override { return inner_->now_ms(); }
  int64_t steady_ms() override { return steady_; }
  void set_timer(Timer timer, int64_t delay_ms, TimerHandler handler) override {
    inner_->set_timer(timer, delay_ms, handler);
  }
  void dispatch_event_async(uint8_t event_id, ConstArray<uint8_t> payload) override {
    inner_->dispatch_event_async(event_id, payload);
  }
  void dispatch_event(uint8_t event_id, ConstArray<uint8_t> payload) override {
    inner_->dispatch_event(event_id, payload);
  }

 private:
  FileIORuntime* inner_ = file_io_default_runtime();
  const int64_t steady_ = file_io_default_runtime()->steady_ms();
};

// Whether a page write waits in the throttle for units.
bool a_write_waits_for_units() {
  FileIOThrottle* throttle = FileIOInternal::write_throttle();
  std::lock_guard<std::mutex> lock(throttle->mutex);
  return throttle->first_consumer != nullptr;
}

// With the cache disk nearly full a page write waits for throttle units.
// A new file's first write must not wait so inside the database's one
// write transaction, which every create, close and upload commit needs:
// it waits after its draft's record is committed, with the writer free,
// and its bytes and size follow once units come.
TEST_F(FuseOpsWriteTest, ANewFilesFirstWriteWaitsForDiskSpaceWithTheWriterFree) {
  StillClockRuntime still;
  FileIOThrottle* throttle = FileIOInternal::write_throttle();
  FileIOThrottle::init(throttle, &still);
  FileIOThrottle::set_unit_budget(throttle, 0);
  struct Restore {
    ~Restore() {
      FileIOThrottle::init(FileIOInternal::write_throttle(), file_io_default_runtime());
      FileIO::update_write_throttle_budget();
    }
  } restore;

  FakeFuseRequest created = request();
  {
    struct fuse_file_info fi {};
    fi.flags = O_CREAT | O_WRONLY;
    fuse_op_create(created.req(), checkout.ino("dir"), "short-of-room", S_IFREG | 0644, &fi);
  }
  ASSERT_EQ(created.answer, FakeFuseRequest::CREATE);
  const uint64_t fh = created.fh, ino = created.entry.ino;
  FakeFuseRequest written = request();
  std::future<void> write = std::async(std::launch::async, [&] { written = op_write(fh, ino, "no room yet", 0); });
  const auto limit = std::chrono::steady_clock::now() + kHeldWriterAnswerBound;
  while (!a_write_waits_for_units() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(a_write_waits_for_units());

  std::future<void> other_writer = std::async(std::launch::async, [&] {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    DriveDB::txn_abort(&txn);
  });
  const bool writer_free = other_writer.wait_for(kHeldWriterAnswerBound) == std::future_status::ready;
  FileIOThrottle::set_unit_budget(throttle, 1 << 20);
  other_writer.get();
  write.get();
  EXPECT_TRUE(writer_free) << "the database's writer was held while the write waited for units";
  expect_written(written, 11);

  NodeHandle* handle = handle_fetch_and_ref(fh);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle_bytes(handle, 0, 11), "no room yet");
  const BlobId draft = handle_blob(handle);
  handle_unref(&handle);
  expect_success(op_flush(fh, ino));
  EXPECT_EQ(draft_state(draft).file_size, 11u);
  expect_success(op_release(fh, ino));
  EXPECT_EQ(stat_size(ino), 11u);
}

// The first write of a new file makes its draft's files before it takes
// the database's writer: while another transaction holds the writer (a
// commit of the main loop), the write waits with its files made, and the
// draft's record and bytes follow when the writer is free. Once answered,
// it makes the files the next new files' first writes take (the mount's
// two spares), so that those make none while the caller waits, even two in
// a row before anything is made again. The end of the session deletes the
// spares nobody took.
TEST_F(FuseOpsWriteTest, ANewFilesFirstWriteMakesItsDraftFilesBeforeItWaitsForTheWriter) {
  const uint64_t dir = checkout.ino("dir");
  auto create = [&](const char* name) {
    FakeFuseRequest created = request();
    struct fuse_file_info fi {};
    fi.flags = O_CREAT | O_WRONLY;
    fuse_op_create(created.req(), dir, name, S_IFREG | 0644, &fi);
    EXPECT_EQ(created.answer, FakeFuseRequest::CREATE);
    return created;
  };
  // The draft files on disk once the write, started while the writer is
  // held, has waited for it; then the write is let go and answered.
  auto files_while_waiting = [&](uint64_t fh, uint64_t ino, const std::string& bytes, size_t expected) {
    HeldWriter writer(global::db);
    FakeFuseRequest written = request();
    std::future<void> done = std::async(std::launch::async, [&] { written = op_write(fh, ino, bytes, 0); });
    const auto limit = std::chrono::steady_clock::now() + kHeldWriterAnswerBound;
    while (draft_files_on_disk() < expected && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.wait_for(kHeldWriterLook), std::future_status::timeout) << "the record waits for the writer";
    const size_t files = draft_files_on_disk();
    writer.release();
    done.get();
    expect_written(written, bytes.size());
    return files;
  };
  auto written_draft = [&](uint64_t fh) {
    NodeHandle* handle = handle_fetch_and_ref(fh);
    EXPECT_NE(handle, nullptr);
    const BlobId draft = handle_blob(handle);
    EXPECT_EQ(handle_bytes(handle, 0, handle_size(handle)), "written ahead");
    handle_unref(&handle);
    return draft;
  };
  const size_t files_before = draft_files_on_disk();
  // As in the daemon, where the uploader takes the files their last writer
  // left: a spare is deleted all the same.
  FileIO::keep_after_last_writer(16, 10'000);
  struct KeepOff {
    ~KeepOff() { FileIO::keep_after_last_writer(0, 0); }
  } keep_off;

  FakeFuseRequest first = create("first");
  EXPECT_EQ(files_while_waiting(first.fh, first.entry.ino, "written ahead", files_before + 2), files_before + 2)
      << "the draft's data and meta files, made while the writer is held";
  EXPECT_EQ(draft_state(written_draft(first.fh)).file_size, 13u);
  EXPECT_EQ(draft_files_on_disk(), files_before + 6) << "and the two spares'";

  FakeFuseRequest second = create("second");
  EXPECT_EQ(files_while_waiting(second.fh, second.entry.ino, "written ahead", files_before + 6), files_before + 6)
      << "a spare's files became the draft's";
  EXPECT_EQ(draft_state(written_draft(second.fh)).file_size, 13u);
  EXPECT_EQ(draft_files_on_disk(), files_before + 8) << "the spare taken is made again";

  // Both spares taken before either is made again: the second write still
  // finds files made ahead.
  CacheFileRef taken = mount.spare_draft.take();
  ASSERT_TRUE(taken);
  discard_new_draft(&taken);
  FakeFuseRequest third = create("third");
  EXPECT_EQ(files_while_waiting(third.fh, third.entry.ino, "written ahead", files_before + 6), files_before + 6)
      << "the last spare's files became the draft's";
  EXPECT_EQ(draft_state(written_draft(third.fh)).file_size, 13u);
  EXPECT_EQ(draft_files_on_disk(), files_before + 10) << "both spares made again";

  expect_success(op_release(first.fh, first.entry.ino));
  expect_success(op_release(second.fh, second.entry.ino));
  expect_success(op_release(third.fh, third.entry.ino));
  mount_end_session(&mount);
  EXPECT_EQ(draft_files_on_disk(), 2 * draft_count()) << "no spare is left";
}

std::vector<ReadRequest> started_requests;
void on_read_request_start(const ReadRequest& request) { started_requests.push_back(request); }

struct WaitCase {
  const char* what;
  uint64_t offset;
  uint64_t size;
  // The ranges of the read requests: the old bytes of the end pages that
  // the write does not cover.
  std::vector<std::pair<uint64_t, uint64_t>> waits_for;
};

class WriteWaitTest : public FuseOpsWriteTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WriteWaitTest, AWriteWaitsForTheOldBytesOfItsPartlyCoveredEndPages) {
  const WaitCase& c = GetParam();
  const BlobId cold = committed_blob(kColdSize, 0xC0);
  started_requests.clear();
  const int listener = ReadRequestStartEmitter::add_listener(&on_read_request_start);
  NodeHandle* handle = open_path("dir/cold.bin");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  const std::string bytes(c.size, 'W');
  FakeFuseRequest write = request();
  struct fuse_file_info fi {};
  fi.fh = fh;
  fuse_op_write(write.req(), ino, bytes.data(), bytes.size(), static_cast<int64_t>(c.offset), &fi);
  ASSERT_TRUE(is_writable(handle));

  if (c.waits_for.empty()) {
    expect_written(write, c.size);
  } else {
    EXPECT_EQ(write.answers, 0) << "the write waits";
    ASSERT_TRUE(pump_main_loop_until([&] { return started_requests.size() >= c.waits_for.size(); }));
    ASSERT_EQ(started_requests.size(), c.waits_for.size());
    for (size_t i = 0; i < c.waits_for.size(); ++i) {
      const ReadRequest& r = started_requests[i];
      EXPECT_EQ(r.requester, Requester::MOUNT);
      EXPECT_EQ(r.priority, 3);
      EXPECT_TRUE(BlobId::equal(r.blob_id, cold)) << "the old bytes come from the committed blob";
      EXPECT_EQ(std::make_pair(r.range_min, r.range_max), c.waits_for[i]);
    }
    // The downloader brings the pages, one request after the other.
    for (size_t i = 0; i < started_requests.size(); ++i) {
      EXPECT_EQ(write.answers, 0);
      ReadRequest done = started_requests[i];
      cache_committed(done.range_min / 16384 * 16384, (done.range_max + 16383) / 16384 * 16384, cold);
      done.status = RequestStatus::SUCCESS;
      mount.on_read_request_change(done);
    }
    expect_written(write, c.size);
    EXPECT_TRUE(handle->dirty.load());
    // The byte after it, on the same handle, lies in a page the draft now
    // holds: written at once, without another request.
    expect_written(op_write(handle, "N", static_cast<int64_t>(c.offset + c.size)), 1);
    EXPECT_EQ(started_requests.size(), c.waits_for.size());
    EXPECT_EQ(handle_bytes(handle, c.offset + c.size, 1), "N");
  }
  EXPECT_EQ(handle_bytes(handle, c.offset, c.size), bytes);
  if (c.offset % 16384 != 0) {
    EXPECT_EQ(handle_bytes(handle, c.offset - 1, 1), std::string(1, static_cast<char>(committed_byte(c.offset - 1))))
        << "the old bytes of the page are kept";
  }
  expect_success(op_release(fh, ino));
  ReadRequestStartEmitter::remove_listener(listener);
}

INSTANTIATE_TEST_SUITE_P(
    FuseOpsWrite, WriteWaitTest,
    ::testing::Values(WaitCase{"OneByteInsideTheFirstPage", 100, 1, {{0, 16384}}},
                      WaitCase{"PartsOfBothEndPages", 10000, 100000, {{0, 10000}, {110000, 114688}}},
                      WaitCase{"WholePagesOnly", 16384 * 10, 16384 * 2, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// A write waiting for the old bytes of its page when the file is unlinked
// here: once they come it is written into the handle's own draft, not into
// the file's draft that the unlink found.
TEST_F(FuseOpsWriteTest, AWriteWaitingWhenItsFileIsUnlinkedGoesToTheHandlesOwnDraft) {
  mount.status = MountStatus::MOUNTED;
  const BlobId cold = committed_blob(kColdSize, 0xC0);
  started_requests.clear();
  const int listener = ReadRequestStartEmitter::add_listener(&on_read_request_start);
  NodeHandle* handle = open_path("dir/cold.bin");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  FakeFuseRequest write = request();
  struct fuse_file_info fi = info(handle);
  fuse_op_write(write.req(), ino, "W", 1, 100, &fi);
  ASSERT_TRUE(pump_main_loop_until([&] { return !started_requests.empty(); }));
  const BlobId file_draft = handle_blob(handle);
  FakeFuseRequest unlinked = request();
  fuse_op_unlink(unlinked.req(), checkout.ino("dir"), "cold.bin");
  expect_success(unlinked);

  ReadRequest done = started_requests[0];
  cache_committed(0, 16384, cold);
  done.status = RequestStatus::SUCCESS;
  mount.on_read_request_change(done);
  ASSERT_TRUE(pump_main_loop_until([&] { return write.answers != 0; }));
  expect_written(write, 1);
  EXPECT_TRUE(BlobId::equal(handle_blob(handle), handle_private_draft(handle)));
  EXPECT_FALSE(BlobId::equal(handle_blob(handle), file_draft));
  const std::string around = {static_cast<char>(committed_byte(99)), 'W', static_cast<char>(committed_byte(101))};
  EXPECT_EQ(handle_bytes(handle, 99, 3), around);
  CacheFileRef given_up;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, file_draft, &given_up), FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(given_up);
  uint8_t byte = 0;
  uint64_t count = 0;
  const bool took = FileIO::read(lock, 100, 101, &byte, &count) == FileIOResult::SUCCESS && byte == 'W';
  EXPECT_FALSE(took) << "the file's draft took no byte after the unlink";
  FileIO::release(&lock);
  FileIO::unref(&given_up, FileIO::NO_LOCK);
  expect_success(op_release(fh, ino));
  ReadRequestStartEmitter::remove_listener(listener);
  mount.status = MountStatus::UNMOUNTED;
}

TEST_F(FuseOpsWriteTest, FsyncFlushesAWritableHandleToTheDevice) {
  handle_sync_cache_file = counting_sync;
  struct Case {
    int datasync;
    bool device_fails;
  };
  for (Case c : {Case{0, false}, Case{1, false}, Case{0, true}}) {
    SCOPED_TRACE(testing::Message() << "datasync " << c.datasync << (c.device_fails ? ", device fails" : ""));
    NodeHandle* handle = open_path("dir/file");
    const uint64_t fh = handle_get_id(handle), ino = handle->ino;
    device_flushes = 0;
    expect_success(op_fsync(fh, ino, c.datasync));
    EXPECT_EQ(device_flushes, 0) << "a handle only read has nothing to bring to the device";

    expect_written(op_write(handle, "more", static_cast<int64_t>(handle_size(handle))), 4);
    const uint64_t size = handle_size(handle);
    const BlobId draft = handle_blob(handle);
    const uint64_t stored = draft_state(draft).file_size;
    device_fails = c.device_fails;
    FakeFuseRequest synced = op_fsync(fh, ino, c.datasync);
    device_fails = false;
    EXPECT_EQ(device_flushes, 1);
    if (c.device_fails) {
      expect_eio(synced);
      EXPECT_EQ(draft_state(draft).file_size, stored) << "a failed fsync stores nothing";
      EXPECT_TRUE(handle->dirty.load());
    } else {
      expect_success(synced);
      EXPECT_EQ(draft_state(draft).file_size, size);
      EXPECT_FALSE(handle->dirty.load());
      expect_success(op_fsync(fh, ino, c.datasync));
      EXPECT_EQ(device_flushes, 2) << "a writable handle is synced even with nothing to publish";
    }
    expect_success(op_release(fh, ino));
  }
}

// The cache files' deferred syncs on, as in the daemon, for the test's
// scope; what is still deferred at its end is synced then.
struct DeferredSyncsOn {
  DeferredSyncsOn() { DeferredFsync::set_enabled(true); }
  ~DeferredSyncsOn() {
    DeferredFsync::set_enabled(false);
    DeferredFsync::sync_all();
  }
};

// The pages of a blob's data and meta files that the kernel still holds
// unwritten; -1 when it cannot tell.
int64_t unwritten_pages_of(const BlobId& blob) {
  AllocatorFixed<1024> names;
  int64_t total = 0;
  for (OSPath file : {FileIO::get_data_filename(&names, blob), FileIO::get_meta_filename(&names, blob)}) {
    std::optional<uint64_t> pages = unwritten_pages(std::string(file.data, file.size));
    if (!pages) return -1;
    total += static_cast<int64_t>(*pages);
  }
  return total;
}

// Whatever stores a size in a draft record, the next database sync of the
// daemon brings the bytes it names to the disk first: those of the draft
// and those of the parent it shows through (pages fetched while the file
// was open). The kernel's own count of unwritten pages is the judge. An
// fsync does so before it answers.
TEST_F(FuseOpsWriteTest, NoDatabaseSyncBringsASizeToTheDiskBeforeItsBytes) {
  if (!unwritten_pages("/proc/self/exe")) GTEST_SKIP() << "the kernel cannot tell unwritten pages (cachestat)";
  enum Step { FIRST_WRITE, FLUSH, CLOSE_WHILE_HELD, FSYNC };
  const uint64_t page = 16384;
  struct Case {
    const char* what;
    const char* path;  // a file of its own: each case starts from the committed blob
    Step step;
    uint64_t fetched;  // bytes of the committed blob fetched while the file is open
    uint64_t offset;   // at the end: no write waits for old bytes
  };
  for (Case c : {Case{"a new file's first write", "empty", FIRST_WRITE, 0, 0},
                 Case{"a flush of an open file", "dir/cold.bin", FLUSH, 4 * page, kColdSize},
                 Case{"the last close while another reference keeps the file", "dir/file", CLOSE_WHILE_HELD,
                      4 * page, kFileSize},
                 Case{"an fsync", "dir/report.pdf", FSYNC, kReportSize, kReportSize}}) {
    SCOPED_TRACE(c.what);
    DeferredSyncsOn deferred;
    DbFlusher daemon_sync(DbFlusher::lmdb_store(global::db->env), GatedFlusher::hourly_with_deferred_fsyncs());
    NodeHandle* handle = open_path(c.path);
    const uint64_t fh = handle_get_id(handle), ino = handle->ino;
    const BlobId parent = checkout.file_blob(ino);
    // Pages fetched while the file is open: its cache file stays open, and
    // they are not on the disk yet.
    if (c.fetched != 0) cache_committed(0, c.fetched, parent);
    const std::string bytes(page, 'w');
    expect_written(op_write(handle, bytes, static_cast<int64_t>(c.offset)), bytes.size());
    const BlobId draft = handle_blob(handle);
    CacheFileRef held;
    switch (c.step) {
      case FIRST_WRITE: break;
      case FLUSH: expect_success(op_flush(fh, ino)); break;
      case CLOSE_WHILE_HELD:
        ASSERT_EQ(FileIO::open_if_already_open(FileIO::NO_LOCK, draft, &held), FileIOResult::SUCCESS);
        expect_success(op_release(fh, ino));
        break;
      case FSYNC:
        expect_success(op_fsync(fh, ino));
        EXPECT_EQ(unwritten_pages_of(draft), 0) << "fsync answered before the file was on the disk";
        if (!BlobId::equal(parent, BLOB_NONE)) EXPECT_EQ(unwritten_pages_of(parent), 0) << "its parent";
        break;
    }
    EXPECT_EQ(draft_state(draft).file_size, c.offset + bytes.size()) << "the size is stored";

    ASSERT_TRUE(daemon_sync.sync_if_changed());
    EXPECT_EQ(unwritten_pages_of(draft), 0) << "the draft's bytes";
    if (!BlobId::equal(parent, BLOB_NONE)) EXPECT_EQ(unwritten_pages_of(parent), 0) << "the parent's pages";

    if (held) FileIO::unref(&held, FileIO::NO_LOCK);
    if (c.step != CLOSE_WHILE_HELD) expect_success(op_release(fh, ino));
  }
}

// A close during a database sync cannot hand its bytes to that sync's
// deferred fsyncs, which ran already. Without a restore point its size may
// reach the disk with that sync's database write: it syncs them itself
// before it answers. With one, the sync covers only the state it pinned
// before those fsyncs, where a power loss takes the database back to: the
// close's commit is not in it, so its bytes join the next round and the
// close answers without a sync of its own.
TEST_F(FuseOpsWriteTest, ACloseDuringADatabaseSyncSyncsItsBytesItselfUnlessTheSyncPinnedItsState) {
  if (!unwritten_pages("/proc/self/exe")) GTEST_SKIP() << "the kernel cannot tell unwritten pages (cachestat)";
  struct Case {
    const char* what;
    const char* path;  // a file of its own
    uint64_t offset;   // at the end: no write waits for old bytes
    bool restore_point;
  };
  for (Case c : {Case{"without a restore point", "dir/report.pdf", kReportSize, false},
                 Case{"with a restore point", "dir/cold.bin", kColdSize, true}}) {
    SCOPED_TRACE(c.what);
    DeferredSyncsOn deferred;
    DbFlusher::Options options = GatedFlusher::hourly_with_deferred_fsyncs();
    std::unique_ptr<RestorePoint::Keeper> keeper;
    if (c.restore_point) {
      keeper = std::make_unique<RestorePoint::Keeper>(global::db->env, global::db->data_path);
      ASSERT_TRUE(keeper->start());
      options.restore_points = keeper.get();
    }
    GatedFlusher gated(options);
    NodeHandle* handle = open_path(c.path);
    const uint64_t fh = handle_get_id(handle), ino = handle->ino;
    expect_written(op_write(handle, std::string(16384, 'w'), static_cast<int64_t>(c.offset)), 16384);
    const BlobId draft = handle_blob(handle);

    gated.flusher.sync_soon();
    for (int look = 0; look < 6000 && gated.gate.started.load() == 0; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(gated.gate.started.load(), 1);
    // The flusher's deferred fsyncs are done; its database sync waits.
    expect_success(op_release(fh, ino));
    EXPECT_EQ(draft_state(draft).file_size, c.offset + 16384);
    if (c.restore_point) {
      EXPECT_GT(unwritten_pages_of(draft), 0) << "the close synced on the request path";
      EXPECT_GT(DeferredFsync::pending(), 0u);
    } else {
      EXPECT_EQ(unwritten_pages_of(draft), 0) << "the bytes were left for a round after the records' sync";
    }
    gated.gate.open_gate();
    ASSERT_TRUE(gated.flusher.sync_if_changed());
    EXPECT_EQ(unwritten_pages_of(draft), 0) << "the next round";
    if (keeper) keeper->stop(true);
  }
}

TEST_F(FuseOpsWriteTest, OfTwoOpensOnlyTheSecondReleaseCloses) {
  NodeHandle* handle = open_path("empty");
  ASSERT_EQ(open_path("empty"), handle);
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  // The first write's size goes in with the draft; the second's waits for
  // the last close.
  expect_written(op_write(handle, "abc", 0), 3);
  expect_written(op_write(handle, "def", 3), 3);
  const BlobId draft = handle_blob(handle);

  expect_success(op_release(fh, ino));
  EXPECT_EQ(mount.open_nodes.count(ino), 1u);
  EXPECT_EQ(draft_state(draft).file_size, 3u);
  expect_success(op_release(fh, ino));
  EXPECT_TRUE(mount.open_nodes.empty());
  EXPECT_EQ(draft_state(draft).file_size, 6u);
  expect_eio(op_release(fh, ino));  // the handle is gone
}

// A flush or close that has nothing to publish answers without the
// database's writer, so that it never waits behind a long commit; one
// with something to publish waits and stores it.
TEST_F(FuseOpsWriteTest, FlushesAndClosesWithNothingToPublishDoNotWaitForTheWriter) {
  NodeHandle* shared = open_path("empty");
  ASSERT_EQ(open_path("empty"), shared);
  const uint64_t shared_fh = handle_get_id(shared), shared_ino = shared->ino;
  expect_written(op_write(shared, "abc", 0), 3);
  expect_success(op_flush(shared_fh, shared_ino));  // publishes the size
  const BlobId shared_draft = handle_blob(shared);
  ASSERT_EQ(draft_state(shared_draft).file_size, 3u);

  NodeHandle* growing = open_path("dir/report.pdf");
  const uint64_t growing_fh = handle_get_id(growing), growing_ino = growing->ino;
  expect_written(op_write(growing, "!", static_cast<int64_t>(kReportSize)), 1);
  const BlobId growing_draft = handle_blob(growing);
  ASSERT_EQ(draft_state(growing_draft).file_size, kReportSize) << "not flushed yet";

  NodeHandle* read_only = open_path("dir/file");
  const uint64_t read_fh = handle_get_id(read_only), read_ino = read_only->ino;

  HeldWriter writer(global::db);
  FakeFuseRequest flushed = request(), first_close = request(), last_close = request(), read_flush = request(),
                  read_close = request();
  EXPECT_TRUE(returns_while_held(writer, [&] { flushed = op_flush(shared_fh, shared_ino); }))
      << "a flush of a published handle";
  expect_success(flushed);
  EXPECT_TRUE(returns_while_held(writer, [&] { first_close = op_release(shared_fh, shared_ino); }))
      << "a close that is not the last";
  expect_success(first_close);
  EXPECT_EQ(mount.open_nodes.count(shared_ino), 1u);
  EXPECT_TRUE(returns_while_held(writer, [&] { last_close = op_release(shared_fh, shared_ino); }))
      << "the last close of a published handle";
  expect_success(last_close);
  EXPECT_EQ(mount.open_nodes.count(shared_ino), 0u);
  EXPECT_TRUE(returns_while_held(writer, [&] { read_flush = op_flush(read_fh, read_ino); })) << "a handle only read";
  expect_success(read_flush);
  EXPECT_TRUE(returns_while_held(writer, [&] { read_close = op_release(read_fh, read_ino); }));
  expect_success(read_close);
  EXPECT_TRUE(mount.open_nodes.count(read_ino) == 0);

  FakeFuseRequest growing_flush = request();
  EXPECT_TRUE(waits_for_writer(writer, [&] { growing_flush = op_flush(growing_fh, growing_ino); }))
      << "a size to publish needs the writer";
  expect_success(growing_flush);
  EXPECT_EQ(draft_state(growing_draft).file_size, kReportSize + 1);
  EXPECT_EQ(draft_state(shared_draft).file_size, 3u);
  expect_success(op_release(growing_fh, growing_ino));
}

// Many writers of one handle: the first writes race to make it writable,
// flushes run between writes, and every page arrives in the one draft.
TEST_F(FuseOpsWriteTest, ConcurrentWritersShareOneDraft) {
  constexpr int kThreads = 4;
  constexpr int kPagesPerThread = 8;
  constexpr uint64_t kPage = 16384;
  NodeHandle* handle = open_path("empty");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPagesPerThread; ++p) {
        uint64_t page = static_cast<uint64_t>(p * kThreads + t);
        FakeFuseRequest w = op_write(fh, ino, std::string(kPage, static_cast<char>('a' + page % 26)),
                                     static_cast<int64_t>(page * kPage));
        if (w.answer != FakeFuseRequest::WRITE || w.size != kPage) ++failures;
        FakeFuseRequest f = op_flush(fh, ino);
        if (f.answer != FakeFuseRequest::ERROR || f.error != 0) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(draft_count(), 1u);
  const uint64_t pages = kThreads * kPagesPerThread;
  EXPECT_EQ(handle_size(handle), pages * kPage);
  for (uint64_t page = 0; page < pages; ++page) {
    EXPECT_EQ(handle_bytes(handle, page * kPage, 1), std::string(1, static_cast<char>('a' + page % 26)));
  }
  const BlobId draft = handle_blob(handle);
  expect_success(op_release(fh, ino));
  EXPECT_EQ(draft_state(draft).file_size, pages * kPage);
}

// A write that took the file's draft just before an unlink of the file
// ends after the unlink's commit: its bytes go to the handle's own draft,
// never into the file's draft (a commit may name it), whose record keeps
// the size of all that draft took.
TEST_F(FuseOpsWriteTest, AWriteRacingAnUnlinkLeavesTheFilesDraftAsTheUnlinkFoundIt) {
  NodeHandle* handle = open_path("dir/file");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  expect_written(op_write(handle, "abc", 0), 3);
  expect_success(op_flush(fh, ino));
  const BlobId draft = handle_blob(handle);
  ASSERT_TRUE(BlobId::is_draft(draft));

  // The draft's lock held here: the write waits for it with the draft in
  // its hand, and the unlink commits meanwhile.
  CacheFileRef held = handle_ref(handle);
  CacheFileLock lock = FileIO::acquire(held);
  FakeFuseRequest racing = request();
  std::thread writer([&] {
    struct fuse_file_info fi = info(handle);
    fuse_op_write(racing.req(), ino, "XYZ", 3, static_cast<off_t>(kFileSize), &fi);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FakeFuseRequest unlinked = request();
  std::thread unlinker([&] { fuse_op_unlink(unlinked.req(), checkout.ino("dir"), "file"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  FileIO::release(&lock);
  FileIO::unref(&held, FileIO::NO_LOCK);
  writer.join();
  unlinker.join();
  expect_written(racing, 3);
  expect_success(unlinked);

  CacheFileRef file_draft;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, draft, &file_draft), FileIOResult::SUCCESS);
  CacheFileLock draft_lock = FileIO::acquire(file_draft);
  EXPECT_EQ(FileIO::get_file_size(draft_lock), kFileSize) << "the file's draft took no byte after the unlink";
  FileIO::release(&draft_lock);
  FileIO::unref(&file_draft, FileIO::NO_LOCK);
  EXPECT_EQ(draft_state(draft).file_size, kFileSize);
  EXPECT_TRUE(BlobId::equal(handle_blob(handle), handle_private_draft(handle)));
  EXPECT_EQ(handle_size(handle), kFileSize + 3);
  EXPECT_EQ(handle_bytes(handle, 0, 3), "abc");
  EXPECT_EQ(handle_bytes(handle, kFileSize, 3), "XYZ");
  expect_success(op_release(fh, ino));
}

// An unlink's commit leaves the bytes a handle wrote into the file's draft
// unpublished: the unlink stores the draft's size, which no flush of the
// handle publishes any more.
TEST_F(FuseOpsWriteTest, AnUnlinkStoresTheSizeOfTheDraftItsOpenWriterGivesUp) {
  NodeHandle* handle = open_path("dir/file");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  expect_written(op_write(handle, "tail", static_cast<int64_t>(kFileSize)), 4);
  const BlobId draft = handle_blob(handle);
  ASSERT_NE(draft_state(draft).file_size, kFileSize + 4) << "not flushed yet";
  FakeFuseRequest unlinked = request();
  fuse_op_unlink(unlinked.req(), checkout.ino("dir"), "file");
  expect_success(unlinked);
  EXPECT_EQ(draft_state(draft).file_size, kFileSize + 4);
  expect_success(op_release(fh, ino));
}

// A handle without a cache file: a remote change set the file's blob to
// another machine's draft (the change opens nothing for a draft), or the
// draft had no record yet when the file was opened. A change through it
// starts from the draft's bytes, or fails and changes nothing; it never
// starts from an empty file.
TEST_F(FuseOpsWriteTest, AChangeThroughAHandleWithoutACacheFileKeepsTheBytesAroundIt) {
  constexpr uint64_t kRemoteSize = 40000;
  enum Change { WRITE_AT_OFFSET, APPEND, TRUNCATE };
  struct Case {
    const char* what;
    bool has_record;
    Change change;
  };
  const Case cases[] = {
      {"remote draft, write at an offset", true, WRITE_AT_OFFSET},
      {"remote draft, append", true, APPEND},
      {"remote draft, ftruncate", true, TRUNCATE},
      {"draft without a record, write at an offset", false, WRITE_AT_OFFSET},
      {"draft without a record, append", false, APPEND},
      {"draft without a record, ftruncate", false, TRUNCATE},
  };
  auto remote_byte = [](uint64_t offset) { return static_cast<char>('a' + offset % 23); };
  std::string remote_bytes(kRemoteSize, '\0');
  for (uint64_t i = 0; i < kRemoteSize; ++i) remote_bytes[i] = remote_byte(i);
  const uint64_t ino = checkout.ino("dir/file");
  uint64_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobId remote = BlobId::create(ops_fill(0x22), ++counter);
    if (c.has_record) {
      Allocator allocator;
      BlobDraftBuilder record(&allocator, false, {});
      record.set_file_size(kRemoteSize);
      checkout.put_draft(remote, record.finish());
      // The draft's bytes, downloaded.
      DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
      CacheFileRef ref;
      ASSERT_EQ(open_cache_file_in_txn(txn, remote, &ref), FileIOResult::SUCCESS);
      DriveDB::txn_abort(&txn);
      CacheFileLock lock = FileIO::acquire(ref);
      EXPECT_EQ(FileIO::write_pages(lock, 0, kRemoteSize, reinterpret_cast<const uint8_t*>(remote_bytes.data()),
                                    PAGE_WRITE_FETCHED),
                FileIOResult::SUCCESS);
      FileIO::release(&lock);
      FileIO::unref(&ref, FileIO::NO_LOCK);
    }
    checkout.set_blob_locally("dir/file", checkout.file_blob(ino), remote);
    NodeHandle* handle = open_blob(ino, BLOB_NONE);
    ASSERT_TRUE(BlobId::equal(handle_blob(handle), BLOB_NONE)) << "no cache file";
    const uint64_t fh = handle_get_id(handle);
    if (c.has_record) EXPECT_EQ(stat_size(ino), kRemoteSize) << "the record's size, not the missing file's 0";

    std::string expected = remote_bytes;
    FakeFuseRequest answered = request();
    switch (c.change) {
      case WRITE_AT_OFFSET:
        answered = op_write(handle, "XYZ", 1000);
        expected.replace(1000, 3, "XYZ");
        break;
      case APPEND: {
        // The kernel writes an O_APPEND write at the size it was told.
        const uint64_t end = stat_size(ino);
        answered = op_write(handle, "TAIL", static_cast<int64_t>(end));
        expected += "TAIL";
        break;
      }
      case TRUNCATE:
        answered = op_truncate(handle, 5000);
        expected.resize(5000);
        break;
    }

    if (c.has_record) {
      EXPECT_NE(answered.answer, FakeFuseRequest::ERROR) << answered.error;
      ASSERT_TRUE(is_writable(handle));
      EXPECT_TRUE(BlobId::equal(parent_of(handle_blob(handle)), remote)) << "the remote draft is the parent";
      EXPECT_EQ(handle_size(handle), expected.size());
      EXPECT_TRUE(handle_bytes(handle, 0, expected.size()) == expected) << "the bytes outside the change are kept";
      EXPECT_EQ(stat_size(ino), expected.size());
    } else {
      EXPECT_EQ(answered.answer, FakeFuseRequest::ERROR);
      EXPECT_EQ(answered.error, EIO);
      EXPECT_TRUE(BlobId::equal(handle_blob(handle), BLOB_NONE)) << "nothing changed";
      EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), remote));
    }
    expect_success(op_release(fh, ino));
  }
}

// A first change whose draft record cannot be committed: the handle keeps
// reading what the database says instead of acknowledging later writes
// into a draft that no record names.
TEST_F(FuseOpsWriteTest, AChangeWhoseDraftIsNotCommittedLeavesTheHandleAsItWas) {
  NodeHandle* handle = open_path("dir/file");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  const BlobId committed = committed_blob(kFileSize, 0xF1);

  fuse_op_commit = [](DriveDB::Txn*) { return false; };
  FakeFuseRequest failed = op_write(handle, "lost", 100);
  fuse_op_commit = fuse_op_commit_default;
  expect_eio(failed);
  EXPECT_FALSE(is_writable(handle));
  EXPECT_TRUE(BlobId::equal(handle_blob(handle), committed));
  EXPECT_EQ(draft_count(), 0u);
  EXPECT_EQ(handle_bytes(handle, 100, 4), committed_bytes(100, 4));

  // The next write makes the handle writable for good.
  expect_written(op_write(handle, "kept", 100), 4);
  const BlobId draft = handle_blob(handle);
  EXPECT_TRUE(draft_state(draft).found);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), draft));

  // A size change whose commit fails leaves the written file as it was.
  fuse_op_commit = [](DriveDB::Txn*) { return false; };
  FakeFuseRequest truncated = op_truncate(handle, 10);
  fuse_op_commit = fuse_op_commit_default;
  EXPECT_EQ(truncated.answer, FakeFuseRequest::ERROR);
  EXPECT_NE(truncated.error, 0);
  EXPECT_EQ(handle_size(handle), kFileSize);
  EXPECT_EQ(handle_bytes(handle, 96, 12), committed_bytes(96, 4) + "kept" + committed_bytes(104, 4));
  // And one that commits truncates.
  FakeFuseRequest cut = op_truncate(handle, 102);
  EXPECT_EQ(cut.answer, FakeFuseRequest::ATTR);
  EXPECT_EQ(cut.attr.st_size, 102);
  EXPECT_EQ(handle_size(handle), 102u);
  expect_success(op_release(fh, ino));
  EXPECT_EQ(draft_state(draft).file_size, 102u);
}

// A remote change of the blob of a file open for writing (a conflicting
// edit elsewhere, or a reset): every byte the application wrote, before
// and after the change, ends in one file, here the conflict copy, and the
// file at the original name shows the remote version.
TEST_F(FuseOpsWriteTest, ARemoteBlobChangeUnderAWriterKeepsAllItsBytesInOneFile) {
  mount.status = MountStatus::MOUNTED;
  NodeHandle* handle = open_path("empty");
  const uint64_t fh = handle_get_id(handle), ino = handle->ino;
  expect_written(op_write(handle, "before|", 0), 7);
  const BlobId draft = handle_blob(handle);
  ASSERT_TRUE(BlobId::is_draft(draft));

  const BlobId remote = committed_blob(10, 0xAB);
  checkout.set_blob_locally("empty", draft, remote, 0,
                            [&](DriveDB::Txn txn, const Patch& patch) { mount.handle_remote_patch(txn, patch); });
  EXPECT_TRUE(BlobId::equal(handle_blob(handle), draft)) << "the writer keeps its draft";
  expect_written(op_write(handle, "after", 7), 5);
  expect_success(op_release(fh, ino));
  pump_main_loop_for(std::chrono::milliseconds(20));
  mount.status = MountStatus::UNMOUNTED;

  EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), remote));
  std::vector<uint64_t> copies;
  for (const std::string& name : listing(mount.root_ino)) {
    if (name.rfind("empty-conflict-", 0) == 0) copies.push_back(child_ino(mount.root_ino, name));
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(copies[0]), draft));
  EXPECT_EQ(draft_state(draft).file_size, 12u);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, draft, &ref), FileIOResult::SUCCESS);
  std::string bytes(12, '\0');
  uint64_t read = 0;
  CacheFileLock lock = FileIO::acquire(ref);
  EXPECT_EQ(FileIO::read(lock, 0, 12, reinterpret_cast<uint8_t*>(bytes.data()), &read), FileIOResult::SUCCESS);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  EXPECT_EQ(bytes.substr(0, read), "before|after");
}

// The session ends (an unmount, or an SMB share removed while its client
// still holds opens) with a written open and a write waiting for the old
// bytes of its page: the waiting write is answered, and what the open
// wrote is published as its last close would.
TEST_F(FuseOpsWriteTest, TheEndOfTheSessionPublishesOpenWritesAndAnswersWaitingOnes) {
  NodeHandle* written = open_path("empty");
  const uint64_t ino = written->ino;
  expect_written(op_write(written, "unpub", 0), 5);  // published with the new draft
  expect_written(op_write(written, "lished", 5), 6);
  const BlobId draft = handle_blob(written);
  EXPECT_EQ(draft_state(draft).file_size, 5u) << "the second write is not flushed yet";
  NodeHandle* cold = open_path("dir/cold.bin");
  FakeFuseRequest waiting = request();
  struct fuse_file_info fi = info(cold);
  fuse_op_write(waiting.req(), cold->ino, "W", 1, 100, &fi);
  ASSERT_EQ(waiting.answers, 0) << "the write waits for its page";

  mount_end_session(&mount);
  pump_main_loop_for(std::chrono::milliseconds(20));

  expect_eio(waiting);
  EXPECT_TRUE(mount.open_nodes.empty());
  EXPECT_TRUE(mount.async_requests.empty());
  EXPECT_EQ(draft_state(draft).file_size, 11u);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), draft));
}

}  // namespace
