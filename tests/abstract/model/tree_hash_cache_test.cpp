#include "abstract/model/tree_hash_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "abstract/base/allocator.h"

namespace {

// A folder as a map from name to id (the id's first bytes from a seed).
using Folder = std::map<std::string, ObjectIdV1>;

ObjectIdV1 id_of(uint32_t seed) {
  ObjectIdV1 id{};
  std::memcpy(id.bytes, &seed, sizeof(seed));
  // Bytes past the identity enter the folder's hash too.
  id.bytes[ObjectIdV1::SIZE - 1] = uint8_t(seed * 7 + 1);
  return id;
}

// The folder as a tree object, as stores hold it.
const ObjectTree* build(Allocator* allocator, const Folder& folder, int64_t time = 0) {
  ObjectBuilder builder(allocator, Object::TYPE_TREE_NODE, false);
  builder.set_time_created(time);
  std::vector<ObjectBuilder::EntryInput> entries;
  for (const auto& [name, id] : folder) entries.push_back({str(name), id});
  builder.set_directory_entries({entries.size(), entries.data()});
  return static_cast<const ObjectTree*>(builder.finish());
}

ObjectIdV1 cold_id(const ObjectTree* tree) { return ObjectIdV1::from_hash(Object::compute_hash(tree)); }

// Names by bucket, found by trying names in turn: pairs that share a
// bucket, and names in the first and last buckets.
struct Names {
  std::string shared_a, shared_b, shared_c;  // three names of one bucket
  std::string first_bucket, last_bucket;
  std::vector<std::string> plain;

  Names() {
    std::unordered_map<uint16_t, std::vector<std::string>> by_bucket;
    for (int i = 0; first_bucket.empty() || last_bucket.empty() || shared_c.empty(); ++i) {
      std::string name = "n" + std::to_string(i);
      uint16_t bucket = ObjectTree::entry_bucket_index(str(name));
      if (bucket == 0 && first_bucket.empty()) first_bucket = name;
      if (bucket == 0xFFFF && last_bucket.empty()) last_bucket = name;
      std::vector<std::string>& same = by_bucket[bucket];
      same.push_back(name);
      if (same.size() == 3 && shared_c.empty()) {
        shared_a = same[0];
        shared_b = same[1];
        shared_c = same[2];
      }
    }
    for (int i = 0; i < 120; ++i) plain.push_back("file-" + std::to_string(i) + ".dat");
  }
};

const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// 120 files, two names sharing a bucket, and names in the first and last
// buckets.
Folder base_folder() {
  Folder folder;
  uint32_t seed = 1;
  for (const std::string& name : names().plain) folder[name] = id_of(seed++);
  folder[names().shared_a] = id_of(seed++);
  folder[names().shared_b] = id_of(seed++);
  folder[names().first_bucket] = id_of(seed++);
  folder[names().last_bucket] = id_of(seed++);
  return folder;
}

// An edit: changes the folder and returns the names it touched.
struct Edit {
  const char* what;
  std::function<std::vector<std::string>(Folder*)> apply;
};

std::vector<Edit> edits() {
  const Names& n = names();
  return {
      {"one id changes", [](Folder* f) { (*f)["file-7.dat"] = id_of(1000); return std::vector<std::string>{"file-7.dat"}; }},
      {"id changes in a shared bucket",
       [&n](Folder* f) { (*f)[n.shared_b] = id_of(1001); return std::vector<std::string>{n.shared_b}; }},
      {"entry added to an empty bucket",
       [](Folder* f) { (*f)["added.txt"] = id_of(1002); return std::vector<std::string>{"added.txt"}; }},
      {"entry added to an occupied bucket",
       [&n](Folder* f) { (*f)[n.shared_c] = id_of(1003); return std::vector<std::string>{n.shared_c}; }},
      {"only entry of a bucket removed",
       [](Folder* f) { f->erase("file-3.dat"); return std::vector<std::string>{"file-3.dat"}; }},
      {"one of two entries of a bucket removed",
       [&n](Folder* f) { f->erase(n.shared_a); return std::vector<std::string>{n.shared_a}; }},
      {"rename",
       [](Folder* f) {
         ObjectIdV1 id = (*f)["file-9.dat"];
         f->erase("file-9.dat");
         (*f)["renamed.dat"] = id;
         return std::vector<std::string>{"file-9.dat", "renamed.dat"};
       }},
      {"first and last buckets change",
       [&n](Folder* f) {
         (*f)[n.first_bucket] = id_of(1004);
         f->erase(n.last_bucket);
         return std::vector<std::string>{n.first_bucket, n.last_bucket};
       }},
      {"half the entries change",
       [](Folder* f) {
         std::vector<std::string> touched;
         for (int i = 0; i < 120; i += 2) {
           std::string name = "file-" + std::to_string(i) + ".dat";
           (*f)[name] = id_of(2000 + uint32_t(i));
           touched.push_back(name);
         }
         return touched;
       }},
      {"grows tenfold",
       [](Folder* f) {
         std::vector<std::string> touched;
         for (int i = 0; i < 1100; ++i) {
           std::string name = "more-" + std::to_string(i);
           (*f)[name] = id_of(3000 + uint32_t(i));
           touched.push_back(name);
         }
         return touched;
       }},
      {"shrinks to one entry",
       [](Folder* f) {
         std::vector<std::string> touched;
         for (auto it = f->begin(); it != f->end();) {
           if (it->first == "file-50.dat") {
             ++it;
             continue;
           }
           touched.push_back(it->first);
           it = f->erase(it);
         }
         return touched;
       }},
      {"every entry removed",
       [](Folder* f) {
         std::vector<std::string> touched;
         for (const auto& entry : *f) touched.push_back(entry.first);
         f->clear();
         return touched;
       }},
      {"nothing changes", [](Folder*) { return std::vector<std::string>{}; }},
  };
}

std::vector<ConstArray<char>> views(const std::vector<std::string>& names) {
  std::vector<ConstArray<char>> out;
  for (const std::string& name : names) out.push_back(str(name));
  return out;
}

// Each edit over the same folder, whose nodes the cache keeps: the id from
// the kept nodes must be the one a whole hashing gives, and the edited
// folder must be kept in turn.
TEST(TreeHashCache, EditsGiveTheIdsOfAWholeHashing) {
  for (const Edit& edit : edits()) {
    SCOPED_TRACE(edit.what);
    Allocator allocator;
    TreeHashCache cache(64u << 20);
    Folder folder = base_folder();
    const ObjectTree* before = build(&allocator, folder);
    ObjectIdV1 before_id = cache.tree_id(before, OBJECT_NONE, {});
    ASSERT_TRUE(ObjectIdV1::equal(before_id, cold_id(before)));

    std::vector<std::string> touched = edit.apply(&folder);
    std::vector<ConstArray<char>> changed = views(touched);
    const ObjectTree* after = build(&allocator, folder, /*time=*/5);
    ObjectIdV1 after_id = cache.tree_id(after, before_id, {changed.size(), changed.data()});
    EXPECT_TRUE(ObjectIdV1::equal(after_id, cold_id(after)));
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.folder_count(), ObjectIdV1::equal(after_id, before_id) ? 1u : 2u);
  }
}

// The edits one after the other, each from the nodes the previous one
// left, so that errors in nodes carried over would add up.
TEST(TreeHashCache, ChainedEditsStayEqualToAWholeHashing) {
  Allocator allocator;
  TreeHashCache cache(64u << 20);
  Folder folder = base_folder();
  ObjectIdV1 id = cache.tree_id(build(&allocator, folder), OBJECT_NONE, {});
  int step = 0;
  for (const Edit& edit : edits()) {
    SCOPED_TRACE(edit.what);
    std::vector<std::string> touched = edit.apply(&folder);
    std::vector<ConstArray<char>> changed = views(touched);
    const ObjectTree* after = build(&allocator, folder, ++step);
    id = cache.tree_id(after, id, {changed.size(), changed.data()});
    ASSERT_TRUE(ObjectIdV1::equal(id, cold_id(after)));
  }
  EXPECT_EQ(cache.misses(), 0u);
}

// Whole hashings of folders from empty to nearly every bucket occupied,
// and an attribute on the folder.
TEST(TreeHashCache, WholeHashingsMatchTheObjectHash) {
  for (int size : {0, 1, 2, 100, 5000, 60000}) {
    SCOPED_TRACE(size);
    // Grows the record in place: the builder extends it name by name.
    VirtualAllocator allocator;
    ASSERT_TRUE(VirtualAllocator::init(&allocator, 1ull << 30));
    TreeHashCache cache(256u << 20);
    Folder folder;
    for (int i = 0; i < size; ++i) folder["e" + std::to_string(i)] = id_of(uint32_t(i));
    const ObjectTree* tree = build(&allocator, folder, 77);
    EXPECT_TRUE(ObjectIdV1::equal(cache.tree_id(tree, OBJECT_NONE, {}), cold_id(tree)));
    // And once more from its own kept nodes, one entry changed.
    if (size > 0) {
      ObjectIdV1 id = cache.tree_id(tree, OBJECT_NONE, {});
      folder["e0"] = id_of(999999);
      const ObjectTree* changed = build(&allocator, folder, 77);
      ConstArray<char> name = str("e0");
      EXPECT_TRUE(ObjectIdV1::equal(cache.tree_id(changed, id, {1, &name}), cold_id(changed)));
    }
    VirtualAllocator::destroy(&allocator);
  }

  Allocator allocator;
  TreeHashCache cache(1u << 20);
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, true);
  std::vector<ObjectBuilder::XAttrInput> xattrs = {{str("user.a"), {3, reinterpret_cast<const unsigned char*>("abc")}},
                                                   {str("user.b"), {}}};
  builder.set_xattrs({xattrs.size(), xattrs.data()});
  std::vector<ObjectBuilder::EntryInput> entries = {{str("x"), id_of(1)}, {str("y"), id_of(2)}};
  builder.set_directory_entries({entries.size(), entries.data()});
  const auto* tree = static_cast<const ObjectTree*>(builder.finish());
  EXPECT_TRUE(ObjectIdV1::equal(cache.tree_id(tree, OBJECT_NONE, {}), cold_id(tree)));
}

// The kept nodes never exceed the capacity: the least recently used
// folders go first, and a folder larger than the whole capacity is not
// kept at all.
TEST(TreeHashCache, MemoryStaysWithinItsBound) {
  constexpr uint64_t CAPACITY = 64u << 10;
  Allocator allocator;
  TreeHashCache cache(CAPACITY);
  std::vector<ObjectIdV1> ids;
  for (uint32_t f = 0; f < 40; ++f) {
    Folder folder;
    for (uint32_t i = 0; i < 100; ++i) folder["file-" + std::to_string(i)] = id_of(f * 1000 + i);
    ids.push_back(cache.tree_id(build(&allocator, folder), OBJECT_NONE, {}));
    EXPECT_LE(cache.memory_bytes(), CAPACITY);
  }
  EXPECT_GT(cache.folder_count(), 1u);
  EXPECT_LT(cache.folder_count(), 40u);

  // The newest folder is still kept, the oldest is not.
  Folder newest;
  for (uint32_t i = 0; i < 100; ++i) newest["file-" + std::to_string(i)] = id_of(39 * 1000 + i);
  uint64_t hits = cache.hits();
  cache.tree_id(build(&allocator, newest), ids.back(), {});
  EXPECT_EQ(cache.hits(), hits + 1);
  uint64_t misses = cache.misses();
  cache.tree_id(build(&allocator, newest), ids.front(), {});
  EXPECT_EQ(cache.misses(), misses + 1);

  TreeHashCache tiny(1024);
  Folder big;
  for (uint32_t i = 0; i < 100; ++i) big["file-" + std::to_string(i)] = id_of(i);
  const ObjectTree* tree = build(&allocator, big);
  EXPECT_TRUE(ObjectIdV1::equal(tiny.tree_id(tree, OBJECT_NONE, {}), cold_id(tree)));
  EXPECT_EQ(tiny.folder_count(), 0u);
  EXPECT_EQ(tiny.memory_bytes(), 0u);
}

// One cache shared by threads that hash folders at once, some of them the
// same folders, under a bound small enough that they evict each other's:
// every id must still be a whole hashing's.
TEST(TreeHashCacheThreads, SharedCacheGivesWholeHashingIds) {
  constexpr int THREADS = 4;
  constexpr int STEPS = 30;
  TreeHashCache cache(96u << 10);
  std::vector<int> wrong(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      Allocator allocator;
      Folder folder;
      // Threads 0 and 1 edit the same folder the same way.
      uint32_t base = uint32_t(t / 2) * 100000;
      for (uint32_t i = 0; i < 100; ++i) folder["file-" + std::to_string(i)] = id_of(base + i);
      ObjectIdV1 id = cache.tree_id(build(&allocator, folder), OBJECT_NONE, {});
      for (int step = 0; step < STEPS; ++step) {
        std::string name = "file-" + std::to_string(step * 7 % 100);
        folder[name] = id_of(base + 1000 + uint32_t(step));
        ConstArray<char> changed = str(name);
        const ObjectTree* tree = build(&allocator, folder);
        id = cache.tree_id(tree, id, {1, &changed});
        if (!ObjectIdV1::equal(id, cold_id(tree))) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_LE(cache.memory_bytes(), 96u << 10);
}

}  // namespace
