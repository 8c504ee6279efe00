// Helpers the command handlers use around SmbVfs: splitting a share path
// into components, splitting a name into file and stream, the mapping
// between stream names and extended attributes (with the Finder-info
// record), resolving a path from the share root, and the wildcard
// matching of directory searches.
//
// Thread safety: pure functions over their arguments, except that the
// stream and resolve helpers call the given SmbVfs, which is safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/smb_vfs.h"

// Results of smb_split_path.
enum SmbPathSplit : int {
  SMB_PATH_SPLIT = 0,      // the components are set
  SMB_PATH_MALFORMED = 1,  // a zero byte or an empty component
  SMB_PATH_CLIMBS = 2,     // a ".." above the share's root
};

// Splits path at slashes and backslashes into components that view into
// path. "." is dropped and ".." takes the component before it away; a ".."
// with nothing before it would climb above the share's root and is
// refused (SMB_PATH_CLIMBS), never clamped at the root. An empty path gives no components. SMB_PATH_MALFORMED for a
// zero byte or an empty component (a leading separator, two in a row); a
// single trailing separator is accepted. Components are unspecified
// unless the split succeeds. The components are still encoded: each must
// be checked again once decoded (smb_component_is_dot).
SmbPathSplit smb_split_path(ConstArray<char> path, DynamicArray<ConstArray<char>>* components);

// Whether a decoded component or stream name is "." or "..", which the
// private-use mapping can spell without a dot: such a name is refused
// with STATUS_OBJECT_NAME_INVALID.
bool smb_component_is_dot(ConstArray<char> decoded);

// Results of smb_split_stream.
enum SmbStreamSplit : int {
  SMB_STREAM_INVALID = 0,  // "f:", a type other than $DATA, a separator in the stream
  SMB_STREAM_NONE = 1,     // no ':' at all: the whole name is the base
  SMB_STREAM_DEFAULT = 2,  // "f::$DATA": the unnamed data stream, named explicitly
  SMB_STREAM_NAMED = 3,    // "f:s" or "f:s:$DATA": stream "s"
};

// Splits "base:stream[:$DATA]". base views the text before the first ':'
// (the whole name without one); stream is cleared first and set only for
// SMB_STREAM_NAMED.
int smb_split_stream(ConstArray<char> name, ConstArray<char>* base, ConstArray<char>* stream);

// Attribute names of the two streams a Mac client knows by their AFP names.
inline constexpr const char* SMB_RESOURCE_FORK_XATTR = "com.apple.ResourceFork";
inline constexpr const char* SMB_FINDER_INFO_XATTR = "com.apple.FinderInfo";

// The extended attribute that stores a named stream: "AFP_Resource" and
// "AFP_AfpInfo" become the resource-fork and Finder-info attributes, every
// other name stays as it is. Empty for a name in the system's reserved
// attribute namespace (the prefix the mounts hide from attribute
// listings), which a client must not reach through a stream: the caller
// answers STATUS_OBJECT_NAME_INVALID.
std::string smb_xattr_from_stream(ConstArray<char> stream);
// The reverse: the stream name of an attribute (a view of a constant or of
// xattr itself).
ConstArray<char> smb_stream_from_xattr(ConstArray<char> xattr);

// Reads the attribute that holds a stream. A 32-byte Finder-info value is
// returned as the 60-byte AFP_AfpInfo record a client expects.
SmbVfsStatus smb_stream_get(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, DynamicArray<uint8_t>* value);
// Writes the attribute that holds a stream. An AFP_AfpInfo record written
// to the Finder-info attribute stores only its 32 Finder-info bytes.
SmbVfsStatus smb_stream_put(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, ConstArray<uint8_t> value);

// Resolves path from the share root, decoding the wire's private-use
// characters in each component. Every output may be null.
//   node, info: the final node and its facts (the root's for an empty path).
//   parent, leaf: the directory and decoded name of the last component,
//     set once the walk reaches it (also when its lookup misses, so the
//     caller can create it there); the root and an empty leaf for an
//     empty path. leaf lives in allocator.
//   chain: the directories walked, from the root; cleared first.
// A zero byte or an empty component answers SMB_VFS_NOT_FOUND, a ".."
// or a component that decodes to "." or ".." SMB_VFS_NAME_INVALID; the
// first failing lookup ends the walk with its status.
SmbVfsStatus smb_resolve_path(Allocator* allocator, SmbVfs* vfs, ConstArray<char> path, uint64_t* node,
                              FsccFileInfo* info, uint64_t* parent, ConstArray<char>* leaf,
                              std::vector<uint64_t>* chain);

// Wildcard match of a directory search: '?' is any one byte, '*' any run
// of bytes; other bytes compare ignoring ASCII case. The DOS wildcards
// '<', '>' and '"' are plain characters.
bool smb_match_pattern(ConstArray<char> pattern, ConstArray<char> name);
// True for a non-empty pattern without '*' or '?': it names one entry.
bool smb_pattern_is_literal(ConstArray<char> pattern);
