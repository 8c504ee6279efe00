// FinderSync's path cache: lookups, their answers, the cache watch and its
// events, revalidation, and the pin calls.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>

#include "abstract/utils/unaligned.h"
#include "vemrafs-finder-sync-ext/finder_sync.h"
#include "vemrafs-finder-sync-ext/fs_file_logger.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

// A "cache_watch_change" payload shorter than this is ignored.
constexpr size_t WATCH_PAYLOAD_MIN = 16;
// One CacheINodeInfo record and the offsets the extension reads in it.
constexpr uint64_t WATCH_RECORD_SIZE = 112;
// Byte offsets from the start of a record. The ino takes eight bytes and the pin state one; the
// other three are read as signed 64-bit values, so the last ends at byte 96, inside the 112.
constexpr uint64_t WATCH_RECORD_INO = 0;
constexpr uint64_t WATCH_RECORD_PIN = 8;
constexpr uint64_t WATCH_RECORD_PINNED_SIZE = 24;
constexpr uint64_t WATCH_RECORD_PINNED_ON_DISK = 32;
constexpr uint64_t WATCH_RECORD_UPLOADS = 88;

// These two loads check no bounds, so the caller must do it first. They are unaligned because the
// sender's offset decides where a record starts.
uint32_t watch_u32(const uint8_t* bytes, uint64_t at) { return load_unaligned<uint32_t>(bytes + at); }
int64_t watch_i64(const uint8_t* bytes, uint64_t at) { return load_unaligned<int64_t>(bytes + at); }

// One "fs:lookup" answer line: the ino (0 when the field is no number of
// at least 1) and the pin state, cut to 8 bits, 0 when missing.
void parse_lookup_line(const std::string& line, uint64_t* ino, uint8_t* pin) {
  *ino = 0;
  *pin = 0;
  // "42 1 x" gives ino 42 and pin 1, as anything after the second space is dropped. A line without
  // a space is taken whole as the ino.
  size_t space = line.find(' ');
  std::string first = line.substr(0, space);
  // strtoull accepts a sign and would turn "-1" into the largest 64-bit number, which would pass
  // as an ino.
  if (first.empty() || first[0] == '-' || first[0] == '+') return;
  *ino = strtoull(first.c_str(), nullptr, 10);
  if (space == std::string::npos) return;
  size_t next = line.find(' ', space + 1);
  std::string second = line.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1);
  *pin = static_cast<uint8_t>(strtoll(second.c_str(), nullptr, 10));
}

}  // namespace

// Each out may be null and is written only when the path is cached, so a caller must not read the
// outs after false.
bool FinderSync::getInode(const std::string& path, uint64_t* ino, uint8_t* pin_state, int64_t* badge) {
  std::lock_guard<std::mutex> lock(_stateLock);
  auto found = _paths.find(path);
  if (found == _paths.end()) return false;
  if (ino) *ino = found->second.ino;
  if (pin_state) *pin_state = found->second.pin;
  if (badge) *badge = found->second.badge;
  return true;
}

// Every cached path of the inode changes, not just the one the user acted on. An ino without
// cached paths is ignored.
void FinderSync::setPinState(uint8_t pin_state, int64_t badge, uint64_t ino) {
  std::vector<std::pair<std::string, int64_t>> noted;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    auto found = _inodeToPaths.find(ino);
    if (found == _inodeToPaths.end()) return;
    for (const std::string& path : found->second) {
      auto cached = _paths.find(path);
      if (cached == _paths.end()) continue;
      cached->second.pin = pin_state;
      cached->second.badge = static_cast<uint8_t>(badge & 3);
      noted.emplace_back(path, badge);
    }
  }
  // The paths were copied so that the badges can be set after _stateLock is released.
  setBadges(std::move(noted));
}

// Clears only the inode index; the caller must itself erase or overwrite the entry in _paths. An
// emptied set goes too, because refreshCacheWatch watches every inode that still has a key here.
void FinderSync::removeCachedPathLocked(const std::string& path, uint64_t ino) {
  auto set = _inodeToPaths.find(ino);
  if (set != _inodeToPaths.end()) {
    set->second.erase(path);
    if (set->second.empty()) _inodeToPaths.erase(set);
  }
}

// The two lists run in parallel, and a path is left out of both or neither: answers carry no path
// and are matched by position alone.
void FinderSync::sendLookupPaths(uint32_t drive, std::vector<std::string> full_paths,
                                 const std::vector<std::string>& rel_paths) {
  std::vector<std::string> sent_full;
  std::vector<std::string> sent_rel;
  for (size_t i = 0; i < full_paths.size() && i < rel_paths.size(); ++i) {
    if (!finder_lookup_path_is_sendable(rel_paths[i])) {
      bool first_time;
      {
        std::lock_guard<std::mutex> lock(_stateLock);
        first_time = _unsendablePaths.insert(full_paths[i]).second;
      }
      if (first_time) FS_LOG("lookup: not sending a path holding a line feed or NUL: %s", full_paths[i].c_str());
      continue;
    }
    sent_full.push_back(std::move(full_paths[i]));
    sent_rel.push_back(rel_paths[i]);
  }
  // As many calls as the params limit needs, each with its own paths.
  const size_t limit = max_call_params.load();
  // The size of the params with no path, which every call pays once. With drive 1 this is 1 byte,
  // and the path a adds 4 (a space, two quotes and the letter). Under a limit of 10, two such
  // paths make 9 bytes and a third starts a new call.
  const size_t fixed = finder_lookup_params(drive, {}).size();
  std::vector<std::string> call_full;
  std::vector<std::string> call_rel;
  size_t call_size = fixed;
  // Sends what has been gathered and starts an empty call. The full paths are moved into the
  // pending lookup, so the list is cleared to be usable again.
  auto send_call = [&] {
    if (call_rel.empty()) return;
    sendRPCRecordingLookup(FINDER_METHOD_LOOKUP, finder_lookup_params(drive, call_rel), std::move(call_full));
    call_full.clear();
    call_rel.clear();
    call_size = fixed;
  };
  for (size_t i = 0; i < sent_rel.size(); ++i) {
    // Measured by encoding the path alone, so the backslashes added by escaping are counted.
    const size_t cost = finder_lookup_params(drive, {sent_rel[i]}).size() - fixed;
    // Such a path would not fit even in a call of its own. Past this check, a path always fits in
    // the call that send_call has just emptied.
    if (fixed + cost > limit) {
      FS_LOG("lookup: not sending a path too long for a call: %s", sent_full[i].c_str());
      continue;
    }
    if (call_size + cost > limit) send_call();
    call_full.push_back(std::move(sent_full[i]));
    call_rel.push_back(std::move(sent_rel[i]));
    call_size += cost;
  }
  // The last call, still below the limit, has not been sent by the loop.
  send_call();
}

void FinderSync::sendLookup(uint32_t drive, const std::string& full_path, const std::string& rel_path) {
  sendLookupPaths(drive, {full_path}, {rel_path});
}

void FinderSync::sendBatchLookup(uint32_t drive, const std::vector<PathInfo>& infos) {
  std::vector<std::string> full_paths;
  std::vector<std::string> rel_paths;
  for (const PathInfo& info : infos) {
    full_paths.push_back(info.path);
    rel_paths.push_back(info.rel);
  }
  sendLookupPaths(drive, std::move(full_paths), rel_paths);
}

// Matches the answer to its paths by request id, updates both maps, then sets the badges and
// renews the watch.
void FinderSync::handleLookupResponse(const std::string& request_id, const OSXPCDictionary& message) {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    auto found = _lookupRequests.find(request_id);
    // Taking the entry out means an answer is used once: a repeated one, or one whose entry
    // revalidatePaths dropped, finds no paths. It goes even when the result turns out unusable.
    if (found != _lookupRequests.end()) {
      paths = std::move(found->second.paths);
      _lookupRequests.erase(found);
    }
  }
  ConstArray<uint8_t> result;
  if (paths.empty() || !os_xpc_dictionary_get_data(message, XPC_KEY_RESULT, &result) || result.size == 0 ||
      !finder_valid_utf8(result.data, result.size)) {
    return;
  }
  std::string text(reinterpret_cast<const char*>(result.data), result.size);
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= also yields the text after the last line feed, so "5 1\n7 0" is two lines and a final
  // line feed would add an empty third that counts below. With fewer lines than paths, the paths
  // left over keep their cached state.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The daemon answers one line per path: more lines than paths means a
  // line no longer belongs to its path (a name holding a line feed), and
  // every later path would take its neighbour's inode.
  if (lines.size() > paths.size()) {
    FS_LOG("lookup: dropped an answer of %lu lines for %lu paths", static_cast<unsigned long>(lines.size()),
           static_cast<unsigned long>(paths.size()));
    return;
  }
  std::vector<std::pair<std::string, int64_t>> noted;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    for (size_t i = 0; i < lines.size() && i < paths.size(); ++i) {
      uint64_t ino;
      uint8_t pin;
      parse_lookup_line(lines[i], &ino, &pin);
      // An empty path was cleaned while the lookup was on its way.
      if (ino < 1 || paths[i].empty()) continue;
      const std::string& path = paths[i];
      uint8_t badge;
      auto cached = _paths.find(path);
      // The answer tells the pin state but neither uploads nor pinning progress, so for the same
      // inode those badges are kept. An old Pinning with pin 1 stays Pinning and with pin 0
      // becomes none; Uploading stays in both cases.
      if (cached != _paths.end() && cached->second.ino == ino) {
        uint8_t old = cached->second.badge;
        if (old == FINDER_BADGE_UPLOADING) {
          badge = FINDER_BADGE_UPLOADING;
        } else if (pin == 0) {
          badge = FINDER_BADGE_NONE;
        } else {
          badge = old == FINDER_BADGE_PINNING ? FINDER_BADGE_PINNING : FINDER_BADGE_PINNED;
        }
      } else {
        // The path now names another inode. Left in the old inode's set, it would take on the pin
        // state and badge of that inode's later events.
        if (cached != _paths.end()) removeCachedPathLocked(path, cached->second.ino);
        badge = pin == 0 ? FINDER_BADGE_NONE : FINDER_BADGE_PINNED;
      }
      _paths[path] = {ino, pin, badge};
      _inodeToPaths[ino].insert(path);
      noted.emplace_back(path, badge);
    }
  }
  if (!noted.empty()) {
    size_t count = noted.size();
    setBadges(std::move(noted));
    FS_LOG("lookup: resolved %lu paths", static_cast<unsigned long>(count));
  }
  refreshCacheWatch();
}

// Each call restarts the wait, and only the block of the newest generation sends. With a debounce
// of 100 ms, calls at 0, 50 and 90 ms send one watch at 190 ms. The list is built when the block
// runs, so it holds the cache as it is then; with nothing cached the prefix goes alone and removes
// the watch.
void FinderSync::refreshCacheWatch() {
  uint32_t generation = ++_cacheWatchDebounceGen;
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_after(_xpcQueue, cache_watch_debounce.load(), [weak, generation] {
    auto self = weak.lock();
    if (!self || self->_cacheWatchDebounceGen.load() != generation) return;
    std::string params = FINDER_CACHE_WATCH_PREFIX;
    const size_t limit = max_call_params.load();
    size_t watched = 0;
    size_t total;
    {
      std::lock_guard<std::mutex> lock(self->_stateLock);
      total = self->_inodeToPaths.size();
      // A 64-bit number has at most 20 digits, plus its space. The reserve stops at the limit, as
      // the text never grows past it.
      params.reserve(std::min(params.size() + 21 * total + 20, limit));
      for (const auto& entry : self->_inodeToPaths) {
        std::string word = std::to_string(entry.first) + ' ';
        // The map has no order, so which inodes are left out is arbitrary. Their paths are still
        // looked up by revalidatePaths.
        if (params.size() + word.size() > limit) break;
        params += word;
        ++watched;
      }
    }
    if (watched < total) {
      FS_LOG("cache:watch: watching %lu of %lu inodes, as many as one call holds", static_cast<unsigned long>(watched),
             static_cast<unsigned long>(total));
    }
    self->sendRPC(FINDER_METHOD_CACHE_WATCH, params);
  });
}

// Applies the daemon's records to the cached paths. The header holds the record count at byte 8
// and the offset of the records at byte 12, four bytes each, hence the minimum of 16.
void FinderSync::handleCacheWatchChange(const uint8_t* payload, size_t length) {
  if (length < WATCH_PAYLOAD_MIN) return;
  const uint64_t count = watch_u32(payload, 8);
  // The offset counts from its own position, byte 12. With offset 4 and count 2 the records start
  // at 16 and 128, and the payload needs 240 bytes. Both values are widened to 64 bits so that the
  // sums below cannot wrap.
  const uint64_t offset = watch_u32(payload, 12);
  if (count > FINDER_MAX_WATCH_RECORDS || offset + 12 > length) {
    FS_LOG("cache_watch_change: invalid header (count=%u, offset=%u)", static_cast<uint32_t>(count),
           static_cast<uint32_t>(offset));
    return;
  }
  std::vector<std::pair<std::string, int64_t>> noted;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t at = 12 + offset + WATCH_RECORD_SIZE * k;
      // A payload cut short still has its whole records applied.
      if (at + WATCH_RECORD_SIZE > length) break;
      const uint8_t* record = payload + at;
      uint64_t ino;
      memcpy(&ino, record + WATCH_RECORD_INO, sizeof ino);
      const uint8_t pin = record[WATCH_RECORD_PIN];
      uint8_t badge = FINDER_BADGE_NONE;
      // An upload outranks any pin badge.
      if (watch_i64(record, WATCH_RECORD_UPLOADS) >= 1) {
        badge = FINDER_BADGE_UPLOADING;
      } else if (pin != 0) {
        int64_t pinned_size = watch_i64(record, WATCH_RECORD_PINNED_SIZE);
        int64_t on_disk = watch_i64(record, WATCH_RECORD_PINNED_ON_DISK);
        // A pinned size of 1000 with 400 on disk is Pinning, with 1000 on disk Pinned. A pinned
        // size of 0 has nothing to fetch and counts as Pinned.
        badge = pinned_size > 0 && on_disk < pinned_size ? FINDER_BADGE_PINNING : FINDER_BADGE_PINNED;
      }
      auto set = _inodeToPaths.find(ino);
      if (set == _inodeToPaths.end()) continue;
      for (const std::string& path : set->second) {
        auto cached = _paths.find(path);
        if (cached == _paths.end()) continue;
        cached->second.pin = pin;
        cached->second.badge = badge;
        noted.emplace_back(path, badge);
      }
    }
  }
  setBadges(std::move(noted));
}

// Changes nothing in the cache and ignores the request id. Without a connection or host the
// request is not kept for later.
void FinderSync::sendPinAdd(uint64_t ino) {
  sendRPC(FINDER_METHOD_PIN, fs_format("add %llu", static_cast<unsigned long long>(ino)));
}

void FinderSync::sendPinRemove(uint64_t ino) {
  sendRPC(FINDER_METHOD_PIN, fs_format("remove %llu", static_cast<unsigned long long>(ino)));
}

// A one-shot block that arms the next one after its work, so rounds of one timer never overlap.
// Call it once: a second call would start a second chain beside the first.
void FinderSync::startRevalidationTimer() {
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_after(_xpcQueue, revalidation_period.load(), [weak] {
    auto self = weak.lock();
    if (!self || self->_isShuttingDown) return;
    self->revalidatePaths();
    self->startRevalidationTimer();
  });
}

void FinderSync::revalidatePaths() {
  if (_isShuttingDown) return;
  {
    // Calls that waited this long will not be answered.
    auto limit = std::chrono::steady_clock::now() - pending_call_limit.load();
    std::lock_guard<std::mutex> lock(_stateLock);
    std::erase_if(_rpcMethods, [&](const auto& entry) { return entry.second.sent < limit; });
    std::erase_if(_lookupRequests, [&](const auto& entry) { return entry.second.sent < limit; });
  }
  // Lookups need a host, so this round only registers with the relay again. That is queued because
  // the relay client's work belongs on _xpcQueue. Old calls were dropped above, so they expire
  // without a host too.
  if (!hostId()) {
    std::weak_ptr<FinderSync> weak = weak_from_this();
    os_dispatch_async(_xpcQueue, [weak] {
      auto self = weak.lock();
      if (self && !self->_isShuttingDown && self->_xpcConnected) self->sendRegister();
    });
    return;
  }
  uint32_t generation = ++_revalidationGen;
  // A lookup names one drive, so the paths are grouped by drive number.
  std::map<uint32_t, std::vector<PathInfo>> by_drive;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    for (const auto& entry : _paths) {
      const std::string& path = entry.first;
      for (const DriveInfo& drive : _drives) {
        // The slash keeps a drive at /mnt/a from claiming /mnt/ab. The first drive that matches
        // wins; a path under no drive stays cached but is not looked up.
        if (path == drive.mountPath || path.compare(0, drive.mountPathSlash.size(), drive.mountPathSlash) == 0) {
          by_drive[drive.driveNumber].push_back({path, drive.driveNumber, relativePathForPath(path, drive)});
          ++count;
          break;
        }
      }
    }
  }
  if (count == 0) return;
  FS_LOG("Revalidating %lu paths", static_cast<unsigned long>(count));
  for (const auto& entry : by_drive) {
    // A newer revalidation has begun and covers the remaining drives. The sending is done without
    // _stateLock, which sendLookupPaths may take itself.
    if (_revalidationGen.load() != generation) return;
    sendBatchLookup(entry.first, entry.second);
  }
}

void FinderSync::endObservingDirectory(const std::string& given) {
  // The cache holds standardised paths; the file manager may add a "/".
  const std::string directory = finder_standardize_path(given);
  // For the root, adding a slash would give "//", which no standardised path starts with.
  const std::string prefix = directory == "/" ? directory : directory + "/";
  auto inside = [&](const std::string& path) {
    return path == directory || path.compare(0, prefix.size(), prefix) == 0;
  };
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    for (auto it = _paths.begin(); it != _paths.end();) {
      if (inside(it->first)) {
        // The index goes first, since both arguments come from the entry that the erase destroys.
        removeCachedPathLocked(it->first, it->second.ino);
        it = _paths.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // A lookup on its way must not bring them back: its paths keep their
    // places (answers are matched by position) but are emptied.
    for (auto& entry : _lookupRequests) {
      for (std::string& path : entry.second.paths) {
        if (!path.empty() && inside(path)) path.clear();
      }
    }
  }
  if (removed > 0) {
    FS_LOG("endObservingDirectory: %s - cleaned %lu paths", directory.c_str(), static_cast<unsigned long>(removed));
  }
  // Renews the watch so that it leaves out inodes that lost their last path.
  refreshCacheWatch();
}
