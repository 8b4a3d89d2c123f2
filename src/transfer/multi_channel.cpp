#include "transfer/multi_channel.h"

#include <algorithm>

#include "platform/descriptors.h"
#include "platform/local_file_error.h"
#include "transfer/curl_options.h"

namespace {
// The longest wait for socket activity in one round; libcurl's time-outs shorten it.
constexpr int POLL_MILLISECONDS = 1000;
}  // namespace

// One GET of a job: its handle while it runs, and what its answer said.
struct Multi_Channel::Transfer : Body_Target {
  Transfer(Multi_Channel& owner, Fetch_Job& fetched, Freshness asked)
      : channel(owner), job(fetched), freshness(asked) {}

  // Called by libcurl with each piece of the body; never throws.
  bool Take(const char* data, size_t size) override {
    if (!judged) {
      try {
        channel.Judge(*this);
      } catch (const Local_File_Error& refused) {
        error = refused;
      }
    }
    if (!error && !writing && !skipped && !restart) return true;  // no file: read past it
    if (!error && writing) {
      job.received += static_cast<int64_t>(size);
      try {
        if (job.sink->Write(data, size)) return true;
      } catch (const Local_File_Error& refused) {
        error = refused;
      }
    }
    stopped = true;
    return false;
  }

  Multi_Channel& channel;
  Fetch_Job& job;
  Freshness freshness;
  Continuation from;
  std::string what;
  Curl_Handle* handle = nullptr;  // while it runs
  Curl_Slist headers;             // declared before the stream, which uses it until it goes
  std::unique_ptr<Curl_Stream> stream;
  bool consumed = false;   // the stage has taken its answer
  bool judged = false;
  bool file = false;       // the answer is the file: a 200, or a part that continues it
  bool skipped = false;    // over its size: the body is not taken
  bool restart = false;    // a part that did not fit: to be asked again as a plain GET
  bool writing = false;
  bool stopped = false;    // this side ended the transfer
  bool collected = false;
  Open_Form form = OPEN_WHOLE;
  int64_t length = -1;
  Transfer_Failure failure;
  CURLcode result = CURLE_OK;
  bool proxied = false;
  int time_result = -1;
  SYSTEMTIME time{};
  std::optional<Local_File_Error> error;
};

int Transfers_That_Fit(int wanted, int reserve, int held) {
  // k transfers want k files and k sockets, of which `held` are there.
  const int64_t spare = static_cast<int64_t>(Spare_Descriptors()) - reserve + held;
  return static_cast<int>(std::clamp<int64_t>(spare / 2, 1, std::max(wanted, 1)));
}

Multi_Channel::Multi_Channel(Http_Source& source, Temp_Dir& temp, int transfers,
                             std::function<Fetch_Job*()> more)
    : source_(source), temp_(temp), more_(std::move(more)) {
  Curl_Connection& connection = source_.Connection();
  curl_multi_setopt(connection.Multi(), CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(transfers));
  for (int i = 0; i < transfers; ++i) {
    handles_.push_back(std::make_unique<Curl_Handle>(connection.Easy()));
    connection.Attach(*handles_.back());
    free_.push_back(handles_.back().get());
  }
}

Multi_Channel::~Multi_Channel() {
  for (auto& [job, transfer] : transfers_) transfer->stream.reset();
}

Multi_Channel::Transfer& Multi_Channel::Of(Fetch_Job& job) { return *transfers_.at(&job); }

void Multi_Channel::Forget(Fetch_Job& job) {
  const auto found = transfers_.find(&job);
  if (found == transfers_.end()) return;
  Transfer& transfer = *found->second;
  transfer.stream.reset();
  if (transfer.handle != nullptr) free_.push_back(transfer.handle);
  transfers_.erase(found);
}

Multi_Channel::Transfer& Multi_Channel::Start(Fetch_Job& job, Freshness freshness) {
  Forget(job);
  // The file being reported goes first: no file ahead takes the handle it waits for.
  while (free_.empty()) {
    head_waits_ = true;
    Pump(POLL_MILLISECONDS);
  }
  head_waits_ = false;
  auto owned = std::make_unique<Transfer>(*this, job, freshness);
  Transfer& transfer = *owned;
  transfers_[&job] = std::move(owned);
  if (job.requests++ == 0) job.started = std::chrono::steady_clock::now();
  try {
    if (!job.taken_up) Take_Up_Partial(temp_, job);
  } catch (const Local_File_Error& failure) {
    // Raised when the stage reaches the file, as it would be without running ahead.
    transfer.error = failure;
    transfer.collected = true;
    return transfer;
  }
  transfer.from = Next_Continuation(job);
  const std::string if_range = transfer.from.offset > 0 ? If_Range_Of(transfer.from.version) : "";
  if (if_range.empty()) transfer.from = Continuation();
  const std::string url = source_.Url_Of(job.remote_name);
  transfer.what = "GET " + url;
  transfer.headers = Request_Headers(freshness, source_.Keep_Alive(), if_range);
  transfer.handle = free_.back();
  free_.pop_back();
  CURL* easy = transfer.handle->Easy();
  Set_Option(easy, CURLOPT_URL, url.c_str());
  Set_Option(easy, CURLOPT_NOBODY, 0L);
  // The time comes from the GET's Last-Modified, which spares the HEAD.
  Set_Option(easy, CURLOPT_FILETIME, 1L);
  Set_Option(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
  Set_Range(easy, transfer.from.offset, source_.Connection().Answered_In_Http10());
  transfer.stream = std::make_unique<Curl_Stream>(source_.Connection(), transfer.what,
                                                  transfer.handle);
  transfer.stream->Start_Into(transfer);
  return transfer;
}

void Multi_Channel::Judge(Transfer& transfer) {
  transfer.judged = true;
  Curl_Stream& stream = *transfer.stream;
  const long status = stream.Response_Code();
  if (transfer.from.offset > 0) {
    switch (Judge_Continuation(status, stream.Range_First(), stream.Range_Total(),
                               transfer.from)) {
      case RANGE_MISFIT:
        transfer.restart = true;
        return;
      case RANGE_COMPLETE: {
        transfer.file = true;
        transfer.form = OPEN_COMPLETE;
        File_Version version = Version_Of(stream);
        version.size = transfer.from.version.size;
        transfer.length = version.size;
        Prepare_Sink(temp_, transfer.job, OPEN_COMPLETE, version);
        return;
      }
      case RANGE_CONTINUED:
        transfer.form = OPEN_CONTINUED;
        break;
      case RANGE_WHOLE:
      case RANGE_OTHER:
        break;
    }
  }
  if (status != 200 && transfer.form != OPEN_CONTINUED) {
    transfer.failure = stream.Failure();
    // A 2xx other than 200 is no file either, though libcurl saw nothing wrong.
    if (transfer.failure.kind == FAILURE_NONE) transfer.failure = Http_Status_Failure(status, -1);
    return;
  }
  transfer.file = true;
  transfer.length = stream.Length();
  const Fetch_Job& job = transfer.job;
  if (job.max_size != -1 && transfer.length > job.max_size) {
    transfer.skipped = true;
    return;
  }
  File_Version version = Version_Of(stream);
  version.size = transfer.length;
  Prepare_Sink(temp_, transfer.job, transfer.form, version);
  transfer.writing = true;
}

void Multi_Channel::Collect(Transfer& transfer) {
  transfer.collected = true;
  Curl_Stream& stream = *transfer.stream;
  transfer.result = stream.Result();
  if (!transfer.judged && stream.Answered() && !transfer.error) {
    try {
      Judge(transfer);
    } catch (const Local_File_Error& failure) {
      transfer.error = failure;
    }
  }
  if (!transfer.judged || (transfer.result != CURLE_OK && !transfer.stopped)) {
    transfer.failure = stream.Failure();
  }
  transfer.proxied = stream.Proxied();
  if (transfer.file) transfer.time_result = Get_Request_File_Time(transfer.handle->Easy(),
                                                                  transfer.time);
  transfer.job.ended = std::chrono::steady_clock::now();
  transfer.stream.reset();
  free_.push_back(transfer.handle);
  transfer.handle = nullptr;
}

bool Multi_Channel::Top_Up() {
  bool started = false;
  while (!free_.empty() && !head_waits_) {
    Fetch_Job* job = more_();
    if (job == nullptr) break;
    if (transfers_.count(job) == 0) {
      Start(*job, FRESH_CACHEABLE);
      started = true;
    }
  }
  return started;
}

void Multi_Channel::Pump(int milliseconds) {
  Curl_Connection& connection = source_.Connection();
  connection.Perform();
  std::vector<Transfer*> ended;
  for (auto& [job, transfer] : transfers_) {
    if (transfer->stream && transfer->stream->Done()) ended.push_back(transfer.get());
  }
  for (Transfer* transfer : ended) Collect(*transfer);
  // A transfer just added sends nothing until libcurl works on it again: no wait before that.
  const bool started = Top_Up();
  if (ended.empty() && !started) connection.Poll(milliseconds);
}

int Multi_Channel::Open(Fetch_Job& job, Freshness freshness) {
  const auto found = transfers_.find(&job);
  Transfer* transfer = found != transfers_.end() ? found->second.get() : nullptr;
  // A transfer begun ahead answers the first request; a retry or a refetch is a new one.
  if (transfer == nullptr || transfer->consumed || transfer->freshness != freshness) {
    transfer = &Start(job, freshness);
  }
  transfer->consumed = true;
  for (;;) {
    if (transfer->error) throw *transfer->error;
    if (transfer->judged && transfer->restart) {
      // Only the whole file can be trusted now.
      if (job.sink && !job.sink->Finished()) job.sink->Restart();
      transfer = &Start(job, freshness);
      transfer->consumed = true;
      continue;
    }
    if (transfer->judged || transfer->collected) break;
    if (transfer->stream->Answered()) {
      Judge(*transfer);
      continue;
    }
    Pump(POLL_MILLISECONDS);
  }
  // A file that goes no further than its answer ends here.
  if (!transfer->collected) job.ended = std::chrono::steady_clock::now();
  if (!transfer->judged) throw Internet_Error(transfer->what, transfer->failure);
  return transfer->file ? 0 : -1;
}

int64_t Multi_Channel::Length(Fetch_Job& job) { return Of(job).length; }

const Transfer_Failure& Multi_Channel::Last_Failure(Fetch_Job& job) { return Of(job).failure; }

bool Multi_Channel::Came_Through_Proxy(Fetch_Job& job) {
  Transfer& transfer = Of(job);
  return transfer.stream ? transfer.stream->Proxied() : transfer.proxied;
}

Download_Result Multi_Channel::Download(Fetch_Job& job, Dual_Output& out) {
  Transfer& transfer = Of(job);
  // The head's transfer drives the progress bar, as the one being reported.
  const int64_t total = job.expect.size >= 0 ? job.expect.size : transfer.length;
  auto dots = [&] {
    if (!job.sink) return;
    for (int due = job.sink->Take_Dots(); due > 0; --due) out.Progress('.');
    out.Transfer_Progress(job.sink->Bytes(), total);
  };
  for (;;) {
    dots();
    if (transfer.error) throw *transfer.error;
    if (transfer.collected) break;
    Pump(POLL_MILLISECONDS);
  }
  if (transfer.result != CURLE_OK && !transfer.stopped) {
    throw Internet_Error(transfer.what, transfer.failure);
  }
  dots();
  return job.sink->Finish();
}

void Multi_Channel::Close(Fetch_Job& job) { Forget(job); }

bool Multi_Channel::Arrived(Fetch_Job& job) {
  const auto found = transfers_.find(&job);
  if (found == transfers_.end()) return false;
  const Transfer& transfer = *found->second;
  return transfer.collected && transfer.judged && transfer.file && transfer.writing &&
         !transfer.error && transfer.result == CURLE_OK && job.sink != nullptr;
}

int Multi_Channel::File_Time(Fetch_Job& job, SYSTEMTIME& time) {
  const Transfer& transfer = Of(job);
  if (transfer.time_result == 0) time = transfer.time;
  return transfer.time_result;
}

void Multi_Channel::Wait(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    Pump(static_cast<int>(std::min<int64_t>(left.count(), POLL_MILLISECONDS)));
  }
}
