// TreeFixture: a file tree described by slash-separated paths, stored as
// tree and file objects through any model delegate. Tests use it to build
// their starting trees and, independently of the code under test, the tree
// they expect, so that two root ids can be compared.
//
// A fixture is a plain value: copy it to describe a changed version of the
// same tree. The root is the path "". Every node starts with time
// kDefaultTime and no attributes. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "abstract/model/model_delegate.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"

// A committed blob id whose hash is the SHA-256 of the seed and whose size
// is the seed's length (so an empty seed gives a size of 0 but not
// BLOB_NONE's hash).
BlobId fixture_blob(std::string_view seed);

// The 16 bytes a fixture uses as "dev.vemrafs.uuid" for a seed.
std::string fixture_uuid(uint8_t seed);

class TreeFixture {
 public:
  static constexpr int64_t kDefaultTime = 1000000;

  struct Node {
    uint8_t type = Object::TYPE_TREE_NODE;
    bool executable = false;
    int64_t time_created = kDefaultTime;
    BlobId blob = BLOB_NONE;
    std::map<std::string, std::string> xattrs;
  };

  TreeFixture();

  // A folder; missing parent folders are created. An existing folder is kept.
  TreeFixture& dir(const std::string& path);
  // A file (replacing any node at the path); missing parents are created.
  TreeFixture& file(const std::string& path, const BlobId& blob, bool executable = false);
  // A file whose blob is fixture_blob(seed), or of the path when seed is empty.
  TreeFixture& file(const std::string& path, std::string_view seed = "");
  TreeFixture& time(const std::string& path, int64_t time_created);
  TreeFixture& executable(const std::string& path, bool executable = true);
  TreeFixture& xattr(const std::string& path, const std::string& name, const std::string& value);
  TreeFixture& remove_xattr(const std::string& path, const std::string& name);
  TreeFixture& uuid(const std::string& path, uint8_t seed);
  // Removes the node and its subtree.
  TreeFixture& remove(const std::string& path);
  // Moves the node and its subtree; missing parents of `to` are created.
  TreeFixture& move(const std::string& from, const std::string& to);

  bool has(const std::string& path) const { return nodes_.count(path) != 0; }
  const Node& node(const std::string& path) const;
  // Every path (the root "" first), in path order.
  std::vector<std::string> paths() const;

  // Builds every tree and file object bottom up, stores each through the
  // delegate (put_object) and returns the root tree's id.
  ObjectIdV1 store(IModelDelegate& delegate) const;
  // The id of the node at the path as store() would write it.
  // REQUIRES: the path exists.
  ObjectIdV1 id_of(IModelDelegate& delegate, const std::string& path) const;

 private:
  ObjectIdV1 store_node(IModelDelegate& delegate, const std::string& path) const;
  std::vector<std::string> children(const std::string& path) const;
  Node& at(const std::string& path);

  std::map<std::string, Node> nodes_;
};
