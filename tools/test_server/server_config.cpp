/*
 * Turns the JSON configuration text into a ServerConfig and keeps the signing secret on disk. The
 * parsing helpers share one convention: false means failure with the reason in *error, while an
 * absent optional member is a success that leaves its default alone. Parsing fills a local
 * configuration and moves it out at the end, so a failed parse leaves the caller's *out as it was.
 * The secret takes a separate path: an existing file is read and checked, otherwise fresh bytes
 * are written as hex and returned raw.
 */
#include "server_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "signing.h"

namespace test_server {
namespace {

constexpr size_t kSecretBytes = 32;
constexpr const char kSecretFile[] = "/secret";

// Appends to *out and does not clear it, so a caller whose list holds defaults must empty it
// first. When an item is not a string, the items before it stay in *out.
bool read_string_list(const nlohmann::json& value, const char* what, std::vector<std::string>* out,
                      std::string* error) {
  if (!value.is_array()) {
    *error = std::string(what) + " must be an array of strings";
    return false;
  }
  for (const auto& item : value) {
    if (!item.is_string()) {
      *error = std::string(what) + " must be an array of strings";
      return false;
    }
    out->push_back(item.get<std::string>());
  }
  return true;
}

bool read_string_member(const nlohmann::json& object, const char* name, std::string* out,
                        std::string* error) {
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_string()) {
    *error = std::string("\"") + name + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// Integers above the int64_t range fail as well: 9223372036854775808 turns negative in the
// conversion and is caught by the <= 0 test. A value written as 900.0 is refused, because the JSON
// library reads it as floating point.
bool read_positive_member(const nlohmann::json& object, const char* name, int64_t* out,
                          std::string* error) {
  auto it = object.find(name);
  if (it == object.end()) return true;
  if (!it->is_number_integer() || it->get<int64_t>() <= 0) {
    *error = std::string("\"") + name + "\" must be a positive integer";
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

bool parse_user(const nlohmann::json& value, UserEntry* user, std::string* error) {
  if (!value.is_object()) {
    *error = "each user must be an object";
    return false;
  }
  if (!read_string_member(value, "user", &user->user, error) ||
      !read_string_member(value, "password", &user->password, error) ||
      !read_string_member(value, "access_token", &user->access_token, error)) {
    return false;
  }
  if (user->user.empty()) {
    *error = "each user needs a non-empty \"user\"";
    return false;
  }
  if (auto drives = value.find("drives"); drives != value.end()) {
    // The flag tells an absent list from an empty one: "drives": [] sets it and leaves the list
    // empty.
    user->restricts_drives = true;
    std::vector<std::string> raw;
    if (!read_string_list(*drives, "\"drives\"", &raw, error)) return false;
    // Stored without outer slashes, so a path compared with these must go through
    // normalize_drive_path too. The "paths" below are kept as written.
    for (const auto& drive : raw) user->drives.push_back(normalize_drive_path(drive));
  }
  if (auto paths = value.find("paths"); paths != value.end()) {
    user->has_paths = true;
    if (!read_string_list(*paths, "\"paths\"", &user->paths, error)) return false;
  }
  return true;
}

}  // namespace

// The parser accepts repeated user names, and the first entry wins. The pointer refers into users,
// so it is valid only while that vector is unchanged.
const UserEntry* ServerConfig::find_user(const std::string& user) const {
  for (const auto& entry : users) {
    if (entry.user == user) return &entry;
  }
  return nullptr;
}

const UserEntry* ServerConfig::find_access_token(const std::string& token) const {
  // An empty access_token in an entry means the user has none, so an empty argument must match
  // nobody.
  if (token.empty()) return nullptr;
  for (const auto& entry : users) {
    if (!entry.access_token.empty() && entry.access_token == token) return &entry;
  }
  return nullptr;
}

bool parse_server_config(const std::string& text, ServerConfig* out, std::string* error) {
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value, which
  // the next test catches.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    *error = "the configuration is not a JSON object";
    return false;
  }
  ServerConfig config;
  if (auto users = root.find("users"); users != root.end()) {
    if (!users->is_array()) {
      *error = "\"users\" must be an array";
      return false;
    }
    for (const auto& value : *users) {
      UserEntry user;
      if (!parse_user(value, &user, error)) return false;
      config.users.push_back(std::move(user));
    }
  }
  if (auto schemes = root.find("auth_schemes"); schemes != root.end()) {
    // The defaults must go before the list is read, since reading appends: ["basic"] would
    // otherwise give basic, vemra-auth, basic. An empty array leaves no scheme at all.
    config.auth_schemes.clear();
    if (!read_string_list(*schemes, "\"auth_schemes\"", &config.auth_schemes, error)) return false;
    for (const auto& scheme : config.auth_schemes) {
      if (scheme != "basic" && scheme != "vemra-auth") {
        *error = "unknown scheme \"" + scheme + "\" in \"auth_schemes\"";
        return false;
      }
    }
  }
  if (!read_positive_member(root, "token_ttl_s", &config.token_ttl_s, error) ||
      !read_positive_member(root, "signed_url_ttl_s", &config.signed_url_ttl_s, error)) {
    return false;
  }
  *out = std::move(config);
  return true;
}

bool load_server_config(const std::string& path, ServerConfig* out, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  if (!parse_server_config(text.str(), out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool load_or_create_secret(const std::string& root, std::string* secret, std::string* error) {
  std::string path = root + kSecretFile;
  std::ifstream existing(path);
  if (existing) {
    std::string hex;
    // Extraction stops at whitespace, so the newline written after the digits does not count
    // towards the 64 expected characters.
    existing >> hex;
    std::string bytes;
    if (hex.size() != kSecretBytes * 2 || !hex_decode(hex, &bytes)) {
      *error = path + " does not hold " + std::to_string(kSecretBytes * 2) + " hex digits";
      return false;
    }
    *secret = bytes;
    return true;
  }

  uint8_t bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    *error = "no random bytes for the secret";
    return false;
  }
  std::string text = hex_lower(bytes, sizeof bytes) + "\n";
  // Exclusive creation: two servers starting on one root must not replace
  // each other's secret.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return load_or_create_secret(root, secret, error);
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // A short write counts as a failure, as the file would then hold fewer digits than the reader
  // demands.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    *error = "cannot write " + path;
    return false;
  }
  // The secret is handed out only after the sync succeeded, so nothing gets signed with a key that
  // a crash could still lose.
  secret->assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return true;
}

// Only the ends are trimmed: slashes inside the path stay, and "/" becomes the empty string.
std::string normalize_drive_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace test_server
