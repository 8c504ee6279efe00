// The loopback test server as the authentication tests use it: on the
// manual clock, with two users.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "auth_test_util.h"
#include "test_server.h"

namespace auth_test {

// Starts the server under temp with these schemes and the users alice
// (access_token, team/drive only) and bob (no password). Null with the
// reason in *error when it cannot start.
inline std::unique_ptr<test_server::TestServer> start_auth_server(db_test::TempDir& temp, const nlohmann::json& schemes,
                                                                  const std::string& alice,
                                                                  const std::string& access_token,
                                                                  std::string* error) {
  nlohmann::json config = {
      {"users",
       {{{"user", alice}, {"access_token", access_token}, {"drives", {"team/drive"}}},
        {{"user", "bob@example.com"}}}},
      {"auth_schemes", schemes}};
  std::string path = temp.sub("server.json");
  std::ofstream(path) << config.dump();
  test_server::TestServerOptions options;
  options.root = temp.sub("server-root");
  options.config_path = path;
  options.now_ms = [] { return clock_ms; };
  auto server = std::make_unique<test_server::TestServer>(options);
  if (!server->start(error)) return nullptr;
  return server;
}

}  // namespace auth_test
