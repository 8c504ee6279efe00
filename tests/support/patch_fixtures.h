// Small patches for tests, written the way the patch builder lays them out:
// input 0 NONE, input 1 ROOT, then ENTRY and UNLINKED inputs; operations
// sorted by input. Names and values are kept alive by the fixture.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "abstract/types/object.h"
#include "abstract/types/patch.h"

class PatchFixture {
 public:
  PatchFixture() {
    inputs.push_back(input(PatchInput::NONE, 0, "", 0));
    inputs.push_back(input(PatchInput::ROOT | Object::TYPE_TREE_NODE, 0, "", 0));
  }

  // Appends an input and returns its ref.
  int entry(int parent, const std::string& name, uint8_t node_type = Object::TYPE_FILE_NODE, uint64_t ino = 0) {
    inputs.push_back(input(PatchInput::ENTRY | node_type, parent, name, ino));
    return int(inputs.size() - 1);
  }
  int unlinked(uint8_t node_type = Object::TYPE_FILE_NODE, const ObjectIdV1* id = nullptr) {
    inputs.push_back(input(PatchInput::UNLINKED | node_type, 0, "", 0));
    inputs.back().unlinked_object_id = id;
    return int(inputs.size() - 1);
  }

  // Starts an operation on the input; the setters below fill the last one.
  PatchFixture& op(int input_ref) {
    ops.push_back({});
    ops.back().op.input_ref = input_ref;
    ops.back().op.blob = {&BLOB_NONE, &BLOB_NONE};
    return *this;
  }
  PatchFixture& set_entry(const std::string& name, int before, int after) {
    ops.back().entries.push_back({keep(name), {before, after}});
    return *this;
  }
  PatchFixture& set_xattr(const std::string& name, const std::string& before, const std::string& after) {
    ops.back().xattrs.push_back({keep(name), {bytes(keep(before)), bytes(keep(after))}});
    return *this;
  }
  PatchFixture& set_time(int64_t before, int64_t after) {
    ops.back().op.time_created = {before, after};
    return *this;
  }
  PatchFixture& set_executable(bool before, bool after) {
    ops.back().op.executable = {before, after};
    return *this;
  }
  PatchFixture& set_blob(const BlobId& before, const BlobId& after) {
    blobs.push_back(before);
    const BlobId* b = &blobs.back();
    blobs.push_back(after);
    ops.back().op.blob = {b, &blobs.back()};
    return *this;
  }

  PatchFixture& set_blob_pointers(const BlobId* before, const BlobId* after) {
    ops.back().op.blob = {before, after};
    return *this;
  }

  // The patch over the fixture's arrays (valid until the fixture changes).
  Patch patch() {
    op_array.clear();
    for (Op& o : ops) {
      PatchOp op = o.op;
      op.xattrs_to_set = {o.xattrs.size(), o.xattrs.data()};
      op.entries_to_set = {o.entries.size(), o.entries.data()};
      op_array.push_back(op);
    }
    return {{inputs.size(), inputs.data()}, {op_array.size(), op_array.data()}};
  }

  std::vector<PatchInput> inputs;

 private:
  struct Op {
    PatchOp op{};
    std::vector<Pair<ConstArray<char>, PatchOp::SetXAttr>> xattrs;
    std::vector<Pair<ConstArray<char>, PatchOp::SetEntry>> entries;
  };

  PatchInput input(uint8_t type_byte, int parent, const std::string& name, uint64_t ino) {
    return {type_byte, keep(name), parent, nullptr, ino};
  }
  ConstArray<char> keep(const std::string& text) {
    texts.push_back(text);
    return {texts.back().size(), texts.back().data()};
  }
  static ConstArray<unsigned char> bytes(ConstArray<char> text) {
    return {text.size, reinterpret_cast<const unsigned char*>(text.data)};
  }

  std::deque<std::string> texts;
  std::deque<BlobId> blobs;
  std::deque<Op> ops;
  std::vector<PatchOp> op_array;
};
