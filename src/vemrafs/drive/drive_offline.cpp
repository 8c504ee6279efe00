/*
 * Keeps a mutex-guarded map from drive number to the time its connection was cut off. Status
 * reports add or erase entries and the query reads them, so a missing entry means the drive is not
 * offline.
 */
#include "vemrafs/drive/drive_offline.h"

#include <map>
#include <mutex>

namespace {

std::mutex offline_mutex;
std::map<uint32_t, int64_t> offline_since;  // guarded by offline_mutex

bool is_cut_off(DriveConnectionState::Status status) {
  return status == DriveConnectionState::CONNECTION_TEMP_LOST || status == DriveConnectionState::ERROR_NETWORK;
}

bool ends_episode(DriveConnectionState::Status status) {
  return status == DriveConnectionState::INITIAL || status == DriveConnectionState::IDLE ||
         status == DriveConnectionState::PULLING || status == DriveConnectionState::PUSHING;
}

}  // namespace

// CONNECTION_TEMP_LOST at 1000, CONNECTING, then ERROR_NETWORK at 5000 leaves 1000 recorded, since
// emplace does not overwrite. After IDLE erases it, the next loss records its own time.
void drive_offline_note_status(uint32_t drive_number, DriveConnectionState::Status status, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(offline_mutex);
  if (is_cut_off(status)) {
    offline_since.emplace(drive_number, now_ms);  // an episode under way keeps its start
  } else if (ends_episode(status)) {
    offline_since.erase(drive_number);
  }
}

int64_t drive_offline_since_ms(uint32_t drive_number) {
  std::lock_guard<std::mutex> lock(offline_mutex);
  auto found = offline_since.find(drive_number);
  return found == offline_since.end() ? 0 : found->second;
}

void drive_offline_clear() {
  std::lock_guard<std::mutex> lock(offline_mutex);
  offline_since.clear();
}
