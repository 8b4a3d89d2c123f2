// The body of every libFuzzer target: a broken promise becomes a crash, so that libFuzzer keeps
// the input and stops.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_entries.h"

inline int Run_Fuzz_Entry(Fuzz_Entry entry, const uint8_t* data, size_t size) {
  std::string finding = entry(data, size);
  if (!finding.empty()) {
    std::fprintf(stderr, "==norvane== finding: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
