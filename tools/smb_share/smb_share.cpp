/*
 * Turns the command line into SmbShareOptions and runs a listener with them until it is stopped.
 * Parsing fills the options in one pass and then settles the share name, which may come from the
 * root's path. The run publishes the share, blocks the stop signals, starts the listener and
 * prints the share line, in that order. It then serves on the calling thread while a second thread
 * waits for a signal.
 */
#include "smb_share.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

bool parse_port(const std::string& text, uint16_t* out) {
  // Without this test an empty value would parse as 0 and pass for "any free port".
  if (text.empty()) return false;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // Text left after the digits is refused, as in "445x". A number too large for long comes back
  // from strtol as LONG_MAX and fails the range test.
  if (*end != '\0' || value < 0 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// The longest read delay accepted: a minute.
constexpr long MAX_READ_DELAY_MS = 60'000;

bool parse_delay(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || value < 0 || value > MAX_READ_DELAY_MS) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The last component of a path, without trailing slashes.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/srv/data//" gives "data". The root "/" keeps its one slash and gives an empty name, which
  // the option parser reports.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string smb_share_usage(const char* program) {
  return std::string("usage: ") + program +
         " --root DIR [--share NAME] [--port N] [--read-delay-ms N] [--capture-frames DIR]\n"
         "  --root DIR          the directory to serve\n"
         "  --share NAME        the share's name (default: the directory's name)\n"
         "  --port N            port on 127.0.0.1 (default 0: any free port)\n"
         "  --read-delay-ms N   answer every read late, after N ms (default 0: at once)\n"
         "  --capture-frames DIR  append each connection's requests to DIR/conn-<id> (fuzz seeds)\n";
}

// On failure the options may be partly filled, so use them only when this returns true. An option
// given twice keeps its last value.
bool smb_share_parse_options(int argc, const char* const* argv, SmbShareOptions* options, std::string* error) {
  *options = SmbShareOptions{};
  bool share_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg != "--root" && arg != "--share" && arg != "--port" && arg != "--read-delay-ms" &&
        arg != "--capture-frames") {
      *error = "unknown argument \"" + arg + "\"";
      return false;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    // The next argument is taken as the value whatever it looks like: "--share --port" names the
    // share "--port".
    std::string value = argv[++i];
    if (arg == "--root") {
      options->root = value;
    } else if (arg == "--share") {
      options->share = value;
      share_given = true;
    } else if (arg == "--capture-frames") {
      options->capture_dir = value;
    } else if (arg == "--read-delay-ms") {
      if (!parse_delay(value, &options->read_delay_ms)) {
        *error = "bad read delay \"" + value + "\"";
        return false;
      }
    } else if (!parse_port(value, &options->port)) {
      *error = "bad port \"" + value + "\"";
      return false;
    }
  }
  if (options->root.empty()) {
    *error = "--root is required";
    return false;
  }
  if (!share_given) {
    options->share = last_component(options->root);
    if (options->share.empty()) {
      *error = "\"" + options->root + "\" has no name to share it under: give --share";
      return false;
    }
  }
  // Catches an explicit empty --share, and a separator in either a given or a derived name, since
  // a directory name may hold a backslash.
  if (options->share.empty() ||
      options->share.find_first_of("/\\") != std::string::npos) {
    *error = "bad share name \"" + options->share + "\"";
    return false;
  }
  return true;
}

std::string smb_share_line(uint16_t port, const std::string& share) {
  return "smb share //127.0.0.1:" + std::to_string(port) + "/" + share;
}

int smb_share_run(const SmbShareOptions& options, SmbVfs* vfs, SmbShareListener* listener, std::FILE* out,
                  std::FILE* err) {
  listener->add_share(options.share, vfs);

  // The signals wait for the thread below; every thread started from here
  // on (the listener's too) inherits the blocked set.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  // Blocking must come before start and before the waiter exists: sigwait needs the signals
  // blocked, and a thread with them unblocked could take one and end the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  if (!listener->start(options.port)) {
    std::fprintf(err, "vemrafs-smb-share: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(options.port));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 1;
  }
  // Printed only after start, because with port 0 the real port is not known earlier. The flush
  // lets a reader on a pipe see the line while serve is running.
  std::fprintf(out, "%s\n", smb_share_line(listener->port(), options.share).c_str());
  std::fflush(out);

  // The waiter stops the listener on a signal; when serve ends on its own
  // the waiter is woken with a signal of its own and stops nothing. The
  // mutex makes sure that signal goes only to a waiter still waiting.
  std::mutex mutex;
  bool served = false;
  bool woken = false;
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
    // Once served is set, serve has returned and there is nothing left to stop.
    if (!served) listener->stop();
  });
  listener->serve();
  {
    std::lock_guard<std::mutex> lock(mutex);
    served = true;
    // Without this the join below would wait forever when serve ends with no signal. SIGTERM is
    // blocked here and is in the waiter's set, so it ends sigwait and not the process.
    if (!woken) pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}
