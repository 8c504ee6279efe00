// The synthetic drive the model and database benchmarks share: 100,000
// files (10 top folders of 100 sub-folders of 100 files), every node with a
// "dev.vemrafs.uuid" of its own, and a second version of it with 1,000
// changes spread over all sub-folders (a quarter each: new content,
// deletion, rename in place, move to a sub-folder of another top folder)
// plus 250 new files.
//
// The objects of both versions are built once, in memory, and can be stored
// through any model delegate; a drive database in the run's scratch
// directory holds them for the benchmarks that read through the database.
//
// Thread safety: built once per process, then read only.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/model/objects_only_delegate.h"
#include "abstract/types/object.h"
#include "abstract/types/unique_id.h"
#include "bench_support.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/migration.h"

namespace synthetic_drive {

constexpr int TOP_FOLDERS = 10;
constexpr int SUB_FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
constexpr int FOLDERS = TOP_FOLDERS * SUB_FOLDERS;  // sub-folders, the leaves' parents
constexpr int FILES = FOLDERS * FILES_PER_FOLDER;
// One change in every sub-folder; the kind cycles through the four.
constexpr int CHANGES = FOLDERS;
constexpr int NEW_FILES = 250;
// A moved file lands this many sub-folders further on: another top folder.
constexpr int MOVE_DISTANCE = FOLDERS / 2;
constexpr int64_t TIME_BASE = 1700000000000;

enum ChangeKind { CONTENT = 0, DELETE = 1, RENAME = 2, MOVE = 3 };

struct FileNode {
  std::string name;
  uint32_t uuid_seed;
  uint32_t content_seed;
  int64_t time_created;
};

// One version of the drive: the files of each sub-folder, index t * 100 + s.
struct Version {
  std::vector<std::vector<FileNode>> folders;
};

inline std::string top_folder_name(int t) { return "folder-" + std::to_string(t); }
inline std::string sub_folder_name(int s) { return "folder-" + std::to_string(s); }
inline std::string file_name(int g) { return "file-" + std::to_string(g) + ".dat"; }

// The changed file of sub-folder f, spread over the file positions.
inline int changed_file_index(int f) { return (f * 37) % FILES_PER_FOLDER; }

inline Version make_base() {
  Version v;
  v.folders.resize(FOLDERS);
  for (int f = 0; f < FOLDERS; ++f) {
    for (int i = 0; i < FILES_PER_FOLDER; ++i) {
      uint32_t g = uint32_t(f * FILES_PER_FOLDER + i);
      v.folders[f].push_back({file_name(int(g)), g, g, TIME_BASE + g});
    }
  }
  return v;
}

inline Version make_changed(const Version& base) {
  Version v = base;
  std::vector<FileNode> moved(FOLDERS);
  std::vector<bool> has_moved(FOLDERS, false);
  for (int f = 0; f < CHANGES; ++f) {
    std::vector<FileNode>& files = v.folders[f];
    int i = changed_file_index(f);
    FileNode& node = files[i];
    switch (f % 4) {
      case CONTENT:
        node.content_seed += FILES;
        break;
      case DELETE:
        files.erase(files.begin() + i);
        break;
      case RENAME:
        node.name = "renamed-" + std::to_string(node.uuid_seed) + ".dat";
        break;
      case MOVE: {
        int to = (f + MOVE_DISTANCE) % FOLDERS;
        moved[to] = node;
        has_moved[to] = true;
        files.erase(files.begin() + i);
        break;
      }
    }
  }
  for (int f = 0; f < FOLDERS; ++f) {
    if (has_moved[f]) v.folders[f].push_back(moved[f]);
  }
  for (int n = 0; n < NEW_FILES; ++n) {
    uint32_t seed = uint32_t(2 * FILES + n);
    v.folders[(n * 4 + 2) % FOLDERS].push_back({"new-" + std::to_string(n) + ".dat", seed, seed, TIME_BASE + seed});
  }
  return v;
}

inline UniqueId uuid_of(uint32_t seed) {
  UniqueId id{};
  std::memcpy(id.bytes, "synthetic", 9);
  std::memcpy(id.bytes + 12, &seed, sizeof(seed));
  return id;
}

inline BlobId blob_of(uint32_t seed) {
  Hash hash{};
  std::memcpy(&hash, &seed, sizeof(seed));
  hash.bytes[31] = 0x5a;
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, 4096 + seed % 65536, hash);
}

// Folder uuids: distinct from every file's.
constexpr uint32_t FOLDER_UUID_BASE = 0x40000000;
constexpr uint32_t ROOT_UUID = 0x7fffffff;

// Every object of a version, children before parents; the root is last.
struct Objects {
  std::vector<ObjectIdV1> ids;
  std::vector<std::vector<uint8_t>> records;
  ObjectIdV1 root;
  // The ids of the files, per sub-folder, as in the version.
  std::vector<std::vector<ObjectIdV1>> file_ids;
};

class ObjectsBuilder {
 public:
  explicit ObjectsBuilder(Objects* out) : out_(out) {}

  ObjectIdV1 add(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(object);
    out_->ids.push_back(id);
    out_->records.emplace_back(bytes, bytes + Object::size_of(object));
    return id;
  }

  ObjectIdV1 file(const FileNode& node) {
    Allocator a;
    ObjectBuilder builder(&a, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(node.time_created);
    set_uuid(builder, node.uuid_seed);
    builder.set_file_blob(blob_of(node.content_seed));
    return add(builder.finish());
  }

  ObjectIdV1 tree(uint32_t uuid_seed, std::vector<ObjectBuilder::EntryInput>& entries) {
    Allocator a;
    ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(TIME_BASE);
    set_uuid(builder, uuid_seed);
    builder.set_directory_entries({entries.size(), entries.data()});
    return add(builder.finish());
  }

 private:
  static void set_uuid(ObjectBuilder& builder, uint32_t seed) {
    UniqueId uuid = uuid_of(seed);
    ConstArray<char> name = str(Object::XATTR_DEV_VEMRAFS_UUID);
    ObjectBuilder::XAttrInput xattr{name, {sizeof(uuid.bytes), uuid.bytes}};
    builder.set_xattrs({1, &xattr});
  }

  Objects* out_;
};

inline Objects build_objects(const Version& v) {
  Objects objects;
  ObjectsBuilder builder(&objects);
  objects.file_ids.resize(FOLDERS);
  std::vector<std::string> names;
  std::vector<ObjectBuilder::EntryInput> top_entries;
  std::vector<std::string> top_names;
  top_names.reserve(TOP_FOLDERS);
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    std::vector<ObjectBuilder::EntryInput> sub_entries;
    std::vector<std::string> sub_names;
    sub_names.reserve(SUB_FOLDERS);
    for (int s = 0; s < SUB_FOLDERS; ++s) {
      int f = t * SUB_FOLDERS + s;
      std::vector<ObjectBuilder::EntryInput> file_entries;
      for (const FileNode& node : v.folders[f]) {
        ObjectIdV1 id = builder.file(node);
        objects.file_ids[f].push_back(id);
        file_entries.push_back({str(node.name), id});
      }
      sub_names.push_back(sub_folder_name(s));
      sub_entries.push_back({str(sub_names.back()), builder.tree(FOLDER_UUID_BASE + 1 + f, file_entries)});
    }
    top_names.push_back(top_folder_name(t));
    top_entries.push_back({str(top_names.back()), builder.tree(FOLDER_UUID_BASE + FOLDERS + 1 + t, sub_entries)});
  }
  objects.root = builder.tree(ROOT_UUID, top_entries);
  return objects;
}

inline void store_objects(IModelDelegate& delegate, const Objects& objects) {
  for (size_t i = 0; i < objects.ids.size(); ++i) {
    if (!delegate.put_object(objects.ids[i], reinterpret_cast<const Object*>(objects.records[i].data()))) {
      std::fprintf(stderr, "storing a synthetic object failed\n");
      std::abort();
    }
  }
}

using ObjectMap = std::unordered_map<ObjectIdV1, std::vector<uint8_t>, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;

// Objects in memory; what a benchmark writes can be dropped between
// iterations (written), the stored drive stays.
class MemoryObjects final : public ObjectsOnlyDelegate {
 public:
  const Object* object(const ObjectIdV1& id) const override {
    auto it = written.find(id);
    if (it != written.end()) return reinterpret_cast<const Object*>(it->second.data());
    it = stored.find(id);
    return it == stored.end() ? nullptr : reinterpret_cast<const Object*>(it->second.data());
  }
  bool put_object(const ObjectIdV1& id, const Object* object) override {
    if (stored.count(id) != 0) return true;
    auto bytes = reinterpret_cast<const uint8_t*>(object);
    written[id].assign(bytes, bytes + Object::size_of(object));
    return true;
  }
  // Stores object as part of the drive that stays; returns its id.
  ObjectIdV1 store(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    auto bytes = reinterpret_cast<const uint8_t*>(object);
    stored[id].assign(bytes, bytes + Object::size_of(object));
    return id;
  }
  void keep_written() {
    for (auto& [id, bytes] : written) stored.emplace(id, std::move(bytes));
    written.clear();
  }

  ObjectMap stored;
  ObjectMap written;
};

// A migration registry with only a version to stamp a new database with.
inline const MigrationRegistry& bench_registry() {
  static MigrationRegistry registry = [] {
    MigrationRegistry r;
    r.define("v0.4.7", "v0.4.8", "benchmark database",
             [](DriveDB*, GenericDB::Txn<DriveDB>, std::shared_ptr<spdlog::logger>&) { return true; });
    return r;
  }();
  return registry;
}

// The databases this run made; removed when the process ends, since each
// holds a copy of the drive and runs would otherwise fill the disk.
inline std::vector<std::string>& databases_of_run() {
  static auto* paths = new std::vector<std::string>();
  return *paths;
}

inline void remove_at_exit(const std::string& path) {
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& p : databases_of_run()) std::filesystem::remove_all(p, ignored);
    });
    return true;
  }();
  (void)registered;
  databases_of_run().push_back(path);
}

// A new, empty drive database in the scratch directory under name.
inline DriveDB* open_bench_database(const std::string& name) {
  std::string path = bench_scratch_directory() + "/" + name;
  remove_at_exit(path);
  auto* db = new DriveDB{};
  GenericDB::OpenResult result =
      DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, db,
                    bench_registry());
  if (result != GenericDB::SUCCESS) {
    std::fprintf(stderr, "cannot create the benchmark database at %s\n", path.c_str());
    std::abort();
  }
  return db;
}

// Closes a database open_bench_database made under name and removes its
// files.
inline void close_bench_database(DriveDB* db, const std::string& name) {
  GenericDB::close(db);
  delete db;
  std::error_code ignored;
  std::filesystem::remove_all(bench_scratch_directory() + "/" + name, ignored);
}

// Both versions, their objects in memory and in a drive database.
struct Drive {
  Version base;
  Version changed;
  Objects base_objects;
  Objects changed_objects;
  MemoryObjects memory;
  DriveDB* db = nullptr;

  Drive() {
    base = make_base();
    changed = make_changed(base);
    base_objects = build_objects(base);
    changed_objects = build_objects(changed);
    store_objects(memory, base_objects);
    store_objects(memory, changed_objects);
    memory.keep_written();
    db = open_bench_database("synthetic-drive");
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      store_objects(delegate, base_objects);
      store_objects(delegate, changed_objects);
    }
    if (!DriveDB::txn_commit(&txn)) std::abort();
  }

  // Built on first use and kept for the run.
  static Drive& get() {
    static Drive* drive = new Drive();
    return *drive;
  }
};

// The drive's shape beside every table of a program that uses it.
inline const bool shape_stated = bench_add_size("synthetic drive", [] {
  return std::to_string(TOP_FOLDERS) + " x " + std::to_string(SUB_FOLDERS) + " folders x " +
         std::to_string(FILES_PER_FOLDER) + " files (" + std::to_string(FILES) + "), second version " +
         std::to_string(CHANGES) + " changes + " + std::to_string(NEW_FILES) + " new files";
});

// Bytes of heap in use now (allocators keep what they took until reset, so
// with them still alive this is the peak of their use).
inline uint64_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

}  // namespace synthetic_drive
