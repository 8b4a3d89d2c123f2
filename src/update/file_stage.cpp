#include "update/file_stage.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "localfs/local_files.h"
#include "localfs/sha256.h"
#include "transfer/fetch_channel.h"
#include "transfer/http_source.h"
#include "transfer/multi_channel.h"
#include "transfer/url.h"
#include "update/compare_ahead.h"
#include "update/dry_run.h"
#include "update/failover.h"
#include "update/restart.h"
#include "update/run_notes.h"
#include "update/update_run.h"

namespace {

// How far the decisions may run ahead of the entry being reported, in files to fetch per
// transfer: enough to keep every transfer busy while the head of the list takes its time.
constexpr size_t JOBS_AHEAD_PER_TRANSFER = 4;

enum Decision_Kind {
  DECIDE_UNSAFE,      // the name could leave the directories
  DECIDE_NO_RULE,     // no rule, or one of mode 0: not even compared
  DECIDE_NOT_WANTED,  // compared, and the rule does not fetch it
  DECIDE_FETCH,
  DECIDE_CARRIED,     // wanted, and a copy from before a restart is what the list says
};

struct Decision {
  Decision_Kind kind = DECIDE_NO_RULE;
  const Rule* rule = nullptr;
  int local = LOCAL_SAME;
  std::unique_ptr<Fetch_Job> job;  // DECIDE_FETCH
};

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

// The decisions, made in list order: for the entry being reported, and ahead of it as far as a
// channel that fetches ahead asks. A name listed twice waits for its earlier entry: whether that
// one was fetched decides how the later one compares (TempDir may be BaseDir), and both would
// write the same file.
class Stage_Plan {
 public:
  Stage_Plan(Update_Context& ctx, Entry_List& entries, const std::string& remote_dir,
             size_t jobs_ahead)
      : ctx_(ctx), entries_(entries), remote_dir_(remote_dir), jobs_ahead_(jobs_ahead) {
    rules_.resize(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (Is_Unsafe_Name(entries[i].name)) continue;
      const Rule* rule = Find_Rule(entries[i].name, ctx.rules);
      rules_[i] = rule;
      // Mode 0: the installed copy is not even compared.
      if (rule != nullptr && rule->mode != 0) compared_.push_back(i);
    }
    const unsigned threads = Compare_Threads();
    ahead_.emplace(
        compared_.size(), [this](size_t job) { return Compare(compared_[job]); }, threads,
        64 * size_t{threads});
  }

  // The decision for entry `index`, the next to report.
  Decision& For_Head(size_t index) {
    while (decided_ <= index) Decide_Next();
    // The stage asks for the head's file itself; it is not to be started ahead as well.
    if (given_ <= index) given_ = index + 1;
    return decisions_[index - head_];
  }

  // The job of the next file to fetch ahead of those given out so far, when one can be decided
  // now; null otherwise.
  Fetch_Job* Next_Ahead() {
    for (;;) {
      while (given_ < decided_) {
        Decision& decision = decisions_[given_++ - head_];
        if (decision.kind == DECIDE_FETCH) return decision.job.get();
      }
      if (decided_ == entries_.size() || pending_.size() >= jobs_ahead_ || !Decide_Next()) {
        return nullptr;
      }
    }
  }

  // Entry `index`, the head, has been reported; `fetched` when its file is in TempDir now.
  void Reported(size_t index, bool fetched) {
    Decision& decision = decisions_.front();
    if (decision.kind == DECIDE_FETCH) pending_.erase(pending_.find(entries_[index].name));
    if (fetched) fetched_.insert(entries_[index].name);
    decisions_.pop_front();
    ++head_;
    if (given_ < head_) given_ = head_;
  }

  // Calls `visit` for each job decided beyond the head and never reported.
  template <typename Visit>
  void For_Each_Unreported(Visit visit) {
    for (Decision& decision : decisions_) {
      if (decision.kind == DECIDE_FETCH) visit(*decision.job);
    }
  }

 private:
  int Compare(size_t entry) {
    return Compare_Local_File(ctx_.base_dir + entries_[entry].name, entries_[entry].crc);
  }

  // Decides entry `decided_`. False when it must wait for an earlier entry of its name.
  bool Decide_Next() {
    const List_Entry& entry = entries_[decided_];
    Decision decision;
    decision.rule = rules_[decided_];
    if (Is_Unsafe_Name(entry.name)) {
      decision.kind = DECIDE_UNSAFE;
    } else if (decision.rule != nullptr && decision.rule->mode != 0) {
      if (pending_.count(entry.name) != 0) return false;
      // A name fetched before in this run may have been written over (TempDir can be
      // BaseDir), so its comparison made ahead no longer counts.
      decision.local =
          fetched_.count(entry.name) != 0 ? Compare(decided_) : ahead_->Take(compare_job_);
      ++compare_job_;
      if (Wants_Fetch(*decision.rule, decision.local) && Carried(entry)) {
        decision.kind = DECIDE_CARRIED;
      } else if (Wants_Fetch(*decision.rule, decision.local)) {
        decision.kind = DECIDE_FETCH;
        decision.job = Make_Job(entry, *decision.rule);
        pending_.insert(entry.name);
      } else {
        decision.kind = DECIDE_NOT_WANTED;
      }
    }
    decisions_.push_back(std::move(decision));
    ++decided_;
    return true;
  }

  // Whether a copy from before a restart is the file `entry` describes.
  bool Carried(const List_Entry& entry) const {
    if (ctx_.carried.empty()) return false;
    const auto found = ctx_.carried.find(entry.name);
    return found != ctx_.carried.end() && Copy_Matches(found->second, Expect_Of(ctx_, entry));
  }

  std::unique_ptr<Fetch_Job> Make_Job(const List_Entry& entry, const Rule& rule) {
    auto job = std::make_unique<Fetch_Job>();
    job->name = entry.name;
    job->remote_name = remote_dir_ + entry.name;
    job->expect = Expect_Of(ctx_, entry);
    job->max_size = rule.max_size;
    job->keep_note = ctx_.options.Resume;
    if (ctx_.list_digest) job->list = Sha256_Hex(*ctx_.list_digest);
    return job;
  }

  Update_Context& ctx_;
  Entry_List& entries_;
  const std::string& remote_dir_;
  size_t jobs_ahead_;
  std::vector<const Rule*> rules_;
  std::vector<size_t> compared_;
  std::optional<Compare_Ahead> ahead_;
  size_t compare_job_ = 0;
  std::deque<Decision> decisions_;  // of the entries from head_ to decided_
  size_t head_ = 0;
  size_t decided_ = 0;
  size_t given_ = 0;
  std::unordered_multiset<std::string> pending_;  // names of fetches decided, not reported
  std::unordered_set<std::string> fetched_;
};

enum Fetch_End {
  FETCH_OK,
  FETCH_SKIPPED,     // over its rule's size
  FETCH_MISSING,     // the location has no such file (or answered with another status)
  FETCH_BROKEN,      // a communication error
  FETCH_BAD_CHECK,   // the downloaded file does not match
  FETCH_TIME_FAILED, // the file arrived, the request for its time failed
};

struct Fetch_Outcome {
  Fetch_End end = FETCH_OK;
  Transfer_Failure failure;
  int64_t length = -1;                     // FETCH_SKIPPED: as announced
  Download_Result download = DOWNLOAD_OK;  // FETCH_BAD_CHECK: how the file failed its check
};

bool Failed(Fetch_End end) {
  return end == FETCH_MISSING || end == FETCH_BROKEN || end == FETCH_BAD_CHECK;
}

// The location's time for the job's file into the run time, retried as its download was.
// Throws Internet_Error when the request fails.
void Fetch_Time(Update_Context& ctx, Fetch_Channel& channel, Fetch_Job& job, int& shown) {
  int retries = 0;
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    try {
      if (channel.File_Time(job, ctx.run_time) == 0) return;
      wait = Retry_Wait(ctx, channel.Last_Failure(job), retries, shown);
      // No time to be had: the file gets the one last obtained.
      if (!wait) return;
    } catch (const Internet_Error& error) {
      wait = Retry_Wait(ctx, error.Failure(), retries, shown);
      if (!wait) throw;
    }
    channel.Wait(*wait);
  }
}

// One location's try at the job's file, the line begun: the request, its retries and the
// download, then with the file in TempDir its " OK", time and stamp. Only a file over its size
// ends the line; every failure is left to the caller to report, and a file that failed keeps
// what came of it.
Fetch_Outcome Fetch_Entry(Update_Context& ctx, Fetch_Channel& channel, Fetch_Job& job) {
  int shown = 0;  // retries shown in the line, of every request of it
  int retries = 0;
  bool refetched = false;
  Freshness freshness = FRESH_CACHEABLE;
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    Fetch_Outcome outcome;
    try {
      if (channel.Open(job, freshness) != 0) {
        outcome = {FETCH_MISSING, channel.Last_Failure(job)};
        wait = Retry_Wait(ctx, outcome.failure, retries, shown);
        if (!wait) return outcome;
        channel.Wait(*wait);
        continue;
      }
      const int64_t length = channel.Length(job);
      Print_Size(ctx, length);
      if (job.max_size != -1 && length > job.max_size) {
        channel.Close(job);
        Finish_Line(ctx, ". big size, skipped");
        return {FETCH_SKIPPED, {}, length};
      }
      const Download_Result result = channel.Download(job, ctx.out);
      if (result == DOWNLOAD_OK) break;
      // A copy that came through a proxy may be what a cache kept from before the location
      // changed, and a continued one may join two versions: either is fetched once more from
      // the start (past every cache) before the failure counts.
      const bool proxied = channel.Came_Through_Proxy(job);
      if (refetched || (!proxied && !job.continued)) return {FETCH_BAD_CHECK, {}, -1, result};
      refetched = true;
      if (proxied) freshness = FRESH_RELOAD;
      Print_Retry(ctx, ++shown);
      continue;
    } catch (const Internet_Error& error) {
      outcome = {FETCH_BROKEN, error.Failure()};
      wait = Retry_Wait(ctx, outcome.failure, retries, shown);
      if (!wait) return outcome;
    }
    channel.Wait(*wait);
  }

  Drop_Note(*ctx.temp, job);
  // With retries the time is asked before the line ends, so that its retries show in it.
  const bool time_first = ctx.retry.Enabled();
  if (!time_first) Finish_Line(ctx, " OK");
  const int shown_before_time = shown;
  if (!ctx.options.SkipTime) {
    try {
      Fetch_Time(ctx, channel, job, shown);
    } catch (const Internet_Error& error) {
      return {FETCH_TIME_FAILED, error.Failure()};
    }
  }
  // After " (retry N) " the blank is there already.
  if (time_first) Finish_Line(ctx, shown > shown_before_time ? "OK" : " OK");
  ctx.temp->Set_Time(job.name, ctx.run_time);
  return {FETCH_OK, {}};
}

// The place where each fetched entry's outcome is known, in list order: its record in the
// run's (null: none kept).
void Note_Fetch(Entry_Record* noted, const Fetch_Job& job, const Fetch_Outcome& outcome) {
  if (noted == nullptr) return;
  noted->attempts = job.requests;
  // Only a file that was taken has bytes to count.
  if (job.sink) noted->bytes = job.received;
  // A request that threw before its answer leaves no end of its own.
  if (job.requests > 0 && job.ended > job.started) {
    noted->seconds = std::chrono::duration<double>(job.ended - job.started).count();
  }
  switch (outcome.end) {
    case FETCH_OK:
      Note_Action(noted, ACTION_FETCHED);
      break;
    case FETCH_SKIPPED:
      Note_Too_Big(noted, outcome.length, static_cast<int32_t>(job.max_size));
      break;
    case FETCH_MISSING:
      Note_Failed(noted, ACTION_MISSING,
                  Failure_Line(outcome.failure, "the location did not deliver it"));
      break;
    case FETCH_BAD_CHECK:
      Note_Failed(noted, ACTION_FAILED, Download_Failure_Line(outcome.download));
      break;
    case FETCH_BROKEN:
    case FETCH_TIME_FAILED:
      Note_Failed(noted, ACTION_FAILED, Failure_Line(outcome.failure, "the request failed"));
      break;
  }
}

// Says why a copy failed its check: message 9 for its CRC-32, the signed set's own line for its
// size or SHA-256. Returns 4.
int Report_Mismatch(Update_Context& ctx, const List_Entry& entry, Download_Result result) {
  if (ctx.signed_sets) {
    const Trust_Verdict verdict = ctx.signed_sets->Refuse_File(entry, result);
    if (!verdict.Accepted()) {
      ctx.out.Text(verdict.line).End_Line();
      return verdict.code;
    }
  }
  return Print_Message(ctx.out, 9, 4);
}

// Fetch_And_Report's result for a copy that failed its check: File_Stage says why, once it
// knows whether a restart follows.
constexpr int CHECK_FAILED = -4;

// Fetches the decided entry, from the next locations that serve the same set when it fails
// here and FileFailover allows, and reports it. Returns 0, the run's code 1 or 2, or
// CHECK_FAILED with how the copy failed in `check`.
int Fetch_And_Report(Update_Context& ctx, Fetch_Channel& channel, Failover* failover,
                     List_Entry& entry, Decision& decision, Entry_Record* noted,
                     Download_Result& check) {
  Fetch_Job& job = *decision.job;
  Begin_Line(ctx, "Download new file " + entry.name + " ");
  Fetch_Outcome outcome = Fetch_Entry(ctx, channel, job);
  Fetch_Channel* used = &channel;
  size_t index = ctx.location;
  while (failover != nullptr && Failed(outcome.end) &&
         outcome.failure.kind != FAILURE_RUN_DEADLINE) {
    Failover_Location* other = failover->Next(index);
    if (other == nullptr) break;
    used->Release(job);
    used = other->channel.get();
    // The line of the failed try ends; the file's line names where it comes from now.
    if (ctx.line_open) ctx.out.End_Line();
    Begin_Line(ctx, "Download new file " + entry.name + " from " + other->shown + " ");
    outcome = Fetch_Entry(ctx, *used, job);
  }
  Note_Fetch(noted, job, outcome);
  used->Release(job);
  switch (outcome.end) {
    case FETCH_OK:
      entry.state = ENTRY_FETCHED;
      return 0;
    case FETCH_SKIPPED:
      return 0;
    case FETCH_MISSING:
      if (ctx.options.SkipNonExists) {
        Finish_Line(ctx, "dosn't exists");
        return 0;
      }
      ctx.line_open = false;
      return Print_Failure(ctx, 8, 1,
                           Failure_Line(outcome.failure, "the location did not deliver it"));
    case FETCH_BAD_CHECK:
      Drop_Note(*ctx.temp, job);
      Finish_Line(ctx, "CRC Error");
      check = outcome.download;
      return CHECK_FAILED;
    case FETCH_BROKEN:
    case FETCH_TIME_FAILED:
      break;
  }
  ctx.line_open = false;
  return Print_Failure(ctx, 7, 2, Failure_Line(outcome.failure, "the request failed"));
}

// The channel for the location: several transfers at once for HTTP and HTTPS when Transfers
// allows; otherwise one request at a time, as FTP keeps one control connection and a
// directory's files are read by plain system calls. A dry run fetches nothing ahead.
std::unique_ptr<Fetch_Channel> Make_Channel(Update_Context& ctx, Connected_Location& connected,
                                            Stage_Plan& plan) {
  File_Source& source = *connected.source;
  source.Set_Version_Wanted(ctx.options.Resume || ctx.retry.Enabled());
  if (ctx.options.Transfers > 1 && !ctx.options.DryRun &&
      (connected.service == URL_HTTP || connected.service == URL_HTTPS)) {
    auto& http = static_cast<Http_Source&>(source);
    // Under a low limit of open files, the transfers that can have their socket and file.
    const int transfers =
        Transfers_That_Fit(ctx.options.Transfers, Descriptors_Kept_Back(), http.Connections_Held());
    if (transfers > 1) {
      return std::make_unique<Multi_Channel>(http, *ctx.temp, transfers,
                                             [&plan] { return plan.Next_Ahead(); });
    }
    // One at a time: the connections opened for the others would only hold descriptors.
    http.Warm().Close_All();
  }
  return std::make_unique<Serial_Channel>(source, *ctx.temp);
}

// Files fetched ahead of the entry where the stage ended: a serial run would not have fetched
// them, so they go again, unless a later run may continue them, or, with `kept`, a restart may
// take them: a file that arrived whole is then finished, stamped and its name added to `kept`.
// Every transfer ahead stops.
void Drop_Unreported(Update_Context& ctx, Fetch_Channel& channel, Stage_Plan& plan,
                     std::vector<std::string>* kept = nullptr) {
  plan.For_Each_Unreported([&](Fetch_Job& job) {
    const bool whole = kept != nullptr && channel.Arrived(job);
    SYSTEMTIME time = ctx.run_time;
    if (whole && !ctx.options.SkipTime) channel.File_Time(job, time);
    channel.Release(job);
    if (!job.sink) return;
    if (whole) {
      job.sink->Finish();
      job.sink.reset();
      ctx.temp->Set_Time(job.name, time);
      kept->push_back(job.name);
      return;
    }
    job.sink.reset();
    if (!ctx.options.Resume) ctx.temp->Remove(job.name);
  });
}

// The dry run's look at a decided entry: asked at the location in use and, when it would fail
// there and FileFailover allows, at the next that serve the same set, as a real run fetches it.
// The first entry at which a real run would end gives the dry run's result.
void Dry_Fetch_Entry(Update_Context& ctx, Connected_Location& connected, Failover* failover,
                     const List_Entry& entry, const Rule& rule, Entry_Record* noted) {
  Dry_Outcome outcome = Dry_Fetch(ctx, *connected.source, connected.remote_dir, entry, rule, noted);
  size_t index = ctx.location;
  while (failover != nullptr && Dry_Failed(outcome)) {
    Failover_Location* other = failover->Next(index);
    if (other == nullptr) break;
    outcome = Dry_Fetch(ctx, *other->connected.source, other->connected.remote_dir, entry, rule,
                        noted);
  }
  if (ctx.dry_result == 0) ctx.dry_result = Dry_Result_Code(outcome, ctx.options);
}

}  // namespace

Download_Expect Expect_Of(const Update_Context& ctx, const List_Entry& entry) {
  // An entry whose CRC is 0 is never checked, and with NoCheckCRC none is.
  const uint32_t crc = ctx.options.NoCheckCRC ? 0 : entry.crc;
  // A signed set's record says what the copy must be, whatever -nc says of its CRC-32.
  if (ctx.signed_sets) return ctx.signed_sets->Expect_Of(entry, crc);
  Download_Expect expect;
  expect.crc = crc;
  return expect;
}

int File_Stage(Update_Context& ctx, Connected_Location& connected, Entry_List& entries,
               Stage_Restart* restart) {
  const size_t jobs_ahead = JOBS_AHEAD_PER_TRANSFER * static_cast<size_t>(ctx.options.Transfers);
  Stage_Plan plan(ctx, entries, connected.remote_dir, jobs_ahead);
  std::unique_ptr<Fetch_Channel> channel = Make_Channel(ctx, connected, plan);
  std::optional<Failover> failover;
  if (ctx.options.FileFailover) failover.emplace(ctx);
  int code = 0;
  Download_Result check = DOWNLOAD_OK;
  size_t i = 0;
  bool at_head = false;
  try {
    for (; i < entries.size() && code == 0; ++i) {
      List_Entry& entry = entries[i];
      Decision& decision = plan.For_Head(i);
      Entry_Record* noted = Entry_Noted(ctx.record, i);
      at_head = true;
      switch (decision.kind) {
        case DECIDE_UNSAFE:
          // The name would reach outside the directories it is joined to. A dry run shows it
          // among its own lines.
          Note_Unsafe(noted);
          if (!ctx.options.DryRun) {
            ctx.out.Text("Skipped unsafe file name: ").Text(Printable_Name(entry.name)).End_Line();
          }
          break;
        case DECIDE_NO_RULE:
          Note_Never_Fetched(noted, decision.rule);
          break;
        case DECIDE_NOT_WANTED:
          Note_Compared(noted, *decision.rule, decision.local, false);
          break;
        case DECIDE_FETCH:
          Note_Compared(noted, *decision.rule, decision.local, true);
          if (ctx.options.DryRun) {
            Dry_Fetch_Entry(ctx, connected, failover ? &*failover : nullptr, entry,
                            *decision.rule, noted);
            break;
          }
          ctx.current = noted;
          code = Fetch_And_Report(ctx, *channel, failover ? &*failover : nullptr, entry,
                                  decision, noted, check);
          ctx.current = nullptr;
          break;
        case DECIDE_CARRIED:
          // Fetched whole before the restart, and what this list says: its line was printed
          // then.
          Note_Compared(noted, *decision.rule, decision.local, true);
          Note_Action(noted, ACTION_FETCHED);
          entry.state = ENTRY_FETCHED;
          break;
      }
      at_head = false;
      plan.Reported(i, entry.state == ENTRY_FETCHED);
    }
  } catch (const Local_File_Error&) {
    // The entry that failed keeps what it wrote, as in a serial run.
    if (at_head) plan.Reported(i, false);
    Drop_Unreported(ctx, *channel, plan);
    throw;
  }
  if (code != CHECK_FAILED) {
    Drop_Unreported(ctx, *channel, plan);
    return code;
  }
  const List_Entry& failed = entries[i - 1];
  if (restart == nullptr || !restart->list_changed) {
    Drop_Unreported(ctx, *channel, plan);
    return Report_Mismatch(ctx, failed, check);
  }
  // Every transfer ahead stops before the location is asked for its list again.
  std::vector<std::string> kept;
  Drop_Unreported(ctx, *channel, plan, &kept);
  if (restart->list_changed()) {
    restart->failed = failed.name;
    restart->reason = Download_Failure_Line(check);
    restart->left = std::move(kept);
    restart->left.push_back(failed.name);
    return STAGE_RESTART;
  }
  // The failure stands: what came ahead goes, as it would have without the question.
  if (!ctx.options.Resume) {
    for (const std::string& name : kept) ctx.temp->Remove(name);
  }
  return Report_Mismatch(ctx, failed, check);
}
