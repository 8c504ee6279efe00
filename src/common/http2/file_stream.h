// FileStream: one byte range of one cache file in transit to or from one
// HTTP transfer, so that the HTTP thread never touches the disk and the
// disk work never blocks the network.
//
// An upload stream (DISK_TO_NETWORK) reads the range from the cache file
// into its ring buffer; the HTTP thread's read callback takes the bytes out
// as the request body. A download stream (NETWORK_TO_DISK) receives the
// response body from the HTTP thread's write callback into its ring and
// writes it into the cache file page by page. The disk side of every stream
// runs on a small pool of worker threads sharing one event loop; each side
// waits for the other through ring signals instead of blocking.
//
// Streams are entities of the "STRM" pool, named by ThreadSafeEntityIds.
// The reference a start operation returns belongs to the creator, who hands
// it to the HTTP request naming the stream or drops it with unref. Every
// other holder takes its own with fetch_and_ref. A registered ring signal
// holds only the id, never a reference.
//
// Thread safety: start operations on the creator's thread (the main loop);
// read, write, set_signal_network and the end of the network side on the
// HTTP thread; the disk-side runs on the workers, one run per stream at a
// time; set_signal_disk and get_bytes_persisted on the main loop. cursor
// and ref belong to the run in progress. http_state and http_status are
// written by the HTTP thread before it ends the producer side under the
// ring's lock and read by the worker after it saw that end under the same
// lock. bytes_persisted and completed are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "abstract/base/thread_safe_entity_pool.h"
#include "common/file_io/file_io.h"
#include "common/http2/http2.h"
#include "common/http2/ring_buffer.h"

struct FileStream {
  enum Direction : int32_t { DISK_TO_NETWORK = 0, NETWORK_TO_DISK = 1 };

  static constexpr uint32_t POOL_MAGIC = 0x5354524D;  // "STRM"
  // The disk side moves whole cache pages: it waits until this much room
  // (upload) or data (download) is there.
  static constexpr uint64_t PAGE_SIZE = 16384;

  using CompleteFunction = std::function<void(uint64_t bytes_persisted, Http2Request::State state, int http_status)>;

  // Every member has its initial value here, and a stream is made with
  // `new (slot) FileStream` rather than `FileStream{}`: the braces would
  // zero the whole ring first, half a megabyte written per stream (that
  // is, per chunk sent or fetched) before the first byte moves.
  Direction direction = DISK_TO_NETWORK;
  CacheFileRef ref;          // given back when the disk side ends, at the latest when freed
  uint64_t offset_min = 0;   // first file offset of the range
  uint64_t offset_max = 0;   // end of the range, exclusive
  uint64_t cursor = 0;       // next offset the disk side reads or writes
  std::atomic<uint64_t> bytes_persisted{0};  // downloads: written up to here
  CompleteFunction on_complete;              // downloads; may be empty
  std::atomic<bool> completed{false};        // on_complete ran or never will
  Http2Request::State http_state = Http2Request::QUEUED;  // recorded when the download request ends
  int32_t http_status = -1;                               // recorded with it; -1 until then
  RingBuffer ring;  // upload: disk side produces; download: disk side consumes

  // Reserves the pool and starts workers until there are as many as
  // g_http_config.file_stream_threads (read only here). True, or false when
  // the pool's address range could not be reserved (no stream can start).
  static bool init_all();
  // Stops the workers' loop and joins them, then releases the pool. Queued
  // runs are abandoned and streams still in the pool are not cleaned up.
  static void destroy_all();

  // A new upload stream over [offset_min, offset_max) of ref's file, its
  // first run queued; ref is moved in. Null when the pool is full (ref is
  // then given back).
  static FileStream* start_disk_to_net(CacheFileRef ref, uint64_t offset_min, uint64_t offset_max);
  // A new download stream; on_complete runs exactly once with the bytes
  // persisted and the HTTP outcome. REQUIRES: offset_min on a page boundary.
  static FileStream* start_net_to_disk(CacheFileRef ref, uint64_t offset_min, uint64_t offset_max,
                                       CompleteFunction on_complete);

  // The stream with one more reference; null for another pool's tag, a
  // stale id, or a saturated count.
  static FileStream* fetch_and_ref(ThreadSafeEntityId id);
  // Drops one reference; the last one cleans up. Stale ids do nothing.
  static void unref(ThreadSafeEntityId id);
  static ThreadSafeEntityId get_file_stream_id(const FileStream* stream);

  // Network side. Download: fn runs when room for size_wanted bytes exists
  // or the disk side ended; upload: when size_wanted bytes are readable or
  // the disk side ended. False: the condition holds already, fn dropped.
  static bool set_signal_network(FileStream* stream, uint64_t size_wanted, std::function<void()> fn);
  // Downloads: fn runs once the file is written up to offset or the disk
  // side ended. False when offset <= offset_min or that already happened.
  static bool set_signal_disk(FileStream* stream, uint64_t offset, std::function<void()> fn);
  static uint64_t get_bytes_persisted(FileStream* stream);

  // Downloads, network side; all or nothing. -1 with the disk side's end
  // state when it ended; 0 (OPEN) when the ring has less room than data;
  // else the size of data, copied in and committed.
  static int64_t write(FileStream* stream, ConstArray<uint8_t> data, RingBuffer::State* state_out);
  // Uploads, network side. -1 (ERR) when the disk side failed; else up to
  // the buffer's size of readable bytes, with END when they are the last.
  static int64_t read(FileStream* stream, Array<uint8_t> buffer, RingBuffer::State* state_out);
};
