// Opening modes, memory-only files, corrupt files, parent chains, new and
// external drafts, and giving a file its writer back.
#include <sys/resource.h>

#include <filesystem>
#include <map>

#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

// The drive database's answer, from a table.
class TableDraftLookup : public FileIODraftLookup {
 public:
  std::map<uint64_t, uint64_t> sizes;  // draft counter -> file size
  bool lookup_draft_file_size(const BlobId& id, uint64_t* size) const override {
    auto it = sizes.find(BlobId::get_draft_blob_id(id));
    if (it == sizes.end()) return false;
    *size = it->second;
    return true;
  }
};

class FileIOOpenTest : public FileIOTest {};

TEST_F(FileIOOpenTest, OpenModes) {
  BlobId id = committed(5 << 20, 0x31);
  CacheFileRef ref;
  EXPECT_EQ(FileIO::open_if_already_open(FileIO::NO_LOCK, id, &ref), CACHE_FILE_NOT_OPEN_ERROR);
  EXPECT_FALSE(ref);
  EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref), CACHE_FILE_NOT_FOUND_ERROR);
  EXPECT_FALSE(ref);
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());

  // A committed blob without files stays in memory until it is read.
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, id, &ref), SUCCESS);
  EXPECT_FALSE(ref.cache_file->has_meta());
  EXPECT_FALSE(path_exists(meta_path(id)) || path_exists(data_path(id)));
  uint64_t size = 0, present = 9;
  BlobId parent = committed(1, 1);
  char name[256] = "x";
  EXPECT_TRUE(FileIO::peek_meta_data(ref, &size, nullptr, &present, nullptr, &parent, nullptr, name));
  EXPECT_EQ(size, 5u << 20);
  EXPECT_EQ(present, 0u);
  EXPECT_TRUE(BlobId::equal(parent, BLOB_NONE));
  EXPECT_EQ(name[0], 0);

  CacheFileRef again;
  ASSERT_EQ(FileIO::open_if_already_open(FileIO::NO_LOCK, id, &again), SUCCESS);
  EXPECT_EQ(again.cache_file, ref.cache_file);
  EXPECT_EQ(ref.cache_file->ref_count.load(), 2);
  unref(&again);
  unref(&ref);
  // A memory-only file closes without a close event and leaves no files.
  EXPECT_TRUE(runtime_.take_events().empty());
  EXPECT_FALSE(path_exists(meta_path(id)));

  CacheFileRef none;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, BLOB_NONE, &none), SUCCESS);
  EXPECT_FALSE(none.cache_file->has_meta());
  unref(&none);
}

TEST_F(FileIOOpenTest, DraftOverParentsWithoutFiles) {
  BlobId committed_parent = committed(20000, 0x32);
  BlobId with_committed_parent = draft(1);
  write_files(with_committed_parent, 20000, {0, 0}, committed_parent);
  CacheFileRef ref = open_existing(with_committed_parent);
  ASSERT_TRUE(ref);
  ASSERT_NE(ref.cache_file->parent.cache_file, nullptr);
  EXPECT_FALSE(ref.cache_file->parent.cache_file->has_meta());
  unref(&ref);

  BlobId draft_parent = draft(2);
  BlobId with_draft_parent = draft(3);
  write_files(with_draft_parent, 20000, {0, 0}, draft_parent);
  EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, with_draft_parent, &ref), CACHE_FILE_NOT_FOUND_ERROR);
  EXPECT_FALSE(ref);
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
  runtime_.take_events();
}

// Each kind of damage makes a file corrupt. A committed file is deleted and
// comes back empty in memory (its bytes can be fetched again); a draft
// holds the user's unsynced data, so it is refused and kept.
TEST_F(FileIOOpenTest, CorruptFiles) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& meta, const std::string& data);
  } damages[] = {
      {"signature padding", [](const std::string& meta, const std::string&) {
         std::vector<uint8_t> bytes = read_whole(meta);
         bytes[12] = 'x';
         write_whole(meta, bytes);
       }},
      {"data one byte longer", [](const std::string&, const std::string& data) {
         std::vector<uint8_t> bytes = read_whole(data);
         bytes.push_back(0);
         write_whole(data, bytes);
       }},
      {"present pages beyond the page count", [](const std::string& meta, const std::string&) {
         std::vector<uint8_t> bytes = read_whole(meta);
         std::memset(&bytes[28], 0xFF, 4);
         write_whole(meta, bytes);
       }},
      {"meta length", [](const std::string& meta, const std::string&) {
         std::vector<uint8_t> bytes = read_whole(meta);
         bytes.resize(bytes.size() + CACHE_META_LENGTH_GRANULE);
         write_whole(meta, bytes);
       }},
  };
  uint8_t n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    n++;
    BlobId blob = committed(30000, static_cast<uint8_t>(0x40 + n));
    BlobId other_blob = committed(30000, static_cast<uint8_t>(0x50 + n));
    BlobId draft_blob = draft(100 + n);
    for (const BlobId& id : {blob, other_blob, draft_blob}) {
      write_files(id, 30000, {2, 2});
      damage.apply(meta_path(id), data_path(id));
    }

    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), SUCCESS);
    EXPECT_FALSE(ref.cache_file->has_meta());
    EXPECT_FALSE(path_exists(meta_path(blob)) || path_exists(data_path(blob)));
    unref(&ref);

    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, other_blob, &ref), CACHE_FILE_NOT_FOUND_ERROR);
    EXPECT_FALSE(path_exists(meta_path(other_blob)) || path_exists(data_path(other_blob)));

    TableDraftLookup lookup;
    lookup.sizes[100 + n] = 30000;
    EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, draft_blob, &ref), CACHE_FILE_OPEN_ERROR);
    EXPECT_FALSE(ref);
    EXPECT_TRUE(path_exists(meta_path(draft_blob)) && path_exists(data_path(draft_blob)));
  }
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
}

TEST_F(FileIOOpenTest, DraftWithoutFiles) {
  TableDraftLookup lookup;
  lookup.sizes[5] = 40000;
  CacheFileRef ref;
  EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, draft(6), &ref), BLOB_NOT_FOUND_ERROR);
  EXPECT_FALSE(path_exists(meta_path(draft(6))));

  // Recreated from the database: its size, no parent, every page absent.
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, draft(5), &ref), SUCCESS);
  EXPECT_FALSE(ref.is_mutable_ref);
  EXPECT_EQ(path_size(data_path(draft(5))), 40000u);
  EXPECT_EQ(path_size(meta_path(draft(5))), 16384u);
  CacheFileLock lock = FileIO::acquire(ref);
  uint8_t buffer[10];
  uint64_t count;
  EXPECT_EQ(FileIO::read(lock, 0, 10, buffer, &count), CACHE_MISS);
  FileIO::release(&lock);
  unref(&ref);

  // A data file without its meta file cannot be recreated over.
  std::remove(meta_path(draft(5)).c_str());
  FileIOLogCapture log;
  EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, draft(5), &ref), CACHE_FILE_CREATE_ERROR);
  EXPECT_EQ(log.count("failed to create data file:"), 1);
  runtime_.take_events();
}

// This machine's draft whose data file is gone (the cache root moved, its
// disk not mounted) holds bytes found nowhere else: every way of opening it
// fails, and its meta file stays as it was. Another machine's draft may be
// fetched again and is made anew.
TEST_F(FileIOOpenTest, OwnDraftWithMetaButNoDataIsNeverRecreated) {
  TableDraftLookup lookup;
  lookup.sizes[7] = 40000;
  write_files(draft(7), 40000, {2, 3, 2});
  const std::vector<uint8_t> meta_before = read_whole(meta_path(draft(7)));
  std::remove(data_path(draft(7)).c_str());

  FileIOLogCapture log;
  CacheFileRef ref;
  EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, draft(7), &ref), CACHE_FILE_OPEN_ERROR);
  EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, draft(7), &ref), CACHE_FILE_OPEN_ERROR);
  EXPECT_FALSE(ref);
  EXPECT_EQ(log.count("has a meta file but no data file"), 2);
  EXPECT_FALSE(path_exists(data_path(draft(7))));
  EXPECT_EQ(read_whole(meta_path(draft(7))), meta_before);

  const BlobId theirs = BlobId::create(make_hash(0x77, 0x22), 8);
  write_files(theirs, 40000, {2});
  std::remove(data_path(theirs).c_str());
  lookup.sizes[8] = 40000;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, theirs, &ref), SUCCESS);
  EXPECT_EQ(path_size(data_path(theirs)), 40000u);
  unref(&ref);
  runtime_.take_events();
}

TEST_F(FileIOOpenTest, ParentChainLimits) {
  // Enough descriptors for a thousand open files of two each.
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2200 && limit.rlim_max >= 2200) {
    limit.rlim_cur = 2200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  // Drafts 1..n, each the parent of the next; draft 1 sits on a committed
  // blob.
  BlobId base = committed(100, 0x61);
  write_files(base, 100, {2});
  auto build_chain = [&](uint64_t first, uint64_t count) {
    BlobId parent = base;
    for (uint64_t i = 0; i < count; i++) {
      write_files(draft(first + i), 100, {0}, parent);
      parent = draft(first + i);
    }
    return parent;
  };

  {
    BlobId top = build_chain(1, 150);
    FileIOLogCapture log;
    CacheFileRef ref = open_existing(top);
    EXPECT_EQ(log.count("parent chain at 100 levels"), 1);
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t byte = 0;
    uint64_t count;
    EXPECT_EQ(FileIO::read(lock, 7, 8, &byte, &count), SUCCESS);  // from the committed base
    EXPECT_EQ(byte, content_byte(7, 0));
    FileIO::release(&lock);
    unref(&ref);
  }
  {
    // 1001 ancestors: the walk gives up before the last.
    BlobId top = build_chain(1000, 1001);
    FileIOLogCapture log;
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, top, &ref), CACHE_FILE_OPEN_ERROR);
    EXPECT_EQ(log.count("parent chain exceeded 1000 levels"), 1);
    EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
  }
  {
    BlobId self = draft(5000);
    write_files(self, 100, {0}, self);
    FileIOLogCapture log;
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, self, &ref), CACHE_FILE_OPEN_ERROR);
    EXPECT_EQ(log.count("CYCLE DETECTED"), 1);
  }
  EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty());
  runtime_.take_events();
}

TEST_F(FileIOOpenTest, CreateMutable) {
  BlobId parent_id = committed(30000, 0x71);
  write_files(parent_id, 30000, {2, 2});
  CacheFileRef parent = open_existing(parent_id);

  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(1), parent_id, parent, 30000, &ref), SUCCESS);
  EXPECT_TRUE(ref.is_mutable_ref);
  EXPECT_EQ(parent.cache_file->ref_count.load(), 2);
  uint64_t size = 0;
  int64_t last_access = 0;
  BlobId stored_parent{};
  ASSERT_TRUE(FileIO::peek_meta_data(draft(1), &size, nullptr, nullptr, &last_access, &stored_parent, nullptr,
                                     nullptr));
  EXPECT_EQ(size, 30000u);
  EXPECT_EQ(last_access, runtime_.now_ms());
  EXPECT_TRUE(BlobId::equal(stored_parent, parent_id));

  // Pages absent in the draft show the parent's.
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> bytes(30000);
  uint64_t count = 0;
  ASSERT_EQ(FileIO::read(lock, 0, 30000, bytes.data(), &count), SUCCESS);
  EXPECT_EQ(count, 30000u);
  EXPECT_EQ(bytes[29999], content_byte(29999, 0));
  FileIO::release(&lock);

  CacheFileRef other;
  EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(1), BLOB_NONE, CacheFileRef(), 10, &other),
            CACHE_FILE_ALREADY_EXISTS_ERROR);
  unref(&ref);
  // The files are on disk now; the data file may not be made again.
  EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(1), BLOB_NONE, CacheFileRef(), 10, &other),
            CACHE_FILE_CREATE_ERROR);
  EXPECT_EQ(path_size(data_path(draft(1))), 30000u);
  unref(&parent);
  runtime_.take_events();
}

// Data files under a root of their own, so that making the meta file's
// directory does not make the data file's.
class FileIOOpenSeparateRootsTest : public FileIOOpenTest {
 protected:
  std::string data_root() const override { return data_dir_.path(); }
  ScratchDirectory data_dir_;
};

// A new draft's files come with their sizes whether or not their
// directories exist yet (made on the first create that needs them), and
// the data file of one made twice is never truncated by the second.
TEST_F(FileIOOpenSeparateRootsTest, CreateMutableMakesMissingDirectories) {
  struct Case {
    uint64_t counter, size;
    bool remove_directory;
  };
  for (const Case& c : {Case{11, 0, true}, Case{12, 8192, true}, Case{13, 0, false}, Case{14, 5000, false}}) {
    SCOPED_TRACE(c.counter);
    const std::string data_dir = std::filesystem::path(data_path(draft(c.counter))).parent_path();
    if (c.remove_directory) std::filesystem::remove_all(data_dir);
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(c.counter), BLOB_NONE, CacheFileRef(), c.size, &ref),
              SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(data_dir));
    EXPECT_EQ(path_size(data_path(draft(c.counter))), c.size);
    uint64_t size = 1;
    ASSERT_TRUE(FileIO::peek_meta_data(draft(c.counter), &size, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
    EXPECT_EQ(size, c.size);
    unref(&ref);
    CacheFileRef again;
    EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(c.counter), BLOB_NONE, CacheFileRef(), c.size + 10,
                                     &again),
              CACHE_FILE_CREATE_ERROR);
    EXPECT_EQ(path_size(data_path(draft(c.counter))), c.size);
  }
  runtime_.take_events();
}

TEST_F(FileIOOpenTest, ExternalDraft) {
  std::string outside = dir_.file("outside.bin");
  std::vector<uint8_t> content(40000);
  for (size_t i = 0; i < content.size(); i++) content[i] = content_byte(i, 9);
  write_whole(outside, content);

  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(4), os_path(outside), &ref), SUCCESS);
  EXPECT_FALSE(ref.is_mutable_ref);
  EXPECT_EQ(path_size(meta_path(draft(4))), 16384u);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> bytes(40000);
  uint64_t count = 0;
  ASSERT_EQ(FileIO::read(lock, 0, 40000, bytes.data(), &count), SUCCESS);
  EXPECT_EQ(bytes, content);
  uint8_t states[4];
  FileIO::get_page_states(lock, 1, 4, states);
  EXPECT_EQ(std::vector<uint8_t>(states, states + 4), (std::vector<uint8_t>{2, 2, 0, 0}));
  EXPECT_EQ(FileIO::clear_pages(lock, 0, 100), CACHE_FILE_WRITE_ERROR);
  FileIO::release(&lock);
  unref(&ref);

  // Reopened from its meta file, it still reads the outside file.
  ref = open_existing(draft(4));
  bool is_external = false;
  uint64_t size = 0;
  EXPECT_TRUE(FileIO::peek_meta_data(ref, &size, nullptr, nullptr, nullptr, nullptr, &is_external, nullptr));
  EXPECT_TRUE(is_external);
  EXPECT_EQ(size, 40000u);
  unref(&ref);

  EXPECT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(4), os_path(outside), &ref), CACHE_FILE_CREATE_ERROR);
  std::string long_path = "/" + std::string(CACHE_EXTERNAL_PATH_MAX, 'a');
  EXPECT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(5), os_path(long_path), &ref), CACHE_FILE_CREATE_ERROR);
  EXPECT_EQ(read_whole(outside), content);
  runtime_.take_events();
}

// The outside file of an external draft changed after the cache file was
// made: each kind of change is told, and a meta file made before the stamp
// was kept (zeros where it lies) still tells a change of size.
TEST_F(FileIOOpenTest, ExternalDraftToldOutsideChanges) {
  using Change = FileIO::OutsideChange;
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    bool old_meta;  // the stamp wiped, as an earlier version left it
    void (*change)(const std::string& outside);
    Change expected;
  };
  static const std::vector<uint8_t> other(40000, 0x5a);
  const Case cases[] = {
      {"untouched", false, [](const std::string&) {}, Change::NONE},
      {"same size, new bytes and time", false,
       [](const std::string& p) {
         write_whole(p, other);
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       },
       Change::MODIFIED},
      {"grown", false, [](const std::string& p) { write_whole(p, std::vector<uint8_t>(50000, 1)); }, Change::RESIZED},
      {"replaced by a rename", false,
       [](const std::string& p) {
         write_whole(p + ".new", other);
         fs::rename(p + ".new", p);
       },
       Change::REPLACED},
      {"old meta, only the time changed", true,
       [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); },
       Change::NONE},
      {"old meta, shrunk", true, [](const std::string& p) { fs::resize_file(p, 100); }, Change::RESIZED},
  };
  uint64_t counter = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobId id = draft(++counter);
    std::string outside = dir_.file("outside-" + std::to_string(counter));
    std::vector<uint8_t> content(40000);
    for (size_t i = 0; i < content.size(); i++) content[i] = content_byte(i, 3);
    write_whole(outside, content);
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, id, os_path(outside), &ref), SUCCESS);
    EXPECT_EQ(FileIO::check_outside_file(id), Change::NONE);
    unref(&ref);
    if (c.old_meta) {
      std::vector<uint8_t> meta = read_whole(meta_path(id));
      std::fill(meta.begin() + CACHE_META_HEADER_SIZE, meta.begin() + CACHE_META_HEADER_SIZE + 32, 0);
      write_whole(meta_path(id), meta);
    }
    c.change(outside);
    // Told from the meta file also when the new size no longer lets the
    // cache file open.
    EXPECT_EQ(FileIO::check_outside_file(id), c.expected);
  }
  // A file that is not external has no outside file to change.
  CacheFileRef own;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(2), BLOB_NONE, CacheFileRef(), 100, &own), SUCCESS);
  unref(&own);
  EXPECT_EQ(FileIO::check_outside_file(draft(2)), Change::NONE);
  EXPECT_EQ(FileIO::check_outside_file(draft(99)), Change::NONE);
  runtime_.take_events();
}

TEST_F(FileIOOpenTest, TryReacquireMutable) {
  CacheFileRef writer;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft(1), BLOB_NONE, CacheFileRef(), 20 << 20, &writer),
            SUCCESS);
  CacheFileRef reader = FileIO::create_ref(writer, false);
  EXPECT_FALSE(FileIO::try_reacquire_mutable(&reader));
  EXPECT_FALSE(reader.is_mutable_ref);
  unref(&writer);
  runtime_.take_events();

  ASSERT_TRUE(FileIO::try_reacquire_mutable(&reader));
  EXPECT_TRUE(reader.is_mutable_ref);
  EXPECT_EQ(reader.cache_file->mutable_ref_count.load(), 1);
  std::vector<FakeRuntime::Event> events = runtime_.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(CacheFileChangeEvent::is_valid(events[0].bytes.data(), events[0].bytes.size()));
  const auto* event = reinterpret_cast<const CacheFileChangeEvent*>(events[0].bytes.data());
  EXPECT_EQ(event->mutable_ref_count, 1);
  const BitField* bits = event->chunk_states.get();
  ASSERT_EQ(bits->count, 3u);
  EXPECT_TRUE((*bits)[0] && (*bits)[1] && (*bits)[2]);
  unref(&reader);
  runtime_.take_events();
}

}  // namespace
