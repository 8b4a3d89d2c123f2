// One entry per parser of outside input, shared by the fuzz targets and the regression test.
// Each feeds one input through its parser and checks what the interface promises about the
// result; a sanitizer finding or an uncaught exception is a finding of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Returns "" when the input kept every promise, else what was broken.
using Fuzz_Entry = std::string (*)(const uint8_t* data, size_t size);

// The list file reader on the input as a fetched list file, Hex_To_Number and the name checks.
std::string Fuzz_List_File(const uint8_t* data, size_t size);

// The input as the settings file: the key reader, the settings, the servers and the rules.
std::string Fuzz_Settings(const uint8_t* data, size_t size);

// The input as the registry export file named by NORVANE_REGISTRY.
std::string Fuzz_Registry(const uint8_t* data, size_t size);

// The input up to its first line feed as a name, the rest as a mask.
std::string Fuzz_Mask(const uint8_t* data, size_t size);

// Skip_Blanks, Parse_Unsigned and Parse_Signed on the input at every position.
std::string Fuzz_Numbers(const uint8_t* data, size_t size);

// Location kinds, the normal form, the redacted form.
std::string Fuzz_Url(const uint8_t* data, size_t size);

// The input as a manifest: the reader, lookups, and the writer's text read back.
std::string Fuzz_Manifest(const uint8_t* data, size_t size);

// The input as a signature file, a public key and a list of key ids, each read back from what
// the writers make of it.
std::string Fuzz_Signature(const uint8_t* data, size_t size);

// The input as a chunk file (kavrel32.chk): the reader, lookups, and the writer's text, which
// must be the input itself.
std::string Fuzz_Chunk_Set(const uint8_t* data, size_t size);

// The input as a chunk index: the reader, the writer's bytes (the input itself), and a fetch
// plan on it.
std::string Fuzz_Chunk_Index(const uint8_t* data, size_t size);

// The input as a fetched chunk: four bytes of the chunk's size (little-endian) and one of its
// form (odd: a zstd frame), then the stored bytes; they must be refused unless they inflate to
// that size. Then the input itself compressed and inflated back.
std::string Fuzz_Chunk_Frame(const uint8_t* data, size_t size);

// The entry of a target by its name ("list_file", "settings" ...); null for another name.
Fuzz_Entry Find_Fuzz_Entry(std::string_view target);

// The names of all targets, null-terminated.
extern const char* const Fuzz_Targets[];
