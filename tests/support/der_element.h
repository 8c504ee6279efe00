// DER elements for the login tokens that test and benchmark clients build
// by hand (SPNEGO around NTLMSSP), laid out byte by byte rather than through
// the server's own decoder, so that a fault there cannot hide itself.
//
// Thread safety: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One DER element: the tag, a definite length of one to three bytes (the
// tokens stay below 64 KiB), the content.
inline std::vector<uint8_t> der_element(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
