// Bytes for the chunk tests: pseudo-random (xorshift64), so that content-defined boundaries
// fall as they would in real data, and the same on every run.
#pragma once

#include <cstdint>
#include <string>

inline std::string Xorshift_Bytes(size_t size, uint64_t seed) {
  std::string out;
  out.reserve(size + 8);
  uint64_t state = seed;
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(state >> (8 * i) & 0xFF);
  }
  out.resize(size);
  return out;
}
