// The seeding command: a directory imported with
// `vemrafs-test-server import` is what a client pulls from the drive once
// the server runs, and its file contents download by their blob ids.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "e2e/drive_client.h"
#include "e2e/test_server_harness.h"

namespace test_server_e2e {
namespace {

// Imports a small directory with the server binary run as a process of its own, then starts the
// server on the same root and reads the drive back: commits and tree through the drive client,
// file bytes over HTTP. The import has to end before the server starts, as the client is to see
// what it left in the root folder. A second test checks that bad arguments give a failing exit
// status.
constexpr const char kDrive[] = "team/drive";

struct Entry {
  std::string blob;  // blob id text
  bool executable = false;
};

// The text is built with the local allocator, so it is copied into a std::string before the
// allocator goes out of scope.
std::string blob_text(const BlobId& id) {
  Allocator allocator;
  return std::string(to_string_view(BlobId::to_string(&allocator, id)));
}

class DriveImportE2E : public TestServerE2E {};

TEST_F(DriveImportE2E, ImportedDirectoryIsTheDrivesFirstCommit) {
  const std::string src = scratch.file("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/tools").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/dir/sub").c_str(), 0755), 0);
  std::string big(9 * 1024 * 1024 + 3, '\0');  // two chunks
  // The term i / 8192 shifts the pattern by one for each 8 KiB block: byte 0 is 0 and byte 8192 is
  // 1, so two neighbouring blocks swapped would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 8192) & 0xFF);
  write_file(src + "/readme.txt", "hello");
  write_file(src + "/empty", "");
  write_file(src + "/tools/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src + "/tools/run.sh").c_str(), 0755), 0);
  write_file(src + "/dir/sub/data.bin", big);
  // The link's target exists, so following it would add a fifth file; the count of four below
  // shows the skip.
  ASSERT_EQ(::symlink("readme.txt", (src + "/link").c_str()), 0);

  ::mkdir(root().c_str(), 0755);
  std::string command = std::string(VEMRAFS_TEST_SERVER_BIN) + " import --root " + root() + " http://127.0.0.1:1/" +
                        kDrive + " " + src + " > " + scratch.file("import.log") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  start_server();

  DriveClient client;
  std::string token = basic_token("alice@example.com", kDrive);
  ASSERT_TRUE(client.open(url(std::string("/") + kDrive)));
  ASSERT_EQ(client.connect(token, Hash{}), 0);
  ObjectIdV1 head = client.next_head();
  std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare> commits;
  ASSERT_TRUE(client.pull_commits({}, head, &commits));
  ASSERT_EQ(commits.size(), 2u) << "the initial commit and the import";
  const auto* imported = static_cast<const ObjectCommit*>(commits.at(head).get());
  std::map<ObjectIdV1, OwnedObject, ObjectIdV1::Compare> objects;
  ASSERT_TRUE(client.pull_objects({imported->root}, {}, &objects));

  std::map<std::string, Entry> files;
  // A std::function rather than auto, because the lambda calls itself by name. An ASSERT in it
  // ends only the current call.
  std::function<void(const ObjectIdV1&, const std::string&)> walk = [&](const ObjectIdV1& id,
                                                                        const std::string& prefix) {
    ASSERT_TRUE(objects.count(id)) << prefix;
    const Object* object = objects.at(id).get();
    if (Object::type_of(object) == Object::TYPE_FILE_NODE) {
      files[prefix] = {blob_text(static_cast<const ObjectFile*>(object)->blob_id), Object::is_executable(object)};
      return;
    }
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries.get()) {
      // The root's empty prefix adds no slash: the paths grow as dir, dir/sub, dir/sub/data.bin.
      walk(entry.second, (prefix.empty() ? "" : prefix + "/") + std::string(to_string_view(entry.first.get())));
    }
  };
  walk(imported->root, "");
  ASSERT_EQ(files.size(), 4u) << "the link is skipped";
  EXPECT_EQ(files["readme.txt"].blob, main_blob_id("hello"));
  EXPECT_EQ(files["empty"].blob, blob_text(BLOB_NONE));
  EXPECT_TRUE(files["tools/run.sh"].executable);
  EXPECT_FALSE(files["readme.txt"].executable);
  // Checked before the loop below, where files[path] would insert an empty entry for a missing
  // path.
  ASSERT_EQ(files.count("dir/sub/data.bin"), 1u);

  // Contents download by their ids, whole blobs and chunks alike.
  std::string bearer = "Authorization: Bearer " + token;
  for (const auto& [path, content] : std::map<std::string, std::string>{{"readme.txt", "hello"}, {"dir/sub/data.bin", big}}) {
    SCOPED_TRACE(path);
    CurlResult blob = curl({"-L", "-H", bearer, url(std::string("/") + kDrive + "/blob/" + files[path].blob + ".data")});
    EXPECT_EQ(blob.http_code, 200);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of contents.
    EXPECT_TRUE(blob.body == content);
  }
  // The first chunk takes 8 MiB, which leaves 9437187 - 8388608 = 1048579 bytes; the chunk is
  // addressed by that length and the MD5 of its bytes.
  std::string second_chunk = big.substr(8 * 1024 * 1024);
  CurlResult chunk = curl({"-L", "-H", bearer,
                           url(std::string("/") + kDrive + "/chunk/" + std::to_string(second_chunk.size()) + "-" +
                               md5_hex(second_chunk) + ".data")});
  EXPECT_EQ(chunk.http_code, 200);
  EXPECT_TRUE(chunk.body == second_chunk);
}

TEST_F(DriveImportE2E, ImportRefusesWhatItCannotRead) {
  ::mkdir(root().c_str(), 0755);
  struct Case {
    const char* name;
    std::string args;
  };
  // Each case has one thing wrong and the rest usable: the last two name a source folder that
  // exists, so the refusal is for the missing --root or the scheme.
  const Case cases[] = {
      {"missing source", "--root " + root() + " team/drive " + scratch.file("nothing-here")},
      {"no root", std::string("team/drive ") + scratch.path()},
      {"other scheme", "--root " + root() + " ftp://host/team/drive " + scratch.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = std::string(VEMRAFS_TEST_SERVER_BIN) + " import " + c.args + " > /dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
  }
}

}  // namespace
}  // namespace test_server_e2e
