// What a CREATE gives and takes of caching besides the open itself: the
// answers to the create contexts the server understands (Apple's AAPL
// negotiation, maximal access, the on-disk id, a lease), the oplock it
// grants, and the breaks of other clients' caching that must happen before
// the create may go on.
//
// Leasing is only granted to connections that negotiated it, which this
// server never offers: a lease request is answered with no lease context
// and OplockLevel 0, and clients cache through oplocks. The lease key of
// the request still takes part in the create's checks.
//
// Thread safety: runs on the request's connection thread; the lease, open
// and lock tables lock themselves.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"

struct SmbConnection;
struct SmbOpenFile;

// Leasing capabilities a connection may have negotiated.
inline constexpr uint32_t SMB2_GLOBAL_CAP_LEASING = 0x00000002;
inline constexpr uint32_t SMB2_GLOBAL_CAP_DIRECTORY_LEASING = 0x00000020;

// What MaximalAccess answers: a read-only file may only be read; anything
// else (a directory too) allows everything.
inline constexpr uint32_t SMB_MAXIMAL_ACCESS_READ_ONLY = 0x00120089;
inline constexpr uint32_t SMB_MAXIMAL_ACCESS_ALL = 0x001F01FF;
inline constexpr uint32_t SMB_FILE_ATTRIBUTE_READONLY = 0x00000001;

// The lease the request asks for: only with RequestedOplockLevel 0xFF, from
// the first "RqLs" context, when that one parses. Null when there is none;
// otherwise lease, filled.
const Smb2Lease* smb_asked_lease_of(const Smb2CreateRequest& request, Smb2Lease* lease);

// Answers the request's contexts into response->contexts (in the frame
// arena; one answer per matching context, in request order), then grants
// the oplock. The open is already in the connection's map and the open
// table; path is the share-relative path as the request named it.
void smb_add_create_contexts(SmbConnection* conn, const Smb2CreateRequest& request, SmbOpenFile* open,
                             ConstArray<char> path, Smb2CreateResponse* response);

// Grants the oplock level II, exclusive or batch a file's create asked for,
// as far as the other opens, leases, oplocks and byte-range locks of the
// stream allow; stores it in the open and the response.
void smb_grant_oplock(SmbConnection* conn, const Smb2CreateRequest& request, SmbOpenFile* open,
                      Smb2CreateResponse* response);
