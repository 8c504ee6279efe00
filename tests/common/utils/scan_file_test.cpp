/*
 * Tests a log file that is mapped into memory, shared between threads and mappings, and grown on
 * demand. Each test makes a fresh file in a scratch directory, reserves space or logs lines
 * through ScanFile, and then checks raw bytes in the mapping and the file's size on disk. A
 * reference keeps the mapping in place while it is held, so data is written before unref. Between
 * steps the tests carry positions, not pointers, because growth can replace the mapping.
 */
#include "common/utils/scan_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace {

// Header offsets of the file format, written out so that the tests read
// the bytes the way another program would.
constexpr uint32_t USED_LENGTH_AT = 16;
constexpr uint32_t FIRST_LOG_AT = 68;
constexpr uint32_t LAST_LOG_AT = 72;

OSPath scan_file_view(const std::string& text) { return OSPath(str(text)); }

// A failed stat gives the largest 64-bit value, so a missing file fails the comparison instead of
// passing as empty.
uint64_t scan_file_file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

// Copied with memcpy, so the position need not be aligned and no aliasing rule is broken; host
// byte order.
uint32_t read_u32(const uint8_t* base, uint64_t at) {
  uint32_t value;
  std::memcpy(&value, base + at, 4);
  return value;
}
int32_t read_i32(const uint8_t* base, uint64_t at) { return static_cast<int32_t>(read_u32(base, at)); }
int64_t read_i64(const uint8_t* base, uint64_t at) {
  int64_t value;
  std::memcpy(&value, base + at, 8);
  return value;
}

// Absolute position named by the relative offset stored at `at`; 0 for none.
uint64_t follow(const uint8_t* base, uint64_t at) {
  // The offset is signed and counts from the field that holds it, not from the start of the file.
  // With 12 stored at position 68 the target is 80, the first byte after the header. A negative
  // offset is sign-extended, so the unsigned addition still comes out right.
  int32_t offset = read_i32(base, at);
  return offset == 0 ? 0 : at + offset;
}

uint64_t reserve(ScanFile* scan_file, uint64_t n) {
  void* data = nullptr;
  ScanFileRef ref;
  EXPECT_TRUE(ScanFile::alloc_and_ref(scan_file, n, &data, &ref));
  // Worked out while the reference is held, since the mapping must stay in place for the
  // subtraction to hold.
  uint64_t at = static_cast<uint8_t*>(data) - scan_file->mapping.data;
  ScanFile::unref(&ref);
  return at;
}

struct LogLine {
  uint64_t at;
  uint32_t sequence;
  int64_t time_ms;
  std::string text;
};

// The log list from the header's first entry, checking each entry's kind,
// length and terminator on the way.
std::vector<LogLine> read_log(const uint8_t* base) {
  std::vector<LogLine> lines;
  // Each entry begins with its own link, so following the entry's position leads to the next one;
  // a zero link ends the walk.
  for (uint64_t at = follow(base, FIRST_LOG_AT); at != 0; at = follow(base, at)) {
    EXPECT_EQ(at % 8, 0u);
    uint32_t length = read_u32(base, at + 16);
    EXPECT_EQ(read_u32(base, at + 20), 4u) << "kind";
    // The length leaves out the terminator, so an entry takes 24 + length + 1 bytes.
    EXPECT_EQ(base[at + 24 + length], 0) << "terminator";
    lines.push_back({at, read_u32(base, at + 4), read_i64(base, at + 8),
                     std::string(reinterpret_cast<const char*>(base + at + 24), length)});
  }
  return lines;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ScanFileTest, NewFileHasHeaderAndIsCutToUsedLengthOnClose) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
  EXPECT_EQ(scan_file_file_size(path), 131072u);
  const uint8_t* base = scan_file.mapping.data;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base), 8), "SCANFILE");
  EXPECT_TRUE(std::all_of(base + 8, base + 16, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(read_u32(base, USED_LENGTH_AT), 80u);
  EXPECT_EQ(ScanFile::sync(&scan_file), 80u);

  ScanFile::close(&scan_file);
  EXPECT_FALSE(scan_file.is_mapped());
  EXPECT_EQ(scan_file_file_size(path), 80u);

  ScanFile again;
  EXPECT_FALSE(ScanFile::create(&again, scan_file_view(path))) << "an existing file is never replaced";
  EXPECT_EQ(scan_file_file_size(path), 80u);
}

// The start is rounded up but the used length is not: 80 + 1 gives 81, the next start is 88, 88 +
// 3 gives 91, and the next start is 96.
TEST(ScanFileTest, ReservationsStartAtMultiplesOfEight) {
  ScratchDirectory dir;
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(dir.file("scan"))));
  EXPECT_EQ(reserve(&scan_file, 1), 80u);
  EXPECT_EQ(read_u32(scan_file.mapping.data, USED_LENGTH_AT), 81u);
  EXPECT_EQ(reserve(&scan_file, 3), 88u);
  EXPECT_EQ(read_u32(scan_file.mapping.data, USED_LENGTH_AT), 91u);
  // An empty reservation still moves the used length up to the aligned start, from 91 to 96.
  EXPECT_EQ(reserve(&scan_file, 0), 96u);
  EXPECT_EQ(read_u32(scan_file.mapping.data, USED_LENGTH_AT), 96u);
  ScanFile::close(&scan_file);
}

TEST(ScanFileTest, GrowsByDoublingAndKeepsDataAcrossReopen) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));

  void* data = nullptr;
  ScanFileRef ref;
  // 80 + 131000 = 131080 is 8 bytes more than the initial 131072, so one doubling to 262144 is
  // enough.
  ASSERT_TRUE(ScanFile::alloc_and_ref(&scan_file, 131000, &data, &ref));
  EXPECT_EQ(static_cast<uint8_t*>(data) - scan_file.mapping.data, 80);
  EXPECT_EQ(scan_file_file_size(path), 262144u);
  EXPECT_EQ(scan_file.mapping.size, 262144u);
  auto* bytes = static_cast<uint8_t*>(data);
  EXPECT_TRUE(std::all_of(bytes, bytes + 131000, [](uint8_t b) { return b == 0; }));
  std::memset(bytes, 0x5A, 131000);
  ScanFile::unref(&ref);
  EXPECT_EQ(ref.scan_file, nullptr);
  ScanFile::unref(&ref);  // already released: nothing happens
  ScanFile::close(&scan_file);
  EXPECT_EQ(scan_file_file_size(path), 131080u);

  ASSERT_TRUE(ScanFile::open(&scan_file, scan_file_view(path)));
  EXPECT_EQ(scan_file.mapping.size, 131080u);
  const uint8_t* base = scan_file.mapping.data;
  EXPECT_EQ(read_u32(base, USED_LENGTH_AT), 131080u);
  EXPECT_TRUE(std::all_of(base + 80, base + 131080, [](uint8_t b) { return b == 0x5A; }));
  // A reopened file grows by doubling from its cut length.
  EXPECT_EQ(reserve(&scan_file, 200000), 131080u);
  // The reservation ends at 131080 + 200000 = 331080. One doubling of 131080 gives 262160, which
  // is too small, so the size doubles again.
  EXPECT_EQ(scan_file.mapping.size, 524320u);
  EXPECT_EQ(scan_file_file_size(path), 524320u);
  ScanFile::close(&scan_file);
  EXPECT_EQ(scan_file_file_size(path), 331080u);
}

TEST(ScanFileTest, ReservationBeyondTwoGibibytesFails) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
  void* data = nullptr;
  ScanFileRef ref;
  // With 80 bytes in use this request would end at 0x7FFFFFFF. The refusal must leave no trace: no
  // reference handed out or counted, used length and file size unchanged.
  EXPECT_FALSE(ScanFile::alloc_and_ref(&scan_file, 0x7FFFFFFEu - 80 + 1, &data, &ref));
  EXPECT_EQ(ref.scan_file, nullptr);
  EXPECT_EQ(scan_file.refs, 0u);
  EXPECT_EQ(read_u32(scan_file.mapping.data, USED_LENGTH_AT), 80u);
  EXPECT_EQ(scan_file_file_size(path), 131072u);
  ScanFile::close(&scan_file);
}

// A file that cannot grow (here: the file-size limit, standing in for a
// full disk) fails the reservation; the file stays usable.
TEST(ScanFileTest, FailedGrowthReturnsFalseAndKeepsTheFileUsable) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
  void* first = nullptr;
  ScanFileRef first_ref;
  ASSERT_TRUE(ScanFile::alloc_and_ref(&scan_file, 8, &first, &first_ref));
  std::memcpy(first, "kept.ok", 8);
  ScanFile::unref(&first_ref);

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Lies between the current 131072 bytes and the 262144 that the next doubling needs, so the file
  // cannot grow. Only the soft limit is lowered, so it can be raised again without privileges.
  limit.rlim_cur = 200000;
  // By default SIGXFSZ ends the process; when it is ignored, the call that would pass the limit
  // returns an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  void* data = nullptr;
  ScanFileRef ref;
  bool grown = ScanFile::alloc_and_ref(&scan_file, 131000, &data, &ref);
  bool logged = ScanFile::log_and_ref(&scan_file, str(std::string(140000, 'x')), &ref);
  // Restored before the checks, so that a failing one cannot leave the test with the limit in
  // force.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(grown);
  EXPECT_FALSE(logged);
  EXPECT_EQ(ref.scan_file, nullptr);
  EXPECT_EQ(scan_file.refs, 0u);
  ASSERT_TRUE(scan_file.is_mapped());
  EXPECT_EQ(scan_file.mapping.size, 131072u);
  EXPECT_EQ(scan_file_file_size(path), 131072u);
  EXPECT_EQ(read_u32(scan_file.mapping.data, USED_LENGTH_AT), 88u);
  EXPECT_EQ(follow(scan_file.mapping.data, FIRST_LOG_AT), 0u);

  // The two failures used up no space: this reservation still starts at 88 and ends at 104, the
  // size after closing.
  EXPECT_EQ(reserve(&scan_file, 16), 88u);
  EXPECT_STREQ(reinterpret_cast<const char*>(scan_file.mapping.data + 80), "kept.ok");
  ScanFile::close(&scan_file);
  EXPECT_EQ(scan_file_file_size(path), 104u);
}

TEST(ScanFileTest, TwoConcurrentLogLinesAreNumberedZeroAndOne) {
  ScratchDirectory dir;
  // Repeated on fresh files so that both orders of the race are likely.
  for (int round = 0; round < 20; ++round) {
    std::string path = dir.file("scan" + std::to_string(round));
    ScanFile scan_file;
    ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
    int64_t before = now_ms();
    auto write_line = [&](const char* text) {
      ScanFileRef ref;
      EXPECT_TRUE(ScanFile::log_and_ref(&scan_file, str(text), &ref));
      ScanFile::unref(&ref);
    };
    std::thread a(write_line, "first writer");
    std::thread b(write_line, "second");
    a.join();
    b.join();
    int64_t after = now_ms();

    const uint8_t* base = scan_file.mapping.data;
    std::vector<LogLine> lines = read_log(base);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sequence, 0u);
    EXPECT_EQ(lines[1].sequence, 1u);
    EXPECT_EQ(follow(base, LAST_LOG_AT), lines[1].at);
    EXPECT_EQ(std::set<std::string>({lines[0].text, lines[1].text}),
              std::set<std::string>({"first writer", "second"}));
    for (const LogLine& line : lines) {
      EXPECT_GE(line.time_ms, before);
      EXPECT_LE(line.time_ms, after);
    }
    // 25 + 12 and 25 + 6 bytes at multiples of 8 after the header.
    uint32_t used = read_u32(base, USED_LENGTH_AT);
    // Only the entry before the last is padded. With the longer line first the total is 80 + 40 +
    // 31 = 151, otherwise 80 + 32 + 37 = 149.
    EXPECT_TRUE(used == 80 + 40 + 31 || used == 80 + 32 + 37) << used;
    ScanFile::close(&scan_file);
    EXPECT_EQ(scan_file_file_size(path), used);
  }
}

// Many writers log and reserve while the file grows under them: every line
// is linked exactly once, numbered along the list, and the reserved
// records keep what their writers put there.
TEST(ScanFileTest, ManyWritersWhileTheFileGrows) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
  constexpr int THREADS = 6;
  // The records alone take 6 * 1500 * 64 = 576000 bytes, so the file must outgrow its initial
  // 131072 while the threads run.
  constexpr int LINES = 1500;
  std::vector<std::vector<uint64_t>> records(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i) {
        std::string text = "writer " + std::to_string(t) + " line " + std::to_string(i);
        ScanFileRef ref;
        ASSERT_TRUE(ScanFile::log_and_ref(&scan_file, str(text), &ref));
        ScanFile::unref(&ref);
        void* data = nullptr;
        ASSERT_TRUE(ScanFile::alloc_and_ref(&scan_file, 64, &data, &ref));
        std::memset(data, 'a' + t, 64);
        // Kept as a position, since later growth can leave the pointer stale. Each thread appends
        // to its own vector, so no lock is needed.
        records[t].push_back(static_cast<uint8_t*>(data) - scan_file.mapping.data);
        ScanFile::unref(&ref);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  uint32_t used = ScanFile::sync(&scan_file);
  EXPECT_GT(scan_file.mapping.size, ScanFile::INITIAL_SIZE);
  const uint8_t* base = scan_file.mapping.data;
  std::vector<LogLine> lines = read_log(base);
  ASSERT_EQ(lines.size(), size_t{THREADS * LINES});
  std::set<std::string> texts;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The numbers follow the list without gaps, so no writer may be overtaken between taking its
    // number and linking its entry.
    EXPECT_EQ(lines[i].sequence, i);
    texts.insert(lines[i].text);
  }
  EXPECT_EQ(texts.size(), lines.size());
  for (int t = 0; t < THREADS; ++t) {
    for (uint64_t at : records[t]) {
      ASSERT_LE(at + 64, used);
      ASSERT_TRUE(std::all_of(base + at, base + at + 64, [&](uint8_t b) { return b == 'a' + t; }));
    }
  }
  ScanFile::close(&scan_file);
  EXPECT_EQ(scan_file_file_size(path), used);
}

// A second process (here a second mapping) that follows a growing file
// maps the new length on sync.
TEST(ScanFileTest, SyncFollowsAFileGrownElsewhere) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile writer;
  ASSERT_TRUE(ScanFile::create(&writer, scan_file_view(path)));
  ScanFile reader;
  ASSERT_TRUE(ScanFile::open(&reader, scan_file_view(path)));
  EXPECT_EQ(ScanFile::sync(&reader), 80u);

  reserve(&writer, 131000);
  EXPECT_EQ(ScanFile::sync(&reader), 131080u);
  // The reader maps the whole grown file, not just the 131080 bytes in use.
  EXPECT_EQ(reader.mapping.size, 262144u);
  ScanFile::close(&reader);
  ScanFile::close(&writer);
}

// sync and close wait for the references still held.
TEST(ScanFileTest, CloseWaitsForHeldReferences) {
  ScratchDirectory dir;
  std::string path = dir.file("scan");
  ScanFile scan_file;
  ASSERT_TRUE(ScanFile::create(&scan_file, scan_file_view(path)));
  void* data = nullptr;
  ScanFileRef ref;
  ASSERT_TRUE(ScanFile::alloc_and_ref(&scan_file, 8, &data, &ref));
  std::thread closer([&] { ScanFile::close(&scan_file); });
  // Gives the other thread time to enter close before the write. If it starts later, the test
  // still passes but no longer shows the waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still mapped: the write below must land in the file.
  std::memcpy(data, "written", 8);
  // Lets close finish; the file is then cut to 80 + 8 = 88 bytes.
  ScanFile::unref(&ref);
  closer.join();
  EXPECT_EQ(scan_file_file_size(path), 88u);
  ASSERT_TRUE(ScanFile::open(&scan_file, scan_file_view(path)));
  EXPECT_STREQ(reinterpret_cast<const char*>(scan_file.mapping.data + 80), "written");
  ScanFile::close(&scan_file);
}

}  // namespace
