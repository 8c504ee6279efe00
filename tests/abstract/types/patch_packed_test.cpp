/*
 * Checks the packed form of a patch: its exact bytes, the round trips through packing, unpacking
 * and hex, and the damaged records its validator must refuse. Several tests share one rich patch,
 * pack it into a fixed buffer, then compare, corrupt or unpack the bytes. The packed validator
 * rejects a record silently, while the check on an unpacked patch logs a critical message and
 * dumps tables to stdout. Input refs and operation indexes follow the order of the fixture calls,
 * so inserting a call shifts the numbers used in the expectations.
 */
#include "abstract/types/patch_packed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cyclic_patches.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/patch_fixtures.h"

namespace {

constexpr uint8_t TREE = Object::TYPE_TREE_NODE;

// The length comes from the record's own size word, so this suits only a record that was just
// packed. The corruption test passes the real length of its copy instead, as a damaged size would
// otherwise vouch for itself.
ConstArray<unsigned char> bytes_of(const PatchPacked* packed) {
  return {PatchPacked::size_of(packed), reinterpret_cast<const unsigned char*>(packed)};
}

std::string hex_of(const PatchPacked* packed) { return test_hex::encode(packed, PatchPacked::size_of(packed)); }

const ObjectIdV1 SOME_ID = {{9, 8, 7, 6, 5}};

// The size also feeds the first hash byte, so blobs of different small sizes differ in hash too.
// Only the low eight bits are kept: 300 gives 300 - 256 = 44.
BlobId blob(uint64_t size) {
  Hash hash{};
  hash.bytes[0] = uint8_t(size);
  return BlobId::create(0, size, hash);
}

// A patch that uses every part of the format.
void rich_patch(PatchFixture& f) {
  // Refs 0 and 1 are the NONE and ROOT inputs, so these three calls yield 2, 3 and 4. The
  // directory has to come first because the file takes its ref as parent.
  int dir = f.entry(1, "dir", TREE, 77);
  int file = f.entry(dir, "file.txt", Object::TYPE_FILE_NODE, 78);
  int fresh = f.unlinked(Object::TYPE_FILE_NODE, &SOME_ID);
  // An empty value stands for an absent attribute, so user.a is added and user.b removed. The
  // names must be in ascending order for the patch to be valid.
  f.op(1).set_executable(false, true).set_xattr("user.a", "", "new").set_xattr("user.b", "old", "");
  // The directory loses file.txt (input 3 becomes 0, no entry) and gains new.txt (0 becomes input
  // 4).
  f.op(dir).set_time(10, 20).set_entry("file.txt", file, 0).set_entry("new.txt", 0, fresh);
  f.op(file).set_blob(BLOB_NONE, blob(300)).set_executable(true, false);
  f.op(fresh).set_blob(blob(1), blob(2));
}

TEST(PatchPacked, MinimalPatchLayout) {
  PatchFixture f;
  AllocatorFixed<1024> a;
  PatchPacked* packed = patch_pack(&a, f.patch());
  // A 20-byte header and two inputs of 24 bytes make 20 + 2 * 24 = 68, or 0x44. The table offset
  // 0x0c is stored at byte 8 and counts from there, so the table starts at 8 + 12 = 20.
  EXPECT_EQ(PatchPacked::size_of(packed), 68u);
  EXPECT_TRUE(PatchPacked::is_v1(packed));
  EXPECT_EQ(hex_of(packed),
            "44000000" "02000000" "0c000000" "00000000" "00000000"  // size 68, inputs at 20, no operations
            + std::string(48, '0')                                   // input 0: NONE
            + "11" + std::string(46, '0'));                          // input 1: ROOT tree
  ConstArray<char> text = Patch::to_hex(&a, f.patch());
  EXPECT_EQ(text.size, 136u);
  EXPECT_EQ(std::string(text.data, text.size), hex_of(packed));
}

TEST(PatchPacked, PackUnpackPackIsByteIdentical) {
  PatchFixture f;
  rich_patch(f);
  AllocatorFixed<8192> a;
  Patch patch = f.patch();
  ASSERT_TRUE(Patch::is_valid(patch));
  PatchPacked* packed = patch_pack(&a, patch);
  ASSERT_TRUE(PatchPacked::is_valid(packed, bytes_of(packed)));

  Patch unpacked = patch_unpack(&a, packed);
  ASSERT_EQ(unpacked.inputs.size, 5u);
  EXPECT_EQ(to_string_view(unpacked.inputs[3].entry_name), "file.txt");
  EXPECT_EQ(unpacked.inputs[3].parent_ref, 2);
  EXPECT_EQ(unpacked.inputs[3].ino, 78u);
  EXPECT_TRUE(ObjectIdV1::equal(*unpacked.inputs[4].unlinked_object_id, SOME_ID));
  const PatchOp& root = unpacked.operations[0];
  EXPECT_TRUE(root.executable.after);
  EXPECT_TRUE(root.xattrs_to_set[1].second.is_removal());  // an emptied value unpacks as a removal
  const PatchOp& file = unpacked.operations[2];
  EXPECT_EQ(file.blob.before, &BLOB_NONE);  // BLOB_NONE packs as a null pointer
  EXPECT_EQ(BlobId::get_file_size(*file.blob.after), 300u);
  EXPECT_FALSE(file.executable.after);
  EXPECT_EQ(unpacked.operations[1].time_created.after, 20);

  // Packing the unpacked form again catches a packed field that unpacking drops or alters, even if
  // no expectation above looks at it.
  PatchPacked* again = patch_pack(&a, unpacked);
  EXPECT_EQ(hex_of(again), hex_of(packed));

  // The packed xattr removal has a null after offset.
  EXPECT_TRUE(packed->operations[0].xattrs[1].is_removal());
  // Inode number 78 belongs to file.txt, input 3. No input has number 5, and the result 0, the ref
  // of the NONE input, doubles as "not found".
  EXPECT_EQ(PatchPacked::ino_to_input_ref(packed, 78), 3);
  EXPECT_EQ(PatchPacked::ino_to_input_ref(packed, 5), 0);
}

TEST(PatchPacked, HexRoundTripAndRejects) {
  PatchFixture f;
  rich_patch(f);
  AllocatorFixed<8192> a;
  ConstArray<char> text = Patch::to_hex(&a, f.patch());
  Patch parsed;
  ASSERT_TRUE(Patch::from_hex(&a, text, &parsed));
  EXPECT_EQ(std::string(Patch::to_hex(&a, parsed).data), std::string(text.data));

  std::string odd(text.data, text.size - 1);
  EXPECT_FALSE(Patch::from_hex(&a, str(odd), &parsed));
  std::string bad_digit(text.data, text.size);
  bad_digit[10] = 'g';
  EXPECT_FALSE(Patch::from_hex(&a, str(bad_digit), &parsed));
  // 40 digits are 20 bytes, which is the header alone, while its size word still declares the
  // whole record.
  EXPECT_FALSE(Patch::from_hex(&a, str(std::string(text.data, 40)), &parsed));  // record cut short
  EXPECT_FALSE(Patch::from_hex(&a, str(""), &parsed));
}

// Each rule of the packed validator, by corrupting a valid record.
TEST(PatchPacked, ValidatorRules) {
  PatchFixture f;
  rich_patch(f);
  AllocatorFixed<8192> a;
  PatchPacked* original = patch_pack(&a, f.patch());
  // Kept as plain bytes so that each case damages its own copy and nothing carries over to the
  // next one.
  const std::vector<uint8_t> pristine(reinterpret_cast<uint8_t*>(original),
                                      reinterpret_cast<uint8_t*>(original) + PatchPacked::size_of(original));
  struct Case {
    const char* what;
    std::function<void(PatchPacked*)> corrupt;
  };
  auto op = [](PatchPacked* p, int i) -> PatchPackedOp& { return p->operations[i]; };
  auto input = [](PatchPacked* p, int i) -> PatchPackedInput& { return p->inputs[i]; };
  static BlobId none_copy;
  // Inputs 2, 3 and 4 are the directory, file.txt and the unlinked file; operations 0 to 3 act on
  // the root and then on those three. With five inputs, 5 is the first ref out of range. Among the
  // flags, 2 goes with xattrs, 4 with entries, 8 with a blob, and 16 and 32 with the two opposite
  // executable changes.
  const Case cases[] = {
      {"size past the buffer", [](PatchPacked* p) { PatchPacked::set_size_of(p, PatchPacked::size_of(p) + 1); }},
      {"input table past the end", [](PatchPacked* p) { p->inputs.size = 1000; }},
      {"one input", [](PatchPacked* p) { p->inputs.size = 1; }},
      {"input 0 not NONE", [&](PatchPacked* p) { input(p, 0).type_byte = 1; }},
      {"input 1 not ROOT", [&](PatchPacked* p) { input(p, 1).type_byte = 0x12; }},
      {"no node type", [&](PatchPacked* p) { input(p, 2).type_byte = PatchInput::ENTRY; }},
      {"entry parent 0", [&](PatchPacked* p) { input(p, 2).parent_ref = 0; }},
      {"entry parent out of range", [&](PatchPacked* p) { input(p, 2).parent_ref = 5; }},
      {"entry name past the end", [&](PatchPacked* p) { input(p, 3).entry_name.size = 5000; }},
      {"unlinked id is OBJECT_NONE",
       [&](PatchPacked* p) { *input(p, 4).unlinked_object_id.get() = OBJECT_NONE; }},
      {"unlinked id past the end", [&](PatchPacked* p) { input(p, 4).unlinked_object_id.offset = 1 << 20; }},
      {"input type 4", [&](PatchPacked* p) { input(p, 4).type_byte = 0x24; }},
      {"ENTRY parents in a cycle",
       [&](PatchPacked* p) {
         // Input 3 already has parent 2, so the chain becomes 2 -> 3 -> 2. Both refs are in range,
         // so a range check alone does not reveal the loop.
         input(p, 2).parent_ref = 3;
         input(p, 3).type_byte = PatchInput::ENTRY | TREE;
       }},
      {"op on input 0", [&](PatchPacked* p) { op(p, 0).input_ref = 0; }},
      {"op input out of range", [&](PatchPacked* p) { op(p, 0).input_ref = 5; }},
      {"executable set and cleared", [&](PatchPacked* p) { op(p, 0).flags |= 16 | 32; }},
      {"xattr flag without xattrs", [&](PatchPacked* p) { op(p, 0).xattrs.size = 0; }},
      {"xattrs without the flag", [&](PatchPacked* p) { op(p, 0).flags &= ~2; }},
      {"empty xattr name", [&](PatchPacked* p) { op(p, 0).xattrs[0].name.size = 0; }},
      {"xattr value past the end", [&](PatchPacked* p) { op(p, 0).xattrs[0].after.size = 5000; }},
      {"entries on a file", [&](PatchPacked* p) { op(p, 2).flags |= 4, op(p, 2).entries = op(p, 1).entries; }},
      {"entry flag without entries", [&](PatchPacked* p) { op(p, 1).entries.size = 0; }},
      {"empty entry name", [&](PatchPacked* p) { op(p, 1).entries[0].name.size = 0; }},
      {"entry after out of range", [&](PatchPacked* p) { op(p, 1).entries[1].after = 5; }},
      {"entry before negative", [&](PatchPacked* p) { op(p, 1).entries[0].before = -1; }},
      {"blob on a tree", [&](PatchPacked* p) { op(p, 1).flags |= 8; }},
      {"blob pointer to BLOB_NONE", [&](PatchPacked* p) { *const_cast<BlobId*>(op(p, 3).blob.after.get()) = BLOB_NONE; }},
      {"blob pointer past the end", [&](PatchPacked* p) { op(p, 3).blob.before.offset = 1 << 20; }},
  };
  (void)none_copy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Offsets in the record count from their own position, so a plain byte copy is a complete
    // record at its new address.
    std::vector<uint8_t> copy = pristine;
    auto* packed = reinterpret_cast<PatchPacked*>(copy.data());
    // The control: the copy must pass before the damage, or the refusal below would prove nothing
    // about the rule.
    ASSERT_TRUE(PatchPacked::is_valid(packed, {copy.size(), copy.data()}));
    c.corrupt(packed);
    LogCapture capture;
    EXPECT_FALSE(PatchPacked::is_valid(packed, {copy.size(), copy.data()}));
    // A bad packed record is reported through the return value alone; nothing may be logged.
    EXPECT_TRUE(capture.messages().empty());
  }
}

// Operations that leave a folder inside itself are refused by both
// validators, though every input's own parent is sound.
TEST(PatchPacked, OperationsThatMoveAFolderIntoItselfAreRefused) {
  // The control is laid out as patch_pack lays it out, so the cyclic
  // records beside it differ from packable ones only in their cycles.
  PatchFixture f;
  // Here a is input 2, b is 3 and c is 4. Folder a leaves the root for c, which is not inside a,
  // so no loop arises.
  int a = f.entry(1, "a", TREE);
  f.entry(a, "b", TREE);
  int c = f.entry(1, "c", TREE);
  f.op(1).set_entry("a", a, 0);
  f.op(c).set_entry("a", 0, a);
  AllocatorFixed<2048> scratch;
  EXPECT_EQ(hex_of(patch_pack(&scratch, f.patch())), MOVE_INTO_A_SIBLING.hex);

  for (const PackedPatchCase* c : CYCLIC_PATCHES) {
    SCOPED_TRACE(c->what);
    Allocator a;
    std::vector<uint8_t> bytes = packed_patch_bytes(*c);
    auto* packed = reinterpret_cast<const PatchPacked*>(bytes.data());
    EXPECT_FALSE(PatchPacked::is_valid(packed, {bytes.size(), bytes.data()}));
    Patch parsed{};
    // Hex input is refused as well, so the unpacked form below has to come from calling
    // patch_unpack directly on the bytes.
    EXPECT_FALSE(Patch::from_hex(&a, str(c->hex), &parsed));

    Patch unpacked = patch_unpack(&a, packed);
    // Starts after the unpacking, so the one message counted below comes from Patch::is_valid.
    // Stdout is captured because a failed check dumps the patch there.
    LogCapture capture;
    testing::internal::CaptureStdout();
    bool valid = Patch::is_valid(unpacked);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(valid);
    std::vector<std::string> messages = capture.messages(spdlog::level::critical);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "invalid patch: input 2 ends up inside itself");
  }
}

TEST(Patch, ClonesShareOrCopy) {
  PatchFixture f;
  rich_patch(f);
  AllocatorFixed<8192> a;
  Patch patch = f.patch();
  // Both clones get their own input, operation, xattr and entry arrays. The shallow one still
  // points to the original's names and blob ids, so it depends on their lifetime; the deep one
  // copies them, with the exceptions checked below.
  Patch shallow = patch_clone(&a, patch);
  Patch deep = patch_clone_deep(&a, patch);
  for (const Patch* clone : {&shallow, &deep}) {
    EXPECT_NE(clone->inputs.data, patch.inputs.data);
    EXPECT_NE(clone->operations[0].xattrs_to_set.data, patch.operations[0].xattrs_to_set.data);
    EXPECT_NE(clone->operations[1].entries_to_set.data, patch.operations[1].entries_to_set.data);
  }
  EXPECT_EQ(shallow.inputs[2].entry_name.data, patch.inputs[2].entry_name.data);
  EXPECT_EQ(shallow.operations[3].blob.after, patch.operations[3].blob.after);

  EXPECT_NE(deep.inputs[2].entry_name.data, patch.inputs[2].entry_name.data);
  EXPECT_EQ(to_string_view(deep.inputs[2].entry_name), "dir");
  EXPECT_NE(deep.operations[0].xattrs_to_set[0].first.data, patch.operations[0].xattrs_to_set[0].first.data);
  EXPECT_NE(deep.operations[0].xattrs_to_set[1].second.before.data,
            patch.operations[0].xattrs_to_set[1].second.before.data);
  EXPECT_NE(deep.operations[3].blob.after, patch.operations[3].blob.after);
  EXPECT_TRUE(BlobId::equal(*deep.operations[3].blob.after, *patch.operations[3].blob.after));
  EXPECT_EQ(deep.operations[2].blob.before, patch.operations[2].blob.before);  // BLOB_NONE stays shared
  // Even the deep clone points to the same unlinked id, so that id must outlive the clone.
  EXPECT_EQ(deep.inputs[4].unlinked_object_id, patch.inputs[4].unlinked_object_id);

  // Both pack to the original's bytes.
  std::string expected = hex_of(patch_pack(&a, patch));
  EXPECT_EQ(hex_of(patch_pack(&a, shallow)), expected);
  EXPECT_EQ(hex_of(patch_pack(&a, deep)), expected);
}

TEST(Patch, DumpTables) {
  PatchFixture f;
  int dir = f.entry(1, "d", TREE, 5);
  int fresh = f.unlinked();
  // The dump shows attribute values by size, so "abc" prints as 3 bytes and the empty value as
  // none, while entries print as input refs, here 2 and 0.
  f.op(1).set_entry("d", dir, 0).set_xattr("x", "", "abc");
  f.op(fresh).set_time(1, 2).set_blob(BLOB_NONE, blob(3));
  (void)fresh;
  AllocatorFixed<4096> a;
  DynamicArray<char> out(&a);
  Patch patch = f.patch();
  Patch::dump_inputs(patch.inputs, &out);
  Patch::dump_operations(patch.operations, &out);
  std::string text(out.data, out.size);
  // Empty cells are padded like any other but for the last of a row; each
  // table ends with the empty row its last end_row started.
  EXPECT_EQ(text,
            "    INPUTS\n"
            "  0 NONE                                    \n"
            "  1 ROOT                                    \n"
            "  2 ENTRY(type: TREE, name: 'd', parent: 1)  5\n"
            "  3 UNLINKED(FILE)                          \n"
            "\n"
            "    OPERATIONS\n"
            "  1 property     before                  after\n"
            "    xattr('x')   none                    3 bytes\n"
            "    entry('d')   2                       0\n"
            "  3 property     before                  after\n"
            "    time_created 1                       2\n"
            "    blob         main-0-e3b0c44298fc1c14 main-3-0300000000000000\n"
            "\n");

  testing::internal::CaptureStdout();
  Patch::dump(patch, "TITLE");
  std::string dumped = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(dumped.rfind("\n BEGIN TITLE >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\n\n", 0), 0u);
  EXPECT_NE(dumped.find(text), std::string::npos);
  std::string end(43, '<');
  end += " END TITLE\n\n";
  // Stops the test if the text is too short, since the unsigned subtraction below would wrap.
  ASSERT_GT(dumped.size(), end.size());
  EXPECT_EQ(dumped.substr(dumped.size() - end.size()), end);
}

}  // namespace
