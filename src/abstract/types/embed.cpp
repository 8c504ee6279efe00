/*
 * Keeps two process-wide maps, one from blob id to bytes and one from name to blob id. define()
 * fills both, and a name reaches its bytes in two steps: name to id, then id to bytes.
 */
#include "abstract/types/embed.h"

#include <cstring>
#include <map>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"

namespace Embed {
namespace {

// Created on first use: define() runs from other translation units' static
// initialisers, whose order against ours is unspecified.
std::map<BlobId, ConstArray<unsigned char>, BlobId::Compare>& by_id() {
  static std::map<BlobId, ConstArray<unsigned char>, BlobId::Compare> map;
  return map;
}

// The keys are views of the caller's name text, so that text must outlive the map.
std::map<ConstArray<char>, BlobId, StringCompare>& by_name() {
  static std::map<ConstArray<char>, BlobId, StringCompare> map;
  return map;
}

ConstArray<char> name_text(const char* name) { return ConstArray<char>(std::strlen(name), name); }

}  // namespace

void define(const char* name, const BlobId& blob_id, ConstArray<unsigned char> data) {
  VEMRAFS_ASSERT_MSG(BlobId::get_file_size(blob_id) == data.size, "BlobId::get_file_size(blob_id) == data.size");
  // emplace leaves an existing key alone, and the two maps decide separately: a new id under a
  // known name is stored, while the name keeps its first id.
  by_id().emplace(blob_id, data);
  by_name().emplace(name_text(name), blob_id);
}

bool lookup_embed(const BlobId& blob_id, ConstArray<unsigned char>* out) {
  auto it = by_id().find(blob_id);
  if (it == by_id().end()) return false;
  *out = it->second;
  return true;
}

bool lookup_embed(const char* name, BlobId* out) {
  auto it = by_name().find(name_text(name));
  if (it == by_name().end()) return false;
  *out = it->second;
  return true;
}

}  // namespace Embed
