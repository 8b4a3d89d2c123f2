// libFuzzer target: the check and inflation of a fetched chunk.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Chunk_Frame, data, size);
}
