// Resource requests: the record and its builder, and downloads run through
// queue against the loopback test server into real cache files, with the
// completion coming back through the main loop.
//
// Outcomes are read where the downloader reads them: from the parts
// (RangeRequest) attached to a download, which the pass run by the
// completion settles before the record is removed.
#include "vemrafs/network/resource_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "abstract/types/blob_draft.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/http_config.h"
#include "common/io_context.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "test_server.h"
#include "vemrafs/network/loopback_storage.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"

namespace {

constexpr uint64_t ResourceRequestMiB = 1024 * 1024;
constexpr const char kResourceRequestDrive[] = "team/drive";

std::string resource_request_content_of(uint64_t size, uint8_t seed) {
  std::string content(size, '\0');
  for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + seed) >> 7);
  return content;
}

Hash machine() {
  Hash id{};
  id.bytes[0] = 0x42;
  return id;
}

// ---- The record and its builder ---------------------------------------------------

TEST(ResourceRequestBuilder, BlobUrlRangeAndEmptyToken) {
  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  BlobId blob = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, 3 * ResourceRequestMiB, machine());
  builder.request->blob_id = blob;
  builder.request->file_size = 3 * ResourceRequestMiB;
  builder.init_blob_request(str("http://host/team/drive"), 16384, 2 * ResourceRequestMiB);
  ResourceRequest* record = builder.finish();

  EXPECT_EQ(ResourceRequest::kind_of(record), ResourceRequest::BLOB);
  EXPECT_EQ(record->range_min, 16384u);
  EXPECT_EQ(record->range_current, 16384u);
  EXPECT_EQ(record->range_max, 2 * ResourceRequestMiB);
  EXPECT_GT(record->time_started, 0);
  ConstArray<char> blob_text = BlobId::to_string(&allocator, blob);
  EXPECT_EQ(std::string(record->url.get().data, record->url.size),
            "http://host/team/drive/blob/" + std::string(blob_text.data, blob_text.size) + ".data");
  EXPECT_EQ(record->token.size, 0u);
  EXPECT_EQ(record->token.data.offset, 0);
  EXPECT_GE(ResourceRequest::size_of(record), ResourceRequest::FIXED_SIZE + record->url.size);
}

TEST(ResourceRequestBuilder, ChunkOfADraftCoversItsRangeAndNamesItsLength) {
  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  Hash16 chunk_id;
  for (uint8_t i = 0; i < 16; ++i) chunk_id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  builder.request->blob_id = BlobId::create(machine(), 9);
  builder.request->file_size = 26 * ResourceRequestMiB;
  // Chunk 3 of a 26 MiB draft is its last 2 MiB.
  builder.init_chunk_request(str("http://host/team/drive"), 3, static_cast<int>(2 * ResourceRequestMiB), chunk_id);
  ResourceRequest* record = builder.finish();
  EXPECT_EQ(ResourceRequest::kind_of(record), ResourceRequest::CHUNK);
  EXPECT_EQ(record->range_min, 24 * ResourceRequestMiB);
  EXPECT_EQ(record->range_max, 26 * ResourceRequestMiB);
  EXPECT_EQ(std::string(record->url.get().data, record->url.size),
            "http://host/team/drive/chunk/2097152-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.data");
}

TEST(ResourceRequestBuilder, TrackersAreOrderedAndReplaced) {
  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  builder.request->file_size = ResourceRequestMiB;
  builder.init_blob_request(str("http://host/d"), 0, ResourceRequestMiB);
  builder.add_tracker({7, 3, 1.0f});
  builder.add_tracker({2, 9, 1.0f});
  builder.add_tracker({7, 1, 1.0f});
  builder.add_tracker({7, 3, 0.5f});  // replaces the equal (key, page)
  ResourceRequest* record = builder.finish();
  ConstArray<ResourceRequest::ReadAheadTracker> trackers = record->trackers.get();
  ASSERT_EQ(trackers.size, 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(trackers.data) % 8, 0u);
  EXPECT_EQ(trackers[0].key, 2u);
  EXPECT_EQ(trackers[1].key, 7u);
  EXPECT_EQ(trackers[1].page, 1);
  EXPECT_EQ(trackers[2].page, 3);
  EXPECT_EQ(trackers[2].weight, 0.5f);

  // A heap copy keeps every variable part reachable.
  Box<ResourceRequest> copy = Box<ResourceRequest>::create(record);
  EXPECT_EQ(copy->trackers.get()[2].page, 3);
  EXPECT_EQ(std::string(copy->url.get().data, copy->url.size), std::string(record->url.get().data, record->url.size));
}

// ---- Downloads through the loopback server ------------------------------------------

class ResourceRequestDownloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cache_root = new ScratchDirectory;
    OSPath root(cache_root->path().size(), cache_root->path().c_str());
    ASSERT_TRUE(FileIO::init(root, root, machine()));
    ASSERT_TRUE(FileStream::init_all());
    ASSERT_TRUE(Http2::init());
    global::user_agent = "vemrafs-test";
    // One answer per download: the server's record then lists exactly the
    // requests each case made.
    saved_max_retries = g_http_config.max_retries;
    g_http_config.max_retries = 0;
  }
  static void TearDownTestSuite() {
    g_http_config.max_retries = saved_max_retries;
    Http2::destroy();
    FileStream::destroy_all();
    FileIO::shutdown();
    delete cache_root;
    cache_root = nullptr;
  }

  void SetUp() override {
    std::string root = scratch.file("root");
    test_server::TestServerOptions options;
    options.root = root;
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    token = server->issue_drive_token("alice@example.com", kResourceRequestDrive, nullptr);
    remote = server->origin() + "/" + kResourceRequestDrive;
    Downloader::range_requests.clear();
    g_active_downloads = 0;
  }

  void TearDown() override {
    // Every download ends (stalled ones are aborted) before the server goes.
    {
      std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
      for (Box<ResourceRequest>& box : Downloader::resource_requests) {
        if (box->http_request_id != 0) Http2::abort(ThreadSafeEntityId(box->http_request_id));
      }
    }
    EXPECT_TRUE(pump_main_loop_until([] { return Downloader::resource_requests.empty(); }));
    server->stop();
    Downloader::range_requests.clear();
    for (CacheFileRef& ref : files) FileIO::unref(&ref, FileIO::NO_LOCK);
    files.clear();
    std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
    g_aborted_ids.clear();
  }

  // A committed blob of the drive on the server, with its (empty) cache file.
  BlobId seed_blob(const std::string& content, uint8_t tag) {
    Hash hash{};
    hash.bytes[0] = tag;
    BlobId id = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, content.size(), hash);
    loopback_storage::put_blob(server.get(), kResourceRequestDrive, id, content);
    return id;
  }

  // A chunk of the drive on the server; its MD5 id.
  Hash16 seed_chunk(const std::string& content) { return loopback_storage::put_chunk(server.get(), kResourceRequestDrive, content); }


  CacheFileRef& cache_file_of(const BlobId& blob) {
    files.emplace_back();
    EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &files.back()), FileIOResult::SUCCESS);
    return files.back();
  }

  // A listed blob request over [min, max) of the blob, with a slot taken.
  ResourceRequest* blob_request(const BlobId& blob, uint64_t file_size, uint64_t min, uint64_t max) {
    Allocator allocator;
    ResourceRequestBuilder builder(&allocator);
    builder.request->id = Downloader::get_next_resource_request_id();
    builder.request->status = RequestStatus::ACTIVE;
    builder.request->priority = 3;
    builder.request->drive_num = 7;
    builder.request->blob_id = blob;
    builder.request->file_size = file_size;
    builder.init_blob_request(str(remote), min, max);
    EXPECT_TRUE(try_acquire_download_slot());
    return store_resource_request(builder.finish());
  }

  // An ACTIVE part of a read request attached to the download.
  RangeRequest& attach(const ResourceRequest* download, uint64_t min, uint64_t max, bool pinning = false) {
    RangeRequest part{};
    part.status = RequestStatus::ACTIVE;
    part.read_request_id = static_cast<int32_t>(Downloader::range_requests.size() + 1);
    part.resource_request_id = download->id;
    part.blob_id = download->blob_id;
    part.range_min = min;
    part.range_max = max;
    part.is_pinning = pinning;
    Downloader::range_requests.push_back(part);
    return Downloader::range_requests.back();
  }

  bool finished(int32_t id) {
    return pump_main_loop_until([id] {
      std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
      return find_resource_request(id) == nullptr;
    });
  }

  std::string read_back(const BlobId& blob, uint64_t from, uint64_t to) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, blob, &ref), FileIOResult::SUCCESS);
    std::string bytes(to - from, '\0');
    uint64_t got = 0;
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::read(lock, from, to, reinterpret_cast<uint8_t*>(bytes.data()), &got), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    bytes.resize(got);
    return bytes;
  }

  void add_fault(const nlohmann::json& json) { loopback_storage::add_fault(server.get(), json); }

  // The storage downloads the server answered, in order. The server records
  // a request once it has sent the answer, which the client may have read
  // already: wait a little for the first.
  std::vector<test_server::RecordedRequest> storage_gets() {
    std::vector<test_server::RecordedRequest> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      out.clear();
      for (auto& r : server->requests().requests()) {
        if (r.route == "storage_get") out.push_back(r);
      }
      if (!out.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  static ScratchDirectory* cache_root;
  static int32_t saved_max_retries;
  ScratchDirectory scratch;
  std::unique_ptr<test_server::TestServer> server;
  std::string token;
  std::string remote;
  std::vector<CacheFileRef> files;
};

ScratchDirectory* ResourceRequestDownloads::cache_root = nullptr;
int32_t ResourceRequestDownloads::saved_max_retries = 0;

// A whole blob is fetched without a range and only 200 is accepted; any
// smaller range is asked for and only 206 is accepted.
TEST_F(ResourceRequestDownloads, RangeAndAcceptedStatusFollowTheExtent) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t max;          // of [0, max)
    bool server_sends_200;  // the server ignores the range
    const char* range;      // the Range header the server saw
    int status;             // its answer
    RequestStatus part;     // what the attached part takes
  };
  const Case cases[] = {
      {"whole blob", 3 * ResourceRequestMiB, 3 * ResourceRequestMiB, false, "", 200, RequestStatus::SUCCESS},
      // (Downloads end on a page or at the end of the file: this blob's
      // last byte is alone on its page.)
      {"all but the last byte", 3 * ResourceRequestMiB + 1, 3 * ResourceRequestMiB, false, "bytes=0-3145727", 206, RequestStatus::SUCCESS},
      {"a range answered whole", 3 * ResourceRequestMiB, ResourceRequestMiB, true, "bytes=0-1048575", 200, RequestStatus::ERR_HTTP_NETWORK_FAILED},
  };
  uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server->requests().clear();
    std::string content = resource_request_content_of(c.size, tag);
    BlobId blob = seed_blob(content, tag++);
    if (c.server_sends_200) add_fault({{"route", "storage_get"}, {"action", "status"}, {"status", 200}, {"body", "whole"}});
    // The request stays alive until the test has looked at it.
    add_fault({{"route", "blob"}, {"action", "delay"}, {"delay_ms", 200}});
    ResourceRequest* download = blob_request(blob, c.size, 0, c.max);
    attach(download, 0, c.max);
    int32_t id = download->id;
    ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), download, str(token)));

    // What the HTTP layer was asked for.
    Http2Request* http = Http2::fetch_and_ref(ThreadSafeEntityId(download->http_request_id));
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(http->params->accepted_statuses.size, 1u);
    EXPECT_EQ(http->params->accepted_statuses[0], c.max == c.size ? 200 : 206);
    EXPECT_EQ(http->params->range_min, c.max == c.size ? -1 : 0);
    EXPECT_TRUE(http->params->use_signed_url_cache);
    EXPECT_EQ(std::string(find_header(http->params->headers, str("User-Agent")).data), "vemrafs-test");
    Http2::unref(ThreadSafeEntityId(download->http_request_id));

    ASSERT_TRUE(finished(id));
    EXPECT_EQ(Downloader::range_requests.back().status, c.part);
    Downloader::range_requests.clear();
    auto gets = storage_gets();
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, c.range);
    EXPECT_EQ(gets[0].status, c.status);
    if (c.part == RequestStatus::SUCCESS) {
      EXPECT_TRUE(read_back(blob, 0, c.max) == content.substr(0, c.max));
    }
    EXPECT_EQ(g_active_downloads.load(), 0);
  }
}

// The bearer token reaches the server (which refuses downloads without
// one) while no copy of the record holds it.
TEST_F(ResourceRequestDownloads, TokenTravelsBesideTheRecord) {
  std::string content = resource_request_content_of(ResourceRequestMiB, 9);
  BlobId blob = seed_blob(content, 9);
  ResourceRequest* download = blob_request(blob, ResourceRequestMiB, 0, 512 * 1024);
  attach(download, 0, 512 * 1024);
  int32_t id = download->id;
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), download, str(token)));
  {
    std::shared_lock<std::shared_mutex> lock(Downloader::lock_resource_requests);
    for (Box<ResourceRequest>& box : Downloader::resource_requests) {
      std::string bytes(reinterpret_cast<const char*>(box.get()), ResourceRequest::size_of(box.get()));
      EXPECT_EQ(bytes.find(token), std::string::npos);
      EXPECT_EQ(box->token.size, 0u);
    }
  }
  ASSERT_TRUE(finished(id));
  EXPECT_EQ(Downloader::range_requests.back().status, RequestStatus::SUCCESS);
  EXPECT_TRUE(read_back(blob, 0, 512 * 1024) == content.substr(0, 512 * 1024));

  // The same download with a wrong token is refused at the server.
  std::string other = resource_request_content_of(ResourceRequestMiB, 10);
  BlobId refused = seed_blob(other, 10);
  ResourceRequest* unauthorised = blob_request(refused, ResourceRequestMiB, 0, 512 * 1024);
  attach(unauthorised, 0, 512 * 1024);
  id = unauthorised->id;
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(refused), false), unauthorised, str("not-a-token")));
  ASSERT_TRUE(finished(id));
  EXPECT_TRUE(request_status_is_error(Downloader::range_requests.back().status));
  // The server records a request once it has sent the answer, which the
  // client may have read already.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server->requests().requests().back().status != 401 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server->requests().requests().back().status, 401);
}

// Chunk 3 of another machine's 26 MiB draft: [24 MiB, 26 MiB), fetched
// from the chunk address without a range.
TEST_F(ResourceRequestDownloads, ChunkOfADraft) {
  std::string chunk = resource_request_content_of(2 * ResourceRequestMiB, 3);
  Hash16 chunk_id = seed_chunk(chunk);
  files.emplace_back();
  BlobId draft = BlobId::create(machine(), 31);
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, BLOB_NONE, CacheFileRef(), 26 * ResourceRequestMiB, &files.back()),
            FileIOResult::SUCCESS);

  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  builder.request->id = Downloader::get_next_resource_request_id();
  builder.request->status = RequestStatus::ACTIVE;
  builder.request->priority = 3;
  builder.request->blob_id = draft;
  builder.request->file_size = 26 * ResourceRequestMiB;
  builder.init_chunk_request(str(remote), 3, static_cast<int>(2 * ResourceRequestMiB), chunk_id);
  ASSERT_TRUE(try_acquire_download_slot());
  ResourceRequest* download = store_resource_request(builder.finish());
  attach(download, 24 * ResourceRequestMiB, 26 * ResourceRequestMiB);
  int32_t id = download->id;
  ASSERT_TRUE(queue(FileIO::create_ref(files.back(), true), download, str(token)));
  ASSERT_TRUE(finished(id));

  EXPECT_EQ(Downloader::range_requests.back().status, RequestStatus::SUCCESS);
  EXPECT_TRUE(read_back(draft, 24 * ResourceRequestMiB, 26 * ResourceRequestMiB) == chunk);
  ConstArray<char> hex = Hash16::to_string(&allocator, chunk_id);
  auto all = server->requests().requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].route, "chunk");
  EXPECT_EQ(all[0].path, "/team/drive/chunk/2097152-" + std::string(hex.data, hex.size) + ".data");
  EXPECT_EQ(all[0].range, "");
  EXPECT_EQ(all[1].range, "");
  EXPECT_EQ(all[1].status, 200);
  EXPECT_EQ(g_active_downloads.load(), 0);
}

TEST_F(ResourceRequestDownloads, MissingBlobEndsNotFound) {
  Hash hash{};
  hash.bytes[0] = 77;
  BlobId absent = BlobId::create(BlobId::STORAGE_CLASS_UNHASHED, ResourceRequestMiB, hash);
  ResourceRequest* download = blob_request(absent, ResourceRequestMiB, 0, ResourceRequestMiB / 2);
  attach(download, 0, ResourceRequestMiB / 2);
  int32_t id = download->id;
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(absent), false), download, str(token)));
  ASSERT_TRUE(finished(id));
  EXPECT_EQ(Downloader::range_requests.back().status, RequestStatus::ERR_HTTP_NOT_FOUND);
  EXPECT_EQ(g_active_downloads.load(), 0);
}

// An abort after 5 MiB of [0, 8 MiB): the slot comes back at once and only
// once, the attached parts go back to the queue from what is stored, and
// the record ends ERR_HTTP_ABORTED with range_current 5 MiB.
TEST_F(ResourceRequestDownloads, AbortAfterFiveMebibytes) {
  std::string content = resource_request_content_of(16 * ResourceRequestMiB, 5);
  BlobId blob = seed_blob(content, 5);
  add_fault({{"route", "storage_get"}, {"action", "stall"}, {"after_bytes", 5 * ResourceRequestMiB}, {"delay_ms", 60000}});
  ResourceRequest* download = blob_request(blob, 16 * ResourceRequestMiB, 0, 8 * ResourceRequestMiB);
  int32_t id = download->id;
  attach(download, 0, ResourceRequestMiB);
  attach(download, 4 * ResourceRequestMiB, 6 * ResourceRequestMiB);
  attach(download, 6 * ResourceRequestMiB, 8 * ResourceRequestMiB, /*pinning=*/true);
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), download, str(token)));

  // The passes follow the stream until the server stalls at 5 MiB.
  ASSERT_TRUE(pump_main_loop_until([&] {
    downloader_tick();
    return download->range_current == 5 * ResourceRequestMiB;
  }));
  EXPECT_EQ(Downloader::range_requests[0].status, RequestStatus::SUCCESS);
  EXPECT_EQ(g_active_downloads.load(), 1);

  int64_t before = downloader_now_ms();
  abort_resource_request(download);
  EXPECT_EQ(g_active_downloads.load(), 0);
  EXPECT_EQ(download->status, RequestStatus::ACTIVE);  // left for the completion
  const RangeRequest& middle = Downloader::range_requests[1];
  EXPECT_EQ(middle.status, RequestStatus::QUEUED);
  EXPECT_EQ(middle.resource_request_id, -1);
  EXPECT_EQ(middle.range_min, 5 * ResourceRequestMiB);
  EXPECT_EQ(middle.range_max, 6 * ResourceRequestMiB);
  EXPECT_EQ(middle.not_before, 0);
  const RangeRequest& pinning = Downloader::range_requests[2];
  EXPECT_EQ(pinning.status, RequestStatus::QUEUED);
  EXPECT_EQ(pinning.range_min, 6 * ResourceRequestMiB);
  EXPECT_GE(pinning.not_before, before + PINNING_RETRY_DELAY_MS);

  // Parts joined now take the outcome: stored up to 5 MiB, then aborted.
  attach(download, 0, 5 * ResourceRequestMiB);
  attach(download, 0, 5 * ResourceRequestMiB + 16384);
  ASSERT_TRUE(finished(id));
  EXPECT_EQ(Downloader::range_requests[3].status, RequestStatus::SUCCESS);
  EXPECT_EQ(Downloader::range_requests[4].status, RequestStatus::ERR_HTTP_ABORTED);
  EXPECT_EQ(g_active_downloads.load(), 0);
  std::lock_guard<std::mutex> lock(g_aborted_ids_mu);
  EXPECT_TRUE(g_aborted_ids.empty());
}

// Every slot comes back exactly once: by a completion, by a completion
// that finds its record already removed, and by the release of a stream
// whose HTTP request was never made.
TEST_F(ResourceRequestDownloads, EachSlotComesBackOnce) {
  std::string content = resource_request_content_of(2 * ResourceRequestMiB, 6);
  BlobId blob = seed_blob(content, 6);

  ResourceRequest* removed = blob_request(blob, 2 * ResourceRequestMiB, 0, ResourceRequestMiB);
  ResourceRequest* kept = blob_request(blob, 2 * ResourceRequestMiB, ResourceRequestMiB, 2 * ResourceRequestMiB);
  int32_t kept_id = kept->id;
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), removed, str(token)));
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), kept, str(token)));
  EXPECT_EQ(g_active_downloads.load(), 2);
  erase_resource_request(removed);
  ASSERT_TRUE(finished(kept_id));
  ASSERT_TRUE(pump_main_loop_until([] { return g_active_downloads.load() == 0; }));
  // Nothing later gives a slot back a second time (that would fail the
  // release's assertion).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (io_context_poll_one() != 0) {
  }
  EXPECT_EQ(g_active_downloads.load(), 0);
  EXPECT_TRUE(read_back(blob, ResourceRequestMiB, 2 * ResourceRequestMiB) == content.substr(ResourceRequestMiB));
}

// A persist signal posts a pass once the stream has stored the bytes, and
// at once when they are already stored or the stream is gone. No other
// pass runs here, so a part settled while its download still runs was
// settled by the signal.
TEST_F(ResourceRequestDownloads, PersistSignalPostsAPass) {
  std::string content = resource_request_content_of(8 * ResourceRequestMiB, 8);
  BlobId blob = seed_blob(content, 8);
  add_fault({{"route", "storage_get"}, {"action", "rate"}, {"bytes_per_sec", 2 * ResourceRequestMiB}});
  ResourceRequest* download = blob_request(blob, 8 * ResourceRequestMiB, 0, 8 * ResourceRequestMiB);
  int32_t id = download->id;
  attach(download, 0, ResourceRequestMiB);
  ASSERT_TRUE(queue(FileIO::create_ref(cache_file_of(blob), false), download, str(token)));
  arm_persist_signal(download, ResourceRequestMiB);
  ASSERT_TRUE(pump_main_loop_until([] { return Downloader::range_requests[0].status == RequestStatus::SUCCESS; }));
  EXPECT_EQ(download->status, RequestStatus::ACTIVE);
  EXPECT_GE(download->range_current, ResourceRequestMiB);
  EXPECT_LT(download->range_current, 8 * ResourceRequestMiB);

  // Already stored: the pass comes at once.
  Downloader::last_update_time = 0;
  arm_persist_signal(download, 16384);
  EXPECT_TRUE(pump_main_loop_until([] { return Downloader::last_update_time != 0; }));

  abort_resource_request(download);
  ASSERT_TRUE(finished(id));
  // The stream is gone.
  Allocator allocator;
  ResourceRequestBuilder builder(&allocator);
  builder.request->file_size = ResourceRequestMiB;
  builder.init_blob_request(str(remote), 0, ResourceRequestMiB);
  Downloader::last_update_time = 0;
  arm_persist_signal(builder.finish(), ResourceRequestMiB);
  EXPECT_TRUE(pump_main_loop_until([] { return Downloader::last_update_time != 0; }));
}

}  // namespace
