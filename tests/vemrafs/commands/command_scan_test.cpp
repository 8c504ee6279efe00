/*
 * Runs the scan command on small trees built in a scratch directory and checks the file it writes
 * against what is on disk. A fixture test fills the input with write_file and make_dir, runs the
 * command through scan(), then loads the output with read_scan. From there ScanReader::root()
 * rebuilds the node tree while read_index walks the fingerprint chains, and file positions tie the
 * two views together. The expected records come from hashing the same contents again in the test.
 * Some tests change process-wide state (standard output, a resource limit, a signal handler) and
 * put it back around the run.
 */
#include "vemrafs/commands/command_scan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abstract/crypto/md5.h"
#include "abstract/types/blob_fingerprint.h"
#include "common/utils/scan_file.h"
#include "support/fingerprint_of.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"

namespace {

// Flags of a node as the file stores them.
constexpr uint32_t DIR_BIT = 0x01;
// Set on entries whose name starts with a dot: the node exists, but a file has an all-zero record
// and a folder has no children.
constexpr uint32_t SKIPPED_BIT = 0x04;
// Stays set on a file that never got its fingerprint, such as one that could not be opened.
constexpr uint32_t PENDING_BIT = 0x08;
// Set on a folder whose entries could not be listed. It is a different bit from the one a file
// that fails to open keeps.
constexpr uint32_t OPEN_FAILED_BIT = 0x20;

// A scan file read from disk the way another program would: byte offsets
// and relative pointers, checking the links on the way.
struct ScannedNode {
  // Position of the node in the file. It serves as the node's identity when the tree is compared
  // with the index chains.
  uint64_t at = 0;
  uint32_t flags = 0;
  std::string name;
  int64_t times[4] = {};  // birth, change, modification, access
  uint64_t size = 0;
  std::string fingerprint;  // the 24 record bytes of a file
  uint64_t next_in_slot = 0;
  std::vector<ScannedNode> children;

  // The result points into children, so it holds only while this node lives and its children are
  // not changed. Null when no direct child has the name.
  const ScannedNode* child(const std::string& wanted) const {
    for (const ScannedNode& c : children) {
      if (c.name == wanted) return &c;
    }
    return nullptr;
  }
  // Keeps the order of the sibling links, so a comparison with a literal list also checks the
  // sorting.
  std::vector<std::string> child_names() const {
    std::vector<std::string> names;
    for (const ScannedNode& c : children) names.push_back(c.name);
    return names;
  }
};

// Holds the whole file as bytes and reads fields at fixed offsets. The header has the used length
// at 16, the path's length at 24 and pointer at 28, the counters from 32, the total size at 48,
// the root pointer at 56, the slot count at 60, and the index and log pointers at 64 and 68. The
// product's own structs are left out on purpose of the check: a moved field shows up as a failure
// here.
struct ScanReader {
  std::string bytes;

  // Copies the bytes, since a position need not be aligned for the type. A read that ends past the
  // data gives 0, which follow() takes as no pointer, so a walk through a truncated file stops.
  uint32_t u32(uint64_t at) const {
    uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
  }
  int32_t i32(uint64_t at) const { return static_cast<int32_t>(u32(at)); }
  uint64_t u64(uint64_t at) const {
    uint64_t value = 0;
    if (at + 8 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 8);
    return value;
  }
  // The position the relative pointer stored at `at` names; 0 for none.
  uint64_t follow(uint64_t at) const {
    // The offset counts from the pointer's own position and is signed, so a link may lead
    // backwards: 116 stored at 84 names 200, and -296 stored at 496 also names 200. Offset 0 is
    // kept for "none", so a pointer cannot name itself.
    int32_t offset = i32(at);
    return offset == 0 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(at) + offset);
  }
  std::string text(uint64_t at, uint64_t length) const {
    return at + length <= bytes.size() ? bytes.substr(at, length) : std::string("<out of range>");
  }

  uint32_t files_seen() const { return u32(32); }
  uint32_t directories_seen() const { return u32(36); }
  uint32_t fingerprinted() const { return u32(40); }
  uint32_t failed() const { return u32(44); }
  uint64_t total_size() const { return u64(48); }
  uint64_t root_at() const { return follow(56); }
  uint32_t slot_count() const { return u32(60); }
  uint64_t index_at() const { return follow(64); }
  std::string scanned_path() const { return text(follow(28), u32(24)); }

  // An entry starts with the pointer to the next one, has its text length at 16 and the text at
  // 24. The cap of 1000 lines ends the walk if damaged links form a loop.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    for (uint64_t at = follow(68); at != 0 && lines.size() < 1000; at = follow(at)) {
      lines.push_back(text(at + 24, u32(at + 16)));
    }
    return lines;
  }

  // The node at `at` and everything below it. parent is the position its
  // parent pointer must name.
  ScannedNode node(uint64_t at, uint64_t parent) const {
    // Files and folders share the first 64 bytes: flags at 0, parent at 4, next and previous
    // sibling at 8 and 12, name length and pointer at 16 and 20, four times from 24. Mismatches
    // are reported with EXPECT, so the walk goes on and one run shows all the broken links it
    // meets.
    ScannedNode node;
    node.at = at;
    node.flags = u32(at);
    bool directory = node.flags & DIR_BIT;
    EXPECT_EQ(at % 8, 0u);
    EXPECT_EQ(follow(at + 4), parent) << "parent of the node at " << at;
    // The name follows the fixed part of the node, at 80 for a folder and 104 for a file. Counted
    // from the pointer at 20, that makes 60 and 84.
    EXPECT_EQ(i32(at + 20), directory ? 60 : 84) << "name pointer";
    node.name = text(at + (directory ? 80 : 104), u32(at + 16));
    for (int i = 0; i < 4; ++i) node.times[i] = static_cast<int64_t>(u64(at + 24 + 8 * i));
    EXPECT_EQ(u32(at + 56), 0u) << "attribute count";
    EXPECT_EQ(i32(at + 60), 0) << "attribute pointer";
    // From 64 on the layouts differ. A file has its size at 64, the 24-byte record at 72 and the
    // next node of its index slot at 96; a folder has its child count at 64 and its first and last
    // child at 68 and 72.
    if (!directory) {
      node.size = u64(at + 64);
      node.fingerprint = text(at + 72, 24);
      node.next_in_slot = follow(at + 96);
      return node;
    }
    // Trails one child behind the loop. Each child must link back to it, the first one to nothing,
    // and after the loop it must equal the folder's last-child pointer, which is 0 for an empty
    // folder.
    uint64_t previous = 0;
    for (uint64_t child = follow(at + 68); child != 0; child = follow(child + 8)) {
      EXPECT_EQ(follow(child + 12), previous) << "previous sibling of " << child;
      node.children.push_back(this->node(child, at));
      previous = child;
      // Bounds the walk when a wrong sibling link makes a loop; the count check below then reports
      // it.
      if (node.children.size() > 100000) break;
    }
    EXPECT_EQ(follow(at + 72), previous) << "last child";
    EXPECT_EQ(u32(at + 64), node.children.size()) << "child count of " << node.name;
    return node;
  }
  // Needs a scan that has a root. With root_at() 0 this would read the file header as a node, so
  // tests of runs that found nothing check root_at() instead.
  ScannedNode root() const { return node(root_at(), 0); }
};

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value. The caller gets a reader even when a check fails.
ScanReader read_scan(const std::string& path) {
  ScanReader reader{read_whole_file(path)};
  EXPECT_GE(reader.bytes.size(), 80u);
  EXPECT_EQ(reader.text(0, 8), "SCANFILE");
  EXPECT_EQ(reader.u32(16), reader.bytes.size()) << "a closed scan file ends at its used length";
  return reader;
}

// A failed ASSERT here leaves only this helper, not the test that called it. An existing file is
// cut to nothing first, so a second call replaces the content.
void write_file(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
  close(fd);
}

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Builds the expected record by hand. The MD5 covers the size as eight bytes and then the content,
// and the digest follows an 8-byte header holding 1, the record length 24 and the size from bit 16
// up. For the 8 bytes of "one file" the header is 1 + 0x1800 + 0x80000 = 0x81801. It holds only
// for contents below WHOLE_FILE_LIMIT.
std::string md5_record_of_small_file(const std::string& content) {
  MD5 md5;
  MD5::init(&md5);
  uint64_t size = content.size();
  MD5::update(&md5, &size, sizeof(size));
  MD5::update(&md5, content.data(), content.size());
  Hash16 digest;
  MD5::finalize(&md5, &digest);
  std::string record(24, '\0');
  uint64_t header = 1 | (uint64_t{24} << 8) | (size << 16);
  std::memcpy(record.data(), &header, 8);
  std::memcpy(record.data() + 8, digest.bytes, 16);
  return record;
}

std::string fingerprint_text_of(const std::string& content) {
  Allocator allocator;
  StringFingerprintReader reader(content);
  BlobFingerprint* record = BlobFingerprint::compute_v1(&allocator, content.size(), reader);
  // Copied into a std::string because the allocator ends with this function.
  return std::string(to_string_view(BlobFingerprint::to_string(&allocator, record)));
}

// Every chain of the index, as node positions per slot; checks that each
// node sits in the slot its record names.
std::map<uint32_t, std::vector<uint64_t>> read_index(const ScanReader& scan) {
  // Slots without nodes get no entry. With a slot count of 0 the loop does not run, so the
  // remainder below never divides by zero.
  std::map<uint32_t, std::vector<uint64_t>> slots;
  for (uint32_t slot = 0; slot < scan.slot_count(); ++slot) {
    uint64_t slot_at = scan.index_at() + 4 * slot;
    for (uint64_t node = scan.follow(slot_at); node != 0; node = scan.follow(node + 96)) {
      // The key is the last four bytes of the 24-byte record (offset 20 within it), taken modulo
      // the slot count.
      EXPECT_EQ(scan.u32(node + 72 + 20) % scan.slot_count(), slot);
      slots[slot].push_back(node);
      if (slots[slot].size() > 100000) break;
    }
  }
  return slots;
}

// Nodes with every flag bit, by path below the root.
void collect(const ScannedNode& node, const std::string& prefix, std::map<std::string, const ScannedNode*>* out) {
  // Stores pointers into the tree, so the root passed by the caller must outlive the map. The root
  // itself gets no entry.
  for (const ScannedNode& child : node.children) {
    std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
    (*out)[path] = &child;
    collect(child, path, out);
  }
}

// Cuts nanoseconds down to whole milliseconds, the unit of the stored times: 1,999,999 ns counts
// as 1 ms. lstat looks at a link itself rather than its target; -1 means the path could not be
// read.
int64_t modification_ms(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

int64_t change_ms(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_ctim.tv_sec} * 1000 + st.st_ctim.tv_nsec / 1000000;
}

const std::vector<std::string> THREE_LOG_ENTRIES = {"started full scan", "visited all paths", "finished full scan"};

// scratch_ is declared first because both paths are made from it. The output lies beside the input
// folder, not inside it, so a scan does not meet its own file. The runner gets a null database,
// which becomes global::db for the runs.
class CommandScanTest : public testing::Test {
 protected:
  CommandScanTest() : input_(scratch_.file("in")), output_(scratch_.file("out.scan")) { make_dir(input_); }

  // Tests often name their ScanReader "scan" as well, which hides this method for the rest of that
  // scope, so the run has to come before that declaration.
  PrintedCommandRun scan(const std::string& input, const std::string& output) {
    return run_capturing_stdout(runner_, {"scan", input, output});
  }

  ScratchDirectory scratch_;
  std::string input_;
  std::string output_;
  CommandRunner runner_{nullptr};
};

TEST_F(CommandScanTest, EmptyDirectoryGivesALoneRootAndTheThreeLogEntries) {
  PrintedCommandRun run = scan(input_, output_);
  ASSERT_TRUE(run.prepared) << run.error;
  // No bits means the command asks for no transaction, which fits the null database of the
  // fixture.
  EXPECT_EQ(run.bits, 0);
  EXPECT_EQ(run.result.code, 0);
  EXPECT_TRUE(run.result.message.empty());
  EXPECT_EQ(run.printed, input_ + "/\n");

  ScanReader scan = read_scan(output_);
  EXPECT_EQ(scan.scanned_path(), input_);
  // The stored path is followed by a zero byte that its length does not count.
  EXPECT_EQ(scan.bytes[scan.follow(28) + input_.size()], '\0');
  ScannedNode root = scan.root();
  EXPECT_EQ(root.flags, DIR_BIT);
  EXPECT_EQ(root.name, "");
  EXPECT_TRUE(root.children.empty());
  EXPECT_EQ(root.times[2], modification_ms(input_));
  EXPECT_EQ(scan.files_seen(), 0u);
  EXPECT_EQ(scan.directories_seen(), 1u);
  // The slot count is one and a half times the files seen, rounded down, so without files there is
  // no index.
  EXPECT_EQ(scan.slot_count(), 0u);
  EXPECT_EQ(scan.log(), THREE_LOG_ENTRIES);
}

TEST_F(CommandScanTest, TreeIsStoredInNameOrderWithCountsAndFingerprints) {
  // The names are picked for the sort order: upper and lower case, a name that is a prefix of
  // others, a dot against a letter, a non-ASCII name, and an empty file.
  const std::map<std::string, std::string> files = {
      {"b", "bee"},   {"B", "capital"}, {"a", std::string(20000, 'a')}, {"ab", ""}, {"a.txt", "text"},
      {"\xc3\xa9", "accent"}, {"sub/z", "zed"}, {"sub/deeper/y", std::string(300000, 'y')}, {".hidden", "h"}};
  make_dir(input_ + "/sub");
  make_dir(input_ + "/sub/deeper");
  make_dir(input_ + "/.git");
  make_dir(input_ + "/.git/objects");
  write_file(input_ + "/.git/config", "never read");
  for (const auto& [path, content] : files) write_file(input_ + "/" + path, content);
  // Mixed-up bytes in the large file, so that its six windows differ.
  std::string large(300000, 'y');
  // Marks one byte in every 997. The values run from 0 up to 300 and are cut to a byte, so they
  // repeat after 256 marks.
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i / 997);
  // Replaces the plain content written by the loop above. The files map still holds the old one,
  // so the checks below pick large for this path.
  write_file(input_ + "/sub/deeper/y", large);

  PrintedCommandRun run = scan(input_, output_);
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message);
  ScanReader scan = read_scan(output_);
  ScannedNode root = scan.root();
  // Order is by unsigned byte value: "B" (0x42) comes before "a" (0x61), "a.txt" before "ab"
  // because '.' is below 'b', and the name starting with 0xC3 comes last.
  EXPECT_EQ(root.child_names(),
            (std::vector<std::string>{".git", ".hidden", "B", "a", "a.txt", "ab", "b", "sub", "\xc3\xa9"}));

  const ScannedNode* git = root.child(".git");
  ASSERT_NE(git, nullptr);
  EXPECT_EQ(git->flags, DIR_BIT | SKIPPED_BIT);
  EXPECT_TRUE(git->children.empty());
  const ScannedNode* hidden = root.child(".hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->flags, SKIPPED_BIT);
  EXPECT_EQ(hidden->fingerprint, std::string(24, '\0'));

  std::map<std::string, const ScannedNode*> nodes;
  collect(root, "", &nodes);
  uint64_t total = 0;
  uint32_t hashed_files = 0;
  for (const auto& [path, content] : files) {
    if (path == ".hidden") continue;
    SCOPED_TRACE(path);
    // Indexing adds a null entry when the path is missing. The ASSERT then leaves the test before
    // the later loop over nodes could dereference it.
    const ScannedNode* node = nodes[path];
    ASSERT_NE(node, nullptr);
    const std::string& bytes = path == "sub/deeper/y" ? large : content;
    EXPECT_EQ(node->flags, 0u);
    EXPECT_EQ(node->size, bytes.size());
    EXPECT_EQ(node->fingerprint, fingerprint_of(bytes));
    if (bytes.size() < BlobFingerprint::WHOLE_FILE_LIMIT) {
      EXPECT_EQ(node->fingerprint, md5_record_of_small_file(bytes));
    }
    // The scan only reads the files, which does not alter their change or modification time, so a
    // later lstat still gives the stored values.
    EXPECT_EQ(node->times[1], change_ms(input_ + "/" + path));
    EXPECT_EQ(node->times[2], modification_ms(input_ + "/" + path));
    EXPECT_NE(run.printed.find(input_ + "/" + path + " -> " + fingerprint_text_of(bytes) + "\n"), std::string::npos);
    total += bytes.size();
    ++hashed_files;
  }
  EXPECT_EQ(nodes["sub"]->flags, DIR_BIT);
  EXPECT_EQ(nodes["sub"]->child_names(), (std::vector<std::string>{"deeper", "z"}));
  EXPECT_EQ(nodes.count(".git/config"), 0u);
  EXPECT_EQ(scan.files_seen(), hashed_files + 1);  // .hidden is seen, not hashed
  EXPECT_EQ(scan.directories_seen(), 4u);            // root, .git, sub, sub/deeper
  // The one byte of .hidden counts toward the total size although the file is not hashed.
  EXPECT_EQ(scan.total_size(), total + 1);
  EXPECT_EQ(scan.fingerprinted(), hashed_files);
  EXPECT_EQ(scan.failed(), 0u);
  // Eight files are hashed and .hidden makes nine seen, so the index has 9 * 3 / 2 = 13 slots.
  EXPECT_EQ(scan.slot_count(), (hashed_files + 1) * 3 / 2);

  // Directories print before their contents; nothing below .git does.
  EXPECT_LT(run.printed.find(input_ + "/sub/\n"), run.printed.find(input_ + "/sub/deeper/\n"));
  // Covers the folder's own line too: .git has a node but is not printed at all.
  EXPECT_EQ(run.printed.find(".git"), std::string::npos);

  // Every fingerprinted node is in the index once, in the slot of its record.
  std::multiset<uint64_t> indexed;
  for (const auto& [slot, chain] : read_index(scan)) indexed.insert(chain.begin(), chain.end());
  std::multiset<uint64_t> hashed;
  for (const auto& [path, node] : nodes) {
    if (!(node->flags & (DIR_BIT | SKIPPED_BIT))) hashed.insert(node->at);
  }
  EXPECT_EQ(indexed, hashed);
}

TEST_F(CommandScanTest, EqualContentsShareASlot) {
  write_file(input_ + "/one", "the same bytes");
  write_file(input_ + "/two", "the same bytes");
  write_file(input_ + "/other", "different bytes");
  ASSERT_EQ(scan(input_, output_).result.code, 0);
  ScanReader scan = read_scan(output_);
  ScannedNode root = scan.root();
  const ScannedNode* one = root.child("one");
  const ScannedNode* two = root.child("two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->fingerprint, two->fingerprint);
  EXPECT_NE(one->fingerprint, root.child("other")->fingerprint);

  // Three files give 3 * 3 / 2 = 4 slots, so the third file may land in this slot as well. The
  // chain is therefore filtered for the two equal files rather than checked for its length.
  uint32_t slot = scan.u32(one->at + 72 + 20) % scan.slot_count();
  std::vector<uint64_t> chain = read_index(scan)[slot];
  std::vector<uint64_t> equal;
  for (uint64_t node : chain) {
    if (node == one->at || node == two->at) equal.push_back(node);
  }
  EXPECT_EQ(equal.size(), 2u);
}

// The index insertion itself, over a made-up file image: the node inserted
// later heads the chain.
TEST(CommandScanIndexTest, LaterInsertedNodeHeadsItsSlot) {
  // Zeroed because 0 reads as "no pointer": the slots and the nodes' next links all start out
  // empty.
  std::vector<uint8_t> image(1024, 0);
  const uint32_t index = 80;
  const uint32_t slot_count = 3;
  const uint32_t first = 200;
  const uint32_t second = 400;
  const uint32_t elsewhere = 600;
  auto set_key = [&](uint32_t node, uint32_t key) { std::memcpy(image.data() + node + 72 + 20, &key, 4); };
  set_key(first, 7);      // slot 1
  set_key(second, 1);     // slot 1
  set_key(elsewhere, 2);  // slot 2
  // The node for slot 2 goes in between the two for slot 1, which shows that slots do not disturb
  // each other. Slot 1 lies at 84: it first holds 200 - 84 = 116, and the last call changes it to
  // 400 - 84 = 316 and links node 400 on to node 200.
  CommandScan::insert_fingerprint(image.data(), index, slot_count, first);
  CommandScan::insert_fingerprint(image.data(), index, slot_count, elsewhere);
  CommandScan::insert_fingerprint(image.data(), index, slot_count, second);

  ScanReader scan{std::string(image.begin(), image.end())};
  EXPECT_EQ(scan.follow(index + 0), 0u);
  EXPECT_EQ(scan.follow(index + 4), second);
  EXPECT_EQ(scan.follow(second + 96), first);
  EXPECT_EQ(scan.follow(first + 96), 0u);
  EXPECT_EQ(scan.follow(index + 8), elsewhere);
  EXPECT_EQ(scan.follow(elsewhere + 96), 0u);
}

TEST_F(CommandScanTest, AFileAsTheInputIsTheRootFileNode) {
  std::string file = scratch_.file("single");
  write_file(file, "one file");
  PrintedCommandRun run = scan(file, output_);
  ASSERT_EQ(run.result.code, 0);
  EXPECT_EQ(run.printed, file + " -> " + fingerprint_text_of("one file") + "\n");
  ScanReader scan = read_scan(output_);
  ScannedNode root = scan.root();
  EXPECT_EQ(root.flags, 0u);
  // The root has no name of its own, whether file or folder; the path given is kept in the header.
  EXPECT_EQ(root.name, "");
  EXPECT_EQ(root.size, 8u);
  EXPECT_EQ(root.fingerprint, md5_record_of_small_file("one file"));
  EXPECT_EQ(scan.files_seen(), 1u);
  EXPECT_EQ(scan.directories_seen(), 0u);
  EXPECT_EQ(scan.fingerprinted(), 1u);
  // One file gives 1 * 3 / 2 = 1 slot, so the first index entry must lead straight to the root.
  ASSERT_EQ(scan.slot_count(), 1u);
  EXPECT_EQ(scan.follow(scan.index_at()), root.at);
  EXPECT_EQ(scan.log(), THREE_LOG_ENTRIES);
}

// The root named on the command line may be a link to a folder, as for
// injest; links inside the tree are still not followed.
TEST_F(CommandScanTest, ALinkedRootIsScannedAsTheFolderItNames) {
  write_file(input_ + "/a", "linked content");
  // Points back at the folder that contains it, so following it would descend without end.
  ASSERT_EQ(symlink(input_.c_str(), (input_ + "/loop").c_str()), 0);
  const std::string link = scratch_.file("link");
  ASSERT_EQ(symlink(input_.c_str(), link.c_str()), 0);
  PrintedCommandRun run = scan(link, output_);
  ASSERT_EQ(run.result.code, 0) << to_string_view(run.result.message) << run.printed;
  ScanReader scan = read_scan(output_);
  ScannedNode root = scan.root();
  EXPECT_EQ(root.flags & 0x01, 0x01u) << "a folder";
  ASSERT_EQ(root.children.size(), 1u) << "the link inside is no file or folder";
  EXPECT_EQ(root.children[0].name, "a");
  EXPECT_EQ(root.children[0].fingerprint, md5_record_of_small_file("linked content"));
  EXPECT_EQ(scan.fingerprinted(), 1u);
}

TEST_F(CommandScanTest, RefusedAndFailedRuns) {
  // Too few arguments: the usage, nothing runs.
  const std::string usage =
      "requires arguments: <input dir>\n\n"
      "    <input dir>     Directory to scan and compute fingerprints for\n"
      "    <output file>   Output file to write the scan result\n";
  // Both short command lines must be refused while preparing, so that no output file appears; the
  // access check below relies on this.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"scan"}, {"scan", input_}}) {
    CommandRun run = runner_.run(args);
    EXPECT_FALSE(run.prepared);
    EXPECT_EQ(run.error, usage);
  }
  EXPECT_FALSE(runner_.run({"scan", input_, output_, "extra"}).prepared);
  EXPECT_EQ(access(output_.c_str(), F_OK), -1);

  // Nothing to scan: a missing path, and a link to nothing, which is
  // neither a file nor a directory.
  std::string link = scratch_.file("link");
  ASSERT_EQ(symlink(scratch_.file("nowhere").c_str(), link.c_str()), 0);
  for (const std::string& input : {scratch_.file("missing"), link}) {
    SCOPED_TRACE(input);
    PrintedCommandRun run = scan(input, output_);
    EXPECT_EQ(run.result.code, 1);
    EXPECT_EQ(to_string_view(run.result.message), "Nothing to scan at " + input);
    EXPECT_EQ(run.exit_code, 1);
    // The failed run still leaves a closed, readable file, with a null root pointer.
    ScanReader scan = read_scan(output_);
    EXPECT_EQ(scan.root_at(), 0u);
  }

  PrintedCommandRun uncreatable = scan(input_, scratch_.file("no/such/dir/out.scan"));
  EXPECT_EQ(uncreatable.result.code, 1);
  EXPECT_EQ(to_string_view(uncreatable.result.message), "Couldn't create output file");

  // An existing output is replaced.
  write_file(output_, std::string(300000, 'x'));
  ASSERT_EQ(scan(input_, output_).result.code, 0);
  ScanReader scan = read_scan(output_);
  EXPECT_EQ(scan.root().flags, DIR_BIT);
}

// Root reads every file, so the unreadable cases run in a child process as
// the unprivileged user.
constexpr uid_t NOBODY = 65534;

// Must start with root's rights, since it gives a folder to another user and then takes on that
// user's ids in the child.
TEST_F(CommandScanTest, UnreadableAndUntypedPathsAsAnUnprivilegedUser) {
  // Lets the other user pass through the scratch directory. That user cannot create files in it,
  // which is why the output gets a folder of its own.
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
  std::string out_dir = scratch_.file("out");
  make_dir(out_dir);
  ASSERT_EQ(chown(out_dir.c_str(), NOBODY, NOBODY), 0);
  std::string output = out_dir + "/out.scan";
  std::string printed_path = scratch_.file("printed.txt");

  write_file(input_ + "/readable", "anyone");
  write_file(input_ + "/locked", "owner only");
  ASSERT_EQ(chmod((input_ + "/locked").c_str(), 0600), 0);
  make_dir(input_ + "/closed");
  write_file(input_ + "/closed/inside", "x");
  ASSERT_EQ(chmod((input_ + "/closed").c_str(), 0700), 0);
  ASSERT_EQ(symlink("readable", (input_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("closed", (input_ + "/dirlink").c_str()), 0);
  // Opening a pipe without a writer for reading would normally block, so the scan has to recognise
  // it by type.
  ASSERT_EQ(mkfifo((input_ + "/pipe").c_str(), 0644), 0);

  // Empties the buffer before the fork; otherwise parent and child would each print the text still
  // held in it.
  std::fflush(stdout);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Opened before the ids change, because the unprivileged user may not create a file here. Each
    // failing step in the child has its own exit code, which the parent's check then shows.
    int printed = open(printed_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (printed < 0 || dup2(printed, STDOUT_FILENO) < 0) _exit(2);
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
    Allocator allocator;
    PreparedCommand prepared;
    std::string error;
    if (!prepare_words(&allocator, {"scan", input_, output}, CommandCaller{{}, -1, COMMAND_LINE_RULES}, &prepared,
                       &error)) {
      _exit(4);
    }
    // Called directly, so the child needs neither the runner nor a main loop to get the result.
    CommandResult result = prepared.command->execute();
    // _exit writes out no stdio buffers, so the printed lines would be lost without this. It also
    // skips the destructors and exit handlers the child inherited from the test process.
    std::fflush(stdout);
    _exit(result.code == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::string printed = read_whole_file(printed_path);
  for (const char* expected : {"/locked -> (err open)\n", "/link -> (not a file/tree)\n",
                               "/dirlink -> (not a file/tree)\n", "/pipe -> (not a file/tree)\n"}) {
    EXPECT_NE(printed.find(input_ + expected), std::string::npos) << expected << " in\n" << printed;
  }
  EXPECT_NE(printed.find(input_ + "/readable -> bfp-v1-6-"), std::string::npos) << printed;

  ScanReader scan = read_scan(output);
  ScannedNode root = scan.root();
  // The links and the pipe are reported on standard output but get no node.
  EXPECT_EQ(root.child_names(), (std::vector<std::string>{"closed", "locked", "readable"}));
  const ScannedNode* locked = root.child("locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->flags, PENDING_BIT);
  EXPECT_EQ(locked->fingerprint, std::string(24, '\0'));
  const ScannedNode* closed = root.child("closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->flags, DIR_BIT | OPEN_FAILED_BIT);
  EXPECT_TRUE(closed->children.empty());
  // The files seen are readable and locked; the folders are the root and closed. Only locked
  // counts as failed: a folder that cannot be opened shows in its flag and in the log instead.
  EXPECT_EQ(scan.files_seen(), 2u);
  EXPECT_EQ(scan.directories_seen(), 2u);
  EXPECT_EQ(scan.fingerprinted(), 1u);
  EXPECT_EQ(scan.failed(), 1u);
  EXPECT_EQ(scan.log(), (std::vector<std::string>{"started full scan", input_ + "/closed -> (err open dir)",
                                                  "visited all paths", "finished full scan"}));
}

// Sends standard output to /dev/null while it lives.
class QuietStdout {
 public:
  // Works on the descriptor, so output that bypasses stdio is silenced too. The flush comes before
  // the switch so that earlier text still reaches the old target.
  QuietStdout() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    // Text printed meanwhile may still sit in the buffer; flushed after the switch back, it would
    // appear on the real output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

TEST_F(CommandScanTest, AFileThatCannotGrowEndsTheScan) {
  // Long names fill the first 128 KiB with a few hundred nodes.
  for (int i = 0; i < 600; ++i) write_file(input_ + "/" + std::to_string(i) + std::string(200, 'n'), "x");

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards. The file can be created
  // at its initial size but cannot double.
  limit.rlim_cur = ScanFile::INITIAL_SIZE + 1;
  // By default this signal ends the process when a file would pass the limit. Ignored, it lets the
  // call fail with an error that the scan can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  CommandRun run;
  {
    QuietStdout quiet;
    // The limit holds for every file the process writes, so it is set after the input tree exists
    // and lifted right after the run.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    run = runner_.run({"scan", input_, output_});
    setrlimit(RLIMIT_FSIZE, &old_limit);
  }
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(run.result.code, 1);
  EXPECT_EQ(to_string_view(run.result.message), "Scan file is full");
  ScanReader scan = read_scan(output_);
  EXPECT_LE(scan.bytes.size(), ScanFile::INITIAL_SIZE);
  ScannedNode root = scan.root();
  EXPECT_LT(root.children.size(), 600u);
  // The scan stopped before the index was built, yet the nodes stored so far still form a tree
  // with consistent links.
  EXPECT_EQ(scan.slot_count(), 0u);
}

// Many files on all workers at once; run under ThreadSanitizer too.
TEST(CommandScanThreads, ManySmallFilesScannedRepeatedly) {
  constexpr int DIRECTORIES = 800;
  constexpr int FILES_PER_DIRECTORY = 10;
  ScratchDirectory scratch;
  std::string input = scratch.file("tree");
  make_dir(input);
  uint64_t total = 0;
  std::map<std::string, std::string> contents;  // by path below the input
  for (int d = 0; d < DIRECTORIES; ++d) {
    std::string parent = "g" + std::to_string(d % 40);
    // For d below 40 the parent number equals d, so the first 40 rounds create each parent once,
    // and d = 40 finds g0 already there.
    if (d < 40) make_dir(input + "/" + parent);
    std::string dir = parent + "/d" + std::to_string(d);
    make_dir(input + "/" + dir);
    for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
      std::string path = dir + "/f" + std::to_string(f);
      // Each content contains its own path, so a record stored in the wrong node cannot match.
      contents[path] = "file " + path;
      write_file(input + "/" + path, contents[path]);
      total += contents[path].size();
    }
  }
  CommandRunner runner(nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string output = scratch.file("out" + std::to_string(round));
    CommandRun run;
    {
      QuietStdout quiet;
      run = runner.run({"scan", input, output});
    }
    ASSERT_EQ(run.result.code, 0);
    ScanReader scan = read_scan(output);
    // 128 KiB doubled at least three times.
    EXPECT_GT(scan.bytes.size(), 4 * ScanFile::INITIAL_SIZE);
    EXPECT_EQ(scan.files_seen(), uint32_t{DIRECTORIES * FILES_PER_DIRECTORY});
    EXPECT_EQ(scan.directories_seen(), uint32_t{1 + 40 + DIRECTORIES});
    EXPECT_EQ(scan.fingerprinted(), scan.files_seen());
    EXPECT_EQ(scan.failed(), 0u);
    EXPECT_EQ(scan.total_size(), total);
    ScannedNode root = scan.root();
    std::map<std::string, const ScannedNode*> nodes;
    collect(root, "", &nodes);
    // 40 parents, 800 folders and 8000 files make 8840 entries; the root is not in the map.
    EXPECT_EQ(nodes.size(), size_t{40 + DIRECTORIES + DIRECTORIES * FILES_PER_DIRECTORY});
    uint64_t indexed = 0;
    for (const auto& [path, node] : nodes) {
      // A bit left set would mean the scan finished before a worker had stored that file's record.
      EXPECT_EQ(node->flags & PENDING_BIT, 0u) << path;
      if (node->flags & DIR_BIT) continue;
      EXPECT_EQ(node->fingerprint, md5_record_of_small_file(contents[path])) << path;
      ++indexed;
    }
    size_t chained = 0;
    // read_index checks that each node sits in the right slot; the sum shows that concurrent
    // insertions lost none.
    for (const auto& [slot, chain] : read_index(scan)) chained += chain.size();
    EXPECT_EQ(chained, indexed);
  }
}

}  // namespace
