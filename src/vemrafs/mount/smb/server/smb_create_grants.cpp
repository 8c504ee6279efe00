#include "vemrafs/mount/smb/server/smb_create_grants.h"

#include <algorithm>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/smb_aapl.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_create.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"

namespace {

constexpr uint32_t R = SMB2_LEASE_READ_CACHING;
constexpr uint32_t H = SMB2_LEASE_HANDLE_CACHING;
constexpr uint32_t W = SMB2_LEASE_WRITE_CACHING;

// The access bits of an open that only looks at attributes and needs no
// oplock given up; anything else (READ_CONTROL) still breaks oplocks.
constexpr uint32_t ATTRIBUTES_ONLY = SMB_ACCESS_READ_ATTRIBUTES | SMB_ACCESS_WRITE_ATTRIBUTES | SMB_ACCESS_SYNCHRONIZE;

// QFid: the node, then a volume id the server does not give.
constexpr uint64_t ON_DISK_ID_SIZE = 32;
constexpr uint64_t MAXIMAL_ACCESS_SIZE = 8;

constexpr char AAPL[] = "AAPL";
constexpr char MAXIMAL_ACCESS[] = "MxAc";
constexpr char ON_DISK_ID[] = "QFid";
constexpr char LEASE[] = "RqLs";

bool named(ConstArray<uint8_t> name, const char* wanted) {
  return name.size == 4 && std::memcmp(name.data, wanted, 4) == 0;
}

ConstArray<uint8_t> name_bytes(const char* name) { return {4, reinterpret_cast<const uint8_t*>(name)}; }

ConstArray<uint8_t> copy_bytes(Allocator* arena, const uint8_t* bytes, uint64_t size) {
  auto* data = static_cast<uint8_t*>(arena->alloc(size));
  std::memcpy(data, bytes, size);
  return {size, data};
}

// The allocation the create reports, below which a byte-range lock keeps
// caching from a new holder.
bool locked_below_allocation(SmbConnection* conn, const SmbOpenFile& open) {
  uint64_t extent = std::max(open.allocation_floor, open.info.allocation_size);
  return SmbLockTable::instance().locked_below(smb_lock_file_of(conn, open), extent);
}

bool other_open_on_stream(SmbConnection* conn, const SmbOpenFile& open, const uint8_t* lease_key) {
  return SmbOpenTable::instance().any_other_lease_open_on_stream(
      conn->vfs, open.node, ConstArray<char>{open.stream.size(), open.stream.data()}, open.owner, lease_key);
}

// The AAPL negotiation: the connection remembers the client's capabilities
// and the answer offers the server's configured ones. Null when the query
// does not parse.
const uint8_t* answer_aapl(SmbConnection* conn, ConstArray<uint8_t> data, uint64_t* size) {
  AaplServerQuery query;
  if (!aapl_parse_server_query(data.data, data.size, &query)) return nullptr;
  conn->aapl_negotiated = true;
  conn->aapl_client_caps = query.client_capabilities;
  conn->trace("aapl client caps", SMB2_CREATE, query.client_capabilities);
  AaplServerResponse offer;
  offer.server_capabilities = conn->config.aapl_server_caps;
  offer.volume_capabilities = conn->config.aapl_volume_caps;
  offer.model = conn->config.aapl_model;
  ConstArray<uint8_t> reply = aapl_build_server_response(&conn->frame_arena, query, offer);
  *size = reply.size;
  return reply.data;
}

// The lease answer, or false when the context gets none (it does not
// parse, or the connection did not negotiate leasing for this kind of
// open).
bool answer_lease(SmbConnection* conn, const Smb2CreateRequest& request, ConstArray<uint8_t> data,
                  ConstArray<char> path, SmbOpenFile* open, Smb2CreateResponse* response,
                  ConstArray<uint8_t>* answer) {
  if (request.oplock_level != SMB2_OPLOCK_LEVEL_LEASE) return false;
  Smb2Lease lease;
  if (!lease_parse_request(data.data, data.size, &lease)) return false;
  uint32_t needed = open->is_dir ? SMB2_GLOBAL_CAP_DIRECTORY_LEASING : SMB2_GLOBAL_CAP_LEASING;
  if ((conn->capabilities & needed) == 0) return false;

  std::memcpy(open->lease_key, lease.key, SMB_LEASE_KEY_SIZE);
  open->has_lease_key = true;
  response->oplock_level = SMB2_OPLOCK_LEVEL_LEASE;
  uint32_t asked = (lease.state & R) == 0 ? 0 : lease.state & (open->is_dir ? SMB2_LEASE_RH : SMB2_LEASE_RWH);
  lease.state = asked;
  lease.flags = 0;

  SmbLeaseGrantFacts facts;
  if ((asked & W) != 0) facts.other_open = other_open_on_stream(conn, *open, lease.key);
  if (asked != 0) facts.byte_range_locked = locked_below_allocation(conn, *open);
  SmbLeaseGrant grant = SmbLeaseTable::instance().grant(conn->conn_id, SmbLeaseStream{open->node, open->stream},
                                                        std::string(path.data, path.size), lease, facts);
  Smb2Lease answered = grant.lease;
  if (grant.status != 0) {
    answered = lease;
    answered.state = 0;
    conn->trace("lease refused: key reused on another file", SMB2_CREATE, 0);
  } else {
    smb_break_lease_entries(grant.broken);
    open->lease_granted = true;
  }
  conn->trace("lease granted", SMB2_CREATE, answered.state);
  *answer = lease_build_response(&conn->frame_arena, answered);
  return true;
}

// Breaks what the caller asks and parks the create when it must wait;
// true when it parked. The request becomes a waiter before the breaks go
// out, so an acknowledgement that comes back at once still wakes it; and
// when the breaks it waits for ended before it became a waiter, the
// connection wakes itself.
template <typename Waits, typename Breaks>
bool park_behind_breaks(SmbConnection* conn, const Smb2PacketView& request, uint64_t node, bool wait,
                        Waits still_waits, Breaks send_breaks) {
  int parked = wait ? smb_park_for_lease_break(conn, request, node) : SMB_PARK_REFUSED;
  send_breaks();
  if (parked != SMB_PARKED) return false;
  if (!still_waits()) conn->router->wake(conn->conn_id);
  return true;
}

}  // namespace

const Smb2Lease* smb_asked_lease_of(const Smb2CreateRequest& request, Smb2Lease* lease) {
  if (request.oplock_level != SMB2_OPLOCK_LEVEL_LEASE) return nullptr;
  for (const Smb2CreateContext& context : request.contexts) {
    if (!named(context.name, LEASE)) continue;
    return lease_parse_request(context.data.data, context.data.size, lease) ? lease : nullptr;
  }
  return nullptr;
}

void smb_add_create_contexts(SmbConnection* conn, const Smb2CreateRequest& request, SmbOpenFile* open,
                             ConstArray<char> path, Smb2CreateResponse* response) {
  Allocator* arena = &conn->frame_arena;
  DynamicArray<Smb2CreateContext> answers(arena);
  for (const Smb2CreateContext& context : request.contexts) {
    if (named(context.name, AAPL)) {
      uint64_t size = 0;
      const uint8_t* reply = answer_aapl(conn, context.data, &size);
      if (reply != nullptr) answers.push_back(Smb2CreateContext{name_bytes(AAPL), {size, reply}});
    } else if (named(context.name, MAXIMAL_ACCESS)) {
      bool read_only = !open->is_dir && (open->info.attributes & SMB_FILE_ATTRIBUTE_READONLY) != 0;
      uint8_t data[MAXIMAL_ACCESS_SIZE];
      smb_store_u32(data, 0);  // QueryStatus
      smb_store_u32(data + 4, read_only ? SMB_MAXIMAL_ACCESS_READ_ONLY : SMB_MAXIMAL_ACCESS_ALL);
      answers.push_back(Smb2CreateContext{name_bytes(MAXIMAL_ACCESS), copy_bytes(arena, data, sizeof(data))});
    } else if (named(context.name, ON_DISK_ID)) {
      uint8_t data[ON_DISK_ID_SIZE] = {};
      smb_store_u64(data, open->node);
      answers.push_back(Smb2CreateContext{name_bytes(ON_DISK_ID), copy_bytes(arena, data, sizeof(data))});
    } else if (named(context.name, LEASE)) {
      ConstArray<uint8_t> answer;
      if (answer_lease(conn, request, context.data, path, open, response, &answer)) {
        answers.push_back(Smb2CreateContext{name_bytes(LEASE), answer});
      }
    }
  }
  response->contexts = {answers.size, answers.data};
  smb_grant_oplock(conn, request, open, response);
}

void smb_grant_oplock(SmbConnection* conn, const Smb2CreateRequest& request, SmbOpenFile* open,
                      Smb2CreateResponse* response) {
  uint8_t requested = request.oplock_level;
  bool oplock = requested == SMB2_OPLOCK_LEVEL_II || requested == SMB2_OPLOCK_LEVEL_EXCLUSIVE ||
                requested == SMB2_OPLOCK_LEVEL_BATCH;
  if (!oplock || open->is_dir) return;

  SmbLeaseGrantFacts facts;
  facts.other_open = other_open_on_stream(conn, *open, nullptr);
  facts.byte_range_locked = locked_below_allocation(conn, *open);
  SmbLeaseTable& table = SmbLeaseTable::instance();
  uint8_t level =
      table.oplock_grant(conn->conn_id, open->file_id, SmbLeaseStream{open->node, open->stream}, requested, facts);
  if (level != 0) {
    open->oplock_level = level;
    response->oplock_level = level;
    conn->trace("oplock granted", SMB2_CREATE, level);
    return;
  }
  conn->trace(table.oplocks_at_cap() ? "oplock refused: registry at cap" : "oplock refused", SMB2_CREATE, requested);
}

bool smb_create_break_and_park(SmbConnection* conn, const Smb2PacketView& request, const SmbCreateBreak& what) {
  // A retry waits for the breaks that are still outstanding: they are what
  // it was parked behind.
  const bool fresh = what.fresh && !smb_parked_retry_running(conn);
  SmbLeaseTable& table = SmbLeaseTable::instance();
  const SmbLeaseStream stream{what.key.node, what.key.stream};
  SmbLeaseKey key;
  const SmbLeaseKey* except = nullptr;
  if (what.lease_key != nullptr) {
    key = smb_lease_key(what.lease_key);
    except = &key;
  }
  const uint64_t conn_id = conn->conn_id;

  if (what.conflict) {
    // Only the holders' giving up handle caching (by closing) can end a
    // share conflict.
    auto waits = [&](bool ignore_outstanding) {
      return table.must_wait_except(stream, except, H, ignore_outstanding) ||
             table.oplock_must_wait(stream, conn_id, 0, H, ignore_outstanding);
    };
    return park_behind_breaks(conn, request, what.key.node, waits(fresh), [&] { return waits(false); },
                              [&] { smb_break_leases_except(stream, except, H, 0, 0); });
  }

  const uint32_t bits = what.bits;
  auto breaks_delete_caching = [&] {
    if (what.delete_on_close) smb_break_leases_except(stream, except, H, 0, 0);
  };
  if (!what.stat_only) {
    auto waits = [&](bool ignore_outstanding) {
      return table.must_wait_except(stream, except, W, ignore_outstanding) ||
             table.oplock_must_wait(stream, conn_id, 0, bits, ignore_outstanding);
    };
    return park_behind_breaks(conn, request, what.key.node, waits(fresh), [&] { return waits(false); },
                              [&] {
                                smb_break_leases_except(stream, except, bits, conn_id, 0);
                                breaks_delete_caching();
                              });
  }
  if ((what.access & ~ATTRIBUTES_ONLY) != 0) {
    // A look at the security descriptor leaves leases alone but not
    // oplocks.
    auto waits = [&](bool ignore_outstanding) {
      return table.oplock_must_wait(stream, conn_id, 0, bits, ignore_outstanding);
    };
    return park_behind_breaks(conn, request, what.key.node, waits(fresh), [&] { return waits(false); },
                              [&] {
                                smb_break_oplocks_except(stream, bits, conn_id, 0);
                                breaks_delete_caching();
                              });
  }
  breaks_delete_caching();
  return false;
}
