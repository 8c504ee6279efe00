// The records of the drive protocol (Message types 1 to 37): connecting
// with tokens, learning and setting the drive's head commit, pulling
// objects and commits, opening, updating and closing blob drafts, and the
// peer messages. Each starts with the Message header (and, when tagged,
// the tag word) of message.h; offsets are from the start of the message
// and bytes not named are 0. Variable parts follow the fixed part.
//
// Validators take the message and the received buffer; each first checks
// its fixed part and its declared size against the buffer, and bounds every
// reference before it is followed. Message::is_valid dispatches to them.
// Builders allocate from the caller's allocator (or fill a caller-provided
// record) and return the message, owned by that allocator.
//
// Thread safety: built records are immutable; builders belong to one
// thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/message.h"
#include "abstract/types/object_id.h"
#include "abstract/types/rel_pointer.h"

// The object record (object.h); messages only carry it.
struct Object;

// Gives every message record the size_of/set_size_of over its header that
// the record appends (record_builder.h) use.
template <typename T>
struct MessageRecord {
  static uint32_t size_of(const T* message) { return Message::size_of(reinterpret_cast<const Message*>(message)); }
  static void set_size_of(T* message, uint32_t size) {
    Message::set_size_of(reinterpret_cast<Message*>(message), size);
  }
};

// Validates an object record embedded in a message against the message
// buffer: the object starts a multiple of 4 from the buffer's start, lies
// wholly inside the buffer and passes Object::is_valid.
bool message_object_is_valid(const Object* object, ConstArray<unsigned char> buffer);

// Type 1, fixed 64 bytes.
struct MessageConnectV1_4 : MessageRecord<MessageConnectV1_4> {
  uint32_t header;
  RelArray<RelArray<char>> tokens;  // at least one
  Hash machine_id;
  RelArray<char> machine_description;
  RelArray<char> user_agent;
  // 1 when the connecting token carries a sub-drive path set.
  uint32_t subdrive;

  // The token table (8 bytes each) at 64, each token's text, then the
  // description and the user agent (texts at alignment 1). Null when the
  // message would outgrow its 24-bit size word (millions of tokens).
  static MessageConnectV1_4* build(Allocator* allocator, ConstArray<ConstArray<char>> tokens, const Hash& machine_id,
                                   ConstArray<char> machine_description, ConstArray<char> user_agent,
                                   unsigned int subdrive);
  // At least one token; the token table, every token, the description and
  // the user agent in the buffer.
  static bool is_valid(const MessageConnectV1_4* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageConnectV1_4) == 64);

// Type 2, exactly 8 bytes.
struct MessageConnectResponse : MessageRecord<MessageConnectResponse> {
  static constexpr uint32_t SUCCESS = 0;
  static constexpr uint32_t ERR_DRIVE_UNAVAILABLE = 1;
  static constexpr uint32_t ERR_ALREADY_CONNECTED = 2;
  static constexpr uint32_t ERR_ACCESS_DENIED = 3;
  static constexpr uint32_t ERR_TOKEN_INVALID = 4;
  static constexpr uint32_t ERR_TOKEN_EXPIRED = 5;
  static constexpr uint32_t ERR_INVALID_REAUTH = 6;
  static constexpr uint32_t ERR_INVALID_REQUEST = 7;
  static constexpr uint32_t ERR_FEATURE_NOT_SUPPORTED = 8;

  uint32_t header;
  uint32_t response_code;

  static bool is_valid(const MessageConnectResponse* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageConnectResponse) == 8);

// Type 3, exactly 36 bytes: the drive's current head commit.
struct MessageHead : MessageRecord<MessageHead> {
  uint32_t header;
  ObjectIdV1 head;

  static bool is_valid(const MessageHead* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageHead) == 36);

// Type 4, exactly 36 bytes: the commit that becomes the drive's head.
struct MessageSetHead : MessageRecord<MessageSetHead> {
  uint32_t header;
  ObjectIdV1 head;

  static void build(MessageSetHead* message, const ObjectIdV1& head);
  static bool is_valid(const MessageSetHead* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageSetHead) == 36);

// Type 5, exactly 8 bytes; the code is not interpreted here.
struct MessageSetHeadErr : MessageRecord<MessageSetHeadErr> {
  uint32_t header;
  uint32_t error_code;

  static bool is_valid(const MessageSetHeadErr* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageSetHeadErr) == 8);

// Type 6, fixed 24 bytes.
struct MessageReqObjectsV1_5 : MessageRecord<MessageReqObjectsV1_5> {
  uint32_t header;
  uint32_t tag;
  RelArray<ObjectIdV1> want;
  RelArray<ObjectIdV1> have;

  // The most ids, want and have together, one message can carry.
  static constexpr uint64_t MAX_IDS = (Message::MAX_SIZE - 24) / sizeof(ObjectIdV1);

  // The want ids directly at 24, then the have ids; tag = request id with
  // the flag set. Null when the ids do not fit in one message (more than
  // MAX_IDS): send such a request in parts.
  static MessageReqObjectsV1_5* build(Allocator* allocator, ConstArray<ObjectIdV1> want, ConstArray<ObjectIdV1> have,
                                      unsigned int request_id);

  // One message of a request that may be too long for one: the wants from
  // index first on, as many as fit, and the have ids that go with them.
  // Each part is a request of its own, answered on its own. When want and
  // have do not fit together, the wants keep at least half the room and
  // the have list is cut short: it only spares the server sending what
  // the client has, which it then receives again and skips.
  struct Part {
    ConstArray<ObjectIdV1> want;
    ConstArray<ObjectIdV1> have;
  };
  static Part part(ConstArray<ObjectIdV1> want, ConstArray<ObjectIdV1> have, uint64_t first);
  // Both id lists in the buffer.
  static bool is_valid(const MessageReqObjectsV1_5* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageReqObjectsV1_5) == 24);

// Type 18, fixed 24 bytes; only logged.
struct MessageReqObjectsErrorV1_5 : MessageRecord<MessageReqObjectsErrorV1_5> {
  uint32_t header;
  uint32_t tag;
  RelArray<ObjectIdV1> want;
  RelArray<ObjectIdV1> have;

  static bool is_valid(const MessageReqObjectsErrorV1_5* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageReqObjectsErrorV1_5) == 24);

// Type 7, fixed 44 bytes: one object of an answer to a pull.
struct MessageObjectV1_5 : MessageRecord<MessageObjectV1_5> {
  uint32_t header;
  uint32_t tag;  // the request answered; flag on the last message
  ObjectIdV1 object_id;
  RelPointer<Object> object;

  // A non-null object that is valid against the message buffer.
  static bool is_valid(const MessageObjectV1_5* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageObjectV1_5) == 44);

// Type 17, fixed 40 bytes: a chain of objects. Each added object takes, at
// the next multiple of 4 of the used bytes, its node, the entry right
// behind it and the object record right behind that.
struct MessageMultiObjectV1_5 : MessageRecord<MessageMultiObjectV1_5> {
  static constexpr uint32_t FIXED_SIZE = 40;

  struct Entry {
    ObjectIdV1 id;
    RelPointer<Object> object;
  };
  struct Node {
    RelPointer<Node> next;  // null at the end
    RelPointer<Entry> entry;
  };

  uint32_t header;
  uint32_t tag;  // flag on the last message of an answer
  RelPointer<Node> first;
  RelPointer<Node> last;
  uint64_t count;
  // Bytes used after the fixed part, and available when allocated.
  uint64_t used;
  uint64_t available;

  // An empty chain with room for available bytes of nodes and objects.
  static MessageMultiObjectV1_5* create(Allocator* allocator, uint64_t available);
  // The same in the caller's buffer of FIXED_SIZE + available bytes. Only
  // the fixed part is written: add writes every byte a message carries, so
  // a sender can reuse one buffer without clearing its room each time.
  static MessageMultiObjectV1_5* init(void* buffer, uint64_t available);
  // Appends the object; false (and nothing changed) when it does not fit
  // in the bytes still available, so the caller sends this message and
  // starts another.
  static bool add(MessageMultiObjectV1_5* message, const ObjectIdV1& id, const Object* object);

  // Walks the chain from the first node, bounding each node, entry and
  // object; the number of nodes must equal count. The count may not exceed
  // what the buffer can hold and the nodes, entries and objects walked may
  // not add up to more bytes than the buffer has, so a cycle or shared
  // parts end the walk quickly.
  static bool is_valid(const MessageMultiObjectV1_5* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageMultiObjectV1_5::Entry) == 36);
static_assert(sizeof(MessageMultiObjectV1_5::Node) == 8);
static_assert(sizeof(MessageMultiObjectV1_5) == 40);

// Type 19, fixed 52 bytes.
struct MessageReqCommits : MessageRecord<MessageReqCommits> {
  uint32_t header;
  uint32_t tag;
  int32_t reserved;                // 0 in every request sent
  RelArray<ObjectIdV1> have;       // the commits the sender has
  ObjectIdV1 head;                 // the commit to reach

  // The have ids directly after the fixed part; tag = request id with the
  // flag set. Null when they do not fit in one message.
  static MessageReqCommits* build(Allocator* allocator, ConstArray<ObjectIdV1> have, const ObjectIdV1& head,
                                  unsigned int request_id);
  static bool is_valid(const MessageReqCommits* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageReqCommits) == 52);

// Type 8, fixed 56 bytes.
struct MessageBlobOpen : MessageRecord<MessageBlobOpen> {
  uint32_t header;
  uint32_t reserved;
  BlobId blob_id;
  RelPointer<BlobDraft> draft;  // copied behind the fixed part at alignment 8, or 0
  uint32_t reserved_end;

  // Copies the draft (when not null) at alignment 8.
  static MessageBlobOpen* build(Allocator* allocator, const BlobId& blob_id, const BlobDraft* draft);
  // A draft, when present, is valid against the message buffer and not
  // FLAG_LOCAL (local drafts never travel).
  static bool is_valid(const MessageBlobOpen* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageBlobOpen) == 56);

// Type 10, fixed 80 bytes: the update's parts follow the fixed part.
struct MessageBlobUpdate : MessageRecord<MessageBlobUpdate> {
  uint32_t header;
  uint32_t reserved;
  BlobUpdate update;
  BlobId blob_id;

  // The difference old -> new (BlobUpdate::build).
  static MessageBlobUpdate* build(Allocator* allocator, const BlobId& blob_id, const BlobDraft* blob_old,
                                  const BlobDraft* blob_new);
  // The update passes BlobUpdate::is_valid against the message buffer.
  static bool is_valid(const MessageBlobUpdate* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageBlobUpdate) == 80);

// Type 11, exactly 48 bytes.
struct MessageBlobClose : MessageRecord<MessageBlobClose> {
  uint32_t header;
  uint32_t reserved;
  BlobId blob_id;

  static void build(MessageBlobClose* message, const BlobId& blob_id);
  static bool is_valid(const MessageBlobClose* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageBlobClose) == 48);

// Type 12, exactly 56 bytes.
struct MessageBlobError : MessageRecord<MessageBlobError> {
  static constexpr uint8_t NOT_FOUND = 1;
  static constexpr uint8_t NOT_OPEN = 2;
  static constexpr uint8_t ALREADY_OPEN = 3;
  static constexpr uint8_t BLOB_IS_COMMITTED = 4;
  static constexpr uint8_t BLOB_IS_FROZEN = 5;
  static constexpr uint8_t NOT_OWNER = 6;
  static constexpr uint8_t INVALID_UPDATE = 7;
  static constexpr uint8_t SERVER_ERROR = 8;

  uint32_t header;
  uint32_t reserved;
  BlobId blob_id;
  uint8_t error_type;
  uint8_t reserved_end[7];

  static bool is_valid(const MessageBlobError* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessageBlobError) == 56);

// Type 14, exactly 4 bytes: the header only.
struct MessagePeerReqList : MessageRecord<MessagePeerReqList> {
  uint32_t header;

  static bool is_valid(const MessagePeerReqList* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessagePeerReqList) == 4);

// Type 15, fixed 12 bytes. Neither sent nor interpreted here: validated
// and its unnamed bytes carried as they are.
struct MessagePeerResListV1_4 : MessageRecord<MessagePeerResListV1_4> {
  struct Peer {
    RelArray<char> text_0;
    uint8_t bytes_8[32];
    RelArray<char> text_40;
    RelArray<char> text_48;
  };

  uint32_t header;
  RelArray<Peer> peers;

  // The peer table and the three texts of every peer in the buffer.
  static bool is_valid(const MessagePeerResListV1_4* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessagePeerResListV1_4::Peer) == 56);
static_assert(sizeof(MessagePeerResListV1_4) == 12);

// Type 16, exactly 56 bytes.
struct MessagePeerChunkRequest : MessageRecord<MessagePeerChunkRequest> {
  uint32_t header;
  uint32_t reserved;
  BlobId blob_id;
  int32_t chunk_index;
  uint32_t reserved_end;

  static void build(MessagePeerChunkRequest* message, const BlobId& blob_id, int chunk_index);
  static bool is_valid(const MessagePeerChunkRequest* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessagePeerChunkRequest) == 56);

// Type 36, fixed 92 bytes; only validated.
struct MessagePeerMessage : MessageRecord<MessagePeerMessage> {
  uint32_t header;
  uint8_t bytes_4[32];
  RelArray<unsigned char> payload;
  uint8_t bytes_44[48];

  static bool is_valid(const MessagePeerMessage* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessagePeerMessage) == 92);

// Type 37, fixed 44 bytes; only validated.
struct MessagePeerErr : MessageRecord<MessagePeerErr> {
  uint32_t header;
  uint8_t bytes_4[32];
  RelArray<char> text;

  static bool is_valid(const MessagePeerErr* message, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(MessagePeerErr) == 44);
