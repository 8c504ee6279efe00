// The mount-event log: closed without a file, a file of an earlier run
// replaced, and records appended from several threads landing whole.
#include "vemrafs/mount_event_stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/scratch_directory.h"

namespace {

// Even, so a record splits into 48 writer bytes and 48 number bytes; the threaded test also steps
// through the file by this size.
constexpr uint64_t kRecordSize = 96;

// Built from the string's own buffer, so callers pass the result straight to open, while even a
// temporary path is still alive.
OSPath os_path(const std::string& path) { return OSPath{path.size(), path.c_str()}; }

std::vector<uint8_t> read_file(const std::string& path) {
  std::string contents = file_contents(path);
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

// A record whose every byte names its writer and its number.
std::array<uint8_t, kRecordSize> record_of(uint8_t writer, uint8_t number) {
  std::array<uint8_t, kRecordSize> record;
  // Even offsets take the writer and odd ones the number: record_of(0xA1, 5) is A1 05 A1 05 and so
  // on.
  for (uint64_t i = 0; i < kRecordSize; ++i) record[i] = static_cast<uint8_t>(i % 2 ? number : writer);
  return record;
}

TEST(MountEventStreamWriter, ClosedWriterWritesNothing) {
  ScratchDirectory directory;
  MountEventStreamWriter writer;
  EXPECT_FALSE(writer.is_open());
  EXPECT_EQ(writer.descriptor(), -1);
  auto record = record_of(1, 1);
  writer.append({record.size(), record.data()});
  EXPECT_EQ(writer.offset(), 0u);

  // A file that cannot be created leaves the writer closed.
  EXPECT_FALSE(writer.open(os_path(directory.file("missing/log"))));
  EXPECT_EQ(writer.descriptor(), -1);
}

TEST(MountEventStreamWriter, OpenReplacesTheLogOfAnEarlierRun) {
  ScratchDirectory directory;
  const std::string path = directory.file("mount.log");
  // The temporary stream is flushed and closed at the end of this statement, before the writer
  // opens the file. Its 500 bytes exceed the 192 written below, so any old tail left behind would
  // show.
  std::ofstream(path, std::ios::binary) << std::string(500, 'x');
  MountEventStreamWriter writer;
  ASSERT_TRUE(writer.open(os_path(path)));
  EXPECT_NE(writer.descriptor(), -1);
  auto first = record_of(1, 1), second = record_of(1, 2);
  writer.append({first.size(), first.data()});
  writer.append({second.size(), second.data()});
  EXPECT_EQ(writer.offset(), 2 * kRecordSize);
  writer.close();
  EXPECT_EQ(writer.descriptor(), -1);

  std::vector<uint8_t> expected(2 * kRecordSize);
  std::copy(first.begin(), first.end(), expected.begin());
  std::copy(second.begin(), second.end(), expected.begin() + kRecordSize);
  EXPECT_EQ(read_file(path), expected);
}

TEST(MountEventStreamWriterThreads, TwoThreadsLeaveWholeRecordsOnly) {
  // Below 256, so a number fits its single byte without wrapping.
  constexpr int kRecordsPerThread = 200;
  ScratchDirectory directory;
  const std::string path = directory.file("mount.log");
  MountEventStreamWriter writer;
  ASSERT_TRUE(writer.open(os_path(path)));
  std::vector<std::thread> threads;
  for (uint8_t writer_id : {uint8_t{0xA1}, uint8_t{0xB2}}) {
    // The id is captured by value because the loop variable ends with each iteration; the writer
    // is shared by reference and must outlive both threads.
    threads.emplace_back([&writer, writer_id] {
      for (int n = 0; n < kRecordsPerThread; ++n) {
        auto record = record_of(writer_id, static_cast<uint8_t>(n));
        writer.append({record.size(), record.data()});
      }
    });
  }
  // Both threads must finish before the close, or an append could meet a closed writer and its
  // record would be missing.
  for (std::thread& thread : threads) thread.join();
  writer.close();

  std::vector<uint8_t> bytes = read_file(path);
  // 2 * 200 * 96 = 38400 bytes. Stopping here on a mismatch keeps the reads below inside the
  // vector.
  ASSERT_EQ(bytes.size(), 2 * kRecordsPerThread * kRecordSize);
  // Each writer's records whole and in its own order.
  int next[256] = {};
  for (uint64_t at = 0; at < bytes.size(); at += kRecordSize) {
    uint8_t writer_id = bytes[at], number = bytes[at + 1];
    ASSERT_TRUE(writer_id == 0xA1 || writer_id == 0xB2) << "record at " << at;
    // The first two bytes say what the other 94 must be, so bytes mixed in from a different record
    // fail the comparison.
    auto expected = record_of(writer_id, number);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
        << "a torn record at " << at;
    // The two writers may interleave freely, but each one's numbers must run 0, 1, 2 without gap
    // or repeat.
    EXPECT_EQ(number, static_cast<uint8_t>(next[writer_id]++));
  }
  EXPECT_EQ(next[0xA1], kRecordsPerThread);
  EXPECT_EQ(next[0xB2], kRecordsPerThread);
}

}  // namespace
