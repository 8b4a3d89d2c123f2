#include "update/update_run.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "listfile/list_file.h"
#include "localfs/base_dir.h"
#include "localfs/local_files.h"
#include "localfs/sha256.h"
#include "localfs/temp_dir.h"
#include "platform/directory_lock.h"
#include "platform/file_descriptor.h"
#include "platform/file_info.h"
#include "platform/files.h"
#include "platform/local_file_error.h"
#include "platform/system_time.h"
#include "platform/text.h"
#include "transfer/connect.h"
#include "transfer/download.h"
#include "transfer/file_source.h"
#include "transfer/multi_channel.h"
#include "transfer/url.h"
#include "trust/manifest.h"
#include "update/compare_ahead.h"
#include "update/dry_run.h"
#include "update/failover.h"
#include "update/file_stage.h"
#include "update/leftovers.h"
#include "update/publish_mirror.h"
#include "update/restart.h"
#include "update/run_notes.h"
#include "update/signed_set.h"
#include "update/update_context.h"


namespace {

enum Attempt_Result { ATTEMPT_LIST_FETCHED, ATTEMPT_QUICK_DONE, ATTEMPT_FAILED, ATTEMPT_ENDS_RUN };

// Opens `dir` into `holder` and locks it, waiting until `deadline`. Returns false when another
// run still holds it then. Throws Local_File_Error when it cannot be opened.
template <typename Dir>
bool Open_Locked(std::optional<Dir>& holder, const std::string& dir,
                 std::chrono::steady_clock::time_point deadline,
                 const Directory* covered_by = nullptr) {
  for (;;) {
    holder.emplace(dir);
    if (covered_by != nullptr && Same_Directory(holder->Dir(), *covered_by)) return true;
    if (Lock_Directory(holder->Dir(), deadline) == LOCK_BUSY) return false;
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
  } else if (!Open_Locked(ctx.temp, ctx.temp_dir, deadline, &ctx.base->Dir())) {
    busy = &ctx.temp_dir;
  }
  if (busy == nullptr) return 0;
  ctx.out.Text("Error: another run holds ").Text(*busy).End_Line();
  ctx.record.error = "another run holds " + *busy;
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
// while every refusal was a rollback or an expiry, else 13. What the location delivered goes
// from TempDir: a refused manifest may be as large as ManifestMax.
Attempt_Result Refuse_Location(Update_Context& ctx, const Trust_Verdict& verdict,
                               Location_Record& tried) {
  Drop_Signed_Files(ctx);
  ctx.temp->Remove(List_File_Name);
  tried.refused = true;
  tried.reason = verdict.line;
  // Another location may still serve an accepted set: the run's result says whether one did.
  ctx.out.Set_Priority(PRIORITY_WARNING);
  if (ctx.line_open) ctx.out.End_Line();
  ctx.line_open = false;
  ctx.out.Text(verdict.line).End_Line();
  ctx.out.Auto_Priority();
  ctx.refusal = verdict.code == TRUST_STALE && ctx.refusal != TRUST_REFUSED ? TRUST_STALE
                                                                            : TRUST_REFUSED;
  return ATTEMPT_FAILED;
}

// Fetches the file `name` of a signed set into TempDir on a line of its own, as the list file
// is fetched (retried as it is), taking no more than one byte beyond `max`, and reads it into
// `bytes`. Returns false when the location does not have it. Throws Internet_Error (also for a
// refusal that may pass, such as HTTP 503) and Local_File_Error.
bool Fetch_Signed_File(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                       const char* name, uint64_t max, std::string& bytes) {
  Begin_Line(ctx, std::string("Download file ") + name + " ");
  int shown = 0;
  // A file the run waits on with the product directory locked, however slowly it comes: its
  // cap bounds its time, and the list file's requests after it have none.
  source.Set_Time_Bound(max);
  struct Unbound {
    File_Source& source;
    ~Unbound() { source.Set_Time_Bound(0); }
  } unbound{source};
  const int fetched = With_Retries(ctx, source, shown, [&] {
    if (source.Open(remote_dir + name) != 0) return -1;
    Print_Size(ctx, source.Get_Length());
    Capped_Stream capped(*source.Get_Stream(), max);
    // Nothing to check yet: the judge reads the bytes.
    Download_To_File(ctx.out, *ctx.temp, name, &capped, Download_Expect{});
    source.Close();
    return 0;
  });
  if (fetched != 0) {
    if (source.Last_Failure().Transient()) {
      throw Internet_Error("GET " + std::string(name), source.Last_Failure());
    }
    return false;
  }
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
  if (!list.Valid()) throw Local_File_Error("cannot open", list_path, errno);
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
  return ctx.signed_sets->Accept_Location();
}

// True when the location reports the same time for its list file as the copy kept in BaseDir
// carries; the run then has nothing to do. Any missing piece means the check does not apply.
bool Quick_Check(Update_Context& ctx, File_Source& source, const std::string& remote_dir,
                 int& shown) {
  File_Info local;
  if (!Info_Of_Path(To_System_Path(ctx.base_dir + List_File_Name), local, FOLLOW_LINKS)) {
    return false;
  }

  source.Name = remote_dir + List_File_Name;
  SYSTEMTIME remote{};
  With_Retries(ctx, source, shown, [&] { return source.Get_File_Time(remote); });
  if (Is_Zero(remote)) return false;
  time_t remote_seconds = 0;
  if (!Local_System_Time_To_Unix(remote, remote_seconds)) return false;
  if (remote_seconds != local.modified.seconds) return false;

  Finish_Line(ctx, "completed. Quick check done!");
  Drop_Signed_Files(ctx);
  ctx.temp->Remove_If_Empty();
  return true;
}

// How the list stage meets a location: for the first time, or again after a restart at the
// one connected, where no quick check may end the run (the kept list is the one that the
// installation no longer matches).
enum List_Pass { LIST_FIRST, LIST_AGAIN };

// One location of the list stage: connect (LIST_FIRST), with keys fetch and judge the signed
// set, quick check, fetch, stamp and read the list file into `entries`. A communication error,
// a missing list file or a refused set fails only this attempt; `tried` says why. Throws
// Local_File_Error.
Attempt_Result Try_Location(Update_Context& ctx, const std::string& location,
                            Connected_Location& connected, Location_Record& tried,
                            Entry_List& entries, List_Pass pass = LIST_FIRST) {
  try {
    if (pass == LIST_FIRST &&
        Connect_Server(location, ctx.options, ctx.out, connected, ctx.run_deadline) != 0) {
      // A location that parsed has a service, only not one of ours.
      tried.reason = connected.service == -1 ? "URL Parse Error" : "Not HTTP or FTP type";
      return ATTEMPT_ENDS_RUN;
    }
    File_Source& source = *connected.source;
    // The list file decides what the run does: a cache between must ask the location first.
    source.Set_Freshness(FRESH_REVALIDATE);
    // With files fetched several at once, every GET's Last-Modified stands for its HEAD.
    source.Set_Time_From_Get(ctx.options.Transfers > 1);
    if (ctx.signed_sets) {
      const Trust_Verdict set = Fetch_Signed_Set(ctx, source, connected.remote_dir);
      if (!set.Accepted()) return Refuse_Location(ctx, set, tried);
    }
    Begin_Line(ctx, std::string("Download file ") + List_File_Name + " ");
    int shown = 0;
    // With keys, only the manifest accepted last time may let the kept list stand for the set.
    if (pass == LIST_FIRST && ctx.options.QuickUpdate &&
        (!ctx.signed_sets || ctx.signed_sets->Unchanged()) &&
        Quick_Check(ctx, source, connected.remote_dir, shown)) {
      return ATTEMPT_QUICK_DONE;
    }
    // The list file carries no checksum of its own; a signed set's manifest gives it one.
    const Download_Expect expect =
        ctx.signed_sets ? ctx.signed_sets->List_Expect() : Download_Expect{};
    int downloaded = DOWNLOAD_OK;
    // A file stage with several transfers at once will want more connections: they are opened
    // while the rest of the list comes (once, not again for a retry of it).
    bool warmed = ctx.options.Transfers <= 1 || ctx.options.DryRun;
    const int opened = With_Retries(ctx, source, shown, [&] {
      if (source.Open(connected.remote_dir + List_File_Name) != 0) return -1;
      if (!warmed) {
        // Only as many as there will be descriptors for, each with its file.
        source.Open_Connections_Ahead(
            Transfers_That_Fit(ctx.options.Transfers, Descriptors_Kept_Back(), 1) - 1);
      }
      warmed = true;
      Print_Size(ctx, source.Get_Length());
      downloaded = Download_To_File(ctx.out, *ctx.temp, List_File_Name, source.Get_Stream(),
                                    expect);
      source.Close();
      return 0;
    });
    if (opened != 0) throw Error_File_No_Exists{};
    if (downloaded != DOWNLOAD_OK) {
      return Refuse_Location(ctx, ctx.signed_sets->Refuse_List(downloaded), tried);
    }
    if (!ctx.options.SkipTime) {
      With_Retries(ctx, source, shown, [&] { return source.Get_File_Time(ctx.run_time); });
    }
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
  // A signed file cut short is of no use to the next location.
  Drop_Signed_Files(ctx);
  ctx.line_open = false;
  return ATTEMPT_FAILED;
}

// Tries the locations in order until one delivers the list file (with keys, an accepted signed
// set). Returns nothing then, with `connected` holding that location and `entries` its list;
// otherwise the run's result (0 after an equal quick check, -1 for a location error, 11 when
// every location failed, 13 or 14 when a set was refused). Throws Local_File_Error.
std::optional<int> List_Stage(Update_Context& ctx, const Server_List& servers,
                              std::optional<Connected_Location>& connected, Entry_List& entries) {
  for (size_t index = 0; index < servers.size(); ++index) {
    const std::string& location = servers[index];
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
        ctx.location = index;
        return std::nullopt;
      case ATTEMPT_QUICK_DONE:
        return 0;
      case ATTEMPT_ENDS_RUN:
        return -1;
      case ATTEMPT_FAILED:
        // Past the run's deadline no other location is tried: a communication error.
        if (std::chrono::steady_clock::now() >= ctx.run_deadline) return 2;
        break;
    }
  }
  return ctx.refusal != 0 ? ctx.refusal : 11;
}

// The signed set the run took, for the report and the metrics.
void Note_Accepted_Set(Update_Context& ctx) {
  if (!ctx.signed_sets) return;
  ctx.record.manifest_version = ctx.signed_sets->Accepted_Version();
  ctx.record.manifest_expires = ctx.signed_sets->Accepted_Expiry();
}

// The SHA-256 of the list file in TempDir, which says which list version a partial download
// and another location belong to. Throws Local_File_Error.
Sha256_Digest List_Digest(Update_Context& ctx) {
  File_Descriptor list = ctx.temp->Open(List_File_Name, "cannot read");
  Sha256_Digest digest{};
  uint64_t size = 0;
  const int error = !list.Valid() ? errno : Descriptor_SHA256(list.Get(), digest, size);
  if (error != 0) throw Local_File_Error("cannot read", ctx.temp_dir + List_File_Name, error);
  return digest;
}

// The digest of the list in use, for what needs it from the start: the notes that let a later
// run resume, the comparison with other locations. A restart asks for it only once a copy failed.
void Take_List_Digest(Update_Context& ctx) {
  if (ctx.options.Resume || ctx.options.FileFailover) {
    ctx.list_digest = List_Digest(ctx);
  } else {
    ctx.list_digest.reset();
  }
}

// The file stage begins again with the location's new list after `restart`: one line says so,
// the record keeps it, the list is taken as the list stage takes it (a signed set's checked as
// always), and the copies already in TempDir are carried over. Returns nothing then; otherwise
// the run's result when the new list cannot be had (11, or 13 or 14 for a refused set).
// Throws Local_File_Error.
std::optional<int> Restart_With_New_List(Update_Context& ctx, Connected_Location& connected,
                                         const Stage_Restart& restart, Entry_List& entries) {
  ctx.record.restarts.push_back({restart.failed, restart.reason});
  ctx.out.Text("List file ").Text(List_File_Name).Text(" changed on the server: restart ");
  ctx.out.Text(Decimal(static_cast<int64_t>(ctx.record.restarts.size()))).Text(" of ");
  ctx.out.Text(Decimal(static_cast<int64_t>(MAX_RESTARTS))).End_Line();
  // Every copy of this run in TempDir, to be judged against the new list.
  std::vector<std::string> written = restart.left;
  for (const List_Entry& entry : entries) {
    if (entry.state == ENTRY_FETCHED) written.push_back(entry.name);
  }
  for (const auto& [name, held] : ctx.carried) written.push_back(name);
  Location_Record& tried = ctx.record.locations.back();
  const Attempt_Result taken =
      Try_Location(ctx, connected.location, connected, tried, entries, LIST_AGAIN);
  if (taken != ATTEMPT_LIST_FETCHED) {
    tried.used = false;
    return ctx.refusal != 0 ? ctx.refusal : 11;
  }
  Note_Accepted_Set(ctx);
  if (Keeps_Entry_Records(ctx.options)) Note_Entries(ctx.record, entries);
  Take_List_Digest(ctx);
  Carry_Copies(ctx, written);
  return std::nullopt;
}

// What installing one name did, for undoing it when a target in use stops the set.
struct Undo_Step {
  std::string name;
  std::string keep_name;
  bool kept = false;          // an old file was kept as keep_name; else none stood there
  Entry_Record* noted = nullptr;
};

// How an installation meets a target that another program holds: where that can stop it
// (FILES_IN_USE_BLOCK_REPLACING), `steps` is given, each old target is kept before it is
// replaced and the step noted there, and `in_use` is set when a target in use stopped it.
struct Undo_Log {
  std::vector<Undo_Step>* steps = nullptr;
  bool in_use = false;
};

// Installs one copy. Returns `result`, or 3 after reporting a copy that vanished or a target
// that cannot be replaced.
int Install_One(Update_Context& ctx, const std::string& name, const Listed_Names& listed,
                int result, Undo_Log* undo = nullptr) {
  const Directory& base = ctx.base->Dir();
  std::vector<Undo_Step>* steps = undo != nullptr ? undo->steps : nullptr;
  // A name listed twice keeps its first old file.
  const bool first =
      steps != nullptr && std::none_of(steps->begin(), steps->end(),
                                       [&](const Undo_Step& step) { return step.name == name; });
  Undo_Step step{name, first ? Kept_File_Name(name, ctx.base->Name_Max(), listed) : "", false,
                 ctx.current};
  try {
    const Install_Target target{&base, name, ctx.base_dir + name,
                                Part_File_Name(name, ctx.base->Name_Max(), listed)};
    if (first) step.kept = Keep_Old_File(base, name, step.keep_name, target.path);
    // False only when an earlier entry of the same name already moved the copy.
    if (ctx.temp->Install(name, target) && first) {
      steps->push_back(step);
    } else if (step.kept) {
      base.Remove(step.keep_name);
    }
  } catch (const Local_File_Error& error) {
    // The old target stands as it was; the copy kept of it is not needed.
    if (step.kept) base.Remove(step.keep_name);
    if (undo != nullptr && Is_In_Use_Error(error.Error_Code())) undo->in_use = true;
    return Report_Local_Failure(ctx, error);
  }
  return result;
}

// Puts back, newest first, what the steps installed: each old file in its place, or the new
// file removed where there was none. Each that cannot be put back is reported.
void Undo_Installation(Update_Context& ctx, const std::vector<Undo_Step>& steps) {
  const Directory& base = ctx.base->Dir();
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (const int error = Restore_Old_File(base, step->name, step->keep_name, step->kept);
        error != 0) {
      ctx.current = step->noted;
      Report_Local_Failure(ctx,
                           Local_File_Error("cannot restore", ctx.base_dir + step->name, error));
      ctx.current = nullptr;
      continue;
    }
    if (step->noted != nullptr && step->noted->action == ACTION_INSTALLED) {
      step->noted->action = ACTION_FETCHED;
    }
  }
  if (!steps.empty()) {
    ctx.out.Text("Installation undone: ").Text(Decimal(static_cast<int64_t>(steps.size())));
    ctx.out.Text(steps.size() == 1 ? " file put back as it was" : " files put back as they were");
    ctx.out.End_Line();
  }
}

// Moves every fetched copy into BaseDir, then keeps or drops the list file. A target that cannot
// be replaced is reported and the others are still installed; where a target in use can stop
// the installation, such a target ends it and what it installed before is undone. Returns 0,
// or 3 after a failure.
int Install_Fetched(Update_Context& ctx, const Entry_List& entries) {
  // Only a run that installs something needs the names.
  std::optional<Listed_Names> listed;
  auto names = [&]() -> const Listed_Names& {
    if (!listed) listed = Listed_Names_Of(entries, Kept(ctx));
    return *listed;
  };
  std::vector<Undo_Step> steps;
  Undo_Log undo;
  if (FILES_IN_USE_BLOCK_REPLACING) undo.steps = &steps;
  int result = 0;
  for (size_t i = 0; i < entries.size() && !undo.in_use; ++i) {
    if (entries[i].state != ENTRY_FETCHED) continue;
    Entry_Record* noted = Entry_Noted(ctx.record, i);
    ctx.current = noted;
    result = Install_One(ctx, entries[i].name, names(), result, &undo);
    ctx.current = nullptr;
    // A failure has noted itself.
    if (noted != nullptr && noted->action == ACTION_FETCHED) noted->action = ACTION_INSTALLED;
  }
  // A kept list file tells a quick update that the installation matches it; after a failure
  // it would stop the next run from repairing.
  if (ctx.options.SaveList && result == 0) {
    result = Install_One(ctx, List_File_Name, names(), result, &undo);
  } else {
    ctx.temp->Remove(List_File_Name);
  }
  // After the list, as a location publishes them, so that the kept set is a signed location.
  if (ctx.signed_sets) {
    for (const char* name : SIGNED_FILES) {
      if (ctx.options.SaveList && result == 0) {
        result = Install_One(ctx, name, names(), result, &undo);
      } else {
        ctx.temp->Remove(name);
      }
    }
  }
  if (undo.in_use) {
    Undo_Installation(ctx, steps);
  } else {
    for (const Undo_Step& step : steps) {
      if (step.kept) ctx.base->Dir().Remove(step.keep_name);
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
    Note_Accepted_Set(ctx);
    if (Keeps_Entry_Records(ctx.options)) Note_Entries(ctx.record, entries);
    Take_List_Digest(ctx);
    int code = 0;
    for (;;) {
      Stage_Restart restart;
      if (ctx.options.RestartOnChange && !ctx.options.DryRun &&
          ctx.record.restarts.size() < MAX_RESTARTS) {
        restart.list_changed = [&] {
          // Only a run that failed needs it.
          if (!ctx.list_digest) ctx.list_digest = List_Digest(ctx);
          const std::optional<Sha256_Digest> served =
              Served_List_Digest(*connected->source, connected->remote_dir);
          // A list that cannot be had now says nothing: the failure stands.
          return served && *served != *ctx.list_digest;
        };
      }
      code = File_Stage(ctx, *connected, entries, &restart);
      if (code != STAGE_RESTART) break;
      if (std::optional<int> ended = Restart_With_New_List(ctx, *connected, restart, entries)) {
        return *ended;
      }
    }
    Drop_Untaken(ctx, entries);
    if (ctx.options.DryRun) {
      Print_Dry_Run(ctx.out, ctx.record, ctx.options);
      return ctx.dry_result;
    }
    if (code != 0) return code;
  } catch (const Local_File_Error& error) {
    // Nothing is installed once a local file has failed before installation.
    return Report_Local_Failure(ctx, error);
  } catch (const Trust_State_Busy&) {
    ctx.out.Text("Error: another run holds ").Text(Trust_State_File_Name).End_Line();
    ctx.record.error = std::string("another run holds ") + Trust_State_File_Name;
    return 15;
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
  record.restart_on_change = options.RestartOnChange && !options.DryRun;
  // A report shows a mirror that the run did not reach as such.
  if (!options.DryRun) record.mirror.directory = Mirror_Path(options);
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
                     nullptr,
                     {},
                     0,
                     0,
                     {},
                     {},
                     0};
  if (options.RunDeadline > 0) {
    ctx.run_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.RunDeadline);
  }
  // Every expiry is judged against one start time.
  if (Wants_Signed_Sets(options)) ctx.signed_sets.emplace(options, time(nullptr));
  const int result = Run_Stages(ctx, servers);
  // A BaseDir made for the lock alone goes again; one that received files stays.
  if (ctx.base) ctx.base->Remove_Created_If_Empty();
  return result;
}
