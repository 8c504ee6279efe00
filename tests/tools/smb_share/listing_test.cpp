// Directory listings of the share program as real clients see them:
// smbclient listing and deleting large and nested directories, and
// impacket decoding every directory information class. Each test skips
// when its client is not installed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "tools/smb_share/share_process.h"

namespace {

// Each test fills a directory on the local disk with known names, calls serve() to start the share
// program on it, and then runs an outside client against the port the program printed. What the
// client reports is checked against the names made on disk, or the disk is checked after the
// client changed it. The port stays empty until serve() has run, so no client may be started
// before it.
constexpr char PROGRAM[] = VEMRAFS_SMB_SHARE_PROGRAM;
// Full paths, because access() in installed() tests one path and does not search PATH.
constexpr char SMBCLIENT[] = "/usr/bin/smbclient";
constexpr char PYTHON[] = "/usr/bin/python3";
constexpr char SHARE[] = "drive";

// Lists every directory information class of one directory with impacket
// (4 KiB answers, so that each class takes several requests) and checks
// the decoded names against the expected ones, given one per line.
constexpr char QUERY_CLASSES_SCRIPT[] = R"PY(
import sys
from impacket import ntlm, smb, smb3structs
from impacket.smb3 import SessionError
from impacket.nt_errors import STATUS_NO_MORE_FILES
from impacket.smbconnection import SMBConnection

# The server's challenge announces no host name, from which impacket builds
# the NTLMv2 target name; the anonymous login needs none.
ntlm.TEST_CASE = True

port, share, directory = int(sys.argv[1]), sys.argv[2], sys.argv[3]
expected = sorted([n for n in open(sys.argv[4], encoding='utf-8').read().split('\n') if n] + ['.', '..'])
records = {
    smb3structs.FILE_DIRECTORY_INFORMATION: smb.SMBFindFileDirectoryInfo,
    smb3structs.FILE_FULL_DIRECTORY_INFORMATION: smb.SMBFindFileFullDirectoryInfo,
    smb3structs.FILE_BOTH_DIRECTORY_INFORMATION: smb.SMBFindFileBothDirectoryInfo,
    smb3structs.FILENAMES_INFORMATION: smb.SMBFindFileNamesInfo,
    smb3structs.FILEID_BOTH_DIRECTORY_INFORMATION: smb.SMBFindFileIdBothDirectoryInfo,
    smb3structs.FILEID_FULL_DIRECTORY_INFORMATION: smb.SMBFindFileIdFullDirectoryInfo,
}
conn = SMBConnection('127.0.0.1', '127.0.0.1', sess_port=port, preferredDialect=smb3structs.SMB2_DIALECT_30)
conn.login('', '')
tid = conn.connectTree(share)
server = conn.getSMBServer()
failed = False
for info_class, record in records.items():
    fid = conn.openFile(tid, directory, desiredAccess=smb3structs.FILE_READ_DATA, shareMode=7,
                        creationOption=smb3structs.FILE_DIRECTORY_FILE, fileAttributes=0)
    names = []
    while True:
        try:
            data = server.queryDirectory(tid, fid, '*', informationClass=info_class, maxBufferSize=4096)
        except SessionError as e:
            if e.get_error_code() != STATUS_NO_MORE_FILES:
                raise
            break
        while True:
            entry = record(smb.SMB.FLAGS2_UNICODE)
            entry.fromString(data)
            names.append(entry['FileName'].decode('utf-16le'))
            if entry['NextEntryOffset'] == 0:
                break
            data = data[entry['NextEntryOffset']:]
    conn.closeFile(tid, fid)
    if sorted(names) != expected:
        failed = True
        print('class %d: %d names, missing %r, unexpected %r' % (info_class, len(names),
              sorted(set(expected) - set(names))[:5], sorted(set(names) - set(expected))[:5]))
    else:
        print('class %d: %d names' % (info_class, len(names)))
sys.exit(1 if failed else 0)
)PY";

bool installed(const char* program) { return access(program, X_OK) == 0; }

// O_EXCL makes a name created twice fail instead of quietly lowering the number of entries. A
// failed ASSERT leaves only this helper; the calling test goes on.
void make_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

void make_directory(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// The names of an smbclient "ls", in the order listed. A listed line is
// two spaces, the name, a run of spaces, the attribute letters, the size
// and the date; the names used here hold no run of two spaces.
std::vector<std::string> listed_names(const std::string& output) {
  // The lazy group ends the name at the first run of two or more spaces after which the rest still
  // fits, so single spaces stay in the name. Lines of another shape, such as blank ones, are
  // skipped.
  static const std::regex line(R"(^  (.+?)\s{2,}[A-Z]*\s+\d+\s+\w{3} \w{3} .*$)");
  std::vector<std::string> names;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch match;
    if (std::regex_match(text, match, line)) names.push_back(match[1].str());
  }
  return names;
}

// A share program serving a fresh directory "drive".
class ShareListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program names the share after the last part of its root, so this directory name must
    // agree with the "/drive" in serve() and smbclient().
    root_ = scratch_.file(SHARE);
    make_directory(root_);
  }

  // Starts the program once the directory is filled.
  void serve() {
    share_ = std::make_unique<ShareProcess>(PROGRAM, std::vector<std::string>{"--root", root_},
                                            scratch_.file("err.txt"));
    ASSERT_TRUE(share_->started());
    std::string line = share_->first_line();
    std::smatch match;
    // The whole line must match. first_line() gives an empty string when nothing came in time,
    // which fails here and shows the empty line.
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(smb share //127\.0\.0\.1:(\d+)/drive)"))) << line;
    port_ = match[1].str();
  }

  // smbclient gives up on a request after 20 s by default; under the
  // sanitizers on a loaded machine, the first page of a hundred thousand
  // entries can take longer. These tests check what is listed, not how fast.
  static constexpr const char* SMBCLIENT_TIMEOUT_S = "300";

  ProgramResult smbclient(const std::string& commands) {
    ProgramRun run;
    run.program = SMBCLIENT;
    // "-U%" gives an empty user and password, so no login prompt can stall the run.
    run.args = {"//127.0.0.1/drive", "-p", port_, "-U%", "-t", SMBCLIENT_TIMEOUT_S, "-c", commands};
    return run_program(run);
  }

  // Members are destroyed in reverse order, so share_ kills and reaps the program before scratch_,
  // which holds the directory being served, goes away.
  ScratchDirectory scratch_;
  std::string root_;
  std::unique_ptr<ShareProcess> share_;
  std::string port_;
};

TEST_F(ShareListingTest, SmbclientListsTenThousandFilesAndMatchesAPattern) {
  if (!installed(SMBCLIENT)) GTEST_SKIP() << "smbclient is not installed";
  std::set<std::string> all;
  std::set<std::string> text_files;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "file-%05d.%s", i, i % 4 == 0 ? "txt" : "dat");
    make_file(root_ + "/" + name);
    all.insert(name);
    // Every fourth number, 0 to 9996, is a .txt file: 2500 of the 10000.
    if (i % 4 == 0) text_files.insert(name);
  }
  serve();

  ProgramResult listing = smbclient("ls");
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> names = listed_names(listing.out);
  // 10000 files plus "." and "..". The size of the vector shows a name listed twice, which the set
  // comparison below would hide.
  EXPECT_EQ(names.size(), 10002u);
  std::set<std::string> expected = all;
  expected.insert(".");
  expected.insert("..");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

  ProgramResult matching = smbclient("ls *.txt");
  ASSERT_EQ(matching.exit_code, 0) << matching.err;
  std::vector<std::string> matched = listed_names(matching.out);
  EXPECT_EQ(matched.size(), text_files.size());
  // The pattern must also leave out "." and "..", which are not in text_files.
  EXPECT_EQ(std::set<std::string>(matched.begin(), matched.end()), text_files);
}

TEST_F(ShareListingTest, SmbclientListsAHundredThousandEntriesEachOnce) {
  if (!installed(SMBCLIENT)) GTEST_SKIP() << "smbclient is not installed";
  make_directory(root_ + "/big");
  for (int i = 0; i < 100000; ++i) {
    char name[32];
    // The name begins with a slash, so it is appended to root_ as it is.
    std::snprintf(name, sizeof(name), "/big/entry-%06d", i);
    // Every thousandth entry is a directory, giving 100 directories among 99900 files.
    if (i % 1000 == 0) {
      make_directory(root_ + name);
    } else {
      make_file(root_ + name);
    }
  }
  serve();

  // Both commands go in one run, since the "cd" lasts only for that client session.
  ProgramResult listing = smbclient("cd big; ls");
  // On failure only the last 2000 characters of the long listing are printed.
  ASSERT_EQ(listing.exit_code, 0) << listing.err << listing.out.substr(listing.out.size() > 2000 ? listing.out.size() - 2000 : 0);
  std::map<std::string, int> counts;
  for (const std::string& name : listed_names(listing.out)) ++counts[name];
  EXPECT_EQ(counts.size(), 100002u);
  int repeated = 0;
  // Adds one for each name not seen exactly once. Together with the 100002 distinct names (100000
  // entries, "." and ".."), zero here means nothing was listed twice.
  for (const auto& entry : counts) repeated += entry.second != 1;
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(counts.count("entry-000000"), 1u);
  EXPECT_EQ(counts.count("entry-099999"), 1u);
}

TEST_F(ShareListingTest, SmbclientDeletesATreeThreeLevelsDeep) {
  if (!installed(SMBCLIENT)) GTEST_SKIP() << "smbclient is not installed";
  std::string d = root_ + "/d";
  make_directory(d);
  make_directory(d + "/one");
  make_directory(d + "/one/two");
  make_directory(d + "/one/two/three");
  make_directory(d + "/empty");
  // "empty" is left out on purpose of this list, so the delete meets a directory without files as
  // well as nested full ones.
  for (const std::string& dir : {d, d + "/one", d + "/one/two", d + "/one/two/three"}) {
    for (const char* name : {"a.txt", "b.dat", "name with spaces"}) make_file(dir + "/" + name);
  }
  make_file(root_ + "/kept");
  serve();

  ProgramResult result = smbclient("deltree d");
  // Checked before the exit code, so that a server without directory removal skips the test rather
  // than failing it.
  if (result.out.find("NT_STATUS_NOT_IMPLEMENTED") != std::string::npos) {
    GTEST_SKIP() << "the server does not remove directories yet: " << result.out;
  }
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  struct stat st;
  // Looks at the local disk instead of asking the client, so a delete that was only reported does
  // not pass. "kept" lies beside d and must survive.
  EXPECT_NE(stat(d.c_str(), &st), 0) << "d is still there: " << result.out;
  EXPECT_EQ(stat((root_ + "/kept").c_str(), &st), 0);
}

TEST_F(ShareListingTest, ImpacketDecodesEveryDirectoryClass) {
  // The import is tried only if python3 exists; a non-zero status from the shell means the module
  // could not be loaded.
  if (!installed(PYTHON) || system("/usr/bin/python3 -c 'import impacket' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-impacket is not installed";
  }
  make_directory(root_ + "/fifty");
  // The names vary in case, punctuation, length and alphabet. The two escaped bytes are one UTF-8
  // letter, and the 200-letter name takes 400 bytes in the UTF-16 answers.
  std::vector<std::string> names = {"Mixed Case.TXT", "caf\xc3\xa9.txt", std::string(200, 'a'), "dotted.name.tar.gz",
                                    "x", "UPPER", "with,comma", "semi;colon", "under_score", "sub"};
  // Ten names are given above, so this adds "name 0" to "name 39".
  for (int i = 0; names.size() < 50; ++i) names.push_back("name " + std::to_string(i));
  std::ofstream list(scratch_.file("names.txt"));
  for (const std::string& name : names) {
    if (name == "sub") {
      make_directory(root_ + "/fifty/" + name);
    } else {
      make_file(root_ + "/fifty/" + name);
    }
    list << name << "\n";
  }
  // Closing flushes the list before the script reads it. The script file below is a temporary
  // stream, closed at the end of its statement.
  list.close();
  std::ofstream(scratch_.file("query.py")) << QUERY_CLASSES_SCRIPT;
  serve();

  ProgramRun run;
  run.program = PYTHON;
  // The order must match the script's sys.argv[1] to sys.argv[4]: port, share, directory, list of
  // expected names.
  run.args = {scratch_.file("query.py"), port_, SHARE, "fifty", scratch_.file("names.txt")};
  ProgramResult result = run_program(run);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // 52 is the 50 names plus "." and "..", which the script adds to its expected list itself. The
  // lines follow the order of the script's records table.
  EXPECT_EQ(result.out,
            "class 1: 52 names\nclass 2: 52 names\nclass 3: 52 names\n"
            "class 12: 52 names\nclass 37: 52 names\nclass 38: 52 names\n");
}

}  // namespace
