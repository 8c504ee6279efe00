// The version-1 content fingerprint of a test's bytes, computed by the
// landed BlobFingerprint over the bytes held in memory: for tests that
// compare what a command stored with the record of the same content.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_fingerprint.h"

// Reads the fingerprinted bytes from a string; a range past its end fails.
class StringFingerprintReader final : public BlobFingerprint::ReadDelegate {
 public:
  explicit StringFingerprintReader(const std::string& bytes) : bytes_(bytes) {}
  bool read(uint64_t start, uint64_t end, uint8_t* buffer) override {
    if (end > bytes_.size()) return false;
    std::memcpy(buffer, bytes_.data() + start, end - start);
    return true;
  }

 private:
  const std::string& bytes_;
};

// The record of the bytes as the attribute and the scan file store it.
inline std::string fingerprint_of(const std::string& bytes) {
  Allocator allocator;
  StringFingerprintReader reader(bytes);
  const BlobFingerprint* record = BlobFingerprint::compute_v1(&allocator, bytes.size(), reader);
  return record ? std::string(reinterpret_cast<const char*>(record), BlobFingerprint::size_of(record)) : std::string();
}
