// The records of the host IPC (Message types 192 to 198), exchanged between
// the daemon and its local clients over the loopback connection: a client
// registers as a host, runs a command in the daemon as a remote procedure
// call and receives its result, and subscribes to event-bus events, which
// the daemon then forwards. Offsets are from the start of the message;
// bytes not named are 0.
//
// Validators first check the fixed part and the declared size against the
// buffer, then bound every reference. Builders allocate from the caller's
// allocator unless a record is passed in. The builders of calls, answers
// and events return null, allocating nothing, when the message would be
// larger than Message::MAX_SIZE.
//
// Thread safety: built records are immutable; builders belong to one
// thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/rel_pointer.h"

// Type 192, fixed 20 bytes.
struct MessageIPCHostRegister : MessageRecord<MessageIPCHostRegister> {
  uint32_t header;
  RelArray<char> host_name;
  RelArray<char> executable_path;  // of the registering program

  // The host name, then the path, each at alignment 4.
  static MessageIPCHostRegister* build(Allocator* allocator, ConstArray<char> host_name,
                                       ConstArray<char> executable_path);
  static bool is_valid(const MessageIPCHostRegister* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCHostRegister) == 20);

// Type 193, exactly 4 bytes: the header only.
struct MessageIPCHostAccepted : MessageRecord<MessageIPCHostAccepted> {
  uint32_t header;

  static void build(MessageIPCHostAccepted* message);
  static bool is_valid(const MessageIPCHostAccepted* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCHostAccepted) == 4);

// Type 194, fixed 16 bytes.
struct MessageIPCReqRemoteProcedureCall : MessageRecord<MessageIPCReqRemoteProcedureCall> {
  uint32_t header;
  uint32_t request_id;
  RelArray<RelArray<char>> arguments;  // the command name, then its arguments

  // The argument table directly at 16, then each argument's text.
  static MessageIPCReqRemoteProcedureCall* build(Allocator* allocator, unsigned int request_id,
                                                 ConstArray<ConstArray<char>> arguments);
  // The argument table and every argument in the buffer.
  static bool is_valid(const MessageIPCReqRemoteProcedureCall* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCReqRemoteProcedureCall) == 16);

// Type 195, fixed 24 bytes.
struct MessageIPCResRemoteProcedureCall : MessageRecord<MessageIPCResRemoteProcedureCall> {
  uint32_t header;
  uint32_t request_id;  // of the call answered
  int32_t code;         // the command's result code
  uint8_t binary;       // 1: the payload is bytes; 0: text
  uint8_t reserved[3];
  RelArray<char> payload;  // empty when the command produced none

  static MessageIPCResRemoteProcedureCall* build(Allocator* allocator, unsigned int request_id, int code,
                                                 bool binary, ConstArray<char> payload);
  static bool is_valid(const MessageIPCResRemoteProcedureCall* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCResRemoteProcedureCall) == 24);

// Type 196, fixed 20 bytes.
struct MessageIPCEventAddListener : MessageRecord<MessageIPCEventAddListener> {
  uint32_t header;
  uint8_t event_type;  // the event-bus id to listen to
  uint8_t reserved[3];
  int32_t listener_id;                // chosen by the client
  RelArray<unsigned char> parameter;  // the listener filter for the event bus

  static MessageIPCEventAddListener* build(Allocator* allocator, unsigned char event_type, int listener_id,
                                           ConstArray<unsigned char> parameter);
  static bool is_valid(const MessageIPCEventAddListener* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCEventAddListener) == 20);

// Type 197, exactly 8 bytes.
struct MessageIPCEventRemoveListener : MessageRecord<MessageIPCEventRemoveListener> {
  uint32_t header;
  int32_t listener_id;

  static void build(MessageIPCEventRemoveListener* message, int listener_id);
  static bool is_valid(const MessageIPCEventRemoveListener* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCEventRemoveListener) == 8);

// Type 198, fixed 20 bytes.
struct MessageIPCEvent : MessageRecord<MessageIPCEvent> {
  uint32_t header;
  uint8_t event_type;
  uint8_t reserved[3];
  int32_t listener_id;              // of the subscription that matched
  RelArray<unsigned char> payload;  // the event's bytes

  static MessageIPCEvent* build(Allocator* allocator, unsigned char event_type, int listener_id,
                                ConstArray<unsigned char> payload);
  static bool is_valid(const MessageIPCEvent* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageIPCEvent) == 20);
