// The chained records of SMB responses and requests: directory entries of
// QUERY_DIRECTORY, the stream list of a stream query, the change chain of
// CHANGE_NOTIFY, and the extended-attribute list that a CREATE may carry.
//
// Encoders append to an Smb2Writer in the caller's arena; names go out as
// UTF-16LE with no terminating zero, their length fields in bytes. The
// parser reads a buffer of the request in place and points into it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"

struct Smb2Writer;
struct FsccFileInfo;

// One extended attribute of a FILE_FULL_EA_INFORMATION list; the views point
// into the parsed buffer.
struct FsccEa {
  uint8_t flags = 0;
  ConstArray<char> name;
  ConstArray<uint8_t> value;
};

// One entry of a stream list: the stream name without the leading ':' and
// without ":$DATA" (empty for the unnamed stream), and its size.
struct FsccStream {
  ConstArray<char> name;
  uint64_t size = 0;
};

// One change of a change-notify answer. `name` is UTF-8 and relative to the
// watched directory; with `name_is_path` it may hold several components.
struct FsccNotifyChange {
  uint32_t action = 0;
  std::string name;
  bool name_is_path = false;
};

// The AAPL attributes of one directory entry, carried in place of the short
// name of classes 3 and 37.
struct FsccAaplDirAttr {
  uint64_t resource_fork_size = 0;
  uint32_t max_access = 0;
  uint8_t finder_info[16] = {};
};

// Directory information classes.
inline constexpr uint8_t FILE_DIRECTORY_INFORMATION = 1;
inline constexpr uint8_t FILE_FULL_DIRECTORY_INFORMATION = 2;
inline constexpr uint8_t FILE_BOTH_DIRECTORY_INFORMATION = 3;
inline constexpr uint8_t FILE_NAMES_INFORMATION = 12;
inline constexpr uint8_t FILE_ID_BOTH_DIRECTORY_INFORMATION = 37;
inline constexpr uint8_t FILE_ID_FULL_DIRECTORY_INFORMATION = 38;

// The bytes of a directory entry before its name; 0 for a class that is not
// a directory class.
uint32_t fscc_dir_entry_fixed_size(uint8_t info_class);

// Appends one directory entry of `info_class` for `name` (UTF-8, sent with
// the private-use mapping) when it fits into `room` bytes: fixed part and
// name, rounded up to 8 unless it is the `last` entry. A non-last entry is
// padded to 8 (from the writer's base) and its NextEntryOffset set to its
// padded length; the last keeps 0 and is not padded. With `aapl`, classes 3
// and 37 carry the AAPL attributes in the short-name field. Returns false,
// writing nothing, when the entry does not fit or the class is unknown.
bool fscc_write_dir_entry(Smb2Writer* writer, uint8_t info_class, const FsccFileInfo& info, ConstArray<char> name,
                          uint32_t file_index, bool last, uint64_t room, const FsccAaplDirAttr* aapl);

// Appends the FILE_STREAM_INFORMATION chain: ":" name ":$DATA" for each
// stream, sizes as given; entries 8-aligned, the last unpadded. Nothing for
// an empty list.
void fscc_write_stream_info(Smb2Writer* writer, ConstArray<FsccStream> streams);

// Encodes the FILE_NOTIFY_INFORMATION chain, every entry padded to 4. When
// the chain is longer than `max_length` returns false and leaves *out as it
// was; otherwise *out becomes the chain (empty for no changes).
bool fscc_encode_notify_changes(ConstArray<FsccNotifyChange> changes, uint32_t max_length, std::vector<uint8_t>* out);

// Parses a FILE_FULL_EA_INFORMATION list. Every NextEntryOffset and every
// name and value length is checked against the bytes present before it is
// used: an entry shorter than its header, a name or value that runs past the
// end, or a NextEntryOffset that points inside the entry or beyond the
// buffer fails. NextEntryOffset 0 ends the list, whatever follows. Null data
// or length 0 is an empty list. *out (when not null) is emptied first and
// keeps the entries parsed before a failure.
bool fscc_parse_full_ea_list(const uint8_t* data, uint64_t length, DynamicArray<FsccEa>* out);
