// MountEventStreamWriter: the daemon's mount-event log, a file of
// fixed-size records that the file-system operations append (one per
// operation and per reply) when a mount log file was asked for at start.
//
// The start-up deletes the file and creates it anew with open; without a
// log file the writer stays closed (descriptor -1) and append does
// nothing. Records go at the writer's offset, which moves on only when a
// whole record was written: a failed or short write is not reported and
// the next record overwrites it, so the file holds whole records only.
//
// Thread safety: append and is_open may be called from any thread (the
// file-system threads); one mutex orders the records. open and close
// belong to the start-up and teardown, while no file system writes.
#pragma once

#include <cstdint>
#include <mutex>

#include "abstract/base/array.h"
#include "common/os/file.h"
#include "common/os/path.h"

class MountEventStreamWriter {
 public:
  MountEventStreamWriter() = default;
  ~MountEventStreamWriter() { close(); }
  MountEventStreamWriter(const MountEventStreamWriter&) = delete;
  MountEventStreamWriter& operator=(const MountEventStreamWriter&) = delete;

  // Deletes the file at path and creates it anew, empty, as the log; a log
  // open before is closed first. False (closed, errno set) when the file
  // cannot be created.
  bool open(OSPath path);
  // Closes the log; nothing when it is closed.
  void close();
  bool is_open();
  // The descriptor of the log, -1 when closed.
  int32_t descriptor();
  // Where the next record goes.
  uint64_t offset();

  // Writes the record at the offset and moves the offset past it when
  // every byte was written. Nothing when the log is closed.
  void append(ConstArray<uint8_t> record);

 private:
  std::mutex mutex_;
  OSFile file_;
  uint64_t offset_ = 0;
};
