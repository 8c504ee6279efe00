// CommandInjest: the "injest" command, which builds a new drive database
// and a blob store from a directory tree on the local disk, without a
// daemon and without a server.
//
//   injest <input dir> <output dir>
//
// Every regular file becomes a file object whose committed blob id is
// computed from its content, every directory a tree object, and one commit
// on drive 1 holds the tree as the drive's local head. Symbolic links,
// sockets, devices and pipes are left out. The walk prints one line per
// entry, indented by its depth.
//
// Blob store under the output directory, h being the 64 hex digits of a
// blob's content hash:
//   blobs/<h[0..2]>/<h[2..]>.data     the file's content
//   blobs/<h[0..2]>/<h[2..]>.chunks   the 16-byte MD5 of each 8 MiB chunk,
//                                     for files of two chunks or more
//   chunks/                           empty
// A file's content is hashed and copied in one pass over the same bytes, so
// a ".data" file always holds the bytes its blob id names, even when the
// source changes during the run.
//
// An existing database is never overwritten. Files already copied into the
// blob store stay when the command fails later.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"
#include "common/db/drive_db.h"
#include "common/os/file.h"
#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandInjest : public ICommand {
 public:
  // Bytes read and hashed at a time.
  static constexpr uint64_t READ_PIECE_SIZE = 16384;
  // Indentation grows by two spaces per level up to this depth.
  static constexpr int MAX_INDENT_LEVELS = 20;
  // The drive that receives the tree.
  static constexpr uint32_t DRIVE_NUMBER = 1;
  // Progress lines start after this long, then come at most this often; a
  // file that took longer than SLOW_FILE gets its result on a line of its
  // own.
  static inline std::chrono::milliseconds progress_delay{2000};
  static inline std::chrono::milliseconds progress_interval{1000};
  static inline std::chrono::milliseconds slow_file{4000};

  explicit CommandInjest(Allocator* allocator) : allocator_(allocator) {}

  // Arguments 0 and 1; fewer give the usage text. 0: runs where it is
  // called, without a database.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // {0, empty} on success. Refusals before anything is written: an
  // existing "data.mdb", an input that is not a directory, an output inside
  // the input. A folder too large to be a record ends the run with {1, a
  // message naming it}. Other failures print their reason and give
  // {1, empty}.
  CommandResult execute() override;

 private:
  // The outcome of hashing and copying one file.
  struct Blob {
    BlobId id;
    std::chrono::steady_clock::duration elapsed;
  };
  // What the store keeps of one file while it is read.
  struct ChunkedCopy;

  // An entry being visited: its path, what stat said, its attributes.
  struct Node {
    OSPath path;
    OSFile::Attr attr;
    Array<ObjectBuilder::XAttrInput> xattrs;
  };

  CommandResult build_database();
  // Prints the text (when given) on a line of its own, aborts the
  // transaction and answers {1, empty}.
  CommandResult fail(const char* printed);

  // Each prints its part of the entry's lines; false leaves the entry out
  // of its directory, or, once too_large_folder_ is set, ends the walk.
  bool visit_node(ObjectIdV1* id, OSPath path);
  bool visit_directory(ObjectIdV1* id, const Node& node);
  bool visit_file(ObjectIdV1* id, const Node& node);
  // Hashes the file's first size bytes and copies them into the store.
  bool create_blob(Blob* blob, OSPath path, uint64_t size);
  // The attributes a volume shows, in the walk's arena; false when they
  // cannot be listed.
  bool read_xattrs(OSPath path, Array<ObjectBuilder::XAttrInput>* xattrs);
  bool store_object(ObjectIdV1* id, const Object* object);
  // Two spaces per level of depth, at most MAX_INDENT_LEVELS levels.
  const char* indentation() const;

  Allocator* allocator_;
  // Where the walk allocates: the arena of the folder being visited
  // (visit_directory), the command's allocator above the root.
  Allocator* arena_ = nullptr;
  OSPath input_;
  OSPath output_;
  OSPath blobs_;
  OSPath chunks_;
  DriveDB db_{};
  DriveDB::Txn txn_{};
  int depth_ = 0;
  // The first folder whose record would exceed the largest record size,
  // in allocator_; null while none was met.
  OSPath too_large_folder_{};
};
