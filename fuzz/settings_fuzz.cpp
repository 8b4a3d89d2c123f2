// libFuzzer target: the settings file: key reader, settings, servers and rules.
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return Run_Fuzz_Entry(Fuzz_Settings, data, size);
}
