/*
 * Tests that chunks survive compression and inflation unchanged, and that stored bytes which
 * disagree with their index entry are refused with a specific message. The round trip goes through
 * the real deflater, while small hand-assembled zstd frames reach header forms and faults chosen
 * field by field. An index entry carries the hash and size of the plain data plus the stored size,
 * and the inflater judges the bytes against that entry and the shared chunk parameters. Success is
 * 0 with the data in the output string; refusal is -1 with the reason in the error string.
 */
#include "chunk/chunk_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "chunk_test_data.h"

namespace {

// A zstd frame built by hand after RFC 8878: its header descriptor, the header fields after
// it, and `content` in one raw block; so that every field can be what a hostile store sends.
std::string Frame(uint8_t descriptor, const std::string& fields, const std::string& content) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += static_cast<char>(descriptor);
  frame += fields;
  // The header is three bytes, low byte first: bit 0 marks the last block, bits 1 and 2 the type
  // (0 is raw), the rest the size. For 200 bytes the value is 1 + 1600 = 0x641, sent as 41 06 00.
  const uint32_t block = 1 | static_cast<uint32_t>(content.size()) << 3;  // last, raw
  for (int i = 0; i < 3; ++i) frame += static_cast<char>(block >> (8 * i) & 0xFF);
  return frame + content;
}

// Taking int lets callers write values above 127, such as 200, without a narrowing error in the
// braces.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// A `stored` of 0 marks a chunk kept raw; otherwise it is the length of its frame.
Index_Chunk Chunk_Of(const std::string& data, uint32_t stored) {
  return Index_Chunk{Sha256_Of(data), static_cast<uint32_t>(data.size()), stored, 0};
}

const Chunk_Params Params = Chunk_Params_For(1024);

}  // namespace

TEST(Chunk_Codec, StoresCompressedOnlyWhatShrinksAndInflatesItBack) {
  Chunk_Deflater deflater;
  Chunk_Inflater inflater;
  std::string text;
  // The lines repeat after 37, so the text shrinks well; it ends at 4000 bytes or slightly more,
  // still under the 4097 refused below as too large.
  for (int i = 0; text.size() < 4000; ++i) text += "record " + std::to_string(i % 37) + " of the set\n";
  std::string frame;
  ASSERT_TRUE(deflater.Deflate(text, frame));
  EXPECT_LT(frame.size(), text.size() / 3);
  std::string out;
  std::string error;
  ASSERT_EQ(inflater.Inflate(Chunk_Of(text, static_cast<uint32_t>(frame.size())), Params, frame,
                             out, error),
            0)
      << error;
  EXPECT_EQ(out, text);

  const std::string noise = Xorshift_Bytes(4000, 3);
  EXPECT_FALSE(deflater.Deflate(noise, frame));
  // `frame` still held the compressed text from above, so this also shows that a refused deflate
  // clears it.
  EXPECT_TRUE(frame.empty());
  // Raw bytes that begin like a frame are taken as they are: the index says what they are.
  const std::string lookalike = std::string("\x28\xB5\x2F\xFD", 4) + noise.substr(0, 1000);
  ASSERT_EQ(inflater.Inflate(Chunk_Of(lookalike, 0), Params, lookalike, out, error), 0) << error;
  EXPECT_EQ(out, lookalike);

  // Frames of other encoders' forms: a single segment, and a window descriptor of 1 KiB.
  const std::string small(200, 's');
  const std::string single = Frame(0x20, Bytes({200}), small);
  ASSERT_EQ(inflater.Inflate(Chunk_Of(small, static_cast<uint32_t>(single.size())), Params, single,
                             out, error),
            0)
      << error;
  EXPECT_EQ(out, small);
  const std::string content(300, 'w');
  // Descriptor 0x40 announces a window byte, then a two-byte content size that zstd stores less
  // 256: 300 becomes 44, 0.
  const std::string windowed = Frame(0x40, Bytes({0x00, 300 - 256, 0}), content);
  ASSERT_EQ(inflater.Inflate(Chunk_Of(content, static_cast<uint32_t>(windowed.size())), Params,
                             windowed, out, error),
            0)
      << error;
  EXPECT_EQ(out, content);
}

TEST(Chunk_Codec, RefusesStoredBytesThatAreNotExactlyTheIndexsChunk) {
  Chunk_Deflater deflater;
  std::string text(3000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string frame;
  ASSERT_TRUE(deflater.Deflate(text, frame));
  const auto stored = static_cast<uint32_t>(frame.size());
  const std::string small(200, 's');
  const std::string content(300, 'w');
  // Takes the stored size from the bytes themselves, so that the length check passes and the fault
  // inside the frame is what gets refused.
  const auto framed = [](const std::string& data, const std::string& bytes) {
    return Index_Chunk{Sha256_Of(data), static_cast<uint32_t>(data.size()),
                       static_cast<uint32_t>(bytes.size()), 0};
  };
  // Its header says 200 bytes, its one block (a run of one byte) makes 300.
  std::string overlong = std::string("\x28\xB5\x2F\xFD\x20", 5) + Bytes({200});
  // Type 1 in bits 1 and 2 is a run, whose size field counts the bytes produced: 1 + 2 + 2400 =
  // 0x963, sent as 63 09 00 before the single byte to repeat.
  const uint32_t run = 1 | 1 << 1 | 300 << 3;
  overlong += Bytes({static_cast<int>(run & 0xFF), static_cast<int>(run >> 8 & 0xFF),
                     static_cast<int>(run >> 16), 's'});

  // Each case should break one rule while meeting those checked before it: "frame of other bytes"
  // keeps the size at 3000 so that only the hash differs. `error` is the expected start of the
  // message.
  const struct {
    const char* what;
    Index_Chunk chunk;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"above the maximum", Chunk_Of(std::string(4097, 'x'), 0), std::string(4097, 'x'),
       "chunk larger than the index's maximum"},
      {"raw, a byte short", Chunk_Of(text, 0), text.substr(1),
       "chunk of 2999 bytes, the index says 3000"},
      {"frame, a byte more", Chunk_Of(text, stored), frame + "x",
       "chunk of " + std::to_string(stored + 1) + " bytes, the index says " +
           std::to_string(stored)},
      {"raw, other bytes", Chunk_Of(text, 0), std::string(3000, 'b'), "chunk hash mismatch"},
      {"frame of other bytes", Chunk_Of(std::string(3000, 'c'), stored), frame,
       "chunk hash mismatch"},
      {"no frame", Chunk_Of(small, 20), std::string(20, 'z'), "chunk is no zstd frame"},
      {"reserved bit", framed(small, Frame(0x28, Bytes({200}), small)),
       Frame(0x28, Bytes({200}), small), "chunk is no zstd frame"},
      {"no size", framed(small, Frame(0x00, Bytes({0x00}), small)),
       Frame(0x00, Bytes({0x00}), small), "chunk's frame does not say its size"},
      {"another size", framed(small, Frame(0x20, Bytes({199}), small)),
       Frame(0x20, Bytes({199}), small), "chunk's frame claims another size than the index's"},
      {"a window of 2 KiB for 300 bytes",
       framed(content, Frame(0x40, Bytes({0x08, 300 - 256, 0}), content)),
       Frame(0x40, Bytes({0x08, 300 - 256, 0}), content),
       "chunk's frame asks for more than its chunk needs"},
      {"a dictionary", framed(small, Frame(0x21, Bytes({7, 200}), small)),
       Frame(0x21, Bytes({7, 200}), small), "chunk's frame asks for more than its chunk needs"},
      {"bytes after the frame", framed(small, Frame(0x20, Bytes({200}), small) + "x"),
       Frame(0x20, Bytes({200}), small) + "x", "chunk's frame is not all of its bytes"},
      {"more than it claims", framed(small, overlong), overlong, "chunk's frame is damaged: "},
  };
  // One inflater serves every case, so a refusal must not spoil the next one.
  Chunk_Inflater inflater;
  for (const auto& test : cases) {
    std::string out;
    std::string error;
    EXPECT_EQ(inflater.Inflate(test.chunk, Params, test.bytes, out, error), -1) << test.what;
    // Only the prefix is compared, because the damaged-frame message continues with further detail
    // after its colon.
    EXPECT_EQ(error.substr(0, test.error.size()), test.error) << test.what << ": " << error;
  }
}
