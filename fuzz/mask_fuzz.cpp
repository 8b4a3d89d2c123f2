// libFuzzer target: wildcard masks on a name and a mask.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Mask, data, size);
}
