#include "common/db/restore_point.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "abstract/crypto/sha256.h"
#include "common/os/file.h"

namespace RestorePoint {
namespace {

// liblmdb 0.9's meta page (64-bit): a 16-byte page header (page number,
// padding, flags at 10), then the meta record: magic, version, fixed
// address, map size, the free-page tree and the main tree (48 bytes each:
// pad (the page size, for the free tree), flags, depth, page counts,
// entries, root), the last page number and the transaction id.
constexpr uint64_t META_FLAGS_AT = 10;
constexpr uint16_t META_PAGE_FLAG = 0x08;
constexpr uint64_t META_MAGIC_AT = 16;
constexpr uint32_t META_MAGIC = 0xBEEFC0DE;
constexpr uint64_t META_PAGE_SIZE_AT = 40;
constexpr uint64_t META_FREE_ROOT_AT = 80;
constexpr uint64_t META_MAIN_ROOT_AT = 128;
constexpr uint64_t META_LAST_PAGE_AT = 136;
constexpr uint64_t META_TXN_ID_AT = 144;
constexpr uint64_t NO_PAGE = ~uint64_t{0};
constexpr int META_SLOTS = 2;

// The side file's slot: everything below CHECKSUM_AT is covered by the
// SHA-256 written there.
constexpr uint32_t SLOT_MAGIC = 0x31505256;  // "VRP1"
constexpr uint64_t SLOT_STATE_AT = 4;
constexpr uint64_t SLOT_SEQUENCE_AT = 8;
constexpr uint64_t SLOT_TXN_ID_AT = 16;
constexpr uint64_t SLOT_PAGE_SIZE_AT = 24;
constexpr uint64_t SLOT_DEVICE_AT = 32;
constexpr uint64_t SLOT_INODE_AT = 40;
constexpr uint64_t SLOT_BIRTH_AT = 48;
constexpr uint64_t SLOT_BOOT_ID_AT = 56;
constexpr uint64_t BOOT_ID_BYTES = 36;
constexpr uint64_t SLOT_META_AT = 96;
constexpr uint64_t SLOT_FREE_ROOT_AT = SLOT_META_AT + META_HEAD_BYTES;
constexpr uint64_t SLOT_MAIN_ROOT_AT = SLOT_FREE_ROOT_AT + Hash::SIZE;
constexpr uint64_t SLOT_CHECKSUM_AT = SLOT_SIZE - Hash::SIZE;
static_assert(SLOT_MAIN_ROOT_AT + Hash::SIZE <= SLOT_CHECKSUM_AT);

// The keeper holds the first byte of the side file for its life; a check
// holds the second while it runs, so that two openers never check (and
// write back) at once.
constexpr uint64_t KEEPER_BYTE = 0;
constexpr uint64_t CHECK_BYTE = 1;

std::mutex boot_id_mutex;
std::string& boot_id_override() {
  static auto* id = new std::string();
  return *id;
}

std::string boot_id() {
  {
    std::lock_guard<std::mutex> guard(boot_id_mutex);
    if (!boot_id_override().empty()) return boot_id_override();
  }
  return current_boot_id();
}

template <typename T>
T load(const uint8_t* bytes, uint64_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);
  return value;
}

template <typename T>
void store(uint8_t* bytes, uint64_t at, T value) {
  std::memcpy(bytes + at, &value, sizeof value);
}

Hash checksum(const uint8_t* bytes, uint64_t size) {
  SHA256 state;
  SHA256::init(&state);
  SHA256::update(&state, bytes, size);
  Hash out;
  SHA256::finalize(&state, &out);
  return out;
}

bool is_meta_head(const uint8_t* meta) {
  return (load<uint16_t>(meta, META_FLAGS_AT) & META_PAGE_FLAG) != 0 &&
         load<uint32_t>(meta, META_MAGIC_AT) == META_MAGIC;
}

uint64_t meta_txn_id(const uint8_t* meta) { return load<uint64_t>(meta, META_TXN_ID_AT); }

bool read_exactly(OSFile file, uint64_t at, uint64_t size, void* out) {
  return OSFile::read(file, at, at + size, out) == int64_t(size);
}

bool write_exactly(OSFile file, uint64_t at, uint64_t size, const void* bytes) {
  return OSFile::write(file, at, at + size, bytes) == int64_t(size);
}

// The checksum of the page a meta head names as a tree's root (zero for an
// empty tree). False when the page cannot be read whole.
bool root_checksum(OSFile data, const uint8_t* meta, uint64_t root_at, uint32_t page_size, Hash* out) {
  const uint64_t root = load<uint64_t>(meta, root_at);
  *out = Hash{};
  if (root == NO_PAGE) return true;
  std::vector<uint8_t> page(page_size);
  if (!read_exactly(data, root * page_size, page_size, page.data())) return false;
  *out = checksum(page.data(), page_size);
  return true;
}

void encode(const Record& record, uint8_t* slot) {
  std::memset(slot, 0, SLOT_SIZE);
  store<uint32_t>(slot, 0, SLOT_MAGIC);
  store<uint32_t>(slot, SLOT_STATE_AT, static_cast<uint32_t>(record.state));
  store<uint64_t>(slot, SLOT_SEQUENCE_AT, record.sequence);
  store<uint64_t>(slot, SLOT_TXN_ID_AT, record.txn_id);
  store<uint32_t>(slot, SLOT_PAGE_SIZE_AT, record.page_size);
  store<uint64_t>(slot, SLOT_DEVICE_AT, record.data_file.device);
  store<uint64_t>(slot, SLOT_INODE_AT, record.data_file.inode);
  store<int64_t>(slot, SLOT_BIRTH_AT, record.data_file.birth_ns);
  std::memcpy(slot + SLOT_BOOT_ID_AT, record.boot_id.data(), std::min<size_t>(record.boot_id.size(), BOOT_ID_BYTES));
  std::memcpy(slot + SLOT_META_AT, record.meta, META_HEAD_BYTES);
  std::memcpy(slot + SLOT_FREE_ROOT_AT, record.free_root.bytes, Hash::SIZE);
  std::memcpy(slot + SLOT_MAIN_ROOT_AT, record.main_root.bytes, Hash::SIZE);
  Hash sum = checksum(slot, SLOT_CHECKSUM_AT);
  std::memcpy(slot + SLOT_CHECKSUM_AT, sum.bytes, Hash::SIZE);
}

bool decode(const uint8_t* slot, Record* record) {
  if (load<uint32_t>(slot, 0) != SLOT_MAGIC) return false;
  Hash sum = checksum(slot, SLOT_CHECKSUM_AT);
  if (std::memcmp(sum.bytes, slot + SLOT_CHECKSUM_AT, Hash::SIZE) != 0) return false;
  const uint32_t state = load<uint32_t>(slot, SLOT_STATE_AT);
  if (state != uint32_t(KeeperState::RUNNING) && state != uint32_t(KeeperState::STOPPED)) return false;
  record->state = static_cast<KeeperState>(state);
  record->sequence = load<uint64_t>(slot, SLOT_SEQUENCE_AT);
  record->txn_id = load<uint64_t>(slot, SLOT_TXN_ID_AT);
  record->page_size = load<uint32_t>(slot, SLOT_PAGE_SIZE_AT);
  record->data_file.device = load<uint64_t>(slot, SLOT_DEVICE_AT);
  record->data_file.inode = load<uint64_t>(slot, SLOT_INODE_AT);
  record->data_file.birth_ns = load<int64_t>(slot, SLOT_BIRTH_AT);
  const char* id = reinterpret_cast<const char*>(slot + SLOT_BOOT_ID_AT);
  record->boot_id.assign(id, strnlen(id, BOOT_ID_BYTES));
  std::memcpy(record->meta, slot + SLOT_META_AT, META_HEAD_BYTES);
  std::memcpy(record->free_root.bytes, slot + SLOT_FREE_ROOT_AT, Hash::SIZE);
  std::memcpy(record->main_root.bytes, slot + SLOT_MAIN_ROOT_AT, Hash::SIZE);
  return true;
}

bool read_newest(OSFile side, Record* record) {
  bool found = false;
  uint8_t slot[SLOT_SIZE];
  for (uint64_t i = 0; i < 2; ++i) {
    Record candidate;
    if (!read_exactly(side, i * SLOT_SIZE, SLOT_SIZE, slot) || !decode(slot, &candidate)) continue;
    if (!found || candidate.sequence > record->sequence) *record = candidate;
    found = true;
  }
  return found;
}

bool write_record(OSFile side, const Record& record) {
  uint8_t slot[SLOT_SIZE];
  encode(record, slot);
  return write_exactly(side, (record.sequence % 2) * SLOT_SIZE, SLOT_SIZE, slot) &&
         OSFile::fsync(side, OSFile::NORMAL);
}

// The record marked stopped in the next slot, once the data file is synced.
bool settle(OSFile side, OSFile data, Record record) {
  record.state = KeeperState::STOPPED;
  record.sequence++;
  if (OSFile::fsync(data, OSFile::NORMAL) && write_record(side, record)) return true;
  spdlog::error("database file: its restore point could not be settled: {}", std::strerror(errno));
  return false;
}

// Writes the recorded state back over both meta pages: its own slot gets
// the recorded head, the other the same head one transaction older, so
// that LMDB takes the recorded one as the newest and its next commit goes
// to the other slot.
bool write_back(OSFile data, const Record& record) {
  const uint64_t own = record.txn_id % META_SLOTS;
  uint8_t older[META_HEAD_BYTES];
  std::memcpy(older, record.meta, META_HEAD_BYTES);
  store<uint64_t>(older, META_TXN_ID_AT, record.txn_id - 1);
  return write_exactly(data, (1 - own) * record.page_size, META_HEAD_BYTES, older) &&
         write_exactly(data, own * record.page_size, META_HEAD_BYTES, record.meta) &&
         OSFile::fsync(data, OSFile::NORMAL);
}

// The check with both locks held and the record read.
Check check_record(std::string_view name, OSFile side, const Record& record, const std::string& data_path) {
  if (record.state == KeeperState::STOPPED) return Check::STOPPED;
  OSFile data;
  if (!OSFile::open(&data, OSPath{data_path.size(), data_path.c_str()}, OSFile::READ_WRITE)) return Check::NO_RECORD;
  struct Close {
    OSFile* file;
    ~Close() { OSFile::close(file); }
  } close_data{&data};

  FileIdentity identity;
  if (!file_identity(data.fd, &identity)) return Check::FAILED;
  const SameFile same = same_file_after_restart(record.data_file, identity);
  if (same == SameFile::OTHER || record.page_size < META_HEAD_BYTES) {
    spdlog::warn("database file {}: its restore point speaks of another file (the database was made anew); ignored",
                 name);
    return Check::OTHER_FILE;
  }
  // Without birth times a file whose device was numbered anew cannot be
  // told from another one by its identity: its meta pages and the
  // recorded roots decide below, as for the file itself.
  if (same == SameFile::UNKNOWN) {
    spdlog::warn(
        "database file {}: its restore point names device {:x}, inode {} and the file is device {:x}, inode {}, with "
        "no birth time to tell them apart; checked by its contents",
        name, record.data_file.device, record.data_file.inode, identity.device, identity.inode);
  }
  if (record.boot_id == boot_id()) {
    // The keeper died, the system did not: every page it committed is in
    // the kernel's hands, and on the disk once synced.
    // A failed settle leaves the record as it was, to be checked again:
    // the open itself is safe.
    if (settle(side, data, record)) spdlog::info("database file {}: its keeper ended without stopping; synced", name);
    return Check::SETTLED;
  }

  const uint64_t recorded = record.txn_id;
  uint8_t metas[META_SLOTS][META_HEAD_BYTES];
  for (int i = 0; i < META_SLOTS; ++i) {
    if (!read_exactly(data, i * record.page_size, META_HEAD_BYTES, metas[i]) || !is_meta_head(metas[i])) {
      spdlog::critical("database file {}: meta page {} cannot be read; the file is kept as it is", name, i);
      return Check::REFUSED;
    }
  }
  const uint8_t* own = metas[recorded % META_SLOTS];
  const uint8_t* other = metas[1 - recorded % META_SLOTS];
  // The recorded meta page was on the disk when the record was made, and
  // each later commit wrote a newer transaction over it: a file whose slot
  // holds an older one is another database put in this one's place.
  if (meta_txn_id(own) < recorded) {
    spdlog::warn("database file {}: older than its restore point (transaction {} against {}); another file, ignored",
                 name, meta_txn_id(own), recorded);
    return Check::OTHER_FILE;
  }
  if (std::memcmp(own, record.meta, META_HEAD_BYTES) == 0 && meta_txn_id(other) < recorded) {
    settle(side, data, record);
    return Check::INTACT;
  }

  uint64_t size = 0;
  const uint64_t last_page = load<uint64_t>(record.meta, META_LAST_PAGE_AT);
  Hash free_root, main_root;
  if (!OSFile::size_of(data, &size) || size < (last_page + 1) * record.page_size ||
      !root_checksum(data, record.meta, META_FREE_ROOT_AT, record.page_size, &free_root) ||
      !root_checksum(data, record.meta, META_MAIN_ROOT_AT, record.page_size, &main_root) ||
      !Hash::equal(free_root, record.free_root) || !Hash::equal(main_root, record.main_root)) {
    if (same == SameFile::UNKNOWN) {
      spdlog::critical(
          "database file {}: the state its restore point names (transaction {}) is not in the file, which either "
          "is another database or was damaged; it is kept as it is and not opened (remove {}{} if the database "
          "was made anew)",
          name, recorded, name, FILE_SUFFIX);
      return Check::REFUSED;
    }
    spdlog::critical(
        "database file {}: the state synced last (transaction {}) is damaged, which a power loss alone does not "
        "do; the file is kept as it is for inspection and not opened",
        name, recorded);
    return Check::REFUSED;
  }
  if (!write_back(data, record)) {
    spdlog::critical("database file {}: the state synced last (transaction {}) could not be written back", name,
                     recorded);
    return Check::FAILED;
  }
  spdlog::warn(
      "database file {}: the system stopped before the last changes reached the disk; opened at the state synced "
      "last (transaction {}), the newer transactions up to {} are dropped",
      name, recorded, std::max(meta_txn_id(own), meta_txn_id(other)));
  settle(side, data, record);
  return Check::RESTORED;
}

}  // namespace

const char* check_name(Check check) {
  switch (check) {
    case Check::NO_RECORD: return "NO_RECORD";
    case Check::KEPT: return "KEPT";
    case Check::STOPPED: return "STOPPED";
    case Check::OTHER_FILE: return "OTHER_FILE";
    case Check::SETTLED: return "SETTLED";
    case Check::INTACT: return "INTACT";
    case Check::RESTORED: return "RESTORED";
    case Check::REFUSED: return "REFUSED";
    case Check::FAILED: return "FAILED";
  }
  return "?";
}

std::string side_path(OSPath data_path) { return std::string(data_path.data, data_path.size) + FILE_SUFFIX; }

void set_boot_id_for_testing(const std::string& id) {
  std::lock_guard<std::mutex> guard(boot_id_mutex);
  boot_id_override() = id;
}

bool read_record(const std::string& side_file, Record* record) {
  OSFile side;
  if (!OSFile::open(&side, OSPath{side_file.size(), side_file.c_str()}, OSFile::READ)) return false;
  bool found = read_newest(side, record);
  OSFile::close(&side);
  return found;
}

bool retarget_for_testing(const std::string& side_file, const FileIdentity& data_file) {
  OSFile side;
  if (!OSFile::open(&side, OSPath{side_file.size(), side_file.c_str()}, OSFile::READ_WRITE)) return false;
  uint8_t slot[SLOT_SIZE];
  bool ok = true;
  for (uint64_t i = 0; i < 2; ++i) {
    Record record;
    if (!read_exactly(side, i * SLOT_SIZE, SLOT_SIZE, slot) || !decode(slot, &record)) continue;
    record.data_file = data_file;
    encode(record, slot);
    ok = ok && write_exactly(side, i * SLOT_SIZE, SLOT_SIZE, slot);
  }
  OSFile::close(&side);
  return ok;
}

Check check_before_open(OSPath data_path) {
  const std::string data(data_path.data, data_path.size);
  const std::string side_file = side_path(data_path);
  OSFile side;
  // Without a side file no keeper ever kept this database: LMDB's own sync
  // wrote every commit.
  if (!OSFile::open(&side, OSPath{side_file.size(), side_file.c_str()}, OSFile::READ_WRITE)) {
    return Check::NO_RECORD;
  }
  Check result = Check::FAILED;
  if (lock_byte(side.fd, CHECK_BYTE, true) == ByteLock::TAKEN) {
    const ByteLock keeper = lock_byte(side.fd, KEEPER_BYTE, false);
    if (keeper == ByteLock::HELD_ELSEWHERE) {
      result = Check::KEPT;
    } else if (keeper == ByteLock::TAKEN) {
      Record record;
      result = read_newest(side, &record) ? check_record(data, side, record, data) : Check::NO_RECORD;
      unlock_byte(side.fd, KEEPER_BYTE);
    }
    unlock_byte(side.fd, CHECK_BYTE);
  }
  OSFile::close(&side);
  return result;
}

// ---- Keeper ---------------------------------------------------------------------

Keeper::Keeper(MDB_env* env, OSPath data_path, TestOptions options)
    : env_(env), data_path_(data_path.data, data_path.size), side_path_(side_path(data_path)), options_(options) {}

Keeper::~Keeper() { stop(false); }

bool Keeper::start() {
  OSPath side{side_path_.size(), side_path_.c_str()};
  OSFile file;
  if (!OSFile::open(&file, side, OSFile::READ_WRITE) && !OSFile::create(&file, side) &&
      !OSFile::open(&file, side, OSFile::READ_WRITE)) {
    spdlog::error("database file {}: no restore points ({} cannot be made: {})", data_path_, side_path_,
                  std::strerror(errno));
    return false;
  }
  side_fd_ = file.fd;
  if (lock_byte(side_fd_, KEEPER_BYTE, false) != ByteLock::TAKEN) {
    spdlog::error("database file {}: no restore points (another process keeps them)", data_path_);
    OSFile::close(&file);
    side_fd_ = -1;
    return false;
  }
  MDB_stat stat;
  mdb_filehandle_t fd;
  if (mdb_env_stat(env_, &stat) != 0 || mdb_env_get_fd(env_, &fd) != 0 || !file_identity(fd, &identity_)) {
    spdlog::error("database file {}: no restore points (the file cannot be examined)", data_path_);
    stop(false);
    return false;
  }
  data_fd_ = fd;
  page_size_ = stat.ms_psize;
  Record previous;
  if (read_newest(file, &previous)) sequence_ = previous.sequence;
  // Everything committed so far reaches the disk before the first record.
  // The flusher's thread leaves the keeper alone until it is active.
  const int rc = mdb_env_sync(env_, 1);
  if (rc != 0 || pin_now() == 0 || !record_now()) {
    spdlog::error("database file {}: no restore points (the first could not be recorded)", data_path_);
    stop(false);
    return false;
  }
  active_.store(true);
  return true;
}

uint64_t Keeper::pin() { return active_.load() ? pin_now() : 0; }

bool Keeper::record() { return active_.load() && record_now(); }

uint64_t Keeper::pin_now() {
  release(&pending_);
  // The writer lock keeps the newest state and its meta page still while
  // they are read: a commit rewrites the meta page it would otherwise
  // tear.
  MDB_txn* writer = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &writer);
  if (rc != 0) {
    spdlog::error("database file {}: no restore point ({})", data_path_, mdb_strerror(rc));
    return 0;
  }
  MDB_txn* reader = nullptr;
  rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader);
  MDB_envinfo info{};
  if (rc == 0) rc = mdb_env_info(env_, &info);
  Pinned pinned;
  pinned.txn = reader;
  Record& record = pinned.record;
  record.state = KeeperState::RUNNING;
  record.txn_id = reader != nullptr ? mdb_txn_id(reader) : 0;
  record.page_size = page_size_;
  record.data_file = identity_;
  record.boot_id = boot_id();
  OSFile data{data_fd_};
  bool ok = rc == 0 && record.txn_id == info.me_last_txnid &&
            read_exactly(data, (record.txn_id % META_SLOTS) * page_size_, META_HEAD_BYTES, record.meta);
  // The layout read here must be the one this LMDB writes.
  ok = ok && is_meta_head(record.meta) && meta_txn_id(record.meta) == record.txn_id &&
       load<uint64_t>(record.meta, META_LAST_PAGE_AT) == info.me_last_pgno &&
       load<uint32_t>(record.meta, META_PAGE_SIZE_AT) == page_size_ &&
       root_checksum(data, record.meta, META_FREE_ROOT_AT, page_size_, &record.free_root) &&
       root_checksum(data, record.meta, META_MAIN_ROOT_AT, page_size_, &record.main_root);
  pinned.last_page = info.me_last_pgno;
  mdb_txn_abort(writer);
  if (!ok) {
    if (rc == 0) {
      spdlog::critical("database file {}: its meta page is not laid out as expected; no restore points",
                       data_path_);
      active_ = false;
    }
    release(&pinned);
    return 0;
  }
  if (!options_.pin) {
    mdb_txn_abort(pinned.txn);
    pinned.txn = nullptr;
  }
  pending_ = std::move(pinned);
  return record.txn_id;
}

bool Keeper::record_now() {
  if (pending_.record.txn_id == 0) return false;
  pending_.record.sequence = sequence_ + 1;
  if (!write_record(OSFile{side_fd_}, pending_.record)) {
    spdlog::error("database file {}: the restore point could not be written: {}", data_path_,
                  std::strerror(errno));
    release(&pending_);
    return false;
  }
  sequence_++;
  release(&recorded_);
  recorded_ = std::move(pending_);
  pending_ = Pinned{};
  recorded_last_page_.store(recorded_.last_page);
  recorded_txn_.store(recorded_.record.txn_id);
  return true;
}

void Keeper::stop(bool all_synced) {
  if (active_.load() && all_synced && mdb_env_sync(env_, 1) == 0) {
    Record stopped = recorded_.record;
    stopped.state = KeeperState::STOPPED;
    stopped.sequence = ++sequence_;
    write_record(OSFile{side_fd_}, stopped);
  }
  active_ = false;
  release(&pending_);
  release(&recorded_);
  if (side_fd_ >= 0) {
    OSFile file{side_fd_};
    OSFile::close(&file);
    side_fd_ = -1;
  }
}

uint64_t Keeper::growth_since_record() const {
  if (!active_) return 0;
  MDB_envinfo info{};
  if (mdb_env_info(env_, &info) != 0) return 0;
  const uint64_t recorded = recorded_last_page_.load();
  return info.me_last_pgno > recorded ? (info.me_last_pgno - recorded) * page_size_ : 0;
}

uint64_t Keeper::freed_since_record() {
  if (!active_) return 0;
  std::lock_guard<std::mutex> guard(freed_mutex_);
  const uint64_t recorded = recorded_txn_.load();
  if (recorded != counted_from_) {
    counted_from_ = counted_to_ = recorded;
    freed_pages_ = 0;
  }
  // LMDB's free list (table 0) holds one entry per commit that freed
  // pages, keyed by its transaction id, its value the list of those pages
  // led by their count. An entry is taken for reuse only once no reader
  // can see the pages, so the entries past a pinned state stay as written.
  MDB_txn* reader = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader) != 0) return freed_pages_ * page_size_;
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(reader, 0, &cursor) == 0) {
    size_t next = counted_to_ + 1;
    MDB_val key{sizeof next, &next};
    MDB_val value;
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      if (key.mv_size != sizeof(size_t) || value.mv_size < sizeof(size_t)) break;
      size_t txn_id, pages;
      std::memcpy(&txn_id, key.mv_data, sizeof txn_id);
      std::memcpy(&pages, value.mv_data, sizeof pages);
      freed_pages_ += pages;
      counted_to_ = txn_id;
    }
    mdb_cursor_close(cursor);
  }
  mdb_txn_abort(reader);
  return freed_pages_ * page_size_;
}

void Keeper::release(Pinned* pinned) {
  if (pinned->txn != nullptr) mdb_txn_abort(pinned->txn);
  *pinned = Pinned{};
}

}  // namespace RestorePoint
