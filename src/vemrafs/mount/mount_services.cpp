/*
 * Defines both service pointers, null before any dynamic initializer runs.
 */
#include "vemrafs/mount/mount_services.h"

namespace global {
MountsManager* mounts_manager = nullptr;
WriteCoherency* write_coherency = nullptr;
}  // namespace global
