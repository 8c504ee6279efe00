#include "common/os/signal_context.h"

#include <ucontext.h>

uintptr_t signal_context_instruction_address(const void* context) {
  if (!context) return 0;
  const auto* user_context = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(user_context->uc_mcontext.gregs[REG_RIP]);
#else
#error "signal_context_instruction_address: unknown machine"
#endif
}
