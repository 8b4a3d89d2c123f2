/*
 * Derives, checks and prints the numbers that govern cutting.
 */
#include "chunk/chunk_params.h"

#include <bit>

Chunk_Params Chunk_Params_For(uint32_t avg_size) {
  // An average of 8192 gives 2048, 8192, 32768 and level 2; 256 gives a minimum of 64, the lowest
  // that Valid_Chunk_Params accepts.
  return Chunk_Params{avg_size / 4, avg_size, avg_size * 4, 2};
}

bool Valid_Chunk_Params(const Chunk_Params& params) {
  return params.min_size >= 64 && params.min_size <= params.avg_size &&
         params.avg_size <= params.max_size && params.max_size <= CHUNK_SIZE_LIMIT &&
         params.avg_size >= 256 && std::has_single_bit(params.avg_size) && params.level <= 3;
}

std::string Chunk_Params_Text(const Chunk_Params& params) {
  return "fastcdc-gear1 " + std::to_string(params.min_size) + " " +
         std::to_string(params.avg_size) + " " + std::to_string(params.max_size) + " " +
         std::to_string(params.level);
}
