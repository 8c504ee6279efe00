// DelegateWithLocalPatch: shows a given packed patch (not owned, may be
// null) as the local patch of one drive, so that the inode view reads a
// patch being committed as if it were stored. Everything else, and the
// local patch of other drives, comes from the inner delegate.
//
// Thread safety: as the inner delegate.
#pragma once

#include "abstract/model/model_delegate.h"

class DelegateWithLocalPatch final : public SubModelDelegate {
 public:
  DelegateWithLocalPatch(IModelDelegate& inner, uint32_t drive, const PatchPacked* patch)
      : SubModelDelegate(inner), drive(drive), patch(patch) {}
  ~DelegateWithLocalPatch() = default;

  const PatchPacked* local_patch(uint32_t for_drive) const override {
    return for_drive == drive ? patch : inner.local_patch(for_drive);
  }

  uint32_t drive;
  const PatchPacked* patch;
};
