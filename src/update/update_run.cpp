#include "update/update_run.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "localfs/base_dir.h"
#include "localfs/local_files.h"
#include "localfs/temp_dir.h"
#include "platform/directory_lock.h"
#include "platform/file_descriptor.h"
#include "platform/local_file_error.h"
#include "platform/system_time.h"
#include "platform/text.h"
#include "transfer/connect.h"
#include "transfer/download.h"
#include "transfer/file_source.h"
#include "localfs/sha256.h"
#include "transfer/url.h"
#include "update/file_stage.h"
#include "update/leftovers.h"
#include "update/list_file.h"
#include "update/update_context.h"


namespace {

enum Attempt_Result { ATTEMPT_LIST_FETCHED, ATTEMPT_QUICK_DONE, ATTEMPT_FAILED, ATTEMPT_ENDS_RUN };

// Opens `dir` into `holder` and locks it, waiting until `deadline`. Returns false when another
// run still holds it then. Throws Local_File_Error when it cannot be opened.
template <typename Dir>
bool Open_Locked(std::optional<Dir>& holder, const std::string& dir,
                 std::chrono::steady_clock::time_point deadline, int covered_by = -1) {
  for (;;) {
    holder.emplace(dir);
    if (covered_by >= 0 && Same_Directory(holder->Fd(), covered_by)) return true;
    if (Lock_Directory(holder->Fd(), deadline) == LOCK_BUSY) return false;
    // The run waited for may have removed the directory as it ended; this one starts afresh.
    if (holder->Still_There()) return true;
  }
}

// Opens and locks BaseDir, then TempDir: no two runs ever work in either at once. Returns 0, or
// 15 after naming the directory that another run holds. Throws Local_File_Error.
int Open_Work_Dirs(Update_Context& ctx) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(ctx.options.LockWait);
  const std::string* busy = nullptr;
  if (!Open_Locked(ctx.base, ctx.base_dir, deadline)) {
    busy = &ctx.base_dir;
  } else if (!Open_Locked(ctx.temp, ctx.temp_dir, deadline, ctx.base->Fd())) {
    busy = &ctx.temp_dir;
  }
  if (busy == nullptr) return 0;
  ctx.out.Text("Error: another run holds ").Text(*busy).End_Line();
  return 15;
}

// Runs `request`, which gives 0, or -1 with the source's Last_Failure saying why, and again
// after a transient failure, each retry shown in the line. Returns its last result; throws its
// last Internet_Error when that one is not retried.
template <typename Request>
int With_Retries(Update_Context& ctx, const File_Source& source, int& shown, Request request) {
  int retries = 0;
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    try {
      const int result = request();
      if (result == 0) return 0;
      wait = Retry_Wait(ctx, source.Last_Failure(), retries, shown);
      if (!wait) return result;
    } catch (const Internet_Error& error) {
      wait = Retry_Wait(ctx, error.Failure(), retries, shown);
      if (!wait) throw;
    }
    std::this_thread::sleep_for(*wait);
  }
}

// True when the location reports the same time for its list file as the copy kept in BaseDir
// carries; the run then has nothing to do. Any missing piece means the check does not apply.
bool Quick_Check(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                 int& shown) {
  struct stat local {};
  if (stat(To_System_Path(ctx.base_dir + List_File_Name).c_str(), &local) != 0) return false;

  source.Name = remote_dir + List_File_Name;
  SYSTEMTIME remote{};
  With_Retries(ctx, source, shown, [&] { return source.Get_File_Time(remote); });
  if (Is_Zero(remote)) return false;
  time_t remote_seconds = 0;
  if (!Local_System_Time_To_Unix(remote, remote_seconds)) return false;
  if (remote_seconds != local.st_mtime) return false;

  Finish_Line(ctx, "completed. Quick check done!");
  ctx.temp->Remove_If_Empty();
  return true;
}

// One location of the list stage: connect, quick check, fetch and stamp the list file. A
// communication error or a missing list file fails only this attempt. Throws Local_File_Error.
Attempt_Result Try_Location(Update_Context& ctx, const std::string& location,
                            Connected_Location& connected, Location_Record& record) {
  try {
    if (Connect_Server(location, ctx.options, ctx.out, connected) != 0) return ATTEMPT_ENDS_RUN;
    record.location = Redact_Url(connected.location);
    File_Source& source = *connected.source;
    // The list file decides what the run does: a cache between must ask the location first.
    source.Set_Freshness(FRESH_REVALIDATE);
    // With files fetched several at once, every GET's Last-Modified stands for its HEAD.
    source.Set_Time_From_Get(ctx.options.Transfers > 1);
    Begin_Line(ctx, std::string("Download file ") + List_File_Name + " ");
    int shown = 0;
    if (ctx.options.QuickUpdate && Quick_Check(ctx, source, connected.remote_dir, shown)) {
      return ATTEMPT_QUICK_DONE;
    }
    const int fetched = With_Retries(ctx, source, shown, [&] {
      if (source.Open(connected.remote_dir + List_File_Name) != 0) return -1;
      Print_Size(ctx, source.Get_Length());
      // The list file carries no checksum of its own.
      Download_To_File(ctx.out, *ctx.temp, List_File_Name, source.Get_Stream(), 0);
      source.Close();
      return 0;
    });
    if (fetched != 0) {
      record.reason = source.Last_Failure().Reason();
      throw Error_File_No_Exists{};
    }
    if (!ctx.options.SkipTime) {
      With_Retries(ctx, source, shown, [&] { return source.Get_File_Time(ctx.run_time); });
    }
    ctx.temp->Set_Time(List_File_Name, ctx.run_time);
    Finish_Line(ctx, " OK");
    record.used = true;
    return ATTEMPT_LIST_FETCHED;
  } catch (const Internet_Error& error) {
    record.reason = error.Failure().Reason();
    Print_Message(ctx.out, 7, 0);
  } catch (const Error_File_No_Exists&) {
    if (record.reason.empty()) record.reason = "the list file is missing";
    Print_Message(ctx.out, 8, 0);
  }
  ctx.line_open = false;
  return ATTEMPT_FAILED;
}

// Tries the locations in order until one delivers the list file. Returns nothing then, with
// `connected` holding that location; otherwise the run's result (0 after an equal quick check,
// -1 for a location error, 11 when every location failed). Throws Local_File_Error.
std::optional<int> List_Stage(Update_Context& ctx, const Server_List& servers,
                              std::optional<Connected_Location>& connected) {
  for (size_t index = 0; index < servers.size(); ++index) {
    Location_Record record;
    record.location = Redact_Url(servers[index]);
    // emplace releases the failed attempt first, its source before its session.
    const Attempt_Result result = Try_Location(ctx, servers[index], connected.emplace(), record);
    if (ctx.record != nullptr) ctx.record->locations.push_back(record);
    switch (result) {
      case ATTEMPT_LIST_FETCHED:
        ctx.location = index;
        return std::nullopt;
      case ATTEMPT_QUICK_DONE:
        return 0;
      case ATTEMPT_ENDS_RUN:
        return -1;
      case ATTEMPT_FAILED:
        break;
    }
  }
  return 11;
}

// The SHA-256 of the list file in TempDir, which says which list version a partial download
// and another location belong to. Throws Local_File_Error.
Sha256_Digest List_Digest(Update_Context& ctx) {
  const std::string path = ctx.temp_dir + List_File_Name;
  File_Descriptor list = ctx.temp->Open(List_File_Name, "cannot read");
  if (list.Get() < 0) throw Local_File_Error("cannot read", path, errno);
  Sha256 hash;
  char block[64 * 1024];
  for (;;) {
    const ssize_t got = read(list.Get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Local_File_Error("cannot read", path, errno);
    if (got == 0) break;
    hash.Update(block, static_cast<size_t>(got));
  }
  return hash.Final();
}

// Installs one copy. Returns `result`, or 3 after reporting a copy that vanished or a target
// that cannot be replaced.
int Install_One(Update_Context& ctx, const std::string& name, const Listed_Names& listed,
                int result) {
  try {
    const Install_Target target{ctx.base->Fd(), name, ctx.base_dir + name,
                                Part_File_Name(name, ctx.base->Name_Max(), listed)};
    // False only when an earlier entry of the same name already moved the copy.
    ctx.temp->Install(name, target);
  } catch (const Local_File_Error& error) {
    return Report_Local_Failure(ctx, error);
  }
  return result;
}

// Moves every fetched copy into BaseDir, then keeps or drops the list file. A target that cannot
// be replaced is reported and the others are still installed. Returns 0, or 3 after a failure.
int Install_Fetched(Update_Context& ctx, const Entry_List& entries) {
  // Only a run that installs something needs the names.
  std::optional<Listed_Names> listed;
  auto names = [&]() -> const Listed_Names& {
    if (!listed) listed = Listed_Names_Of(entries);
    return *listed;
  };
  int result = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const List_Entry& entry = entries[i];
    if (entry.state != ENTRY_FETCHED) continue;
    const int code = Install_One(ctx, entry.name, names(), 0);
    if (code != 0) result = code;
    // The stage recorded every entry in list order.
    if (ctx.record != nullptr && i < ctx.record->entries.size()) {
      Entry_Record& record = ctx.record->entries[i];
      record.action = code == 0 ? ACTION_INSTALLED : ACTION_FAILED;
      if (code != 0) record.reason = "cannot install";
    }
  }
  // A kept list file tells a quick update that the installation matches it; after a failure
  // it would stop the next run from repairing.
  if (ctx.options.SaveList && result == 0) {
    result = Install_One(ctx, List_File_Name, names(), result);
  } else {
    ctx.temp->Remove(List_File_Name);
  }
  ctx.temp->Remove_If_Empty();
  return result;
}

// The run from the opening of its directories to the installation.
int Run_Stages(Update_Context& ctx, const Server_List& servers) {
  std::optional<Connected_Location> connected;
  Entry_List entries;
  try {
    if (int code = Open_Work_Dirs(ctx); code != 0) return code;
    ctx.run_time = Local_Time_Now();
    if (std::optional<int> ended = List_Stage(ctx, servers, connected)) return *ended;
    const std::string list_path = ctx.temp_dir + List_File_Name;
    File_Descriptor list = ctx.temp->Open(List_File_Name, "cannot open");
    if (list.Get() < 0) throw Local_File_Error("cannot open", list_path, errno);
    Read_List_File(list.Get(), list_path, entries);
    if (ctx.options.Resume || ctx.options.FileFailover) ctx.list_digest = List_Digest(ctx);
    // A restart of the file stage with a changed list (RestartOnChange) would begin here.
    const int code = File_Stage(ctx, *connected, entries);
    if (code != 0) return code;
  } catch (const Local_File_Error& error) {
    // Nothing is installed once a local file has failed before installation.
    return Report_Local_Failure(ctx, error);
  }
  Remove_Install_Leftovers(*ctx.base, entries);
  return Install_Fetched(ctx, entries);
}

}  // namespace

int Run_Update(const Run_Options& options, const Rule_List& rules, const Server_List& servers,
               const std::string& base_dir, const std::string& temp_dir, Dual_Output& out,
               Run_Record* record) {
  Update_Context ctx{options,
                     rules,
                     servers,
                     base_dir,
                     temp_dir,
                     out,
                     Retry_Policy(options.Retries, options.RetryBudget, std::random_device()()),
                     record,
                     {},
                     false,
                     {},
                     {},
                     0,
                     {}};
  if (record != nullptr) record->started = time(nullptr);
  const int result = Run_Stages(ctx, servers);
  // A BaseDir made for the lock alone goes again; one that received files stays.
  if (ctx.base) ctx.base->Remove_Created_If_Empty();
  if (record != nullptr) {
    record->result = result;
    record->ended = time(nullptr);
  }
  return result;
}

int Run_Update(const Run_Options& options, const Rule_List& rules, const Server_List& servers,
               const std::string& base_dir, const std::string& temp_dir, Dual_Output& out) {
  return Run_Update(options, rules, servers, base_dir, temp_dir, out, nullptr);
}
