#include "publish/publish.h"

#include <cerrno>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "localfs/atomic_file.h"
#include "platform/file_info.h"
#include "platform/local_file_error.h"
#include "platform/system_error.h"
#include "publish/read_file.h"
#include "publish/secret_key_file.h"
#include "publish/signed_set.h"
#include "trust/minisign.h"

namespace {

constexpr const char* PREFIX = "norvane-publish: ";
constexpr uint64_t PUBLIC_KEY_FILE_MAX = 64 * 1024;

constexpr const char* USAGE =
    "usage: norvane-publish keygen --key SECRET --pub PUBLIC [--no-passphrase | "
    "--passphrase-file FILE] [--force]\n"
    "       norvane-publish build DIR --key SECRET [--version N] [--expires WHEN] "
    "[--passphrase-file FILE]\n"
    "       norvane-publish refresh DIR --key SECRET [--version N] [--expires WHEN] "
    "[--passphrase-file FILE]\n"
    "       norvane-publish verify DIR --pub PUBLIC... [--no-expiry]\n"
    "WHEN: a count of hours, days or weeks (36h, 14d, 2w; default 30d) or a UTC time "
    "(2027-01-19T00:00:00Z)\n";

// The words of one command line: its one positional argument, its options with values and
// its flags.
struct Command_Line {
  std::string command;
  std::string dir;
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;

  const std::string* Value(const std::string& option) const {
    auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second.back();
  }
  bool Flag(const std::string& option) const { return flags.count(option) != 0; }
};

struct Command_Form {
  const char* name;
  bool takes_dir;
  std::vector<std::string> value_options;
  std::vector<std::string> flag_options;
  std::vector<std::string> required;
};

const Command_Form COMMANDS[] = {
    {"keygen",
     false,
     {"--key", "--pub", "--passphrase-file"},
     {"--no-passphrase", "--force"},
     {"--key", "--pub"}},
    {"build", true, {"--key", "--version", "--expires", "--passphrase-file"}, {}, {"--key"}},
    {"refresh", true, {"--key", "--version", "--expires", "--passphrase-file"}, {}, {"--key"}},
    {"verify", true, {"--pub"}, {"--no-expiry"}, {"--pub"}},
};

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& item : list) {
    if (item == word) return true;
  }
  return false;
}

// Returns 0 with `line` filled; 2 after saying what is wrong.
int Parse_Command_Line(int argc, char** argv, Command_Line& line) {
  if (argc < 2) {
    std::cerr << USAGE;
    return 2;
  }
  line.command = argv[1];
  const Command_Form* form = nullptr;
  for (const Command_Form& candidate : COMMANDS) {
    if (line.command == candidate.name) form = &candidate;
  }
  if (form == nullptr) {
    if (line.command == "--help" || line.command == "-h") {
      std::cout << USAGE;
      return 2;
    }
    std::cerr << PREFIX << "unknown command " << line.command << "\n" << USAGE;
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (Contains(form->value_options, word)) {
      if (i + 1 == argc) {
        std::cerr << PREFIX << word << " needs a value\n";
        return 2;
      }
      line.values[word].push_back(argv[++i]);
    } else if (Contains(form->flag_options, word)) {
      line.flags[word] = true;
    } else if (form->takes_dir && line.dir.empty() && !word.empty() && word[0] != '-') {
      line.dir = word;
    } else {
      std::cerr << PREFIX << "unexpected " << word << " for " << form->name << "\n" << USAGE;
      return 2;
    }
  }
  if (form->takes_dir && line.dir.empty()) {
    std::cerr << PREFIX << form->name << " needs a directory\n" << USAGE;
    return 2;
  }
  for (const std::string& option : form->required) {
    if (line.Value(option) == nullptr) {
      std::cerr << PREFIX << form->name << " needs " << option << "\n" << USAGE;
      return 2;
    }
  }
  return 0;
}

Passphrase_Source Passphrase_From(const Command_Line& line, bool confirm) {
  Passphrase_Source source;
  if (const std::string* file = line.Value("--passphrase-file")) source.file = *file;
  source.confirm = confirm;
  return source;
}

bool Exists(const std::string& path) {
  File_Info info;
  return Info_Of_Path(path, info, NOFOLLOW_LINKS);
}

int Keygen(const Command_Line& line) {
  const std::string& secret_path = *line.Value("--key");
  const std::string& public_path = *line.Value("--pub");
  if (line.Flag("--no-passphrase") && line.Value("--passphrase-file") != nullptr) {
    std::cerr << PREFIX << "--no-passphrase and --passphrase-file exclude each other\n";
    return 2;
  }
  if (!line.Flag("--force")) {
    for (const std::string* path : {&secret_path, &public_path}) {
      if (Exists(*path)) {
        std::cerr << PREFIX << *path << " exists; --force replaces it\n";
        return 1;
      }
    }
  }
  std::string passphrase;
  std::string error;
  if (!line.Flag("--no-passphrase") &&
      Get_Passphrase(Passphrase_From(line, true), passphrase, error) != 0) {
    std::cerr << PREFIX << error << " (or --no-passphrase for a key without one)\n";
    return 1;
  }
  Publisher_Key key{Ed25519_Secret::Generate(), New_Key_Id()};
  const Minisign_Public_Key public_key = key.Public();
  Write_Secret_Key_File(secret_path, key, passphrase);
  Write_File_Atomically(public_path, Public_Key_File(public_key));
  std::cout << "key id " << Key_Id_Text(key.key_id) << "\n"
            << "secret key " << secret_path << " (keep it secret)\n"
            << "public key " << public_path << "\n"
            << "for the clients' Norvane.ini:\n[Trust]\nKey1=" << Public_Key_Line(public_key)
            << "\n";
  return 0;
}

// Reads the key and the signing options of build and refresh. Returns 0, or the exit status.
int Signing_Setup(const Command_Line& line, Publisher_Key& key, Sign_Options& options) {
  options.now = time(nullptr);
  if (const std::string* version = line.Value("--version")) {
    uint64_t value = 0;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(version->c_str(), &end, 10);
    if (version->empty() || *end != '\0' || errno != 0 || (*version)[0] < '0' ||
        (*version)[0] > '9') {
      std::cerr << PREFIX << "--version takes a whole number, not " << *version << "\n";
      return 2;
    }
    options.version = value;
  }
  const std::string* expires = line.Value("--expires");
  if (expires == nullptr) {
    options.expires = static_cast<int64_t>(options.now) + DEFAULT_VALIDITY_SECONDS;
  } else if (!Parse_Expiry(*expires, options.now, options.expires)) {
    std::cerr << PREFIX << "--expires takes 36h, 14d, 2w or a future UTC time like "
              << "2027-01-19T00:00:00Z, not " << *expires << "\n";
    return 2;
  }
  std::string error;
  if (Read_Secret_Key_File(*line.Value("--key"), Passphrase_From(line, false), key, error) != 0) {
    std::cerr << PREFIX << error << "\n";
    return 1;
  }
  return 0;
}

int Verify(const Command_Line& line) {
  std::vector<Minisign_Public_Key> keys;
  for (const std::string& path : line.values.at("--pub")) {
    std::string text;
    if (const int error = Read_Whole_File(path, PUBLIC_KEY_FILE_MAX, text); error != 0) {
      std::cerr << PREFIX << "cannot read " << path << ": " << System_Error_Text(error) << "\n";
      return 2;
    }
    Minisign_Public_Key key;
    if (!Parse_Public_Key(text, key)) {
      std::cerr << PREFIX << path << " is no minisign public key\n";
      return 2;
    }
    keys.push_back(key);
  }
  return Verify_Set(line.dir, keys, !line.Flag("--no-expiry"), time(nullptr), std::cout, std::cerr);
}

}  // namespace

int Publish_Main(int argc, char** argv) {
  Command_Line line;
  if (const int status = Parse_Command_Line(argc, argv, line); status != 0) return status;
  try {
    if (line.command == "keygen") return Keygen(line);
    if (line.command == "verify") return Verify(line);
    Publisher_Key key;
    Sign_Options options;
    if (const int status = Signing_Setup(line, key, options); status != 0) return status;
    return line.command == "build" ? Build_Set(line.dir, key, options, std::cout, std::cerr)
                                   : Refresh_Set(line.dir, key, options, std::cout, std::cerr);
  } catch (const Local_File_Error& error) {
    std::cerr << PREFIX << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << PREFIX << error.what() << "\n";
    return 1;
  }
}
