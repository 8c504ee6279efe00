/*
 * Publishes the table through one atomic pointer; the release store pairs with the acquire load,
 * so readers see it filled.
 */
#include "vemrafs/mount/smb_calls.h"

#include <atomic>

namespace {
std::atomic<const SmbCalls*> installed_calls{nullptr};
}  // namespace

void smb_calls_install(const SmbCalls* calls) { installed_calls.store(calls, std::memory_order_release); }

const SmbCalls* smb_calls() { return installed_calls.load(std::memory_order_acquire); }
