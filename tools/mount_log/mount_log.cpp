/*
 * Turns the raw bytes of a mount log into records, joins operations and replies by request id, and
 * formats each pair as one line. mount_log_pair formats only after the last record, because a
 * reply can come many records after its operation. The text helpers leave out zero and empty
 * fields, so a field that is really 0 looks the same as one that was not set.
 */
#include "mount_log.h"

#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "abstract/utils/errnoname.h"

namespace {

// A name field as text: printable ASCII kept, other bytes as \xNN.
std::string name_text(const char (&field)[MountEventRecord::NAME_SIZE]) {
  std::string text;
  // A name that fills the field has no terminator, hence both bounds.
  for (size_t i = 0; i < MountEventRecord::NAME_SIZE && field[i] != '\0'; ++i) {
    auto c = static_cast<unsigned char>(field[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += fmt::format("\\x{:02x}", c);
    }
  }
  return text;
}

std::string type_text(uint8_t type) {
  if (type == MountEventRecord::REPLY_READLINK) return "reply_readlink";
  return MountEvent::type_name(type);
}

std::string operation_text(const MountEventRecord& op) {
  std::string text = fmt::format("{} drive={} ino={}", type_text(op.type), op.drive_number, op.ino);
  if (op.ino2 != 0) text += fmt::format(" ino2={}", op.ino2);
  if (op.size != 0) text += fmt::format(" size={}", op.size);
  if (op.offset != 0) text += fmt::format(" offset={}", op.offset);
  if (op.name[0] != '\0') text += fmt::format(" name=\"{}\"", name_text(op.name));
  if (op.name2[0] != '\0') text += fmt::format(" name2=\"{}\"", name_text(op.name2));
  return text;
}

std::string reply_text(const MountEventRecord& reply, uint64_t since) {
  std::string text = type_text(reply.type);
  if (reply.error != 0) {
    const char* name = errnoname(reply.error);
    text += name != nullptr ? fmt::format(" {}", name) : fmt::format(" errno {}", reply.error);
  }
  if (reply.size != 0) text += fmt::format(" size={}", reply.size);
  // A reply stamped earlier than its operation counts as 0 instead of wrapping around. A
  // difference of 7900 prints as 7us.
  uint64_t elapsed = reply.time >= since ? reply.time - since : 0;
  text += fmt::format(" {}us", elapsed / 1000);
  return text;
}

struct Entry {
  std::optional<MountEventRecord> op;
  std::optional<MountEventRecord> reply;
};

}  // namespace

std::vector<MountEventRecord> mount_log_records(const std::string& bytes) {
  std::vector<MountEventRecord> records(bytes.size() / sizeof(MountEventRecord));
  // Copied rather than cast, since the string's bytes need not be aligned for a record. 200 bytes
  // give two 96-byte records and leave 8 out.
  if (!records.empty()) std::memcpy(static_cast<void*>(records.data()), bytes.data(), records.size() * sizeof(MountEventRecord));
  return records;
}

std::vector<std::string> mount_log_pair(const std::vector<MountEventRecord>& records) {
  std::vector<Entry> entries;
  std::map<uint64_t, size_t> unanswered;  // request -> its entry
  for (const MountEventRecord& record : records) {
    if (!MountEventRecord::is_reply(record.type)) {
      // An index stays valid while entries grows. If the id is still unanswered, the newer
      // operation takes it over and the older one keeps no reply.
      unanswered[record.request] = entries.size();
      entries.push_back({record, std::nullopt});
      continue;
    }
    auto it = unanswered.find(record.request);
    if (it == unanswered.end()) {
      entries.push_back({std::nullopt, record});
    } else {
      entries[it->second].reply = record;
      unanswered.erase(it);
    }
  }
  std::vector<std::string> lines;
  for (const Entry& entry : entries) {
    std::string op = entry.op ? operation_text(*entry.op) : "(none)";
    // A reply alone is measured against itself and shows 0us.
    std::string reply = entry.reply ? reply_text(*entry.reply, entry.op ? entry.op->time : entry.reply->time)
                                    : "(no reply)";
    lines.push_back(op + " -> " + reply);
  }
  return lines;
}
