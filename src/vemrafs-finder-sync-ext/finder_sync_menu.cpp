// FinderSync's visible side: badges, the context menu, pin toggling and
// the deep links.
#include "vemrafs-finder-sync-ext/finder_sync.h"
#include "vemrafs-finder-sync-ext/fs_file_logger.h"

namespace {

constexpr const char* MENU_TITLE = "VemraFS FinderSync Menu";

// The badges registered at start: number, identifier (also the label) and
// image name.
struct BadgeRow {
  int64_t badge;
  const char* image;
};
constexpr BadgeRow BADGE_ROWS[] = {
    {FINDER_BADGE_PINNED, "pinned"},
    {FINDER_BADGE_PINNING, "pinning"},
    {FINDER_BADGE_UPLOADING, "uploading"},
};

// Whether target equals directory or lies below it.
bool menu_path_in_directory(const std::string& target, const std::string& directory) {
  if (target == directory) return true;
  // The added slash keeps siblings out: for directory /mnt/a, the target /mnt/ab does not start
  // with /mnt/a/, while /mnt/a/b does. The root already ends in a slash and gets no second one.
  std::string prefix = directory == "/" ? "/" : directory + "/";
  return target.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void FinderSync::setupBadgeImages() {
  for (const BadgeRow& row : BADGE_ROWS) {
    std::string image = row.image;
    if (!_host->image_exists(image)) {
      FS_LOG("Badge image '%s' not found, using fallback", row.image);
      // The fallback itself is not checked; its name goes to the host as it is.
      image = FINDER_FALLBACK_BADGE_IMAGE;
    }
    const char* identifier = finder_badge_identifier(row.badge);
    _host->set_badge_image(identifier, identifier, image);
  }
  _host->set_badge_image("", "Empty", "");
}

void FinderSync::setBadges(std::vector<std::pair<std::string, int64_t>> badges) {
  if (badges.empty()) return;
  // The queued block holds only a weak reference, so waiting badges do not keep the object alive,
  // and they are dropped if it is gone by the time the main queue runs them. The object must be
  // owned by a shared_ptr, or weak stays empty and no badge is ever set.
  std::weak_ptr<FinderSync> weak = weak_from_this();
  os_dispatch_async(os_dispatch_get_main_queue(), [weak, badges = std::move(badges)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& [path, badge] : badges) self->_host->set_badge_identifier(finder_badge_identifier(badge), path);
  });
}

void FinderSync::requestBadgeIdentifierForURL(const std::string& url_path) {
  std::string path = finder_standardize_path(url_path);
  int64_t badge = 0;
  // A path whose inode is known is answered at once from the stored badge. Otherwise no badge is
  // set here: a lookup goes to the drive that holds the path, and a path on no drive causes no
  // request.
  if (getInode(path, nullptr, nullptr, &badge)) {
    _host->set_badge_identifier(finder_badge_identifier(badge), path);
    return;
  }
  DriveInfo drive;
  if (!driveForPath(path, &drive)) return;
  sendLookup(drive.driveNumber, path, relativePathForPath(path, drive));
}

void FinderSync::beginObservingDirectory(const std::string& directory) {
  FS_LOG("beginObservingDirectory: %s", directory.c_str());
}

// Decides whether there is a menu at all, and it is all or nothing: a single target that is a
// watched directory itself, or lies outside all of them, suppresses the menu for the whole
// selection.
std::optional<FinderMenu> FinderSync::menuForMenuKind(int32_t kind) {
  std::vector<std::string> watched = _host->directory_paths();
  if (watched.empty()) return std::nullopt;
  std::vector<std::string> targets;
  if (kind == FINDER_MENU_CONTEXTUAL_CONTAINER) {
    std::string targeted;
    if (!_host->targeted_path(&targeted)) return std::nullopt;
    targets.push_back(std::move(targeted));
  } else if (!_host->selected_paths(&targets) || targets.empty()) {
    return std::nullopt;
  }
  // Both sides are standardized because the checks below compare plain text; two spellings of one
  // directory would not match.
  for (std::string& directory : watched) directory = finder_standardize_path(directory);
  for (std::string& target : targets) {
    target = finder_standardize_path(target);
    bool inside = false;
    for (const std::string& directory : watched) {
      // The mount roots have no menu.
      if (target == directory) return std::nullopt;
      // The search goes on after a match, since a later directory may still equal the target. With
      // /mnt and /mnt/a both watched, /mnt/a lies inside the first but is the root of the second,
      // and must get no menu.
      if (menu_path_in_directory(target, directory)) inside = true;
    }
    if (!inside) return std::nullopt;
  }
  return buildContextMenuForKind(kind, targets);
}

FinderMenuItem FinderSync::createMenuItemWithTitle(std::string title, FinderMenuAction action) {
  FinderMenuItem item;
  item.title = std::move(title);
  item.action = action;
  if (_host->image_exists(FINDER_MENU_IMAGE)) item.image = FINDER_MENU_IMAGE;
  return item;
}

FinderMenu FinderSync::buildContextMenuForKind(int32_t kind, const std::vector<std::string>& targets) {
  FinderMenu menu;
  menu.title = MENU_TITLE;
  // Kinds other than a click on items get the share entry alone; no pin state is read for them.
  if (kind != FINDER_MENU_CONTEXTUAL_ITEMS) {
    menu.items.push_back(createMenuItemWithTitle("Share with Vemra", FINDER_ACTION_SHARE));
    return menu;
  }
  if (targets.empty()) return menu;
  if (targets.size() == 1) menu.items.push_back(createMenuItemWithTitle("Open in Vemra", FINDER_ACTION_OPEN));
  size_t known = 0;
  size_t pinned = 0;
  bool pinning = false;
  for (const std::string& target : targets) {
    uint8_t pin = 0;
    int64_t badge = 0;
    // Targets without a known inode count neither as known nor as pinned. If none is known, the
    // menu has no pin entry at all.
    if (!getInode(target, nullptr, &pin, &badge)) continue;
    ++known;
    if (pin != 0) {
      ++pinned;
      if (badge == FINDER_BADGE_PINNING) pinning = true;
    }
  }
  if (known > 0) {
    // One target still being pinned is enough to replace the pin entry for the whole selection
    // with a disabled one, so the menu offers no toggle meanwhile.
    if (pinning) {
      FinderMenuItem item = createMenuItemWithTitle("Pinning...", FINDER_ACTION_DUMMY);
      item.enabled = false;
      menu.items.push_back(std::move(item));
    } else {
      // Unpinning is offered only when every known target is pinned. With three known targets of
      // which two are pinned, pinned is 2 and known is 3, so the entry reads as a pin.
      bool unpin = pinned == known;
      std::string title;
      if (targets.size() == 1) {
        title = unpin ? "Unpin from Cache" : "Pin to Cache";
      } else {
        title = fs_format(unpin ? "Unpin %lu Items from Cache" : "Pin %lu Items to Cache",
                          static_cast<unsigned long>(targets.size()));
      }
      menu.items.push_back(createMenuItemWithTitle(std::move(title), FINDER_ACTION_TOGGLE_PIN));
    }
  }
  menu.items.push_back(createMenuItemWithTitle("Share with Vemra", FINDER_ACTION_SHARE));
  return menu;
}

void FinderSync::performMenuAction(FinderMenuAction action) {
  switch (action) {
    case FINDER_ACTION_TOGGLE_PIN:
      togglePinToCache();
      break;
    case FINDER_ACTION_OPEN:
      openInVemra();
      break;
    case FINDER_ACTION_SHARE:
      shareItemInVemra();
      break;
    case FINDER_ACTION_DUMMY:
      dummyAction();
      break;
  }
}

void FinderSync::togglePinToCache() {
  std::vector<std::string> selected;
  if (!_host->selected_paths(&selected) || selected.empty()) return;
  // Same form as the paths menuForMenuKind hands to getInode, so both look up an item under the
  // same name.
  for (std::string& path : selected) path = finder_standardize_path(path);
  uint8_t first_pin = 0;
  if (!getInode(selected[0], nullptr, &first_pin, nullptr)) {
    FS_LOG("Cannot pin/unpin: inode not resolved for %s", selected[0].c_str());
    return;
  }
  const bool unpin = first_pin != 0;
  for (const std::string& path : selected) {
    uint64_t ino = 0;
    uint8_t pin = 0;
    // A path without an inode is logged and passed over, so the rest of the selection still gets
    // its requests.
    if (!getInode(path, &ino, &pin, nullptr)) {
      FS_LOG("Cannot pin/unpin: inode not resolved for %s", path.c_str());
      continue;
    }
    if ((pin != 0) != unpin) continue;
    if (unpin) {
      sendPinRemove(ino);
      setPinState(0, FINDER_BADGE_NONE, ino);
    } else {
      sendPinAdd(ino);
      // The state is set right after the request is sent, without waiting for an answer. A pin of
      // 1 with the pinning badge is the pair for which buildContextMenuForKind shows the disabled
      // entry.
      setPinState(1, FINDER_BADGE_PINNING, ino);
    }
  }
}

// Opens one link for each selected path. The selection is read from the host again, as the menu's
// targets are not passed along. A path that cannot be encoded is left out without stopping the
// others.
void FinderSync::openDeeplinks(const char* prefix) {
  std::vector<std::string> selected;
  if (!_host->selected_paths(&selected)) return;
  for (const std::string& path : selected) {
    std::string encoded;
    if (!finder_percent_encode_path(path, &encoded)) continue;
    openVemraDeeplink(prefix + encoded, false);
  }
}

void FinderSync::openInVemra() { openDeeplinks(FINDER_OPEN_LINK_PREFIX); }

void FinderSync::shareItemInVemra() { openDeeplinks(FINDER_SHARE_LINK_PREFIX); }

void FinderSync::openVemraDeeplink(const std::string& url, bool hide) {
  std::string error;
  // The host's flag is the opposite of hide: the deep links above pass hide as false, so the host
  // receives true. A failure is only logged, and the caller does not learn of it.
  if (!_host->open_url(url, !hide, &error)) FS_LOG("Error opening Vemra deeplink: %s", error.c_str());
}
