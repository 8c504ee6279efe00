#include "drive_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/objects_only_delegate.h"
#include "common/logging.h"
#include "http_server.h"
#include "signing.h"
#include "subdrive_view.h"
#include "server_common.h"

namespace test_server {
namespace {

constexpr const char kPackFile[] = "/objects.pack";
// The former layout: one file per object, named by its id.
constexpr const char kLegacyObjectsDir[] = "/objects";
constexpr const char kHeadFile[] = "/head";
// Objects are copied into memory blocks of this size (larger ones get a
// block of their own), made of whole huge pages.
constexpr size_t kArenaBlockBytes = 8 * 1024 * 1024;
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
// Checking a pushed object's id means hashing it (a tree hashes every
// entry), which dominates a push: a batch is hashed on several threads.
constexpr size_t kMaxHashThreads = 4;
// Fewer objects per thread than this are hashed on fewer threads.
constexpr size_t kMinObjectsPerHashThread = 32;
// Objects a hashing thread takes at a time.
constexpr size_t kHashClaim = 16;
// Sub-drive views kept in memory per drive.
constexpr size_t kMaxSubdriveViews = 64;
// Address space each drive maps its pack into. Pushed objects are read
// where their records lie in the pack (the page cache already holds them,
// written a moment before), so that storing them neither copies them a
// second time nor zeroes fresh memory for the copy; objects past the
// reservation are copied into memory as before.
constexpr size_t kPackMapBytes = size_t{64} << 30;

using IdSet = std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;

std::string id_hex(const ObjectIdV1& id) { return hex_lower(id.bytes, sizeof id.bytes); }

bool id_from_hex(std::string_view text, ObjectIdV1* out) {
  std::string bytes;
  if (text.size() != 2 * sizeof out->bytes || !hex_decode(text, &bytes)) return false;
  std::memcpy(out->bytes, bytes.data(), sizeof out->bytes);
  return true;
}

// Calls visit with each id an object refers to: a tree's entries, a
// commit's root and parent.
template <typename Visit>
void for_each_child(const Object* object, Visit&& visit) {
  if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries.get()) visit(entry.second);
  } else if (Object::type_of(object) == Object::TYPE_COMMIT) {
    const auto* commit = static_cast<const ObjectCommit*>(object);
    if (!ObjectIdV1::equal(commit->root, OBJECT_NONE)) visit(commit->root);
    if (!ObjectIdV1::equal(commit->parent, OBJECT_NONE)) visit(commit->parent);
  }
}

// Like for_each_child, but the content of a commit is its root tree alone:
// its history is not followed.
template <typename Visit>
void for_each_content_child(const Object* object, Visit&& visit) {
  if (Object::type_of(object) == Object::TYPE_COMMIT) {
    visit(static_cast<const ObjectCommit*>(object)->root);
    return;
  }
  for_each_child(object, visit);
}

// Writes bytes to path through a temporary file, so that a reader never
// sees half a file.
bool write_file_atomically(const std::string& path, const void* data, size_t size) {
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

bool read_whole_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

// Whether size bytes at object (8-byte aligned) are a valid object whose
// hash is id.
bool object_is_sound(const Object* object, size_t size, const ObjectIdV1& id) {
  ConstArray<unsigned char> buffer{size, reinterpret_cast<const unsigned char*>(object)};
  return Object::is_valid(object, buffer) &&
         ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(object)), id);
}

// Append-only memory for object records, 8-byte aligned. What it holds
// never moves and lives as long as the arena.
class ObjectArena {
 public:
  ObjectArena() = default;
  ObjectArena(const ObjectArena&) = delete;
  ObjectArena& operator=(const ObjectArena&) = delete;

  // A copy of size bytes at data.
  Object* copy(const void* data, size_t size) {
    size_t words = (size + 7) / 8;
    if (words > free_words_) {
      // Whole huge pages, asked for as such: a drive's objects are copied
      // in at hundreds of megabytes, and small pages make every first
      // touch a fault.
      size_t bytes = (std::max(words * 8, kArenaBlockBytes) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
      void* block = std::aligned_alloc(kHugePageBytes, bytes);
      if (block == nullptr) std::abort();
#ifdef MADV_HUGEPAGE
      madvise(block, bytes, MADV_HUGEPAGE);
#endif
      blocks_.emplace_back(static_cast<uint64_t*>(block));
      next_ = blocks_.back().get();
      free_words_ = bytes / 8;
    }
    uint64_t* at = next_;
    next_ += words;
    free_words_ -= words;
    std::memcpy(at, data, size);
    return reinterpret_cast<Object*>(at);
  }

 private:
  struct Free {
    void operator()(uint64_t* block) const { std::free(block); }
  };
  std::vector<std::unique_ptr<uint64_t[], Free>> blocks_;
  uint64_t* next_ = nullptr;
  size_t free_words_ = 0;
};

// Calls work(i) for every i below count, spread over up to
// kMaxHashThreads threads when count is large enough to pay for them.
template <typename Work>
void run_parallel(size_t count, Work&& work) {
  size_t threads = std::min<size_t>({kMaxHashThreads, std::max(1u, std::thread::hardware_concurrency()),
                                     count / kMinObjectsPerHashThread});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t start; (start = next.fetch_add(kHashClaim)) < count;) {
      for (size_t i = start; i < std::min(count, start + kHashClaim); ++i) work(i);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  drain();
  for (std::thread& helper : helpers) helper.join();
}

// Writes all of data at offset; false when the disk refuses.
bool write_all_at(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

}  // namespace

ObjectRecord::ObjectRecord(const Object* object) : size_(Object::size_of(object)) {
  words_.resize((size_ + 3) / 4);
  std::memcpy(words_.data(), object, size_);
}

namespace {

// The objects of a drive by id: an open-addressing table over one array,
// so that a lookup touches one or two neighbouring entries and storing an
// object allocates nothing (the walks of a pull look up every object).
// Entries move when the table grows: pointers to them hold only until the
// next insert.
class ObjectIndex {
 public:
  struct Entry {
    ObjectIdV1 id;
    const Object* object;  // null in an empty slot
    uint32_t size;
    uint32_t walk;         // the last walk that visited the object
    bool complete;         // everything under the object is stored
  };

  Entry* find(const ObjectIdV1& id) {
    if (slots_.empty()) return nullptr;
    for (size_t at = start_of(id);; at = (at + 1) & mask()) {
      Entry& entry = slots_[at];
      if (entry.object == nullptr) return nullptr;
      if (ObjectIdV1::equal(entry.id, id)) return &entry;
    }
  }
  const Entry* find(const ObjectIdV1& id) const { return const_cast<ObjectIndex*>(this)->find(id); }

  // REQUIRES: id is not in the index.
  void insert(const ObjectIdV1& id, const Object* object, uint32_t size) {
    if ((count_ + 1) * kMaxLoadDivisor > slots_.size()) grow();
    place({id, object, size, 0, false});
    ++count_;
  }

  // Calls visit(entry) for every object.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (Entry& entry : slots_) {
      if (entry.object != nullptr) visit(entry);
    }
  }

 private:
  // The table is grown to keep at most 1 / kMaxLoadDivisor of it in use.
  static constexpr size_t kMaxLoadDivisor = 2;
  static constexpr size_t kInitialSlots = 1024;

  size_t mask() const { return slots_.size() - 1; }
  size_t start_of(const ObjectIdV1& id) const { return ObjectIdV1::HashCmp()(id) & mask(); }
  void place(const Entry& entry) {
    size_t at = start_of(entry.id);
    while (slots_[at].object != nullptr) at = (at + 1) & mask();
    slots_[at] = entry;
  }
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? kInitialSlots : old.size() * 2, Entry{{}, nullptr, 0, 0, false});
    for (const Entry& entry : old) {
      if (entry.object != nullptr) place(entry);
    }
  }

  std::vector<Entry> slots_;  // a power of two long
  size_t count_ = 0;
};

}  // namespace

struct DriveStore::Drive {
  std::string name;
  std::string dir;
  ObjectIdV1 head = OBJECT_NONE;
  ObjectArena arena;
  ObjectIndex objects;
  uint32_t walks = 0;  // the walks that marked objects so far
  // For each commit, the stored commits whose parent it is (what head
  // comparison walks to find a commit's children; only commits name a
  // commit).
  std::unordered_map<ObjectIdV1, std::vector<ObjectIdV1>, ObjectIdV1::HashCmp, ObjectIdV1::Equal> children;

  // Sub-drive views by their path set's record bytes.
  std::map<std::string, std::unique_ptr<SubdriveView>> views;

  int pack_fd = -1;
  uint64_t pack_size = 0;  // the whole records on disk
  std::string pending;     // records not yet written to the pack
  // The pack, mapped read-only over kPackMapBytes (null when the mapping
  // failed); bytes past the file's end are never read.
  const char* pack_map = nullptr;
  // Objects staged by stage() and not yet settled: their index entries
  // point at the caller's bytes until settle() moves them.
  struct Unsettled {
    ObjectIdV1 id;
    uint64_t offset;  // of the object's bytes in the pack
  };
  std::vector<Unsettled> unsettled;

  Drive() = default;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  ~Drive() {
    if (pack_fd < 0) return;
    if (!flush()) logger->error("{}: {} bytes of objects could not be written", name, pending.size());
    if (pack_map != nullptr) munmap(const_cast<char*>(pack_map), kPackMapBytes);
    close(pack_fd);
  }

  // Copies the record into memory and indexes it.
  void insert(const ObjectIdV1& id, const Object* object, uint32_t size) {
    const Object* copy = arena.copy(object, size);
    objects.insert(id, copy, size);
    note_commit_parent(id, copy);
  }
  void note_commit_parent(const ObjectIdV1& id, const Object* object) {
    if (Object::type_of(object) == Object::TYPE_COMMIT) {
      const ObjectIdV1& parent = static_cast<const ObjectCommit*>(object)->parent;
      if (!ObjectIdV1::equal(parent, OBJECT_NONE)) children[parent].push_back(id);
    }
  }
  const Object* find(const ObjectIdV1& id) const {
    const ObjectIndex::Entry* found = objects.find(id);
    return found == nullptr ? nullptr : found->object;
  }

  // Stores the record in memory and queues it for the pack; false when the
  // disk refuses.
  bool store(const ObjectIdV1& id, const Object* object) {
    if (objects.find(id) != nullptr) return true;
    uint32_t size = Object::size_of(object);
    PackRecordHeader header{kPackRecordMagic, size, id};
    pending.append(reinterpret_cast<const char*>(&header), sizeof header);
    pending.append(reinterpret_cast<const char*>(object), size);
    insert(id, object, size);
    return pending.size() < kPackFlushBytes || flush();
  }

  // Like store, for a batch: the object is queued for the pack and indexed
  // at once, but its bytes are only borrowed from the caller until
  // settle(), which must run before they go away.
  void stage(const ObjectIdV1& id, const Object* object) {
    if (objects.find(id) != nullptr) return;
    uint32_t size = Object::size_of(object);
    // Zeros up to an 8-byte boundary first, so that the object's bytes
    // can be read in place.
    pending.append((kPackRecordAlignment - (pack_size + pending.size()) % kPackRecordAlignment) % kPackRecordAlignment,
                   '\0');
    PackRecordHeader header{kPackRecordMagic, size, id};
    pending.append(reinterpret_cast<const char*>(&header), sizeof header);
    unsettled.push_back({id, pack_size + pending.size()});
    pending.append(reinterpret_cast<const char*>(object), size);
    objects.insert(id, object, size);
    note_commit_parent(id, object);
  }

  // Writes what stage() queued to the pack and points the staged objects
  // at their records there. An object the mapping cannot serve (the pack
  // refused the write, the mapping is missing or too small, the record is
  // misaligned) is copied into memory instead. False when the pack refused
  // the write: the records then stay queued, as with store.
  bool settle() {
    if (unsettled.empty()) return true;
    bool written = flush();
    for (const Unsettled& staged : unsettled) {
      ObjectIndex::Entry* entry = objects.find(staged.id);
      if (written && pack_map != nullptr && staged.offset + entry->size <= kPackMapBytes &&
          staged.offset % alignof(Object) == 0) {
        entry->object = reinterpret_cast<const Object*>(pack_map + staged.offset);
      } else {
        entry->object = arena.copy(entry->object, entry->size);
      }
    }
    unsettled.clear();
    return written;
  }

  // Writes the queued records to the pack. On failure nothing of them
  // stays on disk and they remain queued.
  bool flush() {
    if (pending.empty()) return true;
    if (!write_all_at(pack_fd, pending.data(), pending.size(), pack_size)) {
      if (ftruncate(pack_fd, static_cast<off_t>(pack_size)) != 0) {
        logger->error("{}: cannot cut the pack back after a failed write", name);
      }
      return false;
    }
    pack_size += pending.size();
    pending.clear();
    return true;
  }

  // A number for a new walk, no object marked with it yet.
  uint32_t start_walk() {
    if (++walks == 0) {
      objects.for_each([](ObjectIndex::Entry& entry) { entry.walk = 0; });
      walks = 1;
    }
    return walks;
  }

  bool write_head(const ObjectIdV1& id) {
    if (!flush()) return false;
    std::string text = id_hex(id) + "\n";
    if (!write_file_atomically(dir + kHeadFile, text.data(), text.size())) return false;
    head = id;
    return true;
  }

  // Opens the pack (creating it) and loads its records. False when it
  // cannot be opened or read.
  bool open_pack() {
    std::string path = dir + kPackFile;
    pack_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pack_fd < 0) return false;
    struct stat status;
    if (fstat(pack_fd, &status) != 0) return false;
    uint64_t file_size = static_cast<uint64_t>(status.st_size);
    void* reserved = mmap(nullptr, kPackMapBytes, PROT_READ, MAP_SHARED, pack_fd, 0);
    if (reserved != MAP_FAILED) pack_map = static_cast<const char*>(reserved);
    if (file_size == 0) return true;
    // Records are read, and kept where they lie, through the reservation
    // when it covers the file; else through a mapping of their own.
    bool in_place = pack_map != nullptr && file_size <= kPackMapBytes;
    void* mapped = in_place ? reserved : mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, pack_fd, 0);
    if (mapped == MAP_FAILED) return false;
    const char* bytes = static_cast<const char*>(mapped);
    uint64_t at = 0;
    while (at < file_size) {
      PackRecordHeader header;
      // Zeros before a record align it (a header never begins with one).
      uint64_t record_at = at;
      if (bytes[at] == 0) {
        record_at = std::min<uint64_t>(file_size, (at + kPackRecordAlignment - 1) / kPackRecordAlignment * kPackRecordAlignment);
        if (std::any_of(bytes + at, bytes + record_at, [](char c) { return c != 0; })) break;
      }
      if (file_size - record_at < sizeof header) break;
      std::memcpy(&header, bytes + record_at, sizeof header);
      if (header.magic != kPackRecordMagic || file_size - record_at - sizeof header < header.size) break;
      const char* data = bytes + record_at + sizeof header;
      at = record_at + sizeof header + header.size;
      if (objects.find(header.id) != nullptr) continue;
      bool kept_in_place = in_place && (at - header.size) % alignof(Object) == 0;
      const Object* object =
          kept_in_place ? reinterpret_cast<const Object*>(data) : arena.copy(data, header.size);
      if (!object_is_sound(object, header.size, header.id)) {
        logger->error("{}: skipping damaged object {}", name, id_hex(header.id));
        continue;
      }
      objects.insert(header.id, object, header.size);
      note_commit_parent(header.id, object);
    }
    if (!in_place) munmap(mapped, file_size);
    pack_size = at;
    if (at < file_size) {
      // What a crash left half written; appends go where it began.
      logger->warn("{}: cutting {} bytes of a torn record off the pack", name, file_size - at);
      if (ftruncate(pack_fd, static_cast<off_t>(at)) != 0) return false;
    }
    return true;
  }

  // Loads the objects of the former one-file-per-object layout.
  void load_legacy_objects() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir + kLegacyObjectsDir, ec)) {
      ObjectIdV1 id;
      std::string bytes;
      if (!id_from_hex(entry.path().filename().string(), &id) || objects.find(id) != nullptr ||
          !read_whole_file(entry.path().string(), &bytes)) {
        continue;
      }
      const Object* copy = arena.copy(bytes.data(), bytes.size());
      if (!object_is_sound(copy, bytes.size(), id)) {
        logger->error("{}: skipping damaged object {}", name, entry.path().filename().string());
        continue;
      }
      insert(id, copy, static_cast<uint32_t>(bytes.size()));
    }
  }
};

namespace {

// The model's view of one drive, for head comparison: objects and the
// children of commits. Nothing else is asked by the comparison; the rest
// answers "none".
class DriveDelegate final : public ObjectsOnlyDelegate {
 public:
  explicit DriveDelegate(const DriveStore::Drive& drive) : drive_(drive) {}

  const Object* object(const ObjectIdV1& id) const override { return drive_.find(id); }
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override {
    auto found = drive_.children.find(id);
    if (found == drive_.children.end() || found->second.empty()) return {};
    Array<const ObjectIdV1*> refs = allocator->alloc_array<const ObjectIdV1*>(found->second.size());
    for (size_t i = 0; i < found->second.size(); ++i) refs[i] = &found->second[i];
    return refs;
  }

 private:
  const DriveStore::Drive& drive_;
};

// The same view, which also stores what the model builds (the splices of
// sub-drive views).
class WritableDriveDelegate final : public ObjectsOnlyDelegate {
 public:
  explicit WritableDriveDelegate(DriveStore::Drive& drive) : drive_(drive), reader_(drive) {}

  const Object* object(const ObjectIdV1& id) const override { return drive_.find(id); }
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override {
    return reader_.object_refs(allocator, id);
  }
  bool put_object(const ObjectIdV1& id, const Object* object) override { return drive_.store(id, object); }

 private:
  DriveStore::Drive& drive_;
  DriveDelegate reader_;
};

// The drive's view of the path set, made on first use. Tokens may name
// any paths, so the views kept are bounded: past the bound they are all
// dropped (a view is rebuilt from the history when next used).
SubdriveView* view_of(DriveStore::Drive* drive, const SubdriveSpec* spec) {
  std::string key(reinterpret_cast<const char*>(spec), SubdriveSpec::size_of(spec));
  if (drive->views.size() >= kMaxSubdriveViews && drive->views.count(key) == 0) drive->views.clear();
  std::unique_ptr<SubdriveView>& view = drive->views[key];
  if (!view) view = std::make_unique<SubdriveView>(spec);
  return view.get();
}

// Whether every object under id is stored; marks the walked ones complete
// only when all are.
bool closure_is_stored(DriveStore::Drive* drive, const ObjectIdV1& id) {
  // Walked objects are marked complete at once (which also keeps the walk
  // from visiting them twice) and unmarked again when one is missing.
  // Nothing is inserted meanwhile, so the entries stay where they are.
  std::vector<ObjectIndex::Entry*> marked;
  std::vector<ObjectIdV1> stack{id};
  while (!stack.empty()) {
    ObjectIdV1 next = stack.back();
    stack.pop_back();
    ObjectIndex::Entry* entry = drive->objects.find(next);
    if (entry == nullptr) {
      for (ObjectIndex::Entry* walked : marked) walked->complete = false;
      return false;
    }
    if (entry->complete) continue;
    entry->complete = true;
    marked.push_back(entry);
    for_each_child(entry->object, [&](const ObjectIdV1& child) { stack.push_back(child); });
  }
  return true;
}

}  // namespace

DriveStore::DriveStore(std::string root) : root_(std::move(root)) {}
DriveStore::~DriveStore() = default;

std::string DriveStore::drive_dir(const std::string& drive) const {
  // The same directory as the blob store's for the drive.
  return root_ + "/drives/d-" + percent_encode(drive, false);
}

DriveStore::Drive* DriveStore::find_locked(const std::string& drive) {
  auto found = drives_.find(drive);
  if (found != drives_.end()) return found->second.get();
  std::string dir = drive_dir(drive);
  std::string head_text;
  if (!read_whole_file(dir + kHeadFile, &head_text)) return nullptr;
  auto loaded = std::make_unique<Drive>();
  loaded->name = drive;
  loaded->dir = dir;
  while (!head_text.empty() && (head_text.back() == '\n' || head_text.back() == '\r')) head_text.pop_back();
  if (!id_from_hex(head_text, &loaded->head)) {
    logger->error("{}: the head file does not hold an id", drive);
    return nullptr;
  }
  if (!loaded->open_pack()) {
    logger->error("{}: cannot read {}{}: {}", drive, dir, kPackFile, std::strerror(errno));
    return nullptr;
  }
  loaded->load_legacy_objects();
  Drive* raw = loaded.get();
  drives_.emplace(drive, std::move(loaded));
  return raw;
}

bool DriveStore::has_drive(const std::string& drive) {
  std::lock_guard<std::mutex> lock(mutex_);
  return find_locked(drive) != nullptr;
}

bool DriveStore::ensure_drive(const std::string& drive, int64_t now_ms, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (find_locked(drive) != nullptr) return true;
  auto created = std::make_unique<Drive>();
  created->name = drive;
  created->dir = drive_dir(drive);
  std::error_code ec;
  std::filesystem::create_directories(created->dir, ec);
  if (ec) {
    *error = "cannot create " + created->dir + ": " + ec.message();
    return false;
  }
  // A pack left without a head file (a crash while the drive was made)
  // is read like any other.
  if (!created->open_pack()) {
    *error = "cannot open " + created->dir + kPackFile + ": " + std::strerror(errno);
    return false;
  }

  Allocator allocator;
  ObjectBuilder tree(&allocator, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(now_ms);
  Object* root = tree.finish();
  // An empty folder and a commit of one author: far below any limit.
  VEMRAFS_ASSERT(root != nullptr);
  ObjectIdV1 root_id = ObjectIdV1::from_hash(Object::compute_hash(root));

  ObjectBuilder commit(&allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(now_ms);
  ConstArray<char> author = str(kInitialCommitAuthor);
  commit.set_commit_authors(ConstArray<ConstArray<char>>{1, &author});
  commit.set_commit_root(root_id);
  Object* initial = commit.finish();
  VEMRAFS_ASSERT(initial != nullptr);
  ObjectIdV1 initial_id = ObjectIdV1::from_hash(Object::compute_hash(initial));

  if (!created->store(root_id, root) || !created->store(initial_id, initial) || !created->write_head(initial_id)) {
    *error = "cannot write the initial commit of " + drive;
    return false;
  }
  logger->info("{}: created with initial commit {}", drive, id_hex(initial_id));
  drives_.emplace(drive, std::move(created));
  return true;
}

ObjectIdV1 DriveStore::head(const std::string& drive) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  return found == nullptr ? OBJECT_NONE : found->head;
}

ObjectRecordPtr DriveStore::object(const std::string& drive, const ObjectIdV1& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) return nullptr;
  const Object* object = found->find(id);
  return object == nullptr ? nullptr : std::make_shared<ObjectRecord>(object);
}

bool DriveStore::put_object(const std::string& drive, const ObjectIdV1& claimed_id, const Object* object) {
  std::vector<size_t> refused;
  put_objects(drive, {{claimed_id, object}}, &refused);
  return refused.empty();
}

void DriveStore::put_objects(const std::string& drive, const std::vector<IncomingObject>& objects,
                             std::vector<size_t>* refused) {
  std::vector<ObjectIdV1> computed(objects.size());
  run_parallel(objects.size(), [&](size_t i) {
    computed[i] = ObjectIdV1::from_hash(Object::compute_hash(objects[i].object));
  });
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  std::vector<size_t> staged;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Stored under the computed id: its bytes past the first 20 are the true ones.
    if (found == nullptr || !ObjectIdV1::equal(computed[i], objects[i].claimed_id)) {
      refused->push_back(i);
      continue;
    }
    found->stage(computed[i], objects[i].object);
    staged.push_back(i);
  }
  if (found != nullptr && !found->settle()) {
    // Kept in memory, but not yet on disk: refused, as a single store is.
    refused->insert(refused->end(), staged.begin(), staged.end());
    std::sort(refused->begin(), refused->end());
  }
}

namespace {

// Whether new_head may follow the drive's head (see the file comment).
// REQUIRES: new_head is a stored commit.
bool moves_forward(DriveStore::Drive* drive, const ObjectIdV1& new_head) {
  DriveDelegate delegate(*drive);
  Allocator allocator;
  ObjectIdV1 base = OBJECT_NONE;
  if (compare_heads(delegate, drive->head, new_head, &base) != ModelResult::SUCCESS) return false;
  CompareHeadsResult comparison{};
  ObjectIdV1 rewritten = OBJECT_NONE;
  if (interpret_compare_heads_result_commit_replacement(&allocator, delegate, drive->head, new_head, base,
                                                        &comparison, &rewritten) != ModelResult::SUCCESS) {
    return false;
  }
  // The current head is behind the new one: a fast-forward, or a legal
  // rewrite of the head commit followed by further commits.
  return comparison.type == CompareHeadsResult::TYPE_FIRST_BEHIND;
}

// The checks of a pushed head: a stored commit with everything under it.
SetHeadResult check_pushed_head(DriveStore::Drive* drive, const ObjectIdV1& new_head) {
  const Object* commit = drive->find(new_head);
  if (commit == nullptr) return SetHeadResult::MISSING_OBJECTS;
  if (Object::type_of(commit) != Object::TYPE_COMMIT) return SetHeadResult::NOT_A_COMMIT;
  if (!closure_is_stored(drive, new_head)) return SetHeadResult::MISSING_OBJECTS;
  return SetHeadResult::OK;
}

}  // namespace

SetHeadResult DriveStore::set_head(const std::string& drive, const ObjectIdV1& new_head) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) return SetHeadResult::UNKNOWN_DRIVE;
  SetHeadResult checked = check_pushed_head(found, new_head);
  if (checked != SetHeadResult::OK) return checked;
  if (ObjectIdV1::equal(found->head, new_head)) return SetHeadResult::OK;
  if (!moves_forward(found, new_head)) return SetHeadResult::NOT_DESCENDANT;
  if (!found->write_head(new_head)) return SetHeadResult::STORE_FAILED;
  return SetHeadResult::OK;
}

bool DriveStore::subdrive_head(const std::string& drive, const SubdriveSpec* spec, ObjectIdV1* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) return false;
  WritableDriveDelegate delegate(*found);
  ModelResult result = view_of(found, spec)->cut(delegate, found->head, out);
  if (result == ModelResult::SUCCESS) return true;
  logger->error("{}: the head cannot be cut to a sub-drive's paths: {}", drive, model_result_to_string(result));
  return false;
}

bool DriveStore::subdrive_shows(const std::string& drive, const SubdriveSpec* spec, const ObjectIdV1& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  return found != nullptr && view_of(found, spec)->shows(id);
}

SetHeadResult DriveStore::set_subdrive_head(const std::string& drive, const SubdriveSpec* spec,
                                            const ObjectIdV1& new_head, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) return SetHeadResult::UNKNOWN_DRIVE;
  SetHeadResult checked = check_pushed_head(found, new_head);
  if (checked != SetHeadResult::OK) return checked;
  WritableDriveDelegate delegate(*found);
  SubdriveView* view = view_of(found, spec);
  ObjectIdV1 view_head = OBJECT_NONE;
  if (view->cut(delegate, found->head, &view_head) == ModelResult::SUCCESS && ObjectIdV1::equal(view_head, new_head)) {
    return SetHeadResult::OK;
  }
  ObjectIdV1 master_head = OBJECT_NONE;
  switch (view->carry_up(delegate, found->head, new_head, &master_head, why)) {
    case SubdriveView::PushResult::OK: break;
    case SubdriveView::PushResult::NOT_DESCENDANT: return SetHeadResult::NOT_DESCENDANT;
    case SubdriveView::PushResult::OUTSIDE_PATHS: return SetHeadResult::OUTSIDE_PATHS;
    case SubdriveView::PushResult::FAILED: return SetHeadResult::INVALID_OBJECTS;
  }
  if (!moves_forward(found, master_head)) {
    *why = "the drive's head cannot follow";
    return SetHeadResult::NOT_DESCENDANT;
  }
  if (!found->write_head(master_head)) return SetHeadResult::STORE_FAILED;
  return SetHeadResult::OK;
}

bool DriveStore::collect_commits(const std::string& drive, const ObjectIdV1& head,
                                 const std::vector<ObjectIdV1>& haves,
                                 ObjectList* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr || found->objects.find(head) == nullptr) return false;
  IdSet have_set(haves.begin(), haves.end());
  ObjectIdV1 next = head;
  while (!ObjectIdV1::equal(next, OBJECT_NONE) && have_set.count(next) == 0) {
    const ObjectIndex::Entry* entry = found->objects.find(next);
    if (entry == nullptr || Object::type_of(entry->object) != Object::TYPE_COMMIT) break;
    out->push_back({entry->id, entry->object, entry->size});
    next = static_cast<const ObjectCommit*>(entry->object)->parent;
  }
  return true;
}

bool DriveStore::collect_objects(const std::string& drive, const std::vector<ObjectIdV1>& wants,
                                 const std::vector<ObjectIdV1>& haves,
                                 ObjectList* out,
                                 std::vector<ObjectIdV1>* missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) {
    *missing = wants;
    return false;
  }
  for (const ObjectIdV1& want : wants) {
    if (found->objects.find(want) == nullptr) missing->push_back(want);
  }
  if (!missing->empty()) return false;

  // Everything reachable from the haves is marked first; the walk from
  // the wants then stops at anything marked, which also keeps each object
  // to one appearance.
  uint32_t walk = found->start_walk();
  std::vector<ObjectIdV1> stack(haves.begin(), haves.end());
  while (!stack.empty()) {
    ObjectIdV1 next = stack.back();
    stack.pop_back();
    ObjectIndex::Entry* entry = found->objects.find(next);
    if (entry == nullptr || entry->walk == walk) continue;
    entry->walk = walk;
    for_each_content_child(entry->object, [&](const ObjectIdV1& child) { stack.push_back(child); });
  }

  // Breadth first: a vector read from the front.
  std::vector<ObjectIdV1> queue(wants.begin(), wants.end());
  for (size_t index = 0; index < queue.size(); ++index) {
    ObjectIndex::Entry* entry = found->objects.find(queue[index]);
    if (entry == nullptr || entry->walk == walk) continue;
    entry->walk = walk;
    out->push_back({entry->id, entry->object, entry->size});
    for_each_content_child(entry->object, [&](const ObjectIdV1& child) { queue.push_back(child); });
  }
  return true;
}

}  // namespace test_server
