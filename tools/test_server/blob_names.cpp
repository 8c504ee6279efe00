#include "blob_names.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace test_server {
namespace {

bool is_hex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return !text.empty();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool read_decimal(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && *out >= 0;
}

}  // namespace

bool parse_blob_name(std::string_view text, BlobName* out) {
  size_t dash1 = text.find('-');
  size_t dash2 = dash1 == std::string_view::npos ? dash1 : text.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos || text.find('-', dash2 + 1) != std::string_view::npos) return false;
  std::string_view kind = text.substr(0, dash1);
  std::string_view middle = text.substr(dash1 + 1, dash2 - dash1 - 1);
  std::string_view last = text.substr(dash2 + 1);
  if (kind == "main" || kind == "unhashed") {
    int64_t size = 0;
    if (!read_decimal(middle, &size) || last.size() != 64 || !is_hex(last)) return false;
    out->size = size;
    out->is_main = kind == "main";
    out->text = std::string(kind) + "-" + std::to_string(size) + "-" + lower(last);
    return true;
  }
  if (kind == "draft") {
    if (middle.size() != 64 || !is_hex(middle) || !is_hex(last) || last.size() > 14) return false;
    uint64_t counter = 0;
    std::from_chars(last.data(), last.data() + last.size(), counter, 16);
    char counter_text[16];
    std::snprintf(counter_text, sizeof counter_text, "%014llx", static_cast<unsigned long long>(counter));
    out->size = -1;
    out->is_main = false;
    out->text = "draft-" + lower(middle) + "-" + counter_text;
    return true;
  }
  return false;
}

bool parse_chunk_name(std::string_view text, ChunkName* out) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  int64_t length = 0;
  std::string_view md5 = text.substr(dash + 1);
  if (!read_decimal(text.substr(0, dash), &length) || length < 1 || length > kMaxChunkBytes) return false;
  if (md5.size() != 32 || !is_hex(md5)) return false;
  out->length = length;
  out->md5_hex = lower(md5);
  out->text = std::to_string(length) + "-" + out->md5_hex;
  return true;
}

}  // namespace test_server
