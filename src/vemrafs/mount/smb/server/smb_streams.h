// Named streams and DOS attributes, kept in extended attributes of the
// node, because the file system behind a share has neither.
//
// A named stream is the attribute that smb_xattr_from_stream names (the
// Finder info and the resource fork under their macOS names, every other
// stream under its own); its bytes are the attribute's value. A stream of
// length zero has no attribute: its name is listed instead in
// SMB_ZERO_STREAMS_XATTR, each name followed by one zero byte, in the order
// added (the streams "a" and "bc" are 61 00 62 63 00). The DOS attribute
// bits of a file live in SMB_DOS_ATTR_XATTR as a 4-byte little-endian mask.
// Neither record is ever shown to a client as a stream.
//
// Every change of a node's zero-length list (zero_stream_mark,
// zero_stream_clear, zero_stream_store, zero_streams_write) is a read, a
// change and a write
// back of one attribute; they are serialised per node, so two clients that
// create or empty streams of one file at the same moment both keep theirs.
//
// Thread safety: any connection thread may call any function. The list
// updates take a per-node lock of this module (a leaf: only SmbVfs calls
// run under it); everything else holds no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbConnection;
struct SmbCreateStream;

// The two records of this module; clients reach neither as a stream.
inline constexpr const char* SMB_ZERO_STREAMS_XATTR = "dev.vemrafs.smb-streams";
inline constexpr const char* SMB_DOS_ATTR_XATTR = "dev.vemrafs.smb-dosattr";
inline constexpr uint64_t SMB_DOS_ATTR_SIZE = 4;
// The longest a named stream may become (4 MiB): streams live in extended
// attributes. A write or a size past it answers STATUS_DISK_FULL and leaves
// the stream as it was.
inline constexpr uint64_t SMB_STREAM_MAX_SIZE = 0x400000;

// FILE_ATTRIBUTE_* bits the DOS-attribute rules look at.
inline constexpr uint32_t SMB_DOS_READONLY = 0x01;
inline constexpr uint32_t SMB_DOS_HIDDEN = 0x02;
inline constexpr uint32_t SMB_DOS_DIRECTORY = 0x10;
inline constexpr uint32_t SMB_DOS_ARCHIVE = 0x20;
inline constexpr uint32_t SMB_DOS_NORMAL = 0x80;

// ---- The zero-length list. xattr is always an attribute name (after the
// AFP mapping), never a stream name as the client spelt it.

// The node's zero-length streams; empty without a file system or a
// readable record. Empty names are skipped; a last name without its zero
// byte still counts.
std::vector<std::string> zero_streams_read(SmbVfs* vfs, uint64_t node);
// Writes the list whole, or removes the record when the list is empty;
// SMB_VFS_NOT_SUPPORTED without a file system. Serialised with the other
// updates of the node, but a caller that read the list first is not: use
// it only to replace the list wholesale.
SmbVfsStatus zero_streams_write(SmbVfs* vfs, uint64_t node, const std::vector<std::string>& names);
// The name is listed (byte-wise comparison).
bool zero_stream_listed(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr);
// Makes the stream empty: removes its attribute (whatever that answers),
// then lists the name unless it is already. The status of writing the
// list (SMB_VFS_OK when the name was listed already); SMB_VFS_NOT_SUPPORTED
// without a file system.
SmbVfsStatus zero_stream_mark(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr);
// Removes the name from the list when it is there: for a stream that got
// data or went away. The status of writing the shortened list (SMB_VFS_OK
// when there was nothing to remove or no file system).
SmbVfsStatus zero_stream_clear(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr);
// Gives the stream exactly these bytes: an empty value makes it empty
// (zero_stream_mark), any other is stored (smb_stream_put) and the name
// unlisted. Both steps run under the node's lock, so a client emptying the
// same stream at that moment cannot leave it neither stored nor listed.
// The status of the store, respectively of the mark; a failure to unlist
// after a store is not reported (the bytes are there).
SmbVfsStatus zero_stream_store(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, ConstArray<uint8_t> value);
// Reads the stream's bytes into *value (empty when it has none), lets
// change edit them and stores the result as zero_stream_store does, all
// under the node's lock: two clients writing different ranges of one
// stream at once both keep their bytes. change runs under that lock and
// must call nothing of this module. The status of the store.
SmbVfsStatus zero_stream_update(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, DynamicArray<uint8_t>* value,
                                const std::function<void(DynamicArray<uint8_t>*)>& change);

// The name under which a stream that differs from xattr only in ASCII
// letter case is already stored (among the node's attributes first, then
// its zero-length list), or empty when there is none or no file system.
// The system's own attributes are never an answer.
std::string stream_name_stored_as(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr);

// ---- DOS attributes. info may be null (then nothing happens).

// What a create or an overwrite of a file asked for (the request's
// FileAttributes): ARCHIVE plus the asked bits other than DIRECTORY,
// ARCHIVE and NORMAL is stored, or the record removed when nothing else
// was asked; info->attributes becomes that value. Nothing for a directory.
// The file system's answer is ignored.
void dos_attr_on_create(SmbVfs* vfs, uint64_t node, uint32_t attributes, FsccFileInfo* info);
// Applies the stored bits to an info the file system filled: a directory
// keeps DIRECTORY, a file with nothing left reads NORMAL, and without a
// (4-byte) record a NORMAL file reads ARCHIVE. A symbolic link keeps its
// reparse-point bit whatever is stored.
void dos_attr_overlay(SmbVfs* vfs, uint64_t node, FsccFileInfo* info);
// Stores the mask as given (SET INFO). The file system's status; SMB_VFS_OK
// without a file system.
SmbVfsStatus dos_attr_write(SmbVfs* vfs, uint64_t node, uint32_t attributes);

// ---- CREATE of a name with a stream suffix, once the base file is known
// (smb_create.h hands it over). The conventions of smb_create: the body
// written and STATUS_SUCCESS, STATUS_SUCCESS with nothing written when the
// request was parked, or the refusing status. A stream open that
// conflicts with another by share mode or delete sharing is answered
// STATUS_SHARING_VIOLATION at once; it never waits.
uint32_t smb_on_create_stream(SmbConnection* conn, const Smb2PacketView& request, const SmbCreateStream& what,
                              Smb2Writer* out);
