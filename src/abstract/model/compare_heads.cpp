/*
 * Works out how two commit heads relate by walking parent links and asking the delegate about
 * ancestry. The common base comes from compare_heads; it then goes, with the same two heads, to
 * interpret_compare_heads_result_commit_replacement, which may exchange it for a replaced commit.
 * That second step lists the commits between base and head on both sides and tests the first of
 * each list as a rewrite of the other. Stored objects are only read, and results go to the
 * caller's out parameters.
 */
#include "abstract/model/compare_heads.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/object_relations.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> heads_logger = create_logger("model");

// The 16-digit short form used in log lines.
std::string heads_short_id(const ObjectIdV1& id) {
  AllocatorFixed<64> scratch;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&scratch, id)));
}

constexpr uint64_t HEAD_MACHINE_ID_SIZE = 32;

// The commit's machine id, preferring the current attribute name over the
// older one; empty when neither holds exactly 32 bytes.
ConstArray<unsigned char> machine_id_bytes_of(const Object* commit) {
  // An attribute of the wrong size does not end the search: with 16 bytes under the first name and
  // 32 under the second, the second is returned.
  for (const char* name : {Object::XATTR_DEV_VEMRAFS_MACHINE_ID, Object::XATTR_INC_VEMRA_MACHINE_ID}) {
    const Object::XAttr* xattr = Object::get_xattr(commit, str(name));
    if (xattr != nullptr && xattr->second.size == HEAD_MACHINE_ID_SIZE) return xattr->second.get();
  }
  return {};
}

// Compares the lists position by position and byte for byte, so the same authors in another order
// count as different.
bool authors_equal(const ObjectCommit* a, const ObjectCommit* b) {
  if (a->authors.size != b->authors.size) return false;
  for (uint32_t i = 0; i < a->authors.size; ++i) {
    ConstArray<char> x = a->authors[i].get();
    ConstArray<char> y = b->authors[i].get();
    if (x.size != y.size) return false;
    if (x.size != 0 && std::memcmp(x.data, y.data, x.size) != 0) return false;
  }
  return true;
}

}  // namespace

// Moves x from a towards its root until b descends from x. With a = C3 on C1-C2-C3 and b = D on
// C1-D, x goes C3, C2, C1 and the base is C1. If b descends from a, the loop ends at once with x =
// a.
ModelResult compare_heads(const IModelDelegate& delegate, const ObjectIdV1& a, const ObjectIdV1& b,
                          ObjectIdV1* base_out) {
  if (ObjectIdV1::equal(a, b)) {
    *base_out = a;
    return ModelResult::SUCCESS;
  }
  if (ObjectIdV1::equal(a, OBJECT_NONE) || ObjectIdV1::equal(b, OBJECT_NONE)) {
    *base_out = OBJECT_NONE;
    return ModelResult::SUCCESS;
  }
  if (ObjectRelations::is_descendant(delegate, a, b)) {
    *base_out = b;
    return ModelResult::SUCCESS;
  }
  ObjectIdV1 x = a;
  while (!ObjectRelations::is_descendant(delegate, b, x)) {
    // A root commit's parent is OBJECT_NONE, so a's whole chain has been tried without a match.
    // That is a normal result and must be caught before the lookup below, which would report a
    // missing commit.
    if (ObjectIdV1::equal(x, OBJECT_NONE)) {
      *base_out = OBJECT_NONE;
      return ModelResult::SUCCESS;
    }
    const ObjectCommit* commit = as_commit(delegate.object(x));
    if (commit == nullptr) {
      heads_logger->critical("commit missing while walking fork history -- obj_id: {}", heads_short_id(x));
      return ModelResult::OBJECT_NOT_FOUND;
    }
    x = commit->parent;
  }
  *base_out = x;
  return ModelResult::SUCCESS;
}

ModelResult interpret_compare_heads_result_commit_replacement(Allocator* allocator, const IModelDelegate& delegate,
                                                               const ObjectIdV1& a, const ObjectIdV1& b,
                                                               const ObjectIdV1& base, CompareHeadsResult* result_out,
                                                               ObjectIdV1* base_out) {
  *base_out = base;
  // Tested before the base, since two heads of OBJECT_NONE also have the base OBJECT_NONE and must
  // count as equal, not as unrelated.
  if (ObjectIdV1::equal(a, b)) {
    result_out->type = CompareHeadsResult::TYPE_EQUAL;
    return ModelResult::SUCCESS;
  }
  if (ObjectIdV1::equal(base, OBJECT_NONE)) {
    result_out->type = CompareHeadsResult::TYPE_UNRELATED;
    return ModelResult::SUCCESS;
  }
  if (ObjectIdV1::equal(a, base)) {
    result_out->type = CompareHeadsResult::TYPE_FIRST_BEHIND;
    return ModelResult::SUCCESS;
  }
  if (ObjectIdV1::equal(b, base)) {
    result_out->type = CompareHeadsResult::TYPE_SECOND_BEHIND;
    return ModelResult::SUCCESS;
  }

  result_out->type = CompareHeadsResult::TYPE_DIVERGED;
  Array<ObjectIdV1> chain_a;
  ModelResult result = compute_fast_forward_chain(allocator, delegate, base, a, &chain_a);
  if (result != ModelResult::SUCCESS) {
    heads_logger->critical("failed to compute fast-forward chain for local head -- result: {}, head_a: {}, common_base: {}",
                     model_result_to_string(result), heads_short_id(a), heads_short_id(base));
    return result;
  }
  Array<ObjectIdV1> chain_b;
  result = compute_fast_forward_chain(allocator, delegate, base, b, &chain_b);
  if (result != ModelResult::SUCCESS) {
    heads_logger->critical("failed to compute fast-forward chain for remote head -- result: {}, head_b: {}, common_base: {}",
                     model_result_to_string(result), heads_short_id(b), heads_short_id(base));
    return result;
  }
  // Neither head equals base here, so each chain holds at least its own head, and element 0 is the
  // direct child of base.
  VEMRAFS_ASSERT_MSG(chain_a.size > 0 && chain_b.size > 0, "chain_a.size > 0 && chain_b.size > 0");

  // Histories that differ only by one side having replaced the other's first
  // commit are not diverged: the replaced commit becomes the base.
  if (is_legal_rewrite(delegate, chain_a[0], chain_b[0])) {
    *base_out = chain_a[0];
    // With the chains [A] and [B, C], where B replaces A, a has nothing of its own left and is
    // behind. With [A, A2] the type stays diverged, but from the base A. At equal creation times
    // both tests can hold; the first one wins, so a counts as replaced.
    if (chain_a.size == 1) result_out->type = CompareHeadsResult::TYPE_FIRST_BEHIND;
  } else if (is_legal_rewrite(delegate, chain_b[0], chain_a[0])) {
    *base_out = chain_b[0];
    if (chain_b.size == 1) result_out->type = CompareHeadsResult::TYPE_SECOND_BEHIND;
  }
  return ModelResult::SUCCESS;
}

// Collects ids backwards from to and then reverses them: for C1-C2-C3 with from = C1 it pushes C3
// and C2 and returns C2, C3.
ModelResult compute_fast_forward_chain(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& from,
                                       const ObjectIdV1& to, Array<ObjectIdV1>* out) {
  *out = {};
  if (ObjectIdV1::equal(to, from)) return ModelResult::SUCCESS;

  DynamicArray<ObjectIdV1> chain(allocator);
  ObjectIdV1 current = to;
  while (true) {
    if (ObjectIdV1::equal(current, OBJECT_NONE)) {
      heads_logger->critical("commit chain ended before reaching target -- start: {}, end: {}", heads_short_id(from),
                       heads_short_id(to));
      return ModelResult::INVALID_DATA;
    }
    const Object* object = delegate.object(current);
    if (object == nullptr) {
      heads_logger->critical("commit missing while walking chain -- commit_id: {}", heads_short_id(current));
      return ModelResult::OBJECT_NOT_FOUND;
    }
    const ObjectCommit* commit = as_commit(object);
    if (commit == nullptr) {
      heads_logger->critical("object is not a commit while walking chain -- commit_id: {}", heads_short_id(current));
      return ModelResult::INVALID_DATA;
    }
    chain.push_back(current);
    // Tested before stepping to the parent, so a from of OBJECT_NONE is met at the root commit and
    // gives the whole history instead of the error above.
    if (ObjectIdV1::equal(commit->parent, from)) break;
    current = commit->parent;
  }
  std::reverse(chain.data, chain.data + chain.size);
  *out = Array<ObjectIdV1>(chain.size, chain.data);
  return ModelResult::SUCCESS;
}

bool is_legal_rewrite(const IModelDelegate& delegate, const ObjectIdV1& earlier, const ObjectIdV1& later) {
  const Object* head_prev = delegate.object(earlier);
  const Object* head_next = delegate.object(later);
  VEMRAFS_ASSERT_MSG(head_prev != nullptr && Object::type_of(head_prev) == Object::TYPE_COMMIT,
                     "head_prev != nullptr && Object::type_of(head_prev) == Object::TYPE_COMMIT");
  VEMRAFS_ASSERT_MSG(head_next != nullptr && Object::type_of(head_next) == Object::TYPE_COMMIT,
                     "head_next != nullptr && Object::type_of(head_next) == Object::TYPE_COMMIT");
  const auto* prev = static_cast<const ObjectCommit*>(head_prev);
  const auto* next = static_cast<const ObjectCommit*>(head_next);

  if (!ObjectIdV1::equal(prev->parent, next->parent)) return false;
  if (next->time_created < prev->time_created) return false;
  if (!authors_equal(prev, next)) return false;
  ConstArray<unsigned char> machine_prev = machine_id_bytes_of(prev);
  ConstArray<unsigned char> machine_next = machine_id_bytes_of(next);
  // The sizes are either 0 or 32, so past this test both arrays hold the full 32 bytes that memcmp
  // reads. Two commits without an id do not match each other.
  if (machine_prev.size == 0 || machine_next.size == 0) return false;
  return std::memcmp(machine_prev.data, machine_next.data, HEAD_MACHINE_ID_SIZE) == 0;
}

// Writes *root_out only on SUCCESS; a start without a parent is its own root.
ModelResult find_root_commit(const IModelDelegate& delegate, const ObjectIdV1& start, ObjectIdV1* root_out) {
  ObjectIdV1 current = start;
  while (true) {
    const Object* object = delegate.object(current);
    if (object == nullptr) {
      heads_logger->critical("object missing while searching for root commit -- commit_id: {}", heads_short_id(current));
      return ModelResult::OBJECT_NOT_FOUND;
    }
    const ObjectCommit* commit = as_commit(object);
    if (commit == nullptr) {
      heads_logger->critical("object is not a commit while searching for root -- commit_id: {}", heads_short_id(current));
      return ModelResult::INVALID_DATA;
    }
    if (ObjectIdV1::equal(commit->parent, OBJECT_NONE)) {
      *root_out = current;
      return ModelResult::SUCCESS;
    }
    current = commit->parent;
  }
}
