#include "drive_store.h"

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "abstract/base/allocator.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/objects_only_delegate.h"
#include "common/logging.h"
#include "http_server.h"
#include "signing.h"

namespace test_server {
namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("test_server");

constexpr const char kObjectsDir[] = "/objects";
constexpr const char kHeadFile[] = "/head";

using IdSet = std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;

std::string id_hex(const ObjectIdV1& id) { return hex_lower(id.bytes, sizeof id.bytes); }

bool id_from_hex(std::string_view text, ObjectIdV1* out) {
  std::string bytes;
  if (text.size() != 2 * sizeof out->bytes || !hex_decode(text, &bytes)) return false;
  std::memcpy(out->bytes, bytes.data(), sizeof out->bytes);
  return true;
}

// The ids an object refers to: a tree's entries, a commit's root and parent.
std::vector<ObjectIdV1> children_of(const Object* object) {
  std::vector<ObjectIdV1> children;
  if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries.get()) {
      children.push_back(entry.second);
    }
  } else if (Object::type_of(object) == Object::TYPE_COMMIT) {
    const auto* commit = static_cast<const ObjectCommit*>(object);
    if (!ObjectIdV1::equal(commit->root, OBJECT_NONE)) children.push_back(commit->root);
    if (!ObjectIdV1::equal(commit->parent, OBJECT_NONE)) children.push_back(commit->parent);
  }
  return children;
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

}  // namespace

ObjectRecord::ObjectRecord(const Object* object) : size_(Object::size_of(object)) {
  words_.resize((size_ + 3) / 4);
  std::memcpy(words_.data(), object, size_);
}

struct DriveStore::Drive {
  std::string dir;
  ObjectIdV1 head = OBJECT_NONE;
  std::map<ObjectIdV1, ObjectRecordPtr, ObjectIdV1::Compare> objects;
  // For each id, the stored objects that refer to it (what head comparison
  // walks to find a commit's children).
  std::map<ObjectIdV1, std::vector<ObjectIdV1>, ObjectIdV1::Compare> referrers;
  // Objects whose whole closure is known to be stored.
  IdSet complete;

  void insert(const ObjectIdV1& id, ObjectRecordPtr record) {
    for (const ObjectIdV1& child : children_of(record->get())) referrers[child].push_back(id);
    objects.emplace(id, std::move(record));
  }
  const Object* find(const ObjectIdV1& id) const {
    auto found = objects.find(id);
    return found == objects.end() ? nullptr : found->second->get();
  }
  // Stores the record in memory and on disk; false when the disk refuses.
  bool store(const ObjectIdV1& id, const Object* object) {
    if (objects.count(id) != 0) return true;
    if (!write_file_atomically(dir + kObjectsDir + "/" + id_hex(id), object, Object::size_of(object))) return false;
    insert(id, std::make_shared<ObjectRecord>(object));
    return true;
  }
  bool write_head(const ObjectIdV1& id) {
    std::string text = id_hex(id) + "\n";
    if (!write_file_atomically(dir + kHeadFile, text.data(), text.size())) return false;
    head = id;
    return true;
  }
};

namespace {

// The model's view of one drive, for head comparison: objects and their
// referrers. Nothing else is asked by the comparison; the rest answers
// "none".
class DriveDelegate final : public ObjectsOnlyDelegate {
 public:
  explicit DriveDelegate(const DriveStore::Drive& drive) : drive_(drive) {}

  const Object* object(const ObjectIdV1& id) const override { return drive_.find(id); }
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override {
    auto found = drive_.referrers.find(id);
    if (found == drive_.referrers.end() || found->second.empty()) return {};
    Array<const ObjectIdV1*> refs = allocator->alloc_array<const ObjectIdV1*>(found->second.size());
    for (size_t i = 0; i < found->second.size(); ++i) refs[i] = &found->second[i];
    return refs;
  }

 private:
  const DriveStore::Drive& drive_;
};

// Whether every object under id is stored; marks the walked ones complete
// only when all are.
bool closure_is_stored(DriveStore::Drive* drive, const ObjectIdV1& id) {
  std::vector<ObjectIdV1> stack{id};
  IdSet visited;
  while (!stack.empty()) {
    ObjectIdV1 next = stack.back();
    stack.pop_back();
    if (drive->complete.count(next) != 0 || !visited.insert(next).second) continue;
    const Object* object = drive->find(next);
    if (object == nullptr) return false;
    for (const ObjectIdV1& child : children_of(object)) stack.push_back(child);
  }
  drive->complete.insert(visited.begin(), visited.end());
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
  loaded->dir = dir;
  while (!head_text.empty() && (head_text.back() == '\n' || head_text.back() == '\r')) head_text.pop_back();
  if (!id_from_hex(head_text, &loaded->head)) {
    logger->error("{}: the head file does not hold an id", drive);
    return nullptr;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + kObjectsDir, ec)) {
    ObjectIdV1 id;
    std::string bytes;
    if (!id_from_hex(entry.path().filename().string(), &id) || !read_whole_file(entry.path().string(), &bytes)) {
      continue;
    }
    std::vector<uint32_t> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const auto* object = reinterpret_cast<const Object*>(words.data());
    ConstArray<unsigned char> buffer{bytes.size(), reinterpret_cast<const unsigned char*>(words.data())};
    if (!Object::is_valid(object, buffer) ||
        !ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(object)), id)) {
      logger->error("{}: skipping damaged object {}", drive, entry.path().filename().string());
      continue;
    }
    loaded->insert(id, std::make_shared<ObjectRecord>(object));
  }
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
  created->dir = drive_dir(drive);
  std::error_code ec;
  std::filesystem::create_directories(created->dir + kObjectsDir, ec);
  if (ec) {
    *error = "cannot create " + created->dir + ": " + ec.message();
    return false;
  }

  Allocator allocator;
  ObjectBuilder tree(&allocator, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(now_ms);
  Object* root = tree.finish();
  ObjectIdV1 root_id = ObjectIdV1::from_hash(Object::compute_hash(root));

  ObjectBuilder commit(&allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(now_ms);
  ConstArray<char> author = str(kInitialCommitAuthor);
  commit.set_commit_authors(ConstArray<ConstArray<char>>{1, &author});
  commit.set_commit_root(root_id);
  Object* initial = commit.finish();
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
  auto record = found->objects.find(id);
  return record == found->objects.end() ? nullptr : record->second;
}

bool DriveStore::put_object(const std::string& drive, const ObjectIdV1& claimed_id, const Object* object) {
  ObjectIdV1 computed = ObjectIdV1::from_hash(Object::compute_hash(object));
  if (!ObjectIdV1::equal(computed, claimed_id)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  // Stored under the computed id: its bytes past the first 20 are the true ones.
  return found != nullptr && found->store(computed, object);
}

SetHeadResult DriveStore::set_head(const std::string& drive, const ObjectIdV1& new_head) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr) return SetHeadResult::UNKNOWN_DRIVE;
  const Object* commit = found->find(new_head);
  if (commit == nullptr) return SetHeadResult::MISSING_OBJECTS;
  if (Object::type_of(commit) != Object::TYPE_COMMIT) return SetHeadResult::NOT_A_COMMIT;
  if (!closure_is_stored(found, new_head)) return SetHeadResult::MISSING_OBJECTS;
  if (ObjectIdV1::equal(found->head, new_head)) return SetHeadResult::OK;

  DriveDelegate delegate(*found);
  Allocator allocator;
  ObjectIdV1 base = OBJECT_NONE;
  if (compare_heads(delegate, found->head, new_head, &base) != ModelResult::SUCCESS) {
    return SetHeadResult::NOT_DESCENDANT;
  }
  CompareHeadsResult comparison{};
  ObjectIdV1 rewritten = OBJECT_NONE;
  if (interpret_compare_heads_result_commit_replacement(&allocator, delegate, found->head, new_head, base,
                                                        &comparison, &rewritten) != ModelResult::SUCCESS) {
    return SetHeadResult::NOT_DESCENDANT;
  }
  // The current head is behind the new one: a fast-forward, or a legal
  // rewrite of the head commit followed by further commits.
  if (comparison.type != CompareHeadsResult::TYPE_FIRST_BEHIND) return SetHeadResult::NOT_DESCENDANT;
  if (!found->write_head(new_head)) return SetHeadResult::STORE_FAILED;
  return SetHeadResult::OK;
}

bool DriveStore::collect_commits(const std::string& drive, const ObjectIdV1& head,
                                 const std::vector<ObjectIdV1>& haves,
                                 ObjectList* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* found = find_locked(drive);
  if (found == nullptr || found->objects.count(head) == 0) return false;
  IdSet have_set(haves.begin(), haves.end());
  ObjectIdV1 next = head;
  while (!ObjectIdV1::equal(next, OBJECT_NONE) && have_set.count(next) == 0) {
    auto record = found->objects.find(next);
    if (record == found->objects.end() || Object::type_of(record->second->get()) != Object::TYPE_COMMIT) break;
    out->emplace_back(record->first, record->second);
    next = static_cast<const ObjectCommit*>(record->second->get())->parent;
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
    if (found->objects.count(want) == 0) missing->push_back(want);
  }
  if (!missing->empty()) return false;

  // The content of a commit is its root tree; its history is not followed.
  auto content_children = [](const Object* object) {
    if (Object::type_of(object) != Object::TYPE_COMMIT) return children_of(object);
    return std::vector<ObjectIdV1>{static_cast<const ObjectCommit*>(object)->root};
  };
  IdSet have_reach;
  std::vector<ObjectIdV1> stack(haves.begin(), haves.end());
  while (!stack.empty()) {
    ObjectIdV1 next = stack.back();
    stack.pop_back();
    if (!have_reach.insert(next).second) continue;
    if (const Object* object = found->find(next)) {
      for (const ObjectIdV1& child : content_children(object)) stack.push_back(child);
    }
  }

  IdSet visited;
  std::deque<ObjectIdV1> queue(wants.begin(), wants.end());
  while (!queue.empty()) {
    ObjectIdV1 next = queue.front();
    queue.pop_front();
    if (have_reach.count(next) != 0 || !visited.insert(next).second) continue;
    auto record = found->objects.find(next);
    if (record == found->objects.end()) continue;
    out->emplace_back(record->first, record->second);
    for (const ObjectIdV1& child : content_children(record->second->get())) queue.push_back(child);
  }
  return true;
}

}  // namespace test_server
