/*
 * Runs the injest command on small trees built in a scratch directory and compares what it leaves
 * behind with values worked out apart from it. A test fills the input folder, runs the command
 * through a CommandRunner with its printed text captured, and then looks at three things: the
 * run's result, the files of the blob store, and the new database. The database is read through
 * Injested, which has to be constructed after the run, since it opens what the run created.
 * Expected blob ids come from a finished draft built from the same bytes, so a stored file must
 * get the id that an upload would give it.
 */
#include "vemrafs/commands/command_injest.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/object.h"
#include "support/md5_of.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_config.h"
#include "vemrafs/commands/command_runner.h"

namespace injest_test {

constexpr uint64_t MiB = 1024 * 1024;

// The assertion returns from this helper alone: the calling test is marked as failed but goes on.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Bytes that differ from one offset to the next and from file to file.
std::string pattern(uint64_t size, char seed) {
  std::string bytes(size, 0);
  // Wrapped to one byte: seed 1 gives 1, 8, 15 and so on. The term i * 7 alone repeats every 256
  // bytes; the shift adds one more for each further 8 KiB, so that neighbouring 8 KiB blocks
  // differ too.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 13));
  return bytes;
}

// The MD5 of each 8 MiB part, computed apart from the command.
std::vector<Hash16> chunk_md5s(const std::string& bytes) {
  std::vector<Hash16> ids;
  // substr stops at the end of the bytes, so the last part may be short. 8 MiB gives one id, 8 MiB
  // + 1 gives two (the second over a single byte), and no bytes give no id.
  for (uint64_t at = 0; at < bytes.size(); at += BlobDraft::CHUNK_SIZE) {
    ids.push_back(md5_of(bytes.substr(at, BlobDraft::CHUNK_SIZE)));
  }
  return ids;
}

// The id an upload of the bytes gets: its finished draft's.
BlobId uploaded_blob_id(const std::string& bytes) {
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(bytes.size());
  std::vector<Hash16> ids = chunk_md5s(bytes);
  // Runs zero times for empty bytes: that draft has a size of 0 and no chunk set.
  for (size_t i = 0; i < ids.size(); ++i) builder.set_chunk(static_cast<int>(i), ids[i], true);
  return BlobDraft::compute_finished_blob_id(builder.finish());
}

// What the command stored, read back from the new database.
class Injested {
 public:
  explicit Injested(const std::string& directory) {
    // An EXPECT, because the fatal ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_EQ(DriveDB::open(OSPath(str(directory)), DriveDB::OPEN_KIND_BLOB_RECORDS, &db_), GenericDB::SUCCESS);
    txn_ = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
  }
  ~Injested() {
    // The read transaction has to end before the database it belongs to is closed.
    DriveDB::txn_abort(&txn_);
    GenericDB::close(&db_);
  }

  // Null when no drive was committed, which is how a test sees that a run stored nothing. The
  // pointers returned here and by the lookups below must not be used after this object is gone, as
  // its destructor ends the transaction and the allocator goes with it.
  const DriveState* drive() { return DriveDB::lookup_drive(txn_, CommandInjest::DRIVE_NUMBER, &allocator_); }
  const ObjectCommit* head() {
    const DriveState* state = drive();
    return state == nullptr ? nullptr : as_commit(DriveDB::lookup_object(txn_, state->local_head, &allocator_));
  }
  // The object at a '/'-separated path below the root; null when absent.
  const Object* at(const std::string& path) {
    const ObjectCommit* commit = head();
    if (commit == nullptr) return nullptr;
    const Object* object = DriveDB::lookup_object(txn_, commit->root, &allocator_);
    // An empty path gives no name at all, so at("") is the root folder itself. "a/b.txt" is looked
    // up in two steps, and a step through something that isn't a folder ends in null.
    std::istringstream names(path);
    std::string name;
    while (object != nullptr && std::getline(names, name, '/')) object = child(object, name);
    return object;
  }
  std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    const Object* object = at(path);
    // An absent path and a path to a file both give an empty list, so an expected list with names
    // in it also proves that the folder is there.
    if (object == nullptr || Object::type_of(object) != Object::TYPE_TREE_NODE) return names;
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
      names.emplace_back(to_string_view(entry.first.get()));
    }
    // Sorted so that tests can compare with a fixed list and don't depend on the order of the
    // stored entries.
    std::sort(names.begin(), names.end());
    return names;
  }
  BlobId blob_at(const std::string& path) {
    const Object* object = at(path);
    if (object == nullptr || Object::type_of(object) != Object::TYPE_FILE_NODE) return BLOB_NONE;
    return ObjectFile::blob_of(object);
  }

 private:
  // Names must match byte for byte, case included.
  const Object* child(const Object* tree, const std::string& name) {
    if (Object::type_of(tree) != Object::TYPE_TREE_NODE) return nullptr;
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(tree)->entries) {
      if (to_string_view(entry.first.get()) == name) return DriveDB::lookup_object(txn_, entry.second, &allocator_);
    }
    return nullptr;
  }

  DriveDB db_{};
  DriveDB::Txn txn_{};
  Allocator allocator_;
};

// Only the input folder is made beforehand. The output folder is left to the command, so a test
// that needs it to exist already creates it itself.
class InjestTest : public ::testing::Test {
 protected:
  std::string input(const std::string& path = "") const {
    return scratch_.file("in") + (path.empty() ? "" : "/" + path);
  }
  std::string output(const std::string& path = "") const {
    return scratch_.file("out") + (path.empty() ? "" : "/" + path);
  }
  void SetUp() override { ASSERT_EQ(mkdir(input().c_str(), 0700), 0); }

  PrintedCommandRun injest(const std::vector<std::string>& args) {
    std::vector<std::string> line = {"injest"};
    line.insert(line.end(), args.begin(), args.end());
    return run_capturing_stdout(runner_, line);
  }
  PrintedCommandRun injest() { return injest({input(), output()}); }

  // The store's file for a blob: "blobs/<2 digits>/<62 digits>.<extension>".
  std::string stored(const BlobId& blob, const std::string& extension) {
    // The empty file's hash starts with e3b0c442, so its bytes are expected under
    // "blobs/e3/b0c442...", with the first two digits as the folder and the other 62 as the file
    // name.
    Allocator allocator;
    std::string hex(to_string_view(Hash::to_string(&allocator, blob.hash)));
    return output("blobs/" + hex.substr(0, 2) + "/" + hex.substr(2) + "." + extension);
  }

  ScratchDirectory scratch_;
  // No database is handed to the runner: the command makes its own in the output directory.
  CommandRunner runner_{nullptr};
};

TEST_F(InjestTest, EveryFileIsStoredWithTheBlobIdAnUploadWouldGive) {
  // The sizes sit around the chunk limit: none, less than one chunk, exactly one, and one byte
  // more, which is the only file here with two chunks. The last entry lies in a subfolder.
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small", pattern(16 * 1024, 1)},
      {"eight", pattern(8 * MiB, 2)},
      {"eight_plus_one", pattern(8 * MiB + 1, 3)},
      {"a/b.txt", "hello\n"},
  };
  ASSERT_EQ(mkdir(input("a").c_str(), 0700), 0);
  for (const auto& [path, bytes] : files) write_file(input(path), bytes);

  PrintedCommandRun run = injest();
  ASSERT_EQ(run.exit_code, 0) << run.error << run.printed;
  EXPECT_EQ(run.result.code, 0);
  EXPECT_TRUE(run.result.message.empty());
  EXPECT_TRUE(exists(output("chunks")));

  Injested db(output());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const BlobId blob = db.blob_at(path);
    EXPECT_TRUE(BlobId::equal(blob, uploaded_blob_id(bytes)));
    EXPECT_EQ(BlobId::get_file_size(blob), bytes.size());
    EXPECT_EQ(read_file(stored(blob, "data")), bytes);
    const std::vector<Hash16> chunks = chunk_md5s(bytes);
    // A list of chunk ids is stored beside the data only from two chunks on. It is the raw MD5s
    // one after the other, so eight_plus_one gets 2 * 16 = 32 bytes.
    if (chunks.size() < 2) {
      EXPECT_FALSE(exists(stored(blob, "chunks")));
    } else {
      std::string expected(reinterpret_cast<const char*>(chunks.data()), chunks.size() * sizeof(Hash16));
      EXPECT_EQ(read_file(stored(blob, "chunks")), expected);
    }
  }
  // Nothing inserted into the content hash: SHA-256 of no bytes.
  Allocator allocator;
  EXPECT_EQ(to_string_view(Hash::to_string(&allocator, db.blob_at("empty").hash)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const DriveState* drive = db.drive();
  ASSERT_NE(drive, nullptr);
  EXPECT_NE(drive->root_ino, 0u);
  EXPECT_EQ(to_string_view(drive->user.get()), DEFAULT_USER_MAILBOX);
  const ObjectCommit* head = db.head();
  ASSERT_NE(head, nullptr);
  // The run makes the first commit of a new drive, so there is no parent to name.
  EXPECT_TRUE(ObjectIdV1::equal(head->parent, OBJECT_NONE));
  ASSERT_EQ(head->authors.size, 1u);
  EXPECT_EQ(to_string_view(head->authors[0].get()), DEFAULT_USER_MAILBOX);
}

// The bytes the allocator holds: its buffer's used part and every heap
// block.
uint64_t held_bytes(const Allocator& allocator) {
  uint64_t held = static_cast<uint64_t>(allocator.cursor - allocator.buffer_begin);
  // Starts at the newest heap block and follows the links until null.
  for (const Allocator::HeapNode* node = allocator.heap_last; node != nullptr; node = node->next) held += node->size;
  return held;
}

// What the walk makes for a folder is given back once the folder is
// stored: a run over forty folders leaves the command's allocator holding
// no more than a run over one.
TEST_F(InjestTest, MemoryOfAFolderIsGivenBackOnceItIsStored) {
  auto make_tree = [&](const std::string& root, int folders) {
    ASSERT_EQ(mkdir(input(root).c_str(), 0700), 0);
    for (int f = 0; f < folders; ++f) {
      const std::string folder = root + "/folder" + std::to_string(f);
      ASSERT_EQ(mkdir(input(folder).c_str(), 0700), 0);
      for (int i = 0; i < 4; ++i) write_file(input(folder + "/file" + std::to_string(i)), "bytes");
    }
  };
  make_tree("one", 1);
  make_tree("forty", 40);
  uint64_t held[2] = {};
  int run_index = 0;
  for (const char* root : {"one", "forty"}) {
    // A fresh runner for each tree, so that the allocator measured holds what one run left and
    // nothing from the run before.
    CommandRunner runner(nullptr);
    std::vector<std::string> line = {"injest", input(root), scratch_.file(std::string("out-") + root)};
    PrintedCommandRun run = run_capturing_stdout(runner, line);
    ASSERT_EQ(run.exit_code, 0) << run.error << run.printed;
    held[run_index++] = held_bytes(*runner.allocator());
  }
  Injested db(scratch_.file("out-forty"));
  // Shows that the larger run really stored its last folder; a run that ended early would also
  // hold little memory.
  EXPECT_EQ(db.names_in("folder39").size(), 4u);
  // The slack is for small differences such as the length of a path. It is too small for a leak
  // per folder: 27 bytes kept for each of the 39 further folders would be 1053 and fail.
  EXPECT_LE(held[1], held[0] + 1024) << "one folder: " << held[0] << " bytes, forty: " << held[1];
}

TEST_F(InjestTest, OnlyFilesAndFoldersWithTheirVolumeAttributesAreImported) {
  write_file(input("kept"), "kept");
  ASSERT_EQ(setxattr(input("kept").c_str(), "user.k", "v1", 2, 0), 0) << std::strerror(errno);
  // Set where this system lets the test (as root): never imported.
  const bool trusted_set = setxattr(input("kept").c_str(), "trusted.k", "t", 1, 0) == 0;
  ASSERT_EQ(mkdir(input("folder").c_str(), 0755), 0);
  ASSERT_EQ(setxattr(input("folder").c_str(), "user.colour", "blue", 4, 0), 0);
  ASSERT_EQ(symlink("kept", input("link").c_str()), 0);
  ASSERT_EQ(mkfifo(input("pipe").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = input("socket");
  // A socket's path has to fit the fixed array in the address, with room for the final zero. The
  // structure starts zeroed and the copy leaves its last byte alone, so the path stays terminated.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing the descriptor doesn't remove the name that bind made, so the walk still meets a
  // socket in the folder.
  close(sock);

  PrintedCommandRun run = injest();
  ASSERT_EQ(run.exit_code, 0) << run.error << run.printed;
  Injested db(output());
  // The link, the pipe and the socket are left out without failing the run.
  EXPECT_EQ(db.names_in(""), (std::vector<std::string>{"folder", "kept"}));
  const Object* kept = db.at("kept");
  ASSERT_NE(kept, nullptr);
  const Object::XAttr* value = Object::get_xattr(kept, str("user.k"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value->second.get().data), value->second.size), "v1");
  // Only user.k is counted. The message tells whether the trusted attribute could be set, since
  // without it the count says nothing about leaving it out.
  EXPECT_EQ(kept->xattrs.size, 1u) << "trusted attribute set: " << trusted_set;
  const Object* folder = db.at("folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(Object::get_xattr(folder, str("user.colour")), nullptr);
}

TEST_F(InjestTest, IndentationStopsGrowingAtTwentyLevels) {
  std::string path;
  for (int level = 1; level <= 25; ++level) {
    path += (level > 1 ? "/" : "") + std::string("d") + std::to_string(level);
    ASSERT_EQ(mkdir(input(path).c_str(), 0700), 0);
  }
  write_file(input(path + "/deep.txt"), "deep");

  PrintedCommandRun run = injest();
  ASSERT_EQ(run.exit_code, 0) << run.error << run.printed;
  // Two spaces for each level, up to twenty levels: d1 gets 2 and d20 gets 40. deep.txt would get
  // 52 at level 26 but stays at 40.
  const std::string forty(40, ' ');
  // d20 lies 20 levels below the root, deep.txt 26.
  EXPECT_NE(run.printed.find("\n" + forty + "d20/\n"), std::string::npos) << run.printed;
  // The line break at the front of the searched text pins the indentation; without it, a line with
  // more than forty spaces would match as well.
  EXPECT_NE(run.printed.find("\n" + forty + "deep.txt -> (4 bytes): "), std::string::npos) << run.printed;
  EXPECT_NE(run.printed.find("\n  d1/\n"), std::string::npos) << run.printed;
  Injested db(output());
  EXPECT_NE(db.blob_at(path + "/deep.txt").word, BLOB_NONE.word);
}

TEST_F(InjestTest, RefusalsWriteNothing) {
  write_file(input("file"), "x");
  ASSERT_EQ(mkdir(input("inner").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(output().c_str(), 0700), 0);
  const std::string existing = scratch_.file("existing");
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  write_file(existing + "/data.mdb", "not a database");

  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string untouched;  // a directory that must stay as it was
  };
  // Each case breaks one rule. The input folder itself counts as inside, as does a folder that
  // doesn't exist yet, and "inner/../inner" shows that a path with dots in it is caught too.
  const std::vector<Case> cases = {
      {{input(), existing}, "Database at path " + existing + " already exists", existing},
      {{input("file"), output()}, "Input path is not a directory: " + input("file"), output()},
      {{input("missing"), output()}, "Input path is not a directory: " + input("missing"), output()},
      {{input(), input("inner")}, "Output directory must not lie inside the input directory", input("inner")},
      {{input(), input("new")}, "Output directory must not lie inside the input directory", input()},
      {{input(), input()}, "Output directory must not lie inside the input directory", input()},
      {{input(), input("inner/../inner")}, "Output directory must not lie inside the input directory", input("inner")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrintedCommandRun run = injest(c.args);
    // The arguments are well formed, so these refusals come from the run itself and not from the
    // parsing before it.
    ASSERT_TRUE(run.prepared) << run.error;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(std::string(to_string_view(run.result.message)), c.message);
    EXPECT_FALSE(exists(c.untouched + "/blobs"));
    EXPECT_FALSE(exists(input("new")));
  }
  EXPECT_EQ(read_file(existing + "/data.mdb"), "not a database");
  EXPECT_FALSE(exists(existing + "/blobs"));
  EXPECT_FALSE(exists(output("data.mdb")));
}

// A folder whose record would pass the largest record size ends the run
// with a message that names it; nothing is committed, where it used to be
// stored with entries whose names did not fit. Its 56,900 entries (empty
// files, which take no disk blocks to make and delete) take 40 bytes each
// plus a 255-byte name.
TEST_F(InjestTest, AFolderTooLargeForARecordEndsTheRunNamingIt) {
  write_file(input("small"), "x");
  ASSERT_EQ(mkdir(input("big").c_str(), 0700), 0);
  // 56,900 * (40 + 255) = 16,785,500 bytes, just over the limit of 16,777,215. With entries of
  // this size 56,871 come to 16,776,945, so a count much lower than this would no longer reach the
  // refusal.
  for (int i = 0; i < 56900; ++i) {
    std::string name = std::to_string(i);
    // Padded at the front to 255 bytes, the longest name that common Linux file systems take; the
    // number at the end keeps the names distinct.
    name = std::string(255 - name.size(), 'n') + name;
    write_file(input("big/" + name), "");
  }
  PrintedCommandRun run = injest();
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(std::string(to_string_view(run.result.message)),
            "Folder " + input("big") +
                " has too many entries to be stored (a folder's record holds at most 16777215 bytes); nothing was "
                "stored");
  // The database can be opened even after the refused run; what it lacks is the drive record.
  Injested db(output());
  EXPECT_EQ(db.drive(), nullptr) << "no drive was committed";
}

TEST_F(InjestTest, ArgumentsAreCounted) {
  PrintedCommandRun one = injest({input()});
  EXPECT_FALSE(one.prepared);
  EXPECT_EQ(one.error,
            "requires arguments: <input dir> <output db dir> <output storage dir>\n\n"
            "    <input dir>     The source directory to injest\n"
            "    <output dir>    The path where you want to create a db\n");
  EXPECT_EQ(injest({}).error, one.error);

  PrintedCommandRun three = injest({input(), output(), "extra"});
  // Both a missing and a surplus argument are refused before the command runs, which is why the
  // output directory never appears.
  EXPECT_FALSE(three.prepared);
  EXPECT_EQ(three.error, "Unused argument: 'extra'");
  EXPECT_FALSE(exists(output()));
}

}  // namespace injest_test
