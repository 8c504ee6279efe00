// The file system the share tool serves: a real directory, checked against
// what the kernel itself reports of the files.
#include "support/directory_smb_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/file_contents.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

// Writes by host path, past the VFS, and replaces old content. The stream closes on return, so the
// bytes are visible to the next VFS call.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const std::string& path) {
  return file_contents(path);
}

// Read sink: context must point to a std::string. It appends, so data handed over in several
// pieces joins up, and a string used twice has to be cleared in between.
void append_to_string(void* context, const uint8_t* data, uint64_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
}

// The share is a subdirectory of the scratch directory, which leaves room beside it for files that
// must stay out of reach.
class DirectorySmbVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.file("share");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    std::string error;
    vfs = DirectorySmbVfs::open_root(root, "share", &error);
    ASSERT_NE(vfs, nullptr) << error;
  }

  // Resolves a path from the share's root to its node. A failure is recorded with EXPECT, as
  // ASSERT cannot be used in a function that returns a value, and the test then goes on with
  // whatever node holds, 0 at first.
  uint64_t lookup_path(const std::string& path) {
    uint64_t node = 0;
    EXPECT_EQ(smb_resolve_path(&allocator, vfs.get(), str(path), &node, nullptr, nullptr, nullptr, nullptr),
              SMB_VFS_OK)
        << path;
    return node;
  }

  // Opens for reading only, does a single read of at most 65536 bytes and releases the handle, so
  // it suits the small files used here.
  std::string read_all(uint64_t node) {
    uint64_t handle = 0;
    EXPECT_EQ(vfs->open(node, false, false, &handle), SMB_VFS_OK);
    std::string bytes;
    EXPECT_EQ(vfs->read(handle, 0, 1 << 16, append_to_string, &bytes, nullptr, SmbIoContext{}), SMB_VFS_OK);
    EXPECT_EQ(vfs->release(handle, false), SMB_VFS_OK);
    return bytes;
  }

  ScratchDirectory scratch;
  std::string root;
  std::unique_ptr<DirectorySmbVfs> vfs;
  AllocatorFixed<512> allocator;
};

TEST_F(DirectorySmbVfsTest, OpenRootRefusesWhatIsNotADirectory) {
  write_file(scratch.file("plain"), "x");
  std::string error;
  EXPECT_EQ(DirectorySmbVfs::open_root(scratch.file("plain"), "s", &error), nullptr);
  // The message has to name the refused path.
  EXPECT_NE(error.find("plain"), std::string::npos);
  EXPECT_EQ(DirectorySmbVfs::open_root(scratch.file("missing"), "s", &error), nullptr);
}

TEST_F(DirectorySmbVfsTest, LinksAndDotDotNeverLeaveTheRoot) {
  write_file(scratch.file("secret"), "outside");
  // Three ways out: an absolute link to a directory, a relative link to a file beside the root,
  // and a link to the root's parent.
  ASSERT_EQ(::symlink("/etc", (root + "/etc").c_str()), 0);
  ASSERT_EQ(::symlink("../secret", (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/parent").c_str()), 0);

  uint64_t etc = 0;
  FsccFileInfo info;
  ASSERT_EQ(vfs->lookup(vfs->root(), str("etc"), &etc, &info), SMB_VFS_OK);
  EXPECT_EQ(info.directory, 0);  // the link itself, not /etc
  EXPECT_NE(vfs->lookup(etc, str("hostname"), nullptr, nullptr), SMB_VFS_OK);
  // Resolving a whole path must stop at a link in the middle, just as the single lookup above
  // does.
  EXPECT_NE(smb_resolve_path(&allocator, vfs.get(), str("etc/hostname"), nullptr, nullptr, nullptr, nullptr, nullptr),
            SMB_VFS_OK);
  EXPECT_NE(smb_resolve_path(&allocator, vfs.get(), str("parent/secret"), nullptr, nullptr, nullptr, nullptr, nullptr),
            SMB_VFS_OK);
  EXPECT_EQ(vfs->list(etc, nullptr), SMB_VFS_NOT_DIRECTORY);

  // A link as the last component resolves to the link's own node, so the calls below act on "up"
  // and not on the file it points to.
  uint64_t up = lookup_path("up");
  uint64_t handle = 0;
  EXPECT_NE(vfs->open(up, false, false, &handle), SMB_VFS_OK);
  EXPECT_NE(vfs->create(etc, str("x"), false, nullptr, nullptr), SMB_VFS_OK);
  // Were the link followed, this would put an attribute on the file outside the share.
  EXPECT_NE(vfs->setxattr(up, str("s"), {1, reinterpret_cast<const uint8_t*>("1")}), SMB_VFS_OK);
  // Reading a link returns its text unchanged even if it points outside, since that opens nothing
  // there.
  ConstArray<char> target;
  ASSERT_EQ(vfs->readlink(&allocator, up, &target), SMB_VFS_OK);
  EXPECT_EQ(to_string_view(target), "../secret");

  // Names that are not one component are refused outright.
  EXPECT_EQ(vfs->lookup(vfs->root(), str(".."), nullptr, nullptr), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(vfs->lookup(vfs->root(), str("../secret"), nullptr, nullptr), SMB_VFS_NOT_FOUND);
  // Calls that would make a name (create, symlink, the target of rename) answer invalid, while
  // lookup and remove of such a name answer not found.
  EXPECT_EQ(vfs->create(vfs->root(), str("../made"), false, nullptr, nullptr), SMB_VFS_INVALID);
  EXPECT_EQ(vfs->symlink(vfs->root(), str(".."), str("x"), nullptr, nullptr), SMB_VFS_INVALID);
  write_file(root + "/f", "");
  EXPECT_EQ(vfs->rename(vfs->root(), str("f"), vfs->root(), str("../f")), SMB_VFS_INVALID);
  EXPECT_EQ(vfs->remove(vfs->root(), str("../secret"), false), SMB_VFS_NOT_FOUND);
  // The disk is checked as well as the statuses: the outside file keeps its content, and neither
  // "made" nor "f" has appeared beside the root.
  EXPECT_EQ(read_file(scratch.file("secret")), "outside");
  EXPECT_NE(::access(scratch.file("made").c_str(), F_OK), 0);
  EXPECT_NE(::access(scratch.file("f").c_str(), F_OK), 0);
}

TEST_F(DirectorySmbVfsTest, ARememberedPathSwappedForALinkIsNotFollowed) {
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
  write_file(root + "/d/f", "inside");
  // The node is taken while "d" is still a real directory, so the VFS already knows a path for it.
  uint64_t inside = lookup_path("d/f");
  // Behind the server's back, "d" becomes a link to a directory outside
  // that holds an "f" too.
  ASSERT_EQ(::mkdir(scratch.file("outside").c_str(), 0755), 0);
  // The same name exists behind the link, so following it would succeed and reach the wrong file
  // instead of failing by chance.
  write_file(scratch.file("outside/f"), "outside");
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/old").c_str()), 0);
  ASSERT_EQ(::symlink(scratch.file("outside").c_str(), (root + "/d").c_str()), 0);

  uint64_t handle = 0;
  EXPECT_EQ(vfs->getattr(inside, nullptr), SMB_VFS_NOT_FOUND);
  // Opened for writing, the case that could change the outside file.
  EXPECT_EQ(vfs->open(inside, true, false, &handle), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(read_file(scratch.file("outside/f")), "outside");
}

TEST_F(DirectorySmbVfsTest, FilesAreCreatedWrittenAndReadOnDisk) {
  uint64_t node = 0;
  FsccFileInfo info;
  ASSERT_EQ(vfs->create(vfs->root(), str("new.txt"), false, &node, &info), SMB_VFS_OK);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/new.txt").c_str(), &st), 0);
  // Node numbers are the inode numbers of the disk, and file_id reports the same number.
  EXPECT_EQ(node, st.st_ino);
  EXPECT_EQ(info.file_id, st.st_ino);
  EXPECT_EQ(info.attributes, 0x20u);
  EXPECT_EQ(vfs->create(vfs->root(), str("new.txt"), false, nullptr, nullptr), SMB_VFS_EXISTS);

  uint64_t handle = 0;
  ASSERT_EQ(vfs->open(node, true, false, &handle), SMB_VFS_OK);
  const std::string text = "hello, share";
  uint64_t count = 0;
  // The write starts at offset 2 of an empty file, so the file becomes two zero bytes and the 12
  // bytes of text, 14 in all.
  ASSERT_EQ(vfs->write(handle, 2, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &count, SmbIoContext{}),
            SMB_VFS_OK);
  EXPECT_EQ(count, text.size());
  EXPECT_EQ(vfs->flush(handle, false), SMB_VFS_OK);
  ASSERT_EQ(vfs->release(handle, false), SMB_VFS_OK);
  // The first release forgot the handle, so a second one is refused.
  EXPECT_EQ(vfs->release(handle, false), SMB_VFS_INVALID);
  EXPECT_EQ(read_file(root + "/new.txt"), std::string(2, '\0') + text);
  EXPECT_EQ(read_all(node), std::string(2, '\0') + text);

  // Only fields named in valid are applied. Cutting to 4 bytes leaves the two zeros and "he".
  SmbSetAttrs truncate;
  truncate.valid = SMB_SETATTR_SIZE;
  truncate.size = 4;
  ASSERT_EQ(vfs->setattr(node, truncate), SMB_VFS_OK);
  EXPECT_EQ(read_file(root + "/new.txt"), std::string(2, '\0') + "he");

  ASSERT_EQ(vfs->getattr(node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.end_of_file, 4u);
  uint64_t directory = 0;
  ASSERT_EQ(vfs->create(vfs->root(), str("dir"), true, &directory, &info), SMB_VFS_OK);
  EXPECT_EQ(info.directory, 1);
  EXPECT_EQ(info.attributes, 0x10u);
  // The third argument asks for a directory. Opening one for writing is refused even then, and
  // asking for a directory on a plain file is refused too.
  EXPECT_EQ(vfs->open(directory, true, true, &handle), SMB_VFS_IS_DIRECTORY);
  EXPECT_EQ(vfs->open(node, false, true, &handle), SMB_VFS_NOT_DIRECTORY);
}

TEST_F(DirectorySmbVfsTest, TimesAndReadOnlyReachTheFile) {
  write_file(root + "/f", "x");
  uint64_t node = lookup_path("f");
  // 2021-06-01 12:00:00.123 UTC.
  constexpr uint64_t WRITTEN = 132670224001230000ULL;
  SmbSetAttrs attrs;
  attrs.valid = SMB_SETATTR_LAST_WRITE_TIME | SMB_SETATTR_ATTRIBUTES;
  // The value counts 100 ns steps since 1601: divided by 10,000,000 it is 13,267,022,400.123 s,
  // and less the 11,644,473,600 s up to 1970 it gives the 1,622,548,800.123 s checked below.
  attrs.last_write_time = WRITTEN;
  attrs.attributes = 0x1;  // read-only
  ASSERT_EQ(vfs->setattr(node, attrs), SMB_VFS_OK);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1622548800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  // Read-only takes away the write bits for owner, group and others.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  FsccFileInfo info;
  ASSERT_EQ(vfs->getattr(node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.last_write_time, WRITTEN);
  // The 0x20 of a plain file together with the read-only bit 0x1.
  EXPECT_EQ(info.attributes, 0x21u);

  // The time is no longer in valid, so only the mode changes. Without the read-only bit the owner
  // gets the write permission back.
  attrs.valid = SMB_SETATTR_ATTRIBUTES;
  attrs.attributes = 0x20;
  ASSERT_EQ(vfs->setattr(node, attrs), SMB_VFS_OK);
  ASSERT_EQ(::stat((root + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DirectorySmbVfsTest, RenamedDirectoriesKeepTheirNodesReachable) {
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  write_file(root + "/a/f", "content");
  // Both nodes are taken under the old path, before the parent directory is renamed, so the VFS
  // has to carry the new path over to the child as well.
  uint64_t file = lookup_path("a/f");
  uint64_t a = lookup_path("a");
  uint64_t b = 0;
  ASSERT_EQ(vfs->create(vfs->root(), str("b"), true, &b, nullptr), SMB_VFS_OK);
  ASSERT_EQ(vfs->rename(vfs->root(), str("a"), b, str("moved")), SMB_VFS_OK);
  EXPECT_EQ(read_all(file), "content");
  EXPECT_EQ(lookup_path("b/moved"), a);

  // Replacing a file forgets the replaced node; removing forgets the node.
  write_file(root + "/b/other", "other");
  uint64_t other = lookup_path("b/other");
  // "a" is now "b/moved", but its node still names it as the source directory. The file moves onto
  // "b/other" and takes that name.
  ASSERT_EQ(vfs->rename(a, str("f"), b, str("other")), SMB_VFS_OK);
  EXPECT_EQ(vfs->getattr(other, nullptr), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(read_all(file), "content");
  // The directory is empty because its only file has just moved out.
  EXPECT_EQ(vfs->remove(b, str("moved"), true), SMB_VFS_OK);
  EXPECT_EQ(vfs->getattr(a, nullptr), SMB_VFS_NOT_FOUND);
  // "b" still holds "other", so it cannot be removed.
  EXPECT_EQ(vfs->remove(vfs->root(), str("b"), true), SMB_VFS_NOT_EMPTY);
}

TEST_F(DirectorySmbVfsTest, AttributesLiveInTheUserNamespace) {
  write_file(root + "/f", "x");
  uint64_t node = lookup_path("f");
  const uint8_t dos[] = {0x22, 0, 0, 0};
  ASSERT_EQ(vfs->setxattr(node, str("dev.vemrafs.smb-dosattr"), {4, dos}), SMB_VFS_OK);
  // Builds a record of 60 bytes: 16 leading bytes, then the values 1 to 32, then 12 zeros.
  std::vector<uint8_t> record = {'A', 'F', 'P', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  for (uint8_t i = 1; i <= 32; ++i) record.push_back(i);
  record.resize(60, 0);
  ASSERT_EQ(smb_stream_put(vfs.get(), node, str("com.apple.FinderInfo"), {record.size(), record.data()}), SMB_VFS_OK);
  std::vector<uint8_t> fork(1000, 9);
  ASSERT_EQ(vfs->setxattr(node, str("com.apple.ResourceFork"), {fork.size(), fork.data()}), SMB_VFS_OK);

  // What the kernel holds.
  char raw[64];
  // On disk the names carry the prefix "user.", which the VFS adds here and strips again in
  // listxattr.
  ASSERT_EQ(::getxattr((root + "/f").c_str(), "user.dev.vemrafs.smb-dosattr", raw, sizeof(raw)), 4);
  EXPECT_EQ(raw[0], 0x22);
  // Only the 32 bytes from offset 16 of the record are stored, so the first stored byte is 1.
  ASSERT_EQ(::getxattr((root + "/f").c_str(), "user.com.apple.FinderInfo", raw, sizeof(raw)), 32);
  EXPECT_EQ(raw[0], 1);

  DynamicArray<uint8_t> value(&allocator);
  // Reading the stream builds the 60-byte record again around the 32 stored bytes.
  ASSERT_EQ(smb_stream_get(vfs.get(), node, str("com.apple.FinderInfo"), &value), SMB_VFS_OK);
  EXPECT_EQ(std::vector<uint8_t>(value.begin(), value.end()), record);

  DynamicArray<ConstArray<char>> names(&allocator);
  ASSERT_EQ(vfs->listxattr(node, &names), SMB_VFS_OK);
  std::vector<std::string> listed;
  for (ConstArray<char> name : names) listed.emplace_back(to_string_view(name));
  // The kernel promises no order for attribute names, so they are sorted before the comparison.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"com.apple.FinderInfo", "com.apple.ResourceFork",
                                              "dev.vemrafs.smb-dosattr"}));

  std::vector<SmbDirEntry> entries;
  ASSERT_EQ(vfs->list(vfs->root(), &entries), SMB_VFS_OK);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "f");
  EXPECT_EQ(entries[0].ino, node);
  // A listing brings the attributes along with each entry: the four stored bytes as a
  // little-endian number, the fork as its length only, and the first 16 Finder bytes, the last of
  // which is 16.
  EXPECT_EQ(entries[0].has_dos_attributes, 1);
  EXPECT_EQ(entries[0].dos_attributes, 0x22u);
  EXPECT_EQ(entries[0].resource_fork_size, 1000u);
  EXPECT_EQ(entries[0].finder_info[15], 16);

  ASSERT_EQ(vfs->removexattr(node, str("dev.vemrafs.smb-dosattr")), SMB_VFS_OK);
  EXPECT_EQ(vfs->getxattr(node, str("dev.vemrafs.smb-dosattr"), &value), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(vfs->removexattr(node, str("dev.vemrafs.smb-dosattr")), SMB_VFS_NOT_FOUND);

  // The root holds attributes too.
  ASSERT_EQ(vfs->setxattr(vfs->root(), str("s"), {4, dos}), SMB_VFS_OK);
  ASSERT_EQ(vfs->getxattr(vfs->root(), str("s"), &value), SMB_VFS_OK);
  EXPECT_EQ(value.size, 4u);
}

TEST_F(DirectorySmbVfsTest, ListingIsSortedWithoutDotsAndVolumeIsTheRootFileSystem) {
  // Created out of order, so a sorted listing cannot come from creation order. Each file contains
  // its own name, which lets a read prove which node was opened.
  for (const char* name : {"b", "a", "c"}) write_file(root + "/" + name, name);
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0);
  std::vector<SmbDirEntry> entries;
  ASSERT_EQ(vfs->list(vfs->root(), &entries), SMB_VFS_OK);
  std::vector<std::string> names;
  for (const SmbDirEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Listed nodes can be used at once.
  EXPECT_EQ(read_all(entries[1].ino), "b");

  FsccVolumeInfo volume = vfs->volume_info();
  EXPECT_EQ(to_string_view(volume.label), "share");
  // The sizes depend on the machine, so only zero is ruled out.
  EXPECT_GT(volume.total_units, 0u);
  EXPECT_GT(volume.bytes_per_sector, 0u);
}

}  // namespace

namespace {

// The frames a router sends to one connection, waited for.
struct AwaitedFrames {
  // Guards frames, which the router's callback fills while the test waits.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;

  // Waits until count frames came (bounded: a lost answer fails the test).
  std::vector<std::vector<uint8_t>> wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // On a timeout the frames so far are returned, so callers must check the count before
    // indexing. The result is a copy made under the lock.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= count; });
    return frames;
  }
};

TEST_F(DirectorySmbVfsTest, DelayedReadsAnswerPendingAndSendTheirBytesThroughTheRouter) {
  write_file(root + "/late.txt", "bytes from disk");
  SmbAsyncRouter router;
  AwaitedFrames sent;
  // The id 3 has to match io.conn below, or the frames would not reach this callback.
  router.add(3, [&sent](const uint8_t* bytes, uint64_t length) {
    std::lock_guard<std::mutex> lock(sent.mutex);
    sent.frames.emplace_back(bytes, bytes + length);
    sent.arrived.notify_all();
    return true;
  });
  vfs->delay_reads(1000, &router);
  uint64_t node = lookup_path("late.txt");
  uint64_t handle = 0;
  ASSERT_EQ(vfs->open(node, false, false, &handle), SMB_VFS_OK);

  SmbIoContext io;
  io.conn = 3;
  io.message_id = 40;
  io.async_id = 5;
  io.command = 8;  // READ
  std::string direct;
  // Offset 6 skips "bytes ", so these 4 bytes are "from".
  EXPECT_EQ(vfs->read(handle, 6, 4, append_to_string, &direct, nullptr, io), SMB_VFS_PENDING);
  io.message_id = 41;
  io.async_id = 6;
  io.read_length = 4;
  // The file has 15 bytes, so offset 100 is past its end. The call still answers pending, and the
  // end of the file arrives as a frame.
  EXPECT_EQ(vfs->read(handle, 100, 4, append_to_string, &direct, nullptr, io), SMB_VFS_PENDING);
  // An unknown handle is refused at once and sends no frame, so exactly two are expected.
  EXPECT_EQ(vfs->read(handle + 1, 0, 4, append_to_string, &direct, nullptr, io), SMB_VFS_INVALID);
  // A pending read leaves the caller's sink alone, as its bytes travel in the frame.
  EXPECT_EQ(direct, "");
  // The blocking form does not wait for the delay.
  uint64_t count = 0;
  ASSERT_EQ(vfs->read_blocking(handle, 0, 5, append_to_string, &direct, &count), SMB_VFS_OK);
  EXPECT_EQ(direct, "bytes");

  std::vector<std::vector<uint8_t>> frames = sent.wait_for(2);
  ASSERT_EQ(frames.size(), 2u);
  // The bytes, in a READ response with the request's async id.
  const std::vector<uint8_t>& first = frames[0];
  // A header of 64 bytes, 16 fixed bytes of the READ response and 4 of data. The status is at
  // offset 8, the async id at 32 and the data at 80.
  ASSERT_EQ(first.size(), 64u + 16u + 4u);
  EXPECT_EQ(smb_load_u32(first.data() + 8), 0u);
  EXPECT_EQ(smb_load_u64(first.data() + 32), 5u);
  EXPECT_EQ(std::string(first.begin() + 80, first.end()), "from");
  // Nothing to read of a non-empty range: the router answers the end of
  // the file.
  EXPECT_EQ(smb_load_u32(frames[1].data() + 8), 0xC0000011u);
  EXPECT_EQ(smb_load_u64(frames[1].data() + 32), 6u);
  EXPECT_EQ(vfs->release(handle, false), SMB_VFS_OK);
}

}  // namespace
