// Head and object sync of a connection: pulls of the server's head and of
// missing root trees, rebase or reset of the local head, pushes of local
// commits, and the auto-commit timer.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "abstract/base/profiler_hooks.h"
#include "abstract/model/commit.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/local_head.h"
#include "abstract/model/object_cleanup.h"
#include "abstract/model/object_relations.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/rebase.h"
#include "abstract/model/subdrive.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/record_header.h"
#include "common/db/db_flusher.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/db/reference_row_batch.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/file.h"
#include "common/os/os_random.h"
#include "vemrafs/drive/discarded_patches.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/global.h"

namespace {

// Room for the text of a model failure.
constexpr size_t MODEL_ERROR_TEXT_SIZE = 256;
// Entry room of one multi-object message of a push.
constexpr uint64_t MULTI_OBJECT_CAPACITY = 1048576;

std::string model_error(const char* format, ModelResult result) {
  char text[MODEL_ERROR_TEXT_SIZE];
  std::snprintf(text, sizeof text, format, model_result_to_string(result));
  return text;
}

std::string id_text(const ObjectIdV1& id) {
  Allocator allocator;
  return std::string(to_string_view(ObjectIdV1::to_string(&allocator, id)));
}

std::string id_text_short(const ObjectIdV1& id) {
  Allocator allocator;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&allocator, id)));
}

bool is_none(const ObjectIdV1& id) { return ObjectIdV1::equal(id, ObjectIdV1{}); }

uint32_t new_request_id() { return create_random_uint32() & MessageWithTag::REQUEST_ID_MASK; }

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The read-write transaction of one step; aborted unless committed.
struct WriteTxn {
  DriveDB::Txn txn;
  explicit WriteTxn(DriveDB* db) : txn(DriveDB::txn_begin(db, DriveDB::Txn::READWRITE)) {}
  ~WriteTxn() { DriveDB::txn_abort(&txn); }
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  bool commit() { return DriveDB::txn_commit(&txn); }
  void abort() { DriveDB::txn_abort(&txn); }
};

// The objects a push sends: breadth first from the wanted heads, skipping
// what the haves reach, the wanted heads themselves last. Records are read
// into the caller's scratch allocator, so the caller decides how long they
// live; the walk itself keeps only ids.
class HaveWantIterator {
 public:
  HaveWantIterator(DriveDB::Txn txn, ConstArray<ObjectIdV1> have, ConstArray<ObjectIdV1> want)
      : txn_(txn), delegate_(txn), relations_(have) {
    for (const ObjectIdV1& id : want) {
      AllocatorFixed<4096> scratch;
      if (DriveDB::lookup_object(txn_, id, &scratch) == nullptr) {
        failed = true;
        return;
      }
      queue_.push_back(id);
      wanted_.insert(id);
    }
  }
  HaveWantIterator(const HaveWantIterator&) = delete;
  HaveWantIterator& operator=(const HaveWantIterator&) = delete;

  // The next object and its id; false at the end or on failure (failed).
  // *object_out lives in scratch.
  bool advance(Allocator* scratch, ObjectIdV1* id_out, const Object** object_out) {
    while (!queue_.empty()) {
      ObjectIdV1 id = queue_.front();
      queue_.pop_front();
      if (is_none(id) || visited_.count(id) || relations_.is_descendant(delegate_, id)) continue;
      visited_.insert(id);
      const Object* object = DriveDB::lookup_object(txn_, id, scratch);
      if (object == nullptr) {
        failed = true;
        return false;
      }
      if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
        for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries.get()) {
          queue_.push_back(entry.second);
        }
      } else if (const ObjectCommit* commit = as_commit(object)) {
        queue_.push_back(commit->parent);
        queue_.push_back(commit->root);
      }
      if (!wanted_.count(id)) {
        *id_out = id;
        *object_out = object;
        return true;
      }
    }
    if (wanted_.empty()) return false;
    auto last = std::prev(wanted_.end());
    ObjectIdV1 id = *last;
    wanted_.erase(last);
    const Object* object = DriveDB::lookup_object(txn_, id, scratch);
    if (object == nullptr) {
      failed = true;
      return false;
    }
    *id_out = id;
    *object_out = object;
    return true;
  }

  bool failed = false;

 private:
  DriveDB::Txn txn_;
  // Only for the reference listings of relations_.
  DriveDBDelegate delegate_;
  ObjectRelations relations_;
  std::deque<ObjectIdV1> queue_;
  std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> visited_;
  std::set<ObjectIdV1, ObjectIdV1::Compare> wanted_;
};


ObjectIdV1 object_child(const Object* object, uint64_t index) {
  if (const ObjectCommit* commit = as_commit(object)) return index == 0 ? commit->root : commit->parent;
  return static_cast<const ObjectTree*>(object)->entries.get()[index].second;
}

uint64_t object_child_count(const Object* object) {
  switch (Object::type_of(object)) {
    case Object::TYPE_COMMIT:
      return 2;
    case Object::TYPE_TREE_NODE:
      return static_cast<const ObjectTree*>(object)->entries.get().size;
    default:
      return 0;
  }
}

// Stores each root with everything below it from set that is not stored
// yet, children before their parent, committing every batch objects. An object is stored only once all below it is, so whatever a
// failure leaves behind is complete below itself: a later pull skips it
// safely. No head moves here. OBJECT_NOT_FOUND when a needed object is
// neither stored nor in set, PUT_OBJECT_FAILED when a write or commit
// fails.
ModelResult store_object_set(DriveDB* db, const ObjectSet& set, ConstArray<ObjectIdV1> roots, uint64_t batch) {
  struct Frame {
    ObjectIdV1 id;
    const Object* object;
    uint64_t next_child;
    uint64_t child_count;
  };
  std::vector<Frame> stack;
  std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> stored;
  stored.reserve(set.size());
  auto txn = std::make_unique<WriteTxn>(db);
  uint64_t in_batch = 0;
  // The reference rows of a batch are written together, in key order,
  // before it is committed.
  ReferenceRowBatch rows;
  auto commit = [&] { return insert_reference_rows(txn->txn, &rows) && txn->commit(); };
  AllocatorFixed<4096> lookups;
  // True when id needs no storing; else pushes its frame (or fails).
  auto visit = [&](const ObjectIdV1& id, ModelResult* failure) {
    if (is_none(id) || stored.count(id)) return true;
    lookups.reset();
    if (DriveDB::lookup_object(txn->txn, id, &lookups) != nullptr) {
      stored.insert(id);
      return true;
    }
    auto found = set.find(id);
    if (found == set.end()) {
      *failure = ModelResult::OBJECT_NOT_FOUND;
      return false;
    }
    const Object* object = found->second.value;
    stack.push_back({id, object, 0, object_child_count(object)});
    return false;
  };
  for (const ObjectIdV1& root : roots) {
    ModelResult failure = ModelResult::SUCCESS;
    visit(root, &failure);
    while (failure == ModelResult::SUCCESS && !stack.empty()) {
      Frame& top = stack.back();
      if (top.next_child < top.child_count) {
        visit(object_child(top.object, top.next_child++), &failure);
        continue;
      }
      if (!insert_object_deferring_rows(txn->txn, top.id, top.object, &rows)) return ModelResult::PUT_OBJECT_FAILED;
      stored.insert(top.id);
      stack.pop_back();
      if (++in_batch >= batch) {
        if (!commit()) return ModelResult::PUT_OBJECT_FAILED;
        txn = std::make_unique<WriteTxn>(db);
        in_batch = 0;
      }
    }
    if (failure != ModelResult::SUCCESS) return failure;
  }
  return commit() ? ModelResult::SUCCESS : ModelResult::PUT_OBJECT_FAILED;
}

// The objects the trees of the commits name that are not stored, each
// found below a stored tree (what a missing object names is not looked
// for): what a pull must bring back before those trees can be used. A
// cleanup that ran during a pull leaves such holes. Empty when nothing is
// missing, or when a commit or its root tree is itself missing.
std::vector<ObjectIdV1> missing_descendants(const IModelDelegate& delegate, ConstArray<ObjectIdV1> commits) {
  std::vector<ObjectIdV1> missing;
  std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal> seen;
  std::vector<ObjectIdV1> trees;
  for (const ObjectIdV1& id : commits) {
    const ObjectCommit* commit = is_none(id) ? nullptr : as_commit(delegate.object(id));
    if (commit != nullptr && !is_none(commit->root) && seen.insert(commit->root).second) trees.push_back(commit->root);
  }
  std::vector<ObjectIdV1> children;
  while (!trees.empty()) {
    const Object* tree = delegate.object(trees.back());
    trees.pop_back();
    if (tree == nullptr || Object::type_of(tree) != Object::TYPE_TREE_NODE) continue;
    children.clear();
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(tree)->entries.get()) {
      if (!is_none(entry.second) && seen.insert(entry.second).second) children.push_back(entry.second);
    }
    for (const ObjectIdV1& child : children) {
      const Object* object = delegate.object(child);
      if (object == nullptr) {
        missing.push_back(child);
      } else if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
        trees.push_back(child);
      }
    }
  }
  return missing;
}

}  // namespace

// --- Requests ---

void DriveConnectionImpl::sync_forget_request() {
  request_id = 0;
  received_objects.clear();
  pull_forget();
}

void DriveConnectionImpl::pull_forget() {
  pull_ready.clear();
  pull_done.clear();
  pull_waiters.clear();
  pull_missing.clear();
}

void DriveConnectionImpl::pull_intake(const ObjectIdV1& id, DriveDB::Txn lookups) {
  const Object* object = received_objects.find(id)->second.value;
  uint32_t missing = 0;
  AllocatorFixed<4096> scratch;
  for (uint64_t i = 0, count = object_child_count(object); i < count; ++i) {
    ObjectIdV1 child = object_child(object, i);
    if (is_none(child) || pull_done.count(child)) continue;
    if (!received_objects.count(child)) {
      scratch.reset();
      if (DriveDB::lookup_object(lookups, child, &scratch) != nullptr) continue;
    }
    // Not stored, or received but still waiting itself.
    pull_waiters.emplace(child, id);
    ++missing;
  }
  if (missing != 0) {
    pull_missing[id] = missing;
    return;
  }
  // Ready, and so perhaps the objects that waited for it.
  std::vector<ObjectIdV1> done{id};
  while (!done.empty()) {
    ObjectIdV1 next = done.back();
    done.pop_back();
    pull_ready.push_back(next);
    pull_done.insert(next);
    auto [first, last] = pull_waiters.equal_range(next);
    for (auto waiter = first; waiter != last; ++waiter) {
      auto count = pull_missing.find(waiter->second);
      if (count != pull_missing.end() && --count->second == 0) {
        pull_missing.erase(count);
        done.push_back(waiter->second);
      }
    }
    pull_waiters.erase(first, last);
  }
}

bool DriveConnectionImpl::pull_store_ready() {
  if (pull_ready.empty()) return true;
  WriteTxn txn(db);
  ReferenceRowBatch rows;
  for (const ObjectIdV1& id : pull_ready) {
    auto found = received_objects.find(id);
    if (!insert_object_deferring_rows(txn.txn, id, found->second.value, &rows)) return false;
  }
  if (!insert_reference_rows(txn.txn, &rows) || !txn.commit()) return false;
  for (const ObjectIdV1& id : pull_ready) received_objects.erase(id);
  pull_ready.clear();
  return true;
}

void DriveConnectionImpl::request_timer_set() {
  request_timer.cancel();
  request_timer.arm(request_timeout_ms, [this] { request_timer_tick(); });
}

void DriveConnectionImpl::request_timer_tick() {
  if (status != Status::PULLING && status != Status::PUSHING) return;
  logger->warn("request {} got no complete answer in {} ms, giving it up", request_id, request_timeout_ms);
  sync_forget_request();
  wanted_roots.clear();
  set_status(Status::IDLE);
  // The latest head the server announced is still known: start over.
  handle_remote_changes();
}

bool DriveConnectionImpl::request_missing_roots(const IModelDelegate& delegate, Allocator* allocator,
                                                ConstArray<ObjectIdV1> missing_roots) {
  ConstArray<ObjectIdV1> have;
  if (compute_have_set_for_missing_roots(delegate, allocator, missing_roots, &have) != ModelResult::SUCCESS) {
    fatal_error("compute_have_set failed");
    return false;
  }
  if (have.size == 0) logger->warn("req objects with empty have set");
  request_objects(allocator, missing_roots, have);
  return true;
}

void DriveConnectionImpl::request_objects(Allocator*, ConstArray<ObjectIdV1> want, ConstArray<ObjectIdV1> have) {
  request_is_objects = true;
  wanted_roots.assign(want.begin(), want.end());
  request_have.assign(have.begin(), have.end());
  received_objects.clear();
  send_objects_request_part(0);
  set_status(Status::PULLING);
}

void DriveConnectionImpl::send_objects_request_part(uint64_t first_want) {
  const ConstArray<ObjectIdV1> want{wanted_roots.size(), wanted_roots.data()};
  const MessageReqObjectsV1_5::Part part =
      MessageReqObjectsV1_5::part(want, {request_have.size(), request_have.data()}, first_want);
  if (first_want != 0 || part.want.size < want.size) {
    logger->info("objects request in parts: wants {} to {} of {}, {} of {} have ids", first_want,
                 first_want + part.want.size, want.size, part.have.size, request_have.size());
  }
  uint32_t id = new_request_id();
  Allocator allocator;
  MessageReqObjectsV1_5* message = MessageReqObjectsV1_5::build(&allocator, part.want, part.have, id);
  request_id = id;
  request_next_want = first_want + part.want.size;
  send_raw(reinterpret_cast<const Message*>(message));
  request_timer_set();
}

bool DriveConnectionImpl::request_missing_descendants(const IModelDelegate& delegate, Allocator* allocator,
                                                      ConstArray<ObjectIdV1> heads) {
  std::vector<ObjectIdV1> missing = missing_descendants(delegate, heads);
  if (missing.empty()) return false;
  auto equal = [](const ObjectIdV1& a, const ObjectIdV1& b) { return ObjectIdV1::equal(a, b); };
  if (std::equal(missing.begin(), missing.end(), descendants_requested.begin(), descendants_requested.end(), equal)) {
    logger->error("{} objects below the heads are still missing after they were pulled", missing.size());
    return false;
  }
  logger->warn("{} objects below the heads are missing (first {}), pulling them again", missing.size(),
               id_text(missing[0]));
  descendants_requested = missing;
  // No have set: each missing object comes with everything below it, since
  // what is stored beside the hole proves nothing about what lies under it.
  request_objects(allocator, {missing.size(), missing.data()}, {});
  return true;
}

void DriveConnection::append_pulled_objects(std::vector<ObjectIdV1>* out) const {
  const DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  if (!impl->request_is_objects) return;
  out->insert(out->end(), impl->pull_done.begin(), impl->pull_done.end());
  for (const auto& [id, box] : impl->received_objects) {
    for (uint64_t i = 0, count = object_child_count(box.value); i < count; ++i) {
      ObjectIdV1 child = object_child(box.value, i);
      if (!is_none(child)) out->push_back(child);
    }
  }
}

// --- sync ---

bool DriveConnectionImpl::store_subdrive_spec_with_root(DriveDB::Txn& txn) {
  if (subdrive_spec.empty()) return true;
  Allocator arena;
  const DriveState* record = DriveDB::lookup_drive(txn, drive_number, &arena);
  if (record == nullptr) return false;
  DriveStateBuilder builder(&arena);
  builder.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC,
                        ConstArray<unsigned char>{subdrive_spec.size(), subdrive_spec.data()});
  builder.copy_rest_from(record);
  return DriveDB::insert_drive(txn, builder.finish());
}

void DriveConnection::sync() { DriveConnectionImpl::from(this)->sync_now(); }

void DriveConnectionImpl::sync_now() {
  ProfileScope scope("DriveConnection::sync");
  if (status != Status::IDLE) return;
  auto txn = std::make_unique<WriteTxn>(db);
  AllocatorFixed<1024> copies;
  const DriveState* record = DriveDB::lookup_drive(txn->txn, drive_number, &copies);
  if (record == nullptr) {
    txn.reset();
    fatal_error("Failed to get drive state");
    return;
  }
  if (record->flags & DriveState::FLAG_READ_ONLY) {
    logger->warn("Attempting sync on drive marked read-only");
    return;
  }

  if (is_none(record->local_head) && !is_none(record->remote_head)) {
    logger->info("creating root");
    AllocatorFixed<4096> arena;
    DriveDBDelegate delegate(txn->txn);
    ConstArray<ObjectIdV1> missing;
    ModelResult result = local_head_create(delegate, &arena, drive_number, record->remote_head, &missing);
    if (result == ModelResult::SUCCESS) {
      if (!store_subdrive_spec_with_root(txn->txn) || !txn->commit()) {
        txn.reset();
        fatal_error("Failed to update drive");
        return;
      }
      txn.reset();
      set_status(Status::IDLE);
      EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
    } else if (result == ModelResult::MISSING_ROOTS && missing.size != 0) {
      request_missing_roots(delegate, &arena, missing);
    } else if (result == ModelResult::OBJECT_NOT_FOUND &&
               request_missing_descendants(delegate, &arena, {1, &record->remote_head})) {
      return;
    } else {
      txn.reset();
      fatal_error(model_error(result == ModelResult::MISSING_ROOTS ? "missing roots but none provided?: %s"
                                                                   : "local_head_create failed: %s",
                              result));
    }
    return;
  }

  // The sub-drive path set of the token against the one the drive has.
  const SubdriveSpec* stored = DriveState::get_attribute<SubdriveSpec>(record, DriveState::ATTRIBUTE_SUBDRIVE_SPEC);
  const uint64_t stored_size = stored != nullptr ? SubdriveSpec::size_of(stored) : 0;
  bool same = stored_size == subdrive_spec.size() &&
              (stored_size == 0 || std::memcmp(stored, subdrive_spec.data(), stored_size) == 0);
  if (!same) {
    Allocator arena;
    DriveStateBuilder builder(&arena);
    builder.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC,
                          ConstArray<unsigned char>{subdrive_spec.size(), subdrive_spec.data()});
    builder.copy_rest_from(record);
    DriveState* updated = builder.finish();
    if (subdrive_spec.empty()) {
      if (!DriveDB::insert_drive(txn->txn, updated) || !txn->commit()) {
        txn.reset();
        fatal_error("Failed to update drive");
        return;
      }
      logger->info("subdrive spec removed, continuing as root");
      txn = std::make_unique<WriteTxn>(db);
      copies.reset();
      record = DriveDB::lookup_drive(txn->txn, drive_number, &copies);
      if (record == nullptr) {
        txn.reset();
        fatal_error("Failed to get drive state");
        return;
      }
    } else {
      // The local changes are kept aside, their inodes unbound so that
      // they are linked again once the tree is the sub-drive's.
      Allocator kept_arena;
      Patch kept = PATCH_NONE;
      const PatchPacked* packed = record->local_patch.get();
      if (packed != nullptr) {
        kept = patch_clone_deep(&kept_arena, patch_unpack(&kept_arena, packed));
        for (const PatchInput& input : kept.inputs) const_cast<PatchInput&>(input).ino = 0;
      }
      if (!DriveDB::insert_drive(txn->txn, updated)) {
        txn.reset();
        fatal_error("Failed to update drive");
        return;
      }
      logger->info("subdrive spec has changed, attempting reset");
      const bool reset_done = apply_remote_changes(txn->txn, updated, true);
      txn.reset();
      if (reset_done && kept.operations.size != 0) {
        Patch filtered;
        const auto* spec = reinterpret_cast<const SubdriveSpec*>(subdrive_spec.data());
        if (!subdrive_filter_patch(&kept_arena, kept, spec, &filtered) || filtered.operations.size == 0) {
          logger->warn("discarded local patch, no operations valid under new subdrive spec");
        } else {
          WriteTxn recover(db);
          DriveDBDelegate delegate(recover.txn);
          if (patch_link_inputs_to_inodes(delegate, drive_number, &filtered) == ModelResult::SUCCESS &&
              local_head_add_patch(delegate, drive_number, filtered) == ModelResult::SUCCESS && recover.commit()) {
            logger->info("recovered local changes after subdrive spec change");
          } else {
            logger->warn("failed to recover local changes after subdrive spec change");
          }
        }
      }
      return;
    }
  }

  AllocatorFixed<4096> arena;
  DriveDBDelegate delegate(txn->txn);
  ObjectIdV1 base{};
  if (compare_heads(delegate, record->local_head, record->remote_head, &base) != ModelResult::SUCCESS) {
    txn.reset();
    fatal_error("compare_heads() failed");
    return;
  }
  CompareHeadsResult compared{};
  ObjectIdV1 adjusted_base{};
  if (interpret_compare_heads_result_commit_replacement(&arena, delegate, record->local_head, record->remote_head,
                                                        base, &compared, &adjusted_base) != ModelResult::SUCCESS) {
    txn.reset();
    fatal_error("interpret_compare_heads_result_commit_replacement() failed");
    return;
  }
  switch (compared.type) {
    case CompareHeadsResult::TYPE_EQUAL:
      logger->info("local_head and remote_head are equal, nothing to do");
      txn.reset();
      set_status(Status::IDLE);
      break;
    case CompareHeadsResult::TYPE_DIVERGED:
    case CompareHeadsResult::TYPE_FIRST_BEHIND:
      if (is_legal_rewrite(delegate, record->remote_head, record->local_head)) {
        logger->info("remote_head is a legal rewrite of local_head, pushing changes");
        push_local_changes(txn->txn, record);
      } else {
        logger->info("remote_head ahead of local_head, pulling changes");
        apply_remote_changes(txn->txn, record, false);
      }
      break;
    case CompareHeadsResult::TYPE_UNRELATED:
      logger->info("history on server and client are disjointed, attempting reset");
      apply_remote_changes(txn->txn, record, true);
      break;
    case CompareHeadsResult::TYPE_SECOND_BEHIND:
      logger->info("local_head ahead of remote_head, pushing changes");
      push_local_changes(txn->txn, record);
      break;
    default:
      break;
  }
}

// --- Remote changes ---

bool DriveConnectionImpl::save_discarded_patch(const PatchPacked* patch, const ObjectIdV1& local_head) {
  Allocator paths;
  const OSPath directory = discarded_patches_dir(&paths, db);
  const std::string directory_text(directory.data, directory.size);
  if (!OSFile::create_directory(directory) &&
      (errno != EEXIST || !OSFile::dir_exists(directory) || !OSFile::restrict_to_owner(directory, true))) {
    logger->error("could not make the folder {} for the discarded local patch: {}", directory_text,
                  std::strerror(errno));
    return false;
  }
  const std::string name = "drive-" + std::to_string(drive_number) + "-" + std::to_string(wall_clock_ms()) + "-" +
                           id_text(local_head) + ".patch";
  const OSPath file_path = OSPath::join(&paths, {directory, str(name)});
  const std::string file_text(file_path.data, file_path.size);
  OSFile file;
  if (!OSFile::create(&file, file_path)) {
    logger->error("could not create {} for the discarded local patch: {}", file_text, std::strerror(errno));
    return false;
  }
  const uint64_t size = PatchPacked::size_of(patch);
  const auto* bytes = reinterpret_cast<const unsigned char*>(patch);
  bool written = true;
  for (uint64_t at = 0; written && at < size;) {
    int64_t count = OSFile::write(file, at, size, bytes + at);
    written = count > 0;
    if (written) at += uint64_t(count);
  }
  written = written && OSFile::fsync(file, OSFile::NORMAL);
  const int error = errno;
  OSFile::close(&file);
  if (!written) {
    OSFile::unlink(file_path);
    logger->error("could not write the discarded local patch to {}: {}", file_text, std::strerror(error));
    return false;
  }
  logger->warn("local patch saved to {} before the reset discards it", file_text);
  return true;
}

bool DriveConnectionImpl::apply_remote_changes(DriveDB::Txn& txn, const DriveState* record, bool reset) {
  ProfileScope scope("DriveConnection::apply_remote_changes");
  auto started = std::chrono::steady_clock::now();
  DriveDBDelegate delegate(txn);
  AllocatorFixed<4096> arena;
  Patch view = PATCH_NONE;
  ConstArray<ObjectIdV1> missing;
  ModelResult result;
  // The local patch a reset discards, copied out before the record changes
  // under it; saved to disk before the reset is committed.
  std::vector<unsigned char> discarded;
  const ObjectIdV1 discarded_head = record->local_head;
  if (reset) {
    if (const PatchPacked* patch = record->local_patch.get()) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(patch);
      discarded.assign(bytes, bytes + PatchPacked::size_of(patch));
      logger->warn("discarding local patch to perform reset");
      Allocator copies;
      const DriveState* current = DriveDB::lookup_drive(txn, drive_number, &copies);
      if (!delegate.put_local_head(drive_number, record->local_head, nullptr, current ? current->root_ino : 0)) {
        DriveDB::txn_abort(&txn);
        fatal_error("Failed to clear local patch for reset");
        return false;
      }
    }
    Allocator copies;
    const DriveState* current = DriveDB::lookup_drive(txn, drive_number, &copies);
    ObjectIdV1 target = current ? current->remote_head : record->remote_head;
    result = local_head_reset(delegate, &arena, drive_number, target, 0, &view, &missing);
  } else {
    result = local_head_rebase(delegate, &arena, drive_number, machine_id, record->remote_head, &view,
                               &missing);
  }

  // The user's changes are dropped only once a copy of them is on disk.
  if (result == ModelResult::SUCCESS && !discarded.empty() &&
      !save_discarded_patch(reinterpret_cast<const PatchPacked*>(discarded.data()), discarded_head)) {
    logger->error("local patch kept, the reset waits for the next sync");
    DriveDB::txn_abort(&txn);
    set_status(Status::IDLE);
    return false;
  }

  if (result == ModelResult::SUCCESS) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logger->info("local_head_rebase took {}ms", elapsed.count());
    MountsManager::handle_remote_patch(drive_number, txn, view);
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(view);
    if (!DriveDB::txn_commit(&txn)) {
      fatal_error("Failed to update drive");
      return false;
    }
    logger->info("local_head rebased on to remote_head");
    set_status(Status::IDLE);
    if (global::run_flags & global::RUN_FLAG_AUTO_SYNC) {
      commit_timer.cancel();
      commit_timer_tick();
    }
    return true;
  } else if (result == ModelResult::MISSING_ROOTS) {
    if (missing.size == 0) {
      DriveDB::txn_abort(&txn);
      fatal_error(model_error("missing roots but none provided?: %s", result));
      return false;
    }
    logger->info("Missing {} roots", missing.size);
    request_missing_roots(delegate, &arena, missing);
    logger->info("Pulling root for {} and request id {}", id_text_short(missing[0]), request_id);
    DriveDB::txn_abort(&txn);
  } else if (const ObjectIdV1 heads[] = {record->local_head, record->remote_head};
             result == ModelResult::OBJECT_NOT_FOUND && request_missing_descendants(delegate, &arena, {2, heads})) {
    DriveDB::txn_abort(&txn);
  } else {
    DriveDB::txn_abort(&txn);
    fatal_error(model_error("local_head_rebase failed: %s", result));
  }
  return false;
}

// A push in progress: the walk over a read-only snapshot, one message
// being filled, and what comes after the last object. It lives from
// push_local_changes until the head is sent or the connection leaves
// PUSHING.
struct PushStream {
  explicit PushStream(DriveDB* db) : txn(DriveDB::txn_begin(db, DriveDB::Txn::READONLY)) {}
  ~PushStream() { DriveDB::txn_abort(&txn); }
  PushStream(const PushStream&) = delete;
  PushStream& operator=(const PushStream&) = delete;

  // A read-only snapshot: records aligned in the map are read in place,
  // and the objects stay as they were even when commits are written
  // while the push waits for the socket.
  DriveDB::Txn txn;
  std::unique_ptr<HaveWantIterator> iterator;
  uint32_t word = 0;
  ObjectIdV1 local_head{};
  // One message's worth of records that had to be copied to be aligned;
  // cleared after each message is sent.
  Allocator scratch;
  // The message being filled, reused for every message.
  std::unique_ptr<uint64_t[]> buffer{new uint64_t[(MessageMultiObjectV1_5::FIXED_SIZE + MULTI_OBJECT_CAPACITY) / 8]};
  MessageMultiObjectV1_5* message = nullptr;
  // An object that did not fit the message just sent; read again into the
  // next one.
  bool has_pending = false;
  ObjectIdV1 pending{};
  // A head announced while the objects were streaming, handled once the
  // new head has been sent.
  bool head_arrived = false;
};

bool DriveConnectionImpl::local_head_on_disk(DriveDB::Txn txn) {
  // The local head was committed by one of the transactions txn reads.
  const uint64_t head_commit = DriveDB::records_commit(txn);
  const uint32_t drive = drive_number;
  return DbFlusher::records_on_disk_or_ask(head_commit, &push_sync_awaited, [drive](bool on_disk) {
    io_context_post([drive, on_disk] {
      DriveConnection* connection = global::get_drive_connection_for_drive(drive);
      if (connection == nullptr) return;
      DriveConnectionImpl* impl = DriveConnectionImpl::from(connection);
      impl->push_sync_awaited = 0;
      if (!on_disk) {
        impl->logger->error("push waits: the database sync failed; the next sync tries again");
        return;
      }
      impl->sync_now();
    });
  });
}

void DriveConnectionImpl::push_local_changes(DriveDB::Txn txn, const DriveState* record) {
  ProfileScope scope("DriveConnection::push_local_changes");
  if (ws == nullptr) return;
  // Nothing leaves the machine before the local head is on disk; the sync
  // runs again once it is.
  if (!local_head_on_disk(txn)) {
    logger->debug("push waits for the local head to reach the disk");
    return;
  }
  set_status(Status::PUSHING);
  request_timer_set();
  DriveDBDelegate delegate(txn);
  std::vector<ObjectIdV1> have;
  const ObjectCommit* remote = as_commit(delegate.object(record->remote_head));
  VEMRAFS_ASSERT_MSG(remote != nullptr, "commit != nullptr && Object::type_of(commit) == Object::TYPE_COMMIT");
  have.push_back(record->remote_head);
  if (!is_none(remote->parent)) have.push_back(remote->parent);
  ObjectIdV1 want[] = {record->local_head};

  auto stream = std::make_shared<PushStream>(db);
  stream->iterator = std::make_unique<HaveWantIterator>(stream->txn, ConstArray<ObjectIdV1>{have.size(), have.data()},
                                                        ConstArray<ObjectIdV1>{1, want});
  if (stream->iterator->failed) {
    fatal_error("Can't compute objects to push");
    return;
  }
  stream->word = create_random_uint32() & MessageWithTag::REQUEST_ID_MASK;
  stream->local_head = record->local_head;
  stream->message = MessageMultiObjectV1_5::init(stream->buffer.get(), MULTI_OBJECT_CAPACITY);
  stream->message->tag = stream->word;
  push_stream = std::move(stream);
  push_continue();
}

void DriveConnectionImpl::on_send_ready(Websocket* websocket) {
  if (websocket == ws && push_stream != nullptr) push_continue();
}

void DriveConnectionImpl::push_send_message() {
  PushStream& stream = *push_stream;
  MessageMultiObjectV1_5* message = stream.message;
  logger->debug("send {} objects ({} bytes)", message->count, MessageMultiObjectV1_5::size_of(message));
  send_raw(reinterpret_cast<const Message*>(message));
  stream.scratch.reset();
  stream.message = MessageMultiObjectV1_5::init(stream.buffer.get(), MULTI_OBJECT_CAPACITY);
  stream.message->tag = stream.word;
}

void DriveConnectionImpl::push_send_single(const ObjectIdV1& id, const Object* object) {
  uint32_t object_size = record_header::size_of(object);
  uint32_t size = sizeof(MessageObjectV1_5) + 4 + object_size;
  Allocator single_arena;
  auto* single = static_cast<MessageObjectV1_5*>(single_arena.alloc_zeroed(size));
  Message::set_header(reinterpret_cast<Message*>(single), Message::TYPE_OBJECT, size);
  single->tag = push_stream->word;
  single->object_id = id;
  auto* bytes = reinterpret_cast<unsigned char*>(single) + sizeof(MessageObjectV1_5) + 4;
  std::memcpy(bytes, object, object_size);
  single->object.set(reinterpret_cast<const Object*>(bytes));
  logger->debug("send object {} ({} bytes)", id_text(id), size);
  send_raw(reinterpret_cast<const Message*>(single));
}

void DriveConnectionImpl::push_continue() {
  ProfileScope scope("DriveConnection::push_continue");
  // Each pass fills at most one message; the socket decides whether the
  // next follows now or when its backlog has come down.
  while (push_stream != nullptr) {
    if (ws == nullptr) {
      push_stream.reset();
      return;
    }
    if (websocket_send_backlog(ws) > push_send_window_bytes) {
      websocket_notify_send_ready(ws, push_send_window_bytes / 2);
      return;
    }
    PushStream& stream = *push_stream;
    ObjectIdV1 id;
    const Object* object = nullptr;
    bool message_full = false;
    while (!message_full) {
      if (stream.has_pending) {
        stream.has_pending = false;
        id = stream.pending;
        object = DriveDB::lookup_object(stream.txn, id, &stream.scratch);
        if (object == nullptr) {
          stream.iterator->failed = true;
          break;
        }
      } else if (!stream.iterator->advance(&stream.scratch, &id, &object)) {
        break;
      }
      if (MessageMultiObjectV1_5::add(stream.message, id, object)) continue;
      if (stream.message->count != 0) {
        // Sent first; the object goes into the next message.
        stream.has_pending = true;
        stream.pending = id;
        message_full = true;
        break;
      }
      // Too large for any multi-object message: alone as TYPE_OBJECT.
      push_send_single(id, object);
      message_full = true;
    }
    if (message_full) {
      if (stream.message->count != 0) push_send_message();
      stream.scratch.reset();
      continue;
    }
    push_finish();
    return;
  }
}

void DriveConnectionImpl::push_finish() {
  std::shared_ptr<PushStream> stream = std::move(push_stream);
  if (stream->message->count != 0) {
    logger->debug("send {} objects ({} bytes)", stream->message->count, MessageMultiObjectV1_5::size_of(stream->message));
    send_raw(reinterpret_cast<const Message*>(stream->message));
  }
  MessageMultiObjectV1_5 end;
  MessageMultiObjectV1_5::init(&end, 0);
  end.tag = stream->word | MessageWithTag::FLAG;
  send_raw(reinterpret_cast<const Message*>(&end));

  if (stream->iterator->failed) {
    fatal_error("Can't compute objects to push");
    return;
  }
  MessageSetHead set_head;
  MessageSetHead::build(&set_head, stream->local_head);
  logger->debug("send set head {}", id_text(stream->local_head));
  send_raw(reinterpret_cast<const Message*>(&set_head));
  bool head_arrived = stream->head_arrived;
  stream.reset();
  if (head_arrived && status == Status::PUSHING) {
    logger->debug("recv head = {}", id_text(server_head));
    handle_remote_changes();
  }
}

void DriveConnectionImpl::on_message_head(const Message* message) {
  ProfileScope scope("DriveConnection::on_message_head");
  const ObjectIdV1& head = reinterpret_cast<const MessageHead*>(message)->head;
  // A head that arrives while the connection is being closed (or after a
  // fatal error) must not start a pull that would override that status.
  if (!DriveConnection::is_online()) {
    logger->debug("recv head while not online, ignoring");
    return;
  }
  // Kept even while pulling: when the pull ends, the latest head the
  // server announced is the one pulled next.
  server_head = head;
  if (push_stream != nullptr) {
    // Handled once the push has sent its head, as if it had come after.
    logger->debug("recv head while pushing, kept for after the push");
    push_stream->head_arrived = true;
    return;
  }
  if (status == Status::PULLING) {
    logger->debug("recv head while pulling, kept for after the pull");
    return;
  }
  logger->debug("recv head = {}", id_text(head));
  handle_remote_changes();
}

void DriveConnectionImpl::handle_remote_changes() {
  ProfileScope scope("DriveConnection::handle_remote_changes");
  if (request_id != 0) {
    if (status == Status::PULLING) {
      logger->debug("still pulling, waiting for objects");
      return;
    }
    sync_forget_request();
  } else if (status != Status::PULLING) {
    received_objects.clear();
    pull_forget();
  }
  if (is_none(server_head)) return;

  if (request_is_objects && (!received_objects.empty() || !pull_done.empty())) {
    // Most objects are stored already (pull_intake). Each subtree is
    // stored only once it is complete, so no half-stored tree can be taken
    // for a whole one; what still waits is stored from the roots down, as
    // far as it is complete.
    ModelResult result = pull_store_ready() ? ModelResult::SUCCESS : ModelResult::PUT_OBJECT_FAILED;
    if (result == ModelResult::SUCCESS) {
      result = store_object_set(db, received_objects, {wanted_roots.size(), wanted_roots.data()},
                                pull_store_batch_objects);
    }
    received_objects.clear();
    pull_forget();
    if (result != ModelResult::SUCCESS) {
      // The pull is over either way: without this the connection would
      // wait in PULLING for objects that never come.
      logger->error("storing the pulled objects failed: {}", model_result_to_string(result));
      sync_forget_request();
      wanted_roots.clear();
      set_status(Status::IDLE);
      return;
    }
    wanted_roots.clear();
  } else if (!received_objects.empty()) {
    WriteTxn txn(db);
    DriveDBDelegate delegate(txn.txn);
    ReferenceRowBatch rows;
    for (const auto& [id, box] : received_objects) {
      if (delegate.object(id) != nullptr) continue;
      if (as_commit(box.value) == nullptr) {
        txn.abort();
        fatal_error("Received a non-commit object type during REQ_COMMITS");
        return;
      }
      if (!insert_object_deferring_rows(txn.txn, id, box.value, &rows)) {
        txn.abort();
        fatal_error("Failed to insert commit");
        return;
      }
    }
    received_objects.clear();
    wanted_roots.clear();
    if (!insert_reference_rows(txn.txn, &rows) || !txn.commit()) {
      fatal_error("Failed to commit transaction");
      return;
    }
  }

  WriteTxn txn(db);
  AllocatorFixed<1024> copies;
  const DriveState* record = DriveDB::lookup_drive(txn.txn, drive_number, &copies);
  if (record == nullptr) {
    txn.abort();
    fatal_error("Failed to get drive state");
    return;
  }
  if (ObjectIdV1::equal(record->remote_head, server_head)) {
    txn.abort();
    set_status(Status::IDLE);
    if (global::run_flags & global::RUN_FLAG_AUTO_SYNC) sync_now();
    return;
  }
  DriveDBDelegate delegate(txn.txn);
  const Object* announced = delegate.object(server_head);
  if (announced != nullptr && as_commit(announced) == nullptr) {
    // Only a commit can be a head; anything else would break every later
    // comparison of heads.
    logger->error("server announced head {} that is not a commit, ignoring it", id_text(server_head));
    txn.abort();
    set_status(Status::IDLE);
    return;
  }
  if (announced != nullptr) {
    Allocator arena;
    DriveStateBuilder builder(&arena);
    builder.set_remote_head(server_head);
    builder.copy_rest_from(record);
    if (!DriveDB::insert_drive(txn.txn, builder.finish())) {
      txn.abort();
      fatal_error("Failed to update drive");
      return;
    }
    bool no_local_head = is_none(record->local_head);
    if (!txn.commit()) {
      fatal_error("Failed to commit transaction");
      return;
    }
    set_status(Status::IDLE);
    if ((global::run_flags & global::RUN_FLAG_AUTO_SYNC) || no_local_head) sync_now();
    return;
  }

  if (status == Status::PULLING) {
    if (request_id != 0) {
      logger->debug("already pulling, waiting for objects");
      return;
    }
    if (!request_is_objects && ObjectIdV1::equal(commits_pull_head, server_head)) {
      // The commits pull for this very head ended without it: nothing
      // more will come for it, so wait for the server's next head instead
      // of staying PULLING for good.
      logger->error("pull ended without the head {}, waiting for the next one", id_text(server_head));
      txn.abort();
      set_status(Status::IDLE);
      return;
    }
    // The server announced a newer head while this pull ran (another
    // client pushed): it may never announce again, so pull that one now.
    logger->info("head {} announced during the pull, pulling it", id_text(server_head));
  }
  std::set<ObjectIdV1, ObjectIdV1::Compare> have;
  if (!is_none(record->local_head)) {
    const ObjectCommit* local = as_commit(delegate.object(record->local_head));
    if (local == nullptr) {
      txn.abort();
      fatal_error("Failed to get local_head commit");
      return;
    }
    have.insert(record->local_head);
    if (!is_none(local->parent)) have.insert(local->parent);
  }
  if (!is_none(record->remote_head)) {
    const ObjectCommit* remote = as_commit(delegate.object(record->remote_head));
    if (remote != nullptr) {
      have.insert(record->remote_head);
      if (!is_none(remote->parent)) have.insert(remote->parent);
    } else {
      logger->error("Failed to get remote_head commit... ignoring");
    }
  }
  // The commits the last pull stored need not come again.
  if (!is_none(commits_pull_head) && as_commit(delegate.object(commits_pull_head)) != nullptr) {
    have.insert(commits_pull_head);
  }
  txn.abort();
  uint32_t id = new_request_id();
  logger->info("Pulling commits for drive");
  std::vector<ObjectIdV1> have_list(have.begin(), have.end());
  Allocator arena;
  // At most five ids: far below what a message holds.
  MessageReqCommits* request = MessageReqCommits::build(&arena, {have_list.size(), have_list.data()}, server_head, id);
  VEMRAFS_ASSERT(request != nullptr);
  logger->debug("requesting commits for remote head {} with request id {}", id_text(server_head), id);
  for (const ObjectIdV1& have_id : have_list) logger->debug("have set contains {}", id_text(have_id));
  request_id = id;
  request_is_objects = false;
  commits_pull_head = server_head;
  send_raw(reinterpret_cast<const Message*>(request));
  set_status(Status::PULLING);
  request_timer_set();
}

// --- Received objects ---

bool DriveConnectionImpl::receive_object(const ObjectIdV1& id, const Object* object, bool* duplicate,
                                         const DriveDB::Txn* lookups) {
  ObjectIdV1 computed = ObjectIdV1::from_hash(Object::compute_hash(object));
  *duplicate = false;
  if (!ObjectIdV1::equal(computed, id)) {
    if (refusals.count(logger.get())) spdlog::critical("    !! invalid object hash");
    return false;
  }
  if (received_objects.count(computed) || pull_done.count(computed)) {
    spdlog::error("    already received");
    *duplicate = true;
    return true;
  }
  received_objects[computed] = Box<Object>::create(object);
  if (lookups != nullptr) pull_intake(computed, *lookups);
  return true;
}

// The read transaction a message of an objects pull looks stored objects
// up in, and what follows the message: the ready objects are written once
// enough have gathered.
struct DriveConnectionImpl::PullMessageScope {
  DriveConnectionImpl* connection;
  DriveDB::Txn txn{};
  bool open = false;

  explicit PullMessageScope(DriveConnectionImpl* owner) : connection(owner) {
    if (!connection->request_is_objects) return;
    txn = DriveDB::txn_begin(connection->db, DriveDB::Txn::READONLY);
    open = true;
  }
  ~PullMessageScope() { close(); }
  const DriveDB::Txn* lookups() const { return open ? &txn : nullptr; }
  void close() {
    if (!open) return;
    DriveDB::txn_abort(&txn);
    open = false;
  }
  // False when the pull had to be given up.
  bool store_if_due() {
    close();
    if (connection->pull_ready.size() < connection->pull_store_batch_objects) return true;
    if (connection->pull_store_ready()) return true;
    // As when storing at the end of the pull fails: the pull is over.
    connection->logger->error("storing the pulled objects failed: {}",
                              model_result_to_string(ModelResult::PUT_OBJECT_FAILED));
    connection->sync_forget_request();
    connection->wanted_roots.clear();
    connection->set_status(Status::IDLE);
    return false;
  }
};

void DriveConnectionImpl::end_of_request_message(uint32_t tag) {
  if (!(tag & MessageWithTag::FLAG)) return;
  logger->info("Finished request for req id {}", request_id);
  if (request_is_objects && request_next_want < wanted_roots.size()) {
    // What came so far stays in received_objects for the end of the pull.
    send_objects_request_part(request_next_want);
    return;
  }
  request_id = 0;
  request_timer.cancel();
  handle_remote_changes();
}

void DriveConnectionImpl::on_message_object(const Message* message) {
  ProfileScope scope("DriveConnection::on_message_object");
  logger->debug("recv object");
  const auto* object_message = reinterpret_cast<const MessageObjectV1_5*>(message);
  if (status != Status::PULLING) {
    logger->error("unexpected Message::TYPE_OBJECT when we aren't pulling...");
    return;
  }
  uint32_t received_id = object_message->tag & MessageWithTag::REQUEST_ID_MASK;
  if (received_id != request_id) {
    logger->error("unexpected Message::TYPE_OBJECT for request we are not currently tracking (tracking {} recv {})...",
                  request_id, received_id);
    return;
  }
  bool duplicate = false;
  PullMessageScope pull(this);
  bool received = receive_object(object_message->object_id, object_message->object.get(), &duplicate, pull.lookups());
  if (!pull.store_if_due() || !received || duplicate) return;
  end_of_request_message(object_message->tag);
}

void DriveConnectionImpl::on_message_multi_object(const Message* message) {
  ProfileScope scope("DriveConnection::on_message_multi_object");
  const auto* multi = reinterpret_cast<const MessageMultiObjectV1_5*>(message);
  logger->debug("recv {} objects", multi->count);
  if (status != Status::PULLING) {
    logger->error("unexpected Message::TYPE_MULTI_OBJECT when we aren't pulling...");
    return;
  }
  uint32_t received_id = multi->tag & MessageWithTag::REQUEST_ID_MASK;
  if (received_id != request_id) {
    logger->error(
        "unexpected Message::TYPE_MULTI_OBJECT for request we are not currently tracking (tracking {} recv {})...",
        request_id, received_id);
    return;
  }
  PullMessageScope pull(this);
  bool whole = true;
  for (const MessageMultiObjectV1_5::Node* node = multi->first.get(); node != nullptr && whole; node = node->next.get()) {
    const MessageMultiObjectV1_5::Entry* entry = node->entry.get();
    bool duplicate = false;
    whole = receive_object(entry->id, entry->object.get(), &duplicate, pull.lookups());
  }
  if (!pull.store_if_due() || !whole) return;
  end_of_request_message(multi->tag);
}

void DriveConnectionImpl::on_message_set_head_err(const Message*) {
  ProfileScope scope("DriveConnection::on_message_set_head_err");
  if (!DriveConnection::is_online()) return;
  if (status != Status::PUSHING) logger->error("unexpected Message::TYPE_SET_HEAD_ERR when we aren't pushing...");
  logger->critical("recv set head failed");
  set_status(Status::IDLE);
}

void DriveConnectionImpl::on_message_req_objects_err(const Message*) {
  ProfileScope scope("DriveConnection::on_message_req_objects_err");
  logger->critical("recv req objects err");
  // The server will send nothing more for this request: end it rather
  // than wait in PULLING for the connection to drop.
  if (status == Status::PULLING && request_is_objects) {
    sync_forget_request();
    wanted_roots.clear();
    set_status(Status::IDLE);
  }
}

// --- Commit timer ---

void DriveConnectionImpl::commit_timer_set() {
  commit_timer.arm(commit_delay_ms, [this] { commit_timer_tick(); });
}

namespace {

// The bytes of the inode records of the folders a local patch touches
// (each input that is a folder: those whose entries change and the ones
// above them, which the commit rewrites too).
uint64_t folder_bytes_touched(DriveDB::Txn txn, const PatchPacked* patch) {
  uint64_t bytes = 0;
  for (const PatchPackedInput& input : patch->inputs) {
    if ((input.type_byte & PatchInput::NODE_TYPE_MASK) != Object::TYPE_TREE_NODE || uint64_t(input.ino) == 0) continue;
    // Read in place: a large record lies page-aligned in its own pages.
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(txn, uint64_t(input.ino), &copies);
    if (inode != nullptr) bytes += INode::size_of(inode);
  }
  return bytes;
}

}  // namespace

void DriveConnectionImpl::on_inodes_change() {
  commit_timer_set();
  // Offline the tick commits nothing, so there is nothing to gain early.
  if (!DriveConnection::is_online()) return;
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  bool early = false;
  if (txn) {
    // Read in place: a large patch lies page-aligned in its own pages.
    Allocator copies;
    const DriveState* record = DriveDB::lookup_drive_until_next_write(txn, drive_number, &copies);
    const PatchPacked* patch = record != nullptr ? record->local_patch.get() : nullptr;
    const uint64_t patch_bytes = patch != nullptr ? PatchPacked::size_of(patch) : 0;
    if (patch_bytes >= std::max(commit_early_patch_bytes, commit_early_folders_bar)) {
      const uint64_t share = folder_bytes_touched(txn, patch) / COMMIT_EARLY_FOLDER_SHARE;
      early = patch_bytes >= share;
      if (!early) commit_early_folders_bar = share;
    }
  }
  DriveDB::txn_abort(&txn);
  if (!early) return;
  commit_timer.cancel();
  commit_timer_tick();
}

void DriveConnectionImpl::commit_timer_tick() {
  ProfileScope scope("DriveConnection::commit_timer_tick");
  if (!DriveConnection::is_online()) {
    // The folder times the database keeps still reach the disk.
    DriveDB::write_deferred_stamps(db);
    commit_timer_set();
    return;
  }
  commit_early_folders_bar = 0;
  WriteTxn txn(db);
  Allocator copies;
  const DriveState* record = DriveDB::lookup_drive(txn.txn, drive_number, &copies);
  if (record == nullptr || record->local_patch.get() == nullptr) {
    txn.abort();
    DriveDB::write_deferred_stamps(db);
    return;
  }
  Allocator arena;
  Patch committed = patch_unpack(&arena, record->local_patch.get());
  ConstArray<char> authors[] = {record->user.get()};
  DriveDBDelegate delegate(txn.txn);
  if (local_head_commit(delegate, drive_number, {1, authors}, machine_id, wall_clock_ms(), 3) !=
      ModelResult::SUCCESS) {
    txn.abort();
    fatal_error("Failed to create commit");
    return;
  }
  // The commit rewrote the folders it changed, with their kept times; the
  // times of any other go with it.
  if (!DriveDB::write_deferred_stamps(txn.txn)) {
    txn.abort();
    fatal_error("Failed to write inode times");
    return;
  }
  if (!txn.commit()) {
    fatal_error("Failed to update drive state");
    return;
  }
  LocalHeadCommitEvent event{drive_number, committed};
  EventEmitterBase::get(LOCAL_HEAD_COMMIT)
      ->dispatch_event({sizeof(event), reinterpret_cast<const unsigned char*>(&event)});
}

void DriveConnectionImpl::on_local_head_commit(const LocalHeadCommitEvent& event) {
  if (event.drive_number == drive_number && (global::run_flags & global::RUN_FLAG_AUTO_SYNC)) sync_now();
}
