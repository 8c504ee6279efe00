// Who this machine is: a stable 32-byte fingerprint (the machine key is
// derived from it, see abstract/crypto/machine_key.h) and the computer's
// name.
//
// The fingerprint is SHA-256 over, in order and without separators: the
// processor type and subtype as 4 little-endian bytes each, then the names
// of the first two Ethernet interfaces in byte order. It changes when the
// processor type or those two names change, not when hardware addresses do.
// Only physical interfaces count, so containers and virtual interfaces that
// come and go do not change the key (and with it every stored token).
//
// Thread safety: reentrant; no shared state.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/hash.h"

// The processor values hashed on every machine: the numbers macOS reports
// for x86_64 (CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL), kept so that the
// fingerprint bytes mean the same on every platform.
constexpr uint32_t MACHINE_CPU_TYPE = 0x01000007;
constexpr uint32_t MACHINE_CPU_SUBTYPE = 3;

// The fingerprint of this machine. Never fails: without interfaces only the
// processor values are hashed.
Hash get_machine_fingerprint();

// The fingerprint of the given values; ethernet_names in any order (they
// are sorted here, shorter first on a common prefix, and only the first two
// are hashed).
Hash compute_machine_fingerprint(uint32_t cpu_type, uint32_t cpu_subtype,
                                 ConstArray<ConstArray<char>> ethernet_names);

// Names of the physical Ethernet interfaces (link-layer entries of hardware
// type Ethernet that sit on a device), each a terminated copy in the
// allocator, in the system's order. False when the interface list cannot be
// read.
bool list_ethernet_interfaces(Allocator* allocator, ConstArray<ConstArray<char>>* names);

// The computer's name, terminated, in the allocator; empty when unknown.
ConstArray<char> get_machine_name(Allocator* allocator);
