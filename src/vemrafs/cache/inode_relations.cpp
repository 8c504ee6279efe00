/*
 * Tells whether an inode is one of the given roots or lies below one, by climbing parents until
 * the memo knows the answer. Each answer is kept for the object's life, so the tree must not
 * change meanwhile.
 */
#include "vemrafs/cache/inode_relations.h"

#include "abstract/model/derive.h"

INodeRelations::INodeRelations(const IModelDelegate& delegate, Allocator* allocator, ConstArray<uint64_t> roots)
    : delegate_(delegate), allocator_(allocator), memo_(allocator) {
  for (uint64_t root : roots) memo_.set(root, true);
}

bool INodeRelations::is_descendant(uint64_t ino) {
  if (memo_.empty() || ino == 0) return false;
  // The inodes passed on the way up, which take the answer at the end.
  DynamicArray<uint64_t> passed(allocator_);
  ParentWalkGuard guard(ino);
  bool answer = false;
  uint64_t at = ino;
  while (true) {
    if (const bool* known = memo_.get(at)) {
      answer = *known;
      break;
    }
    passed.push_back(at);
    uint64_t parent = 0;
    ConstArray<char> name;
    if (derive_parent_ino(delegate_, at, &parent, &name) != ModelResult::SUCCESS || parent == 0) break;
    if (guard.revisited(parent)) break;
    at = parent;
  }
  // With root 10 and the chain 30, 20, 10, both 30 and 20 are stored as true.
  for (uint64_t passed_ino : passed) memo_.set(passed_ino, answer);
  return answer;
}
