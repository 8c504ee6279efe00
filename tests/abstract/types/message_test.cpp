/*
 * Checks the binary message format: how builders lay messages out, what the validator accepts on
 * each protocol, and what happens to malformed bytes. valid_examples builds the well-formed
 * messages and stores them as plain byte vectors. The framing, malformed and mutation tests change
 * copies of these, then validate them through Received, which pins the buffer to a chosen size.
 * The other tests call the builders directly and compare sizes, words or hex dumps. In the
 * mutation test, messages that pass validation go on to read_accepted, which follows their
 * references as a receiver would. Byte positions written as numbers in the tests refer to the
 * layouts of these examples, so changing an example means recomputing them.
 */
#include "abstract/types/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "abstract/types/drive_messages.h"
#include "abstract/types/ipc_messages.h"
#include "abstract/types/record_builder.h"
#include "support/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr Message::Protocol IPC = Message::PROTOCOL_HOST_IPC;
constexpr Message::Protocol V1_5 = Message::PROTOCOL_DRIVE_V1_5;
constexpr Message::Protocol V1_2_37 = Message::PROTOCOL_DRIVE_V1_2_37;

// Copies the word out with memcpy because a position in a byte vector carries no alignment
// promise. The value is in host byte order, and the caller must leave at least 4 bytes from at.
uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
// Replaces the upper 24 bits of the header word and keeps the type in the low byte. With type 6
// and size 24 the word becomes 0x1806. Bits of size above the 24th are shifted out.
void set_size(Bytes& b, uint32_t size) { put32(b, 0, (get32(b, 0) & 0xFF) | size << 8); }

// Takes the length from the message's own header, so the header must already state the final size,
// including data appended after the fixed part. The result is a copy and may outlive the allocator
// or stack object that held the message.
Bytes bytes_of(const void* message) {
  auto* p = static_cast<const uint8_t*>(message);
  return Bytes(p, p + Message::size_of(static_cast<const Message*>(message)));
}

// The message in a heap block of exactly buffer_size bytes (at least the
// message's), so that AddressSanitizer sees any read past the buffer.
class Received {
 public:
  // The trailing () zeroes the block, so a buffer_size larger than the bytes gives a zero tail,
  // while a smaller one cuts the message off. A size of 0 still allocates one byte, but size_
  // stays 0, and that is what the validator is told.
  explicit Received(const Bytes& bytes, size_t buffer_size)
      : size_(buffer_size), data_(new uint8_t[buffer_size ? buffer_size : 1]()) {
    std::memcpy(data_.get(), bytes.data(), std::min(bytes.size(), buffer_size));
  }
  explicit Received(const Bytes& bytes) : Received(bytes, bytes.size()) {}
  // Points into data_, so it is usable only as long as this object lives. The header may state
  // another size than size_, and tests rely on that difference.
  const Message* message() const { return reinterpret_cast<const Message*>(data_.get()); }
  ConstArray<unsigned char> buffer() const { return {size_, data_.get()}; }
  bool valid(Message::Protocol protocol) const { return Message::is_valid(message(), protocol, buffer()); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

bool valid(const Bytes& bytes, Message::Protocol protocol) { return Received(bytes).valid(protocol); }

// Fills the 32 bytes with a run counting up from seed, so oid(1) holds 1 to 32. Different seeds
// differ in every byte, which makes a swapped or shifted id show up in a comparison.
ObjectIdV1 oid(uint8_t seed) {
  ObjectIdV1 id;
  for (int i = 0; i < 32; ++i) id.bytes[i] = uint8_t(seed + i);
  return id;
}

// An empty tree object (fixed part 32 bytes, version 1, type 0x10): valid
// under the object rules.
Bytes tree_object() {
  Bytes object(32, 0);
  // The header word is 0x2011: the low byte 0x11 combines type 0x10 with version 1, and the size
  // 32 sits above it.
  put32(object, 0, 0x10 | 1 | 32u << 8);
  return object;
}

// The header first states only sizeof(T). The copy helpers called afterwards get the address of
// the message pointer and append behind the fixed part, so callers read the message through that
// pointer after each copy.
template <typename T>
T* fixed(Allocator* a, uint8_t type) {
  auto* m = static_cast<T*>(a->alloc_zeroed(sizeof(T)));
  Message::set_header(reinterpret_cast<Message*>(m), type, sizeof(T));
  return m;
}

// A nonzero size also gets chunk 0, marked as uploaded, so size and chunk list agree; the sizes
// used here are 0 and 5, for which one chunk is enough. Size 0 gives a draft without chunks.
BlobDraft* draft(Allocator* a, uint64_t size, uint8_t flags) {
  BlobDraftBuilder builder(a, false, {});
  builder.set_file_size(size);
  if (flags) builder.set_flags(flags);
  Hash16 id{};
  id.bytes[0] = 1;
  // The file size is set before the chunk, because the size decides which chunk indices exist.
  if (size) builder.set_chunk(0, id, true);
  return builder.finish();
}

// The reference to the object is the word at 40 and the object follows at 44, so the message is 44
// + 32 = 76 bytes. The malformed OBJECT cases write at these positions.
Bytes object_message() {
  AllocatorFixed<256> a;
  auto* m = fixed<MessageObjectV1_5>(&a, Message::TYPE_OBJECT);
  m->object_id = oid(3);
  Bytes object = tree_object();
  void* copy = copy_into(&a, &m, object.data(), object.size(), 4);
  m->object.set(static_cast<const Object*>(copy));
  return bytes_of(m);
}

// Two chained tree objects: nodes at 40 and 116, entries at 48 and 124,
// objects at 84 and 160; 192 bytes.
Bytes multi_object_message() {
  // Each add appends a node of 8 bytes, an entry of 36 (a 32-byte id and a reference) and the
  // object of 32, so 76 bytes in all: 40 + 76 = 116 for the second node and 116 + 76 = 192 for the
  // end.
  AllocatorFixed<1024> a;
  auto* m = MessageMultiObjectV1_5::create(&a, 512);
  Bytes object = tree_object();
  EXPECT_TRUE(MessageMultiObjectV1_5::add(m, oid(1), reinterpret_cast<const Object*>(object.data())));
  EXPECT_TRUE(MessageMultiObjectV1_5::add(m, oid(2), reinterpret_cast<const Object*>(object.data())));
  return bytes_of(m);
}

// The table of one peer starts at 12, directly behind its count at 4 and offset at 8. The three
// texts are appended after the table, and each reference is set through m once its copy exists.
Bytes peer_res_list_message() {
  AllocatorFixed<512> a;
  auto* m = fixed<MessagePeerResListV1_4>(&a, Message::TYPE_PEER_RES_LIST);
  Array<MessagePeerResListV1_4::Peer> table = alloc_array_into<MessagePeerResListV1_4::Peer>(&a, &m, 1, 4);
  // Clears the whole entry, so fields that the function does not set afterwards have a known value
  // of zero and the example is the same in each run.
  std::memset(static_cast<void*>(table.data), 0, sizeof(MessagePeerResListV1_4::Peer));
  m->peers.set(table);
  Array<char> t0 = copy_array_into(&a, &m, str("peer"), 1);
  m->peers[0].text_0.set(t0);
  Array<char> t40 = copy_array_into(&a, &m, str("127.0.0.1"), 1);
  m->peers[0].text_40.set(t40);
  Array<char> t48 = copy_array_into(&a, &m, str("x"), 1);
  m->peers[0].text_48.set(t48);
  return bytes_of(m);
}

// The pointer to member selects which text field of T receives the appended copy, so one function
// can serve message types that differ only in where that field lies.
template <typename T>
Bytes with_text(uint8_t type, RelArray<char> T::*field, const char* text) {
  AllocatorFixed<512> a;
  T* m = fixed<T>(&a, type);
  Array<char> copy = copy_array_into(&a, &m, str(text), 1);
  (m->*field).set(copy);
  return bytes_of(m);
}

Bytes peer_message_message() {
  AllocatorFixed<512> a;
  auto* m = fixed<MessagePeerMessage>(&a, Message::TYPE_PEER_MESSAGE);
  Array<char> copy = copy_array_into(&a, &m, str("payload"), 1);
  // The text was copied as chars while the field holds unsigned chars. Only the pointer type
  // changes: size and storage are those of the copy.
  m->payload.set(Array<unsigned char>(copy.size, reinterpret_cast<unsigned char*>(copy.data)));
  return bytes_of(m);
}

// One well-formed message with the name used in failure traces and for lookup by the malformed
// cases.
struct Example {
  std::string name;
  Bytes bytes;
  bool exact;  // the header must state exactly the fixed size
};

// Stored examples are byte copies, so the allocator, the stack messages and the argument arrays
// may all end with this function. Renaming an example breaks the lookup in
// MalformedMessagesRejected.
std::vector<Example> valid_examples() {
  AllocatorFixed<4096> a;
  std::vector<Example> examples;
  auto add = [&](const char* name, const void* m, bool exact) { examples.push_back({name, bytes_of(m), exact}); };

  ConstArray<char> tokens[] = {str("token-1"), str("token-2")};
  add("CONNECT", MessageConnectV1_4::build(&a, {2, tokens}, HASH_NONE, str("desc"), str("agent/1"), 1), false);
  auto* response = fixed<MessageConnectResponse>(&a, Message::TYPE_CONNECT_RESPONSE);
  response->response_code = MessageConnectResponse::ERR_TOKEN_EXPIRED;
  add("CONNECT_RESPONSE", response, true);
  auto* head = fixed<MessageHead>(&a, Message::TYPE_HEAD);
  head->head = oid(9);
  add("HEAD", head, true);
  MessageSetHead set_head;
  // Types of fixed size can be built into a stack object, as they have no data behind the struct.
  MessageSetHead::build(&set_head, oid(4));
  add("SET_HEAD", &set_head, true);
  add("SET_HEAD_ERR", fixed<MessageSetHeadErr>(&a, Message::TYPE_SET_HEAD_ERR), true);
  ObjectIdV1 ids[] = {oid(1), oid(2), oid(3)};
  // Wants the first id and states the other two as already held, so the want list starts at 24,
  // the have list at 56, and the message ends at 120.
  add("REQ_OBJECTS", MessageReqObjectsV1_5::build(&a, {1, ids}, {2, ids + 1}, 77), false);
  examples.push_back({"OBJECT", object_message(), false});
  add("BLOB_OPEN", MessageBlobOpen::build(&a, BlobId::create(HASH_NONE, 5), draft(&a, 5, 0)), false);
  add("BLOB_OPEN without draft", MessageBlobOpen::build(&a, BlobId::create(HASH_NONE, 5), nullptr), false);
  // The server may send a draft without uploaded bits: the 32 bytes of an
  // empty one.
  const Bytes bare = test_hex::decode("01200000" + std::string(56, '0'));
  add("BLOB_OPEN with a draft without uploaded bits",
      MessageBlobOpen::build(&a, BlobId::create(HASH_NONE, 0), reinterpret_cast<const BlobDraft*>(bare.data())),
      false);
  // The update is the difference from an empty draft to one of size 5, so it carries a new size
  // and one chunk at index 0.
  add("BLOB_UPDATE", MessageBlobUpdate::build(&a, BlobId::create(HASH_NONE, 5), draft(&a, 0, 0), draft(&a, 5, 0)),
      false);
  MessageBlobClose close;
  MessageBlobClose::build(&close, BLOB_NONE);
  add("BLOB_CLOSE", &close, true);
  auto* blob_error = fixed<MessageBlobError>(&a, Message::TYPE_BLOB_ERR);
  blob_error->error_type = MessageBlobError::NOT_OWNER;
  add("BLOB_ERR", blob_error, true);
  add("PEER_REQ_LIST", fixed<MessagePeerReqList>(&a, Message::TYPE_PEER_REQ_LIST), true);
  examples.push_back({"PEER_RES_LIST", peer_res_list_message(), false});
  MessagePeerChunkRequest chunk_request;
  MessagePeerChunkRequest::build(&chunk_request, BLOB_NONE, 3);
  add("PEER_CHUNK_REQUEST", &chunk_request, true);
  examples.push_back({"MULTI_OBJECT", multi_object_message(), false});
  // The error form shares the layout of the request, so changing the type byte is enough. All
  // three ids go into the first list, and the second stays empty.
  Bytes req_objects_err = bytes_of(MessageReqObjectsV1_5::build(&a, {3, ids}, {}, 5));
  req_objects_err[0] = Message::TYPE_REQ_OBJECTS_ERR;
  examples.push_back({"REQ_OBJECTS_ERR", req_objects_err, false});
  add("REQ_COMMITS", MessageReqCommits::build(&a, {2, ids}, oid(8), 12), false);
  examples.push_back({"PEER_MESSAGE", peer_message_message(), false});
  examples.push_back({"PEER_ERR", with_text(Message::TYPE_PEER_ERR, &MessagePeerErr::text, "gone"), false});

  add("IPC_HOST_REGISTER", MessageIPCHostRegister::build(&a, str("host"), str("/usr/bin/vemrafs")), false);
  MessageIPCHostAccepted accepted;
  MessageIPCHostAccepted::build(&accepted);
  add("IPC_HOST_ACCEPTED", &accepted, true);
  ConstArray<char> args[] = {str("status"), str("--json")};
  add("IPC_RPC_REQ", MessageIPCReqRemoteProcedureCall::build(&a, 3, {2, args}), false);
  add("IPC_RPC_RES", MessageIPCResRemoteProcedureCall::build(&a, 3, 0, false, str("ok\n")), false);
  uint8_t parameter[] = {1, 2, 3};
  add("IPC_EVENT_ADD_LISTENER", MessageIPCEventAddListener::build(&a, 21, 5, {3, parameter}), false);
  MessageIPCEventRemoveListener remove;
  MessageIPCEventRemoveListener::build(&remove, 5);
  add("IPC_EVENT_REMOVE_LISTENER", &remove, true);
  add("IPC_EVENT", MessageIPCEvent::build(&a, 21, 5, {3, parameter}), false);
  return examples;
}

// The low byte of the header is the type, and IPC types start at 192 (0xC0). The tests use this to
// choose the protocol that an example belongs to.
bool is_ipc(const Bytes& bytes) { return bytes[0] >= 192; }

TEST(Message, ProtocolNames) {
  EXPECT_EQ(Message::protocol_from_string(str("vemrafs-host-v1")), IPC);
  EXPECT_EQ(Message::protocol_from_string(str("vemrafs-v1.5")), V1_5);
  EXPECT_EQ(Message::protocol_from_string(str("vemrafs-v1.2.37")), V1_2_37);
  // A name must match as a whole and in case: the list has the empty string, prefixes of known
  // names, one with a character too many, and one in capitals.
  for (const char* other : {"", "vemrafs-v1", "vemrafs-v1.50", "VEMRAFS-V1.5", "vemrafs-v1.2.3"}) {
    EXPECT_EQ(Message::protocol_from_string(str(other)), Message::PROTOCOL_NONE) << other;
  }
  ConstArray<Message::ProtocolName> names = Message::protocols();
  ASSERT_EQ(names.size, 3u);
  for (uint64_t i = 0; i < names.size; ++i) {
    // Converting to a name and back must give the same protocol. The strict comparison below also
    // keeps the table sorted and rules out a name appearing twice.
    EXPECT_EQ(Message::protocol_from_string(Message::protocol_to_string(names[i].protocol)), names[i].protocol);
    if (i) {
      EXPECT_LT(std::string(names[i - 1].name), std::string(names[i].name));
    }
  }
  EXPECT_TRUE(Message::protocol_is_ipc(IPC));
  EXPECT_FALSE(Message::protocol_is_ipc(V1_5));
  // A value without a name must end the process instead of returning some string. EXPECT_DEATH
  // also requires the error output to contain a 0.
  EXPECT_DEATH(Message::protocol_to_string(Message::PROTOCOL_NONE), "0");
}

TEST(Message, HeaderAndTag) {
  Message m;
  // The size goes above the type: 0xABCDEF << 8 | 0xC6 is 0xABCDEFC6. Changing the size afterwards
  // must leave the type byte alone.
  Message::set_header(&m, Message::TYPE_IPC_EVENT, 0xABCDEF);
  EXPECT_EQ(m.header, 0xABCDEFC6u);
  Message::set_size_of(&m, 20);
  EXPECT_EQ(Message::type_of(&m), Message::TYPE_IPC_EVENT);
  EXPECT_EQ(Message::size_of(&m), 20u);

  MessageWithTag tagged{};
  // The top bit of the tag is the flag and the lower 31 bits are the request id. An id of
  // 0xFFFFFFFF therefore loses its top bit when the flag is false, and id 5 with the flag becomes
  // 0x80000005.
  MessageWithTag::set_tag(&tagged, 0xFFFFFFFF, false);
  EXPECT_EQ(tagged.tag, 0x7FFFFFFFu);
  MessageWithTag::set_tag(&tagged, 5, true);
  EXPECT_EQ(tagged.tag, 0x80000005u);
  EXPECT_EQ(MessageWithTag::request_id_of(&tagged), 5u);
  EXPECT_TRUE(MessageWithTag::flag_of(&tagged));
  // Joining 64 generated ids with OR shows whether even one of them used the flag bit. The result
  // may not be 0 either, which would mean that all of them were 0.
  uint32_t seen_or = 0;
  for (int i = 0; i < 64; ++i) seen_or |= MessageWithTag::generate_request_id();
  EXPECT_EQ(seen_or & 0x80000000u, 0u);
  EXPECT_NE(seen_or, 0u);
}

// Layouts that the other side reads byte for byte.
TEST(Message, BuilderLayouts) {
  AllocatorFixed<1024> a;
  ConstArray<char> token[] = {str("tk")};
  Hash machine{};
  machine.bytes[0] = 0xAA;
  Bytes connect = bytes_of(MessageConnectV1_4::build(&a, {1, token}, machine, {}, {}, 1));
  // Offsets count from the offset word itself. The table offset 0x38 stands at byte 8, so the
  // table is at 8 + 56 = 64, and the token offset 4 stands at byte 68, so the text is at 72. The
  // text ends the message at 74 (0x4a) without padding.
  EXPECT_EQ(test_hex::encode(connect.data(), connect.size()),
            "014a0000"                                  // type 1, 74 bytes
            "01000000" "38000000"                       // one token, table at 64
            "aa" + std::string(62, '0') +               // machine id
            "00000000" "00000000" "00000000" "00000000"  // empty description, user agent
            "01000000"                                   // sub-drive flag
            "02000000" "04000000"                        // token "tk" at 72
            "746b");

  Bytes req = bytes_of(MessageReqObjectsV1_5::build(&a, {}, {}, 0x12345678));
  // The 16 zero bytes after the tag are the two empty lists: an empty list has offset 0 as well as
  // count 0. The tag has its top bit clear because the builder sets no flag for this id.
  EXPECT_EQ(test_hex::encode(req.data(), req.size()), "06180000" "78563492" + std::string(32, '0'));

  ObjectIdV1 have[] = {oid(1)};
  Bytes commits = bytes_of(MessageReqCommits::build(&a, {1, have}, oid(2), 1));
  ASSERT_EQ(commits.size(), 52u + 32u);
  EXPECT_EQ(get32(commits, 12), 1u);
  EXPECT_EQ(get32(commits, 16), 52u - 16u);  // directly after the fixed part
  // The builder sets the flag bit of the tag in addition to request id 1.
  EXPECT_EQ(get32(commits, 4), 0x80000001u);

  // Without arguments, payload or parameter, a message ends right after its fixed part, with no
  // empty table or padding behind it.
  EXPECT_EQ(bytes_of(MessageIPCReqRemoteProcedureCall::build(&a, 1, {})).size(), 16u);
  EXPECT_EQ(bytes_of(MessageIPCResRemoteProcedureCall::build(&a, 1, -2, true, {})).size(), 24u);
  EXPECT_EQ(bytes_of(MessageIPCEventAddListener::build(&a, 20, 1, {})).size(), 20u);
  Bytes reg = bytes_of(MessageIPCHostRegister::build(&a, str("abc"), str("/p")));
  // The name offset 12 at byte 8 leads to 20, and the path offset 8 at byte 16 leads to 24. The
  // three letters of the name end at 23, the zero byte fills up to 24, and the path ends the
  // message at 26 (0x1a).
  EXPECT_EQ(test_hex::encode(reg.data(), reg.size()),
            "c01a0000" "03000000" "0c000000" "02000000" "08000000" "61626300" "2f70");

  Bytes open = bytes_of(MessageBlobOpen::build(&a, BLOB_NONE, draft(&a, 5, 0)));
  // The reference word at 48 ends at 52, and the next multiple of 8 is 56.
  EXPECT_EQ(get32(open, 48), 56u - 48u);  // the draft right behind, at alignment 8
}

// The size field has 24 bits: a call, answer or event that would not fit is
// refused rather than built with a wrapped size.
TEST(Message, IpcBuildersRefuseWhatTheSizeFieldCannotHold) {
  // The first size that 24 bits cannot hold; the largest that fits is 16777215.
  const uint64_t limit = uint64_t(1) << 24;
  std::string bytes(limit, 'x');
  struct Case {
    const char* what;
    // Bytes of the message that come before the payload. For a call this includes the table entry
    // of its single argument.
    uint64_t fixed;
    uint64_t slack;  // room the builder keeps for alignment
    std::function<const void*(Allocator*, uint64_t payload)> build;
  };
  // Each entry adapts one builder to a common form that takes only the payload length. The lambdas
  // capture the test's string by reference and are called only while it lives.
  const Case cases[] = {
      {"answer", sizeof(MessageIPCResRemoteProcedureCall), 0,
       [&](Allocator* a, uint64_t n) {
         return MessageIPCResRemoteProcedureCall::build(a, 1, 0, false, {n, bytes.data()});
       }},
      {"event", sizeof(MessageIPCEvent), 0,
       [&](Allocator* a, uint64_t n) {
         return MessageIPCEvent::build(a, 21, 1, {n, reinterpret_cast<const unsigned char*>(bytes.data())});
       }},
      {"call", sizeof(MessageIPCReqRemoteProcedureCall) + sizeof(RelArray<char>), 4,
       [&](Allocator* a, uint64_t n) {
         ConstArray<char> word{n, bytes.data()};
         return MessageIPCReqRemoteProcedureCall::build(a, 1, {1, &word});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Allocator a;
    // The largest payload that must still be accepted. For the event, with 20 fixed bytes and no
    // slack, it is 16777215 - 20 = 16777195.
    uint64_t largest = limit - 1 - c.fixed - c.slack;
    const void* fits = c.build(&a, largest);
    ASSERT_NE(fits, nullptr);
    // The slack limits what the builder accepts but is not part of the message: the stated size is
    // exactly the fixed part plus the payload.
    EXPECT_EQ(Message::size_of(static_cast<const Message*>(fits)), c.fixed + largest);
    Bytes framed(static_cast<const uint8_t*>(fits), static_cast<const uint8_t*>(fits) + c.fixed + largest);
    EXPECT_TRUE(Message::is_valid(reinterpret_cast<const Message*>(framed.data()), IPC, {framed.size(), framed.data()}));
    // A total of 2^24 would leave a size of 0 in the low 24 bits, and one byte more would leave 1.
    // Both would look like tiny messages, so the builder must return null.
    EXPECT_EQ(c.build(&a, limit - c.fixed), nullptr) << "exactly 2^24 bytes";
    EXPECT_EQ(c.build(&a, limit + 1 - c.fixed), nullptr) << "2^24 + 1 bytes";
  }
}

// The headers of the empty IPC forms, as the desktop application's codecs
// expect them: type in the low byte, total size above.
// Id lists longer than one message can carry: the builders refuse them
// (they used to go out as empty lists), and an objects request is split
// into parts that each fit, carry every want once and in order, and keep
// the have list whole while it leaves the wants at least half the room.
TEST(Message, IdListsPastOneMessageAreRefusedWholeAndSentInParts) {
  const uint64_t max = MessageReqObjectsV1_5::MAX_IDS;
  std::vector<ObjectIdV1> ids(max + 200000);
  // Writes the index into the first 8 bytes, so all ids differ and a lost, repeated or reordered
  // id is noticed.
  for (uint64_t i = 0; i < ids.size(); ++i) std::memcpy(ids[i].bytes, &i, sizeof i);
  auto list = [&](uint64_t count) { return ConstArray<ObjectIdV1>(count, ids.data()); };
  auto message_size = [](const void* message) { return Message::size_of(static_cast<const Message*>(message)); };
  {
    Allocator a;
    const MessageReqObjectsV1_5* full = MessageReqObjectsV1_5::build(&a, list(max), {}, 1);
    ASSERT_NE(full, nullptr);
    EXPECT_LE(message_size(full), Message::MAX_SIZE);
    EXPECT_EQ(full->want.size, max);
    EXPECT_EQ(MessageReqObjectsV1_5::build(&a, list(max + 1), {}, 1), nullptr);
    // Want and have ids share the same room: a full want list leaves no place for even one have
    // id.
    EXPECT_EQ(MessageReqObjectsV1_5::build(&a, list(max), list(1), 1), nullptr);
    // The fixed part of this message is 52 bytes against 24 for an objects request, so a list that
    // just fits there is too long here.
    EXPECT_EQ(MessageReqCommits::build(&a, list(max), oid(1), 1), nullptr);
  }
  struct Case {
    uint64_t want;
    uint64_t have;
    uint64_t parts;
  } cases[] = {
      {max, 0, 1},
      {max + 200000, 10, 2},
      {max + 200000, max, 3},
      {5, max + 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.want << " wants, " << c.have << " have");
    // The have list is taken from the end of ids in reverse, so it differs from the want list in
    // order and a mix-up of the two lists fails the comparison.
    std::vector<ObjectIdV1> have(ids.rbegin(), ids.rbegin() + static_cast<int64_t>(c.have));
    const ConstArray<ObjectIdV1> want = list(c.want);
    uint64_t parts = 0;
    // Each part starts where the last one ended. The check on the size of part.want also
    // guarantees progress, since a part without wants would repeat this loop forever.
    for (uint64_t first = 0; first < c.want; ++parts) {
      MessageReqObjectsV1_5::Part part = MessageReqObjectsV1_5::part(want, {have.size(), have.data()}, first);
      // The wants keep half the room at least, the have ids take the rest.
      ASSERT_GE(part.want.size, std::min(c.want - first, max / 2));
      // The have list may use whatever the wants leave. For 5 wants and max + 5 have ids, that is
      // the first max - 5 of them.
      const uint64_t have_count = std::min(c.have, max - part.want.size);
      Allocator a;
      const MessageReqObjectsV1_5* message = MessageReqObjectsV1_5::build(&a, part.want, part.have, 7);
      ASSERT_NE(message, nullptr);
      ASSERT_TRUE(MessageReqObjectsV1_5::is_valid(
          message, {message_size(message), reinterpret_cast<const unsigned char*>(message)}));
      ASSERT_EQ(message->want.size, part.want.size);
      for (uint64_t i = 0; i < part.want.size; ++i) {
        // Comparing against ids[first + i] proves that the parts together carry the wants in
        // order, without a gap or repetition between parts.
        ASSERT_TRUE(ObjectIdV1::equal(message->want[i], ids[first + i])) << first + i;
      }
      ASSERT_EQ(message->have.size, have_count);
      for (uint64_t i = 0; i < have_count; ++i) ASSERT_TRUE(ObjectIdV1::equal(message->have[i], have[i]));
      first += part.want.size;
    }
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(Message, EmptyIpcFormsHeaders) {
  AllocatorFixed<256> a;
  MessageIPCHostAccepted accepted;
  MessageIPCHostAccepted::build(&accepted);
  MessageIPCEventRemoveListener remove;
  MessageIPCEventRemoveListener::build(&remove, 0);
  // The word is the size above the type: 0x14C0 is 20 bytes of type 0xC0, 0x4C1 is a bare header
  // of 4 bytes, and 0x8C5 is 8 bytes.
  EXPECT_EQ(get32(bytes_of(MessageIPCHostRegister::build(&a, {}, {})), 0), 0x14C0u);
  EXPECT_EQ(get32(bytes_of(&accepted), 0), 0x4C1u);
  EXPECT_EQ(get32(bytes_of(&remove), 0), 0x8C5u);
  EXPECT_EQ(get32(bytes_of(MessageIPCEvent::build(&a, 0, 0, {})), 0), 0x14C6u);
}

// A sender reuses one buffer for every multi-object message: what it sends
// must be byte for byte what a freshly zeroed message holds, alignment gaps
// included, whatever the buffer held before.
TEST(Message, MultiObjectInAReusedBufferMatchesAFreshOne) {
  // Records of 32, 34 and 37 bytes, so that entries start after gaps.
  std::vector<Bytes> objects;
  // The record of 34 bytes runs from 160 to 194, so the next node starts at 196 and leaves a gap
  // of two bytes. Such gaps would show old buffer content if they were not cleared.
  for (uint32_t size : {32u, 34u, 37u, 33u}) {
    Bytes object(size, 0x5C);
    put32(object, 0, 0x10 | 1 | size << 8);
    objects.push_back(object);
  }
  constexpr uint64_t kRoom = 400;
  AllocatorFixed<1024> a;
  auto* fresh = MessageMultiObjectV1_5::create(&a, kRoom);
  // The nonzero fill makes a byte that init or add fails to write differ from the zeroed message.
  std::vector<uint8_t> reused(MessageMultiObjectV1_5::FIXED_SIZE + kRoom, 0xEE);
  auto* first = MessageMultiObjectV1_5::init(reused.data(), kRoom);
  // A first message leaves its bytes behind in the buffer.
  Bytes filler(kRoom - 44, 0xEE);
  put32(filler, 0, 0x10 | 1 | uint32_t(filler.size()) << 8);
  ASSERT_TRUE(MessageMultiObjectV1_5::add(first, oid(9), reinterpret_cast<const Object*>(filler.data())));
  auto* again = MessageMultiObjectV1_5::init(reused.data(), kRoom);
  for (size_t i = 0; i < objects.size(); ++i) {
    const auto* object = reinterpret_cast<const Object*>(objects[i].data());
    bool added_fresh = MessageMultiObjectV1_5::add(fresh, oid(uint8_t(i)), object);
    // Both messages must also agree on whether an object fits. The count check below then shows
    // that all four were added, not merely refused alike.
    EXPECT_EQ(MessageMultiObjectV1_5::add(again, oid(uint8_t(i)), object), added_fresh) << i;
  }
  EXPECT_EQ(again->count, objects.size());
  EXPECT_EQ(test_hex::encode(bytes_of(again).data(), bytes_of(again).size()),
            test_hex::encode(bytes_of(fresh).data(), bytes_of(fresh).size()));
}

// Every type: its example is accepted on its protocols only; exact-size
// types refuse one more byte; a header size past the buffer is refused.
TEST(Message, EveryTypeFramedAndDispatched) {
  for (const Example& e : valid_examples()) {
    SCOPED_TRACE(e.name);
    const bool ipc = is_ipc(e.bytes);
    EXPECT_EQ(valid(e.bytes, IPC), ipc);
    EXPECT_EQ(valid(e.bytes, V1_5), !ipc);
    EXPECT_EQ(valid(e.bytes, V1_2_37), !ipc);
    EXPECT_FALSE(valid(e.bytes, Message::PROTOCOL_NONE));
    // A protocol value that is none of the three tested ones must accept nothing.
    EXPECT_FALSE(valid(e.bytes, Message::Protocol(4)));
    const Message::Protocol own = ipc ? IPC : V1_5;

    // The header states one byte more than the buffer holds.
    EXPECT_FALSE(Received(e.bytes, e.bytes.size() - 1).valid(own));
    Bytes claims_more = e.bytes;
    set_size(claims_more, uint32_t(e.bytes.size() + 1));
    EXPECT_FALSE(valid(claims_more, own));

    // One byte longer, with the buffer to match: only variable types accept.
    Bytes longer = e.bytes;
    // Header and buffer agree here, so only the rule about the exact size can refuse the message.
    // Types with variable data tolerate the unused byte at the end.
    longer.push_back(0);
    set_size(longer, uint32_t(longer.size()));
    EXPECT_EQ(valid(longer, own), !e.exact);
    // A larger buffer than the message is fine for every type.
    EXPECT_TRUE(Received(e.bytes, e.bytes.size() + 8).valid(own));

    // Includes the values directly outside the IPC range, 191 and 199. The rest of the bytes stay
    // well-formed, so the refusal comes from the type alone.
    for (uint8_t unknown : {0, 9, 13, 20, 35, 38, 191, 199, 255}) {
      Bytes retyped = e.bytes;
      retyped[0] = unknown;
      for (Message::Protocol p : {IPC, V1_5, V1_2_37}) EXPECT_FALSE(valid(retyped, p)) << int(unknown);
    }
  }
  EXPECT_FALSE(Received(Bytes{1, 0, 0}).valid(V1_5));  // not even a header
}

// Malformed messages of each type; a few that must stay accepted.
TEST(Message, MalformedMessagesRejected) {
  std::vector<Example> examples = valid_examples();
  // Returns a copy, so each case starts from the intact example. The name must match one in
  // valid_examples exactly; otherwise the test is marked as failed.
  auto example = [&](const std::string& name) {
    for (const Example& e : examples) {
      if (e.name == name) return e.bytes;
    }
    ADD_FAILURE() << name;
    return Bytes();
  };
  AllocatorFixed<4096> a;

  struct Case {
    std::string name;
    Bytes bytes;
    bool accepted;
  };
  std::vector<Case> cases;
  // Applies one change to a fresh copy of the named example. Cases expect refusal unless accepted
  // is passed as true.
  auto mutated = [&](const char* name, const char* base, std::function<void(Bytes&)> mutate, bool accepted = false) {
    Bytes b = example(base);
    mutate(b);
    cases.push_back({name, b, accepted});
  };

  // The array has one element because C++ has no arrays of length zero; the count of 0 passed
  // below is what matters. The builder makes such a message, and the validator must refuse it.
  ConstArray<char> no_tokens[1];
  cases.push_back({"CONNECT with no tokens",
                   bytes_of(MessageConnectV1_4::build(&a, {0, no_tokens}, HASH_NONE, {}, {}, 0)), false});
  // Byte 64 is the length of the first token in the table, while byte 4 in the next case is the
  // length of the table itself.
  mutated("CONNECT token past the end", "CONNECT", [](Bytes& b) { put32(b, 64, 1000); });
  mutated("CONNECT token table past the end", "CONNECT", [](Bytes& b) { put32(b, 4, 1000); });
  mutated("CONNECT user agent past the end", "CONNECT", [](Bytes& b) { put32(b, 52, 1000); });
  mutated("CONNECT description past the end", "CONNECT", [](Bytes& b) { put32(b, 44, 1000); });
  // The have list starts at 56 in a message of 120 bytes, so a third id would end at 152.
  mutated("REQ_OBJECTS have list past the end", "REQ_OBJECTS", [](Bytes& b) { put32(b, 16, 3); });
  // Offsets are signed, so this one leads from byte 12 to -88. A check of the upper end alone
  // would let it through.
  mutated("REQ_OBJECTS want list before the buffer", "REQ_OBJECTS", [](Bytes& b) { put32(b, 12, uint32_t(-100)); });
  mutated("REQ_OBJECTS_ERR list past the end", "REQ_OBJECTS_ERR", [](Bytes& b) { put32(b, 8, 4); });
  mutated("REQ_COMMITS have list past the end", "REQ_COMMITS", [](Bytes& b) { put32(b, 12, 3); });
  // An offset of 0 means that there is no reference, and this type requires its object.
  mutated("OBJECT without object", "OBJECT", [](Bytes& b) { put32(b, 40, 0); });
  // The object says 33 bytes, but only 32 remain between 44 and the end at 76.
  mutated("OBJECT record past the end", "OBJECT", [](Bytes& b) { put32(b, 44, 0x10 | 1 | 33u << 8); });
  mutated("OBJECT of version 2", "OBJECT", [](Bytes& b) { b[44] = 0x12; });
  // The object (at 44) must pass the object rules too, not only the framing.
  mutated("OBJECT of unknown type", "OBJECT", [](Bytes& b) { b[44] = 0x41; });
  // One attribute at 46 (inside the object, 2 bytes from a multiple of 4):
  // reading a table entry there would be a misaligned access.
  mutated("OBJECT attribute table misaligned", "OBJECT", [](Bytes& b) {
    // The word at 60 is the attribute count and the one at 64 its offset: 64 - 18 = 46.
    put32(b, 60, 1);
    put32(b, 64, uint32_t(46 - 64));
  });
  cases.push_back({"BLOB_OPEN carrying a local draft",
                   bytes_of(MessageBlobOpen::build(&a, BLOB_NONE, draft(&a, 5, BlobDraft::FLAG_LOCAL))), false});
  // The draft starts at 56 and its file size is 8 bytes in. The new size no longer matches the
  // single chunk id.
  mutated("BLOB_OPEN draft size disagrees with chunks", "BLOB_OPEN", [](Bytes& b) { put64(b, 56 + 8, 1u << 24); });
  mutated("BLOB_OPEN draft past the end", "BLOB_OPEN", [](Bytes& b) { put32(b, 48, 1000); });
  // The reference now leads to 48 + 9 = 57, which is inside the message but not a multiple of the
  // draft's alignment.
  mutated("BLOB_OPEN draft misaligned", "BLOB_OPEN", [](Bytes& b) { put32(b, 48, 9); });
  mutated("BLOB_UPDATE chunk index past the size", "BLOB_UPDATE", [](Bytes& b) { put32(b, 80, 1); });
  mutated("BLOB_UPDATE without uploaded bits", "BLOB_UPDATE", [](Bytes& b) { put32(b, 32, 0); });
  mutated("PEER_RES_LIST text past the end", "PEER_RES_LIST", [](Bytes& b) { put32(b, 12 + 48, 500); });
  mutated("PEER_RES_LIST table past the end", "PEER_RES_LIST", [](Bytes& b) { put32(b, 4, 2); });
  mutated("PEER_MESSAGE payload past the end", "PEER_MESSAGE", [](Bytes& b) { put32(b, 36, 500); });
  mutated("PEER_ERR text past the end", "PEER_ERR", [](Bytes& b) { put32(b, 36, 500); });
  mutated("IPC_HOST_REGISTER path past the end", "IPC_HOST_REGISTER", [](Bytes& b) { put32(b, 12, 500); });
  // The argument table starts at 16 with 8 bytes per entry, so byte 28 is the offset of the second
  // argument.
  mutated("IPC_RPC_REQ argument past the end", "IPC_RPC_REQ", [](Bytes& b) { put32(b, 16 + 12, 1000); });
  mutated("IPC_RPC_REQ table past the end", "IPC_RPC_REQ", [](Bytes& b) { put32(b, 8, 100); });
  mutated("IPC_RPC_RES payload past the end", "IPC_RPC_RES", [](Bytes& b) { put32(b, 16, 100); });
  mutated("IPC_EVENT_ADD_LISTENER parameter past the end", "IPC_EVENT_ADD_LISTENER",
          [](Bytes& b) { put32(b, 12, 100); });
  mutated("IPC_EVENT payload past the end", "IPC_EVENT", [](Bytes& b) { put32(b, 12, 100); });

  // The chain of MULTI_OBJECT: nodes at 40 and 116 (next, entry), entries
  // at 48 and 124, objects at 84 and 160; count at 16.
  mutated("MULTI_OBJECT count one more than nodes", "MULTI_OBJECT", [](Bytes& b) { put64(b, 16, 3); });
  mutated("MULTI_OBJECT count one less than nodes", "MULTI_OBJECT", [](Bytes& b) { put64(b, 16, 1); });
  // The offset -76 leads from 116 back to the first node at 40. A walk that only stops at an empty
  // next would never end.
  mutated("MULTI_OBJECT last node points back", "MULTI_OBJECT", [](Bytes& b) { put32(b, 116, uint32_t(40 - 116)); });
  mutated("MULTI_OBJECT cycle with a huge count", "MULTI_OBJECT", [](Bytes& b) {
    put32(b, 116, uint32_t(40 - 116));
    put64(b, 16, uint64_t(1) << 62);
  });
  mutated("MULTI_OBJECT cycle with the largest count the buffer allows", "MULTI_OBJECT", [](Bytes& b) {
    put32(b, 116, uint32_t(40 - 116));
    // 19 nodes of 8 bytes would just fill the space behind the fixed part, so a limit on the count
    // by node size alone does not catch the cycle.
    put64(b, 16, (192 - 40) / 8);
  });
  mutated("MULTI_OBJECT node without entry", "MULTI_OBJECT", [](Bytes& b) { put32(b, 120, 0); });
  mutated("MULTI_OBJECT entry without object", "MULTI_OBJECT", [](Bytes& b) { put32(b, 80, 0); });
  mutated("MULTI_OBJECT invalid object", "MULTI_OBJECT", [](Bytes& b) { b[160] = 0x12; });
  mutated("MULTI_OBJECT last node past the end", "MULTI_OBJECT", [](Bytes& b) { put32(b, 12, 1000); });
  // Moves the second node from 116 to 118, which is still inside the buffer but not a multiple of
  // 4.
  mutated("MULTI_OBJECT node misaligned", "MULTI_OBJECT", [](Bytes& b) { put32(b, 40, 116 - 40 + 2); });
  // First, last and count are all zero, a consistent empty chain. The old nodes stay behind in the
  // message as unreferenced bytes and do no harm to its validity.
  mutated("MULTI_OBJECT empty chain with count 0", "MULTI_OBJECT", [](Bytes& b) {
    put32(b, 8, 0);
    put32(b, 12, 0);
    put64(b, 16, 0);
  }, true);
  {
    // Three nodes that share one entry and object: no node has bytes of
    // its own for its object. Entry at 40, object at 76, nodes at 108, 116, 124.
    Bytes b(132, 0);
    put32(b, 0, Message::TYPE_MULTI_OBJECT | 132u << 8);
    // Byte 8 refers to the first node and byte 12 to the last, again counted from the words
    // themselves. Count, order and alignment are all correct here, so that the sharing is the only
    // reason for refusal.
    put32(b, 8, 108 - 8);
    put32(b, 12, 124 - 12);
    put64(b, 16, 3);
    put32(b, 40 + 32, 76 - 72);
    Bytes object = tree_object();
    std::copy(object.begin(), object.end(), b.begin() + 76);
    for (uint32_t node : {108u, 116u, 124u}) {
      // The nodes are 8 bytes apart, so next is 8; the last node keeps its 0, which ends the
      // chain.
      if (node != 124) put32(b, node, 8);
      put32(b, node + 4, uint32_t(40 - (node + 4)));
    }
    cases.push_back({"MULTI_OBJECT nodes sharing one object", b, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.bytes, is_ipc(c.bytes) ? IPC : V1_2_37), c.accepted);
  }
}

// What a receiver reads of an accepted message: every reference the
// validator bounded, and the update and draft operations that run on
// received records. AddressSanitizer checks that they stay in the buffer.
uint64_t read_accepted(const Message* m) {
  uint64_t sum = 0;
  auto bytes = [&](const void* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) sum += static_cast<const uint8_t*>(p)[i];
  };
  // Multiplies by the element size, so the same helper reads texts byte by byte and id lists with
  // 32 bytes per element.
  auto text = [&](const auto& array) { bytes(array.begin(), array.size * sizeof(*array.begin())); };
  switch (Message::type_of(m)) {
    case Message::TYPE_CONNECT: {
      auto* c = reinterpret_cast<const MessageConnectV1_4*>(m);
      for (const RelArray<char>& token : c->tokens) text(token);
      text(c->machine_description);
      text(c->user_agent);
      break;
    }
    case Message::TYPE_REQ_OBJECTS:
    case Message::TYPE_REQ_OBJECTS_ERR: {
      auto* r = reinterpret_cast<const MessageReqObjectsV1_5*>(m);
      text(r->want);
      text(r->have);
      break;
    }
    case Message::TYPE_REQ_COMMITS: text(reinterpret_cast<const MessageReqCommits*>(m)->have); break;
    case Message::TYPE_OBJECT: {
      const Object* object = reinterpret_cast<const MessageObjectV1_5*>(m)->object.get();
      bytes(object, record_header::size_of(object));
      break;
    }
    case Message::TYPE_MULTI_OBJECT: {
      auto* multi = reinterpret_cast<const MessageMultiObjectV1_5*>(m);
      // Ends because validation refuses chains that lead back to an earlier node.
      for (auto* node = multi->first.get(); node; node = node->next.get()) {
        const Object* object = node->entry.get()->object.get();
        bytes(object, record_header::size_of(object));
      }
      break;
    }
    case Message::TYPE_BLOB_OPEN: {
      const BlobDraft* d = reinterpret_cast<const MessageBlobOpen*>(m)->draft.get();
      // This type may come without a draft, unlike OBJECT, whose reference is required.
      if (!d) break;
      for (uint32_t i = 0; i < d->chunk_ids.size; ++i) bytes(BlobDraft::get_chunk_id(d, int(i)).bytes, 16);
      if (BlobDraft::is_web_upload(d)) text(static_cast<const BlobDraftWebUpload*>(d)->upload_name);
      // A finished draft takes no further updates, so the operations below apply only to
      // unfinished ones.
      if (BlobDraft::is_finished(d)) break;
      AllocatorFixed<1024> a;
      BlobUpdate* grow = BlobUpdate::build_size_update(&a, d, d->file_size + 1);
      // Growing the size by one byte must turn a received draft into one that is still valid by
      // the same rules.
      BlobDraft* grown = BlobUpdate::apply_update(&a, d, grow);
      EXPECT_TRUE(BlobDraft::is_valid(grown, {BlobDraft::size_of(grown), reinterpret_cast<uint8_t*>(grown)}));
      // Index 0 exists only if the draft has a chunk. The result is not needed: the call is made
      // for the reads it does on the received draft.
      if (d->chunk_ids.size) BlobUpdate::build_chunk_update(&a, d, 0, CHUNK_NONE, true);
      sum += BlobUpdate::is_noop(d, grow);
      break;
    }
    case Message::TYPE_BLOB_UPDATE: {
      const BlobUpdate* update = &reinterpret_cast<const MessageBlobUpdate*>(m)->update;
      AllocatorFixed<1024> a;
      BlobDraftBuilder builder(&a, false, {});
      // An update alone has no base, so it is applied to an empty draft. Whatever update
      // validation accepted must give a valid draft.
      BlobDraft* empty = builder.finish();
      BlobDraft* applied = BlobUpdate::apply_update(&a, empty, update);
      EXPECT_TRUE(BlobDraft::is_valid(applied, {BlobDraft::size_of(applied), reinterpret_cast<uint8_t*>(applied)}));
      sum += BlobUpdate::is_noop(empty, update);
      break;
    }
    case Message::TYPE_PEER_RES_LIST:
      for (const auto& peer : reinterpret_cast<const MessagePeerResListV1_4*>(m)->peers) {
        text(peer.text_0);
        text(peer.text_40);
        text(peer.text_48);
      }
      break;
    case Message::TYPE_PEER_MESSAGE: text(reinterpret_cast<const MessagePeerMessage*>(m)->payload); break;
    case Message::TYPE_PEER_ERR: text(reinterpret_cast<const MessagePeerErr*>(m)->text); break;
    case Message::TYPE_IPC_HOST_REGISTER: {
      auto* r = reinterpret_cast<const MessageIPCHostRegister*>(m);
      text(r->host_name);
      text(r->executable_path);
      break;
    }
    case Message::TYPE_IPC_RPC_REQ:
      for (const auto& arg : reinterpret_cast<const MessageIPCReqRemoteProcedureCall*>(m)->arguments) text(arg);
      break;
    case Message::TYPE_IPC_RPC_RES: text(reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(m)->payload); break;
    case Message::TYPE_IPC_EVENT_ADD_LISTENER:
      text(reinterpret_cast<const MessageIPCEventAddListener*>(m)->parameter);
      break;
    case Message::TYPE_IPC_EVENT: text(reinterpret_cast<const MessageIPCEvent*>(m)->payload); break;
    // Types without a case have no references to follow in this test.
    default: break;
  }
  return sum;
}

// Random mutations of every valid example (seeded, so a failure repeats):
// validation never reads outside the buffer, and what it accepts can be
// read and operated on without leaving the buffer. Bounded in iterations
// and, as a guard for slow sanitizer builds, in time.
constexpr uint64_t MUTATION_ITERATIONS = 1000000;
// Reaching the limit shortens the run but does not change it: the seed is fixed, so a slower build
// goes through the same mutations and stops earlier.
constexpr auto MUTATION_TIME_LIMIT = std::chrono::seconds(2);

TEST(Message, RandomMutationsStayInsideTheBuffer) {
  std::vector<Example> examples = valid_examples();
  std::mt19937_64 random(20240613);
  const auto deadline = std::chrono::steady_clock::now() + MUTATION_TIME_LIMIT;
  uint64_t accepted = 0, sink = 0, iterations = 0;
  for (; iterations < MUTATION_ITERATIONS; ++iterations) {
    // Reads the clock once in 1024 rounds, so that the check costs little compared with the work.
    if ((iterations & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
    Bytes bytes = examples[random() % examples.size()].bytes;
    // Kept apart from the size in the header, since mutations may change either one without the
    // other.
    size_t buffer_size = bytes.size();
    const int mutations = 1 + int(random() % 3);
    for (int k = 0; k < mutations; ++k) {
      switch (random() % 5) {
        case 0:  // any byte
          bytes[random() % bytes.size()] = uint8_t(random());
          break;
        case 1: {  // nudge a word: counts and offsets move a little
          // Picks a word that lies wholly inside the message: with 26 bytes there are 6 words, the
          // last at 20. The smallest example has 4 bytes, so the divisor is never 0.
          size_t at = (random() % (bytes.size() / 4)) * 4;
          // Adds a value from -64 to 64. Negative steps rely on the wraparound of unsigned
          // addition.
          put32(bytes, at, get32(bytes, at) + uint32_t(int(random() % 129) - 64));
          break;
        }
        case 2: {  // a word set to a small or extreme value
          size_t at = (random() % (bytes.size() / 4)) * 4;
          const uint32_t values[] = {0, 1, 2, 4, 8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, uint32_t(random())};
          put32(bytes, at, values[random() % std::size(values)]);
          break;
        }
        case 3:  // the header's size
          // Reaches from 0 to 15 bytes past the real size, so it covers sizes smaller than the
          // header as well as ones beyond the buffer.
          set_size(bytes, uint32_t(random() % (bytes.size() + 16)));
          break;
        default:  // a shorter or longer buffer
          // A shorter buffer cuts the message when Received copies it, and a longer one is filled
          // up with zeros.
          buffer_size = random() % (bytes.size() + 16);
          break;
      }
    }
    Received received(bytes, buffer_size);
    for (Message::Protocol p : {IPC, V1_5, V1_2_37}) {
      // Refused messages are not read at all, as their references have no bounds. A message
      // accepted by both drive protocols is counted and read twice.
      if (!received.valid(p)) continue;
      ++accepted;
      sink += read_accepted(received.message());
    }
  }
  // Fails when the time limit stopped the run too early to mean much. The next check makes sure
  // that some mutated messages were accepted and so reached read_accepted.
  EXPECT_GT(iterations, 1000u);
  EXPECT_GT(accepted, 0u);
  RecordProperty("iterations", int(iterations));
  RecordProperty("accepted", int(accepted));
  (void)sink;
}

}  // namespace
