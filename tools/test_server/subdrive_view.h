// A sub-drive view of one drive of the test server: what a client whose
// drive token names "paths" sees of the drive's history, and how what it
// pushes goes back into the whole drive.
//
// The view's history mirrors the drive's: each drive commit is cut down to
// the paths with the model's splice (tree_splice_out), and a drive commit
// whose cut equals the previous one's adds no view commit. The view's
// commits and folders are stored with the drive's objects.
//
// A push onto the view is checked commit by commit against its parent: it
// may change only what lies at or below the paths. A folder on the way to
// a path keeps its attributes and its entries, and a path neither appears
// nor vanishes (the drive's tree decides which paths exist). Each pushed
// commit is then spliced into the drive's tree (tree_splice_in) as a drive
// commit with the pushed commit's time, authors and xattrs; the view
// remembers that the new drive commits stand for the pushed ones, so the
// pusher's head is the view's head.
//
// Thread safety: none; the drive store uses a view under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/types/object_id.h"

namespace test_server {

class SubdriveView {
 public:
  // A view of the path set spec (copied).
  // REQUIRES: spec passed SubdriveSpec::is_valid over its own size.
  explicit SubdriveView(const SubdriveSpec* spec);
  SubdriveView(const SubdriveView&) = delete;
  SubdriveView& operator=(const SubdriveView&) = delete;

  const SubdriveSpec* spec() const { return reinterpret_cast<const SubdriveSpec*>(words_.data()); }

  // *out becomes the view's commit for the drive commit master_head,
  // mirroring (and storing) whatever of its history the view lacks.
  // Failures of the model pass through; INVALID_DATA when the history holds
  // something other than commits.
  ModelResult cut(IModelDelegate& delegate, const ObjectIdV1& master_head, ObjectIdV1* out);

  // Whether id is one of the view's commits or the root of one: what the
  // view's clients may ask for.
  bool shows(const ObjectIdV1& id) const { return shown_.count(id) != 0; }

  enum class PushResult { OK, NOT_DESCENDANT, OUTSIDE_PATHS, FAILED };
  // Carries the view commits that new_sub_head adds to the view's head for
  // master_head over into the drive: *new_master_head is the drive commit
  // standing for new_sub_head. new_sub_head must be ahead of the view's head
  // (a legal rewrite of it counts). *why explains a refusal or failure.
  // REQUIRES: new_sub_head and everything under it is stored.
  PushResult carry_up(IModelDelegate& delegate, const ObjectIdV1& master_head, const ObjectIdV1& new_sub_head,
                      ObjectIdV1* new_master_head, std::string* why);

 private:
  using IdMap = std::unordered_map<ObjectIdV1, ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;
  using IdSet = std::unordered_set<ObjectIdV1, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;

  void remember(const ObjectIdV1& master, const ObjectIdV1& sub, const ObjectIdV1& sub_root);

  std::vector<uint32_t> words_;  // the SubdriveSpec record
  IdMap by_master_;              // drive commit -> the view's commit for it
  IdSet shown_;
};

// Whether the tree after differs from the tree before only at or below the
// paths of spec; when not, *why names the first path where it does. Both
// roots must be stored folders.
bool subdrive_change_stays_inside(const IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& before,
                                  const ObjectIdV1& after, std::string* why);

}  // namespace test_server
