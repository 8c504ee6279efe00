// CommandScan: the "scan" command. Walks a directory tree of this machine,
// fingerprints every file (BlobFingerprint version 1) on worker threads and
// writes the tree, the fingerprints and a hash index of them into one scan
// file (ScanFile), printing a line per directory and per file as it goes:
//   "<path>/"              a directory about to be read
//   "<path> -> <text>"     a fingerprinted file (BlobFingerprint::to_string)
//   "<path> -> (err ...)"  a path that could not be described, opened or read
// It needs no database and runs in the command-line process.
//
// What the command writes into the scan file (offsets from the start of the
// file; every pointer is an i32 distance from its own field, 0 for none):
//   header  24 path length, 28 path text (zero-terminated), 32 files seen,
//           36 directories seen, 40 files fingerprinted, 44 files that
//           could not be opened or read, 48 total size of the files seen,
//           56 root node, 60 index slots, 64 index (ScanFileHeader).
//   nodes   ScanDirectoryNode (80 bytes) or ScanFileNode (104 bytes), each
//           followed by its name without a terminating zero. Children form
//           a list in byte order of their names (the shorter name first on
//           an equal prefix).
//   index   files seen * 3 / 2 slots, each a pointer from the slot to the
//           newest file node of that slot; a file's slot is the u32 at
//           bytes 20 to 23 of its fingerprint record modulo the slot count,
//           and the nodes of a slot are chained newest first.
//   log     "started full scan", "visited all paths", "finished full scan",
//           and "<path> -> (err open dir)" for each directory that could
//           not be opened.
// Only regular files and directories get nodes; links, sockets, devices and
// pipes are printed as "(not a file/tree)" and never opened. Names starting
// with "." get a node with the skipped bit and nothing more.
//
// Thread safety: execute runs the walk and the index on its own thread and
// the hashing on WORKER_COUNT threads it starts and joins. One mutex and
// condition variable guard both queues and the pending counter. Nodes are
// kept as offsets and re-resolved after every reservation, since the
// mapping moves as the file grows; a worker holds a ScanFileRef only while
// it reads or writes the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "common/os/path.h"
#include "common/utils/scan_file.h"
#include "vemrafs/commands/command.h"

// The part every node starts with.
struct ScanNode {
  static constexpr uint32_t DIRECTORY = 0x01;
  static constexpr uint32_t SKIPPED = 0x04;  // the name begins with "."
  static constexpr uint32_t PENDING = 0x08;  // children or fingerprint not stored yet
  static constexpr uint32_t OPEN_FAILED = 0x20;  // a directory that could not be opened

  uint32_t flags;
  int32_t parent;  // 0 for the root
  int32_t next_sibling;
  int32_t previous_sibling;
  uint32_t name_length;  // 0 for the root
  int32_t name;
  int64_t time_created;  // milliseconds since the epoch
  int64_t time_changed;
  int64_t time_modified;
  int64_t time_accessed;
  uint32_t xattr_count;  // always 0: the list stays empty
  int32_t xattrs;
};
static_assert(sizeof(ScanNode) == 64);

struct ScanDirectoryNode : ScanNode {
  uint32_t child_count;
  int32_t first_child;
  int32_t last_child;
  uint8_t zero_76[4];
};
static_assert(sizeof(ScanDirectoryNode) == 80);

struct ScanFileNode : ScanNode {
  static constexpr uint32_t FINGERPRINT_SIZE = 24;

  uint64_t size;
  uint8_t fingerprint[FINGERPRINT_SIZE];  // the version-1 record; zero until hashed
  int32_t next_in_slot;  // the next older node of the same index slot
  uint8_t zero_100[4];
};
static_assert(sizeof(ScanFileNode) == 104);

class CommandScan : public ICommand {
 public:
  static constexpr int WORKER_COUNT = 32;
  // Longest wait on the condition variable; timed so that no wake-up can
  // be lost.
  static constexpr std::chrono::milliseconds WAIT_TIMEOUT{10};

  explicit CommandScan(Allocator* allocator) : allocator_(allocator), queue_allocator_() {}

  // Arguments <input dir> <output file>; with fewer fails with the usage
  // text. Returns 0: no database, the caller runs it.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // The scan, synchronous. {0, empty} on success; {1, "Couldn't create
  // output file"}, {1, "Nothing to scan at <path>"} when the input is
  // missing or neither a file nor a directory, {1, "Scan file is full"}
  // when the file cannot grow (the walk and the workers stop; the file is
  // closed at its used length).
  CommandResult execute() override;

  // Puts the file node at the head of its slot's chain in the index of
  // slot_count slots at index (offsets in the file at base).
  // REQUIRES: the caller holds a reference; slot_count > 0; the node's
  // fingerprint is stored.
  static void insert_fingerprint(uint8_t* base, uint32_t index, uint32_t slot_count, uint32_t node);
  // The node's path relative to the scanned path: the names from below the
  // root down to the node, joined by "/"; empty for the root. Terminated,
  // in the allocator.
  // REQUIRES: the caller holds a reference.
  static OSPath get_path(Allocator* allocator, const uint8_t* base, uint32_t node);

 private:
  // A first-in first-out queue of node offsets; guarded by mutex_.
  struct NodeQueue {
    DynamicArray<uint32_t> offsets;
    uint64_t head = 0;

    bool empty() const { return head == offsets.size; }
    uint64_t size() const { return offsets.size - head; }
    void push(Allocator* allocator, uint32_t node);
    // REQUIRES: not empty.
    uint32_t pop();
    void clear();
  };

  // Writes the scanned path's text and its header fields; false when full.
  bool store_input_path();
  // Reserves the index for the files seen and sets its header fields;
  // returns its offset, 0 when the file is full.
  uint32_t alloc_index(uint32_t* slot_count);
  // Stats the input joined with relative and creates its node under parent
  // (0 for the root). Returns the node's offset, 0 when nothing was created
  // (printed, or full_ set when the file could not grow).
  uint32_t visit_path(uint32_t parent, OSPath relative);
  // Reads the directory node's directory, links its children in name order
  // and walks them depth first on this thread. False when the file is full.
  bool populate_tree_node(uint32_t node, OSPath relative);
  // A directory entry that got a node.
  struct Child {
    OSPath name;
    uint32_t node;
    bool directory;
  };
  // Links the children, sorted by name, as the directory node's list.
  void link_children(uint32_t node, Array<Child> children);
  // Queues the file node for hashing.
  void populate_file_node(uint32_t node);
  // A worker's loop: hashes queued files until nothing is pending.
  void run_thread();
  // Takes nodes off the queue and processes each outside the mutex,
  // counting it done, until nothing is pending; waits WAIT_TIMEOUT at most
  // at a time while the queue is empty.
  template <typename Process>
  void consume(NodeQueue* queue, Process process);
  // Fingerprints the file and queues it for the index; prints and counts a
  // failure instead.
  void hash_file(uint32_t node, Allocator* scratch);
  // The input joined with relative; the input itself for an empty one.
  OSPath full_path(Allocator* allocator, OSPath relative) const;

  // Appends a log entry; false when the file is full.
  bool log(ConstArray<char> text);
  // REQUIRES: mutex_ held. Decreases the pending counter, waking everyone
  // when it reaches 0; true then.
  bool finish_one_locked();
  // Drops the files still waiting for hashing: the scan stops.
  void stop_hashing();

  Allocator* allocator_;
  OSPath input_;
  OSPath output_;
  ScanFile scan_file_;
  bool full_ = false;  // the walk's thread only

  std::mutex mutex_;
  std::condition_variable condition_;
  int64_t pending_ = 0;
  Allocator queue_allocator_;  // the queues' storage; under mutex_
  NodeQueue hash_queue_;
  NodeQueue index_queue_;
  std::thread workers_[WORKER_COUNT];
};
