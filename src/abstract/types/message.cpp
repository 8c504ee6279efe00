/*
 * Maps subprotocol names to protocols and back through one small table, and decides whether a
 * received record may be read at all. The check runs from cheap to specific: bounds first, then
 * whether the type suits the protocol, then the validator picked by type. Nothing is stored
 * between calls, so each record is judged on its own bytes and the protocol passed in. Request ids
 * for tagged messages also come from here.
 */
#include "abstract/types/message.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/ipc_messages.h"
#include "abstract/types/record_validator.h"
#include "common/os/os_random.h"

namespace {

// Ordered by name.
constexpr Message::ProtocolName PROTOCOLS[] = {
    {"vemrafs-host-v1", Message::PROTOCOL_HOST_IPC},
    {"vemrafs-v1.2.37", Message::PROTOCOL_DRIVE_V1_2_37},
    {"vemrafs-v1.5", Message::PROTOCOL_DRIVE_V1_5},
};

using Validator = bool (*)(const Message*, ConstArray<unsigned char>);

// Gives each record type's own is_valid one common signature, so that validator_of can return a
// plain function pointer.
template <typename T>
bool validate(const Message* message, ConstArray<unsigned char> buffer) {
  return T::is_valid(reinterpret_cast<const T*>(message), buffer);
}

// The accepted types. Fixed-size types check that the header states
// exactly their size; the others bound their variable parts.
Validator validator_of(uint8_t type) {
  // The protocol plays no part in the choice, so both drive protocols share one record layout per
  // type. A new type needs a case here, or is_valid refuses it.
  switch (type) {
    case Message::TYPE_CONNECT: return validate<MessageConnectV1_4>;
    case Message::TYPE_CONNECT_RESPONSE: return validate<MessageConnectResponse>;
    case Message::TYPE_HEAD: return validate<MessageHead>;
    case Message::TYPE_SET_HEAD: return validate<MessageSetHead>;
    case Message::TYPE_SET_HEAD_ERR: return validate<MessageSetHeadErr>;
    case Message::TYPE_REQ_OBJECTS: return validate<MessageReqObjectsV1_5>;
    case Message::TYPE_OBJECT: return validate<MessageObjectV1_5>;
    case Message::TYPE_BLOB_OPEN: return validate<MessageBlobOpen>;
    case Message::TYPE_BLOB_UPDATE: return validate<MessageBlobUpdate>;
    case Message::TYPE_BLOB_CLOSE: return validate<MessageBlobClose>;
    case Message::TYPE_BLOB_ERR: return validate<MessageBlobError>;
    case Message::TYPE_PEER_REQ_LIST: return validate<MessagePeerReqList>;
    case Message::TYPE_PEER_RES_LIST: return validate<MessagePeerResListV1_4>;
    case Message::TYPE_PEER_CHUNK_REQUEST: return validate<MessagePeerChunkRequest>;
    case Message::TYPE_MULTI_OBJECT: return validate<MessageMultiObjectV1_5>;
    case Message::TYPE_REQ_OBJECTS_ERR: return validate<MessageReqObjectsErrorV1_5>;
    case Message::TYPE_REQ_COMMITS: return validate<MessageReqCommits>;
    case Message::TYPE_PEER_MESSAGE: return validate<MessagePeerMessage>;
    case Message::TYPE_PEER_ERR: return validate<MessagePeerErr>;
    case Message::TYPE_IPC_HOST_REGISTER: return validate<MessageIPCHostRegister>;
    case Message::TYPE_IPC_HOST_ACCEPTED: return validate<MessageIPCHostAccepted>;
    case Message::TYPE_IPC_RPC_REQ: return validate<MessageIPCReqRemoteProcedureCall>;
    case Message::TYPE_IPC_RPC_RES: return validate<MessageIPCResRemoteProcedureCall>;
    case Message::TYPE_IPC_EVENT_ADD_LISTENER: return validate<MessageIPCEventAddListener>;
    case Message::TYPE_IPC_EVENT_REMOVE_LISTENER: return validate<MessageIPCEventRemoveListener>;
    case Message::TYPE_IPC_EVENT: return validate<MessageIPCEvent>;
    default: return nullptr;
  }
}

}  // namespace

Message::Protocol Message::protocol_from_string(ConstArray<char> name) {
  for (const ProtocolName& entry : PROTOCOLS) {
    if (name == str(entry.name)) return entry.protocol;
  }
  return PROTOCOL_NONE;
}

ConstArray<char> Message::protocol_to_string(Protocol protocol) {
  for (const ProtocolName& entry : PROTOCOLS) {
    if (entry.protocol == protocol) return str(entry.name);
  }
  VEMRAFS_ASSERT(0);
  return {};
}

ConstArray<Message::ProtocolName> Message::protocols() { return {std::size(PROTOCOLS), PROTOCOLS}; }

bool Message::is_valid(const Message* message, Protocol protocol, ConstArray<unsigned char> buffer) {
  // The header must lie in the buffer before size_of and type_of may read it.
  if (!check_bounds_fixed(buffer, message)) return false;
  if (protocol == PROTOCOL_NONE) return false;
  if (!check_bounds_range(buffer, message, size_of(message))) return false;
  const uint8_t type = type_of(message);
  // Both top bits must be set: 194 (0xC2) masks to 0xC0 and counts as IPC, while 37 (0x25) masks
  // to 0 and does not.
  const bool ipc_type = (type & IPC_TYPE_BITS) == IPC_TYPE_BITS;
  if (ipc_type != protocol_is_ipc(protocol)) return false;
  // Refuses protocol values outside the enum's names, which the comparison above would let through
  // as not IPC.
  if (!ipc_type && protocol != PROTOCOL_DRIVE_V1_5 && protocol != PROTOCOL_DRIVE_V1_2_37) return false;
  Validator validator = validator_of(type);
  // An unknown type has a null validator and is refused here without a call.
  return validator != nullptr && validator(message, buffer);
}

// Clears bit 31, which the tag keeps for the flag: 0x80000005 becomes 5.
uint32_t MessageWithTag::generate_request_id() { return create_random_uint32() & REQUEST_ID_MASK; }
