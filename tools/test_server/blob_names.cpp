/*
 * Parses the textual names of blobs and chunks into their parts and rebuilds each name in one
 * canonical spelling. Both parsers write to out only after every check has passed, so a failed
 * call leaves it untouched.
 */
#include "blob_names.h"

#include <charconv>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"

namespace test_server {
namespace {

ConstArray<char> view(std::string_view text) { return {text.size(), text.data()}; }

}  // namespace

bool parse_blob_name(std::string_view text, BlobName* out) {
  BlobId id;
  if (!BlobId::from_string(&id, view(text))) return false;
  AllocatorFixed<256> allocator;
  ConstArray<char> canonical = BlobId::to_string(&allocator, id);
  out->id = id;
  out->text.assign(canonical.data, canonical.size);
  // A draft reports -1 in place of a size, so test for it before using the value as a length.
  out->size = BlobId::is_draft(id) ? -1 : static_cast<int64_t>(BlobId::get_file_size(id));
  out->is_main = BlobId::get_storage_class(id) == BlobId::STORAGE_CLASS_MAIN;
  return true;
}

bool parse_chunk_name(std::string_view text, ChunkName* out) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view length_text = text.substr(0, dash);
  int64_t length = 0;
  auto [ptr, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  // The whole text before the first dash must be a number. A leading dash leaves that text empty,
  // so "-5-..." is refused here.
  if (length_text.empty() || ec != std::errc() || ptr != length_text.data() + length_text.size()) return false;
  if (length < 1 || length > kMaxChunkBytes) return false;
  Hash16 md5;
  if (!Hash16::from_string(&md5, view(text.substr(dash + 1)))) return false;
  AllocatorFixed<64> allocator;
  ConstArray<char> md5_text = Hash16::to_string(&allocator, md5);
  out->length = length;
  out->md5 = md5;
  out->md5_hex.assign(md5_text.data, md5_text.size);
  // Built from the parsed values, so a length written as "007" becomes "7".
  out->text = std::to_string(length) + "-" + out->md5_hex;
  return true;
}

}  // namespace test_server
