// The HTTP client moving bodies through file streams and cache files,
// against the loopback test server: pausing when the disk side falls
// behind and resuming when it catches up, retries only before any byte
// moved, aborting a stalled download, and the download and upload windows
// moving with real completions.
#include <atomic>
#include <deque>

#include "abstract/types/blob_id.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/stats.h"
#include "e2e/http2_e2e_fixture.h"

namespace {

using namespace http2_e2e;

// What a download stream reported when it ended; written by a stream
// worker, read by the test thread.
struct StreamEnd {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> persisted{0};
  std::atomic<int> state{0};
  std::atomic<int> status{0};
};

// Polls cond (running the main loop meanwhile) until it holds or the
// deadline passes; returns whether it holds.
template <typename Cond>
bool eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + CALLBACK_DEADLINE;
  while (!cond() && std::chrono::steady_clock::now() < deadline) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class Http2StreamsE2E : public Http2E2E {
 protected:
  static void SetUpTestSuite() {
    Http2E2E::SetUpTestSuite();
    cache_root = new ScratchDirectory;
    OSPath root(cache_root->path().size(), cache_root->path().c_str());
    ASSERT_TRUE(FileIO::init(root, root, machine()));
    ASSERT_TRUE(FileStream::init_all());
  }
  static void TearDownTestSuite() {
    Http2E2E::TearDownTestSuite();
    FileStream::destroy_all();
    FileIO::shutdown();
    delete cache_root;
    cache_root = nullptr;
  }

  void TearDown() override {
    for (CacheFileRef& ref : files) FileIO::unref(&ref, FileIO::NO_LOCK);
    Http2E2E::TearDown();
  }

  static Hash machine() {
    Hash id{};
    id.bytes[0] = 7;
    return id;
  }

  // A new draft cache file of size bytes, holding content when given.
  CacheFileRef& cache_file(uint64_t size, const std::string* content) {
    static uint64_t counter = 0;
    files.emplace_back();
    CacheFileRef& ref = files.back();
    EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(machine(), ++counter), BLOB_NONE,
                                     CacheFileRef(), size, &ref),
              FileIOResult::SUCCESS);
    if (content) {
      CacheFileLock lock = FileIO::acquire(ref);
      for (uint64_t at = 0; at < size; at += CACHE_PAGE_SIZE) {
        uint8_t state;
        EXPECT_EQ(FileIO::write_page(lock, at, std::min(size, at + CACHE_PAGE_SIZE),
                                     reinterpret_cast<const uint8_t*>(content->data()) + at, PAGE_WRITE_LOCAL, &state),
                  FileIOResult::SUCCESS);
      }
      FileIO::release(&lock);
    }
    return ref;
  }

  static std::string read_back(CacheFileRef& ref, uint64_t from, uint64_t to) {
    std::string bytes(to - from, '\0');
    uint64_t got = 0;
    CacheFileLock lock = FileIO::acquire(ref);
    FileIOResult result = FileIO::read(lock, from, to, reinterpret_cast<uint8_t*>(bytes.data()), &got);
    FileIO::release(&lock);
    EXPECT_EQ(result, FileIOResult::SUCCESS);
    bytes.resize(got);
    return bytes;
  }

  // Queues a GET of [from, to) of url into a download stream over the same
  // range of target. The HTTP layer owns the queue reference.
  ThreadSafeEntityId queue_download(CacheFileRef& target, uint64_t from, uint64_t to, const std::string& url,
                                    StreamEnd* end, uint32_t max_retries = 0) {
    FileStream* stream = FileStream::start_net_to_disk(
        FileIO::create_ref(target, true), from, to, [end](uint64_t persisted, Http2Request::State state, int status) {
          end->persisted = persisted;
          end->state = state;
          end->status = status;
          ++end->calls;
        });
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    Http2RequestBuilder builder = get(&arena, url, token);
    builder.set_range(static_cast<int64_t>(from), static_cast<int64_t>(to));
    builder.params->receive_file_stream = FileStream::get_file_stream_id(stream);
    builder.params->require_2xx = true;
    builder.params->max_retries = max_retries;
    builder.params->retry_base_ms = 20;
    builder.params->overload_base_ms = 20;
    return Http2::queue(builder.params);
  }

  // Downloads [0, size) of url into a fresh cache file and waits for the end.
  void download(const std::string& url, uint64_t size, StreamEnd* end, uint32_t max_retries = 0) {
    CacheFileRef& target = cache_file(size, nullptr);
    EXPECT_TRUE(queue_download(target, 0, size, url, end, max_retries));
    EXPECT_TRUE(eventually([&] { return end->calls.load() > 0; }));
  }

  // Presigns an upload of content as a chunk of team/drive; the builder gets
  // the storage URL and the signed headers.
  void presign(const std::string& content, Http2RequestBuilder* builder) {
    std::string name = std::to_string(content.size()) + "-" + test_server_e2e::md5_hex(content);
    std::string url = server->origin() + "/team/drive/chunk/" + name + ".data";
    Http2RequestBuilder post = get(&arena, url, token);
    post.params->method = Http2Request::POST;
    Outcome presigned = run(post.params);
    ASSERT_EQ(presigned.http_status, 200) << presigned.body;
    nlohmann::json answer = nlohmann::json::parse(presigned.body);
    builder->params->method = Http2Request::PUT;
    builder->params->url = arena.copy_string(view_of(answer["url"].get<std::string>()));
    for (const auto& [name_, value] : answer["headers"].items()) {
      builder->set_header(arena.copy_string(view_of(name_)), arena.copy_string(view_of(value.get<std::string>())));
    }
  }

  // Queues an upload of [0, content size) of source to a presigned chunk
  // URL; the caller owns the queue reference. Locking source's file before
  // the call holds the upload's disk side back.
  ThreadSafeEntityId queue_upload(CacheFileRef& source, const std::string& content, Completion* completion) {
    AllocatorFixed<8192> upload_arena;
    Http2RequestBuilder builder(&upload_arena);
    presign(content, &builder);
    FileStream* stream = FileStream::start_disk_to_net(FileIO::create_ref(source, false), 0, content.size());
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    builder.set_send_file_stream(FileStream::get_file_stream_id(stream));
    builder.set_range(0, static_cast<int64_t>(content.size()));
    builder.params->require_2xx = true;
    builder.params->callback = on_complete;
    builder.params->user_data = completion;
    return Http2::queue(builder.params);
  }

  static Http2Request::State state_of(Http2Request* request) {
    std::lock_guard<std::mutex> lock(request->mutex);
    return request->state;
  }

  static ConstArray<char> view_of(const std::string& text) { return {text.size(), text.data()}; }

  static ScratchDirectory* cache_root;
  std::deque<CacheFileRef> files;
};

ScratchDirectory* Http2StreamsE2E::cache_root = nullptr;

TEST_F(Http2StreamsE2E, DownloadPausesWhileTheDiskSideIsStuckAndResumesWhenItMoves) {
  constexpr uint64_t size = 8 * RING_BUFFER_SIZE;  // eight rings
  std::string content = content_of(size);
  std::string url = seed_blob(content);
  CacheFileRef& target = cache_file(size, nullptr);

  // Holding the file's lock keeps the stream's worker from writing pages,
  // so the ring fills and the transfer must wait instead of losing bytes.
  CacheFileLock held = FileIO::acquire(target);
  StreamEnd end;
  ThreadSafeEntityId id = queue_download(target, 0, size, url, &end);
  ASSERT_TRUE(id);
  Http2Request* request = Http2::fetch_and_ref(id);  // alive: it cannot finish while the lock is held
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(eventually([&] { return state_of(request) == Http2Request::RECEIVE_PAUSED; }));
  EXPECT_LE(request->bytes_received.load(), RING_BUFFER_SIZE);
  EXPECT_EQ(end.calls.load(), 0);
  FileIO::release(&held);

  ASSERT_TRUE(eventually([&] { return end.calls.load() > 0; }));
  EXPECT_EQ(end.state.load(), Http2Request::DONE);
  EXPECT_EQ(end.status.load(), 206);
  EXPECT_EQ(end.persisted.load(), size);
  EXPECT_EQ(request->bytes_received.load(), size);
  EXPECT_EQ(http2_internal::paused_count(), 0u);
  Http2::unref(id);
  EXPECT_EQ(read_back(target, 0, size), content);
}

TEST_F(Http2StreamsE2E, UploadPausesWhileTheDiskSideHasNoDataAndResumesWhenItHas) {
  constexpr uint64_t size = 300000;  // more than a ring, not a whole number of pages
  std::string content = content_of(size);
  CacheFileRef& source = cache_file(size, &content);

  CacheFileLock held = FileIO::acquire(source);  // the stream cannot read a page yet
  Completion completion;
  ThreadSafeEntityId id = queue_upload(source, content, &completion);
  ASSERT_TRUE(id);
  Http2Request* request = Http2::fetch_and_ref(id);
  ASSERT_NE(request, nullptr);
  EXPECT_TRUE(eventually([&] { return state_of(request) == Http2Request::SEND_PAUSED; }));
  EXPECT_EQ(request->bytes_sent.load(), 0u);
  FileIO::release(&held);

  ASSERT_TRUE(wait_for(completion));
  EXPECT_EQ(completion.state, Http2Request::DONE);
  EXPECT_EQ(request->http_status, 200);
  EXPECT_EQ(request->bytes_sent.load(), size);
  Http2::unref(id);
  Http2::unref(id);  // the queue reference

  // The server checked length and MD5 on the way in; the chunk reads back.
  std::string name = std::to_string(size) + "-" + test_server_e2e::md5_hex(content);
  Outcome stored = run(get(&arena, server->origin() + "/team/drive/chunk/" + name + ".data", token).params);
  EXPECT_EQ(stored.http_status, 200);
  EXPECT_EQ(stored.body, content);
}

TEST_F(Http2StreamsE2E, StreamedDownloadIsRetriedOnlyBeforeAnyByteMoved) {
  constexpr uint64_t size = 200000;
  std::string content = content_of(size);
  std::string url = seed_blob(content);

  // Cut right after the head: no body byte reached the stream, so the
  // retry may start over and the download completes. (A cut before any
  // answer would not do: libcurl itself repeats a request whose reused
  // connection closed without a word.)
  add_fault(R"({"route": "storage_get", "action": "drop", "after_bytes": 0})");
  StreamEnd early;
  download(url, size, &early, 3);
  EXPECT_EQ(early.state.load(), Http2Request::DONE);
  EXPECT_EQ(early.persisted.load(), size);
  EXPECT_TRUE(server->faults().pending().empty());

  // Cut after 40,000 body bytes: they are in the stream already, so a
  // retry would write them twice. The rule has a second hit left that only
  // a retry would use up.
  add_fault(R"({"route": "storage_get", "action": "drop", "after_bytes": 40000, "count": 2})");
  StreamEnd late;
  download(url, size, &late, 3);
  EXPECT_EQ(late.state.load(), Http2Request::ERR_TRANSPORT);
  EXPECT_LE(late.persisted.load(), 40000u);
  ASSERT_EQ(server->faults().pending().size(), 1u);
  EXPECT_EQ(server->faults().pending()[0].count, 1);
  server->faults().clear();
}

TEST_F(Http2StreamsE2E, AbortOfAStalledDownloadEndsItOnceAndFreesIt) {
  constexpr uint64_t size = 200000;
  std::string url = seed_blob(content_of(size));
  // The server sends 40,000 bytes, then nothing for a minute; the download
  // has no time limit of its own, so only an abort ends it.
  add_fault(R"({"route": "storage_get", "action": "stall", "after_bytes": 40000, "delay_ms": 60000})");
  HostContext* downloads = Stats::get(Stats::DOWNLOADS_KEY);
  ASSERT_NE(downloads, nullptr);
  int running_before = downloads->active_connections.load();
  CacheFileRef& target = cache_file(size, nullptr);
  StreamEnd end;
  ThreadSafeEntityId id = queue_download(target, 0, size, url, &end);
  ASSERT_TRUE(id);
  Http2Request* request = Http2::fetch_and_ref(id);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(eventually([&] { return request->bytes_received.load() >= 40000; }));
  EXPECT_EQ(downloads->active_connections.load(), running_before + 1);

  Http2::abort(id);
  ASSERT_TRUE(eventually([&] { return end.calls.load() > 0; }));
  EXPECT_EQ(end.state.load(), Http2Request::ABORTED);
  EXPECT_EQ(state_of(request), Http2Request::ABORTED);
  EXPECT_EQ(downloads->active_connections.load(), running_before);
  Http2::abort(id);  // already ended: nothing happens
  Http2::unref(id);
  // The HTTP layer gave its queue reference back: the request is gone.
  EXPECT_TRUE(eventually([&] {
    if (!Http2::fetch_and_ref(id)) return true;
    Http2::unref(id);
    return false;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(end.calls.load(), 1);
  // Whole pages that arrived before the stall were written.
  EXPECT_EQ(end.persisted.load() % CACHE_PAGE_SIZE, 0u);
  EXPECT_LE(end.persisted.load(), 40000u);
}

TEST_F(Http2StreamsE2E, DroppingTheLastReferenceOfARunningRequestClosesItsConnection) {
  std::string url = seed_blob(content_of(200000));
  add_fault(R"({"route": "storage_get", "action": "stall", "after_bytes": 1000, "delay_ms": 60000})");
  HostContext* downloads = Stats::get(Stats::DOWNLOADS_KEY);
  ASSERT_NE(downloads, nullptr);
  int running_before = downloads->active_connections.load();
  Http2RequestBuilder builder = get(&arena, url, token);  // no callback, no stream
  ThreadSafeEntityId id = Http2::queue(builder.params);
  Http2Request* request = Http2::fetch_and_ref(id);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(eventually([&] { return request->bytes_received.load() >= 1000; }));
  EXPECT_EQ(downloads->active_connections.load(), running_before + 1);
  Http2::unref(id);
  Http2::unref(id);  // the queue reference: the request goes while its transfer runs
  EXPECT_EQ(Http2::fetch_and_ref(id), nullptr);
  EXPECT_TRUE(eventually([&] { return downloads->active_connections.load() == running_before; }));
}

TEST_F(Http2StreamsE2E, WindowsGrowWithCleanCompletionsAndHalveOnOverloadToTheFloor) {
  ASSERT_TRUE(Stats::init());  // earlier tests of this process moved the windows
  constexpr uint64_t size = 3 * CACHE_PAGE_SIZE;
  std::string url = seed_blob(content_of(size));
  HostContext* downloads = Stats::get(Stats::DOWNLOADS_KEY);
  HostContext* uploads = Stats::get(Stats::UPLOADS_KEY);
  ASSERT_TRUE(downloads && uploads);
  EXPECT_EQ(downloads->eff_dl.load(), 16);
  EXPECT_EQ(uploads->eff_ul.load(), 16);

  auto clean_download = [&] {
    StreamEnd end;
    download(url, size, &end);
    EXPECT_EQ(end.state.load(), Http2Request::DONE);
  };
  for (int i = 0; i < 7; ++i) clean_download();
  EXPECT_EQ(downloads->eff_dl.load(), 16);
  // In-memory requests carry no sample: they leave the windows alone.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(run(get(&arena, url, token).params).http_status, 200);
  EXPECT_EQ(downloads->eff_dl.load(), 16);
  clean_download();
  EXPECT_EQ(downloads->eff_dl.load(), 17);

  struct Overload {
    const char* fault;  // null: a refused connection, a transport error without a status
    int window;
  } overloads[] = {
      {R"({"route": "storage_get", "action": "status", "status": 503})", 8},
      {R"({"route": "storage_get", "action": "status", "status": 429})", 4},
      {nullptr, 2},
      {R"({"route": "storage_get", "action": "status", "status": 502})", 2},
  };
  for (const Overload& overload : overloads) {
    if (overload.fault) add_fault(overload.fault);
    StreamEnd end;
    download(overload.fault ? url : REFUSED_URL, size, &end);
    EXPECT_NE(end.state.load(), Http2Request::DONE) << (overload.fault ? overload.fault : REFUSED_URL);
    EXPECT_EQ(downloads->eff_dl.load(), overload.window) << (overload.fault ? overload.fault : REFUSED_URL);
  }
  EXPECT_EQ(Stats::effective_download_concurrency(Stats::DOWNLOADS_KEY), 4);
  EXPECT_EQ(uploads->eff_ul.load(), 16);  // the other direction is left alone

  // Uploads move their own window.
  std::string content = content_of(50000);
  CacheFileRef& source = cache_file(content.size(), &content);
  auto upload = [&](bool clean) {
    Completion completion;
    ThreadSafeEntityId id = queue_upload(source, content, &completion);
    ASSERT_TRUE(wait_for(completion));
    EXPECT_EQ(completion.state == Http2Request::DONE, clean) << Http2Request::state_to_string(completion.state);
    read_outcome(id, completion.state);
  };
  for (int i = 0; i < 8; ++i) upload(true);
  EXPECT_EQ(uploads->eff_ul.load(), 17);
  add_fault(R"({"route": "storage_put", "action": "status", "status": 503})");
  upload(false);
  EXPECT_EQ(uploads->eff_ul.load(), 8);
  EXPECT_EQ(downloads->eff_dl.load(), 2);
}

}  // namespace
