// libFuzzer target: the list file reader, Hex_To_Number and the listed-name checks.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_List_File, data, size);
}
