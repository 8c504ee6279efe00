// Bodies of READ, WRITE and FLUSH requests laid out byte by byte from the
// wire layouts, not through the server's codec, for the tests of the codec
// and of the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline void io_put(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A READ of the open whose FileId carries file_id in both halves.
inline std::vector<uint8_t> io_read_body(uint64_t file_id, uint64_t offset, uint32_t length, uint32_t minimum = 0) {
  std::vector<uint8_t> body;
  io_put(&body, 49, 2);
  io_put(&body, 0x50, 1);  // Padding
  io_put(&body, 0, 1);     // Flags
  io_put(&body, length, 4);
  io_put(&body, offset, 8);
  io_put(&body, file_id, 8);
  io_put(&body, file_id, 8);
  io_put(&body, minimum, 4);
  io_put(&body, 0, 4);  // Channel
  io_put(&body, 0, 4);  // RemainingBytes
  io_put(&body, 0, 2);  // ReadChannelInfoOffset
  io_put(&body, 0, 2);  // ReadChannelInfoLength
  io_put(&body, 0, 1);  // the buffer's first byte
  return body;
}

// A WRITE claiming length bytes at data_offset (from the header); the
// message carries data, padded with gap bytes in front.
inline std::vector<uint8_t> io_write_body_at(uint64_t file_id, uint64_t offset, uint16_t data_offset, uint32_t length,
                                             const std::string& data, uint32_t flags = 0) {
  std::vector<uint8_t> body;
  io_put(&body, 49, 2);
  io_put(&body, data_offset, 2);
  io_put(&body, length, 4);
  io_put(&body, offset, 8);
  io_put(&body, file_id, 8);
  io_put(&body, file_id, 8);
  io_put(&body, 0, 4);  // Channel
  io_put(&body, 0, 4);  // RemainingBytes
  io_put(&body, 0, 2);  // WriteChannelInfoOffset
  io_put(&body, 0, 2);  // WriteChannelInfoLength
  io_put(&body, flags, 4);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// A WRITE of data right behind the fixed part (offset 112).
inline std::vector<uint8_t> io_write_body(uint64_t file_id, uint64_t offset, const std::string& data) {
  return io_write_body_at(file_id, offset, data.empty() ? 0 : 112, static_cast<uint32_t>(data.size()), data);
}

inline std::vector<uint8_t> io_flush_body(uint64_t file_id) {
  std::vector<uint8_t> body;
  io_put(&body, 24, 2);
  io_put(&body, 0, 2);  // Reserved1
  io_put(&body, 0, 4);  // Reserved2
  io_put(&body, file_id, 8);
  io_put(&body, file_id, 8);
  return body;
}
