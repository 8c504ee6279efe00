// The downloader on the main loop against the loopback test server: a
// temporary drive database with the drive and its token, real cache files,
// real downloads (held back by the server's "delay" fault where a test
// needs a download that keeps running), HTTP statistics fed samples by
// hand, and a record of every READ_REQUEST_CHANGE.
#include "vemrafs/network/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/embed.h"
#include "common/db/db_test_util.h"
#include "common/db/drive_state_builder.h"
#include "common/event_emitter.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_remote.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "common/io_context.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "test_server.h"
#include "vemrafs/network/loopback_storage.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/auth/database_auth_drives.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/global.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t kDrive = 7;
// A drive without record or token: its parts wait for a token forever,
// and it has no connection.
constexpr uint32_t kNoTokenDrive = 9;
constexpr const char kDrivePath[] = "team/drive";
constexpr const char kSeed[] = "seed-of-the-downloader-tests";
// Long enough that a held download is still waiting when the test is done.
constexpr int64_t kHoldMs = 20000;

Hash hash_of(uint8_t first, uint16_t tag) {
  Hash hash{};
  hash.bytes[0] = first;
  hash.bytes[1] = static_cast<uint8_t>(tag);
  hash.bytes[2] = static_cast<uint8_t>(tag >> 8);
  return hash;
}

std::string content_of(uint64_t size, uint8_t seed) {
  std::string content(size, '\0');
  for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + seed) >> 7);
  return content;
}

// A blob that ships inside the program.
constexpr uint64_t kBuiltInSize = 40000;
const BlobId kBuiltIn = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, kBuiltInSize, hash_of(0xE0, 1));
const std::string& built_in_content() {
  static const std::string content = content_of(kBuiltInSize, 77);
  return content;
}
const bool kBuiltInDefined = [] {
  const std::string& content = built_in_content();
  Embed::define("downloader-test", kBuiltIn,
                {content.size(), reinterpret_cast<const unsigned char*>(content.data())});
  return true;
}();

// The wall clock of the downloader, moved forward by the tests, or held
// still at frozen_ms.
int64_t clock_offset_ms = 0;
int64_t frozen_ms = 0;
int64_t test_clock() { return (frozen_ms != 0 ? frozen_ms : downloader_clock_default()) + clock_offset_ms; }

// Another machine's draft: its size as the database would give it.
class DraftSize final : public FileIODraftLookup {
 public:
  explicit DraftSize(uint64_t size) : size_(size) {}
  bool lookup_draft_file_size(const BlobId&, uint64_t* file_size) const override {
    *file_size = size_;
    return true;
  }

 private:
  uint64_t size_;
};

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_root = new ScratchDirectory;
    OSPath root(cache_root->path().size(), cache_root->path().c_str());
    ASSERT_TRUE(FileIO::init(root, root, hash_of(0x42, 0)));
    ASSERT_TRUE(FileStream::init_all());
    ASSERT_TRUE(Http2::init());
    global::user_agent = "vemrafs-test";
  }
  static void TearDownTestSuite() {
    Http2::destroy();
    FileStream::destroy_all();
    FileIO::shutdown();
    delete cache_root;
    cache_root = nullptr;
  }

  void SetUp() override {
    saved_.max_retries = g_http_config.max_retries;
    saved_.min_chunk = g_http_config.min_chunk_size;
    saved_.max_chunk = g_http_config.max_chunk_size;
    saved_.max_downloads = g_http_config.max_concurrent_downloads;
    saved_.initial_downloads = g_http_config.aimd_initial_downloads;
    saved_.expiry = g_http_config.download_active_expiry_ms;
    // One answer per download: the server's record lists exactly what was asked.
    g_http_config.max_retries = 0;
    Stats::init();

    ASSERT_EQ(DriveDB::open(db_test::view(temp.path()), db_test::CREATE_FLAGS, &db, db_test::dummy_registry()),
              GenericDB::SUCCESS);
    global::db = &db;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::machine_id = hash_of(0x42, 0);
    global::machine_description = "test machine";
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_seed(txn, {sizeof kSeed - 1, reinterpret_cast<const unsigned char*>(kSeed)}));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    Auth::set_machine_fingerprint(hash_of(0xA5, 0));
    Auth::clear_token_cache();
    Auth::reset_state();
    Auth::module().drives = &auth_drives;

    test_server::TestServerOptions options;
    options.root = scratch.file("root");
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    remote = server->origin() + "/" + kDrivePath;
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(kDrive).set_remote_uri(str(remote));
    txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    std::string token = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
    ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote), str(token), nullptr));

    clock_offset_ms = 0;
    frozen_ms = 0;
    downloader_clock = test_clock;
    Downloader::last_update_time = 0;
    listener_ = EventEmitterBase::get(READ_REQUEST_CHANGE)
                    ->add_listener(
                        {},
                        [](ConstArray<unsigned char> payload, void* user) {
                          auto* self = static_cast<DownloaderTest*>(user);
                          ASSERT_EQ(payload.size, sizeof(ReadRequest));
                          ReadRequest event;
                          std::memcpy(&event, payload.data, sizeof event);
                          self->events.push_back(event);
                          if (self->on_event) self->on_event(event);
                        },
                        this);
  }

  void TearDown() override {
    EventEmitterBase::get(READ_REQUEST_CHANGE)->remove_listener(listener_);
    on_event = nullptr;
    Downloader::destroy();
    // Every download ends (held ones are aborted) before the server goes.
    Downloader::read_requests.clear();
    Downloader::range_requests.clear();
    {
      std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
      for (Box<ResourceRequest>& box : Downloader::resource_requests) {
        if (box->http_request_id != 0) Http2::abort(ThreadSafeEntityId(box->http_request_id));
      }
    }
    EXPECT_TRUE(pump_main_loop_until([] { return Downloader::resource_requests.empty(); }));
    EXPECT_TRUE(pump_main_loop_until([] { return g_active_downloads.load() == 0; })) << g_active_downloads.load();
    g_active_downloads = 0;
    {
      std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
      g_aborted_ids.clear();
    }
    if (connection != nullptr) {
      connection->close(DriveConnection::Status::DISCONNECTING);
      pump_main_loop_until([&] { return connection->status() == DriveConnection::Status::INITIAL; });
      DriveConnection::destroy(connection);
      global::drive_connections.erase(kDrive);
      connection = nullptr;
    }
    global::transfers.clear();
    server->stop();
    pump_main_loop_for(std::chrono::milliseconds(20));
    downloader_clock = downloader_clock_default;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    Downloader::cleanup_period_ms = 5000;
    Auth::clear_token_cache();
    Auth::module().drives = nullptr;
    global::db = nullptr;
    GenericDB::close(&db);
    g_http_config.max_retries = saved_.max_retries;
    g_http_config.min_chunk_size = saved_.min_chunk;
    g_http_config.max_chunk_size = saved_.max_chunk;
    g_http_config.max_concurrent_downloads = saved_.max_downloads;
    g_http_config.aimd_initial_downloads = saved_.initial_downloads;
    g_http_config.download_active_expiry_ms = saved_.expiry;
    Stats::init();
  }

  // ---- Blobs -------------------------------------------------------------------

  // A committed blob of the drive on the server (its cache file is new).
  BlobId seed_blob(uint64_t size) {
    uint16_t tag = next_tag++;
    contents[tag] = content_of(size, static_cast<uint8_t>(tag));
    BlobId id = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, size, hash_of(0x10, tag));
    loopback_storage::put_blob(server.get(), kDrivePath, id, contents[tag]);
    return id;
  }
  const std::string& content(const BlobId& blob) {
    return contents[static_cast<uint16_t>(blob.hash.bytes[1] | blob.hash.bytes[2] << 8)];
  }

  // A chunk of the drive on the server; its MD5 id.
  Hash16 seed_chunk(const std::string& bytes) {
    chunk_store.push_back(bytes);
    return loopback_storage::put_chunk(server.get(), kDrivePath, chunk_store.back());
  }


  // Another machine's draft of `size` bytes: its (empty) cache file, its
  // transfer with every chunk in `state`, and its draft record naming the
  // chunks, which the server holds.
  BlobId peer_draft(uint64_t size, ChunkState state, std::string* bytes) {
    BlobId id = BlobId::create(hash_of(0x77, 0), next_tag++);
    *bytes = content_of(size, 9);
    DraftSize lookup(size);
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, &lookup, id, &ref), FileIOResult::SUCCESS);
    FileIO::unref(&ref, FileIO::NO_LOCK);

    Allocator allocator;
    BlobDraftBuilder draft(&allocator, false, {});
    draft.set_file_size(size);
    uint64_t chunks = BlobDraft::num_chunks(size);
    for (uint64_t i = 0; i < chunks; ++i) {
      uint64_t from = i * BlobDraft::CHUNK_SIZE;
      draft.set_chunk(static_cast<int>(i), seed_chunk(bytes->substr(from, BlobDraft::chunk_length(size, i))), true);
    }
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    EXPECT_TRUE(DriveDB::insert_blob_draft(txn, id, draft.finish()));
    EXPECT_TRUE(DriveDB::txn_commit(&txn));

    std::vector<ChunkState> states(chunks, state);
    BlobTransferState* transfer =
        BlobTransferState::build(&allocator, id, kDrive, BlobTransferState::SYNCED, false, false,
                                 {states.size(), states.data()}, {}, nullptr, size);
    global::transfers.store(transfer);
    return id;
  }

  // Whether the cache file holds every byte of [from, to); unlike read_back,
  // a miss is an answer here, not a failure.
  bool cached_completely(const BlobId& blob, uint64_t from, uint64_t to) {
    CacheFileRef ref;
    if (FileIO::open_if_exists(FileIO::NO_LOCK, blob, &ref) != FileIOResult::SUCCESS || !ref) return false;
    std::string out(to - from, '\0');
    uint64_t got = 0;
    CacheFileLock lock = FileIO::acquire(ref);
    bool complete = FileIO::read(lock, from, to, reinterpret_cast<uint8_t*>(out.data()), &got) ==
                        FileIOResult::SUCCESS &&
                    got == to - from;
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return complete;
  }

  std::string read_back(const BlobId& blob, uint64_t from, uint64_t to) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, blob, &ref), FileIOResult::SUCCESS);
    if (!ref) return {};
    std::string out(to - from, '\0');
    uint64_t got = 0;
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::read(lock, from, to, reinterpret_cast<uint8_t*>(out.data()), &got), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    out.resize(got);
    return out;
  }

  // ---- Requests and events -------------------------------------------------------

  static ReadRequest make_read(const BlobId& blob, uint64_t min, uint64_t max, Requester requester = Requester::MOUNT,
                               Priority priority = 3, uint32_t drive = kDrive) {
    ReadRequest read{};
    read.id = Downloader::get_next_read_request_id();
    read.status = RequestStatus::INITIAL;
    read.requester = requester;
    read.priority = priority;
    read.drive_number = drive;
    read.blob_id = blob;
    read.range_min = min;
    read.range_max = max;
    read.time_created = downloader_now_ms();
    return read;
  }

  std::vector<RequestStatus> statuses_of(uint32_t id) const {
    std::vector<RequestStatus> out;
    for (const ReadRequest& event : events) {
      if (event.id == id) out.push_back(event.status);
    }
    return out;
  }
  RequestStatus last_status(uint32_t id) const {
    std::vector<RequestStatus> all = statuses_of(id);
    return all.empty() ? RequestStatus::INITIAL : all.back();
  }
  bool is_final(uint32_t id) const { return last_status(id) >= RequestStatus::SUCCESS; }
  // Runs the loop until the request has ended; its final status.
  RequestStatus wait_final(uint32_t id) {
    EXPECT_TRUE(pump_main_loop_until([&] { return is_final(id); })) << "request " << id;
    return last_status(id);
  }

  static const RangeRequest* part_of(uint32_t read_id) {
    for (const RangeRequest& part : Downloader::range_requests) {
      if (part.read_request_id == static_cast<int32_t>(read_id)) return &part;
    }
    return nullptr;
  }
  static const ResourceRequest* download_of(uint32_t read_id) {
    const RangeRequest* part = part_of(read_id);
    if (part == nullptr || part->resource_request_id == -1) return nullptr;
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    return find_resource_request(part->resource_request_id);
  }

  void add_fault(const nlohmann::json& json) { loopback_storage::add_fault(server.get(), json); }
  // Every blob download waits kHoldMs at the server before it answers.
  void hold_downloads() { add_fault({{"route", "blob"}, {"action", "delay"}, {"delay_ms", kHoldMs}, {"count", -1}}); }

  // The storage downloads the server has answered (each recorded once its
  // answer is sent, which the client may have read already: wait for count).
  std::vector<test_server::RecordedRequest> storage_gets(size_t count) {
    std::vector<test_server::RecordedRequest> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      for (auto& r : server->requests().requests()) {
        if (r.route == "storage_get") out.push_back(r);
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  // One HTTP sample of the downloads pool that ended now: a first byte
  // after rtt_s, then a second of bytes_per_s.
  static void feed_sample(double bytes_per_s, double rtt_s, int http_status = 200) {
    int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    Stats::Sample sample{};
    sample.key = Stats::DOWNLOADS_KEY;
    sample.end_ns = now_ns;
    sample.first_byte_ns = now_ns - 1000000000;
    sample.start_ns = sample.first_byte_ns - static_cast<int64_t>(rtt_s * 1e9);
    sample.bytes_down = static_cast<uint64_t>(bytes_per_s);
    sample.http_status = http_status;
    Stats::record_completion(&sample);
  }

  // The drive's connection, online.
  void connect_drive() {
    connection = DriveConnection::init(kDrive);
    ASSERT_TRUE(connection->connect());
    ASSERT_TRUE(pump_main_loop_until([&] { return connection->is_online(); }));
    global::drive_connections[kDrive] = connection;
  }

  static ScratchDirectory* cache_root;
  static uint16_t next_tag;

  struct Saved {
    int32_t max_retries;
    int64_t min_chunk;
    int64_t max_chunk;
    int32_t max_downloads;
    int32_t initial_downloads;
    int32_t expiry;
  } saved_{};
  db_test::TempDir temp;
  DriveDB db;
  DatabaseAuthDrives auth_drives;
  ScratchDirectory scratch;
  std::unique_ptr<test_server::TestServer> server;
  std::string remote;
  std::map<uint16_t, std::string> contents;
  std::vector<std::string> chunk_store;
  DriveConnection* connection = nullptr;
  std::vector<ReadRequest> events;
  std::function<void(const ReadRequest&)> on_event;
  int listener_ = 0;
};

ScratchDirectory* DownloaderTest::cache_root = nullptr;
uint16_t DownloaderTest::next_tag = 1;

}  // namespace

namespace {

// ---- Arrival ---------------------------------------------------------------------

// What is decided the moment a request arrives, each with one event.
TEST_F(DownloaderTest, ArrivalDecidesEmptyOutsideAndPresentRangesAtOnce) {
  BlobId blob = seed_blob(MiB);
  struct Case {
    const char* what;
    uint64_t min, max;
    RequestStatus status;
    uint64_t answered_min, answered_max;
  };
  const Case cases[] = {
      {"empty", 0, 0, RequestStatus::ERR_CACHE_FILE_OPEN, 0, 0},
      {"beyond the end", MiB - 100, MiB + 1, RequestStatus::ERR_CACHE_FILE_OPEN, MiB - 16 * KiB, MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    ReadRequest read = make_read(blob, c.min, c.max);
    read_request_start(read);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, c.status);
    EXPECT_EQ(events[0].range_min, c.answered_min);
    EXPECT_EQ(events[0].range_max, c.answered_max);
    EXPECT_TRUE(Downloader::read_requests.empty());
    EXPECT_TRUE(Downloader::range_requests.empty());
  }

  // A draft whose cache file does not exist: the range as received.
  events.clear();
  ReadRequest absent = make_read(BlobId::create(hash_of(0x77, 0), 999), 100, 200);
  read_request_start(absent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, RequestStatus::ERR_CACHE_FILE_OPEN);
  EXPECT_EQ(events[0].range_min, 100u);

  // [100, 200) with page 0 missing is kept as [0, 16384) and downloaded.
  events.clear();
  ReadRequest first = make_read(blob, 100, 200);
  read_request_start(first);
  ASSERT_EQ(Downloader::read_requests.size(), 1u);
  EXPECT_EQ(Downloader::read_requests[0].range_min, 0u);
  EXPECT_EQ(Downloader::read_requests[0].range_max, 16 * KiB);
  EXPECT_EQ(wait_final(first.id), RequestStatus::SUCCESS);
  EXPECT_EQ(events.back().range_max, 16 * KiB);
  EXPECT_TRUE(read_back(blob, 0, 16 * KiB) == content(blob).substr(0, 16 * KiB));

  // Now present: SUCCESS at arrival, never stored, nothing asked of the server.
  size_t gets = storage_gets(1).size();
  events.clear();
  ReadRequest again = make_read(blob, 5000, 9000);
  read_request_start(again);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, RequestStatus::SUCCESS);
  EXPECT_EQ(events[0].range_min, 0u);
  EXPECT_EQ(events[0].range_max, 16 * KiB);
  EXPECT_EQ(std::count_if(Downloader::read_requests.begin(), Downloader::read_requests.end(),
                          [&](const ReadRequest& r) { return r.id == again.id; }),
            0);
  EXPECT_EQ(storage_gets(gets).size(), gets);
}

// The listeners that init registers take requests dispatched from any
// thread; destroy removes them again.
TEST_F(DownloaderTest, InitListensAndDestroyStopsListening) {
  BlobId blob = seed_blob(64 * KiB);
  Downloader::init();
  ReadRequest read = make_read(blob, 0, 64 * KiB);
  std::thread([&] { ReadRequestStartEmitter::dispatch_event_async(read); }).join();
  EXPECT_EQ(wait_final(read.id), RequestStatus::SUCCESS);

  Downloader::destroy();
  ReadRequest ignored = make_read(blob, 0, 0);
  ReadRequestStartEmitter::dispatch_event_async(ignored);
  pump_main_loop_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(statuses_of(ignored.id).empty());
}

// ---- Events --------------------------------------------------------------------------

// Parts that can never start (no token) wait QUEUED; a passed deadline
// with the drive offline ends them. Each change is announced once, also
// when a listener withdraws another request inside the dispatch (which
// runs a nested pass), and nothing is announced for the withdrawn one.
TEST_F(DownloaderTest, OneEventPerChangeAlsoWhenAListenerWithdrawsRequests) {
  BlobId blob = seed_blob(MiB);
  std::vector<ReadRequest> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(make_read(blob, i * 64 * KiB, (i + 1) * 64 * KiB, Requester::MOUNT, 3, kNoTokenDrive));
    read_request_start(reads.back());
  }
  for (const ReadRequest& read : reads) {
    EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::QUEUED});
  }
  // Passes that change nothing announce nothing.
  downloader_tick();
  downloader_tick();
  EXPECT_EQ(events.size(), reads.size());

  // The first answer withdraws the third request; the withdrawal's nested
  // pass announces the second and the fourth, which the outer pass then
  // finds announced already.
  on_event = [&](const ReadRequest& event) {
    if (event.id == reads[0].id) Downloader::abort(static_cast<int>(reads[2].id));
  };
  for (RangeRequest& part : Downloader::range_requests) part.deadline = downloader_now_ms() - 1;
  events.clear();
  downloader_tick();
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(statuses_of(reads[i].id), std::vector<RequestStatus>{RequestStatus::ERR_DRIVE_CONN_OFFLINE}) << i;
  }
  EXPECT_TRUE(statuses_of(reads[2].id).empty());
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(Downloader::read_requests.size(), 3u);
  EXPECT_EQ(part_of(reads[2].id), nullptr);

  // No event after an abort, whatever happens later.
  events.clear();
  ReadRequest withdrawn = make_read(blob, 512 * KiB, 576 * KiB, Requester::MOUNT, 3, kNoTokenDrive);
  read_request_start(withdrawn);
  Downloader::abort(static_cast<int>(withdrawn.id));
  downloader_tick();
  EXPECT_EQ(statuses_of(withdrawn.id), std::vector<RequestStatus>{RequestStatus::QUEUED});
}

// A listener that withdraws the very request it is told about.
TEST_F(DownloaderTest, ListenerWithdrawingItsOwnRequestEndsItsEvents) {
  BlobId blob = seed_blob(MiB);
  ReadRequest read = make_read(blob, 0, 64 * KiB);
  on_event = [&](const ReadRequest& event) {
    if (event.id == read.id) Downloader::abort(static_cast<int>(read.id));
  };
  hold_downloads();
  read_request_start(read);
  EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::ACTIVE});
  EXPECT_TRUE(Downloader::read_requests.empty());
  EXPECT_TRUE(Downloader::range_requests.empty());
  pump_main_loop_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statuses_of(read.id).size(), 1u);
}

// Parts are handled MOUNT first and UPLOADER last, unknown requesters (68)
// after UPLOADER, the more urgent first within a requester.
TEST_F(DownloaderTest, PartsSortByRequesterThenPriority) {
  BlobId blob = seed_blob(MiB);
  const std::pair<Requester, Priority> order[] = {
      {static_cast<Requester>(68), 3}, {Requester::UPLOADER, 1}, {Requester::PINNING, 2},
      {Requester::MOUNT, 3},           {Requester::MOUNT, 4},    {Requester::PREFETCHER, 2}};
  std::map<uint32_t, std::pair<Requester, Priority>> by_id;
  uint64_t at = 0;
  for (auto [requester, priority] : order) {
    ReadRequest read = make_read(blob, at, at + 16 * KiB, requester, priority, kNoTokenDrive);
    at += 16 * KiB;
    by_id[read.id] = {requester, priority};
    read_request_start(read);
  }
  std::vector<std::pair<int, int>> sorted;
  for (const RangeRequest& part : Downloader::range_requests) {
    auto [requester, priority] = by_id.at(static_cast<uint32_t>(part.read_request_id));
    sorted.emplace_back(static_cast<int>(requester), priority);
  }
  EXPECT_EQ(sorted, (std::vector<std::pair<int, int>>{{0, 4}, {0, 3}, {1, 2}, {3, 2}, {4, 1}, {68, 3}}));
  EXPECT_EQ(std::string(RequesterToString(static_cast<Requester>(68))), "UNKNOWN_REQUESTER");
  for (const ReadRequest& read : Downloader::read_requests) EXPECT_EQ(read.status, RequestStatus::QUEUED);
}

}  // namespace

namespace {

// ---- Joining running downloads -------------------------------------------------------

// A held blob download [0, 8 MiB) of blob A; each case is a second read
// that joins it or starts its own download.
TEST_F(DownloaderTest, JoinsOnlyACoveringDownloadOfTheSameBlobThatIsNotSlower) {
  struct Case {
    const char* what;
    Priority running_priority;  // of the held download's read
    bool other_blob;
    uint64_t min, max;  // of the second read
    bool joins;
  };
  const Case cases[] = {
      {"covered, same blob", 3, false, 64 * KiB, 128 * KiB, true},
      {"another blob", 3, true, 64 * KiB, 128 * KiB, false},
      {"not covered", 3, false, 8 * MiB - 16 * KiB, 8 * MiB + 16 * KiB, false},
      {"covered but expected later than a new download", 3, false, 8 * MiB - 64 * KiB, 8 * MiB, false},
      {"a download of priority 1", 1, false, 64 * KiB, 128 * KiB, false},
  };
  hold_downloads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlobId blob = seed_blob(16 * MiB);
    BlobId other = seed_blob(16 * MiB);
    ReadRequest running = make_read(blob, 0, 16 * KiB, c.running_priority == 1 ? Requester::HASHER : Requester::MOUNT,
                                    c.running_priority);
    running.chunk_size = 8 * MiB;
    read_request_start(running);
    const ResourceRequest* held = download_of(running.id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->range_max, 8 * MiB);
    int32_t held_id = held->id;

    ReadRequest second = make_read(c.other_blob ? other : blob, c.min, c.max);
    read_request_start(second);
    const RangeRequest* part = part_of(second.id);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->status, RequestStatus::ACTIVE);
    EXPECT_EQ(part->resource_request_id == held_id, c.joins);
    EXPECT_EQ(Downloader::resource_requests.size(), c.joins ? 1u : 2u);
    if (c.joins) {
      EXPECT_EQ(statuses_of(second.id), std::vector<RequestStatus>{RequestStatus::ACTIVE});
    }

    // Next case from scratch.
    Downloader::abort(static_cast<int>(running.id));
    Downloader::abort(static_cast<int>(second.id));
    {
      std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
      for (Box<ResourceRequest>& box : Downloader::resource_requests) Http2::abort(ThreadSafeEntityId(box->http_request_id));
    }
    ASSERT_TRUE(pump_main_loop_until([] { return Downloader::resource_requests.empty(); }));
  }
}

// A joined part's deadline is pushed to the download's expiry; a passed
// deadline then aborts the download, and every part attached to it ends
// ERR_TIMED_OUT.
TEST_F(DownloaderTest, PassedDeadlineAbortsTheRunningDownload) {
  g_http_config.download_active_expiry_ms = 300;
  hold_downloads();
  BlobId blob = seed_blob(MiB);
  ReadRequest read = make_read(blob, 0, 64 * KiB);
  read.deadline = downloader_now_ms() + 100;
  int64_t before = downloader_now_ms();
  read_request_start(read);
  const RangeRequest* part = part_of(read.id);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->status, RequestStatus::ACTIVE);
  EXPECT_GE(part->deadline, before + 300);
  Downloader::init();
  EXPECT_EQ(wait_final(read.id), RequestStatus::ERR_TIMED_OUT);
  EXPECT_EQ(statuses_of(read.id), (std::vector<RequestStatus>{RequestStatus::ACTIVE, RequestStatus::ERR_TIMED_OUT}));
}

// A part past its deadline without a download: the reads someone waits on
// (mount, hasher, uploader) end ERR_TIMED_OUT also while the drive is
// online; pin reads and read-ahead wait on for a slot; with the drive
// offline every one ends.
TEST_F(DownloaderTest, PassedDeadlineWithoutDownloadEndsWaitedForReads) {
  connect_drive();
  BlobId blob = seed_blob(MiB);
  // No slot for anyone: the parts wait QUEUED.
  feed_sample(MiB, 0.01, 429);
  struct Case {
    Requester requester;
    Priority priority;
    uint32_t drive;
    RequestStatus expected;
  };
  const Case cases[] = {
      {Requester::MOUNT, 3, kDrive, RequestStatus::ERR_TIMED_OUT},
      {Requester::HASHER, 1, kDrive, RequestStatus::ERR_TIMED_OUT},
      {Requester::UPLOADER, 1, kDrive, RequestStatus::ERR_TIMED_OUT},
      {Requester::PINNING, 2, kDrive, RequestStatus::QUEUED},
      {Requester::PREFETCHER, 2, kDrive, RequestStatus::QUEUED},
      {Requester::MOUNT, 3, kNoTokenDrive, RequestStatus::ERR_DRIVE_CONN_OFFLINE},
      {Requester::PINNING, 2, kNoTokenDrive, RequestStatus::ERR_DRIVE_CONN_OFFLINE},
  };
  uint64_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(RequesterToString(c.requester)) + " on drive " + std::to_string(c.drive));
    ReadRequest read = make_read(blob, at, at + 16 * KiB, c.requester, c.priority, c.drive);
    at += 16 * KiB;
    read.deadline = downloader_now_ms() - 1;
    read_request_start(read);
    EXPECT_EQ(last_status(read.id), c.expected);
  }
  EXPECT_TRUE(Downloader::resource_requests.empty());
}

// ---- Slots and preemption -----------------------------------------------------------------

// Four slots (the least the statistics allow), all held by downloads of
// priority 2 and 3. A priority-3 read takes the slot of a priority-2
// download of another blob before one of its own blob; it never takes one
// of equal or higher priority.
TEST_F(DownloaderTest, PreemptsALessUrgentDownloadOfAnotherBlobFirst) {
  g_http_config.max_concurrent_downloads = 4;
  g_http_config.aimd_initial_downloads = 4;
  Stats::init();
  ASSERT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 4);
  hold_downloads();
  BlobId a = seed_blob(MiB), b = seed_blob(MiB), c = seed_blob(MiB), d = seed_blob(MiB);
  ReadRequest same_blob = make_read(a, 0, 16 * KiB, Requester::PREFETCHER, 2);
  ReadRequest other_blob = make_read(b, 0, 16 * KiB, Requester::PREFETCHER, 2);
  ReadRequest urgent_c = make_read(c, 0, 16 * KiB, Requester::MOUNT, 3);
  ReadRequest urgent_d = make_read(d, 0, 16 * KiB, Requester::MOUNT, 3);
  for (ReadRequest* read : {&same_blob, &other_blob, &urgent_c, &urgent_d}) {
    read->chunk_size = 16 * KiB;
    read_request_start(*read);
    ASSERT_EQ(last_status(read->id), RequestStatus::ACTIVE);
  }
  EXPECT_EQ(g_active_downloads.load(), 4);
  int32_t same_blob_download = part_of(same_blob.id)->resource_request_id;
  int32_t other_blob_download = part_of(other_blob.id)->resource_request_id;

  // A priority-3 read of blob a, beyond what runs.
  ReadRequest mine = make_read(a, 512 * KiB, 528 * KiB, Requester::MOUNT, 3);
  read_request_start(mine);
  EXPECT_EQ(last_status(mine.id), RequestStatus::ACTIVE);
  {
    std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
    EXPECT_EQ(g_aborted_ids, std::set<int32_t>{other_blob_download});
  }
  EXPECT_EQ(part_of(other_blob.id)->status, RequestStatus::QUEUED);
  EXPECT_EQ(part_of(same_blob.id)->status, RequestStatus::ACTIVE);

  // Then the download of its own blob.
  ReadRequest next = make_read(b, 512 * KiB, 528 * KiB, Requester::MOUNT, 3);
  read_request_start(next);
  EXPECT_EQ(last_status(next.id), RequestStatus::ACTIVE);
  {
    std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
    EXPECT_EQ(g_aborted_ids, (std::set<int32_t>{other_blob_download, same_blob_download}));
  }

  // Only downloads of priority 3 run now: another priority-3 read waits,
  // and so do the two withdrawn priority-2 parts.
  ReadRequest waits = make_read(d, 512 * KiB, 528 * KiB, Requester::MOUNT, 3);
  read_request_start(waits);
  EXPECT_EQ(last_status(waits.id), RequestStatus::QUEUED);
  EXPECT_EQ(last_status(same_blob.id), RequestStatus::QUEUED);
  EXPECT_EQ(g_active_downloads.load(), 4);
}

// Inside the downloads pool's HTTP 429 pause no download starts.
TEST_F(DownloaderTest, RateLimitedPoolStartsNothing) {
  BlobId blob = seed_blob(MiB);
  feed_sample(MiB, 0.01, 429);
  ReadRequest read = make_read(blob, 0, 16 * KiB);
  read_request_start(read);
  EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::QUEUED});
  EXPECT_EQ(g_active_downloads.load(), 0);
  EXPECT_TRUE(Downloader::resource_requests.empty());
}

// More than ten user parts pause the pin downloads: at most fifteen are
// aborted per pass, and their parts wait ten seconds before they start.
TEST_F(DownloaderTest, UserPartsPausePinningDownloads) {
  g_http_config.max_concurrent_downloads = 40;
  g_http_config.aimd_initial_downloads = 40;
  Stats::init();
  hold_downloads();
  std::vector<ReadRequest> pins;
  for (int i = 0; i < 17; ++i) {
    pins.push_back(make_read(seed_blob(64 * KiB), 0, 64 * KiB, Requester::PINNING, 2));
    read_request_start(pins.back());
    ASSERT_EQ(last_status(pins.back().id), RequestStatus::ACTIVE);
  }
  // Ten user parts (waiting for a token) change nothing.
  BlobId blob = seed_blob(MiB);
  std::vector<ReadRequest> users;
  for (int i = 0; i < 10; ++i) {
    users.push_back(make_read(blob, i * 16 * KiB, (i + 1) * 16 * KiB, Requester::MOUNT, 3, kNoTokenDrive));
    read_request_start(users.back());
  }
  EXPECT_TRUE(g_aborted_ids.empty());

  int64_t now = downloader_now_ms();
  users.push_back(make_read(blob, 10 * 16 * KiB, 11 * 16 * KiB, Requester::MOUNT, 3, kNoTokenDrive));
  read_request_start(users.back());
  size_t waiting = 0;
  for (const ReadRequest& pin : pins) {
    const RangeRequest* part = part_of(pin.id);
    if (part->status != RequestStatus::QUEUED) continue;
    ++waiting;
    EXPECT_GE(part->not_before, now + PINNING_RETRY_DELAY_MS);
  }
  EXPECT_EQ(waiting, 15u);
  EXPECT_EQ(g_aborted_ids.size(), 15u);

  // Once the user parts are gone, the paused parts wait out their ten seconds.
  for (const ReadRequest& user : users) Downloader::abort(static_cast<int>(user.id));
  clock_offset_ms = PINNING_RETRY_DELAY_MS - 1000;
  downloader_tick();
  EXPECT_EQ(std::count_if(pins.begin(), pins.end(),
                          [&](const ReadRequest& pin) { return part_of(pin.id)->status == RequestStatus::QUEUED; }),
            15);
  clock_offset_ms = PINNING_RETRY_DELAY_MS + 1000;
  downloader_tick();
  for (const ReadRequest& pin : pins) EXPECT_EQ(part_of(pin.id)->status, RequestStatus::ACTIVE);
}

}  // namespace

namespace {

// ---- Built-in blobs --------------------------------------------------------------------

TEST_F(DownloaderTest, BuiltInBlobIsServedWithoutTheNetwork) {
  ASSERT_TRUE(kBuiltInDefined);
  ReadRequest read = make_read(kBuiltIn, 0, kBuiltInSize);
  read_request_start(read);
  EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::SUCCESS});
  EXPECT_TRUE(read_back(kBuiltIn, 0, kBuiltInSize) == built_in_content());
  EXPECT_TRUE(server->requests().requests().empty());
  EXPECT_EQ(g_active_downloads.load(), 0);

  // A part reaching beyond the built-in bytes (the cache file says the
  // blob is longer) fails with ERR.
  ReadRequest beyond = make_read(kBuiltIn, 0, 48 * KiB);
  Downloader::read_requests.push_back(beyond);
  RangeRequest part{};
  part.status = RequestStatus::QUEUED;
  part.read_request_id = static_cast<int32_t>(beyond.id);
  part.resource_request_id = -1;
  part.drive_number = kDrive;
  part.blob_id = kBuiltIn;
  part.range_min = 32 * KiB;
  part.range_max = 48 * KiB;
  Downloader::range_requests.push_back(part);
  downloader_tick();
  EXPECT_EQ(statuses_of(beyond.id), std::vector<RequestStatus>{RequestStatus::ERR});
  EXPECT_EQ(g_active_downloads.load(), 0);
}

// ---- Drafts -------------------------------------------------------------------------------

// Nobody else has the bytes of this machine's own draft.
TEST_F(DownloaderTest, OwnDraftFailsAtTheFirstPass) {
  BlobId own = BlobId::create(global::machine_id, next_tag++);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, own, BLOB_NONE, CacheFileRef(), MiB, &ref), FileIOResult::SUCCESS);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  ReadRequest read = make_read(own, 0, 64 * KiB);
  read_request_start(read);
  EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::ERR_PEER});
}

// Another machine's draft: what the transfer set says decides the part.
TEST_F(DownloaderTest, PeerDraftPartsFollowTheTransferSet) {
  std::string bytes;
  struct Case {
    const char* what;
    bool in_transfers;
    BlobTransferState::Status status;
    uint64_t offset;
    RequestStatus expected;
  };
  const Case cases[] = {
      {"unknown to the transfer set", false, BlobTransferState::SYNCED, 0, RequestStatus::ERR_PEER},
      {"finished", true, BlobTransferState::FINISHED, 0, RequestStatus::ERR_PEER},
      {"offline", true, BlobTransferState::SYNCED, 0, RequestStatus::ERR_DRIVE_CONN_OFFLINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlobId draft = peer_draft(MiB, ChunkState::UPLOADING, &bytes);
    if (!c.in_transfers) global::transfers.erase(draft);
    if (c.in_transfers) global::transfers.at(draft)->status = c.status;
    ReadRequest read = make_read(draft, c.offset, c.offset + 64 * KiB);
    read_request_start(read);
    EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{c.expected});
  }
}

// A chunk only a peer can upload: a peer that never uploads it fails a
// mount read at its deadline (the server does not say whether the owner is
// still connected).
TEST_F(DownloaderTest, PeerWaitEndsAtTheDeadline) {
  connect_drive();
  std::string bytes;
  BlobId draft = peer_draft(MiB, ChunkState::UPLOADING, &bytes);
  ReadRequest waits = make_read(draft, 64 * KiB, 128 * KiB);
  waits.deadline = downloader_now_ms() + 1000;
  read_request_start(waits);
  downloader_tick();
  EXPECT_EQ(statuses_of(waits.id), std::vector<RequestStatus>{RequestStatus::PEER_UPLOAD_PENDING});
  clock_offset_ms += 1001;
  downloader_tick();
  EXPECT_EQ(statuses_of(waits.id),
            (std::vector<RequestStatus>{RequestStatus::PEER_UPLOAD_PENDING, RequestStatus::ERR_TIMED_OUT}));
}

// The peer is asked once for a chunk it has not uploaded; once the
// transfer set shows it uploaded, the chunk is fetched from the server.
TEST_F(DownloaderTest, PeerIsAskedOnceThenTheUploadedChunkIsFetched) {
  connect_drive();
  add_fault({{"route", "ws_peer_chunk_request"}, {"action", "delay"}, {"delay_ms", 0}, {"count", 100}});
  std::string bytes;
  BlobId draft = peer_draft(12 * MiB, ChunkState::UPLOADING, &bytes);
  DriveConnectionImpl::from(connection)->peers.insert(draft.hash);
  ReadRequest read = make_read(draft, 9 * MiB, 9 * MiB + 64 * KiB);
  read_request_start(read);
  downloader_tick();
  downloader_tick();
  EXPECT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::PEER_UPLOAD_PENDING});
  auto asked = [&] {
    auto pending = server->faults().pending();
    return pending.empty() ? 100 : 100 - pending[0].count;
  };
  EXPECT_TRUE(pump_main_loop_until([&] { return asked() >= 1; }));
  pump_main_loop_for(std::chrono::milliseconds(50));
  EXPECT_EQ(asked(), 1);

  // The peer's upload is done: TRANSFERS_CHANGE runs the pass that fetches it.
  Downloader::init();
  global::transfers.at(draft)->chunk_states[1] = ChunkState::UPLOAD_DONE;
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  EXPECT_EQ(part_of(read.id)->status, RequestStatus::ACTIVE);
  EXPECT_EQ(wait_final(read.id), RequestStatus::SUCCESS);
  EXPECT_EQ(statuses_of(read.id), (std::vector<RequestStatus>{RequestStatus::PEER_UPLOAD_PENDING,
                                                               RequestStatus::ACTIVE, RequestStatus::SUCCESS}));
  // The whole chunk [8 MiB, 12 MiB), by its chunk address.
  auto gets = storage_gets(1);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(gets[0].path.find("/chunk/4194304-"), std::string::npos) << gets[0].path;
  EXPECT_EQ(gets[0].body_bytes, static_cast<int64_t>(4 * MiB));
  EXPECT_TRUE(read_back(draft, 9 * MiB, 9 * MiB + 64 * KiB) == bytes.substr(9 * MiB, 64 * KiB));
  // The read ends once its own bytes are in; the rest of the chunk may still
  // be on its way into the cache file.
  EXPECT_TRUE(pump_main_loop_until([&] { return cached_completely(draft, 8 * MiB, 12 * MiB); }));
  EXPECT_TRUE(read_back(draft, 8 * MiB, 12 * MiB) == bytes.substr(8 * MiB));
  EXPECT_EQ(asked(), 1);
}

// The owner of a draft shrinks it while a part of its third chunk waits
// for a slot. Whether the transfer set already shows fewer chunks or only
// the cache file is shorter, the part fails and the process lives on.
TEST_F(DownloaderTest, DraftShrunkBelowAWaitingPartFailsIt) {
  for (bool transfer_shrunk : {false, true}) {
    SCOPED_TRACE(transfer_shrunk ? "transfer shows two chunks" : "only the file is shorter");
    std::string bytes;
    BlobId draft = peer_draft(20 * MiB, ChunkState::UPLOAD_DONE, &bytes);
    int32_t every_slot = Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY);
    g_active_downloads = every_slot;
    ReadRequest read = make_read(draft, 17 * MiB, 17 * MiB + 64 * KiB);
    read_request_start(read);
    ASSERT_EQ(statuses_of(read.id), std::vector<RequestStatus>{RequestStatus::QUEUED});

    // As blob sync follows the owner: through a read-only reference.
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, draft, &ref), FileIOResult::SUCCESS);
    ASSERT_FALSE(FileIO::is_mutable_ref(ref));
    CacheFileLock lock = FileIO::acquire(ref);
    ASSERT_EQ(FileIORemote::follow_size(lock, 10 * MiB), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    if (transfer_shrunk) global::transfers.at(draft)->chunk_states.size = 2;

    g_active_downloads = 0;
    downloader_tick();
    EXPECT_EQ(statuses_of(read.id), (std::vector<RequestStatus>{RequestStatus::QUEUED, RequestStatus::ERR_PEER}));
    EXPECT_TRUE(Downloader::resource_requests.empty());
    EXPECT_EQ(g_active_downloads.load(), 0);
  }
}

// A pin read of a whole 20 MiB draft: one part and one chunk download per
// 8 MiB chunk, each carrying the pin read's priority, so no pass cuts them
// short.
TEST_F(DownloaderTest, PinReadOfAPeerDraftFetchesEveryChunk) {
  std::string bytes;
  BlobId draft = peer_draft(20 * MiB, ChunkState::UPLOAD_DONE, &bytes);
  add_fault({{"route", "storage_get"}, {"action", "rate"}, {"bytes_per_sec", 40 * MiB}, {"count", -1}});
  ReadRequest read = make_read(draft, 0, 20 * MiB, Requester::PINNING, 2);
  read_request_start(read);
  ASSERT_EQ(Downloader::range_requests.size(), 3u);
  {
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    ASSERT_EQ(Downloader::resource_requests.size(), 3u);
    for (Box<ResourceRequest>& box : Downloader::resource_requests) {
      EXPECT_EQ(ResourceRequest::kind_of(box.get()), ResourceRequest::CHUNK);
      EXPECT_EQ(box->priority, 2);
      EXPECT_EQ(box->is_pinning, 1);
    }
  }
  Downloader::init();
  EXPECT_EQ(wait_final(read.id), RequestStatus::SUCCESS);
  EXPECT_TRUE(read_back(draft, 0, 20 * MiB) == bytes);
}

}  // namespace

namespace {

// ---- Sizing -----------------------------------------------------------------------------

TEST_F(DownloaderTest, AdaptiveSizeFollowsTheBestEstimate) {
  EXPECT_EQ(compute_adaptive_chunk_size(), 8 * MiB) << "no estimate";
  feed_sample(40000000, 0.5);
  EXPECT_EQ(compute_adaptive_chunk_size(), 19988480u);
  g_http_config.max_chunk_size = static_cast<int64_t>(4 * MiB);
  g_http_config.min_chunk_size = static_cast<int64_t>(4 * MiB);
  EXPECT_EQ(compute_adaptive_chunk_size(), 4 * MiB);
}

// Where a blob download for a 64 KiB part at 1 MiB of a 64 MiB blob ends.
TEST_F(DownloaderTest, BlobDownloadEndGrowsWithDoublingsAndStopsAtPresentBytes) {
  BlobId blob = seed_blob(64 * MiB);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(ref);
  auto end_for = [&](uint32_t chunk_size, uint8_t doublings) {
    ReadRequest read = make_read(blob, MiB, MiB + 64 * KiB);
    read.chunk_size = chunk_size;
    read.doublings = doublings;
    return blob_download_end(read, MiB, MiB + 64 * KiB, 64 * MiB, ref, lock);
  };
  EXPECT_EQ(end_for(0, 0), MiB + 8 * MiB);
  EXPECT_EQ(end_for(0, 2), MiB + 32 * MiB) << "8 MiB doubled twice";
  EXPECT_EQ(end_for(0, 9), MiB + 32 * MiB) << "at most max_chunk_size";
  EXPECT_EQ(end_for(100 * KiB, 9), MiB + 112 * KiB) << "the asked size, rounded up to pages";

  // Bytes present from 10 MiB on: the download stops where the gap ends.
  std::string page(16 * KiB, 'x');
  uint8_t state = 0;
  ASSERT_EQ(FileIO::write_page(lock, 10 * MiB, 10 * MiB + 16 * KiB, reinterpret_cast<const uint8_t*>(page.data()),
                               PAGE_WRITE_FETCHED, &state),
            FileIOResult::SUCCESS);
  EXPECT_EQ(end_for(0, 2), 10 * MiB);
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

// A read whose missing bytes begin inside a running download takes that
// piece from it and downloads only the rest: no byte is fetched twice, as
// when a reader's read-ahead and the prefetcher's next piece overlap.
TEST_F(DownloaderTest, BytesOnTheirWayAreNotFetchedAgain) {
  BlobId blob = seed_blob(32 * MiB);
  // A fast link as the estimates know it: waiting for a running download
  // beats starting a new one.
  feed_sample(400e6, 0.001);
  add_fault({{"route", "storage_get"}, {"action", "rate"}, {"bytes_per_sec", 16 * MiB}, {"count", -1}});
  ReadRequest first = make_read(blob, 0, 64 * KiB);
  read_request_start(first);
  const ResourceRequest* running = download_of(first.id);
  ASSERT_NE(running, nullptr);
  uint64_t ahead = running->range_max;
  ASSERT_GT(ahead, 4 * MiB);
  ASSERT_LT(ahead, 12 * MiB);

  ReadRequest second = make_read(blob, 4 * MiB, 12 * MiB, Requester::PREFETCHER);
  read_request_start(second);
  std::vector<std::pair<uint64_t, uint64_t>> parts;
  for (const RangeRequest& part : Downloader::range_requests) {
    if (part.read_request_id == static_cast<int32_t>(second.id)) parts.emplace_back(part.range_min, part.range_max);
  }
  EXPECT_EQ(parts, (std::vector<std::pair<uint64_t, uint64_t>>{{4 * MiB, ahead}, {ahead, 12 * MiB}}));

  Downloader::init();
  EXPECT_EQ(wait_final(first.id), RequestStatus::SUCCESS);
  EXPECT_EQ(wait_final(second.id), RequestStatus::SUCCESS);
  EXPECT_TRUE(read_back(blob, 0, 12 * MiB) == content(blob).substr(0, 12 * MiB));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first and last byte of each GET
  for (const auto& get : storage_gets(2)) {
    unsigned long long from = 0, to = 0;
    ASSERT_EQ(sscanf(get.range.c_str(), "bytes=%llu-%llu", &from, &to), 2) << get.range;
    ranges.emplace_back(from, to);
  }
  std::sort(ranges.begin(), ranges.end());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (std::pair<uint64_t, uint64_t>{0, ahead - 1}));
  EXPECT_EQ(ranges[1].first, ahead) << "the second download begins where the first ends";
}

// A new download's read-ahead stops at the next queued part of the same
// blob or at a running download of it, never before its own part's end.
TEST_F(DownloaderTest, ReadAheadStopsWhereAnotherPartOrDownloadBegins) {
  BlobId blob = seed_blob(64 * MiB);
  BlobId other = seed_blob(64 * MiB);
  hold_downloads();
  ReadRequest running = make_read(blob, 40 * MiB, 40 * MiB + 16 * KiB);
  running.chunk_size = 8 * MiB;
  read_request_start(running);
  ASSERT_NE(download_of(running.id), nullptr);  // [40 MiB, 48 MiB)

  auto queue = [&](const BlobId& of, uint64_t min, uint64_t max) {
    RangeRequest part{};
    part.status = RequestStatus::QUEUED;
    part.resource_request_id = -1;
    part.blob_id = of;
    part.range_min = min;
    part.range_max = max;
    Downloader::range_requests.push_back(part);
    return Downloader::range_requests.size() - 1;
  };
  size_t self = queue(blob, 0, 4 * MiB);
  queue(blob, 20 * MiB, 24 * MiB);
  queue(other, 6 * MiB, 8 * MiB);
  struct Case {
    const char* what;
    uint64_t range_max, end, expected;
  };
  const Case cases[] = {
      {"nothing in the way", 4 * MiB, 12 * MiB, 12 * MiB},
      {"a queued part of the blob", 4 * MiB, 32 * MiB, 20 * MiB},
      {"a running download of the blob", 24 * MiB, 60 * MiB, 40 * MiB},
      {"inside a running download", 44 * MiB, 50 * MiB, 44 * MiB},
      {"its own part is never cut", 4 * MiB, 4 * MiB, 4 * MiB},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ahead_end(self, blob, c.range_max, c.end), c.expected) << c.what;
  EXPECT_EQ(read_ahead_end(self, other, 4 * MiB, 12 * MiB), 6 * MiB) << "the other blob's own part";
}

// With both chunk sizes at 4 MiB (what the start command sets) no blob
// download is larger, also for pin reads cut into pieces.
TEST_F(DownloaderTest, FourMebibyteChunksBoundEveryDownload) {
  g_http_config.max_chunk_size = static_cast<int64_t>(4 * MiB);
  g_http_config.min_chunk_size = static_cast<int64_t>(4 * MiB);
  global::run_flags |= global::RUN_FLAG_MULTIPART_PIN;
  BlobId blob = seed_blob(12 * MiB);
  ReadRequest mount = make_read(blob, 0, 64 * KiB);
  mount.doublings = 4;
  read_request_start(mount);
  EXPECT_EQ(wait_final(mount.id), RequestStatus::SUCCESS);

  BlobId pinned = seed_blob(12 * MiB);
  ReadRequest pin = make_read(pinned, 0, 12 * MiB, Requester::PINNING, 2);
  read_request_start(pin);
  EXPECT_EQ(Downloader::range_requests.size(), 1u + 3u) << "three 4 MiB pieces";
  Downloader::init();
  EXPECT_EQ(wait_final(pin.id), RequestStatus::SUCCESS);
  EXPECT_TRUE(read_back(pinned, 0, 12 * MiB) == content(pinned));

  auto gets = storage_gets(4);
  ASSERT_EQ(gets.size(), 4u);
  for (const auto& get : gets) EXPECT_LE(get.body_bytes, static_cast<int64_t>(4 * MiB)) << get.range;
}

// A read without sizing hints, a 64 KiB part and no estimate: 32 MiB are
// downloaded, for a read-ahead that the next reads find present.
TEST_F(DownloaderTest, SequentialReadDownloadsAhead) {
  BlobId blob = seed_blob(64 * MiB);
  ReadRequest read = make_read(blob, 0, 64 * KiB);
  read.doublings = 2;
  read_request_start(read);
  const ResourceRequest* download = download_of(read.id);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->range_min, 0u);
  EXPECT_EQ(download->range_max, 32 * MiB);
  EXPECT_EQ(download->half_end, 16 * MiB);
  EXPECT_EQ(wait_final(read.id), RequestStatus::SUCCESS);
}

// ---- Bookkeeping ---------------------------------------------------------------------------

TEST_F(DownloaderTest, DownloaderUpdateOnlyAfterAQuietGap) {
  int updates = 0;
  int listener = EventEmitterBase::get(DOWNLOADER_UPDATE)
                     ->add_listener({}, [](ConstArray<unsigned char>, void* user) { ++*static_cast<int*>(user); },
                                    &updates);
  frozen_ms = downloader_clock_default();
  downloader_tick();
  EXPECT_EQ(updates, 1) << "the first pass after a long gap";
  downloader_tick();
  clock_offset_ms += Downloader::UPDATE_GAP_MS;
  downloader_tick();
  EXPECT_EQ(updates, 1) << "gaps of at most 250 ms";
  clock_offset_ms += Downloader::UPDATE_GAP_MS + 1;
  downloader_tick();
  EXPECT_EQ(updates, 2);
  EventEmitterBase::get(DOWNLOADER_UPDATE)->remove_listener(listener);
}

TEST_F(DownloaderTest, CleanUpForgetsFinalRequests) {
  Downloader::cleanup_period_ms = 100;
  BlobId blob = seed_blob(MiB);
  ReadRequest done = make_read(blob, 0, 16 * KiB);
  // (Of another blob: a part joins a download of its blob whatever its drive.)
  ReadRequest waiting = make_read(seed_blob(MiB), 16 * KiB, 32 * KiB, Requester::MOUNT, 3, kNoTokenDrive);
  read_request_start(done);
  read_request_start(waiting);
  EXPECT_EQ(wait_final(done.id), RequestStatus::SUCCESS);
  Downloader::init();
  ASSERT_TRUE(pump_main_loop_until([&] { return Downloader::read_requests.size() == 1; }));
  EXPECT_EQ(Downloader::read_requests[0].id, waiting.id);
  ASSERT_EQ(Downloader::range_requests.size(), 1u);
  EXPECT_EQ(Downloader::range_requests[0].read_request_id, static_cast<int32_t>(waiting.id));
  EXPECT_EQ(statuses_of(done.id).size(), 2u) << "nothing announced by the clean-up";
}

// The trackers of one open file are dropped from the downloads that have
// not ended; other keys, and ended downloads, keep theirs.
TEST_F(DownloaderTest, ReadAheadCancelDropsOnlyThatKeysTrackers) {
  auto listed = [&](uint64_t key_a, uint64_t key_b, RequestStatus status) {
    Allocator allocator;
    ResourceRequestBuilder builder(&allocator);
    builder.request->id = Downloader::get_next_resource_request_id();
    builder.request->status = status;
    builder.request->file_size = MiB;
    builder.init_blob_request(str("http://unused"), 0, MiB);
    builder.add_tracker({key_a, 1, 1.0f});
    builder.add_tracker({key_b, 2, 1.0f});
    builder.add_tracker({key_a, 3, 1.0f});
    return store_resource_request(builder.finish())->id;
  };
  int32_t running = listed(5, 9, RequestStatus::ACTIVE);
  int32_t ended = listed(5, 9, RequestStatus::SUCCESS);
  Downloader::init();
  ReadAheadCancelEmitter::dispatch_event_async(5);
  pump_main_loop_for(std::chrono::milliseconds(20));
  std::unique_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
  ConstArray<ResourceRequest::ReadAheadTracker> kept = find_resource_request(running)->trackers.get();
  ASSERT_EQ(kept.size, 1u);
  EXPECT_EQ(kept[0].key, 9u);
  EXPECT_EQ(kept[0].page, 2);
  EXPECT_EQ(find_resource_request(ended)->trackers.size, 3u);
  Downloader::resource_requests.clear();
}

}  // namespace
