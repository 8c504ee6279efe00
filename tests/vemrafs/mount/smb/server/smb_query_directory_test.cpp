// QUERY_DIRECTORY driven through whole request frames on a connection over
// the in-memory file system. Requests and answers are laid out and taken
// apart byte by byte here, not through the server's own codecs.
#include "vemrafs/mount/smb/server/smb_query_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"

namespace {

// Every request built by the client below carries this session and tree id, so both must match the
// values given to test_log_in.
constexpr uint64_t SMB_QUERY_DIRECTORY_SESSION = 0x5511;
constexpr uint32_t SMB_QUERY_DIRECTORY_TREE = 3;

constexpr uint8_t RESTART_SCANS = 0x01;
constexpr uint8_t RETURN_SINGLE_ENTRY = 0x02;
constexpr uint8_t INDEX_SPECIFIED = 0x04;
constexpr uint8_t REOPEN = 0x10;

constexpr uint8_t DIRECTORY_CLASS = 1;
constexpr uint8_t FULL_DIRECTORY_CLASS = 2;
constexpr uint8_t BOTH_DIRECTORY_CLASS = 3;
constexpr uint8_t NAMES_CLASS = 12;
constexpr uint8_t ID_BOTH_DIRECTORY_CLASS = 37;
constexpr uint8_t ID_FULL_DIRECTORY_CLASS = 38;
constexpr uint8_t OBJECT_ID_CLASS = 29;

// This equals one credit's worth of answer: query() computes (65536 + 65535) / 65536 = 1.
constexpr uint32_t BIG_BUFFER = 65536;

// Keeps the low byte of each UTF-16LE unit, so it suits only ASCII names. The length is in bytes:
// 10 bytes give 5 characters, and an odd last byte is dropped. The caller must have checked that
// the range lies inside bytes.
std::string ascii(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t length) {
  std::string text;
  for (uint64_t i = 0; i + 1 < length; i += 2) text.push_back(static_cast<char>(bytes[at + i]));
  return text;
}

// An open of an existing name for generic read; directory or not as asked.
std::vector<uint8_t> open_body(const std::string& name, bool directory) {
  smb_file_frames::Create c(name, smb_file_frames::OPEN, 0x00120089);  // generic read
  // 0x1 demands a directory and 0x40 demands something else, so an open of the wrong kind fails at
  // CREATE and not later in the query.
  c.options = directory ? 0x1 : 0x40;
  c.attributes = 0;
  return smb_file_frames::create_body(c);
}

// Builds the 32 fixed bytes and then the pattern in UTF-16LE. The refusal test patches the result
// by position: the size is at 0, the name offset at 24 and the name length at 26, so a change of
// layout must be carried over there.
std::vector<uint8_t> query_body(uint64_t file_id, uint8_t info_class, uint8_t flags, const std::string& pattern,
                                uint32_t output_length) {
  std::vector<uint8_t> wire = test_utf16(pattern);
  std::vector<uint8_t> body;
  test_append(&body, 33, 2);
  test_append(&body, info_class, 1);
  test_append(&body, flags, 1);
  test_append(&body, 0, 4);  // FileIndex
  // The id fills both the persistent and the volatile half, because open() returns a single 8-byte
  // value for the two.
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  // The offset counts from the start of the 64-byte message header, so a pattern right behind the
  // 32 fixed bytes lies at 64 + 32 = 96.
  test_append(&body, wire.empty() ? 0 : 96, 2);
  test_append(&body, wire.size(), 2);
  test_append(&body, output_length, 4);
  body.insert(body.end(), wire.begin(), wire.end());
  // The declared size of 33 counts one byte of the variable part, so a request without a pattern
  // still carries one byte there.
  if (wire.empty()) body.push_back(0);
  return body;
}

// One directory entry as the answer carried it.
struct Entry {
  std::string name;
  uint64_t offset = 0;       // within the answer's buffer
  uint32_t next = 0;         // NextEntryOffset
  uint32_t attributes = 0;   // not for class 12
  uint32_t ea_size = 0;      // classes 2, 3, 37, 38
  uint64_t file_id = 0;      // classes 37 and 38
  std::vector<uint8_t> short_name_field;  // the 26 bytes of classes 3 and 37
};

// Where each class keeps its name and its other fields.
uint64_t name_offset_of(uint8_t info_class) {
  // The offsets follow from the fields in front of the name. Class 3 has 26 short-name bytes at
  // 68, which gives 94; class 37 adds 2 bytes of padding and an 8-byte id, which gives 104; class
  // 38 has 4 reserved bytes at 68 and the id at 72, which gives 80.
  switch (info_class) {
    case DIRECTORY_CLASS: return 64;
    case FULL_DIRECTORY_CLASS: return 68;
    case BOTH_DIRECTORY_CLASS: return 94;
    case NAMES_CLASS: return 12;
    case ID_BOTH_DIRECTORY_CLASS: return 104;
    case ID_FULL_DIRECTORY_CLASS: return 80;
    default: return 0;
  }
}

// For a status other than success the buffer and the entries stay empty, so names() then returns
// an empty list. Tests that index entries check the status or the size first where a failure would
// leave nothing to index.
struct Answer {
  uint32_t status = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> buffer;  // the entries
  std::vector<Entry> entries;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& entry : entries) out.push_back(entry.name);
    return out;
  }
};

// Follows the NextEntryOffset chain through the buffer. Malformed data is recorded as a test
// failure and ends the walk, with the entries read so far kept, so the calling test goes on and
// can report more.
Answer parse_answer(uint32_t status, std::vector<uint8_t> body, uint8_t info_class) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  // A body that comes with another status holds no entries; query() has already compared it with
  // the error body.
  if (status != STATUS_SUCCESS) return answer;
  EXPECT_EQ(test_get(answer.body, 0, 2), 9u);
  uint64_t offset = test_get(answer.body, 2, 2);
  uint64_t length = test_get(answer.body, 4, 4);
  // The 64-byte header and the 8 fixed bytes of the response put the entries at 72.
  EXPECT_EQ(offset, 72u);
  // The body starts after the header, so message offsets are lowered by 64. The first test must
  // come first: with an unsigned offset below 64 the subtraction would wrap.
  if (offset < 64 || offset - 64 + length > answer.body.size()) {
    ADD_FAILURE() << "buffer outside the body";
    return answer;
  }
  answer.buffer.assign(answer.body.begin() + static_cast<long>(offset - 64),
                       answer.body.begin() + static_cast<long>(offset - 64 + length));
  const std::vector<uint8_t>& b = answer.buffer;
  uint64_t at = 0;
  while (at < b.size()) {
    Entry entry;
    entry.offset = at;
    entry.next = static_cast<uint32_t>(test_get(b, at, 4));
    // Class 12 has only the next offset, the index and the name length in front of the name, so
    // its length is at 8. The other classes have times, sizes and attributes in between, which
    // moves it to 60.
    uint64_t name_length = test_get(b, at + (info_class == NAMES_CLASS ? 8 : 60), 4);
    uint64_t name_at = at + name_offset_of(info_class);
    if (name_at + name_length > b.size()) {
      ADD_FAILURE() << "entry name outside the buffer";
      break;
    }
    entry.name = ascii(b, name_at, name_length);
    if (info_class != NAMES_CLASS) entry.attributes = static_cast<uint32_t>(test_get(b, at + 56, 4));
    // Class 1 is left out because its name already starts at 64, where these classes keep the EA
    // size.
    if (info_class == FULL_DIRECTORY_CLASS || info_class == BOTH_DIRECTORY_CLASS ||
        info_class == ID_BOTH_DIRECTORY_CLASS || info_class == ID_FULL_DIRECTORY_CLASS) {
      entry.ea_size = static_cast<uint32_t>(test_get(b, at + 64, 4));
    }
    if (info_class == BOTH_DIRECTORY_CLASS || info_class == ID_BOTH_DIRECTORY_CLASS) {
      // The range 68 to 94 covers the length byte, a reserved byte and 24 name bytes. It is kept
      // raw because the Mac extension gives the same 26 bytes another meaning.
      entry.short_name_field.assign(b.begin() + static_cast<long>(at + 68), b.begin() + static_cast<long>(at + 94));
    }
    if (info_class == ID_BOTH_DIRECTORY_CLASS) entry.file_id = test_get(b, at + 96, 8);
    if (info_class == ID_FULL_DIRECTORY_CLASS) entry.file_id = test_get(b, at + 72, 8);
    answer.entries.push_back(entry);
    // A zero offset marks the last entry. Without this break the position would stay where it is
    // and the loop would never end.
    if (entry.next == 0) {
      // Only the padding of an entry written as a middle one may follow.
      EXPECT_LT(b.size() - (name_at + name_length), 8u) << "bytes after the last entry";
      break;
    }
    at += entry.next;
  }
  return answer;
}

// A connection with one session and tree over a file system.
struct SmbQueryDirectoryClient {
  // Open to the tests, which set the Mac extension's fields on it directly and skip the
  // negotiation.
  SmbConnection conn;
  uint64_t next_message = 1;

  // A null vfs is accepted as well and gives a tree with no file system behind it, which the
  // refusal test relies on.
  explicit SmbQueryDirectoryClient(SmbVfs* vfs) {
    test_log_in(&conn, 1, SMB_QUERY_DIRECTORY_SESSION, {SMB_QUERY_DIRECTORY_TREE}, vfs);
  }

  // Sends one request and expects exactly one response. If none arrives the test is marked as
  // failed and an empty response comes back, so callers need no check of their own.
  TestResponse send(uint16_t command, std::vector<uint8_t> body, uint16_t charge = 1) {
    TestRequest r = test_request(&next_message, SMB_QUERY_DIRECTORY_SESSION, SMB_QUERY_DIRECTORY_TREE, command, std::move(body));
    r.credit_request = 64;
    r.credit_charge = charge;
    std::vector<TestResponse> responses = test_exchange(&conn, {r});
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? TestResponse{} : responses[0];
  }

  // The file id of a new open, or 0.
  uint64_t open(const std::string& name, bool directory = true) {
    TestResponse r = send(SMB2_CREATE, open_body(name, directory));
    EXPECT_EQ(r.status, STATUS_SUCCESS) << name;
    // The id's first half is at 64 in the CREATE response. The 0 lets a test go on after a failed
    // open, with the failure already recorded.
    return r.status == STATUS_SUCCESS ? test_get(r.body, 64, 8) : 0;
  }

  // The defaults ask for everything in class 37, the layout with both a short-name field and a
  // file id. Each call continues the enumeration kept for that open unless a restart flag is
  // given.
  Answer query(uint64_t file_id, const std::string& pattern = "*", uint8_t flags = 0,
               uint32_t output_length = BIG_BUFFER, uint8_t info_class = ID_BOTH_DIRECTORY_CLASS) {
    // A credit for every 64 KiB of the answer, which is never above 8 MiB.
    uint64_t answerable = std::min<uint64_t>(output_length, 0x800000);
    // At least one credit is charged even for an empty buffer. 65537 bytes cost 2 credits, and a
    // request for 16 MiB is first cut to 8 MiB and costs 128.
    auto charge = static_cast<uint16_t>(std::max<uint64_t>(1, (answerable + 65535) / 65536));
    TestResponse r = send(SMB2_QUERY_DIRECTORY, query_body(file_id, info_class, flags, pattern, output_length), charge);
    // Any refusal must carry the plain error body, so each failing query in the tests checks that
    // as well as the status.
    if (r.status != STATUS_SUCCESS) EXPECT_EQ(r.body, TEST_ERROR_BODY);
    return parse_answer(r.status, r.body, info_class);
  }
};

using Names = std::vector<std::string>;

// The in-memory file system with listings that carry no derived data, as
// a file system that cannot read attributes cheaply while listing: the
// server reads them itself.
class UnderivedVfs : public MemorySmbVfs {
 public:
  // Lists through the base class and then strips the entries. On a failure the entries are left as
  // they are.
  SmbVfsStatus list(uint64_t node, std::vector<SmbDirEntry>* entries) override {
    SmbVfsStatus status = MemorySmbVfs::list(node, entries);
    if (status != SMB_VFS_OK || entries == nullptr) return status;
    // Rebuilding the entry from three members puts the remaining ones back to their defaults,
    // among them has_derived. The temporary is complete before the assignment, so reading from the
    // entry being replaced is fine.
    for (SmbDirEntry& entry : *entries) entry = SmbDirEntry{entry.name, entry.info, entry.ino};
    return status;
  }
};

class QueryDirectoryTest : public ::testing::Test {
 protected:
  // Must be declared before the client, which takes its address when constructed and is destroyed
  // first.
  UnderivedVfs vfs;
  SmbQueryDirectoryClient client{&vfs};
};

// Tells the two end states apart: a first request that matches nothing gets STATUS_NO_SUCH_FILE,
// while a request after the enumeration has been used up gets STATUS_NO_MORE_FILES.
TEST_F(QueryDirectoryTest, EmptyDirectoryListsDotEntriesAndMissesEndTheEnumeration) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "empty");
  uint64_t id = client.open("empty");
  Answer all = client.query(id);
  ASSERT_EQ(all.status, STATUS_SUCCESS);
  EXPECT_EQ(all.names(), (Names{".", ".."}));
  // Both describe the directory itself, not its parent.
  EXPECT_EQ(all.entries[0].file_id, dir);
  EXPECT_EQ(all.entries[1].file_id, dir);
  EXPECT_EQ(all.entries[1].attributes & 0x10, 0x10u);
  EXPECT_EQ(client.query(id).status, STATUS_NO_MORE_FILES);

  struct Case {
    const char* pattern;
    const char* what;
  };
  const Case misses[] = {{"x*", "a wildcard matching neither dot entry"}, {"missing", "a literal name"}};
  for (const Case& c : misses) {
    SCOPED_TRACE(c.what);
    // Each case needs its own open, because the enumeration and its position belong to the open
    // and the one above is already at its end.
    uint64_t other = client.open("empty");
    EXPECT_EQ(client.query(other, c.pattern).status, STATUS_NO_SUCH_FILE);
    // The enumeration was taken: the next plain request ends it.
    EXPECT_EQ(client.query(other, c.pattern).status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(client.query(other, "*").status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(client.query(other, "*", RESTART_SCANS).names(), (Names{".", ".."}));
  }
}

TEST_F(QueryDirectoryTest, PatternsSelectEntriesInListingOrder) {
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  for (const char* name : {"a.txt", "B.TXT", "c.dat", "sub", "txt"}) {
    // The directory is there to show that patterns treat both kinds of entry alike.
    if (std::string(name) == "sub") {
      vfs.add_directory(vfs.node_at("d"), name);
    } else {
      vfs.add_file(vfs.node_at("d"), name, "x");
    }
  }
  struct Case {
    const char* pattern;
    Names names;
  };
  // The order is by byte value after the dot entries, so "B.TXT" (0x42) precedes "a.txt" (0x61),
  // yet matching ignores case and "*.txt" finds both. An empty pattern acts as "*". "?.*" needs
  // one character and then a dot: ".." fits with nothing left for the star, while "." and "txt" do
  // not.
  const Case cases[] = {
      {"*", {".", "..", "B.TXT", "a.txt", "c.dat", "sub", "txt"}},
      {"", {".", "..", "B.TXT", "a.txt", "c.dat", "sub", "txt"}},
      {"*.txt", {"B.TXT", "a.txt"}},
      {"?.*", {"..", "B.TXT", "a.txt", "c.dat"}},
      {".*", {".", ".."}},
      {".", {"."}},
      {"..", {".."}},
      {"c.dat", {"c.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A fresh open for each case: on a used one the new pattern would be ignored in favour of the
    // first.
    uint64_t id = client.open("d");
    Answer answer = client.query(id, c.pattern);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.names(), c.names);
  }
}

// A file system whose lookup ignores letter case, as a Mac volume does.
class CaseFoldingVfs : public MemorySmbVfs {
 public:
  // Only the requested name is folded, so a file is found only if its stored name is in lower
  // case. The folded copy lives until the base class returns.
  SmbVfsStatus lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) override {
    std::string folded(name.data, name.size);
    // The cast to unsigned char is required, since std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return MemorySmbVfs::lookup(parent, {folded.size(), folded.data()}, node, info);
  }
};

// A pattern without wildcards is answered by looking up the one name, so the answer can repeat the
// client's spelling while the file id shows that the stored file was found.
TEST(QueryDirectory, LiteralFoundInAnotherCaseKeepsTheClientsSpelling) {
  CaseFoldingVfs fs;
  fs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t file = fs.add_file(fs.node_at("d"), "readme.md", "abc");
  SmbQueryDirectoryClient client(&fs);
  Answer answer = client.query(client.open("d"), "README.MD");
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.names(), (Names{"README.MD"}));
  EXPECT_EQ(answer.entries[0].file_id, file);
  // No listing at all: a literal name in a large directory must not cost a full read of it.
  EXPECT_EQ(fs.calls(SmbVfsOp::LIST), 0u);
}

TEST_F(QueryDirectoryTest, BufferTooSmallLeavesTheCursorAndSingleEntryIsUnpadded) {
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  // Eight characters make 16 name bytes, so in class 37 the entry takes 104 + 16 = 120 bytes,
  // already a multiple of 8.
  vfs.add_file(vfs.node_at("d"), "file-one", "1");
  vfs.add_file(vfs.node_at("d"), "file-two", "2");
  uint64_t id = client.open("d");
  // "." needs 104 + 2 bytes, padded to 112 unless it is the last entry.
  EXPECT_EQ(client.query(id, "*", 0, 105).status, STATUS_INFO_LENGTH_MISMATCH);
  // 106 bytes is the exact size of the unpadded "." entry. It also shows that the refused request
  // before did not move the cursor past it.
  Answer single = client.query(id, "*", RETURN_SINGLE_ENTRY, 106);
  ASSERT_EQ(single.status, STATUS_SUCCESS);
  EXPECT_EQ(single.names(), (Names{"."}));
  EXPECT_EQ(single.buffer.size(), 106u);
  EXPECT_EQ(single.entries[0].next, 0u);

  // Room for exactly ".." padded and "file-one" padded: the second entry
  // that fit ends the answer with its padding kept.
  Answer two = client.query(id, "*", 0, 112 + 120 + 10);
  // The buffer of 242 bytes has 10 left after the two entries, too few for the 120 of "file-two",
  // which stays for the next request.
  ASSERT_EQ(two.status, STATUS_SUCCESS);
  EXPECT_EQ(two.names(), (Names{"..", "file-one"}));
  // The entry for ".." has 104 + 4 = 108 bytes and is padded to 112 so that the next one starts on
  // a multiple of 8.
  EXPECT_EQ(two.entries[0].next, 112u);
  EXPECT_EQ(two.entries[1].next, 0u);
  EXPECT_EQ(two.buffer.size(), 112u + 120u);

  // The index flag and its index change nothing.
  Answer rest = client.query(id, "*", INDEX_SPECIFIED);
  EXPECT_EQ(rest.names(), (Names{"file-two"}));
  EXPECT_EQ(client.query(id).status, STATUS_NO_MORE_FILES);
}

// An unknown class is answered like a buffer too small for the first entry, so it must leave the
// enumeration untouched.
TEST_F(QueryDirectoryTest, EveryClassCarriesTheNamesAndUnknownClassesFitNothing) {
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t file = vfs.add_file(vfs.node_at("d"), "some file.txt", "12345");
  for (uint8_t info_class : {DIRECTORY_CLASS, FULL_DIRECTORY_CLASS, BOTH_DIRECTORY_CLASS, NAMES_CLASS,
                             ID_BOTH_DIRECTORY_CLASS, ID_FULL_DIRECTORY_CLASS}) {
    SCOPED_TRACE(static_cast<int>(info_class));
    Answer answer = client.query(client.open("d"), "*", 0, BIG_BUFFER, info_class);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.names(), (Names{".", "..", "some file.txt"}));
    // A file without stored DOS attributes shows the archive bit. Class 12 has no attributes, so
    // the parser leaves 0 there.
    if (info_class != NAMES_CLASS) EXPECT_EQ(answer.entries[2].attributes, 0x20u);
    if (info_class == ID_BOTH_DIRECTORY_CLASS || info_class == ID_FULL_DIRECTORY_CLASS) {
      EXPECT_EQ(answer.entries[2].file_id, file);
    }
  }
  uint64_t id = client.open("d");
  EXPECT_EQ(client.query(id, "*", 0, BIG_BUFFER, OBJECT_ID_CLASS).status, STATUS_INFO_LENGTH_MISMATCH);
  // Nothing was consumed: a known class gets everything.
  EXPECT_EQ(client.query(id, "*", 0, BIG_BUFFER, NAMES_CLASS).names().size(), 3u);
}

// The directory is listed once and the answers are cut from that listing. After a change in the
// namespace the rest is compared with a new listing: vanished names are dropped, but new ones wait
// for a restart.
TEST_F(QueryDirectoryTest, OneListingServesTheEnumerationAndNameChangesAreRechecked) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  for (const char* name : {"a", "b", "c", "d", "e"}) vfs.add_file(dir, name, "x");
  uint64_t id = client.open("d");
  // The fixed part of class 12 is 12 bytes: each entry here takes 16.
  Answer first = client.query(id, "*", 0, 3 * 16, NAMES_CLASS);
  // "." and "a" take 12 + 2 bytes padded to 16, and ".." takes exactly 16, so 48 bytes hold three
  // entries and the fourth stays.
  EXPECT_EQ(first.names(), (Names{".", "..", "a"}));
  // A new pattern without a restart continues the first.
  Answer second = client.query(id, "zzz", RETURN_SINGLE_ENTRY, BIG_BUFFER, NAMES_CLASS);
  // "zzz" would match nothing, so getting "b" proves that the first pattern is still in force.
  EXPECT_EQ(second.names(), (Names{"b"}));
  EXPECT_EQ(vfs.calls(SmbVfsOp::LIST), 1u);

  // Another client deletes "c" and "a" (already returned) and creates "f".
  ASSERT_EQ(vfs.remove(dir, {1, "c"}, false), SMB_VFS_OK);
  ASSERT_EQ(vfs.remove(dir, {1, "a"}, false), SMB_VFS_OK);
  vfs.add_file(dir, "f", "x");
  // Announces the change; the next query answers it with a second LIST call, counted below.
  smb_namespace_changed();
  Answer rest = client.query(id, "*", 0, BIG_BUFFER, NAMES_CLASS);
  // "c" was still to come and is gone. "f" is new and is not added to a running enumeration.
  EXPECT_EQ(rest.names(), (Names{"d", "e"}));
  EXPECT_EQ(vfs.calls(SmbVfsOp::LIST), 2u);
  EXPECT_EQ(client.query(id, "*", 0, BIG_BUFFER, NAMES_CLASS).status, STATUS_NO_MORE_FILES);
  // At the end nothing is re-checked.
  smb_namespace_changed();
  EXPECT_EQ(client.query(id, "*", 0, BIG_BUFFER, NAMES_CLASS).status, STATUS_NO_MORE_FILES);
  EXPECT_EQ(vfs.calls(SmbVfsOp::LIST), 2u);

  // Both flags drop the old listing and take the pattern of the request that carries them.
  for (uint8_t flag : {RESTART_SCANS, REOPEN}) {
    SCOPED_TRACE(static_cast<int>(flag));
    Answer again = client.query(id, "[!]*", flag, BIG_BUFFER, NAMES_CLASS);
    // The open was at its end, so this status in place of STATUS_NO_MORE_FILES shows that a new
    // enumeration began with the new pattern.
    EXPECT_EQ(again.status, STATUS_NO_SUCH_FILE);
    Answer all = client.query(id, "*", flag, BIG_BUFFER, NAMES_CLASS);
    // Only now does "f" appear and "a" vanish, as this comes from a fresh listing.
    EXPECT_EQ(all.names(), (Names{".", "..", "b", "d", "e", "f"}));
  }
}

// A failure before the first answer must leave the enumeration unstarted, while a failure during a
// later check must not take away entries the client has yet to receive.
TEST_F(QueryDirectoryTest, FailedListingIsRetriedAndRecheckFailureKeepsTheListing) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  vfs.add_file(dir, "a", "x");
  vfs.add_file(dir, "b", "x");
  uint64_t id = client.open("d");
  // The failure hits a single call: the later "*" query lists without the test clearing anything.
  vfs.fail(SmbVfsOp::LIST, SMB_VFS_IO_ERROR);
  EXPECT_EQ(client.query(id).status, smb_status_from_vfs(SMB_VFS_IO_ERROR));
  vfs.fail(SmbVfsOp::LOOKUP, SMB_VFS_ACCESS_DENIED);
  // A literal name goes through lookup, so this is where the LOOKUP failure shows. It starts
  // nothing either, and the next query begins at ".".
  EXPECT_EQ(client.query(id, "a").status, STATUS_ACCESS_DENIED);
  Answer first = client.query(id, "*", RETURN_SINGLE_ENTRY);
  EXPECT_EQ(first.names(), (Names{"."}));

  ASSERT_EQ(vfs.remove(dir, {1, "a"}, false), SMB_VFS_OK);
  smb_namespace_changed();
  vfs.fail(SmbVfsOp::LIST, SMB_VFS_IO_ERROR);
  // "a" is still returned although it was deleted: with the second listing failing, the first one
  // is used as it stands.
  EXPECT_EQ(client.query(id).names(), (Names{"..", "a", "b"}));
}

TEST_F(QueryDirectoryTest, RequestsThatCannotBeServedAreRefused) {
  vfs.add_directory(MemorySmbVfs::ROOT, "d");
  vfs.add_file(MemorySmbVfs::ROOT, "f", "abc");
  uint64_t dir = client.open("d");
  uint64_t file = client.open("f", false);
  EXPECT_EQ(client.query(file).status, STATUS_INVALID_PARAMETER);
  // No open was given this id, so it is reported as closed and not as a bad parameter.
  EXPECT_EQ(client.query(dir + 100).status, STATUS_FILE_CLOSED);

  std::vector<uint8_t> wrong_size = query_body(dir, NAMES_CLASS, 0, "*", BIG_BUFFER);
  wrong_size[0] = 32;
  // The pattern's 2 bytes sit at 96 and the message ends at 98, so a length of 8 would reach to
  // 104.
  std::vector<uint8_t> name_outside = query_body(dir, NAMES_CLASS, 0, "*", BIG_BUFFER);
  name_outside[26] = 8;  // FileNameLength past the message's end
  std::vector<uint8_t> name_in_header = query_body(dir, NAMES_CLASS, 0, "*", BIG_BUFFER);
  name_in_header[24] = 32;  // FileNameOffset inside the header
  std::vector<uint8_t> cut = query_body(dir, NAMES_CLASS, 0, "", BIG_BUFFER);
  // One byte short of the 32 fixed bytes, so the last field cannot be read in full.
  cut.resize(31);
  for (const std::vector<uint8_t>& body : {wrong_size, name_outside, name_in_header, cut}) {
    EXPECT_EQ(client.send(SMB2_QUERY_DIRECTORY, body).status, STATUS_INVALID_PARAMETER);
  }
  // None of them started the directory's enumeration.
  EXPECT_EQ(client.query(dir).names(), (Names{".", ".."}));

  // The session and the tree exist here but have no file system, so the command is refused before
  // the file id matters.
  SmbQueryDirectoryClient without_share(nullptr);
  EXPECT_EQ(without_share.send(SMB2_QUERY_DIRECTORY, query_body(1, NAMES_CLASS, 0, "*", BIG_BUFFER)).status,
            STATUS_NOT_SUPPORTED);
}

TEST_F(QueryDirectoryTest, StoredDosAttributesShowInTheListing) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t hidden = vfs.add_file(dir, "hidden", "x");
  uint64_t sub = vfs.add_directory(dir, "sub");
  vfs.add_file(dir, "plain", "x");
  // The record is a little-endian 32-bit value: 0x22 is hidden (0x2) plus archive (0x20).
  const uint8_t hidden_archive[4] = {0x22, 0, 0, 0};
  // Even a record with no bits set must leave 0x10 on a directory, because that bit comes from the
  // kind of the node.
  const uint8_t nothing[4] = {0, 0, 0, 0};
  ASSERT_EQ(vfs.setxattr(hidden, {23, "dev.vemrafs.smb-dosattr"}, {4, hidden_archive}), SMB_VFS_OK);
  ASSERT_EQ(vfs.setxattr(sub, {23, "dev.vemrafs.smb-dosattr"}, {4, nothing}), SMB_VFS_OK);
  Answer answer = client.query(client.open("d"));
  std::map<std::string, uint32_t> attributes;
  for (const Entry& entry : answer.entries) attributes[entry.name] = entry.attributes;
  EXPECT_EQ(attributes["hidden"], 0x22u);
  EXPECT_EQ(attributes["sub"], 0x10u);
  EXPECT_EQ(attributes["plain"], 0x20u);
}

// Finder information as the volume keeps it: type "TEXT", creator "ttxt",
// Finder flags 0x0102 at 8, extended flags 0x0304 at 24.
std::vector<uint8_t> finder_info_bytes() {
  // The bytes not set below stay zero, so the location byte 0xEE would stand out if it were copied
  // into an answer.
  std::vector<uint8_t> info(32, 0);
  const char* type_creator = "TEXTttxt";
  std::copy(type_creator, type_creator + 8, info.begin());
  info[8] = 0x01;
  info[9] = 0x02;
  info[12] = 0xEE;  // location: not carried
  info[24] = 0x03;
  info[25] = 0x04;
  return info;
}

// For clients with the Mac extension, classes 3 and 37 carry the maximum access in the EA size
// field, and the fork size and a shortened Finder record in the short-name field.
TEST_F(QueryDirectoryTest, AaplClientsGetMacAttributesInPlaceOfTheShortName) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t plain = vfs.add_file(dir, "plain", "x");
  uint64_t read_only = vfs.add_file(dir, "readonly", "x");
  uint64_t with_afp = vfs.add_file(dir, "afpinfo", "x");
  uint64_t linked = vfs.add_symlink(dir, "link", "plain");
  SmbSetAttrs attrs;
  attrs.valid = SMB_SETATTR_ATTRIBUTES;
  attrs.attributes = 0x1;
  ASSERT_EQ(vfs.setattr(read_only, attrs), SMB_VFS_OK);
  std::vector<uint8_t> info = finder_info_bytes();
  ASSERT_EQ(vfs.setxattr(plain, {20, "com.apple.FinderInfo"}, {info.size(), info.data()}), SMB_VFS_OK);
  // Only the size of the fork is reported, so its content does not matter.
  std::vector<uint8_t> fork(300, 7);
  ASSERT_EQ(vfs.setxattr(plain, {22, "com.apple.ResourceFork"}, {fork.size(), fork.data()}), SMB_VFS_OK);
  // The same information inside an AFP_AfpInfo record.
  std::vector<uint8_t> afp = {'A', 'F', 'P', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The 16-byte header and the 32 bytes of information make 48. The answer must skip the header
  // and give the same Finder bytes as for "plain".
  afp.insert(afp.end(), info.begin(), info.end());
  ASSERT_EQ(vfs.setxattr(with_afp, {20, "com.apple.FinderInfo"}, {afp.size(), afp.data()}), SMB_VFS_OK);
  (void)linked;

  // The 32 bytes shrink to 16: type and creator (8), the flags from 8 and 9, the extended flags
  // from 24 and 25, and 4 zero bytes.
  const std::vector<uint8_t> expected_finder = {'T', 'E', 'X', 'T', 't', 't', 'x', 't', 1, 2, 3, 4, 0, 0, 0, 0};
  // Builds the 26 expected bytes: 24 as the short-name length and a zero byte, the fork size in 8
  // little-endian bytes, and 16 Finder bytes. A size of 300 (0x12C) starts with 0x2C, 0x01.
  auto aapl_field = [](uint64_t fork_size, const std::vector<uint8_t>& finder) {
    std::vector<uint8_t> field = {24, 0};
    for (int i = 0; i < 8; ++i) field.push_back(static_cast<uint8_t>(fork_size >> (8 * i)));
    field.insert(field.end(), finder.begin(), finder.end());
    return field;
  };

  // Without the extension the short name is there.
  Answer before = client.query(client.open("d"), "plain");
  ASSERT_EQ(before.entries.size(), 1u);
  EXPECT_EQ(before.entries[0].short_name_field[0], 10u);  // "PLAIN" in UTF-16LE
  EXPECT_EQ(before.entries[0].ea_size, 0u);

  client.conn.aapl_negotiated = true;
  // Bit 0x1 is the client's announcement of the directory attributes. It is needed in addition to
  // aapl_negotiated, as the last query of this test shows.
  client.conn.aapl_client_caps = 0x1;
  for (uint8_t info_class : {BOTH_DIRECTORY_CLASS, ID_BOTH_DIRECTORY_CLASS}) {
    SCOPED_TRACE(static_cast<int>(info_class));
    Answer answer = client.query(client.open("d"), "*", 0, BIG_BUFFER, info_class);
    // Looking up by name makes the checks independent of the order, and a missing name gives an
    // empty entry that fails the comparison.
    std::map<std::string, Entry> by_name;
    for (const Entry& entry : answer.entries) by_name[entry.name] = entry;
    EXPECT_EQ(by_name["plain"].ea_size, 0x001F01FFu);
    EXPECT_EQ(by_name["plain"].short_name_field, aapl_field(300, expected_finder));
    EXPECT_EQ(by_name["afpinfo"].short_name_field, aapl_field(0, expected_finder));
    // The read-only attribute lowers the maximum access from full (0x001F01FF) to generic read.
    EXPECT_EQ(by_name["readonly"].ea_size, 0x00120089u);
    EXPECT_EQ(by_name["readonly"].short_name_field, aapl_field(0, std::vector<uint8_t>(16, 0)));
    EXPECT_EQ(by_name["."].ea_size, 0x001F01FFu);
    // A reparse tag wins over the maximum access.
    EXPECT_EQ(by_name["link"].ea_size, 0xA000000Cu);
  }
  // Other classes are untouched by the extension.
  Answer full = client.query(client.open("d"), "readonly", 0, BIG_BUFFER, FULL_DIRECTORY_CLASS);
  EXPECT_EQ(full.entries[0].ea_size, 0u);

  // A client that did not announce the directory attributes gets short names.
  client.conn.aapl_client_caps = 0x2;
  Answer other = client.query(client.open("d"), "plain");
  EXPECT_EQ(other.entries[0].short_name_field[0], 10u);
}

// The values set in the listing are stored nowhere else, so finding them in the answer, together
// with the count of GETXATTR calls, shows that the server took them from there.
TEST_F(QueryDirectoryTest, DerivedListingDataServesAaplWithoutAttributeReads) {
  // A file system whose listing already carries the Finder information,
  // the resource-fork size and the stored DOS bits.
  class DerivedVfs : public MemorySmbVfs {
   public:
    SmbVfsStatus list(uint64_t node, std::vector<SmbDirEntry>* entries) override {
      SmbVfsStatus status = MemorySmbVfs::list(node, entries);
      for (SmbDirEntry& entry : *entries) {
        entry.has_derived = 1;
        entry.has_dos_attributes = 0;
        entry.resource_fork_size = 77;
        entry.finder_info[0] = 'X';
        if (entry.name == "hidden" || entry.name == "link") {
          entry.dos_attributes = 0x2 | 0x10;  // a stale DIRECTORY bit is dropped
          entry.has_dos_attributes = 1;
        }
        // 0x80 means that no other attribute is set. The answer must show it as a plain file's
        // archive bit, 0x20.
        if (entry.name == "normal") entry.info.attributes = 0x80;
      }
      return status;
    }
  };
  DerivedVfs fs;
  uint64_t dir = fs.add_directory(MemorySmbVfs::ROOT, "d");
  fs.add_file(dir, "hidden", "x");
  fs.add_file(dir, "normal", "x");
  fs.add_symlink(dir, "link", "normal");
  SmbQueryDirectoryClient c(&fs);
  c.conn.aapl_negotiated = true;
  c.conn.aapl_client_caps = 0x7;
  uint64_t id = c.open("d");
  // Taken after the open, so that attribute reads made by CREATE do not count.
  uint64_t xattr_reads = fs.calls(SmbVfsOp::GETXATTR);
  Answer answer = c.query(id, "*", 0, BIG_BUFFER, ID_BOTH_DIRECTORY_CLASS);
  // Must stop the test on a mismatch, as the checks below use fixed positions.
  ASSERT_EQ(answer.names(), (Names{".", "..", "hidden", "link", "normal"}));
  // The stored value was 0x12. The directory bit goes because the node is a file, and hidden
  // stays.
  EXPECT_EQ(answer.entries[2].attributes, 0x2u);
  EXPECT_EQ(answer.entries[3].attributes, 0x402u);  // stored bits never hide a link
  EXPECT_EQ(answer.entries[4].attributes, 0x20u);
  // In the 26-byte field the fork size is at 2 to 9 and the Finder bytes start at 10.
  EXPECT_EQ(test_get(answer.entries[2].short_name_field, 2, 8), 77u);
  EXPECT_EQ(answer.entries[2].short_name_field[10], 'X');
  // Only "." and ".." (no derived data) read attributes: the DOS record
  // and the two Mac attributes each.
  EXPECT_EQ(fs.calls(SmbVfsOp::GETXATTR) - xattr_reads, 2u * 3u);
}

TEST(QueryDirectory, AnswerIsCappedAtEightMebibytesWhateverTheBuffer) {
  MemorySmbVfs fs;
  uint64_t dir = fs.add_directory(MemorySmbVfs::ROOT, "big");
  // Entries of 104 + 480 bytes: 15,000 of them make more than 8 MiB.
  constexpr int COUNT = 15000;
  std::set<std::string> expected;
  for (int i = 0; i < COUNT; ++i) {
    // Starting at 100000 keeps six digits up to 114999, so each name has 240 characters and each
    // entry the same size.
    std::string name = std::to_string(100000 + i) + std::string(234, 'n');
    fs.add_file(dir, name, "");
    expected.insert(name);
  }
  SmbQueryDirectoryClient client(&fs);
  uint64_t id = client.open("big");
  Answer first = client.query(id, "*", 0, 16 * 1024 * 1024);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_LE(first.buffer.size(), 8u * 1024 * 1024);
  // Less than one entry may stay unused. The dot entries take 224 bytes and 14,363 files fit after
  // them, which makes 8,388,216 bytes and leaves 392.
  EXPECT_GT(first.buffer.size(), 8u * 1024 * 1024 - 584);
  Answer second = client.query(id, "*", 0, 16 * 1024 * 1024);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  // A multiset keeps repeats, so an entry returned in both answers would make the sizes differ.
  // Both containers are sorted, which lets std::equal compare them in step.
  std::multiset<std::string> seen;
  for (const Answer* answer : {&first, &second}) {
    for (const Entry& entry : answer->entries) {
      if (entry.name != "." && entry.name != "..") seen.insert(entry.name);
    }
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin(), expected.end()));
  EXPECT_EQ(client.query(id).status, STATUS_NO_MORE_FILES);
}

}  // namespace
