/*
 * Adds a mounted volume to the Finder sidebar lists and takes it out again. An add is
 * asynchronous: a timer waits, a detached thread makes the attempt, and the outcome is posted back
 * to the io context, which schedules another round on failure. A removal runs once, on the
 * caller's thread. Both go through one installed service pointer and share the same matching rule.
 */
#include "vemrafs/mount/sidebar_favorites.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>

#include "abstract/utils/log_text.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/mount.h"

namespace {

std::atomic<SidebarFavorites*> service{nullptr};
// Atomic because the last reference to an adder may be dropped on its worker thread as well as on
// the io context.
std::atomic<int> adders_alive{0};

// Adds one volume, retrying until it is a volume. Held by its timer's
// handler and by the worker of the running attempt.
class FavoritesAdder : public std::enable_shared_from_this<FavoritesAdder> {
 public:
  FavoritesAdder(std::string path, std::string name) : timer_(context), path_(std::move(path)), name_(std::move(name)) {
    ++adders_alive;
  }
  ~FavoritesAdder() { --adders_alive; }

  void schedule() {
    timer_.expires_after(FAVORITES_RETRY_DELAY);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->tick();
    });
  }

 private:
  void tick() {
    std::thread([self = shared_from_this()] {
      bool added = self->attempt();
      // Posting back keeps the timer and the attempt counter off the worker thread, so neither
      // needs a lock.
      io_context_post([self, added] { self->handle_outcome(added); });
    }).detach();
  }

  // One attempt, off the main loop: true when at least one list took the
  // item.
  bool attempt() const {
    // A path that is not yet a mount point counts as a failed attempt and uses up one try.
    if (!path_is_mount_point(path_.c_str())) return false;
    SidebarFavorites* favorites = service.load();
    if (favorites == nullptr) return false;
    bool added = false;
    for (int index = 0; index < SIDEBAR_LISTS; ++index) {
      std::unique_ptr<SidebarList> list = favorites->open_list(index);
      if (!list) continue;
      // Clearing matches first keeps a repeated add from leaving two entries.
      remove_matching(list.get(), path_, name_);
      if (list->insert_last(name_, path_)) {
        added = true;
      } else {
        fuse_logger->error("[sidebar] failed to add '{}' to a sidebar list", private_text(name_));
      }
    }
    if (added) fuse_logger->info("[sidebar] added '{}' to Finder Favorites", private_text(name_));
    return added;
  }

  void handle_outcome(bool added) {
    if (added) return;
    // Counts total attempts: starting from 3, failures leave 2, then 1, then 0, so the third gives
    // up.
    if (--attempts_left_ > 0) {
      schedule();
    } else {
      fuse_logger->warn("[sidebar] '{}' never added to Favorites; giving up", private_text(name_));
    }
  }

  asio::steady_timer timer_;
  const std::string path_;
  const std::string name_;
  int attempts_left_ = FAVORITES_ATTEMPTS;
};

}  // namespace

SidebarFavorites* sidebar_favorites() { return service.load(); }

void set_sidebar_favorites(SidebarFavorites* installed) { service = installed; }

bool sidebar_favorites_available() { return service.load() != nullptr; }

int sidebar_adders_alive() { return adders_alive.load(); }

void add_mount_to_finder_sidebar(const std::string& path, const std::string& name) {
  // The temporary pointer dies here; the pending timer handler keeps the adder alive.
  std::make_shared<FavoritesAdder>(path, name)->schedule();
}

void remove_mount_from_finder_sidebar(const std::string& path, const std::string& name) {
  SidebarFavorites* favorites = service.load();
  if (favorites == nullptr) return;
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    std::unique_ptr<SidebarList> list = favorites->open_list(index);
    if (list) remove_matching(list.get(), path, name);
  }
  fuse_logger->info("[sidebar] removed '{}' from Finder Favorites", private_text(name));
}

void remove_matching(SidebarList* list, const std::string& path, const std::string& name) {
  for (const SidebarItem& item : list->snapshot()) {
    // A resolved item is judged by path alone, so a same-named item pointing elsewhere stays. The
    // name decides only for unresolved items, and an empty one matches nothing.
    bool matches = item.resolves ? item.path == path : !item.display_name.empty() && item.display_name == name;
    if (matches) list->remove(item.id);
  }
}
