// libFuzzer target: the signature file, public key and key id readers.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Signature, data, size);
}
