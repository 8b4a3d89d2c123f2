#include "chunk/chunk_codec.h"

#include <zstd.h>

#include <bit>
#include <new>

namespace {

constexpr unsigned char FRAME_MAGIC[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t FRAME_DESCRIPTOR = 4;

// A zstd frame's magic and a frame header descriptor without its reserved bit (RFC 8878).
bool Is_Zstd_Frame(std::string_view stored) {
  if (stored.size() < FRAME_DESCRIPTOR + 2) return false;
  for (size_t i = 0; i < FRAME_DESCRIPTOR; ++i) {
    if (static_cast<unsigned char>(stored[i]) != FRAME_MAGIC[i]) return false;
  }
  return (static_cast<unsigned char>(stored[FRAME_DESCRIPTOR]) & 0x08) == 0;
}

// The window the frame `stored` (Is_Zstd_Frame) asks for, from its header (RFC 8878,
// 3.1.1.1): its content size when it is a single segment, else its window descriptor. The
// library's own reader of it is not in its stable interface.
uint64_t Frame_Window(std::string_view stored, uint64_t content_size) {
  const auto descriptor = static_cast<unsigned char>(stored[FRAME_DESCRIPTOR]);
  if ((descriptor & 0x20) != 0) return content_size;
  const auto window = static_cast<unsigned char>(stored[FRAME_DESCRIPTOR + 1]);
  const uint64_t base = uint64_t{1} << (10 + (window >> 3));
  return base + base / 8 * (window & 0x07);
}

}  // namespace

Chunk_Deflater::Chunk_Deflater(int level) : context_(ZSTD_createCCtx()), level_(level) {
  if (context_ == nullptr) throw std::bad_alloc();
}

Chunk_Deflater::~Chunk_Deflater() { ZSTD_freeCCtx(context_); }

bool Chunk_Deflater::Deflate(std::string_view data, std::string& frame) {
  frame.resize(ZSTD_compressBound(data.size()));
  ZSTD_CCtx_reset(context_, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level_);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(context_, ZSTD_c_dictIDFlag, 0);
  const size_t size =
      ZSTD_compress2(context_, frame.data(), frame.size(), data.data(), data.size());
  if (ZSTD_isError(size) || size >= data.size()) {
    frame.clear();
    return false;
  }
  frame.resize(size);
  return true;
}

Chunk_Inflater::Chunk_Inflater() : context_(ZSTD_createDCtx()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

Chunk_Inflater::~Chunk_Inflater() { ZSTD_freeDCtx(context_); }

int Chunk_Inflater::Inflate(const Index_Chunk& chunk, const Chunk_Params& params,
                            std::string_view stored, std::string& out, std::string& error) {
  if (chunk.size > params.max_size) {
    error = "chunk larger than the index's maximum";
    return -1;
  }
  if (stored.size() != chunk.Stored_Size()) {
    error = "chunk of " + std::to_string(stored.size()) + " bytes, the index says " +
            std::to_string(chunk.Stored_Size());
    return -1;
  }
  if (!chunk.Compressed()) {
    out.assign(stored);
  } else {
    // Everything the frame header claims is judged before a byte is inflated: the size, the
    // window (what a frame may make a decoder hold) and that one frame is all there is.
    const unsigned long long claimed = ZSTD_getFrameContentSize(stored.data(), stored.size());
    if (claimed == ZSTD_CONTENTSIZE_ERROR || !Is_Zstd_Frame(stored)) {
      error = "chunk is no zstd frame";
      return -1;
    }
    if (claimed == ZSTD_CONTENTSIZE_UNKNOWN) {
      error = "chunk's frame does not say its size";
      return -1;
    }
    if (claimed != chunk.size) {
      error = "chunk's frame claims another size than the index's";
      return -1;
    }
    const uint64_t window_limit = std::bit_ceil(uint64_t{chunk.size < 1024 ? 1024 : chunk.size});
    if (Frame_Window(stored, chunk.size) > window_limit ||
        ZSTD_getDictID_fromFrame(stored.data(), stored.size()) != 0) {
      error = "chunk's frame asks for more than its chunk needs";
      return -1;
    }
    if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) {
      error = "chunk's frame is not all of its bytes";
      return -1;
    }
    out.resize(chunk.size);
    ZSTD_DCtx_reset(context_, ZSTD_reset_session_and_parameters);
    // The decoder writes straight into `out`; the limit holds should it ever need a window.
    ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, std::countr_zero(window_limit));
    const size_t made =
        ZSTD_decompressDCtx(context_, out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(made) || made != chunk.size) {
      error = ZSTD_isError(made) ? std::string("chunk's frame is damaged: ") +
                                       ZSTD_getErrorName(made)
                                 : "chunk's frame gave another size";
      return -1;
    }
  }
  if (Sha256_Of(out) != chunk.sha256) {
    error = "chunk hash mismatch";
    return -1;
  }
  return 0;
}
