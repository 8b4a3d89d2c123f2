#include "update/update_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <unordered_set>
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
#include "transfer/url.h"
#include "trust/manifest.h"
#include "update/compare_ahead.h"
#include "update/dry_run.h"
#include "update/leftovers.h"
#include "update/list_file.h"
#include "update/publish_mirror.h"
#include "update/run_notes.h"
#include "update/signed_set.h"


namespace {

// What one run carries from stage to stage.
struct Update_Context {
  const Run_Options& options;
  const Rule_List& rules;
  const std::string& base_dir;
  const std::string& temp_dir;
  Dual_Output& out;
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
};

enum Attempt_Result { ATTEMPT_LIST_FETCHED, ATTEMPT_QUICK_DONE, ATTEMPT_FAILED, ATTEMPT_ENDS_RUN };

void Begin_Line(Update_Context& ctx, std::string_view text) {
  ctx.out.Text(text);
  ctx.line_open = true;
}

void Finish_Line(Update_Context& ctx, std::string_view text) {
  ctx.out.Text(text).End_Line();
  ctx.line_open = false;
}

// Prints the one line of a local file failure. Returns 3, the run's code for it.
int Report_Local_Failure(Update_Context& ctx, const Local_File_Error& error) {
  if (ctx.line_open) ctx.out.End_Line();
  ctx.line_open = false;
  ctx.out.Text("Error: ").Text(error.what()).End_Line();
  if (ctx.current != nullptr) {
    Note_Failed(ctx.current, ACTION_FAILED, error.what());
  } else {
    ctx.record.error = error.what();
  }
  return 3;
}

// Prints message 7 or 8, with the line saying why when -vr asks for it. Returns `code`.
int Print_Failure(Update_Context& ctx, int id, int code, const std::string& reason) {
  return Print_Message(ctx.out, id, code, ctx.options.Reasons ? reason : std::string());
}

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
  ctx.record.error = "another run holds " + *busy;
  return 15;
}

void Print_Size(Update_Context& ctx, File_Source& source) {
  if (!ctx.options.PrintSize) return;
  // Full kilobytes plus one: 0 to 1023 bytes show 1, 1024 bytes show 2.
  const int64_t figure = source.Get_Length() / 1024 + 1;
  ctx.out.Text("[").Text(Decimal(figure)).Text(" kb] ");
}

// The files of a signed set beside the list file, in the order they are published and kept.
constexpr const char* SIGNED_FILES[] = {Manifest_File_Name, Signature_File_Name};

Kept_Files Kept(const Update_Context& ctx) {
  return ctx.signed_sets ? KEPT_LIST_AND_SIGNED : KEPT_LIST;
}

// Removes the signed files fetched into TempDir.
void Drop_Signed_Files(Update_Context& ctx) {
  if (!ctx.signed_sets) return;
  for (const char* name : SIGNED_FILES) ctx.temp->Remove(name);
}

// Prints why the location's update set was refused, and notes it for the run's result: 14 only
// while every refusal was a rollback or an expiry, else 13.
Attempt_Result Refuse_Location(Update_Context& ctx, const Trust_Verdict& verdict,
                               Location_Record& tried) {
  tried.refused = true;
  tried.reason = verdict.line;
  if (ctx.line_open) ctx.out.End_Line();
  ctx.line_open = false;
  ctx.out.Text(verdict.line).End_Line();
  ctx.refusal = verdict.code == TRUST_STALE && ctx.refusal != TRUST_REFUSED ? TRUST_STALE
                                                                            : TRUST_REFUSED;
  return ATTEMPT_FAILED;
}

// Fetches the file `name` of a signed set into TempDir on a line of its own, as the list file
// is fetched, taking no more than one byte beyond `max`, and reads it into `bytes`. Returns false
// when the location does not have it. Throws Internet_Error (also for a refusal that may pass,
// such as HTTP 503) and Local_File_Error.
bool Fetch_Signed_File(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                       const char* name, uint64_t max, std::string& bytes) {
  Begin_Line(ctx, std::string("Download file ") + name + " ");
  source.Open(remote_dir + name);
  if (!source.Is_Open()) {
    if (source.Last_Failure().Transient()) {
      throw Internet_Error("GET " + std::string(name), source.Last_Failure());
    }
    return false;
  }
  Print_Size(ctx, source);
  Capped_Stream capped(*source.Get_Stream(), max);
  // Nothing to check yet: the judge reads the bytes.
  Download_To_File(ctx.out, *ctx.temp, name, &capped, Download_Expect{});
  source.Close();
  bytes = Read_Fetched(*ctx.temp, name);
  Finish_Line(ctx, " OK");
  return true;
}

// The signature file and the manifest of the location, fetched beside its list file and judged
// before the list is. Throws Internet_Error and Local_File_Error.
Trust_Verdict Fetch_Signed_Set(Update_Context& ctx, File_Source& source,
                               const std::string& remote_dir) {
  std::string signature;
  std::string manifest;
  if (!Fetch_Signed_File(ctx, source, remote_dir, Signature_File_Name, SIGNATURE_FILE_MAX,
                         signature)) {
    return Refuse_Unsigned(Signature_File_Name);
  }
  if (!Fetch_Signed_File(ctx, source, remote_dir, Manifest_File_Name,
                         ctx.signed_sets->Manifest_Max(), manifest)) {
    return Refuse_Unsigned(Manifest_File_Name);
  }
  return ctx.signed_sets->Judge_Location(signature, manifest);
}

// Reads the list file fetched into TempDir into `entries`. Throws Local_File_Error.
void Read_Fetched_List(Update_Context& ctx, Entry_List& entries) {
  const std::string list_path = ctx.temp_dir + List_File_Name;
  File_Descriptor list = ctx.temp->Open(List_File_Name, "cannot open");
  if (list.Get() < 0) throw Local_File_Error("cannot open", list_path, errno);
  entries.clear();
  Read_List_File(list.Get(), list_path, entries);
}

// The location's list file judged against its accepted manifest, and the set then made the
// run's. Throws Local_File_Error.
Trust_Verdict Accept_Signed_List(Update_Context& ctx, const Entry_List& entries) {
  Trust_Verdict verdict = ctx.signed_sets->Check_Entries(entries);
  if (!verdict.Accepted()) return verdict;
  // Kept beside the list, they carry its time.
  if (ctx.options.SaveList) {
    for (const char* name : SIGNED_FILES) ctx.temp->Set_Time(name, ctx.run_time);
  }
  ctx.signed_sets->Accept_Location();
  return verdict;
}

// True when the location reports the same time for its list file as the copy kept in BaseDir
// carries; the run then has nothing to do. Any missing piece means the check does not apply.
bool Quick_Check(Update_Context& ctx, File_Source& source, const std::string& remote_dir) {
  struct stat local {};
  if (stat(To_System_Path(ctx.base_dir + List_File_Name).c_str(), &local) != 0) return false;

  source.Name = remote_dir + List_File_Name;
  SYSTEMTIME remote{};
  source.Get_File_Time(remote);
  if (Is_Zero(remote)) return false;
  time_t remote_seconds = 0;
  if (!Local_System_Time_To_Unix(remote, remote_seconds)) return false;
  if (remote_seconds != local.st_mtime) return false;

  Finish_Line(ctx, "completed. Quick check done!");
  Drop_Signed_Files(ctx);
  ctx.temp->Remove_If_Empty();
  return true;
}

// One location of the list stage: connect, with keys fetch and judge the signed set, quick
// check, fetch, stamp and read the list file into `entries`. A communication error, a missing
// list file or a refused set fails only this attempt; `tried` says why. Throws
// Local_File_Error.
Attempt_Result Try_Location(Update_Context& ctx, const std::string& location,
                            Connected_Location& connected, Location_Record& tried,
                            Entry_List& entries) {
  try {
    if (Connect_Server(location, ctx.options, ctx.out, connected) != 0) {
      // A location that parsed has a service, only not one of ours.
      tried.reason = connected.service == -1 ? "URL Parse Error" : "Not HTTP or FTP type";
      return ATTEMPT_ENDS_RUN;
    }
    File_Source& source = *connected.source;
    // The list file decides what the run does: a cache between must ask the location first.
    source.Set_Freshness(FRESH_REVALIDATE);
    if (ctx.signed_sets) {
      const Trust_Verdict set = Fetch_Signed_Set(ctx, source, connected.remote_dir);
      if (!set.Accepted()) return Refuse_Location(ctx, set, tried);
    }
    Begin_Line(ctx, std::string("Download file ") + List_File_Name + " ");
    // With keys, only the manifest accepted last time may let the kept list stand for the set.
    if (ctx.options.QuickUpdate && (!ctx.signed_sets || ctx.signed_sets->Unchanged()) &&
        Quick_Check(ctx, source, connected.remote_dir)) {
      return ATTEMPT_QUICK_DONE;
    }
    source.Open(connected.remote_dir + List_File_Name);
    if (!source.Is_Open()) throw Error_File_No_Exists{};
    Print_Size(ctx, source);
    if (ctx.signed_sets) {
      const int fetched = Download_To_File(ctx.out, *ctx.temp, List_File_Name,
                                           source.Get_Stream(), ctx.signed_sets->List_Expect());
      if (fetched != DOWNLOAD_OK) return Refuse_Location(ctx, ctx.signed_sets->Refuse_List(fetched), tried);
    } else {
      // The list file carries no checksum of its own.
      Download_To_File(ctx.out, *ctx.temp, List_File_Name, source.Get_Stream(), 0);
    }
    source.Close();
    if (!ctx.options.SkipTime) source.Get_File_Time(ctx.run_time);
    ctx.temp->Set_Time(List_File_Name, ctx.run_time);
    Finish_Line(ctx, " OK");
    Read_Fetched_List(ctx, entries);
    if (ctx.signed_sets) {
      const Trust_Verdict list = Accept_Signed_List(ctx, entries);
      if (!list.Accepted()) return Refuse_Location(ctx, list, tried);
    }
    return ATTEMPT_LIST_FETCHED;
  } catch (const Internet_Error& error) {
    tried.reason = Failure_Line(error.Failure(), "the request failed");
    Print_Failure(ctx, 7, 0, tried.reason);
  } catch (const Error_File_No_Exists&) {
    tried.reason =
        Failure_Line(connected.source->Last_Failure(), "the location did not deliver it");
    Print_Failure(ctx, 8, 0, tried.reason);
  }
  ctx.line_open = false;
  return ATTEMPT_FAILED;
}

// Tries the locations in order until one delivers the list file (with keys, an accepted signed
// set). Returns nothing then, with `connected` holding that location and `entries` its list;
// otherwise the run's result (0 after an equal quick check, -1 for a location error, 11 when
// every location failed, 13 or 14 when a set was refused). Throws Local_File_Error.
std::optional<int> List_Stage(Update_Context& ctx, const Server_List& servers,
                              std::optional<Connected_Location>& connected, Entry_List& entries) {
  for (const std::string& location : servers) {
    Location_Record& tried = ctx.record.locations.emplace_back();
    tried.location = Redact_Url(location);
    // emplace releases the failed attempt first, its source before its session.
    const Attempt_Result attempt =
        Try_Location(ctx, location, connected.emplace(), tried, entries);
    // As the announcement showed it.
    if (!connected->location.empty()) tried.location = Redact_Url(connected->location);
    tried.used = attempt == ATTEMPT_LIST_FETCHED || attempt == ATTEMPT_QUICK_DONE;
    switch (attempt) {
      case ATTEMPT_LIST_FETCHED:
        return std::nullopt;
      case ATTEMPT_QUICK_DONE:
        return 0;
      case ATTEMPT_ENDS_RUN:
        return -1;
      case ATTEMPT_FAILED:
        break;
    }
  }
  return ctx.refusal != 0 ? ctx.refusal : 11;
}

// Whether the entry's local state asks for a fetch under its rule.
bool Wants_Fetch(const Rule& rule, int local) {
  switch (local) {
    case LOCAL_MISSING:
      return (rule.mode & MODE_ADD) != 0;
    case LOCAL_DIFFERS:
      return (rule.mode & MODE_UPDATE) != 0;
    default:
      return false;
  }
}

// Whether a copy that failed its check is fetched once more: one that came through a proxy may
// be what a cache kept from before the location changed. The retry asks past every cache and
// shows as " (retry 1)" in the file's line.
bool Refetch_Past_Caches(Update_Context& ctx, File_Source& source, int retries) {
  if (retries > 0 || !source.Came_Through_Proxy()) return false;
  ctx.out.Text(" (retry 1) ");
  source.Set_Freshness(FRESH_RELOAD);
  return true;
}

// Says why a copy failed its check: message 9 for its CRC-32, the signed set's own line for its
// size or SHA-256. Returns 4.
int Report_Mismatch(Update_Context& ctx, const List_Entry& entry, int result) {
  if (ctx.signed_sets) {
    const Trust_Verdict verdict = ctx.signed_sets->Refuse_File(entry, result);
    if (!verdict.Accepted()) {
      ctx.out.Text(verdict.line).End_Line();
      return verdict.code;
    }
  }
  return Print_Message(ctx.out, 9, 4);
}


// Notes the time from its making to its end as the entry's seconds, however the fetch ends.
class Fetch_Timer {
 public:
  explicit Fetch_Timer(Entry_Record* noted) : noted_(noted) {
    if (noted_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~Fetch_Timer() {
    if (noted_ == nullptr) return;
    noted_->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  Fetch_Timer(const Fetch_Timer&) = delete;
  Fetch_Timer& operator=(const Fetch_Timer&) = delete;

 private:
  Entry_Record* noted_;
  std::chrono::steady_clock::time_point start_;
};

// Fetches one entry into TempDir under `rule`, noting the outcome in `noted` (null: nowhere).
// Returns 0, or 4 after a checksum mismatch. Throws Error_File_No_Exists, Internet_Error and
// Local_File_Error.
int Fetch_Entry(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                List_Entry& entry, const Rule& rule, Entry_Record* noted) {
  Fetch_Timer timer(noted);
  Begin_Line(ctx, "Download new file " + entry.name + " ");
  source.Set_Freshness(FRESH_CACHEABLE);
  Download_Expect expected;
  expected.crc = ctx.options.NoCheckCRC ? 0 : entry.crc;
  // A signed set's record says what the copy must be, whatever -nc says of its CRC-32.
  if (ctx.signed_sets) expected = ctx.signed_sets->Expect_Of(entry, expected.crc);
  int downloaded = 0;
  for (int retries = 0;; ++retries) {
    if (noted != nullptr) ++noted->attempts;
    source.Open(remote_dir + entry.name);
    if (!source.Is_Open()) {
      if (!ctx.options.SkipNonExists) throw Error_File_No_Exists{};
      Note_Failed(noted, ACTION_MISSING,
                  Failure_Line(source.Last_Failure(), "the location did not deliver it"));
      Finish_Line(ctx, "dosn't exists");
      return 0;
    }
    Print_Size(ctx, source);
    if (rule.max_size != -1 && source.Get_Length() > rule.max_size) {
      Note_Too_Big(noted, source.Get_Length(), rule.max_size);
      Finish_Line(ctx, ". big size, skipped");
      return 0;
    }
    downloaded = Download_To_File(ctx.out, *ctx.temp, entry.name, source.Get_Stream(), expected,
                                  noted != nullptr ? &noted->bytes : nullptr);
    source.Close();
    if (downloaded == 0 || !Refetch_Past_Caches(ctx, source, retries)) break;
  }
  if (downloaded != 0) {
    Note_Failed(noted, ACTION_FAILED, Download_Failure_Line(downloaded));
    Finish_Line(ctx, "CRC Error");
    return Report_Mismatch(ctx, entry, downloaded);
  }
  Finish_Line(ctx, " OK");
  if (!ctx.options.SkipTime) source.Get_File_Time(ctx.run_time);
  ctx.temp->Set_Time(entry.name, ctx.run_time);
  entry.state = ENTRY_FETCHED;
  Note_Action(noted, ACTION_FETCHED);
  return 0;
}

// The rule of every entry that may be fetched (null for the others), and the entries whose
// installed copy is compared, in list order.
struct Stage_Plan {
  std::vector<const Rule*> rules;
  std::vector<size_t> compared;
};

Stage_Plan Plan_Stage(const Update_Context& ctx, const Entry_List& entries) {
  Stage_Plan plan;
  plan.rules.resize(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Is_Unsafe_Name(entries[i].name)) continue;
    const Rule* rule = Find_Rule(entries[i].name, ctx.rules);
    // Mode 0: the installed copy is not even compared.
    if (rule == nullptr || rule->mode == 0) continue;
    plan.rules[i] = rule;
    plan.compared.push_back(i);
  }
  return plan;
}

// Every entry in order; the first failure ends the stage. The comparisons with the
// installation run ahead on several threads, the rest in list order. Returns 0, 1, 2 or 4.
// Throws Local_File_Error.
int File_Stage(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
               Entry_List& entries) {
  const Stage_Plan plan = Plan_Stage(ctx, entries);
  auto compare = [&](size_t entry) {
    return Compare_Local_File(ctx.base_dir + entries[entry].name, entries[entry].crc);
  };
  const unsigned threads = Compare_Threads();
  Compare_Ahead ahead(
      plan.compared.size(), [&](size_t job) { return compare(plan.compared[job]); }, threads,
      64 * size_t{threads});
  std::unordered_set<std::string> fetched;
  size_t job = 0;
  Entry_Record* noted = nullptr;
  try {
    for (size_t i = 0; i < entries.size(); ++i) {
      List_Entry& entry = entries[i];
      noted = Entry_Noted(ctx.record, i);
      if (Is_Unsafe_Name(entry.name)) {
        // The name would reach outside the directories it is joined to. A dry run shows it
        // among its own lines.
        Note_Unsafe(noted);
        if (!ctx.options.DryRun) {
          ctx.out.Text("Skipped unsafe file name: ").Text(Printable_Name(entry.name)).End_Line();
        }
        continue;
      }
      if (plan.rules[i] == nullptr) {
        if (noted != nullptr) Note_Never_Fetched(noted, Find_Rule(entry.name, ctx.rules));
        continue;
      }
      // A name fetched before in this run may have been written over (TempDir can be
      // BaseDir), so its comparison made ahead no longer counts.
      const int local = fetched.count(entry.name) != 0 ? compare(i) : ahead.Take(job);
      ++job;
      const bool fetch = Wants_Fetch(*plan.rules[i], local);
      Note_Compared(noted, *plan.rules[i], local, fetch);
      if (!fetch) continue;
      if (ctx.options.DryRun) {
        Dry_Fetch(source, remote_dir, entry, *plan.rules[i], noted);
        continue;
      }
      ctx.current = noted;
      const int code = Fetch_Entry(ctx, source, remote_dir, entry, *plan.rules[i], noted);
      ctx.current = nullptr;
      if (code != 0) return code;
      if (entry.state == ENTRY_FETCHED) fetched.insert(entry.name);
    }
  } catch (const Error_File_No_Exists&) {
    ctx.line_open = false;
    ctx.current = nullptr;
    const std::string reason =
        Failure_Line(source.Last_Failure(), "the location did not deliver it");
    Note_Failed(noted, ACTION_MISSING, reason);
    return Print_Failure(ctx, 8, 1, reason);
  } catch (const Internet_Error& error) {
    ctx.line_open = false;
    ctx.current = nullptr;
    const std::string reason = Failure_Line(error.Failure(), "the request failed");
    Note_Failed(noted, ACTION_FAILED, reason);
    return Print_Failure(ctx, 7, 2, reason);
  }
  return 0;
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
    if (!listed) listed = Listed_Names_Of(entries, Kept(ctx));
    return *listed;
  };
  int result = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].state != ENTRY_FETCHED) continue;
    Entry_Record* noted = Entry_Noted(ctx.record, i);
    ctx.current = noted;
    result = Install_One(ctx, entries[i].name, names(), result);
    ctx.current = nullptr;
    // A failure has noted itself.
    if (noted != nullptr && noted->action == ACTION_FETCHED) noted->action = ACTION_INSTALLED;
  }
  // A kept list file tells a quick update that the installation matches it; after a failure
  // it would stop the next run from repairing.
  if (ctx.options.SaveList && result == 0) {
    result = Install_One(ctx, List_File_Name, names(), result);
  } else {
    ctx.temp->Remove(List_File_Name);
  }
  // After the list, as a location publishes them, so that the kept set is a signed location.
  if (ctx.signed_sets) {
    for (const char* name : SIGNED_FILES) {
      if (ctx.options.SaveList && result == 0) {
        result = Install_One(ctx, name, names(), result);
      } else {
        ctx.temp->Remove(name);
      }
    }
  }
  ctx.temp->Remove_If_Empty();
  return result;
}

// With MirrorDir, a run that ended well publishes what it installed, or what a quick check found
// installed (`entries` null). Returns 0, 3 after a local failure or 15.
int Publish_Installed(Update_Context& ctx, const Entry_List* entries) {
  if (Mirror_Path(ctx.options).empty() || ctx.options.DryRun) return 0;
  try {
    return Publish_Mirror(ctx.options, *ctx.base, *ctx.temp, entries, Kept(ctx), ctx.out,
                          ctx.record);
  } catch (const Local_File_Error& error) {
    return Report_Local_Failure(ctx, error);
  }
}

// The run from the opening of its directories to the installation. A dry run opens neither
// directory: its list goes into a directory of its own, and it ends after the file stage's
// decisions with their lines.
int Run_Stages(Update_Context& ctx, const Server_List& servers) {
  std::optional<Dry_Run_Dir> dry_dir;
  std::optional<Connected_Location> connected;
  Entry_List entries;
  try {
    if (ctx.options.DryRun) {
      // No lock either: writing nothing, it cannot disturb a run, and it must never make a
      // scheduled run wait or fail.
      ctx.temp.emplace(dry_dir.emplace().Path());
    } else if (int code = Open_Work_Dirs(ctx); code != 0) {
      return code;
    }
    ctx.run_time = Local_Time_Now();
    if (ctx.signed_sets) ctx.signed_sets->Read_State();
    if (std::optional<int> ended = List_Stage(ctx, servers, connected, entries)) {
      // 0: a quick check found the kept list current.
      return *ended == 0 ? Publish_Installed(ctx, nullptr) : *ended;
    }
    if (ctx.signed_sets) ctx.record.manifest_version = ctx.signed_sets->Accepted_Version();
    // Only a report and a dry run read the entries' records.
    if (ctx.options.ReportGiven || ctx.options.DryRun) Note_Entries(ctx.record, entries);
    const int code = File_Stage(ctx, *connected->source, connected->remote_dir, entries);
    if (ctx.options.DryRun) {
      Print_Dry_Run(ctx.out, ctx.record, ctx.options);
      return 0;
    }
    if (code != 0) return code;
  } catch (const Local_File_Error& error) {
    // Nothing is installed once a local file has failed before installation.
    return Report_Local_Failure(ctx, error);
  }
  Remove_Install_Leftovers(*ctx.base, entries, Kept(ctx));
  const int installed = Install_Fetched(ctx, entries);
  return installed == 0 ? Publish_Installed(ctx, &entries) : installed;
}

}  // namespace

int Run_Update(const Run_Options& options, const Rule_List& rules, const Server_List& servers,
               const std::string& base_dir, const std::string& temp_dir, Dual_Output& out,
               Run_Record& record) {
  record.dry_run = options.DryRun;
  // A report shows a mirror that the run did not reach as such.
  if (!options.DryRun) record.mirror.directory = Mirror_Path(options);
  Update_Context ctx{options, rules, base_dir, temp_dir, out,     record,
                     {},      false, {},       {},       nullptr, {},     0};
  // Every expiry is judged against one start time.
  if (Wants_Signed_Sets(options)) ctx.signed_sets.emplace(options, time(nullptr));
  const int result = Run_Stages(ctx, servers);
  // A BaseDir made for the lock alone goes again; one that received files stays.
  if (ctx.base) ctx.base->Remove_Created_If_Empty();
  return result;
}
