// The test server's configuration file and its signing secret.
//
// The configuration is a JSON object (every member optional):
//   "users": [ { "user": "alice@example.com",     // mailbox text
//                "password": "...",               // required on /auth-basic
//                                                 //   as HTTP Basic credentials
//                "access_token": "...",           // presented to the drive-token
//                                                 //   endpoint of "vemra-auth"
//                "drives": ["team/drive", ...],   // drives the user may open;
//                                                 //   absent: every drive
//                "paths": ["shared/sub", ...] } ],// sub-drive paths put in the
//                                                 //   user's "vemra-auth" tokens
//   "auth_schemes": ["basic", "vemra-auth"],      // offered, in this order
//   "token_ttl_s": 3600,                          // life of a drive token
//   "signed_url_ttl_s": 900                       // life of a signed URL
// Without "users" the "basic" scheme admits any user (an open local server
// for demos); "vemra-auth" then admits nobody, having no access tokens.
//
// The secret lives in the file "secret" of the root directory (64 hex
// digits), made from the system's random source on first start, so that
// tokens and signed URLs stay valid across restarts.
//
// Thread safety: plain values; loaded once before the server starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_server {

struct UserEntry {
  std::string user;
  std::string password;      // empty: none required
  std::string access_token;  // empty: no "vemra-auth" access
  bool restricts_drives = false;
  std::vector<std::string> drives;  // normalised drive paths
  bool has_paths = false;
  std::vector<std::string> paths;
};

struct ServerConfig {
  std::vector<UserEntry> users;
  std::vector<std::string> auth_schemes{"basic", "vemra-auth"};
  int64_t token_ttl_s = 3600;
  // Longer than the client's 4-minute redirect cache, so a cached storage
  // URL is still valid when the client reuses it.
  int64_t signed_url_ttl_s = 900;

  // The entry of that user, or null.
  const UserEntry* find_user(const std::string& user) const;
  // The entry whose access token equals token, or null.
  const UserEntry* find_access_token(const std::string& token) const;
};

// Parses a configuration text. False with the reason in *error when it is
// not valid JSON or a member has the wrong type.
bool parse_server_config(const std::string& text, ServerConfig* out, std::string* error);
// Reads and parses the file at path.
bool load_server_config(const std::string& path, ServerConfig* out, std::string* error);

// Reads root/secret, or creates it with fresh random bytes when it does not
// exist. *secret receives the raw bytes (32). False with *error on failure.
bool load_or_create_secret(const std::string& root, std::string* secret, std::string* error);

// A drive path without leading and trailing slashes ("/team/drive/" and
// "team/drive" name the same drive).
std::string normalize_drive_path(std::string_view path);

}  // namespace test_server
