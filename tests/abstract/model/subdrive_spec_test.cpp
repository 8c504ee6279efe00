/*
 * Checks how a sub-drive record is read from a token's "paths" claim, how it is laid out in memory
 * and which damaged records validation refuses. The claim tests build a token from JSON text,
 * decode it and read the record, where a null result means the whole drive and a record without
 * entries means nothing is admitted. The layout and validation tests skip the token and call
 * SubdriveSpec::build directly, then inspect or damage the bytes at fixed offsets.
 */
#include "abstract/model/subdrive_spec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/model/subdrive.h"
#include "abstract/utils/base64.h"
#include "support/patch_fixtures.h"

namespace {

std::string base64url(const std::string& bytes) {
  std::string text(Base64encode_len(static_cast<int>(bytes.size())), '\0');
  // The buffer is sized by Base64encode_len and then cut to the count that Base64encode returns.
  // The steps below switch to the URL alphabet and drop the padding: the single byte "a" encodes
  // to "YQ==" and ends up as "YQ".
  text.resize(Base64encode(text.data(), bytes.data(), static_cast<int>(bytes.size())));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A decoded token whose payload is the given JSON object text.
JWT decode_token(Allocator* allocator, const std::string& payload) {
  // The third part is fixed text and not computed from the payload, because these tests only need
  // the token to be split and parsed.
  std::string text = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + ".c2ln";
  JWT jwt{};
  EXPECT_TRUE(JWT::decode(allocator, str(text), &jwt)) << payload;
  return jwt;
}

// A JSON string literal holding text.
std::string json_string(const std::string& text) {
  // The claim is JSON text inside a JSON string, so ["a"] has to appear as "[\"a\"]". Only quotes
  // and backslashes are escaped; the text must not contain control characters.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The entries as component lists joined with "|", so that empty components
// show.
std::vector<std::string> entry_paths(const SubdriveSpec* spec) {
  // "a||b" shows an empty component between a and b. A path without components and a path with one
  // empty component both print as "", so a test that must tell them apart looks at the component
  // count.
  std::vector<std::string> out;
  for (const SubdriveSpec::Entry& entry : spec->entries) {
    std::string text;
    const Path* path = entry.path.get();
    for (uint32_t i = 0; i < path->components.size; ++i) {
      if (i > 0) text += "|";
      text += std::string(to_string_view(path->components[i].get()));
    }
    out.push_back(text);
  }
  return out;
}

// The buffer length comes from the record's own size field, so validating a built record this way
// tests its inner consistency, not whether the size fits some other buffer.
ConstArray<unsigned char> bytes_of(const SubdriveSpec* spec) {
  return {spec->size, reinterpret_cast<const unsigned char*>(spec)};
}

// Each component is copied into the allocator because the strings passed in are gone when this
// function returns, while the path lives on. An empty list gives the root path.
Path* make_path(Allocator* allocator, std::vector<std::string> components) {
  PathBuilder builder(allocator);
  for (const std::string& component : components) builder.append(allocator->copy_string(str(component)));
  return builder.finish();
}

// A marker address that is only compared, never read through. It cannot be nullptr, since that is
// a real result meaning the whole drive.
SubdriveSpec* const UNTOUCHED = reinterpret_cast<SubdriveSpec*>(uintptr_t{0x1234});

// The later fields count only if the earlier ones allow it: with ok false the rest is ignored, and
// with whole_drive true the entries are.
struct ClaimCase {
  const char* why;
  std::string claim;  // the "paths" claim's JSON text
  bool ok;
  bool whole_drive;
  std::vector<std::string> entries;
};

TEST(SubdriveSpecFromToken, ReadsThePathsClaim) {
  const std::vector<ClaimCase> cases = {
      {"a nested path is covered by its ancestor", R"(["a/b","a"])", true, false, {"a"}},
      {"a repeated path gives one entry", R"(["a","a"])", true, false, {"a"}},
      {"leading and trailing slashes add nothing", R"(["/x/y/"])", true, false, {"x|y"}},
      {"a doubled slash keeps an empty component", R"(["a//b"])", true, false, {"a||b"}},
      {"entries are sorted in path order", R"(["b","ab","a/c"])", true, false, {"a|c", "ab", "b"}},
      {"an empty array admits nothing", R"([])", true, false, {}},
      {"an empty string names the whole drive", R"(["a",""])", true, true, {}},
      {"a single slash names the whole drive", R"(["/"])", true, true, {}},
      {"the whole drive wins over later bad elements", R"(["/",5])", true, true, {}},
      {"a number element is refused", R"(["a",1])", false, false, {}},
      {"a string instead of an array is refused", R"("a")", false, false, {}},
      {"an object is refused", R"({"a":1})", false, false, {}},
      {"text that is not JSON is refused", R"(["a")", false, false, {}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.why);
    AllocatorFixed<4096> allocator;
    JWT jwt = decode_token(&allocator, R"({"paths":)" + json_string(c.claim) + "}");
    SubdriveSpec* spec = UNTOUCHED;
    ASSERT_EQ(SubdriveSpec::read_from_jwt(&allocator, &jwt, &spec), c.ok);
    if (!c.ok) {
      EXPECT_EQ(spec, UNTOUCHED) << "a refused claim leaves the output alone";
      continue;
    }
    if (c.whole_drive) {
      EXPECT_EQ(spec, nullptr);
      continue;
    }
    ASSERT_NE(spec, nullptr);
    ASSERT_TRUE(SubdriveSpec::is_valid(spec, bytes_of(spec)));
    EXPECT_EQ(entry_paths(spec), c.entries);
    for (const SubdriveSpec::Entry& entry : spec->entries) EXPECT_EQ(entry.flags, SubdriveSpec::FLAG_SUBTREE);
    // An empty array must give a bare header and not a null pointer: the first admits nothing, the
    // second everything.
    if (c.entries.empty()) {
      EXPECT_EQ(spec->size, SubdriveSpec::FIXED_SIZE);
    }
  }
}

// Only "" and "/" name the whole drive. "//" leaves one empty component: a
// path no node has, so the sub-drive admits nothing, whereas reading
// it as the whole drive would admit everything.
TEST(SubdriveSpecFromToken, ADoubledSlashAloneAdmitsNothing) {
  AllocatorFixed<4096> allocator;
  JWT jwt = decode_token(&allocator, R"({"paths":)" + json_string(R"(["//"])") + "}");
  SubdriveSpec* spec = UNTOUCHED;
  ASSERT_TRUE(SubdriveSpec::read_from_jwt(&allocator, &jwt, &spec));
  ASSERT_NE(spec, nullptr);
  ASSERT_TRUE(SubdriveSpec::is_valid(spec, bytes_of(spec)));
  ASSERT_EQ(spec->entries.size, 1u);
  const Path* path = spec->entries[0].path.get();
  // Counted directly, because entry_paths would print this path and the root path alike.
  ASSERT_EQ(path->components.size, 1u);
  EXPECT_EQ(path->components[0].size, 0u);

  PatchFixture f;
  int a = f.entry(1, "a", Object::TYPE_TREE_NODE);
  int b = f.entry(a, "b");
  f.op(1).set_time(1, 2);
  f.op(a).set_time(1, 2);
  f.op(b).set_time(1, 2);
  Patch patch = f.patch();
  // The root and both nodes below it are refused one by one, so an entry with an empty component
  // is not taken for an ancestor of anything here.
  for (int ref : {1, a, b}) EXPECT_FALSE(is_input_permitted(spec, patch, ref)) << ref;
  EXPECT_FALSE(subdrive_operation_permitted(spec, patch));
}

TEST(SubdriveSpecFromToken, NoClaimMeansTheWholeDrive) {
  AllocatorFixed<2048> allocator;
  JWT jwt = decode_token(&allocator, R"({"user":"ana"})");
  SubdriveSpec* spec = UNTOUCHED;
  ASSERT_TRUE(SubdriveSpec::read_from_jwt(&allocator, &jwt, &spec));
  // Success with a null record, the same answer as for a claim that names the root.
  EXPECT_EQ(spec, nullptr);
}

// The layout worked out by hand: header 12, two entries 8 each, then path
// "a" (12 + 8 + 1 = 21 bytes) at 28, padding to 52, path "b" at 52.
TEST(SubdriveSpecBuild, LaysOutEntriesAndAlignedPaths) {
  AllocatorFixed<2048> allocator;
  // Passed in the order b, a, so the checks below also show that the entries are sorted.
  const Path* paths[] = {make_path(&allocator, {"b"}), make_path(&allocator, {"a"})};
  SubdriveSpec* spec = SubdriveSpec::build(&allocator, {2, paths}, 0x02);
  const auto* bytes = reinterpret_cast<const uint8_t*>(spec);

  auto u32_at = [&](uint64_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
  };
  EXPECT_EQ(u32_at(0), 28u + 21u + 3u + 21u) << "size";
  EXPECT_EQ(u32_at(4), 2u) << "count";
  // An offset counts from the field that holds it: the field at 8 holds 4, so the entries start at
  // 12. In the same way, the field at 16 holds 12 and leads to the path at 28.
  EXPECT_EQ(u32_at(8), 4u) << "entries follow the header";
  EXPECT_EQ(u32_at(12), 0x02u) << "flags byte, then three zero bytes";
  EXPECT_EQ(u32_at(16), 28u - 16u) << "entry 0 points at the first path";
  EXPECT_EQ(u32_at(20), 0x02u);
  EXPECT_EQ(u32_at(24), 52u - 24u) << "entry 1 points at the second, 4-aligned path";
  EXPECT_EQ(u32_at(28), 21u) << "the first path is a's";
  EXPECT_EQ(bytes[28 + 20], 'a');
  EXPECT_EQ(bytes[49] | bytes[50] | bytes[51], 0) << "zero padding";
  EXPECT_EQ(bytes[52 + 20], 'b');
  EXPECT_EQ(to_string_view(paths[0]->components[0].get()), "b") << "the caller's array keeps its order";
  EXPECT_TRUE(SubdriveSpec::is_valid(spec, bytes_of(spec)));
}

TEST(SubdriveSpecBuild, RootPathIsTheOnlyEntryAndEmptyListHasNone) {
  AllocatorFixed<2048> allocator;
  // The root path stands between two others, so neither the entry before it nor the one after it
  // may remain.
  const Path* paths[] = {make_path(&allocator, {"x"}), make_path(&allocator, {}), make_path(&allocator, {"a", "b"})};
  SubdriveSpec* spec = SubdriveSpec::build(&allocator, {3, paths}, 0x02);
  EXPECT_EQ(entry_paths(spec), std::vector<std::string>{""});

  SubdriveSpec* empty = SubdriveSpec::build(&allocator, {}, 0x02);
  EXPECT_EQ(empty->size, SubdriveSpec::FIXED_SIZE);
  EXPECT_EQ(empty->entries.size, 0u);
  EXPECT_EQ(empty->entries.data.offset, 0);
  EXPECT_TRUE(SubdriveSpec::is_valid(empty, bytes_of(empty)));
}

// Each case damages a copy of a valid two-entry record.
TEST(SubdriveSpecValidate, RefusesReferencesOutsideTheBuffer) {
  AllocatorFixed<2048> allocator;
  const Path* paths[] = {make_path(&allocator, {"docs"}), make_path(&allocator, {"music", "live"})};
  const SubdriveSpec* good = SubdriveSpec::build(&allocator, {2, paths}, 0x02);
  const uint32_t size = good->size;

  struct Case {
    const char* why;
    // A plain function pointer is enough, since the lambdas below capture nothing. They write at
    // fixed offsets: size at 0, count at 4, entries offset at 8, and the path offsets of the two
    // entries at 16 and 24.
    void (*damage)(std::vector<uint8_t>& record);
    uint64_t buffer_size_cut;  // bytes removed from the buffer's end
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the intact record", [](std::vector<uint8_t>&) {}, 0, true},
      {"first entry points far outside", [](std::vector<uint8_t>& r) {
         int32_t v = 1 << 20;
         std::memcpy(r.data() + 16, &v, 4);
       }, 0, false},
      {"first entry points before the buffer", [](std::vector<uint8_t>& r) {
         // Counted from the field at 16, this leads to 48 bytes before the start of the buffer.
         int32_t v = -64;
         std::memcpy(r.data() + 16, &v, 4);
       }, 0, false},
      {"second entry has no path", [](std::vector<uint8_t>& r) {
         int32_t v = 0;
         std::memcpy(r.data() + 24, &v, 4);
       }, 0, false},
      {"entries offset 0 with a count", [](std::vector<uint8_t>& r) {
         int32_t v = 0;
         std::memcpy(r.data() + 8, &v, 4);
       }, 0, false},
      {"count larger than the buffer holds", [](std::vector<uint8_t>& r) {
         // 1000 entries of 8 bytes would need 8000 bytes, far more than this record has.
         uint32_t v = 1000;
         std::memcpy(r.data() + 4, &v, 4);
       }, 0, false},
      {"declared size beyond the buffer", [](std::vector<uint8_t>& r) {
         uint32_t v = 4096;
         std::memcpy(r.data(), &v, 4);
       }, 0, false},
      {"a truncated buffer cuts the last path", [](std::vector<uint8_t>& r) {
         uint32_t v = 40;  // the header claims less, the path still crosses the end
         std::memcpy(r.data(), &v, 4);
       }, 4, false},
      {"count 0 with size 12 is valid", [](std::vector<uint8_t>& r) {
         // The old entries and paths remain behind the 12 declared bytes, so a buffer longer than
         // the record's stated size is accepted.
         uint32_t zero = 0, twelve = 12;
         std::memcpy(r.data(), &twelve, 4);
         std::memcpy(r.data() + 4, &zero, 4);
         std::memcpy(r.data() + 8, &zero, 4);
       }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case starts from a new copy, so damage does not carry over to the next one.
    std::vector<uint8_t> record(reinterpret_cast<const uint8_t*>(good), reinterpret_cast<const uint8_t*>(good) + size);
    c.damage(record);
    ConstArray<unsigned char> buffer{record.size() - c.buffer_size_cut, record.data()};
    EXPECT_EQ(SubdriveSpec::is_valid(reinterpret_cast<const SubdriveSpec*>(record.data()), buffer), c.valid);
  }
  // Eight bytes end before the entries offset at 8, so the length has to be checked before the
  // whole header is read.
  std::vector<uint8_t> tiny(8, 0);
  EXPECT_FALSE(SubdriveSpec::is_valid(reinterpret_cast<const SubdriveSpec*>(tiny.data()), {tiny.size(), tiny.data()}))
      << "a buffer shorter than the header";
}

}  // namespace
