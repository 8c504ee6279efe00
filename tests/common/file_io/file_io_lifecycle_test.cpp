// References, closing, the close and last-writer events, unlinking, lock
// tokens, and concurrent opens and closes of one blob.
#include <atomic>
#include <thread>

#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

// Follows a cache file from its first reference to its close. References to one blob share a
// CacheFile in the store's map of open files; dropping the last one removes it and raises a close
// event, and dropping the last mutable one raises a change event. The fake runtime collects these
// events, so the tests count them after each step, and taking them empties the list. Other cases
// cover files kept open after their writer, unlinking, the rules of the lock tokens, delivery
// through the default runtime, and races between threads.
class FileIOLifecycleTest : public FileIOTest {
 protected:
  // Copies the payload into a struct rather than casting, as a byte vector promises no alignment
  // for it. The copy is capped at the smaller size because a failed EXPECT does not stop the
  // helper, so a short payload must not be read past its end.
  static CacheFileCloseEvent close_event(const FakeRuntime::Event& event) {
    EXPECT_EQ(event.id, CACHE_FILE_CLOSE);
    EXPECT_TRUE(event.async);
    EXPECT_EQ(event.bytes.size(), sizeof(CacheFileCloseEvent));
    CacheFileCloseEvent decoded{};
    std::memcpy(&decoded, event.bytes.data(), std::min(event.bytes.size(), sizeof(decoded)));
    return decoded;
  }
};

TEST_F(FileIOLifecycleTest, TwoReferencesCloseOnceWithTheHeaderValues) {
  BlobId id = committed(40000, 0xa1);
  // States of 2 and above count as present, so the header says two pages out of the three that
  // 40000 bytes span.
  write_files(id, 40000, {2, 0, 3});
  CacheFileRef first = open_existing(id);
  CacheFileRef second;
  ASSERT_EQ(FileIO::open_if_already_open(FileIO::NO_LOCK, id, &second), SUCCESS);
  ASSERT_EQ(first.cache_file, second.cache_file);
  EXPECT_EQ(first.cache_file->ref_count.load(), 2);
  {
    CacheFileLock lock = FileIO::acquire(first);
    uint8_t buffer[100];
    uint64_t count = 0;
    ASSERT_EQ(FileIO::read(lock, 0, 100, buffer, &count), SUCCESS);
    FileIO::release(&lock);
  }
  // The manual clock has not moved since the read, so this is exactly the access time the read
  // stamped.
  int64_t read_time = runtime_.now_ms();

  // The result tells whether this call closed the file; the reference is emptied either way.
  EXPECT_FALSE(FileIO::unref(&first, FileIO::NO_LOCK));
  EXPECT_FALSE(first);
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.has(id));
  EXPECT_TRUE(runtime_.take_events().empty());

  EXPECT_TRUE(FileIO::unref(&second, FileIO::NO_LOCK));
  EXPECT_FALSE(FileIOInternal::state().open_cache_files.has(id));
  std::vector<FakeRuntime::Event> events = runtime_.take_events();
  ASSERT_EQ(events.size(), 1u);
  CacheFileCloseEvent event = close_event(events[0]);
  EXPECT_TRUE(BlobId::equal(event.blob_id, id));
  EXPECT_EQ(event.size, 40000u);
  EXPECT_EQ(event.present_pages, 2u);
  EXPECT_EQ(event.last_access, read_time);
  EXPECT_TRUE(BlobId::equal(event.parent_blob_id, BLOB_NONE));

  // An empty reference is accepted, and nothing is closed.
  CacheFileRef empty;
  EXPECT_FALSE(FileIO::unref(&empty, FileIO::NO_LOCK));
}

TEST_F(FileIOLifecycleTest, ClosingADraftClosesItsParentsAfterIt) {
  struct Case {
    const char* name;
    bool parent_has_files;
    size_t close_events;
  } cases[] = {
      {"parent on disk", true, 2},
      {"memory-only parent", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round uses ids of its own, so the files of the first round cannot give the memory-only
    // parent something on disk.
    BlobId parent = committed(30000, c.parent_has_files ? 0xb1 : 0xb2);
    if (c.parent_has_files) write_files(parent, 30000, {2, 2});
    BlobId child = draft(c.parent_has_files ? 7 : 8);
    // The parent id in the child's header is what makes opening the child open the parent as well.
    write_files(child, 30000, {0, 3}, parent);

    CacheFileRef ref = open_existing(child);
    ASSERT_TRUE(ref);
    // Has to be looked at while the child is open, because closing the child drops the reference
    // that holds the parent.
    CacheFile* parent_file = ref.cache_file->parent.cache_file;
    ASSERT_NE(parent_file, nullptr);
    EXPECT_EQ(parent_file->has_meta(), c.parent_has_files);
    EXPECT_TRUE(FileIO::unref(&ref, FileIO::NO_LOCK));

    std::vector<FakeRuntime::Event> events = runtime_.take_events(CACHE_FILE_CLOSE);
    ASSERT_EQ(events.size(), c.close_events);
    EXPECT_TRUE(BlobId::equal(close_event(events[0]).blob_id, child));
    EXPECT_TRUE(BlobId::equal(close_event(events[0]).parent_blob_id, parent));
    // The child's event comes first and still names its parent. A parent without files raises no
    // close event at all.
    if (c.close_events == 2) {
      EXPECT_TRUE(BlobId::equal(close_event(events[1]).blob_id, parent));
    }
    EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
  }
}

TEST_F(FileIOLifecycleTest, ParentReferencedElsewhereStaysOpen) {
  BlobId parent = committed(30000, 0xc1);
  write_files(parent, 30000, {2, 2});
  BlobId child = draft(3);
  write_files(child, 30000, {0, 0}, parent);

  CacheFileRef parent_ref = open_existing(parent);
  CacheFileRef child_ref = open_existing(child);
  EXPECT_EQ(child_ref.cache_file->parent.cache_file, parent_ref.cache_file);
  // One reference is the test's own, the other is held by the open child.
  EXPECT_EQ(parent_ref.cache_file->ref_count.load(), 2);
  EXPECT_TRUE(FileIO::unref(&child_ref, FileIO::NO_LOCK));
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.has(parent));
  EXPECT_EQ(runtime_.take_events(CACHE_FILE_CLOSE).size(), 1u);
  EXPECT_TRUE(FileIO::unref(&parent_ref, FileIO::NO_LOCK));
}

TEST_F(FileIOLifecycleTest, LastWriterGoingRaisesOneChangeEventWithRecentChunks) {
  constexpr uint64_t SIZE = 20 << 20;  // three chunks
  BlobId id = draft(9);
  CacheFileRef writer;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef(), SIZE, &writer), SUCCESS);
  ASSERT_TRUE(writer.is_mutable_ref);
  // Both kinds of reference keep the file open, but only mutable ones count towards
  // mutable_ref_count, which is why the reader does not delay the change event below.
  CacheFileRef second_writer = FileIO::create_ref(writer, true);
  CacheFileRef reader = FileIO::create_ref(writer, false);
  EXPECT_TRUE(second_writer.is_mutable_ref);
  EXPECT_FALSE(reader.is_mutable_ref);
  EXPECT_EQ(writer.cache_file->mutable_ref_count.load(), 2);

  int64_t now = runtime_.now_ms();
  // Sets one time per chunk around the limit: 999 ms ago is still recent, exactly 1000 ms ago is
  // not, so the event should carry the bits 1, 0, 1.
  writer.cache_file->chunk_last_write_times = {now - 999, now - 1000, now - 5};

  unref(&second_writer);
  EXPECT_TRUE(runtime_.take_events().empty());
  unref(&writer);
  std::vector<FakeRuntime::Event> events = runtime_.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, CACHE_FILE_CHANGE);
  EXPECT_TRUE(events[0].async);
  // Checked before the cast below, which relies on the payload's layout. The bit field sits in the
  // same bytes behind the 56 fixed ones, so the event vector must outlive the pointers into it.
  ASSERT_TRUE(CacheFileChangeEvent::is_valid(events[0].bytes.data(), events[0].bytes.size()));
  const auto* event = reinterpret_cast<const CacheFileChangeEvent*>(events[0].bytes.data());
  EXPECT_EQ(event->mutable_ref_count, 0);
  EXPECT_EQ(event->size, SIZE);
  const BitField* bits = event->chunk_states.get();
  ASSERT_NE(bits, nullptr);
  ASSERT_EQ(bits->count, 3u);
  EXPECT_TRUE((*bits)[0]);
  EXPECT_FALSE((*bits)[1]);
  EXPECT_TRUE((*bits)[2]);
  EXPECT_EQ(events[0].bytes.size(), 56u + BitField::size_for(3));

  // No writer is left, so a mutable reference cannot be made any more.
  CacheFileRef would_be_writer = FileIO::create_ref(reader.cache_file, true);
  // The request is not refused: it yields an ordinary reference, which still has to be dropped.
  EXPECT_FALSE(would_be_writer.is_mutable_ref);
  unref(&would_be_writer);
  unref(&reader);
  runtime_.take_events();
}

// The uploader reads each file right after its writer closes it: the store
// keeps such files open for it, flushed as the close would have, within a
// count and an age, and gives back what nobody took.
TEST_F(FileIOLifecycleTest, FilesKeptAfterTheirLastWriterServeOneTakeWithinTheirLimits) {
  constexpr int64_t MAX_AGE_MS = 1000;
  // At most two files are kept, each for up to 1000 ms of wall time. The setting is static, so the
  // test has to turn it off again before it ends.
  FileIO::keep_after_last_writer(2, MAX_AGE_MS);
  // Creates a draft, writes to it and drops its only reference. Since unref reports whether the
  // file closed, a kept file must give false. The raw pointer is read only in the kept case,
  // because otherwise the CacheFile has gone with its last reference.
  auto close_writer = [&](const BlobId& id, bool kept = true) {
    CacheFileRef writer;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef(), 100, &writer), SUCCESS);
    CacheFile* file = writer.cache_file;
    const uint8_t bytes[100] = {7};
    CacheFileLock lock = FileIO::acquire(writer);
    ASSERT_EQ(FileIO::write(lock, 0, sizeof bytes, bytes), SUCCESS);
    FileIO::release(&lock);
    ASSERT_EQ(FileIO::unref(&writer, FileIO::NO_LOCK), !kept);
    if (kept) EXPECT_FALSE(file->dirty.load()) << "flushed when kept, as the close would have";
  };
  // Taking events by id throws away the others too, so change events have to be looked at before
  // this is called.
  auto closes = [&] { return runtime_.take_events(CACHE_FILE_CLOSE).size(); };
  const BlobId first = draft(21), second = draft(22), third = draft(23), read_only = draft(24);

  close_writer(first);
  close_writer(second);
  // Goes as far as the write watch's delay so that its timer runs; if it announced the kept files
  // again, there would be more than two change events.
  runtime_.advance(FileIOInternal::WRITE_WATCH_DELAY_MS);
  std::vector<FakeRuntime::Event> events = runtime_.take_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.id == CACHE_FILE_CHANGE; }), 2)
      << "the last writers' events; the write watch does not announce a kept file again";
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.id == CACHE_FILE_CLOSE; }), 0);
  write_files(read_only, 100, {2});
  CacheFileRef reader = open_existing(read_only);
  EXPECT_TRUE(FileIO::unref(&reader, FileIO::NO_LOCK)) << "only a writer's close keeps the file";
  EXPECT_EQ(closes(), 1u);

  runtime_.step_wall_clock(MAX_AGE_MS / 2);
  // With first and second already kept, the third exceeds the limit of two, so first is closed and
  // second stays.
  close_writer(third);
  EXPECT_EQ(closes(), 1u) << "the oldest makes room";
  EXPECT_FALSE(FileIOInternal::state().open_cache_files.has(first));

  CacheFileRef taken;
  ASSERT_TRUE(FileIO::take_kept(second, &taken));
  // The take hands over the store's own reference instead of adding one, so dropping it below
  // really closes the file.
  EXPECT_EQ(taken.cache_file->ref_count.load(), 1);
  CacheFileRef again;
  EXPECT_FALSE(FileIO::take_kept(second, &again)) << "a kept file serves one take";
  EXPECT_FALSE(FileIO::take_kept(first, &again));
  EXPECT_TRUE(FileIO::unref(&taken, FileIO::NO_LOCK));
  EXPECT_EQ(closes(), 1u);

  // The third file was kept after the previous step, so it is now 500 ms old; the next step brings
  // it to exactly 1000 ms, which is enough to give it back.
  runtime_.step_wall_clock(MAX_AGE_MS / 2);
  FileIO::release_expired_kept();
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.has(third)) << "kept for less than its age";
  runtime_.step_wall_clock(MAX_AGE_MS / 2);
  FileIO::release_expired_kept();
  EXPECT_EQ(closes(), 1u) << "given back at its age";

  close_writer(draft(25));
  FileIO::keep_after_last_writer(0, 0);
  EXPECT_EQ(closes(), 1u) << "turning it off gives back every kept file";
  close_writer(draft(26), false);
  EXPECT_EQ(closes(), 1u) << "off: the writer's close closes";
  runtime_.take_events();
}

TEST_F(FileIOLifecycleTest, TryUnlink) {
  BlobId open_blob = committed(100, 0xd1);
  BlobId closed_blob = committed(100, 0xd2);
  BlobId missing_blob = committed(100, 0xd3);
  write_files(open_blob, 100, {2});
  write_files(closed_blob, 100, {2});
  CacheFileRef ref = open_existing(open_blob);

  // One hold of the global lock covers all three calls. An open blob is refused and keeps both
  // files, while a blob without files counts as unlinked.
  FileIOLock lock = FileIO::acquire();
  EXPECT_FALSE(FileIO::try_unlink(lock, open_blob));
  EXPECT_TRUE(FileIO::try_unlink(lock, closed_blob));
  EXPECT_TRUE(FileIO::try_unlink(lock, missing_blob));
  FileIO::release(&lock);
  EXPECT_FALSE(lock.locked);

  EXPECT_TRUE(path_exists(meta_path(open_blob)) && path_exists(data_path(open_blob)));
  EXPECT_FALSE(path_exists(meta_path(closed_blob)) || path_exists(data_path(closed_blob)));
  unref(&ref);
}

TEST_F(FileIOLifecycleTest, LockTokens) {
  FileIOLock empty;
  FileIO::release(&empty);  // nothing to release
  EXPECT_FALSE(empty.locked);

  FileIOLock owned = FileIO::acquire();
  // A borrowed token says that the lock is already held further up the call chain; it takes
  // nothing and so owns nothing.
  FileIOLock borrowed = FileIOLocked_t{};
  EXPECT_TRUE(borrowed.locked);
  EXPECT_FALSE(borrowed.owns_lock);
  FileIO::release(&owned);
  // The global lock is free again: another thread can take it.
  std::thread other([] {
    // Would block, and the join below with it, if releasing the owned token had left the lock
    // taken.
    FileIOLock lock = FileIO::acquire();
    FileIO::release(&lock);
  });
  other.join();
  // Releasing a borrowed token ends the process, so its flag is cleared by hand instead.
  borrowed.locked = false;
}

TEST_F(FileIOLifecycleTest, MisuseEndsTheProcess) {
  // In this style each death statement runs in a fresh start of the test binary, not in a bare
  // fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FileIOLock borrowed = FileIOLocked_t{};
        FileIO::release(&borrowed);
      },
      "!lock->locked");
  // An owned token must be released explicitly; its destructor checks this and does not unlock by
  // itself.
  EXPECT_DEATH({ FileIOLock owned = FileIO::acquire(); }, "!this->owns_lock");
  // The reference is likewise never dropped, and its destructor insists on being empty.
  EXPECT_DEATH(
      {
        BlobId id = committed(100, 0xe1);
        CacheFileRef ref;
        FileIO::open_or_create(FileIO::NO_LOCK, nullptr, id, &ref);
      },
      "this->cache_file == nullptr");
  // A token that holds no lock cannot be passed on as proof that the lock is held.
  EXPECT_DEATH(
      {
        FileIOLock token;
        (void)static_cast<FileIOLocked_t>(token);
      },
      "lock");
}

// The listener is a free function that captures nothing, so it reaches the test's vector through
// this pointer. While it is null, events are ignored.
std::vector<CacheFileCloseEvent>* received_close_events = nullptr;
void on_close_event(const CacheFileCloseEvent& event) {
  if (received_close_events) received_close_events->push_back(event);
}

TEST_F(FileIOLifecycleTest, DefaultRuntimeDeliversCloseEventsOnTheMainLoop) {
  // Null selects the default runtime, so the fixture's fake one sees none of the events here.
  FileIO::set_runtime(nullptr);
  std::vector<CacheFileCloseEvent> received;
  received_close_events = &received;
  int listener = EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::add_listener(on_close_event);

  BlobId id = committed(20000, 0xa7);
  write_files(id, 20000, {2, 2});
  CacheFileRef ref = open_existing(id);
  std::thread closer([&] { unref(&ref); });
  // Joining first means the close is complete, so an empty vector shows that delivery waits for
  // the main loop and was not merely late.
  closer.join();
  EXPECT_TRUE(received.empty());  // not on the closing thread
  // Runs handlers on this thread until none is ready.
  while (io_context_poll_one() > 0) {
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(BlobId::equal(received[0].blob_id, id));
  EXPECT_EQ(received[0].present_pages, 2u);

  // Both are undone before the local vector goes out of scope, since the global pointer refers to
  // it.
  EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::remove_listener(listener);
  received_close_events = nullptr;
}

// Opens and closes of one blob race on several threads. Whenever two
// threads hold references at once they must hold the same CacheFile: two
// objects over the same files would be two writers of one meta mapping.
TEST_F(FileIOLifecycleTest, ConcurrentOpensAndClosesNeverMakeTwoObjects) {
  BlobId id = committed(50000, 0xf1);
  write_files(id, 50000, {2, 2, 2, 2});
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 5000;

  // Guards holders and current, which must change together; the two counters are atomic because
  // they are also raised outside it.
  std::mutex holders_mutex;
  int holders = 0;
  CacheFile* current = nullptr;
  std::atomic<int> conflicts{0};
  std::atomic<int> failures{0};

  auto worker = [&](int seed) {
    for (int round = 0; round < ROUNDS; round++) {
      CacheFileRef ref;
      // The seed shifts which rounds use open_or_create, so at any moment the threads mix both
      // ways of opening.
      FileIOResult result = (round + seed) % 3 == 0 ? FileIO::open_or_create(FileIO::NO_LOCK, nullptr, id, &ref)
                                                    : FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref);
      if (result != SUCCESS) {
        failures++;
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(holders_mutex);
        // A different object is a conflict only while someone else is registered. With no holders
        // the file may have closed, and a new CacheFile is then legitimate.
        if (holders > 0 && current != ref.cache_file) conflicts++;
        current = ref.cache_file;
        holders++;
      }
      if (round % 4 == 0) {
        CacheFileLock lock = FileIO::acquire(ref);
        uint8_t byte;
        uint64_t count;
        // Reads the single byte at offset 100, which is 100 * 131 & 0xff = 44 with seed 0.
        if (FileIO::read(lock, 100, 101, &byte, &count) != SUCCESS || byte != content_byte(100, 0)) failures++;
        FileIO::release(&lock);
      }
      {
        std::lock_guard<std::mutex> guard(holders_mutex);
        // Signs off before the unref, so a registered holder is sure to have a live reference; the
        // other order would report false conflicts.
        holders--;
      }
      FileIO::unref(&ref, FileIO::NO_LOCK);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++) threads.emplace_back(worker, i);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
  runtime_.take_events();
}

}  // namespace
