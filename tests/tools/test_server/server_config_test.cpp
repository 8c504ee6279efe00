/*
 * Checks that server settings are read from JSON text and that the server's secret persists in a
 * directory. The configuration test follows users from the text to the two lookups, by access
 * token and by name, then tries an empty object for the defaults and a list of texts that must be
 * refused. The secret test loads twice from one scratch directory, so its calls depend on the file
 * left by the ones before.
 */
#include "server_config.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace test_server {
namespace {

TEST(ServerConfig, ReadsUsersAndSettings) {
  ServerConfig config;
  std::string error;
  ASSERT_TRUE(parse_server_config(R"({
      "users": [{"user": "alice@example.com", "access_token": "at", "drives": ["/team/drive/"]},
                {"user": "bob@example.com", "password": "pw", "paths": ["shared"]}],
      "auth_schemes": ["vemra-auth"], "token_ttl_s": 60, "signed_url_ttl_s": 30})",
                                  &config, &error))
      << error;
  ASSERT_EQ(config.users.size(), 2u);
  const UserEntry* alice = config.find_access_token("at");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->user, "alice@example.com");
  EXPECT_TRUE(alice->restricts_drives);
  // The slashes around "/team/drive/" are trimmed, so drives are compared in one spelling.
  EXPECT_EQ(alice->drives, std::vector<std::string>{"team/drive"});
  const UserEntry* bob = config.find_user("bob@example.com");
  ASSERT_NE(bob, nullptr);
  // Bob's entry has no "drives" member, which means no restriction, not an empty list of allowed
  // drives.
  EXPECT_FALSE(bob->restricts_drives);
  EXPECT_TRUE(bob->has_paths);
  EXPECT_EQ(config.find_access_token(""), nullptr) << "users without a token are not matched by an empty one";
  EXPECT_EQ(config.auth_schemes, std::vector<std::string>{"vemra-auth"});
  EXPECT_EQ(config.token_ttl_s, 60);
  EXPECT_EQ(config.signed_url_ttl_s, 30);

  ServerConfig defaults;
  ASSERT_TRUE(parse_server_config("{}", &defaults, &error));
  EXPECT_TRUE(defaults.users.empty());
  EXPECT_EQ(defaults.auth_schemes, (std::vector<std::string>{"basic", "vemra-auth"}));

  const char* refused[] = {
      "[]", "not json", R"({"users": {}})", R"({"users": [{"password": "pw"}]})",
      R"({"users": [{"user": "a@b.c", "drives": "team"}]})", R"({"auth_schemes": ["kerberos"]})",
      R"({"token_ttl_s": 0})", R"({"signed_url_ttl_s": "900"})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_server_config(text, &config, &error)) << text;
  }
}

TEST(ServerSecret, IsCreatedOnceAndKeptAcrossLoads) {
  ScratchDirectory scratch;
  std::string first;
  std::string second;
  std::string error;
  ASSERT_TRUE(load_or_create_secret(scratch.path(), &first, &error)) << error;
  ASSERT_TRUE(load_or_create_secret(scratch.path(), &second, &error)) << error;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first, second);
  struct stat st;
  ASSERT_EQ(stat(scratch.file("secret").c_str(), &st), 0);
  // Only the owner may read or write the secret; the mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // next load.
  std::ofstream(scratch.file("secret")) << "not hex\n";
  // An unreadable secret is an error and is not replaced by a new one.
  EXPECT_FALSE(load_or_create_secret(scratch.path(), &second, &error));
}

}  // namespace
}  // namespace test_server
