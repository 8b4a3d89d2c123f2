#include "publish/secret_key_file.h"

#include <cerrno>

#include "localfs/atomic_file.h"
#include "platform/system_error.h"
#include "platform/terminal.h"
#include "publish/read_file.h"

namespace {

constexpr std::string_view KEY_LINE_PREFIX = "norvane-publish secret key ";
constexpr uint64_t KEY_FILE_MAX = 64 * 1024;
constexpr uint64_t PASSPHRASE_FILE_MAX = 64 * 1024;
constexpr size_t PASSPHRASE_MAX = 1023;

std::string First_Line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks at the terminal with echo off. Returns 0; -1 when there is no terminal.
int Ask_Terminal(const char* prompt, std::string& answer) {
  return Ask_At_Terminal(prompt, PASSPHRASE_MAX, answer);
}

}  // namespace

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
    return 0;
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
