// Write coherency over the SMB server's table: a client's write-caching
// lease or byte-range lock counts as outstanding writes, and a flush request
// breaks the inode's leases; with no server installed nobody caches writes.

#include "vemrafs/mount/write_coherency.h"

#include <gtest/gtest.h>

#include "support/recording_smb_calls.h"

namespace {

TEST(WriteCoherency, LeasesAndLocksOfTheSmbClientCountAsOutstandingWrites) {
  struct Case {
    const char* name;
    bool write_cache;
    bool byte_range_lock;
    bool outstanding;
  };
  const Case cases[] = {
      {"nothing held", false, false, false},
      {"write-caching lease", true, false, true},
      {"byte-range lock only", false, true, true},
      {"both", true, true, true},
  };
  install_recording_smb_calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording_smb_calls().reset();
    recording_smb_calls().set_write_cache(7, c.write_cache);
    recording_smb_calls().set_byte_range_lock(7, c.byte_range_lock);
    EXPECT_EQ(WriteCoherency::has_outstanding_writes(7), c.outstanding);
    EXPECT_FALSE(WriteCoherency::has_outstanding_writes(8)) << "another inode";
  }

  WriteCoherency::request_write_flush(7);
  EXPECT_EQ(recording_smb_calls().breaks(7), 1);
  EXPECT_EQ(recording_smb_calls().breaks(8), 0);

  // Without an SMB server nobody holds anything, and there is nothing to
  // break.
  remove_recording_smb_calls();
  recording_smb_calls().set_byte_range_lock(7, true);
  EXPECT_FALSE(WriteCoherency::has_outstanding_writes(7));
  WriteCoherency::request_write_flush(7);
  EXPECT_EQ(recording_smb_calls().breaks(7), 0);
  recording_smb_calls().reset();
}

}  // namespace
