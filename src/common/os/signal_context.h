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

// The name under which stacks show the C library's return path from a
// signal handler, whose symbol the dynamic linker does not give.
inline constexpr char SIGNAL_RETURN_TRAMPOLINE_NAME[] = "__restore_rt";

// True when address is the start of that return path (the code that asks
// the kernel to return from a signal handler). REQUIRES: address lies in
// the code of a loaded image.
bool is_signal_return_trampoline(uintptr_t address);
