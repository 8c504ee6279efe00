#include "vemrafs/commands/command_raw.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_state_builder.h"
#include "support/drive_checkout.h"
#include "support/file_contents.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"

namespace raw_command_test {
namespace {

constexpr uint32_t DRIVE = 3;

std::string read_file(const std::string& path) {
  return file_contents(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Drive 3 checked out from a small tree, with a local patch that gives
// docs/a.txt new content.
class RawRecordTest : public ::testing::Test {
 protected:
  RawRecordTest() : drive_(DRIVE, TreeFixture().file("docs/a.txt").file("b.txt")) {
    drive_.set_blob_locally("docs/a.txt", fixture_blob("docs/a.txt"), fixture_blob("changed"));
  }

  std::string file(const std::string& name) const { return files_.file(name); }
  uint64_t ino(const std::string& path) { return drive_.ino(path); }

  // The text a run answers: the refusal when it was not prepared, else its
  // exit code and message.
  std::string answer(const std::vector<std::string>& args, int32_t connection_id = -1) {
    CommandRun run = runner_.run(args, connection_id);
    if (!run.prepared) return "refused: " + run.error;
    return std::to_string(run.exit_code) + " " + std::string(to_string_view(run.result.message));
  }

  // Takes the local patch off the drive record, as a reset would.
  void clear_local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* old = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    ASSERT_NE(old, nullptr);
    DriveStateBuilder builder(&allocator);
    builder.set_local_patch(nullptr).copy_rest_from(old);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // The stored inode record's bytes; empty when there is none.
  std::string stored_inode(uint64_t number) {
    DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    std::string bytes;
    if (const INode* inode = DriveDB::lookup_inode(txn, number, &allocator)) {
      bytes.assign(reinterpret_cast<const char*>(inode), INode::size_of(inode));
    }
    DriveDB::txn_abort(&txn);
    return bytes;
  }

  DriveCheckout drive_;
  ScratchDirectory files_;
  CommandRunner runner_{drive_.db()};
};

// The patch travels out and back byte for byte: with the patch taken off
// the drive, raw:set puts it back and a second raw:get writes the same file.
// Input 0 of every patch is of kind NONE with ino 0, so the round trip also
// shows that such inputs need no ino.
TEST_F(RawRecordTest, LocalPatchRoundTripRestoresTheSameBytes) {
  std::string first = answer({"raw:get", file("p"), "--patch", "3"});
  std::string bytes = read_file(file("p"));
  ASSERT_GT(bytes.size(), PatchPacked::FIXED_SIZE);
  EXPECT_EQ(first, "0 Wrote " + std::to_string(bytes.size()) + " bytes to file");

  clear_local_patch();
  EXPECT_EQ(answer({"raw:get", file("none"), "--patch", "3"}), "1 Drive has no local patch");
  EXPECT_EQ(answer({"raw:set", file("p"), "--patch", "3"}), "0 Successfully set patch");
  EXPECT_EQ(answer({"raw:get", file("p2"), "--patch", "3"}), first);
  EXPECT_EQ(read_file(file("p2")), bytes);
  // The rest of the drive record stays: the patched file still shows the
  // patch's content.
  EXPECT_TRUE(BlobId::equal(drive_.file_blob(ino("docs/a.txt")), fixture_blob("changed")));
}

// An inode record read out, changed in a field no validator looks at and
// stored again is what the database then holds.
TEST_F(RawRecordTest, InodeRoundTripStoresTheFileAsItIs) {
  uint64_t number = ino("b.txt");
  ASSERT_NE(number, 0u);
  std::string original = stored_inode(number);
  EXPECT_EQ(answer({"raw:get", file("i"), "--inode", std::to_string(number)}),
            "0 Wrote " + std::to_string(original.size()) + " bytes to file");
  std::string bytes = read_file(file("i"));
  ASSERT_EQ(bytes, original);

  int64_t accessed = 123456789;
  std::memcpy(bytes.data() + offsetof(INode, time_last_accessed), &accessed, sizeof(accessed));
  write_file(file("changed"), bytes);
  EXPECT_EQ(answer({"raw:set", file("changed"), "--inode", std::to_string(number)}), "0 Successfully set patch");
  EXPECT_EQ(stored_inode(number), bytes);
  EXPECT_EQ(answer({"raw:get", file("i2"), "--inode", std::to_string(number)}).substr(0, 7), "0 Wrote");
  EXPECT_EQ(read_file(file("i2")), bytes);
}

// The record is stored under the ino inside it: one of another inode than
// the command line names would silently replace that other inode.
TEST_F(RawRecordTest, InodeRecordOfAnotherInoIsRefused) {
  uint64_t a = ino("docs/a.txt");
  uint64_t b = ino("b.txt");
  ASSERT_EQ(answer({"raw:get", file("a"), "--inode", std::to_string(a)}).substr(0, 7), "0 Wrote");
  std::string a_before = stored_inode(a);
  std::string b_before = stored_inode(b);
  std::string bytes = read_file(file("a"));
  int64_t accessed = 42;
  std::memcpy(bytes.data() + offsetof(INode, time_last_accessed), &accessed, sizeof(accessed));
  write_file(file("a"), bytes);

  EXPECT_EQ(answer({"raw:set", file("a"), "--inode", std::to_string(b)}), "1 Invalid inode");
  EXPECT_EQ(stored_inode(a), a_before);
  EXPECT_EQ(stored_inode(b), b_before);
}

// Files that are not the record they claim to be change nothing.
TEST_F(RawRecordTest, MalformedFilesAreRefused) {
  ASSERT_EQ(answer({"raw:get", file("p"), "--patch", "3"}).substr(0, 7), "0 Wrote");
  ASSERT_EQ(answer({"raw:get", file("i"), "--inode", std::to_string(ino("b.txt"))}).substr(0, 7), "0 Wrote");
  std::string patch = read_file(file("p"));
  std::string inode = read_file(file("i"));

  // An input that names a node (kind other than NONE) without its ino.
  std::vector<uint64_t> aligned((patch.size() + 7) / 8);
  std::memcpy(aligned.data(), patch.data(), patch.size());
  auto* packed = reinterpret_cast<PatchPacked*>(aligned.data());
  ASSERT_GE(packed->inputs.size, 2u);
  ASSERT_NE(packed->inputs[1].type_byte & PatchInput::TYPE_MASK, PatchInput::NONE);
  packed->inputs[1].ino = 0;
  write_file(file("unresolved"), std::string(reinterpret_cast<const char*>(aligned.data()), patch.size()));
  write_file(file("short_patch"), patch.substr(0, patch.size() - 1));
  write_file(file("long_patch"), patch + "x");
  write_file(file("short_inode"), inode.substr(0, inode.size() - 1));
  write_file(file("empty"), "");
  std::string other_format = patch;
  other_format[3] = static_cast<char>(other_format[3] | 0x80);
  write_file(file("other_format"), other_format);
  std::string b = std::to_string(ino("b.txt"));

  clear_local_patch();
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"raw:set", file("unresolved"), "--patch", "3"}, "1 Patch must have all inodes resolved"},
      {{"raw:set", file("short_patch"), "--patch", "3"}, "1 Invalid patch"},
      {{"raw:set", file("long_patch"), "--patch", "3"}, "1 Invalid patch"},
      {{"raw:set", file("other_format"), "--patch", "3"}, "1 Invalid patch"},
      {{"raw:set", file("empty"), "--patch", "3"}, "1 Invalid patch"},
      {{"raw:set", file("short_inode"), "--inode", b}, "1 Invalid inode"},
      {{"raw:set", file("empty"), "--inode", b}, "1 Invalid inode"},
      {{"raw:set", file("p"), "--inode", b}, "1 Invalid inode"},
      {{"raw:set", file("p"), "--patch", "4"}, "1 Can't find drive"},
      {{"raw:set", file("nothing"), "--patch", "3"}, "1 Failed to open input file"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.args), c.answer) << c.args[1];
  EXPECT_EQ(answer({"raw:get", file("after"), "--patch", "3"}), "1 Drive has no local patch");
}

// A file too large for the record's size word is refused before any memory
// is taken for it: the sparse files below would not fit in memory.
TEST_F(RawRecordTest, FilesLargerThanARecordAreRefusedBeforeTheyAreRead) {
  auto sparse = [&](const std::string& name, uint64_t size) {
    write_file(file(name), "");
    EXPECT_EQ(truncate(file(name).c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    return file(name);
  };
  const std::string b = std::to_string(ino("b.txt"));
  const std::string before = stored_inode(ino("b.txt"));
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  } cases[] = {
      {{"raw:set", sparse("huge_inode", uint64_t{1} << 42), "--inode", b},
       "1 File too large for an inode record: 4398046511104 bytes, at most 16777215"},
      {{"raw:set", sparse("inode_past_word", uint64_t{1} << 24), "--inode", b},
       "1 File too large for an inode record: 16777216 bytes, at most 16777215"},
      {{"raw:set", sparse("huge_patch", uint64_t{1} << 42), "--patch", "3"},
       "1 File too large for a patch record: 4398046511104 bytes, at most 2147483647"},
      {{"raw:set", sparse("patch_past_word", uint64_t{1} << 31), "--patch", "3"},
       "1 File too large for a patch record: 2147483648 bytes, at most 2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.args), c.answer) << c.args[1];
  EXPECT_EQ(stored_inode(ino("b.txt")), before);
}

TEST_F(RawRecordTest, GetFailuresLeaveFilesAlone) {
  write_file(file("exists"), "keep me");
  EXPECT_EQ(answer({"raw:get", file("exists"), "--patch", "3"}), "1 Failed to create output file");
  EXPECT_EQ(read_file(file("exists")), "keep me");
  EXPECT_EQ(answer({"raw:get", file("exists"), "--inode", std::to_string(ino("b.txt"))}),
            "1 Failed to create output file");
  EXPECT_EQ(read_file(file("exists")), "keep me");

  EXPECT_EQ(answer({"raw:get", file("x"), "--patch", "4"}), "1 Can't find drive");
  EXPECT_EQ(answer({"raw:get", file("x"), "--inode", "999999"}), "1 Inode not found");
  EXPECT_EQ(read_file(file("x")), "");
}

TEST_F(RawRecordTest, CommandLinesWithoutFileOrRecordAreRefused) {
  const std::string usage = "refused: --patch <drive number> <filename> or --inode <ino> <filename>";
  const std::string b = std::to_string(ino("b.txt"));
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  for (const char* command : {"raw:get", "raw:set"}) {
    const std::vector<Case> cases = {
        {{command, "--patch", "3"}, usage},
        {{command, file("f")}, usage},
        {{command, file("f"), "--inode", "all"}, usage},
        {{command, file("f"), "--inode", b, "--patch", "3"}, "refused: Unused option: '--patch'"},
        {{command, file("f"), "--patch", "3", "extra"}, "refused: Unused argument: 'extra'"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.args), c.answer) << c.args.size() << " " << command;
  }
}

// A daemon would keep its own drive state over the new record: raw:set
// answers before it even looks for the file. raw:get would write wherever a
// remote caller names.
TEST_F(RawRecordTest, RemoteCallsAreRefused) {
  EXPECT_EQ(answer({"raw:set", file("nothing"), "--patch", "3"}, 4),
            "1 VemraFS instance is currently running. Can't set patch");
  EXPECT_EQ(answer({"raw:get", file("p"), "--patch", "3"}, 4),
            "refused: Command should not be invoked as a remote procedure call");
  EXPECT_EQ(read_file(file("p")), "");
}

}  // namespace
}  // namespace raw_command_test
