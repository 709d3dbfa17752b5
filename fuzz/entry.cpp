// The libFuzzer entry of one target; TROVANEL_FUZZ_ONE names its checks.
#include <cstddef>
#include <cstdint>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovanel::fuzz::TROVANEL_FUZZ_ONE(data, size);
  return 0;
}
