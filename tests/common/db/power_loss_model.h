// A model of what the disk holds of an LMDB data file after a power loss
// between two syncs, for the power-loss tests of the database and of a
// drive on it.
//
// After each commit the model reads the data file and notes every page
// that changed: the kernel may write any of those versions back, in any
// order, or none of them. The disk images a power loss can leave are the
// file as the last sync left it, with each page changed since at one of
// its versions or at none (standard_images: the newest meta page without
// its pages, both meta pages without theirs, every page but the meta
// pages, everything, and random mixes). An image is placed beside a copy of
// the restore point's side file, retargeted to name the copy as it named
// the file before the restart (whose device may have another number).
//
// Thread safety: one test thread.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/db/restore_point.h"
#include "common/os/file.h"
#include "common/os/file_identity.h"
#include "db_test_util.h"

namespace power_loss {

using Bytes = std::vector<uint8_t>;

// The boot the database was written in, and the one after the power loss.
inline constexpr char KEEPER_BOOT[] = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr char NEXT_BOOT[] = "bbbbbbbb-0000-4000-8000-000000000002";
inline constexpr uint64_t PAGE = 4096;

// A scratch folder in memory where there is one: the model syncs and
// reads its files hundreds of times, and the disk's speed is not what it
// tests.
class ScratchFolder : public db_test::TempDir {
 public:
  ScratchFolder() : db_test::TempDir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "") {}
};

inline Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

inline void put_file_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What the disk may hold: the files as the last sync left them, and each
// version a page of the data file took since.
class DiskModel {
 public:
  void synced(const std::string& data_path) {
    data_ = file_bytes(data_path);
    side_ = file_bytes(data_path + RestorePoint::FILE_SUFFIX);
    seen_ = data_;
    versions_.clear();
  }
  void committed(const std::string& data_path) {
    Bytes now = file_bytes(data_path);
    for (uint64_t page = 0; page * PAGE < now.size(); ++page) {
      const uint8_t* bytes = now.data() + page * PAGE;
      if (page * PAGE + PAGE <= seen_.size() && std::memcmp(bytes, seen_.data() + page * PAGE, PAGE) == 0) continue;
      versions_[page].emplace_back(bytes, bytes + PAGE);
    }
    seen_ = std::move(now);
  }

  // An image: each page changed since the sync at the version `choose`
  // picks (-1: as synced). Pages past the synced end that no version
  // reached read as zeros.
  template <typename Choose>
  Bytes image(Choose choose) const {
    Bytes out = data_;
    for (const auto& [page, versions] : versions_) {
      const int chosen = choose(page, int(versions.size()));
      if (chosen < 0) continue;
      if (out.size() < (page + 1) * PAGE) out.resize((page + 1) * PAGE, 0);
      std::memcpy(out.data() + page * PAGE, versions[chosen].data(), PAGE);
    }
    return out;
  }
  const Bytes& side() const { return side_; }
  bool changed() const { return !versions_.empty(); }

 private:
  Bytes data_, side_, seen_;
  std::map<uint64_t, std::vector<Bytes>> versions_;
};

struct Image {
  const char* what;
  Bytes data;
};

// The images a power loss may leave of the data file whose newest commit
// is newest_txn: the four fixed ones and `random_mixes` random ones.
inline std::vector<Image> standard_images(const DiskModel& disk, uint64_t newest_txn, int random_mixes,
                                          std::mt19937* random) {
  const uint64_t newest_meta = newest_txn % 2;
  std::vector<Image> images;
  images.push_back({"the newest meta page without its pages",
                    disk.image([&](uint64_t page, int n) { return page == newest_meta ? n - 1 : -1; })});
  images.push_back({"both meta pages without their pages",
                    disk.image([&](uint64_t page, int n) { return page < 2 ? n - 1 : -1; })});
  images.push_back(
      {"every page but the meta pages", disk.image([&](uint64_t page, int n) { return page < 2 ? -1 : n - 1; })});
  images.push_back({"every page", disk.image([&](uint64_t, int n) { return n - 1; })});
  for (int i = 0; i < random_mixes; ++i) {
    images.push_back({"a random mix", disk.image([&](uint64_t, int n) {
                        return std::uniform_int_distribution<int>(-1, n - 1)(*random);
                      })});
  }
  return images;
}

// What the restart did to the number of the data file's device, as the
// record written before it sees the file after it.
enum class Restart {
  SAME_DEVICE,
  // Device-mapper and LVM minors, the order disks are found in, btrfs
  // subvolumes: the device has another number.
  DEVICE_RENUMBERED,
  // ... on a file system that records no birth time.
  DEVICE_RENUMBERED_NO_BIRTH_TIME,
};

inline const char* restart_name(Restart restart) {
  switch (restart) {
    case Restart::SAME_DEVICE: return "same device";
    case Restart::DEVICE_RENUMBERED: return "device renumbered";
    case Restart::DEVICE_RENUMBERED_NO_BIRTH_TIME: return "device renumbered, no birth time";
  }
  return "?";
}

inline constexpr Restart ALL_RESTARTS[] = {Restart::SAME_DEVICE, Restart::DEVICE_RENUMBERED,
                                           Restart::DEVICE_RENUMBERED_NO_BIRTH_TIME};

// The data file (named data.mdb) and its side file as a disk held them,
// in `dir`. The image is a copy: its record is made to name it as it
// named the file before `restart`.
inline void place_image(const std::string& dir, const Bytes& data, const Bytes& side,
                        Restart restart = Restart::SAME_DEVICE) {
  const std::string data_path = dir + "/data.mdb";
  put_file_bytes(data_path, data);
  put_file_bytes(data_path + RestorePoint::FILE_SUFFIX, side);
  OSFile file;
  ASSERT_TRUE(OSFile::open(&file, db_test::view(data_path), OSFile::READ));
  FileIdentity identity;
  ASSERT_TRUE(file_identity(file.fd, &identity));
  OSFile::close(&file);
  if (restart != Restart::SAME_DEVICE) identity.device ^= uint64_t{0x7} << 32;  // another major number
  if (restart == Restart::DEVICE_RENUMBERED_NO_BIRTH_TIME) identity.birth_ns = 0;
  ASSERT_TRUE(RestorePoint::retarget_for_testing(data_path + RestorePoint::FILE_SUFFIX, identity));
}

// Damages the image where a power loss never writes: the last bytes of the
// main tree's root page of the state recorded in side_file (where the
// page's nodes sit). False when there is no record or the page is not in
// the image.
inline bool damage_recorded_state(const std::string& side_file, Bytes* image) {
  RestorePoint::Record record;
  if (!RestorePoint::read_record(side_file, &record)) return false;
  // The meta record's main tree root page number (liblmdb 0.9, 64-bit).
  uint64_t main_root = 0;
  std::memcpy(&main_root, record.meta + 128, sizeof main_root);
  if ((main_root + 1) * PAGE > image->size()) return false;
  std::memset(image->data() + main_root * PAGE + PAGE - 64, 0x5a, 64);
  return true;
}

}  // namespace power_loss
