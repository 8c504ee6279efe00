/*
 * Fills a table of SMB functions with lambdas that all work on one static instance, which holds
 * the leases, locks and counts a test sets or reads. Generic entries log their name and return a
 * default value; specific ones then add behaviour.
 */
#include "support/recording_smb_calls.h"

// The forwarded calls are recorded by name only; their parameters go unused.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// T() is zero or null for plain types, and returning void() is valid, so one template serves every
// result type.
template <typename T>
T default_result() {
  return T();
}

}  // namespace

// The lambdas capture nothing and find the instance through self(). fill itself must not call
// self(), because it runs while that static instance is still being constructed.
struct RecordingSmbCallsAccess {
  static RecordingSmbCalls& self() { return recording_smb_calls(); }
  static void record(const char* name) { self().calls_.push_back(name); }

  static void fill(SmbCalls* table) {
#define VEMRAFS_RECORDING_CALL(result, name, version, parameters, arguments) \
  table->smb_##name = [] parameters -> result {                              \
    record(#name);                                                           \
    return default_result<result>();                                         \
  };
    // Runs first, so that an assignment below replaces a generic entry of the same name.
    VEMRAFS_FUSE_CALLS(VEMRAFS_RECORDING_CALL)
#undef VEMRAFS_RECORDING_CALL
    table->smb_fuse_reply_err = [](fuse_req_t req, int err) {
      record("fuse_reply_err");
      self().replied_errors_.emplace_back(req, err);
      return 0;
    };
    table->smb_fuse_direntry_set_derived = [](char*, size_t, const uint8_t*, uint64_t, uint32_t, bool) {
      record("fuse_direntry_set_derived");
    };
    table->smb_fuse_session_loop_mt = [](struct fuse_session*) {
      record("fuse_session_loop_mt");
      return 0;
    };
    table->smb_fuse_stop = [](struct fuse_chan*) { record("fuse_stop"); };
    table->smb_server_start = [] {
      record("server_start");
      return self().server_starts_;
    };
    table->smb_server_stop = [] { record("server_stop"); };
    table->smb_timers_start = [] { record("timers_start"); };
    table->smb_timers_stop = [] { record("timers_stop"); };
    // This query and the two entries after it log no name, so they don't show up in calls().
    table->smb_node_has_write_cache = [](uint64_t ino) { return self().write_cached_.count(ino) != 0; };
    table->smb_node_has_byte_range_lock = [](uint64_t ino) { return self().byte_range_locked_.count(ino) != 0; };
    table->smb_break_node_for_remote_change = [](uint64_t ino) {
      // Counted before the handler runs, so a handler reading breaks(ino) on the first break sees
      // 1.
      ++self().breaks_[ino];
      if (self().break_handler_) self().break_handler_(ino);
    };
  }
};

RecordingSmbCalls::RecordingSmbCalls() { RecordingSmbCallsAccess::fill(&table_); }

void RecordingSmbCalls::set_write_cache(uint64_t ino, bool held) {
  if (held) {
    write_cached_.insert(ino);
  } else {
    write_cached_.erase(ino);
  }
}

void RecordingSmbCalls::set_byte_range_lock(uint64_t ino, bool held) {
  if (held) {
    byte_range_locked_.insert(ino);
  } else {
    byte_range_locked_.erase(ino);
  }
}

int RecordingSmbCalls::breaks(uint64_t ino) const {
  auto it = breaks_.find(ino);
  return it == breaks_.end() ? 0 : it->second;
}

// The table is left as it is, so a pointer from table() stays usable across resets.
void RecordingSmbCalls::reset() {
  write_cached_.clear();
  byte_range_locked_.clear();
  breaks_.clear();
  break_handler_ = nullptr;
  server_starts_ = true;
  calls_.clear();
  replied_errors_.clear();
}

RecordingSmbCalls& recording_smb_calls() {
  static RecordingSmbCalls recording;
  return recording;
}

void install_recording_smb_calls() {
  recording_smb_calls().reset();
  smb_calls_install(recording_smb_calls().table());
}

void remove_recording_smb_calls() {
  // Uninstalled before the reset, so the recording is cleared only once its table is out of use.
  smb_calls_install(nullptr);
  recording_smb_calls().reset();
}
