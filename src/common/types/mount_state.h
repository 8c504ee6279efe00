// MountState and MountStates: the records of the mount status answer
// ("status:mount"), one MountState per mount, listed by a MountStates, and
// their builders.
//
// The validators bound only what a reader must check before trusting the
// record (the size, the mount path, the handle and watcher arrays); readers
// of the read-stream array check its bounds themselves.
//
// MountState (56-byte fixed part, little-endian):
//   0   u32                             record size
//   4   u8                              status (MountStatus values), 3 zero bytes
//   8   u32                             drive number, 4 zero bytes
//   16  u64                             root inode of the drive
//   24  RelArray<char>                  mount path, its bytes right after the
//                                       fixed part; {0, 0} when empty
//   32  RelArray<MountStateHandle>      open handles, 24-byte elements
//   40  RelArray<MountStateWatcher>     watchers, 16-byte elements (none yet)
//   48  RelArray<MountStateReadStream>  read-event streams, 32-byte elements
// MountStates (12-byte fixed part):
//   0   u32                             record size
//   4   RelArray<RelPointer<MountState>>  one element per mount; the
//                                       table, then each MountState copied
//                                       whole (status_record_builder.h)
//
// Thread safety: a received record is immutable; validators only read. A
// builder and its allocator belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/rel_pointer.h"

// One open file handle of a mount.
struct MountStateHandle {
  uint8_t flags;  // always 1
  uint8_t reserved_1[7];
  uint64_t ino;
  // Tells the handles apart while they are open: the handle's pool id,
  // never a process address.
  uint64_t identity;
};
static_assert(sizeof(MountStateHandle) == 24);
static_assert(offsetof(MountStateHandle, ino) == 8);
static_assert(offsetof(MountStateHandle, identity) == 16);

// One watched inode of a mount; the daemon lists none.
struct MountStateWatcher {
  uint64_t ino;
  uint32_t count;
  uint8_t reserved_12[4];
};
static_assert(sizeof(MountStateWatcher) == 16);

// One open read-event stream of a mount: its slot in the read-event file,
// the open handle and the inode it records. The file-system layer keeps
// its list in exactly this form (ReadEventStreamInfo) and the record copies
// it unchanged.
struct MountStateReadStream {
  int32_t slot;
  uint8_t reserved_4[4];
  uint64_t handle_id;
  uint64_t ino;
  uint8_t active;  // 1 while the stream exists
  uint8_t reserved_25[7];
};
static_assert(sizeof(MountStateReadStream) == 32);
static_assert(offsetof(MountStateReadStream, handle_id) == 8);
static_assert(offsetof(MountStateReadStream, active) == 24);

struct MountState {
  uint32_t record_size;
  uint8_t status;
  uint8_t reserved_5[3];
  uint32_t drive_number;
  uint8_t reserved_12[4];
  uint64_t root_ino;
  RelArray<char> mount_path;
  RelArray<MountStateHandle> handles;
  RelArray<MountStateWatcher> watchers;
  RelArray<MountStateReadStream> read_streams;

  static uint32_t size_of(const MountState* state) { return state->record_size; }
  static void set_size_of(MountState* state, uint32_t size) { state->record_size = size; }

  // The fixed part and declared size lie in the buffer, and so do the
  // mount path and the handle and watcher arrays. The read streams are not
  // checked here.
  static bool is_valid(const MountState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountState) == 56);
static_assert(offsetof(MountState, drive_number) == 8);
static_assert(offsetof(MountState, root_ino) == 16);
static_assert(offsetof(MountState, mount_path) == 24);
static_assert(offsetof(MountState, handles) == 32);
static_assert(offsetof(MountState, read_streams) == 48);

// Builds one MountState in the caller's allocator. The record starts as 56
// zero bytes of size 56; the caller fills status, drive number and root
// inode through state(), sets the path before anything else is appended,
// adds the elements and calls finish, which appends the handles, the
// (empty) watchers and the read streams in that order, each at the next
// 8-byte boundary. The record may move while it grows: only the pointer
// that state() or finish returned last is valid.
class MountStateBuilder {
 public:
  explicit MountStateBuilder(Allocator* allocator);
  MountStateBuilder(const MountStateBuilder&) = delete;
  MountStateBuilder& operator=(const MountStateBuilder&) = delete;

  MountState* state() { return state_; }
  // Appends the path's bytes (no terminating zero) right behind the fixed
  // part; an empty path leaves {0, 0}. REQUIRES: nothing appended yet.
  void set_mount_path(ConstArray<char> path);
  void add_handle(const MountStateHandle& handle) { handles_.push_back(handle); }
  void add_read_stream(const MountStateReadStream& stream) { read_streams_.push_back(stream); }
  // The finished record. REQUIRES: called once.
  const MountState* finish();

 private:
  Allocator* allocator_;
  MountState* state_;
  DynamicArray<MountStateHandle> handles_;
  DynamicArray<MountStateReadStream> read_streams_;
};

struct MountStates {
  uint32_t record_size;
  RelArray<RelPointer<MountState>> states;

  static uint32_t size_of(const MountStates* states) { return states->record_size; }
  static void set_size_of(MountStates* states, uint32_t size) { states->record_size = size; }

  // The fixed part, declared size and pointer table lie in the buffer, and
  // every element names a MountState that passes MountState::is_valid. A
  // null element fails.
  static bool is_valid(const MountStates* states, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MountStates) == 12);

// Builds a MountStates in the caller's allocator: it starts as {12, 0, 0}
// (no mounts) and set_states appends the list. The record may move while it
// grows: only the pointer that record() returned last is valid.
class MountStatesBuilder {
 public:
  explicit MountStatesBuilder(Allocator* allocator);
  MountStatesBuilder(const MountStatesBuilder&) = delete;
  MountStatesBuilder& operator=(const MountStatesBuilder&) = delete;

  // Copies the states, in the given order. REQUIRES: called at most once.
  void set_states(ConstArray<const MountState*> states);
  const MountStates* record() const { return record_; }

 private:
  Allocator* allocator_;
  MountStates* record_;
};
