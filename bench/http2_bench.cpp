// Download and upload of one blob through cache files from the loopback
// test server, 8 requests at a time, beside the curl program moving the
// same bytes from the same server in the same run (when curl is installed).
// Downloads split the blob into 8 ranged GETs, each into its own download
// stream; curl runs the same GETs into /dev/null. Uploads send the blob as
// 8 MiB chunks (the server's largest), each presigned and then PUT out of an
// upload stream; curl PUTs the same chunks (-T) to URLs presigned before.
//
// Besides MB/s each case reports CPU_s_per_GB: the CPU time (user and
// system, all threads) of the process doing the transfers per 10^9 bytes
// moved: this process for the client, the curl processes for curl. The
// server runs as its own process so that its work counts for neither.
//
// The blob is 1 GiB; VEMRAFS_BENCH_BLOB (e.g. 64M) shrinks it for a quick run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "test_server_process.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/io_context.h"

extern char** environ;

namespace {

constexpr uint64_t DEFAULT_BLOB_SIZE = 1ull << 30;
constexpr uint64_t UPLOAD_CHUNK_SIZE = 8ull << 20;
const char* const DRIVE = "team/drive";
const char* const ACCESS_TOKEN = "access-alice";
// How long the server may take to print its address.
constexpr auto SERVER_START_TIMEOUT = std::chrono::seconds(10);
const char* const CONFIG = R"({"users": [{"user": "alice@example.com", "access_token": "access-alice",
                                            "drives": ["team/drive"]}]})";

uint64_t blob_size() { return bench_size_from_env("VEMRAFS_BENCH_BLOB", DEFAULT_BLOB_SIZE); }

std::string md5_hex(const char* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  std::string text;
  char two[3];
  for (unsigned int i = 0; i < length; i++) {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    text += two;
  }
  return text;
}

// Runs the main loop until done() holds.
template <typename Done>
void poll_until(Done done) {
  while (!done()) {
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct Reply {
  bool finished = false;
  Http2Request::State state = Http2Request::QUEUED;
  int status = 0;
  std::string body;
};

void on_reply(ThreadSafeEntityId id, Http2Request::State state, void* user_data) {
  auto* reply = static_cast<Reply*>(user_data);
  reply->state = state;
  if (Http2Request* request = Http2::fetch_and_ref(id)) {
    reply->status = request->http_status;
    if (request->response_body.data) reply->body.assign(request->response_body.data, request->response_body.size);
    Http2::unref(id);
  }
  Http2::unref(id);  // the queue reference
  reply->finished = true;
}

// Queues an in-memory request whose outcome lands in *reply.
bool queue_in_memory(Http2Request::Method method, const std::string& url, const std::string& authorization,
                     const std::string& body, Reply* reply) {
  AllocatorFixed<4096> arena;
  Http2RequestBuilder builder(&arena);
  builder.params->method = method;
  builder.params->url = {url.size(), url.data()};
  if (!authorization.empty()) builder.set_header("Authorization", ConstArray<char>{authorization.size(), authorization.data()});
  builder.params->send_data = {body.size(), body.data()};
  builder.params->callback = on_reply;
  builder.params->user_data = reply;
  return static_cast<bool>(Http2::queue(builder.params));
}

// An in-memory request run to its end on this thread.
Reply run(Http2Request::Method method, const std::string& url, const std::string& authorization,
          const std::string& body) {
  Reply reply;
  if (!queue_in_memory(method, url, authorization, body, &reply)) abort();
  poll_until([&] { return reply.finished; });
  return reply;
}

// CPU seconds (user and system) of this process (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

pid_t server_pid = -1;

void stop_server() { test_server_process_stop(&server_pid); }

// Starts the test server program on an ephemeral port with its output in
// log_path; returns its origin once it printed it.
std::string start_server(const std::string& root, const std::string& log_path) {
  std::string origin = test_server_process_start(VEMRAFS_TEST_SERVER_BIN, root, {}, log_path,
                                                 SERVER_START_TIMEOUT, &server_pid);
  if (origin.empty()) {
    fprintf(stderr, "the test server did not start; see %s\n", log_path.c_str());
    abort();
  }
  return origin;
}

struct UploadTarget {
  std::string presign_url;  // POST here gives the PUT's URL and headers
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string file;  // the chunk's bytes, for curl
};

// Reads a presign answer into target's url and headers; false when it is
// not one.
bool read_presigned(const Reply& presigned, UploadTarget* target) {
  nlohmann::json answer = nlohmann::json::parse(presigned.body, nullptr, false);
  if (presigned.status != 200 || !answer.is_object() || !answer["url"].is_string()) {
    fprintf(stderr, "presigning: %d %s\n", presigned.status, presigned.body.c_str());
    return false;
  }
  target->url = answer["url"].get<std::string>();
  target->headers.clear();
  for (auto& [key, value] : answer["headers"].items()) target->headers.emplace_back(key, value.get<std::string>());
  return true;
}

// The server, the client, the blob's content on the server and in two
// cache files (one read by uploads, one written by downloads), and one
// presigned URL per upload chunk, for the whole run.
struct Setup {
  std::string scratch = bench_scratch_directory();
  std::string origin;
  std::string authorization;
  uint64_t size = blob_size();
  std::string blob_url;
  CacheFileRef source;  // every page present
  CacheFileRef target;  // rewritten by every download
  std::vector<UploadTarget> chunks;
  bool have_curl = system("command -v curl >/dev/null 2>&1") == 0;

  Setup() {
    std::string root = scratch + "/root";
    ::mkdir(root.c_str(), 0700);
    std::ofstream(root + "/config.json") << CONFIG;
    origin = start_server(root, scratch + "/server.log");
    atexit(stop_server);
    if (!Http2::init()) abort();
    Reply token = run(Http2Request::GET, origin + "/workspaces/drives/" + DRIVE + "/vemra-fs-token",
                      std::string("Bearer ") + ACCESS_TOKEN, "");
    if (token.status != 200) {
      fprintf(stderr, "drive token: %d %s\n", token.status, token.body.c_str());
      abort();
    }
    authorization = "Bearer " + token.body;

    Hash machine{};
    machine.bytes[0] = 3;
    std::string cache = scratch + "/cache";
    ::mkdir(cache.c_str(), 0700);
    if (!FileIO::init(OSPath(cache.size(), cache.c_str()), OSPath(cache.size(), cache.c_str()), machine)) abort();
    if (!FileStream::init_all()) abort();
    atexit(shutdown);

    std::string content(size, '\0');
    for (uint64_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 131 + (i >> 12) + (i >> 23)) & 0xff);
    seed(content);
    source = cache_file(machine, 1, &content);
    target = cache_file(machine, 2, nullptr);
    presign_chunks(content);
  }

  static void shutdown() {
    Http2::destroy();
    FileStream::destroy_all();
  }

  void seed(const std::string& content) {
    std::string id = "unhashed-" + std::to_string(size) + "-" + std::string(64, 'a');
    Reply stored = run(Http2Request::PUT, origin + "/_control/blob/" + DRIVE + "/" + id, "", content);
    if (stored.status != 201) {
      fprintf(stderr, "seeding the blob: %d %s\n", stored.status, stored.body.c_str());
      abort();
    }
    blob_url = origin + "/" + DRIVE + "/blob/" + id + ".data";
  }

  CacheFileRef cache_file(const Hash& machine, uint64_t counter, const std::string* content) {
    CacheFileRef ref;
    if (FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(machine, counter), BLOB_NONE, CacheFileRef(), size,
                               &ref) != FileIOResult::SUCCESS) {
      abort();
    }
    if (content) {
      CacheFileLock lock = FileIO::acquire(ref);
      uint8_t state;
      for (uint64_t at = 0; at < size; at += CACHE_PAGE_SIZE) {
        FileIO::write_page(lock, at, at + CACHE_PAGE_SIZE, reinterpret_cast<const uint8_t*>(content->data()) + at,
                           PAGE_WRITE_LOCAL, &state);
      }
      FileIO::release(&lock);
    }
    return ref;
  }

  void presign_chunks(const std::string& content) {
    for (uint64_t at = 0; at < size; at += UPLOAD_CHUNK_SIZE) {
      uint64_t length = std::min(UPLOAD_CHUNK_SIZE, size - at);
      std::string name = std::to_string(length) + "-" + md5_hex(content.data() + at, length);
      UploadTarget chunk;
      chunk.presign_url = origin + "/" + DRIVE + "/chunk/" + name + ".data";
      // curl is handed URLs presigned here; the client presigns its own
      // in every run.
      if (!read_presigned(run(Http2Request::POST, chunk.presign_url, authorization, ""), &chunk)) abort();
      if (have_curl) {
        chunk.file = scratch + "/chunk-" + std::to_string(chunks.size());
        std::ofstream(chunk.file, std::ios::binary).write(content.data() + at, static_cast<std::streamsize>(length));
      }
      chunks.push_back(std::move(chunk));
    }
  }
};

Setup& setup() {
  static Setup* instance = new Setup;  // never torn down: the run ends with it
  return *instance;
}

struct Download {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> persisted{0};
  std::atomic<int> state{0};
  uint64_t end = 0;  // the file offset the range ends at
};

// Downloads the blob as `requests` ranged GETs at once; false on a failure.
bool download_once(Setup& s, uint64_t requests) {
  uint64_t part = (s.size / requests + CACHE_PAGE_SIZE - 1) / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
  std::vector<std::unique_ptr<Download>> downloads;
  for (uint64_t from = 0; from < s.size; from += part) {
    uint64_t to = std::min(s.size, from + part);
    downloads.push_back(std::make_unique<Download>());
    Download* d = downloads.back().get();
    d->end = to;
    FileStream* stream = FileStream::start_net_to_disk(
        FileIO::create_ref(s.target, true), from, to, [d](uint64_t bytes, Http2Request::State state, int) {
          d->persisted = bytes;
          d->state = state;
          d->done = true;
        });
    if (!stream) return false;
    AllocatorFixed<4096> arena;
    Http2RequestBuilder builder(&arena);
    builder.params->url = {s.blob_url.size(), s.blob_url.data()};
    builder.set_header("Authorization", ConstArray<char>{s.authorization.size(), s.authorization.data()});
    builder.set_range(static_cast<int64_t>(from), static_cast<int64_t>(to));
    builder.params->receive_file_stream = FileStream::get_file_stream_id(stream);  // the stream's reference goes along
    builder.params->require_2xx = true;
    if (!Http2::queue(builder.params)) return false;  // the queue reference is the HTTP layer's
  }
  bool ok = true;
  for (auto& d : downloads) {
    poll_until([&] { return d->done.load(); });
    // The stream reports the file offset written up to, not a count.
    if (d->state != Http2Request::DONE || d->persisted != d->end) {
      fprintf(stderr, "download ended in state %d with %llu bytes\n", d->state.load(),
              static_cast<unsigned long long>(d->persisted.load()));
      ok = false;
    }
  }
  return ok;
}

// One chunk of an upload: presigned, then PUT out of an upload stream.
struct ChunkUpload {
  Reply presigned;
  Reply put;
  bool putting = false;
};

// Queues the PUT of chunk `index` to the URL its presign gave.
bool queue_put(Setup& s, size_t index, ChunkUpload* upload) {
  UploadTarget target;
  if (!read_presigned(upload->presigned, &target)) return false;
  uint64_t from = index * UPLOAD_CHUNK_SIZE;
  uint64_t to = std::min(s.size, from + UPLOAD_CHUNK_SIZE);
  FileStream* stream = FileStream::start_disk_to_net(FileIO::create_ref(s.source, false), from, to);
  if (!stream) return false;
  AllocatorFixed<8192> arena;
  Http2RequestBuilder builder(&arena);
  builder.params->method = Http2Request::PUT;
  builder.params->url = {target.url.size(), target.url.data()};
  for (const auto& [name, value] : target.headers) {
    builder.set_header(ConstArray<char>{name.size(), name.data()}, ConstArray<char>{value.size(), value.data()});
  }
  builder.set_send_file_stream(FileStream::get_file_stream_id(stream));
  builder.set_range(static_cast<int64_t>(from), static_cast<int64_t>(to));  // gives the body's length
  builder.params->require_2xx = true;
  builder.params->callback = on_reply;
  builder.params->user_data = &upload->put;
  upload->putting = true;
  return static_cast<bool>(Http2::queue(builder.params));
}

// Uploads every chunk the way the client does, presign then PUT, with
// `requests` chunks in flight; false on a failure.
bool upload_once(Setup& s, uint64_t requests) {
  std::vector<ChunkUpload> uploads(s.chunks.size());
  size_t next = 0, finished = 0;
  while (finished < s.chunks.size()) {
    while (next < s.chunks.size() && next - finished < requests) {
      if (!queue_in_memory(Http2Request::POST, s.chunks[next].presign_url, s.authorization, "",
                           &uploads[next].presigned)) {
        return false;
      }
      next++;
    }
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    finished = 0;
    for (size_t i = 0; i < next; i++) {
      ChunkUpload& upload = uploads[i];
      if (!upload.putting && upload.presigned.finished && !queue_put(s, i, &upload)) return false;
      finished += upload.put.finished;
    }
  }
  for (const ChunkUpload& upload : uploads) {
    if (upload.put.state != Http2Request::DONE) return false;
  }
  return true;
}

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// One curl run moving the same bytes: the ranged GETs or the chunk PUTs,
// `requests` of them in parallel.
bool curl_once(Setup& s, bool download, uint64_t requests) {
  std::string command = "curl -s -S --no-progress-meter --fail -Z --parallel-max " + std::to_string(requests);
  bool first = true;
  auto next_transfer = [&] {
    if (!first) command += " --next";
    first = false;
  };
  if (download) {
    uint64_t part = (s.size / requests + CACHE_PAGE_SIZE - 1) / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
    for (uint64_t from = 0; from < s.size; from += part) {
      next_transfer();
      uint64_t to = std::min(s.size, from + part);
      command += " -L -H " + shell_quoted("Authorization: " + s.authorization) + " -r " + std::to_string(from) + "-" +
                 std::to_string(to - 1) + " -o /dev/null " + shell_quoted(s.blob_url);
    }
  } else {
    for (const UploadTarget& chunk : s.chunks) {
      next_transfer();
      for (const auto& [name, value] : chunk.headers) command += " -H " + shell_quoted(name + ": " + value);
      command += " -T " + shell_quoted(chunk.file) + " -o /dev/null " + shell_quoted(chunk.url);
    }
  }
  return system(command.c_str()) == 0;
}

// cpu: CPU seconds the transfers took in the process that made them.
void report(benchmark::State& state, uint64_t size, double cpu) {
  double bytes = static_cast<double>(state.iterations() * size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["CPU_s_per_GB"] = bytes > 0 ? cpu / (bytes / 1e9) : 0;
}

void BM_Http2Download(benchmark::State& state) {
  Setup& s = setup();
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    if (!download_once(s, static_cast<uint64_t>(state.range(0)))) state.SkipWithError("download failed");
  }
  report(state, s.size, cpu_seconds(RUSAGE_SELF) - cpu_before);
}

void BM_CurlDownload(benchmark::State& state) {
  Setup& s = setup();
  if (!s.have_curl) {
    state.SkipWithError("no curl program");
    return;
  }
  double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (!curl_once(s, true, static_cast<uint64_t>(state.range(0)))) state.SkipWithError("curl download failed");
  }
  report(state, s.size, cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
}

void BM_Http2Upload(benchmark::State& state) {
  Setup& s = setup();
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    if (!upload_once(s, static_cast<uint64_t>(state.range(0)))) state.SkipWithError("upload failed");
  }
  report(state, s.size, cpu_seconds(RUSAGE_SELF) - cpu_before);
}

void BM_CurlUpload(benchmark::State& state) {
  Setup& s = setup();
  if (!s.have_curl) {
    state.SkipWithError("no curl program");
    return;
  }
  double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (!curl_once(s, false, static_cast<uint64_t>(state.range(0)))) state.SkipWithError("curl upload failed");
  }
  report(state, s.size, cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
}

// Requests in flight at once, as the client runs them.
constexpr int CONCURRENT_REQUESTS = 8;

// Real time: the transfers run on the HTTP thread and the stream workers,
// or in the curl process.
BENCHMARK(BM_Http2Download)->Arg(CONCURRENT_REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownload)->Arg(CONCURRENT_REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Http2Upload)->Arg(CONCURRENT_REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlUpload)->Arg(CONCURRENT_REQUESTS)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writing into a cache file costs more than curl's /dev/null, and an
// upload presigns every chunk first; these are the fractions of curl's
// speed the client must keep.
constexpr double DOWNLOAD_MIN_RATIO = 0.7;
constexpr double UPLOAD_MIN_RATIO = 0.5;

VEMRAFS_BENCH_SIZE("blob", [] { return bench_format_bytes(blob_size()); });
VEMRAFS_BENCH_SIZE("concurrent requests", [] { return std::to_string(CONCURRENT_REQUESTS); });
VEMRAFS_BENCH_SIZE("upload chunk", [] { return bench_format_bytes(UPLOAD_CHUNK_SIZE); });
VEMRAFS_BENCH_TARGET({.label = "download, 8 ranged GETs vs curl",
                      .candidate = "BM_Http2Download/8",
                      .baseline = "BM_CurlDownload/8",
                      .figure = BenchFigure::REAL_TIME,
                      .min_ratio = DOWNLOAD_MIN_RATIO});
VEMRAFS_BENCH_TARGET({.label = "upload, presign + PUT per chunk vs curl -T",
                      .candidate = "BM_Http2Upload/8",
                      .baseline = "BM_CurlUpload/8",
                      .figure = BenchFigure::REAL_TIME,
                      .min_ratio = UPLOAD_MIN_RATIO});
// CPU time of the process moving the bytes, for the record.
VEMRAFS_BENCH_TARGET({.label = "download CPU s per GB (client vs curl)",
                      .candidate = "BM_Http2Download/8",
                      .baseline = "BM_CurlDownload/8",
                      .figure = BenchFigure::COUNTER,
                      .counter = "CPU_s_per_GB",
                      .better = BenchBetter::LOWER});

}  // namespace

VEMRAFS_BENCH_MAIN()
