// The process-wide table of change-notify watches: which directory handles
// SMB2 clients watch for changes, the changes buffered for them between
// requests, and the CHANGE_NOTIFY requests parked until a change arrives.
//
// A watch is made by the first CHANGE_NOTIFY on a directory handle and
// lasts until the handle closes (or its tree, session or connection ends,
// or the directory is deleted). It keeps its first request's completion
// filter. While it is live it buffers the changes reported in its
// directory (and, for a tree watch, below it) so that changes made between
// two requests are not lost; a request that finds buffered changes is
// answered at once, otherwise it is parked until the next change.
//
// Whenever detail cannot be kept (more than SMB_NOTIFY_MAX_BUFFERED
// changes, a chain that does not fit the client's buffer, a change that
// cannot be placed below a tree watch, a remote change of the drive) the
// client is told to read the directory again with STATUS_NOTIFY_ENUM_DIR.
// Once SMB_NOTIFY_MAX_LIVE_WATCHES watches exist, a new watch that is not a
// tree watch is not live: it sees no change and its requests end only by
// cancellation or clean-up.
//
// A parked request is answered later through the asynchronous router, and
// never before its interim response is out: a request whose answer is
// ready before interim_sent keeps it until then, even when its watch ends
// meanwhile.
//
// Thread safety: every member may be called from any thread; one mutex
// guards the table. Members never send: they collect the answers as
// SmbNotifyDelivery values, which the caller hands to
// smb_deliver_notify_results after the call, outside the mutex. No other
// lock is taken while the table's is held. The change reports first read
// an atomic count of live watches without the mutex, so that they cost
// nothing while nobody watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/fscc_lists.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"

class SmbVfs;

// Limits.
inline constexpr uint64_t SMB_NOTIFY_MAX_LIVE_WATCHES = 512;  // watches before a new plain one is not live
inline constexpr uint64_t SMB_NOTIFY_MAX_BUFFERED = 1000;     // changes kept between requests
inline constexpr uint64_t SMB_NOTIFY_MAX_PARKED = 256;        // parked requests per watch

// FILE_ACTION_* of a change record.
inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;
inline constexpr uint32_t FILE_ACTION_ADDED_STREAM = 6;
inline constexpr uint32_t FILE_ACTION_REMOVED_STREAM = 7;
inline constexpr uint32_t FILE_ACTION_MODIFIED_STREAM = 8;

// FILE_NOTIFY_CHANGE_* bits of a watch's completion filter.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_EA = 0x080;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_NAME = 0x200;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_SIZE = 0x400;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_WRITE = 0x800;
// Every bit a filter may hold; the rest of a client's filter is ignored.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ALL = 0xFFF;

// The directory in which a change happened. ancestors (the directory's
// ancestors from the share root; may be empty, which lets every tree watch
// of the share consider the change) and path (its share-relative path) are
// views that must live as long as the call.
struct SmbNotifyChangeDir {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
  ConstArray<uint64_t> ancestors;
  ConstArray<char> path;
};

// A watched directory: the share's file system (by identity) and its node.
struct SmbNotifyFile {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
};

// Who watches: one handle of one connection. conn_id and file_id name the
// watch; tree_id and session_id only let the bulk releases find it.
struct SmbNotifyOwner {
  uint64_t conn_id = 0;
  uint64_t file_id = 0;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
};

// A parked CHANGE_NOTIFY request.
struct SmbNotifyRequest {
  SmbIoContext ctx;
  uint32_t output_length = 0;   // the client's OutputBufferLength
  bool interim_pending = true;  // its interim response is not out yet
  bool resolved = false;        // its answer is ready but waits for the interim
  uint32_t status = 0;          // that answer while resolved
  std::vector<uint8_t> data;
};

struct SmbNotifyWatch {
  SmbNotifyFile file;
  SmbNotifyOwner owner;
  uint32_t filter = 0;  // the first request's CompletionFilter & FILE_NOTIFY_CHANGE_ALL
  bool watch_tree = false;  // the latest request asked for the whole tree
  std::string path;         // the handle's share-relative path, one '\' between components
  bool live = false;
  std::vector<FsccNotifyChange> changes;  // buffered for the next answer
  bool overflowed = false;  // buffered detail was lost and not yet reported
  bool rescan = false;      // the directory must be read again; not yet reported
  std::vector<SmbNotifyRequest> requests;  // parked, in arrival order
};

// One final answer to send: STATUS_SUCCESS with the encoded change chain,
// STATUS_NOTIFY_ENUM_DIR without data, or an error status.
struct SmbNotifyDelivery {
  SmbIoContext ctx;
  uint32_t status = 0;
  std::vector<uint8_t> data;
};

class SmbNotifyTable {
 public:
  // The process-wide table, made on first use.
  static SmbNotifyTable& instance();

  // A table of its own (tests).
  SmbNotifyTable() = default;
  SmbNotifyTable(const SmbNotifyTable&) = delete;
  SmbNotifyTable& operator=(const SmbNotifyTable&) = delete;

  // A CHANGE_NOTIFY on owner's directory handle. Makes the handle's watch
  // on its first request. Returns STATUS_SUCCESS with the encoded buffered
  // changes in *out, STATUS_NOTIFY_ENUM_DIR (*out empty) when they were
  // lost or do not fit output_length, STATUS_PENDING when the request was
  // parked (its answer comes through a later delivery), or
  // STATUS_INSUFFICIENT_RESOURCES when the watch has
  // SMB_NOTIFY_MAX_PARKED requests parked already.
  uint32_t watch(const SmbNotifyFile& file, const SmbNotifyOwner& owner, uint32_t filter, bool watch_tree,
                 ConstArray<char> path, uint32_t output_length, const SmbIoContext& ctx, std::vector<uint8_t>* out);
  // The interim response of the connection's parked request message_id is
  // out; an answer held back for it is delivered now.
  void interim_sent(uint64_t conn, uint64_t message_id, std::vector<SmbNotifyDelivery>* deliveries);
  // Removes the connection's parked request message_id without any answer.
  // True when it was found.
  bool abandon(uint64_t conn, uint64_t message_id);
  // CANCEL: answers the connection's parked request STATUS_CANCELLED; it
  // matches by message id, or by async id when that is not 0. True when
  // one was found (also one whose answer is already on its way).
  //
  // Message id 0 always belongs to the connection's NEGOTIATE, so a
  // synchronous CANCEL that names it cannot mean a parked request; some
  // clients send exactly that when they cancel a request whose interim
  // response has not reached them yet. It cancels the connection's most
  // recently parked request.
  bool cancel(uint64_t conn, uint64_t message_id, uint64_t async_id, std::vector<SmbNotifyDelivery>* deliveries);

  // Reports. One change (FILE_ACTION_*) of `name` in the directory, which
  // watches see when filter shares a bit with theirs.
  void changed(const SmbNotifyChangeDir& dir, uint32_t action, ConstArray<char> name, uint32_t filter,
               std::vector<SmbNotifyDelivery>* deliveries);
  // A rename inside one directory: FILE_ACTION_RENAMED_OLD_NAME then
  // FILE_ACTION_RENAMED_NEW_NAME, always answered together.
  void renamed(const SmbNotifyChangeDir& dir, ConstArray<char> old_name, ConstArray<char> new_name, uint32_t filter,
               std::vector<SmbNotifyDelivery>* deliveries);
  // The directory (and what is below it) must be read again: its watches
  // and the tree watches above it are answered STATUS_NOTIFY_ENUM_DIR.
  void resync(const SmbNotifyChangeDir& dir, std::vector<SmbNotifyDelivery>* deliveries);
  // The watched directory itself is gone: its watches end, their parked
  // requests answered STATUS_DELETE_PENDING.
  void deleted(const SmbNotifyFile& file, std::vector<SmbNotifyDelivery>* deliveries);

  // Bulk ends: every watch of the matching owners ends, its parked requests
  // answered STATUS_NOTIFY_CLEANUP.
  void release_open(uint64_t conn, uint64_t file_id, std::vector<SmbNotifyDelivery>* deliveries);
  void release_tree(uint64_t conn, uint32_t tree_id, std::vector<SmbNotifyDelivery>* deliveries);
  void release_session(uint64_t conn, uint64_t session_id, std::vector<SmbNotifyDelivery>* deliveries);
  void remove_connection(uint64_t conn, std::vector<SmbNotifyDelivery>* deliveries);

  // Live tree watches of the connection, for its reports.
  uint64_t tree_watches_for(uint64_t conn);
  // Counts, for tests and reports.
  uint64_t watch_count();
  uint64_t live_count() const { return live_count_.load(std::memory_order_relaxed); }
  uint64_t parked_count();

 private:
  enum class Match { OPEN, TREE, SESSION, CONNECTION };

  SmbNotifyWatch* find_locked(uint64_t conn, uint64_t file_id);
  // The async id of the connection's most recently parked request; 0 when
  // it has none.
  uint64_t newest_async_id_locked(uint64_t conn);
  void report_locked(const SmbNotifyChangeDir& dir, const FsccNotifyChange* records, uint64_t count, uint32_t filter,
                     std::vector<SmbNotifyDelivery>* deliveries);
  void append_locked(SmbNotifyWatch* watch, const FsccNotifyChange* records, uint64_t count,
                     std::vector<SmbNotifyDelivery>* deliveries);
  void rescan_locked(SmbNotifyWatch* watch, std::vector<SmbNotifyDelivery>* deliveries);
  void resolve_head_locked(SmbNotifyWatch* watch, std::vector<SmbNotifyDelivery>* deliveries);
  // Answers the request with status and no data: at once (false), or held
  // in the request until its interim is out (true).
  bool finish_locked(SmbNotifyRequest* request, uint32_t status, std::vector<SmbNotifyDelivery>* deliveries);
  void end_watch_locked(uint64_t index, uint32_t status, std::vector<SmbNotifyDelivery>* deliveries);
  void release(Match match, uint64_t conn, uint64_t key, std::vector<SmbNotifyDelivery>* deliveries);
  void refresh_live_count_locked();

  std::mutex mutex_;
  std::vector<SmbNotifyWatch> watches_;
  // Answers of requests whose watch ended before their interim went out.
  std::vector<SmbNotifyRequest> orphans_;
  // Live watches; written under the mutex, read without it.
  std::atomic<uint64_t> live_count_{0};
};

// Sends the answers in order through the router: STATUS_SUCCESS and
// STATUS_NOTIFY_ENUM_DIR as CHANGE_NOTIFY responses with their data, every
// other status as an error response.
void smb_deliver_notify_results(const std::vector<SmbNotifyDelivery>& deliveries,
                                SmbAsyncRouter* router = &SmbAsyncRouter::instance());

// A change the drive made elsewhere to `node` of the share served by vfs:
// the node's watches and every tree watch of the share are told to read
// their directory again. Called by the file-system layer on any thread.
void smb_notify_remote_change(SmbVfs* vfs, uint64_t node);
// The directory `node` was deleted elsewhere: its watches end with
// STATUS_DELETE_PENDING.
void smb_notify_remote_deleted(SmbVfs* vfs, uint64_t node);
