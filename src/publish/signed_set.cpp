#include "publish/signed_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "listfile/list_file.h"
#include "localfs/atomic_file.h"
#include "chunk/chunk_store.h"
#include "localfs/sha256.h"
#include "platform/directory.h"
#include "platform/file_info.h"
#include "platform/local_file_error.h"
#include "platform/system_error.h"
#include "publish/chunked_set.h"
#include "publish/read_file.h"
#include "publish/secret_key_file.h"
#include "run/run_options.h"
#include "trust/manifest.h"
#include "trust/trust_check.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* PREFIX = "norvane-publish: ";
constexpr const char* UNTRUSTED_COMMENT = "signature from norvane-publish secret key";
// The latest expiry the manifest's time form can carry.
constexpr int64_t LAST_EXPIRY = 253402300799;  // 9999-12-31T23:59:59Z

std::string In_Dir(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

constexpr const char* SET_FILES[] = {List_File_Name, Manifest_File_Name, Signature_File_Name};

bool Is_Set_File(const std::string& name) {
  return std::find(std::begin(SET_FILES), std::end(SET_FILES), name) != std::end(SET_FILES);
}

// What an interrupted write of one of the set's own files left behind. Only these names: a data
// file may end in the same suffix.
bool Is_Own_Temporary(const std::string& name) {
  return std::any_of(std::begin(SET_FILES), std::end(SET_FILES),
                     [&](const char* target) { return Is_Atomic_Temp_Name(name, target); }) ||
         Is_Atomic_Temp_Name(name, Chunk_Set_File_Name) ||
         Is_Atomic_Temp_Name(name, Chunk_Set_Signature_File_Name);
}

// Lists the regular files of `dir` that make up the set, in byte order, with a note for each
// entry left out but the set's own files; the chunk store is passed over without a word when
// `chunked`. Returns 0; 1 when `dir` cannot be read or holds names that cannot be published.
int Set_File_Names(const std::string& dir, bool chunked, std::vector<std::string>& names,
                   std::ostream& err) {
  const Directory entries = Directory::Open(dir);
  if (!entries.Valid()) {
    err << PREFIX << "cannot read the directory " << dir << ": " << System_Error_Text(errno)
        << "\n";
    return 1;
  }
  std::vector<std::pair<std::string, const char*>> skipped;
  std::vector<std::string> refused;
  for (const std::string& name : entries.Names()) {
    if (Is_Set_File(name) || Is_Chunk_Data_Name(name)) continue;
    File_Info status;
    const bool known = entries.Info(name, status);
    if (chunked && known && status.Is_Directory() && name == Chunk_Store_Dir) continue;
    if (Is_Own_Temporary(name)) {
      skipped.emplace_back(name, "a temporary file of an interrupted norvane-publish");
    } else if (!known || !status.Is_Regular()) {
      skipped.emplace_back(name, "not a regular file");
    } else if (!Is_Publishable_Name(name)) {
      refused.push_back(name);
    } else {
      names.push_back(name);
    }
  }
  std::sort(skipped.begin(), skipped.end());
  for (const auto& [name, why] : skipped) {
    err << PREFIX << "skipped " << Printable_Name(name) << ": " << why << "\n";
  }
  std::sort(refused.begin(), refused.end());
  for (const std::string& name : refused) {
    err << PREFIX << "cannot publish \"" << Printable_Name(name)
        << "\": clients refuse names with /, \\, :, a comma or a control character\n";
  }
  if (!refused.empty()) return 1;
  std::sort(names.begin(), names.end());
  return 0;
}

// The file `path` of `size` bytes is `private_file`, under any name or link.
bool Is_Same_File(const std::string& path, uint64_t size, const std::string& private_file) {
  if (private_file.empty()) return false;
  std::error_code error;
  // The size first: most files cannot be it, and cost no more look-ups then.
  if (fs::file_size(private_file, error) != size || error) return false;
  return fs::equivalent(path, private_file, error) && !error;
}

// Measures the files `names` of `dir` into `files`, in that order. Returns 0; 1 after saying
// why when one cannot be read, or holds a secret key or is the key or passphrase file of
// `options` (none of which may be published: each is named).
int Measure_Set_Files(const std::string& dir, const std::vector<std::string>& names,
                      const Sign_Options& options, std::vector<Manifest_File>& files,
                      std::ostream& err) {
  files.clear();
  files.reserve(names.size());
  std::vector<std::pair<std::string, const char*>> refused;
  std::string head;
  for (const std::string& name : names) {
    Manifest_File file;
    file.name = name;
    const std::string path = In_Dir(dir, name);
    if (const int error =
            Measure_File(path, SECRET_KEY_SCAN_MAX, head, file.crc, file.sha256, file.size);
        error != 0) {
      err << PREFIX << "cannot read " << path << ": " << System_Error_Text(error) << "\n";
      return 1;
    }
    if (Is_Secret_Key_Text(head) || Is_Same_File(path, file.size, options.key_file)) {
      refused.emplace_back(name, "it holds a secret key");
    } else if (Is_Same_File(path, file.size, options.passphrase_file)) {
      refused.emplace_back(name, "it is the passphrase file");
    }
    files.push_back(std::move(file));
  }
  for (const auto& [name, why] : refused) {
    err << PREFIX << "cannot publish \"" << Printable_Name(name) << "\": " << why
        << "; keep it outside " << dir << "\n";
  }
  return refused.empty() ? 0 : 1;
}

// The list file of `files`: a "+" line with each name and CRC-32, in their order.
std::string List_Text(const std::vector<Manifest_File>& files) {
  std::string list;
  for (const Manifest_File& file : files) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", file.crc);
    list.append("+").append(file.name).append(",").append(crc).append("\n");
  }
  return list;
}

// Reads a file of the set that may be missing. Returns 0, ENOENT, or 1 after saying why.
int Read_Set_File(const std::string& path, uint64_t max, std::string& out, std::ostream& err) {
  const int error = Read_Whole_File(path, max, out);
  if (error == 0 || error == ENOENT) return error;
  err << PREFIX << "cannot read " << path << ": " << System_Error_Text(error) << "\n";
  return 1;
}

// The version of the new manifest, rising above the old one's `old` (0 when there is none).
int Next_Version(const std::optional<uint64_t>& old, const Sign_Options& options, uint64_t& version,
                 std::ostream& err) {
  if (options.version && old && *options.version <= *old) {
    err << PREFIX << "version " << *options.version << " does not rise above the old manifest's "
        << *old << ": clients would refuse it\n";
    return 1;
  }
  if (!options.version && old && *old == UINT64_MAX) {
    err << PREFIX << "the old manifest's version is the last there is\n";
    return 1;
  }
  version = options.version ? *options.version : old ? *old + 1 : 1;
  return 0;
}

// Writes the manifest, then its signature. Returns 0, or 1 after saying why.
int Write_Signed_Manifest(const std::string& dir, const Manifest& manifest,
                          const Publisher_Key& key, time_t now, std::ostream& out,
                          std::ostream& err) {
  const std::string text = Write_Manifest(manifest);
  const std::string comment = "timestamp:" + std::to_string(static_cast<long long>(now)) +
                              "\tfile:" + Manifest_File_Name +
                              "\tversion:" + std::to_string(manifest.version);
  const Minisign_Signature signature = Sign_Message(key.secret, key.key_id, text, comment);
  try {
    Write_File_Atomically(In_Dir(dir, Manifest_File_Name), text);
    Write_File_Atomically(In_Dir(dir, Signature_File_Name),
                          Format_Signature_File(signature, UNTRUSTED_COMMENT));
  } catch (const Local_File_Error& error) {
    err << PREFIX << error.what() << "\n";
    return 1;
  }
  out << PREFIX << dir << ": version " << manifest.version << ", " << manifest.files.size()
      << " files, expires " << Format_Utc_Time(manifest.expires) << ", signed by key "
      << Key_Id_Text(key.key_id) << "\n";
  return 0;
}

// Reads the old manifest's version for `build`. Returns 0 (`old` empty when there is none), or
// 1 after saying why.
int Old_Version(const std::string& dir, std::optional<uint64_t>& old, const Sign_Options& options,
                std::ostream& err) {
  std::string bytes;
  const std::string path = In_Dir(dir, Manifest_File_Name);
  const int read = Read_Set_File(path, MANIFEST_MAX_DEFAULT, bytes, err);
  if (read == ENOENT) return 0;
  if (read != 0) return 1;
  Manifest manifest;
  std::string fault;
  if (Parse_Manifest(bytes, manifest, fault) != 0) {
    // Without a version given, the next one cannot be known.
    if (options.version) return 0;
    err << PREFIX << "cannot read the version of " << path << " (" << fault
        << "): give --version N\n";
    return 1;
  }
  old = manifest.version;
  return 0;
}

struct Verify_Report {
  int code = 0;
  std::ostream& err;

  void Fail(int failure, const std::string& line) {
    err << line << "\n";
    if (code == 0) code = failure;
  }
};

// Every check of the data of `dir` against its accepted `manifest` that a client makes: the list
// file against its record, each listed entry against its record, each listed file's size,
// CRC-32 and SHA-256. Reports each failure into `report`, unsafe names skipped on `out`.
// Returns the count of files that match.
size_t Check_Set_Data(const std::string& dir, const Manifest& manifest, Verify_Report& report,
                      std::ostream& out) {
  const std::string list_path = In_Dir(dir, List_File_Name);
  Sha256_Digest list_sha256;
  uint64_t list_size = 0;
  if (const int error = File_SHA256(list_path, list_sha256, list_size); error != 0) {
    report.Fail(TRUST_REFUSED, "Error: cannot read " + list_path + ": " + System_Error_Text(error));
    return 0;
  }
  if (Trust_Verdict list = Check_List_File(manifest, list_size, list_sha256); !list.Accepted()) {
    report.Fail(list.code, list.line);
    return 0;
  }
  Entry_List entries;
  try {
    Read_List_File(list_path, "", entries);
  } catch (const Local_File_Error& error) {
    report.Fail(3, std::string("Error: ") + error.what());
    return 0;
  }

  size_t checked = 0;
  for (const List_Entry& entry : entries) {
    if (Is_Unsafe_Name(entry.name)) {
      out << "Skipped unsafe file name: " << Printable_Name(entry.name) << "\n";
      continue;
    }
    const Manifest_File* record = nullptr;
    if (Trust_Verdict listed = Check_Entry(manifest, entry.name, entry.crc, record);
        !listed.Accepted()) {
      report.Fail(listed.code, listed.line);
      continue;
    }
    const std::string path = In_Dir(dir, entry.name);
    uint32_t crc = 0;
    Sha256_Digest sha256;
    uint64_t size = 0;
    if (const int error = File_CRC32_SHA256(path, crc, sha256, size); error != 0) {
      report.Fail(error == ENOENT ? 1 : 3,
                  "Error: cannot read " + path + ": " + System_Error_Text(error));
      continue;
    }
    if (Trust_Verdict file = Check_Downloaded_File(*record, size, crc, sha256); !file.Accepted()) {
      report.Fail(file.code, file.line);
      continue;
    }
    ++checked;
  }
  return checked;
}

}  // namespace

bool Parse_Expiry(const std::string& text, time_t now, int64_t& out) {
  int64_t when = 0;
  if (Parse_Utc_Time(text, when)) {
    if (when <= static_cast<int64_t>(now)) return false;
    out = when;
    return true;
  }
  if (text.size() < 2) return false;
  int64_t unit = 0;
  switch (text.back()) {
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 24 * 3600;
      break;
    case 'w':
      unit = 7 * 24 * 3600;
      break;
    default:
      return false;
  }
  int64_t count = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + (text[i] - '0');
    if (count > LAST_EXPIRY) return false;
  }
  if (count == 0 || count > (LAST_EXPIRY - static_cast<int64_t>(now)) / unit) return false;
  out = static_cast<int64_t>(now) + count * unit;
  return true;
}

int Build_Set(const std::string& dir, const Publisher_Key& key, const Sign_Options& options,
              std::ostream& out, std::ostream& err) {
  std::vector<std::string> names;
  // A set with chunk data, or one that had it, keeps its store beside the files.
  std::error_code no_status;
  const bool chunked = options.chunks || fs::exists(In_Dir(dir, Chunk_Set_File_Name), no_status);
  if (Set_File_Names(dir, chunked, names, err) != 0) return 1;
  std::optional<uint64_t> old;
  Manifest manifest;
  if (Old_Version(dir, old, options, err) != 0 ||
      Next_Version(old, options, manifest.version, err) != 0) {
    return 1;
  }
  manifest.expires = options.expires;
  if (Measure_Set_Files(dir, names, options, manifest.files, err) != 0) return 1;
  const std::string list = List_Text(manifest.files);
  manifest.list_size = list.size();
  manifest.list_sha256 = Sha256_Of(list);

  // The chunks and indexes go first, so that a chunk file never names what is not there.
  Chunk_Set chunks;
  if (options.chunks && Store_Chunk_Data(dir, manifest, *options.chunks, chunks, out, err) != 0) {
    return 1;
  }
  try {
    Write_File_Atomically(In_Dir(dir, List_File_Name), list);
  } catch (const Local_File_Error& error) {
    err << PREFIX << error.what() << "\n";
    return 1;
  }
  if (Write_Signed_Manifest(dir, manifest, key, options.now, out, err) != 0) return 1;
  return options.chunks ? Write_Signed_Chunk_File(dir, chunks, Write_Manifest(manifest),
                                                  manifest.version, key, options.now, err)
                        : Remove_Chunk_File(dir, out, err);
}

int List_Set(const std::string& dir, std::ostream& out, std::ostream& err) {
  for (const char* name : {Manifest_File_Name, Signature_File_Name}) {
    File_Info info;
    if (!Info_Of_Path(In_Dir(dir, name), info, NOFOLLOW_LINKS)) continue;
    err << PREFIX << dir << " holds a signed set (" << name << "), whose manifest a new list "
        << "would not match: run build, or remove " << Manifest_File_Name << " and "
        << Signature_File_Name << " to publish the directory unsigned\n";
    return 1;
  }
  std::vector<std::string> names;
  std::vector<Manifest_File> files;
  if (Set_File_Names(dir, false, names, err) != 0 ||
      Measure_Set_Files(dir, names, Sign_Options{}, files, err) != 0) {
    return 1;
  }
  try {
    Write_File_Atomically(In_Dir(dir, List_File_Name), List_Text(files));
  } catch (const Local_File_Error& error) {
    err << PREFIX << error.what() << "\n";
    return 1;
  }
  out << PREFIX << dir << ": " << files.size() << " files listed, unsigned\n";
  return 0;
}

int Refresh_Set(const std::string& dir, const Publisher_Key& key, const Sign_Options& options,
                std::ostream& out, std::ostream& err) {
  std::string signature_file;
  std::string bytes;
  const std::string signature_path = In_Dir(dir, Signature_File_Name);
  const std::string manifest_path = In_Dir(dir, Manifest_File_Name);
  for (const auto& [path, max, into] :
       {std::tuple{signature_path, uint64_t{SIGNATURE_FILE_MAX}, &signature_file},
        std::tuple{manifest_path, MANIFEST_MAX_DEFAULT, &bytes}}) {
    const int read = Read_Set_File(path, max, *into, err);
    if (read == ENOENT) {
      err << PREFIX << "no " << path << ": run build first\n";
      return 1;
    }
    if (read != 0) return 1;
  }

  // Refreshing signs the records again unseen: they must be the ones this key signed.
  Minisign_Signature signature;
  std::string fault;
  if (Parse_Signature_File(signature_file, signature, fault) != 0) {
    err << PREFIX << signature_path << ": " << fault << ": run build\n";
    return 1;
  }
  if (signature.key_id != key.key_id) {
    err << PREFIX << manifest_path << " is signed by key " << Key_Id_Text(signature.key_id)
        << ", not by this key " << Key_Id_Text(key.key_id) << ": run build to sign the set "
        << "with this key\n";
    return 1;
  }
  Manifest manifest;
  if (Verify_Signature(key.Public(), signature, bytes) != Signature_Check::VALID) {
    err << PREFIX << "the signature of " << manifest_path << " does not verify: run build\n";
    return 1;
  }
  if (Parse_Manifest(bytes, manifest, fault) != 0) {
    err << PREFIX << manifest_path << ": " << fault << ": run build\n";
    return 1;
  }
  // A new signature vouches for the data anew: it must still be what the records describe.
  Verify_Report report{0, err};
  Check_Set_Data(dir, manifest, report, out);
  if (report.code != 0) {
    err << PREFIX << dir << " changed since the manifest was built: run build\n";
    return 1;
  }

  Chunk_Set chunks;
  bool chunked = false;
  if (Read_Own_Chunk_File(dir, key, bytes, chunks, chunked, err) != 0) return 1;

  if (Next_Version(manifest.version, options, manifest.version, err) != 0) return 1;
  manifest.expires = options.expires;
  if (Write_Signed_Manifest(dir, manifest, key, options.now, out, err) != 0) return 1;
  return chunked ? Write_Signed_Chunk_File(dir, chunks, Write_Manifest(manifest), manifest.version,
                                           key, options.now, err)
                 : 0;
}

int Verify_Set(const std::string& dir, const std::vector<Minisign_Public_Key>& keys,
               bool check_expiry, time_t now, std::ostream& out, std::ostream& err) {
  Verify_Report report{0, err};
  std::string signature_file;
  std::string bytes;
  for (const auto& [name, max, into] :
       {std::tuple{Signature_File_Name, uint64_t{SIGNATURE_FILE_MAX}, &signature_file},
        std::tuple{Manifest_File_Name, MANIFEST_MAX_DEFAULT, &bytes}}) {
    const std::string path = In_Dir(dir, name);
    if (const int error = Read_Whole_File(path, max, *into); error != 0) {
      report.Fail(TRUST_REFUSED, error == ENOENT
                                     ? Refuse_Unsigned(name).line
                                     : "Error: cannot read " + path + ": " + System_Error_Text(error));
      return report.code;
    }
  }

  Trust_Config config;
  config.keys = keys;
  config.check_expiry = check_expiry;
  Trust_State state;
  Accepted_Manifest accepted;
  const Trust_Verdict verdict =
      Accept_Manifest(config, signature_file, bytes, state, now, accepted);
  if (!verdict.Accepted()) {
    report.Fail(verdict.code, verdict.line);
    return report.code;
  }
  const Manifest& manifest = accepted.manifest;

  const size_t checked = Check_Set_Data(dir, manifest, report, out);
  Chunk_Check chunks;
  if (const int code = Verify_Chunk_Data(dir, config, accepted.key_id, manifest, bytes, chunks, err);
      code != 0 && report.code == 0) {
    report.code = code;
  }
  if (report.code != 0) return report.code;
  out << PREFIX << dir << ": version " << manifest.version << " signed by key "
      << Key_Id_Text(accepted.key_id) << ", expires " << Format_Utc_Time(manifest.expires)
      << "; the list and " << checked << " files match\n";
  if (chunks.present) {
    out << PREFIX << dir << ": the chunk file, " << chunks.files << " indexes and "
        << chunks.chunks << " chunks match\n";
  }
  return 0;
}
