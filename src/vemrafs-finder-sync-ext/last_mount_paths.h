// The mount paths of the last mount status the extension read
// ("LastMountPaths"), kept across runs so that a new extension can watch
// the previous mounts before the daemon answers.
//
// JsonLastMountPathsStore keeps them as the array "LastMountPaths" of a JSON
// document, by default $XDG_CONFIG_HOME/vemrafs/finder-sync.json (else
// <home>/.config/...). The document is written whole through a temporary
// file and a rename, mode 0600 (it holds users' paths), in a folder made
// 0700.
//
// Thread safety: a store is called by one thread at a time (the extension
// calls it from its relay queue and once at start).
#pragma once

#include <string>
#include <vector>

inline constexpr const char* LAST_MOUNT_PATHS_KEY = "LastMountPaths";

class ILastMountPathsStore {
 public:
  virtual ~ILastMountPathsStore() = default;
  // The stored paths; none when nothing was stored or it cannot be read.
  virtual std::vector<std::string> load() = 0;
  // Replaces the stored paths. False when they could not be written.
  virtual bool store(const std::vector<std::string>& paths) = 0;
};

class JsonLastMountPathsStore : public ILastMountPathsStore {
 public:
  // A store in the file at path.
  explicit JsonLastMountPathsStore(std::string path) : path_(std::move(path)) {}
  // The default file above, "" when there is no home.
  static std::string default_path();

  std::vector<std::string> load() override;
  bool store(const std::vector<std::string>& paths) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
