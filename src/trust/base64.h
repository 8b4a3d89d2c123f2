// Base64 (RFC 4648, standard alphabet, padded), as minisign writes keys and signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::string Base64_Encode(const uint8_t* data, size_t size);

// Decodes `text` into `out`. Returns false, with `out` unspecified, unless `text` is canonical
// padded base64: a multiple of four characters of the alphabet, "=" only at the end.
bool Base64_Decode(std::string_view text, std::string& out);
