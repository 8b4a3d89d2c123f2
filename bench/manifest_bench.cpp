// How long a client takes to verify and read a signed manifest of a million records, next to
// the stock tools doing less on the same files.
//
// Writes a manifest of one million file records into a fresh temporary directory and signs it
// (prehashed, minisign's format). Then alternates rounds of the client's work (read the
// signature and the manifest, Accept_Manifest: signature, global signature, parse, SHA-256 for
// the trust state; then one lookup per record, as the run checks each listed entry) with the
// peer: `sha256sum` and `minisign -V` over the same files, which only hash and verify. Prints
// the medians and their ratio. The directory is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "publish/read_file.h"
#include "trust/trust_check.h"

extern char** environ;

namespace {

constexpr size_t RECORDS = 1000000;
constexpr int ROUNDS = 5;
constexpr time_t START = 1800316800;  // before the manifest expires

class Bench_Dir {
 public:
  Bench_Dir() {
    const char* env = getenv("TMPDIR");
    std::string pattern =
        std::string(env != nullptr && *env != '\0' ? env : "/tmp") + "/norvane-man-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Bench_Dir() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  Bench_Dir(const Bench_Dir&) = delete;
  Bench_Dir& operator=(const Bench_Dir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

bool Write(const std::string& path, const std::string& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  file.close();
  return !file.fail();
}

std::string Read(const std::string& path) {
  std::string bytes;
  Read_Whole_File(path, UINT64_MAX, bytes);
  return bytes;
}

// A set that looks like a large product's: names of a few words, sizes of all orders.
Manifest Large_Manifest() {
  Manifest manifest;
  manifest.version = 123456;
  manifest.expires = START + 30 * 86400;
  manifest.list_size = 30000000;
  manifest.list_sha256 = Sha256_Of("list");
  manifest.files.reserve(RECORDS);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < RECORDS; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    Manifest_File file;
    char name[48];
    std::snprintf(name, sizeof name, "module-%07zu-%s.vdb", i, i % 3 == 0 ? "base" : "update");
    file.name = name;
    file.size = state % (1u << (state % 24 + 1));
    file.crc = static_cast<uint32_t>(state >> 32);
    for (size_t b = 0; b < file.sha256.bytes.size(); ++b) {
      file.sha256.bytes[b] = static_cast<uint8_t>(state >> (b % 8 * 8) ^ b);
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `argv` with its output thrown away. Returns its exit status, or -1.
int Run_Quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One round of the client: seconds for verifying and reading, and with the lookups.
bool Client_Round(const Trust_Config& config, const std::string& dir, double& accept_seconds,
                  double& total_seconds) {
  const auto start = std::chrono::steady_clock::now();
  const std::string signature = Read(dir + "/kavrel32.man.minisig");
  const std::string bytes = Read(dir + "/kavrel32.man");
  Trust_State state;
  Accepted_Manifest accepted;
  const Trust_Verdict verdict = Accept_Manifest(config, signature, bytes, state, START, accepted);
  accept_seconds = Seconds_Since(start);
  if (!verdict.Accepted()) {
    std::fprintf(stderr, "manifest_bench: %s\n", verdict.line.c_str());
    return false;
  }
  size_t found = 0;
  for (const Manifest_File& file : accepted.manifest.files) {
    found += accepted.manifest.Find(file.name) != nullptr ? 1 : 0;
  }
  total_seconds = Seconds_Since(start);
  return found == RECORDS;
}

}  // namespace

int main() {
  Bench_Dir dir;
  if (dir.Path().empty()) {
    std::fprintf(stderr, "manifest_bench: cannot create a temporary directory\n");
    return 1;
  }
  const Ed25519_Secret secret = Ed25519_Secret::Generate();
  const Minisign_Public_Key key{New_Key_Id(), secret.Public()};
  const std::string text = Write_Manifest(Large_Manifest());
  const std::string signature =
      Format_Signature_File(Sign_Message(secret, key.key_id, text, "bench"), "bench");
  const std::string man_path = dir.Path() + "/kavrel32.man";
  const std::string pub_path = dir.Path() + "/bench.pub";
  if (!Write(man_path, text) || !Write(dir.Path() + "/kavrel32.man.minisig", signature) ||
      !Write(pub_path, Public_Key_File(key))) {
    std::fprintf(stderr, "manifest_bench: cannot write the manifest\n");
    return 1;
  }
  std::printf("manifest: %zu records, %.1f MiB\n", RECORDS,
              static_cast<double>(text.size()) / (1024.0 * 1024.0));

  Trust_Config config;
  config.keys = {key};
  const bool have_peer = access("/usr/bin/minisign", X_OK) == 0;
  if (!have_peer) std::printf("no /usr/bin/minisign: the peer is left out (scripts/bootstrap)\n");

  std::vector<double> accept_times;
  std::vector<double> client_times;
  std::vector<double> peer_times;
  for (int round = 0; round < ROUNDS; ++round) {
    double accept_seconds = 0;
    double total_seconds = 0;
    if (!Client_Round(config, dir.Path(), accept_seconds, total_seconds)) return 1;
    accept_times.push_back(accept_seconds);
    client_times.push_back(total_seconds);
    if (!have_peer) continue;
    const auto start = std::chrono::steady_clock::now();
    if (Run_Quietly({"/usr/bin/sha256sum", man_path}) != 0 ||
        Run_Quietly({"/usr/bin/minisign", "-V", "-q", "-p", pub_path, "-m", man_path}) != 0) {
      std::fprintf(stderr, "manifest_bench: the peer failed on the manifest\n");
      return 1;
    }
    peer_times.push_back(Seconds_Since(start));
  }

  const double client = Median(client_times);
  std::printf("client, verify and parse (Accept_Manifest): median %.3f s\n", Median(accept_times));
  std::printf("client, verify, parse and look up every record: median %.3f s (goal < 2 s)\n",
              client);
  if (have_peer) {
    const double peer = Median(peer_times);
    std::printf("peer, sha256sum + minisign -V: median %.3f s\n", peer);
    std::printf("client/peer time ratio: %.2f\n", client / peer);
  }
  return client < 2.0 ? 0 : 1;
}
