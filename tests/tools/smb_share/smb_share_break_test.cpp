// The names the break switch reads and the table it serves with; the
// switch in the running program is checked by the conformance run's own
// test (tests/e2e/smb/conformance_harness_test.sh).

#include "smb_share_break.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

TEST(SmbShareBreak, CommandNamesAndTheBrokenTable) {
  const std::pair<std::string, uint16_t> names[] = {
      {"negotiate", SMB2_NEGOTIATE}, {"session_setup", SMB2_SESSION_SETUP}, {"create", SMB2_CREATE},
      {"query_directory", SMB2_QUERY_DIRECTORY}, {"oplock_break", SMB2_OPLOCK_BREAK}};
  for (const auto& [name, code] : names) {
    uint16_t got = 0xFFFF;
    EXPECT_TRUE(smb_share_command_code(name, &got)) << name;
    EXPECT_EQ(got, code) << name;
  }
  // CANCEL has no handler to break; names are exact.
  for (const char* name : {"cancel", "Create", "create ", "", "unknown"}) {
    uint16_t got = 0xFFFF;
    EXPECT_FALSE(smb_share_command_code(name, &got)) << name;
    EXPECT_EQ(got, 0xFFFF) << name;
  }

  const SmbCommandTable& base = smb_default_command_table();
  SmbCommandTable broken = smb_share_broken_table(base, SMB2_CREATE);
  for (uint16_t c = 0; c < SMB2_COMMAND_COUNT; ++c) {
    if (c != SMB2_CREATE) {
      EXPECT_EQ(broken.handlers[c], base.handlers[c]) << c;
    }
  }
  EXPECT_EQ(broken.close_opens, base.close_opens);
  EXPECT_EQ(broken.handlers[SMB2_CREATE](nullptr, Smb2PacketView{}, nullptr), STATUS_INTERNAL_ERROR);
}

}  // namespace
