// The frame capture: each handled request lands, alone in a frame behind a
// wire length header, in its connection's file, and the handler still runs.

#include "smb_share_capture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "support/file_contents.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

int g_echo_calls = 0;
uint32_t counting_echo(SmbConnection*, const Smb2PacketView&, Smb2Writer*) {
  ++g_echo_calls;
  return 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::string contents = file_contents(path);
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

TEST(SmbShareCaptureTest, WritesEachRequestAsAFrameOfItsConnection) {
  ScratchDirectory dir;
  SmbCommandTable base = smb_default_command_table();
  base.handlers[SMB2_ECHO] = counting_echo;
  SmbCommandTable table = smb_share_capture_table(base, dir.path());

  // An ECHO followed by another message of its compound: only the bytes up
  // to its NextCommand (72) are kept, and its NextCommand cleared.
  std::vector<uint8_t> frame(72 + 68, 0xAB);
  const uint8_t header[] = {0xfe, 'S', 'M', 'B', 64, 0};
  std::copy(std::begin(header), std::end(header), frame.begin());
  frame[12] = SMB2_ECHO;
  frame[13] = 0;
  frame[20] = 72;
  frame[21] = frame[22] = frame[23] = 0;
  SmbConnection conn;
  conn.conn_id = 9;
  g_echo_calls = 0;
  table.handlers[SMB2_ECHO](&conn, Smb2PacketView(frame.data(), frame.size()), nullptr);
  table.handlers[SMB2_ECHO](&conn, Smb2PacketView(frame.data(), frame.size()), nullptr);
  EXPECT_EQ(g_echo_calls, 2);

  std::vector<uint8_t> saved = read_file(dir.file("conn-9"));
  ASSERT_EQ(saved.size(), 2u * (4 + 72));
  for (size_t at : {size_t{0}, size_t{76}}) {
    EXPECT_EQ(saved[at], 0);
    EXPECT_EQ((saved[at + 1] << 16) | (saved[at + 2] << 8) | saved[at + 3], 72);
    EXPECT_EQ(saved[at + 4 + 12], SMB2_ECHO);
    EXPECT_EQ(saved[at + 4 + 20], 0) << "NextCommand kept";
    EXPECT_EQ(saved[at + 4 + 71], 0xAB);
  }
}

}  // namespace
