// MountEvent: one entry of a mount's event stream, recorded per file-system
// request and per reply. Stored streams are read back by later runs and by
// tools, so the one-byte type numbers and their names below are fixed: new
// kinds get new numbers, existing numbers never change meaning.
//
// The rest of the record is laid out by the mount code that writes the
// stream; this header carries only the type numbering.
//
// Thread safety: pure functions over static texts.
#pragma once

#include <cstdint>

struct MountEvent {
  // Type 0: no event. Types 1 to 28 are requests, 29 to 39 replies.
  static constexpr uint8_t TYPE_NONE = 0;
  static constexpr uint8_t TYPE_FIRST_REPLY = 29;
  static constexpr uint8_t TYPE_LAST = 39;

  // The short name of an event type for logs and listings: "-" for 0,
  // "???" for 12 (a number that never named an operation) and for every
  // type above TYPE_LAST. Never fails; the text is static.
  static const char* type_name(uint8_t type);
};
