/*
 * Exercises the validity check of an unpacked patch, rule by rule, through the message it logs.
 * Each table row builds a faulty patch in a fresh fixture, and a helper runs the check and returns
 * its first critical message, or "valid". Only that first message is compared, so a row's patch
 * has to get past whatever rules are checked before the one it targets. Reordering the checks can
 * therefore change which message a row sees.
 */
#include "abstract/types/patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/types/patch_packed.h"
#include "support/log_capture.h"
#include "support/patch_fixtures.h"

namespace {

constexpr uint8_t PATCH_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t FILE_NODE = Object::TYPE_FILE_NODE;

// A failed check prints a dump to stdout, so stdout is captured to keep the test output readable
// and to confirm that the dump appeared. The capture ends before the early return, as googletest
// allows only one stdout capture at a time.
std::string first_critical(PatchFixture& fixture) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  bool valid = Patch::is_valid(fixture.patch());
  std::string dump = testing::internal::GetCapturedStdout();
  std::vector<std::string> messages = capture.messages(spdlog::level::critical);
  if (valid) return "valid";
  EXPECT_NE(dump.find(" BEGIN PATCH DUMP >>>"), std::string::npos);
  return messages.empty() ? "no message" : messages.front();
}

TEST(PatchIsValid, AcceptsMovesAndRootOperations) {
  PatchFixture f;
  int dir = f.entry(1, "dir", PATCH_TREE);
  int file = f.entry(1, "a");
  // The directory is input 2 and the file input 3. The move takes two entries, 3 -> 0 here and 0
  // -> 3 in the directory, which leaves the file in exactly one place.
  f.op(1).set_entry("a", file, 0).set_time(1, 2);  // moved away from the root...
  f.op(dir).set_entry("b", 0, file);              // ...and placed in dir
  EXPECT_EQ(first_critical(f), "valid");

  PatchFixture minimal;
  EXPECT_TRUE(minimal.patch().is_noop());
  EXPECT_EQ(first_critical(minimal), "valid");
}

TEST(PatchIsValid, EachRuleFailsWithItsMessage) {
  struct Case {
    const char* expected;
    void (*build)(PatchFixture&);
  };
  // NONE and ROOT take refs 0 and 1, so the first input a row adds is 2, the number seen in many
  // of the messages.
  const Case cases[] = {
      {"invalid patch: doesn't have a NONE and ROOT input", [](PatchFixture& f) { f.inputs.pop_back(); }},
      {"invalid patch: doesn't have a NONE and ROOT input",
       [](PatchFixture& f) { f.inputs[1].type_byte = PatchInput::ENTRY | PATCH_TREE; }},
      {"invalid patch: input 2 doesn't have a node_type", [](PatchFixture& f) { f.entry(1, "x", 0); }},
      {"invalid patch: input 2 has an unlinked_object_id set to OBJECT_NONE",
       [](PatchFixture& f) { f.unlinked(FILE_NODE, &OBJECT_NONE); }},
      {"invalid patch: input 2 must be UNLINKED or ENTRY",
       [](PatchFixture& f) {
         f.entry(1, "x");
         f.inputs[2].type_byte = PatchInput::ROOT | FILE_NODE;
       }},
      {"invalid patch: input 2 is an ENTRY, but an unlinked_object_id is set",
       [](PatchFixture& f) {
         // Static because the input stores only the address, which is read after this function has
         // returned.
         static const ObjectIdV1 id{{1}};
         f.entry(1, "x");
         f.inputs[2].unlinked_object_id = &id;
       }},
      {"invalid patch: input 2 has invalid parent 0", [](PatchFixture& f) { f.entry(0, "x"); }},
      {"invalid patch: input 2 has invalid parent 3", [](PatchFixture& f) { f.entry(3, "x"); }},
      {"invalid patch: input 3 has invalid parent 2",  // a file is no parent
       [](PatchFixture& f) { f.entry(f.entry(1, "file"), "x"); }},
      {"invalid patch: input 3 has invalid parent 2",  // nor is an unlinked tree
       [](PatchFixture& f) { f.entry(f.unlinked(PATCH_TREE), "x"); }},
      {"invalid patch: inputs have a cycle of parents",
       [](PatchFixture& f) {
         // The first input names parent 3 before that input exists; the second then closes the
         // loop 2 -> 3 -> 2. Both are trees, so neither fails the rule that a parent must be a
         // linked tree.
         f.entry(3, "x", PATCH_TREE);
         f.entry(2, "y", PATCH_TREE);
       }},
      {"invalid patch: op has invalid input_ref 0", [](PatchFixture& f) { f.op(0).set_time(1, 2); }},
      {"invalid patch: op has invalid input_ref 1", [](PatchFixture& f) { f.op(1).set_time(1, 2).op(1); }},
      {"invalid patch: op has invalid input_ref 2", [](PatchFixture& f) { f.op(2); }},
      {"invalid patch: xattrs_to_set not strictly ordered, [0]: 'b' >= [1]: 'a'",
       [](PatchFixture& f) { f.op(1).set_xattr("b", "", "1").set_xattr("a", "", "1"); }},
      {"invalid patch: xattrs_to_set not strictly ordered, [0]: 'a' >= [1]: 'a'",
       [](PatchFixture& f) { f.op(1).set_xattr("a", "", "1").set_xattr("a", "", "2"); }},
      {"invalid patch: entry (0 -> 1) is invalid", [](PatchFixture& f) { f.op(1).set_entry("x", 0, 1); }},
      {"invalid patch: entry (0 -> 2) is invalid",  // an input placed inside itself
       [](PatchFixture& f) { f.op(f.entry(1, "d", PATCH_TREE)).set_entry("x", 0, 2); }},
      {"invalid patch: entry (0 -> 5) is invalid", [](PatchFixture& f) { f.op(1).set_entry("x", 0, 5); }},
      {"invalid patch: entries_to_set not strictly ordered, [0]: 'y' >= [1]: 'x'",
       [](PatchFixture& f) {
         // Inputs 2 and 3 exist so that both refs are valid and only the order of the names is
         // wrong.
         f.unlinked();
         f.unlinked();
         f.op(1).set_entry("y", 0, 2).set_entry("x", 0, 3);
       }},
      {"invalid patch: entry before (3) doesn't match input",  // input 3 lives in input 2, not the root
       [](PatchFixture& f) {
         // The directory is 2 and x is 3 with parent 2, so a root entry with 3 as its before value
         // contradicts the input.
         int dir = f.entry(1, "d", PATCH_TREE);
         int x = f.entry(dir, "x");
         f.op(1).set_entry("x", x, 0);
       }},
      {"invalid patch: blob before/after must not be nullptrs",
       [](PatchFixture& f) { f.op(1).set_blob_pointers(&BLOB_NONE, nullptr); }},
      {"invalid patch: input 2 ends up inside itself",  // a moved into its own child b
       [](PatchFixture& f) {
         // Here a is 2 and b is 3, still inside a. Once the operations apply, a's parent is b,
         // giving 2 -> 3 -> 2, although the inputs alone hold no loop.
         int a = f.entry(1, "a", PATCH_TREE);
         int b = f.entry(a, "b", PATCH_TREE);
         f.op(1).set_entry("a", a, 0);
         f.op(b).set_entry("a", 0, a);
       }},
      {"invalid patch: input 2 appears 2 times in output",
       [](PatchFixture& f) {
         // The names x and y are in order and the ref is valid, so only counting the places of
         // input 2 finds the duplicate.
         f.unlinked();
         f.op(1).set_entry("x", 0, 2).set_entry("y", 0, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PatchFixture f;
    c.build(f);
    EXPECT_EQ(first_critical(f), c.expected);
  }
}

}  // namespace
