/*
 * Runs OSFile against a real scratch directory and checks the results with plain POSIX calls and
 * standard streams, so that a mistake in OSFile is not hidden by reading back through OSFile
 * itself. The tests go from creating and opening files, through ranged reads, writes and growth,
 * to metadata, listings, removal and copying. Reads, writes and fallocate take a start and an end
 * offset, not a start and a length. Failure cases look at errno and at the output arguments as
 * well as the returned value.
 */
#include "common/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace {

OSPath file_view(const std::string& text) { return OSPath(str(text)); }

// An existing file is emptied first, so the content afterwards is exactly the given text.
void write_text(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file reads as an empty string, just like an empty one, so tests that care about the
// difference ask file_exists as well.
std::string file_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The mask 07777 keeps the set-id and sticky bits next to the nine permission bits, so an
// unexpected special bit makes the comparison fail too. stat follows links, so a link would report
// its target's permissions.
mode_t permissions_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class UmaskScope {
 public:
  // umask returns the mask it replaces, which is what the destructor puts back. The mask belongs
  // to the whole process, so files made by other threads during the scope are affected too.
  explicit UmaskScope(mode_t mask) : old_(umask(mask)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

TEST(OSFile, CreateIsExclusiveAndOwnerOnly) {
  ScratchDirectory dir;
  // With mask 0 nothing is removed from the requested mode. Under a mask of 077 a careless request
  // for 0666 would also end as 0600 and the permission checks below would prove nothing.
  UmaskScope open_umask(0);  // the daemon runs with umask 0
  std::string path = dir.file("new");

  OSFile file;
  ASSERT_TRUE(OSFile::create(&file, file_view(path)));
  EXPECT_TRUE(file);
  EXPECT_EQ(permissions_of(path), 0600u);
  // The range 0 to 5 excludes its end, so it covers five bytes and the call returns 5.
  EXPECT_EQ(OSFile::write(file, 0, 5, "hello"), 5);
  OSFile::close(&file);
  EXPECT_FALSE(file);
  OSFile::close(&file);  // closing twice is harmless

  OSFile again;
  // errno is cleared first because a successful call need not reset it; the EEXIST checked below
  // must then come from this create.
  errno = 0;
  EXPECT_FALSE(OSFile::create(&again, file_view(path)));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(again.fd, -1);
  EXPECT_EQ(file_read_text(path), "hello");  // never replaced

  std::string sub = dir.file("sub");
  ASSERT_TRUE(OSFile::create_directory(file_view(sub)));
  EXPECT_EQ(permissions_of(sub), 0700u);
  errno = 0;
  EXPECT_FALSE(OSFile::create_directory(file_view(sub)));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OSFile::create_directory(file_view(dir.file("missing/child"))));  // no parents made
  EXPECT_EQ(errno, ENOENT);

  // What another program made more open is narrowed to the owner.
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The flag says whether the path is a directory: true gives 0700, since a directory needs the
  // execute bit to be entered, and false gives 0600.
  EXPECT_TRUE(OSFile::restrict_to_owner(file_view(sub), true));
  EXPECT_TRUE(OSFile::restrict_to_owner(file_view(path), false));
  EXPECT_EQ(permissions_of(sub), 0700u);
  EXPECT_EQ(permissions_of(path), 0600u);
  EXPECT_FALSE(OSFile::restrict_to_owner(file_view(dir.file("absent")), false));
}

TEST(OSFile, OpenModesAndMissingFiles) {
  ScratchDirectory dir;
  std::string path = dir.file("f");
  write_text(path, "abc");

  OSFile file;
  errno = 0;
  EXPECT_FALSE(OSFile::open(&file, file_view(dir.file("missing")), OSFile::READ));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(file.fd, -1);

  ASSERT_TRUE(OSFile::open(&file, file_view(path), OSFile::READ));
  EXPECT_EQ(OSFile::write(file, 0, 1, "x"), -1);  // read-only
  char buffer[8] = {};
  // Offsets 1 to 3 of "abc" are the two bytes "bc". The later read of 2 to 8 asks for six bytes
  // but finds one before the end of the file, which is a short count and not an error.
  EXPECT_EQ(OSFile::read(file, 1, 3, buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(OSFile::read(file, 2, 8, buffer), 1);  // short count at the end
  OSFile::close(&file);

  ASSERT_TRUE(OSFile::open(&file, file_view(path), OSFile::READ_WRITE));
  // Opening for READ_WRITE keeps the old content: one byte at offset 1 changes and "abc" becomes
  // "aXc".
  EXPECT_EQ(OSFile::write(file, 1, 2, "X"), 1);
  OSFile::close(&file);
  EXPECT_EQ(file_read_text(path), "aXc");
}

TEST(OSFile, GrowingFillsWithZerosAndNeverShrinks) {
  ScratchDirectory dir;
  // The final size is the larger of initial_size and end. In the third case the range starts
  // beyond the ten existing bytes, so the gap from 10 to 50 has to be filled as well.
  struct Case {
    uint64_t initial_size;
    uint64_t start, end;
    uint64_t final_size;
  } cases[] = {
      {200, 0, 100, 200},
      {10, 0, 100, 100},
      {10, 50, 5000, 5000},
      {0, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // create refuses an existing path, so each case needs a name of its own.
    std::string path = dir.file("f" + std::to_string(n++));
    OSFile file;
    ASSERT_TRUE(OSFile::create(&file, file_view(path)));
    std::string initial(c.initial_size, 'x');
    ASSERT_EQ(OSFile::write(file, 0, initial.size(), initial.data()), static_cast<int64_t>(initial.size()));

    // The result is the length of the range, not the growth: for 50 to 5000 it is 4950 although
    // the file grows by 4990, and for 0 to 100 in a 200-byte file it is 100 although nothing
    // grows.
    EXPECT_EQ(OSFile::fallocate(file, c.start, c.end), static_cast<int64_t>(c.end - c.start));
    uint64_t size = 0;
    ASSERT_TRUE(OSFile::size_of(file, &size));
    EXPECT_EQ(size, c.final_size);

    std::string content = file_read_text(path);
    EXPECT_EQ(content.substr(0, c.initial_size), initial);
    // The search starts after the original bytes and finds nothing if the rest is zeros. It also
    // finds nothing when no bytes were added, as in the first case.
    EXPECT_EQ(content.find_first_not_of('\0', c.initial_size), std::string::npos);
    OSFile::close(&file);
  }

  // truncate grows with zeros too, and shrinks.
  OSFile file;
  ASSERT_TRUE(OSFile::create(&file, file_view(dir.file("t"))));
  ASSERT_EQ(OSFile::write(file, 0, 3, "abc"), 3);
  ASSERT_TRUE(OSFile::truncate(file, 70000));
  // The buffer starts as 'y', so the zeros found afterwards must have come from the file. It holds
  // 69997 bytes, exactly what remains of 70000 after offset 3.
  std::vector<char> tail(70000 - 3, 'y');
  ASSERT_EQ(OSFile::read(file, 3, 70000, tail.data()), 70000 - 3);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](char b) { return b == 0; }));
  ASSERT_TRUE(OSFile::truncate(file, 2));
  EXPECT_EQ(file_read_text(dir.file("t")), "ab");
  EXPECT_TRUE(OSFile::fsync(file, OSFile::NORMAL));
  EXPECT_TRUE(OSFile::fsync(file, OSFile::FULL));
  // The space a file occupies depends on the file system, so success is checked and the number is
  // not.
  uint64_t on_disk = 0;
  EXPECT_TRUE(OSFile::size_on_disk(file, &on_disk));
  OSFile::close(&file);
}

TEST(OSFileDeathTest, ReversedRangesAreCallerErrors) {
  ScratchDirectory dir;
  OSFile file;
  ASSERT_TRUE(OSFile::create(&file, file_view(dir.file("f"))));
  char buffer[4];
  // EXPECT_DEATH runs the call in a child process and matches the text it prints while dying, so
  // this process and its open file carry on. An empty range is allowed, as the 0 to 0 growth case
  // shows; a range whose end lies before its start ends the program.
  EXPECT_DEATH(OSFile::read(file, 4, 2, buffer), "offset_max >= offset_min");
  EXPECT_DEATH(OSFile::write(file, 4, 2, buffer), "offset_max >= offset_min");
  EXPECT_DEATH(OSFile::fallocate(file, 4, 2), "offset_max >= offset_min");
  OSFile::close(&file);
}

TEST(OSFile, ExistenceLooksAtTheLinkItself) {
  ScratchDirectory dir;
  std::string file_path = dir.file("file"), sub = dir.file("sub");
  write_text(file_path, "12345");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(sub.c_str(), dir.file("to_dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);

  uint64_t size = 0;
  EXPECT_TRUE(OSFile::file_exists(file_view(file_path), &size));
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(OSFile::file_exists(file_view(file_path)));
  // A directory's type bits are 0040000 and the regular-file bit is 0100000; they share nothing,
  // so the directory is not taken for a file.
  EXPECT_FALSE(OSFile::file_exists(file_view(sub)));
  EXPECT_FALSE(OSFile::file_exists(file_view(dir.file("missing"))));
  EXPECT_TRUE(OSFile::dir_exists(file_view(sub)));
  EXPECT_FALSE(OSFile::dir_exists(file_view(file_path)));

  // A link is described by its own mode, whose type bits include the
  // regular-file bit.
  EXPECT_TRUE(OSFile::file_exists(file_view(dir.file("to_dir"))));
  // A link's type bits are 0120000. They contain 0100000 but not 0040000, so a link to a directory
  // counts as an existing file and not as a directory.
  EXPECT_FALSE(OSFile::dir_exists(file_view(dir.file("to_dir"))));
  EXPECT_TRUE(OSFile::file_exists(file_view(dir.file("dangling"))));
}

TEST(OSFile, RegularFileIdTellsFilesApartAndRefusesLinks) {
  ScratchDirectory dir;
  std::string file_path = dir.file("file"), other = dir.file("other"), sub = dir.file("sub");
  write_text(file_path, "1");
  write_text(other, "2");
  // A hard link is a second name for the same file, so both names must give the same id; the
  // symbolic link made next is a file of its own.
  ASSERT_EQ(link(file_path.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(file_path.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  OSFile::FileId id{}, hard{}, other_id{};
  ASSERT_TRUE(OSFile::regular_file_id(file_view(file_path), &id));
  ASSERT_TRUE(OSFile::regular_file_id(file_view(dir.file("hard")), &hard));
  ASSERT_TRUE(OSFile::regular_file_id(file_view(other), &other_id));
  EXPECT_EQ(id, hard);
  EXPECT_NE(id, other_id);

  // Unlike file_exists, a link to a regular file is not one.
  OSFile::FileId untouched{7, 7};
  // The id starts as {7, 7} so that a failing call which still wrote to its output would show in
  // the check after the loop.
  for (const std::string& path : {dir.file("soft"), sub, dir.file("missing")}) {
    EXPECT_FALSE(OSFile::regular_file_id(file_view(path), &untouched)) << path;
  }
  EXPECT_EQ(untouched, (OSFile::FileId{7, 7}));
}

TEST(OSFile, StatKindsSizesAndTimes) {
  ScratchDirectory dir;
  std::string path = dir.file("f");
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  write_text(path, "0123456789");
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  // The first time is the access time, the second the modification time. The nanoseconds are just
  // below the next millisecond: 1234567890 s and 123999999 ns must give 1234567890123, where
  // rounding would give ...124.
  struct timespec times[2] = {{1000000000, 999999999}, {1234567890, 123999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(symlink("f", dir.file("link").c_str()), 0);

  OSFile::Attr attr{};
  ASSERT_TRUE(OSFile::stat(file_view(path), &attr));
  EXPECT_EQ(attr.kind, 0u);
  EXPECT_EQ(attr.file_type, OSFile::REGULAR);
  EXPECT_TRUE(attr.is_executable);
  EXPECT_EQ(attr.size, 10);
  EXPECT_EQ(attr.time_modified, 1234567890123);  // nanoseconds truncate
  EXPECT_EQ(attr.time_accessed, 1000000000999);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  // utimensat sets neither the birth time nor the change time, so both stay near the present while
  // the other two lie in the past. The 1000 ms of slack allow for file time stamps that are
  // coarser than the clock read above.
  EXPECT_GE(attr.time_created, before - 1000);  // birth time, or the change time
  EXPECT_LE(attr.time_created, after + 1000);
  EXPECT_GE(attr.time_changed, before - 1000);

  OSFile file;
  ASSERT_TRUE(OSFile::open(&file, file_view(path), OSFile::READ));
  OSFile::Attr by_descriptor{};
  ASSERT_TRUE(OSFile::stat(file, &by_descriptor));
  EXPECT_EQ(by_descriptor.size, 10);
  EXPECT_EQ(by_descriptor.time_modified, attr.time_modified);
  EXPECT_EQ(by_descriptor.time_created, attr.time_created);
  OSFile::close(&file);

  // The pipe is looked at by path and not opened, because opening a pipe for reading would wait
  // for a writer.
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // kind keeps its single-bit reading; file_type tells links, pipes and
  // devices from regular files and directories.
  struct Kind {
    std::string path;
    // A mode with bit 0100000 gives 0, one with 0040000 gives 1, and one with neither gives 2. A
    // link (0120000) therefore shares 0 with regular files, and callers that must tell them apart
    // need file_type.
    uint32_t kind;
    OSFile::FileType file_type;
    int64_t size;  // -1: not checked
  } kinds[] = {
      {dir.file("link"), 0, OSFile::SYMLINK, 1},  // the link itself: its text "f"
      {dir.path(), 1, OSFile::DIRECTORY, -1},
      {"/dev/null", 2, OSFile::OTHER, -1},
      {dir.file("pipe"), 2, OSFile::OTHER, -1},
  };
  for (const Kind& k : kinds) {
    OSFile::Attr a{};
    ASSERT_TRUE(OSFile::stat(file_view(k.path), &a)) << k.path;
    EXPECT_EQ(a.kind, k.kind) << k.path;
    EXPECT_EQ(a.file_type, k.file_type) << k.path;
    if (k.size >= 0) {
      EXPECT_EQ(a.size, k.size) << k.path;
    }
  }
  OSFile::Attr missing{};
  EXPECT_FALSE(OSFile::stat(file_view(dir.file("missing")), &missing));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OSFile, DirectoryListings) {
  ScratchDirectory dir;
  AllocatorFixed<256> allocator;
  std::string sub = dir.file("listing");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

  // The size starts as 99, so the 0 expected below must have been written by the call. It also
  // shows that "." and ".." are left out.
  ConstArray<OSPath> entries{99, nullptr};
  ASSERT_TRUE(OSFile::read_directory(file_view(sub), &allocator, &entries));
  EXPECT_EQ(entries.size, 0u);

  // More names than the listing keeps on the stack.
  std::vector<std::string> expected;
  for (int i = 0; i < 70; ++i) {
    expected.push_back("name" + std::to_string(i));
    write_text(sub + "/" + expected.back(), "");
  }
  ASSERT_EQ(mkdir((sub + "/child").c_str(), 0700), 0);
  expected.push_back("child");
  // A directory returns its names in no promised order, so the expected and the listed names are
  // both sorted before they are compared.
  std::sort(expected.begin(), expected.end());

  ASSERT_TRUE(OSFile::read_directory(file_view(sub), &allocator, &entries));
  std::vector<std::string> listed;
  for (OSPath name : entries) {
    // The byte after a name is zero although size does not count it, so the data can go straight
    // to functions that expect a C string.
    EXPECT_EQ(name.data[name.size], 0);
    listed.emplace_back(name.data, name.size);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  OSFile::DirReader* reader = nullptr;
  ASSERT_TRUE(OSFile::read_directory(file_view(sub), &allocator, &reader));
  std::vector<std::string> streamed;
  OSPath name;
  while (reader->next(&allocator, &name)) streamed.emplace_back(name.data, name.size);
  // Asking again after the end must give false once more, not restart the listing or fail.
  EXPECT_FALSE(reader->next(&allocator, &name));
  reader->done();
  reader->done();  // harmless
  std::sort(streamed.begin(), streamed.end());
  EXPECT_EQ(streamed, expected);

  // A failed listing leaves its output alone: the size stays 7, and the reader pointer below stays
  // null.
  ConstArray<OSPath> untouched{7, nullptr};
  EXPECT_FALSE(OSFile::read_directory(file_view(dir.file("missing")), &allocator, &untouched));
  EXPECT_EQ(untouched.size, 7u);
  OSFile::DirReader* no_reader = nullptr;
  EXPECT_FALSE(OSFile::read_directory(file_view(dir.file("missing")), &allocator, &no_reader));
  EXPECT_EQ(no_reader, nullptr);
}

TEST(OSFile, RenameUnlinkAndRmdir) {
  ScratchDirectory dir;
  write_text(dir.file("a"), "new");
  write_text(dir.file("b"), "old");
  EXPECT_TRUE(OSFile::rename(file_view(dir.file("a")), file_view(dir.file("b"))));  // replaces
  EXPECT_EQ(file_read_text(dir.file("b")), "new");
  EXPECT_FALSE(OSFile::file_exists(file_view(dir.file("a"))));

  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  write_text(sub + "/x", "");
  // A directory that still has entries is refused, and its content stays until the entry is
  // unlinked; after that the same call succeeds.
  EXPECT_FALSE(OSFile::rmdir(file_view(sub)));
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(OSFile::unlink(file_view(sub + "/x")));
  EXPECT_FALSE(OSFile::unlink(file_view(sub + "/x")));
  EXPECT_TRUE(OSFile::rmdir(file_view(sub)));
  EXPECT_FALSE(OSFile::dir_exists(file_view(sub)));

  uint64_t available = 0;
  EXPECT_TRUE(OSFile::available_disk_space(file_view(dir.path()), &available));
  EXPECT_GT(available, 0u);
  EXPECT_FALSE(OSFile::available_disk_space(file_view(dir.file("missing")), &available));
}

TEST(OSFile, CopyMovesEveryByteAcrossBlockBoundaries) {
  ScratchDirectory dir;
  const uint64_t block = OSFile::COPY_BLOCK_SIZE;
  // The sizes lie on both sides of a block edge: nothing, one byte, one less than a block, exactly
  // one, one more, and several blocks with a partial last one of 17 bytes.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, block - 1, block, block + 1, 3 * block + 17}) {
    std::string content(size, 0);
    // The pattern starts 7, 138, 18 and repeats after 251 bytes. Unless the block size is a
    // multiple of 251, a block that is repeated or put in the wrong place changes the content.
    for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
    std::string from = dir.file("src" + std::to_string(size));
    std::string to = dir.file("dst" + std::to_string(size));
    write_text(from, content);
    ASSERT_TRUE(OSFile::copy(file_view(from), file_view(to))) << size;
    EXPECT_EQ(file_read_text(to), content) << size;
  }
}

TEST(OSFile, CopyReplacesAnExistingTargetButNeverItsOwnSource) {
  ScratchDirectory dir;
  std::string from = dir.file("from"), to = dir.file("to");
  write_text(from, "short");
  // The old target has 25 bytes and the source 5, so a copy that did not cut the target would
  // leave 20 old bytes behind.
  write_text(to, "a much longer old content");
  ASSERT_TRUE(OSFile::copy(file_view(from), file_view(to)));
  EXPECT_EQ(file_read_text(to), "short");  // no stale tail

  // The same file under a second name: truncating the target would wipe
  // the source.
  ASSERT_EQ(link(from.c_str(), dir.file("alias").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(OSFile::copy(file_view(from), file_view(from)));
  EXPECT_EQ(errno, EINVAL);
  // The two paths differ here, so comparing names is not enough: the copy has to recognise the
  // same file behind both before it empties the target.
  EXPECT_FALSE(OSFile::copy(file_view(from), file_view(dir.file("alias"))));
  EXPECT_EQ(file_read_text(from), "short");

  // A source that cannot be opened must not leave an empty target behind.
  EXPECT_FALSE(OSFile::copy(file_view(dir.file("missing")), file_view(dir.file("made"))));
  EXPECT_FALSE(OSFile::file_exists(file_view(dir.file("made"))));
}

TEST(OSFile, CopyThatFailsPartWayRemovesTheTarget) {
  ScratchDirectory dir;
  // A directory opens read-only and reports a size, but reading it fails.
  std::string source = dir.file("tree");
  ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
  write_text(source + "/entry", "");
  struct stat st;
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // With a reported size of 0 the copy could finish without a single read, and the failure this
  // test relies on would not happen.
  if (st.st_size == 0) GTEST_SKIP() << "this file system reports directories as empty";

  std::string target = dir.file("target");
  // The target has content beforehand, so the checks below also show that a failed copy does not
  // bring the old content back: the target is gone.
  write_text(target, "previous");
  errno = 0;
  EXPECT_FALSE(OSFile::copy(file_view(source), file_view(target)));
  // The error of the failed read must still be in errno after the target was removed, so the
  // cleanup may not replace it.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(OSFile::file_exists(file_view(target)));
}

}  // namespace
