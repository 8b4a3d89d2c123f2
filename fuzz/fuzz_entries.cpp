/*
 * Feeds raw bytes to the program's parsers and returns the first rule an input breaks as text, or
 * an empty string when the checks pass. Each target runs its body under Guarded, which supplies a
 * Findings collector and turns exceptions into findings. What a parser should give comes from the
 * Ref_ functions, from fixed bounds, or from writing a parsed value out and reading it back.
 * Targets for code that reads files store the input under a fixed name in one scratch directory,
 * so two inputs must not run at once in a process. Find_Fuzz_Entry turns a target's name into its
 * function.
 */
#include "fuzz/fuzz_entries.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "chunk/chunk_codec.h"
#include "chunk/chunk_index.h"
#include "chunk/chunk_plan.h"
#include "chunk/chunk_set.h"
#include "listfile/list_file.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "run/settings.h"
#include "select/mask.h"
#include "select/rules.h"
#include "transfer/curl_options.h"
#include "transfer/connect.h"
#include "transfer/url.h"
#include "trust/manifest.h"
#include "trust/minisign.h"

namespace {

// One directory per process for the files the parsers read; a target rewrites its file for
// every input. TMPDIR lets the fuzz script keep these out of /tmp.
class Scratch_Dir {
 public:
  // Failure does not throw: path_ stays empty, and the targets that need a file test for that and
  // report it as a finding.
  Scratch_Dir() {
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the pattern would begin with
    // "/norvane-fuzz" and the directory would land in the file system's root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/norvane-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // ends in a NUL, with the X characters last.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  // The overload that takes an error code reports a failed removal there instead of throwing a
  // filesystem error, which must not leave a destructor. The result is ignored: a leftover
  // directory does not change any finding.
  ~Scratch_Dir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  // A copy would be a second owner of the same directory, and whichever died first would delete it
  // under the other.
  Scratch_Dir(const Scratch_Dir&) = delete;
  Scratch_Dir& operator=(const Scratch_Dir&) = delete;

  // "" when the directory could not be made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The static is built on the first call, so a run of targets that need no file makes no directory.
// It is destroyed at normal process exit; a process ended by a signal leaves the directory behind.
const std::string& Scratch_Path() {
  static Scratch_Dir dir;
  return dir.Path();
}

// Replaces the whole file, so nothing of a longer earlier input stays behind a shorter one.
bool Write_File(const std::string& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Buffered bytes may reach the disk only here, so closing comes before the test. The stream
  // keeps its failure state, so the one test covers opening, writing and closing.
  file.close();
  return !file.fail();
}

// A value in a failure message: printable ASCII as it is, other bytes as \xNN, cut short.
std::string Shown(std::string_view text) {
  // Quotes and backslashes are escaped as well, so a quote inside the text shows as \x22 and
  // cannot be taken for the end of the message.
  std::string out = "\"";
  size_t count = 0;
  for (char c : text) {
    // The count goes up before the test: 200 bytes are shown, and the 201st is replaced by the
    // dots.
    if (++count > 200) {
      out += "...";
      break;
    }
    // Plain char may be signed. Without the cast, byte 0xE9 would be negative, fail the range test
    // for the wrong reason and print as \xFFFFFFE9, cut off by the buffer.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out + "\"";
}

// Keeps the first broken promise of one input.
class Findings {
 public:
  // Later failures are dropped, since they are often consequences of the first. An empty message
  // would count as no finding, because Guarded's caller sees only the text.
  void Fail(const std::string& what) {
    if (first_.empty()) first_ = what;
  }
  // A failed check does not stop the pass: code that relies on the condition needs its own return.
  // The caller builds the message even when the check holds, so the expressions in it must be
  // valid in both cases.
  void Check(bool ok, const std::string& what) {
    if (!ok) Fail(what);
  }
  const std::string& First() const { return first_; }

 private:
  std::string first_;
};

// Runs one parser pass; an exception out of a parser is a finding, not a crash of the harness.
template <typename Body>
std::string Guarded(const char* target, Body body) {
  // Declared outside the try block so that a failure noted before an exception survives it. Fail
  // keeps the first message, so in that case the exception's own text is dropped.
  Findings findings;
  try {
    body(findings);
  } catch (const std::exception& error) {
    findings.Fail(std::string(target) + ": exception escaped: " + error.what());
  } catch (...) {
    findings.Fail(std::string(target) + ": unknown exception escaped");
  }
  return findings.First();
}

// The empty case stands apart because a caller may pass a null pointer with size 0.
std::string As_Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

bool Is_Ascii(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, a byte from 0x80 up is negative and would slip past the
    // comparison without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Works on the letters a to z alone and does not ask the locale, so bytes of UTF-8 sequences pass
// through unchanged.
std::string Upper_Ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The references below restate the documented rules as plainly as possible, so that the
// parsers can be compared with them on every input where the rules leave nothing open.

bool Ref_White(char c) {
  // Six characters, two more than Ref_Blank takes: vertical tab and form feed are trimmed from
  // texts but do not separate numbers.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text that is white throughout gives an empty string: begin runs up to end, and the second loop
// then has nothing left to do.
std::string Ref_Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && Ref_White(text[begin])) ++begin;
  while (end > begin && Ref_White(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string Ref_Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects lower case; Ref_List lowers its text first. The digit outlives the loop step, so a
// character that is no digit repeats the one before it, or counts as 0 at the start: "1g" gives
// 0x11 and "g1" gives 0x01. Longer texts wrap at 32 bits, so "123456789" gives 0x23456789.
uint32_t Ref_Hex(std::string_view text) {
  uint32_t value = 0;
  uint32_t digit = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    }
    value = value * 16u + digit;
  }
  return value;
}

// True for a name that is not a plain name inside one directory: empty, a dot name, or one with a
// separator, a colon or a control byte. Bytes from 0x80 up are accepted.
bool Ref_Unsafe(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Replaces byte for byte, so the length stays the same: "a\tb" becomes "a?b".
std::string Ref_Printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

// The list file's lines leave two things open: a NUL byte, and a carriage return that does not
// end a line. Only inputs free of both are compared line by line.
bool List_Reference_Applies(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return false;
    // A carriage return as the very last byte also counts as open, since no line feed follows it:
    // "+a,1\r\n" is compared, "+a,1\r" is not.
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

// Keeps the lines that start with '+' or '=' and hold a comma, in file order and with duplicates.
// "+base.vdb, 1F\r\n" gives the name "base.vdb" and the crc 0x1F; the number is trimmed, the name
// is not.
Entry_List Ref_List(std::string_view text) {
  Entry_List entries;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    // A last line without a line feed still counts. Position then becomes one past the size, which
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(position, end - position);
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Also drops empty lines, so reading line[0] below is valid. As the first character must then
    // be '+' or '=', the comma is sure to be found again in the rest.
    if (line.find(',') == std::string_view::npos) continue;
    char kind = line[0];
    if (kind != '+' && kind != '=') continue;
    std::string_view rest = line.substr(1);
    size_t comma = rest.find(',');
    List_Entry entry;
    entry.name = std::string(rest.substr(0, comma));
    // Takes all that follows the first comma. A second comma is no hex digit and so repeats the
    // digit before it: "+a,1,2" gives 0x112.
    entry.crc = Ref_Hex(Ref_Lower(Ref_Trim(rest.substr(comma + 1))));
    entries.push_back(entry);
  }
  return entries;
}

bool Ref_Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position must not be negative, as the cast would turn it into a huge index. When blanks run
// to the end, the result is the text's size.
int Ref_Skip_Blanks(std::string_view text, int position) {
  auto at = static_cast<size_t>(position);
  while (at < text.size() && Ref_Blank(text[at])) ++at;
  return static_cast<int>(at);
}

// Returns the index just past the last digit, or -1 with number set to 0. The digits must be
// followed by a blank or the end of the text: "  42 x" read from 0 gives 42 and returns 4, while
// "42x" gives -1.
int Ref_Parse_Unsigned(std::string_view text, int position, int32_t& number) {
  number = 0;
  auto at = static_cast<size_t>(Ref_Skip_Blanks(text, position));
  int64_t value = 0;
  bool too_big = false;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    value = value * 10 + (text[at] - '0');
    // Pulling the value back to the limit keeps the 64-bit sum from overflowing on a long run of
    // digits; the flag remembers that the number was too large. The loop still runs on, but the
    // result is then -1.
    if (value > 2147483647) {
      too_big = true;
      value = 2147483647;
    }
  }
  if (digits == 0 || too_big) return -1;
  if (at < text.size() && !Ref_Blank(text[at])) return -1;
  number = static_cast<int32_t>(value);
  return static_cast<int>(at);
}

// Differs from the unsigned form in two ways. A number that is too large wraps at 32 bits instead
// of failing, so "4294967297" gives 1, and a failure leaves value_out untouched. A sign must stand
// directly before its digits: "- 5" fails.
int Ref_Parse_Signed(std::string_view text, int position, int32_t& value_out) {
  auto at = static_cast<size_t>(Ref_Skip_Blanks(text, position));
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    value = value * 10u + static_cast<uint32_t>(text[at] - '0');
  }
  if (digits == 0) return -1;
  if (at < text.size() && !Ref_Blank(text[at])) return -1;
  // The negation is done on the unsigned value, where wrapping is defined; negating a signed
  // minimum would overflow.
  value_out = static_cast<int32_t>(negative ? 0u - value : value);
  return static_cast<int>(at);
}

std::string Ref_Normalize_Mask(std::string mask) {
  size_t at;
  while ((at = mask.find("**")) != std::string::npos) mask.erase(at + 1, 1);
  while ((at = mask.find("*?")) != std::string::npos) mask.erase(at + 1, 1);
  return mask;
}

// Plain wildcard matching by table: row i, column j says whether mask[0, i) takes name[0, j).
bool Ref_Glob(std::string_view name, std::string_view mask) {
  // Only the row before is needed to work out the next one. It starts as the row of the empty
  // mask, which takes nothing but the empty name.
  std::vector<char> row(name.size() + 1, 0);
  row[0] = 1;
  for (char m : mask) {
    // Starts as all zeros, and the branch for a single character begins at 1, so a mask that needs
    // a character cannot take the empty prefix.
    std::vector<char> next(name.size() + 1, 0);
    if (m == '*') {
      // A star takes a prefix if what came before it took that prefix or any shorter one, hence
      // the running "or". With name "abc" and mask "a*", the row goes from 1000 through 0100 to
      // 0111, and the last cell says match.
      char any = 0;
      for (size_t j = 0; j <= name.size(); ++j) {
        any = static_cast<char>(any | row[j]);
        next[j] = any;
      }
    } else {
      for (size_t j = 1; j <= name.size(); ++j) {
        next[j] = static_cast<char>(row[j - 1] != 0 && (m == '?' || m == name[j - 1]));
      }
    }
    row.swap(next);
  }
  return row[name.size()] != 0;
}

// The answer is no once more than 10 stars remain, even where the wildcards would fit. Stars are
// counted after normalizing, so eleven in a row count as one. Only ASCII letters are folded here,
// which is why Fuzz_Mask compares ASCII texts alone.
bool Ref_Match_Mask(std::string_view name, std::string_view mask) {
  std::string normal = Ref_Normalize_Mask(Ref_Lower(mask));
  size_t stars = 0;
  for (char c : normal) stars += c == '*' ? 1 : 0;
  if (stars > 10) return false;
  return Ref_Glob(Ref_Lower(name), normal);
}

int Ref_Url_Kind(std::string_view text) {
  if (text.find("\\\\") != std::string_view::npos || text.find(":\\") != std::string_view::npos) {
    return URL_PATH;
  }
  if (text.find("http://") != std::string_view::npos) return URL_HTTP;
  if (text.find("https://") != std::string_view::npos) return URL_HTTPS;
  if (text.find("ftp://") != std::string_view::npos) return URL_FTP;
  if (!text.empty() && text[0] == '/') return URL_PATH;
  return -1;
}

// The kind is taken after trimming, so " /srv" is seen as a path. Paths end in a backslash even
// when they are written with slashes: "/srv" becomes "/srv\". Text of no known kind is only
// trimmed.
std::string Ref_Normalize_Url(std::string_view text) {
  std::string out = Ref_Trim(text);
  int kind = Ref_Url_Kind(out);
  if ((kind == URL_HTTP || kind == URL_HTTPS || kind == URL_FTP) && (out.empty() || out.back() != '/')) out += '/';
  if (kind == URL_PATH && (out.empty() || out.back() != '\\')) out += '\\';
  return out;
}

// Order is part of the result, because Compare_Rules goes position by position: excluded
// extensions first, then the fixed masks, then "*" for whatever is left.
Rule_List Ref_Default_Rules(const Run_Options& options) {
  Rule_List rules;
  const std::string& exclude = options.ExcludeExtensions;
  // The string holds extensions of three characters with no separator: "bakold" gives "*.bak" and
  // "*.old". A shorter remainder at the end still makes a rule, so "bakol" gives "*.bak" and
  // "*.ol".
  for (size_t at = 0; at < exclude.size(); at += 3) rules.push_back({"*." + exclude.substr(at, 3), 0, -1});
  int32_t wanted = options.AddOnly ? MODE_ADD : MODE_ADD | MODE_UPDATE;
  rules.push_back({"*.txt", wanted, -1});
  rules.push_back({"*.vdb", wanted, -1});
  for (const char* mask : {"*.exe", "*.dll", "*.vxd", "*.sys", "*.cpl"}) rules.push_back({mask, 0, -1});
  // Each option adds its own bit; with both off, the mode is 0.
  int32_t other = (options.UpdateOther ? MODE_UPDATE : 0) | (options.DownloadNewOther ? MODE_ADD : 0);
  rules.push_back({"*", other, -1});
  return rules;
}

bool Hex_Digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid only after Hex_Digit has accepted the character: anything that is neither a decimal digit
// nor a to f is treated as an upper-case letter.
int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The bytes a listed name keeps as they are in a request; everything else is encoded.
bool Ref_Unreserved(char c) {
  // strchr also finds the NUL that ends its list, so a zero byte has to be ruled out first. Slash
  // and percent are not in the list and must come encoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}

// Decodes `encoded`; false when it holds a byte that should have been encoded or a broken %XX.
bool Decode_Name(std::string_view encoded, std::string& out) {
  // Cleared first so that text from an earlier call cannot mix in. After a false result it holds
  // the part decoded so far and should not be used.
  out.clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails on length, while "%41" gives "A". The
      // index then skips the two digits, and the loop's own step passes the percent sign.
      if (i + 2 >= encoded.size() || !Hex_Digit(encoded[i + 1]) || !Hex_Digit(encoded[i + 2])) {
        return false;
      }
      out += static_cast<char>(Hex_Value(encoded[i + 1]) * 16 + Hex_Value(encoded[i + 2]));
      i += 2;
    } else if (!Ref_Unreserved(c)) {
      return false;
    } else {
      out += c;
    }
  }
  return true;
}

// Checks the encoder by decoding its result instead of encoding a second time: the output may hold
// only permitted bytes and must turn back into the name. Remote_Path must then leave the directory
// as it is and encode just the part after it.
void Check_Name_Encoding(Findings& findings, const std::string& name) {
  std::string encoded = Percent_Encode_Name(name);
  std::string decoded;
  findings.Check(Decode_Name(encoded, decoded) && decoded == name,
                 "list_file: Percent_Encode_Name gave " + Shown(encoded) + " for " + Shown(name));
  const std::string dir = "/av/";
  findings.Check(Remote_Path(dir, dir + name) == dir + encoded,
                 "list_file: Remote_Path gave " + Shown(Remote_Path(dir, dir + name)));
}

std::string Shown_Rule(const Rule& rule) {
  return Shown(rule.mask) + " mode " + std::to_string(rule.mode) + " size " +
         std::to_string(rule.max_size);
}

// Sizes are compared first, which keeps the loop's index inside both lists. Only the first rule
// that differs is reported.
void Compare_Rules(Findings& findings, const char* what, const Rule_List& got,
                   const Rule_List& expected) {
  if (got.size() != expected.size()) {
    findings.Fail(std::string(what) + ": " + std::to_string(got.size()) + " rules, expected " +
                  std::to_string(expected.size()));
    return;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const Rule& a = got[i];
    const Rule& b = expected[i];
    if (a.mask != b.mask || a.mode != b.mode || a.max_size != b.max_size) {
      findings.Fail(std::string(what) + ": rule " + std::to_string(i) + " is " + Shown_Rule(a) +
                    ", expected " + Shown_Rule(b));
      return;
    }
  }
}

// Names that a rule list has to cover, among them an empty one, one in upper case, one with a
// blank and a comma, and one without an extension.
const char* const Probe_Names[] = {"engine.dll", "README.TXT", "base.vdb", "", "a b,c", "x"};

// Accepts two outcomes. Code 10 needs the exact message in both the console and the log; code 0
// needs a silent console and a list that ends in "*" with mode 0 and no other value in its size
// than -1.
void Check_Extended_Rules(Findings& findings, const std::string& settings_path) {
  Run_Options options;
  options.EnableExtendedRules = true;
  std::ostringstream console;
  std::ostringstream log;
  Dual_Output out(&console, &log);
  Rule_List rules;
  int code = Build_Rule_List(options, settings_path, out, rules);
  // Compared byte for byte with the program's output, so the spelling here has to follow the
  // message that is printed.
  const std::string message = "Error: unknow symbol in parameter ExtendedRules\n";
  if (code == 10) {
    findings.Check(console.str() == message && log.str() == message,
                   "extended rules: code 10 printed " + Shown(console.str()));
    return;
  }
  findings.Check(code == 0, "extended rules: result code " + std::to_string(code));
  findings.Check(console.str().empty(), "extended rules: printed " + Shown(console.str()));
  // Returns here because calling back() on an empty vector is undefined, and Check alone would not
  // stop the pass.
  if (rules.empty()) {
    findings.Fail("extended rules: empty rule list");
    return;
  }
  const Rule& last = rules.back();
  findings.Check(last.mask == "*" && last.mode == 0 && last.max_size == -1,
                 "extended rules: last rule " + Shown_Rule(last));
  for (const Rule& rule : rules) {
    findings.Check(rule.mode >= 0 && rule.mode <= 3, "extended rules: rule " + Shown_Rule(rule));
    findings.Check(!rule.mask.empty(), "extended rules: empty mask");
    findings.Check(rule.mask.size() <= 299, "extended rules: mask longer than 299: " +
                                                Shown(rule.mask));
  }
  for (const char* name : Probe_Names) {
    findings.Check(Find_Rule(name, rules) != nullptr,
                   std::string("extended rules: no rule for ") + Shown(name));
  }
}

// The main URL is exempt from the length and trimming checks, since the caller hands it in. Other
// servers have to be trimmed and no longer than 299, the same limit Fuzz_Settings sets for a
// looked-up value.
void Check_Servers(Findings& findings, const Run_Options& options, const std::string& main_url,
                   const std::string& settings_path) {
  Server_List servers = Build_Server_List(options, main_url, settings_path);
  findings.Check(!servers.empty(), "server list: empty");
  for (const std::string& server : servers) {
    findings.Check(!server.empty(), "server list: empty server");
    findings.Check(server == main_url || server.size() <= 299,
                   "server list: server longer than 299: " + Shown(server));
    findings.Check(server == main_url || Ref_Trim(server) == server,
                   "server list: untrimmed server " + Shown(server));
  }
  if (options.DisableINI) {
    // The size test comes first, so servers[0] is not read from an empty list.
    findings.Check(servers.size() == 1 && servers[0] == main_url,
                   "server list: DisableINI did not give the main URL alone");
  }
}

// Characters of a UTF-8 text: a lead byte with all its continuation bytes is one, and so is
// every byte that belongs to no such sequence, so that broken text cannot slip past a limit.
size_t Ref_Characters(std::string_view text) {
  size_t count = 0;
  // The count goes up once per step while the index moves by one to four bytes. C3 A9 counts as
  // one character; E2 82 41 counts as three, because its third byte is no continuation and the
  // step falls back to a single byte.
  for (size_t i = 0; i < text.size(); ++count) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    // Bytes that cannot lead a sequence, such as C0, C1, F5 and stray continuation bytes, keep
    // length 1.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    // The bounds test comes before the loop, so a sequence cut off by the end of the text is not
    // read past it.
    bool whole = i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    i += whole ? length : 1;
  }
  return count;
}

const std::string Registry_Key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvenco\\KavrelUpdate\\Settings";

// Sets NORVANE_REGISTRY for one pass and puts back what it was, so that the regression test
// leaves the environment as it found it.
class Registry_Variable {
 public:
  explicit Registry_Variable(const std::string& path) {
    // The value is copied into a string before setenv runs, because changing the environment may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("NORVANE_REGISTRY")) saved_ = old;
    setenv("NORVANE_REGISTRY", path.c_str(), 1);
  }
  ~Registry_Variable() {
    // The optional tells a variable that was unset from one that was set to an empty text; the
    // first has to be removed again, the second put back.
    if (saved_) {
      setenv("NORVANE_REGISTRY", saved_->c_str(), 1);
    } else {
      unsetenv("NORVANE_REGISTRY");
    }
  }
  // A copy would restore the variable a second time, possibly in the middle of a later pass.
  Registry_Variable(const Registry_Variable&) = delete;
  Registry_Variable& operator=(const Registry_Variable&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace

// Works in three steps: rules that hold for each entry read, a comparison with Ref_List where that
// applies, and the small helpers run on the raw input as a whole.
std::string Fuzz_List_File(const uint8_t* data, size_t size) {
  return Guarded("list_file", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    const std::string& dir = Scratch_Path();
    if (dir.empty() || !Write_File(dir + "/kavrel32.lst", input)) {
      findings.Fail("list_file: cannot write the scratch file");
      return;
    }
    Entry_List entries;
    // The file was written with a slash and is opened with a backslash. Where a backslash is an
    // ordinary character in file names, the reader has to translate it to find the file at all.
    Read_List_File(dir + "\\kavrel32.lst", dir + "\\", entries);

    // These checks run for inputs with a NUL or a stray carriage return as well, where the
    // line-by-line comparison below is left out.
    for (const List_Entry& entry : entries) {
      findings.Check(entry.state == ENTRY_LISTED, "list_file: entry state " +
                                                      std::to_string(entry.state));
      findings.Check(entry.name.find(',') == std::string::npos &&
                         entry.name.find('\n') == std::string::npos,
                     "list_file: name holds a comma or line feed: " + Shown(entry.name));
      findings.Check(Is_Unsafe_Name(entry.name) == Ref_Unsafe(entry.name),
                     "list_file: Is_Unsafe_Name wrong for " + Shown(entry.name));
      findings.Check(Printable_Name(entry.name) == Ref_Printable(entry.name),
                     "list_file: Printable_Name wrong for " + Shown(entry.name));
      Check_Name_Encoding(findings, entry.name);
    }
    if (List_Reference_Applies(input)) {
      Entry_List expected = Ref_List(input);
      // Different sizes end the comparison here; the loop indexes both lists and needs them to be
      // equally long.
      if (entries.size() != expected.size()) {
        findings.Fail("list_file: " + std::to_string(entries.size()) + " entries, expected " +
                      std::to_string(expected.size()));
      } else {
        for (size_t i = 0; i < entries.size(); ++i) {
          findings.Check(entries[i].name == expected[i].name,
                         "list_file: entry " + std::to_string(i) + " name " +
                             Shown(entries[i].name) + ", expected " + Shown(expected[i].name));
          findings.Check(entries[i].crc == expected[i].crc,
                         "list_file: entry " + std::to_string(i) + " crc " +
                             std::to_string(entries[i].crc) + ", expected " +
                             std::to_string(expected[i].crc));
        }
      }
    }

    // The whole input goes in at once, so the helpers also see line feeds, control bytes and digit
    // runs far longer than 32 bits can hold.
    findings.Check(Hex_To_Number(input) == Ref_Hex(input), "list_file: Hex_To_Number wrong");
    findings.Check(Is_Unsafe_Name(input) == Ref_Unsafe(input), "list_file: Is_Unsafe_Name wrong");
    findings.Check(Printable_Name(input) == Ref_Printable(input),
                   "list_file: Printable_Name wrong");
  });
}

// Looks at one settings file from several sides: single lookups, the full listing against those
// lookups, and then the options, servers and rules built from it.
std::string Fuzz_Settings(const uint8_t* data, size_t size) {
  return Guarded("settings", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    const std::string& dir = Scratch_Path();
    if (dir.empty() || !Write_File(dir + "/Norvane.ini", input)) {
      findings.Fail("settings: cannot write the scratch file");
      return;
    }
    // Spelled as the program spells it: a backslash before the file name.
    const std::string settings_path = dir + "\\Norvane.ini";

    const struct {
      const char* section;
      const char* key;
    } probes[] = {{"General", "ConnectionType"}, {"General", "ExtendedRules"},
                  {"Proxy", "Proxy"},            {"UpdateServers", "url1"},
                  {"Group1", "MaxSize"},         {"Group1", "mask1"}};
    for (const auto& probe : probes) {
      std::string value = Get_Private_Profile_String(probe.section, probe.key, settings_path);
      std::string where = std::string("settings: [") + probe.section + "] " + probe.key;
      findings.Check(value.size() <= 299, where + " longer than 299 characters");
      findings.Check(value.find('\n') == std::string::npos, where + " holds a line feed");
      // The section goes up in case and the key goes down, so a lookup that compares letters
      // exactly would give another value for a key that is present.
      std::string other = Get_Private_Profile_String(Upper_Ascii(probe.section),
                                                     Ref_Lower(probe.key), settings_path);
      findings.Check(other == value, where + " depends on letter case");
    }

    // The listing reads the file as the lookup does: the first occurrence of a key in the first
    // occurrence of its section is what the lookup finds.
    std::vector<Profile_Line> lines;
    if (List_Profile(settings_path, lines)) {
      std::set<std::string> sections_seen;
      std::set<std::string> keys_seen;
      std::string section;
      // False until a section header is met, so keys that stand before the first header are not
      // compared.
      bool first_section = false;
      for (const Profile_Line& line : lines) {
        if (line.kind == PROFILE_SECTION) {
          section = line.name;
          // The insert succeeds only the first time a name appears. With [A], [B], [a] in a file,
          // the keys below the third header are skipped, because a lookup in "a" ends up in the
          // first section. A name that is too long is not recorded.
          first_section =
              !line.name_too_long && sections_seen.insert(Lower_Ascii(section)).second;
        } else if (line.kind == PROFILE_KEY && first_section && !line.name_too_long &&
                   keys_seen.insert(Lower_Ascii(section) + "\n" + Lower_Ascii(line.name)).second &&
                   section.find('\0') == std::string::npos &&
                   line.name.find('\0') == std::string::npos) {
          findings.Check(Get_Private_Profile_String(section, line.name, settings_path) ==
                             line.value,
                         "settings: the listing's value of [" + Shown(section) + "] " +
                             Shown(line.name) + " is not the lookup's");
        }
      }
    }

    Run_Options options;
    // Starting values that Read_Settings may change. After code 0, both directories must still be
    // filled and end in a backslash.
    Run_Locations locations{".\\", ".\\Kavrel32.tmp\\",
                            "http://update.norvane.example/free/windows/"};
    std::ostringstream console;
    std::ostringstream log;
    Dual_Output out(&console, &log);
    int code = Read_Settings(out, options, locations, settings_path);
    findings.Check(code == 0 || code == 10 || code == 11 || code == 12,
                   "settings: Read_Settings gave " + std::to_string(code));
    findings.Check(console.str() == log.str(), "settings: console and log differ");
    // Works in both directions: success must print nothing, and a refusal must say something.
    findings.Check((code == 0) == console.str().empty(),
                   "settings: code " + std::to_string(code) + " printed " + Shown(console.str()));
    // The ranges of these options are required only when the file was accepted and DisableINI is
    // off.
    if (code == 0 && !options.DisableINI) {
      findings.Check(options.ConnectionType >= 0 && options.ConnectionType <= 2,
                     "settings: ConnectionType " + std::to_string(options.ConnectionType));
      findings.Check(options.ConnectionType != 2 || !options.Proxy.empty(),
                     "settings: proxy connection without a proxy");
    }
    if (code == 0) {
      findings.Check(!locations.BaseDir.empty() && locations.BaseDir.back() == '\\',
                     "settings: BaseDir " + Shown(locations.BaseDir));
      findings.Check(!locations.TempDir.empty() && locations.TempDir.back() == '\\',
                     "settings: TempDir " + Shown(locations.TempDir));
      Check_Servers(findings, options, locations.MainUrl, settings_path);
      // Ref_Default_Rules covers only the built-in rules. Check_Extended_Rules tests the extended
      // ones further down.
      if (!options.EnableExtendedRules) {
        Rule_List rules;
        std::ostringstream sink;
        Dual_Output quiet(&sink, nullptr);
        int rule_code = Build_Rule_List(options, settings_path, quiet, rules);
        findings.Check(rule_code == 0, "settings: default rules gave " + std::to_string(rule_code));
        Compare_Rules(findings, "settings: rules from the file's options", rules,
                      Ref_Default_Rules(options));
      }
    }
    // Run again with untouched options, so the server list is tested even when Read_Settings
    // refused the file.
    Check_Servers(findings, Run_Options{}, locations.MainUrl, settings_path);

    // With default options the rules must be the same whatever the file holds; the expected list
    // is built without looking at it.
    Run_Options defaults;
    Rule_List rules;
    std::ostringstream sink;
    Dual_Output quiet(&sink, nullptr);
    findings.Check(Build_Rule_List(defaults, settings_path, quiet, rules) == 0,
                   "settings: default rules failed");
    Compare_Rules(findings, "settings: default rules", rules, Ref_Default_Rules(defaults));

    Check_Extended_Rules(findings, settings_path);
  });
}

std::string Fuzz_Registry(const uint8_t* data, size_t size) {
  return Guarded("registry", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    const std::string& dir = Scratch_Path();
    if (dir.empty() || !Write_File(dir + "/settings.reg", input)) {
      findings.Fail("registry: cannot write the scratch file");
      return;
    }
    // Has to stay alive through the reads below. If one of them throws, its destructor restores
    // the environment before Guarded's handler runs.
    Registry_Variable variable(dir + "/settings.reg");

    std::string value = Read_Registry_String(Registry_Key, "UpdateUrl");
    // The limit is in characters, not bytes, so a value of 1023 two-byte letters is allowed
    // although it takes 2046 bytes.
    findings.Check(Ref_Characters(value) <= 1023, "registry: value of " +
                                                      std::to_string(Ref_Characters(value)) +
                                                      " characters");
    findings.Check(Read_Registry_String(Ref_Lower(Registry_Key), "UPDATEURL") == value,
                   "registry: key or value name depends on letter case");
    findings.Check(Registry_Update_Url() == value,
                   "registry: Registry_Update_Url differs from the value read");
    std::string other = Read_Registry_String("HKEY_CURRENT_USER\\Software\\Other", "Name");
    findings.Check(Ref_Characters(other) <= 1023, "registry: other value of " +
                                                      std::to_string(Ref_Characters(other)) +
                                                      " characters");
  });
}

// The first line feed splits the input into name and mask; later ones belong to the mask. Without
// a line feed the whole input is the name and the mask is empty.
std::string Fuzz_Mask(const uint8_t* data, size_t size) {
  return Guarded("mask", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    size_t split = input.find('\n');
    std::string name = input.substr(0, split);
    std::string mask = split == std::string::npos ? std::string() : input.substr(split + 1);

    bool result = Match_Mask(name, mask);
    findings.Check(Match_Mask(name, "*"), "mask: \"*\" does not match " + Shown(name));
    // A name with wildcards is a pattern when used as a mask, and more than 10 stars would make it
    // match nothing, so only plain names have to match themselves.
    if (name.find_first_of("*?") == std::string::npos) {
      findings.Check(Match_Mask(name, name), "mask: a name does not match itself: " + Shown(name));
    }
    // Letters beyond ASCII fold as the platform chooses; only ASCII texts have one answer.
    if (Is_Ascii(name) && Is_Ascii(mask)) {
      findings.Check(result == Ref_Match_Mask(name, mask),
                     "mask: " + Shown(name) + " against " + Shown(mask) + " gave " +
                         (result ? "TRUE" : "FALSE"));
      findings.Check(Match_Mask(Upper_Ascii(name), Ref_Lower(mask)) == result,
                     "mask: letter case changed the result");
      std::string normal = Ref_Normalize_Mask(Ref_Lower(mask));
      size_t stars = 0;
      for (char c : normal) stars += c == '*' ? 1 : 0;
      // Match_Normalized gets texts that are already lowered and normalized. Past 10 stars the
      // reference says no without matching, so the two are compared only up to that limit.
      if (stars <= 10) {
        findings.Check(Match_Normalized(Ref_Lower(name), normal) == result,
                       "mask: Match_Normalized differs from Match_Mask");
      }
    }
  });
}

std::string Fuzz_Numbers(const uint8_t* data, size_t size) {
  return Guarded("numbers", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    // Keeps the size within int. It also limits the work: with every position as a start, a long
    // run of blanks or digits is scanned again and again.
    if (input.size() > 1000000) return;
    const int end = static_cast<int>(input.size());
    // The end itself is included: there, Skip_Blanks must stay where it is and both number parsers
    // must return -1.
    for (int position = 0; position <= end; ++position) {
      const std::string where = " at " + std::to_string(position);
      int skipped = Skip_Blanks(input, position);
      findings.Check(skipped == Ref_Skip_Blanks(input, position),
                     "numbers: Skip_Blanks gave " + std::to_string(skipped) + where);

      // Both start from the same odd value. The reference sets its number to 0 on failure, so a
      // parser that leaves its own untouched is caught.
      int32_t number = -7;
      int32_t expected_number = -7;
      int got = Parse_Unsigned(input, position, number);
      int expected = Ref_Parse_Unsigned(input, position, expected_number);
      findings.Check(got == expected && number == expected_number,
                     "numbers: Parse_Unsigned gave " + std::to_string(got) + " and " +
                         std::to_string(number) + ", expected " + std::to_string(expected) +
                         " and " + std::to_string(expected_number) + where);

      int32_t value = 0;
      int32_t expected_value = 0;
      got = Parse_Signed(input, position, value);
      expected = Ref_Parse_Signed(input, position, expected_value);
      // The value counts only on success, as a failed signed parse leaves it open.
      findings.Check(got == expected && (got == -1 || value == expected_value),
                     "numbers: Parse_Signed gave " + std::to_string(got) + " and " +
                         std::to_string(value) + ", expected " + std::to_string(expected) +
                         " and " + std::to_string(expected_value) + where);
    }
  });
}

std::string Fuzz_Url(const uint8_t* data, size_t size) {
  return Guarded("url", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    int kind = Get_Url_Kind(input);
    findings.Check(kind == Ref_Url_Kind(input), "url: Get_Url_Kind gave " + std::to_string(kind));

    std::string normal = input;
    Normalize_Url(normal);
    findings.Check(normal == Ref_Normalize_Url(input), "url: Normalize_Url gave " + Shown(normal));
    std::string again = normal;
    Normalize_Url(again);
    findings.Check(again == normal, "url: Normalize_Url is not stable on " + Shown(normal));

    // The list holds copies of both texts, so the checks run on the input as it came and on its
    // normalized form.
    for (const std::string& text : {input, normal}) {
      std::string redacted = Redact_Url(text);
      findings.Check(Redact_Url(redacted) == redacted,
                     "url: Redact_Url is not stable on " + Shown(text));
      findings.Check(redacted == text || redacted.find("***") != std::string::npos,
                     "url: Redact_Url changed " + Shown(text) + " without hiding anything");
      Url_Parts parts;
      if (Split_Url(text, parts)) {
        findings.Check(!parts.host.empty() && parts.host.size() <= 256 &&
                           parts.path.size() <= 2048 && !parts.path.empty(),
                       "url: Split_Url gave parts past their limits for " + Shown(text));
        // Ties two separate readers together: where the splitter finds a password, the redacted
        // text has to carry the mark. It tests that the mark is there, not where.
        findings.Check(parts.password.empty() || redacted.find("***") != std::string::npos,
                       "url: Redact_Url shows the password that Split_Url reads in " +
                           Shown(text));
      }
    }
  });
}

std::string Fuzz_Manifest(const uint8_t* data, size_t size) {
  return Guarded("manifest", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    Manifest manifest;
    std::string error;
    if (Parse_Manifest(input, manifest, error) != 0) {
      // Every refusal must either point to a line or be the one error that concerns two lines at
      // once.
      findings.Check(error.rfind("line ", 0) == 0 || error == "two file records of one name",
                     "manifest: error without its line: " + Shown(error));
      return;
    }
    for (const Manifest_File& file : manifest.files) {
      findings.Check(Is_Publishable_Name(file.name),
                     "manifest: took the name " + Shown(file.name));
      // Compares addresses, not contents: Find must return this very record, so two records of one
      // name would show up here for the second.
      findings.Check(manifest.Find(file.name) == &file,
                     "manifest: Find missed " + Shown(file.name));
    }
    // What the writer makes of it reads back the same.
    Manifest again;
    // The comparison below goes by fields and not by bytes, so an input may be spelled differently
    // from what the writer produces.
    if (Parse_Manifest(Write_Manifest(manifest), again, error) != 0) {
      findings.Fail("manifest: the written manifest does not read back: " + error);
      return;
    }
    bool same = again.version == manifest.version && again.expires == manifest.expires &&
                again.list_size == manifest.list_size &&
                again.list_sha256 == manifest.list_sha256 &&
                again.files.size() == manifest.files.size();
    // The loop runs only while all is equal, including the sizes tested above, which keeps the
    // index inside both lists.
    for (size_t i = 0; same && i < again.files.size(); ++i) {
      const Manifest_File& a = again.files[i];
      const Manifest_File& b = manifest.files[i];
      same = a.name == b.name && a.size == b.size && a.crc == b.crc && a.sha256 == b.sha256;
    }
    findings.Check(same, "manifest: the written manifest reads back otherwise");
  });
}

std::string Fuzz_Signature(const uint8_t* data, size_t size) {
  return Guarded("signature", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    Minisign_Signature signature;
    std::string error;
    if (Parse_Signature_File(input, signature, error) == 0) {
      findings.Check(input.size() <= SIGNATURE_FILE_MAX, "signature: took an oversized file");
      Minisign_Signature again;
      // The "x" is a text given to the writer and is not among the fields compared; the rest must
      // come back unchanged.
      findings.Check(Parse_Signature_File(Format_Signature_File(signature, "x"), again, error) == 0 &&
                         again.kind == signature.kind && again.key_id == signature.key_id &&
                         again.signature == signature.signature &&
                         again.trusted_comment == signature.trusted_comment &&
                         again.global_signature == signature.global_signature,
                     "signature: the written file reads back otherwise");
      // The key of the signature's own id, made up: no input may be a valid signature by it.
      Minisign_Public_Key key{signature.key_id, {}};
      key.key[0] = 0x5A;
      // The ids are equal, so a refusal cannot come from a mismatch between them.
      findings.Check(Verify_Signature(key, signature, input) != Signature_Check::VALID,
                     "signature: a made-up key verified");
    } else {
      findings.Check(!error.empty(), "signature: refused without saying why");
    }

    // The same input is also tried as a public key file and as a list of key ids, whatever came of
    // it as a signature.
    Minisign_Public_Key key;
    if (Parse_Public_Key(input, key)) {
      Minisign_Public_Key again;
      findings.Check(Parse_Public_Key(Public_Key_File(key), again) && again.key_id == key.key_id &&
                         again.key == key.key,
                     "signature: the public key file reads back otherwise");
    }
    std::vector<Key_Id> ids;
    if (Parse_Key_Id_List(input, ids)) {
      for (Key_Id id : ids) {
        Key_Id again = 0;
        findings.Check(Parse_Key_Id(Key_Id_Text(id), again) && again == id,
                       "signature: a key id does not read back");
      }
    }
  });
}

std::string Fuzz_Chunk_Set(const uint8_t* data, size_t size) {
  return Guarded("chunk_set", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    Chunk_Set set;
    std::string error;
    if (Parse_Chunk_Set(input, set, error) != 0) {
      findings.Check(error.rfind("line ", 0) == 0 || error.rfind("larger than ", 0) == 0,
                     "chunk_set: error without its line: " + Shown(error));
      return;
    }
    for (size_t i = 0; i < set.files.size(); ++i) {
      const Indexed_File& file = set.files[i];
      findings.Check(Is_Publishable_Name(file.name), "chunk_set: took the name " + Shown(file.name));
      // Strictly ascending, so equal neighbours fail and a name can appear only once.
      findings.Check(i == 0 || set.files[i - 1].name < file.name, "chunk_set: names out of order");
      findings.Check(set.Find(file.name) == &file, "chunk_set: Find missed " + Shown(file.name));
      findings.Check(file.index_size >= CHUNK_INDEX_HEADER_SIZE && file.index_size <= CHUNK_INDEX_MAX,
                     "chunk_set: took an index size no index has");
    }
    // One spelling for one chunk file: what was read writes back to the very bytes.
    findings.Check(Write_Chunk_Set(set) == input, "chunk_set: the written file differs from the input");
  });
}

std::string Fuzz_Chunk_Index(const uint8_t* data, size_t size) {
  return Guarded("chunk_index", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    Chunk_Index index;
    std::string error;
    if (Parse_Chunk_Index(input, index, error) != 0) {
      findings.Check(!error.empty(), "chunk_index: refused without saying why");
      return;
    }
    findings.Check(Valid_Chunk_Params(index.params), "chunk_index: took parameters no cutter has");
    // The running sum makes the chunks cover the file without gaps or overlaps: sizes 10, 20 and 5
    // need the offsets 0, 10 and 30 and a file size of 35.
    uint64_t offset = 0;
    for (const Index_Chunk& chunk : index.chunks) {
      findings.Check(chunk.offset == offset, "chunk_index: an offset out of its place");
      findings.Check(chunk.size >= 1 && chunk.size <= index.params.max_size &&
                         chunk.Stored_Size() <= chunk.size,
                     "chunk_index: took a chunk out of its bounds");
      offset += chunk.size;
    }
    findings.Check(offset == index.file_size, "chunk_index: chunks that are not the file");
    findings.Check(Write_Chunk_Index(index) == input, "chunk_index: the written index differs");
    // Holding nothing is the case with the most to fetch, and even then the plan must stay within
    // the file's size.
    const Chunk_Holdings nothing(index);
    const Fetch_Plan plan = Plan_Fetch(index, nothing);
    findings.Check(plan.fetch_size <= index.file_size && plan.fetch_bytes <= plan.fetch_size,
                   "chunk_index: a plan that fetches more than the file");
  });
}

std::string Fuzz_Chunk_Frame(const uint8_t* data, size_t size) {
  return Guarded("chunk_frame", [&](Findings& findings) {
    const std::string input = As_Text(data, size);
    // Built once and used for later inputs too, so whatever one input leaves inside it must not
    // change the result of the next.
    static Chunk_Inflater inflater;
    std::string out;
    std::string error;
    // Bytes 0 to 3 are the claimed size, the lowest bit of byte 4 says whether the data counts as
    // compressed, and the rest is the stored data, possibly empty.
    if (input.size() >= 5) {
      Index_Chunk chunk;
      // Runs from index 3 down to 0, so the first byte ends up lowest: 00 10 00 00 gives 4096. The
      // test before the decrement stops the unsigned index at zero.
      for (size_t i = 4; i-- > 0;) chunk.size = chunk.size << 8 | static_cast<uint8_t>(input[i]);
      // Keeps the claimed size below 1048576, so the input cannot ask for gigabytes.
      chunk.size %= 1u << 20;
      const std::string stored = input.substr(5);
      // A stored size of 0 marks data kept as it is; the round trip below uses the same
      // convention.
      chunk.stored = (input[4] & 1) != 0 ? static_cast<uint32_t>(stored.size()) : 0;
      chunk.sha256 = Sha256_Of("no chunk has this name");
      const Chunk_Params params = Chunk_Params_For(256 * 1024);
      // Whatever the stored bytes claim, no chunk's bytes come out but the one the index names.
      findings.Check(inflater.Inflate(chunk, params, stored, out, error) == -1 && !error.empty(),
                     "chunk_frame: took a chunk of another name");
      // Holds for refused data too: a small frame that expands a great deal must be stopped at the
      // maximum.
      findings.Check(out.size() <= params.max_size, "chunk_frame: inflated past the maximum");
    }
    if (input.size() <= 64 * 1024) {
      static Chunk_Deflater deflater(3);
      std::string frame;
      const bool compressed = deflater.Deflate(input, frame);
      const Index_Chunk chunk{Sha256_Of(input), static_cast<uint32_t>(input.size()),
                              compressed ? static_cast<uint32_t>(frame.size()) : 0, 0};
      // Compression counts only if it saves at least one byte; otherwise the chunk is stored raw.
      findings.Check(!compressed || frame.size() < input.size(), "chunk_frame: kept a frame that grew");
      // An empty chunk is left out, in line with the index, where a chunk has at least one byte.
      if (!input.empty()) {
        findings.Check(inflater.Inflate(chunk, Chunk_Params_For(16 * 1024), compressed ? frame : input,
                                        out, error) == 0 && out == input,
                       "chunk_frame: a stored chunk does not inflate back: " + error);
      }
    }
  });
}

// The null at the end lets a caller walk the list without a count. A new target needs its name
// here and a row in Find_Fuzz_Entry, spelled the same.
const char* const Fuzz_Targets[] = {"list_file", "settings",  "registry",    "mask",
                                    "numbers",   "url",       "manifest",    "signature",
                                    "chunk_set", "chunk_index", "chunk_frame", nullptr};

// Compares the whole name with case and returns null for an unknown one, so the caller has to test
// the result before calling it.
Fuzz_Entry Find_Fuzz_Entry(std::string_view target) {
  static const struct {
    std::string_view name;
    Fuzz_Entry entry;
  } table[] = {{"list_file", Fuzz_List_File}, {"settings", Fuzz_Settings},
               {"registry", Fuzz_Registry},   {"mask", Fuzz_Mask},
               {"numbers", Fuzz_Numbers},     {"url", Fuzz_Url},
               {"manifest", Fuzz_Manifest},   {"signature", Fuzz_Signature},
               {"chunk_set", Fuzz_Chunk_Set}, {"chunk_index", Fuzz_Chunk_Index},
               {"chunk_frame", Fuzz_Chunk_Frame}};
  for (const auto& row : table) {
    if (row.name == target) return row.entry;
  }
  return nullptr;
}
