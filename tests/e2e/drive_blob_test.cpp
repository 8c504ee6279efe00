// Blob drafts on the test server's drive protocol: a draft opened by its
// owner and followed by another client, updated, uploaded, frozen and
// finished under the id the client computes, or finished when opened
// complete; a draft frozen before hashing, refused its chunk ids by the
// strict rule and told them later under the lenient one; the errors of
// misused drafts; peer chunk requests relayed to the owner.

#include "e2e/drive_protocol_fixture.h"
#include "abstract/types/blob_draft.h"

namespace test_server_e2e {
namespace {

class DriveBlobTest : public DriveProtocolTest {
 protected:
  // A draft of size bytes whose chunks are given as (index, id, uploaded).
  const BlobDraft* draft(uint64_t size, std::vector<std::tuple<int, Hash16, bool>> chunks, uint8_t flags = 0) {
    BlobDraftBuilder builder(&allocator, false, {});
    builder.set_file_size(size);
    if (flags != 0) builder.set_flags(flags);
    for (const auto& [index, id, uploaded] : chunks) builder.set_chunk(index, id, uploaded);
    return builder.finish();
  }
  // The blob message the client expects next, checked for type and validity.
  const MessageBlobUpdate* expect_update(DriveClient* client, const BlobId& id) {
    std::optional<ReceivedMessage> message = client->next();
    EXPECT_TRUE(message);
    if (!message) return nullptr;
    EXPECT_TRUE(message->valid);
    EXPECT_EQ(message->type(), Message::TYPE_BLOB_UPDATE);
    if (message->type() != Message::TYPE_BLOB_UPDATE) return nullptr;
    kept.push_back(std::move(*message));
    const auto* update = kept.back().as<MessageBlobUpdate>();
    EXPECT_TRUE(BlobId::equal(read_blob_id(&update->blob_id), id));
    return update;
  }
  uint8_t expect_error(DriveClient* client, const BlobId& id) {
    std::optional<ReceivedMessage> message = client->next();
    if (!message || message->type() != Message::TYPE_BLOB_ERR) {
      ADD_FAILURE() << "no blob error";
      return 0;
    }
    EXPECT_TRUE(BlobId::equal(read_blob_id(&message->as<MessageBlobError>()->blob_id), id));
    return message->as<MessageBlobError>()->error_type;
  }

  // Opens, as its owner, a frozen draft of size bytes without chunk ids
  // (one frozen before it was hashed); the draft as opened, or null when
  // the open was not acknowledged.
  const BlobDraft* open_frozen_unhashed(DriveClient* owner, const BlobId& id, uint64_t size) {
    const BlobDraft* opened = draft(size, {}, BlobDraft::FLAG_FROZEN);
    owner->send(MessageBlobOpen::build(&allocator, id, opened));
    return expect_update(owner, id) != nullptr ? opened : nullptr;
  }

  Allocator allocator;
  std::vector<ReceivedMessage> kept;
};

std::string drive_blob_pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return content;
}

TEST_F(DriveBlobTest, DraftIsUpdatedUploadedAndFinishedUnderTheClientsId) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  auto follower = connected(machine(0x0B));
  const std::string content = drive_blob_pattern(1024 * 1024 + 7);
  const BlobId id = BlobId::create(owner_machine, 42);
  const Hash16 chunk = md5_of(content);

  // Opened by its creator with the size known and no chunk hashed yet.
  const BlobDraft* sent = draft(content.size(), {});
  owner->send(MessageBlobOpen::build(&allocator, id, sent));
  const MessageBlobUpdate* answer = expect_update(owner.get(), id);
  ASSERT_NE(answer, nullptr);
  const BlobDraft* server_copy = BlobUpdate::apply_update(&allocator, sent, &answer->update);
  EXPECT_EQ(server_copy->file_size, content.size());

  // Another machine follows it: its empty copy is brought to the server's.
  follower->send(MessageBlobOpen::build(&allocator, id, nullptr));
  const MessageBlobUpdate* followed = expect_update(follower.get(), id);
  ASSERT_NE(followed, nullptr);
  const BlobDraft* follower_copy = BlobUpdate::apply_update(&allocator, draft(0, {}), &followed->update);
  EXPECT_EQ(follower_copy->file_size, content.size());

  // The chunk is hashed: acknowledged to the owner, relayed to the follower.
  const BlobDraft* hashed = draft(content.size(), {{0, chunk, false}});
  owner->send(MessageBlobUpdate::build(&allocator, id, server_copy, hashed));
  for (DriveClient* client : {owner.get(), follower.get()}) {
    const MessageBlobUpdate* ack = expect_update(client, id);
    ASSERT_NE(ack, nullptr);
    const BlobDraft* copy = BlobUpdate::apply_update(&allocator, client == owner.get() ? server_copy : follower_copy,
                                                     &ack->update);
    EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(copy, 0), chunk));
    EXPECT_FALSE(copy->chunk_is_uploaded[0]);
    (client == owner.get() ? server_copy : follower_copy) = copy;
  }

  // Uploaded and frozen: acknowledged, then finished with the id of the
  // content (one chunk: SHA-256 of its MD5), and the blob is stored.
  store_chunk(content);
  const BlobDraft* frozen = draft(content.size(), {{0, chunk, true}}, BlobDraft::FLAG_FROZEN);
  owner->send(MessageBlobUpdate::build(&allocator, id, server_copy, frozen));
  test_server::BlobName expected;
  ASSERT_TRUE(test_server::parse_blob_name(main_blob_id(content), &expected));
  for (DriveClient* client : {owner.get(), follower.get()}) {
    SCOPED_TRACE(client == owner.get() ? "owner" : "follower");
    const MessageBlobUpdate* ack = expect_update(client, id);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->update.flags, BlobDraft::FLAG_FROZEN);
    const MessageBlobUpdate* finished = expect_update(client, id);
    ASSERT_NE(finished, nullptr);
    ASSERT_EQ(finished->update.flags, BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
    BlobId finished_id = read_blob_id(finished->update.finished_blob_id.get());
    EXPECT_TRUE(BlobId::equal(finished_id, expected.id));
    EXPECT_TRUE(BlobId::equal(finished_id, BlobDraft::compute_finished_blob_id(frozen)));
  }
  test_server::StoredObject stored;
  ASSERT_TRUE(server->store().open(kDrive, test_server::ObjectKind::BLOB, expected.text, &stored));
  std::string bytes(content.size(), '\0');
  ASSERT_EQ(stored.read_at(0, bytes.data(), bytes.size()), static_cast<int64_t>(content.size()));
  EXPECT_EQ(bytes, content);

  // Closed by its owner: the server forgets it.
  MessageBlobClose close;
  MessageBlobClose::build(&close, id);
  owner->send(&close);
  owner->send(MessageBlobUpdate::build(&allocator, id, frozen, frozen));
  EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::NOT_OPEN);
}

// A server that lost its drafts (restarted) is sent one complete by its
// owner: frozen, every chunk known and uploaded. No later update would
// finish it, so the open does.
TEST_F(DriveBlobTest, ADraftOpenedCompleteIsFinished) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  const std::string content = drive_blob_pattern(70000);
  const BlobId id = BlobId::create(owner_machine, 43);
  store_chunk(content);
  const BlobDraft* complete = draft(content.size(), {{0, md5_of(content), true}}, BlobDraft::FLAG_FROZEN);
  owner->send(MessageBlobOpen::build(&allocator, id, complete));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  const MessageBlobUpdate* finished = expect_update(owner.get(), id);
  ASSERT_NE(finished, nullptr);
  ASSERT_EQ(finished->update.flags, BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  EXPECT_TRUE(BlobId::equal(read_blob_id(finished->update.finished_blob_id.get()),
                            BlobDraft::compute_finished_blob_id(complete)));

  // Not yet complete: opened, nothing more.
  const BlobId other = BlobId::create(owner_machine, 44);
  owner->send(MessageBlobOpen::build(&allocator, other, draft(content.size(), {{0, md5_of(content), false}},
                                                              BlobDraft::FLAG_FROZEN)));
  ASSERT_NE(expect_update(owner.get(), other), nullptr);
  EXPECT_FALSE(owner->next(kQuietMs)) << "nothing finished";
}

// The drive server's rule: a frozen draft learns uploads, never a chunk
// id, so a draft frozen before it was hashed can never finish.
TEST_F(DriveBlobTest, AFrozenDraftLearnsNoChunkIds) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  const std::string content = drive_blob_pattern(70000);
  const Hash16 chunk = md5_of(content);
  const BlobId id = BlobId::create(owner_machine, 46);
  const BlobDraft* opened = open_frozen_unhashed(owner.get(), id, content.size());
  ASSERT_NE(opened, nullptr);
  store_chunk(content);
  struct Case {
    const char* name;
    const BlobDraft* next;
  };
  const Case refused[] = {
      {"an id", draft(content.size(), {{0, chunk, false}}, BlobDraft::FLAG_FROZEN)},
      {"an id with its upload", draft(content.size(), {{0, chunk, true}}, BlobDraft::FLAG_FROZEN)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    owner->send(MessageBlobUpdate::build(&allocator, id, opened, c.next));
    EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::BLOB_IS_FROZEN);
  }
  EXPECT_FALSE(owner->next(kQuietMs)) << "nothing finished";
}

// The lenient rule of the test server for frozen drafts.
class DriveBlobLenientTest : public DriveBlobTest {
 protected:
  DriveBlobLenientTest() { frozen_learns_chunk_ids = true; }
};

// Under the lenient rule a draft frozen before it is hashed is opened
// frozen without chunk ids and learns them afterwards, then its uploads,
// and is finished. Its size, and an id once known, stay fixed.
TEST_F(DriveBlobLenientTest, ADraftFrozenBeforeHashingLearnsItsChunkIds) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  const std::string content = drive_blob_pattern(70000);
  const Hash16 chunk = md5_of(content);
  const BlobId id = BlobId::create(owner_machine, 45);
  const BlobDraft* opened = open_frozen_unhashed(owner.get(), id, content.size());
  ASSERT_NE(opened, nullptr);
  const BlobDraft* hashed = draft(content.size(), {{0, chunk, false}}, BlobDraft::FLAG_FROZEN);
  owner->send(MessageBlobUpdate::build(&allocator, id, opened, hashed));
  const MessageBlobUpdate* ack = expect_update(owner.get(), id);
  ASSERT_NE(ack, nullptr) << "the chunk id is learnt";
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(BlobUpdate::apply_update(&allocator, opened, &ack->update), 0),
                            chunk));

  struct Case {
    const char* name;
    const BlobDraft* next;
  };
  const Case refused[] = {
      {"a size change", draft(content.size() + 1, {{0, chunk, false}}, BlobDraft::FLAG_FROZEN)},
      {"a thaw", draft(content.size(), {{0, chunk, false}})},
      {"a known id removed", draft(content.size(), {}, BlobDraft::FLAG_FROZEN)},
      {"a known id replaced", draft(content.size(), {{0, md5_of("other"), false}}, BlobDraft::FLAG_FROZEN)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    owner->send(MessageBlobUpdate::build(&allocator, id, hashed, c.next));
    EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::BLOB_IS_FROZEN);
  }

  // Uploaded: finished under the content's id, the blob stored.
  store_chunk(content);
  const BlobDraft* uploaded = draft(content.size(), {{0, chunk, true}}, BlobDraft::FLAG_FROZEN);
  owner->send(MessageBlobUpdate::build(&allocator, id, hashed, uploaded));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  const MessageBlobUpdate* finished = expect_update(owner.get(), id);
  ASSERT_NE(finished, nullptr);
  ASSERT_EQ(finished->update.flags, BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  test_server::BlobName expected;
  ASSERT_TRUE(test_server::parse_blob_name(main_blob_id(content), &expected));
  EXPECT_TRUE(BlobId::equal(read_blob_id(finished->update.finished_blob_id.get()), expected.id));
  test_server::StoredObject stored;
  EXPECT_TRUE(server->store().open(kDrive, test_server::ObjectKind::BLOB, expected.text, &stored));
}

TEST_F(DriveBlobTest, MisusedDraftsAreAnsweredWithTheirError) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  auto other = connected(machine(0x0B));
  const std::string content = drive_blob_pattern(4096);
  const Hash16 chunk = md5_of(content);
  const BlobId id = BlobId::create(owner_machine, 1);
  const BlobDraft* empty = draft(content.size(), {});
  const BlobDraft* frozen = draft(content.size(), {{0, chunk, false}}, BlobDraft::FLAG_FROZEN);

  // Before the draft exists.
  MessageBlobClose close;
  MessageBlobClose::build(&close, id);
  other->send(MessageBlobOpen::build(&allocator, id, empty));
  EXPECT_EQ(expect_error(other.get(), id), MessageBlobError::NOT_FOUND) << "only its creator opens a new draft";
  owner->send(MessageBlobUpdate::build(&allocator, id, empty, frozen));
  EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::NOT_OPEN);
  owner->send(&close);
  EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::NOT_OPEN);
  BlobId committed = main_blob(content.size(), 0x42);
  owner->send(MessageBlobOpen::build(&allocator, committed, nullptr));
  EXPECT_EQ(expect_error(owner.get(), committed), MessageBlobError::BLOB_IS_COMMITTED);

  // Opened and frozen with the chunk known but not uploaded.
  owner->send(MessageBlobOpen::build(&allocator, id, empty));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  owner->send(MessageBlobUpdate::build(&allocator, id, empty, frozen));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  other->send(MessageBlobOpen::build(&allocator, id, nullptr));
  ASSERT_NE(expect_update(other.get(), id), nullptr);

  BlobDraftBuilder finisher(&allocator, false, {});
  finisher.set_file_size(content.size());
  finisher.set_flags(BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
  finisher.set_finished_blob_id(BlobDraft::compute_finished_blob_id(frozen));
  const BlobDraft* finished_by_client = finisher.finish();
  const BlobDraft* changed = draft(content.size(), {{0, md5_of("other"), false}}, BlobDraft::FLAG_FROZEN);
  const BlobDraft* uploaded_but_absent = draft(content.size(), {{0, chunk, true}}, BlobDraft::FLAG_FROZEN);
  struct Case {
    const char* name;
    DriveClient* sender;
    const BlobDraft* next;
    uint8_t error;
  };
  const Case cases[] = {
      {"update by a follower", other.get(), uploaded_but_absent, MessageBlobError::NOT_OWNER},
      {"content change of a frozen draft", owner.get(), changed, MessageBlobError::BLOB_IS_FROZEN},
      {"a client finishing the draft", owner.get(), finished_by_client, MessageBlobError::INVALID_UPDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.sender->send(MessageBlobUpdate::build(&allocator, id, frozen, c.next));
    EXPECT_EQ(expect_error(c.sender, id), c.error);
  }
  EXPECT_FALSE(other->next(kQuietMs)) << "refused updates are not relayed";

  // Marked uploaded, but the chunk never reached the store: acknowledged,
  // then refused instead of finished.
  owner->send(MessageBlobUpdate::build(&allocator, id, frozen, uploaded_but_absent));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  EXPECT_EQ(expect_error(owner.get(), id), MessageBlobError::INVALID_UPDATE);
  ASSERT_NE(expect_update(other.get(), id), nullptr);
  EXPECT_FALSE(other->next(kQuietMs)) << "nothing finished";
}

TEST_F(DriveBlobTest, PeerChunkRequestsReachTheDraftsOwner) {
  Hash owner_machine = machine(0x0A);
  auto owner = connected(owner_machine);
  auto reader = connected(machine(0x0B));
  const BlobId id = BlobId::create(owner_machine, 9);
  MessagePeerChunkRequest request;
  MessagePeerChunkRequest::build(&request, id, 3);

  reader->send(&request);
  EXPECT_EQ(expect_error(reader.get(), id), MessageBlobError::NOT_FOUND) << "no such draft yet";

  owner->send(MessageBlobOpen::build(&allocator, id, draft(3 * BlobDraft::CHUNK_SIZE + 1, {})));
  ASSERT_NE(expect_update(owner.get(), id), nullptr);
  reader->send(&request);
  std::optional<ReceivedMessage> relayed = owner->next();
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->type(), Message::TYPE_PEER_CHUNK_REQUEST);
  EXPECT_TRUE(BlobId::equal(read_blob_id(&relayed->as<MessagePeerChunkRequest>()->blob_id), id));
  EXPECT_EQ(relayed->as<MessagePeerChunkRequest>()->chunk_index, 3);

  // The owner gone, nobody can upload the chunk. The server learns of the
  // close a moment after the owner does, so the reader asks until told.
  owner->close();
  ASSERT_TRUE(owner->wait_closed());
  bool refused = false;
  for (int attempt = 0; attempt < 100 && !refused; ++attempt) {
    reader->send(&request);
    std::optional<ReceivedMessage> answer = reader->next(100);
    refused = answer && answer->type() == Message::TYPE_BLOB_ERR &&
              answer->as<MessageBlobError>()->error_type == MessageBlobError::NOT_FOUND;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace test_server_e2e
