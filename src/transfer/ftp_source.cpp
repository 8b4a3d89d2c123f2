#include "transfer/ftp_source.h"

#include "transfer/curl_options.h"
#include "transfer/url.h"

namespace {
enum class Body { WANTED, NONE };

void Set_Request(CURL* easy, const std::string& url, Body body, bool file_time = false,
                 int64_t from = 0) {
  bool no_body = body == Body::NONE;
  Set_Option(easy, CURLOPT_URL, url.c_str());
  Set_Option(easy, CURLOPT_NOBODY, no_body ? 1L : 0L);
  // Without a body, libcurl asks MDTM; through an HTTP proxy this reads Last-Modified.
  Set_Option(easy, CURLOPT_FILETIME, no_body || file_time ? 1L : 0L);
  Set_Option(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
  // The logged-in control connection serves, whatever a request before this one met.
  Set_Option(easy, CURLOPT_FRESH_CONNECT, 0L);
}

int64_t Reported_Time(CURL* easy) {
  curl_off_t modified = -1;
  if (curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &modified) != CURLE_OK) return -1;
  return modified;
}
}  // namespace

Ftp_Source::Ftp_Source(const Internet_Session& session, const std::string& host, uint16_t port,
                       const std::string& user, const std::string& password,
                       std::string remote_dir)
    : Remote_Source(session, URL_FTP, "ftp://" + host + ":" + std::to_string(port),
                    std::move(remote_dir)) {
  CURL* easy = connection_.Easy();
  Set_Ftp_Form(easy, session);
  // Without a user name libcurl logs in as "anonymous".
  if (!user.empty()) Set_Server_Login(easy, user, password);

  // A request for the server's root without a body connects and logs in, and nothing more;
  // the connection stays in the handle's cache for the files.
  std::string url = server_ + "/";
  Set_Request(easy, url, Body::NONE);
  Curl_Stream login(connection_, "log in to " + url);
  login.Run_To_End();
  if (login.Failed()) throw Internet_Error("log in to " + url, login.Failure());
}

std::string Ftp_Source::Url_Of(const std::string& name) const {
  // A path that begins with "%2F" is absolute on the server, not relative to the log-in
  // directory.
  std::string path = Remote_Path(remote_dir_, name);
  return server_ + "/%2F" + path.substr(1);
}

bool Ftp_Source::Still_Version(const std::string& url, const File_Version& version) {
  try {
    Set_Request(connection_.Easy(), url, Body::NONE);
    Curl_Stream request(connection_, "MDTM " + url);
    request.Run_To_End();
    // A proxy answers in HTTP, where the same size and date prove nothing of REST.
    if (request.Failed() || request.Over_Http()) return false;
    return request.Length() == version.size &&
           Reported_Time(connection_.Easy()) == version.modified;
  } catch (const Internet_Error&) {
    return false;
  }
}

int Ftp_Source::Open_From(const std::string& name, const Continuation& from) {
  Close();
  Name = name;
  last_failure_ = Transfer_Failure();
  form_ = OPEN_WHOLE;
  // libcurl would list a directory; the platform's FTP open fails on one.
  if (Name.empty() || Name.back() == '/') {
    last_failure_ = File_Failure("a directory, not a file");
    return -1;
  }
  std::string url = Url_Of(Name);
  int64_t offset = 0;
  // FTP has no validator: REST would join whatever the file is now to the bytes on disk.
  if (from.offset > 0 && from.version.size >= from.offset && from.version.modified >= 0 &&
      Still_Version(url, from.version)) {
    offset = from.offset;
  }
  if (offset > 0 && offset == from.version.size) {
    form_ = OPEN_COMPLETE;
    version_ = from.version;
    file_ = std::make_unique<Complete_File>(offset);
    return 0;
  }
  Set_Request(connection_.Easy(), url, Body::WANTED, version_wanted_, offset);
  auto stream = std::make_unique<Curl_Stream>(connection_, "RETR " + url);
  stream->Set_Length_Offset(offset);
  stream->Start();
  // A transfer that broke after the file had started is a broken read, not a missing file,
  // however quickly it broke.
  if (stream->Failed() && !stream->Answered()) {
    // Only the server's word makes a file missing; a refused active mode or a firewall between
    // would otherwise pass for a file that is not there.
    if (stream->Result() == CURLE_REMOTE_FILE_NOT_FOUND) {
      last_failure_ = stream->Failure();
      return -1;
    }
    throw Internet_Error("RETR " + url, stream->Failure());
  }
  // Through an HTTP proxy the answer is an HTTP response.
  if (stream->Over_Http() && stream->Response_Code() != 200) {
    last_failure_ = Http_Status_Failure(stream->Response_Code(), -1);
    return -1;
  }
  version_ = File_Version();
  version_.size = stream->Length();
  if (!stream->Over_Http()) version_.modified = version_wanted_ ? Reported_Time(connection_.Easy()) : -1;
  if (offset > 0) form_ = OPEN_CONTINUED;
  file_ = std::move(stream);
  return 0;
}

int Ftp_Source::Get_File_Time(SYSTEMTIME& time) {
  if (Name.empty()) return -1;
  Close();
  std::string url = Url_Of(Name);
  try {
    Set_Request(connection_.Easy(), url, Body::NONE);
    Curl_Stream request(connection_, "MDTM " + url);
    request.Run_To_End();
  } catch (const Internet_Error&) {
    return -1;
  }
  // libcurl clears the time when a request starts, so a time here is this file's even when a
  // later command of the request failed.
  return Get_Request_File_Time(connection_.Easy(), time);
}
