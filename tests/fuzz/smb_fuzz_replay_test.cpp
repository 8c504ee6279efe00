// Replays, without libFuzzer, every input kept for the SMB2 fuzz targets
// through the same code the targets run (smb_fuzz_inputs.h): the inputs
// that once crashed (tests/fuzz/regressions/<target>/) and the seed corpora
// (tests/fuzz/seeds/<target>/). A target's invariant that breaks aborts the
// program, so a returning fault fails this test in an ordinary build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/smb_fuzz_inputs.h"
#include "support/file_contents.h"

namespace {

struct ReplayTarget {
  const char* name;
  void (*run)(const uint8_t*, size_t);
};

const ReplayTarget REPLAY_TARGETS[] = {
    {"smb_frame_fuzz", smb_fuzz_frames},
    {"smb_conns_fuzz", smb_fuzz_connections},
    {"smb_create_fuzz", smb_fuzz_create},
    {"smb_auth_fuzz", smb_fuzz_auth},
    {"smb_fscc_fuzz", smb_fuzz_fscc},
};

// Runs every file of dir/<target> through the target; the count replayed.
size_t replay_directory(const std::string& dir, const ReplayTarget& target) {
  std::filesystem::path path = std::filesystem::path(dir) / target.name;
  if (!std::filesystem::is_directory(path)) return 0;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (!entry.is_regular_file()) continue;
    std::string contents = file_contents(entry.path());
    std::vector<uint8_t> bytes(contents.begin(), contents.end());
    SCOPED_TRACE(entry.path().string());
    target.run(bytes.data(), bytes.size());
    ++count;
  }
  return count;
}

TEST(SmbFuzzReplayTest, KeptInputsRunCleanThroughEveryTarget) {
  for (const ReplayTarget& target : REPLAY_TARGETS) {
    replay_directory(VEMRAFS_FUZZ_DIR "/regressions", target);
    // Every target has seeds: none found means the test looks in the
    // wrong place and would pass having replayed nothing.
    EXPECT_GT(replay_directory(VEMRAFS_FUZZ_DIR "/seeds", target), 0u) << target.name;
  }
}

// The targets themselves: empty input, and inputs cut short at every
// length, must run clean (a target that trips over its own framing would
// hide every fault behind it).
TEST(SmbFuzzReplayTest, TruncatedInputsRunClean) {
  const uint8_t frame[] = {0, 0, 0, 68, 0xfe, 'S', 'M', 'B', 64, 0, 0, 0, 0, 0, 0, 0, 13, 0, 1, 0};
  for (const ReplayTarget& target : REPLAY_TARGETS) {
    for (size_t n = 0; n <= sizeof(frame); ++n) target.run(frame, n);
  }
}

}  // namespace
