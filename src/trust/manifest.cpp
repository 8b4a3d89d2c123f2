#include "trust/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

// The client's own check of listed names, so that the manifest refuses exactly what the run
// would refuse to fetch.
#include "listfile/listed_name.h"
#include "platform/system_time.h"
#include "run/run_options.h"

namespace {

// Compared whole, format number included, so a first line ending in 2 is refused like any other
// text.
constexpr std::string_view HEADER = "norvane-manifest 1";
constexpr size_t UTC_TIME_LENGTH = 20;

// Returns -1 for a character that is no hex digit; test for it before the cast to unsigned, which
// would turn it into all one bits.
int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a canonical decimal number and the blank after it off the front of `text`.
bool Take_Number(std::string_view& text, uint64_t& out) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; for a 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  // A lone 0 is a number but 007 is not, so each value has a single spelling. `text` is still
  // uncut here, so text[0] is the first digit.
  if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
  // Whatever ended the digits stays in `text`; callers check it with Take_Blank or by asking for
  // an empty rest.
  text.remove_prefix(digits);
  out = value;
  return true;
}

// Takes one blank off the front of `text`.
bool Take_Blank(std::string_view& text) {
  if (text.empty() || text[0] != ' ') return false;
  text.remove_prefix(1);
  return true;
}

// Takes exactly eight digits, the first being the highest four bits. A ninth digit is not seen
// here but fails the Take_Blank that follows in a file record.
bool Take_Crc(std::string_view& text, uint32_t& out) {
  if (text.size() < 8) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    const int digit = Hex_Value(text[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  text.remove_prefix(8);
  out = value;
  return true;
}

bool Take_Sha256(std::string_view& text, Sha256_Digest& out) {
  if (text.size() < 64 || !Parse_Sha256_Hex(text.substr(0, 64), out)) return false;
  text.remove_prefix(64);
  return true;
}

// A `text` shorter than `word` yields a shorter substr, which compares unequal, so no length test
// is needed. `text` is unchanged on failure.
bool Take_Word(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

// One line's fault, with its number.
int Fault(size_t line, const char* what, std::string& error) {
  error = "line " + std::to_string(line) + ": " + what;
  return -1;
}

// Starts at the top four bits and keeps leading zeros, as Take_Crc needs all eight digits: 0x2F
// becomes 0000002F.
void Append_Hex_Upper(uint32_t value, std::string& out) {
  static const char digits[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out += digits[value >> shift & 0x0F];
}

}  // namespace

// Holds positions rather than pointers, so the index stays right when the Manifest is moved or
// copied.
bool Manifest::Index_Names() {
  by_name_.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) by_name_[i] = static_cast<uint32_t>(i);
  const auto less = [this](uint32_t a, uint32_t b) { return files[a].name < files[b].name; };
  // The publisher writes names in byte order; only another order needs sorting.
  if (!std::is_sorted(by_name_.begin(), by_name_.end(), less)) {
    std::sort(by_name_.begin(), by_name_.end(), less);
  }
  // After sorting, equal names are neighbours, so comparing each with the one before it finds
  // every duplicate.
  for (size_t i = 1; i < by_name_.size(); ++i) {
    if (files[by_name_[i - 1]].name == files[by_name_[i]].name) {
      // An empty index makes Find return null for every name instead of picking one of the
      // duplicates.
      by_name_.clear();
      return false;
    }
  }
  return true;
}

// Binary search, which relies on `files` being unchanged since Index_Names. The pointer returned
// leads into `files` and dies with it or when the vector reallocates.
const Manifest_File* Manifest::Find(std::string_view name) const {
  auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [this](uint32_t index, std::string_view wanted) {
                               return std::string_view(files[index].name) < wanted;
                             });
  // lower_bound gives the first name not less than the wanted one, which may be a different name,
  // hence the equality test.
  if (at == by_name_.end() || files[*at].name != name) return nullptr;
  return &files[*at];
}

int Parse_Manifest(std::string_view bytes, Manifest& out, std::string& error) {
  Manifest manifest;
  // One slot per line feed is a few more than needed, because the header lines are counted too.
  manifest.files.reserve(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  size_t line_number = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    ++line_number;
    const void* found = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    if (found == nullptr) return Fault(line_number, "no line feed at its end", error);
    const size_t end = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.empty()) return Fault(line_number, "empty line", error);

    switch (line_number) {
      case 1:
        if (line != HEADER) return Fault(line_number, "not a manifest of format 1", error);
        // Inside the switch, continue goes on with the while loop, so a header line never reaches
        // the file record code below.
        continue;
      case 2:
        // The chain stops at the first field that fails, and the final empty test refuses anything
        // after the number, even one blank.
        if (!Take_Word(line, "version ") || !Take_Number(line, manifest.version) || !line.empty()) {
          return Fault(line_number, "bad version record", error);
        }
        continue;
      case 3:
        if (!Take_Word(line, "expires ") || !Parse_Utc_Time(line, manifest.expires)) {
          return Fault(line_number, "bad expires record", error);
        }
        continue;
      case 4:
        // The rest of the line must equal List_File_Name, so a trailing blank is refused as well.
        if (!Take_Word(line, "list ") || !Take_Number(line, manifest.list_size) ||
            !Take_Blank(line) || !Take_Sha256(line, manifest.list_sha256) || !Take_Blank(line) ||
            line != List_File_Name) {
          return Fault(line_number, "bad list record", error);
        }
        continue;
      default:
        break;
    }
    Manifest_File file;
    if (!Take_Word(line, "file ")) return Fault(line_number, "unknown record", error);
    if (!Take_Number(line, file.size) || !Take_Blank(line) || !Take_Crc(line, file.crc) ||
        !Take_Blank(line) || !Take_Sha256(line, file.sha256) || !Take_Blank(line)) {
      return Fault(line_number, "bad file record", error);
    }
    // By now `line` is only the name, which may hold blanks of its own as far as this parser is
    // concerned, since it runs to the line's end.
    if (!Is_Publishable_Name(line)) return Fault(line_number, "file name refused", error);
    file.name = std::string(line);
    manifest.files.push_back(std::move(file));
  }
  if (line_number < 4) return Fault(line_number + 1, "header records missing", error);
  if (!manifest.Index_Names()) {
    error = "two file records of one name";
    return -1;
  }
  // `out` is assigned only here, so a failed parse leaves the caller's manifest as it was.
  out = std::move(manifest);
  return 0;
}

// Names are written as they stand. The text reads back only if each one passes Is_Publishable_Name
// and no two are equal.
std::string Write_Manifest(const Manifest& manifest) {
  std::string text;
  size_t names = 0;
  for (const Manifest_File& file : manifest.files) names += file.name.size();
  // An estimate that saves reallocations; the string still grows if it falls short.
  text.reserve(200 + manifest.files.size() * 100 + names);
  text.append(HEADER).append("\nversion ").append(std::to_string(manifest.version));
  text.append("\nexpires ").append(Format_Utc_Time(manifest.expires));
  text.append("\nlist ").append(std::to_string(manifest.list_size)).append(" ");
  text.append(Sha256_Hex(manifest.list_sha256)).append(" ").append(List_File_Name).append("\n");
  for (const Manifest_File& file : manifest.files) {
    text.append("file ").append(std::to_string(file.size)).append(" ");
    Append_Hex_Upper(file.crc, text);
    text.append(" ").append(Sha256_Hex(file.sha256)).append(" ").append(file.name).append("\n");
  }
  return text;
}

bool Is_Publishable_Name(std::string_view name) {
  return !Is_Unsafe_Name(name) && name.find(',') == std::string_view::npos;
}

std::string Format_Utc_Time(int64_t when) {
  const auto seconds = static_cast<time_t>(when);
  struct tm parts {};
  Utc_Calendar(seconds, parts);
  // Four digits of the year always, which strftime's %Y does not pad to before the year 1000.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

bool Parse_Utc_Time(std::string_view text, int64_t& out) {
  if (text.size() != UTC_TIME_LENGTH) return false;
  // Digits where the form has digits, its separators elsewhere.
  static constexpr std::string_view FORM = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < UTC_TIME_LENGTH; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (FORM[i] == 'd' ? !digit : text[i] != FORM[i]) return false;
  }
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  struct tm parts {};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  const struct tm asked = parts;
  const time_t when = Utc_Calendar_To_Unix(parts);
  // timegm carries a day 31 of a short month, or a 60th second, into the next; such a time
  // comes back with other fields and is no real one.
  if (parts.tm_year != asked.tm_year || parts.tm_mon != asked.tm_mon ||
      parts.tm_mday != asked.tm_mday || parts.tm_hour != asked.tm_hour ||
      parts.tm_min != asked.tm_min || parts.tm_sec != asked.tm_sec) {
    return false;
  }
  out = static_cast<int64_t>(when);
  return true;
}
