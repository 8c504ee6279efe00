// FinderSync: the logic of the Finder extension, a client of the relay
// service "inc.vemra.xpc" (vemrafs/ipc/xpc/xpc_relay_protocol.h).
//
// It registers with the relay and subscribes to the daemon's events,
// chooses the daemon (host) to call, sends calls and routes their answers,
// and learns the mounted drives from "status:mount"; their mount paths are
// the directories it asks the file manager (IFinderHost) to watch, and are
// remembered (ILastMountPathsStore) for the next start. It keeps every path
// it resolved through "fs:lookup" with its inode, pin state and badge,
// keeps them fresh through the daemon's "cache_watch_change" events and a
// periodic revalidation, pins and unpins through "pin", and answers the
// file manager's badge, menu and menu-action calls.
//
// The extension lives in a shared_ptr (create); its queued blocks, timers
// and relay handler hold it weakly, so dropping the last reference ends it.
//
// Thread safety: relay messages, reconnects, the revalidation timer and the
// watch refresh run on the serial queue _xpcQueue
// ("dev.vemrafs.findersync.xpc"); watched directories and badges are set on
// the main queue (os_dispatch_main, run by the host), except a cached badge
// that the file manager asks for, which is set on the asking thread. The
// file manager's calls may come from any thread. _stateLock guards the
// drives, the path cache, the pending calls and lookups, the host id and the
// connection; it is never held while sending or while calling the host.
// Flags and counters are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "common/os/xpc_dictionary.h"
#include "vemrafs-finder-sync-ext/finder_host.h"
#include "vemrafs-finder-sync-ext/last_mount_paths.h"

// What the extension sends as its "client_id".
inline constexpr const char* FINDER_CLIENT_ID = "finder-sync";
// The events it subscribes to.
inline constexpr const char* FINDER_EVENT_CACHE_WATCH = "cache_watch_change";
inline constexpr const char* FINDER_EVENT_MOUNT_STATE = "mount_state_change";
// The calls it makes.
inline constexpr const char* FINDER_METHOD_STATUS_MOUNT = "status:mount";
inline constexpr const char* FINDER_METHOD_LOOKUP = "fs:lookup";
inline constexpr const char* FINDER_METHOD_CACHE_WATCH = "cache:watch";
inline constexpr const char* FINDER_METHOD_PIN = "pin";
// The params of every "cache:watch"; alone they remove the watch.
inline constexpr const char* FINDER_CACHE_WATCH_PREFIX = "--interval 100ms ";

// A "cache_watch_change" payload lists at most this many records.
inline constexpr uint32_t FINDER_MAX_WATCH_RECORDS = 10000;

// Badge numbers, kept with each cached path.
enum FinderBadge : uint8_t {
  FINDER_BADGE_NONE = 0,
  FINDER_BADGE_PINNED = 1,
  FINDER_BADGE_PINNING = 2,
  FINDER_BADGE_UPLOADING = 3,
};

// The badge identifier (also its label) of a badge number: "Pinned",
// "Pinning", "Uploading", and "" (which clears a badge) for 0 and anything
// above 3.
const char* finder_badge_identifier(int64_t badge);
// The image registered in place of a badge image the host lacks.
inline constexpr const char* FINDER_FALLBACK_BADGE_IMAGE = "status-partially-available";
// The image of every menu item, when the host has it.
inline constexpr const char* FINDER_MENU_IMAGE = "tray-icon";

// Menu kinds of the file manager.
enum FinderMenuKind : int32_t {
  FINDER_MENU_CONTEXTUAL_ITEMS = 0,
  FINDER_MENU_CONTEXTUAL_CONTAINER = 1,
  FINDER_MENU_SIDEBAR = 2,
  FINDER_MENU_TOOLBAR = 3,
};

enum FinderMenuAction : int32_t {
  FINDER_ACTION_TOGGLE_PIN = 0,
  FINDER_ACTION_OPEN = 1,
  FINDER_ACTION_SHARE = 2,
  FINDER_ACTION_DUMMY = 3,
};

struct FinderMenuItem {
  std::string title;
  FinderMenuAction action = FINDER_ACTION_DUMMY;
  bool enabled = true;
  std::string image;  // "" for none
};

struct FinderMenu {
  std::string title;
  std::vector<FinderMenuItem> items;
};

// One mounted drive as the extension sees it.
struct DriveInfo {
  uint32_t driveNumber = 0;
  uint64_t rootIno = 0;
  std::string mountPath;
  // mountPath + "/"
  std::string mountPathSlash;

  void setMountPath(std::string path) {
    mountPath = std::move(path);
    mountPathSlash = mountPath + "/";
  }
};

// One cached path: the whole inode number, its pin state (0 not pinned, 1
// pinned, 2 pinned through a folder) and its badge number.
struct CachedPath {
  uint64_t ino = 0;
  uint8_t pin = 0;
  uint8_t badge = FINDER_BADGE_NONE;
};

// A path to look up again: the full path, its drive and its path in it.
struct PathInfo {
  std::string path;
  uint32_t drive = 0;
  std::string rel;
};

// The "fs:lookup" params: the drive number, then for each path a space and
// the path in double quotes, each backslash doubled and each double quote
// preceded by a backslash (the daemon's split_rpc_params reverses this).
std::string finder_lookup_params(uint32_t drive, const std::vector<std::string>& rel_paths);
// Whether a relative path can go into "fs:lookup": the daemon answers one
// line per path, so a line feed (or a NUL, which ends the params) would
// shift every later answer onto the wrong path.
bool finder_lookup_path_is_sendable(const std::string& rel_path);

// Whether bytes are valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool finder_valid_utf8(const uint8_t* bytes, size_t length);

// The path with "." and ".." resolved and repeated and trailing "/"
// removed, lexically (links are not followed); "/" for the root. A relative
// path stays relative.
std::string finder_standardize_path(const std::string& path);
// path percent-encoded for a deep link: ASCII letters, digits and
// "-._~!$'()*,/:;?@" stay, every other byte becomes %XX (upper case).
// False when path is not valid UTF-8.
bool finder_percent_encode_path(const std::string& path, std::string* encoded);
inline constexpr const char* FINDER_OPEN_LINK_PREFIX = "vemra://modal?type=assetPopupModal&path=";
inline constexpr const char* FINDER_SHARE_LINK_PREFIX = "vemra://modal?type=sharePopupModal&path=";

class FinderSync : public std::enable_shared_from_this<FinderSync> {
 public:
  // The first reconnect waits this long, each later one twice the one
  // before, up to 32 times it.
  static constexpr std::chrono::nanoseconds RECONNECT_BASE_DELAY_DEFAULT = std::chrono::seconds(1);
  static constexpr uint32_t RECONNECT_MAX_SHIFT = 5;
  // Every cached path is looked up again this often.
  static constexpr std::chrono::nanoseconds REVALIDATION_PERIOD_DEFAULT = std::chrono::seconds(10);
  // Watch refreshes within this long of each other send one "cache:watch".
  static constexpr std::chrono::nanoseconds CACHE_WATCH_DEBOUNCE_DEFAULT = std::chrono::milliseconds(100);
  // Calls and lookups unanswered this long are dropped at a revalidation.
  static constexpr std::chrono::nanoseconds PENDING_CALL_LIMIT_DEFAULT = std::chrono::seconds(60);
  // Tests shorten these before create. Atomic: a test sets them back while
  // the queue of an extension it just let go may still read them.
  static inline std::atomic<std::chrono::nanoseconds> reconnect_base_delay{RECONNECT_BASE_DELAY_DEFAULT};
  static inline std::atomic<std::chrono::nanoseconds> revalidation_period{REVALIDATION_PERIOD_DEFAULT};
  static inline std::atomic<std::chrono::nanoseconds> cache_watch_debounce{CACHE_WATCH_DEBOUNCE_DEFAULT};
  static inline std::atomic<std::chrono::nanoseconds> pending_call_limit{PENDING_CALL_LIMIT_DEFAULT};
  // The params of one call stay within this many bytes, well inside the
  // layer's message limit with the keys the relay adds: a message over it
  // would end the extension's own connection. Lookups of more paths go out
  // as several calls; a watch list that would not fit watches the inodes
  // that do, logged. Tests lower it.
  static constexpr size_t MAX_CALL_PARAMS_DEFAULT = size_t{8} << 20;
  static inline std::atomic<size_t> max_call_params{MAX_CALL_PARAMS_DEFAULT};

  // REQUIRES: host and store outlive the extension and every block it
  // queued on the main queue.
  static std::shared_ptr<FinderSync> create(IFinderHost* host, ILastMountPathsStore* store);

  // Follow only the host of this id (a daemon's is "vemrafs-" and its
  // database directory): other hosts that register with the relay are
  // neither chosen nor called, so the extension stays with one daemon when
  // several share the relay. Empty (the default): the first host the
  // relay names, then the newest that connects. Call before init.
  void followHost(std::string id);
  // The host id for a followed-host setting: a text that already starts
  // with "vemrafs-" as it is, anything else as a daemon's database
  // directory.
  static std::string hostIdForSetting(const std::string& setting);
  ~FinderSync();
  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // Registers the badges, watches the last known directories, connects to
  // the relay and starts the revalidation timer.
  void init();

  // ---- Relay client -------------------------------------------------------
  // On _xpcQueue.
  void connectToXPC();
  void scheduleReconnect();
  void handleXPCMessage(const OSXPCConnection* connection, OSXPCEvent& event);
  void handleRPCResponse(const OSXPCDictionary& message);
  void handleEvent(const OSXPCDictionary& message);
  void sendRegister();
  void subscribeToEvent(const char* event_type);
  // Sends method with params to the current host; the request id, or none
  // when there is no connection or host (then nothing is recorded).
  std::optional<std::string> sendRPC(const std::string& method, const std::string& params);
  void sendStatusMount();
  void parseMountStates(const uint8_t* bytes, size_t length);
  void claimLastKnownDirectories();
  void updateWatchedDirectories();
  bool driveForPath(const std::string& path, DriveInfo* drive);
  static std::string relativePathForPath(const std::string& path, const DriveInfo& drive);

  // ---- Path cache ---------------------------------------------------------
  // Whether path is cached; fills the outs that are given.
  bool getInode(const std::string& path, uint64_t* ino, uint8_t* pin_state, int64_t* badge);
  // Rewrites pin state and badge of every cached path of ino, then sets
  // those badges on the main queue.
  void setPinState(uint8_t pin_state, int64_t badge, uint64_t ino);
  void sendLookup(uint32_t drive, const std::string& full_path, const std::string& rel_path);
  void sendBatchLookup(uint32_t drive, const std::vector<PathInfo>& infos);
  void handleLookupResponse(const std::string& request_id, const OSXPCDictionary& message);
  void handleCacheWatchChange(const uint8_t* payload, size_t length);
  void refreshCacheWatch();
  void sendPinAdd(uint64_t ino);
  void sendPinRemove(uint64_t ino);
  void startRevalidationTimer();
  void revalidatePaths();
  // The file manager stopped showing directory.
  void endObservingDirectory(const std::string& directory);

  // ---- Badges, menus and links --------------------------------------------
  void setupBadgeImages();
  // On the main queue, pair by pair in order.
  void setBadges(std::vector<std::pair<std::string, int64_t>> badges);
  void requestBadgeIdentifierForURL(const std::string& path);
  void beginObservingDirectory(const std::string& directory);
  std::optional<FinderMenu> menuForMenuKind(int32_t kind);
  FinderMenu buildContextMenuForKind(int32_t kind, const std::vector<std::string>& targets);
  FinderMenuItem createMenuItemWithTitle(std::string title, FinderMenuAction action);
  void performMenuAction(FinderMenuAction action);
  void togglePinToCache();
  void openInVemra();
  void shareItemInVemra();
  void dummyAction() {}
  void openVemraDeeplink(const std::string& url, bool hide);

  // ---- What the harness and the tests look at -----------------------------
  std::vector<DriveInfo> drives();
  std::optional<std::string> hostId();
  bool isConnected() const { return _xpcConnected.load(); }
  uint32_t reconnectAttempts() const { return _reconnectAttempts.load(); }
  size_t pendingCallCount();
  size_t pendingLookupCount();
  size_t cachedPathCount();
  // The paths cached under ino.
  std::vector<std::string> pathsOfInode(uint64_t ino);

 private:
  struct PendingCall {
    std::string method;
    std::chrono::steady_clock::time_point sent;
  };
  struct PendingLookup {
    std::vector<std::string> paths;
    std::chrono::steady_clock::time_point sent;
  };
  // The ino index's hash: value ^ (value >> 32).
  struct InoHash {
    size_t operator()(uint64_t value) const { return static_cast<size_t>(value ^ (value >> 32)); }
  };

  FinderSync(IFinderHost* host, ILastMountPathsStore* store);

  // REQUIRES: _stateLock held.
  void removeCachedPathLocked(const std::string& path, uint64_t ino);
  void dropPendingLocked();
  void sendLookupPaths(uint32_t drive, std::vector<std::string> full_paths, const std::vector<std::string>& rel_paths);
  // sendRPC, recording lookup_paths as the call's pending lookup (when
  // not empty) together with its method, before the call is sent.
  std::optional<std::string> sendRPCRecordingLookup(const std::string& method, const std::string& params,
                                                    std::vector<std::string> lookup_paths);
  OSXPCConnectionRef currentConnection();
  void openDeeplinks(const char* prefix);

  IFinderHost* const _host;
  ILastMountPathsStore* const _store;

  OSXPCConnectionRef _xpcConnection;  // _stateLock
  std::atomic<bool> _xpcConnected{false};
  std::atomic<uint32_t> _rpcSeq{1};
  std::atomic<bool> _isShuttingDown{false};
  std::atomic<uint32_t> _reconnectAttempts{0};
  std::vector<DriveInfo> _drives;
  std::unordered_map<std::string, CachedPath> _paths;
  std::unordered_map<uint64_t, std::unordered_set<std::string>, InoHash> _inodeToPaths;
  std::unordered_map<std::string, PendingLookup> _lookupRequests;
  std::unordered_map<std::string, PendingCall> _rpcMethods;
  std::optional<std::string> _hostId;
  // The only host to choose; empty: any. Set before init, then read only.
  std::string _followedHost;
  std::string _registeredClientId;  // _xpcQueue
  std::atomic<uint32_t> _cacheWatchDebounceGen{0};
  std::atomic<uint32_t> _revalidationGen{0};
  // Relative paths already logged as not sendable.
  std::unordered_set<std::string> _unsendablePaths;
  OSDispatchQueueRef _xpcQueue;
  std::mutex _stateLock;
};
