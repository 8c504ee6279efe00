// Message: the common frame of the drive protocol (between this machine and
// the drive server) and of the host IPC (between the daemon and its local
// clients). Each message is one self-contained record sent as one
// WebSocket frame. The connection's subprotocol name selects a Protocol,
// and every received message is checked with Message::is_valid against it
// before anything reads it.
//
// Header (first u32 of every message): type in bits 0-7, total message
// size in bytes in bits 8-31. Tagged messages follow it with a u32 tag:
// request id in bits 0-30, a flag in bit 31 (set on requests, and on the
// last message of an answer to a pull).
//
// The records of each type are in drive_messages.h and ipc_messages.h.
//
// Thread safety: pure functions; generate_request_id may run on any thread.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

struct Message {
  enum Protocol : uint8_t {
    PROTOCOL_NONE = 0,
    PROTOCOL_HOST_IPC = 1,
    PROTOCOL_DRIVE_V1_5 = 2,
    PROTOCOL_DRIVE_V1_2_37 = 3,
  };

  static constexpr uint8_t TYPE_CONNECT = 1;
  static constexpr uint8_t TYPE_CONNECT_RESPONSE = 2;
  static constexpr uint8_t TYPE_HEAD = 3;
  static constexpr uint8_t TYPE_SET_HEAD = 4;
  static constexpr uint8_t TYPE_SET_HEAD_ERR = 5;
  static constexpr uint8_t TYPE_REQ_OBJECTS = 6;
  static constexpr uint8_t TYPE_OBJECT = 7;
  static constexpr uint8_t TYPE_BLOB_OPEN = 8;
  static constexpr uint8_t TYPE_BLOB_UPDATE = 10;
  static constexpr uint8_t TYPE_BLOB_CLOSE = 11;
  static constexpr uint8_t TYPE_BLOB_ERR = 12;
  static constexpr uint8_t TYPE_PEER_REQ_LIST = 14;
  static constexpr uint8_t TYPE_PEER_RES_LIST = 15;
  static constexpr uint8_t TYPE_PEER_CHUNK_REQUEST = 16;
  static constexpr uint8_t TYPE_MULTI_OBJECT = 17;
  static constexpr uint8_t TYPE_REQ_OBJECTS_ERR = 18;
  static constexpr uint8_t TYPE_REQ_COMMITS = 19;
  static constexpr uint8_t TYPE_PEER_MESSAGE = 36;
  static constexpr uint8_t TYPE_PEER_ERR = 37;
  static constexpr uint8_t TYPE_IPC_HOST_REGISTER = 192;
  static constexpr uint8_t TYPE_IPC_HOST_ACCEPTED = 193;
  static constexpr uint8_t TYPE_IPC_RPC_REQ = 194;
  static constexpr uint8_t TYPE_IPC_RPC_RES = 195;
  static constexpr uint8_t TYPE_IPC_EVENT_ADD_LISTENER = 196;
  static constexpr uint8_t TYPE_IPC_EVENT_REMOVE_LISTENER = 197;
  static constexpr uint8_t TYPE_IPC_EVENT = 198;
  // Types with both top bits set belong to the host IPC.
  static constexpr uint8_t IPC_TYPE_BITS = 0xC0;

  static constexpr int SIZE_SHIFT = 8;
  static constexpr uint32_t HEADER_SIZE = 4;
  // The largest size the header's 24 bits hold; a builder refuses a
  // message that would be larger, whose size would wrap.
  static constexpr uint32_t MAX_SIZE = (1u << 24) - 1;

  uint32_t header;

  static uint8_t type_of(const Message* message) { return static_cast<uint8_t>(message->header & 0xFF); }
  static uint32_t size_of(const Message* message) { return message->header >> SIZE_SHIFT; }
  static void set_header(Message* message, uint8_t type, uint32_t size) {
    message->header = type | size << SIZE_SHIFT;
  }
  // Replaces the size and keeps the type.
  static void set_size_of(Message* message, uint32_t size) {
    message->header = (message->header & 0xFF) | size << SIZE_SHIFT;
  }

  // The protocol of a subprotocol name: "vemrafs-host-v1" 1, "vemrafs-v1.5"
  // 2, "vemrafs-v1.2.37" 3; PROTOCOL_NONE for any other name.
  static Protocol protocol_from_string(ConstArray<char> name);
  // The name of a protocol. REQUIRES: protocol 1 to 3 (assertion "0").
  static ConstArray<char> protocol_to_string(Protocol protocol);
  static bool protocol_is_ipc(Protocol protocol) { return protocol == PROTOCOL_HOST_IPC; }

  // The subprotocol names by name, as the connections offer them.
  struct ProtocolName {
    const char* name;
    Protocol protocol;
  };
  static ConstArray<ProtocolName> protocols();

  // False at the first failure: the header lies in the buffer and the
  // protocol is not PROTOCOL_NONE; the declared size lies in the buffer;
  // IPC types (192 and above) only on the host IPC and the others only on
  // a drive protocol; a known type; then the fixed size of a fixed-size
  // type, or the type's own validator.
  static bool is_valid(const Message* message, Protocol protocol, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(Message) == 4);

struct MessageWithTag {
  static constexpr uint32_t FLAG = 0x80000000u;
  static constexpr uint32_t REQUEST_ID_MASK = 0x7FFFFFFFu;

  uint32_t header;
  uint32_t tag;

  static uint32_t request_id_of(const MessageWithTag* message) { return message->tag & REQUEST_ID_MASK; }
  static bool flag_of(const MessageWithTag* message) { return message->tag & FLAG; }
  // Stores the low 31 bits of request_id and the flag in bit 31.
  static void set_tag(MessageWithTag* message, uint32_t request_id, bool flag) {
    message->tag = (request_id & REQUEST_ID_MASK) | (flag ? FLAG : 0);
  }
  // A random id of 31 bits.
  static uint32_t generate_request_id();
};
static_assert(sizeof(MessageWithTag) == 8);
