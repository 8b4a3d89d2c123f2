// Several downloads at once from an HTTP location, ahead of the file the stage reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "transfer/curl_stream.h"
#include "transfer/fetch_channel.h"
#include "transfer/http_source.h"

// Runs up to `transfers` GETs at once on libcurl's multi interface, each on an easy handle of
// its own that carries every option of the source's (so each request has the form the source's
// own would have) and on the source's connection cache (so a connection that the list stage
// left open serves too); each transfer uses one connection, so `transfers` is also the most
// connections to the host. While the stage waits for the file it reports (the head), the
// others go on into their own files, and a free handle takes the next file the stage will ask
// for (`more`, null when none can be known yet). A file's time is its GET's Last-Modified, with
// no HEAD. The stage sees the same calls, in the same order, as with a Serial_Channel.
// How many of `wanted` transfers at once (at least one) the descriptors that the process has
// to spare allow, keeping `reserve` of them for others: each transfer holds a socket and a
// file, and `held` of the sockets are open already.
int Transfers_That_Fit(int wanted, int reserve, int held);

class Multi_Channel : public Fetch_Channel {
 public:
  Multi_Channel(Http_Source& source, Temp_Dir& temp, int transfers,
                std::function<Fetch_Job*()> more);
  // Abandons every transfer still running; their files keep what they wrote.
  ~Multi_Channel() override;

  int Open(Fetch_Job& job, Freshness freshness) override;
  int64_t Length(Fetch_Job& job) override;
  const Transfer_Failure& Last_Failure(Fetch_Job& job) override;
  bool Came_Through_Proxy(Fetch_Job& job) override;
  Download_Result Download(Fetch_Job& job, Dual_Output& out) override;
  void Close(Fetch_Job& job) override;
  int File_Time(Fetch_Job& job, SYSTEMTIME& time) override;
  void Wait(std::chrono::milliseconds wait) override;
  void Release(Fetch_Job& job) override { Forget(job); }
  bool Arrived(Fetch_Job& job) override;

 private:
  struct Transfer;

  // Starts a GET for `job` on a free handle, waiting for one when every handle is busy.
  Transfer& Start(Fetch_Job& job, Freshness freshness);
  // Looks at the answer of `transfer` once its status and headers are in: a file to take, a
  // part that continues it, one over its size, or no file. Throws Local_File_Error.
  void Judge(Transfer& transfer);
  // Takes note of what a finished transfer leaves on its handle, then frees the handle.
  void Collect(Transfer& transfer);
  // Starts the next files the stage will ask for on the free handles. True when it started one.
  bool Top_Up();
  // One round of the multi interface; waits up to `milliseconds` for activity when nothing
  // happened.
  void Pump(int milliseconds);
  Transfer& Of(Fetch_Job& job);
  // A job whose transfer has ended (abandoned, collected, or never started).
  void Forget(Fetch_Job& job);

  Http_Source& source_;
  Temp_Dir& temp_;
  std::function<Fetch_Job*()> more_;
  std::vector<std::unique_ptr<Curl_Handle>> handles_;
  std::vector<Curl_Handle*> free_;
  std::unordered_map<Fetch_Job*, std::unique_ptr<Transfer>> transfers_;
  bool head_waits_ = false;  // the head waits for a handle: none goes to a file ahead meanwhile
};
