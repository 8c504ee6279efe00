// Renaming finished drafts to their committed blobs, at once or when the
// files close.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"

using FileIOInternal::ShortId;
using FileIOInternal::state;

namespace {

std::string_view path_view(OSPath path) { return {path.data, path.size}; }

// Reads the shared table of open files, so the callers hold the file IO lock.
bool is_open(const BlobId& blob_id) { return state().open_cache_files.has(blob_id); }

void unlink_logged(OSPath path) {
  // A file that is already gone is the wanted outcome and is not worth a warning.
  if (!OSFile::unlink(path) && errno != ENOENT) FileIO::logger->warn("failed to unlink {}", path_view(path));
}

bool ensure_directory_logged(OSPath dir) {
  if (OSFile::dir_exists(dir)) return true;
  // EEXIST means that the directory appeared between the check and the creation, which is as good
  // as having made it.
  if (OSFile::create_directory(dir) || errno == EEXIST) return true;
  FileIO::logger->warn("failed to create sub directory {}", path_view(dir));
  return false;
}

// Points a closed meta file at a new parent, in place.
bool set_parent_in_meta_file(OSPath meta_path, const BlobId& parent) {
  OSMemoryMapping mapping;
  if (!OSMemoryMapping::open(&mapping, meta_path)) return false;
  // The size is tested first because the signature check reads the mapped bytes. Nothing is
  // written into a file that does not prove to be a meta file.
  bool ok = mapping.size >= CACHE_META_HEADER_SIZE && CacheFileMeta::has_signature(mapping.data);
  if (ok) {
    reinterpret_cast<CacheFileMeta*>(mapping.data)->parent_blob_id = parent;
    OSMemoryMapping::sync(&mapping);
  }
  OSMemoryMapping::close(&mapping);
  return ok;
}

// The committed files of an external draft: its outside file copied into
// the cache as the data file, and a regular meta file that says every page
// is present. A committed blob must never read from a file the user can
// still change, which would serve bytes nobody hashed under its content
// hash. False when the copy or the meta file cannot be made (or the outside
// file no longer has the draft's size).
bool copy_external_draft(OSPath draft_meta_path, OSPath finished_data, OSPath finished_meta) {
  OSFile meta_file;
  if (!OSFile::open(&meta_file, draft_meta_path, OSFile::READ)) return false;
  CacheFileMeta header;
  int64_t got = OSFile::read(meta_file, 0, sizeof(header), &header);
  OSFile::close(&meta_file);
  if (got != static_cast<int64_t>(sizeof(header)) || !header.is_external() ||
      header.external_path.data.offset != 4 || header.external_path.size > CACHE_EXTERNAL_PATH_MAX) {
    return false;
  }
  AllocatorFixed<1024> scratch;
  OSPath outside = OSPath::from_string(&scratch, header.get_external_path());
  uint64_t copied = 0;
  // The copy is measured again because the user may have changed the outside file since the draft
  // was made. If the header says 1000 bytes and the copy has 900, the draft is not committed.
  if (!OSFile::copy(outside, finished_data) || !OSFile::file_exists(finished_data, &copied) ||
      copied != header.size) {
    FileIO::logger->warn("failed to copy {} to {}", path_view(outside), path_view(finished_data));
    return false;
  }

  uint64_t pages = cache_page_count(header.size);
  // Zero-filled, so the page group fields that are not set below, such as the access times, start
  // at 0.
  std::vector<uint8_t> meta(compute_meta_file_size(header.size), 0);
  // Wipes the path and the bytes behind it in one go, which relies on the two fields being
  // adjacent. The committed header must no longer name the outside file.
  std::memset(&header.external_path, 0, sizeof(header.external_path) + sizeof(header.external_path_bytes));
  header.present_pages = static_cast<uint32_t>(pages);
  std::memcpy(meta.data(), &header, sizeof(header));
  auto* groups = reinterpret_cast<CacheFilePageGroup*>(meta.data() + CACHE_META_HEADER_SIZE);
  for (uint64_t page = 0; page < pages; page++) {
    // Page numbers split into a group and a slot: with N pages per group, page N + 2 is
    // groups[1].states[2].
    groups[page / CACHE_PAGES_PER_GROUP].states[page % CACHE_PAGES_PER_GROUP] = PAGE_STATE_PRESENT;
  }
  OSFile::unlink(finished_meta);
  OSFile out;
  if (!OSFile::create(&out, finished_meta)) return false;
  // Flushed here because the caller flushes before a rename only for drafts that are not external.
  bool ok = OSFile::write(out, 0, meta.size(), meta.data()) == static_cast<int64_t>(meta.size()) &&
            OSFile::fsync(out, OSFile::FULL);
  OSFile::close(&out);
  return ok;
}

}  // namespace

// Failures are only logged: the rename that follows goes ahead without the flush.
void FileIOInternal::sync_closed_file(OSPath path) {
  OSFile file;
  if (!OSFile::open(&file, path, OSFile::READ_WRITE)) {
    FileIO::logger->warn("could not open {} to flush it before rename: {}", path_view(path), std::strerror(errno));
    return;
  }
  if (!OSFile::fsync(file, OSFile::FULL)) {
    FileIO::logger->warn("could not flush {} before rename: {}", path_view(path), std::strerror(errno));
  }
  OSFile::close(&file);
}

// Needs both blobs closed, since it moves and rewrites their files by path. It settles which copy
// to keep, moves data and then meta, cuts the parent link and finally points the children at the
// new blob.
void FileIOInternal::rename_cache_file_inner(const FileIOLocked_t&, const BlobId& draft, const BlobId& finished,
                                             ConstArray<BlobId> children) {
  {
    ShortId draft_text(draft), finished_text(finished);
    FileIO::logger->debug("finish blob {} -> {}", draft_text.view(), finished_text.view());
  }
  std::vector<BlobId>& synced = state().synced_for_rename;
  auto synced_entry = std::find_if(synced.begin(), synced.end(), [&](const BlobId& id) { return BlobId::equal(id, draft); });
  bool presynced = synced_entry != synced.end();
  // The record is good for one rename only; left in place, it would let a later rename of the same
  // draft skip a flush it needs.
  if (presynced) synced.erase(synced_entry);
  // Asked even when the draft was found above, because the call also drops the deferred syncs' own
  // record.
  if (close_sync_done(draft, true)) presynced = true;
  uint64_t draft_present = 0;
  BlobId draft_parent{};
  bool draft_external = false;
  // Without a readable meta file there is nothing to move.
  if (!FileIO::peek_meta_data(draft, nullptr, nullptr, &draft_present, nullptr, &draft_parent, &draft_external,
                              nullptr)) {
    return;
  }
  uint64_t finished_present = 0;
  bool finished_external = false;
  bool finished_exists = FileIO::peek_meta_data(finished, nullptr, nullptr, &finished_present, nullptr, nullptr,
                                                &finished_external, nullptr);

  AllocatorFixed<2048> scratch;
  OSPath draft_data = FileIO::get_data_filename(&scratch, draft);
  OSPath draft_meta = FileIO::get_meta_filename(&scratch, draft);
  auto delete_draft = [&] {
    // The bytes of an external draft are in the user's file, so only its meta file is removed.
    if (!draft_external) unlink_logged(draft_data);
    unlink_logged(draft_meta);
  };
  if (BlobId::equal(finished, BLOB_NONE)) {
    delete_draft();
    return;
  }
  // The copy with more pages wins, and on a tie the draft does. With 5 pages against 8 the draft
  // is deleted; with 8 against 8 it replaces the committed files.
  if (finished_exists && (draft_present < finished_present || finished_external)) {
    delete_draft();
    return;
  }

  OSPath finished_data = FileIO::get_data_filename(&scratch, finished);
  OSPath finished_meta = FileIO::get_meta_filename(&scratch, finished);
  // Checked before anything moves, so a failure here leaves the draft's files in place.
  if (!ensure_directory_logged(OSPath::parent(finished_data)) || !ensure_directory_logged(OSPath::parent(finished_meta))) return;

  bool moved;
  if (draft_external) {
    moved = copy_external_draft(draft_meta, finished_data, finished_meta);
    if (moved) OSFile::unlink(draft_meta);
  } else {
    // Without a flush before the rename, a power loss could leave the committed name on bytes that
    // never reached the disk.
    if (!presynced) {
      sync_closed_file(draft_data);
      sync_closed_file(draft_meta);
    }
    moved = true;
    // The meta file is moved only after the data file has been, and a failure of either leads to
    // the clean-up below.
    if (!OSFile::rename(draft_data, finished_data)) {
      FileIO::logger->warn("failed to move {} to {}, will try to unlink", path_view(draft_data), path_view(finished_data));
      moved = false;
    } else if (!OSFile::rename(draft_meta, finished_meta)) {
      FileIO::logger->warn("failed to move {} to {}, will try to unlink", path_view(draft_meta), path_view(finished_meta));
      moved = false;
    }
  }
  // The parent id came along with the draft's header, whether moved or copied, and a committed
  // blob must not fall through to a parent.
  if (moved && !BlobId::equal(draft_parent, BLOB_NONE) && !set_parent_in_meta_file(finished_meta, BLOB_NONE)) {
    ShortId finished_text(finished);
    FileIO::logger->warn("failed to open meta file of {}", finished_text.view());
    moved = false;
  }
  if (!moved) {
    // Neither blob keeps half-moved files: the committed one is made anew
    // when it is next opened.
    for (OSPath path : {draft_data, draft_meta, finished_data, finished_meta}) {
      // Comparing the pointers is enough, because the list holds copies of these same paths. An
      // external draft has no data file of its own to remove.
      if (draft_external && path.data == draft_data.data) continue;
      if (OSFile::unlink(path)) spdlog::info("    unlinked {}", path_view(path));
    }
    return;
  }
  // The children's meta files still name the draft, which no longer has any files. One that cannot
  // be updated is logged and does not hold up the others.
  for (const BlobId& child : children) {
    AllocatorFixed<1024> child_scratch;
    if (!set_parent_in_meta_file(FileIO::get_meta_filename(&child_scratch, child), finished)) {
      ShortId child_text(child);
      FileIO::logger->warn("failed to open child meta file of {}", child_text.view());
    }
  }
}

void FileIO::rename_cache_file(const FileIOLocked_t& locked, const BlobId& draft_blob_id,
                               const BlobId& finished_blob_id, ConstArray<BlobId> children) {
  VEMRAFS_ASSERT_MSG(BlobId::is_draft(draft_blob_id), "BlobId::is_draft(draft_blob_id)");
  VEMRAFS_ASSERT_MSG(BlobId::is_committed(finished_blob_id), "BlobId::is_committed(finished_blob_id)");
  // One open blob is enough to postpone the rename, since its files are in use under their present
  // names.
  if (!is_open(draft_blob_id) && !is_open(finished_blob_id)) {
    FileIOInternal::rename_cache_file_inner(locked, draft_blob_id, finished_blob_id, children);
    return;
  }
  ShortId draft_text(draft_blob_id), finished_text(finished_blob_id);
  logger->debug("added deferred finish blob {} -> {}", draft_text.view(), finished_text.view());
  // The children are copied into the task because the caller's array need not live until the files
  // close.
  state().deferred_rename_tasks.push_back(
      {draft_blob_id, finished_blob_id, std::vector<BlobId>(children.begin(), children.end())});
}

void FileIO::rename_cache_file(const FileIONoLock_t&, const BlobId& draft_blob_id, const BlobId& finished_blob_id,
                               ConstArray<BlobId> children) {
  FileIOLock lock = acquire();
  rename_cache_file(FileIOInternal::LOCKED, draft_blob_id, finished_blob_id, children);
  release(&lock);
}

// Does the slow flushing ahead of the rename and outside the file IO lock, so other files are not
// held up by it. The lock is taken once to see whether the draft qualifies and once more to record
// the flush, which rename_cache_file_inner then looks up.
void FileIO::sync_for_rename(const FileIONoLock_t&, const BlobId& draft_blob_id) {
  AllocatorFixed<2048> scratch;
  OSPath data;
  OSPath meta;
  {
    FileIOLock lock = acquire();
    bool external = false;
    // An external draft is left out because its rename makes a copy and flushes that itself.
    bool closed_own_files = !is_open(draft_blob_id) &&
                            peek_meta_data(draft_blob_id, nullptr, nullptr, nullptr, nullptr, nullptr, &external,
                                           nullptr) &&
                            !external;
    release(&lock);
    if (!closed_own_files) return;
    // Brought to the disk by the deferred syncs since its last close: the
    // rename flushes nothing (it asks the record again and drops it).
    if (FileIOInternal::close_sync_done(draft_blob_id, false)) return;
    data = get_data_filename(&scratch, draft_blob_id);
    meta = get_meta_filename(&scratch, draft_blob_id);
  }
  FileIOInternal::sync_closed_file(data);
  FileIOInternal::sync_closed_file(meta);
  FileIOLock lock = acquire();
  // Opened meanwhile: its rename waits for the close and flushes then.
  if (!is_open(draft_blob_id)) state().synced_for_rename.push_back(draft_blob_id);
  release(&lock);
}

void FileIOInternal::run_one_deferred_rename(const BlobId& closed_blob_id) {
  // A new CacheFile may already have taken the closed one's place; its
  // files are in use again, so nothing may move them yet.
  if (is_open(closed_blob_id)) return;
  std::vector<DeferredRenameTask>& tasks = state().deferred_rename_tasks;
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    // A task is ready when one of its blobs has just closed and the other is not open. If the
    // draft closes while the committed blob is still open, the task stays, and the close of the
    // committed blob runs it.
    bool ready = (BlobId::equal(it->draft_blob_id, closed_blob_id) && !is_open(it->finished_blob_id)) ||
                 (BlobId::equal(it->finished_blob_id, closed_blob_id) && !is_open(it->draft_blob_id));
    if (!ready) continue;
    // Taken out of the list before it runs, so the task no longer depends on the list. The erase
    // invalidates the iterator, which is why the loop is left right after; one call runs at most
    // one task.
    DeferredRenameTask task = std::move(*it);
    tasks.erase(it);
    rename_cache_file_inner(LOCKED, task.draft_blob_id, task.finished_blob_id,
                            {task.children.size(), task.children.data()});
    return;
  }
}
