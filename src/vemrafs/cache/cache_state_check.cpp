// The consistency check of the state, the questions about cache files and
// the diagnostic dump.

#include <cstdio>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/types/path.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/print_table.h"
#include "common/logging.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/global.h"

namespace {

std::shared_ptr<spdlog::logger> check_logger = create_logger("cache_state");

// Gives the number of the failed check and returns false, so a caller can leave with one return
// statement. The flush gets the line out before the assertion that cleanup_tree raises on a false
// result.
bool report(int check) {
  std::printf("assert_state_is_valid(%d)\n", check);
  std::fflush(stdout);
  return false;
}

// Whether the parent's children hold ino. A damaged list may not be
// sorted: such a list is searched from the front. A sorted one is searched
// by halving, so that checking a folder of n files costs n log n, not n
// squared; `sorted` remembers, per parent, which kind its list is.
bool lists_child(const INodeInfo* parent, uint64_t parent_ino, uint64_t ino,
                 std::unordered_map<uint64_t, bool>* sorted) {
  // The list is taken as sorted until a pair disproves it, and only the first call for a parent
  // scans it. For 3, 7, 5 the scan stops at 7 < 5 and the front-to-back search is used from then
  // on; equal neighbours count as unsorted too. A list of no or one child stays sorted.
  auto [known, added] = sorted->try_emplace(parent_ino, true);
  if (added) {
    const uint64_t* children = parent->children.begin();
    for (uint32_t i = 1; i < parent->children.size && known->second; i++) {
      known->second = children[i - 1] < children[i];
    }
  }
  if (known->second) return INodeInfo::has_child(parent, ino);
  for (uint64_t child : parent->children) {
    if (child == ino) return true;
  }
  return false;
}

const char* pin_text(PinState pin_state) {
  switch (pin_state) {
    case PinState::PINNED:
      return "**";
    case PinState::INHERITED:
      return "*";
    case PinState::NOT_PINNED:
      break;
  }
  return "";
}

// The names from the drive's root down to ino, joined with "/".
ConstArray<char> path_text(const CacheState* cache_state, uint64_t ino, Allocator* allocator) {
  PathBuilder builder(allocator);
  // Climbs by parent_ino until 0, so the names come leaf first and are reversed afterwards: a file
  // "b" in "a" appends b, a, then the root's name. Each ancestor must be in inodes, and ino 0
  // gives an empty path.
  while (ino != 0) {
    auto it = cache_state->inodes.find(ino);
    VEMRAFS_ASSERT_MSG(it != cache_state->inodes.end(), "it != cache_state->inodes.end()");
    builder.append(it->second->name.get());
    ino = it->second->parent_ino;
  }
  builder.reverse();
  return Path::to_string(builder.finish(), allocator, '/', NameSafety::ALL);
}

}  // namespace

// Follows each link from both of its ends, since either side alone can be wrong, and stops at the
// first break; the number reported tells which rule failed. Pin states and statistics are not
// compared. It returns the verdict and leaves it to the caller whether to stop.
bool assert_state_is_valid(const CacheState* cache_state) {
  const CacheState::INodeMap& inodes = cache_state->inodes;
  const CacheState::CacheFileMap& cache_files = cache_state->cache_files;
  std::unordered_map<uint64_t, bool> sorted_children;
  for (const auto& [ino, box] : inodes) {
    const INodeInfo* info = box.get();
    // A parent of 0 means there is no directory that would have to list this inode.
    if (info->parent_ino != 0) {
      auto parent = inodes.find(info->parent_ino);
      if (parent == inodes.end()) return report(1);
      if (!lists_child(parent->second.get(), info->parent_ino, ino, &sorted_children)) return report(2);
    }
    if (!BlobId::equal(info->blob_id, BLOB_NONE)) {
      auto file = cache_files.find(info->blob_id);
      if (file == cache_files.end()) return report(3);
      if (!file->second->ino_refs.has(ino)) return report(4);
    }
    // The same link seen from the directory. If ino 5 names 3 as its parent and both 2 and 3 list
    // it, checks 1 and 2 pass, and check 6 fails at directory 2.
    for (uint64_t child : info->children) {
      auto child_it = inodes.find(child);
      if (child_it == inodes.end()) return report(5);
      if (child_it->second->parent_ino != ino) return report(6);
    }
  }
  for (const auto& [blob, info] : cache_files) {
    if (!BlobId::equal(info->parent, BLOB_NONE)) {
      auto parent = cache_files.find(info->parent);
      if (parent == cache_files.end()) return report(7);
      if (!parent->second->children.has(blob)) return report(8);
    }
    // The reverse of checks 3 and 4: each listed user must exist and must still show this very
    // blob, so an inode that went over to another blob may not stay behind in the old list.
    for (uint64_t ino : info->ino_refs) {
      auto user = inodes.find(ino);
      if (user == inodes.end()) {
        AllocatorFixed<128> text;
        check_logger->error("assert_state_is_valid(9): ino {} in blob:{} ino_refs but missing from inodes", ino,
                      BlobId::to_string_short(&text, blob).data);
        return false;
      }
      if (!BlobId::equal(user->second->blob_id, blob)) return report(10);
    }
    for (const BlobId& child : info->children) {
      auto child_it = cache_files.find(child);
      if (child_it == cache_files.end()) return report(11);
      if (!BlobId::equal(child_it->second->parent, blob)) return report(12);
    }
  }
  // A drive's root must exist here; that its parent is 0 is not tested.
  for (const auto& [drive, root] : cache_state->roots) {
    if (inodes.find(root) == inodes.end()) return report(13);
  }
  return true;
}

namespace {

// Whether holds(blob, entry) is true for blob or one of its descendants
// (entry null for a blob without one). An explicit stack and a visited
// set: however the children lists are linked, the walk ends.
template <typename Holds>
bool holds_for_blob_or_children(const CacheState* cache_state, const BlobId& root, Holds holds) {
  std::vector<BlobId> stack{root};
  std::set<BlobId, BlobId::Compare> visited;
  visited.insert(root);
  while (!stack.empty()) {
    BlobId blob = stack.back();
    stack.pop_back();
    auto it = cache_state->cache_files.find(blob);
    const CacheFileInfo* info = it == cache_state->cache_files.end() ? nullptr : it->second.get();
    // Asked before the null test below, because a blob without an entry can still satisfy a
    // question that looks at the id alone, as is_in_transfers does.
    if (holds(blob, info)) return true;
    if (info == nullptr) continue;
    for (const BlobId& child : info->children) {
      // Entered in visited when pushed, not when popped, so a blob listed by two parents gets on
      // the stack once.
      if (visited.insert(child).second) stack.push_back(child);
    }
  }
  return false;
}

}  // namespace

// INHERITED counts as much as PINNED. The walk goes down the children: if blob A has child B and a
// pinned inode shows B, then A is pinned as well, while a pin on A's own users says nothing about
// B.
bool CacheState::is_pinned(const CacheState* cache_state, const BlobId& blob) {
  return holds_for_blob_or_children(cache_state, blob, [&](const BlobId&, const CacheFileInfo* info) {
    if (info == nullptr) return false;
    for (uint64_t ino : info->ino_refs) {
      auto it = cache_state->inodes.find(ino);
      // The inode has to exist, which is what check 9 establishes for each entry of ino_refs.
      VEMRAFS_ASSERT_MSG(it != cache_state->inodes.end(), "it2 != cache_state->inodes.end()");
      if (it->second->pin_state != PinState::NOT_PINNED) return true;
    }
    return false;
  });
}

// Looks in global::transfers rather than at the entry's in_transfers flag, so the answer does not
// depend on transfer_change having been called, nor on the blob having an entry.
bool CacheState::is_in_transfers(const CacheState* cache_state, const BlobId& blob) {
  return holds_for_blob_or_children(cache_state, blob, [](const BlobId& each, const CacheFileInfo*) {
    return global::transfers.find(each) != global::transfers.end();
  });
}

// True when an inode shows the blob or one of its descendants, pinned or not. A blob without an
// entry has no users and gives false.
bool CacheState::is_referenced(const CacheState* cache_state, const BlobId& blob) {
  return holds_for_blob_or_children(cache_state, blob, [](const BlobId&, const CacheFileInfo* info) {
    return info != nullptr && !info->ino_refs.empty();
  });
}

void CacheState::dump_state(const CacheState* cache_state) {
  PrintTable table;
  table.col("ino").col("pin").col("path").col("cached").col("pinned").end_row();
  for (const auto& [ino, box] : cache_state->inodes) {
    const INodeInfo* info = box.get();
    Allocator allocator;
    char ino_text[32];
    std::snprintf(ino_text, sizeof ino_text, "%ld", static_cast<long>(ino));
    table.col(ino_text).col(pin_text(info->pin_state)).col(path_text(cache_state, ino, &allocator).data);
    const INodeStats& stats = info->stats;
    table.col(stats.cached_bytes_on_disk != 0
                  ? byte_string(&allocator, static_cast<uint64_t>(stats.cached_bytes_on_disk))
                  : "");
    if (stats.pinned_file_count != 0) {
      // A pinned external file adds to the count but not to the size, so the size can be 0 with
      // files counted; that shows as 100% instead of dividing by zero.
      float done = stats.pinned_file_size > 0 ? static_cast<float>(stats.pinned_bytes_on_disk) /
                                                    static_cast<float>(stats.pinned_file_size)
                                              : 1.0f;
      char pinned_text[96];
      // The cast cuts the fraction off: 2 of 3 bytes on disk shows 66%, and 100% does not appear
      // through rounding up.
      std::snprintf(pinned_text, sizeof pinned_text, "%s (%d%%)",
                    byte_string(&allocator, static_cast<uint64_t>(stats.pinned_file_size)),
                    static_cast<int>(done * 100));
      table.col(pinned_text);
    }
    table.end_row();
  }
  table.print();
}
