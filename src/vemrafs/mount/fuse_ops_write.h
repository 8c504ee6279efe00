// Writes, flushes, releases and fsyncs of open files on a mounted drive.
//
// A write lands in the cache file of the file's open handle; the first one
// that changes anything makes the handle writable (node_handle_write.h). A
// write whose partly covered first or last page lacks its old bytes waits
// as an asynchronous request for them and is answered from the main loop.
// Flush and fsync publish the handle's size and modification time in their
// own read-write transaction (fsync after forcing the cache file to the
// device, and answering only once a database sync that began after its
// commit has completed; EIO when that sync failed); release ends one open
// and, at the last, flushes and frees the handle.
//
// The _ex forms are what the SMB adapter calls: it decides whether the
// modification time is kept (an SMB client may have set it itself). The
// plain forms, which the FUSE table holds, stamp it.
//
// Thread safety: any number of operations at once on FUSE workers or SMB
// connection threads; each holds its own handle reference and its own
// transaction. Delayed write answers come from the main loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vemrafs/mount/fuse_api.h"

void fuse_op_write(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                   struct fuse_file_info* fi);
// With stamp_mtime the write that gives the file a new draft stores the
// modification time with it, and leaves the flush after it only the size;
// without, every write leaves the time to the flush or close.
void fuse_op_write_ex(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                      struct fuse_file_info* fi, bool stamp_mtime);
// The SMB adapter's write, and a write issued again: the time is left to
// the close, which may keep it.
void fuse_op_write_unstamped(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                             struct fuse_file_info* fi);
void fuse_op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
void fuse_op_release_ex(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi, bool keep_mtime);
// datasync has no effect: the data and meta files are always synced.
void fuse_op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
void fuse_op_fsync_ex(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi, bool keep_mtime);
