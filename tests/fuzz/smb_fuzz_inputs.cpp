// The SMB2 fuzz targets' work on one input (see smb_fuzz_inputs.h).
#include "fuzz/smb_fuzz_inputs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "support/memory_smb_vfs.h"
#include "vemrafs/mount/smb/proto/fscc_lists.h"
#include "vemrafs/mount/smb/proto/ntlmssp.h"
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb_aapl.h"
#include "vemrafs/mount/smb/proto/smb_reparse.h"
#include "vemrafs/mount/smb/proto/smb_security.h"
#include "vemrafs/mount/smb/proto/spnego.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_change_notify.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_session.h"

namespace {

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "smb fuzz invariant broken: %s\n", what);
  std::abort();
}

// A view lies inside [begin, begin + size).
template <typename T>
bool inside(ConstArray<T> view, const uint8_t* begin, size_t size) {
  if (view.size == 0) return true;
  const auto* first = reinterpret_cast<const uint8_t*>(view.data);
  return first >= begin && view.size * sizeof(T) <= size && first - begin <= static_cast<ptrdiff_t>(size - view.size * sizeof(T));
}


// ---- frames

constexpr uint64_t FUZZ_SESSION = 0x1000000000000041ULL;
constexpr uint32_t FUZZ_TREE = 7;

// An answer frame: each message a whole 64-byte server-to-client header,
// NextCommand 0 or a multiple of 8 that stays inside the frame.
void check_answer(const uint8_t* frame, uint64_t size) {
  uint64_t at = 0;
  while (at < size) {
    fuzz_check(size - at >= SMB2_HEADER_SIZE, "an answer message shorter than its header");
    Smb2PacketView message(frame + at, size - at);
    fuzz_check(message.is_smb2(), "an answer message without the SMB2 protocol id");
    fuzz_check(frame[at + 4] == 64 && frame[at + 5] == 0, "an answer header whose StructureSize is not 64");
    fuzz_check((message.flags() & SMB2_FLAGS_SERVER_TO_REDIR) != 0, "an answer not marked as a response");
    uint32_t next = message.next_command();
    if (next == 0) return;
    fuzz_check(next % 8 == 0, "an answer's NextCommand not a multiple of 8");
    fuzz_check(next >= SMB2_HEADER_SIZE && next < size - at, "an answer's NextCommand outside the frame");
    at += next;
  }
}

// Ids as the connection knows them now (the session set-up under way, the
// session, the last tree), so that frames captured from real clients, whose
// server chose other ids, reach the handlers; an id of 0 is left alone so
// that the checks of missing ids are still reached. Returns the largest
// CreditCharge of the frame's messages.
uint16_t adopt_ids(const SmbConnection& conn, uint8_t* frame, uint64_t size) {
  uint16_t largest_charge = 0;
  uint64_t at = 0;
  while (size - at >= SMB2_HEADER_SIZE) {
    uint8_t* header = frame + at;
    Smb2PacketView message(header, size - at);
    largest_charge = std::max(largest_charge, message.credit_charge());
    uint64_t session = message.command() == SMB2_SESSION_SETUP && conn.pending_session_id != 0
                           ? conn.pending_session_id
                           : conn.session_id;
    if (message.session_id() != 0 && session != 0) std::memcpy(header + 40, &session, 8);
    if (!message.is_async() && message.tree_id() != 0 && conn.last_tree_id != 0) {
      std::memcpy(header + 36, &conn.last_tree_id, 4);
    }
    uint32_t next = message.next_command();
    if (next < SMB2_HEADER_SIZE || next >= size - at) break;
    at += next;
  }
  return largest_charge;
}

// Heap blocks an arena took beyond its own buffer.
uint64_t heap_blocks(const Allocator& arena) {
  uint64_t count = 0;
  for (const Allocator::HeapNode* node = arena.heap_last; node != nullptr; node = node->next) ++count;
  return count;
}

// The frame arena is reset at each frame: what one frame leaves there is
// bounded whatever came before. The session arena keeps the login for the
// connection's life and must not grow with the frames.
constexpr uint64_t FRAME_ARENA_HEAP_BLOCKS_MAX = 256;

// The share every fuzzed connection serves: a few entries to reach.
struct FuzzShare {
  MemorySmbVfs vfs;
  FuzzShare() {
    uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "dir");
    vfs.add_file(MemorySmbVfs::ROOT, "a.txt", "hello, world\n");
    vfs.add_file(dir, "b.txt", std::string(5000, 'b'));
    vfs.add_symlink(MemorySmbVfs::ROOT, "link", "a.txt");
  }
};

// A stalled client reads this many bytes of answers and then nothing; its
// connection queues at most this many unread bytes (besides one frame)
// before the server gives up on it, as it does on a socket's deadline.
constexpr uint64_t FUZZ_STALLED_CLIENT_READS = 2048;
constexpr uint64_t FUZZ_STALLED_QUEUE_LIMIT = 4096;

// One logged-in connection over the share, driven as the server's
// connection thread drives it: a frame in, its answer out, parked work
// retried, and the same clean-up at its end. A connection whose client
// stalls writes through a queued sender drained by a thread of its own,
// whose writes fail once the client has stopped reading; the connection
// then ends as the server ends it.
class FuzzConnection {
 public:
  FuzzConnection(uint64_t conn_id, uint64_t session_id, MemorySmbVfs* vfs, bool stalls)
      : conn_id_(conn_id), stalls_(stalls), conn_(std::make_unique<SmbConnection>()) {
    conn_->conn_id = conn_id;
    conn_->state = SMB_CONN_AUTHENTICATED;
    conn_->dialect = 0x0311;
    conn_->session_id = session_id;
    conn_->trees = {FUZZ_TREE};
    conn_->tree_vfs[FUZZ_TREE] = vfs;
    conn_->last_tree_id = FUZZ_TREE;
    conn_->vfs = vfs;
    conn_->random_bytes = [this](void* out, size_t n) {
      auto* bytes = static_cast<uint8_t*>(out);
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((seed_ = seed_ * 6364136223846793005ULL + 1) >> 56);
    };
    conn_->now_filetime = [] { return MemorySmbVfs::DEFAULT_TIME; };
    if (stalls_) {
      start_stalled_sender();
    } else {
      start_reading_sender();
    }
  }
  ~FuzzConnection() { end(); }
  FuzzConnection(const FuzzConnection&) = delete;
  FuzzConnection& operator=(const FuzzConnection&) = delete;

  // Hands one frame to the connection; false once the connection has ended
  // (the frame then goes nowhere).
  bool handle(std::vector<uint8_t>* frame) {
    if (ended_) return false;
    if (failed_->load()) {  // the server shut the socket: its thread ends
      end();
      return false;
    }
    largest_charge_ = std::max(largest_charge_, adopt_ids(*conn_, frame->data(), frame->size()));
    answer_.clear();
    bool open = conn_->handle_frame(frame->data(), frame->size(), &answer_);
    check_answer(answer_.data(), answer_.size());
    // A request may always be granted its own charge, even one larger than
    // the window (smb_credits.h): the balance stays within the window or,
    // past it, within the largest charge seen.
    fuzz_check(conn_->credit_balance <= std::max<uint32_t>(conn_->config.credit_window, largest_charge_),
               "credits granted beyond the window");
    fuzz_check(heap_blocks(conn_->frame_arena) <= FRAME_ARENA_HEAP_BLOCKS_MAX, "the frame arena grew without bound");
    fuzz_check(conn_->session_arena.heap_last == nullptr, "the session arena outgrew its buffer");
    if (stalls_ && !answer_.empty()) sender_->send_pair(answer_.data(), answer_.size(), nullptr, 0);
    if (!open) end();
    return open;
  }

  // Whatever a break released is handled again, as the connection thread
  // does when woken.
  void retry_parked() {
    if (!ended_) smb_retry_parked(conn_.get());
  }

  // Ends the connection as the server ends it; nothing of it may stay.
  void end() {
    if (ended_) return;
    ended_ = true;
    smb_retry_parked(conn_.get());
    smb_close_all_opens(conn_.get());
    conn_->end_notifies();
    fuzz_check(conn_->opens.empty(), "an open outlived the connection");
    SmbAsyncRouter::instance().remove(conn_id_);
    if (drain_thread_.joinable()) drain_thread_.join();
    smb_lease_remove_connection(conn_id_);
    smb_lock_remove_connection(conn_id_);
  }

 private:
  // A client that reads everything: answers are checked as they go out.
  void start_reading_sender() {
    sender_ = SmbAsyncRouter::instance().add(conn_id_, [](const uint8_t* bytes, uint64_t length) {
      check_answer(bytes, length);
      return true;
    });
    auto send_pair = [](const uint8_t* head, uint64_t head_length, const uint8_t* tail, uint64_t tail_length) {
      std::vector<uint8_t> joined(head, head + head_length);
      if (tail_length) joined.insert(joined.end(), tail, tail + tail_length);
      check_answer(joined.data(), joined.size());
      return true;
    };
    {
      std::lock_guard<std::mutex> lock(sender_->mutex);
      sender_->send_pair_fn = send_pair;
    }
    conn_->send_pair = send_pair;
  }

  // A client that stops reading after FUZZ_STALLED_CLIENT_READS bytes: a
  // write beyond them is one whose deadline passed.
  void start_stalled_sender() {
    std::shared_ptr<uint64_t> readable = std::make_shared<uint64_t>(FUZZ_STALLED_CLIENT_READS);
    auto read_by_client = [readable](uint64_t length) {
      if (length > *readable) return false;
      *readable -= length;
      return true;
    };
    sender_ = SmbAsyncRouter::instance().add(conn_id_, [read_by_client](const uint8_t* bytes, uint64_t length) {
      check_answer(bytes, length);
      return read_by_client(length);
    });
    std::shared_ptr<std::atomic<bool>> failed = failed_;
    {
      std::lock_guard<std::mutex> lock(sender_->mutex);
      sender_->send_pair_fn = [read_by_client](const uint8_t* head, uint64_t head_length, const uint8_t*,
                                               uint64_t tail_length) {
        check_answer(head, head_length);
        return read_by_client(head_length + tail_length);
      };
      sender_->on_failure = [failed] { failed->store(true); };
    }
    sender_->start_queue(FUZZ_STALLED_QUEUE_LIMIT);
    std::shared_ptr<SmbConnSender> sender = sender_;
    conn_->send_pair = [sender](const uint8_t* head, size_t head_length, const uint8_t* tail, size_t tail_length) {
      return sender->send_pair(head, head_length, tail, tail_length);
    };
    drain_thread_ = std::thread([sender] { sender->drain(); });
  }

  uint64_t conn_id_;
  bool stalls_;
  std::unique_ptr<SmbConnection> conn_;
  std::shared_ptr<SmbConnSender> sender_;
  std::thread drain_thread_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  bool ended_ = false;
  uint64_t seed_ = 1;
  uint16_t largest_charge_ = 0;
  std::vector<uint8_t> answer_;
};

// A record of the frame targets' input: a 4-byte header (a first byte,
// then 24 bits big-endian of length, clipped to what is left) and the
// frame. Returns false when no whole header is left.
bool next_record(const uint8_t* data, size_t size, size_t* at, uint8_t* first, std::vector<uint8_t>* frame) {
  if (size - *at < 4) return false;
  *first = data[*at];
  size_t length = static_cast<size_t>(data[*at + 1]) << 16 | data[*at + 2] << 8 | data[*at + 3];
  *at += 4;
  if (length > size - *at) length = size - *at;
  frame->assign(data + *at, data + *at + length);
  *at += length;
  return true;
}

// The watches themselves, not the router's count of waiting answers: that
// count goes wrong when a client reuses the message id of a waiting
// request, which only misleads that connection's reports.
void check_no_watches_left() {
  SmbNotifyTable& watches = SmbNotifyTable::instance();
  fuzz_check(watches.watch_count() == 0 && watches.parked_count() == 0, "a change-notify watch outlived the connection");
}

uint64_t next_fuzz_conn_id() {
  static uint64_t next = 1;
  return 0x4655000000000000ULL + next++;
}

// Connections of the multi-connection target; the last one's client stalls.
constexpr uint64_t FUZZ_CONNECTIONS = 3;

}  // namespace

void smb_fuzz_frames(const uint8_t* data, size_t size) {
  FuzzShare share;
  {
    FuzzConnection conn(next_fuzz_conn_id(), FUZZ_SESSION, &share.vfs, /*stalls=*/false);
    std::vector<uint8_t> frame;
    uint8_t ignored = 0;
    size_t at = 0;
    while (next_record(data, size, &at, &ignored, &frame)) {
      if (!conn.handle(&frame)) break;
      conn.retry_parked();
    }
    conn.end();
    check_no_watches_left();
  }
  fuzz_check(share.vfs.open_handles() == 0, "a file-system handle outlived the connection");
}

void smb_fuzz_connections(const uint8_t* data, size_t size) {
  FuzzShare share;
  {
    std::vector<std::unique_ptr<FuzzConnection>> conns;
    for (uint64_t i = 0; i < FUZZ_CONNECTIONS; ++i) {
      conns.push_back(std::make_unique<FuzzConnection>(next_fuzz_conn_id(), FUZZ_SESSION + i, &share.vfs,
                                                       /*stalls=*/i + 1 == FUZZ_CONNECTIONS));
    }
    std::vector<uint8_t> frame;
    uint8_t which = 0;
    size_t at = 0;
    while (next_record(data, size, &at, &which, &frame)) {
      conns[which % FUZZ_CONNECTIONS]->handle(&frame);
      // A break or a close on one connection releases work parked on others.
      for (auto& conn : conns) conn->retry_parked();
    }
    for (auto& conn : conns) conn->end();
    check_no_watches_left();
  }
  fuzz_check(share.vfs.open_handles() == 0, "a file-system handle outlived the connection");
}

// ---- CREATE

void smb_fuzz_create(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(SMB2_HEADER_SIZE + size);
  Smb2Header header;
  header.command = SMB2_CREATE;
  smb2_encode_header(message.data(), header, false);
  if (size) std::memcpy(message.data() + SMB2_HEADER_SIZE, data, size);

  AllocatorFixed<4096> arena;
  Smb2CreateRequest request;
  if (smb2_decode_create(&arena, Smb2PacketView(message.data(), message.size()), &request)) {
    fuzz_check(request.name.size == 0 || request.name.data[request.name.size] == 0, "a CREATE name not terminated");
    for (const Smb2CreateContext& context : request.contexts) {
      fuzz_check(inside(context.name, message.data(), message.size()), "a create context's name outside the request");
      fuzz_check(inside(context.data, message.data(), message.size()), "a create context's data outside the request");
      fuzz_check(context.name.size >= 4, "a create context's name shorter than 4 bytes");
    }
  }

  std::vector<uint8_t> region(data, data + size);
  DynamicArray<Smb2CreateContext> contexts(&arena);
  if (smb2_decode_create_contexts({region.size(), region.data()}, &contexts)) {
    for (const Smb2CreateContext& context : contexts) {
      fuzz_check(inside(context.name, region.data(), region.size()), "a context's name outside the chain");
      fuzz_check(inside(context.data, region.data(), region.size()), "a context's data outside the chain");
    }
  }
}

// ---- login

void smb_fuzz_auth(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  AllocatorFixed<4096> arena;
  const uint8_t* token = nullptr;
  uint64_t token_length = 0;
  if (spnego_extract_mech_token(blob.data(), blob.size(), &token, &token_length)) {
    fuzz_check(inside(ConstArray<uint8_t>(token_length, token), blob.data(), blob.size()), "the mech token outside the blob");
    uint32_t flags = 0;
    ntlmssp_parse_negotiate(token, token_length, &flags);
    ConstArray<char> user;
    if (ntlmssp_parse_authenticate(&arena, {token_length, token}, &user)) {
      fuzz_check(user.size == 0 || user.data[user.size] == 0, "a user name not terminated");
    }
  }
  uint32_t flags = 0;
  ntlmssp_parse_negotiate(blob.data(), blob.size(), &flags);
  ConstArray<char> user;
  if (ntlmssp_parse_authenticate(&arena, {blob.size(), blob.data()}, &user)) {
    fuzz_check(user.size == 0 || user.data[user.size] == 0, "a user name not terminated");
  }
  // Every field an AUTHENTICATE names, at each field offset.
  for (uint64_t field = 12; field + 8 <= 64 && field + 8 <= blob.size(); field += 8) {
    const uint8_t* out = nullptr;
    uint64_t out_length = 0;
    if (resolve_field(blob.data(), blob.size(), field, &out, &out_length)) {
      fuzz_check(inside(ConstArray<uint8_t>(out_length, out), blob.data(), blob.size()), "a field outside the message");
    }
  }
}

// ---- client-supplied structures

void smb_fuzz_fscc(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* begin = bytes.data();
  AllocatorFixed<4096> arena;

  DynamicArray<FsccEa> eas(&arena);
  fscc_parse_full_ea_list(begin, size, &eas);
  for (const FsccEa& ea : eas) {
    fuzz_check(inside(ea.name, begin, size), "an EA name outside the list");
    fuzz_check(inside(ea.value, begin, size), "an EA value outside the list");
  }

  ConstArray<char> target;
  if (reparse_parse_symlink(&arena, begin, size, &target)) {
    fuzz_check(target.size == 0 || target.data[target.size] == 0, "a symlink target not terminated");
  }

  Smb2Lease lease;
  lease_parse_request(begin, size, &lease);
  uint8_t key[16];
  uint32_t state = 0;
  lease_parse_break_ack(begin, size, key, &state);
  Smb2OplockBreak oplock;
  oplock_parse_break_ack(begin, size, &oplock);

  ConstArray<uint8_t> dacl;
  if (secdesc_extract_dacl(begin, size, &dacl)) {
    fuzz_check(inside(dacl, begin, size), "a DACL outside the security descriptor");
  }

  AaplServerQuery query;
  aapl_parse_server_query(begin, size, &query);
}
