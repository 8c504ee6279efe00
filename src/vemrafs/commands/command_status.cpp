/*
 * Answers the status commands in two halves that meet in a byte record. In the daemon, execute()
 * gathers live state, builds one record from allocator_ memory and returns it through
 * binary_result. On the command-line side, post_execute() copies the received bytes into a
 * ReceivedRecord, checks them with the record type's is_valid and only then follows the pointers
 * inside to print text. Failed results skip this and go to ICommand::post_execute. The network
 * command also depends on the options prepare() stored, since both later steps read them to know
 * which form of answer was asked for.
 */
#include "vemrafs/commands/command_status.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "common/types/basic_network_state.h"
#include "common/types/http_stats_state.h"
#include "common/types/mount_state.h"
#include "common/types/network_state.h"
#include "common/types/status_record.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/network/resource_request.h"

namespace {

// The constants exist for their initializers: each define call runs during static initialization
// and ties a command name to its class, so the names are known without any call from other code.
const bool mount_registered = CommandDef::define<CommandStatusMount>("status:mount");
const bool network_registered = CommandDef::define<CommandStatusNetwork>("status:network");
const bool http_registered = CommandDef::define<CommandStatusHttp>("status:http");

constexpr char CHOOSE_ONE_VIEW[] = "Choose to use either --basic or --blob <blob_id> or --detailed";
constexpr char TRANSFER_NOT_FOUND[] = "Transfer not found";

// Hands on the pointer it is given, so callers pass records that lie in their allocator_ and
// outlive execute(), not locals. The size must be the whole record's length, because the printing
// side validates against exactly the bytes it receives.
CommandResult binary_result(const void* record, uint32_t size) {
  return {0, true, {size, static_cast<const char*>(record)}};
}

// A received record copied into 8-byte aligned memory, so that it can be
// validated and read in place whatever the alignment of the bytes that
// arrived.
class ReceivedRecord {
 public:
  // The extra word covers the remainder of the division and keeps the vector from being empty: 17
  // bytes take 17 / 8 + 1 = 3 words, 16 bytes also take 3, and 0 bytes take 1. The vector zeroes
  // its words, so the bytes past size_ read as zero.
  explicit ReceivedRecord(ConstArray<char> bytes) : words_(bytes.size / 8 + 1), size_(bytes.size) {
    if (bytes.size) std::memcpy(words_.data(), bytes.data, bytes.size);
  }
  // A plain cast without a size check. Callers run is_valid, or compare the size, before they read
  // fields, and the pointer is good only while this object lives.
  template <typename T>
  const T* as() const {
    return reinterpret_cast<const T*>(words_.data());
  }
  // The length is the received one, not the rounded-up storage, so validation cannot count the
  // zero padding as part of the record.
  ConstArray<unsigned char> bytes() const { return {size_, reinterpret_cast<const unsigned char*>(words_.data())}; }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  uint64_t size_;
};

// Returns null for a value without a case, which lets print_mount_state fall back to the number
// instead of printing a wrong name.
const char* mount_status_name(uint8_t status) {
  switch (status) {
    case MountStatus::MOUNTING: return "MOUNTING";
    case MountStatus::MOUNTED: return "MOUNTED";
    case MountStatus::UNMOUNTING: return "UNMOUNTING";
    case MountStatus::UNMOUNTED: return "UNMOUNTED";
    case MountStatus::MOUNT_FAILED: return "MOUNT_FAILED";
    default: return nullptr;
  }
}

// Expects a state whose enclosing record has passed is_valid, since mount_path.get() follows a
// pointer stored in the record.
void print_mount_state(const MountState* state) {
  if (const char* name = mount_status_name(state->status)) {
    std::printf("status: %s\n", name);
  } else {
    std::printf("status: %d??\n", state->status);
  }
  std::printf("drive_number: %d\n", static_cast<int>(state->drive_number));
  // The value passes through uint32_t and is shown as a signed 32-bit number, so 4294967295
  // appears as -1.
  std::printf("root_ino: %d\n", static_cast<int>(static_cast<uint32_t>(state->root_ino)));
  ConstArray<char> path = state->mount_path.get();
  if (path.empty()) {
    std::printf("abs_path: (none)\n");
  } else {
    std::printf("abs_path: %.*s\n", static_cast<int>(path.size), path.data);
  }
}

// The returned 1 becomes the result of post_execute, which sets a damaged record apart from the 0
// of a printed one.
int print_unreadable(const CommandResult& result) {
  std::printf("unreadable status record (%d bytes)\n", static_cast<int>(result.message.size));
  return 1;
}

}  // namespace

// ---- status:mount ------------------------------------------------------------

ICommand::PrepareResult CommandStatusMount::prepare(Options*, ConstArray<char>*) { return NEEDS_INSTANCE; }

// When no mount is known, one made-up state still carries an answer: its status tells whether
// mounting is possible here (UNMOUNTED) or not (NOT_INSTALLED). The list then has length one, so
// the client prints a state and not "No mounts".
CommandResult CommandStatusMount::execute() {
  MountStatesBuilder builder(allocator_);
  if (MountsManager::knows_about_any()) {
    builder.set_states(MountsManager::fetch_mount_states(allocator_));
  } else {
    MountStateBuilder placeholder(allocator_);
    placeholder.state()->status = MountsManager::can_mount() ? MountStatus::UNMOUNTED : MountStatus::NOT_INSTALLED;
    const MountState* state = placeholder.finish();
    builder.set_states({1, &state});
  }
  return binary_result(builder.record(), builder.record()->record_size);
}

int CommandStatusMount::post_execute(bool aborted, const CommandResult& result) {
  if (result.code != 0) return ICommand::post_execute(aborted, result);
  ReceivedRecord record(result.message);
  const MountStates* states = record.as<MountStates>();
  // Must come before the loop below: the states are reached through pointers stored in the
  // received bytes, and following them unchecked could leave the buffer.
  if (!MountStates::is_valid(states, record.bytes())) {
    return print_unreadable(result);
  }
  if (states->states.size == 0) {
    std::printf("No mounts\n");
    return 0;
  }
  for (const RelPointer<MountState>& pointer : states->states) print_mount_state(pointer.get());
  return 0;
}

// ---- status:network ----------------------------------------------------------

ICommand::PrepareResult CommandStatusNetwork::prepare(Options* options, ConstArray<char>*) {
  if (const void* blob = options->use_option(str("--blob"))) {
    // Kept apart from blob_, which stays BLOB_NONE for "all": execute() must still take the
    // single-transfer branch then, rather than answer with the full network state.
    blob_given_ = true;
    // "all" names no single transfer and finds none.
    if (blob != Option::ALL) blob_ = *static_cast<const BlobId*>(blob);
  }
  // Clashing options are not refused here but in execute(), so prepare has a single outcome.
  basic_ = options->use_flag("--basic");
  detailed_ = options->use_flag("--detailed");
  return NEEDS_INSTANCE;
}

CommandResult CommandStatusNetwork::execute() {
  // Counts the chosen views: --basic with --detailed gives 2 and is refused, one option gives 1,
  // and none gives 0, which falls through to the full NetworkState at the end.
  if (int(basic_) + int(blob_given_) + int(detailed_) > 1) return {1, false, str(CHOOSE_ONE_VIEW)};

  if (blob_given_) {
    auto it = global::transfers.find(blob_);
    if (it == global::transfers.end()) return {1, false, str(TRANSFER_NOT_FOUND)};
    const BlobTransferState* transfer = it->second.get();
    // The map owns the transfer's record, so the answer gets its own copy and no longer depends on
    // the entry staying in place. transfer->size is the length of the record itself; the length of
    // the file is file_size.
    void* copy = allocator_->alloc(transfer->size);
    std::memcpy(copy, transfer, transfer->size);
    return binary_result(copy, transfer->size);
  }

  // Borrowed pointers, valid while the entries stay in global::transfers. transfer_list views this
  // vector's storage, so nothing may be added to the vector after the view is made.
  std::vector<const BlobTransferState*> transfers;
  transfers.reserve(global::transfers.size());
  for (const auto& [blob, transfer] : global::transfers) transfers.push_back(transfer.get());
  ConstArray<const BlobTransferState*> transfer_list{transfers.size(), transfers.data()};

  if (basic_) {
    BasicNetworkStateBuilder builder(allocator_);
    builder.set_transfers(transfer_list);
    return binary_result(builder.record(), builder.record()->record_size);
  }
  // The one successful view that answers in text: transfers with 300 and 50 bytes left give "Total
  // bytes left in transfer: 350". post_execute recognizes it by the unset binary flag.
  if (detailed_) {
    unsigned long long left = 0;
    for (const BlobTransferState* transfer : transfers) left += BasicNetworkStateBuilder::bytes_left(transfer);
    return CommandResult::success(allocator_, "Total bytes left in transfer: ", left);
  }

  // Each connection's state is fetched into allocator_, so the pointers collected here stay good
  // until the builder has taken them in.
  std::vector<const DriveConnectionState*> connections;
  for (const auto& [drive, connection] : global::drive_connections) {
    connections.push_back(connection->fetch_state(allocator_));
  }
  NetworkStateBuilder builder(allocator_);
  builder.set_drive_connections({connections.size(), connections.data()});
  builder.set_transfers(transfer_list);
  {
    // The records are copied while the lock keeps the downloader from
    // dropping them.
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    std::vector<const ResourceRequest*> requests;
    requests.reserve(Downloader::resource_requests.size());
    for (const Box<ResourceRequest>& request : Downloader::resource_requests) requests.push_back(request.get());
    builder.set_resource_requests({requests.size(), requests.data()});
  }
  return binary_result(builder.record(), builder.record()->record_size);
}

namespace {

// Unlike mount_status_name this never returns null, so print_network_state can pass the result
// straight to %s.
const char* transfer_status_name(uint8_t status) {
  switch (status) {
    case BlobTransferState::NOT_OPEN: return "NOT_OPEN";
    case BlobTransferState::OPENING: return "OPENING";
    case BlobTransferState::SENDING_UPDATE: return "SENDING_UPDATE";
    case BlobTransferState::SYNCED: return "SYNCED";
    case BlobTransferState::FINISHED: return "FINISHED";
    case BlobTransferState::REPLACING: return "REPLACING";
    case BlobTransferState::ERR_CACHE_FILE: return "ERR_CACHE_FILE";
    case BlobTransferState::ERR_FINISH_REFUSED: return "ERR_FINISH_REFUSED";
    default: return "unknown";
  }
}

// The network status as a person reads it: each drive connection with its
// status, server and last error; each transfer with its status, the bytes
// still to upload and its path; the number of downloads.
void print_network_state(const NetworkState* state) {
  std::printf("drive connections: %d\n", static_cast<int>(state->drive_connections.size));
  for (const RelPointer<DriveConnectionState>& pointer : state->drive_connections) {
    const DriveConnectionState* connection = pointer.get();
    // The texts are printed by length with %.*s, so no terminating zero is relied on; the
    // precision argument has to be an int, hence the casts.
    ConstArray<char> uri = connection->remote_uri.get();
    ConstArray<char> error = connection->error_message.get();
    std::printf("  drive %u: %s %.*s", connection->drive_number, DriveConnection::status_name(connection->status),
                static_cast<int>(uri.size), uri.data);
    if (error.size > 0) std::printf(" (%.*s)", static_cast<int>(error.size), error.data);
    std::printf("\n");
  }
  std::printf("transfers: %d\n", static_cast<int>(state->transfers.size));
  for (const RelPointer<BlobTransferState>& pointer : state->transfers) {
    const BlobTransferState* transfer = pointer.get();
    ConstArray<char> path = transfer->path.get();
    // For example, a transfer of drive 3 that is SENDING_UPDATE, not local, with 512 of 2048 bytes
    // left and path "a/b" prints "drive 3 SENDING_UPDATE (another machine's): 512 of 2048 bytes to
    // upload, /a/b". The leading slash comes from the format, not from the stored path.
    std::printf("  drive %u %s%s: %llu of %llu bytes to upload, /%.*s\n", transfer->drive_number,
                transfer_status_name(transfer->status), transfer->is_local ? "" : " (another machine's)",
                static_cast<unsigned long long>(BasicNetworkStateBuilder::bytes_left(transfer)),
                static_cast<unsigned long long>(transfer->file_size), static_cast<int>(path.size), path.data);
  }
  std::printf("downloads: %d\n", static_cast<int>(state->resource_requests.size));
}

}  // namespace

// Binary answers to --basic and --blob are different record types, so the stored options must rule
// them out before the bytes are read as a NetworkState. The size test comes first in the chain as
// well, so a short message never reaches is_valid. A full answer that fails either test is
// reported by its length and still returns 0.
int CommandStatusNetwork::post_execute(bool aborted, const CommandResult& result) {
  if (result.code != 0) return ICommand::post_execute(aborted, result);
  ReceivedRecord record(result.message);
  if (result.binary && !basic_ && !detailed_ && !blob_given_ && result.message.size >= sizeof(NetworkState) &&
      NetworkState::is_valid(record.as<NetworkState>(), record.bytes())) {
    print_network_state(record.as<NetworkState>());
  } else if (result.binary) {
    std::printf("bytes: %d\n", static_cast<int>(result.message.size));
  } else {
    std::printf("%.*s\n", static_cast<int>(result.message.size), result.message.data);
  }
  return 0;
}

// ---- status:http -------------------------------------------------------------

namespace {

// Carries the allocator and the growing list through the untyped user_data argument of
// Stats::for_each_host.
struct PoolList {
  Allocator* allocator;
  std::vector<const HttpPoolStats*> pools;
};

// The callback for one host: copies its numbers into a new record, so that nothing in the answer
// points at the live HostContext. Each load() is a separate read, so counters that change
// meanwhile may come from slightly different moments. The host name must be zero-terminated, as
// its length is found with strlen.
void add_pool(const HostContext* host, void* user_data) {
  auto* list = static_cast<PoolList*>(user_data);
  HttpPoolStats* pool = HttpPoolStats::build(list->allocator, {std::strlen(host->name), host->name});
  pool->key = static_cast<int64_t>(host->key);
  pool->bandwidth_bps = host->bandwidth_bps;
  pool->last_rtt_s = host->last_rtt_s;
  pool->min_rtt_s = host->min_rtt_s;
  pool->rtt_short_s = host->rtt_short_s;
  pool->rtt_long_s = host->rtt_long_s;
  pool->active_connections = static_cast<uint32_t>(host->active_connections.load());
  pool->effective_downloads = static_cast<uint32_t>(host->eff_dl.load());
  pool->effective_uploads = static_cast<uint32_t>(host->eff_ul.load());
  pool->consecutive_429s = static_cast<uint32_t>(host->consecutive_429s.load());
  pool->count_5xx = static_cast<uint32_t>(host->count_5xx.load());
  pool->count_transport_errors = static_cast<uint32_t>(host->count_curl_errors.load());
  pool->rate_limited_until_ns = host->rate_limited_until_ns.load();
  list->pools.push_back(pool);
}

// Copies the tuning value by value, so the record shows what the daemon runs with even when
// another process reads it. A new setting has to be added both to HttpStatsState and here to be
// reported. The printer in post_execute shows the pools and leaves these values in the record.
void snapshot_http_config(HttpStatsState* state) {
  const HttpConfig& config = g_http_config;
  state->max_connections = config.max_connections;
  state->max_concurrent_downloads = config.max_concurrent_downloads;
  state->max_concurrent_uploads = config.max_concurrent_uploads;
  state->low_speed_limit_bytes = config.low_speed_limit_bytes;
  state->low_speed_time_sec = config.low_speed_time_sec;
  state->max_retries = static_cast<uint32_t>(config.max_retries.load());
  state->retry_base_delay_ms = config.retry_base_delay_ms;
  state->retry_max_delay_ms = config.retry_max_delay_ms;
  state->retry_max_overload_backoff_ms = config.retry_max_overload_backoff_ms;
  state->file_stream_threads = config.file_stream_threads;
  state->warmup_chunk_small = static_cast<uint64_t>(config.warmup_chunk_small.load());
  state->warmup_chunk_large = static_cast<uint64_t>(config.warmup_chunk_large.load());
  state->small_file_threshold = static_cast<uint64_t>(config.small_file_threshold.load());
  state->small_file_bulk_chunk = static_cast<uint64_t>(config.small_file_bulk_chunk.load());
  state->seed_chunk = static_cast<uint64_t>(config.seed_chunk.load());
  state->max_doublings = config.max_doublings;
  state->seq_tolerance = static_cast<int32_t>(config.seq_tolerance.load());
  state->prefetch_trigger_distance_bytes = static_cast<uint64_t>(config.prefetch_trigger_distance_bytes.load());
  state->parallel_prefetches = config.parallel_prefetches;
  state->min_chunk_size = static_cast<uint64_t>(config.min_chunk_size.load());
  state->max_chunk_size = static_cast<uint64_t>(config.max_chunk_size.load());
  state->ewma_alpha = config.ewma_alpha;
  state->aimd_floor = config.aimd_floor;
  state->aimd_additive_increase = config.aimd_additive_increase;
  state->aimd_successes_to_grow = config.aimd_successes_to_grow;
  state->fuse_read_error_timeout_ms = config.fuse_read_error_timeout_ms;
  state->fuse_read_active_timeout_ms = config.fuse_read_active_timeout_ms;
  state->winfsp_read_error_timeout_ms = static_cast<uint32_t>(config.winfsp_read_error_timeout_ms.load());
  state->winfsp_read_active_timeout_ms = static_cast<uint32_t>(config.winfsp_read_active_timeout_ms.load());
  state->presign_request_timeout_ms = config.presign_request_timeout_ms;
  state->download_active_expiry_ms = config.download_active_expiry_ms;
  state->rate_limit_backoff_base_ms = config.rate_limit_backoff_base_ms;
  state->rate_limit_backoff_max_ms = config.rate_limit_backoff_max_ms;
}

// A monotonic reading with no fixed relation to the calendar; it means something only when
// compared with other readings of the same clock.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ICommand::PrepareResult CommandStatusHttp::prepare(Options*, ConstArray<char>*) { return NEEDS_INSTANCE; }

CommandResult CommandStatusHttp::execute() {
  PoolList list{allocator_, {}};
  // The hosts are walked before steady_now_ns() is called for the builder, so captured_time_ns is
  // never earlier than the counters it goes with.
  Stats::for_each_host(add_pool, &list);
  HttpStatsStateBuilder builder(allocator_, steady_now_ns());
  builder.set_pools({list.pools.size(), list.pools.data()});
  snapshot_http_config(builder.record());
  return binary_result(builder.record(), builder.record()->record_size);
}

int CommandStatusHttp::post_execute(bool aborted, const CommandResult& result) {
  if (result.code != 0) return ICommand::post_execute(aborted, result);
  if (!result.binary) return 0;
  // A message too short for the fixed part is reported by length with result 0, while one that is
  // long enough but fails is_valid below counts as unreadable and returns 1.
  if (result.message.size < sizeof(HttpStatsState)) {
    std::printf("bytes: %d\n", static_cast<int>(result.message.size));
    return 0;
  }
  ReceivedRecord record(result.message);
  const HttpStatsState* state = record.as<HttpStatsState>();
  if (!HttpStatsState::is_valid(state, record.bytes())) return print_unreadable(result);
  std::printf("HttpStatsState: %d pools, captured_time_ns=%lld\n", static_cast<int>(state->pools.size),
              static_cast<long long>(state->captured_time_ns));
  size_t index = 0;
  for (const RelPointer<HttpPoolStats>& pointer : state->pools) {
    const HttpPoolStats* pool = pointer.get();
    // The units are converted for reading: a bandwidth_bps of 5242880 prints as 5.0 MB/s and an
    // rtt_short_s of 0.025 as 25.0 ms. strnlen bounds the name by its field, so a name that fills
    // all NAME_BYTES without a terminator still prints correctly.
    std::printf("  [%zu] host=%.*s bw=%.1f MB/s rtt_short=%.1f ms eff_dl=%d eff_ul=%d 429s=%d 5xx=%d curl=%d\n",
                index++, static_cast<int>(strnlen(pool->name, HttpPoolStats::NAME_BYTES)), pool->name,
                pool->bandwidth_bps / 1048576.0, pool->rtt_short_s * 1000.0,
                static_cast<int>(pool->effective_downloads), static_cast<int>(pool->effective_uploads),
                static_cast<int>(pool->consecutive_429s), static_cast<int>(pool->count_5xx),
                static_cast<int>(pool->count_transport_errors));
  }
  return 0;
}
