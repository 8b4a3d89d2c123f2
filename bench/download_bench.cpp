// Downloads one file over HTTP as a run does (the program's source and Download_To_File, dots
// to the console and a log), then reports its peak memory. Driven by bench_download.py.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "localfs/temp_dir.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "transfer/connect.h"
#include "transfer/curl_handles.h"
#include "transfer/download.h"

namespace {
// The peak resident memory of this program, in KiB. getrusage's ru_maxrss would also count the
// peak of the process that forked this one (Linux carries it over an exec), so the figure is
// taken from the memory map's own high-water mark.
long Peak_Memory_Kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::printf("usage: bench_download_bench LOCATION NAME TARGET LOG (run by bench_download.py)\n");
    return 0;
  }
  // As the run sets up its console.
  std::ios::sync_with_stdio(false);
  Curl_Global curl;
  if (!curl.Ok()) return 1;
  std::ofstream log(argv[4], std::ios::app);
  Dual_Output out(&std::cout, &log);
  Run_Options options;
  options.AgentText = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)";
  options.ConnectionType = 1;
  try {
    Connected_Location connected;
    if (Connect_Server(argv[1], options, out, connected) != 0) return 1;
    File_Source& source = *connected.source;
    if (source.Open(connected.remote_dir + argv[2]) != 0) {
      std::fprintf(stderr, "cannot open %s\n", argv[2]);
      return 1;
    }
    int64_t length = source.Get_Length();
    // TARGET's directory stands for the run's TempDir.
    const std::string target = argv[3];
    const size_t slash = target.find_last_of('/');
    Temp_Dir temp(slash == std::string::npos ? ".\\" : target.substr(0, slash + 1));
    int result = Download_To_File(out, temp, target.substr(slash + 1), source.Get_Stream(), 0);
    source.Close();
    out.Text(" OK").End_Line();
    std::fprintf(stderr, "RESULT length=%lld peak_kib=%ld\n", static_cast<long long>(length),
                 Peak_Memory_Kib());
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
