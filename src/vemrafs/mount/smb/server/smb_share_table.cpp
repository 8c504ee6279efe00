/*
 * Finds shares by a linear scan that ignores letter case, with the mutex held from the scan until
 * the entry is used, because an index goes stale once another thread can erase.
 */
#include "vemrafs/mount/smb/server/smb_share_table.h"

#include <cctype>

namespace {

bool same_share_name(ConstArray<char> a, ConstArray<char> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

uint64_t SmbShareTable::index_of(ConstArray<char> name) const {
  for (uint64_t i = 0; i < entries_.size; ++i) {
    if (same_share_name(entries_[i].name, name)) return i;
  }
  return entries_.size;
}

void SmbShareTable::add(ConstArray<char> name, SmbVfs* vfs) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t i = index_of(name);
  if (i < entries_.size) {
    // The entry keeps its place and its first spelling: adding "Data" and then "DATA" leaves one
    // share named "Data" with the second file system.
    entries_[i].vfs = vfs;
    return;
  }
  entries_.push_back(Entry{names_.copy_string(name), vfs});
}

void SmbShareTable::remove(ConstArray<char> name) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t i = index_of(name);
  if (i < entries_.size) entries_.erase(i);
}

SmbVfs* SmbShareTable::find(ConstArray<char> name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t i = index_of(name);
  return i < entries_.size ? entries_[i].vfs : nullptr;
}

bool SmbShareTable::holds(const SmbVfs* vfs) const {
  // add does not reject a null pointer, so without this test an entry stored with one would answer
  // true.
  if (vfs == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.vfs == vfs) return true;
  }
  return false;
}

uint64_t SmbShareTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size;
}
