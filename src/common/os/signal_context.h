// What a signal handler can read from the machine state the kernel saved
// for the interrupted thread (the third argument of a handler installed with
// SA_SIGINFO). The register layout is the host's own; this is the one place
// that knows it.
//
// Thread safety: reads only the given context; async-signal-safe.
#pragma once

#include <cstdint>

// The address of the instruction that was executing when the signal arrived
// (for a fault, the faulting instruction), or 0 for a null context.
uintptr_t signal_context_instruction_address(const void* context);
