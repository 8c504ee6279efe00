/*
 * Builds and checks the records of the host IPC. A builder with variable parts allocates the fixed
 * part, appends each text or byte string behind it and then stores its place in the matching
 * RelArray; records without variable parts are filled in the caller's memory. The appends take the
 * address of the message pointer, so the builders go on through message after each one. On the
 * receiving side is_valid must pass before a record's references are followed.
 */
#include "abstract/types/ipc_messages.h"

#include "abstract/types/message_frame.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr uint64_t IPC_TABLE_ALIGNMENT = 4;
constexpr uint64_t IPC_TEXT_ALIGNMENT = 1;
// The registration's texts start at multiples of 4.
constexpr uint64_t REGISTER_TEXT_ALIGNMENT = 4;

// Whether a message of the fixed part, variable_bytes and up to padding
// bytes of alignment before its variable parts fits in the header's size.
bool message_fits(uint64_t fixed, uint64_t variable_bytes, uint64_t padding) {
  // The first test keeps the sum from wrapping: with variable_bytes of 2^64 - 8, a fixed part of
  // 16 and padding of 4 the sum would come out as 12 and seem to fit.
  return variable_bytes <= Message::MAX_SIZE && fixed + variable_bytes + padding <= Message::MAX_SIZE;
}

}  // namespace

MessageIPCHostRegister* MessageIPCHostRegister::build(Allocator* allocator, ConstArray<char> host_name,
                                                      ConstArray<char> executable_path) {
  auto* message = message_alloc<MessageIPCHostRegister>(allocator, Message::TYPE_IPC_HOST_REGISTER);
  Array<char> name = copy_array_into(allocator, &message, host_name, REGISTER_TEXT_ALIGNMENT);
  message->host_name.set(name);
  Array<char> path = copy_array_into(allocator, &message, executable_path, REGISTER_TEXT_ALIGNMENT);
  message->executable_path.set(path);
  return message;
}

bool MessageIPCHostRegister::is_valid(const MessageIPCHostRegister* message, ConstArray<unsigned char> buffer) {
  // The order matters: both references lie in the fixed part, so they can be read only once the
  // frame check has shown that the buffer holds it.
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->host_name) &&
         check_bounds_array(buffer, message->executable_path);
}

void MessageIPCHostAccepted::build(MessageIPCHostAccepted* message) {
  message_fill(message, Message::TYPE_IPC_HOST_ACCEPTED);
}

bool MessageIPCHostAccepted::is_valid(const MessageIPCHostAccepted* message, ConstArray<unsigned char> buffer) {
  // There is no variable part, so the size must match exactly and no reference remains to be
  // bounded.
  return message_exact_is_valid(message, buffer);
}

MessageIPCReqRemoteProcedureCall* MessageIPCReqRemoteProcedureCall::build(Allocator* allocator,
                                                                          unsigned int request_id,
                                                                          ConstArray<ConstArray<char>> arguments) {
  // Two arguments of 2 and 5 characters need 2 * 8 + 2 + 5 = 23 bytes; with the fixed 16 and 4 for
  // alignment, 43 is compared with the limit.
  uint64_t bytes = arguments.size * sizeof(RelArray<char>);
  for (const ConstArray<char>& argument : arguments) bytes += argument.size;
  if (!message_fits(sizeof(MessageIPCReqRemoteProcedureCall), bytes, IPC_TABLE_ALIGNMENT)) return nullptr;
  auto* message = message_alloc<MessageIPCReqRemoteProcedureCall>(allocator, Message::TYPE_IPC_RPC_REQ);
  message->request_id = request_id;
  Array<RelArray<char>> table =
      alloc_array_into<RelArray<char>>(allocator, &message, arguments.size, IPC_TABLE_ALIGNMENT);
  // Clears the elements, so that the record holds no stray references while the texts are still
  // being appended. memset requires a valid pointer even for zero bytes, so an empty table skips
  // it.
  if (arguments.size) std::memset(static_cast<void*>(table.data), 0, arguments.size * sizeof(RelArray<char>));
  message->arguments.set(table);
  for (uint64_t i = 0; i < arguments.size; ++i) {
    // The copy may give message a new address, which is why the element is reached through
    // message->arguments and not through table.
    Array<char> text = copy_array_into(allocator, &message, arguments[i], IPC_TEXT_ALIGNMENT);
    message->arguments[i].set(text);
  }
  return message;
}

bool MessageIPCReqRemoteProcedureCall::is_valid(const MessageIPCReqRemoteProcedureCall* message,
                                                ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  // The table must be bounded and aligned before the loop may read its elements. Each element is
  // then checked too, as a table inside the buffer can still refer to text outside it.
  if (!check_bounds_array_aligned(buffer, message->arguments)) return false;
  for (const RelArray<char>& argument : message->arguments) {
    if (!check_bounds_array(buffer, argument)) return false;
  }
  return true;
}

MessageIPCResRemoteProcedureCall* MessageIPCResRemoteProcedureCall::build(Allocator* allocator,
                                                                          unsigned int request_id, int code,
                                                                          bool binary, ConstArray<char> payload) {
  // No padding is counted because the payload has alignment 1 and follows the 24-byte fixed part
  // directly; the largest payload is Message::MAX_SIZE - 24 bytes.
  if (!message_fits(sizeof(MessageIPCResRemoteProcedureCall), payload.size, 0)) return nullptr;
  auto* message = message_alloc<MessageIPCResRemoteProcedureCall>(allocator, Message::TYPE_IPC_RPC_RES);
  message->request_id = request_id;
  message->code = code;
  message->binary = binary ? 1 : 0;
  Array<char> bytes = copy_array_into(allocator, &message, payload, IPC_TEXT_ALIGNMENT);
  message->payload.set(bytes);
  return message;
}

bool MessageIPCResRemoteProcedureCall::is_valid(const MessageIPCResRemoteProcedureCall* message,
                                                ConstArray<unsigned char> buffer) {
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->payload);
}

MessageIPCEventAddListener* MessageIPCEventAddListener::build(Allocator* allocator, unsigned char event_type,
                                                              int listener_id, ConstArray<unsigned char> parameter) {
  auto* message = message_alloc<MessageIPCEventAddListener>(allocator, Message::TYPE_IPC_EVENT_ADD_LISTENER);
  message->event_type = event_type;
  message->listener_id = listener_id;
  Array<unsigned char> bytes = copy_array_into(allocator, &message, parameter, IPC_TEXT_ALIGNMENT);
  message->parameter.set(bytes);
  return message;
}

bool MessageIPCEventAddListener::is_valid(const MessageIPCEventAddListener* message,
                                          ConstArray<unsigned char> buffer) {
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->parameter);
}

void MessageIPCEventRemoveListener::build(MessageIPCEventRemoveListener* message, int listener_id) {
  message_fill(message, Message::TYPE_IPC_EVENT_REMOVE_LISTENER);
  message->listener_id = listener_id;
}

bool MessageIPCEventRemoveListener::is_valid(const MessageIPCEventRemoveListener* message,
                                             ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

MessageIPCEvent* MessageIPCEvent::build(Allocator* allocator, unsigned char event_type, int listener_id,
                                        ConstArray<unsigned char> payload) {
  // As for the answer, but with a fixed part of 20 bytes. Callers must handle null, as an event
  // too large for one message is not split.
  if (!message_fits(sizeof(MessageIPCEvent), payload.size, 0)) return nullptr;
  auto* message = message_alloc<MessageIPCEvent>(allocator, Message::TYPE_IPC_EVENT);
  message->event_type = event_type;
  message->listener_id = listener_id;
  Array<unsigned char> bytes = copy_array_into(allocator, &message, payload, IPC_TEXT_ALIGNMENT);
  message->payload.set(bytes);
  return message;
}

bool MessageIPCEvent::is_valid(const MessageIPCEvent* message, ConstArray<unsigned char> buffer) {
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->payload);
}
