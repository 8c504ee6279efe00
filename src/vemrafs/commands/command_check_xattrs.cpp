#include "vemrafs/commands/command_check_xattrs.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "abstract/types/object.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/print_table.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"

namespace {

const bool check_xattrs_registered = CommandDef::define<CommandCheckXAttrs>("check:xattrs");

// Why an object counts as touched by extended attributes.
enum class XAttrState : uint8_t {
  HAS_XATTRS,        // its own attribute list is not empty
  REFERS_TO_XATTRS,  // it refers, directly or not, to such an object
};

struct XAttrTally {
  uint64_t count = 0;
  uint64_t bytes = 0;

  void add(const Object* object) {
    ++count;
    bytes += Object::size_of(object);
  }
};

using XAttrStates = std::map<ObjectIdV1, XAttrState, ObjectIdV1::Compare>;

// Gives every object with attributes its state, then every object that
// refers to one of them, breadth first. The objects with attributes are all
// queued before any referrer, so an object that has attributes of its own
// keeps that state even when it also leads to others.
void propagate_states(const DriveDBDelegate& delegate, std::deque<std::pair<ObjectIdV1, XAttrState>> queue,
                      XAttrStates* states) {
  Allocator refs_scratch;
  while (!queue.empty()) {
    auto [id, state] = queue.front();
    queue.pop_front();
    if (!states->emplace(id, state).second) continue;
    AllocatorScope scope(&refs_scratch);
    for (const ObjectIdV1* referrer : delegate.object_refs(&refs_scratch, id)) {
      queue.emplace_back(*referrer, XAttrState::REFERS_TO_XATTRS);
    }
  }
}

}  // namespace

ICommand::PrepareResult CommandCheckXAttrs::prepare(Options*, ConstArray<char>*) { return NEEDS_READ_TXN; }

CommandResult CommandCheckXAttrs::execute_with_read_txn(DriveDB::Txn txn) {
  using Clock = std::chrono::steady_clock;
  // Copies of misaligned records, dropped after each row.
  Allocator copies;
  DriveDBIterator<DriveDBObjectsIterator, ObjectIdV1, Object> objects;
  if (!objects.open(txn, &copies)) return CommandResult::failure("DriveDBObjectIterator::open() failed");
  Clock::time_point start = Clock::now();

  XAttrTally all;
  std::deque<std::pair<ObjectIdV1, XAttrState>> queue;
  for (;;) {
    ObjectIdV1 id;
    const Object* object = nullptr;
    if (!objects.next(&id, &object)) return CommandResult::failure("DriveDBObjectIterator::next() failed");
    if (object == nullptr) break;
    all.add(object);
    if (object->xattrs.size != 0) queue.emplace_back(id, XAttrState::HAS_XATTRS);
    copies.reset();
  }
  objects.done();

  DriveDBDelegate delegate(txn);
  XAttrStates states;
  propagate_states(delegate, std::move(queue), &states);
  Clock::time_point end = Clock::now();

  XAttrTally with_xattrs;
  XAttrTally with_children_with_xattrs;
  for (const auto& [id, state] : states) {
    // An object that went missing since the walk is left out.
    const Object* object = DriveDB::lookup_object(txn, id, &copies);
    if (object != nullptr) {
      (state == XAttrState::HAS_XATTRS ? with_xattrs : with_children_with_xattrs).add(object);
    }
    copies.reset();
  }

  int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof(elapsed), "%.03fs", static_cast<double>(elapsed_ms) / 1000);
  uint64_t rest_count = all.count - with_xattrs.count - with_children_with_xattrs.count;
  uint64_t rest_bytes = all.bytes - with_xattrs.bytes - with_children_with_xattrs.bytes;

  PrintTable table;
  table.col("objects without any xattrs:")
      .col(static_cast<int64_t>(rest_count))
      .col(byte_string(allocator_, rest_bytes))
      .end_row();
  table.col("objects with xattrs:")
      .col(static_cast<int64_t>(with_xattrs.count))
      .col(byte_string(allocator_, with_xattrs.bytes))
      .end_row();
  table.col("objects with children with xattrs:")
      .col(static_cast<int64_t>(with_children_with_xattrs.count))
      .col(byte_string(allocator_, with_children_with_xattrs.bytes))
      .end_row();
  table.end_row();
  table.col("time spent:").col(elapsed);
  table.print();
  return {0, true, {}};
}
