// vemrafs-finder-harness: runs the Finder extension's library
// (src/vemrafs-finder-sync-ext) against the relay service, standing in for
// the file manager that would load it. No Linux file manager offers the
// extension interface, so this is how to see, here, what a file manager
// would show.
//
// Standard output gets one tab-separated line per call the extension makes
// of the file manager:
//   watched <path>...                 the watched directories were set
//   badge-image <id> <label> <image>  a badge was registered
//   badge <path> <id>                 a badge was set ("" clears it)
//   url <url>                         a link was opened
// and the answers to the commands below. Standard input takes one command
// per line, its words separated by tabs (a single argument may hold
// spaces); each command ends with "ok <command>":
//   start                    create the extension and start it
//   drives                   "drive <number> <root ino> <mount path>" per
//                            drive, then "drives <count>"
//   host                     "host <id>", "-" without one
//   badge <path>             the file manager asks for a badge
//   cached <path>            "cached <path> <ino> <pin> <badge>", or
//                            "cached <path> -" when not cached
//   pin-add <ino>, pin-remove <ino>
//   begin-observing <dir>, end-observing <dir>
//   targeted [<path>]        the item a container menu is opened on
//   selected [<path>...]     the selected items
//   menu <kind>              "menu <title> <count>" and "menu-item <title>
//                            enabled|disabled <action> <image>" per item,
//                            or "menu none"
//   action <title>           runs the action of that item of the last menu
//   missing-image <name>     (before start) the image is not there
//   xdg-open on|off          also hand links to xdg-open
//   quit                     end (so does the end of the input)
// VEMRAFS_FINDER_REVALIDATION_MS, when set, replaces the 10 s revalidation
// period (for the end-to-end tests). VEMRAFS_FINDER_HOST, when set, names
// the one daemon to follow: its database directory (or its host id,
// "vemrafs-<directory>"); other daemons registered with the same relay are
// left alone.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/os/dispatch_queue.h"
#include "vemrafs-finder-sync-ext/finder_sync.h"
#include "vemrafs-finder-sync-ext/fs_file_logger.h"
#include "vemrafs-finder-sync-ext/last_mount_paths.h"

extern char** environ;

namespace {

std::mutex output_mutex;

void print_line(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += fields[i];
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(output_mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

const char* action_name(FinderMenuAction action) {
  switch (action) {
    case FINDER_ACTION_TOGGLE_PIN:
      return "togglePinToCache";
    case FINDER_ACTION_OPEN:
      return "openInVemra";
    case FINDER_ACTION_SHARE:
      return "shareItemInVemra";
    case FINDER_ACTION_DUMMY:
      return "dummyAction";
  }
  return "?";
}

// The file manager, printed.
class PrintingHost : public IFinderHost {
 public:
  std::vector<std::string> directory_paths() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return directories_;
  }
  void set_directory_paths(const std::vector<std::string>& paths) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      directories_ = paths;
    }
    std::vector<std::string> fields = {"watched"};
    fields.insert(fields.end(), paths.begin(), paths.end());
    print_line(fields);
  }
  void set_badge_image(const std::string& identifier, const std::string& label,
                       const std::string& image_name) override {
    print_line({"badge-image", identifier, label, image_name});
  }
  void set_badge_identifier(const std::string& identifier, const std::string& path) override {
    print_line({"badge", path, identifier});
  }
  bool image_exists(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_images_.count(name) == 0;
  }
  bool targeted_path(std::string* path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (targeted_.empty()) return false;
    *path = targeted_;
    return true;
  }
  bool selected_paths(std::vector<std::string>* paths) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selected_.empty()) return false;
    *paths = selected_;
    return true;
  }
  bool open_url(const std::string& url, bool, std::string* error) override {
    print_line({"url", url});
    bool use_xdg_open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      use_xdg_open = xdg_open_;
    }
    if (!use_xdg_open) return true;
    // The link is one argument; no shell reads it.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid;
    int spawned = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (spawned != 0) {
      *error = spawned == ENOENT ? "no handler" : strerror(spawned);
      return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      *error = "xdg-open failed";
      return false;
    }
    return true;
  }

  void set_targeted(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    targeted_ = std::move(path);
  }
  void set_selected(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    selected_ = std::move(paths);
  }
  void set_missing_image(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    missing_images_.insert(name);
  }
  void set_xdg_open(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    xdg_open_ = on;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> directories_;
  std::string targeted_;
  std::vector<std::string> selected_;
  std::set<std::string> missing_images_;
  bool xdg_open_ = false;
};

std::vector<std::string> split_tabs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) tab = text.size();
    out.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
  return out;
}

// Reads commands until quit or the end of the input, then stops the main
// queue.
void read_commands(PrintingHost* host, JsonLastMountPathsStore* store) {
  std::shared_ptr<FinderSync> extension;
  std::optional<FinderMenu> last_menu;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    size_t split = line.find_first_of("\t ");
    std::string command = line.substr(0, split);
    std::string argument = split == std::string::npos ? std::string() : line.substr(split + 1);
    if (command == "quit") break;
    if (command == "start") {
      if (!extension) {
        extension = FinderSync::create(host, store);
        if (const char* followed = getenv("VEMRAFS_FINDER_HOST"); followed && *followed) {
          extension->followHost(FinderSync::hostIdForSetting(followed));
        }
        extension->init();
      }
    } else if (command == "missing-image") {
      host->set_missing_image(argument);
    } else if (command == "xdg-open") {
      host->set_xdg_open(argument == "on");
    } else if (command == "targeted") {
      host->set_targeted(argument);
    } else if (command == "selected") {
      host->set_selected(argument.empty() ? std::vector<std::string>() : split_tabs(argument));
    } else if (!extension) {
      print_line({"error", "not started"});
    } else if (command == "drives") {
      std::vector<DriveInfo> drives = extension->drives();
      for (const DriveInfo& drive : drives) {
        print_line({"drive", std::to_string(drive.driveNumber), std::to_string(drive.rootIno), drive.mountPath});
      }
      print_line({"drives", std::to_string(drives.size())});
    } else if (command == "host") {
      print_line({"host", extension->hostId().value_or("-")});
    } else if (command == "badge") {
      extension->requestBadgeIdentifierForURL(argument);
    } else if (command == "cached") {
      uint64_t ino = 0;
      uint8_t pin = 0;
      int64_t badge = 0;
      if (extension->getInode(argument, &ino, &pin, &badge)) {
        print_line({"cached", argument, std::to_string(ino), std::to_string(pin), std::to_string(badge)});
      } else {
        print_line({"cached", argument, "-"});
      }
    } else if (command == "pin-add" || command == "pin-remove") {
      uint64_t ino = strtoull(argument.c_str(), nullptr, 10);
      if (command == "pin-add") {
        extension->sendPinAdd(ino);
      } else {
        extension->sendPinRemove(ino);
      }
    } else if (command == "begin-observing") {
      extension->beginObservingDirectory(argument);
    } else if (command == "end-observing") {
      extension->endObservingDirectory(argument);
    } else if (command == "menu") {
      last_menu = extension->menuForMenuKind(static_cast<int32_t>(strtol(argument.c_str(), nullptr, 10)));
      if (!last_menu) {
        print_line({"menu", "none"});
      } else {
        print_line({"menu", last_menu->title, std::to_string(last_menu->items.size())});
        for (const FinderMenuItem& item : last_menu->items) {
          print_line({"menu-item", item.title, item.enabled ? "enabled" : "disabled", action_name(item.action),
                      item.image});
        }
      }
    } else if (command == "action") {
      bool found = false;
      if (last_menu) {
        for (const FinderMenuItem& item : last_menu->items) {
          if (item.title != argument || !item.enabled) continue;
          extension->performMenuAction(item.action);
          found = true;
          break;
        }
      }
      if (!found) print_line({"error", "no such menu item"});
    } else {
      print_line({"error", "unknown command", command});
    }
    print_line({"ok", command});
  }
  extension.reset();
  os_dispatch_main_stop();
}

}  // namespace

int main() {
  if (const char* period = getenv("VEMRAFS_FINDER_REVALIDATION_MS"); period && atoll(period) > 0) {
    FinderSync::revalidation_period = std::chrono::milliseconds(atoll(period));
  }
  PrintingHost host;
  JsonLastMountPathsStore store(JsonLastMountPathsStore::default_path());
  std::thread reader(read_commands, &host, &store);
  os_dispatch_main();
  reader.join();
  FSFileLogger::shared().flush();
  // Blocks the extension queued on the main queue before it ended print
  // nothing now; the output is complete.
  return 0;
}
