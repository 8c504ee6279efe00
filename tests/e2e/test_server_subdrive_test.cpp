// Sub-drive tokens on the test server's drive protocol: the heads, commits
// and trees such a client gets are cut down to its token's paths, and what
// it pushes is spliced back into the whole drive unless it reaches outside
// them.

#include "e2e/drive_protocol_fixture.h"

namespace test_server_e2e {
namespace {

using test_server::SetHeadResult;

// Each test begins with first as the drive's head and writer still connected, so that writer can
// hear later heads. The objects are kept as members because the tests compare ids with them and
// build new trees from the same children.
class SubdriveProtocolTest : public DriveProtocolTest {
 protected:
  // A full-drive writer pushes root/{shared/{base}, outside/{base}}.
  void SetUp() override {
    DriveProtocolTest::SetUp();
    writer = connected(machine(1));
    // Read before the push, because first must name the current head as its parent: a commit that
    // does not descend from the head is refused.
    ObjectIdV1 initial = head();
    // Both folders have an entry called "base", but size and fill byte differ, so the two files
    // have different ids and a leak of outside_file cannot pass for shared's own file. Children
    // are made before their trees, which refer to them by id.
    base = make_file(main_blob(10, 0x11), kStartMs);
    shared = make_tree({{"base", base.id}}, kStartMs);
    outside_file = make_file(main_blob(20, 0x22), kStartMs);
    outside = make_tree({{"base", outside_file.id}}, kStartMs);
    root = make_tree({{"shared", shared.id}, {"outside", outside.id}}, kStartMs);
    first = make_commit(root.id, initial, kStartMs + 1);
    writer->push({base, shared, outside_file, outside, root, first}, first.id);
    // Also takes the announcement of first off the connection, so the next head a test reads from
    // writer belongs to that test's own push.
    ASSERT_TRUE(ObjectIdV1::equal(writer->next_head(), first.id));
  }

  // A client whose token has the "paths" claim paths; *head receives the
  // first head it hears (OBJECT_NONE when the connect is refused).
  std::unique_ptr<DriveClient> connected_with_paths(const nlohmann::json& paths, const Hash& machine_id,
                                                    ObjectIdV1* head, int expected_code = 0) {
    std::string drive_token = server->issue_drive_token("alice@example.com", kDrive, &paths);
    auto client = std::make_unique<DriveClient>();
    EXPECT_TRUE(client->open(remote()));
    // A wrong code is recorded but does not stop the test, since ASSERT macros cannot be used in a
    // function that returns a value. Callers that need a head check *head themselves.
    EXPECT_EQ(client->connect(drive_token, machine_id), expected_code);
    *head = expected_code == 0 ? client->next_head() : OBJECT_NONE;
    return client;
  }

  // The root tree of head as client pulls it; every object pulled goes to
  // *objects.
  const ObjectTree* pull_root(DriveClient* client, const ObjectIdV1& head, ObjectMap* objects) {
    // Two steps: the commit gives the id of its root, then the root is pulled together with what
    // lies under it. The result is nullptr when the commit did not arrive or the root is not a
    // tree.
    ObjectMap commits;
    EXPECT_TRUE(client->pull_commits({}, head, &commits));
    auto commit = commits.find(head);
    if (commit == commits.end()) return nullptr;
    ObjectIdV1 root_id = static_cast<const ObjectCommit*>(commit->second.get())->root;
    EXPECT_TRUE(client->pull_objects({root_id}, {}, objects));
    auto found = objects->find(root_id);
    if (found == objects->end() || Object::type_of(found->second.get()) != Object::TYPE_TREE_NODE) return nullptr;
    // Points into an object owned by *objects, so it is valid only while the caller keeps that map
    // and the entry in it.
    return static_cast<const ObjectTree*>(found->second.get());
  }

  static std::set<std::string> names_of(const ObjectTree* tree) {
    std::set<std::string> names;
    for (const auto& entry : tree->entries.get()) names.insert(std::string(to_string_view(entry.first.get())));
    return names;
  }

  std::unique_ptr<DriveClient> writer;
  OwnedObject base, shared, outside_file, outside, root, first;
};

TEST_F(SubdriveProtocolTest, SubdriveClientGetsOnlyWhatLiesAtItsPaths) {
  ObjectIdV1 view_head{};
  auto client = connected_with_paths(nlohmann::json::array({"shared"}), machine(2), &view_head);
  ASSERT_FALSE(ObjectIdV1::equal(view_head, OBJECT_NONE));
  EXPECT_FALSE(ObjectIdV1::equal(view_head, first.id)) << "a view of its own";

  ObjectMap objects;
  const ObjectTree* view_root = pull_root(client.get(), view_head, &objects);
  ASSERT_NE(view_root, nullptr);
  EXPECT_EQ(names_of(view_root), (std::set<std::string>{"shared"}));
  // The view's root is a new tree, but the entry in it is the drive's own shared tree with its id
  // unchanged.
  EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(view_root, str(std::string("shared"))), shared.id))
      << "the object at the path, whole";
  EXPECT_EQ(objects.size(), 3u) << "the view's root, shared and its file";
  EXPECT_EQ(objects.count(outside.id), 0u);
  EXPECT_EQ(objects.count(outside_file.id), 0u);

  // What lies outside cannot be asked for by id either.
  uint8_t answer_type = 0;
  ObjectMap hidden;
  EXPECT_FALSE(client->pull_objects({outside.id}, {}, &hidden, &answer_type));
  EXPECT_EQ(answer_type, Message::TYPE_REQ_OBJECTS_ERR);
  // The whole drive's root is refused too, although shared hangs under it, because its entries
  // would reveal the name and id of outside.
  EXPECT_FALSE(client->pull_objects({root.id}, {}, &hidden, &answer_type));
  EXPECT_EQ(answer_type, Message::TYPE_REQ_OBJECTS_ERR);
  hidden.clear();
  // Unlike the object requests above, asking for a foreign commit is answered without an error,
  // just with nothing in it. The map is cleared first so that the emptiness check concerns this
  // pull alone.
  EXPECT_TRUE(client->pull_commits({}, first.id, &hidden));
  EXPECT_TRUE(hidden.empty()) << "the whole drive's commits are not the view's";

  // A change outside the paths makes no new view head; one inside does.
  OwnedObject outside2 = make_tree({{"base", outside_file.id}, {"more", base.id}}, kStartMs);
  // Keeps shared.id, so the view's content is the same before and after this commit.
  OwnedObject root2 = make_tree({{"shared", shared.id}, {"outside", outside2.id}}, kStartMs);
  OwnedObject second = make_commit(root2.id, first.id, kStartMs + 2);
  writer->push({outside2, root2, second}, second.id);
  ASSERT_TRUE(ObjectIdV1::equal(writer->next_head(), second.id));
  // The client does hear a head after the outside change, but it is the one it already has. It
  // must be read here, or the next_head() after the third commit would return this repeat.
  EXPECT_TRUE(ObjectIdV1::equal(client->next_head(), view_head));
  // Puts outside_file under shared as "inside": it is now at an allowed path, so this commit
  // changes the view.
  OwnedObject shared3 = make_tree({{"base", base.id}, {"inside", outside_file.id}}, kStartMs);
  OwnedObject root3 = make_tree({{"shared", shared3.id}, {"outside", outside2.id}}, kStartMs);
  OwnedObject third = make_commit(root3.id, second.id, kStartMs + 3);
  writer->push({shared3, root3, third}, third.id);
  ASSERT_TRUE(ObjectIdV1::equal(writer->next_head(), third.id));
  ObjectIdV1 view_head3 = client->next_head();
  ASSERT_FALSE(ObjectIdV1::equal(view_head3, view_head));
  ObjectMap commits;
  // Asks for what lies after view_head. The drive went through first, second and third, while the
  // view has a commit for first and one for third only.
  ASSERT_TRUE(client->pull_commits({view_head}, view_head3, &commits));
  ASSERT_EQ(commits.size(), 1u) << "the commit outside the paths left no view commit";
  const auto* commit3 = static_cast<const ObjectCommit*>(commits.begin()->second.get());
  // The view has its own history: the drive's third has second as parent, but its view commit
  // links straight to the view of first, keeping the time of third.
  EXPECT_TRUE(ObjectIdV1::equal(commit3->parent, view_head));
  EXPECT_EQ(commit3->time_created, kStartMs + 3);
}

// Paths come from the token, which any user may ask for with paths of
// their choosing: names such as ".." are names in the drive's tree, never a
// way out of the paths; an unreadable claim is refused, not taken for the
// whole drive.
TEST_F(SubdriveProtocolTest, HostilePathsShowNothingBeyondThem) {
  // Every case is a readable claim, so the connect succeeds; root_names is what the view's root
  // tree must then list, possibly nothing.
  struct Case {
    const char* name;
    nlohmann::json paths;
    std::set<std::string> root_names;
  };
  // Components are matched as plain entry names. For "shared/../outside", shared is found, then
  // ".." is looked up inside it and does not exist, so the walk ends there and never reaches
  // outside. A path that leads nowhere adds nothing and does not spoil the others: "nowhere/x"
  // beside "shared/base" still shows shared.
  const Case cases[] = {
      {"parent of the root", nlohmann::json::array({"../outside"}), {}},
      // "shared" is on the way to the path, shown without its entries.
      {"parent inside a path", nlohmann::json::array({"shared/../outside"}), {"shared"}},
      {"dot", nlohmann::json::array({"./outside", "."}), {}},
      {"empty components", nlohmann::json::array({"//outside"}), {}},
      {"backslashes", nlohmann::json::array({"shared\\..\\outside"}), {}},
      {"no paths at all", nlohmann::json::array(), {}},
      {"a path that does not exist beside one that does", nlohmann::json::array({"nowhere/x", "shared/base"}),
       {"shared"}},
  };
  // Raised before each use, so the seven cases get machine ids filled from 0x31 to 0x37, each its
  // own and apart from the 0x50 used below.
  uint8_t fill = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectIdV1 view_head{};
    auto client = connected_with_paths(c.paths, machine(++fill), &view_head);
    // A view without entries still has a real head, whose root is an empty tree; OBJECT_NONE would
    // mean no head at all.
    ASSERT_FALSE(ObjectIdV1::equal(view_head, OBJECT_NONE));
    ObjectMap objects;
    const ObjectTree* view_root = pull_root(client.get(), view_head, &objects);
    ASSERT_NE(view_root, nullptr);
    EXPECT_EQ(names_of(view_root), c.root_names);
    // Names alone would not show a leak deeper down, so the ids of everything pulled under the
    // root are checked as well.
    EXPECT_EQ(objects.count(outside.id), 0u);
    EXPECT_EQ(objects.count(outside_file.id), 0u);
  }

  // Two ways to be unreadable: a bare string where an array is expected, and an array whose
  // element is not a string.
  for (const nlohmann::json& unreadable : {nlohmann::json("shared"), nlohmann::json::array({1})}) {
    SCOPED_TRACE(unreadable.dump());
    ObjectIdV1 view_head{};
    auto client =
        connected_with_paths(unreadable, machine(0x50), &view_head, MessageConnectResponse::ERR_ACCESS_DENIED);
    // connected_with_paths reads no head when it expects a refusal, so one sent by mistake would
    // still be waiting here.
    EXPECT_FALSE(client->next(kQuietMs)) << "no head for a refused connect";
  }
}

TEST_F(SubdriveProtocolTest, PushesReachingOutsideThePathsAreRefusedAndInsideOnesSplicedIn) {
  ObjectIdV1 view_head{};
  auto client = connected_with_paths(nlohmann::json::array({"shared"}), machine(2), &view_head);
  ObjectIdV1 listener_head{};
  auto listener = connected_with_paths(nlohmann::json::array({"shared"}), machine(3), &listener_head);
  // Two clients with the same paths share one view head, which is why the listener can later
  // expect exactly the commit the other client pushed.
  ASSERT_TRUE(ObjectIdV1::equal(listener_head, view_head));

  OwnedObject stray = make_file(main_blob(30, 0x33), kStartMs);
  OwnedObject with_stray = make_tree({{"shared", shared.id}, {"x", stray.id}}, kStartMs);
  OwnedObject empty_root = make_tree({}, kStartMs);
  // Same entries as the view's root, only the time is 5 ms later, so the attributes are the sole
  // difference.
  OwnedObject retimed_root = make_tree({{"shared", shared.id}}, kStartMs + 5);
  // An unchanged root, so that the parent is all that is wrong in its case: first belongs to the
  // whole drive's history, not to the view's.
  OwnedObject on_whole_drive = make_tree({{"shared", shared.id}}, kStartMs);
  struct Case {
    const char* name;
    std::vector<OwnedObject> objects;  // the root, then anything new under it
    ObjectIdV1 parent;
    SetHeadResult code;
  };
  const Case cases[] = {
      {"a new top-level file", {with_stray, stray}, view_head, SetHeadResult::OUTSIDE_PATHS},
      {"the path itself removed", {empty_root}, view_head, SetHeadResult::OUTSIDE_PATHS},
      {"the root's attributes changed", {retimed_root}, view_head, SetHeadResult::OUTSIDE_PATHS},
      {"built on the whole drive's head", {on_whole_drive}, first.id, SetHeadResult::NOT_DESCENDANT},
  };
  int64_t time = kStartMs + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OwnedObject> objects = c.objects;
    // The root has to be the first object of a case, since the commit is made from front(). The
    // rising time, kStartMs + 11 to kStartMs + 14, sets the four commits apart.
    OwnedObject commit = make_commit(objects.front().id, c.parent, ++time);
    objects.push_back(commit);
    client->push(objects, commit.id);
    std::optional<ReceivedMessage> answer = client->next_of(Message::TYPE_SET_HEAD_ERR);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->as<MessageSetHeadErr>()->error_code, static_cast<uint32_t>(c.code));
    EXPECT_TRUE(ObjectIdV1::equal(head(), first.id)) << "the whole drive is unchanged";
  }
  // One quiet wait covers all four refusals, and it ensures that the head writer reads further
  // down comes from the accepted push.
  EXPECT_FALSE(writer->next(kQuietMs)) << "no head is announced for a refused push";

  // A new file inside: the whole drive gets it beside what lies outside.
  OwnedObject added = make_file(main_blob(40, 0x44), kStartMs);
  OwnedObject shared2 = make_tree({{"base", base.id}, {"new", added.id}}, kStartMs);
  // Lists shared only, as the client sees it. The absence of outside is not a removal, because the
  // client was never shown it.
  OwnedObject view_root2 = make_tree({{"shared", shared2.id}}, kStartMs);
  // Built on view_head, still the view's head because the refused pushes moved nothing.
  OwnedObject pushed = make_commit(view_root2.id, view_head, kStartMs + 20);
  client->push({view_root2, shared2, added, pushed}, pushed.id);
  EXPECT_TRUE(ObjectIdV1::equal(client->next_head(), pushed.id)) << "the pusher's head is the view's";
  EXPECT_TRUE(ObjectIdV1::equal(listener->next_head(), pushed.id));
  // The id cannot be known beforehand: the server makes this commit itself, with a root that joins
  // shared2 to the untouched outside, so it is compared with the drive's head.
  ObjectIdV1 whole = writer->next_head();
  ASSERT_TRUE(ObjectIdV1::equal(whole, head()));
  ObjectMap objects;
  const ObjectTree* whole_root = pull_root(writer.get(), whole, &objects);
  ASSERT_NE(whole_root, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(whole_root, str(std::string("shared"))), shared2.id));
  EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(whole_root, str(std::string("outside"))), outside.id));
  auto whole_commit = server->drives().object(kDrive, whole);
  ASSERT_TRUE(whole_commit);
  const auto* commit = static_cast<const ObjectCommit*>(whole_commit->get());
  // The parent is translated back: pushed descends from view_head, and the commit it becomes on
  // the whole drive descends from first, the commit that view stood for. The time is carried over
  // from pushed.
  EXPECT_TRUE(ObjectIdV1::equal(commit->parent, first.id));
  EXPECT_EQ(commit->time_created, kStartMs + 20);
}

}  // namespace
}  // namespace test_server_e2e
