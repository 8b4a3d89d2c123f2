// A location's files over FTP.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/internet_session.h"
#include "transfer/remote_source.h"

class Ftp_Source : public Remote_Source {
 public:
  // Connects and logs in now: as `user` with `password`, anonymously when `user` is empty.
  // `remote_dir` is the location's path as its URL gives it; files are named by their full
  // paths on the server. Throws Internet_Error when the server cannot be reached or refuses
  // the log-in.
  Ftp_Source(const Internet_Session& session, const std::string& host, uint16_t port,
             const std::string& user, const std::string& password, std::string remote_dir);

  // The server's time (MDTM) for `Name`, in GMT; closes any open file first. 0 with `time`
  // filled; -1 when `Name` is empty (nothing is asked), the file is unknown or the request
  // fails.
  int Get_File_Time(SYSTEMTIME& time) override;
  // Retrieves `name` in binary mode. 0 once the transfer has begun; -1 when the server answers
  // that the file does not exist (550, or through an HTTP proxy a status other than 200).
  // Throws Internet_Error for every other failure: a data connection that cannot be made or
  // comes from another address than the server's, a broken control connection, a time-out.
  // A continuation asks SIZE and MDTM first and sends REST only when both are those of
  // `from.version`; through a proxy the file is fetched whole.
  int Open_From(const std::string& name, const Continuation& from) override;
  std::string Url_Of(const std::string& name) const override;
  // With it, every RETR is preceded by MDTM, whose time the version keeps.
  void Set_Version_Wanted(bool wanted) override { version_wanted_ = wanted; }

 private:
  // True when the server reports `version`'s size and time for `url` now.
  bool Still_Version(const std::string& url, const File_Version& version);

  bool version_wanted_ = false;
};
