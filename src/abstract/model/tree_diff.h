// Tree diff: the patch that turns one folder tree (the source) into another
// (the destination), with moves, renames and modifications expressed as
// operations on the moved node rather than as a deletion and a creation.
//
// The work is done by one TreeDiff object. Both trees are expanded folder by
// folder into one array of variables; folders known to be identical on both
// sides (equal object ids) are never expanded. Nodes are paired in passes,
// the surest first: identical content, unique id ("dev.vemrafs.uuid"),
// creation time, entry name, then a similarity score. The pairing is then
// translated into patch inputs and operations.
//
// The variables hold views into the objects the delegate returns, so a diff
// lives within one delegate transaction. Nothing is written through the
// delegate.
//
// Reading order: during the main expansion a variable's object is read
// only when a decision needs it (a folder that may have to be expanded);
// a variable paired by identical content takes the object its partner
// read, and the objects nobody needed yet are read together at the end of
// the expansion, in id order, which an ordered store (the drive database's
// B-tree) serves from neighbouring pages. Every entry object of an expanded
// folder is still read, so a missing or mistyped one fails the diff with
// the same result and log lines as a diff that reads each entry when its
// folder is expanded.
//
// Thread safety: a TreeDiff is private to the calling thread; the caller
// holds the delegate's transaction for the whole call.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "abstract/types/unique_id.h"

// NORMAL logs the expansion time and the total time at info level; any
// other value logs no times.
enum class TreeDiffStyle : int {
  NORMAL = 0,
  QUIET = 1,
};


class PatchBuilderFast;

// The key hashes of the tree diff's exact-pass indexes. Any hash serves: a
// bucket's candidates are compared by key, and a lookup's answer does not
// depend on the order of a bucket. The name hash has 31 bits.
uint32_t name_key_hash(ConstArray<char> name);
// The XOR of the four 32-bit little-endian words of a 16-byte unique id.
uint32_t unique_id_key_hash(const uint8_t* bytes);
inline uint32_t time_key_hash(int64_t time) {
  uint64_t t = static_cast<uint64_t>(time);
  return static_cast<uint32_t>(t ^ (t >> 32));
}

class TreeDiff {
 public:
  enum Side : int32_t {
    SRC = 0,
    DST = 1,
  };

  // One node of either tree. Variable 0 is a sentinel; 1 and 2 are the two
  // roots. A removed variable keeps its slot with every field zero.
  struct Variable {
    // A view into the parent tree's entry; empty for the roots.
    ConstArray<char> name;
    const ObjectIdV1* id;
    const Object* object;
    Side side;
    int parent_ref;
    // After expansion the children are [child_ref_min, child_ref_max).
    int child_ref_min;
    int child_ref_max;
    // Files are created expanded (nothing to expand); folders are not.
    bool expanded;
    // The object's type, set when it is read.
    uint8_t type;
    // Paired with a partner of the same id: an identical subtree.
    bool twin;
  };
  static_assert(sizeof(Variable) == 56, "the variables are the diff's largest array");

  // The largest number of pairs scored by one similarity pass.
  static constexpr uint64_t CAP_LIMIT = 1048576;
  // Similarity scores below this never pair two nodes.
  static constexpr uint8_t MIN_SIMILARITY_SCORE = 10;
  // Slots of the object-id index at the start; when half full it grows by
  // ID_INDEX_GROWTH (each growth moves every entry once).
  static constexpr uint64_t ID_INDEX_INITIAL_SLOTS = 2048;
  static constexpr uint64_t ID_INDEX_GROWTH = 4;
  // How many entries ahead a deferred expansion fetches the id index's slot.
  static constexpr uint64_t ID_SLOT_PREFETCH_DISTANCE = 4;

  // Solution entries other than a partner's index.
  static constexpr int UNMATCHED = 0;
  static constexpr int REMOVED = -1;

  // What the matching passes read of a variable's object beyond what its
  // Variable holds, kept in one dense array from the moment the object is
  // read, so that the passes and the index builds do not go back to the
  // objects.
  struct NodeFacts {
    static constexpr uint32_t UNIQUE_ID16 = uint32_t{1} << 31;

    int64_t time_created;
    // The "dev.vemrafs.uuid" attribute, of any length; null when absent.
    const Object::XAttr* uuid;
    // name_key_hash of the entry name (taken at expansion), with
    // UNIQUE_ID16 set when the unique id has exactly 16 bytes.
    uint32_t name_bits;
    // unique_id_key_hash of a 16-byte unique id; 0 otherwise.
    uint32_t uuid_hash;

    uint32_t name_hash() const { return name_bits & ~UNIQUE_ID16; }
    bool unique_id16() const { return (name_bits & UNIQUE_ID16) != 0; }
  };

  // ObjectIdV1::equal without a call: the identity bytes compared in
  // three loads each.
  static bool same_id(const ObjectIdV1& a, const ObjectIdV1& b) {
    static_assert(ObjectIdV1::IDENTITY_SIZE == 20);
    uint64_t a0, a1, b0, b1;
    uint32_t a2, b2;
    std::memcpy(&a0, a.bytes, 8);
    std::memcpy(&b0, b.bytes, 8);
    std::memcpy(&a1, a.bytes + 8, 8);
    std::memcpy(&b1, b.bytes + 8, 8);
    std::memcpy(&a2, a.bytes + 16, 4);
    std::memcpy(&b2, b.bytes + 16, 4);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
  }

  // The object-id index: every variable but the roots, by the id of its
  // node, in one open-addressing table of (tag, ref) slots with linear
  // probing. The tag, a 32-bit hash of the id's leading bytes, places the
  // slot and sorts out nearly every other id without a look at the
  // variable. A removed variable leaves a dead slot, so that probing
  // passes it.
  struct ObjectIdIndex {
    struct Slot {
      uint32_t tag;
      int ref;  // FREE or DEAD, else a variable
    };
    static constexpr int FREE = 0;
    static constexpr int DEAD = -1;

    const TreeDiff* diff;
    Allocator* allocator;
    Array<Slot> slots;
    // Slots not free (live and dead).
    uint64_t used = 0;
    // 64 - log2 of the slot count: home_of keeps that many top bits.
    int home_shift = 64;

    ObjectIdIndex(const TreeDiff* diff_in, Allocator* allocator_in) : diff(diff_in), allocator(allocator_in) {}

    // Fetches the first slot of id into the cache.
    void prefetch(const ObjectIdV1& id) const {
      if (slots.size != 0) __builtin_prefetch(&slots[home_of(tag_of(id))], 1);
    }
    static uint32_t tag_of(const ObjectIdV1& id) {
      uint64_t word;
      std::memcpy(&word, id.bytes, sizeof(word));
      return static_cast<uint32_t>(word ^ (word >> 32));
    }
    // Room for count more refs without growing.
    void reserve(uint64_t count);
    // Adds ref unless present. REQUIRES: ref > 0 and its id set.
    void insert(int ref);
    // insert when reserve has made room for ref already: the expansion's
    // inner loop, which reserves once per folder.
    void insert_reserved(int ref) {
      uint32_t tag = tag_of(*diff->variables[ref].id);
      uint64_t slot_mask = slots.size - 1;
      uint64_t i = home_of(tag);
      for (; slots[i].ref != FREE; i = (i + 1) & slot_mask) {
        if (slots[i].ref == ref) return;
      }
      slots[i] = {tag, ref};
      ++used;
    }
    // insert_reserved that also tells what a find_single of ref's id, for a
    // variable not of side, would find now: that variable, 0 for none, -1
    // for several. The probe that places ref passes every slot of its id.
    int insert_reserved_finding(int ref, Side side) {
      const ObjectIdV1& id = *diff->variables[ref].id;
      uint32_t tag = tag_of(id);
      uint64_t slot_mask = slots.size - 1;
      uint64_t i = home_of(tag);
      int found = 0;
      for (; slots[i].ref != FREE; i = (i + 1) & slot_mask) {
        const Slot& slot = slots[i];
        if (slot.ref == ref) return -1;
        if (slot.ref == DEAD || slot.tag != tag) continue;
        const Variable& other = diff->variables[slot.ref];
        if (other.side == side || !same_id(*other.id, id)) continue;
        found = found == 0 ? slot.ref : -1;
      }
      slots[i] = {tag, ref};
      ++used;
      return found;
    }
    // Drops ref. REQUIRES: ref's id is still set.
    void remove(int ref);

    // The one variable with the id that filter accepts; 0 when there are
    // none or several.
    template <typename Filter>
    int find_single(const ObjectIdV1& id, Filter&& filter) const {
      int found = 0;
      bool several = false;
      visit(id, [&](int ref) {
        if (!filter(ref)) return true;
        several = found != 0;
        found = ref;
        return !several;
      });
      return several ? 0 : found;
    }
    // Every variable with the id that filter accepts, in slot order.
    template <typename Filter>
    DynamicArray<int> find_filter(Allocator* out, const ObjectIdV1& id, Filter&& filter) const {
      DynamicArray<int> found(out);
      visit(id, [&](int ref) {
        if (filter(ref)) found.push_back(ref);
        return true;
      });
      return found;
    }

   private:
    uint64_t home_of(uint32_t tag) const {
      return (uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> home_shift;
    }
    // Calls visit(ref) for every live variable with the id, until it
    // returns false.
    template <typename Visit>
    void visit(const ObjectIdV1& id, Visit&& visit_ref) const {
      if (slots.size == 0) return;
      uint32_t tag = tag_of(id);
      uint64_t slot_mask = slots.size - 1;
      for (uint64_t i = home_of(tag);; i = (i + 1) & slot_mask) {
        const Slot& slot = slots[i];
        if (slot.ref == FREE) return;
        if (slot.ref == DEAD || slot.tag != tag) continue;
        if (!same_id(*diff->variables[slot.ref].id, id)) continue;
        if (!visit_ref(slot.ref)) return;
      }
    }
    void grow(uint64_t slot_count);
  };

  // The entry-name, unique-id and creation-time indexes. Their delegates
  // say which live variables belong in the index, hash a variable's key
  // from its facts and compare it with a key.
  struct EntryNameIndexDelegate {
    const TreeDiff* diff;
    bool indexed(int) const { return true; }
    uint32_t hash_of(int ref) const { return diff->facts[ref].name_hash(); }
    uint32_t key_hash(const ConstArray<char>& name) const { return name_key_hash(name); }
    bool key_equal(int ref, const ConstArray<char>& name) const { return diff->variables[ref].name == name; }
  };
  struct UniqueIdIndexDelegate {
    const TreeDiff* diff;
    bool indexed(int ref) const { return diff->facts[ref].unique_id16(); }
    uint32_t hash_of(int ref) const { return diff->facts[ref].uuid_hash; }
    uint32_t key_hash(const UniqueId& id) const { return unique_id_key_hash(id.bytes); }
    bool key_equal(int ref, const UniqueId& id) const;
    // The key of an indexed variable.
    UniqueId key_of(int ref) const;
  };
  struct TimeCreatedIndexDelegate {
    const TreeDiff* diff;
    bool indexed(int ref) const { return diff->facts[ref].time_created != 0; }
    uint32_t hash_of(int ref) const { return time_key_hash(diff->facts[ref].time_created); }
    uint32_t key_hash(const int64_t& time) const { return time_key_hash(time); }
    bool key_equal(int ref, const int64_t& time) const { return diff->facts[ref].time_created == time; }
  };

  // An index of the live variables (not the roots) that its delegate
  // takes, by key, for the exact passes. Those passes ask with the keys of
  // unmatched variables only, a few among many, so the index holds just
  // the variables whose key hash is one of theirs. It is made in one pass
  // over the variables when first asked, and made again when variables
  // were added since or a key outside that set is asked (a variable that
  // lost its partner); variables removed since are passed over.
  template <typename Key, typename Delegate>
  struct VariableIndex {
    Delegate delegate;
    Allocator* allocator;
    // The key hashes the index was made for: an open-addressing set of
    // (hash | WANTED_USED), 0 for a free slot.
    Array<uint64_t> wanted;
    // A bit per group of key hashes, set when one of the group is wanted:
    // small enough to stay in the nearest cache while every variable is
    // offered, it turns most of them away before the set is probed.
    Array<uint64_t> wanted_filter;
    // Bucket b holds refs[b == 0 ? 0 : ends[b - 1], ends[b]).
    Array<uint32_t> ends;
    Array<int> refs;
    uint32_t mask = 0;
    // The variable count when last made; 0: never made.
    uint64_t made_for = 0;
    // While being made: the variables taken, with their key hashes.
    DynamicArray<Pair<int, uint32_t>> picked;

    VariableIndex(Allocator* allocator_in, Delegate delegate_in)
        : delegate(delegate_in), allocator(allocator_in), picked(allocator_in) {}

    // The one variable with an equal key that filter accepts; 0 when there
    // are none or several.
    template <typename Filter>
    int find_single(const Key& key, Filter&& filter) {
      int found = 0;
      for (int ref : candidates(key)) {
        if (!live_match(ref, key) || !filter(ref)) continue;
        if (found != 0) return 0;
        found = ref;
      }
      return found;
    }
    // Every variable with an equal key that filter accepts, ascending.
    template <typename Filter>
    DynamicArray<int> find_filter(Allocator* out, const Key& key, Filter&& filter) {
      DynamicArray<int> found(out);
      for (int ref : candidates(key)) {
        if (live_match(ref, key) && filter(ref)) found.push_back(ref);
      }
      return found;
    }

    // Whether variable ref belongs in the index (a lookup with its key
    // finds it).
    bool holds(int ref) const {
      return ref >= 3 && delegate.diff->solution[ref] != REMOVED && delegate.indexed(ref);
    }

    // Making, in three steps so that the three indexes can share the pass
    // over the variables: the wanted keys (those of the unmatched
    // variables), every live variable offered, then the buckets.
    void begin_make();
    void want(uint32_t hash);
    void offer(int ref) {
      if (!delegate.indexed(ref)) return;
      uint32_t hash = delegate.hash_of(ref);
      if (is_wanted(hash)) picked.push_back({ref, hash});
    }
    void end_make(uint64_t count);

   private:
    static constexpr uint64_t WANTED_USED = uint64_t{1} << 32;
    static constexpr int WANTED_FILTER_BITS_LOG2 = 15;

    static uint32_t filter_bit(uint32_t hash) { return (hash * 0x9E3779B1u) >> (32 - WANTED_FILTER_BITS_LOG2); }

    bool live_match(int ref, const Key& key) const {
      return delegate.diff->solution[ref] != REMOVED && delegate.key_equal(ref, key);
    }
    // The first slot of a key hash in the wanted set: the hash multiplied
    // out, since neighbouring keys (creation times) have neighbouring
    // hashes and would pile up in one run of slots.
    uint64_t wanted_home(uint32_t hash) const {
      return (uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(wanted.size));
    }
    bool is_wanted(uint32_t hash) const {
      uint32_t bit = filter_bit(hash);
      if ((wanted_filter[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
      uint64_t slot_mask = wanted.size - 1;
      for (uint64_t i = wanted_home(hash);; i = (i + 1) & slot_mask) {
        if (wanted[i] == 0) return false;
        if (wanted[i] == (hash | WANTED_USED)) return true;
      }
    }
    ConstArray<int> candidates(const Key& key) {
      uint64_t count = delegate.diff->variables.size;
      if (made_for != count) const_cast<TreeDiff*>(delegate.diff)->make_exact_indexes();
      uint32_t hash = delegate.key_hash(key);
      if (!is_wanted(hash)) {
        // A key the index was not made for: made again with it.
        begin_make();
        want(hash);
        delegate.diff->offer_all(*this);
        end_make(count);
      }
      uint32_t b = hash & mask;
      uint32_t begin = b == 0 ? 0 : ends[b - 1];
      return {ends[b] - begin, refs.data + begin};
    }
  };

  struct IntLess {
    bool operator()(int a, int b) const { return a < b; }
  };
  using UnmatchedList = DynamicArraySet<int, IntLess>;

  // Where the three arrays with an entry per variable (variables, facts,
  // solution) grow. An array that is alone in its allocator grows in place;
  // in a shared one each growth copies it.
  struct NodeArrayAllocators {
    Allocator* variables;
    Allocator* facts;
    Allocator* solution;
  };

  // scratch receives every working structure; it must outlive the diff.
  TreeDiff(const IModelDelegate& delegate, Allocator* scratch);
  // As above, with the node arrays in node_arrays (which must outlive the
  // diff too).
  TreeDiff(const IModelDelegate& delegate, Allocator* scratch, NodeArrayAllocators node_arrays);
  TreeDiff(const TreeDiff&) = delete;
  TreeDiff& operator=(const TreeDiff&) = delete;

  // The whole diff of two roots into *patch_out (see tree_diff below).
  int main(const ObjectIdV1& src_root, const ObjectIdV1& dst_root, Allocator* allocator, Patch* patch_out,
           TreeDiffStyle style);

  // --- State and expansion ---

  // Creates the sentinel and the two roots, paired with each other.
  // REQUIRES: no variables yet; both objects are folders.
  void init_roots(const ObjectIdV1* src_root, const Object* src_object, const ObjectIdV1* dst_root,
                  const Object* dst_object);
  // Turns the entries of folder variable ref into variables of its side.
  // Returns 0, OBJECT_NOT_FOUND (2) for a missing entry object or
  // INVALID_DATA (25) for an entry that is neither file nor folder. While
  // deferring, the entries are not read (their objects stay null) and enter
  // only the object-id index; the result is then always 0.
  // REQUIRES: ref is an unexpanded folder.
  int expand(int ref);
  // The first folder of side after cursor that still needs expanding (not
  // removed, not expanded, not paired with an equal id); the variable
  // count when there is none. Skips whole sibling blocks of the other side.
  int update_next_unexpanded(int cursor, Side side) const;
  // True when every folder still unexpanded is paired with an equal id.
  bool check_all_expanded() const;
  // Expands every folder that needs it, wherever it lies, until none is
  // left, pairing identical content after each expansion. A pairing of
  // equal folders removes their insides and may leave a folder elsewhere
  // unmatched and unexpanded, behind the expansion cursor. Returns 0, the
  // first failing expansion's result otherwise; *expanded_any tells whether
  // anything was expanded.
  int expand_pending(bool* expanded_any);

  // --- Deferred reading (the main expansion) ---

  // Starts deferring: expand reads nothing, and the unmatched lists and the
  // name, unique-id and creation-time indexes are left empty until
  // finish_deferred_reads. REQUIRES: only the roots exist.
  void begin_deferred_reads();
  // update_next_unexpanded for the deferring expansion: a variable that may
  // be a folder to expand is read first. On a read failure *failed_ref is
  // that variable and the variable count is returned.
  int next_unexpanded_reading(int cursor, Side side, int* failed_ref);
  // Reads every object not read yet (one read per id where partners share
  // one), in id order, then fills the unmatched lists and the other three
  // indexes and stops deferring. failed_ref (0: none) is a variable whose
  // read already failed. On failure it logs what reading each entry as its
  // folder was expanded would have logged (for the entry created first)
  // and returns that result; 0 otherwise.
  int finish_deferred_reads(int failed_ref);

  // Diagnostic tables on standard output.
  void dump_variables();
  void dump_solution();

  // --- Assignment ---

  // Pairs two variables of opposite sides and the same type, first
  // returning earlier partners of either to their unmatched lists. Pairing
  // two folders with equal ids removes everything below them and leaves
  // both unexpanded.
  void assign(int ref_a, int ref_b);
  // Drops the pairing of ref, if any; both return to their unmatched lists.
  void unassign(int ref);

  // Makes the entry-name, unique-id and creation-time indexes in one pass
  // over the variables, for the keys of the unmatched variables.
  void make_exact_indexes();
  // Offers every live variable to an index being made.
  template <typename Index>
  void offer_all(Index& index) const {
    for (uint64_t ref = 3; ref < variables.size; ++ref) {
      if (solution[ref] != REMOVED) index.offer(int(ref));
    }
  }

  // --- Identical matching ---

  // Offers every variable created since the last call to the object-id
  // index; a unique candidate on the other side is taken, whatever its
  // current pairing.
  void match_identical();
  // The three per-list passes over all four unmatched lists: a unique,
  // unmatched, compatible candidate is paired.
  void match_identical_uuids();
  void match_identical_time_created();
  void match_identical_file_names();
  void match_identical_uuids(DynamicArray<int>& list);
  void match_identical_time_created(DynamicArray<int>& list);
  void match_identical_file_names(DynamicArray<int>& list);

  // --- Similarity matching ---

  // Scores the unmatched source nodes against the unmatched destination
  // nodes of one kind and pairs greedily from the best score down.
  void match_similar(ConstArray<int> src, ConstArray<int> dst);
  // 0..255. REQUIRES: opposite sides (source first), equal types, both
  // unmatched.
  uint8_t compute_similarity_score(int ref_src, int ref_dst) const;

  // --- Patch computation ---

  // The input of variable ref, created on first need; partners share one.
  int compute_input_for_ref(PatchBuilderFast& builder, Array<int> input_map, int ref);
  // The most operations compute_patch can make for the current pairing.
  uint64_t count_operations() const;
  // Translates the pairing into *patch_out. Returns 0 or the builder's
  // failure. REQUIRES: check_all_expanded().
  int compute_patch(Allocator* allocator, Patch* patch_out);

  // --- Helpers shared by the passes ---

  // The unmatched list of a variable's (type, side).
  UnmatchedList& unmatched_list_of(int ref);
  // Both variables' objects carry equal unique ids, or either lacks one.
  // REQUIRES: both objects read.
  bool unique_ids_compatible(int ref_a, int ref_b) const;
  // REQUIRES: the object read.
  bool is_folder(int ref) const { return variables[ref].type == Object::TYPE_TREE_NODE; }

  // A removed variable whose object was never read: it is read at the end
  // of the expansion all the same, since its folder was expanded.
  struct UnreadRemoved {
    int ref;
    int parent_ref;
    Side side;
    ConstArray<char> name;
    const ObjectIdV1* id;
  };

  const IModelDelegate& delegate;
  Allocator* scratch;
  DynamicArray<Variable> variables;
  DynamicArray<int> solution;
  // The first variable not yet offered to match_identical.
  int match_cursor = 1;
  // What the id index held for the children of the last deferred
  // expansion, [found_first, found_first + found_at_insert.size), when each
  // went in (see insert_reserved_finding). Until match_identical has run,
  // only removals follow, so a candidate found then that is still there is
  // the single one, and none then means none.
  int found_first = 0;
  DynamicArray<int> found_at_insert;
  ObjectIdIndex object_id_index;
  VariableIndex<ConstArray<char>, EntryNameIndexDelegate> entry_name_index;
  VariableIndex<UniqueId, UniqueIdIndexDelegate> unique_id_index;
  VariableIndex<int64_t, TimeCreatedIndexDelegate> time_created_index;
  // One entry per variable: what the passes read of its object.
  DynamicArray<NodeFacts> facts;
  UnmatchedList unmatched_src_files;
  UnmatchedList unmatched_dst_files;
  UnmatchedList unmatched_src_folders;
  UnmatchedList unmatched_dst_folders;
  // A copy of an unmatched list while a pass walks it.
  DynamicArray<int> list_copy;
  // Whether main defers the reads of entry objects (see the top of this
  // file). Both ways give the same diff; false reads each entry as its
  // folder is expanded.
  bool defer_reads = true;
  // Set between begin_deferred_reads and finish_deferred_reads.
  bool deferring = false;
  DynamicArray<UnreadRemoved> unread_removed;
  // Pairings undone so far (by unassign).
  uint64_t pairings_dropped = 0;

 private:
  // Adds variable ref to its unmatched list and the indexes it belongs in.
  void register_variable(int ref);
  // Adds variable ref to the object-id index (the other three are made
  // when first asked).
  void index_variable(int ref);
  // Removes variable ref from the object-id index (the other three pass
  // over removed variables).
  void unindex_variable(int ref);

  // Removes everything below two paired folders with equal ids.
  void collapse(int ref_src, int ref_dst);
  // Sets the object of a variable (and expanded, for a file) and its facts.
  void set_object(int ref, const Object* object);
  // set_object without the facts, for a batch of reads.
  void note_object(int ref, const Object* object);
  // Takes the facts of a variable whose object is set.
  void take_facts(int ref);
  // Gives ref the object of from, which has the same id.
  void share_object(int ref, int from);
  // Reads the object of an unread variable: 0, OBJECT_NOT_FOUND or
  // INVALID_DATA (neither file nor folder). Logs nothing.
  int read_object(int ref);
  // The result of reading id as an entry object: 0 with *object, or the
  // failure. Logs nothing.
  int read_entry(const ObjectIdV1& id, const Object** object) const;
  // The result of an entry read that found object (null: none).
  static int entry_read_result(const Object* object);
  // Reads the object of every live unread variable but skip_ref, partners
  // with equal ids sharing one read, in the order of their ids' leading
  // bytes, and checks the unread removed variables' entries. Notes the
  // earliest failing variable (by index) in *worst_ref and its result.
  void read_unread_in_id_order(int skip_ref, int* worst_ref, int* worst_result);
  // Logs the failure of an entry read as expand and the main loop would
  // have logged it, and returns result.
  int report_entry_failure(int parent_ref, Side side, ConstArray<char> name, const ObjectIdV1& id,
                           int result) const;
  // ref is a folder that still has to be expanded before patching.
  bool needs_expansion(int ref) const {
    int partner = solution[ref];
    if (partner == REMOVED || variables[ref].expanded) return false;
    return partner == UNMATCHED || !variables[ref].twin;
  }
  // The list copied into list_copy.
  Array<int> copy_list(const DynamicArray<int>& list);
  // Runs one per-list pass over the four unmatched lists.
  template <typename Pass>
  void for_each_unmatched_list(Pass&& pass);
};

// The patch that turns the tree rooted at src_root into the tree rooted at
// dst_root, allocated from allocator. scratch holds the working state (null:
// a 128 KiB fixed allocator of the call's own). Results: 0 with the patch
// (PATCH_NONE for equal roots); OBJECT_NOT_FOUND when a root or an entry
// object is missing; INVALID_DATA when a root is not a folder or an entry is
// a commit; INVALID_PATCH, with PATCH_NONE, when the result does not
// validate. Failures are logged at critical level.
// REQUIRES: allocator and patch_out are not null.
int tree_diff(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& src_root,
              const ObjectIdV1& dst_root, Patch* patch_out, Allocator* scratch, TreeDiffStyle style);

class DiffScratch;
// tree_diff with the working state in a scratch kept for a series of diffs
// (see DiffScratch), emptied first.
int tree_diff(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& src_root,
              const ObjectIdV1& dst_root, Patch* patch_out, DiffScratch& scratch, TreeDiffStyle style);

// Working memory that a caller keeps for a series of diffs: address ranges
// reserved once, whose pages stay mapped from one diff to the next, so that
// a later diff neither asks the heap nor takes page faults for memory an
// earlier one touched. The three node arrays of a diff have a range each,
// where they grow in place instead of being copied at every doubling; the
// rest shares one range. Each diff starts on empty ranges; a diff larger
// than a range continues on the heap. Without a reservation (no address
// space) every diff uses the heap.
//
// Thread safety: one thread at a time, like any allocator.
class DiffScratch {
 public:
  // Address space reserved; pages are mapped only as diffs touch them.
  static constexpr uint64_t RESERVATION = uint64_t{4} << 30;
  // Address space of each node array: room for some 19 million variables.
  static constexpr uint64_t NODE_ARRAY_RESERVATION = uint64_t{1} << 30;

  DiffScratch();
  ~DiffScratch();
  DiffScratch(const DiffScratch&) = delete;
  DiffScratch& operator=(const DiffScratch&) = delete;

  // The allocator for one diff, emptied with the node arrays' allocators:
  // what the previous diff left in them is released, their pages kept.
  Allocator* next();
  // The node arrays' allocators of the diff that next() started; the
  // allocator next() returned for each when they have no range of their
  // own.
  TreeDiff::NodeArrayAllocators node_arrays();
  // Bytes mapped in the reserved ranges (the heap not included).
  uint64_t mapped() const;

 private:
  static constexpr int NODE_ARRAYS = 3;

  VirtualAllocator range_;
  VirtualAllocator node_ranges_[NODE_ARRAYS];
  Allocator heap_;
  bool reserved_ = false;
  bool node_ranges_reserved_ = false;
};

