// What one update run carries from stage to stage, and the pieces of its console lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "localfs/base_dir.h"
#include "localfs/sha256.h"
#include "localfs/temp_dir.h"
#include "platform/local_file_error.h"
#include "platform/system_time.h"
#include "report/run_report.h"
#include "run/dual_output.h"
#include "run/run_options.h"
#include "run/settings.h"
#include "select/rules.h"
#include "transfer/download.h"
#include "transfer/retry_policy.h"
#include "update/signed_set.h"

// What a copy in TempDir holds, measured when a restart of the file stage carries it over.
struct Copy_Digest {
  uint32_t crc = 0;
  int64_t size = 0;
  std::optional<Sha256_Digest> sha256;  // measured for a signed set only
};

struct Update_Context {
  const Run_Options& options;
  const Rule_List& rules;
  const Server_List& servers;
  const std::string& base_dir;
  const std::string& temp_dir;
  Dual_Output& out;
  Retry_Policy retry;
  // Filled as the run goes; its entries only when a report or a dry run reads them, so that a
  // list of a million entries costs no record of them.
  Run_Record& record;
  SYSTEMTIME run_time{};
  // A progress line is open: a local failure ends it before its own line.
  bool line_open = false;
  // Both open, and locked, before anything is fetched.
  std::optional<Base_Dir> base;
  std::optional<Temp_Dir> temp;
  // The record of the entry being fetched or installed, which a local failure then names.
  Entry_Record* current = nullptr;
  // With keys: the signed sets the run takes, and the code of the refusals so far (0: none).
  std::optional<Signed_Sets> signed_sets;
  int refusal = 0;
  // The location whose list file is in use: its place in the server list.
  size_t location = 0;
  // The SHA-256 of the list file in use; taken when resuming or failing over needs it, and by
  // RestartOnChange once a copy failed.
  std::optional<Sha256_Digest> list_digest;
  // The copies that earlier passes of the file stage left in TempDir, by name (update/restart.h):
  // a pass after a restart takes one that its list wants as it is, without fetching it again.
  std::unordered_map<std::string, Copy_Digest> carried;
  // A dry run: the code a real run would end with at the first entry where it would end.
  int dry_result = 0;
  // With RunDeadline: when the run ends, whatever its requests are doing.
  std::chrono::steady_clock::time_point run_deadline = std::chrono::steady_clock::time_point::max();
};

void Begin_Line(Update_Context& ctx, std::string_view text);
void Finish_Line(Update_Context& ctx, std::string_view text);
// Prints the one line of a local file failure and notes it for the entry at hand (ctx.current),
// else for the run. Returns 3, the run's code for it.
int Report_Local_Failure(Update_Context& ctx, const Local_File_Error& error);
// Prints message 7 or 8, with the line saying why when -vr asks for it. Returns `code`.
int Print_Failure(Update_Context& ctx, int id, int code, const std::string& reason);
// With PrintSize, "[N kb] " for a file of `length` bytes.
void Print_Size(Update_Context& ctx, int64_t length);
// " (retry N) " in the open line, without the first blank after one.
void Print_Retry(Update_Context& ctx, int retry);
// Whether a request that failed with `failure`, after `retries` retries of it, is tried again:
// then `retries` and the count of retries shown in the line (`shown`) go up, the line shows it,
// and the wait before it is given.
std::optional<std::chrono::milliseconds> Retry_Wait(Update_Context& ctx,
                                                    const Transfer_Failure& failure, int& retries,
                                                    int& shown);
