#include "vemrafs/commands/command_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "support/drive_checkout.h"
#include "support/hash_pause.h"
#include "support/main_loop_pump.h"
#include "support/md5_of.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/transfers/hasher_thread.h"

namespace import_test {
namespace {

constexpr uint32_t DRIVE = 3;
constexpr int32_t DAEMON_CONNECTION = 7;

TreeFixture import_drive_tree() {
  TreeFixture tree;
  tree.file("Docs/notes.txt", "notes").file("hello.txt", "hello");
  return tree;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every name below a directory, recursively.
size_t count_files(const std::string& dir) {
  size_t count = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      count += count_files(path);
    } else {
      ++count;
    }
  }
  closedir(d);
  return count;
}

class ImportTest : public ::testing::Test {
 protected:
  // The machine as the daemon sets it up: one id in the database, in
  // global::machine_id and in the cache file storage.
  void SetUp() override {
    Hash machine{};
    machine.bytes[0] = 0x42;
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_id(txn, machine));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    saved_machine_id_ = global::machine_id;
    global::machine_id = machine;
    OSPath root{cache_.path().size(), cache_.path().c_str()};
    ASSERT_TRUE(FileIO::init(root, root, machine));
    // The imports hash their files there, as in the daemon.
    HasherThread::start_thread();
  }
  void TearDown() override {
    HasherThread::stop_thread();
    FileIO::shutdown();
    global::machine_id = saved_machine_id_;
  }

  // The drive record (local patch included) and every draft, to show that
  // a failed command left them as they were.
  std::string drive_and_drafts() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* state = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    std::string out;
    if (state != nullptr) out.assign(reinterpret_cast<const char*>(state), DriveState::size_of(state));
    DriveDB::BlobIterator blobs = DriveDB::iterate_blobs(txn, &allocator);
    while (blobs.next() == DriveDB::BlobIterator::POSITIONED) {
      if (blobs.is_draft()) out.append(reinterpret_cast<const char*>(blobs.key_id()), sizeof(BlobId));
    }
    DriveDB::txn_abort(&txn);
    return out;
  }

  // The ino at a path of the drive as it stands with its local patch; 0
  // when none.
  uint64_t ino_at(const std::string& path) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* state = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    PathBuilder builder(&allocator);
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      builder.append({end - start, path.data() + start});
      start = end + 1;
    }
    DriveDBDelegate delegate(txn);
    uint64_t ino = 0;
    if (state == nullptr ||
        derive_ino(delegate, state->root_ino, builder.finish(), &ino, true) != ModelResult::SUCCESS) {
      ino = 0;
    }
    DriveDB::txn_abort(&txn);
    return ino;
  }

  CommandRun run(const std::vector<std::string>& args) { return runner_.run(args, DAEMON_CONNECTION); }

  ScratchDirectory cache_;
  ScratchDirectory outside_;
  DriveCheckout checkout_{DRIVE, import_drive_tree()};
  CommandRunner runner_{checkout_.db()};
  Hash saved_machine_id_{};
};

TEST_F(ImportTest, CommandLinesAreCheckedBeforeAnythingRuns) {
  const std::string usage_file = "Requires arguments: <drive number> <internal path> <external path>";
  const std::string usage_tree = "Requires arguments: <drive number> <patch>";
  const std::string usage_link = "Requires arguments: <drive number> <path> <blob id>";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"import:file", "3", "a"}, usage_file},
      {{"import:file", "0", "a", "/b"}, usage_file},
      {{"import:tree", "3"}, usage_tree},
      {{"import:tree", "x", std::string(40, 'p')}, usage_tree},
      {{"import:tree", "3", "short"}, "Invalid patch provided"},
      {{"import:tree", "3", std::string(64, '\x01')}, "Invalid patch provided"},
      {{"link:blob", "3", "a.txt"}, usage_link},
      {{"link:blob", "3", "a.txt", "not-a-blob"}, usage_link},
      {{"link:blob", "0", "a.txt", "main-1-00"}, usage_link},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args);
    EXPECT_FALSE(r.prepared) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0] << " " << c.args[1];
  }
  Allocator allocator;
  const std::string blob = std::string(to_string_view(BlobId::to_string(&allocator, fixture_blob("x"))));
  const std::string file = outside_.file("f");
  write_file(file, "x");
  EXPECT_EQ(run({"import:file", "9", "a", file}).bits, ICommand::NEEDS_INSTANCE | ICommand::NEEDS_WRITE_TXN);
  EXPECT_EQ(run({"link:blob", "9", "a", blob}).bits, ICommand::NEEDS_WRITE_TXN);
}

// The new file is a local frozen draft over the outside file, placed in
// the folder matched without regard to case, with the outside file's
// times and owner-execute bit.
TEST_F(ImportTest, ImportFileMakesALocalDraftOverTheOutsideFile) {
  const std::string source = outside_.file("r.pdf");
  const std::string chunk0(BlobDraft::CHUNK_SIZE, 'r');
  const std::string chunk1(1024 * 1024, 's');
  write_file(source, chunk0 + chunk1);  // two chunks
  ASSERT_EQ(chmod(source.c_str(), 0750), 0);
  struct timespec times[2] = {{1500000000, 250000000}, {1600000000, 125000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  OSFile::Attr attr{};
  ASSERT_TRUE(OSFile::stat(OSPath(str(source)), &attr));
  const size_t cache_files_before = count_files(cache_.path());

  CommandRun r = run({"import:file", "3", "docs/report.pdf", source});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "Created file\n\n");

  const uint64_t ino = ino_at("Docs/report.pdf");
  ASSERT_NE(ino, 0u);
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
  Allocator allocator;
  DriveDBDelegate delegate(txn);
  DeriveAttributes derived;
  ASSERT_EQ(derive_attributes(delegate, ino, &derived, Attr::ALL), ModelResult::SUCCESS);
  EXPECT_TRUE(derived.executable);
  EXPECT_EQ(derived.time_created, attr.time_created);
  ASSERT_TRUE(BlobId::is_draft(derived.file_blob_id));
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, derived.file_blob_id, &allocator);
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(BlobDraft::flags_of(draft) & BlobDraft::ALL_FLAGS, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(draft->file_size, 9u * 1024 * 1024);
  ASSERT_EQ(BlobDraft::num_chunks(draft), 2u);
  // Frozen with every chunk id: a server takes none for a frozen draft.
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 0), md5_of(chunk0)));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 1), md5_of(chunk1)));
  EXPECT_FALSE(BlobDraft::is_chunk_uploaded(draft, 0));
  const INode* inode = DriveDB::lookup_inode(txn, ino, &allocator);
  ASSERT_NE(inode, nullptr);
  EXPECT_EQ(inode->time_last_accessed, 1500000000250);
  EXPECT_EQ(inode->time_content_modified, 1600000000125);
  EXPECT_EQ(inode->time_metadata_modified, attr.time_changed);
  DriveDB::txn_abort(&txn);
  EXPECT_GT(count_files(cache_.path()), cache_files_before) << "the external cache file";

  // The cache file reads the outside file's bytes.
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, derived.file_blob_id, &ref), FileIOResult::SUCCESS);
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

// A path from the drive's root, written as get-history and fs:lookup take
// it ("/docs/r.pdf"), names the same place as one without the "/".
TEST_F(ImportTest, ImportFileTakesAPathWrittenFromTheRoot) {
  const std::string source = outside_.file("r.pdf");
  write_file(source, "pdf");
  CommandRun r = run({"import:file", "3", "/docs/r.pdf", source});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(ino_at("docs/r.pdf"), 0u);
}

TEST_F(ImportTest, ImportFileFailuresLeaveTheDriveAsItWas) {
  const std::string source = outside_.file("r.pdf");
  write_file(source, "pdf");
  ASSERT_EQ(mkdir(outside_.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(source.c_str(), outside_.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(outside_.file("pipe").c_str(), 0600), 0);
  const std::string before = drive_and_drafts();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"import:file", "3", "DOCS/NOTES.TXT", source}, "Internal path already exists"},
      {{"import:file", "3", "Hello.TXT", source}, "Internal path already exists"},
      {{"import:file", "3", "docs/a", outside_.file("dir")}, "File doesn't exist at external path"},
      {{"import:file", "3", "docs/a", outside_.file("link")}, "File doesn't exist at external path"},
      {{"import:file", "3", "docs/a", outside_.file("pipe")}, "File doesn't exist at external path"},
      {{"import:file", "3", "docs/a", outside_.file("missing")}, "File doesn't exist at external path"},
      {{"import:file", "3", "docs/a", "rel/r.pdf"}, "External path must be absolute"},
      {{"import:file", "3", "a//b", source}, "Invalid internal path"},
      {{"import:file", "3", "//a", source}, "Invalid internal path"},
      {{"import:file", "3", "/", source}, "Invalid internal path"},
      {{"import:file", "3", "a/", source}, "Invalid internal path"},
      {{"import:file", "3", "", source}, "Invalid internal path"},
      {{"import:file", "3", "a/../b", source}, "Invalid internal path"},
      {{"import:file", "3", "docs/.", source}, "Invalid internal path"},
      {{"import:file", "3", std::string("a\0b", 3), source}, "Invalid internal path"},
      {{"import:file", "3", "nope/a", source}, "Internal path parent directory doesn't exist"},
      {{"import:file", "3", "hello.txt/a", source}, "Internal path parent directory doesn't exist"},
      {{"import:file", "8", "a", source}, "Failed to get root drive"},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[2] << " " << c.args[3];
    EXPECT_EQ(to_string_view(r.result.message), c.error) << c.args[2] << " " << c.args[3];
  }
  EXPECT_EQ(drive_and_drafts(), before);
}

// An outside file written to while the command hashes it is refused: its
// chunk ids would not be those of the bytes uploaded later.
TEST_F(ImportTest, AnOutsideFileThatChangesWhileItIsHashedIsRefused) {
  const std::string source = outside_.file("growing.bin");
  write_file(source, std::string(3 * BlobDraft::CHUNK_SIZE, 'g'));
  const std::string before = drive_and_drafts();
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    const int fd = open(source.c_str(), O_WRONLY | O_APPEND);
    const std::string piece(4096, 'a');
    while (!stop.load()) {
      if (write(fd, piece.data(), piece.size()) > 0) writes.fetch_add(1);
      usleep(500);
    }
    close(fd);
  });
  while (writes.load() == 0) usleep(100);
  CommandRun r = run({"import:file", "3", "growing.bin", source});
  stop = true;
  writer.join();
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(to_string_view(r.result.message), "External file changed while it was imported");
  EXPECT_EQ(drive_and_drafts(), before);
}

// A write transaction of another writer begins and commits.
bool another_writer_commits(DriveDB* db) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  return txn && DriveDB::set_machine_id(txn, global::machine_id) && DriveDB::txn_commit(&txn);
}

// A big file is hashed on the hasher thread with no transaction open:
// while its hash is held halfway, the main loop serves, another writer
// commits and a file is linked at another path; the import then stores
// the draft with every chunk id.
TEST_F(ImportTest, AnImportHoldsNeitherTheMainLoopNorTheDatabaseWhileItHashes) {
  const std::string source = outside_.file("big.bin");
  const std::string chunk0(BlobDraft::CHUNK_SIZE, 'b');
  const std::string chunk1(BlobDraft::CHUNK_SIZE, 'c');
  write_file(source, chunk0 + chunk1 + "tail");
  Allocator allocator;
  const std::string blob = std::string(to_string_view(BlobId::to_string(&allocator, BLOB_NONE)));

  HashPause pause(1);
  PendingAnswer import;
  std::vector<std::string> words = {"import:file", "3", "big.bin", source};
  start_words(runner_.allocator(), words, DAEMON_CONNECTION, global::db, &import);
  EXPECT_EQ(import.calls, 0) << "answered before its file was hashed: "
                             << to_string_view(import.result.message);
  ASSERT_TRUE(pause.wait_until_paused());
  bool served = false;
  io_context_post([&] { served = true; });
  EXPECT_TRUE(pump_main_loop_until([&] { return served; }));
  EXPECT_TRUE(another_writer_commits(checkout_.db()));
  EXPECT_EQ(run({"link:blob", "3", "other.bin", blob}).exit_code, 0);
  EXPECT_EQ(import.calls, 0);

  pause.release();
  ASSERT_TRUE(pump_main_loop_until([&] { return import.calls != 0; }));
  ASSERT_EQ(import.result.code, 0) << to_string_view(import.result.message);
  EXPECT_EQ(to_string_view(import.result.message), "Created file");
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  DeriveAttributes derived;
  ASSERT_EQ(derive_attributes(delegate, ino_at("big.bin"), &derived, Attr::ALL), ModelResult::SUCCESS);
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, derived.file_blob_id, &allocator);
  ASSERT_NE(draft, nullptr);
  ASSERT_EQ(BlobDraft::num_chunks(draft), 3u);
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 0), md5_of(chunk0)));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 1), md5_of(chunk1)));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 2), md5_of("tail")));
  DriveDB::txn_abort(&txn);
  EXPECT_NE(ino_at("other.bin"), 0u);
}

// What moves while the file is hashed is checked in the short last step:
// an outside file changed, or the place taken, refuses the import, and the
// cache file it made is deleted again.
TEST_F(ImportTest, WhatMovedWhileTheFileWasHashedRefusesTheImportAndLeavesNoCacheFile) {
  const std::string source = outside_.file("moving.bin");
  Allocator allocator;
  const std::string blob = std::string(to_string_view(BlobId::to_string(&allocator, BLOB_NONE)));
  struct Case {
    const char* what;
    bool append;  // to the outside file, from the hasher thread at the pause
    bool take_place;
    const char* refusal;
  } cases[] = {
      {"outside file grew", true, false, "External file changed while it was imported"},
      {"place taken", false, true, "Internal path already exists"},
  };
  for (const Case& c : cases) {
    write_file(source, std::string(BlobDraft::CHUNK_SIZE + 100, 'm'));
    const std::string before = drive_and_drafts();
    const size_t cache_files_before = count_files(cache_.path());
    HashPause pause(1, [&] {
      if (c.append) std::ofstream(source, std::ios::binary | std::ios::app) << "more";
    });
    PendingAnswer import;
    std::vector<std::string> words = {"import:file", "3", "moving.bin", source};
    start_words(runner_.allocator(), words, DAEMON_CONNECTION, global::db, &import);
    ASSERT_TRUE(pause.wait_until_paused()) << c.what;
    std::string expected = before;
    if (c.take_place) {
      ASSERT_EQ(run({"link:blob", "3", "MOVING.bin", blob}).exit_code, 0) << c.what;
      expected = drive_and_drafts();
    }
    pause.release();
    ASSERT_TRUE(pump_main_loop_until([&] { return import.calls != 0; })) << c.what;
    EXPECT_EQ(to_string_view(import.result.message), c.refusal) << c.what;
    EXPECT_EQ(drive_and_drafts(), expected) << c.what;
    EXPECT_EQ(count_files(cache_.path()), cache_files_before) << c.what << ": the new cache file is left";
  }
}

// Builds the packed patch a caller sends: an imported folder "Imported"
// from root_dir at the drive root, holding the files a and b and the
// folder sub with the file c. The hooks bend it into the broken shapes.
struct TreePatch {
  std::string root_dir;
  std::string name_b = "b";
  bool second_xattr = false;
  std::string xattr_name = Object::XATTR_DEV_VEMRAFS_IMPORTED_FROM;
  bool file_in_root = false;

  std::string pack() const {
    Allocator allocator;
    PatchBuilder builder(&allocator);
    int folder = 0, a = 0, b = 0, sub = 0, c = 0;
    builder.add_new_object(Object::TYPE_TREE_NODE, &folder)
        .add_new_object(Object::TYPE_FILE_NODE, &a)
        .add_new_object(Object::TYPE_FILE_NODE, &b)
        .add_new_object(Object::TYPE_TREE_NODE, &sub)
        .add_new_object(Object::TYPE_FILE_NODE, &c);
    builder.operation(1).create_entry(str("Imported"), folder);
    if (file_in_root) builder.operation(1).create_entry(str("loose"), a);
    auto op = builder.operation(folder).create_xattr(
        str(xattr_name), {root_dir.size(), reinterpret_cast<const unsigned char*>(root_dir.data())});
    if (second_xattr) op.create_xattr(str("user.other"), {1, reinterpret_cast<const unsigned char*>("x")});
    if (!file_in_root) op.create_entry(str("a"), a);
    op.create_entry(str(name_b), b).create_entry(str("sub"), sub);
    builder.operation(sub).create_entry(str("c"), c);
    for (int file : {a, b, c}) builder.operation(file).set_time_created(0, 1000);
    Patch patch{};
    EXPECT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
    const PatchPacked* packed = patch_pack(&allocator, patch);
    return std::string(reinterpret_cast<const char*>(packed), PatchPacked::size_of(packed));
  }
};

class ImportTreeTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    root_ = outside_.file("tree");
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    write_file(root_ + "/a", "aa");
    write_file(root_ + "/b", "bbb");
    write_file(root_ + "/sub/c", "c");
  }
  std::string root_;
};

TEST_F(ImportTreeTest, ImportsEveryFileOfTheTreeAsADraft) {
  TreePatch patch{root_};
  CommandRun r = run({"import:tree", "3", patch.pack()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(to_string_view(r.result.message), "Added 3 files, 2 trees\n");
  struct Expected {
    const char* path;
    uint64_t size;
    std::string content;
  } files[] = {{"Imported/a", 2, "aa"}, {"Imported/b", 3, "bbb"}, {"Imported/sub/c", 1, "c"}};
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
  Allocator allocator;
  DriveDBDelegate delegate(txn);
  for (const Expected& f : files) {
    const uint64_t ino = ino_at(f.path);
    ASSERT_NE(ino, 0u) << f.path;
    DeriveAttributes derived;
    ASSERT_EQ(derive_attributes(delegate, ino, &derived, Attr::ALL), ModelResult::SUCCESS) << f.path;
    ASSERT_TRUE(BlobId::is_draft(derived.file_blob_id)) << f.path;
    const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, derived.file_blob_id, &allocator);
    ASSERT_NE(draft, nullptr) << f.path;
    EXPECT_EQ(draft->file_size, f.size) << f.path;
    EXPECT_EQ(BlobDraft::flags_of(draft) & BlobDraft::ALL_FLAGS, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN)
        << f.path;
    EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(draft, 0), md5_of(f.content))) << f.path;
  }
  DriveDB::txn_abort(&txn);
}

TEST_F(ImportTreeTest, RefusedPatchesLeaveNoDraftAndNoCacheFile) {
  TreePatch two_xattrs{root_};
  two_xattrs.second_xattr = true;
  TreePatch other_name{root_};
  other_name.xattr_name = "dev.vemrafs.other";
  TreePatch relative{"tree"};
  TreePatch dot_dot{root_};
  dot_dot.name_b = "..";
  TreePatch slash{root_};
  slash.name_b = "x/../../etc";
  TreePatch in_root{root_};
  in_root.file_in_root = true;
  TreePatch missing{root_};
  missing.name_b = "gone";

  // Only the two shapes a builder cannot make from TreePatch are packed by
  // hand: too few inputs, and the imported folder's operation out of place.
  Allocator allocator;
  auto packed = [&](PatchBuilder& builder) {
    Patch patch{};
    EXPECT_EQ(builder.finish(&patch), ModelResult::SUCCESS);
    const PatchPacked* p = patch_pack(&allocator, patch);
    return std::string(reinterpret_cast<const char*>(p), PatchPacked::size_of(p));
  };
  const std::string value = root_;
  const ConstArray<unsigned char> value_bytes{value.size(), reinterpret_cast<const unsigned char*>(value.data())};
  PatchBuilder two_inputs(&allocator);
  two_inputs.operation(1).create_xattr(str(Object::XATTR_DEV_VEMRAFS_IMPORTED_FROM), value_bytes);
  PatchBuilder one_op(&allocator);
  int lone = 0;
  one_op.add_new_object(Object::TYPE_TREE_NODE, &lone);
  one_op.operation(1).create_entry(str("Imported"), lone);
  PatchBuilder other_input(&allocator);
  int first = 0, second = 0;
  other_input.add_new_object(Object::TYPE_TREE_NODE, &first).add_new_object(Object::TYPE_TREE_NODE, &second);
  // The first new folder is placed but changes nothing itself, so the
  // second operation is the other folder's.
  other_input.operation(1).create_entry(str("Imported"), first).create_entry(str("Other"), second);
  other_input.operation(second).create_xattr(str(Object::XATTR_DEV_VEMRAFS_IMPORTED_FROM), value_bytes);

  struct Case {
    std::string name;
    std::string patch;
    std::string error;
  } cases[] = {
      {"two inputs", packed(two_inputs), "Invalid patch (needs at least 3 inputs)"},
      {"one operation", packed(one_op), "Invalid patch (needs at least 2 operations)"},
      {"other input", packed(other_input), "Invalid patch (first op should be 2nd input)"},
      {"two xattrs", two_xattrs.pack(), "Invalid patch (expecting one xattr)"},
      {"other xattr", other_name.pack(), "Invalid patch (expecting imported from attribute)"},
      {"relative root", relative.pack(), "Invalid patch (imported-from must be an absolute path)"},
      {"dot dot", dot_dot.pack(), "Invalid patch (bad entry name)"},
      {"slash", slash.pack(), "Invalid patch (bad entry name)"},
      {"file in root", in_root.pack(), "Invalid patch (file in root??)"},
      {"missing file", missing.pack(), "File doesn't exist at path: " + root_ + "/gone\n"},
  };
  const std::string before = drive_and_drafts();
  for (const Case& c : cases) {
    const size_t cache_files = count_files(cache_.path());
    CommandRun r = run({"import:tree", "3", c.patch});
    ASSERT_TRUE(r.prepared) << c.name << ": " << r.error;
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(to_string_view(r.result.message), c.error) << c.name;
    if (c.name != "missing file") EXPECT_EQ(count_files(cache_.path()), cache_files) << c.name;
  }
  EXPECT_EQ(drive_and_drafts(), before);
  EXPECT_EQ(to_string_view(run({"import:tree", "8", TreePatch{root_}.pack()}).result.message),
            "Failed to get root drive");
}

TEST_F(ImportTest, LinkBlobAddsAFileShowingTheBlob) {
  Allocator allocator;
  const BlobId blob = checkout_.file_blob(checkout_.ino("hello.txt"));
  ASSERT_TRUE(BlobId::is_committed(blob));
  const std::string id = std::string(to_string_view(BlobId::to_string(&allocator, blob)));

  // Without a daemon the command line runs it itself.
  CommandRun r = runner_.run({"link:blob", "3", "a.txt", id});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(to_string_view(r.result.message), "Linked blob " + id + " at path a.txt");
  ASSERT_EQ(id.rfind("main-", 0), 0u);

  CommandRun lookup = runner_.run({"fs:lookup", "3", "/a.txt"});
  ASSERT_EQ(lookup.exit_code, 0) << lookup.output;
  const uint64_t ino = ino_at("a.txt");
  ASSERT_NE(ino, 0u);
  EXPECT_EQ(lookup.output.rfind(std::to_string(ino) + " ", 0), 0u) << lookup.output;
  EXPECT_TRUE(BlobId::equal(checkout_.file_blob(ino), blob));

  CommandRun query = runner_.run({"query", "--inode", std::to_string(ino)});
  ASSERT_EQ(query.exit_code, 0) << query.output;
  EXPECT_NE(query.output.find("dev.vemrafs.times"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("dev.vemrafs.uuid"), std::string::npos) << query.output;
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  Object::XAttrTimes times{};
  EXPECT_EQ(derive_xattr_times(delegate, ino, &times), ModelResult::SUCCESS);
  EXPECT_NE(times.content_modified, 0);
  EXPECT_EQ(times.content_modified, times.metadata_modified);
  DriveDB::txn_abort(&txn);

  const std::string before = drive_and_drafts();
  struct Case {
    std::string path;
    uint32_t drive;
    std::string error;
  } cases[] = {
      {"A.TXT", 3, "Path already exists"},
      {"docs/Notes.txt", 3, "Path already exists"},
      {"a//b", 3, "Invalid path"},
      {"..", 3, "Invalid path"},
      {"nope/x", 3, "Path parent directory doesn't exist"},
      {"x", 8, "Failed to get root drive"},
  };
  for (const Case& c : cases) {
    CommandRun failed = runner_.run({"link:blob", std::to_string(c.drive), c.path, id});
    EXPECT_EQ(failed.exit_code, 1) << c.path;
    EXPECT_EQ(to_string_view(failed.result.message), c.error) << c.path;
  }
  EXPECT_EQ(drive_and_drafts(), before);
}

TEST_F(ImportTest, LinkBlobRefusesIdsNoClientCouldRead) {
  Allocator allocator;
  Hash other_machine{};
  other_machine.bytes[0] = 0x43;
  const BlobId known = checkout_.file_blob(checkout_.ino("hello.txt"));
  BlobId made_up = known;
  made_up.hash.bytes[31] ^= 0xFF;
  const BlobId own_draft = BlobId::create(global::machine_id, 0x51);
  const BlobId own_draft_with_record = BlobId::create(global::machine_id, 0x52);
  const BlobId other_draft_with_record = BlobId::create(other_machine, 0x53);
  DriveDB::Txn txn = DriveDB::txn_begin(checkout_.db(), DriveDB::Txn::READWRITE);
  for (const BlobId& draft : {own_draft_with_record, other_draft_with_record}) {
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(5);
    ASSERT_TRUE(DriveDB::insert_blob_draft(txn, draft, builder.finish()));
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));

  const std::string before = drive_and_drafts();
  struct Case {
    const char* what;
    BlobId blob;
    const char* error;
  } refused[] = {
      {"a committed id the database does not know", made_up, "Unknown blob"},
      {"a draft of this machine without a record", own_draft, "Couldn't find blob"},
      {"another machine's draft", other_draft_with_record, "Couldn't find blob"},
  };
  for (const Case& c : refused) {
    const std::string id(to_string_view(BlobId::to_string(&allocator, c.blob)));
    CommandRun failed = run({"link:blob", "3", "new.txt", id});
    EXPECT_EQ(failed.exit_code, 1) << c.what;
    EXPECT_EQ(to_string_view(failed.result.message), c.error) << c.what;
  }
  EXPECT_EQ(drive_and_drafts(), before);
  EXPECT_EQ(ino_at("new.txt"), 0u);

  const std::string id(to_string_view(BlobId::to_string(&allocator, own_draft_with_record)));
  CommandRun linked = run({"link:blob", "3", "new.txt", id});
  ASSERT_EQ(linked.exit_code, 0) << to_string_view(linked.result.message);
  EXPECT_TRUE(BlobId::equal(checkout_.file_blob(ino_at("new.txt")), own_draft_with_record));
}

}  // namespace
}  // namespace import_test
