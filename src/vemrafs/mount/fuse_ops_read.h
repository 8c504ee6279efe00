// The FUSE read operation: serves a byte range of an open file from the
// cache file of its NodeHandle. A range whose pages are all present is
// answered at once; a miss parks the request as an AsyncRequest
// (async_request.h), asks the downloader for the range plus a read-ahead
// that grows with the handle's sequential misses, and returns without an
// answer. Every read is counted in the read statistics and reported to
// the handle's read-pattern record (read_event_stream.h).
//
// Thread safety: any number of reads at once on FUSE workers or SMB
// connection threads; the handle's read-ahead fields are atomics, hints
// whose updates need not be ordered against each other.
#pragma once

#include <cstdint>

#include "vemrafs/mount/fuse_api.h"

struct NodeHandle;

void fuse_op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info* fi);

// What a miss asks the downloader for beyond its own range.
// The most doublings of a read-ahead, as the downloader allows.
inline constexpr int MAX_READ_AHEAD_DOUBLINGS = 32;

struct ReadAhead {
  uint32_t chunk_size;  // bytes from the miss's offset, whole pages
  uint8_t doublings;    // the handle's sequential misses after this one
};

// Counts a miss of [offset, end) of a file of file_size bytes in the
// handle's sequential detection and returns the read-ahead it asks for:
// the warm-up size (the small one below small_file_threshold) or the
// range if larger, doubled once per sequential miss up to max_doublings
// times (at most MAX_READ_AHEAD_DOUBLINGS, whatever the setting), rounded
// up to whole pages and kept below 4 GiB. read_ahead_end moves to the end of
// that read-ahead when it lies beyond it. A miss within seq_tolerance at
// or after read_ahead_end is sequential; one further beyond resets the
// count; one below read_ahead_end leaves it.
ReadAhead read_ahead_on_miss(NodeHandle* handle, uint64_t file_size, uint64_t offset, uint64_t end);
