#include "publish/secret_key_file.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "localfs/atomic_file.h"
#include "platform/system_error.h"
#include "platform/terminal.h"
#include "publish/read_file.h"
#include "trust/base64.h"

namespace {

constexpr std::string_view KEY_LINE_PREFIX = "norvane-publish secret key ";
constexpr uint64_t KEY_FILE_MAX = SECRET_KEY_SCAN_MAX;
constexpr uint64_t PASSPHRASE_FILE_MAX = 64 * 1024;

std::string First_Line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The lines of `text`, each without its line end (LF or CRLF).
std::vector<std::string_view> Lines_Of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool Starts_With(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A line "-----BEGIN <LABEL>-----" whose label ends in "PRIVATE KEY", later its END line with
// text between: an armoured private key, whatever the algorithm.
bool Holds_Pem_Private_Key(const std::vector<std::string_view>& lines) {
  constexpr std::string_view BEGIN = "-----BEGIN ";
  constexpr std::string_view DASHES = "-----";
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!Starts_With(line, BEGIN) || line.size() < BEGIN.size() + DASHES.size() ||
        line.substr(line.size() - DASHES.size()) != DASHES) {
      continue;
    }
    const std::string_view label =
        line.substr(BEGIN.size(), line.size() - BEGIN.size() - DASHES.size());
    constexpr std::string_view KIND = "PRIVATE KEY";
    if (label.size() < KIND.size() || label.substr(label.size() - KIND.size()) != KIND) continue;
    const std::string end = "-----END " + std::string(label) + "-----";
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j] == end) {
        if (j > i + 1) return true;
        break;
      }
    }
  }
  return false;
}

// minisign's secret key file: an untrusted comment, then the base64 of 158 bytes that begin
// with the signature algorithm "Ed" and carry the checksum algorithm "B2" after the two bytes
// of the key derivation's.
bool Is_Minisign_Secret_Key(const std::vector<std::string_view>& lines) {
  if (lines.size() < 2 || !Starts_With(lines[0], "untrusted comment:")) return false;
  std::string decoded;
  return Base64_Decode(lines[1], decoded) && decoded.size() == 158 &&
         decoded.compare(0, 2, "Ed") == 0 && decoded.compare(4, 2, "B2") == 0;
}

// Asks at the terminal with echo off. Returns 0; -1 when there is no terminal. One character
// past the limit is kept, which is enough to refuse the passphrase; the rest of the line is not.
int Ask_Terminal(const char* prompt, std::string& answer) {
  return Ask_At_Terminal(prompt, PEM_PASSPHRASE_MAX + 1, answer);
}

}  // namespace

// A key made with a longer passphrase could never be opened again.
int Check_Length(const std::string& passphrase, std::string& error) {
  if (passphrase.size() <= PEM_PASSPHRASE_MAX) return 0;
  error = "the passphrase is longer than " + std::to_string(PEM_PASSPHRASE_MAX) +
          " bytes, the most a key can be opened with";
  return -1;
}

int Get_Passphrase(const Passphrase_Source& source, std::string& passphrase, std::string& error) {
  if (!source.file.empty()) {
    std::string text;
    if (const int failure = Read_Whole_File(source.file, PASSPHRASE_FILE_MAX, text); failure != 0) {
      error = "cannot read " + source.file + ": " + System_Error_Text(failure);
      return -1;
    }
    passphrase = First_Line(text);
    if (passphrase.empty()) {
      error = "the passphrase file " + source.file + " begins with an empty line";
      return -1;
    }
    return Check_Length(passphrase, error);
  }
  std::string first;
  if (Ask_Terminal("Passphrase: ", first) != 0) {
    error = "no terminal to ask for the passphrase at: give --passphrase-file FILE";
    return -1;
  }
  if (first.empty()) {
    error = "an empty passphrase";
    return -1;
  }
  if (Check_Length(first, error) != 0) return -1;
  if (source.confirm) {
    std::string second;
    if (Ask_Terminal("Passphrase again: ", second) != 0 || second != first) {
      error = "the two passphrases differ";
      return -1;
    }
  }
  passphrase = first;
  return 0;
}

void Write_Secret_Key_File(const std::string& path, const Publisher_Key& key,
                           const std::string& passphrase) {
  const std::string text =
      std::string(KEY_LINE_PREFIX) + Key_Id_Text(key.key_id) + "\n" + key.secret.To_Pem(passphrase);
  Write_File_Atomically(path, text, 0600);
}

int Read_Secret_Key_File(const std::string& path, const Passphrase_Source& source,
                         Publisher_Key& key, std::string& error) {
  std::string text;
  if (const int failure = Read_Whole_File(path, KEY_FILE_MAX, text); failure != 0) {
    error = "cannot read " + path + ": " + System_Error_Text(failure);
    return -1;
  }
  const std::string line = First_Line(text);
  Key_Id id = 0;
  if (line.substr(0, KEY_LINE_PREFIX.size()) != KEY_LINE_PREFIX ||
      !Parse_Key_Id(line.substr(KEY_LINE_PREFIX.size()), id)) {
    error = path + " is no secret key of norvane-publish";
    return -1;
  }
  const std::string_view pem = std::string_view(text).substr(text.find('\n') + 1);
  std::string passphrase;
  if (Ed25519_Secret::Pem_Is_Encrypted(pem) && Get_Passphrase(source, passphrase, error) != 0) {
    return -1;
  }
  Ed25519_Secret secret;
  if (Ed25519_Secret::From_Pem(pem, passphrase, secret, error) != 0) {
    error = path + ": " + error;
    return -1;
  }
  key.secret = std::move(secret);
  key.key_id = id;
  return 0;
}

bool Is_Secret_Key_Text(std::string_view head) {
  if (Starts_With(head, KEY_LINE_PREFIX)) return true;
  const std::vector<std::string_view> lines = Lines_Of(head);
  return Holds_Pem_Private_Key(lines) || Is_Minisign_Secret_Key(lines);
}
