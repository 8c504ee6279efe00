/*
 * Reads the interrupted instruction's address from a saved signal context and recognises the
 * signal return code by its bytes.
 */
#include "common/os/signal_context.h"

#include <ucontext.h>

#include <cstring>

uintptr_t signal_context_instruction_address(const void* context) {
  if (!context) return 0;
  const auto* user_context = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(user_context->uc_mcontext.gregs[REG_RIP]);
#else
#error "signal_context_instruction_address: unknown machine"
#endif
}

bool is_signal_return_trampoline(uintptr_t address) {
#if defined(__x86_64__)
  // mov $SYS_rt_sigreturn, %rax; syscall
  static const unsigned char kReturnFromSignal[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
  // Nine bytes are read from address, so all of them must be readable memory.
  return std::memcmp(reinterpret_cast<const void*>(address), kReturnFromSignal, sizeof(kReturnFromSignal)) == 0;
#endif
}
