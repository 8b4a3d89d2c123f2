/*
 * Turns the chunk file's text into a Chunk_Set and back, and decides whether a fetched one may be
 * used. Parse_Chunk_Set checks form alone; Accept_Chunk_Set puts the signature check before it and
 * the comparison with the manifest after it. Read_Chunk_Index then ties one fetched index to a
 * record of the accepted set. The three readers build their result in a local and move it into
 * `out` after the last check, so a failed call leaves `out` as it was.
 */
#include "chunk/chunk_set.h"

#include <algorithm>
#include <cstring>

#include "chunk/chunk_index.h"
#include "platform/text.h"

namespace {

constexpr std::string_view HEADER = "norvane-chunks 1";

// Takes the field up to the next blank off the front of `line`.
std::string_view Take_Field(std::string_view& line) {
  const size_t blank = line.find(' ');
  // Without a blank, the whole rest is the field and `line` ends up empty. Blanks are not merged:
  // two in a row yield an empty field.
  const std::string_view field = line.substr(0, blank);
  line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
  return field;
}

bool Take_Number(std::string_view& line, uint64_t& out) {
  const std::string_view field = Take_Field(line);
  int64_t value = 0;
  // A lone "0" passes, while "07" is refused, so that a number has one spelling.
  if ((field.size() > 1 && field[0] == '0') || !Parse_Decimal(field, value)) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

bool Take_Sha256(std::string_view& line, Sha256_Digest& out) {
  const std::string_view field = Take_Field(line);
  // Lower case only, as the publisher writes it: one spelling for one value.
  if (std::any_of(field.begin(), field.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
    return false;
  }
  return Parse_Sha256_Hex(field, out);
}

bool Possible_Index_Size(uint64_t size) {
  // The lower bound is tested first because the unsigned subtraction below would wrap for a size
  // under the header's.
  return size >= CHUNK_INDEX_HEADER_SIZE && size <= CHUNK_INDEX_MAX &&
         (size - CHUNK_INDEX_HEADER_SIZE) % CHUNK_INDEX_RECORD_SIZE == 0;
}

int Fault(size_t line, const char* what, std::string& error) {
  error = "line " + std::to_string(line) + ": " + what;
  return -1;
}

Trust_Verdict Refuse(std::string line) { return {TRUST_REFUSED, "Error: " + std::move(line)}; }

}  // namespace

const Indexed_File* Chunk_Set::Find(std::string_view name) const {
  // The binary search needs `files` in byte order of their names. Parse_Chunk_Set enforces that
  // order; code that fills a set by hand must sort it.
  auto at = std::lower_bound(files.begin(), files.end(), name,
                             [](const Indexed_File& file, std::string_view wanted) {
                               return std::string_view(file.name) < wanted;
                             });
  return at != files.end() && at->name == name ? &*at : nullptr;
}

int Parse_Chunk_Set(std::string_view bytes, Chunk_Set& out, std::string& error) {
  if (bytes.size() > CHUNK_SET_FILE_MAX) {
    error = "larger than " + std::to_string(CHUNK_SET_FILE_MAX) + " bytes";
    return -1;
  }
  Chunk_Set set;
  size_t line_number = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    ++line_number;
    const size_t end = bytes.find('\n', start);
    // The last line needs its line feed too, so a file cut off in the middle of a line is refused
    // instead of yielding a shortened name.
    if (end == std::string_view::npos) return Fault(line_number, "no line feed at its end", error);
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.empty()) return Fault(line_number, "empty line", error);
    if (line_number == 1) {
      if (line != HEADER) return Fault(line_number, "not a chunk file of format 1", error);
      continue;
    }
    const std::string_view record = Take_Field(line);
    if (line_number == 2) {
      // Each Take_ call removes its field from `line`, so the order of the conditions is the order
      // of the fields. What is left must equal the manifest's name exactly; even a trailing blank
      // fails.
      if (record != "manifest" || !Take_Number(line, set.manifest_size) ||
          !Take_Sha256(line, set.manifest_sha256) || line != Manifest_File_Name) {
        return Fault(line_number, "bad manifest record", error);
      }
      continue;
    }
    if (record != "index") return Fault(line_number, "unknown record", error);
    Indexed_File file;
    if (!Take_Number(line, file.index_size) || !Take_Sha256(line, file.index_sha256) ||
        !Take_Number(line, file.size) || !Take_Sha256(line, file.sha256)) {
      return Fault(line_number, "bad index record", error);
    }
    if (!Possible_Index_Size(file.index_size)) {
      return Fault(line_number, "no index has that size", error);
    }
    // After four fields `line` holds the untouched rest, so a blank in it counts as part of the
    // name.
    if (!Is_Publishable_Name(line)) return Fault(line_number, "file name refused", error);
    // The strict comparison catches both faults: after "b.vdb", a second "b.vdb" fails just as
    // "a.vdb" does.
    if (!set.files.empty() && !(set.files.back().name < line)) {
      return Fault(line_number, "name out of order or twice", error);
    }
    file.name = std::string(line);
    set.files.push_back(std::move(file));
  }
  if (line_number < 2) return Fault(line_number + 1, "manifest record missing", error);
  out = std::move(set);
  return 0;
}

// Neither sorts nor checks: Parse_Chunk_Set takes the text back only if `files` is already in
// strict name order and its values pass the parser's rules.
std::string Write_Chunk_Set(const Chunk_Set& set) {
  std::string text;
  text.append(HEADER).append("\nmanifest ").append(std::to_string(set.manifest_size));
  text.append(" ").append(Sha256_Hex(set.manifest_sha256)).append(" ");
  text.append(Manifest_File_Name).append("\n");
  for (const Indexed_File& file : set.files) {
    text.append("index ").append(std::to_string(file.index_size)).append(" ");
    text.append(Sha256_Hex(file.index_sha256)).append(" ").append(std::to_string(file.size));
    text.append(" ").append(Sha256_Hex(file.sha256)).append(" ").append(file.name).append("\n");
  }
  return text;
}

Trust_Verdict Accept_Chunk_Set(const Trust_Config& config, Key_Id manifest_key,
                               const Manifest& manifest, uint64_t manifest_size,
                               const Sha256_Digest& manifest_sha256,
                               std::string_view signature_file, std::string_view bytes,
                               Chunk_Set& out) {
  Minisign_Signature signature;
  std::string fault;
  if (Parse_Signature_File(signature_file, signature, fault) != 0) {
    return Refuse("bad signature: " + std::string(Chunk_Set_Signature_File_Name) + ": " + fault);
  }
  // Another key, even a trusted one, could pair this manifest with chunk data it never saw.
  if (signature.key_id != manifest_key) {
    return Refuse("chunk file signed by key " + Key_Id_Text(signature.key_id) +
                  ", the manifest by key " + Key_Id_Text(manifest_key));
  }
  if (bytes.size() > CHUNK_SET_FILE_MAX) {
    return Refuse("chunk file larger than " + std::to_string(CHUNK_SET_FILE_MAX) + " bytes");
  }
  bool valid = false;
  for (const Minisign_Public_Key& key : config.keys) {
    // A configured key with the right id that fails to verify does not end the search; another key
    // with the same id may still match.
    if (key.key_id == manifest_key &&
        Verify_Signature(key, signature, bytes) == Signature_Check::VALID) {
      valid = true;
      break;
    }
  }
  if (!valid) return Refuse("bad signature of the chunk file by key " + Key_Id_Text(manifest_key));

  Chunk_Set set;
  // Parsing waits until the signature has verified, so the parser only meets bytes signed by the
  // manifest's key.
  if (Parse_Chunk_Set(bytes, set, fault) != 0) return Refuse("malformed chunk file: " + fault);
  if (set.manifest_size != manifest_size || set.manifest_sha256 != manifest_sha256) {
    return Refuse("chunk file made for another manifest");
  }
  // The check runs one way: each record needs a matching manifest entry, but a manifest file
  // without a record here is no fault.
  for (const Indexed_File& file : set.files) {
    const Manifest_File* record = manifest.Find(file.name);
    if (record == nullptr || record->size != file.size || record->sha256 != file.sha256) {
      return Refuse("chunk file's record of " + file.name + " differs from the manifest's");
    }
  }
  out = std::move(set);
  return Trust_Verdict{};
}

int Read_Chunk_Index(std::string_view bytes, const Indexed_File& file, Chunk_Index& out,
                     std::string& error) {
  // The cheap size comparison comes first, so bytes of the wrong length are never hashed.
  if (bytes.size() != file.index_size || Sha256_Of(bytes) != file.index_sha256) {
    error = "the index of " + file.name + " is not the one the chunk file names";
    return -1;
  }
  Chunk_Index index;
  std::string fault;
  if (Parse_Chunk_Index(bytes, index, fault) != 0) {
    error = "the index of " + file.name + ": " + fault;
    return -1;
  }
  // The digest above proves these are the bytes the record names; this proves that the index
  // describes the same file as the record does.
  if (index.file_size != file.size || index.file_sha256 != file.sha256) {
    error = "the index of " + file.name + " is made for another file";
    return -1;
  }
  out = std::move(index);
  return 0;
}
