// The test server's drives: for each drive its objects (trees, files and
// commits, stored under their ids) and its head commit, kept in memory and
// on disk so that a drive survives a restart and can be seeded by the
// import command before the server runs.
//
// Layout under the root directory (beside the blob store's files):
//   drives/d-<drive>/objects.pack   every object, appended as it arrives
//   drives/d-<drive>/head           the head commit id (64 hex)
// A drive exists once its head file does. Every drive starts with an
// initial commit of an empty root tree, from which a new client builds its
// root.
//
// The pack is a sequence of records: a PackRecordHeader (magic, object
// size, id) followed by the object's bytes. Zero bytes may precede a
// record, up to a multiple of kPackRecordAlignment (the magic's first byte
// is never zero), so that objects can be read where they lie in the pack.
// Objects are kept in memory as well, found through a hash index: a batch
// of pushed objects is written to the pack at once and then read through
// a mapping of the pack (the page cache holds it already); single objects
// are copied into memory and their appends buffered and written at a head
// change (before the head file, so that a head never names objects the
// disk lacks), when the buffer grows large, and when the store closes.
// On load every record is checked again (a damaged one is left out) and a
// torn record at the end, left by a crash, is cut off. Drives written in
// the former layout (objects/<64 hex digits>, one object per file) are
// still read.
//
// Objects are accepted only when their id is the hash of their content;
// a head is accepted only when it is a stored commit whose whole history
// and trees are stored, and when it moves the head forward (the current
// head is one of its ancestors) or replaces the current head commit by a
// legal rewrite (an amend).
//
// Thread safety: every method locks; any thread may call them. Returned
// object records and ObjectRefs are immutable and stay valid as long as the
// store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/subdrive_spec.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"

namespace test_server {

// One stored object record, kept 4-byte aligned as records require.
class ObjectRecord {
 public:
  // A copy of the size_of(object) bytes of object.
  explicit ObjectRecord(const Object* object);
  const Object* get() const { return reinterpret_cast<const Object*>(words_.data()); }
  uint32_t size() const { return size_; }

 private:
  std::vector<uint32_t> words_;
  uint32_t size_;
};
using ObjectRecordPtr = std::shared_ptr<const ObjectRecord>;

// An object held by the store: valid, unchanged, for the store's lifetime.
struct ObjectRef {
  ObjectIdV1 id;
  const Object* object;
  uint32_t size;
};
using ObjectList = std::vector<ObjectRef>;

// The header of each record of a drive's pack file.
struct PackRecordHeader {
  uint32_t magic;
  uint32_t size;  // of the object bytes that follow
  ObjectIdV1 id;
};
static_assert(sizeof(PackRecordHeader) == 40);
constexpr uint32_t kPackRecordMagic = 0x4b504f56;  // "VOPK" read little-endian
// Batches of pushed objects start their records at multiples of this.
constexpr uint64_t kPackRecordAlignment = 8;
// Buffered appends are written once they reach this size.
constexpr size_t kPackFlushBytes = 4 * 1024 * 1024;

// Codes of the head-setting error message (the client only logs them).
enum class SetHeadResult : uint32_t {
  OK = 0,
  UNKNOWN_DRIVE = 1,
  NOT_A_COMMIT = 2,      // the head is stored but is not a commit
  MISSING_OBJECTS = 3,   // the head, or an object under it, is not stored
  NOT_DESCENDANT = 4,    // neither ahead of the current head nor a rewrite of it
  INVALID_OBJECTS = 5,   // the push carried an object whose id was forged
  STORE_FAILED = 6,      // the disk refused
  OUTSIDE_PATHS = 7,     // a sub-drive push changed something outside its paths
};

// Author of the initial commit of every drive.
constexpr const char kInitialCommitAuthor[] = "vemrafs-test-server";

class DriveStore {
 public:
  explicit DriveStore(std::string root);
  ~DriveStore();
  DriveStore(const DriveStore&) = delete;
  DriveStore& operator=(const DriveStore&) = delete;

  // Whether the drive exists (in memory or on disk).
  bool has_drive(const std::string& drive);
  // Creates the drive with its initial commit (created at now_ms) unless it
  // exists. False with *error when the disk refuses.
  bool ensure_drive(const std::string& drive, int64_t now_ms, std::string* error);

  // The head commit; OBJECT_NONE for an unknown drive.
  ObjectIdV1 head(const std::string& drive);
  // A copy of the stored object, or null.
  ObjectRecordPtr object(const std::string& drive, const ObjectIdV1& id);

  // Stores object under claimed_id when the id is the object's hash.
  // REQUIRES: the record passed Object::is_valid. False when the id is
  // forged, the drive is unknown or the disk refuses.
  bool put_object(const std::string& drive, const ObjectIdV1& claimed_id, const Object* object);

  struct IncomingObject {
    ObjectIdV1 claimed_id;
    const Object* object;
  };
  // Stores each object whose claimed id is its hash, hashing a large batch
  // on several threads. REQUIRES: every record passed Object::is_valid.
  // *refused receives, in order, the indexes of the objects not stored:
  // forged ids, and all when the drive is unknown or the disk refuses.
  void put_objects(const std::string& drive, const std::vector<IncomingObject>& objects,
                   std::vector<size_t>* refused);

  // Moves the drive's head to new_head (see the file comment). OK also when
  // new_head is the head already.
  SetHeadResult set_head(const std::string& drive, const ObjectIdV1& new_head);

  // The commits from head back along the parents, newest first, stopping
  // before a commit in haves or after the root. False when the drive or the
  // head is unknown.
  bool collect_commits(const std::string& drive, const ObjectIdV1& head, const std::vector<ObjectIdV1>& haves,
                       ObjectList* out);
  // The objects reachable from wants (a wanted commit gives itself and its
  // root tree, not its parents), breadth first, leaving out everything
  // reachable from the trees and files of haves (a have commit counts by
  // its root tree). False with the unknown wants in *missing when a want is
  // not stored.
  bool collect_objects(const std::string& drive, const std::vector<ObjectIdV1>& wants,
                       const std::vector<ObjectIdV1>& haves, ObjectList* out,
                       std::vector<ObjectIdV1>* missing);

  // Sub-drive views (subdrive_view.h), one per drive and path set, kept
  // in memory (a bounded number of them) and rebuilt from the history when
  // dropped or after a restart. spec must have passed SubdriveSpec::is_valid
  // over its own size.
  //
  // *out becomes the view's head: the drive's head cut down to the paths.
  // False when the drive is unknown or the cut fails.
  bool subdrive_head(const std::string& drive, const SubdriveSpec* spec, ObjectIdV1* out);
  // Whether the view has shown id: one of its commits or their root trees.
  bool subdrive_shows(const std::string& drive, const SubdriveSpec* spec, const ObjectIdV1& id);
  // Moves the view's head to new_head, which a client pushed: the drive's
  // head moves by the pushed commits spliced into its tree, under the same
  // rules as set_head. OUTSIDE_PATHS when a pushed commit changes anything
  // outside the paths; the drive is then unchanged. *why explains a
  // refusal.
  SetHeadResult set_subdrive_head(const std::string& drive, const SubdriveSpec* spec, const ObjectIdV1& new_head,
                                  std::string* why);

  struct Drive;

 private:
  // The drive, loading it from disk on first use; null when it does not
  // exist. REQUIRES: mutex_ held.
  Drive* find_locked(const std::string& drive);
  std::string drive_dir(const std::string& drive) const;

  std::string root_;
  std::mutex mutex_;  // guards drives_ and every Drive
  std::map<std::string, std::unique_ptr<Drive>> drives_;
};

}  // namespace test_server
