/*
 * Builds, signs, reads back, removes and verifies the chunk data beside a signed set. For a build,
 * Store_Chunk_Data fills the records of a Chunk_Set, and Write_Signed_Chunk_File must come after
 * it, since it binds and signs the set as it then stands. For a refresh, Read_Own_Chunk_File gives
 * back the set of the earlier build instead. These report on `err` and return 0 or 1, while
 * Verify_Chunk_Data returns a client's result codes and carries on past a bad file to report the
 * others.
 */
#include "publish/chunked_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

#include "chunk/chunk_codec.h"
#include "chunk/chunk_index.h"
#include "chunk/chunk_store.h"
#include "localfs/atomic_file.h"
#include "platform/file_io.h"
#include "platform/local_file_error.h"
#include "platform/system_error.h"
#include "publish/read_file.h"
#include "trust/minisign.h"

namespace {

constexpr const char* PREFIX = "norvane-publish: ";
constexpr const char* UNTRUSTED_COMMENT = "signature from norvane-publish secret key";
// Compressing a new store is the slow part of a first build: one thread per core, within reason.
constexpr unsigned MAX_THREADS = 16;

// An empty `dir` gives the bare name, a path relative to the current directory; "set" and "set/"
// both give "set/name".
std::string In_Dir(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The outcome of verify so far: the first failure's code, every failure's line.
struct Failures {
  // Stays at the first failure: after a 4, a later 1 still prints its line but the code remains 4.
  int code = 0;
  std::ostream& err;

  void Fail(int failure, const std::string& line) {
    err << line << "\n";
    if (code == 0) code = failure;
  }
  // A read of the store that failed: 1 for a missing object, else 3.
  void Fail_Read(const std::string& path, int error) {
    Fail(error == ENOENT ? 1 : 3, "Error: cannot read " + path + ": " + System_Error_Text(error));
  }
};

}  // namespace

bool Is_Chunk_Data_Name(const std::string& name) {
  return name == Chunk_Set_File_Name || name == Chunk_Set_Signature_File_Name;
}

int Store_Chunk_Data(const std::string& dir, const Manifest& manifest, const Chunk_Params& params,
                     Chunk_Set& set, std::ostream& out, std::ostream& err) {
  // hardware_concurrency() may return 0 when the number of cores is unknown, which the lower bound
  // turns into 1; 64 cores give 16 threads.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
  Chunk_Store store(dir, threads);
  // Adds up index entries, so a chunk that occurs twice counts twice, unlike the distinct count of
  // Verify_Chunk_Data.
  uint64_t chunks = 0;
  try {
    store.Remove_Leftovers();
    for (const Manifest_File& file : manifest.files) {
      // A file of 1048575 bytes gets no record in the set; one of 1048576 bytes is cut.
      if (file.size < CHUNK_THRESHOLD) continue;
      const std::string path = In_Dir(dir, file.name);
      const Chunk_Index index = store.Store_File(path, params);
      // The manifest's size and hash were taken before the store read the file. Without this
      // comparison a file changed in between would get an index for bytes the manifest does not
      // describe.
      if (index.file_size != file.size || index.file_sha256 != file.sha256) {
        err << PREFIX << path << " changed while the set was built: build again\n";
        return 1;
      }
      const std::string bytes = Write_Chunk_Index(index);
      // Records are appended, so the caller passes a `set` without files; old records would stay
      // in front of the new ones.
      set.files.push_back({file.name, file.size, file.sha256, bytes.size(), store.Store_Index(bytes)});
      chunks += index.chunks.size();
    }
    // One commit after the last file covers all chunks and indexes. A chunk file written after
    // this function returns 0 therefore names objects that are already durable.
    store.Commit();
  } catch (const Local_File_Error& error) {
    // `set.files` may hold the records of files handled before the failure, so the caller must not
    // use the set after a 1.
    err << PREFIX << error.what() << "\n";
    return 1;
  }
  const Store_Counts& counts = store.Counts();
  out << PREFIX << dir << ": " << set.files.size() << " files cut into " << chunks
      << " chunks (" << Chunk_Params_Text(params) << "), " << counts.chunks_written
      << " of them new: " << counts.bytes_written << " bytes stored\n";
  return 0;
}

int Write_Signed_Chunk_File(const std::string& dir, Chunk_Set& set, std::string_view manifest_bytes,
                            uint64_t version, const Publisher_Key& key, time_t now,
                            std::ostream& err) {
  // Both fields must be set before Write_Chunk_Set turns the set into text: a set that comes from
  // a refresh still carries the binding to the old manifest.
  set.manifest_size = manifest_bytes.size();
  set.manifest_sha256 = Sha256_Of(manifest_bytes);
  const std::string text = Write_Chunk_Set(set);
  // Version 7 signed at 1700000000 gives "timestamp:1700000000", the file's name and "version:7",
  // separated by tabs. The cast gives std::to_string one definite type, as time_t differs between
  // platforms.
  const std::string comment = "timestamp:" + std::to_string(static_cast<long long>(now)) +
                              "\tfile:" + Chunk_Set_File_Name +
                              "\tversion:" + std::to_string(version);
  const Minisign_Signature signature = Sign_Message(key.secret, key.key_id, text, comment);
  try {
    Write_File_Atomically(In_Dir(dir, Chunk_Set_File_Name), text);
    Write_File_Atomically(In_Dir(dir, Chunk_Set_Signature_File_Name),
                          Format_Signature_File(signature, UNTRUSTED_COMMENT));
  } catch (const Local_File_Error& error) {
    err << PREFIX << error.what() << "\n";
    return 1;
  }
  return 0;
}

int Remove_Chunk_File(const std::string& dir, std::ostream& out, std::ostream& err) {
  bool removed = false;
  // The signature last: a chunk file without one is refused, never taken.
  for (const char* name : {Chunk_Set_File_Name, Chunk_Set_Signature_File_Name}) {
    const std::string path = In_Dir(dir, name);
    const int error = Remove_File(path);
    // A file that is not there counts as removed, so a directory that never had chunks gives 0 and
    // prints nothing.
    if (error != 0 && error != ENOENT) {
      err << PREFIX << "cannot remove " << path << ": " << System_Error_Text(error) << "\n";
      return 1;
    }
    removed = removed || error == 0;
  }
  if (removed) out << PREFIX << dir << ": removed the chunk file of an earlier build\n";
  return 0;
}

int Read_Own_Chunk_File(const std::string& dir, const Publisher_Key& key,
                        std::string_view manifest_bytes, Chunk_Set& set, bool& present,
                        std::ostream& err) {
  // Turns true at the very end, so each early return, with 0 or with 1, leaves it false.
  present = false;
  std::string text;
  std::string signature_file;
  const std::string path = In_Dir(dir, Chunk_Set_File_Name);
  const std::string signature_path = In_Dir(dir, Chunk_Set_Signature_File_Name);
  // Both tuples must have the same type to stand in one braced list, hence the explicit uint64_t
  // for the second limit.
  for (const auto& [where, max, into] :
       {std::tuple{path, CHUNK_SET_FILE_MAX, &text},
        std::tuple{signature_path, uint64_t{SIGNATURE_FILE_MAX}, &signature_file}}) {
    const int error = Read_Whole_File(where, max, *into);
    // A missing chunk file means a set without chunks, which is no error. A missing signature
    // beside an existing chunk file falls through to the error below.
    if (error == ENOENT && where == path) return 0;
    if (error != 0) {
      err << PREFIX << "cannot read " << where << ": " << System_Error_Text(error) << ": run build\n";
      return 1;
    }
  }
  // Refreshing signs the chunk file again unseen: it must be the one this key signed for this
  // manifest.
  Minisign_Signature signature;
  std::string fault;
  // The tests run from left to right: `signature` has to be parsed before its key id can be
  // compared, and the text is checked against the key last. Parse_Chunk_Set below thus sees just
  // text that this key signed.
  if (Parse_Signature_File(signature_file, signature, fault) != 0 ||
      signature.key_id != key.key_id ||
      Verify_Signature(key.Public(), signature, text) != Signature_Check::VALID) {
    err << PREFIX << path << " is not signed by this key: run build\n";
    return 1;
  }
  if (Parse_Chunk_Set(text, set, fault) != 0) {
    err << PREFIX << path << ": " << fault << ": run build\n";
    return 1;
  }
  // A valid signature is not enough, because a chunk file for an earlier manifest has one too.
  // Signing it again would bind its records to a manifest they were not made for.
  if (set.manifest_size != manifest_bytes.size() || set.manifest_sha256 != Sha256_Of(manifest_bytes)) {
    err << PREFIX << path << " was made for another manifest: run build\n";
    return 1;
  }
  present = true;
  return 0;
}

int Verify_Chunk_Data(const std::string& dir, const Trust_Config& config, Key_Id manifest_key,
                      const Manifest& manifest, std::string_view manifest_bytes,
                      Chunk_Check& check, std::ostream& err) {
  Failures failures{0, err};
  std::string text;
  std::string signature_file;
  const std::string path = In_Dir(dir, Chunk_Set_File_Name);
  if (const int error = Read_Whole_File(path, CHUNK_SET_FILE_MAX, text); error != 0) {
    if (error == ENOENT) return 0;
    failures.Fail(TRUST_REFUSED, "Error: cannot read " + path + ": " + System_Error_Text(error));
    return failures.code;
  }
  // Set as soon as the chunk file has been read, so it stays true for one that is refused further
  // down.
  check.present = true;
  const std::string signature_path = In_Dir(dir, Chunk_Set_Signature_File_Name);
  if (const int error = Read_Whole_File(signature_path, SIGNATURE_FILE_MAX, signature_file);
      error != 0) {
    failures.Fail(TRUST_REFUSED, error == ENOENT ? "Error: unsigned chunk file: no " +
                                                       std::string(Chunk_Set_Signature_File_Name)
                                                 : "Error: cannot read " + signature_path + ": " +
                                                       System_Error_Text(error));
    return failures.code;
  }
  Chunk_Set set;
  // The verdict comes before any object of the store is opened, so the records followed below
  // belong to an accepted set.
  const Trust_Verdict verdict =
      Accept_Chunk_Set(config, manifest_key, manifest, manifest_bytes.size(),
                       Sha256_Of(manifest_bytes), signature_file, text, set);
  if (!verdict.Accepted()) {
    failures.Fail(verdict.code, verdict.line);
    return failures.code;
  }

  Chunk_Inflater inflater;
  // Holds object paths: a chunk used by two files counts once, though it is loaded and hashed for
  // both.
  std::set<std::string> chunks;
  std::string bytes;
  // With three files of which the second lacks a chunk, the loop still checks the third,
  // `check.files` ends at 2 and the code is 1.
  for (const Indexed_File& file : set.files) {
    const std::string index_path = In_Dir(dir, Index_Object_Path(file.index_sha256));
    if (const int error = Load_Store_Object(dir, Index_Object_Path(file.index_sha256),
                                            CHUNK_INDEX_MAX, bytes);
        error != 0) {
      failures.Fail_Read(index_path, error);
      continue;
    }
    Chunk_Index index;
    std::string fault;
    if (Read_Chunk_Index(bytes, file, index, fault) != 0) {
      failures.Fail(TRUST_FILE_MISMATCH, "Error: " + fault);
      continue;
    }
    // The chunks in order must be the file itself, as a client puts them together.
    Sha256 whole;
    bool complete = true;
    for (const Index_Chunk& chunk : index.chunks) {
      const std::string object = Chunk_Object_Path(chunk.sha256);
      // Three kinds of result: 0 for a good chunk in `bytes`, -1 for wrong content with the reason
      // in `fault`, and else a system error number.
      const int loaded = Load_Stored_Chunk(dir, chunk, index.params, inflater, bytes, fault);
      if (loaded == -1) {
        failures.Fail(TRUST_FILE_MISMATCH,
                      "Error: chunk " + object + " of " + file.name + ": " + fault);
      } else if (loaded != 0) {
        failures.Fail_Read(In_Dir(dir, object), loaded);
      }
      if (loaded != 0) {
        // The hash now misses a chunk, so going on would end in a second, misleading failure for
        // the same file.
        complete = false;
        break;
      }
      whole.Update(bytes);
      chunks.insert(object);
    }
    // Each chunk may match its own hash while the list has them in the wrong order or leaves one
    // out; the hash over all of them shows that.
    if (complete && whole.Final() != file.sha256) {
      failures.Fail(TRUST_FILE_MISMATCH, "Error: the chunks of " + file.name + " are not the file");
      complete = false;
    }
    if (complete) ++check.files;
  }
  check.chunks = chunks.size();
  return failures.code;
}
