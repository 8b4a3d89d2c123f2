/*
 * Turns what is known of a partly fetched file into a small text note and back. Formatting writes
 * a header line, then one "key value" line for each field in a fixed order; parsing accepts just
 * that layout, so the two must change together. A separate test says whether a version carries
 * enough to ask for the rest of a file.
 */
#include "transfer/resume.h"

#include <cstdint>
#include <vector>

#include "platform/text.h"

namespace {
constexpr std::string_view HEADER = "norvane-resume 1";
constexpr const char* NOTE_SUFFIX = ":resume";

// A line break inside a value would shift the lines after it, so control characters are refused;
// bytes from 0x80 up pass.
bool Writable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool Read_Number(std::string_view text, int64_t& out) {
  if (text == "-1") {
    out = -1;
    return true;
  }
  // One spelling for each number: no leading zeros.
  if (text.size() > 1 && text[0] == '0') return false;
  return Parse_Decimal(text, out);
}
}  // namespace

std::string Resume_Note_Name(const std::string& name) { return name + NOTE_SUFFIX; }

// Gives "" when a text field cannot stand on one line.
std::string Format_Resume_Note(const Resume_Note& note) {
  const File_Version& v = note.version;
  if (!Writable(note.list) || !Writable(v.etag) || !Writable(v.last_modified)) return "";
  std::string text(HEADER);
  text += "\nlist " + note.list;
  text += "\nsize " + std::to_string(v.size);
  text += "\netag " + v.etag;
  text += "\nlast-modified " + v.last_modified;
  text += "\nmodified " + std::to_string(v.modified);
  text += std::string("\nranges ") + (v.ranges ? "1" : "0");
  text += "\n";
  return text;
}

bool Parse_Resume_Note(std::string_view text, Resume_Note& out) {
  static constexpr std::string_view KEYS[] = {"list", "size", "etag", "last-modified",
                                               "modified", "ranges"};
  std::vector<std::string_view> values;
  // The line break is compared too, so "norvane-resume 10" does not match.
  if (text.substr(0, HEADER.size() + 1) != std::string(HEADER) + "\n") return false;
  text.remove_prefix(HEADER.size() + 1);
  for (std::string_view key : KEYS) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // An empty value keeps its space: "etag " gives "", while "etag" alone is refused.
    if (line.substr(0, key.size()) != key || line.size() <= key.size() ||
        line[key.size()] != ' ') {
      return false;
    }
    values.push_back(line.substr(key.size() + 1));
  }
  if (!text.empty()) return false;
  Resume_Note note;
  note.list = values[0];
  note.version.etag = values[2];
  note.version.last_modified = values[3];
  if (!Read_Number(values[1], note.version.size) ||
      !Read_Number(values[4], note.version.modified) || (values[5] != "0" && values[5] != "1") ||
      note.list.empty()) {
    return false;
  }
  note.version.ranges = values[5] == "1";
  // Assigned last, so `out` is unchanged when parsing fails.
  out = std::move(note);
  return true;
}

// Without a validator, size and time must both be known: size 500 with modified -1 is not enough.
bool Can_Prove(const File_Version& version) {
  if (!version.ranges) return false;
  return !version.etag.empty() || !version.last_modified.empty() ||
         (version.size >= 0 && version.modified >= 0);
}
