/*
 * Wraps each handler of a command table except CANCEL's so that the request is appended to a
 * per-connection file before the original handler runs. The handlers in the table are plain
 * functions, so the directory, the original table and the byte counts live in one state shared by
 * the process.
 */
#include "smb_share_capture.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

struct CaptureState {
  std::mutex mutex;
  std::string dir;
  SmbCommandTable base{};
  // Bytes written so far, by connection id.
  std::map<uint64_t, uint64_t> written;
};

CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

void capture(SmbConnection* conn, const Smb2PacketView& request) {
  CaptureState& state = capture_state();
  // The message alone: its NextCommand, if any, marks where it ends.
  uint64_t size = request.size;
  uint32_t next = request.next_command();
  if (next != 0 && next < size) size = next;
  // The frame header has three bytes for the length. A message of 300 bytes gets the header 0, 0,
  // 1, 44.
  if (size > 0xffffff) return;
  std::vector<uint8_t> frame = {0, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size)};
  frame.insert(frame.end(), request.data, request.data + size);
  // Standing alone, the message is the last of its frame.
  if (size >= 24) frame[4 + 20] = frame[4 + 21] = frame[4 + 22] = frame[4 + 23] = 0;

  std::lock_guard<std::mutex> lock(state.mutex);
  uint64_t& written = state.written[conn->conn_id];
  // A frame that would pass the limit is left out whole, so the file never ends in a cut frame for
  // this reason. A later, smaller one may still fit.
  if (written + frame.size() > SMB_SHARE_CAPTURE_MAX_FILE) return;
  std::string path = state.dir + "/conn-" + std::to_string(conn->conn_id);
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  if (std::fwrite(frame.data(), 1, frame.size(), file) == frame.size()) written += frame.size();
  std::fclose(file);
}

// The command is a template parameter because the handler is not told which table entry it was
// called through.
template <uint16_t Command>
uint32_t capturing_handler(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  capture(conn, request);
  return capture_state().base.handlers[Command](conn, request, out);
}

template <uint16_t... Commands>
void install(SmbCommandTable* table, std::integer_sequence<uint16_t, Commands...>) {
  ((table->handlers[Commands] = capturing_handler<Commands>), ...);
}

}  // namespace

SmbCommandTable smb_share_capture_table(const SmbCommandTable& base, const std::string& dir) {
  CaptureState& state = capture_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.dir = dir;
    // Handlers read base without the mutex, so it must be set before any of them can run.
    state.base = base;
  }
  SmbCommandTable table = base;
  install(&table, std::make_integer_sequence<uint16_t, SMB2_COMMAND_COUNT>());
  // The dispatcher answers CANCEL itself: its entry stays as it was.
  table.handlers[SMB2_CANCEL] = base.handlers[SMB2_CANCEL];
  return table;
}
