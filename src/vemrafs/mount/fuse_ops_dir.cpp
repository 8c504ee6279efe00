/*
 * Answers the folder operations of the mount: creating, opening, syncing, listing and closing.
 * Creation builds a patch inside a write transaction, inserts it, reads the new folder back and
 * commits before replying. Listing goes through one reply buffer that is filled either from a
 * kept, fully sorted listing of the same database snapshot or from pages derived on the spot. Both
 * paths sort by name hash and use that hash as the resume offset, so a listing begun on one path
 * can go on with the other. Entries that share a hash share an offset and therefore have to travel
 * in the same reply.
 */
#include "vemrafs/mount/fuse_ops_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/crypto/murmurhash.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "common/db/db_flusher.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/unique_id.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/listing_cache.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsDirThreads {};

// Hashes the stored name, not the escaped form shown to the kernel. The upper 16 bits must equal
// the bucket that derive_entries sorts by, because add_entries turns a hash back into a starting
// bucket that way.
uint32_t name_hash(ConstArray<char> name) { return murmurhash(name.data, static_cast<uint32_t>(name.size), 0); }

}  // namespace

// A kept listing holds just name, inode and type, which is enough for the kernel. An SMB entry
// also carries its stat and extended attributes, so it is derived for each reply instead.
bool readdir_keeps_listings_default() { return MountContext::driver != MountContext::DRIVER_SMB; }

// The base has to leave the low 32 bits clear: fuse_op_readdir gets the hash back by subtracting
// the base, which undoes this OR for that reason alone.
uint64_t readdir_entry_offset(ConstArray<char> name) { return READDIR_ENTRY_OFFSET_BASE | name_hash(name); }

// Returns the file-type bits without permissions, or 0 when the type cannot be derived. A failed
// read of the symlink attribute, whatever its cause, makes the entry a regular file.
mode_t readdir_entry_type(const IModelDelegate& delegate, uint64_t ino) {
  DeriveAttributes attributes;
  if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) != ModelResult::SUCCESS) return 0;
  if (attributes.type == Object::TYPE_TREE_NODE) return S_IFDIR;
  ConstArray<unsigned char> target;
  const ConstArray<char> symlink = str(Object::XATTR_DEV_VEMRAFS_SYMLINK);
  return derive_xattr(delegate, ino, symlink, &target) == ModelResult::SUCCESS ? S_IFLNK : S_IFREG;
}

// ---- Mkdir ------------------------------------------------------------------

void fuse_op_mkdir(fuse_req_t req, fuse_ino_t parent_in, const char* name, mode_t mode) {
  fuse_profiler_register_thread<FuseOpsDirThreads>();
  ProfileScope scope("fuse_op_mkdir");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  fuse_logger->trace("mkdir({}, \"{}\", mode: {})", parent, name, mode);
  MountEventFields fields;
  fields.ino = parent;
  fields.name = name;
  fuse_op_record(req, ctx, MountEventRecord::MKDIR, fields);

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  // Taken after the transaction has begun. Listing::add follows the same order, locking this mutex
  // while its transaction is open; keep it so in new code. The lock lasts until the function
  // returns and so covers new_entry_param as well.
  OpenNodesLock lock(ctx->open_nodes_mutex);
  int64_t now = timestamp_now();
  AllocatorFixed<1024> allocator;
  DriveDBDelegate delegate(txn);
  // The kernel sends the name in its shown, escaped form, while the tree stores the decoded one.
  // Listings apply the opposite conversion, name_unsafe_to_safe.
  ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
  // Nothing is sent on this path, so the check itself, which receives the request, has to answer
  // it when it returns false.
  if (!new_entry_allowed(req, ctx, delegate, parent, decoded, "mkdir")) {
    DriveDB::txn_abort(&txn);
    return;
  }

  UniqueId uuid = UniqueId::create_random_v8(global::machine_id);
  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  // Index of the new folder's operation in the builder. The same index later finds its inode
  // number in patch.inputs.
  int created = 0;
  add_new_entry(builder, delegate, parent, decoded, Object::TYPE_TREE_NODE, now, &created);
  builder.operation(created)
      .set_executable(false, (mode & S_IXUSR) != 0)
      .set_time_created(0, now)
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, uuid.bytes});
  Patch patch{};
  ModelResult built = builder.finish_and_derive(&patch);
  // Stays 0 on the branches that have already answered through reply_eio_fmt or reply_entry, so
  // that the check at the end does not reply a second time.
  int code = 0;
  if (built == ModelResult::NAME_TOO_LONG) {
    code = ENAMETOOLONG;
  } else if (built != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "mkdir: patch_builder failed (parent={}, name='{}')", parent, name);
  } else if (!patch_check_allowed(txn, ctx->drive_number, patch)) {
    code = EACCES;
  } else if (DriveDB::insert_patch(txn, ctx->drive_number, patch) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "mkdir: insert_patch failed (parent={}, name='{}')", parent, name);
  } else {
    uint64_t ino = patch.inputs[created].ino;
    DeriveAttributes attributes;
    // Read through the same transaction, which already sees the inserted patch although it is not
    // committed yet.
    if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
      code = EACCES;
    } else {
      struct fuse_entry_param entry;
      new_entry_param(req, ctx, txn, attributes, ino, str(name), decoded, &entry);
      EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
      // The commit comes before the reply, so the kernel is not told of a folder that the database
      // then fails to keep. A failed commit is answered with EBUSY.
      if (!fuse_op_commit(&txn)) {
        code = EBUSY;
      } else {
        inode_watcher_watch(ctx, ino, true);
        reply_entry(req, &entry);
      }
    }
  }
  if (code != 0) reply_error(req, code);
  DriveDB::txn_abort(&txn);
}

// ---- Opendir, releasedir, fsyncdir --------------------------------------------

void fuse_op_opendir(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsDirThreads>();
  ProfileScope scope("fuse_op_opendir");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_op_record_ino(req, ctx, MountEventRecord::OPENDIR, ino);

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
  } else if (attributes.type != Object::TYPE_TREE_NODE) {
    reply_error(req, ENOTDIR);
  } else {
    // The handle is just the inode number, with the root already translated from 1. No memory is
    // allocated for an open folder, which is why releasedir has nothing to free and readdir works
    // from its inode argument.
    fi->fh = ino;
    reply_open_dir(req, fi);
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_releasedir(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info*) {
  fuse_profiler_register_thread<FuseOpsDirThreads>();
  ProfileScope scope("fuse_op_releasedir");
  MountContext* ctx = fuse_op_mount(req);
  fuse_op_record_ino(req, ctx, MountEventRecord::RELEASEDIR, fuse_op_ino(ctx, ino_in));
  reply_error(req, 0);
}

void fuse_op_fsyncdir(fuse_req_t req, fuse_ino_t ino_in, int, struct fuse_file_info*) {
  fuse_profiler_register_thread<FuseOpsDirThreads>();
  ProfileScope scope("fuse_op_fsyncdir");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("fsyncdir({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::FSYNCDIR, ino);
  // A folder's entries are records of the database: they are on disk once
  // a sync that began after this call has completed.
  if (!DbFlusher::flush_active()) {
    reply_eio_fmt(req, "fsyncdir: database sync failed (ino={})", ino);
    return;
  }
  reply_error(req, 0);
}

// ---- Readdir --------------------------------------------------------------------

namespace {

// The smallest byte budget of one derivation of entries.
constexpr size_t READDIR_MIN_BUDGET = 4096;

// What an SMB listing carries for an entry beyond its stat.
struct DerivedData {
  uint8_t finder_info[16];
  uint64_t resource_fork_size;
  uint32_t dos_attributes;
  bool dos_attributes_present;
};

// A FUSE directory entry's size for a name, summing what it answered, so
// that the caller can tell whether the derivation may have been cut.
class DirentSizes final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char> name) override {
    // Header of 24 bytes plus the name, rounded up to a multiple of 8: a 5-byte name gives 36,
    // rounded to 32, and a 9-byte name gives 40.
    uint64_t size = (24 + name.size + 7) & ~uint64_t{7};
    total += size;
    return size;
  }
  uint64_t total = 0;
};

// One attribute of an SMB entry; false (logged unless simply absent) when
// it cannot be read.
bool read_entry_xattr(const IModelDelegate& delegate, uint64_t ino, const char* name,
                      ConstArray<unsigned char>* value) {
  // Failure leaves the caller's defaults in place, so one unreadable attribute does not drop the
  // entry from the listing.
  ModelResult result = derive_xattr(delegate, ino, str(name), value);
  if (result == ModelResult::SUCCESS) return true;
  if (result != ModelResult::XATTR_NOT_FOUND) {
    fuse_logger->warn("readdir: xattr \"{}\" on ino {}: {}", name, ino, model_result_to_string(result));
  }
  return false;
}

void derive_smb_data(MountContext* ctx, const IModelDelegate& inner, uint64_t ino, bool readable, DerivedData* out) {
  // Zeroes stand for attributes that are absent, so each block below writes just what it finds.
  std::memset(out, 0, sizeof(*out));
  MountDelegate delegate(const_cast<IModelDelegate&>(inner), ctx, ino, readable);
  ConstArray<unsigned char> value;
  if (read_entry_xattr(delegate, ino, FINDER_INFO_XATTR, &value)) {
    static constexpr unsigned char AFP_MAGIC[4] = {'A', 'F', 'P', 0};
    // A value of at least 32 bytes that starts with the AFP signature holds the Finder info in
    // bytes 16 to 31. Otherwise the first 16 bytes are taken as they are, and a value shorter than
    // 16 leaves zeroes.
    if (value.size >= 32 && std::memcmp(value.data, AFP_MAGIC, 4) == 0) {
      std::memcpy(out->finder_info, value.data + 16, 16);
    } else if (value.size >= 16) {
      std::memcpy(out->finder_info, value.data, 16);
    }
  }
  if (read_entry_xattr(delegate, ino, RESOURCE_FORK_XATTR, &value)) out->resource_fork_size = value.size;
  if (read_entry_xattr(delegate, ino, SMB_DOS_ATTRIBUTES_XATTR, &value) && value.size == 4) {
    std::memcpy(&out->dos_attributes, value.data, 4);
    out->dos_attributes_present = true;
  }
}

// The reply being filled: at most `size` bytes of entries.
class Listing {
 public:
  Listing(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const IModelDelegate& delegate, size_t size,
          Allocator* allocator)
      : req_(req), ctx_(ctx), txn_(txn), delegate_(delegate), size_(size) {
    // The buffer belongs to the caller's allocator, which must outlive this object. One byte is
    // requested for a size of 0, so the allocation is not empty; no entry fits then and the reply
    // has length 0.
    buffer_ = static_cast<char*>(allocator->alloc(size == 0 ? 1 : size));
  }

  enum Added { ADDED, SKIPPED, FULL };

  // Adds one entry that the next call resumes after at next_offset. In
  // SMB mode a listing entry whose attributes cannot be derived is
  // skipped; "." and ".." then go without derived data. A FUSE entry whose
  // type is known already (known_type) is not derived again.
  Added add(ConstArray<char> name, uint64_t ino, uint64_t next_offset, bool listing_entry,
            const mode_t* known_type = nullptr) {
    struct stat attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.st_ino = fuse_reply_ino(ctx_, ino);
    DerivedData derived;
    bool has_derived = false;
    if (MountContext::driver == MountContext::DRIVER_SMB) {
      DeriveAttributes derive;
      if (derive_attributes(delegate_, ino, &derive, Attr::ALL) != ModelResult::SUCCESS) {
        fuse_logger->debug("readdir: derive_attributes failed for ino {}", ino);
        if (listing_entry) return SKIPPED;
        attributes.st_mode = S_IFREG | 0666;
      } else {
        {
          // stat_entry requires this mutex. It is locked per entry rather than for the whole
          // listing, so other operations can get in between entries.
          std::lock_guard<std::mutex> lock(ctx_->open_nodes_mutex);
          stat_entry(req_, txn_, derive, ino, &attributes);
        }
        // Readability is a matter of file contents, so folders count as readable without a look at
        // a blob.
        bool readable = derive.type != Object::TYPE_FILE_NODE ||
                        global::blob_is_readable(txn_, derive.drive_number, derive.file_blob_id);
        derive_smb_data(ctx_, delegate_, ino, readable, &derived);
        has_derived = true;
      }
    } else {
      // The kernel takes only the type from a FUSE listing.
      attributes.st_mode = known_type != nullptr ? *known_type : readdir_entry_type(delegate_, ino);
    }
    // The name is a pointer with a length, while fuse_add_direntry wants a terminated string.
    std::string text(name.data, name.size);
    // With a null buffer the call writes nothing and returns the bytes the entry needs. The fit
    // can thus be tested first, and a FULL result leaves the buffer as it was.
    size_t entry_size = fuse_add_direntry(req_, nullptr, 0, text.c_str(), nullptr, 0);
    if (length_ + entry_size > size_) return FULL;
    char* entry = buffer_ + length_;
    fuse_add_direntry(req_, entry, entry_size, text.c_str(), &attributes, static_cast<off_t>(next_offset));
    // The derived data goes into the entry just written, so this must follow the second
    // fuse_add_direntry call and use the same start and size.
    if (has_derived && smb_calls() != nullptr) {
      smb_calls()->smb_fuse_direntry_set_derived(entry, entry_size, derived.finder_info, derived.resource_fork_size,
                                                 derived.dos_attributes, derived.dos_attributes_present);
    }
    length_ += entry_size;
    fuse_logger->trace("   {:012} : \"{}\" ({})", next_offset, text, ino);
    return ADDED;
  }

  size_t length() const { return length_; }
  // Takes back every entry added after the buffer held `length` bytes.
  void truncate(size_t length) { length_ = length; }
  void reply() { reply_buf(req_, buffer_, length_); }

 private:
  fuse_req_t req_;
  MountContext* ctx_;
  DriveDB::Txn txn_;
  const IModelDelegate& delegate_;
  size_t size_;
  char* buffer_ = nullptr;
  size_t length_ = 0;
};

// An entry of one derived page, in listing order.
struct PageEntry {
  // The name points into the allocator of the derivation, so an entry must not outlive it.
  uint32_t hash;
  ConstArray<char> name;
  uint64_t ino;
};

// Sorts by hash, then by bytes, then the shorter name first: with equal hashes "ab" comes before
// "abc". The full order keeps names with colliding hashes in the same sequence on both listing
// paths.
bool page_entry_before(const PageEntry& a, const PageEntry& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  int order = std::memcmp(a.name.data, b.name.data, a.name.size < b.name.size ? a.name.size : b.name.size);
  return order != 0 ? order < 0 : a.name.size < b.name.size;
}

// Adds the folder's entries after the hash `after` (all when resume is
// false), page by page of whole buckets, until the listing is full or
// ends. False when the first derivation fails (*result says why).
bool add_entries(Listing* listing, const IModelDelegate& delegate, uint64_t dir, bool resume, uint32_t after,
                 size_t size, ModelResult* result) {
  // The bucket is the upper half of the hash. Resuming after 0x00050010 starts at bucket 5 again,
  // since that bucket may hold larger hashes that were not sent yet; the smaller ones are filtered
  // out below.
  uint32_t bucket = resume ? after >> 16 : 0;
  // Very small requests still derive a reasonable page: a 512-byte request uses a budget of 4096.
  // The reply itself stays limited to the requested size by Listing.
  size_t budget = size < READDIR_MIN_BUDGET ? READDIR_MIN_BUDGET : size;
  bool first = true;
  for (;;) {
    AllocatorFixed<4096> page_allocator;
    DirentSizes sizes;
    DeriveEntryList entries;
    ModelResult derived = derive_entries(delegate, dir, derive_offset_make(static_cast<uint16_t>(bucket), 0), budget,
                                         &page_allocator, &sizes, &entries, false);
    if (derived != ModelResult::SUCCESS) {
      *result = derived;
      // A failure on a later page still counts as success, so that the entries gathered so far are
      // sent instead of being replaced by an error.
      return !first;
    }
    // A derivation that reached its budget may have stopped inside its last
    // bucket: that bucket is listed by the next page, whole.
    uint64_t count = entries.size;
    bool more = false;
    if (sizes.total >= budget && count != 0) {
      uint16_t last = entries[count - 1].first.bucket;
      // The whole page lies in one bucket, so dropping its last bucket would leave nothing and the
      // loop would not advance. The same bucket is derived again with twice the budget, 4096
      // becoming 8192, until it fits or another bucket follows it.
      if (entries[0].first.bucket == last) {
        budget *= 2;
        continue;
      }
      while (count != 0 && entries[count - 1].first.bucket == last) --count;
      // Setting aside the cut bucket and starting the next page at it means each page consists of
      // whole buckets, which the sorting and the hash groups below depend on.
      bucket = last;
      more = true;
    }
    first = false;
    DynamicArray<PageEntry> page(&page_allocator);
    for (uint64_t i = 0; i < count; ++i) {
      ConstArray<char> name = entries[i].first.name;
      uint32_t hash = name_hash(name);
      // Takes out what earlier replies delivered. An equal hash is skipped too, because the offset
      // names the last group sent.
      if (resume && hash <= after) continue;
      page.push_back({hash, name, entries[i].second.ino});
    }
    std::sort(page.data, page.data + page.size, page_entry_before);
    // Entries that share a hash share an offset: they go in one reply.
    size_t group_start = listing->length();
    for (uint64_t i = 0; i < page.size; ++i) {
      const PageEntry& entry = page[i];
      // The first entry of a page opens a new group: equal hashes share a bucket and a bucket is
      // not split between pages, so no group reaches across two of them.
      bool new_group = i == 0 || page[i - 1].hash != entry.hash;
      if (new_group) group_start = listing->length();
      AllocatorFixed<512> names;
      ConstArray<char> shown = name_unsafe_to_safe(&names, entry.name, NameSafety::MACOS);
      Listing::Added added = listing->add(shown, entry.ino, READDIR_ENTRY_OFFSET_BASE | entry.hash, true);
      if (added == Listing::FULL) {
        // Takes back a group that fits only in part. If the reply was at 800 bytes when the group
        // began and its second entry does not fit, the length returns to 800 and the next call
        // lists the group whole. A group at the very start is left in place, since an empty reply
        // would mean the end of the folder to the kernel.
        if (!new_group && group_start != 0) listing->truncate(group_start);
        return true;
      }
    }
    if (!more) return true;
  }
}

// The whole listing of folder dir, in listing order, for the listing
// cache; null when it cannot be derived (*result says why).
std::shared_ptr<FolderListing> derive_folder_listing(const IModelDelegate& delegate, uint64_t dir,
                                                     ModelResult* result) {
  // Holds the stored names while they are sorted. The listing returned gets its own copies as
  // strings, so it can outlive this function in the cache.
  Allocator allocator;
  DirentSizes sizes;
  DeriveEntryList entries;
  // A budget no listing reaches: every bucket in one derivation.
  *result = derive_entries(delegate, dir, derive_offset_make(0, 0), SIZE_MAX / 2, &allocator, &sizes, &entries, false);
  if (*result != ModelResult::SUCCESS) return nullptr;
  std::vector<PageEntry> page;
  page.reserve(entries.size);
  for (uint64_t i = 0; i < entries.size; ++i) {
    ConstArray<char> name = entries[i].first.name;
    page.push_back({name_hash(name), name, entries[i].second.ino});
  }
  std::sort(page.begin(), page.end(), page_entry_before);
  auto listing = std::make_shared<FolderListing>();
  listing->entries.reserve(page.size());
  for (const PageEntry& entry : page) {
    AllocatorFixed<512> names;
    ConstArray<char> shown = name_unsafe_to_safe(&names, entry.name, NameSafety::MACOS);
    // The type is looked up now and kept, so that later replies from this listing need no
    // derivation per entry.
    listing->entries.push_back({entry.hash, entry.ino, readdir_entry_type(delegate, entry.ino),
                                std::string(shown.data, shown.size)});
  }
  return listing;
}

// Adds the entries of a kept listing after the hash `after` (all when
// resume is false) until the reply is full, as add_entries does.
void add_listed_entries(Listing* reply, const FolderListing& listing, bool resume, uint32_t after) {
  auto it = listing.entries.begin();
  if (resume) {
    // Finds the first entry with a larger hash, which works because the listing is sorted by hash.
    // With hashes 3, 5, 5, 9 and after = 5 it starts at 9, past the whole group of 5.
    it = std::upper_bound(listing.entries.begin(), listing.entries.end(), after,
                          [](uint32_t hash, const ListedEntry& entry) { return hash < entry.hash; });
  }
  size_t group_start = reply->length();
  for (auto first = it; it != listing.entries.end(); ++it) {
    bool new_group = it == first || (it - 1)->hash != it->hash;
    if (new_group) group_start = reply->length();
    Listing::Added added =
        reply->add({it->name.size(), it->name.data()}, it->ino, READDIR_ENTRY_OFFSET_BASE | it->hash, true, &it->type);
    if (added == Listing::FULL) {
      // The same rule as in add_entries: a partly added group is withdrawn unless it opens the
      // reply.
      if (!new_group && group_start != 0) reply->truncate(group_start);
      return;
    }
  }
}

}  // namespace

void fuse_op_readdir(fuse_req_t req, fuse_ino_t ino_in, size_t size, off_t off, struct fuse_file_info*) {
  fuse_profiler_register_thread<FuseOpsDirThreads>();
  ProfileScope scope("fuse_op_readdir");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("readdir({}, size: {}, offset: {:012})", ino, size, off);
  MountEventFields fields;
  fields.ino = ino;
  fields.size = size;
  fields.offset = off;
  fuse_op_record(req, ctx, MountEventRecord::READDIR, fields);

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  AllocatorFixed<1024> allocator;
  Listing listing(req, ctx, txn, delegate, size, &allocator);
  // The offset is the one stored with the last entry the caller consumed, and 0 at the start. It
  // decides below which of ".", ".." and the entries are still due.
  uint64_t offset = off < 0 ? 0 : static_cast<uint64_t>(off);
  bool full = false;
  if (offset < READDIR_OFFSET_DOT) {
    full = listing.add(str("."), ino, READDIR_OFFSET_DOT, false) == Listing::FULL;
  }
  if (!full && offset < READDIR_OFFSET_DOT_DOT) {
    uint64_t parent = 0;
    ConstArray<char> entry_name;
    // A folder without a derivable parent, such as a root, names itself as its parent.
    if (derive_parent_ino(delegate, ino, &parent, &entry_name) != ModelResult::SUCCESS || parent == 0) parent = ino;
    full = listing.add(str(".."), parent, READDIR_OFFSET_DOT_DOT, false) == Listing::FULL;
  }
  bool resume = offset >= READDIR_ENTRY_OFFSET_BASE;
  // Has a meaning only when resume is true; both ways of adding entries ignore it otherwise.
  uint32_t after = static_cast<uint32_t>(offset - (resume ? READDIR_ENTRY_OFFSET_BASE : 0));
  ModelResult result = ModelResult::SUCCESS;
  // A FUSE listing is served from the kept one of this snapshot; a
  // listing from the start that finds none derives and keeps it whole. A
  // resumed call without one derives only what it needs.
  std::shared_ptr<const FolderListing> kept;
  // Skipped when "." or ".." already filled the reply, as there is no room for entries then.
  if (!full && readdir_keeps_listings()) {
    // The snapshot is part of the key, so a listing kept for another state of the database is not
    // found here.
    const uint64_t snapshot = listing_snapshot(txn);
    kept = ctx->listings.find(snapshot, ino);
    // A resumed call that misses leaves result at SUCCESS and kept null, which leads to
    // add_entries below. A failed whole derivation sets result and is answered with an error
    // instead.
    if (kept == nullptr && !resume) {
      std::shared_ptr<FolderListing> made = derive_folder_listing(delegate, ino, &result);
      if (made != nullptr) ctx->listings.keep(snapshot, ino, made);
      kept = std::move(made);
    }
  }
  // Each branch replies exactly once. On the error branches the entries already in the buffer, "."
  // and ".." included, are dropped.
  if (kept != nullptr) {
    add_listed_entries(&listing, *kept, resume, after);
    listing.reply();
  } else if (result != ModelResult::SUCCESS) {
    reply_error(req, result == ModelResult::OBJECT_NOT_A_TREE ? ENOTDIR : ENOENT);
  } else if (!full && !add_entries(&listing, delegate, ino, resume, after, size, &result)) {
    // When the reply is already full, add_entries is not called and the last branch sends what is
    // there.
    reply_error(req, result == ModelResult::OBJECT_NOT_A_TREE ? ENOTDIR : ENOENT);
  } else {
    listing.reply();
  }
  DriveDB::txn_abort(&txn);
}
