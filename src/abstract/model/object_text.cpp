/*
 * Renders an object and its subtree as text in two stages. stringify walks the tree depth first
 * and passes each line to write_line, which collects it in lines; object_stringify then joins them
 * into one block in the caller's allocator. A missing or unexpected object becomes an ERR_ line,
 * and the walk goes on with the next entry.
 */
#include "abstract/model/object_text.h"

#include <cstdio>
#include <cstring>

#include "abstract/types/blob_id.h"
#include "abstract/utils/hex.h"

namespace {

constexpr uint64_t INITIAL_INDENTATION = 32;

bool is_printable(unsigned char byte) { return byte >= 32 && byte <= 126; }

void append_text(DynamicArray<char>* text, ConstArray<char> part) { text->append(part); }

}  // namespace

ObjectStringifier::ObjectStringifier(const IModelDelegate* delegate_in, Allocator* allocator_in)
    : delegate(delegate_in), allocator(allocator_in), lines(allocator_in), indentation(allocator_in) {
  indentation.resize(INITIAL_INDENTATION);
  std::memset(indentation.data, '\t', INITIAL_INDENTATION);
}

// The text is copied, so callers may pass a stack buffer or a short-lived array. A negative level
// counts as 0.
void ObjectStringifier::write_line(int level, ConstArray<char> text) {
  uint64_t tabs = level > 0 ? static_cast<uint64_t>(level) : 0;
  if (tabs > indentation.size) {
    // Only the new tail is filled: at level 40 with 32 tabs ready, 8 are added.
    uint64_t old = indentation.size;
    indentation.resize(tabs);
    std::memset(indentation.data + old, '\t', tabs - old);
  }
  auto* line = static_cast<char*>(allocator->alloc(tabs + text.size + 1));
  if (tabs) std::memcpy(line, indentation.data, tabs);
  if (text.size) std::memcpy(line + tabs, text.data, text.size);
  line[tabs + text.size] = 0;
  lines.push_back({tabs + text.size, line});
}

void ObjectStringifier::add_escape_part(DynamicArray<char>* parts, bool printable, ConstArray<unsigned char> bytes) {
  if (printable) {
    parts->append({bytes.size, reinterpret_cast<const char*>(bytes.data)});
    return;
  }
  append_text(parts, str("\\{"));
  uint64_t at = parts->size;
  // Two hex digits per byte, written straight into the grown array: 3 bytes take 6 characters
  // between the braces.
  parts->resize(at + 2 * bytes.size);
  hex_encode(parts->data + at, bytes.data, static_cast<int>(bytes.size));
  append_text(parts, str("}"));
}

ConstArray<char> ObjectStringifier::escape_string(ConstArray<unsigned char> bytes) {
  DynamicArray<char> text(allocator);
  uint64_t printable = 0;
  for (unsigned char byte : bytes) printable += is_printable(byte);
  // A tie goes to the runs. The bytes 61 01 (hex) give a\{01}, while 61 01 02 count 1 printable
  // against 2 and become \{610102}. Empty input compares 0 with 0 and yields an empty string.
  if (printable < bytes.size - printable) {
    add_escape_part(&text, false, bytes);
  } else {
    uint64_t start = 0;
    while (start < bytes.size) {
      bool kind = is_printable(bytes[start]);
      uint64_t end = start + 1;
      while (end < bytes.size && is_printable(bytes[end]) == kind) ++end;
      add_escape_part(&text, kind, bytes.slice(start, end - start));
      start = end;
    }
  }
  // Keeps even an empty result zero-terminated; the returned size leaves the zero out.
  text.push_back(0);
  return {text.size - 1, text.data};
}

// Null means there is nothing to descend into: either an error line was written or the object is a
// file, whose lines end with its blob. The caller therefore pushes frames for trees only.
const ObjectTree* ObjectStringifier::write_object(int level, const ObjectIdV1& id) {
  const Object* object = delegate->object(id);
  if (!object) {
    write_line(level, str("ERR_OBJECT_NOT_FOUND"));
    return nullptr;
  }
  uint8_t type = Object::type_of(object);
  if (type == Object::TYPE_COMMIT) {
    write_line(level, str("ERR_OBJECT_COMMIT"));
    return nullptr;
  }
  if (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE) {
    write_line(level, str("ERR_OBJECT_TYPE"));
    return nullptr;
  }
  bool tree = type == Object::TYPE_TREE_NODE;
  bool exec = Object::is_executable(object);
  write_line(level, str(tree ? (exec ? "TREE EXEC" : "TREE") : (exec ? "FILE EXEC" : "FILE")));

  char time_text[64];
  int n = std::snprintf(time_text, sizeof time_text, "TIME %lld", static_cast<long long>(object->time_created));
  write_line(level, {static_cast<uint64_t>(n), time_text});

  for (const Object::XAttr& xattr : object->xattrs.get()) {
    DynamicArray<char> line(allocator);
    append_text(&line, str("XATTR "));
    ConstArray<char> name = xattr.first.get();
    append_text(&line, escape_string({name.size, reinterpret_cast<const unsigned char*>(name.data)}));
    append_text(&line, str(": "));
    append_text(&line, escape_string(xattr.second.get()));
    write_line(level, line);
  }

  if (!tree) {
    const auto* file = static_cast<const ObjectFile*>(object);
    BlobId blob_id;
    std::memcpy(&blob_id, &file->blob_id, sizeof blob_id);
    DynamicArray<char> line(allocator);
    append_text(&line, str("BLOB "));
    append_text(&line, BlobId::to_string(allocator, blob_id));
    write_line(level, line);
    return nullptr;
  }
  return static_cast<const ObjectTree*>(object);
}

// Each frame is a tree whose own lines are written and whose entries are being listed. Without
// attributes, a root holding one file a gives TREE, TIME and ENTRY a:, then FILE, TIME and BLOB
// one TAB deeper. No visited ids are kept, so a subtree listed under two names is written twice.
void ObjectStringifier::stringify(int level, const ObjectIdV1& id) {
  struct Frame {
    const ObjectTree* tree;
    uint64_t next;
    int level;
  };
  DynamicArray<Frame> stack(allocator);
  if (const ObjectTree* tree = write_object(level, id)) stack.push_back({tree, 0, level});
  while (!stack.empty()) {
    Frame& top = stack.back();
    ConstArray<ObjectTree::Entry> entries = top.tree->entries.get();
    if (top.next == entries.size) {
      stack.pop_back();
      continue;
    }
    // Advanced before the child is pushed, so this tree goes on with the following entry once the
    // child's subtree is finished.
    const ObjectTree::Entry& entry = entries[top.next++];
    int entry_level = top.level;
    ObjectIdV1 child;
    std::memcpy(&child, &entry.second, sizeof child);
    DynamicArray<char> line(allocator);
    append_text(&line, str("ENTRY "));
    ConstArray<char> name = entry.first.get();
    append_text(&line, escape_string({name.size, reinterpret_cast<const unsigned char*>(name.data)}));
    append_text(&line, str(":"));
    write_line(entry_level, line);
    if (const ObjectTree* tree = write_object(entry_level + 1, child)) stack.push_back({tree, 0, entry_level + 1});
  }
}

ConstArray<char> object_stringify(const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& id) {
  ObjectStringifier stringifier(&delegate, allocator);
  stringifier.stringify(0, id);
  if (stringifier.lines.empty()) return {};
  uint64_t size = 0;
  // The extra byte per line holds its newline, or the closing zero after the last line: TREE and
  // TIME 0 need 5 + 7 = 12 bytes, and the returned size is 11.
  for (ConstArray<char> line : stringifier.lines) size += line.size + 1;
  auto* text = static_cast<char*>(allocator->alloc(size));
  uint64_t at = 0;
  for (uint64_t i = 0; i < stringifier.lines.size; ++i) {
    ConstArray<char> line = stringifier.lines[i];
    std::memcpy(text + at, line.data, line.size);
    at += line.size;
    text[at++] = i + 1 < stringifier.lines.size ? '\n' : 0;
  }
  return {size - 1, text};
}

bool object_parse(ConstArray<char>, DynamicArrayMap<ObjectIdV1, Box<Object>, ObjectIdV1::Compare>*) { return false; }
