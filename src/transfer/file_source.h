// Uniform access to one update location's files, whatever the location's kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/system_time.h"
#include "transfer/transfer_failure.h"

// A failure of the internet client: what failed, and why.
class Internet_Error : public std::runtime_error {
 public:
  Internet_Error(const std::string& what_failed, Transfer_Failure failure)
      : std::runtime_error(what_failed + ": " + failure.Reason()), failure_(std::move(failure)) {}
  // For a failure of the client itself (no handle, an option it refuses): `reason` says which.
  Internet_Error(const std::string& what_failed, const std::string& reason)
      : Internet_Error(what_failed, Other_Failure(reason)) {}

  const Transfer_Failure& Failure() const { return failure_; }

 private:
  static Transfer_Failure Other_Failure(const std::string& reason) {
    Transfer_Failure failure;
    failure.kind = FAILURE_OTHER;
    failure.detail = reason;
    return failure;
  }

  Transfer_Failure failure_;
};

// The open file of a source, read as a pull stream.
class Source_File {
 public:
  virtual ~Source_File() = default;
  // Reads at most `max` bytes into `buffer`. Returns the count read, 0 at the end of the file.
  // Throws Internet_Error (remote files) or Local_File_Error (directory files) on a broken read.
  virtual size_t Read(char* buffer, size_t max) = 0;
  // The file's length as Get_Length reports it.
  virtual int64_t Length() = 0;
};

// The open file of a continued request whose bytes are all on disk already (the location said
// the partial is the whole file): it reads as empty, with the whole file's length.
class Complete_File : public Source_File {
 public:
  explicit Complete_File(int64_t length) : length_(length) {}
  size_t Read(char*, size_t) override { return 0; }
  int64_t Length() override { return length_; }

 private:
  int64_t length_;
};

// How far a cache between the program and the location may answer a request from what it kept.
enum Freshness {
  FRESH_CACHEABLE,   // as the cache sees fit
  FRESH_REVALIDATE,  // only after asking the location whether it changed ("max-age=0")
  FRESH_RELOAD,      // never: the location itself answers ("no-cache")
};

// What a location says of the version of a file it serves, so that a later request may take up
// the file where an earlier one stopped only while it is still that version.
struct File_Version {
  int64_t size = -1;          // the whole file's size; -1 when it was not announced
  std::string etag;           // a strong ETag as sent; "" when none came (a weak one proves nothing)
  std::string last_modified;  // the Last-Modified header as sent; ""
  int64_t modified = -1;      // FTP MDTM or a directory file's last-write time (Unix seconds)
  bool ranges = true;         // false when the server said it serves no ranges
};

// A request that continues a file after its first `offset` bytes, which came from `version`.
struct Continuation {
  int64_t offset = 0;  // 0: the whole file
  File_Version version;
};

// How the open file relates to the Continuation asked for.
enum Open_Form {
  OPEN_WHOLE,      // it delivers the whole file: none was asked, or it changed, or it cannot be
  OPEN_CONTINUED,  // it delivers the bytes after `offset`
  OPEN_COMPLETE,   // it delivers nothing: the `offset` bytes are the whole file
};

class File_Source {
 public:
  virtual ~File_Source() = default;
  File_Source() = default;
  File_Source(const File_Source&) = delete;
  File_Source& operator=(const File_Source&) = delete;

  bool Is_Open() const { return file_ != nullptr; }
  // Writes the location's time for the file `Name` into `time`. 0 when a time was written; -1
  // (and `time` unchanged) when the location has none. Remote sources may throw Internet_Error.
  virtual int Get_File_Time(SYSTEMTIME& time) = 0;
  // -1 when no file is open, else the open file's length.
  int64_t Get_Length() { return file_ ? file_->Length() : -1; }
  // Closes any open file, sets `Name` and opens it. 0 when a file is now open, -1 when none is,
  // with Last_Failure saying why. HTTP may throw Internet_Error when the request cannot be sent.
  int Open(const std::string& name) { return Open_From(name, Continuation()); }
  // The same, continuing after `from.offset` bytes when the location shows that the file is
  // still `from.version` (Form says whether it did).
  virtual int Open_From(const std::string& name, const Continuation& from) = 0;
  // How the open file relates to the Continuation of the last Open_From.
  Open_Form Form() const { return form_; }
  // The version of the open file as its location describes it; also after Close.
  const File_Version& Version() const { return version_; }
  // Why the last Open gave -1 (an HTTP status, the FTP server's answer, a file that cannot be
  // read); FAILURE_NONE after an Open that succeeded.
  const Transfer_Failure& Last_Failure() const { return last_failure_; }
  // The open file, or null. Valid until the next Close, Open or the destructor.
  Source_File* Get_Stream() { return file_.get(); }
  void Close() { file_.reset(); }
  // Applies to the following requests until changed; FRESH_CACHEABLE at first. Nothing caches
  // a directory location's files. Remote sources may throw Internet_Error.
  virtual void Set_Freshness(Freshness freshness) { (void)freshness; }
  // The last request went through a proxy, so a cache may have answered it.
  virtual bool Came_Through_Proxy() const { return false; }
  // The following opens learn the file's version even where that costs a command (FTP MDTM),
  // so that a later request can continue the file.
  virtual void Set_Version_Wanted(bool wanted) { (void)wanted; }
  // Get_File_Time after a GET of the same file may give that GET's time instead of asking
  // again, where the location's answer carries it (HTTP's Last-Modified).
  virtual void Set_Time_From_Get(bool on) { (void)on; }
  // The following requests must each end within the time that `max_bytes` take at the floor
  // rate (MinRate, or its default when the floor is off), plus one window of the stall time-out;
  // 0: no such limit. A request past it fails as a time-out of that many seconds. A directory's
  // files are read by system calls and keep no limit.
  virtual void Set_Time_Bound(uint64_t max_bytes) { (void)max_bytes; }
  // Opens `count` more connections to the server of the open file, without a request, for
  // transfers that will follow it (HTTP).
  virtual void Open_Connections_Ahead(int count) { (void)count; }

  // The current file on the location: RemoteDir followed by the file's name.
  std::string Name;

 protected:
  std::unique_ptr<Source_File> file_;
  Transfer_Failure last_failure_;
  Open_Form form_ = OPEN_WHOLE;
  File_Version version_;
};
