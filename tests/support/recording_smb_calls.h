// A recording table of the SMB server's functions (smb_calls.h), standing
// in for the SMB server: it plays an SMB client that holds write-caching
// leases or byte-range locks on the inodes a test chooses, counts the lease
// breaks asked for, and records every call the FUSE shim forwards to it.
// install_recording_smb_calls() resets the one shared instance and installs
// its table; remove_recording_smb_calls() uninstalls it.
//
// Thread safety: main event loop (the test's thread) only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vemrafs/mount/smb_calls.h"

class RecordingSmbCalls {
 public:
  RecordingSmbCalls();
  RecordingSmbCalls(const RecordingSmbCalls&) = delete;
  RecordingSmbCalls& operator=(const RecordingSmbCalls&) = delete;

  // The client's write-caching lease, or its byte-range lock, on ino.
  void set_write_cache(uint64_t ino, bool held);
  void set_byte_range_lock(uint64_t ino, bool held);
  // Lease breaks asked for on ino since the last reset.
  int breaks(uint64_t ino) const;
  // Called on every break, after it was counted; a client that writes back
  // at once lets its lease go here. Empty: none.
  void set_break_handler(std::function<void(uint64_t ino)> handler) { break_handler_ = std::move(handler); }
  // What smb_server_start answers.
  void set_server_starts(bool starts) { server_starts_ = starts; }

  // The names of the calls made (without the "smb_" prefix), oldest first.
  const std::vector<std::string>& calls() const { return calls_; }
  // The requests and error numbers of the fuse_reply_err calls.
  const std::vector<std::pair<fuse_req_t, int>>& replied_errors() const { return replied_errors_; }

  // Forgets every lease, lock, count, call and handler.
  void reset();

  const SmbCalls* table() const { return &table_; }

 private:
  friend struct RecordingSmbCallsAccess;

  SmbCalls table_{};
  std::set<uint64_t> write_cached_;
  std::set<uint64_t> byte_range_locked_;
  std::map<uint64_t, int> breaks_;
  std::function<void(uint64_t)> break_handler_;
  bool server_starts_ = true;
  std::vector<std::string> calls_;
  std::vector<std::pair<fuse_req_t, int>> replied_errors_;
};

RecordingSmbCalls& recording_smb_calls();
void install_recording_smb_calls();
void remove_recording_smb_calls();
