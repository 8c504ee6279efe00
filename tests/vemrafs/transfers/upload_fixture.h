// Fixture of the upload pipeline tests: the transfer engine's checked-out
// drive (transfers_fixture.h) whose drive record points at the loopback
// test server, with a drive token, real file streams and HTTP requests, the
// pipeline installed, the transfers manager started on timers that never
// fire on their own, and the pipeline's clock under the test's control.
//
// Thread safety: the test thread, as the main loop.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "abstract/crypto/md5.h"
#include "common/http2/file_stream.h"
#include "common/http2/http2.h"
#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "support/md5_of.h"
#include "test_server.h"
#include "transfers_fixture.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/auth/database_auth_drives.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/upload_requests.h"
#include "vemrafs/transfers/uploader.h"

namespace transfers_test {

constexpr const char kDrivePath[] = "team/drive";
constexpr const char kSeed[] = "seed-of-the-upload-tests";

// The pipeline's clock, moved by the tests.
inline int64_t test_now_ms = 1700000000000;
inline int64_t test_clock() { return test_now_ms; }

inline std::string md5_hex(const std::string& bytes) {
  const Hash16 id = md5_of(bytes);
  Allocator allocator;
  ConstArray<char> hex = Hash16::to_string(&allocator, id);
  return std::string(hex.data, hex.size);
}

inline std::string pattern(uint64_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 5);
  return bytes;
}

// The loopback server, shared by the tests of a program run.
inline test_server::TestServer* upload_server() {
  static test_server::TestServer* server = [] {
    static ScratchDirectory root;
    test_server::TestServerOptions options;
    options.root = root.file("server");
    auto* made = new test_server::TestServer(options);
    std::string error;
    EXPECT_TRUE(made->start(&error)) << error;
    return made;
  }();
  return server;
}

inline std::string upload_remote() { return upload_server()->origin() + "/" + kDrivePath; }

class UploadTest : public TransfersTest {
 protected:
  explicit UploadTest(const TreeFixture& tree) : TransfersTest(tree, upload_remote()) {}

  static void SetUpTestSuite() {
    ASSERT_TRUE(FileStream::init_all());
    ASSERT_TRUE(Http2::init());
    global::user_agent = "vemrafs-upload-test";
  }
  static void TearDownTestSuite() {
    Http2::destroy();
    FileStream::destroy_all();
  }

  void SetUp() override {
    TransfersTest::SetUp();
    saved_retries_ = g_http_config.max_retries;
    g_http_config.max_retries = 0;  // one answer per request: the record lists what was asked
    Stats::init();
    server = upload_server();
    server->faults().clear();
    server->requests().clear();

    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_seed(txn, {sizeof kSeed - 1, reinterpret_cast<const unsigned char*>(kSeed)}));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    Auth::set_machine_fingerprint(machine(0xA5));
    Auth::clear_token_cache();
    Auth::reset_state();
    Auth::module().drives = &auth_drives_;
    const std::string token = server->issue_drive_token("alice@example.com", kDrivePath, nullptr);
    ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(upload_remote()), str(token), nullptr));

    test_now_ms = 1700000000000;
    upload_pipeline::uploader_clock = test_clock;
    install_upload_pipeline();
  }

  void TearDown() override {
    // Every request ends before the state goes.
    UploadPipelineState& s = upload_pipeline::state();
    for (const auto& [key, id] : s.presign_chunk_requests) Http2::abort(id);
    for (const UploadRequest& put : s.put_chunk_requests) Http2::abort(put.http_request_id);
    server->faults().clear();
    pump_until([&] { return s.presign_chunk_requests.empty() && s.put_chunk_requests.empty(); });
    TransfersManager::destroy();
    pump_until([] { return false; }, std::chrono::milliseconds(20));
    drop_chunk_results();
    s.presigned_urls.clear();
    s.presign_records_commits.clear();
    s.records_sync_awaited = 0;
    s.sync_waiters.clear();
    s.presign_async_ids.clear();
    s.upload_read_requests.clear();
    s.retry_trackers.clear();
    s.freezing_queue.clear();
    upload_pipeline::uploader_clock = upload_pipeline::system_clock_ms;
    upload_pipeline::store_draft = upload_pipeline::store_draft_default;
    upload_pipeline::start_put_stream = FileStream::start_disk_to_net;
    upload_pipeline::queue_put = queue_put_request;
    Auth::module().drives = nullptr;
    g_http_config.max_retries = saved_retries_;
    transfers_stages::pipeline_pass = [](CacheFileRef*) { return false; };
    transfers_stages::clear_additional_chunk_state = [](const BlobId&, int) {};
    transfers_stages::freezing_queue_remove = [](const BlobId&) {};
    transfers_stages::on_upload_read_request_change = [](ConstArray<unsigned char>) {};
    transfers_stages::run_due_freezes = [] {};
    transfers_stages::cleanup_transfers_set = [](DriveDB::Txn) { return false; };
    transfers_stages::cleanup = [] {};
    transfers_stages::on_inodes_did_change = [](const INodesChangeEvent*) {};
    transfers_stages::run_inode_changes = [] {};
    TransfersTest::TearDown();
  }

  // Stores a draft of the content's size (unfrozen unless flags say so)
  // and writes its cache file with the content.
  // The change event of the write (the last writer let go) is handled
  // before the draft is stored, so it cannot rewrite the draft.
  void put_file(const BlobId& id, const std::string& content, uint8_t flags = BlobDraft::FLAG_LOCAL,
                const std::vector<ChunkSpec>& chunks = {}) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef{}, content.size(), &ref),
              FileIOResult::SUCCESS);
    if (!content.empty()) {
      CacheFileLock lock = FileIO::acquire(ref);
      EXPECT_EQ(FileIO::write(lock, 0, content.size(), reinterpret_cast<const uint8_t*>(content.data())),
                FileIOResult::SUCCESS);
      FileIO::release(&lock);
    }
    FileIO::unref(&ref, FileIO::NO_LOCK);
    drain_events();
    checkout.put_draft(id, as_draft(make_draft(content.size(), flags, chunks)));
  }

  // Runs the main loop until the events queued so far (cache file changes)
  // have been handled, then briefly more for those that other threads
  // (hashing, requests) raise in the meantime.
  static void drain_events() {
    EXPECT_TRUE(drain_ready_handlers()) << "the main loop never ran dry";
    pump_until([] { return false; }, std::chrono::milliseconds(30));
  }

  BlobTransferState* mutable_transfer(const BlobId& id) {
    auto it = global::transfers.find(id);
    return it == global::transfers.end() ? nullptr : it->second.get();
  }
  ChunkState state_of(const BlobId& id, int chunk) { return mutable_transfer(id)->chunk_states[chunk]; }
  void set_state(const BlobId& id, int chunk, ChunkState state) { mutable_transfer(id)->chunk_states[chunk] = state; }

  bool all_chunks_in(const BlobId& id, ChunkState wanted) {
    const BlobTransferState* t = transfer(id);
    if (t == nullptr) return false;
    for (ChunkState s : states_of(t)) {
      if (s != wanted) return false;
    }
    return true;
  }

  // Whether the server holds the chunk with exactly these bytes.
  bool server_holds_chunk(const std::string& bytes) {
    const std::string name = std::to_string(bytes.size()) + "-" + md5_hex(bytes);
    test_server::StoredObject object;
    if (!server->store().open(kDrivePath, test_server::ObjectKind::CHUNK, name, &object)) return false;
    if (object.size() != bytes.size()) return false;
    std::string stored(bytes.size(), '\0');
    uint64_t at = 0;
    while (at < stored.size()) {
      int64_t got = object.read_at(at, stored.data() + at, stored.size() - at);
      if (got <= 0) return false;
      at += uint64_t(got);
    }
    return stored == bytes;
  }

  void add_fault(const nlohmann::json& json) {
    test_server::FaultRule rule;
    std::string error;
    ASSERT_TRUE(test_server::parse_fault_rule(json, &rule, &error)) << error;
    server->faults().add(rule);
  }

  int count_requests(const std::string& route) {
    int n = 0;
    for (const test_server::RecordedRequest& r : server->requests().requests()) n += r.route == route;
    return n;
  }
  // The requests of the route for these chunks only: a PUT an earlier test
  // left waiting at the server may end, and be recorded, during this one.
  int count_chunk_requests(const std::string& route, const std::vector<std::string>& chunks) {
    int n = 0;
    for (const test_server::RecordedRequest& r : server->requests().requests()) {
      if (r.route != route) continue;
      for (const std::string& bytes : chunks) {
        if (r.path.find(std::to_string(bytes.size()) + "-" + md5_hex(bytes)) != std::string::npos) {
          n++;
          break;
        }
      }
    }
    return n;
  }
  // count_chunk_requests once the server has recorded at least `expected`
  // of them (or its bound ran out): the server records a request after it
  // has answered, so the uploader may see a PUT end before its record.
  int settled_chunk_requests(const std::string& route, const std::vector<std::string>& chunks, int expected) {
    pump_until([&] { return count_chunk_requests(route, chunks) >= expected; });
    return count_chunk_requests(route, chunks);
  }

  test_server::TestServer* server = nullptr;
  CountingTimers timers;

 private:
  DatabaseAuthDrives auth_drives_;
  int32_t saved_retries_ = 0;
};

}  // namespace transfers_test
