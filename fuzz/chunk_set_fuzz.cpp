// libFuzzer target: the chunk file reader and its writer.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Chunk_Set, data, size);
}
