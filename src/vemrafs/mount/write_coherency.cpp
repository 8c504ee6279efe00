/*
 * Forwards both questions to the installed SMB table; without one, no write counts as outstanding
 * and a flush request does nothing.
 */
#include "vemrafs/mount/write_coherency.h"

#include "vemrafs/mount/smb_calls.h"

bool WriteCoherency::has_outstanding_writes(uint64_t ino) {
  const SmbCalls* calls = smb_calls();
  if (calls == nullptr) return false;
  return calls->smb_node_has_write_cache(ino) || calls->smb_node_has_byte_range_lock(ino);
}

void WriteCoherency::request_write_flush(uint64_t ino) {
  const SmbCalls* calls = smb_calls();
  if (calls != nullptr) calls->smb_break_node_for_remote_change(ino);
}
