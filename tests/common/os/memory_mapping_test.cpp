/*
 * Runs file-backed mappings through their whole life on real files in a scratch directory: create,
 * write, grow, sync, close, reopen and shrink. Each step is checked both through the mapped bytes
 * and through the size the file system reports, so a mapping and a file that drift apart are
 * noticed. The failure tests also read the default logger's output and errno, and check that a
 * failed call leaves neither a stray file nor a damaged mapping.
 */
#include "common/os/memory_mapping.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/logging.h"

#include "support/scratch_directory.h"

namespace {

OSPath memory_mapping_view(const std::string& text) { return OSPath(str(text)); }

// A failed stat gives the largest 64-bit value instead of 0, so a missing file cannot pass for an
// empty one.
uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

bool all_zero(const uint8_t* begin, const uint8_t* end) {
  return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

// Collects what the default logger writes during one test.
class DefaultLogCapture {
 public:
  // The sink keeps a reference to the stream, so the stream must be declared first: members are
  // built in the order of their declaration and destroyed in reverse.
  DefaultLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~DefaultLogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // The logger shares ownership of the sink. Left in its list, the sink would outlive this
    // object and write to a destroyed stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(OSMemoryMapping, GrownWrittenSyncedAndReopenedKeepsTheData) {
  ScratchDirectory dir;
  std::string path = dir.file("map");
  OSMemoryMapping mapping;
  ASSERT_TRUE(OSMemoryMapping::create(&mapping, memory_mapping_view(path), 4096));
  EXPECT_EQ(mapping.size, 4096u);
  EXPECT_EQ(file_size(path), 4096u);
  EXPECT_TRUE(all_zero(mapping.data, mapping.data + 4096));
  // A nonzero pattern lets the checks after growing tell the old page from the new one, which must
  // read as zeros.
  std::fill(mapping.data, mapping.data + 4096, 0xA5);

  ASSERT_TRUE(OSMemoryMapping::truncate(&mapping, 8192));
  EXPECT_EQ(mapping.size, 8192u);
  EXPECT_EQ(file_size(path), 8192u);
  EXPECT_TRUE(std::all_of(mapping.data, mapping.data + 4096, [](uint8_t b) { return b == 0xA5; }));
  EXPECT_TRUE(all_zero(mapping.data + 4096, mapping.data + 8192));
  // Fills the last four bytes of the grown file, 8188 to 8191, so a sync or reopen that loses the
  // end of the second page shows up.
  std::copy_n("tail", 4, mapping.data + 8188);
  ASSERT_TRUE(OSMemoryMapping::sync(&mapping));
  OSMemoryMapping::close(&mapping);
  EXPECT_FALSE(mapping.fd);
  EXPECT_EQ(mapping.size, 0u);
  EXPECT_EQ(mapping.data, nullptr);
  OSMemoryMapping::close(&mapping);  // closing a closed mapping does nothing

  // The closed object is used again, and the size now comes from the file, not from the caller.
  ASSERT_TRUE(OSMemoryMapping::open(&mapping, memory_mapping_view(path)));
  ASSERT_EQ(mapping.size, 8192u);
  EXPECT_EQ(mapping.data[0], 0xA5);
  EXPECT_EQ(mapping.data[4095], 0xA5);
  EXPECT_TRUE(all_zero(mapping.data + 4096, mapping.data + 8188));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapping.data) + 8188, 4), "tail");

  // The same size changes nothing; a smaller one shrinks the file.
  uint8_t* before = mapping.data;
  EXPECT_TRUE(OSMemoryMapping::truncate(&mapping, 8192));
  EXPECT_EQ(mapping.data, before);
  ASSERT_TRUE(OSMemoryMapping::truncate(&mapping, 100));
  EXPECT_EQ(file_size(path), 100u);
  // Index 99 is the last byte that still belongs to the file after shrinking to 100.
  EXPECT_EQ(mapping.data[99], 0xA5);
  OSMemoryMapping::close(&mapping);
}

TEST(OSMemoryMapping, ResizeFollowsAFileGrownElsewhere) {
  ScratchDirectory dir;
  std::string path = dir.file("map");
  OSMemoryMapping mapping;
  ASSERT_TRUE(OSMemoryMapping::create(&mapping, memory_mapping_view(path), 4096));

  // A second descriptor grows the file without the mapping's knowledge, which still covers 4096
  // bytes at this point.
  OSFile other;
  ASSERT_TRUE(OSFile::open(&other, memory_mapping_view(path), OSFile::READ_WRITE));
  ASSERT_EQ(OSFile::fallocate(other, 0, 12288), 12288);
  // The two numbers are a start and an end offset: 12005 - 12000 gives the five letters, without a
  // terminator. They lie in the third page, out of reach of the old mapping.
  ASSERT_EQ(OSFile::write(other, 12000, 12005, "grown"), 5);
  OSFile::close(&other);

  ASSERT_TRUE(OSMemoryMapping::resize(&mapping, 12288));
  EXPECT_EQ(mapping.size, 12288u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mapping.data) + 12000, 5), "grown");
  EXPECT_EQ(file_size(path), 12288u);
  OSMemoryMapping::close(&mapping);
}

TEST(OSMemoryMapping, FailuresLeaveNoMappingAndNoHalfMadeFile) {
  ScratchDirectory dir;
  std::string existing = dir.file("existing");
  std::ofstream(existing) << "keep";

  DefaultLogCapture log;
  OSMemoryMapping mapping;
  // Cleared so that the value checked below must come from this call.
  errno = 0;
  EXPECT_FALSE(OSMemoryMapping::create(&mapping, memory_mapping_view(existing), 4096));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(log.text().find("failed to create file for mmap: File exists"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(existing), std::string::npos) << log.text();
  EXPECT_FALSE(mapping.fd);
  EXPECT_EQ(mapping.data, nullptr);
  EXPECT_EQ(file_size(existing), 4u);

  // An empty mapping cannot be made; the new file goes away again.
  std::string empty = dir.file("empty");
  EXPECT_FALSE(OSMemoryMapping::create(&mapping, memory_mapping_view(empty), 0));
  EXPECT_NE(log.text().find("failed to map file"), std::string::npos) << log.text();
  // The largest value is how file_size reports a file that does not exist.
  EXPECT_EQ(file_size(empty), ~uint64_t{0});
  EXPECT_FALSE(mapping.fd);

  // The capture holds the earlier failures as well, so silence is shown by the text staying the
  // same, not by its being empty.
  std::string before_open = log.text();
  EXPECT_FALSE(OSMemoryMapping::open(&mapping, memory_mapping_view(dir.file("missing"))));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log.text(), before_open);  // a missing file is not logged
  EXPECT_FALSE(mapping.fd);
  EXPECT_EQ(mapping.data, nullptr);
}

// A file that cannot grow (the file-size limit stands in for a full disk)
// leaves the old mapping and the file as they were.
TEST(OSMemoryMapping, FailedGrowKeepsTheOldMapping) {
  ScratchDirectory dir;
  std::string path = dir.file("map");
  OSMemoryMapping mapping;
  ASSERT_TRUE(OSMemoryMapping::create(&mapping, memory_mapping_view(path), 4096));
  // Seven bytes take in the terminator, which the string comparisons below rely on.
  std::memcpy(mapping.data, "before", 7);

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // 6000 lies between the current 4096 bytes and the wanted 8192, so the existing file is allowed
  // and the growth is not. Only the soft limit is lowered, which lets the process raise it again
  // without privileges.
  limit.rlim_cur = 6000;
  // Passing the limit raises this signal, whose default action ends the process. Once it is
  // ignored, the call fails with EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  DefaultLogCapture log;
  errno = 0;
  bool grown = OSMemoryMapping::grow(&mapping, 8192);
  // Saved at once, since the calls that restore the limit and the handler may change errno.
  int error = errno;
  // The limit holds for the whole process, so it is lifted before any expectation can leave the
  // test or write output.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(grown);
  EXPECT_EQ(error, EFBIG);
  EXPECT_NE(log.text().find("failed to grow mmap'd file"), std::string::npos) << log.text();
  ASSERT_NE(mapping.data, nullptr);
  EXPECT_EQ(mapping.size, 4096u);
  EXPECT_EQ(file_size(path), 4096u);
  EXPECT_STREQ(reinterpret_cast<char*>(mapping.data), "before");

  // The mapping that survived the failure must still be usable: the same request succeeds once the
  // limit is gone.
  ASSERT_TRUE(OSMemoryMapping::grow(&mapping, 8192));
  EXPECT_EQ(mapping.size, 8192u);
  EXPECT_EQ(file_size(path), 8192u);
  EXPECT_STREQ(reinterpret_cast<char*>(mapping.data), "before");
  EXPECT_TRUE(all_zero(mapping.data + 4096, mapping.data + 8192));
  OSMemoryMapping::close(&mapping);
}

TEST(OSMemoryMappingDeathTest, CreateRequiresAClosedMapping) {
  ScratchDirectory dir;
  OSMemoryMapping mapping;
  ASSERT_TRUE(OSMemoryMapping::create(&mapping, memory_mapping_view(dir.file("a")), 4096));
  // The statement runs in a child process, so the mapping here stays open and still has to be
  // closed. The text is matched against what the dying child prints.
  EXPECT_DEATH(OSMemoryMapping::create(&mapping, memory_mapping_view(dir.file("b")), 4096), "mapping->fd");
  OSMemoryMapping::close(&mapping);
}

}  // namespace
