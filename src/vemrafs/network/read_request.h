// ReadRequest: a request to make one byte range of one blob present in the
// blob's cache file, and the events that carry it to and from the
// downloader.
//
// Whoever lacks bytes (a mount on a cache miss, the prefetcher, the hasher,
// the pin check, the uploader) zeroes a ReadRequest, fills it with a fresh
// id from Downloader::get_next_read_request_id and status INITIAL, and
// dispatches READ_REQUEST_START. The downloader answers every change of the
// request's status with READ_REQUEST_CHANGE until the status is final
// (SUCCESS or any status from ERR up). The same 112 bytes also reach the
// network status and IPC clients, so the layout is fixed and the record
// holds no process address: read_event_stream is an opaque slot reference
// that only the daemon's read event stream can resolve.
//
// Thread safety: the record is a plain value. READ_REQUEST_START and
// READ_AHEAD_CANCEL may be dispatched asynchronously from any thread;
// READ_REQUEST_CHANGE and DOWNLOADER_UPDATE are dispatched synchronously on
// the main event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/types/blob_id.h"
#include "common/event_emitter.h"

// Who asks for the bytes. Values above UPLOADER are served like any other
// and sort after it.
enum class Requester : uint8_t {
  MOUNT = 0,       // the file system on a cache miss of a read or a write
  PREFETCHER = 1,  // the read pattern of an open file
  HASHER = 2,      // the hasher thread
  PINNING = 3,     // the pin check of the cache manager
  UPLOADER = 4,    // the upload pipeline
};

// Urgency of a request, 1 to 4, higher first. No value has a name: 1 for
// the hasher and the uploader, 2 for pin reads and read-ahead, 3 for mount
// reads and a file's first read, 4 for a mount request made again.
using Priority = uint8_t;

// SUCCESS and every value from ERR up are final; 0 to 3 are live.
enum class RequestStatus : uint8_t {
  INITIAL = 0,
  PEER_UPLOAD_PENDING = 1,
  QUEUED = 2,
  ACTIVE = 3,
  SUCCESS = 4,
  ERR = 5,
  ERR_TIMED_OUT = 6,
  ERR_STALE_INO = 7,
  ERR_HTTP_NETWORK_FAILED = 8,
  ERR_HTTP_ABORTED = 9,
  ERR_HTTP_STATUS_CODE_WRONG = 10,
  ERR_HTTP_NOT_FOUND = 11,
  ERR_HTTP_CONTENT_WRONG = 12,
  ERR_CACHE_FILE_OPEN = 13,
  ERR_CACHE_FILE_WRITE = 14,
  ERR_PEER = 15,
  ERR_DRIVE_CONN_OFFLINE = 16,
};

// True for every status from ERR up.
inline bool request_status_is_error(RequestStatus status) { return status >= RequestStatus::ERR; }

// The opaque reference to the read-pattern slot of the open file whose
// reads caused a request: 0 = none. Only the read event stream gives it a
// meaning (a slot and the generation of its assignment, so that a freed or
// reassigned slot resolves to nothing); everywhere else it is copied as is.
using ReadEventStreamRef = uint64_t;

// 112 bytes, little-endian; writers zero the whole record first.
struct ReadRequest {
  uint32_t id;                             // never 0
  RequestStatus status;                    // INITIAL when dispatched
  Requester requester;
  Priority priority;
  uint8_t reserved_7;
  uint32_t drive_number;                   // never 0
  uint32_t reserved_12;
  ReadEventStreamRef read_event_stream;    // 0 = none
  BlobId blob_id;                          // never BLOB_NONE
  uint64_t range_min;                      // first byte wanted
  uint64_t range_max;                      // end, exclusive; not below range_min
  int64_t time_created;                    // wall-clock ms
  int64_t deadline;                        // wall-clock ms; 0 = none
  uint64_t read_ahead_key;                 // the open-file handle's key; 0 = none
  uint8_t doublings;                       // sequential reads seen on that handle
  uint8_t reserved_105[3];
  uint32_t chunk_size;                     // download size asked for; 0 = the downloader chooses
};
static_assert(sizeof(ReadRequest) == 112);
static_assert(offsetof(ReadRequest, drive_number) == 8);
static_assert(offsetof(ReadRequest, read_event_stream) == 16);
static_assert(offsetof(ReadRequest, blob_id) == 24);
static_assert(offsetof(ReadRequest, range_min) == 64);
static_assert(offsetof(ReadRequest, time_created) == 80);
static_assert(offsetof(ReadRequest, read_ahead_key) == 96);
static_assert(offsetof(ReadRequest, doublings) == 104);
static_assert(offsetof(ReadRequest, chunk_size) == 108);

// "MOUNT", "PREFETCHER", "HASHER", "PINNING", "UPLOADER"; any other value
// gives "UNKNOWN_REQUESTER".
const char* RequesterToString(Requester requester);
// The status's name ("INITIAL" ... "ERR_DRIVE_CONN_OFFLINE"); values above
// 16 give "UNKNOWN_STATUS".
const char* RequestStatusToString(RequestStatus status);

// The events around the downloader.
using DownloaderUpdateEmitter = EventEmitter<DOWNLOADER_UPDATE>;                   // no payload
using ReadRequestStartEmitter = EventEmitter<READ_REQUEST_START, ReadRequest>;     // asynchronous
using ReadRequestChangeEmitter = EventEmitter<READ_REQUEST_CHANGE, ReadRequest>;   // main loop
using ReadAheadCancelEmitter = EventEmitter<READ_AHEAD_CANCEL, uint64_t>;          // asynchronous
