// libFuzzer target: Message::is_valid over arbitrary bytes under every
// protocol. Built only with clang and -DVEMRAFS_FUZZ=ON (scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "abstract/types/message.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so any read past it is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const auto* message = reinterpret_cast<const Message*>(copy.get());
  for (Message::Protocol protocol : {Message::PROTOCOL_NONE, Message::PROTOCOL_HOST_IPC,
                                     Message::PROTOCOL_DRIVE_V1_5, Message::PROTOCOL_DRIVE_V1_2_37}) {
    Message::is_valid(message, protocol, {size, copy.get()});
  }
  return 0;
}
