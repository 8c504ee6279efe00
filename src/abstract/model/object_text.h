// The text form of an object: a tree or file and everything below it as
// indented lines, one fact per line, children one TAB deeper. Names and
// attribute values are escaped so that any byte string stays readable on
// one line. Used to look at stored trees by eye.
//
// Thread safety: runs on the thread that owns the delegate's transaction.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/box.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"

struct ObjectStringifier {
  const IModelDelegate* delegate;
  Allocator* allocator;
  DynamicArray<ConstArray<char>> lines;
  DynamicArray<char> indentation;

  ObjectStringifier(const IModelDelegate* delegate_in, Allocator* allocator_in);

  // Appends the lines of one object and its subtree, the object's own lines
  // at level. Subtrees are walked with an explicit stack, so a deep tree
  // received from a peer cannot exhaust the thread's stack.
  void stringify(int level, const ObjectIdV1& id);
  // One line: level TABs, then the text.
  void write_line(int level, ConstArray<char> text);
  // Printable runs (bytes 32 to 126) as they are, other runs as "\{hex}";
  // the whole input as one "\{hex}" when fewer bytes are printable than not.
  ConstArray<char> escape_string(ConstArray<unsigned char> bytes);
  void add_escape_part(DynamicArray<char>* parts, bool printable, ConstArray<unsigned char> bytes);

 private:
  // Writes the object's own lines; returns the tree when its entries follow.
  const ObjectTree* write_object(int level, const ObjectIdV1& id);
};

// The lines joined with "\n" (none after the last), zero-terminated in the
// allocator; the empty array when there are no lines.
ConstArray<char> object_stringify(const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& id);

// Reading the text form back is not supported: always false, reads and
// writes nothing.
bool object_parse(ConstArray<char> text, DynamicArrayMap<ObjectIdV1, Box<Object>, ObjectIdV1::Compare>* objects);
