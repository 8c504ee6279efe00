/*
 * Translates what an SMB client names (paths, streams and search patterns) into what the file
 * system behind SmbVfs works with. smb_resolve_path cuts a path into components, decodes each and
 * looks it up from the root down. For streams, smb_split_stream separates the file's name from the
 * stream's, smb_xattr_from_stream gives the extended attribute behind it, and smb_stream_get and
 * smb_stream_put move the value, converting Finder information between the bare 32 bytes and the
 * 60-byte record. Split results are slices of the caller's text, which must outlive them.
 */
#include "vemrafs/mount/smb/smb_path.h"

#include <cstring>

#include "abstract/model/derive.h"
#include "abstract/utils/dot_names.h"
#include "vemrafs/mount/smb/proto/smb_names.h"

namespace {

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Folds ASCII letters only; bytes of other characters must match exactly.
char path_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool path_names_equal_ignoring_case(ConstArray<char> a, ConstArray<char> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    if (path_ascii_lower(a[i]) != path_ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with(ConstArray<char> text, ConstArray<char> prefix) {
  return text.size >= prefix.size && std::memcmp(text.data, prefix.data, prefix.size) == 0;
}

// Splits at either separator and resolves dots by text alone: "a\b\..\c" gives a and c. An empty
// path gives no components, which is the root. A leading or doubled separator is malformed, while
// a single trailing one is accepted.
SmbPathSplit split_components(ConstArray<char> path, DynamicArray<ConstArray<char>>* components) {
  components->clear();
  if (path.size > 0 && std::memchr(path.data, 0, path.size) != nullptr) return SMB_PATH_MALFORMED;
  bool climbs = false;
  auto take = [components, &climbs](ConstArray<char> component) {
    if (component == str(".")) return;
    if (component == str("..")) {
      // A parent inside the path names a place in the share; one above
      // the share's root names nothing.
      if (components->empty()) {
        // Only noted, so that the scan goes on and a malformed rest still wins: "../a//b" is
        // malformed, not climbing.
        climbs = true;
      } else {
        components->pop_back();
      }
      return;
    }
    components->push_back(component);
  };
  uint64_t start = 0;
  for (uint64_t i = 0; i < path.size; ++i) {
    if (!is_path_separator(path[i])) continue;
    if (i == start) return SMB_PATH_MALFORMED;
    take(path.slice(start, i - start));
    start = i + 1;
  }
  if (start < path.size) take(path.slice(start));
  return climbs ? SMB_PATH_CLIMBS : SMB_PATH_SPLIT;
}

// The fixed fields of the AFP_AfpInfo record around the 32 Finder-info
// bytes: signature "AFP\0", version 0x00010000 and backup time 0x80000000,
// both little-endian.
constexpr uint64_t AFP_INFO_SIZE = 60;
// The record is 16 bytes of head, 32 of Finder information and 12 of tail.
constexpr uint64_t AFP_INFO_FINDER_OFFSET = 16;
constexpr uint64_t PATH_FINDER_INFO_SIZE = 32;
constexpr uint8_t AFP_SIGNATURE[4] = {'A', 'F', 'P', 0};
constexpr uint8_t AFP_VERSION[4] = {0x00, 0x00, 0x01, 0x00};
constexpr uint8_t AFP_BACKUP_TIME[4] = {0x00, 0x00, 0x00, 0x80};

constexpr ConstArray<char> AFP_RESOURCE_STREAM{12, "AFP_Resource"};
constexpr ConstArray<char> AFP_INFO_STREAM{11, "AFP_AfpInfo"};

}  // namespace

SmbPathSplit smb_split_path(ConstArray<char> path, DynamicArray<ConstArray<char>>* components) {
  return split_components(path, components);
}

bool smb_component_is_dot(ConstArray<char> decoded) { return name_is_dot_or_dot_dot(decoded); }

// "f:s" and "f:s:$DATA" name stream s of f, and "f::$DATA" is the default stream. "f:",
// "f:s:other" and a stream name holding a separator are invalid. The base is set in every case,
// the stream only for a named one.
int smb_split_stream(ConstArray<char> name, ConstArray<char>* base, ConstArray<char>* stream) {
  *stream = {};
  const void* colon = name.size > 0 ? std::memchr(name.data, ':', name.size) : nullptr;
  if (colon == nullptr) {
    *base = name;
    return SMB_STREAM_NONE;
  }
  uint64_t first = static_cast<const char*>(colon) - name.data;
  *base = name.slice(0, first);
  if (first + 1 == name.size) return SMB_STREAM_INVALID;
  ConstArray<char> rest = name.slice(first + 1);
  ConstArray<char> candidate = rest;
  const void* second = std::memchr(rest.data, ':', rest.size);
  if (second != nullptr) {
    uint64_t at = static_cast<const char*>(second) - rest.data;
    // A further colon stays in this slice and so fails the comparison as well.
    if (!path_names_equal_ignoring_case(rest.slice(at + 1), str("$DATA"))) return SMB_STREAM_INVALID;
    candidate = rest.slice(0, at);
  }
  if (candidate.empty()) return SMB_STREAM_DEFAULT;
  for (char c : candidate) {
    if (is_path_separator(c)) return SMB_STREAM_INVALID;
  }
  *stream = candidate;
  return SMB_STREAM_NAMED;
}

// An empty result means that the stream may not be used, so callers must check for it before they
// touch an attribute.
std::string smb_xattr_from_stream(ConstArray<char> stream) {
  if (stream == AFP_RESOURCE_STREAM) return SMB_RESOURCE_FORK_XATTR;
  if (stream == AFP_INFO_STREAM) return SMB_FINDER_INFO_XATTR;
  // The mounts keep their own records under this prefix and hide it from
  // listings; a stream there would let a client forge them.
  if (starts_with(stream, str(XATTR_INTERNAL_PREFIX))) return {};
  return std::string(to_string_view(stream));
}

ConstArray<char> smb_stream_from_xattr(ConstArray<char> xattr) {
  if (xattr == str(SMB_RESOURCE_FORK_XATTR)) return AFP_RESOURCE_STREAM;
  if (xattr == str(SMB_FINDER_INFO_XATTR)) return AFP_INFO_STREAM;
  return xattr;
}

SmbVfsStatus smb_stream_get(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, DynamicArray<uint8_t>* value) {
  SmbVfsStatus status = vfs->getxattr(node, xattr, value);
  // Only a value of exactly 32 bytes is wrapped; a Finder value of another size is returned as
  // stored.
  if (status != SMB_VFS_OK || xattr != str(SMB_FINDER_INFO_XATTR) || value->size != PATH_FINDER_INFO_SIZE) return status;
  uint8_t record[AFP_INFO_SIZE] = {};
  std::memcpy(record, AFP_SIGNATURE, 4);
  std::memcpy(record + 4, AFP_VERSION, 4);
  std::memcpy(record + 12, AFP_BACKUP_TIME, 4);
  std::memcpy(record + AFP_INFO_FINDER_OFFSET, value->data, PATH_FINDER_INFO_SIZE);
  // The bytes were copied into the record first, since clearing the value gives up its content.
  value->clear();
  value->append({AFP_INFO_SIZE, record});
  return status;
}

SmbVfsStatus smb_stream_put(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, ConstArray<uint8_t> value) {
  // Needs 48 bytes, the end of the Finder information, rather than the whole record. A value
  // without the signature, such as the bare 32 bytes, is stored as given.
  if (xattr == str(SMB_FINDER_INFO_XATTR) && value.size >= AFP_INFO_FINDER_OFFSET + PATH_FINDER_INFO_SIZE &&
      std::memcmp(value.data, AFP_SIGNATURE, 4) == 0) {
    value = value.slice(AFP_INFO_FINDER_OFFSET, PATH_FINDER_INFO_SIZE);
  }
  return vfs->setxattr(node, xattr, value);
}

// Each output may be null. The chain receives the directories walked through, root first and
// without the target: for "a/b" it holds the root and a.
SmbVfsStatus smb_resolve_path(Allocator* allocator, SmbVfs* vfs, ConstArray<char> path, uint64_t* node,
                              FsccFileInfo* info, uint64_t* parent, ConstArray<char>* leaf,
                              std::vector<uint64_t>* chain) {
  if (chain != nullptr) chain->clear();
  DynamicArrayFixed<ConstArray<char>, 16> components;
  SmbPathSplit split = split_components(path, &components);
  if (split == SMB_PATH_CLIMBS) return SMB_VFS_NAME_INVALID;
  if (split != SMB_PATH_SPLIT) return SMB_VFS_NOT_FOUND;

  FsccFileInfo scratch;
  // Overwritten at each step of the walk, so it describes the target only when the result is
  // SMB_VFS_OK.
  FsccFileInfo* current_info = info != nullptr ? info : &scratch;
  uint64_t current = vfs->root();
  SmbVfsStatus status = vfs->getattr(current, current_info);
  if (status != SMB_VFS_OK) return status;
  // The root has no directory above it in the share, so it is its own parent, with an empty leaf.
  if (components.empty()) {
    if (parent != nullptr) *parent = current;
    if (leaf != nullptr) *leaf = {};
  }
  for (uint64_t i = 0; i < components.size; ++i) {
    ConstArray<char> name = smb_sfm_decode_name(allocator, components[i]);
    // Checked again after decoding, because the split saw only the encoded form of the name.
    if (smb_component_is_dot(name)) return SMB_VFS_NAME_INVALID;
    if (chain != nullptr) chain->push_back(current);
    // Set before the last lookup, so a caller still learns the parent and leaf when only the final
    // component is missing.
    if (i + 1 == components.size) {
      if (parent != nullptr) *parent = current;
      if (leaf != nullptr) *leaf = name;
    }
    uint64_t next = 0;
    status = vfs->lookup(current, name, &next, current_info);
    if (status != SMB_VFS_OK) return status;
    current = next;
  }
  if (node != nullptr) *node = current;
  return SMB_VFS_OK;
}

// Matches without recursion by going back to the latest '*' only. For "*.txt" and "a.b.txt" the
// dot at position 1 matches but the b does not, so the star grows until ".txt" fits at position 3.
// A '?' stands for one byte.
bool smb_match_pattern(ConstArray<char> pattern, ConstArray<char> name) {
  uint64_t p = 0, n = 0;
  // After the most recent '*': where the pattern resumes, and the name
  // position its run would end at on the next retry.
  bool have_star = false;
  uint64_t star_pattern = 0, star_name = 0;
  while (n < name.size) {
    // Tested before the literal comparison, so that a '*' in the name cannot use up the pattern's
    // star as a plain character.
    if (p < pattern.size && pattern[p] == '*') {
      have_star = true;
      star_pattern = ++p;
      star_name = n;
      continue;
    }
    if (p < pattern.size && (pattern[p] == '?' || path_ascii_lower(pattern[p]) == path_ascii_lower(name[n]))) {
      ++p;
      ++n;
      continue;
    }
    if (!have_star) return false;
    // Lets the star take one more byte of the name and tries the rest of the pattern again from
    // there.
    p = star_pattern;
    n = ++star_name;
  }
  while (p < pattern.size && pattern[p] == '*') ++p;
  // Stars at the end match nothing, so only other leftover pattern characters make this false.
  return p == pattern.size;
}

// An empty pattern does not count as literal.
bool smb_pattern_is_literal(ConstArray<char> pattern) {
  if (pattern.empty()) return false;
  for (char c : pattern) {
    if (c == '*' || c == '?') return false;
  }
  return true;
}
