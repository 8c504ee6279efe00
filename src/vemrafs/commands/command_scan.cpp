/*
 * Walks a folder tree into a mapped result file and fingerprints the regular files on worker
 * threads. The calling thread writes the nodes and queues files in hash_queue_; the workers hash
 * them and pass them on through index_queue_; the calling thread then drains that queue into a
 * hash table of chains. mutex_ guards both queues and pending_, which counts the walk itself plus
 * each file node queued or in work, and at 0 ends every consume loop. Links inside the file are
 * distances from the link field itself, so they hold wherever the file is mapped. full_ records
 * that room ran out and turns the whole run into a failure.
 */
#include "vemrafs/commands/command_scan.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "abstract/types/blob_fingerprint.h"
#include "common/os/file.h"
#include "common/os/real_path.h"
#include "vemrafs/commands/options.h"

namespace {

const bool scan_registered = CommandDef::define<CommandScan>("scan");

const char* const SCAN_USAGE =
    "requires arguments: <input dir>\n\n"
    "    <input dir>     Directory to scan and compute fingerprints for\n"
    "    <output file>   Output file to write the scan result\n";

// Holds one reference to the scan file for a scope; base is the mapping
// while it is held.
class ScanFileHold {
 public:
  explicit ScanFileHold(ScanFile* scan_file) : ref_(ScanFile::ref(scan_file)), base(scan_file->mapping.data) {}
  // Takes over a reference that alloc_and_ref or log_and_ref returned.
  explicit ScanFileHold(ScanFileRef ref) : ref_(ref), base(ref.scan_file->mapping.data) {}
  ~ScanFileHold() { ScanFile::unref(&ref_); }
  // A copy would give the same reference back twice.
  ScanFileHold(const ScanFileHold&) = delete;
  ScanFileHold& operator=(const ScanFileHold&) = delete;

  template <typename T>
  T* at(uint32_t offset) const {
    return reinterpret_cast<T*>(base + offset);
  }
  // The header sits at offset 0, so no node can have that offset and 0 is free to mean "none".
  ScanFileHeader* header() const { return at<ScanFileHeader>(0); }
  // p must point into this mapping. Code keeps offsets, not pointers, beyond the life of a hold.
  uint32_t offset_of(const void* p) const { return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - base); }

  // Points the field at the target offset (0 for none).
  void point(int32_t* field, uint32_t target) const {
    *field = target == 0 ? 0 : static_cast<int32_t>(int64_t{target} - int64_t{offset_of(field)});
  }

 private:
  ScanFileRef ref_;

 public:
  // Declared after ref_: the mapping is read once the reference keeps it
  // in place.
  uint8_t* const base;
};

// The counters are plain fields in the mapping, and several workers raise them at once.
void scan_count(uint32_t* field) { std::atomic_ref<uint32_t>(*field).fetch_add(1); }

void scan_print(OSPath path, const char* what) {
  std::printf("%.*s%s\n", static_cast<int>(path.size), path.data, what);
}

// Reads exact byte ranges of an open file; a short read is a failure.
class ScanRangeReader final : public BlobFingerprint::ReadDelegate {
 public:
  explicit ScanRangeReader(OSFile file) : file_(file) {}
  bool read(uint64_t start, uint64_t end, uint8_t* buffer) override {
    // A file that shrank after its stat delivers fewer bytes than asked for and fails here, so no
    // fingerprint is made from a partly filled buffer.
    return OSFile::read(file_, start, end, buffer) == static_cast<int64_t>(end - start);
  }

 private:
  OSFile file_;
};

// Byte order over the shorter length; the shorter name first on an equal
// prefix.
bool scan_name_before(OSPath a, OSPath b) {
  // memcmp compares unsigned bytes, so "Z" comes before "a"; "ab" and "abc" tie over two bytes and
  // the shorter goes first.
  int order = std::memcmp(a.data, b.data, std::min(a.size, b.size));
  return order != 0 ? order < 0 : a.size < b.size;
}

}  // namespace

// Serves the workers and the calling thread alike. An empty queue is no reason to stop while
// pending_ is above 0, because another thread may still push. process runs without the lock and
// must queue any follow-up work before it returns, or pending_ could reach 0 too early.
template <typename Process>
void CommandScan::consume(NodeQueue* queue, Process process) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (pending_ > 0) {
    if (queue->empty()) {
      // Both queues share one condition and pushes use notify_one, so a wake can reach a thread
      // waiting for the other queue. The timeout makes the right one look again.
      condition_.wait_for(lock, WAIT_TIMEOUT);
      continue;
    }
    uint32_t node = queue->pop();
    lock.unlock();
    process(node);
    lock.lock();
    if (finish_one_locked()) break;
  }
}

ICommand::PrepareResult CommandScan::prepare(Options* options, ConstArray<char>* error) {
  if (options->arguments.size < 2) return refuse(error, SCAN_USAGE);
  input_ = options->use_path_argument(0, allocator_);
  output_ = options->use_path_argument(1, allocator_);
  return 0;
}

CommandResult CommandScan::execute() {
  // The walk stats without following links; the root named on the command
  // line is followed, as injest does, so a link to a folder is scanned.
  OSPath real = get_real_path(allocator_, input_);
  // An input that does not resolve stays as given and goes on to the stat in visit_path.
  if (!real.is_null()) input_ = real;
  OSFile::unlink(output_);
  if (!ScanFile::create(&scan_file_, output_)) return CommandResult::failure("Couldn't create output file");
  full_ = !store_input_path() || !log(str("started full scan"));

  // This 1 stands for the walk. Without it the workers would find pending_ at 0 and quit before
  // the first file is queued. It is set before any thread starts, so it needs no lock.
  pending_ = 1;
  for (std::thread& worker : workers_) worker = std::thread([this] { run_thread(); });

  uint32_t root = full_ ? 0 : visit_path(0, OSPath());
  if (root != 0) {
    bool directory;
    {
      ScanFileHold hold(&scan_file_);
      hold.point(&hold.header()->root_record, root);
      // Copied out so that the hold need not last through the walk.
      directory = hold.at<ScanNode>(root)->flags & ScanNode::DIRECTORY;
    }
    if (directory) {
      populate_tree_node(root, OSPath());
    } else {
      populate_file_node(root);
    }
  }
  // Drops the files still waiting, as their results would go into a scan that fails anyway.
  if (full_) stop_hashing();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes back the walk's own count. If no file is left in work, pending_ reaches 0 here and all
    // loops end.
    finish_one_locked();
  }
  if (!log(str("visited all paths"))) full_ = true;

  // Without an index (nothing scanned, or no room) the fingerprinted nodes
  // are only taken off the counter.
  uint32_t index = 0;
  uint32_t slot_count = 0;
  if (root != 0 && !full_) {
    // The size depends on file_count, which is final only after the walk. Nodes hashed before that
    // wait in index_queue_.
    index = alloc_index(&slot_count);
    if (index == 0) {
      full_ = true;
      stop_hashing();
    }
  }
  // This thread alone consumes index_queue_, so slots and chains are written without a lock. The
  // slot_count test also keeps insert_fingerprint from dividing by zero.
  consume(&index_queue_, [&](uint32_t node) {
    if (index == 0 || slot_count == 0) return;
    ScanFileHold hold(&scan_file_);
    insert_fingerprint(hold.base, index, slot_count, node);
  });
  // The workers use scan_file_ and the queues, so they must be gone before either is closed or
  // reset.
  for (std::thread& worker : workers_) worker.join();

  if (!log(str("finished full scan"))) full_ = true;
  ScanFile::close(&scan_file_);
  queue_allocator_.reset();
  // The reset above took the queues' storage away; fresh queues hold no stale pointer and adopt an
  // allocator at their next push.
  hash_queue_ = NodeQueue{};
  index_queue_ = NodeQueue{};
  // Tested before root, because a full file can leave root at 0 as well.
  if (full_) return CommandResult::failure("Scan file is full");
  if (root == 0) return CommandResult::error(allocator_, 1, "Nothing to scan at ", input_);
  return {};
}

bool CommandScan::store_input_path() {
  void* text;
  ScanFileRef ref;
  // One byte more for the closing zero, which root_path_length leaves out: "/srv/a" takes 7 bytes
  // and stores the length 6.
  if (!ScanFile::alloc_and_ref(&scan_file_, input_.size + 1, &text, &ref)) return false;
  ScanFileHold hold(ref);
  std::memcpy(text, input_.data, input_.size);
  static_cast<char*>(text)[input_.size] = 0;
  hold.header()->root_path_length = static_cast<uint32_t>(input_.size);
  hold.point(&hold.header()->root_path, hold.offset_of(text));
  return true;
}

uint32_t CommandScan::alloc_index(uint32_t* slot_count) {
  {
    // Three slots for every two files: 10 files give 15 slots, 1 gives 1, 0 gives 0. The product
    // is taken in 64 bits because three times a large count would not fit in 32.
    ScanFileHold hold(&scan_file_);
    *slot_count = static_cast<uint32_t>(uint64_t{hold.header()->file_count} * 3 / 2);
  }
  void* slots;
  ScanFileRef ref;
  if (!ScanFile::alloc_and_ref(&scan_file_, uint64_t{*slot_count} * sizeof(int32_t), &slots, &ref)) return 0;
  ScanFileHold hold(ref);
  uint32_t index = hold.offset_of(slots);
  hold.header()->record_table_slots = *slot_count;
  if (*slot_count > 0) hold.point(&hold.header()->record_table, index);
  return index;
}

// Writes the node for one path and returns its offset. 0 means there is no node, either because
// the path was passed over or because the file is full; only full_ tells the two apart.
uint32_t CommandScan::visit_path(uint32_t parent, OSPath relative) {
  AllocatorFixed<512> scratch;
  OSPath path = full_path(&scratch, relative);
  OSFile::Attr attr;
  if (!OSFile::stat(path, &attr)) {
    scan_print(path, " -> (err stat)");
    return 0;
  }
  bool directory = attr.file_type == OSFile::DIRECTORY;
  // Symbolic links end here too, since the stat does not follow them.
  if (!directory && attr.file_type != OSFile::REGULAR) {
    scan_print(path, " -> (not a file/tree)");
    return 0;
  }
  OSPath name = relative.empty() ? OSPath() : OSPath::basename(relative);
  uint64_t fixed_size = directory ? sizeof(ScanDirectoryNode) : sizeof(ScanFileNode);
  void* data;
  ScanFileRef ref;
  // The name lies directly behind the fixed part in the same allocation, without a closing zero;
  // name_length bounds it.
  if (!ScanFile::alloc_and_ref(&scan_file_, fixed_size + name.size, &data, &ref)) {
    full_ = true;
    return 0;
  }
  ScanFileHold hold(ref);
  // Zeroed links read as "none", so a directory starts without children and a file without a chain
  // successor.
  std::memset(data, 0, fixed_size);
  auto* node = static_cast<ScanNode*>(data);
  uint32_t offset = hold.offset_of(node);
  // PENDING is cleared when a file has its fingerprint or a directory is dealt with. A file that
  // fails to open or read keeps it.
  node->flags = (directory ? ScanNode::DIRECTORY : 0) | ScanNode::PENDING;
  // For the root this stores 0, the mark at which get_path stops climbing.
  hold.point(&node->parent, parent);
  node->name_length = static_cast<uint32_t>(name.size);
  hold.point(&node->name, static_cast<uint32_t>(offset + fixed_size));
  if (name.size) std::memcpy(static_cast<uint8_t*>(data) + fixed_size, name.data, name.size);
  node->time_created = attr.time_created;
  node->time_changed = attr.time_changed;
  node->time_modified = attr.time_modified;
  node->time_accessed = attr.time_accessed;
  ScanFileHeader* header = hold.header();
  if (directory) {
    // Plain increments are enough, as only the walking thread changes these totals.
    ++header->directory_count;
  } else {
    static_cast<ScanFileNode*>(node)->size = static_cast<uint64_t>(attr.size);
    ++header->file_count;
    header->total_file_size += static_cast<uint64_t>(attr.size);
  }
  return offset;
}

// Creates the nodes of all children first, then sorts and links them, and only then descends.
// Returns false only when the scan file is full, which stops the walk at every level.
bool CommandScan::populate_tree_node(uint32_t node, OSPath relative) {
  AllocatorScope scope(allocator_);
  OSPath path = full_path(allocator_, relative);
  OSFile::DirReader* reader;
  // A directory that cannot be opened keeps its node, marked OPEN_FAILED, and the result is true
  // so that the walk goes on with its siblings.
  if (!OSFile::read_directory(path, allocator_, &reader)) {
    if (!log(stream_text(allocator_, path, " -> (err open dir)"))) {
      full_ = true;
      return false;
    }
    ScanFileHold hold(&scan_file_);
    ScanNode* directory = hold.at<ScanNode>(node);
    directory->flags = (directory->flags | ScanNode::OPEN_FAILED) & ~ScanNode::PENDING;
    return true;
  }
  scan_print(path, "/");

  DynamicArray<Child> children(allocator_);
  OSPath name;
  while (reader->next(allocator_, &name)) {
    uint32_t child = visit_path(node, OSPath::join(allocator_, {relative, name}));
    // Checked before child, because a child of 0 alone would look like an entry merely passed
    // over.
    if (full_) break;
    // The directory field is only a placeholder until link_children fills it in.
    if (child != 0) children.push_back({name, child, false});
  }
  // Finished before the descent, so nested directories do not pile up active readers.
  reader->done();
  if (full_) return false;

  // Makes the sibling order independent of the order in which the system lists the directory.
  std::sort(children.data, children.data + children.size,
            [](const Child& a, const Child& b) { return scan_name_before(a.name, b.name); });
  link_children(node, {children.size, children.data});

  for (Child& child : Array<Child>{children.size, children.data}) {
    // Names starting with a dot keep their node and count in the totals, but are neither hashed
    // nor descended into.
    if (child.name.data[0] == '.') {
      ScanFileHold hold(&scan_file_);
      ScanNode* skipped = hold.at<ScanNode>(child.node);
      skipped->flags = (skipped->flags | ScanNode::SKIPPED) & ~ScanNode::PENDING;
    } else if (child.directory) {
      if (!populate_tree_node(child.node, OSPath::join(allocator_, {relative, child.name}))) return false;
    } else {
      populate_file_node(child.node);
    }
  }
  ScanFileHold hold(&scan_file_);
  // Says that the children were gone through; files below may still be waiting for their
  // fingerprints under their own PENDING flag.
  hold.at<ScanNode>(node)->flags &= ~ScanNode::PENDING;
  return true;
}

void CommandScan::link_children(uint32_t node, Array<Child> children) {
  ScanFileHold hold(&scan_file_);
  for (uint64_t i = 0; i < children.size; ++i) {
    ScanNode* child = hold.at<ScanNode>(children[i].node);
    hold.point(&child->previous_sibling, i > 0 ? children[i - 1].node : 0);
    // With children at offsets 400 and 900, the first one's field gets 900 minus the field's own
    // offset, and the last child gets 0.
    hold.point(&child->next_sibling, i + 1 < children.size ? children[i + 1].node : 0);
    children[i].directory = child->flags & ScanNode::DIRECTORY;
  }
  auto* directory = hold.at<ScanDirectoryNode>(node);
  directory->child_count = static_cast<uint32_t>(children.size);
  hold.point(&directory->first_child, children.size ? children[0].node : 0);
  hold.point(&directory->last_child, children.size ? children[children.size - 1].node : 0);
}

void CommandScan::populate_file_node(uint32_t node) {
  // The count and the push happen under one lock, so no worker can finish the node before it is
  // counted.
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  hash_queue_.push(&queue_allocator_, node);
  condition_.notify_one();
}

void CommandScan::run_thread() {
  // Each worker has its own scratch memory, emptied after each file so that it does not grow with
  // the scan.
  AllocatorFixed<1024> scratch;
  consume(&hash_queue_, [&](uint32_t node) {
    hash_file(node, &scratch);
    scratch.reset();
  });
}


// Runs on a worker while the walk is still adding nodes. The names and parent links it reads were
// complete before the node was queued and do not change later.
void CommandScan::hash_file(uint32_t node, Allocator* scratch) {
  OSPath path;
  uint64_t size;
  {
    // The path is built in scratch and the size copied, so no hold is needed during the long read.
    ScanFileHold hold(&scan_file_);
    path = full_path(scratch, get_path(scratch, hold.base, node));
    size = hold.at<ScanFileNode>(node)->size;
  }
  OSFile file;
  // A file replaced by a link since the walk is not followed but counted as failed.
  if (!OSFile::open_no_follow(&file, path)) {
    scan_print(path, " -> (err open)");
    ScanFileHold hold(&scan_file_);
    scan_count(&hold.header()->failed_count);
    return;
  }
  ScanRangeReader reader(file);
  BlobFingerprint* fingerprint = BlobFingerprint::compute_v1(scratch, size, reader);
  OSFile::close(&file);
  if (fingerprint == nullptr) {
    scan_print(path, " -> (err read)");
    ScanFileHold hold(&scan_file_);
    scan_count(&hold.header()->failed_count);
    return;
  }
  ConstArray<char> text = BlobFingerprint::to_string(scratch, fingerprint);
  std::printf("%.*s -> %.*s\n", static_cast<int>(path.size), path.data, static_cast<int>(text.size), text.data);
  {
    ScanFileHold hold(&scan_file_);
    auto* file_node = hold.at<ScanFileNode>(node);
    std::memcpy(file_node->fingerprint, fingerprint, ScanFileNode::FINGERPRINT_SIZE);
    file_node->flags &= ~ScanNode::PENDING;
    scan_count(&hold.header()->fingerprinted_count);
  }
  // Queued before returning to consume, which takes off the count for the hashing only afterwards.
  // With one file left pending_ goes 1, 2, 1 and never touches 0 in between.
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  index_queue_.push(&queue_allocator_, node);
  condition_.notify_one();
}

// Puts the node at the head of its slot's chain. Equal fingerprints land in the same chain and all
// of them stay.
void CommandScan::insert_fingerprint(uint8_t* base, uint32_t index, uint32_t slot_count, uint32_t node) {
  auto* file_node = reinterpret_cast<ScanFileNode*>(base + node);
  uint32_t key;
  // Copied out because the bytes need not be aligned for a uint32_t.
  std::memcpy(&key, file_node->fingerprint + 20, sizeof(key));
  // Key 100 with 15 slots picks slot 10, which lies 40 bytes after index.
  uint32_t slot_offset = index + static_cast<uint32_t>(sizeof(int32_t)) * (key % slot_count);
  auto* slot = reinterpret_cast<int32_t*>(base + slot_offset);
  // A slot at offset 5000 holding -3800 names the node at 1200. The sum is signed because nodes
  // usually lie before the table.
  uint32_t occupant = *slot == 0 ? 0 : static_cast<uint32_t>(int64_t{slot_offset} + *slot);
  int64_t chain_offset = reinterpret_cast<uint8_t*>(&file_node->next_in_slot) - base;
  // If the new node is at 1600 and its next_in_slot field at 1640, the field gets 1200 - 1640 =
  // -440, and the slot then gets 1600 - 5000 = -3400.
  file_node->next_in_slot = occupant == 0 ? 0 : static_cast<int32_t>(int64_t{occupant} - chain_offset);
  *slot = static_cast<int32_t>(int64_t{node} - slot_offset);
}

// Climbs to the root twice: once to add up the length, once to fill the text from its end, since
// the names come last part first. The root itself gives an empty path.
OSPath CommandScan::get_path(Allocator* allocator, const uint8_t* base, uint32_t node) {
  // Every node but the root has a parent; the root's name is not part of
  // the path.
  auto parent_of = [](uint32_t at, const ScanNode* current) {
    return static_cast<uint32_t>(int64_t{at} + int64_t{offsetof(ScanNode, parent)} + current->parent);
  };
  uint64_t size = 0;
  bool first = true;
  for (uint32_t at = node;;) {
    const auto* current = reinterpret_cast<const ScanNode*>(base + at);
    if (current->parent == 0) break;
    // For "a/b.txt" this adds 5, then 1 + 1, which makes 7.
    size += current->name_length + (first ? 0 : 1);
    first = false;
    at = parent_of(at, current);
  }
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  text[size] = 0;
  uint64_t position = size;
  for (uint32_t at = node;;) {
    const auto* current = reinterpret_cast<const ScanNode*>(base + at);
    if (current->parent == 0) break;
    // Something is already written to the right, so a separator belongs between it and this name.
    if (position != size) text[--position] = '/';
    position -= current->name_length;
    const uint8_t* name = base + at + offsetof(ScanNode, name) + current->name;
    std::memcpy(text + position, name, current->name_length);
    at = parent_of(at, current);
  }
  return {size, text};
}

OSPath CommandScan::full_path(Allocator* allocator, OSPath relative) const {
  // The root's path is input_ itself, not a copy.
  if (relative.empty()) return input_;
  // Avoids a double slash: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
  bool separator = input_.size == 0 || input_.data[input_.size - 1] != '/';
  uint64_t size = input_.size + (separator ? 1 : 0) + relative.size;
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  std::memcpy(text, input_.data, input_.size);
  if (separator) text[input_.size] = '/';
  // Placed from the end, so it fits with or without the separator.
  std::memcpy(text + size - relative.size, relative.data, relative.size);
  text[size] = 0;
  return {size, text};
}

bool CommandScan::log(ConstArray<char> text) {
  ScanFileRef ref;
  if (!ScanFile::log_and_ref(&scan_file_, text, &ref)) return false;
  ScanFile::unref(&ref);
  return true;
}

// The caller holds mutex_. At 0 everyone is woken, as workers and the calling thread may be
// waiting on different queues.
bool CommandScan::finish_one_locked() {
  if (--pending_ > 0) return false;
  condition_.notify_all();
  return true;
}

void CommandScan::stop_hashing() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes off only nodes still queued; those being hashed are taken off by consume. No one is
  // notified if this reaches 0, so waiting threads notice at their next timeout.
  pending_ -= static_cast<int64_t>(hash_queue_.size());
  hash_queue_.clear();
}

void CommandScan::NodeQueue::push(Allocator* allocator, uint32_t node) {
  // The first push picks the allocator, which also lets a freshly reset queue be used again.
  if (offsets.allocator == nullptr) offsets.allocator = allocator;
  offsets.push_back(node);
}

// The queue must not be empty; consume checks that under the lock.
uint32_t CommandScan::NodeQueue::pop() {
  uint32_t node = offsets.data[head++];
  // Once drained, the array starts over at the front, so its space is reused instead of growing
  // with every file.
  if (head == offsets.size) clear();
  return node;
}

void CommandScan::NodeQueue::clear() {
  // Leaves pending_ alone, so stop_hashing has to subtract the queued nodes before it clears.
  offsets.size = 0;
  head = 0;
}
