// Blobs and chunks put straight into the loopback test server's storage,
// and its fault rules, for the tests of downloads.
//
// Thread safety: the test thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "abstract/base/allocator.h"
#include "abstract/crypto/md5.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "test_server.h"

namespace loopback_storage {

// Reads the bytes once, from the start. They must outlive the reader.
inline test_server::ByteReader reader_of(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](char* out, size_t n) -> int64_t {
    size_t take = std::min(n, bytes.size() - *at);
    std::memcpy(out, bytes.data() + *at, take);
    *at += take;
    return static_cast<int64_t>(take);
  };
}

// Stores the committed blob's bytes under the drive.
inline void put_blob(test_server::TestServer* server, const char* drive, const BlobId& id, const std::string& bytes) {
  Allocator allocator;
  ConstArray<char> text = BlobId::to_string(&allocator, id);
  test_server::BlobName name;
  EXPECT_TRUE(test_server::parse_blob_name({text.data, text.size}, &name));
  EXPECT_EQ(server->store().put_blob(drive, name, reader_of(bytes)), test_server::PutResult::OK);
}

// Stores a chunk under the drive; its MD5 id.
inline Hash16 put_chunk(test_server::TestServer* server, const char* drive, const std::string& bytes) {
  MD5 md5;
  MD5::init(&md5);
  MD5::update(&md5, bytes.data(), bytes.size());
  Hash16 id;
  MD5::finalize(&md5, &id);
  Allocator allocator;
  ConstArray<char> hex = Hash16::to_string(&allocator, id);
  test_server::ChunkName name;
  EXPECT_TRUE(test_server::parse_chunk_name(std::to_string(bytes.size()) + "-" + std::string(hex.data, hex.size),
                                            &name));
  EXPECT_EQ(server->store().put_chunk(drive, name, reader_of(bytes)), test_server::PutResult::OK);
  return id;
}

inline void add_fault(test_server::TestServer* server, const nlohmann::json& json) {
  test_server::FaultRule rule;
  std::string error;
  ASSERT_TRUE(test_server::parse_fault_rule(json, &rule, &error)) << error;
  server->faults().add(rule);
}

}  // namespace loopback_storage
