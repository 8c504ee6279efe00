// The volume's place among the file manager's sidebar favourites: while a
// drive is mounted its volume is listed there. Once the session is
// attached the mount thread asks for it to be added; adding waits until
// the mount path is a mounted volume, retrying every FAVORITES_RETRY_DELAY
// at most FAVORITES_ATTEMPTS times. After the session ends it asks for it
// to be removed.
//
// The lists live behind SidebarFavorites, the platform's shared-file-list
// service, which has two lists: the favourite items and the favourite
// volumes (SIDEBAR_LISTS, in this order). Linux has no such service:
// sidebar_favorites() is null unless a test installs one, and the mount
// thread then logs that it is unavailable and neither adds nor removes.
//
// Thread safety: the adder's counter and timer live on the main loop; each
// attempt and each removal runs on a short-lived detached thread and only
// reads the path and name. The service and its lists must accept calls
// from those threads. set_sidebar_favorites before any mount.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One item of a list as a snapshot shows it.
struct SidebarItem {
  uint64_t id = 0;            // names the item to remove
  bool resolves = false;      // its target could be resolved (without mounting anything)
  std::string path;           // the target's file-system path, when it resolves
  std::string display_name;   // the item's name
};

// One shared file list.
class SidebarList {
 public:
  virtual ~SidebarList() = default;
  virtual std::vector<SidebarItem> snapshot() = 0;
  // Adds an item for the directory at path, shown as name, at the end of
  // the list; false when the list refuses it.
  virtual bool insert_last(const std::string& name, const std::string& path) = 0;
  virtual void remove(uint64_t id) = 0;
};

// The shared-file-list service.
class SidebarFavorites {
 public:
  virtual ~SidebarFavorites() = default;
  // The list at index (0 favourite items, 1 favourite volumes); null when
  // it cannot be opened.
  virtual std::unique_ptr<SidebarList> open_list(int index) = 0;
};

inline constexpr int SIDEBAR_LISTS = 2;
inline constexpr int FAVORITES_ATTEMPTS = 50;
inline constexpr std::chrono::milliseconds FAVORITES_RETRY_DELAY{100};

// The service; null when the platform has none (always on Linux).
SidebarFavorites* sidebar_favorites();
// Installs a service (tests); null removes it.
void set_sidebar_favorites(SidebarFavorites* service);
bool sidebar_favorites_available();

// Starts adding the volume at path, shown as name, to both lists. Main
// loop.
void add_mount_to_finder_sidebar(const std::string& path, const std::string& name);
// Adders that have not yet finished, their last attempt's outcome handled
// on the main loop. An attempt's worker posts to the main loop, so the
// loop must outlive every adder: tests pump until this is zero.
int sidebar_adders_alive();

// Removes the volume's items from both lists. Any thread (the mount thread
// runs it on a detached thread of its own).
void remove_mount_from_finder_sidebar(const std::string& path, const std::string& name);
// Removes every item of list that points to path, or that cannot be
// resolved (its volume is gone) and is named name.
void remove_matching(SidebarList* list, const std::string& path, const std::string& name);
