// Pairing and unpairing of variables, and the removal of the inside of two
// paired folders that are known to be identical.

#include "abstract/base/assert.h"
#include "abstract/base/queue.h"
#include "abstract/model/tree_diff.h"

namespace {

// Collapse queues keep this many indexes in place before allocating.
constexpr uint64_t COLLAPSE_QUEUE_INLINE = 64;

}  // namespace

void TreeDiff::assign(int ref_a, int ref_b) {
  VEMRAFS_ASSERT_MSG(ref_a >= 1 && ref_a < int(this->variables.size), "ref_a >= 1 && ref_a < this->variables.size");
  VEMRAFS_ASSERT_MSG(ref_b >= 1 && ref_b < int(this->variables.size), "ref_b >= 1 && ref_b < this->variables.size");
  VEMRAFS_ASSERT_MSG(this->solution.size == this->variables.size, "this->solution.size == this->variables.size");
  if (solution[ref_a] == ref_b) {
    VEMRAFS_ASSERT_MSG(this->solution[ref_b] == ref_a, "this->solution[ref_b] == ref_a");
    return;
  }
  int src = variables[ref_a].side == SRC ? ref_a : ref_b;
  int dst = src == ref_a ? ref_b : ref_a;
  VEMRAFS_ASSERT(variables[src].side == SRC && variables[dst].side == DST);
  const Object* object_src = variables[src].object;
  const Object* object_dst = variables[dst].object;
  // While reads are deferred either may be unread; only identical matching
  // pairs then, and an equal id means the same object.
  VEMRAFS_ASSERT_MSG(object_src == nullptr || object_dst == nullptr ||
                         Object::type_of(object_src) == Object::type_of(object_dst),
                     "Object::type_of(var_src.object) == Object::type_of(var_dst.object)");

  // Both are usually unmatched: nothing to undo.
  if (solution[src] > 0) unassign(src);
  if (solution[dst] > 0) unassign(dst);
  solution[src] = dst;
  solution[dst] = src;
  if (!deferring) {
    unmatched_list_of(src).remove(src);
    unmatched_list_of(dst).remove(dst);
  }

  bool twin = same_id(*variables[src].id, *variables[dst].id);
  variables[src].twin = variables[dst].twin = twin;
  if (!twin) return;
  if (object_src == nullptr && object_dst != nullptr) share_object(src, dst);
  if (object_dst == nullptr && object_src != nullptr) share_object(dst, src);
  // Two unread variables are not expanded: there is nothing to remove.
  if (variables[src].object != nullptr && is_folder(src)) collapse(src, dst);
}

void TreeDiff::collapse(int ref_src, int ref_dst) {
  QueueFixed<int, COLLAPSE_QUEUE_INLINE> queue;
  for (int folder : {ref_src, ref_dst}) {
    Variable& var = variables[folder];
    if (!var.expanded) continue;
    for (int child = var.child_ref_min; child < var.child_ref_max; ++child) queue.push_back(child);
    var.child_ref_min = 0;
    var.child_ref_max = 0;
    var.expanded = false;
  }
  while (!queue.empty()) {
    int r = queue.pop_front();
    const Variable& var = variables[r];
    for (int child = var.child_ref_min; child < var.child_ref_max; ++child) queue.push_back(child);
    // The indexes find r through its key, so it leaves them before its
    // fields are cleared.
    unindex_variable(r);
    unassign(r);
    if (!deferring) {
      unmatched_list_of(r).remove(r);
    } else if (var.object == nullptr) {
      unread_removed.push_back({r, var.parent_ref, var.side, var.name, var.id});
    }
    variables[r] = Variable{};
    solution[r] = REMOVED;
  }
}

void TreeDiff::unassign(int ref) {
  VEMRAFS_ASSERT_MSG(ref >= 1 && ref < int(this->variables.size), "ref >= 1 && ref < this->variables.size");
  int partner = solution[ref];
  if (partner == UNMATCHED || partner == REMOVED) return;
  solution[ref] = UNMATCHED;
  solution[partner] = UNMATCHED;
  variables[ref].twin = variables[partner].twin = false;
  ++pairings_dropped;
  if (deferring) return;  // the lists are filled when the reads are done
  unmatched_list_of(ref).set(ref);
  unmatched_list_of(partner).set(partner);
}
