/*
 * Keeps a folder tree as a flat map from slash-separated path to node and turns it into objects
 * addressed by their hash on demand. The editing methods change only the map and return the
 * fixture, so calls can be chained. Storing recurses from a path downwards and puts children
 * before their folder, because a folder's entries carry its children's ids. Looking up an absent
 * path records a test failure and goes on with a default node.
 */
#include "support/tree_fixture.h"

#include <gtest/gtest.h>

#include <memory>

#include "abstract/base/allocator.h"
#include "abstract/crypto/sha256.h"

namespace {

std::string tree_fixture_parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string tree_fixture_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The slash check keeps siblings with a common prefix apart: "a/b" is inside "a", "ab" is not.
bool is_inside(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

template <typename T>
ConstArray<T> array_of(const std::string& s) {
  return ConstArray<T>(s.size(), reinterpret_cast<const T*>(s.data()));
}

}  // namespace

BlobId fixture_blob(std::string_view seed) {
  SHA256 sha;
  SHA256::init(&sha);
  SHA256::update(&sha, seed.data(), seed.size());
  Hash hash;
  SHA256::finalize(&sha, &hash);
  // The size in the id is the seed's length, and equal seeds give equal ids.
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, seed.size(), hash);
}

std::string fixture_uuid(uint8_t seed) {
  std::string uuid(16, '\0');
  // Seed 1 gives the bytes 17 to 32; seeds 0 to 15 give distinct uuids.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<char>(seed * 16 + i + 1);
  return uuid;
}

// The root exists from the start under the empty path, which is where the recursion in dir ends.
TreeFixture::TreeFixture() { nodes_[""] = Node(); }

TreeFixture::Node& TreeFixture::at(const std::string& path) {
  auto it = nodes_.find(path);
  EXPECT_NE(it, nodes_.end()) << "no fixture node at '" << path << "'";
  if (it == nodes_.end()) it = nodes_.emplace(path, Node()).first;
  return it->second;
}

const TreeFixture::Node& TreeFixture::node(const std::string& path) const {
  auto it = nodes_.find(path);
  EXPECT_NE(it, nodes_.end()) << "no fixture node at '" << path << "'";
  static const Node missing;
  return it == nodes_.end() ? missing : it->second;
}

TreeFixture& TreeFixture::dir(const std::string& path) {
  if (path.empty()) return *this;
  // Parents come first: "a/b/c" makes "a", then "a/b", then itself.
  dir(tree_fixture_parent_of(path));
  auto it = nodes_.find(path);
  if (it == nodes_.end()) {
    nodes_[path] = Node();
  } else {
    EXPECT_EQ(it->second.type, Object::TYPE_TREE_NODE) << "'" << path << "' is a file";
  }
  return *this;
}

TreeFixture& TreeFixture::file(const std::string& path, const BlobId& blob, bool executable) {
  EXPECT_FALSE(path.empty()) << "the root is a folder";
  dir(tree_fixture_parent_of(path));
  // Clears the old node and its subtree, so a file that replaces a folder has nothing left below
  // it, and no time or xattrs carry over from an earlier node.
  remove(path);
  Node& n = nodes_[path];
  n.type = Object::TYPE_FILE_NODE;
  n.blob = blob;
  n.executable = executable;
  return *this;
}

TreeFixture& TreeFixture::file(const std::string& path, std::string_view seed) {
  // An empty seed falls back to the path, so files added without a seed differ in content from
  // path to path.
  return file(path, fixture_blob(seed.empty() ? std::string_view(path) : seed));
}

TreeFixture& TreeFixture::time(const std::string& path, int64_t time_created) {
  at(path).time_created = time_created;
  return *this;
}

TreeFixture& TreeFixture::executable(const std::string& path, bool executable) {
  at(path).executable = executable;
  return *this;
}

TreeFixture& TreeFixture::xattr(const std::string& path, const std::string& name, const std::string& value) {
  at(path).xattrs[name] = value;
  return *this;
}

TreeFixture& TreeFixture::remove_xattr(const std::string& path, const std::string& name) {
  at(path).xattrs.erase(name);
  return *this;
}

TreeFixture& TreeFixture::uuid(const std::string& path, uint8_t seed) {
  return xattr(path, Object::XATTR_DEV_VEMRAFS_UUID, fixture_uuid(seed));
}

TreeFixture& TreeFixture::remove(const std::string& path) {
  EXPECT_FALSE(path.empty()) << "the root cannot be removed";
  // The subtree below a folder is one run of the map after "folder/", so
  // replacing a node costs a lookup, not a walk over the whole tree.
  nodes_.erase(path);
  std::string prefix = path + "/";
  // The node and its subtree need not be adjacent: "a-b" sorts between "a" and "a/b" because '-'
  // is below '/'. Hence the separate erase above and the start at "a/".
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = nodes_.erase(it);
  }
  return *this;
}

TreeFixture& TreeFixture::move(const std::string& from, const std::string& to) {
  EXPECT_TRUE(has(from)) << "no fixture node at '" << from << "'";
  EXPECT_FALSE(is_inside(to, from)) << "cannot move '" << from << "' into itself";
  std::map<std::string, Node> moved;
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (is_inside(it->first, from)) {
      // Moving "a" to "x/y" turns "a/b" into "x/y" plus "/b"; the moved node itself adds an empty
      // rest.
      moved[to + it->first.substr(from.size())] = it->second;
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // The moved nodes are out of the map by now, so clearing the target cannot erase them, even when
  // "a/b" moves to "a". The target must be cleared because insert keeps entries that already
  // exist.
  dir(tree_fixture_parent_of(to));
  remove(to);
  nodes_.insert(moved.begin(), moved.end());
  return *this;
}

std::vector<std::string> TreeFixture::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_) out.push_back(path);
  return out;
}

std::vector<std::string> TreeFixture::children(const std::string& path) const {
  // Paths sort by bytes, so a folder's subtree is one run of the map after
  // "folder/"; walking the run keeps building a large tree near linear.
  std::string prefix = path.empty() ? std::string() : path + "/";
  std::vector<std::string> out;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
    const std::string& child = it->first;
    if (child.compare(0, prefix.size(), prefix) != 0) break;
    // With the root's empty prefix the root itself matches, so it is skipped. A slash after the
    // prefix marks a deeper node: "a/b/c" is no direct child of "a".
    if (!child.empty() && child.find('/', prefix.size()) == std::string::npos) out.push_back(child);
  }
  return out;
}

ObjectIdV1 TreeFixture::store_node(IModelDelegate& delegate, const std::string& path) const {
  const Node& n = node(path);
  auto allocator = std::make_unique<AllocatorFixed<4096>>();
  Allocator* a = allocator.get();

  ObjectBuilder builder(a, n.type, n.executable);
  builder.set_time_created(n.time_created);
  std::vector<ObjectBuilder::XAttrInput> xattrs;
  for (const auto& [name, value] : n.xattrs) {
    xattrs.push_back({array_of<char>(name), array_of<unsigned char>(value)});
  }
  if (!xattrs.empty()) builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(xattrs.size(), xattrs.data()));

  std::vector<std::string> names;
  std::vector<ObjectBuilder::EntryInput> entries;
  if (n.type == Object::TYPE_FILE_NODE) {
    builder.set_file_blob(n.blob);
  } else {
    std::vector<std::string> kids = children(path);
    // The entries point into these strings until finish. Growing the vector would move them, and
    // short strings hold their characters inside the object, so the room is reserved up front.
    names.reserve(kids.size());
    for (const std::string& child : kids) {
      ObjectIdV1 id = store_node(delegate, child);
      names.push_back(tree_fixture_name_of(child));
      entries.push_back({array_of<char>(names.back()), id});
    }
    builder.set_directory_entries(Array<ObjectBuilder::EntryInput>(entries.size(), entries.data()));
  }
  const Object* object = builder.finish();
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
  // Equal content has an equal id and is put once. Storing it again would replace the record and
  // leave pointers to the earlier one dangling.
  if (delegate.object(id) == nullptr) {
    EXPECT_TRUE(delegate.put_object(id, object)) << "put_object of '" << path << "'";
  }
  return id;
}

ObjectIdV1 TreeFixture::store(IModelDelegate& delegate) const { return store_node(delegate, ""); }

// Computing the id also stores the subtree at that path in the delegate.
ObjectIdV1 TreeFixture::id_of(IModelDelegate& delegate, const std::string& path) const {
  return store_node(delegate, path);
}
