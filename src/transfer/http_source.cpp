#include "transfer/http_source.h"

#include "transfer/curl_options.h"

namespace {
enum class Verb { GET, HEAD };

void Set_Request(CURL* easy, const std::string& url, Verb verb) {
  bool head = verb == Verb::HEAD;
  Set_Option(easy, CURLOPT_URL, url.c_str());
  // Clearing NOBODY also turns a HEAD back into a GET.
  Set_Option(easy, CURLOPT_NOBODY, head ? 1L : 0L);
  Set_Option(easy, CURLOPT_FILETIME, head ? 1L : 0L);
}
}  // namespace

Http_Source::Http_Source(const Internet_Session& session, const std::string& host, uint16_t port,
                         const std::string& user, const std::string& password,
                         std::string remote_dir, int url_kind)
    : Remote_Source(session, url_kind,
                    (url_kind == URL_HTTPS ? "https://" : "http://") + host + ":" +
                        std::to_string(port),
                    std::move(remote_dir)) {
  if (!user.empty() || !password.empty()) Set_Server_Login(connection_.Easy(), user, password);
}

std::string Http_Source::Url_Of(const std::string& name) const {
  return server_ + Remote_Path(remote_dir_, name);
}

int Http_Source::Open(const std::string& name) {
  Close();
  Name = name;
  std::string url = Url_Of(Name);
  Set_Request(connection_.Easy(), url, Verb::GET);
  auto stream = std::make_unique<Curl_Stream>(connection_, "GET " + url);
  stream->Start();
  last_failure_ = Transfer_Failure();
  if (!stream->Answered()) throw Internet_Error("GET " + url, stream->Failure());
  if (stream->Response_Code() != 200) {
    last_failure_ = stream->Failure();
    // A 2xx other than 200 is no file either, though libcurl saw nothing wrong.
    if (last_failure_.kind == FAILURE_NONE) {
      last_failure_ = Http_Status_Failure(stream->Response_Code(), -1);
    }
    return -1;
  }
  file_ = std::move(stream);
  return 0;
}

int Http_Source::Get_File_Time(SYSTEMTIME& time) {
  // The HEAD request takes the handle that an open file would be using.
  Close();
  std::string url = Url_Of(Name);
  Set_Request(connection_.Easy(), url, Verb::HEAD);
  Curl_Stream request(connection_, "HEAD " + url);
  request.Run_To_End();
  if (request.Failed()) throw Internet_Error("HEAD " + url, request.Failure());
  if (request.Response_Code() == 0 || !request.Had_Last_Modified()) return -1;
  return Get_Request_File_Time(connection_.Easy(), time);
}
