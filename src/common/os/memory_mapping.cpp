/*
 * Keeps a file open together with a shared, writable mapping of its whole length, and changes both
 * when the size changes. create and open build everything in locals and fill the mapping object
 * last, so on failure it stays closed. truncate and resize drop the old range before mapping the
 * new one, while grow maps the new range first. A successful size change may move the data, so
 * pointers into the old range must be fetched again. sync flushes through SyncFailures, and close
 * returns the object to the state that create and open require.
 */
#include "common/os/memory_mapping.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "abstract/base/assert.h"
#include "common/logging.h"
#include "common/os/sync_failures.h"

namespace {

// MAP_SHARED carries stores through to the file. A size of 0 makes mmap fail with EINVAL, so an
// empty file cannot be mapped.
uint8_t* map_shared(OSFile file, uint64_t size) {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
}

// The mapped file is the entity these lines are about: its path while it is
// being opened, its descriptor afterwards. errno is kept for the caller.
void log_path_failure(OSPath path, const char* what) {
  int error = errno;
  spdlog::critical("{}: {}: {}", std::string_view(path.data, path.size), what, std::strerror(error));
  errno = error;
}

void log_mapping_failure(const OSMemoryMapping* mapping, const char* what) {
  int error = errno;
  spdlog::critical("fd {}: {}: {}", mapping->fd.fd, what, std::strerror(error));
  errno = error;
}

// Opening over a live mapping would lose its descriptor and its address range.
void assert_closed(const OSMemoryMapping* mapping) {
  VEMRAFS_ASSERT_MSG(!mapping->fd && mapping->data == nullptr && mapping->size == 0,
                     "!mapping->fd && mapping->data == nullptr && mapping->size == 0");
}

// Unmaps the current range and maps new_size bytes; the caller has set the
// file's length when it had to.
bool remap(OSMemoryMapping* mapping, uint64_t new_size) {
  if (mapping->data && munmap(mapping->data, mapping->size) != 0) {
    log_mapping_failure(mapping, "failed to unmap file");
    return false;
  }
  // Cleared before the new mmap, so that after a failure close does not unmap a range that is
  // already gone. The descriptor stays open in that case.
  mapping->data = nullptr;
  mapping->size = new_size;
  mapping->data = map_shared(mapping->fd, new_size);
  if (!mapping->data) {
    log_mapping_failure(mapping, "failed to remap file");
    return false;
  }
  return true;
}

}  // namespace

bool OSMemoryMapping::create(OSMemoryMapping* mapping, OSPath path, uint64_t size) {
  assert_closed(mapping);
  OSFile file;
  if (!OSFile::create(&file, path)) {
    log_path_failure(path, "failed to create file for mmap");
    return false;
  }
  // A new file has length 0, and touching a mapped page wholly past the end of the file raises
  // SIGBUS, so the length is set before mapping.
  if (!OSFile::truncate(file, size)) {
    log_path_failure(path, "failed to truncate file for mmap");
    int error = errno;
    OSFile::close(&file);
    // Creation was exclusive, so the file removed here is the one made above and not an earlier
    // one. Removing it also lets a later create on this path succeed.
    OSFile::unlink(path);
    errno = error;
    return false;
  }
  uint8_t* data = map_shared(file, size);
  if (!data) {
    log_path_failure(path, "failed to map file");
    int error = errno;
    OSFile::close(&file);
    OSFile::unlink(path);
    errno = error;
    return false;
  }
  mapping->fd = file;
  mapping->size = size;
  mapping->data = data;
  return true;
}

bool OSMemoryMapping::open(OSMemoryMapping* mapping, OSPath path) {
  assert_closed(mapping);
  OSFile file;
  // Fails without a log line, unlike the steps below; errno tells the caller why, for instance
  // that the file does not exist.
  if (!OSFile::open(&file, path, OSFile::READ_WRITE)) return false;
  uint64_t size;
  if (!OSFile::size_of(file, &size)) {
    log_path_failure(path, "failed to stat file for mmap");
    int error = errno;
    OSFile::close(&file);
    errno = error;
    return false;
  }
  uint8_t* data = map_shared(file, size);
  if (!data) {
    log_path_failure(path, "failed to mmap file");
    int error = errno;
    OSFile::close(&file);
    errno = error;
    return false;
  }
  mapping->fd = file;
  mapping->size = size;
  mapping->data = data;
  return true;
}

void OSMemoryMapping::close(OSMemoryMapping* mapping) {
  // Tests both fields because a failed remap leaves an open descriptor with no data, which still
  // has to be closed.
  if (!mapping->fd && !mapping->data) return;
  if (mapping->data) munmap(mapping->data, mapping->size);
  OSFile::close(&mapping->fd);
  mapping->size = 0;
  mapping->data = nullptr;
}

// Unmaps before changing the length, so that no mapping reaches past the end of a shrunken file.
// If a later step fails, data is null and the old contents can no longer be reached through this
// object.
bool OSMemoryMapping::truncate(OSMemoryMapping* mapping, uint64_t new_size) {
  if (new_size == mapping->size) return true;
  if (mapping->data && munmap(mapping->data, mapping->size) != 0) {
    log_mapping_failure(mapping, "failed to unmap file");
    return false;
  }
  mapping->data = nullptr;
  if (!OSFile::truncate(mapping->fd, new_size)) {
    log_mapping_failure(mapping, "failed to truncate mmap'd file");
    return false;
  }
  return remap(mapping, new_size);
}

// Growing from 4096 to 8192 bytes lengthens the file, maps all 8192 bytes at a second address and
// then unmaps the first 4096. Both ranges share the file's pages, so bytes stored through the old
// one appear in the new one without copying.
bool OSMemoryMapping::grow(OSMemoryMapping* mapping, uint64_t new_size) {
  VEMRAFS_ASSERT_MSG(mapping->data != nullptr && new_size >= mapping->size,
                     "mapping->data != nullptr && new_size >= mapping->size");
  if (new_size == mapping->size) return true;
  uint64_t old_size = mapping->size;
  if (!OSFile::truncate(mapping->fd, new_size)) {
    log_mapping_failure(mapping, "failed to grow mmap'd file");
    return false;
  }
  // The new range is mapped before the old one goes, so that a failure
  // leaves the old mapping in place.
  uint8_t* data = map_shared(mapping->fd, new_size);
  if (!data) {
    log_mapping_failure(mapping, "failed to map grown file");
    int error = errno;
    // Takes back the added length, so the file again matches the old mapping, which is still in
    // use. errno is saved around it to report the mmap failure.
    OSFile::truncate(mapping->fd, old_size);
    errno = error;
    return false;
  }
  munmap(mapping->data, old_size);
  mapping->data = data;
  mapping->size = new_size;
  return true;
}

// Changes the mapped range but not the file's length, unlike truncate. The file must already be
// long enough for the pages that will be touched.
bool OSMemoryMapping::resize(OSMemoryMapping* mapping, uint64_t new_size) {
  if (new_size == mapping->size) return true;
  return remap(mapping, new_size);
}

bool OSMemoryMapping::sync(OSMemoryMapping* mapping) {
  VEMRAFS_ASSERT_MSG(static_cast<bool>(mapping->fd), "mapping->fd");
  const int error =
      SyncFailures::sync(SyncFailures::Kind::MSYNC, mapping->fd.fd, mapping->data, mapping->size, "mapped file");
  if (error != 0) {
    // The error arrives as a return value, so it is put into errno for both the log line and the
    // caller.
    errno = error;
    log_mapping_failure(mapping, "failed to msync file");
    return false;
  }
  return true;
}
