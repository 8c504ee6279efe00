/*
 * Writes each record at an offset the writer tracks itself. Every method takes the mutex, so the
 * file and its offset change together.
 */
#include "vemrafs/mount_event_stream_writer.h"

bool MountEventStreamWriter::open(OSPath path) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSFile::close(&file_);
  offset_ = 0;
  // A log of an earlier run is replaced, never appended to.
  OSFile::unlink(path);
  return OSFile::create(&file_, path);
}

void MountEventStreamWriter::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  OSFile::close(&file_);
  offset_ = 0;
}

bool MountEventStreamWriter::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(file_);
}

int32_t MountEventStreamWriter::descriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A snapshot: once the mutex is released, close or open may end this descriptor, so the caller
  // must not outlive the log with it.
  return file_.fd;
}

uint64_t MountEventStreamWriter::offset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_;
}

void MountEventStreamWriter::append(ConstArray<uint8_t> record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_ || record.size == 0) return;
  int64_t written = OSFile::write(file_, offset_, offset_ + record.size, record.data);
  if (written == static_cast<int64_t>(record.size)) offset_ += record.size;
}
