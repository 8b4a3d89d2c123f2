// The requests of the file stage: one file at a time through a File_Source, or several at once
// ahead of the one the stage reports. Both take each file into TempDir through its sink, and
// both look the same to the stage, which asks for one file after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "localfs/temp_dir.h"
#include "run/dual_output.h"
#include "transfer/download.h"
#include "transfer/file_source.h"

// One file that the file stage fetches into TempDir, and what its requests have learnt.
struct Fetch_Job {
  // Set when the stage decides to fetch it.
  std::string name;         // in TempDir, as listed
  std::string remote_name;  // RemoteDir followed by the name
  Download_Expect expect;
  int64_t max_size = -1;    // the rule's: a longer file is not downloaded; -1 any
  bool keep_note = false;   // a note beside the partial lets a later run continue it
  std::string list;         // the list file's identity for that note

  // Filled as its requests go.
  std::unique_ptr<Download_Sink> sink;  // null until bytes may arrive
  File_Version version;                 // of the file the sink holds bytes of
  bool continued = false;  // bytes on disk came from an earlier request (a resume, a retry)
  bool taken_up = false;   // a partial of an earlier run was looked for
  int requests = 0;        // GETs made for it
  int64_t received = 0;    // body bytes that arrived, all requests together
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point ended{};
};

// What the next request for `job` continues: the bytes its sink holds, when the version it
// came from can be proved again and the whole file is checked at the end (otherwise a join of
// two versions could go unnoticed); else nothing, and the file comes whole.
Continuation Next_Continuation(const Fetch_Job& job);

// Before the first request for `job`: with keep_note, a partial that an earlier run left under
// its name with a note of the same list is taken over, so that the request continues it; a
// note of another list version is dropped. Throws Local_File_Error when the partial cannot be
// read.
void Take_Up_Partial(Temp_Dir& temp, Fetch_Job& job);

// Makes the job's sink ready for a body that relates to the request as `form` says, from the
// file `version`: a partial that is continued stays, one that is not starts over, and a job
// without bytes gets a new file. With keep_note, the note for a later run is written before the
// first byte; a file system that refuses its name leaves the file without one. Throws
// Local_File_Error.
void Prepare_Sink(Temp_Dir& temp, Fetch_Job& job, Open_Form form, const File_Version& version);

// The file is done with, whole or failed: no later run continues it.
void Drop_Note(Temp_Dir& temp, const Fetch_Job& job);

class Fetch_Channel {
 public:
  virtual ~Fetch_Channel() = default;

  // Asks for the job's file, continuing after its sink's bytes as Next_Continuation says, with
  // `freshness` towards caches. 0 when the file is open (Length, Came_Through_Proxy); -1 when
  // the location has none, with Last_Failure saying why. Throws Internet_Error when the request
  // failed before an answer, Local_File_Error.
  virtual int Open(Fetch_Job& job, Freshness freshness) = 0;
  // The whole file's length as announced (the size figure, the rule's size limit).
  virtual int64_t Length(Fetch_Job& job) = 0;
  virtual const Transfer_Failure& Last_Failure(Fetch_Job& job) = 0;
  virtual bool Came_Through_Proxy(Fetch_Job& job) = 0;
  // Takes the rest of the open file into the job's sink, writing a dot to `out` for each
  // kilobyte begun as the bytes come, and judges the file (Download_Sink::Finish). Throws
  // Internet_Error when the transfer broke (the sink keeps what came), Local_File_Error.
  virtual Download_Result Download(Fetch_Job& job, Dual_Output& out) = 0;
  // Leaves the rest of the open file unread.
  virtual void Close(Fetch_Job& job) = 0;
  // The location's time for the job's file, as File_Source::Get_File_Time; after Download.
  virtual int File_Time(Fetch_Job& job, SYSTEMTIME& time) = 0;
  // Waits, the transfers that run meanwhile going on.
  virtual void Wait(std::chrono::milliseconds wait) = 0;
  // The stage is done with the job, which goes away now.
  virtual void Release(Fetch_Job& job) = 0;
  // True when a transfer begun ahead for the job has ended with the whole answer in its sink,
  // so that Download would take it without waiting; false otherwise, or when nothing runs ahead.
  virtual bool Arrived(Fetch_Job& job) {
    (void)job;
    return false;
  }
};

// Carries every request through `source`, one at a time: today's requests exactly.
class Serial_Channel : public Fetch_Channel {
 public:
  Serial_Channel(File_Source& source, Temp_Dir& temp) : source_(source), temp_(temp) {}

  int Open(Fetch_Job& job, Freshness freshness) override;
  int64_t Length(Fetch_Job& job) override;
  const Transfer_Failure& Last_Failure(Fetch_Job& job) override;
  bool Came_Through_Proxy(Fetch_Job& job) override;
  Download_Result Download(Fetch_Job& job, Dual_Output& out) override;
  void Close(Fetch_Job& job) override;
  int File_Time(Fetch_Job& job, SYSTEMTIME& time) override;
  void Wait(std::chrono::milliseconds wait) override;
  void Release(Fetch_Job& job) override { Close(job); }

 private:
  File_Source& source_;
  Temp_Dir& temp_;
};
