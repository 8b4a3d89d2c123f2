/*
 * Runs the norvane-publish command line: the words are checked against a table of command forms,
 * and the work on a set goes to Build_Set, Refresh_Set, Verify_Set or List_Set. Parse_Command_Line
 * must succeed first, because the functions after it use required options without testing for
 * them. Build goes through Chunking_Setup and then shares Signing_Setup with refresh, so that
 * mistakes in the options come out before the secret key is read. Usage errors return 2, and
 * exceptions end in Publish_Main as status 1.
 */
#include "publish/publish.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chunk/chunk_params.h"
#include "localfs/atomic_file.h"
#include "platform/file_info.h"
#include "platform/local_file_error.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "publish/read_file.h"
#include "publish/secret_key_file.h"
#include "publish/signed_set.h"
#include "run/program.h"
#include "trust/minisign.h"

namespace {

constexpr const char* PREFIX = "norvane-publish: ";
constexpr uint64_t PUBLIC_KEY_FILE_MAX = 64 * 1024;

// The parser does not read this text: an option named here works once COMMANDS lists it too.
constexpr const char* USAGE =
    "usage: norvane-publish keygen --key SECRET --pub PUBLIC [--no-passphrase | "
    "--passphrase-file FILE] [--force]\n"
    "       norvane-publish build DIR --key SECRET [--version N] [--expires WHEN] "
    "[--passphrase-file FILE] [--chunks [--chunk-size KIB]]\n"
    "       norvane-publish refresh DIR --key SECRET [--version N] [--expires WHEN] "
    "[--passphrase-file FILE]\n"
    "       norvane-publish verify DIR --pub PUBLIC... [--no-expiry]\n"
    "       norvane-publish list DIR\n"
    "       norvane-publish --help | --version\n"
    "WHEN: a count of hours, days or weeks (36h, 14d, 2w; default 30d) or a UTC time "
    "(2027-01-19T00:00:00Z)\n";

constexpr const char* HELP =
    "\n"
    "Makes and checks the update location in a directory: its list file kavrel32.lst and, for\n"
    "a signed location, the manifest kavrel32.man and its signature kavrel32.man.minisig.\n"
    "\n"
    "Commands:\n"
    "  keygen   make a key pair: the secret key file (mode 0600) and a minisign public key\n"
    "  build    write the list file, the manifest and its signature for the files of DIR\n"
    "  refresh  check DIR against its manifest, then sign it again with the next version\n"
    "           and a new expiry\n"
    "  verify   make every check a client with the given keys makes\n"
    "  list     write the unsigned list file of the files of DIR\n"
    "\n"
    "Options:\n"
    "  --key SECRET            the secret key file\n"
    "  --pub PUBLIC            a public key file; verify takes one for each key a client has\n"
    "  --passphrase-file FILE  the passphrase is the first line of FILE (else it is asked at\n"
    "                          the terminal)\n"
    "  --no-passphrase         keygen: write the secret key unencrypted\n"
    "  --force                 keygen: replace key files that exist\n"
    "  --version N             build, refresh: the manifest's version (default: the old\n"
    "                          manifest's + 1, or 1)\n"
    "  --expires WHEN          build, refresh: when clients stop taking the manifest\n"
    "  --no-expiry             verify: take a manifest past its expiry\n"
    "  -h, --help              this text\n"
    "  --version               (as the command) the program's version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 a usage error; verify gives the client's result code of\n"
    "its first failure (13, 14, 1, 3 or 4). See norvane-publish(1).\n";

// The words of one command line: its one positional argument, its options with values and
// its flags.
struct Command_Line {
  std::string command;
  std::string dir;
  // Keeps each value of a repeated option in the order given: verify goes through all of --pub,
  // while Value() takes the last.
  std::map<std::string, std::vector<std::string>> values;
  // Flag() looks for the key and not at the bool, so an entry holding false would still count as
  // given.
  std::map<std::string, bool> flags;

  // Null when the option was not given; `--version 3 --version 5` gives "5". An entry is made
  // together with its first value, so back() has something to return. The pointer leads into this
  // object and must not outlive it.
  const std::string* Value(const std::string& option) const {
    auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second.back();
  }
  bool Flag(const std::string& option) const { return flags.count(option) != 0; }
};

// What one command accepts. An option missing from its lists is refused as unexpected, even if
// another command has it.
struct Command_Form {
  const char* name;
  bool takes_dir;
  std::vector<std::string> value_options;
  std::vector<std::string> flag_options;
  // Tested with Value(), so each name must also stand in `value_options`; a flag listed here could
  // never be satisfied.
  std::vector<std::string> required;
};

// Publish_Main picks the function by name. A command added here without a branch there would go
// through Signing_Setup and run as a refresh.
const Command_Form COMMANDS[] = {
    {"keygen",
     false,
     {"--key", "--pub", "--passphrase-file"},
     {"--no-passphrase", "--force"},
     {"--key", "--pub"}},
    {"build",
     true,
     {"--key", "--version", "--expires", "--passphrase-file", "--chunk-size"},
     {"--chunks"},
     {"--key"}},
    {"refresh", true, {"--key", "--version", "--expires", "--passphrase-file"}, {}, {"--key"}},
    {"verify", true, {"--pub"}, {"--no-expiry"}, {"--pub"}},
    {"list", true, {}, {}, {}},
};

bool Asks_For_Help(const std::string& word) { return word == "--help" || word == "-h"; }

// The whole help: the forms of the commands, then what each command and option does.
void Print_Help() { std::cout << USAGE << HELP; }

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  for (const std::string& item : list) {
    if (item == word) return true;
  }
  return false;
}

// What Parse_Command_Line found besides a command to run.
constexpr int LINE_ANSWERED = -1;  // --help or --version, answered on standard output

// Returns 0 with `line` filled; LINE_ANSWERED; 2 after saying what is wrong.
int Parse_Command_Line(int argc, char** argv, Command_Line& line) {
  if (argc < 2) {
    std::cerr << USAGE;
    return 2;
  }
  line.command = argv[1];
  if (Asks_For_Help(line.command)) {
    Print_Help();
    return LINE_ANSWERED;
  }
  // Alone, the word asks for the program's version. With more words after it, it falls through to
  // the unknown command error, and behind build or refresh it is an option that takes a value.
  if (line.command == "--version" && argc == 2) {
    std::cout << "norvane-publish " << Program_Version << "\n";
    return LINE_ANSWERED;
  }
  const Command_Form* form = nullptr;
  for (const Command_Form& candidate : COMMANDS) {
    if (line.command == candidate.name) form = &candidate;
  }
  if (form == nullptr) {
    std::cerr << PREFIX << "unknown command " << line.command << "\n" << USAGE;
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    // Tested ahead of the command's own options and of the required ones, so `build --help` prints
    // the help although directory and key are missing.
    if (Asks_For_Help(word)) {
      Print_Help();
      return LINE_ANSWERED;
    }
    if (Contains(form->value_options, word)) {
      if (i + 1 == argc) {
        std::cerr << PREFIX << word << " needs a value\n";
        return 2;
      }
      // Takes the next word whatever it looks like: `--key -h` stores "-h" as the path, and the
      // help test above never sees it.
      line.values[word].push_back(argv[++i]);
    } else if (Contains(form->flag_options, word)) {
      line.flags[word] = true;
    } else if (form->takes_dir && line.dir.empty() && !word.empty() && word[0] != '-') {
      // The first plain word becomes the directory. A second one, an empty one or one with a
      // leading dash ends in the error below; a directory called -x can be given as ./-x.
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
    // Keygen, Signing_Setup and Verify dereference Value() or call values.at() for these options
    // with no test of their own, so this loop has to run before them.
    if (line.Value(option) == nullptr) {
      std::cerr << PREFIX << form->name << " needs " << option << "\n" << USAGE;
      return 2;
    }
  }
  return 0;
}

// Warns when users other than its owner may read the passphrase file `path`, which is as good
// as the key to them.
void Warn_If_Others_Read(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The overload with an error_code does not throw, so a bad path does not end the run here.
  // status() follows links, which gives the mode of the file that will be read and not of a link
  // to it.
  const fs::perms perms = fs::status(path, error).permissions();
  // A file that cannot be looked at cannot be read either, which reading it reports.
  if (error || (perms & (fs::perms::group_read | fs::perms::others_read)) == fs::perms::none) {
    return;
  }
  // The mask leaves at most four octal digits, such as 0644, which fit with their final null.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perms & fs::perms::mask));
  std::cerr << PREFIX << "warning: other users can read the passphrase file " << path << " (mode "
            << mode << "): chmod 600 " << path << "\n";
}

// `confirm` is true for Keygen, which takes a new passphrase, and false for Signing_Setup, which
// opens an existing key. Both come through here and so both give the warning about the file's
// mode.
Passphrase_Source Passphrase_From(const Command_Line& line, bool confirm) {
  Passphrase_Source source;
  if (const std::string* file = line.Value("--passphrase-file")) {
    source.file = *file;
    Warn_If_Others_Read(*file);
  }
  source.confirm = confirm;
  return source;
}

// Looks at the entry itself, so a symbolic link that leads nowhere exists too, and Keygen does not
// replace it without --force.
bool Exists(const std::string& path) {
  File_Info info;
  return Info_Of_Path(path, info, NOFOLLOW_LINKS);
}

// The directory entry `path` names, spelt one way: its directory resolved, its last name as
// it is (a link there is replaced by a write, never followed).
std::filesystem::path Entry_Of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Makes the path absolute and drops "." and ".." from its text: in /home/u, "./a/../k" becomes
  // /home/u/k.
  const fs::path full = fs::absolute(path, error).lexically_normal();
  // Resolves links in the directory and also accepts one that does not exist yet. If /data links
  // to /srv, then /data/k and /srv/k both come out as /srv/k.
  const fs::path directory = fs::weakly_canonical(full.parent_path(), error);
  // A directory that cannot be resolved leaves the path compared by its text alone.
  return error ? full : directory / full.filename();
}

// Everything that can refuse the command comes before the key is generated, so up to that point
// existing key files are untouched.
int Keygen(const Command_Line& line) {
  const std::string& secret_path = *line.Value("--key");
  const std::string& public_path = *line.Value("--pub");
  if (line.Flag("--no-passphrase") && line.Value("--passphrase-file") != nullptr) {
    std::cerr << PREFIX << "--no-passphrase and --passphrase-file exclude each other\n";
    return 2;
  }
  // A key written over the other, or over the passphrase it was made with, is lost.
  std::vector<std::pair<const char*, const std::string*>> files = {{"--key", &secret_path},
                                                                    {"--pub", &public_path}};
  if (const std::string* passphrase = line.Value("--passphrase-file")) {
    files.emplace_back("--passphrase-file", passphrase);
  }
  // Compares each pair once: for three files 0 with 1, 0 with 2 and 1 with 2. The check stands
  // before the one for --force, which therefore does not lift it.
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (Entry_Of(*files[i].second) != Entry_Of(*files[j].second)) continue;
      std::cerr << PREFIX << files[i].first << " and " << files[j].first << " name one file, "
                << *files[j].second << ": each needs a file of its own\n";
      return 2;
    }
  }
  if (!line.Flag("--force")) {
    // The passphrase file is left out, since it is read and has to exist.
    for (const std::string* path : {&secret_path, &public_path}) {
      if (Exists(*path)) {
        std::cerr << PREFIX << *path << " exists; --force replaces it\n";
        return 1;
      }
    }
  }
  std::string passphrase;
  std::string error;
  // With --no-passphrase the string stays empty, and that empty string is all that tells
  // Write_Secret_Key_File about the choice.
  if (!line.Flag("--no-passphrase") &&
      Get_Passphrase(Passphrase_From(line, true), passphrase, error) != 0) {
    std::cerr << PREFIX << error << " (or --no-passphrase for a key without one)\n";
    return 1;
  }
  Publisher_Key key{Ed25519_Secret::Generate(), New_Key_Id()};
  const Minisign_Public_Key public_key = key.Public();
  // If the second write throws, the new secret key file is already in place, and another keygen
  // for the same paths needs --force.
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
  // The clock is read once, so the default expiry, a relative --expires and the time passed on in
  // `options` start from the same moment.
  options.now = time(nullptr);
  options.key_file = *line.Value("--key");
  if (const std::string* file = line.Value("--passphrase-file")) options.passphrase_file = *file;
  if (const std::string* version = line.Value("--version")) {
    uint64_t value = 0;
    char* end = nullptr;
    // strtoull returns its largest value both for that number and on overflow; errno tells them
    // apart and must be 0 beforehand. 18446744073709551616 is refused this way.
    errno = 0;
    value = std::strtoull(version->c_str(), &end, 10);
    // strtoull itself skips blanks and takes a sign, and would turn -1 into 18446744073709551615.
    // Asking for a digit in front shuts that out, and the test of `*end` refuses a tail as in
    // "12x".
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
  // Comes last, so a mistake in the options is reported before a passphrase is asked for. `key`
  // may be used when this returns 0.
  if (Read_Secret_Key_File(*line.Value("--key"), Passphrase_From(line, false), key, error) != 0) {
    std::cerr << PREFIX << error << "\n";
    return 1;
  }
  return 0;
}

// Reads --chunks and --chunk-size of build. Returns 0, or the exit status.
int Chunking_Setup(const Command_Line& line, Sign_Options& options) {
  const std::string* size = line.Value("--chunk-size");
  // A size without --chunks is an error and not ignored; with neither option, `options.chunks` is
  // left untouched.
  if (!line.Flag("--chunks")) {
    if (size == nullptr) return 0;
    std::cerr << PREFIX << "--chunk-size needs --chunks\n";
    return 2;
  }
  uint32_t average = DEFAULT_CHUNK_AVERAGE;
  if (size != nullptr) {
    int64_t kib = 0;
    // 64 passes, 48 fails because it has two bits set, and 4096 fails the range. The lower bound
    // is needed beside the bit test: the cast turns the lowest int64_t into 2^63, which has a
    // single bit.
    if (!Parse_Decimal(*size, kib) || kib < 1 || kib > 2048 ||
        !std::has_single_bit(static_cast<uint64_t>(kib))) {
      std::cerr << PREFIX << "--chunk-size takes the average chunk in KiB, a power of two from 1 "
                << "to 2048, not " << *size << "\n";
      return 2;
    }
    // At most 2048 * 1024 = 2097152, so the cast loses nothing.
    average = static_cast<uint32_t>(kib * 1024);
  }
  options.chunks = Chunk_Params_For(average);
  return 0;
}

// Reads all the keys before checking the set. A key file that cannot be read or parsed gives 2,
// which stays apart from the result codes listed in the help for verify.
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
  // --no-expiry is turned round here: the argument says whether the expiry is to be checked.
  return Verify_Set(line.dir, keys, !line.Flag("--no-expiry"), time(nullptr), std::cout, std::cerr);
}

}  // namespace

int Publish_Main(int argc, char** argv) {
  Command_Line line;
  if (const int status = Parse_Command_Line(argc, argv, line); status != 0) {
    // Help and version are a success for the shell, so -1 becomes exit status 0.
    return status == LINE_ANSWERED ? 0 : status;
  }
  try {
    if (line.command == "keygen") return Keygen(line);
    // Verify and list return before a Publisher_Key exists, so neither asks for a secret key or
    // passphrase.
    if (line.command == "verify") return Verify(line);
    if (line.command == "list") return List_Set(line.dir, std::cout, std::cerr);
    Publisher_Key key;
    Sign_Options options;
    if (line.command == "build") {
      if (const int status = Chunking_Setup(line, options); status != 0) return status;
    }
    if (const int status = Signing_Setup(line, key, options); status != 0) return status;
    return line.command == "build" ? Build_Set(line.dir, key, options, std::cout, std::cerr)
                                   : Refresh_Set(line.dir, key, options, std::cout, std::cerr);
  } catch (const Local_File_Error& error) {
    std::cerr << PREFIX << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    // Also takes what the standard library throws, such as std::bad_alloc, which would otherwise
    // leave this function without a message or status.
    std::cerr << PREFIX << error.what() << "\n";
    return 1;
  }
}
