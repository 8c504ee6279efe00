// Reading a mount log (a file of 96-byte MountEventRecords) for people and
// tests: each operation is paired with its reply through the request id
// and shown on one line, in the order the operations were recorded.
//
//   <op> drive=<n> ino=<ino>[ ino2=..][ size=..][ offset=..][ name="..."][ name2="..."]
//       -> <reply>[ <ERRNO>][ size=..] <microseconds>us
//
// (on one line). A reply whose operation wrote no record (the lookups of
// "." and "..") shows as "(none) -> <reply> ..."; an operation whose
// reply is missing ends in "-> (no reply)". Request ids are reused once a
// request is answered, so a reply pairs with the latest unanswered
// operation of its id.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemrafs/mount/mount_event_record.h"

// The records in bytes; a trailing partial record is ignored.
std::vector<MountEventRecord> mount_log_records(const std::string& bytes);
// One line per operation (and per reply without one), without newlines.
std::vector<std::string> mount_log_pair(const std::vector<MountEventRecord>& records);
