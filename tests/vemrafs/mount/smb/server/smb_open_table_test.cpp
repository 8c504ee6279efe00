// The process-wide open table: the share-mode matrix, conflicts of a new
// open with registered ones (the connection's own included), delete
// sharing across the streams of a file, link and stream deletion records
// that live only as long as the file's opens, the opens below a
// directory, and one holder at a time when many threads race to open a
// file without sharing.

#include "vemrafs/mount/smb/server/smb_open_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The table never looks behind a share's pointer: two distinct addresses
// stand for two shares.
char share_storage[2];
SmbVfs* const SMB_OPEN_TABLE_SHARE_A = reinterpret_cast<SmbVfs*>(&share_storage[0]);
SmbVfs* const SMB_OPEN_TABLE_SHARE_B = reinterpret_cast<SmbVfs*>(&share_storage[1]);

constexpr uint32_t SMB_OPEN_TABLE_R = SMB_ACCESS_READ_DATA;
constexpr uint32_t SMB_OPEN_TABLE_W = SMB_ACCESS_WRITE_DATA;
constexpr uint32_t D = SMB_ACCESS_DELETE;
constexpr uint32_t SR = SMB_SHARE_READ;
constexpr uint32_t SW = SMB_SHARE_WRITE;
constexpr uint32_t SD = SMB_SHARE_DELETE;
constexpr uint32_t SRWD = SR | SW | SD;

// Share modes are kept per key, so two streams of one node have different keys. The empty stream
// name stands for the file itself.
SmbOpenKey smb_open_table_key_of(uint64_t node, const char* stream = "", SmbVfs* vfs = SMB_OPEN_TABLE_SHARE_A) {
  return SmbOpenKey{vfs, node, stream};
}

// Fills in what the share checks need. The lease test sets its key on the result, and the test of
// opens below a directory is the one that passes ancestors.
SmbOpenEntry entry_of(SmbOpenOwner owner, uint32_t access, uint32_t share,
                      std::vector<uint64_t> ancestors = {}) {
  SmbOpenEntry entry;
  entry.owner = owner;
  entry.access = access;
  entry.share = share;
  entry.ancestors = std::move(ancestors);
  return entry;
}

// A query made for an open that connection conn has not registered yet.
SmbOpenOwner new_open(uint64_t conn) { return {conn, 0}; }

// Two opens side by side, each with the access it asks for and what it lets others do.
struct MatrixCase {
  const char* what;
  uint32_t access1, share1, access2, share2;
  bool conflict;
};

// Each open's access must be covered by what the other shares, in both directions. In the first
// row the second open shares everything, but it writes while the first shares only reading, so
// they conflict.
TEST(SmbShareConflict, MatrixOfTwoOpens) {
  const MatrixCase cases[] = {
      {"write against a reader sharing only read", SMB_OPEN_TABLE_R, SR, SMB_OPEN_TABLE_W, SRWD, true},
      {"read against a reader sharing read", SMB_OPEN_TABLE_R, SR, SMB_OPEN_TABLE_R, SR, false},
      {"reader that shares nothing against a reader", SMB_OPEN_TABLE_R, SR, SMB_OPEN_TABLE_R, 0, true},
      {"append is writing", SMB_ACCESS_APPEND_DATA, SRWD, SMB_OPEN_TABLE_R, SR, true},
      {"execute is reading", SMB_ACCESS_EXECUTE, SRWD, SMB_OPEN_TABLE_R, SW, true},
      {"delete against an open not sharing delete", D, SRWD, SMB_OPEN_TABLE_R, SR | SW, true},
      {"delete against an open sharing delete", D, SRWD, SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W, SRWD, false},
      {"everything shared", SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W | D, SRWD, SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W | D, SRWD, false},
      {"generic rights are not data access", SMB_ACCESS_GENERIC_READ | SMB_ACCESS_GENERIC_WRITE, 0,
       SMB_OPEN_TABLE_R, 0, false},
      {"maximum allowed is not data access", SMB_ACCESS_MAXIMUM_ALLOWED, 0, SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W, 0, false},
      {"attribute-only open shares nothing and blocks nothing", SMB_ACCESS_READ_ATTRIBUTES, 0,
       SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W | D, 0, false},
  };
  // In the execute row the first open counts as a reader and the second shares only writing, which
  // makes a conflict. In the attribute-only row one side has no data access, so even an empty
  // share mask on both sides does no harm.
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(smb_share_conflict(c.access1, c.share1, c.access2, c.share2), c.conflict);
    // Which open came first does not matter.
    EXPECT_EQ(smb_share_conflict(c.access2, c.share2, c.access1, c.share1), c.conflict);
  }
}

// The test is whether any bit lies outside a fixed set of four rights. Access 0 has no bits at all
// and therefore passes.
TEST(SmbShareConflict, StatOnlyAccess) {
  const uint32_t stat_only[] = {0,
                                SMB_ACCESS_READ_ATTRIBUTES,
                                SMB_ACCESS_WRITE_ATTRIBUTES,
                                SMB_ACCESS_READ_CONTROL,
                                SMB_ACCESS_SYNCHRONIZE,
                                SMB_ACCESS_READ_ATTRIBUTES | SMB_ACCESS_WRITE_ATTRIBUTES |
                                    SMB_ACCESS_READ_CONTROL | SMB_ACCESS_SYNCHRONIZE};
  for (uint32_t access : stat_only) EXPECT_TRUE(smb_open_is_stat_only(access)) << access;
  // One bit outside the attribute rights is enough, generic ones included.
  const uint32_t more[] = {SMB_OPEN_TABLE_R, D, 0x40 /* delete child */, SMB_ACCESS_GENERIC_READ,
                           SMB_ACCESS_MAXIMUM_ALLOWED, SMB_ACCESS_READ_ATTRIBUTES | SMB_OPEN_TABLE_W};
  // The last value also holds an attribute right: one allowed bit does not outweigh the write bit
  // beside it.
  for (uint32_t access : more) EXPECT_FALSE(smb_open_is_stat_only(access)) << access;
}

class SmbOpenTableTest : public ::testing::Test {
 protected:
  SmbOpenTable table;
};

// An owner is the pair of connection and open id. The exemption for the open itself compares both,
// so another open of the same connection gets no special treatment.
TEST_F(SmbOpenTableTest, OwnEarlierOpensConflictLikeOthers) {
  table.add(smb_open_table_key_of(7), entry_of({1, 1}, SMB_OPEN_TABLE_R, SR));
  // The same connection's next open is a new owner {1, 0}.
  EXPECT_TRUE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_W, SRWD, new_open(1)));
  EXPECT_TRUE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_W, SRWD, new_open(2)));
  // Here the new open is the strict one: the registered open reads, and the new one shares
  // nothing.
  EXPECT_TRUE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_R, 0, new_open(1)));
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_R, SR, new_open(1)));
  // The open itself is never in its own way.
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_W, 0, {1, 1}));
  // Other streams, nodes and shares are other keys.
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str("s"), SMB_OPEN_TABLE_W, 0, new_open(1)));
  // The same request that would conflict on node 7 of the first share passes on the neighbouring
  // node, and then on the same node number in the other share.
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 8, str(""), SMB_OPEN_TABLE_W, 0, new_open(1)));
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_B, 7, str(""), SMB_OPEN_TABLE_W, 0, new_open(1)));
}

// An attribute-only open is left out of the check on both sides: as the entry already registered,
// and as the newcomer. Its empty share mask therefore keeps nobody out.
TEST_F(SmbOpenTableTest, StatOnlyOpensNeverConflictEitherWay) {
  table.add(smb_open_table_key_of(7), entry_of({1, 1}, SMB_ACCESS_READ_ATTRIBUTES, 0));
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W | D, 0, new_open(2)));
  // Puts an exclusive open beside the attribute-only one, so that the next queries meet a
  // registered open that would refuse any data access.
  table.add(smb_open_table_key_of(7), entry_of({2, 1}, SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W | D, 0));
  const uint32_t stat_only = SMB_ACCESS_READ_ATTRIBUTES | SMB_ACCESS_WRITE_ATTRIBUTES |
                             SMB_ACCESS_READ_CONTROL | SMB_ACCESS_SYNCHRONIZE;
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), stat_only, 0, new_open(3)));
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({3, 1}, stat_only, 0)),
            SmbOpenCheck::REGISTERED);
  // Nor do they count against a delete of the file.
  table.remove(smb_open_table_key_of(7), {2, 1});
  // Opens {1, 1} and {3, 1} remain. Both share nothing, but both are attribute-only, so the delete
  // is free to go ahead.
  EXPECT_FALSE(table.delete_conflict_on_file(SMB_OPEN_TABLE_SHARE_A, 7, str(""), D, 0, new_open(4)));
}

TEST_F(SmbOpenTableTest, GenericRightsTakeNoPartInShareModes) {
  // Kept as the design has it: two opens asking only for generic rights
  // and sharing nothing both get in, and block a plain reader neither.
  const uint32_t generic = SMB_ACCESS_GENERIC_READ | SMB_ACCESS_GENERIC_WRITE;
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({1, 1}, generic, 0)),
            SmbOpenCheck::REGISTERED);
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({2, 1}, SMB_ACCESS_GENERIC_WRITE, 0)),
            SmbOpenCheck::REGISTERED);
  // The reader shares only reading. If generic write counted as writing here, both registered
  // opens would conflict with it.
  EXPECT_FALSE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 7, str(""), SMB_OPEN_TABLE_R, SR, new_open(3)));
}

// One call makes two checks: share modes on the same stream, and delete sharing across the whole
// file. The result tells which one refused, and after a refusal the table is as it was before.
TEST_F(SmbOpenTableTest, CheckAndRegisterAddsOnlyWithoutConflict) {
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({1, 1}, SMB_OPEN_TABLE_R, SR)),
            SmbOpenCheck::REGISTERED);
  // The new open shares everything, but its write access is not covered by the first open's share
  // mask.
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({2, 1}, SMB_OPEN_TABLE_W, SRWD)),
            SmbOpenCheck::SHARE_CONFLICT);
  // This is true only while no other owner has an entry under the key, so it would show an entry
  // left behind by the refusal.
  EXPECT_TRUE(table.is_last_open(smb_open_table_key_of(7), {1, 1})) << "a refused open must not be registered";
  // An open of a stream without share delete keeps a delete of its file out.
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(9, "s"), entry_of({1, 2}, SMB_OPEN_TABLE_R, SR)),
            SmbOpenCheck::REGISTERED);
  // The keys differ in the stream name, so the share modes do not meet at all. The refusal comes
  // from the second check, which looks at every stream of node 9.
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(9), entry_of({2, 2}, D, SRWD)),
            SmbOpenCheck::DELETE_CONFLICT);
  // Leaves out the stream's own open {1, 2}, so an entry of the refused deleter would be the one
  // thing to find.
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 9, {1, 2}));
  // Undoing a registration frees the way.
  table.remove(smb_open_table_key_of(7), {1, 1});
  // Even an open that shares nothing gets in now, since no entry is left under the key.
  EXPECT_EQ(table.check_and_register(smb_open_table_key_of(7), entry_of({2, 1}, SMB_OPEN_TABLE_W, 0)),
            SmbOpenCheck::REGISTERED);
}

// One registered open and one new open of the same node, each with its stream name; an empty name
// means the file itself.
struct DeleteCase {
  const char* what;
  const char* existing_stream;
  uint32_t existing_access, existing_share;
  const char* new_stream;
  uint32_t new_access, new_share;
  bool conflict;
};

// The check works both ways. A new delete of the file is refused if a data open on any of its
// streams does not share delete, and a new open that does not share delete is refused if the file
// itself is already open for delete. A delete that concerns only a named stream does neither.
TEST_F(SmbOpenTableTest, DeleteSharingAcrossStreams) {
  // Generic all and maximum allowed may include delete, so they count as delete here, and generic
  // read counts as reading. The share-mode check ignores these bits, so the same access can pass
  // there and still be refused here.
  const uint32_t all = SMB_ACCESS_GENERIC_ALL;
  const DeleteCase cases[] = {
      {"delete of a file whose stream is read without sharing delete", "s", SMB_OPEN_TABLE_R, SR, "", D, SRWD,
       true},
      {"reading that file with every share bit", "s", SMB_OPEN_TABLE_R, SR, "", SMB_OPEN_TABLE_R, SRWD, false},
      {"generic all is widened to delete", "s", SMB_OPEN_TABLE_R, SR, "", all, SRWD, true},
      {"maximum allowed is widened to delete", "s", SMB_OPEN_TABLE_R, SR, "", SMB_ACCESS_MAXIMUM_ALLOWED, SRWD,
       true},
      {"the stream's open shares delete", "s", SMB_OPEN_TABLE_R, SR | SD, "", D, SRWD, false},
      {"the stream's open is attribute-only", "s", SMB_ACCESS_READ_ATTRIBUTES, 0, "", D, SRWD,
       false},
      {"delete of a stream is not a delete of the file", "s", SMB_OPEN_TABLE_R, SR, "t", D, SRWD, false},
      {"refusing delete sharing beside the file's deleter", "", D, SRWD, "", SMB_OPEN_TABLE_R, SR | SW, true},
      {"generic read is widened to reading", "", D, SRWD, "", SMB_ACCESS_GENERIC_READ, SR | SW,
       true},
      {"generic write adds nothing", "", D, SRWD, "", SMB_ACCESS_GENERIC_WRITE, SR | SW, false},
      {"a stream opener refusing delete sharing", "", D, SRWD, "s", SMB_OPEN_TABLE_R, SR, true},
      {"sharing delete beside the deleter", "", D, SRWD, "", SMB_OPEN_TABLE_R, SRWD, false},
      {"a delete on a stream does not hold the file", "s", D, SRWD, "", SMB_OPEN_TABLE_R, SR, false},
      {"a second deleter refusing delete sharing", "", D, SRWD, "", D, SR | SW, true},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A table per row, so that the registered open of one row cannot refuse the new open of the
    // next.
    SmbOpenTable t;
    t.add(smb_open_table_key_of(9, c.existing_stream), entry_of({1, 1}, c.existing_access, c.existing_share));
    // The new open comes from another connection and has no entry yet, so the registered open is
    // compared with it in full.
    EXPECT_EQ(t.delete_conflict_on_file(SMB_OPEN_TABLE_SHARE_A, 9, str(c.new_stream), c.new_access, c.new_share,
                                        new_open(2)),
              c.conflict);
    // The owner's own open is not in its way.
    EXPECT_FALSE(t.delete_conflict_on_file(SMB_OPEN_TABLE_SHARE_A, 9, str(c.new_stream), c.new_access,
                                           c.new_share, {1, 1}));
  }
}

TEST_F(SmbOpenTableTest, LinkRecordLivesOnlyWithTheFilesOpens) {
  // The two keys differ only in their third byte, so a comparison that stopped early would take
  // one for the other.
  const uint8_t key1[SMB_LEASE_KEY_SIZE] = {1, 2, 3};
  const uint8_t key2[SMB_LEASE_KEY_SIZE] = {1, 2, 4};
  // Nothing is recorded for a file nobody has open.
  table.set_link_deleted(SMB_OPEN_TABLE_SHARE_A, 5, true, nullptr);
  EXPECT_FALSE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));

  // An open on a named stream counts as an open of the file.
  table.add(smb_open_table_key_of(5, "s"), entry_of({1, 1}, SMB_OPEN_TABLE_R, SRWD));
  // Now the file has two opens under two keys. The link record belongs to the node as a whole, so
  // it must last until both are gone.
  table.add(smb_open_table_key_of(5), entry_of({2, 1}, D, SRWD));
  // Stores the key together with the mark, so that a later query can tell whether the deletion was
  // made under that same key.
  table.set_link_deleted(SMB_OPEN_TABLE_SHARE_A, 5, true, key1);
  EXPECT_TRUE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));
  // The same node number in another share is another file.
  EXPECT_FALSE(table.link_deleted(SMB_OPEN_TABLE_SHARE_B, 5));
  EXPECT_TRUE(table.link_deleted_by_parent_key(SMB_OPEN_TABLE_SHARE_A, 5, key1));
  EXPECT_FALSE(table.link_deleted_by_parent_key(SMB_OPEN_TABLE_SHARE_A, 5, key2));
  // Asking without a key matches nothing, although the link is deleted.
  EXPECT_FALSE(table.link_deleted_by_parent_key(SMB_OPEN_TABLE_SHARE_A, 5, nullptr));

  table.remove(smb_open_table_key_of(5), {2, 1});
  EXPECT_TRUE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5)) << "the stream's open is still there";
  // This was the last open on any stream of the node, so the record and the key kept in it go too.
  table.remove(smb_open_table_key_of(5, "s"), {1, 1});
  EXPECT_FALSE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));
  // The record went with the last open: a new open does not bring it back.
  table.add(smb_open_table_key_of(5), entry_of({3, 1}, SMB_OPEN_TABLE_R, SRWD));
  EXPECT_FALSE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));

  // Asked again without a parent key, and cleared.
  table.set_link_deleted(SMB_OPEN_TABLE_SHARE_A, 5, true, nullptr);
  EXPECT_TRUE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));
  // The record set just now holds no key, and key1 went with the earlier record, so nothing is
  // left for it to match.
  EXPECT_FALSE(table.link_deleted_by_parent_key(SMB_OPEN_TABLE_SHARE_A, 5, key1));
  table.set_link_deleted(SMB_OPEN_TABLE_SHARE_A, 5, false, nullptr);
  EXPECT_FALSE(table.link_deleted(SMB_OPEN_TABLE_SHARE_A, 5));
}

// One owner registers twice on the same stream. This shows that removal goes by owner and not by
// single entry, and that the deletion mark is kept while another owner's entry remains.
TEST_F(SmbOpenTableTest, RemoveAndStreamDeletion) {
  table.add(smb_open_table_key_of(5, "s"), entry_of({1, 1}, SMB_OPEN_TABLE_R, SRWD));
  table.add(smb_open_table_key_of(5, "s"), entry_of({1, 1}, SMB_OPEN_TABLE_W, SRWD));
  table.add(smb_open_table_key_of(5, "s"), entry_of({2, 1}, SMB_OPEN_TABLE_R, SRWD));
  table.set_delete_pending(smb_open_table_key_of(5, "s"), true);
  EXPECT_TRUE(table.delete_pending(smb_open_table_key_of(5, "s")));
  // The mark belongs to the stream's key, so the file itself is not pending deletion.
  EXPECT_FALSE(table.delete_pending(smb_open_table_key_of(5)));
  // The second owner still has the stream open, so the first is not the last.
  EXPECT_FALSE(table.is_last_open(smb_open_table_key_of(5, "s"), {1, 1}));

  // Both entries of the owner go at once.
  table.remove(smb_open_table_key_of(5, "s"), {1, 1});
  EXPECT_TRUE(table.is_last_open(smb_open_table_key_of(5, "s"), {2, 1}));
  EXPECT_TRUE(table.delete_pending(smb_open_table_key_of(5, "s")));
  // The remaining reader shares everything, so the write itself would be allowed. The conflict
  // comes from the other side: the new open shares nothing, and the registered one reads.
  EXPECT_TRUE(table.conflict_on(SMB_OPEN_TABLE_SHARE_A, 5, str("s"), SMB_OPEN_TABLE_W, 0, new_open(3)))
      << "the other owner's reader is still there";

  // The flag vanishes with the stream's last open and cannot be set without one.
  table.remove(smb_open_table_key_of(5, "s"), {2, 1});
  EXPECT_FALSE(table.delete_pending(smb_open_table_key_of(5, "s")));
  // With no open under the key there is nothing to hold the flag, so the call leaves no trace and
  // the open added next starts without it.
  table.set_delete_pending(smb_open_table_key_of(5, "s"), true);
  table.add(smb_open_table_key_of(5, "s"), entry_of({3, 1}, SMB_OPEN_TABLE_R, SRWD));
  EXPECT_FALSE(table.delete_pending(smb_open_table_key_of(5, "s")));
  EXPECT_TRUE(table.is_last_open(smb_open_table_key_of(6), {3, 1})) << "a key without opens";
}

// An attribute-only open counts here, unlike in the share and delete checks: the question is
// whether anyone else has the file open, whatever the access. An open of a named stream counts as
// well.
TEST_F(SmbOpenTableTest, OpensOfOthersOnTheFile) {
  table.add(smb_open_table_key_of(5, "s"), entry_of({1, 1}, SMB_ACCESS_READ_ATTRIBUTES, 0));
  EXPECT_TRUE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 5, {2, 1}));
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 5, {1, 1}));
  // Nodes 4 and 6 lie on either side of node 5. A search over all streams of a node must stop at
  // that node's own entries.
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 4, {2, 1}));
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 6, {2, 1}));
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_B, 5, {2, 1}));
}

// An open is passed over if it belongs to the asking owner, if it is attribute-only, or if it
// carries the given lease key. Anything else means that the lease does not cover the stream alone.
TEST_F(SmbOpenTableTest, OtherOpensThatALeaseDoesNotCover) {
  const uint8_t lease1[SMB_LEASE_KEY_SIZE] = {9};
  const uint8_t lease2[SMB_LEASE_KEY_SIZE] = {8};
  SmbOpenEntry leased = entry_of({1, 1}, SMB_OPEN_TABLE_R, SRWD);
  std::memcpy(leased.lease_key, lease1, SMB_LEASE_KEY_SIZE);
  // The flag, and not the content of the key, says whether the open has a lease.
  leased.has_lease_key = true;
  table.add(smb_open_table_key_of(5), leased);
  table.add(smb_open_table_key_of(5), entry_of({2, 1}, SMB_ACCESS_READ_ATTRIBUTES, 0));
  table.add(smb_open_table_key_of(5), entry_of({3, 1}, SMB_OPEN_TABLE_R, SRWD));

  EXPECT_FALSE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str(""), {3, 1}, lease1))
      << "the leased open is covered and the other is attribute-only";
  // The key differs from the leased open's, so that open is no longer covered. The asking open {3,
  // 1} is still left out, so the result comes from {1, 1} alone.
  EXPECT_TRUE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str(""), {3, 1}, lease2));
  // With no key given no open can be covered, so the leased open counts as another one.
  EXPECT_TRUE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str(""), {3, 1}, nullptr));
  // An open without a key is never covered, not even by an all-zero key.
  EXPECT_TRUE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str(""), {1, 1}, lease1));
  const uint8_t zero_key[SMB_LEASE_KEY_SIZE] = {};
  EXPECT_TRUE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str(""), {1, 1}, zero_key));
  // The opens are all on the file itself, so the named stream has none to report.
  EXPECT_FALSE(table.any_other_lease_open_on_stream(SMB_OPEN_TABLE_SHARE_A, 5, str("s"), {4, 1}, nullptr));
}

// A node counts as below a directory if the directory appears in the ancestors stored with its
// open. The table knows no tree of its own, so these lists must be complete from the root down.
TEST_F(SmbOpenTableTest, NodesOpenBelowADirectory) {
  // root 1 / dir 10 / sub 11 / file 12, and root 1 / dir 20 / file 21.
  table.add(smb_open_table_key_of(12), entry_of({1, 1}, SMB_OPEN_TABLE_R, SRWD, {1, 10, 11}));
  table.add(smb_open_table_key_of(12, "s"), entry_of({1, 2}, SMB_OPEN_TABLE_R, SRWD, {1, 10, 11}));
  // This open asks for no access at all and is still reported below directory 10.
  table.add(smb_open_table_key_of(11), entry_of({1, 3}, 0, SRWD, {1, 10}));
  table.add(smb_open_table_key_of(21), entry_of({1, 4}, SMB_OPEN_TABLE_R, SRWD, {1, 20}));
  table.add(smb_open_table_key_of(13), entry_of({2, 1}, SMB_OPEN_TABLE_R, SRWD, {1, 10, 11}));
  // Has the same directory number 10 but lies in the other share, so it must appear only when that
  // share is asked.
  table.add(smb_open_table_key_of(14, "", SMB_OPEN_TABLE_SHARE_B), entry_of({1, 5}, SMB_OPEN_TABLE_R, SRWD, {1, 10}));

  // Node 12 has two opens, on the file and on a stream, but is listed once. The result is in
  // ascending order, with 21 left out because its chain runs through directory 20.
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 10, new_open(3)), (std::vector<uint64_t>{11, 12, 13}));
  // Only the asking open's own entries are left out, not its connection's.
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 10, {2, 1}), (std::vector<uint64_t>{11, 12}));
  // Open {1, 3} is the one on node 11, so that node drops out. Node 12 stays, although its opens
  // belong to the same connection.
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 10, {1, 3}), (std::vector<uint64_t>{12, 13}));
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 11, new_open(3)), (std::vector<uint64_t>{12, 13}));
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 20, new_open(3)), (std::vector<uint64_t>{21}));
  // Node 12 is open itself but is in nobody's ancestors, and a node does not count as below
  // itself.
  EXPECT_TRUE(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_A, 12, new_open(3)).empty());
  EXPECT_EQ(table.nodes_open_below(SMB_OPEN_TABLE_SHARE_B, 10, new_open(3)), (std::vector<uint64_t>{14}));
}

// Many connections race to open one file without sharing. With the check
// and the registration in one locked step, exactly one of them holds it at
// any moment; checked under ThreadSanitizer as well.
TEST(SmbOpenTableRace, OneHolderAtEveryMoment) {
  constexpr int THREADS = 16;
  constexpr int ATTEMPTS = 1000;
  SmbOpenTable table;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::atomic<int> stale_views{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ATTEMPTS; ++i) {
        // Both ids start at 1, since open id 0 stands for an open that is not registered yet. Each
        // attempt has an owner of its own, so an entry left by an earlier attempt would not be
        // mistaken for the current one.
        SmbOpenOwner owner{static_cast<uint64_t>(t + 1), static_cast<uint64_t>(i + 1)};
        // Reads, writes and shares nothing, so any two of these opens conflict.
        SmbOpenEntry entry = entry_of(owner, SMB_OPEN_TABLE_R | SMB_OPEN_TABLE_W, 0);
        // A refused thread does not wait; it goes on to its next attempt, so the number of wins
        // differs from run to run.
        if (table.check_and_register(smb_open_table_key_of(3), entry) != SmbOpenCheck::REGISTERED) continue;
        // fetch_add returns the value from before: 0 means that no other thread was between its
        // registration and its removal.
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        wins.fetch_add(1);
        // Asks the table itself as well: a second entry beside the holder's would show here, even
        // if its thread had not yet reached the counter.
        if (!table.is_last_open(smb_open_table_key_of(3), owner)) stale_views.fetch_add(1);
        // The counter must go down before the open is removed. The other way round, the next
        // thread could register in between and find the counter still at 1, which would look like
        // an overlap.
        holders.fetch_sub(1);
        table.remove(smb_open_table_key_of(3), owner);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(stale_views.load(), 0) << "another open was registered beside the holder";
  // Without a single win, the two zero counts above would prove nothing.
  EXPECT_GT(wins.load(), 0);
  // No thread used connection 0, so no entry is left out of this search: every winner has removed
  // its open.
  EXPECT_FALSE(table.any_open_on_file(SMB_OPEN_TABLE_SHARE_A, 3, new_open(0)));
}

}  // namespace
