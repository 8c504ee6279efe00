// Bodies of READ, WRITE and FLUSH requests laid out byte by byte from the
// wire layouts, not through the server's codec, for the tests of the codec
// and of the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/server/smb_test_frames.h"

// A READ of the open whose FileId carries file_id in both halves.
inline std::vector<uint8_t> io_read_body(uint64_t file_id, uint64_t offset, uint32_t length, uint32_t minimum = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 49, 2);
  test_append(&body, 0x50, 1);  // Padding
  test_append(&body, 0, 1);     // Flags
  test_append(&body, length, 4);
  test_append(&body, offset, 8);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  test_append(&body, minimum, 4);
  test_append(&body, 0, 4);  // Channel
  test_append(&body, 0, 4);  // RemainingBytes
  test_append(&body, 0, 2);  // ReadChannelInfoOffset
  test_append(&body, 0, 2);  // ReadChannelInfoLength
  test_append(&body, 0, 1);  // the buffer's first byte
  return body;
}

// A WRITE claiming length bytes at data_offset (from the header); the
// message carries data, padded with gap bytes in front.
inline std::vector<uint8_t> io_write_body_at(uint64_t file_id, uint64_t offset, uint16_t data_offset, uint32_t length,
                                             const std::string& data, uint32_t flags = 0) {
  std::vector<uint8_t> body;
  test_append(&body, 49, 2);
  test_append(&body, data_offset, 2);
  test_append(&body, length, 4);
  test_append(&body, offset, 8);
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  test_append(&body, 0, 4);  // Channel
  test_append(&body, 0, 4);  // RemainingBytes
  test_append(&body, 0, 2);  // WriteChannelInfoOffset
  test_append(&body, 0, 2);  // WriteChannelInfoLength
  test_append(&body, flags, 4);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// A WRITE of data right behind the fixed part (offset 112).
inline std::vector<uint8_t> io_write_body(uint64_t file_id, uint64_t offset, const std::string& data) {
  return io_write_body_at(file_id, offset, data.empty() ? 0 : 112, static_cast<uint32_t>(data.size()), data);
}

inline std::vector<uint8_t> io_flush_body(uint64_t file_id) {
  std::vector<uint8_t> body;
  test_append(&body, 24, 2);
  test_append(&body, 0, 2);  // Reserved1
  test_append(&body, 0, 4);  // Reserved2
  test_append(&body, file_id, 8);
  test_append(&body, file_id, 8);
  return body;
}
