/*
 * Matches reported changes to directory watches and decides when each parked request gets its
 * answer. A report picks the watches it concerns, adds to their buffers or marks them for a
 * rescan, and then offers the result to the oldest undecided request. An answer goes straight to
 * the caller's delivery list if the request's interim response is out; otherwise it stays in the
 * request, or among the orphans once the watch has ended, until interim_sent releases it.
 * Functions ending in _locked expect the caller to hold the mutex. Whoever adds, ends or revives a
 * watch must recount the live ones before unlocking, because reports skip the table when that
 * count is zero.
 */
#include "vemrafs/mount/smb/server/smb_notify_table.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

bool among(ConstArray<uint64_t> nodes, uint64_t node) {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A share-relative path in one spelling: components joined by '\', "."
// dropped and ".." taking away the component before it, as the path walk
// of a create resolves them; separators at either end go.
std::string canonical_path(ConstArray<char> path) {
  std::vector<std::string_view> parts;
  uint64_t start = 0;
  // Runs one step past the end so that the last component is closed like the others. For
  // a\.\b/../c the list grows to a and b, ".." removes b, and the result is a\c.
  for (uint64_t i = 0; i <= path.size; ++i) {
    if (i < path.size && !is_separator(path[i])) continue;
    std::string_view part(path.data + start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing before it is dropped, so the path cannot climb above the share root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined.push_back('\\');
    joined.append(part);
  }
  return joined;
}

// The path of a changed directory D relative to a tree watch's path W, both
// canonical, with one trailing backslash ("" when D is W). False when D
// does not lie below W: it is shorter, or it does not continue W at a
// separator. Compared byte for byte.
bool relative_prefix(const std::string& watched, const std::string& changed, std::string* prefix) {
  prefix->clear();
  if (changed == watched) return true;
  std::string_view rest;
  // A watch on the share root has an empty path, so everything lies below it and there is no
  // separator to skip.
  if (watched.empty()) {
    rest = changed;
  } else {
    // The size test comes first so that the index below stays inside the string. With docs
    // watched, docs\2024 yields the prefix 2024\, while docs2 is rejected because its character at
    // index 4 is not a backslash.
    if (changed.size() <= watched.size() || changed.compare(0, watched.size(), watched) != 0 ||
        changed[watched.size()] != '\\') {
      return false;
    }
    rest = std::string_view(changed).substr(watched.size() + 1);
  }
  prefix->assign(rest);
  prefix->push_back('\\');
  return true;
}

bool same_request(const SmbNotifyRequest& request, uint64_t conn, uint64_t message_id) {
  return request.ctx.conn == conn && request.ctx.message_id == message_id;
}

}  // namespace

SmbNotifyTable& SmbNotifyTable::instance() {
  static SmbNotifyTable table;
  return table;
}

// The pointer leads into watches_, so it is good only while the mutex is held and no watch is
// added or erased.
SmbNotifyWatch* SmbNotifyTable::find_locked(uint64_t conn, uint64_t file_id) {
  for (SmbNotifyWatch& watch : watches_) {
    if (watch.owner.conn_id == conn && watch.owner.file_id == file_id) return &watch;
  }
  return nullptr;
}

// Recounts from scratch instead of adjusting by one, so callers need not track which of the
// watches they touched were live.
void SmbNotifyTable::refresh_live_count_locked() {
  uint64_t live = 0;
  for (const SmbNotifyWatch& watch : watches_) live += watch.live ? 1 : 0;
  live_count_.store(live, std::memory_order_relaxed);
}

uint32_t SmbNotifyTable::watch(const SmbNotifyFile& file, const SmbNotifyOwner& owner, uint32_t filter,
                               bool watch_tree, ConstArray<char> path, uint32_t output_length,
                               const SmbIoContext& ctx, std::vector<uint8_t>* out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  SmbNotifyWatch* watch = find_locked(owner.conn_id, owner.file_id);
  bool refresh = false;
  if (watch == nullptr) {
    SmbNotifyWatch made;
    made.file = file;
    made.owner = owner;
    // Filter and path are fixed here by the first request. Later requests on the handle change
    // only watch_tree.
    made.filter = filter & FILE_NOTIFY_CHANGE_ALL;
    made.path = canonical_path(path);
    // The size is taken before the new watch is added and includes watches that are not live. With
    // 511 present a plain watch becomes live; with 512 it does not.
    made.live = watch_tree || watches_.size() < SMB_NOTIFY_MAX_LIVE_WATCHES;
    watches_.push_back(std::move(made));
    // The address is taken after the insertion, which may have moved the whole vector.
    watch = &watches_.back();
    refresh = true;
  }
  watch->watch_tree = watch_tree;
  // A tree request revives a watch that was created beyond the limit. Nothing turns live off
  // again, so the watch stays live even if a later request is plain.
  if (watch_tree && !watch->live) {
    watch->live = true;
    refresh = true;
  }
  if (refresh) refresh_live_count_locked();

  // Buffered changes are handed out directly only when no earlier request is queued, or this one
  // would overtake it. A request that is resolved but still waits for its interim counts as
  // queued.
  if (watch->live && watch->requests.empty()) {
    // This answer is itself the report of the loss, so both marks are cleared along with the
    // buffer.
    if (watch->overflowed || watch->rescan) {
      watch->changes.clear();
      watch->overflowed = false;
      watch->rescan = false;
      return STATUS_NOTIFY_ENUM_DIR;
    }
    if (!watch->changes.empty()) {
      // A chain that cannot be answered whole is reported as lost; that
      // answer is the report, so nothing stays marked as overflowed.
      bool fits = output_length != 0 &&
                  fscc_encode_notify_changes({watch->changes.size(), watch->changes.data()}, output_length, out);
      watch->changes.clear();
      if (fits) return STATUS_SUCCESS;
      out->clear();
      return STATUS_NOTIFY_ENUM_DIR;
    }
  }

  // Resolved requests that wait for their interim count towards this limit too.
  if (watch->requests.size() >= SMB_NOTIFY_MAX_PARKED) return STATUS_INSUFFICIENT_RESOURCES;
  SmbNotifyRequest request;
  request.ctx = ctx;
  request.output_length = output_length;
  // The request starts with interim_pending set, so no answer leaves for it until interim_sent is
  // called with the same connection and message id.
  watch->requests.push_back(std::move(request));
  return STATUS_PENDING;
}

void SmbNotifyTable::interim_sent(uint64_t conn, uint64_t message_id, std::vector<SmbNotifyDelivery>* deliveries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (SmbNotifyWatch& watch : watches_) {
    for (uint64_t i = 0; i < watch.requests.size(); ++i) {
      SmbNotifyRequest& request = watch.requests[i];
      if (!same_request(request, conn, message_id)) continue;
      // If no answer is ready yet, clearing this flag is all that happens, and the next answer for
      // the request will be delivered at once.
      request.interim_pending = false;
      if (request.resolved) {
        deliveries->push_back(SmbNotifyDelivery{request.ctx, request.status, std::move(request.data)});
        watch.requests.erase(watch.requests.begin() + static_cast<long>(i));
        // Changes may have been buffered while this request was held, and a second request may
        // have parked behind it since. That second request can take those changes now, without
        // waiting for another report.
        resolve_head_locked(&watch, deliveries);
      }
      return;
    }
  }
  // The watch may have ended in the meantime, in which case its unsent answer was moved here.
  for (uint64_t i = 0; i < orphans_.size(); ++i) {
    if (!same_request(orphans_[i], conn, message_id)) continue;
    deliveries->push_back(SmbNotifyDelivery{orphans_[i].ctx, orphans_[i].status, std::move(orphans_[i].data)});
    orphans_.erase(orphans_.begin() + static_cast<long>(i));
    return;
  }
}

// An answer already held for the request is discarded with it, whether it sits in a watch or among
// the orphans.
bool SmbNotifyTable::abandon(uint64_t conn, uint64_t message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (SmbNotifyWatch& watch : watches_) {
    for (uint64_t i = 0; i < watch.requests.size(); ++i) {
      if (!same_request(watch.requests[i], conn, message_id)) continue;
      watch.requests.erase(watch.requests.begin() + static_cast<long>(i));
      return true;
    }
  }
  for (uint64_t i = 0; i < orphans_.size(); ++i) {
    if (!same_request(orphans_[i], conn, message_id)) continue;
    orphans_.erase(orphans_.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

bool SmbNotifyTable::cancel(uint64_t conn, uint64_t message_id, uint64_t async_id,
                            std::vector<SmbNotifyDelivery>* deliveries) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The search then goes by the async id found. With requests 7 and 9 parked on the connection, 9
  // is cancelled.
  if (message_id == 0 && async_id == 0) async_id = newest_async_id_locked(conn);
  for (SmbNotifyWatch& watch : watches_) {
    for (uint64_t i = 0; i < watch.requests.size(); ++i) {
      SmbNotifyRequest& request = watch.requests[i];
      if (request.ctx.conn != conn || !smb_cancel_matches(request.ctx, message_id, async_id)) continue;
      // An answer already decided goes out as it is, once its interim has.
      if (request.resolved) return true;
      // False means the cancellation is already in the delivery list, so the request must leave
      // the queue here. True means it stays queued with its answer until the interim is out.
      if (!finish_locked(&request, STATUS_CANCELLED, deliveries)) {
        watch.requests.erase(watch.requests.begin() + static_cast<long>(i));
        resolve_head_locked(&watch, deliveries);
      }
      return true;
    }
  }
  // An orphan's answer is already decided, so the cancel counts as matched but changes nothing.
  for (const SmbNotifyRequest& orphan : orphans_) {
    if (orphan.ctx.conn == conn && smb_cancel_matches(orphan.ctx, message_id, async_id)) return true;
  }
  return false;
}

// Takes the largest async id as the newest, which relies on ids being handed out in rising order.
// Resolved requests and orphans take part, so the one found may already have its answer.
uint64_t SmbNotifyTable::newest_async_id_locked(uint64_t conn) {
  uint64_t newest = 0;
  for (const SmbNotifyWatch& watch : watches_) {
    for (const SmbNotifyRequest& request : watch.requests) {
      if (request.ctx.conn == conn) newest = std::max(newest, request.ctx.async_id);
    }
  }
  for (const SmbNotifyRequest& orphan : orphans_) {
    if (orphan.ctx.conn == conn) newest = std::max(newest, orphan.ctx.async_id);
  }
  return newest;
}

void SmbNotifyTable::changed(const SmbNotifyChangeDir& dir, uint32_t action, ConstArray<char> name, uint32_t filter,
                             std::vector<SmbNotifyDelivery>* deliveries) {
  // The count only decides whether the table is worth locking; the watches themselves are read
  // under the mutex.
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  FsccNotifyChange record;
  record.action = action;
  record.name.assign(name.data, name.size);
  std::lock_guard<std::mutex> lock(mutex_);
  report_locked(dir, &record, 1, filter, deliveries);
}

void SmbNotifyTable::renamed(const SmbNotifyChangeDir& dir, ConstArray<char> old_name, ConstArray<char> new_name,
                             uint32_t filter, std::vector<SmbNotifyDelivery>* deliveries) {
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  // Both names travel as one batch, which keeps them together when they are buffered, dropped or
  // encoded.
  FsccNotifyChange records[2];
  records[0].action = FILE_ACTION_RENAMED_OLD_NAME;
  records[0].name.assign(old_name.data, old_name.size);
  records[1].action = FILE_ACTION_RENAMED_NEW_NAME;
  records[1].name.assign(new_name.data, new_name.size);
  std::lock_guard<std::mutex> lock(mutex_);
  report_locked(dir, records, 2, filter, deliveries);
}

void SmbNotifyTable::report_locked(const SmbNotifyChangeDir& dir, const FsccNotifyChange* records, uint64_t count,
                                   uint32_t filter, std::vector<SmbNotifyDelivery>* deliveries) {
  std::string prefix;
  // Brought into the same spelling as the watches' paths, since the two are compared byte for
  // byte.
  const std::string changed_path = canonical_path(dir.path);
  for (SmbNotifyWatch& watch : watches_) {
    if (!watch.live || watch.file.vfs != dir.vfs) continue;
    // A watch on the directory itself gets bare names. Skipping the rest keeps a tree watch on the
    // same directory from receiving the change twice.
    if (watch.file.node == dir.node) {
      if ((filter & watch.filter) != 0) append_locked(&watch, records, count, deliveries);
      continue;
    }
    if (!watch.watch_tree) continue;
    // An empty ancestor list rules nobody out. The paths then decide: a watch whose path leads to
    // the directory gets relative names, and another tree watch gets a rescan.
    if (!dir.ancestors.empty() && !among(dir.ancestors, watch.file.node)) continue;
    // Tested before the paths are compared, so a watch that did not ask for this kind of change is
    // not sent to rescan for it.
    if ((filter & watch.filter) == 0) continue;
    if (!relative_prefix(watch.path, changed_path, &prefix)) {
      // The change is below the watched directory but cannot be named
      // relative to it: the client must read the tree again.
      rescan_locked(&watch, deliveries);
      continue;
    }
    // Room for a rename pair, the largest batch passed in; count must not exceed two.
    FsccNotifyChange below[2];
    for (uint64_t i = 0; i < count; ++i) {
      below[i].action = records[i].action;
      // For a watch on docs, a change of a.txt in docs\2024 is named 2024\a.txt.
      below[i].name = prefix + records[i].name;
      below[i].name_is_path = true;
    }
    append_locked(&watch, below, count, deliveries);
  }
}

void SmbNotifyTable::append_locked(SmbNotifyWatch* watch, const FsccNotifyChange* records, uint64_t count,
                                   std::vector<SmbNotifyDelivery>* deliveries) {
  // Once detail is lost, further records are pointless until the loss has been reported, so they
  // are not stored.
  if (!watch->overflowed) {
    // With 999 changes buffered a single one still fits, as 1000 is not over the limit. A rename
    // would make 1001, so the whole buffer is dropped and never just half of the pair.
    if (watch->changes.size() + count > SMB_NOTIFY_MAX_BUFFERED) {
      watch->changes.clear();
      watch->overflowed = true;
    } else {
      watch->changes.insert(watch->changes.end(), records, records + count);
    }
  }
  resolve_head_locked(watch, deliveries);
}

void SmbNotifyTable::rescan_locked(SmbNotifyWatch* watch, std::vector<SmbNotifyDelivery>* deliveries) {
  // Reading the directory again covers whatever was buffered, so the detail can go.
  watch->changes.clear();
  watch->rescan = true;
  resolve_head_locked(watch, deliveries);
}

// Gives everything the watch has collected to one request, the oldest without an answer. Does
// nothing when no such request exists or there is nothing to report, so it may be called after any
// change to the queue or the buffer.
void SmbNotifyTable::resolve_head_locked(SmbNotifyWatch* watch, std::vector<SmbNotifyDelivery>* deliveries) {
  auto head = std::find_if(watch->requests.begin(), watch->requests.end(),
                           [](const SmbNotifyRequest& request) { return !request.resolved; });
  if (head == watch->requests.end()) return;
  if (watch->changes.empty() && !watch->overflowed && !watch->rescan) return;

  uint32_t status = STATUS_NOTIFY_ENUM_DIR;
  std::vector<uint8_t> data;
  // Success needs complete detail, a client buffer that is not zero bytes long, and a chain that
  // fits it. Otherwise the status stays STATUS_NOTIFY_ENUM_DIR and the data is emptied.
  if (!watch->overflowed && !watch->rescan && head->output_length != 0 &&
      fscc_encode_notify_changes({watch->changes.size(), watch->changes.data()}, head->output_length, &data)) {
    status = STATUS_SUCCESS;
  } else {
    data.clear();
  }
  // The answer accounts for all that was collected, whether as a chain or as a loss, so the watch
  // starts afresh and no later request hears of it again.
  watch->changes.clear();
  watch->rescan = false;
  watch->overflowed = false;

  // The request keeps its place in the queue. Being resolved, it is passed over by the search
  // above, so later changes go to the request behind it.
  if (head->interim_pending) {
    head->resolved = true;
    head->status = status;
    head->data = std::move(data);
    return;
  }
  deliveries->push_back(SmbNotifyDelivery{head->ctx, status, std::move(data)});
  watch->requests.erase(head);
}

bool SmbNotifyTable::finish_locked(SmbNotifyRequest* request, uint32_t status,
                                   std::vector<SmbNotifyDelivery>* deliveries) {
  if (request->interim_pending) {
    request->resolved = true;
    request->status = status;
    request->data.clear();
    return true;
  }
  // The answer is out of the table's hands, and the caller must drop the request: cancel erases
  // it, and end_watch_locked erases the whole watch.
  deliveries->push_back(SmbNotifyDelivery{request->ctx, status, {}});
  return false;
}

void SmbNotifyTable::end_watch_locked(uint64_t index, uint32_t status, std::vector<SmbNotifyDelivery>* deliveries) {
  SmbNotifyWatch& watch = watches_[index];
  for (SmbNotifyRequest& request : watch.requests) {
    // A request whose interim is not out yet keeps its answer (the one it
    // has, or this one) until interim_sent.
    if (request.resolved || finish_locked(&request, status, deliveries)) orphans_.push_back(std::move(request));
  }
  // Takes the buffered changes and the answered requests with it. Later watches move down one
  // place, and references into the vector must not be used afterwards.
  watches_.erase(watches_.begin() + static_cast<long>(index));
}

void SmbNotifyTable::resync(const SmbNotifyChangeDir& dir, std::vector<SmbNotifyDelivery>* deliveries) {
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (SmbNotifyWatch& watch : watches_) {
    if (!watch.live || watch.file.vfs != dir.vfs) continue;
    // Without known ancestors, every tree watch on the same file system counts as being above the
    // directory. Completion filters are not consulted, because the kind of change is not known
    // here.
    bool above = watch.watch_tree && (dir.ancestors.empty() || among(dir.ancestors, watch.file.node));
    if (watch.file.node == dir.node || above) rescan_locked(&watch, deliveries);
  }
}

void SmbNotifyTable::deleted(const SmbNotifyFile& file, std::vector<SmbNotifyDelivery>* deliveries) {
  if (live_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  bool ended = false;
  // Walks from the back because ending a watch erases its element; the ones still to be visited
  // keep their index.
  for (uint64_t i = watches_.size(); i-- > 0;) {
    if (watches_[i].file.vfs != file.vfs || watches_[i].file.node != file.node) continue;
    end_watch_locked(i, STATUS_DELETE_PENDING, deliveries);
    ended = true;
  }
  if (ended) refresh_live_count_locked();
}

// Does not look at the live count first, since a watch that is not live can hold parked requests
// that need their answer as well.
void SmbNotifyTable::release(Match match, uint64_t conn, uint64_t key, std::vector<SmbNotifyDelivery>* deliveries) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ended = false;
  for (uint64_t i = watches_.size(); i-- > 0;) {
    const SmbNotifyOwner& owner = watches_[i].owner;
    if (owner.conn_id != conn) continue;
    // The connection has been compared already, so the ids only have to be told apart within it.
    // For CONNECTION the key is ignored.
    bool matches = match == Match::CONNECTION || (match == Match::OPEN && owner.file_id == key) ||
                   (match == Match::TREE && owner.tree_id == key) ||
                   (match == Match::SESSION && owner.session_id == key);
    if (!matches) continue;
    end_watch_locked(i, STATUS_NOTIFY_CLEANUP, deliveries);
    ended = true;
  }
  if (ended) refresh_live_count_locked();
}

void SmbNotifyTable::release_open(uint64_t conn, uint64_t file_id, std::vector<SmbNotifyDelivery>* deliveries) {
  release(Match::OPEN, conn, file_id, deliveries);
}

void SmbNotifyTable::release_tree(uint64_t conn, uint32_t tree_id, std::vector<SmbNotifyDelivery>* deliveries) {
  release(Match::TREE, conn, tree_id, deliveries);
}

void SmbNotifyTable::release_session(uint64_t conn, uint64_t session_id, std::vector<SmbNotifyDelivery>* deliveries) {
  release(Match::SESSION, conn, session_id, deliveries);
}

void SmbNotifyTable::remove_connection(uint64_t conn, std::vector<SmbNotifyDelivery>* deliveries) {
  // This call locks the mutex itself, and a std::mutex cannot be locked twice by one thread, so it
  // must return before the lock below. It may also add orphans, which is why they are purged
  // afterwards.
  release(Match::CONNECTION, conn, 0, deliveries);
  // Answers held for the connection's interims can no longer go out.
  std::lock_guard<std::mutex> lock(mutex_);
  orphans_.erase(std::remove_if(orphans_.begin(), orphans_.end(),
                                [conn](const SmbNotifyRequest& request) { return request.ctx.conn == conn; }),
                 orphans_.end());
}

uint64_t SmbNotifyTable::tree_watches_for(uint64_t conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t count = 0;
  for (const SmbNotifyWatch& watch : watches_) {
    if (watch.live && watch.watch_tree && watch.owner.conn_id == conn) ++count;
  }
  return count;
}

uint64_t SmbNotifyTable::watch_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return watches_.size();
}

uint64_t SmbNotifyTable::parked_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Orphans count too, as their requests are still unanswered.
  uint64_t count = orphans_.size();
  for (const SmbNotifyWatch& watch : watches_) count += watch.requests.size();
  return count;
}

void smb_deliver_notify_results(const std::vector<SmbNotifyDelivery>& deliveries, SmbAsyncRouter* router) {
  for (const SmbNotifyDelivery& delivery : deliveries) {
    if (delivery.status == STATUS_SUCCESS || delivery.status == STATUS_NOTIFY_ENUM_DIR) {
      router->deliver_change_notify(delivery.ctx, delivery.status, delivery.data.data(), delivery.data.size());
    } else {
      // Cancelled requests and those whose watch has ended arrive here.
      router->deliver_error(delivery.ctx, delivery.status);
    }
  }
}

void smb_notify_remote_change(SmbVfs* vfs, uint64_t node) {
  std::vector<SmbNotifyDelivery> deliveries;
  // Neither ancestors nor path are known at this point, and leaving them empty is what makes
  // resync reach all live tree watches of the file system.
  SmbNotifyTable::instance().resync(SmbNotifyChangeDir{vfs, node, {}, {}}, &deliveries);
  smb_deliver_notify_results(deliveries);
}

void smb_notify_remote_deleted(SmbVfs* vfs, uint64_t node) {
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().deleted(SmbNotifyFile{vfs, node}, &deliveries);
  // No connection is at hand here, so the default router sends the answers.
  smb_deliver_notify_results(deliveries);
}
