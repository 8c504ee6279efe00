/*
 * Builds drive messages for objects, blobs and peers, and checks received ones against their
 * buffer before their references are followed. Builders with variable parts allocate the fixed
 * part, append the rest behind it and store references to it; an append may move the message, so
 * they go on with the updated pointer. Validators check the frame first, then the referenced
 * ranges, then what lies in them, because each step reads what the previous one covered. The
 * multi-object message reserves its space up front instead, and add links objects into a chain
 * inside it.
 */
#include "abstract/types/drive_messages.h"

#include <algorithm>
#include <cstring>

#include "abstract/types/message_frame.h"
#include "abstract/types/object.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_header.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr uint64_t DRIVE_MESSAGE_TABLE_ALIGNMENT = 4;
constexpr uint64_t DRIVE_MESSAGE_TEXT_ALIGNMENT = 1;
constexpr uint64_t DRAFT_ALIGNMENT = 8;
// Nodes, entries and objects of a chain start at multiples of 4.
constexpr uint64_t CHAIN_ALIGNMENT = 4;

// Checks only that both lists lie inside the buffer. The ids are not examined, so an unknown or
// repeated id passes.
bool id_lists_are_valid(const RelArray<ObjectIdV1>& want, const RelArray<ObjectIdV1>& have,
                        ConstArray<unsigned char> buffer) {
  return check_bounds_array(buffer, want) && check_bounds_array(buffer, have);
}

// Appends the texts of a table of strings that was just appended: each
// text (alignment 1) and its table entry. R's table is found again after
// every append through table_of, since the record may move.
template <typename R, typename TableOf>
R* append_texts(Allocator* allocator, R* record, ConstArray<ConstArray<char>> texts, TableOf table_of) {
  for (uint64_t i = 0; i < texts.size; ++i) {
    // The append receives the address of record and may change it, so the caller has to continue
    // with the returned pointer, not the one it passed in.
    Array<char> text = copy_array_into(allocator, &record, texts[i], DRIVE_MESSAGE_TEXT_ALIGNMENT);
    if (append_refused(text.data, texts[i].size)) return nullptr;
    table_of(record)[i].set(text);
  }
  return record;
}

}  // namespace

// The object must not be null; the single-object and multi-object validators both test that before
// calling.
bool message_object_is_valid(const Object* object, ConstArray<unsigned char> buffer) {
  // Bounds first: the alignment check only compares addresses, but the
  // object's own validator reads its fixed part.
  if (!check_bounds_range(buffer, object, Object::FIXED_SIZE)) return false;
  if (!check_alignment(buffer, object, CHAIN_ALIGNMENT)) return false;
  return Object::is_valid(object, buffer);
}

// The parts are appended in the order token table, token texts, machine description, user agent.
// Tokens "ab" and "cde" give a table of two entries followed by 5 text bytes. A null result means
// a part was refused, and the unfinished message must not be sent.
MessageConnectV1_4* MessageConnectV1_4::build(Allocator* allocator, ConstArray<ConstArray<char>> tokens,
                                              const Hash& machine_id, ConstArray<char> machine_description,
                                              ConstArray<char> user_agent, unsigned int subdrive) {
  auto* message = message_alloc<MessageConnectV1_4>(allocator, Message::TYPE_CONNECT);
  if (tokens.size > UINT32_MAX) return nullptr;
  Array<RelArray<char>> table = alloc_array_into<RelArray<char>>(allocator, &message, tokens.size, DRIVE_MESSAGE_TABLE_ALIGNMENT);
  if (append_refused(table.data, tokens.size)) return nullptr;
  // Entries get their values one by one as the texts are appended; zeroing keeps the ones still
  // waiting from holding leftover bytes.
  if (tokens.size) std::memset(static_cast<void*>(table.data), 0, tokens.size * sizeof(RelArray<char>));
  // append_texts finds the table through this field, so it must be set before the first text is
  // appended.
  message->tokens.set(table);
  // The message may move here, so the table pointer must not be used afterwards.
  message = append_texts(allocator, message, tokens, [](MessageConnectV1_4* m) { return m->tokens.get(); });
  if (message == nullptr) return nullptr;
  message->machine_id = machine_id;
  Array<char> description = copy_array_into(allocator, &message, machine_description, DRIVE_MESSAGE_TEXT_ALIGNMENT);
  if (append_refused(description.data, machine_description.size)) return nullptr;
  message->machine_description.set(description);
  Array<char> agent = copy_array_into(allocator, &message, user_agent, DRIVE_MESSAGE_TEXT_ALIGNMENT);
  if (append_refused(agent.data, user_agent.size)) return nullptr;
  message->user_agent.set(agent);
  message->subdrive = subdrive;
  return message;
}

bool MessageConnectV1_4::is_valid(const MessageConnectV1_4* message, ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  // build accepts an empty token list, but the receiver refuses it, so a sender needs at least one
  // token.
  if (message->tokens.size == 0) return false;
  // The table is read as structures and has to be aligned, and its range must be known good before
  // the loop reads an entry. The texts are plain bytes and need only bounds.
  if (!check_bounds_array_aligned(buffer, message->tokens)) return false;
  for (const RelArray<char>& token : message->tokens) {
    if (!check_bounds_array(buffer, token)) return false;
  }
  return check_bounds_array(buffer, message->machine_description) && check_bounds_array(buffer, message->user_agent);
}

// Only the message's shape is checked; judging the field values is left to the code that handles
// it.
bool MessageConnectResponse::is_valid(const MessageConnectResponse* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessageHead::is_valid(const MessageHead* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

// Fills storage that the caller owns. Nothing is appended, so there is no allocator and no failure
// to report.
void MessageSetHead::build(MessageSetHead* message, const ObjectIdV1& head) {
  message_fill(message, Message::TYPE_SET_HEAD);
  message->head = head;
}

bool MessageSetHead::is_valid(const MessageSetHead* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessageSetHeadErr::is_valid(const MessageSetHeadErr* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

MessageReqObjectsV1_5* MessageReqObjectsV1_5::build(Allocator* allocator, ConstArray<ObjectIdV1> want,
                                                    ConstArray<ObjectIdV1> have, unsigned int request_id) {
  auto* message = message_alloc<MessageReqObjectsV1_5>(allocator, Message::TYPE_REQ_OBJECTS);
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, true);
  Array<ObjectIdV1> want_ids = copy_array_into(allocator, &message, want, DRIVE_MESSAGE_TABLE_ALIGNMENT);
  if (append_refused(want_ids.data, want.size)) return nullptr;
  // Stored before the next append, which may move the message and leave want_ids pointing at the
  // old place.
  message->want.set(want_ids);
  Array<ObjectIdV1> have_ids = copy_array_into(allocator, &message, have, DRIVE_MESSAGE_TABLE_ALIGNMENT);
  if (append_refused(have_ids.data, have.size)) return nullptr;
  message->have.set(have_ids);
  return message;
}

// Cuts one request of at most MAX_IDS ids out of longer lists, with first as the number of wanted
// ids already requested. The next part starts at first plus the returned want count, which is at
// least half of MAX_IDS unless fewer ids are left, so repeated calls make progress.
MessageReqObjectsV1_5::Part MessageReqObjectsV1_5::part(ConstArray<ObjectIdV1> want, ConstArray<ObjectIdV1> have,
                                                        uint64_t first) {
  // A first at or past the end gives 0 instead of wrapping around.
  const uint64_t left = first < want.size ? want.size - first : 0;
  // The have list reserves at most half of the room, and the next line lets it take whatever the
  // wanted ids leave over. If MAX_IDS were 100, 80 have ids and 70 wanted would give 50 and 50;
  // with 20 wanted it would be 20 wanted and all 80 have ids.
  const uint64_t want_count = std::min(left, MAX_IDS - std::min<uint64_t>(have.size, MAX_IDS / 2));
  const uint64_t have_count = std::min<uint64_t>(have.size, MAX_IDS - want_count);
  // With nothing wanted the pointer stays at the start of the list, so no address beyond its end
  // is formed.
  return {{want_count, want.data + (want_count ? first : 0)}, {have_count, have.data}};
}

bool MessageReqObjectsV1_5::is_valid(const MessageReqObjectsV1_5* message, ConstArray<unsigned char> buffer) {
  // The order of the && matters: want and have lie in the fixed part and may be read only once the
  // frame check has passed.
  return message_frame_is_valid(message, buffer) && id_lists_are_valid(message->want, message->have, buffer);
}

bool MessageReqObjectsErrorV1_5::is_valid(const MessageReqObjectsErrorV1_5* message,
                                          ConstArray<unsigned char> buffer) {
  return message_frame_is_valid(message, buffer) && id_lists_are_valid(message->want, message->have, buffer);
}

bool MessageObjectV1_5::is_valid(const MessageObjectV1_5* message, ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  const Object* object = message->object.get();
  // The object is required here, unlike the optional draft of a blob-open message.
  return object != nullptr && message_object_is_valid(object, buffer);
}

// Reserves room for available bytes of chain behind the fixed part. The header size starts at
// FIXED_SIZE alone and grows with each add, so it covers only what has been filled.
MessageMultiObjectV1_5* MessageMultiObjectV1_5::create(Allocator* allocator, uint64_t available) {
  auto* message = static_cast<MessageMultiObjectV1_5*>(allocator->alloc_zeroed(FIXED_SIZE + available));
  Message::set_header(reinterpret_cast<Message*>(message), Message::TYPE_MULTI_OBJECT, FIXED_SIZE);
  message->available = available;
  return message;
}

// The buffer must hold FIXED_SIZE + available bytes. Only the fixed part is cleared, which resets
// count, used and the chain; add overwrites or clears the bytes behind it as it claims them.
MessageMultiObjectV1_5* MessageMultiObjectV1_5::init(void* buffer, uint64_t available) {
  std::memset(buffer, 0, FIXED_SIZE);
  auto* message = static_cast<MessageMultiObjectV1_5*>(buffer);
  Message::set_header(reinterpret_cast<Message*>(message), Message::TYPE_MULTI_OBJECT, FIXED_SIZE);
  message->available = available;
  return message;
}

// Copies the object into the message, so the caller's object may go away afterwards. When it does
// not fit, false is returned before anything is written, and the message stays valid with the
// objects it already has.
bool MessageMultiObjectV1_5::add(MessageMultiObjectV1_5* message, const ObjectIdV1& id, const Object* object) {
  // Rounds up to a multiple of 4: used 57 gives start 60, and used 60 stays 60.
  const uint64_t start = (message->used + CHAIN_ALIGNMENT - 1) / CHAIN_ALIGNMENT * CHAIN_ALIGNMENT;
  // The length comes from the object's own header, so the object must be well formed before it is
  // passed in.
  const uint64_t object_size = record_header::size_of(object);
  const uint64_t end = start + sizeof(Node) + sizeof(Entry) + object_size;
  if (end > message->available) return false;

  uint8_t* space = reinterpret_cast<uint8_t*>(message) + FIXED_SIZE;
  // The alignment gap travels too: it must not carry stale bytes of a
  // reused buffer.
  std::memset(space + message->used, 0, start - message->used);
  uint8_t* place = space + start;
  auto* node = reinterpret_cast<Node*>(place);
  auto* entry = reinterpret_cast<Entry*>(place + sizeof(Node));
  uint8_t* object_copy = place + sizeof(Node) + sizeof(Entry);
  std::memcpy(object_copy, object, object_size);
  entry->id = id;
  // The reference has to lead to the copy, because the receiver gets only the message's bytes.
  entry->object.set(reinterpret_cast<const Object*>(object_copy));
  node->next.set(nullptr);
  node->entry.set(entry);

  // Keeping the last node lets an append skip the walk along the chain. In an empty message there
  // is none, and the new node becomes the first.
  Node* last = message->last.get();
  if (last) {
    last->next.set(node);
  } else {
    message->first.set(node);
  }
  message->last.set(node);
  message->count += 1;
  // used keeps the unrounded end; the next add inserts the padding. The header size must follow
  // it, or the new object would lie outside the message.
  message->used = end;
  set_size_of(message, static_cast<uint32_t>(FIXED_SIZE + end));
  return true;
}

bool MessageMultiObjectV1_5::is_valid(const MessageMultiObjectV1_5* message, ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  const Node* last = message->last.get();
  // A null last is accepted, as in a message without objects; otherwise it must be an aligned node
  // inside the buffer.
  if (last && !check_bounds_fixed_aligned(buffer, last)) return false;

  // Every node of a chain that does not cycle has bytes of its own, so a
  // count beyond what the buffer holds is false before any walking, and
  // the walk (which also catches a cycle by exceeding the count) can never
  // cover more nodes, entries and objects than the buffer has bytes.
  const uint64_t room = reinterpret_cast<uintptr_t>(buffer.data) + buffer.size -
                        (reinterpret_cast<uintptr_t>(message) + FIXED_SIZE);
  if (message->count > room / sizeof(Node)) return false;

  uint64_t walked = 0;
  uint64_t covered = 0;
  for (const Node* node = message->first.get(); node != nullptr; node = node->next.get()) {
    // A node is left although the count is used up. With count 2, a chain that leads from A to B
    // and back to A is stopped on its third step.
    if (walked == message->count) return false;
    if (!check_bounds_fixed_aligned(buffer, node)) return false;
    const Entry* entry = node->entry.get();
    if (entry == nullptr || !check_bounds_fixed_aligned(buffer, entry)) return false;
    const Object* object = entry->object.get();
    if (object == nullptr || !message_object_is_valid(object, buffer)) return false;
    // Nodes sharing one object each pass the bounds checks, so the sizes are also added up. With
    // room for 1000 bytes, three nodes on the same 400-byte object exceed it and are refused.
    covered += sizeof(Node) + sizeof(Entry) + record_header::size_of(object);
    if (covered > room) return false;
    ++walked;
  }
  // A chain that ends early fails too, such as two nodes under a count of 3.
  return walked == message->count;
}

MessageReqCommits* MessageReqCommits::build(Allocator* allocator, ConstArray<ObjectIdV1> have,
                                            const ObjectIdV1& head, unsigned int request_id) {
  auto* message = message_alloc<MessageReqCommits>(allocator, Message::TYPE_REQ_COMMITS);
  MessageWithTag::set_tag(reinterpret_cast<MessageWithTag*>(message), request_id, true);
  message->head = head;
  Array<ObjectIdV1> ids = copy_array_into(allocator, &message, have, DRIVE_MESSAGE_TABLE_ALIGNMENT);
  if (append_refused(ids.data, have.size)) return nullptr;
  // Set through message after the append, which may have moved it. The head written earlier is
  // part of the fixed fields and travels with them.
  message->have.set(ids);
  return message;
}

bool MessageReqCommits::is_valid(const MessageReqCommits* message, ConstArray<unsigned char> buffer) {
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->have);
}

MessageBlobOpen* MessageBlobOpen::build(Allocator* allocator, const BlobId& blob_id, const BlobDraft* draft) {
  auto* message = message_alloc<MessageBlobOpen>(allocator, Message::TYPE_BLOB_OPEN);
  message->blob_id = blob_id;
  // Without a draft the reference is left unset, which is_valid accepts as a message that carries
  // none.
  if (draft) {
    auto* copy = static_cast<BlobDraft*>(
        copy_into(allocator, &message, draft, BlobDraft::size_of(draft), DRAFT_ALIGNMENT));
    message->draft.set(copy);
  }
  return message;
}

bool MessageBlobOpen::is_valid(const MessageBlobOpen* message, ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  const BlobDraft* draft = message->draft.get();
  if (draft == nullptr) return true;
  // A local draft is refused on receipt. build copies whatever draft it is given without this
  // test, so the sender must not pass a local one.
  return BlobDraft::is_valid(draft, buffer) && !BlobDraft::is_local(draft);
}

MessageBlobUpdate* MessageBlobUpdate::build(Allocator* allocator, const BlobId& blob_id, const BlobDraft* blob_old,
                                            const BlobDraft* blob_new) {
  // The change table and the uploaded bits of a draft near the largest
  // file can outgrow the message's 24-bit size word: refused before
  // anything is built (with room for the alignment of each part).
  if (!BlobDraft::is_finished(blob_new)) {
    DynamicArrayFixed<Pair<int32_t, Hash16>, 16> changes;
    blob_update_internal::collect_changed_chunks(blob_old, blob_new, &changes);
    constexpr uint64_t ALIGNMENT_ROOM = 16;
    // Adds up the fixed part, one table entry per changed chunk, the bit field over all chunks of
    // the new draft and the padding. The table grows with the number of changes, the bit field
    // with the size of the file.
    const uint64_t needed = sizeof(MessageBlobUpdate) + changes.size * sizeof(Pair<int32_t, Hash16>) +
                            BitField::size_for(BlobDraft::num_chunks(blob_new)) + ALIGNMENT_ROOM;
    if (needed > record_header::MAX_SIZE) return nullptr;
  }
  auto* message = message_alloc<MessageBlobUpdate>(allocator, Message::TYPE_BLOB_UPDATE);
  message->blob_id = blob_id;
  // The update is built behind message, which may move meanwhile, so the pointer handed back is
  // the builder's result and not message.
  return BlobUpdate::build(allocator, message, blob_old, blob_new);
}

bool MessageBlobUpdate::is_valid(const MessageBlobUpdate* message, ConstArray<unsigned char> buffer) {
  // The update is embedded in the fixed part, so the frame check has to pass before BlobUpdate
  // reads it.
  return message_frame_is_valid(message, buffer) && BlobUpdate::is_valid(&message->update, buffer);
}

void MessageBlobClose::build(MessageBlobClose* message, const BlobId& blob_id) {
  message_fill(message, Message::TYPE_BLOB_CLOSE);
  message->blob_id = blob_id;
}

bool MessageBlobClose::is_valid(const MessageBlobClose* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessageBlobError::is_valid(const MessageBlobError* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessagePeerReqList::is_valid(const MessagePeerReqList* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessagePeerResListV1_4::is_valid(const MessagePeerResListV1_4* message, ConstArray<unsigned char> buffer) {
  if (!message_frame_is_valid(message, buffer)) return false;
  if (!check_bounds_array_aligned(buffer, message->peers)) return false;
  // Each entry is read from the table, whose range and alignment were checked just above. No
  // minimum count is demanded, unlike the tokens of a connect message.
  for (const Peer& peer : message->peers) {
    if (!check_bounds_array(buffer, peer.text_0) || !check_bounds_array(buffer, peer.text_40) ||
        !check_bounds_array(buffer, peer.text_48)) {
      return false;
    }
  }
  return true;
}

void MessagePeerChunkRequest::build(MessagePeerChunkRequest* message, const BlobId& blob_id, int chunk_index) {
  message_fill(message, Message::TYPE_PEER_CHUNK_REQUEST);
  message->blob_id = blob_id;
  // Stored as given; neither build nor is_valid compares the index with the number of chunks in
  // the blob.
  message->chunk_index = chunk_index;
}

bool MessagePeerChunkRequest::is_valid(const MessagePeerChunkRequest* message, ConstArray<unsigned char> buffer) {
  return message_exact_is_valid(message, buffer);
}

bool MessagePeerMessage::is_valid(const MessagePeerMessage* message, ConstArray<unsigned char> buffer) {
  // Only the payload's range is checked. Its bytes are not interpreted, so the consumer has to
  // validate their content.
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->payload);
}

bool MessagePeerErr::is_valid(const MessagePeerErr* message, ConstArray<unsigned char> buffer) {
  // The text is delimited by its stored length; no terminating zero is checked for, so it must not
  // be read as a C string.
  return message_frame_is_valid(message, buffer) && check_bounds_array(buffer, message->text);
}
