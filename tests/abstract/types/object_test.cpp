/*
 * Exercises stored tree, file and commit records: building, validating, looking up and hashing
 * them. Most tests build a record through the Builder fixture, often alter its bytes in place, and
 * then compare the validator's verdict, the captured log lines or the computed id with an
 * expectation. Ids are checked against two independent sources, a python model run as a child
 * process and a plain bucket-tree hash written here on top of OpenSSL. Altered records depend on
 * references being relative to their own position, so the helpers resolve a reference to a pointer
 * first and set it again at its new place.
 */
#include "abstract/types/object.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "abstract/crypto/sha256_short.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/refusal_log.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

// Unlike a constant fill, consecutive byte values reveal a shifted or truncated copy. Values wrap
// at 256, so first and first + 256 would give the same id.
ObjectIdV1 counting_id(uint8_t first) {
  ObjectIdV1 id;
  for (int i = 0; i < 32; ++i) id.bytes[i] = uint8_t(first + i);
  return id;
}

// Digests through OpenSSL rather than the project's own SHA-256, so an expectation does not rest
// on the code under test. The output must have room for 32 bytes.
Hash sha256_of(const std::string& text) {
  Hash out;
  EVP_Digest(text.data(), text.size(), out.bytes, nullptr, EVP_sha256(), nullptr);
  return out;
}

// The result only points into s, so the string must outlive it. A temporary argument lasts just to
// the end of the full expression that uses the view.
ConstArray<unsigned char> object_bytes(const std::string& s) {
  return {s.size(), reinterpret_cast<const unsigned char*>(s.data())};
}

// The length comes from the size the record itself declares. The validator's check of that size
// against the buffer therefore passes by construction, and tests of that check have to pass a
// shorter buffer by hand.
ConstArray<unsigned char> buffer_of(const Object* object) {
  return {Object::size_of(object), reinterpret_cast<const unsigned char*>(object)};
}

std::string id_hex(const Object* object) { return test_hex::encode(Object::compute_hash(object)); }

using XAttrs = std::vector<std::pair<std::string, std::string>>;
using Entries = std::vector<std::pair<std::string, ObjectIdV1>>;

// The input vectors are members so that the arrays handed to a builder still point at live
// elements when finish() runs. Each call clears and refills them, so an input array is good only
// for the record being built.
struct Builder {
  AllocatorFixed<65536> allocator;
  std::vector<ObjectBuilder::XAttrInput> xattr_inputs;
  std::vector<ObjectBuilder::EntryInput> entry_inputs;
  std::vector<ConstArray<char>> author_inputs;

  // The builder receives a mutable array over entry_inputs, not over the caller's Entries. Any
  // reordering there leaves the caller's list as it was, which lets a test pass the same list
  // again.
  Object* tree(int64_t time, const XAttrs& xattrs, const Entries& entries, bool executable = false) {
    ObjectBuilder b(&allocator, Object::TYPE_TREE_NODE, executable);
    b.set_time_created(time);
    set_xattrs(&b, xattrs);
    entry_inputs.clear();
    for (auto& [name, id] : entries) entry_inputs.push_back({str(name), id});
    b.set_directory_entries(Array<ObjectBuilder::EntryInput>(entry_inputs.size(), entry_inputs.data()));
    return b.finish();
  }
  Object* file(int64_t time, const BlobId& blob, bool executable, const XAttrs& xattrs = {}) {
    ObjectBuilder b(&allocator, Object::TYPE_FILE_NODE, executable);
    b.set_time_created(time);
    set_xattrs(&b, xattrs);
    b.set_file_blob(blob);
    return b.finish();
  }
  // Root and parent are fixed ids, so two commits from this method can differ only in time,
  // attributes and authors. Tests that compare commit ids rely on that.
  Object* commit(int64_t time, const XAttrs& xattrs, const std::vector<std::string>& authors) {
    ObjectBuilder b(&allocator, Object::TYPE_COMMIT, false);
    b.set_time_created(time);
    set_xattrs(&b, xattrs);
    author_inputs.clear();
    for (const std::string& a : authors) author_inputs.push_back(str(a));
    b.set_commit_authors(ConstArray<ConstArray<char>>(author_inputs.size(), author_inputs.data()));
    b.set_commit_root(counting_id(1));
    b.set_commit_parent(counting_id(2));
    return b.finish();
  }
  // Must run before finish(). Names and values are views into xattrs, which therefore has to stay
  // alive until the record is finished.
  void set_xattrs(ObjectBuilder* b, const XAttrs& xattrs) {
    xattr_inputs.clear();
    for (auto& [name, value] : xattrs) xattr_inputs.push_back({str(name), object_bytes(value)});
    b->set_xattrs(Array<ObjectBuilder::XAttrInput>(xattr_inputs.size(), xattr_inputs.data()));
  }
};

// Appends one rename hint (before, after) to a commit, the way a commit
// received from elsewhere may carry them.
Object* add_rename_hint(Allocator* a, Object* commit, const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
  // Both paths are finished before the commit grows, since the builders draw on the same allocator
  // and the appends below extend the commit.
  PathBuilder before_builder(a), after_builder(a);
  for (const std::string& n : before) before_builder.append(str(n));
  for (const std::string& n : after) after_builder.append(str(n));
  Path* before_path = before_builder.finish();
  Path* after_path = after_builder.finish();
  alloc_array_into<ObjectCommit::RenameHint>(a, &commit, 1, 4);
  // The one-element table was just appended, so it occupies the last 8 bytes of the record. A
  // 200-byte result would put it at offset 192. This must be read before the paths are added
  // behind it.
  uint32_t table_offset = Object::size_of(commit) - 8;
  auto* p1 = copy_into(a, &commit, before_path, Path::size_of(before_path), 4);
  // Kept as an offset because the next copy_into is again given the address of commit and may
  // change it, which would leave p1 pointing into the old place. p2 needs no such care, as nothing
  // is appended after it.
  uint32_t before_offset = uint32_t(static_cast<uint8_t*>(p1) - reinterpret_cast<uint8_t*>(commit));
  auto* p2 = copy_into(a, &commit, after_path, Path::size_of(after_path), 4);
  auto* base = reinterpret_cast<uint8_t*>(commit);
  auto* hint = reinterpret_cast<ObjectCommit::RenameHint*>(base + table_offset);
  // The references are relative, so they are set only once the record has its final address and
  // both paths are in place.
  hint->first.set(reinterpret_cast<Path*>(base + before_offset));
  hint->second.set(static_cast<Path*>(p2));
  static_cast<ObjectCommit*>(commit)->rename_hints.set(ConstArray<ObjectCommit::RenameHint>(1, hint));
  return commit;
}

// The uuid value starts with a zero byte, so its length of 16 is given explicitly; without it the
// string would be empty. The escapes are octal: \10 is 8 and \17 is 15, making the bytes 0 to 15.
const XAttrs TREE_XATTRS = {{"user.note", "hi"}, {"dev.vemrafs.uuid", std::string("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16)}};
// The names include a space, a dot and non-ASCII UTF-8. The last one is three characters but five
// bytes, so a hash that counted characters instead of bytes would disagree with the model.
const Entries TREE_ENTRIES = {{"hello.txt", counting_id(1)}, {"a", counting_id(2)}, {"b", counting_id(3)},
                              {"sub dir", counting_id(4)}, {"\xc3\xa9t\xc3\xa9", counting_id(5)}};
const XAttrs COMMIT_XATTRS = {{"inc.vemra.machine-id", std::string(32, '\7')}};

// The ids that the independent python model gives for the same fixtures.
std::map<std::string, std::string> model_ids() {
  // Without the variable the script is looked up from the current directory, which then has to be
  // the source root.
  const char* source = std::getenv("VEMRAFS_SOURCE_DIR");
  std::string command = std::string("python3 ") + (source ? source : ".") + "/tests/abstract/types/object_hash_model.py";
  std::map<std::string, std::string> ids;
  FILE* pipe = popen(command.c_str(), "r");
  // popen can also succeed when the shell finds no python3 or no script. The pipe is then empty
  // and the map ends up empty as well, so the caller's check of the size covers both failures.
  if (!pipe) return ids;
  // The scan widths of 63 and 79 leave one byte for the terminator in each buffer. A SHA-256 id
  // needs 64 hex digits and fits.
  char name[64], hex[80];
  while (std::fscanf(pipe, "%63s %79s", name, hex) == 2) ids[name] = hex;
  pclose(pipe);
  return ids;
}

TEST(Object, IdsMatchAnIndependentModel) {
  std::map<std::string, std::string> model = model_ids();
  // Stops here if the model gave too few ids, because model["..."] on an absent key would insert
  // an empty string and every later comparison would fail with a misleading message.
  ASSERT_EQ(model.size(), 7u) << "python3 model did not run";
  Builder b;
  Object* tree = b.tree(1700000000123, TREE_XATTRS, TREE_ENTRIES);
  ASSERT_TRUE(Object::is_valid(tree, buffer_of(tree)));
  EXPECT_EQ(id_hex(tree), model["tree"]);

  Object* empty_tree = b.tree(0, {}, {});
  EXPECT_EQ(test_hex::encode(ObjectTree::compute_entries_hash(static_cast<ObjectTree*>(empty_tree))),
            model["empty_entries"]);
  // Pins the hash of a folder without entries as a literal, so the same change made to both the
  // model and the code would still be noticed.
  EXPECT_EQ(model["empty_entries"], "162947673d0323a56dcccedf09d1c45dfe40c1ddcdb14f69880ae36f60ee434f");
  EXPECT_EQ(id_hex(empty_tree), model["empty_tree"]);

  // The negative time checks that the signed value is hashed the way the model does it, and the
  // executable flag is set so that it takes part in the id too.
  Object* file = b.file(-5, BlobId::create(0, 12345, sha256_of("content")), true);
  ASSERT_TRUE(Object::is_valid(file, buffer_of(file)));
  EXPECT_EQ(id_hex(file), model["file"]);

  Object* commit = b.commit(42, COMMIT_XATTRS, {"alice"});
  // Has to be read before the hint is added: add_rename_hint extends this same record, and
  // afterwards its id is the one the model lists as "commit".
  EXPECT_EQ(id_hex(commit), model["commit_no_hints"]);
  commit = add_rename_hint(&b.allocator, commit, {"a", "b"}, {"c"});
  ASSERT_TRUE(Object::is_valid(commit, buffer_of(commit)));
  EXPECT_EQ(id_hex(commit), model["commit"]);

  // Many entries, so that gaps of every size occur between buckets.
  Entries many;
  // The id's first byte wraps, so entry 256 carries the same id as entry 0; only their names tell
  // them apart.
  for (int i = 0; i < 300; ++i) many.push_back({"f" + std::to_string(i), counting_id(uint8_t(i))});
  Object* big = b.tree(3, {}, many);
  ASSERT_TRUE(Object::is_valid(big, buffer_of(big)));
  EXPECT_EQ(id_hex(big), model["big_tree"]);
}

TEST(Object, IdIgnoresLayoutReservedWordVersionAndAuthors) {
  Builder b;
  Object* tree = b.tree(7, TREE_XATTRS, TREE_ENTRIES);
  std::string id = id_hex(tree);

  // Same content, appended in another order (names first, then the table).
  AllocatorFixed<4096> a;
  auto* other = static_cast<ObjectTree*>(a.alloc(ObjectTree::FIXED_SIZE));
  memset(other, 0, ObjectTree::FIXED_SIZE);
  // The header declares just the fixed part at first. The appends below enlarge the record, and
  // its declared size is what the table offset is later worked out from.
  Object::set_header(other, Object::TYPE_TREE_NODE, 0, ObjectTree::FIXED_SIZE);
  other->time_created = 7;
  other->reserved = 0xDEADBEEF;
  const ObjectTree* source = static_cast<ObjectTree*>(tree);
  // Names are remembered as offsets because each append gets the address of other and may change
  // it, making earlier pointers stale.
  std::vector<uint32_t> name_offsets;
  for (const auto& e : source->entries) {
    void* p = copy_into(&a, reinterpret_cast<Object**>(&other), e.first.get().data, e.first.size, 1);
    name_offsets.push_back(uint32_t(static_cast<uint8_t*>(p) - reinterpret_cast<uint8_t*>(other)));
  }
  alloc_array_into<ObjectTree::Entry>(&a, reinterpret_cast<Object**>(&other), source->entries.size, 4);
  // An entry takes 40 bytes, an 8-byte name reference and a 32-byte id. The table is the latest
  // thing appended, so with five entries it starts 200 bytes before the end.
  uint32_t table_offset = Object::size_of(other) - source->entries.size * 40;
  auto* base = reinterpret_cast<uint8_t*>(other);
  auto* table = reinterpret_cast<ObjectTree::Entry*>(base + table_offset);
  for (uint32_t i = 0; i < source->entries.size; ++i) {
    table[i].first.set(ConstArray<char>(source->entries[i].first.size, reinterpret_cast<char*>(base + name_offsets[i])));
    table[i].second = source->entries[i].second;
  }
  other->entries.set(ConstArray<ObjectTree::Entry>(source->entries.size, table));
  // Attributes copied from the first record.
  ObjectBuilder copier(&a, Object::TYPE_FILE_NODE, false);  // only its allocator and record slot are used
  // From here the setter appends to the hand-laid record instead of the one the constructor made.
  // The pointer is taken back from finish(), since the append may have changed it.
  copier.object = other;
  copier.set_xattrs(tree->xattrs.get());
  other = static_cast<ObjectTree*>(copier.finish());
  ASSERT_TRUE(Object::is_valid(other, buffer_of(other)));
  // Shows that the two records really differ in their bytes; without this, equal ids would prove
  // nothing about layout.
  EXPECT_NE(test_hex::encode(other, Object::size_of(other)), test_hex::encode(tree, Object::size_of(tree)));
  EXPECT_EQ(id_hex(other), id);

  // The version nibble does not count (but fails validation).
  other->header = (other->header & ~0xFu) | 2;
  EXPECT_EQ(id_hex(other), id);
  LogCapture capture;
  EXPECT_FALSE(Object::is_valid(other, buffer_of(other)));
  // The exact list also shows that validation stops at the version: no second message about the
  // content follows.
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{"unsupported version"});

  // The executable bit does.
  EXPECT_NE(id_hex(b.tree(7, TREE_XATTRS, TREE_ENTRIES, true)), id);

  // Commit authors do not count; the time does.
  EXPECT_EQ(id_hex(b.commit(42, COMMIT_XATTRS, {"alice"})), id_hex(b.commit(42, COMMIT_XATTRS, {"bob", "carol"})));
  EXPECT_NE(id_hex(b.commit(42, COMMIT_XATTRS, {})), id_hex(b.commit(43, COMMIT_XATTRS, {})));
}

// Names that share a bucket, found by search (murmur >> 16 has 65,536
// values, so a few hundred names hold a pair).
std::pair<std::string, std::string> object_same_bucket_names() {
  std::map<uint16_t, std::string> seen;
  // The loop needs no limit: with 65,536 buckets, at the latest the 65,537th name must repeat one.
  for (int i = 0;; ++i) {
    std::string name = "n" + std::to_string(i);
    uint16_t bucket = ObjectTree::entry_bucket_index(str(name));
    auto [it, fresh] = seen.emplace(bucket, name);
    // The pair is returned in name order, which is the stored order inside one bucket, so the
    // first name is expected directly before the second.
    if (!fresh) return {std::min(it->second, name), std::max(it->second, name)};
  }
}

// Two names in bucket order b < a, found by search.
std::pair<std::string, std::string> reversed_bucket_names() {
  // Compares just these two names. The lower bucket goes first, and on a tie "a" does, so the pair
  // is in stored order in either case.
  return ObjectTree::entry_bucket_index(str("b")) < ObjectTree::entry_bucket_index(str("a"))
             ? std::pair<std::string, std::string>{"b", "a"}
             : std::pair<std::string, std::string>{"a", "b"};
}

TEST(Object, EntryOrderAndLookups) {
  auto [low, high] = object_same_bucket_names();
  Builder b;
  // The two names sharing a bucket are given in the wrong order with another between them, so the
  // neighbouring positions expected below can only come from the builder's sorting.
  Object* object = b.tree(1, TREE_XATTRS, {{high, counting_id(9)}, {"x", counting_id(8)}, {low, counting_id(7)}});
  ASSERT_TRUE(Object::is_valid(object, buffer_of(object)));
  auto* tree = static_cast<ObjectTree*>(object);
  int low_index = ObjectTree::get_entry_index(tree, str(low));
  int high_index = ObjectTree::get_entry_index(tree, str(high));
  ASSERT_GE(low_index, 0);
  EXPECT_EQ(high_index, low_index + 1);  // same bucket: by name
  EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(tree, str(high)), counting_id(9)));
  EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(tree, str("x")), counting_id(8)));
  EXPECT_EQ(ObjectTree::get_entry_index(tree, str("missing")), -1);
  // Compares addresses, not values: a lookup that finds nothing refers to the shared OBJECT_NONE
  // itself.
  EXPECT_EQ(&ObjectTree::get_entry(tree, str("missing")), &OBJECT_NONE);
  // Looks up the bare "n", the first character of a stored name, which must not match as a prefix.
  // The attribute lookups below do the same with one byte too few and one too many.
  EXPECT_EQ(ObjectTree::get_entry_index(tree, str(low.substr(0, 1))), -1);

  const Object::XAttr* note = Object::get_xattr(object, str("user.note"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(to_string_view(note->first.get()), "user.note");
  EXPECT_EQ(note->second.size, 2u);
  EXPECT_EQ(Object::get_xattr(object, str("user.not")), nullptr);
  EXPECT_EQ(Object::get_xattr(object, str("user.notes")), nullptr);
}

// The stored entry order does not depend on the order the builder is
// given: an input already in stored order, one sorted but for its last
// pair, reversed, or holding a repeated name all give the bytes of the
// unordered input, and the stored names follow the bucket order.
TEST(Object, BuiltTreeIsTheSameForEveryInputOrder) {
  Entries shuffled;
  // Since 97 is prime and does not divide 7919, the 40 numbers are distinct but jump about: 0, 62,
  // 27 and so on. No name repeats, and the input is far from sorted.
  for (int i = 0; i < 40; ++i) shuffled.push_back({"name-" + std::to_string(i * 7919 % 97), counting_id(uint8_t(i))});
  Builder b;
  const Object* reference = b.tree(3, {}, shuffled);
  // Copies the bytes out, so that the later builds from the same allocator are compared with a
  // fixed snapshot.
  const std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(reference),
                                      reinterpret_cast<const uint8_t*>(reference) + Object::size_of(reference));
  Entries stored;
  for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(reference)->entries) {
    stored.push_back({std::string(to_string_view(entry.first.get())), entry.second});
  }
  for (size_t i = 1; i < stored.size(); ++i) {
    uint16_t previous = ObjectTree::entry_bucket_index(str(stored[i - 1].first));
    uint16_t current = ObjectTree::entry_bucket_index(str(stored[i].first));
    EXPECT_TRUE(previous < current || (previous == current && stored[i - 1].first < stored[i].first)) << i;
  }
  // Only the final pair is out of order. A test for already sorted input that stopped one pair
  // early would let this one through unsorted.
  Entries last_pair_swapped = stored;
  std::swap(last_pair_swapped[stored.size() - 2], last_pair_swapped[stored.size() - 1]);
  Entries reversed(stored.rbegin(), stored.rend());
  for (const Entries* order : {&stored, &last_pair_swapped, &reversed}) {
    const Object* built = b.tree(3, {}, *order);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(built),
                                   reinterpret_cast<const uint8_t*>(built) + Object::size_of(built)),
              expected);
  }

  // A repeated name (the caller's fault) is sorted like any other input,
  // not kept as given because its neighbours compare equal.
  Entries repeated = {{"b", counting_id(1)}, {"b", counting_id(2)}, {"a", counting_id(3)}};
  const Object* first = b.tree(3, {}, repeated);
  const ObjectTree* tree = static_cast<const ObjectTree*>(first);
  ASSERT_EQ(tree->entries.size, 3u);
  for (uint32_t i = 1; i < 3; ++i) {
    // Asks that no entry sorts before its predecessor rather than that each sorts after it,
    // because the two "b" entries may tie. The size check above shows that neither was dropped.
    EXPECT_FALSE(ObjectBuilder::EntryCompare{}({tree->entries[i].first.get(), tree->entries[i].second},
                                               {tree->entries[i - 1].first.get(), tree->entries[i - 1].second}));
  }
}

// Points element i of a table at the name bytes and value of element j
// (RelArrays cannot be copied by value: their offsets are relative).
template <typename E>
void repoint(RelArray<E>& table, uint32_t i, uint32_t j) {
  // get() yields an absolute view, and set() turns it into an offset from element i's own
  // position. Only the name changes: element i keeps its own id or value, so duplicates made this
  // way can still differ in their second part.
  ConstArray<char> name = table[j].first.get();
  table[i].first.set(name);
}

void swap_entries(ObjectTree* tree, uint32_t i, uint32_t j) {
  // Both names and one id are read before anything is written, since the first set() overwrites
  // the reference that the other entry needs. The name bytes stay where they are; only references
  // and ids trade places.
  ConstArray<char> name_i = tree->entries[i].first.get(), name_j = tree->entries[j].first.get();
  ObjectIdV1 id_i = tree->entries[i].second;
  tree->entries[i].first.set(name_j);
  tree->entries[i].second = tree->entries[j].second;
  tree->entries[j].first.set(name_i);
  tree->entries[j].second = id_i;
}

TEST(Object, ValidatorOrderRulesAndMessages) {
  auto [first, second] = reversed_bucket_names();  // bucket(first) < bucket(second)
  Builder b;
  LogCapture capture;

  // Stored as (b, a) or (a, b): valid exactly when the buckets ascend.
  Object* object = b.tree(1, {}, {{second, counting_id(2)}, {first, counting_id(1)}});
  auto* tree = static_cast<ObjectTree*>(object);
  // Confirms the starting order, since the message expected after the swap depends on which name
  // sits at position 0.
  ASSERT_EQ(to_string_view(tree->entries[0].first.get()), first);
  EXPECT_TRUE(Object::is_valid(object, buffer_of(object)));
  swap_entries(tree, 0, 1);
  EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  char expected[256];
  // The message gives each position, its bucket as four hex digits and its name. After the swap
  // position 0 holds the name from the higher bucket, hence second comes first here.
  std::snprintf(expected, sizeof(expected), "entries not ordered correctly (0: [%04x] %s and 1: [%04x] %s)",
                ObjectTree::entry_bucket_index(str(second)), second.c_str(),
                ObjectTree::entry_bucket_index(str(first)), first.c_str());
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{expected});

  // Duplicate entry names.
  capture.clear();
  object = b.tree(1, {}, {{"x", counting_id(2)}, {"y", counting_id(1)}});
  tree = static_cast<ObjectTree*>(object);
  // The expected texts name x, so the test relies on x being stored before y. With y at position
  // 0, both entries would read y instead.
  repoint(tree->entries, 1, 0);
  EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  char duplicate[128];
  uint16_t bucket_x = ObjectTree::entry_bucket_index(str("x"));
  std::snprintf(duplicate, sizeof(duplicate), "entries not ordered correctly (0: [%04x] x and 1: [%04x] x)", bucket_x,
                bucket_x);
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{duplicate});

  // The hash still orders duplicates (by id) and warns.
  capture.clear();
  // The result is not needed; the call is made for the warning it logs. The two ids still differ,
  // so "identical" in that warning refers to the names.
  Object::compute_hash(object);
  EXPECT_EQ(capture.messages(spdlog::level::warn), std::vector<std::string>{"two identical entries found (\"x\")"});

  // Duplicate attribute names, on any object type.
  capture.clear();
  object = b.file(1, BLOB_NONE, false, {{"user.a", "1"}, {"user.b", "2"}});
  // The untouched record must pass first, so that the refusal below can be put down to the
  // repeated name alone.
  ASSERT_TRUE(Object::is_valid(object, buffer_of(object)));
  repoint(object->xattrs, 1, 0);
  EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  EXPECT_EQ(capture.messages(spdlog::level::critical), std::vector<std::string>{"xattrs not ordered correctly"});
}

// A peer's names reach the log escaped, so they cannot end the line or
// forge another; a receiver may silence the validators altogether.
TEST(Object, ValidatorLinesEscapePeerNamesAndCanBeMuted) {
  // The newline would start a second log line that looks like a genuine critical one, and the
  // escape sequence would clear a terminal that shows the log.
  const std::string forged = "x\n[critical] forged\x1b[2J";
  Builder b;
  LogCapture capture;
  Object* object = b.tree(1, {}, {{forged, counting_id(2)}, {"y", counting_id(1)}});
  auto* tree = static_cast<ObjectTree*>(object);
  // Which of the two names is stored first depends on their buckets, so the position is looked up
  // instead of assumed.
  uint32_t at = to_string_view(tree->entries[0].first.get()) == forged ? 0 : 1;
  repoint(tree->entries, 1 - at, at);  // two entries of the forged name
  EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  std::vector<std::string> lines = capture.messages(spdlog::level::critical);
  ASSERT_EQ(lines.size(), 1u);
  // Control bytes appear as ^{hex}: the newline 0a as ^{0a} and the escape 1b as ^{1b}, while
  // printable characters stay as they are. The trailing " and" shows that the text went on to the
  // second entry on the same line.
  EXPECT_NE(lines[0].find("x^{0a}[critical] forged^{1b}[2J and"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find_first_of("\n\r\x1b"), std::string::npos);

  capture.clear();
  {
    // The inner braces end the mute before the next validation. Muting affects the messages only:
    // the record is still refused.
    refusal_log::MuteScope mute(true);
    EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  }
  EXPECT_TRUE(capture.messages().empty());
  // A scope built with false leaves messages on, so a caller can pass its own flag without a
  // branch.
  refusal_log::MuteScope not_muted(false);
  EXPECT_FALSE(Object::is_valid(object, buffer_of(object)));
  EXPECT_EQ(capture.messages(spdlog::level::critical).size(), 1u);
}

// Bounds failures and shape errors return false without a message.
TEST(Object, ValidatorBounds) {
  Builder b;
  LogCapture capture;
  Object* file = b.file(1, BLOB_NONE, false, {{"user.a", "1"}});
  ConstArray<unsigned char> buffer = buffer_of(file);
  EXPECT_FALSE(Object::is_valid(file, {buffer.size - 1, buffer.data}));  // declared size past the end

  // A file whose declared size covers only the common fixed part.
  Object* short_file = b.file(1, BLOB_NONE, false);
  // The record still has its blob bytes in memory, but the buffer passed next ends after the
  // common part, so reading the blob would run past it.
  Object::set_size_of(short_file, Object::FIXED_SIZE);
  EXPECT_FALSE(Object::is_valid(short_file, {Object::FIXED_SIZE, reinterpret_cast<const uint8_t*>(short_file)}));
  // ...but bounds are the buffer's, so the same record passes in a larger buffer.
  EXPECT_TRUE(Object::is_valid(short_file, {ObjectFile::FIXED_SIZE, reinterpret_cast<const uint8_t*>(short_file)}));

  Object* unknown = b.file(1, BLOB_NONE, false);
  // The type sits in the bits under mask 0x70. It is written into a finished record because the
  // builder's constructor aborts on 0x40, as the death test at the end shows.
  unknown->header = (unknown->header & ~0x70u) | 0x40;
  EXPECT_FALSE(Object::is_valid(unknown, buffer_of(unknown)));

  file->xattrs[0].second.size = 100;  // value past the end
  EXPECT_FALSE(Object::is_valid(file, buffer_of(file)));

  Object* tree = b.tree(1, {}, {{"x", counting_id(1)}});
  static_cast<ObjectTree*>(tree)->entries[0].first.size = 200;
  EXPECT_FALSE(Object::is_valid(tree, buffer_of(tree)));

  Object* commit = add_rename_hint(&b.allocator, b.commit(1, {}, {"al"}), {"a"}, {"b"});
  ASSERT_TRUE(Object::is_valid(commit, buffer_of(commit)));
  auto* hints = &static_cast<ObjectCommit*>(commit)->rename_hints;
  // Taken as a pointer into the record, so the edits below change the stored path itself and can
  // be undone.
  Path* after = (*hints)[0].second.get();
  // add_rename_hint appends the "after" path last, so little of the record lies behind this
  // one-byte name and a length of 50 overruns it.
  after->components[0].size = 50;  // the "after" path's name runs past the end
  EXPECT_FALSE(Object::is_valid(commit, buffer_of(commit)));
  // Restores the true length of "b", so the next refusal is due to the zeroed offset alone.
  after->components[0].size = 1;
  (*hints)[0].first.offset = 0;  // a missing path
  EXPECT_FALSE(Object::is_valid(commit, buffer_of(commit)));
  static_cast<ObjectCommit*>(commit)->authors[0].size = 500;
  EXPECT_FALSE(Object::is_valid(commit, buffer_of(commit)));

  // The capture has been active since the start of the test, so this covers every refusal above at
  // once.
  EXPECT_TRUE(capture.messages().empty());
}

TEST(Object, RenameHintsChangeTheId) {
  Builder b;
  std::string plain = id_hex(b.commit(5, {}, {}));
  // The two hinted commits share the "before" path and differ only in "after", so unequal ids show
  // that the second path is hashed as well.
  std::string one = id_hex(add_rename_hint(&b.allocator, b.commit(5, {}, {}), {"a"}, {"b"}));
  std::string other = id_hex(add_rename_hint(&b.allocator, b.commit(5, {}, {}), {"a"}, {"c"}));
  EXPECT_NE(plain, one);
  EXPECT_NE(one, other);
}

// The entries hash straight from its definition: all 65,536 bucket leaves
// (empty ones are SHA-256 of nothing), folded pairwise to the root, with
// OpenSSL as the digest. Entries within a bucket are taken in stored order,
// which the builder sorted and the validator checked.
Hash full_bucket_tree_hash(const ObjectTree* tree) {
  constexpr size_t BUCKETS = ObjectTree::BUCKET_COUNT;
  std::vector<std::string> leaf_bytes(BUCKETS);
  for (const ObjectTree::Entry& entry : tree->entries) {
    ConstArray<char> name = entry.first.get();
    uint32_t length = uint32_t(name.size);
    std::string& object_bytes = leaf_bytes[ObjectTree::entry_bucket_index(name)];
    // An entry adds its name length in 4 bytes, the name, then its 32-byte id, with no separator.
    // The entry "a" adds 37 bytes. The length is copied in host byte order, which gives 01 00 00
    // 00 on a little-endian machine.
    object_bytes.append(reinterpret_cast<const char*>(&length), 4);
    object_bytes.append(name.data, name.size);
    object_bytes.append(reinterpret_cast<const char*>(entry.second.bytes), 32);
  }
  std::vector<Hash> level(BUCKETS);
  for (size_t b = 0; b < BUCKETS; ++b) level[b] = sha256_of(leaf_bytes[b]);
  // Each round halves the level, from 65,536 leaves to one root in 16 rounds. Parent i is the
  // digest of child 2i followed by child 2i + 1, so left and right cannot be exchanged.
  while (level.size() > 1) {
    std::vector<Hash> parents(level.size() / 2);
    for (size_t i = 0; i < parents.size(); ++i) {
      uint8_t message[64];
      memcpy(message, level[2 * i].bytes, 32);
      memcpy(message + 32, level[2 * i + 1].bytes, 32);
      EVP_Digest(message, 64, parents[i].bytes, nullptr, EVP_sha256(), nullptr);
    }
    level.swap(parents);
  }
  return level[0];
}

// A name of the form prefix + number whose entry falls in `bucket`.
std::string name_in_bucket(uint16_t bucket, const std::string& prefix) {
  // Returns the first match and has no limit. If the hash spreads names evenly, about 65,536 tries
  // are to be expected, so calls are best kept few.
  for (uint64_t i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (ObjectTree::entry_bucket_index(str(name)) == bucket) return name;
  }
}

Entries numbered_entries(int count) {
  Entries entries;
  for (int i = 0; i < count; ++i) entries.push_back({"file-" + std::to_string(i) + ".dat", counting_id(uint8_t(i))});
  return entries;
}

// Fold shapes that matter: nothing, a lone leaf, both ends of the bucket
// range, two siblings, two entries sharing a bucket, and folders large
// enough that every level has many nodes (and the stack buffers spill).
TEST(ObjectEntriesHash, MatchesTheFullBucketTreeOnBothDigestPaths) {
  // 4242 is even, so it and 4243 are the two children of parent 2121. An odd first bucket would
  // make them neighbours with different parents.
  std::string first_even = name_in_bucket(4242, "sibling-");
  std::string second_odd = name_in_bucket(4243, "sibling-");
  std::map<uint16_t, std::string> seen;
  std::pair<std::string, std::string> shared;
  // An empty first name means that no pair has been found yet, which works because a generated
  // name is never empty. The pair is not sorted here, as the builder puts the entries in order.
  for (int i = 0; shared.first.empty(); ++i) {
    std::string name = "shared-" + std::to_string(i);
    auto [it, inserted] = seen.emplace(ObjectTree::entry_bucket_index(str(name)), name);
    if (!inserted) shared = {it->second, name};
  }
  struct Case {
    const char* label;
    Entries entries;
  };
  // The edge case uses buckets 0 and 65535, whose paths to the root have no node in common until
  // the root itself.
  const Case cases[] = {
      {"no entries", {}},
      {"one entry", {{"only", counting_id(9)}}},
      {"two entries", {{"a", counting_id(1)}, {"b", counting_id(2)}}},
      {"siblings", {{first_even, counting_id(3)}, {second_odd, counting_id(4)}}},
      {"shared bucket", {{shared.first, counting_id(5)}, {shared.second, counting_id(6)}, {"other", counting_id(7)}}},
      {"first and last bucket", {{name_in_bucket(0, "edge-"), counting_id(8)}, {name_in_bucket(65535, "edge-"), counting_id(10)}}},
      {"100 entries", numbered_entries(100)},
      {"5000 entries", numbered_entries(5000)},
  };
  // The switch applies beyond this test, so the earlier setting is kept and put back after the
  // last case.
  const bool previous = sha256_use_cpu_extensions(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Builder b;
    Object* object = b.tree(0, {}, c.entries);
    ASSERT_TRUE(Object::is_valid(object, buffer_of(object)));
    const auto* tree = static_cast<const ObjectTree*>(object);
    // Worked out once, outside the loop: the reference uses OpenSSL and does not depend on the
    // switch, so both digest paths are held to the same value.
    std::string expected = test_hex::encode(full_bucket_tree_hash(tree));
    for (bool extensions : {true, false}) {
      sha256_use_cpu_extensions(extensions);
      EXPECT_EQ(test_hex::encode(ObjectTree::compute_entries_hash(tree)), expected)
          << (extensions ? "CPU SHA instructions" : "fallback digest");
    }
  }
  sha256_use_cpu_extensions(previous);
}

// Stored records are only 4-byte aligned; the blob id must come out intact
// from such a place (the sanitizer build reports any in-place 8-byte read).
TEST(Object, FileBlobReadsFromAFourByteAlignedRecord) {
  Builder b;
  BlobId blob{(uint64_t{123456} << BlobId::VALUE_SHIFT) | 7, {}};
  // The bytes run 1, 8, 15 up to 218 without a repeat, so a hash read from a shifted position
  // would not compare equal.
  for (int i = 0; i < 32; ++i) blob.hash.bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const Object* file = b.file(5, blob, false, {{"user.a", "x"}});
  // Two spare words make room for the 4-byte shift and for the division rounding down. A 100-byte
  // record gets 14 words, or 112 bytes, of which 104 are used.
  std::vector<uint64_t> storage(Object::size_of(file) / 8 + 2);
  // The vector's data is aligned for 8-byte values, so adding 4 gives an address that is a
  // multiple of 4 but not of 8.
  char* misaligned = reinterpret_cast<char*>(storage.data()) + 4;
  // A plain byte copy is enough to move a record, since its references are relative and stay
  // correct at the new address.
  std::memcpy(misaligned, file, Object::size_of(file));
  EXPECT_TRUE(BlobId::equal(ObjectFile::blob_of(reinterpret_cast<const Object*>(misaligned)), blob));
}

TEST(AttrRef, InlineOrDigest) {
  // These lengths lie on either side of the limit: 32 bytes are stored as they are, 33 are
  // replaced by a digest.
  std::string value32(32, 'v'), value33(33, 'v');
  AttrRef inline_ref = AttrRef::create(Object::XATTR_ID_DEV_VEMRAFS_UUID, object_bytes(value32));
  EXPECT_EQ(AttrRef::attribute_id(inline_ref), 2);
  EXPECT_EQ(inline_ref.length, 32);
  EXPECT_EQ(memcmp(inline_ref.data, value32.data(), 32), 0);

  AttrRef digest_ref = AttrRef::create(Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT, object_bytes(value33));
  // The length stays that of the original value, not the 16 bytes of the digest. It is also what
  // tells the two forms apart.
  EXPECT_EQ(digest_ref.length, 33);
  unsigned char md5[16];
  EVP_Digest(value33.data(), 33, md5, nullptr, EVP_md5(), nullptr);
  EXPECT_EQ(memcmp(digest_ref.data, md5, 16), 0);
  EXPECT_EQ(test_hex::encode(digest_ref.data + 16, 16), std::string(32, '0'));

  AttrRef short_ref = AttrRef::create(1, object_bytes("ab"));
  // One byte of attribute id, one of length, then 32 of data: 01, 02, the letters 61 62 and 30
  // zero bytes, 34 bytes in all.
  EXPECT_EQ(test_hex::encode(short_ref), "01026162" + std::string(60, '0'));
  EXPECT_TRUE(AttrRef::is_equal(digest_ref, 1, object_bytes(value33)));
  EXPECT_FALSE(AttrRef::is_equal(digest_ref, 2, object_bytes(value33)));
  // Zero padding makes the data of "ab" and "ab\0" the same, so only the lengths 2 and 3 keep
  // these values apart.
  EXPECT_FALSE(AttrRef::is_equal(short_ref, AttrRef::create(1, object_bytes(std::string("ab\0", 3)))));
}

TEST(ObjectBuilderDeathTest, SettersCheckTheType) {
  AllocatorFixed<256> a;
  // The statement runs in a child process, so the abort does not end the test. The expected text
  // is a regular expression, which is why the parentheses in the later patterns are escaped.
  EXPECT_DEATH(ObjectBuilder(&a, 0x40, false), "type == Object::TYPE_TREE_NODE");
  ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
  EXPECT_DEATH(tree.set_file_blob(BLOB_NONE), "Object::type_of\\(this->object\\) == Object::TYPE_FILE_NODE");
  EXPECT_DEATH(tree.set_commit_root(OBJECT_NONE), "Object::type_of\\(this->object\\) == Object::TYPE_COMMIT");
}

}  // namespace
