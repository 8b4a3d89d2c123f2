#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/read_blocks.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr size_t VALUE_LIMIT = 1023;
// A string value within the limit, escaped and in UTF-8, fits in far less; a longer line is
// scanned to its end without being kept.
constexpr size_t LINE_KEEP = 64 * 1024;
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view UTF16LE_BOM = "\xFF\xFE";

bool Is_Blank(char c) { return c == ' ' || c == '\t'; }

bool Same_Name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower_Ascii(a) == Lower_Ascii(b);
}

void Append_Utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16LE to UTF-8, fed in blocks that may split a unit or a surrogate pair. A surrogate
// without its partner becomes U+FFFD.
class Utf16_Decoder {
 public:
  std::string Decode(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
      if (!have_low_byte_) {
        low_byte_ = static_cast<unsigned char>(c);
        have_low_byte_ = true;
        continue;
      }
      have_low_byte_ = false;
      uint32_t unit = low_byte_ | (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8);
      Unit(out, unit);
    }
    return out;
  }

  std::string Finish() {
    std::string out;
    if (high_surrogate_ != 0) Append_Utf8(out, 0xFFFD);
    high_surrogate_ = 0;
    return out;
  }

 private:
  void Unit(std::string& out, uint32_t unit) {
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_surrogate_ != 0) {
      Append_Utf8(out, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      high_surrogate_ = 0;
      return;
    }
    if (high_surrogate_ != 0) Append_Utf8(out, 0xFFFD);
    high_surrogate_ = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      Append_Utf8(out, 0xFFFD);
    } else {
      Append_Utf8(out, unit);
    }
  }

  uint32_t low_byte_ = 0;
  bool have_low_byte_ = false;
  uint32_t high_surrogate_ = 0;
};

// Reads a quoted text at `position` (which holds the opening quote), with \\ and \" undone.
// Returns the position after the closing quote, or npos when the text does not end.
size_t Read_Quoted(std::string_view line, size_t position, std::string& text) {
  text.clear();
  for (size_t i = position + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
      text += line[++i];
    } else {
      text += c;
    }
  }
  return std::string_view::npos;
}

// A lead byte with all the continuation bytes it announces is one character, and so is every
// byte that belongs to no such whole sequence, so that broken text cannot slip past the limit.
size_t Count_Characters(std::string_view utf8) {
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); ++count) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    bool whole = i + length <= utf8.size();
    for (size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    }
    i += whole ? length : 1;
  }
  return count;
}

// Follows the export as an import would: the last line that sets the value counts.
class Export_Search {
 public:
  Export_Search(const std::string& key_path, const std::string& value_name)
      : key_path_(key_path), value_name_(value_name) {}

  // Takes the next bytes of the file; returns false once reading on is pointless.
  bool Feed(std::string_view bytes) {
    if (head_pending_) {
      head_ += bytes;
      if (head_.size() >= UTF8_BOM.size()) Start();
    } else if (utf16_) {
      Text(utf16_decoder_.Decode(bytes));
    } else {
      Text(bytes);
    }
    return !bad_file_;
  }

  void Finish() {
    if (head_pending_) Start();
    if (utf16_) Text(utf16_decoder_.Finish());
    if (!line_.empty() || line_too_long_) End_Line();
  }

  // The value, or "" when the file never set it as a string within the limit.
  std::string Value() const {
    if (bad_file_ || !header_seen_) return "";
    return value_;
  }

 private:
  // Decides the encoding from the byte-order mark, once the first bytes are in.
  void Start() {
    head_pending_ = false;
    std::string head;
    head.swap(head_);
    std::string_view text = head;
    if (text.substr(0, UTF16LE_BOM.size()) == UTF16LE_BOM) {
      utf16_ = true;
      Text(utf16_decoder_.Decode(text.substr(UTF16LE_BOM.size())));
    } else {
      if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) text.remove_prefix(UTF8_BOM.size());
      Text(text);
    }
  }

  void Text(std::string_view text) {
    for (char c : text) {
      if (bad_file_) return;
      if (c == '\n') {
        End_Line();
      } else if (line_.size() < LINE_KEEP) {
        line_ += c;
      } else {
        line_too_long_ = true;
      }
    }
  }

  void End_Line() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && Is_Blank(line.back())) line.remove_suffix(1);
    if (!header_seen_) {
      header_seen_ =
          !line_too_long_ && (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4");
      bad_file_ = !header_seen_;
    } else if (!line.empty() && line[0] == '[') {
      Key_Line(line);
    } else if (!line.empty() && line[0] == '"' && in_key_) {
      Value_Line(line);
    }
    line_.clear();
    line_too_long_ = false;
  }

  void Key_Line(std::string_view line) {
    line.remove_prefix(1);
    size_t close = line.rfind(']');
    if (close != std::string_view::npos) line = line.substr(0, close);
    in_key_ = false;
    if (line_too_long_) return;
    if (!line.empty() && line[0] == '-') {
      // Deleting the key, or a key above it, takes the value with it.
      line.remove_prefix(1);
      std::string_view key = key_path_;
      if (Same_Name(line, key) || (key.size() > line.size() && key[line.size()] == '\\' &&
                                   Same_Name(line, key.substr(0, line.size())))) {
        value_.clear();
      }
      return;
    }
    in_key_ = Same_Name(line, key_path_);
  }

  void Value_Line(std::string_view line) {
    std::string name;
    size_t position = Read_Quoted(line, 0, name);
    if (position == std::string_view::npos || !Same_Name(name, value_name_)) return;
    // From here on the line sets this value; anything but a string within the limit reads as
    // no value.
    value_.clear();
    if (line_too_long_) return;
    while (position < line.size() && Is_Blank(line[position])) ++position;
    if (position >= line.size() || line[position] != '=') return;
    ++position;
    while (position < line.size() && Is_Blank(line[position])) ++position;
    if (position >= line.size() || line[position] != '"') return;
    std::string text;
    position = Read_Quoted(line, position, text);
    if (position != line.size()) return;
    if (Count_Characters(text) > VALUE_LIMIT) return;
    // The value is handed on as a C text would be: up to its first NUL.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.erase(nul);
    value_ = text;
  }

  const std::string key_path_;
  const std::string value_name_;

  std::string head_;
  bool head_pending_ = true;
  bool utf16_ = false;
  Utf16_Decoder utf16_decoder_;

  std::string line_;
  bool line_too_long_ = false;
  bool header_seen_ = false;
  bool bad_file_ = false;
  bool in_key_ = false;
  std::string value_;
};

}  // namespace

std::string Read_Registry_String(const std::string& key_path, const std::string& value_name) {
  const char* file = std::getenv("NORVANE_REGISTRY");
  if (file == nullptr || *file == '\0') return "";
  Export_Search search(key_path, value_name);
  if (!Read_Blocks(file, [&search](std::string_view bytes) { return search.Feed(bytes); })) {
    return "";
  }
  search.Finish();
  return search.Value();
}
