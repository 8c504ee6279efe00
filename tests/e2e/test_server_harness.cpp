/*
 * Runs the server and curl as child processes and learns what they did from the files their output
 * goes to. Starting the server means polling its log for the address line, which becomes the
 * origin that the request helpers build their URLs on, so a server must be up before they are
 * called. Each helper runs curl to its end and checks the status before returning. The scratch
 * files have fixed names and are overwritten by the next run, so the calls must follow one another
 * and never overlap.
 */
#include "e2e/test_server_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

extern char** environ;

namespace test_server_e2e {
namespace {

constexpr int kStopTimeoutMs = 5000;
// Waits add up only these sleeps, so the real time spent can be somewhat longer than the limit.
constexpr int kPollMs = 10;

// A file that does not exist reads as empty, which callers rely on while polling a log or after a
// curl run that wrote no body.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string hex(const unsigned char* data, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC matters on a restart with the same log path: a leftover "listening on" line would make
  // start() return the old address.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call; the cast only
  // satisfies the argv type.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The pid must be a child that has not been waited for yet. The exit status is not examined: true
// says the wait ended in time, not that the process succeeded.
bool stop_process(pid_t pid, int stop_timeout_ms) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += kPollMs) {
    if (waited >= stop_timeout_ms) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child so that no
      // zombie is left.
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  return true;
}

// Call this only while no process is running, since pid_ is overwritten without stopping an
// earlier one.
bool TestServerProcess::start(const std::string& root, const std::vector<std::string>& args,
                              const std::string& log_path, std::string* error) {
  // Port 0 lets the system pick a free port, so the address is known only from the line the server
  // prints.
  std::vector<std::string> argv = {VEMRAFS_TEST_SERVER_BIN, "--root", root, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn_process(argv, log_path, log_path + ".err");
  if (pid_ < 0) {
    *error = "cannot start " + argv[0];
    return false;
  }
  constexpr std::string_view kReady = "listening on ";
  for (int waited = 0; waited < kStartTimeoutMs; waited += kPollMs) {
    std::string output = read_file(log_path);
    size_t at = output.find(kReady);
    // The line counts only once its newline is there. A read in the middle of a write could
    // otherwise turn port 45123 into 451.
    size_t end = at == std::string::npos ? at : output.find('\n', at);
    if (end != std::string::npos) {
      origin_ = output.substr(at + kReady.size(), end - at - kReady.size());
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so it is forgotten here; stop() would
      // otherwise signal a stranger.
      pid_ = -1;
      *error = "the server exited: " + read_file(log_path + ".err") + output;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  *error = "the server did not print its address";
  stop();
  return false;
}

void TestServerProcess::stop() {
  if (pid_ < 0) return;
  if (!stop_process(pid_, kStopTimeoutMs)) ADD_FAILURE() << "the server did not stop on SIGTERM";
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  pid_ = -1;
}

// Scans the heads of all responses and lets later matches overwrite earlier ones, so after
// redirects the value from the last response that has the header wins.
std::string CurlResult::header(const std::string& name) const {
  std::string value;
  std::istringstream lines(headers);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    // Lines without a colon, such as status lines, give npos and drop out here too.
    if (colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
    if (!same) continue;
    // getline removes only the newline: "Location: /x" arrives as " /x" plus a carriage return,
    // and the trimming below leaves "/x".
    value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
  }
  return value;
}

CurlResult run_curl(const std::string& scratch_dir, const std::vector<std::string>& args,
                    const std::string& write_out) {
  std::string body_path = scratch_dir + "/curl-body";
  std::string head_path = scratch_dir + "/curl-head";
  std::string out_path = scratch_dir + "/curl-out";
  std::vector<std::string> argv = {"curl",   "-s",      "-o",     body_path,
                                   "-D",     head_path, "--max-time", kCurlMaxTimeSeconds,
                                   "-w",     "%{http_code}\n" + write_out};
  // The caller's arguments come last so that they can override the defaults, as a shorter
  // --max-time does.
  argv.insert(argv.end(), args.begin(), args.end());
  ::unlink(body_path.c_str());
  ::unlink(head_path.c_str());
  // The previous body and head files are gone by now, so a run that receives nothing cannot pass
  // off an earlier answer as its own.
  CurlResult result;
  pid_t pid = spawn_process(argv, out_path, scratch_dir + "/curl-err");
  if (pid < 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string out = read_file(out_path);
  size_t newline = out.find('\n');
  // The first line is the status and the rest is the caller's write-out: "200", a newline and "3"
  // give http_code 200 and info "3".
  result.http_code = std::atoi(out.substr(0, newline).c_str());
  if (newline != std::string::npos) result.info = out.substr(newline + 1);
  result.body = read_file(body_path);
  result.headers = read_file(head_path);
  return result;
}

nlohmann::json jwt_claims(const std::string& token) {
  size_t dot1 = token.find('.');
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return nlohmann::json::value_t::discarded;
  std::string text = token.substr(dot1 + 1, dot2 - dot1 - 1);
  // Turns the URL-safe base64 alphabet into the standard one, which EVP_DecodeBlock expects along
  // with a length that is a multiple of 4.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string bytes(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return nlohmann::json::value_t::discarded;
  // The count includes a zero byte for each padding sign: 6 characters are padded to 8 and decode
  // to 6 bytes, of which 4 are data. JSON text does not end in a zero byte, so trimming them loses
  // nothing.
  bytes.resize(static_cast<size_t>(n));
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();  // padding bytes
  return nlohmann::json::parse(bytes, nullptr, false);
}

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  return hex(digest, n);
}

std::string main_blob_id(const std::string& content) {
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_n = 0;
  EVP_Digest(content.data(), content.size(), md5, &md5_n, EVP_md5(), nullptr);
  unsigned char sha[EVP_MAX_MD_SIZE];
  unsigned int sha_n = 0;
  // Hashes the 16 raw MD5 bytes, not their hex text. "first blob" has 10 bytes, so its id is
  // "main-10-" and 64 hex digits.
  EVP_Digest(md5, md5_n, sha, &sha_n, EVP_sha256(), nullptr);
  return "main-" + std::to_string(content.size()) + "-" + hex(sha, sha_n);
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so a curl started next reads the
  // whole file.
  std::ofstream(path, std::ios::binary) << bytes;
}

const char* const TestServerE2E::kDefaultConfig = R"({
  "users": [
    {"user": "alice@example.com", "access_token": "access-alice", "drives": ["team/drive"]},
    {"user": "bob@example.com", "password": "secret-bob", "access_token": "access-bob",
     "paths": ["shared/sub"]}
  ]
})";

void TestServerE2E::start_server(const std::string& config, const std::vector<std::string>& args) {
  ::mkdir(root().c_str(), 0755);
  if (!config.empty()) write_file(root() + "/config.json", config);
  args_ = args;
  std::string error;
  // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
  // fatal failure itself.
  ASSERT_TRUE(server.start(root(), args, scratch.file("server.log"), &error)) << error;
}

// Keeps the root directory and arguments but may get another port, so URLs built before the
// restart must be built again.
void TestServerE2E::restart_server() {
  server.stop();
  std::string error;
  ASSERT_TRUE(server.start(root(), args_, scratch.file("server.log"), &error)) << error;
}

std::string TestServerE2E::basic_token(const std::string& user, const std::string& drive) {
  nlohmann::json body = {{"drive_uri", url("/" + drive)}, {"user", user}};
  CurlResult r = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", body.dump(), url("/auth-basic")});
  // ASSERT needs a void function, so a refusal is recorded here and the caller receives an empty
  // token.
  EXPECT_EQ(r.http_code, 200) << r.body;
  nlohmann::json answer = r.json();
  if (!answer.is_object() || !answer.contains("token")) return {};
  return answer["token"].get<std::string>();
}

void TestServerE2E::add_faults(const nlohmann::json& rules) {
  CurlResult r = curl({"-X", "POST", "-d", rules.dump(), url("/_control/faults")});
  ASSERT_EQ(r.http_code, 200) << r.body;
}

std::string TestServerE2E::seed_blob(const std::string& drive, const std::string& content) {
  std::string id = main_blob_id(content);
  write_file(scratch.file("seed.bin"), content);
  CurlResult r = curl({"-T", scratch.file("seed.bin"), url("/_control/blob/" + drive + "/" + id)});
  EXPECT_EQ(r.http_code, 201) << r.body;
  return id;
}

std::string TestServerE2E::upload_chunk(const std::string& token, const std::string& drive,
                                        const std::string& content) {
  // The name carries size and MD5, so 10 bytes of content give "10-" and 32 hex digits.
  std::string name = std::to_string(content.size()) + "-" + md5_hex(content);
  CurlResult presign =
      curl({"-X", "POST", "-H", "Authorization: Bearer " + token, url("/" + drive + "/chunk/" + name + ".data")});
  EXPECT_EQ(presign.http_code, 200) << presign.body;
  nlohmann::json answer = presign.json();
  if (!answer.is_object() || !answer["url"].is_string()) return name;
  std::vector<std::string> args = {"-T", scratch.file("chunk.bin")};
  // The upload sends the headers named in the presign answer and not the bearer token, which
  // served only for the presign request.
  for (const auto& [header, value] : answer["headers"].items()) {
    args.push_back("-H");
    args.push_back(header + ": " + value.get<std::string>());
  }
  args.push_back(answer["url"].get<std::string>());
  // The file was only named in args so far; it has to exist by the time curl runs.
  write_file(scratch.file("chunk.bin"), content);
  CurlResult put = curl(args);
  EXPECT_EQ(put.http_code, 200) << put.body;
  return name;
}

}  // namespace test_server_e2e
