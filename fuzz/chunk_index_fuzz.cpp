// libFuzzer target: the chunk index reader and a plan on it.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Chunk_Index, data, size);
}
