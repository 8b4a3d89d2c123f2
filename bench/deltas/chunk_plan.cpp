// What a client would receive from a published chunked set, computed from the set's own files
// without a network: for the installation in INSTALLED (the day's change) and for an empty one
// (a full install). Every listed file whose installed copy differs is fetched by the library's
// plan: its index, then the chunks the installed copy lacks, or the file whole where that
// costs less; a file without an index is fetched whole. Prints one JSON object.
//
// Usage: tool_chunk_plan PUBLISHED INSTALLED
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "chunk/chunk_index.h"
#include "chunk/chunk_plan.h"
#include "chunk/chunk_set.h"
#include "chunk/chunk_store.h"
#include "localfs/sha256.h"
#include "platform/file_io.h"
#include "trust/manifest.h"

namespace {

struct Figures {
  uint64_t files = 0;         // files fetched
  uint64_t file_bytes = 0;    // their sizes
  uint64_t whole_bytes = 0;   // received for files fetched whole
  uint64_t index_bytes = 0;
  uint64_t chunk_bytes = 0;   // received for chunks
  uint64_t requests = 0;
  uint64_t chunks_fetched = 0;
  uint64_t chunks_reused = 0;

  void Print(const char* name, bool last) const {
    std::printf("\"%s\": {\"files\": %llu, \"file_bytes\": %llu, \"whole_bytes\": %llu, "
                "\"index_bytes\": %llu, \"chunk_bytes\": %llu, \"requests\": %llu, "
                "\"chunks_fetched\": %llu, \"chunks_reused\": %llu}%s\n",
                name, static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(file_bytes),
                static_cast<unsigned long long>(whole_bytes),
                static_cast<unsigned long long>(index_bytes),
                static_cast<unsigned long long>(chunk_bytes),
                static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(chunks_fetched),
                static_cast<unsigned long long>(chunks_reused), last ? "" : ",");
  }
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "chunk_plan: %s\n", what.c_str());
  return 1;
}

// Adds what fetching `file` costs, with `installed` (-1: none) as the local copy.
int Fetch(const std::string& published, const Manifest_File& file, const Chunk_Set& set,
          int installed, Figures& figures, uint64_t& chunks, uint64_t& chunk_sizes) {
  ++figures.files;
  figures.file_bytes += file.size;
  const Indexed_File* record = set.Find(file.name);
  if (record == nullptr) {
    figures.whole_bytes += file.size;
    ++figures.requests;
    return 0;
  }
  std::string bytes;
  Chunk_Index index;
  std::string error;
  if (Load_Store_Object(published, Index_Object_Path(record->index_sha256), CHUNK_INDEX_MAX,
                        bytes) != 0 ||
      Read_Chunk_Index(bytes, *record, index, error) != 0) {
    return Fail("cannot read the index of " + file.name + " " + error);
  }
  chunks += index.chunks.size();
  chunk_sizes += index.file_size;
  figures.index_bytes += bytes.size();
  ++figures.requests;
  Chunk_Holdings holdings(index);
  if (installed >= 0 && holdings.Add_Source(installed) != 0) {
    return Fail("cannot cut the installed " + file.name);
  }
  const Fetch_Plan plan = Plan_Fetch(index, holdings);
  // The index is in hand by now: only what follows it is weighed.
  if (Whole_File_Is_Cheaper(plan, file.size, 0, 0)) {
    figures.whole_bytes += file.size;
    ++figures.requests;
  } else {
    figures.chunk_bytes += plan.fetch_bytes;
    figures.requests += plan.fetch.size();
    figures.chunks_fetched += plan.fetch.size();
    figures.chunks_reused += plan.reused_chunks;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tool_chunk_plan PUBLISHED INSTALLED\n");
    return 2;
  }
  const std::string published = argv[1];
  const std::string installed_dir = argv[2];
  std::string manifest_bytes;
  std::string chunk_file;
  if (Load_Store_Object(published, Manifest_File_Name, MANIFEST_MAX_DEFAULT, manifest_bytes) != 0 ||
      Load_Store_Object(published, Chunk_Set_File_Name, CHUNK_SET_FILE_MAX, chunk_file) != 0) {
    return Fail("cannot read the manifest and the chunk file of " + published);
  }
  Manifest manifest;
  Chunk_Set set;
  std::string error;
  if (Parse_Manifest(manifest_bytes, manifest, error) != 0 ||
      Parse_Chunk_Set(chunk_file, set, error) != 0) {
    return Fail(error);
  }

  Figures day;
  Figures full;
  uint64_t chunks = 0;
  uint64_t chunk_sizes = 0;
  uint64_t ignored = 0;
  for (const Manifest_File& file : manifest.files) {
    if (Fetch(published, file, set, -1, full, chunks, chunk_sizes) != 0) return 1;
    File_Descriptor copy;
    const std::string path = installed_dir + "/" + file.name;
    const bool present = Open_Regular_File(path, copy) == 0;
    Sha256_Digest sha256;
    uint64_t size = 0;
    if (present && File_SHA256(path, sha256, size) == 0 && size == file.size &&
        sha256 == file.sha256) {
      continue;
    }
    if (Fetch(published, file, set, present ? copy.Get() : -1, day, ignored, ignored) != 0) {
      return 1;
    }
  }
  std::printf("{\"files\": %zu, \"indexed_files\": %zu, \"chunks\": %llu, \"chunked_bytes\": %llu,\n",
              manifest.files.size(), set.files.size(), static_cast<unsigned long long>(chunks),
              static_cast<unsigned long long>(chunk_sizes));
  day.Print("day", false);
  full.Print("full", true);
  std::printf("}\n");
  return 0;
}
