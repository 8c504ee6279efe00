/*
 * Keeps a client connection to the XPC relay, picks one daemon host to follow and turns that
 * host's mount list into the directories the file manager watches. init starts connectToXPC on
 * _xpcQueue; the answers come back through handleXPCMessage, where a known host leads to
 * sendStatusMount, its response to parseMountStates, and that to updateWatchedDirectories on the
 * main queue. A lost connection returns to connectToXPC through scheduleReconnect. _stateLock
 * guards the connection, the host id, the drives and the pending calls, and is released before
 * anything is sent.
 */
#include "vemrafs-finder-sync-ext/finder_sync.h"

#include <cinttypes>
#include <cstring>
#include <map>

#include "abstract/base/allocator.h"
#include "abstract/utils/unaligned.h"
#include "common/os/executable_path.h"
#include "common/types/mount_state.h"
#include "vemrafs-finder-sync-ext/fs_file_logger.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

namespace {

// MountState's status of a mounted drive.
constexpr uint8_t MOUNT_STATUS_MOUNTED = 2;

// The result points into value and copies nothing, so the string must outlive every use of the
// view.
ConstArray<char> text_of(const std::string& value) { return {value.size(), value.data()}; }

std::string string_of(ConstArray<char> value) { return std::string(value.data, value.size); }

// Neither reader checks bounds; the caller must have shown that the 4 or 8 bytes at this position
// lie inside the buffer. No alignment is needed.
uint32_t read_u32(const uint8_t* bytes, uint64_t at) { return load_unaligned<uint32_t>(bytes + at); }
uint64_t read_u64(const uint8_t* bytes, uint64_t at) { return load_unaligned<uint64_t>(bytes + at); }

// Takes the connection as an argument because connectToXPC registers while _xpcConnected is still
// false, when sendRegister would return without sending.
void send_client_register(const OSXPCConnectionRef& connection) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, CLIENT_REGISTER);
  os_xpc_dictionary_set_string(&message, "client_id", str(FINDER_CLIENT_ID));
  os_xpc_connection_send_message(connection, message);
  FS_LOG("Sent CLIENT_REGISTER");
}

void send_subscription(const OSXPCConnectionRef& connection, const char* event_type) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, SUBSCRIBE_EVENT);
  os_xpc_dictionary_set_string(&message, XPC_KEY_EVENT_TYPE, str(event_type));
  os_xpc_connection_send_message(connection, message);
  FS_LOG("Subscribed to: %s", event_type);
}

}  // namespace

// Decodes each sequence to its code point, so that well-formed bit patterns with a forbidden value
// fail too: C0 80 decodes to 0, below the 0x80 that two bytes must reach, and ED A0 80 decodes to
// the surrogate 0xD800. Empty input is valid.
bool finder_valid_utf8(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    uint8_t c = bytes[i];
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte. E2 82 at the end of the input has extra
    // 2 and needs index 2 of a length of 2, so it is refused before the loop reads past the end.
    if (i + extra >= length) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr uint32_t MIN_OF_LENGTH[4] = {0, 0x80, 0x800, 0x10000};
    if (code < MIN_OF_LENGTH[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A value without a case gives the empty identifier, which clears the badge when passed to
// set_badge_identifier.
const char* finder_badge_identifier(int64_t badge) {
  switch (badge) {
    case FINDER_BADGE_PINNED:
      return "Pinned";
    case FINDER_BADGE_PINNING:
      return "Pinning";
    case FINDER_BADGE_UPLOADING:
      return "Uploading";
    default:
      return "";
  }
}

// Backslashes are doubled first and quotes escaped second; the other way round, the backslash put
// before a quote would be doubled as well. Drive 3 with the path /a"b gives 3 "/a\"b", and a
// single backslash in a path becomes two.
std::string finder_lookup_params(uint32_t drive, const std::vector<std::string>& rel_paths) {
  std::string params = std::to_string(drive);
  for (const std::string& rel : rel_paths) {
    std::string doubled;
    for (char c : rel) {
      if (c == '\\') doubled += '\\';
      doubled += c;
    }
    params += " \"";
    for (char c : doubled) {
      if (c == '"') params += '\\';
      params += c;
    }
    params += '"';
  }
  return params;
}

// finder_lookup_params escapes only backslashes and quotes, so a newline or zero byte would pass
// into the parameters unchanged; such paths have to be sorted out with this test beforehand.
bool finder_lookup_path_is_sendable(const std::string& rel_path) {
  return rel_path.find('\n') == std::string::npos && rel_path.find('\0') == std::string::npos;
}

// Works on the text alone and never asks the file system, so symbolic links are not resolved.
// /a/./b//../c/ becomes /a/c, a/.. becomes a single dot, and a relative ../x stays as it is.
std::string finder_standardize_path(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes path.size() so that the last part is handled like the others; after a
  // trailing slash, or for an empty path, that part is empty and is skipped. start then moves past
  // the end and stops the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A leading run of .. in a relative path must not cancel itself out, hence the look at the
      // last part. In an absolute path a .. at the root is dropped, so /../a gives /a.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty() || absolute) out += '/';
    out += part;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// Works byte by byte: a space becomes %20 and a two-byte character such as C3 A9 becomes %C3%A9.
// Slashes are kept as separators, while a percent sign is encoded to %25 so that decoding gives
// the same path back. On invalid UTF-8 *encoded is left untouched.
bool finder_percent_encode_path(const std::string& path, std::string* encoded) {
  if (!finder_valid_utf8(reinterpret_cast<const uint8_t*>(path.data()), path.size())) return false;
  static constexpr char KEPT[] = "-._~!$'()*,/:;?@";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // strchr also finds the terminator of KEPT, so without the test for 0 a zero byte would count
    // as kept instead of becoming %00.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c != 0 && strchr(KEPT, c) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  *encoded = std::move(out);
  return true;
}

// ---- Life ------------------------------------------------------------------

FinderSync::FinderSync(IFinderHost* host, ILastMountPathsStore* store)
    : _host(host), _store(store), _xpcQueue(os_dispatch_queue_create("dev.vemrafs.findersync.xpc")) {}

// The object must be owned by a shared_ptr, since init and the connection code hand weak_from_this
// to queued blocks. That pointer is not usable inside the constructor, which is why the work
// starts in a separate init call.
std::shared_ptr<FinderSync> FinderSync::create(IFinderHost* host, ILastMountPathsStore* store) {
  return std::shared_ptr<FinderSync>(new FinderSync(host, store));
}

FinderSync::~FinderSync() {
  // The queued blocks and the event handler hold weak pointers, which no longer lock at this
  // point, so none of them can start work on an object being destroyed.
  _isShuttingDown = true;
  OSXPCConnectionRef connection;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    connection = std::move(_xpcConnection);
  }
  if (connection) os_xpc_connection_cancel(connection);
  FS_LOG("Extension dealloc");
}

void FinderSync::init() {
  setupBadgeImages();
  // Done at once on the calling thread, so the file manager has the directories of the last run
  // before any daemon has answered.
  claimLastKnownDirectories();
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_async(_xpcQueue, [weak] {
    if (auto self = weak.lock()) self->connectToXPC();
  });
  startRevalidationTimer();
  std::string bundle;
  // The first call only measures; the second fills the buffer and writes no terminator, which the
  // resized string supplies itself. If the length is not positive, the log line shows an empty
  // path.
  int length = wai_getExecutablePath(nullptr, 0, nullptr);
  if (length > 0) {
    bundle.resize(static_cast<size_t>(length));
    wai_getExecutablePath(bundle.data(), length, nullptr);
  }
  FS_LOG("Extension initialized, bundle: %s", bundle.c_str());
}

// ---- Relay client ----------------------------------------------------------

OSXPCConnectionRef FinderSync::currentConnection() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _xpcConnection;
}

// Runs on _xpcQueue, both from init and from scheduleReconnect, so two attempts do not overlap.
void FinderSync::connectToXPC() {
  if (_isShuttingDown) return;
  OSXPCConnectionRef old;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    // Taken out of the member before the cancel, so that an error event caused by the cancel fails
    // the identity test in handleXPCMessage and does not schedule another reconnect.
    old = std::move(_xpcConnection);
  }
  if (old) os_xpc_connection_cancel(old);
  OSXPCConnectionRef connection = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, _xpcQueue, 0);
  if (!connection) {
    FS_LOG("Failed to create XPC connection");
    scheduleReconnect();
    return;
  }
  std::weak_ptr<FinderSync> weak = weak_from_this();
  // Used only for comparison and never dereferenced. Capturing the reference itself would let the
  // connection's own handler keep the connection alive.
  const OSXPCConnection* identity = connection.get();
  os_xpc_connection_set_event_handler(connection, [weak, identity](OSXPCEvent& event) {
    if (auto self = weak.lock()) self->handleXPCMessage(identity, event);
  });
  {
    // Stored before the resume: events may arrive as soon as the connection runs, and
    // handleXPCMessage drops those whose connection is not the stored one.
    std::lock_guard<std::mutex> lock(_stateLock);
    _xpcConnection = connection;
  }
  os_xpc_connection_resume(connection);
  // The back-off starts again only once the relay answers the registration:
  // a relay that is missing fails every connection after its resume.
  _registeredClientId.clear();
  FS_LOG("Connected to XPC service: %s", OS_XPC_RELAY_SERVICE_NAME);
  // The registration goes first, before any thread may send a call on the
  // connection: the relay refuses calls of a client that has not
  // registered.
  send_client_register(connection);
  send_subscription(connection, FINDER_EVENT_CACHE_WATCH);
  send_subscription(connection, FINDER_EVENT_MOUNT_STATE);
  _xpcConnected = true;
}

void FinderSync::scheduleReconnect() {
  if (_isShuttingDown) return;
  uint32_t attempt = _reconnectAttempts.fetch_add(1);
  // Attempt 0 waits one base delay and each further attempt twice as long as the one before, until
  // the cap holds the wait steady. The cap also keeps the shift within the width of the type
  // however long the relay stays away.
  uint32_t factor = 1u << std::min(attempt, RECONNECT_MAX_SHIFT);
  FS_LOG("Scheduling XPC reconnect in %u seconds (attempt %u)", factor, attempt + 1);
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_after(_xpcQueue, reconnect_base_delay.load() * factor, [weak] {
    auto self = weak.lock();
    // More than one reconnect can be waiting; whichever fires after the connection is up again
    // must leave it alone.
    if (!self || self->_isShuttingDown || self->_xpcConnected) return;
    self->connectToXPC();
  });
}

void FinderSync::sendRegister() {
  OSXPCConnectionRef connection = currentConnection();
  if (!connection || !_xpcConnected) return;
  send_client_register(connection);
}

// Does nothing while disconnected. connectToXPC subscribes to its own two event types on each new
// connection, so a type requested only here is not requested again after a reconnect.
void FinderSync::subscribeToEvent(const char* event_type) {
  OSXPCConnectionRef connection = currentConnection();
  if (!connection || !_xpcConnected) return;
  send_subscription(connection, event_type);
}

// The caller holds _stateLock, which is not recursive. Both maps are keyed by the same request ids
// and are emptied together, so no lookup paths remain for a call that is forgotten.
void FinderSync::dropPendingLocked() {
  _rpcMethods.clear();
  _lookupRequests.clear();
}

void FinderSync::handleXPCMessage(const OSXPCConnection* connection, OSXPCEvent& event) {
  {
    // Events of a connection already replaced are stale.
    std::lock_guard<std::mutex> lock(_stateLock);
    if (_xpcConnection.get() != connection) return;
  }
  if (event.kind == OS_XPC_EVENT_ERROR) {
    if (event.error == OS_XPC_ERROR_CONNECTION_INTERRUPTED) {
      FS_LOG("XPC connection interrupted");
    } else if (event.error == OS_XPC_ERROR_CONNECTION_INVALID) {
      FS_LOG("XPC connection invalid");
    } else {
      // Other errors leave the connection and its pending calls as they are.
      return;
    }
    // _hostId and _drives are kept, so driveForPath goes on answering from the last known mounts
    // while the relay is away; sendRPC refuses calls because of this flag.
    _xpcConnected = false;
    {
      // Nothing sent on the lost connection will be answered.
      std::lock_guard<std::mutex> lock(_stateLock);
      dropPendingLocked();
    }
    scheduleReconnect();
    return;
  }
  if (event.kind != OS_XPC_EVENT_MESSAGE) return;
  const OSXPCDictionary& message = event.message;
  int64_t type = 0;
  os_xpc_dictionary_get_int64(message, XPC_KEY_TYPE, &type);
  switch (type) {
    case CLIENT_REGISTER: {
      _reconnectAttempts = 0;
      ConstArray<char> client_id_view;
      std::string client_id =
          os_xpc_dictionary_get_string(message, XPC_KEY_CLIENT_ID, &client_id_view) ? string_of(client_id_view) : "?";
      Allocator allocator;
      ConstArray<ConstArray<char>> hosts;
      if (!os_xpc_dictionary_get_string_array(message, "hosts", &allocator, &hosts)) hosts = {};
      if (_registeredClientId.empty() || _registeredClientId != client_id) {
        _registeredClientId = client_id;
        FS_LOG("Registered as: %s (%zu hosts)", client_id.c_str(), static_cast<size_t>(hosts.size));
      }
      // The host list counts even when the id is unchanged: a registration
      // sent again while no host is known is how a host is found.
      std::optional<std::string> chosen;
      // Without a followed host the first one listed is taken; otherwise only an exact match
      // counts. When nothing matches, _hostId keeps its value.
      for (const ConstArray<char>& listed : hosts) {
        if (_followedHost.empty() || string_of(listed) == _followedHost) {
          chosen = string_of(listed);
          break;
        }
      }
      if (chosen) {
        std::string host = *chosen;
        {
          // Scoped so that the lock is free before sendStatusMount, which takes it again further
          // down and would otherwise block on its own thread.
          std::lock_guard<std::mutex> lock(_stateLock);
          _hostId = host;
        }
        FS_LOG("Host available: %s", host.c_str());
        sendStatusMount();
      }
      break;
    }
    case HOST_CONNECTED: {
      ConstArray<char> host_view;
      if (!os_xpc_dictionary_get_string(message, XPC_KEY_HOST_ID, &host_view)) break;
      std::string host = string_of(host_view);
      // With no followed host, each newly connected host replaces the current one, even if that
      // one is still connected.
      if (!_followedHost.empty() && host != _followedHost) {
        FS_LOG("Host connected: %s (not followed)", host.c_str());
        break;
      }
      {
        std::lock_guard<std::mutex> lock(_stateLock);
        _hostId = host;
      }
      FS_LOG("Host connected: %s", host.c_str());
      sendStatusMount();
      break;
    }
    case HOST_DISCONNECTED: {
      ConstArray<char> host_view;
      bool has_host = os_xpc_dictionary_get_string(message, XPC_KEY_HOST_ID, &host_view);
      std::string host = has_host ? string_of(host_view) : "?";
      FS_LOG("Host disconnected: %s", host.c_str());
      if (!has_host) break;
      std::lock_guard<std::mutex> lock(_stateLock);
      // The departure of another host changes nothing. For the current one the drives are
      // forgotten, but the directories already given to the file manager and the stored list stay
      // in place.
      if (_hostId && *_hostId == host) {
        _hostId.reset();
        _drives.clear();
        // The relay never answers the calls of a host that went away.
        dropPendingLocked();
      }
      break;
    }
    case RPC_RESPONSE:
      handleRPCResponse(message);
      break;
    case EVENT_BROADCAST:
      handleEvent(message);
      break;
    default:
      FS_LOG("Unknown message type: 0x%llx", static_cast<unsigned long long>(type));
      break;
  }
}

std::optional<std::string> FinderSync::sendRPC(const std::string& method, const std::string& params) {
  return sendRPCRecordingLookup(method, params, {});
}

// Returns the request id once the message has been handed to the connection, or nullopt when there
// is no connection, registration or host to send to. An id does not mean that an answer will come:
// the relay may drop out first. lookup_paths is empty for calls other than lookups.
std::optional<std::string> FinderSync::sendRPCRecordingLookup(const std::string& method, const std::string& params,
                                                              std::vector<std::string> lookup_paths) {
  OSXPCConnectionRef connection;
  std::optional<std::string> host;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    connection = _xpcConnection;
    host = _hostId;
  }
  if (!connection || !_xpcConnected || !host) return std::nullopt;
  std::string request_id = fs_format("req-%u", _rpcSeq.fetch_add(1));
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, XPC_KEY_TYPE, RPC_REQUEST);
  os_xpc_dictionary_set_string(&message, XPC_KEY_HOST_ID, text_of(*host));
  os_xpc_dictionary_set_string(&message, XPC_KEY_REQUEST_ID, text_of(request_id));
  os_xpc_dictionary_set_string(&message, XPC_KEY_METHOD, text_of(method));
  if (!params.empty()) {
    os_xpc_dictionary_set_data(&message, XPC_KEY_PARAMS,
                               {params.size(), reinterpret_cast<const uint8_t*>(params.data())});
  }
  {
    // Recorded before the call goes: its answer may come at once.
    std::lock_guard<std::mutex> lock(_stateLock);
    auto now = std::chrono::steady_clock::now();
    _rpcMethods[request_id] = {method, now};
    if (!lookup_paths.empty()) _lookupRequests[request_id] = {std::move(lookup_paths), now};
  }
  os_xpc_connection_send_message(connection, message);
  return request_id;
}

void FinderSync::sendStatusMount() { sendRPC(FINDER_METHOD_STATUS_MOUNT, {}); }

// The pending entry is removed as soon as its answer arrives, so a second answer with the same id
// finds no method and is dropped, apart from a log line if it carries an error.
void FinderSync::handleRPCResponse(const OSXPCDictionary& message) {
  ConstArray<char> request_view;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_REQUEST_ID, &request_view)) return;
  std::string request_id = string_of(request_view);
  std::optional<std::string> method;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    auto found = _rpcMethods.find(request_id);
    if (found != _rpcMethods.end()) {
      method = found->second.method;
      _rpcMethods.erase(found);
    }
  }
  ConstArray<char> error;
  if (os_xpc_dictionary_get_string(message, XPC_KEY_ERROR, &error)) {
    // A failed lookup gives up its recorded paths here; on success they are still in place when
    // handleLookupResponse receives the id.
    if (method && *method == FINDER_METHOD_LOOKUP) {
      std::lock_guard<std::mutex> lock(_stateLock);
      _lookupRequests.erase(request_id);
    }
    FS_LOG("RPC %s failed: %s", method ? method->c_str() : "unknown", string_of(error).c_str());
    return;
  }
  if (!method) return;
  if (*method == FINDER_METHOD_LOOKUP) {
    handleLookupResponse(request_id, message);
  } else if (*method == FINDER_METHOD_STATUS_MOUNT) {
    ConstArray<uint8_t> result;
    if (os_xpc_dictionary_get_data(message, XPC_KEY_RESULT, &result) && result.size > 11) {
      parseMountStates(result.data, result.size);
    }
  }
}

void FinderSync::handleEvent(const OSXPCDictionary& message) {
  ConstArray<char> type_view;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_EVENT_TYPE, &type_view)) return;
  std::string type = string_of(type_view);
  // Every daemon's events reach every subscriber; another daemon's inode
  // numbers name other files.
  ConstArray<char> host_view;
  if (!os_xpc_dictionary_get_string(message, XPC_KEY_HOST_ID, &host_view)) return;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    if (!_hostId || *_hostId != string_of(host_view)) return;
  }
  if (type == FINDER_EVENT_CACHE_WATCH) {
    ConstArray<uint8_t> payload;
    if (os_xpc_dictionary_get_data(message, XPC_KEY_PAYLOAD, &payload)) {
      handleCacheWatchChange(payload.data, payload.size);
    }
  } else if (type == FINDER_EVENT_MOUNT_STATE) {
    FS_LOG("mount_state_change event received, refreshing drives");
    // The event serves only as a trigger: its payload is not read, and the full list is requested
    // again.
    sendStatusMount();
  }
}

// Each offset is counted from its own field. With 4 at byte 8 the table starts at byte 12; if slot
// 0 holds 4, its record starts at 16, with the path length at 40 and the path offset at 44, and a
// path offset of 4 puts the text at 48. A bad header leaves the earlier drives in place, while a
// bad record is skipped.
void FinderSync::parseMountStates(const uint8_t* bytes, size_t length) {
  // All sums are done in 64 bits, so adding several 32-bit values from the message cannot wrap
  // round and slip under the length.
  const uint64_t L = length;
  if (L < 12) return;
  const uint64_t offset = read_u32(bytes, 8);
  if (offset > L) {
    FS_LOG("status:mount: invalid header (offset=%u > len=%zu)", static_cast<uint32_t>(offset), length);
    return;
  }
  // An empty list of {0, 0} passes this test, and its count of 0 then goes on to clear _drives.
  if (offset + 8 > L) return;
  const uint32_t count = read_u32(bytes, 4);
  std::vector<DriveInfo> drives;
  for (uint64_t i = 0; i < count; ++i) {
    // The end of slot i, 8 + offset + 4 * i + 4. Later slots lie further on, so the loop can stop
    // here, which also bounds the work when the count is far too large.
    if (offset + 4 * i + 12 > L) break;
    const uint64_t r = read_u32(bytes, 8 + offset + 4 * i);
    const uint64_t s = 8 + offset + 4 * i + r;
    // The record's first 32 bytes, s to s + 32, must be inside before its fields are read. Only
    // this slot is given up, as the next one may point elsewhere.
    if (offset + 4 * i + r + 40 > L) continue;
    const uint64_t n = read_u32(bytes, s + 24);
    if (n == 0) continue;
    const uint64_t p = read_u32(bytes, s + 28);
    // The left side is s + 28 + p + n, the end of the path text.
    if (offset + 4 * i + r + p + n + 36 > L) continue;
    if (bytes[s + 4] != MOUNT_STATUS_MOUNTED) continue;
    const uint8_t* path = bytes + s + 28 + p;
    if (!finder_valid_utf8(path, n)) continue;
    DriveInfo drive;
    drive.driveNumber = read_u32(bytes, s + 8);
    drive.rootIno = read_u64(bytes, s + 16);
    drive.setMountPath(std::string(reinterpret_cast<const char*>(path), n));
    FS_LOG("Drive %u: ino=%llu path=%s", drive.driveNumber, static_cast<unsigned long long>(drive.rootIno),
           drive.mountPath.c_str());
    drives.push_back(std::move(drive));
  }
  std::vector<std::string> paths;
  // Copied before drives is moved into the member below, which leaves nothing here to read.
  for (const DriveInfo& drive : drives) paths.push_back(drive.mountPath);
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    _drives = std::move(drives);
  }
  if (_store) _store->store(paths);
  updateWatchedDirectories();
}

void FinderSync::claimLastKnownDirectories() {
  if (!_store) return;
  std::vector<std::string> paths = _store->load();
  if (paths.empty()) return;
  // A set: each directory once.
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& path : paths) {
    // The insert stores a copy, so the original can be moved afterwards. The first occurrence wins
    // and the order of the list is kept.
    if (seen.insert(path).second) unique.push_back(std::move(path));
  }
  _host->set_directory_paths(unique);
  FS_LOG("Claimed %lu last known directories", static_cast<unsigned long>(unique.size()));
}

void FinderSync::updateWatchedDirectories() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(_stateLock);
    // Copied under the lock, so the block on the main queue needs no lock and _stateLock is not
    // held while the host is called. An empty list is passed on too and clears the watched
    // directories.
    for (const DriveInfo& drive : _drives) paths.push_back(drive.mountPath);
  }
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_async(os_dispatch_get_main_queue(), [weak, paths = std::move(paths)] {
    auto self = weak.lock();
    if (!self) return;
    self->_host->set_directory_paths(paths);
    FS_LOG("Updated watched directories: %lu", static_cast<unsigned long>(paths.size()));
  });
}

bool FinderSync::driveForPath(const std::string& path, DriveInfo* drive) {
  std::lock_guard<std::mutex> lock(_stateLock);
  for (const DriveInfo& candidate : _drives) {
    // The form with the slash keeps a mount at /mnt/a from claiming /mnt/ab; the mount directory
    // itself needs the separate equality test. The first drive that matches wins, and drive may be
    // null when only the answer matters.
    if (path == candidate.mountPath || path.compare(0, candidate.mountPathSlash.size(), candidate.mountPathSlash) == 0) {
      if (drive) *drive = candidate;
      return true;
    }
  }
  return false;
}

// Only the length of the mount path is used, so the drive must be the one driveForPath found for
// this path. For a mount at /mnt/a, /mnt/a/x gives /x and /mnt/a gives a single slash.
std::string FinderSync::relativePathForPath(const std::string& path, const DriveInfo& drive) {
  std::string rel = path.size() > drive.mountPath.size() ? path.substr(drive.mountPath.size()) : std::string();
  if (rel.empty() || rel == "/") return "/";
  return rel;
}

std::vector<DriveInfo> FinderSync::drives() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _drives;
}

// _followedHost is read on _xpcQueue without a lock, so this must be called before init. Hosts are
// compared by their whole id, the form hostIdForSetting returns.
void FinderSync::followHost(std::string id) { _followedHost = std::move(id); }

// work becomes vemrafs-work and vemrafs-work is left alone. An empty setting stays empty, which
// handleXPCMessage takes as no preference.
std::string FinderSync::hostIdForSetting(const std::string& setting) {
  static constexpr const char* DAEMON_HOST_PREFIX = "vemrafs-";
  if (setting.empty() || setting.rfind(DAEMON_HOST_PREFIX, 0) == 0) return setting;
  return DAEMON_HOST_PREFIX + setting;
}

std::optional<std::string> FinderSync::hostId() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _hostId;
}

// Lookups are included, since each is recorded in _rpcMethods as well as in _lookupRequests.
size_t FinderSync::pendingCallCount() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _rpcMethods.size();
}

size_t FinderSync::pendingLookupCount() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _lookupRequests.size();
}

size_t FinderSync::cachedPathCount() {
  std::lock_guard<std::mutex> lock(_stateLock);
  return _paths.size();
}

std::vector<std::string> FinderSync::pathsOfInode(uint64_t ino) {
  std::lock_guard<std::mutex> lock(_stateLock);
  // find rather than the index operator, so that asking about an unknown inode adds no empty entry
  // to the map.
  auto found = _inodeToPaths.find(ino);
  if (found == _inodeToPaths.end()) return {};
  return std::vector<std::string>(found->second.begin(), found->second.end());
}
