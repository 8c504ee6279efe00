// The mount log reader: operations paired with their replies by request
// id, including reused ids, replies without an operation and operations
// without a reply.

#include "mount_log.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Feeds hand-made log records to the reader as raw bytes and compares the lines it returns with
// literal text. This helper builds one record, always for drive 7, and sets its time last, in
// place of whatever mount_event_make put there, so that the durations are exact: 4000000 ns less
// 1000000 ns is the 3000us of the lookup.
MountEventRecord record(uint8_t type, uint64_t request, uint64_t time_ns, uint64_t ino = 0, const char* name = nullptr,
                        int32_t error = 0, uint64_t size = 0) {
  MountEventFields fields;
  fields.ino = ino;
  fields.name = name;
  fields.error = error;
  fields.size = size;
  MountEventRecord made = mount_event_make(type, 7, request, fields);
  made.time = time_ns;
  return made;
}

TEST(MountLog, PairsEachOperationWithItsReplyByRequest) {
  // Request 0xB is answered before 0xA, so pairing by position would fail. The expected lines
  // follow the order in which operations began, with the lone reply at its own place.
  std::vector<MountEventRecord> records = {
      record(MountEventRecord::LOOKUP, 0xA, 1000000, 5, "a-name-longer-than-fifteen"),
      record(MountEventRecord::GETATTR, 0xB, 2000000, 1),
      record(MountEventRecord::REPLY_ATTR, 0xB, 2500000),
      record(MountEventRecord::REPLY, 0xA, 4000000, 0, nullptr, ENOENT),
      // The id is free again once answered.
      record(MountEventRecord::GETATTR, 0xA, 5000000, 9),
      record(MountEventRecord::REPLY_ENTRY, 0xC, 6000000),
      record(MountEventRecord::REPLY_BUF, 0xA, 7000000, 0, nullptr, 0, 4096),
      record(MountEventRecord::FORGET, 0xD, 8000000, 3),
  };
  // The length is explicit because records can hold zero bytes. The seven trailing bytes stand for
  // a cut-off record and must add no line.
  std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(MountEventRecord));
  bytes += "partial";
  EXPECT_EQ(mount_log_pair(mount_log_records(bytes)), (std::vector<std::string>{
                                                          "lookup drive=7 ino=5 name=\"a-name-longer-t\" -> reply ENOENT 3000us",
                                                          "getattr drive=7 ino=1 -> reply_attr 500us",
                                                          "getattr drive=7 ino=9 -> reply_buf size=4096 2000us",
                                                          "(none) -> reply_entry 0us",
                                                          "forget drive=7 ino=3 -> (no reply)",
                                                      }));
}

}  // namespace
