/*
 * Collects the drafts that saved patch files still refer to. The scan lists the folder beside the
 * database, skips names without the suffix, loads each remaining file into one reused word buffer,
 * checks it as a packed v1 patch and then picks the draft ids out of its blob operations. A file
 * that fails a step is passed over, so one bad file does not end the scan.
 */
#include "vemrafs/drive/discarded_patches.h"

#include <string_view>

#include "abstract/types/patch_packed.h"
#include "common/os/file.h"

namespace {

constexpr char DISCARDED_PATCHES_DIR[] = "discarded-patches";
constexpr std::string_view PATCH_SUFFIX = ".patch";
// Far above any local patch; a larger file is not one of ours.
constexpr uint64_t MAX_PATCH_FILE_SIZE = uint64_t{1} << 30;

bool is_patch_name(OSPath name) {
  std::string_view text(name.data, name.size);
  // Strictly longer than the suffix: a file named just ".patch" does not count.
  return text.size() > PATCH_SUFFIX.size() && text.substr(text.size() - PATCH_SUFFIX.size()) == PATCH_SUFFIX;
}

// The file's bytes in 8-byte aligned storage; false when it cannot be read
// whole or is too large.
bool read_patch_file(OSPath path, std::vector<uint64_t>* words, uint64_t* size) {
  OSFile file;
  if (!OSFile::open(&file, path, OSFile::READ)) return false;
  bool read = OSFile::size_of(file, size) && *size <= MAX_PATCH_FILE_SIZE;
  if (read) {
    // Rounded up to whole words and zeroed: a 13-byte file gets two words, the last three bytes
    // being zero.
    words->assign((*size + 7) / 8, 0);
    read = OSFile::read(file, 0, *size, words->data()) == static_cast<int64_t>(*size);
  }
  OSFile::close(&file);
  return read;
}

void add_named_drafts(const PatchPacked* patch, std::vector<BlobId>* out) {
  for (const PatchPackedOp& op : patch->operations.get()) {
    if ((op.flags & PatchPackedOp::FLAG_BLOB) == 0) continue;
    for (const BlobId* blob : {&op.blob.read_before(), &op.blob.read_after()}) {
      if (BlobId::is_draft(*blob)) out->push_back(*blob);
    }
  }
}

}  // namespace

OSPath discarded_patches_dir(Allocator* allocator, const DriveDB* db) {
  OSPath base = db->data_path;
  // For a single-file database data_path is the file itself, so the folder goes beside it.
  if ((db->open_flags & DriveDB::OPEN_SINGLE_FILE) || !OSFile::dir_exists(base)) base = OSPath::parent(base);
  return OSPath::join(allocator, {base, str(DISCARDED_PATCHES_DIR)});
}

void discarded_patch_drafts(const DriveDB* db, std::vector<BlobId>* out) {
  Allocator allocator;
  const OSPath directory = discarded_patches_dir(&allocator, db);
  ConstArray<OSPath> names;
  if (!OSFile::read_directory(directory, &allocator, &names)) return;
  std::vector<uint64_t> words;
  for (OSPath name : names) {
    if (!is_patch_name(name)) continue;
    uint64_t size = 0;
    if (!read_patch_file(OSPath::join(&allocator, {directory, name}), &words, &size)) continue;
    const auto* patch = reinterpret_cast<const PatchPacked*>(words.data());
    // The size test must come first: is_valid is handed a header pointer, which a shorter or empty
    // file would not back with enough bytes.
    if (size < sizeof(PatchPacked) ||
        !PatchPacked::is_valid(patch, {size, reinterpret_cast<const unsigned char*>(words.data())}) ||
        !PatchPacked::is_v1(patch)) {
      continue;
    }
    add_named_drafts(patch, out);
  }
}
