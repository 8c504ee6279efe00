// The matching passes: exact ones through the indexes (object id, unique
// id, creation time, entry name), each pairing only on a single candidate,
// then greedy pairing by similarity score.

#include <algorithm>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/model/tree_diff.h"
#include "abstract/model/tree_diff_entries.h"
#include "abstract/types/name_order.h"

namespace {

// When both lists are longer than this, each is cut to this length.
constexpr uint64_t CAP_SIDE = 1024;
// Candidate pairs reserved up front at most.
constexpr uint64_t PAIRS_RESERVE = 4096;

// Similarity score terms.
constexpr int SCORE_NAME_EQUAL = 10;
constexpr int SCORE_EXTENSION_EQUAL = 0;
constexpr int SCORE_EXTENSION_DIFFERENT = -5;
constexpr int SCORE_PARENT = 5;
constexpr int SCORE_TIME_EQUAL = 8;
constexpr int SCORE_TIME_DIFFERENT = -6;
constexpr int SCORE_XATTR_ONE_SIDE = -1;
constexpr int SCORE_XATTR_DIFFERENT = -1;
constexpr int SCORE_XATTR_EQUAL = 3;
constexpr int SCORE_UUID_EQUAL = 100;
constexpr int SCORE_BLOB_EQUAL = 15;
constexpr int SCORE_ENTRY_COMMON = 5;
constexpr int SCORE_ENTRY_ONE_SIDE = -1;
constexpr int SCORE_MAX = 255;

// The bytes after the last '.', empty when there is no dot.
ConstArray<char> extension_of(ConstArray<char> name) {
  for (uint64_t i = name.size; i > 0; --i) {
    if (name[i - 1] == '.') return name.slice(i);
  }
  return {};
}

}  // namespace

// The single candidate of key that filter accepts, or 0 when there are none
// or several. Counted in place, so lookups use no memory at all.
template <typename Index, typename Key, typename Filter>
static int single_candidate(Index& index, const Key& key, Filter&& filter) {
  return index.find_single(key, filter);
}

void TreeDiff::match_identical() {
  // The children of the last expansion alone: their candidates were seen
  // as they entered the index.
  int end = static_cast<int>(variables.size);
  bool found_known = found_first == match_cursor && end - found_first == static_cast<int>(found_at_insert.size);
  for (int i = match_cursor; i < end; ++i) {
    if (solution[i] != UNMATCHED) continue;
    int c = -1;
    if (found_known) {
      c = found_at_insert[i - found_first];
      // A candidate removed since was the only one.
      if (c > 0 && solution[c] == REMOVED) c = 0;
    }
    if (c < 0) {
      Side side = variables[i].side;
      c = single_candidate(object_id_index, *variables[i].id, [&](int r) { return variables[r].side != side; });
    }
    // A candidate paired elsewhere is taken over: equal content is the
    // surest evidence there is.
    if (c != 0) assign(i, c);
  }
  match_cursor = end;
  found_at_insert.clear();
}

template <typename Pass>
void TreeDiff::for_each_unmatched_list(Pass&& pass) {
  pass(unmatched_src_files.array);
  pass(unmatched_dst_files.array);
  pass(unmatched_src_folders.array);
  pass(unmatched_dst_folders.array);
}

void TreeDiff::match_identical_uuids() {
  for_each_unmatched_list([this](DynamicArray<int>& list) { match_identical_uuids(list); });
}
void TreeDiff::match_identical_time_created() {
  for_each_unmatched_list([this](DynamicArray<int>& list) { match_identical_time_created(list); });
}
void TreeDiff::match_identical_file_names() {
  for_each_unmatched_list([this](DynamicArray<int>& list) { match_identical_file_names(list); });
}

// Pairing changes the live lists, so the passes walk a copy.
Array<int> TreeDiff::copy_list(const DynamicArray<int>& list) {
  list_copy.clear();
  list_copy.append(list);
  return list_copy;
}

void TreeDiff::match_identical_uuids(DynamicArray<int>& list) {
  for (int v : copy_list(list)) {
    if (solution[v] != UNMATCHED) continue;
    const Variable& var = variables[v];
    if (!facts[v].unique_id16()) continue;
    int c = single_candidate(unique_id_index, unique_id_index.delegate.key_of(v),
                             [&](int r) { return variables[r].side != var.side && variables[r].type == var.type; });
    if (c != 0 && solution[c] == UNMATCHED) assign(v, c);
  }
}

void TreeDiff::match_identical_time_created(DynamicArray<int>& list) {
  for (int v : copy_list(list)) {
    if (solution[v] != UNMATCHED) continue;
    const Variable& var = variables[v];
    int64_t time = facts[v].time_created;
    if (time == 0) continue;
    int c = single_candidate(time_created_index, time, [&](int r) {
      return variables[r].side != var.side && variables[r].type == var.type && unique_ids_compatible(v, r);
    });
    if (c != 0 && solution[c] == UNMATCHED) assign(v, c);
  }
}

void TreeDiff::match_identical_file_names(DynamicArray<int>& list) {
  for (int v : copy_list(list)) {
    if (solution[v] != UNMATCHED) continue;
    const Variable& var = variables[v];
    int64_t time = facts[v].time_created;
    int c = single_candidate(entry_name_index, var.name, [&](int r) {
      return variables[r].side != var.side && variables[r].type == var.type && facts[r].time_created == time &&
             unique_ids_compatible(v, r);
    });
    if (c != 0 && solution[c] == UNMATCHED) assign(v, c);
  }
}

uint8_t TreeDiff::compute_similarity_score(int ref_src, int ref_dst) const {
  const Variable& var_src = variables[ref_src];
  const Variable& var_dst = variables[ref_dst];
  VEMRAFS_ASSERT_MSG(var_src.side == SRC && var_dst.side == DST, "var_src.side == SRC && var_dst.side == DST");
  VEMRAFS_ASSERT_MSG(var_src.type == var_dst.type,
                     "Object::type_of(var_src.object) == Object::type_of(var_dst.object)");
  VEMRAFS_ASSERT_MSG(this->solution[ref_src] == 0 && this->solution[ref_dst] == 0,
                     "this->solution[ref_src] == 0 && this->solution[ref_dst] == 0");
  const Object* src = var_src.object;
  const Object* dst = var_dst.object;
  ConstArray<char> uuid_name = str(Object::XATTR_DEV_VEMRAFS_UUID);
  // Two different identities score 0 whatever else agrees (the xattr walk
  // below ends there too); looked at first, they spare the rest.
  const Object::XAttr* uuid_src = facts[ref_src].uuid;
  const Object::XAttr* uuid_dst = uuid_src ? facts[ref_dst].uuid : nullptr;
  if (uuid_dst != nullptr && !bytes_equal(uuid_src->second.get(), uuid_dst->second.get())) return 0;

  int s;
  if (var_src.name == var_dst.name) {
    s = SCORE_NAME_EQUAL;
  } else {
    s = extension_of(var_src.name) == extension_of(var_dst.name) ? SCORE_EXTENSION_EQUAL
                                                                  : SCORE_EXTENSION_DIFFERENT;
  }

  int parent_src = var_src.parent_ref;
  int parent_dst = var_dst.parent_ref;
  if (solution[parent_src] == parent_dst || variables[parent_src].name == variables[parent_dst].name) {
    s += SCORE_PARENT;
  }

  s += src->time_created == dst->time_created ? SCORE_TIME_EQUAL : SCORE_TIME_DIFFERENT;

  ConstArray<Object::XAttr> xa = src->xattrs.get();
  ConstArray<Object::XAttr> xb = dst->xattrs.get();
  uint64_t i = 0, j = 0;
  while (i < xa.size || j < xb.size) {
    int order = i == xa.size ? 1 : j == xb.size ? -1 : name_cmp(xa[i].first.get(), xb[j].first.get());
    if (order != 0) {
      s += SCORE_XATTR_ONE_SIDE;
      (order < 0 ? i : j)++;
      continue;
    }
    bool equal = bytes_equal(xa[i].second.get(), xb[j].second.get());
    if (xa[i].first.get() == uuid_name) {
      if (!equal) return 0;  // two different identities, whatever else agrees
      s += SCORE_UUID_EQUAL;
    } else {
      s += equal ? SCORE_XATTR_EQUAL : SCORE_XATTR_DIFFERENT;
    }
    ++i;
    ++j;
  }

  if (Object::type_of(src) == Object::TYPE_FILE_NODE) {
    if (BlobId::equal(ObjectFile::blob_of(src), ObjectFile::blob_of(dst))) {
      s += SCORE_BLOB_EQUAL;
    }
  } else {
    ConstArray<ObjectTree::Entry> ea = static_cast<const ObjectTree*>(src)->entries.get();
    ConstArray<ObjectTree::Entry> eb = static_cast<const ObjectTree*>(dst)->entries.get();
    merge_folder_entries(ea, eb, [&](int64_t a, int64_t b) {
      s += a >= 0 && b >= 0 ? SCORE_ENTRY_COMMON : SCORE_ENTRY_ONE_SIDE;
    });
  }

  if (s < 0) return 0;
  if (s > SCORE_MAX) return SCORE_MAX;
  return static_cast<uint8_t>(s);
}

void TreeDiff::match_similar(ConstArray<int> src, ConstArray<int> dst) {
  if (src.size == 0 || dst.size == 0) return;
  uint64_t num_src = src.size;
  uint64_t num_dst = dst.size;
  if (num_src * num_dst >= CAP_LIMIT) {
    if (num_src > CAP_SIDE && num_dst > CAP_SIDE) {
      num_src = CAP_SIDE;
      num_dst = CAP_SIDE;
    } else if (num_src > num_dst) {
      num_src = static_cast<uint64_t>(static_cast<float>(CAP_LIMIT) / static_cast<float>(num_dst));
    } else {
      num_dst = static_cast<uint64_t>(static_cast<float>(CAP_LIMIT) / static_cast<float>(num_src));
    }
  }
  VEMRAFS_ASSERT_MSG(num_src * num_dst <= CAP_LIMIT, "num_src * num_dst <= CAP_LIMIT");

  // Pairing removes nodes from the live lists: work on copies.
  std::vector<int> src_refs(src.begin(), src.begin() + num_src);
  std::vector<int> dst_refs(dst.begin(), dst.begin() + num_dst);

  std::vector<uint8_t> scores(num_src * num_dst);
  for (uint64_t i = 0; i < num_src; ++i) {
    for (uint64_t j = 0; j < num_dst; ++j) scores[i * num_dst + j] = compute_similarity_score(src_refs[i], dst_refs[j]);
  }

  std::vector<Pair<int, int>> pairs;
  pairs.reserve(std::min<uint64_t>(num_src * num_dst, PAIRS_RESERVE));
  for (uint64_t i = 0; i < num_src; ++i) {
    for (uint64_t j = 0; j < num_dst; ++j) {
      if (scores[i * num_dst + j] >= MIN_SIMILARITY_SCORE) pairs.push_back({int(i), int(j)});
    }
  }
  auto score_of = [&](const Pair<int, int>& p) { return scores[uint64_t(p.first) * num_dst + uint64_t(p.second)]; };
  std::stable_sort(pairs.begin(), pairs.end(),
                   [&](const Pair<int, int>& a, const Pair<int, int>& b) { return score_of(a) > score_of(b); });

  for (const Pair<int, int>& p : pairs) {
    int ref_src = src_refs[p.first];
    int ref_dst = dst_refs[p.second];
    if (solution[ref_src] == UNMATCHED && solution[ref_dst] == UNMATCHED) assign(ref_src, ref_dst);
  }
}
