// The builders of the status lists (MountStates, NetworkState,
// BasicNetworkState, HttpStatsState): sizes and offsets of what they append,
// the per-drive sums of the short network status, and records that pass
// their validators also after they moved while growing.
#include "common/types/status_record_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/types/basic_network_state.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/drive_connection_state.h"
#include "common/types/http_stats_state.h"
#include "common/types/mount_state.h"
#include "common/types/network_state.h"

namespace {

constexpr uint64_t StatusRecordBuilderMiB = 1024 * 1024;

// The size is a parameter of its own because the callers also pass one that is shorter than the
// record.
template <typename T>
ConstArray<unsigned char> bytes_of(const T* record, uint64_t size) {
  return {size, reinterpret_cast<const unsigned char*>(record)};
}

// Offset of a referenced target from the record's start.
uint64_t offset_in(const void* record, const void* target) {
  return static_cast<uint64_t>(static_cast<const uint8_t*>(target) - static_cast<const uint8_t*>(record));
}

// The record passes its validator with exactly its declared size and fails
// when the buffer is one byte shorter.
template <typename T>
void expect_valid_and_cut_fails(const T* record) {
  // Asking the type for the size keeps this helper independent of where a record stores it. An
  // empty 12-byte MountStates, for example, is offered once with 12 bytes and once with 11, and
  // only the first may pass.
  uint32_t size = T::size_of(record);
  EXPECT_TRUE(T::is_valid(record, bytes_of(record, size)));
  EXPECT_FALSE(T::is_valid(record, bytes_of(record, size - 1))) << "cut by one byte";
}

// Builds one transfer with a zeroed machine hash. The id mixes the drive with the last three
// decimal digits of the size, so two blobs of one drive differ as long as those digits do: 20 MiB
// on drive 7 gives 7520, 1 MiB gives 7576. The chunk list is not derived from the size, which lets
// a test pass more or fewer chunks than the size calls for.
const BlobTransferState* transfer(Allocator* allocator, uint32_t drive, uint64_t size,
                                  std::vector<ChunkState> chunks,
                                  BlobTransferState::Status status = BlobTransferState::SYNCED) {
  Hash machine{};
  BlobId id = BlobId::create(machine, drive * 1000 + size % 1000);
  return BlobTransferState::build(allocator, id, drive, status, true, false, {chunks.size(), chunks.data()},
                                  {3, "a/b"}, nullptr, size);
}

// Lays the record out by hand in one zeroed block, the struct first and the URI right behind it.
// The text has to share the block with the struct, because the reference to it is stored as a
// relative offset and the declared size must cover both. The URI has no terminating zero, so
// readers need its length.
const DriveConnectionState* connection(Allocator* allocator, uint32_t drive, const std::string& uri) {
  auto* state = static_cast<DriveConnectionState*>(allocator->alloc_zeroed(sizeof(DriveConnectionState) + uri.size()));
  state->record_size = static_cast<uint32_t>(sizeof(DriveConnectionState) + uri.size());
  state->status = DriveConnectionState::IDLE;
  state->drive_number = drive;
  char* text = reinterpret_cast<char*>(state + 1);
  std::memcpy(text, uri.data(), uri.size());
  state->remote_uri.set(ConstArray<char>{uri.size(), text});
  return state;
}

// A download record as the downloader keeps it: its size in the upper 24
// bits of the first word.
const void* resource_request(Allocator* allocator, uint32_t size, uint8_t kind) {
  // Size 200 with kind 1 becomes 200 * 256 + 1 = 51201 in the first word. The size must fit into
  // 24 bits, or its top bits are lost in the shift.
  auto* bytes = static_cast<uint8_t*>(allocator->alloc_zeroed(size));
  uint32_t type_and_size = (size << 8) | kind;
  std::memcpy(bytes, &type_and_size, 4);
  // The block is otherwise zero behind its first word; a nonzero last byte makes a copy that stops
  // early differ from its source.
  bytes[size - 1] = 0xAB;
  return bytes;
}

// Setting an empty list must add neither a table nor padding. The 44 bytes of the network record
// are its size word and five arrays of 8 bytes each, a count and an offset.
TEST(StatusRecordBuilderTest, EmptyListsAreTheFixedPartsWithEmptyArrays) {
  Allocator allocator;
  MountStatesBuilder mounts(&allocator);
  mounts.set_states({});
  EXPECT_EQ(mounts.record()->record_size, 12u);
  EXPECT_EQ(mounts.record()->states.size, 0u);
  EXPECT_EQ(mounts.record()->states.data.offset, 0);

  NetworkStateBuilder network(&allocator);
  network.set_drive_connections({});
  network.set_transfers({});
  network.set_resource_requests({});
  EXPECT_EQ(network.record()->record_size, 44u);

  BasicNetworkStateBuilder basic(&allocator);
  basic.set_transfers({});
  EXPECT_EQ(basic.record()->record_size, 12u);

  HttpStatsStateBuilder http(&allocator, 77);
  http.set_pools({});
  EXPECT_EQ(http.record()->record_size, 200u);
  EXPECT_EQ(http.record()->pools.size, 0u);
  EXPECT_EQ(http.record()->pools.data.offset, 0);
  EXPECT_EQ(http.record()->captured_time_ns, 77);

  expect_valid_and_cut_fails(mounts.record());
  expect_valid_and_cut_fails(network.record());
  expect_valid_and_cut_fails(basic.record());
  expect_valid_and_cut_fails(http.record());
}

// The table follows the fixed part; each copy follows at a boundary that
// its 64-bit fields can be read at, so a second MountState after a 4-byte
// table slot and an odd-sized path does not land on a 4 mod 8 address.
TEST(StatusRecordBuilderTest, MountStatesCopiesEveryStateInOrder) {
  AllocatorFixed<64> allocator;  // small: the record moves while it grows
  // Only pointers are kept here. The finished states stay in the allocator and are compared with
  // their copies at the end, so they must outlive the list builder's work.
  std::vector<const MountState*> states;
  for (uint32_t drive : {1u, 2u, 3u}) {
    MountStateBuilder builder(&allocator);
    builder.state()->status = 2;
    builder.state()->drive_number = drive;
    builder.state()->root_ino = 100 + drive;
    // The paths are 7, 8 and 9 bytes long, so the handles behind them need different padding in
    // each state.
    std::string path = "/mnt/d" + std::string(drive, 'x');
    builder.set_mount_path({path.size(), path.data()});
    builder.add_handle({1, {}, 7, drive});
    states.push_back(builder.finish());
  }
  MountStatesBuilder builder(&allocator);
  builder.set_states({states.size(), states.data()});
  // Fetched after the list is set, because adding to the record can move it and leave an earlier
  // pointer stale.
  const MountStates* record = builder.record();
  expect_valid_and_cut_fails(record);

  ASSERT_EQ(record->states.size, 3u);
  EXPECT_EQ(offset_in(record, record->states.data.get()), 12u);
  // Three slots of 4 bytes from byte 12 end at 24, which is already a multiple of 8, so no padding
  // is needed.
  EXPECT_EQ(offset_in(record, record->states[0].get()), 24u) << "behind the three slots";
  for (uint32_t i = 0; i < 3; ++i) {
    const MountState* copy = record->states[i].get();
    EXPECT_EQ(offset_in(record, copy) % 8, 0u);
    EXPECT_EQ(copy->drive_number, i + 1);
    EXPECT_EQ(copy->root_ino, 101u + i);
    EXPECT_EQ(std::string(copy->mount_path.data.get(), copy->mount_path.size), "/mnt/d" + std::string(i + 1, 'x'));
    EXPECT_EQ(copy->handles[0].identity, i + 1);
    // A plain byte comparison works although the copy lies elsewhere: the references inside a
    // state are relative to their own fields and need no change when the whole state moves.
    EXPECT_EQ(std::memcmp(copy, states[i], states[i]->record_size), 0) << "copied whole";
  }
}

TEST(StatusRecordBuilderTest, NetworkStateListsConnectionsTransfersAndDownloads) {
  AllocatorFixed<128> allocator;
  // The two URIs differ in length, 8 and 9 bytes, so the second record has an odd size and what is
  // appended behind it has to be aligned again.
  const DriveConnectionState* connections[] = {connection(&allocator, 2, "http://a"),
                                               connection(&allocator, 5, "http://bb")};
  const BlobTransferState* transfers[] = {transfer(&allocator, 2, 20 * StatusRecordBuilderMiB, {ChunkState::UPLOAD_DONE})};
  const void* request = resource_request(&allocator, 200, 1);
  const ResourceRequest* requests[] = {static_cast<const ResourceRequest*>(request)};

  NetworkStateBuilder builder(&allocator);
  builder.set_drive_connections({2, connections});
  builder.set_transfers({1, transfers});
  builder.set_resource_requests({1, requests});
  const NetworkState* record = builder.record();
  expect_valid_and_cut_fails(record);

  ASSERT_EQ(record->drive_connections.size, 2u);
  // The connections are set first, so their table directly follows the fixed part.
  EXPECT_EQ(offset_in(record, record->drive_connections.data.get()), 44u);
  EXPECT_EQ(record->drive_connections[1].get()->drive_number, 5u);
  EXPECT_EQ(std::string(record->drive_connections[1].get()->remote_uri.data.get(), 9), "http://bb");
  ASSERT_EQ(record->transfers.size, 1u);
  EXPECT_EQ(record->transfers[0].get()->file_size, 20 * StatusRecordBuilderMiB);
  // These two lists have no setter call in this test and must stay empty beside the three filled
  // ones.
  EXPECT_EQ(record->read_requests.size, 0u);
  EXPECT_EQ(record->range_requests.size, 0u);
  ASSERT_EQ(record->resource_requests.size, 1u);
  const void* copy = record->resource_requests[0].get();
  EXPECT_EQ(std::memcmp(copy, request, 200), 0) << "the size comes from the upper 24 bits";
  // The downloads are set last, so the copy ends the record and no padding may follow it.
  EXPECT_EQ(offset_in(record, copy) + 200, record->record_size);
}

TEST(StatusRecordBuilderTest, BytesLeftCountsOnlyTheRemainderForTheLastChunk) {
  using C = ChunkState;
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<ChunkState> chunks;
    uint64_t left;
    BlobTransferState::Status status = BlobTransferState::SYNCED;
  };
  // The expected values follow from chunks of 8 MiB: 20 MiB are two full chunks and one of 4 MiB.
  // With only the last done, 20 - 4 = 16 MiB remain; with only the first done, 20 - 8 = 12. A
  // chunk that is still uploading or hashing counts as left in full. In the 4 MiB case the first
  // chunk covers everything and the second must subtract nothing, or the unsigned result would
  // wrap around.
  const Case cases[] = {
      {"nothing uploaded", 20 * StatusRecordBuilderMiB, {C::UPLOADING, C::DIRTY, C::HASHING}, 20 * StatusRecordBuilderMiB},
      {"all three done", 20 * StatusRecordBuilderMiB, {C::UPLOAD_DONE, C::UPLOAD_DONE, C::UPLOAD_DONE}, 0},
      {"only the last done", 20 * StatusRecordBuilderMiB, {C::UPLOADING, C::DIRTY, C::UPLOAD_DONE}, 16 * StatusRecordBuilderMiB},
      {"only the first done", 20 * StatusRecordBuilderMiB, {C::UPLOAD_DONE, C::DIRTY, C::DIRTY}, 12 * StatusRecordBuilderMiB},
      {"chunks beyond the size", 4 * StatusRecordBuilderMiB, {C::UPLOAD_DONE, C::UPLOAD_DONE}, 0},
      {"empty blob", 0, {}, 0},
      // A finished draft's record moves to the committed id with chunk
      // states that were never marked uploaded.
      {"finished", 50 * StatusRecordBuilderMiB, {C::DIRTY, C::DIRTY}, 0, BlobTransferState::FINISHED},
      {"replacing", 50 * StatusRecordBuilderMiB, {C::DIRTY, C::DIRTY}, 0, BlobTransferState::REPLACING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator allocator;
    // The count is a static function of a single transfer, so it is tested without building a
    // record.
    EXPECT_EQ(BasicNetworkStateBuilder::bytes_left(transfer(&allocator, 1, c.size, c.chunks, c.status)), c.left);
  }
}

TEST(StatusRecordBuilderTest, BasicNetworkStateSumsPerDriveInDriveOrder) {
  using C = ChunkState;
  Allocator allocator;
  // The drives alternate, so the sums must be gathered across the list and not just over
  // neighbours. Drive 7 has 8 + 8 MiB open in its first blob and 1 MiB in the other, together 17
  // MiB in 3 chunks of 2 blobs. For drive 3 the finished blob adds nothing, which leaves one blob
  // with one chunk of 8 MiB.
  const BlobTransferState* transfers[] = {
      transfer(&allocator, 7, 20 * StatusRecordBuilderMiB, {C::UPLOADING, C::DIRTY, C::UPLOAD_DONE}),
      transfer(&allocator, 3, 10 * StatusRecordBuilderMiB, {C::UPLOAD_DONE, C::UPLOAD_DONE}, BlobTransferState::FINISHED),
      transfer(&allocator, 7, 1 * StatusRecordBuilderMiB, {C::UPLOADING}),
      transfer(&allocator, 3, 8 * StatusRecordBuilderMiB, {C::DIRTY}),
  };
  BasicNetworkStateBuilder builder(&allocator);
  builder.set_transfers({4, transfers});
  const BasicNetworkState* record = builder.record();
  expect_valid_and_cut_fails(record);

  struct Expected {
    uint32_t drive, blobs_left, chunks_left;
    uint64_t bytes_left;
  };
  // Drive 3 comes first although drive 7 leads the input.
  const Expected expected[] = {{3, 1, 1, 8 * StatusRecordBuilderMiB}, {7, 2, 3, 17 * StatusRecordBuilderMiB}};
  ASSERT_EQ(record->transfers.size, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const BasicTransferState* state = record->transfers[i].get();
    EXPECT_EQ(state->record_size, 24u);
    EXPECT_EQ(state->drive_number, expected[i].drive);
    EXPECT_EQ(state->blobs_left, expected[i].blobs_left);
    EXPECT_EQ(state->chunks_left, expected[i].chunks_left);
    EXPECT_EQ(state->bytes_left, expected[i].bytes_left);
  }
}

TEST(StatusRecordBuilderTest, HttpStatsStateCopiesThePools) {
  AllocatorFixed<256> allocator;
  // Longer than the name field can hold; 255 characters and the terminating zero are what remains
  // of it.
  std::string long_name(300, 'n');
  const HttpPoolStats* pools[] = {HttpPoolStats::build(&allocator, {9, "downloads"}),
                                  HttpPoolStats::build(&allocator, {long_name.size(), long_name.data()})};
  // Set on the source before set_pools, because the record holds copies. The value is exactly
  // representable as a double, so the test below may compare for equality.
  const_cast<HttpPoolStats*>(pools[0])->bandwidth_bps = 2.5 * StatusRecordBuilderMiB;
  HttpStatsStateBuilder builder(&allocator, 123456789);
  builder.set_pools({2, pools});
  // Written through a freshly fetched pointer after the pools are in, since appending them can
  // move the record.
  builder.record()->max_connections = 81;
  const HttpStatsState* record = builder.record();
  expect_valid_and_cut_fails(record);

  EXPECT_EQ(record->captured_time_ns, 123456789);
  ASSERT_EQ(record->pools.size, 2u);
  EXPECT_EQ(offset_in(record, record->pools.data.get()), 200u);
  const HttpPoolStats* first = record->pools[0].get();
  EXPECT_EQ(first->record_size, 344u);
  EXPECT_STREQ(first->name, "downloads");
  EXPECT_EQ(first->bandwidth_bps, 2.5 * StatusRecordBuilderMiB);
  const HttpPoolStats* second = record->pools[1].get();
  EXPECT_EQ(std::string(second->name), std::string(255, 'n')) << "cut to leave the terminating zero";
  // The second pool ends the record. The two slots end at 208, the pools follow at 208 and 552,
  // and the total is 896.
  EXPECT_EQ(record->record_size, offset_in(record, second) + 344);
}

}  // namespace
