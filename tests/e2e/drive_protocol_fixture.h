// The fixture of the drive-protocol tests: the test server run in-process
// with a clock the test sets, and clients connected to one drive.
//
// Thread safety: one test thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/drive_client.h"
#include "e2e/test_server_harness.h"
#include "test_server.h"

namespace test_server_e2e {

inline constexpr int64_t kStartMs = 1700000000000;
inline constexpr const char kDrive[] = "team/drive";

inline Hash machine(uint8_t fill) {
  Hash id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

inline BlobId main_blob(uint64_t size, uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return BlobId::create(0, size, hash);
}

using ObjectMap = std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare>;

inline std::set<std::string> ids_of(const ObjectMap& objects) {
  std::set<std::string> ids;
  for (const auto& [id, object] : objects) ids.insert(std::string(reinterpret_cast<const char*>(id.bytes), 20));
  return ids;
}
inline std::set<std::string> pushed_ids(const std::vector<const OwnedObject*>& objects) {
  std::set<std::string> ids;
  for (const OwnedObject* object : objects) ids.insert(std::string(reinterpret_cast<const char*>(object->id.bytes), 20));
  return ids;
}

// The chunk hash of content: its MD5.
inline Hash16 md5_of(const std::string& content) {
  Hash16 id;
  EXPECT_TRUE(Hash16::from_string(&id, str(md5_hex(content))));
  return id;
}

class DriveProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(scratch.file("config.json"), R"({"token_ttl_s": 60})");
    test_server::TestServerOptions options;
    options.root = scratch.file("root");
    options.config_path = scratch.file("config.json");
    options.now_ms = [this] { return now.load(); };
    options.http_limits = http_limits;
    options.frozen_learns_chunk_ids = frozen_learns_chunk_ids;
    server = std::make_unique<test_server::TestServer>(options);
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }

  std::string remote(const std::string& drive = kDrive) const { return server->origin() + "/" + drive; }
  std::string token(const std::string& drive = kDrive) {
    return server->issue_drive_token("alice@example.com", drive, nullptr);
  }
  // A client connected to the drive, past its first head message.
  std::unique_ptr<DriveClient> connected(const Hash& machine_id, const std::string& drive = kDrive) {
    std::string drive_token = token(drive);  // before the open: issuing makes the drive
    auto client = std::make_unique<DriveClient>();
    EXPECT_TRUE(client->open(remote(drive)));
    EXPECT_EQ(client->connect(drive_token, machine_id), 0);
    EXPECT_FALSE(ObjectIdV1::equal(client->next_head(), OBJECT_NONE));
    return client;
  }
  ObjectIdV1 head() { return server->drives().head(kDrive); }
  // The root tree of the drive's head commit.
  ObjectIdV1 head_root() {
    auto record = server->drives().object(kDrive, head());
    return static_cast<const ObjectCommit*>(record->get())->root;
  }

  // Puts content into the drive's chunk store as one chunk, named by its
  // size and MD5 as an upload would name it.
  void store_chunk(const std::string& content) {
    test_server::ChunkName name;
    ASSERT_TRUE(test_server::parse_chunk_name(std::to_string(content.size()) + "-" + md5_hex(content), &name));
    size_t offset = 0;
    ASSERT_EQ(server->store().put_chunk(kDrive, name,
                                        [&](char* out, size_t n) -> int64_t {
                                          size_t take = std::min(n, content.size() - offset);
                                          std::memcpy(out, content.data() + offset, take);
                                          offset += take;
                                          return static_cast<int64_t>(take);
                                        }),
              test_server::PutResult::OK);
  }

  ScratchDirectory scratch;
  std::atomic<int64_t> now{kStartMs};
  // The server's connection limits; a fixture's constructor may shorten them.
  test_server::HttpServerLimits http_limits;
  // The server's lenient rule for frozen drafts; a fixture's constructor
  // may set it.
  bool frozen_learns_chunk_ids = false;
  std::unique_ptr<test_server::TestServer> server;
};

}  // namespace test_server_e2e
