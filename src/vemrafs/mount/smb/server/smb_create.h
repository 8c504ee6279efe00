// CREATE: the gate through which an SMB client gets every handle.
//
// The handler decodes the request, resolves the path inside the share,
// decides between opening, creating, overwriting and refusing, checks share
// modes against every open of the process, records the new open in the
// connection and in the open table under a fresh file id, and answers with
// the file's facts. A name with a stream suffix is handed to the stream
// create once its base file is known.
//
// The server never follows a symbolic link. A link met before the last
// component stops the create there with STATUS_STOPPED_ON_SYMLINK and the
// link's target for the client to resolve on its side; a link as the last
// component answers the same unless the client asked for the link itself
// (FILE_OPEN_REPARSE_POINT), which then opens without a file-system handle.
// So no name reaches outside the share through the server.
//
// Thread safety: runs on the request's connection thread.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbConnection;
struct SmbOpenFile;

// CreateOptions the handler acts on; the mode bits (write-through,
// sequential only, no intermediate buffering, synchronous I/O) are kept in
// the open.
// Opens one connection may hold at once; a CREATE beyond them is answered
// STATUS_INSUFFICIENT_RESOURCES.
inline constexpr uint64_t SMB_MAX_OPENS_PER_CONN = 16384;

inline constexpr uint32_t SMB_OPTION_DIRECTORY_FILE = 0x00000001;
inline constexpr uint32_t SMB_OPTION_MODE_MASK = 0x0000003E;
inline constexpr uint32_t SMB_OPTION_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr uint32_t SMB_OPTION_NO_EA_KNOWLEDGE = 0x00000200;
inline constexpr uint32_t SMB_OPTION_DELETE_ON_CLOSE = 0x00001000;
inline constexpr uint32_t SMB_OPTION_OPEN_REPARSE_POINT = 0x00200000;

// How a file system marks a symbolic link in FsccFileInfo::attributes.
inline constexpr uint32_t SMB_FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

// Caching that another client's oplock or lease gives up.
inline constexpr uint8_t SMB_CACHE_READ = 0x1;
inline constexpr uint8_t SMB_CACHE_HANDLE = 0x2;
inline constexpr uint8_t SMB_CACHE_WRITE = 0x4;

// The handler of command CREATE.
uint32_t smb_on_create(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The create itself. retried is 1 when it runs again after another client
// created the name between resolution and creation; it never runs a third
// time.
uint32_t smb_create(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out, int retried);

// What a create needs of other clients' cached opens of one stream before
// it may go on.
struct SmbCreateBreak {
  SmbOpenKey key;
  // The request's lease key, or null.
  const uint8_t* lease_key = nullptr;
  // A share-mode or delete-sharing conflict: the create can only go on
  // once the holders gave up handle caching; otherwise it fails.
  bool conflict = false;
  // Without a conflict: the access the checks used, whether it only looks
  // at attributes, and the caching (SMB_CACHE_*) the new open takes away.
  uint32_t access = 0;
  bool stat_only = false;
  uint8_t bits = 0;
  bool delete_on_close = false;
  // Not the re-run of a parked request: breaks already under way do not
  // make it wait. A re-run is never fresh, whatever this says.
  bool fresh = true;
};

// Breaks the caching the create needs broken and, when the create must
// wait for the holders, parks the request (smb_parked_request.h). True when
// it parked the request (the create then answers STATUS_SUCCESS with
// nothing written); false when it need not wait or cannot park (a
// compound's earlier or related message, attempts spent), and the create
// goes on, or fails on a conflict. Defined with the grants
// (smb_create_grants.cpp).
bool smb_create_break_and_park(SmbConnection* conn, const Smb2PacketView& request, const SmbCreateBreak& what);

// A create of a named stream, handed over to smb_on_create_stream
// (smb_streams.h) once the base file is known.
struct SmbCreateStream {
  const Smb2CreateRequest* request = nullptr;
  uint64_t node = 0;        // the base file
  uint64_t parent = 0;      // its directory; the root itself for the share root
  ConstArray<char> path;    // the base path as the request named it
  ConstArray<char> stream;  // the stream name, private-use characters decoded
  ConstArray<char> leaf;    // the base file's name
  const FsccFileInfo* info = nullptr;
  const std::vector<uint64_t>* ancestors = nullptr;
  // The request's lease key and parent lease key, or null.
  const uint8_t* lease_key = nullptr;
  const uint8_t* parent_lease_key = nullptr;
};

// What the disposition makes of a name (file or stream) that is present or
// missing: STATUS_SUCCESS and the create action (SMB2_FILE_*) in *action,
// or the status that refuses it.
uint32_t smb_create_action(uint32_t disposition, bool present, uint32_t* action);

// The last step of every successful create, of a file or of a stream: keeps
// the open in the connection under file_id (the related open of the rest of
// a compound) and answers with its times and attributes, the sizes given,
// and the answers to the request's contexts. path is the share-relative
// path as the request named it.
uint32_t smb_create_keep_and_answer(SmbConnection* conn, SmbOpenFile&& open, uint64_t file_id, uint32_t action,
                                    uint64_t allocation_size, uint64_t end_of_file, const Smb2CreateRequest& request,
                                    ConstArray<char> path, Smb2Writer* out);
