// libFuzzer target: frames on three logged-in connections of one share, one of whose clients stops reading
// (smb_fuzz_inputs.h). Built only with clang and -DVEMRAFS_FUZZ=ON (scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/smb_fuzz_inputs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  smb_fuzz_connections(data, size);
  return 0;
}
