// The test server's drive protocol, driven by a websocket client that
// speaks through the project's message builders: handshake, head
// broadcasts, pushes and pulls, and the heads and objects it refuses.

#include "e2e/drive_protocol_fixture.h"

namespace test_server_e2e {
namespace {

// Every case opens its own connection and sets the clock afresh, so the cases do not depend on one
// another's order.
TEST_F(DriveProtocolTest, ConnectChecksTheTokenAndAnnouncesTheHead) {
  std::string valid = token();
  // Correctly signed but naming a different drive, which is why its case expects ERR_ACCESS_DENIED
  // and not ERR_TOKEN_INVALID.
  std::string other_drive = token("team/other");
  std::string forged = valid;
  // The replacement always differs from the old character: an 'A' becomes 'B', anything else
  // becomes 'A'. The length stays the same.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    // Offset from kStartMs, when the tokens were issued; it does not add up from case to case.
    int64_t advance_ms;
    int code;
  };
  // The expiry case sits on the boundary: token_ttl_s is 60 in the fixture's config, so at
  // kStartMs + 60000 the token is exactly 60 s old and must already count as expired.
  const Case cases[] = {
      {"issued for this drive", valid, 0, MessageConnectResponse::SUCCESS},
      {"signature changed", forged, 0, MessageConnectResponse::ERR_TOKEN_INVALID},
      {"not a token", "opaque", 0, MessageConnectResponse::ERR_TOKEN_INVALID},
      {"issued for another drive", other_drive, 0, MessageConnectResponse::ERR_ACCESS_DENIED},
      {"past its expiry", valid, 60000, MessageConnectResponse::ERR_TOKEN_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = kStartMs + c.advance_ms;
    DriveClient client;
    ASSERT_TRUE(client.open(remote()));
    EXPECT_EQ(client.protocol(), Message::PROTOCOL_DRIVE_V1_2_37);
    // Nothing is answered before a successful connect.
    MessageSetHead early;
    MessageSetHead::build(&early, OBJECT_NONE);
    client.send(reinterpret_cast<const Message*>(&early));
    EXPECT_EQ(client.connect(c.token, machine(1)), c.code);
    if (c.code == MessageConnectResponse::SUCCESS) {
      std::optional<ReceivedMessage> announced = client.next();
      ASSERT_TRUE(announced);
      ASSERT_TRUE(announced->valid);
      ASSERT_EQ(announced->type(), Message::TYPE_HEAD);
      EXPECT_TRUE(ObjectIdV1::equal(announced->as<MessageHead>()->head, head()));
    }
    // On success the head was taken off above, so whatever still arrived here would be an answer
    // to the early message.
    EXPECT_FALSE(client.next(kQuietMs)) << "a refused connect gets no head, an early message no answer";
  }
}

TEST_F(DriveProtocolTest, UnknownDriveIsClosedWith4040) {
  DriveClient client;
  // The open itself has to succeed: the refusal comes as a close code on an established websocket,
  // not as a failed handshake.
  ASSERT_TRUE(client.open(remote("team/nobody-issued-this")));
  ASSERT_TRUE(client.wait_closed());
  EXPECT_EQ(client.close_code(), test_server::kCloseUnknownDrive);
}

TEST_F(DriveProtocolTest, NewDriveStartsWithAnEmptyRootCommit) {
  auto client = connected(machine(1));
  ObjectMap commits;
  // Nothing has been pushed, so the head is the commit the server made with the drive. With no
  // haves the pull runs through the whole history, and a single result means the head has no
  // ancestors.
  ASSERT_TRUE(client->pull_commits({}, head(), &commits));
  ASSERT_EQ(commits.size(), 1u);
  const auto* initial = static_cast<const ObjectCommit*>(commits.begin()->second.get());
  // The cast above checks nothing, so this must stop the test before commit fields are read from
  // another kind of object.
  ASSERT_EQ(Object::type_of(initial), Object::TYPE_COMMIT);
  EXPECT_TRUE(ObjectIdV1::equal(initial->parent, OBJECT_NONE));

  ObjectMap roots;
  ASSERT_TRUE(client->pull_objects({initial->root}, {}, &roots));
  ASSERT_EQ(roots.size(), 1u);
  const Object* root = roots.begin()->second.get();
  ASSERT_EQ(Object::type_of(root), Object::TYPE_TREE_NODE);
  EXPECT_EQ(static_cast<const ObjectTree*>(root)->entries.size, 0u);
}

TEST_F(DriveProtocolTest, PushedHistoryIsBroadcastAndPulledBackByAnotherClient) {
  auto writer = connected(machine(1));
  auto reader = connected(machine(2));
  // Both ids are read before the push moves the head; the pulls below use them as haves.
  ObjectIdV1 initial = head();
  ObjectIdV1 initial_root = head_root();

  // root/{top.txt, docs/{a.txt, deep/{b.bin}}}
  OwnedObject top = make_file(main_blob(10, 0x11), kStartMs);
  OwnedObject a = make_file(main_blob(20, 0x22), kStartMs);
  OwnedObject b = make_file(main_blob(30, 0x33), kStartMs);
  // Trees are built from the leaves up because an entry holds its child's id, which is a hash of
  // the child's content. The commit comes last for the same reason.
  OwnedObject deep = make_tree({{"b.bin", b.id}}, kStartMs);
  OwnedObject docs = make_tree({{"a.txt", a.id}, {"deep", deep.id}}, kStartMs);
  OwnedObject root = make_tree({{"top.txt", top.id}, {"docs", docs.id}}, kStartMs);
  OwnedObject first = make_commit(root.id, initial, kStartMs + 1);
  writer->push({top, a, b, deep, docs, root, first}, first.id);

  EXPECT_TRUE(ObjectIdV1::equal(writer->next_head(), first.id));
  EXPECT_TRUE(ObjectIdV1::equal(reader->next_head(), first.id)) << "every connection of the drive hears the head";
  EXPECT_TRUE(ObjectIdV1::equal(head(), first.id));

  ObjectMap commits;
  ASSERT_TRUE(reader->pull_commits({initial}, first.id, &commits));
  EXPECT_EQ(ids_of(commits), pushed_ids({&first})) << "commits only, back to the have";
  ObjectMap objects;
  // The walk starts at a tree, so the expected set is the three files and three trees without the
  // commit. The initial root is empty and therefore excludes nothing.
  ASSERT_TRUE(reader->pull_objects({root.id}, {initial_root}, &objects));
  EXPECT_EQ(ids_of(objects), pushed_ids({&top, &a, &b, &deep, &docs, &root}));

  // A second commit changes one file: a pull that has the first root gets
  // only the new root and the new file.
  OwnedObject top2 = make_file(main_blob(11, 0x44), kStartMs + 2);
  // Reusing docs.id leaves that whole folder unchanged, so the push need not send it again.
  OwnedObject root2 = make_tree({{"top.txt", top2.id}, {"docs", docs.id}}, kStartMs + 2);
  OwnedObject second = make_commit(root2.id, first.id, kStartMs + 2);
  writer->push({top2, root2, second}, second.id);
  EXPECT_TRUE(ObjectIdV1::equal(reader->next_head(), second.id));

  commits.clear();
  ASSERT_TRUE(reader->pull_commits({}, second.id, &commits));
  // The three are second, first and the initial commit.
  EXPECT_EQ(commits.size(), 3u) << "without haves the walk goes to the root commit";
  commits.clear();
  ASSERT_TRUE(reader->pull_commits({first.id}, second.id, &commits));
  EXPECT_EQ(ids_of(commits), pushed_ids({&second}));
  objects.clear();
  // root2 reaches six objects, but docs, a, deep and b are also under the root of first, which
  // leaves top2 and root2.
  ASSERT_TRUE(reader->pull_objects({root2.id}, {first.id}, &objects)) << "a have commit counts by its root";
  EXPECT_EQ(ids_of(objects), pushed_ids({&top2, &root2}));

  // A wanted id the drive lacks is an error naming it.
  objects.clear();
  uint8_t answer_type = 0;
  // The file is built only for its id and never pushed. The answer type tells the server's error
  // reply from a pull that failed in some other way.
  EXPECT_FALSE(reader->pull_objects({make_file(main_blob(1, 0x99), 0).id}, {}, &objects, &answer_type));
  EXPECT_EQ(answer_type, Message::TYPE_REQ_OBJECTS_ERR);
}

TEST_F(DriveProtocolTest, RefusedHeadsLeaveTheHeadAlone) {
  auto client = connected(machine(1));
  auto listener = connected(machine(2));
  ObjectIdV1 initial = head();
  ObjectIdV1 initial_root = head_root();
  Hash writer_machine = machine(7);
  OwnedObject file = make_file(main_blob(5, 0x55), kStartMs);
  OwnedObject root = make_tree({{"f", file.id}}, kStartMs);
  // The commit carries machine 7 although the connection uses machine 1. The amend cases below
  // vary this recorded machine while the connection stays the same.
  OwnedObject accepted = make_commit(root.id, initial, kStartMs + 10, &writer_machine);
  client->push({file, root, accepted}, accepted.id);
  // Both connections must take this announcement off first; otherwise the loop would read it as
  // its answer and the listener's quiet check would fail.
  ASSERT_TRUE(ObjectIdV1::equal(client->next_head(), accepted.id));
  ASSERT_TRUE(ObjectIdV1::equal(listener->next_head(), accepted.id));

  // An object sent under an id that is not its hash.
  OwnedObject forged_file = make_file(main_blob(6, 0x66), kStartMs);
  OwnedObject claimed = make_file(main_blob(7, 0x77), kStartMs);
  forged_file.id = claimed.id;
  // The tree and commit refer consistently to the claimed id, so the only flaw in this push is the
  // file whose content does not match it.
  OwnedObject forged_root = make_tree({{"f", claimed.id}}, kStartMs);
  OwnedObject forged_commit = make_commit(forged_root.id, accepted.id, kStartMs + 20);

  // Never sent: its id serves as the absent root of without_root and also as the unknown head.
  OwnedObject missing_root = make_tree({{"g", file.id}}, kStartMs);
  OwnedObject without_root = make_commit(missing_root.id, accepted.id, kStartMs + 21);
  OwnedObject unrelated = make_commit(initial_root, OBJECT_NONE, kStartMs + 22);
  // Like unrelated, this uses a root the server already holds, so the refusal comes from its
  // ancestry and not from a missing object.
  OwnedObject sibling = make_commit(initial_root, initial, kStartMs + 23);
  // Same parent but another machine: not a rewrite of the head.
  Hash other_machine = machine(8);
  OwnedObject foreign_amend = make_commit(root.id, initial, kStartMs + 24, &other_machine);

  struct Case {
    const char* name;
    std::vector<OwnedObject> objects;
    ObjectIdV1 head;
    test_server::SetHeadResult code;
  };
  // Cases without objects name a head by id alone: one never sent, one stored as a tree, and one
  // that is the accepted commit's parent.
  const Case cases[] = {
      {"forged object id", {forged_file, forged_root, forged_commit}, forged_commit.id,
       test_server::SetHeadResult::INVALID_OBJECTS},
      {"root tree not sent", {without_root}, without_root.id, test_server::SetHeadResult::MISSING_OBJECTS},
      {"unknown head", {}, missing_root.id, test_server::SetHeadResult::MISSING_OBJECTS},
      {"a tree as head", {}, root.id, test_server::SetHeadResult::NOT_A_COMMIT},
      {"unrelated root commit", {unrelated}, unrelated.id, test_server::SetHeadResult::NOT_DESCENDANT},
      {"sibling of the head", {sibling}, sibling.id, test_server::SetHeadResult::NOT_DESCENDANT},
      {"back to the parent", {}, initial, test_server::SetHeadResult::NOT_DESCENDANT},
      {"amend by another machine", {foreign_amend}, foreign_amend.id, test_server::SetHeadResult::NOT_DESCENDANT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->push(c.objects, c.head);
    std::optional<ReceivedMessage> answer = client->next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->type(), Message::TYPE_SET_HEAD_ERR);
    EXPECT_EQ(answer->as<MessageSetHeadErr>()->error_code, static_cast<uint32_t>(c.code));
    // Checked inside the loop, so a head that moved is reported under the case that moved it.
    EXPECT_TRUE(ObjectIdV1::equal(head(), accepted.id));
  }
  // One check covers all eight cases, since the listener has read nothing since the accepted head.
  EXPECT_FALSE(listener->next(kQuietMs)) << "no head is announced for a refused push";
  EXPECT_EQ(server->drives().object(kDrive, claimed.id), nullptr) << "a forged object is not stored";

  // The same author and machine may replace the head commit (an amend).
  OwnedObject amend = make_commit(root.id, initial, kStartMs + 30, &writer_machine);
  // The amend has the same root, parent and machine as the accepted commit and differs in its time
  // (+30 against +10). It does not descend from that commit, so only the replacement rule lets it
  // through; its root is already stored and need not be sent.
  client->push({amend}, amend.id);
  EXPECT_TRUE(ObjectIdV1::equal(client->next_head(), amend.id));
  EXPECT_TRUE(ObjectIdV1::equal(listener->next_head(), amend.id));
}

}  // namespace
}  // namespace test_server_e2e
