// READ, WRITE and FLUSH: the data path of the SMB2 server.
//
// Each handler finds the request's open, checks it (a directory, an access
// the open lacks, an offset past 2^63 - 1, a byte range another open has
// locked) and moves the bytes through the share's SmbVfs for the unnamed
// data stream, or through the extended attribute that stores a named
// stream.
//
// A read answered at once whose bytes come in one piece, alone in its
// frame, is sent from the read sink as a two-piece frame (header and fixed
// part from the writer, then the file system's bytes without a copy) when
// the sink runs on the connection thread; other reads, and bytes handed
// over on another thread, are copied into the response writer. A read or
// write that the file system finishes later answers STATUS_PENDING: the
// dispatcher sends the interim response and the final one comes through
// the asynchronous router (deliver_read, deliver_written, deliver_error)
// with the same async id. A pending read does not move the open's
// position.
//
// Thread safety: the handlers run on the request's connection thread. The
// lock table, the lease table and the write tracking they consult lock
// themselves.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

uint32_t smb_on_read(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
uint32_t smb_on_write(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
uint32_t smb_on_flush(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);
