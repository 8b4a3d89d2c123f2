#include "transfer/http_source.h"

#include "transfer/curl_options.h"

namespace {
enum class Verb { GET, HEAD };

void Set_Request(Curl_Connection& connection, const std::string& url, Verb verb, bool file_time,
                 int64_t from) {
  CURL* easy = connection.Easy();
  bool head = verb == Verb::HEAD;
  Set_Option(easy, CURLOPT_URL, url.c_str());
  // Clearing NOBODY also turns a HEAD back into a GET.
  Set_Option(easy, CURLOPT_NOBODY, head ? 1L : 0L);
  Set_Option(easy, CURLOPT_FILETIME, head || file_time ? 1L : 0L);
  Set_Range(easy, from, connection.Answered_In_Http10());
}
}  // namespace

std::string If_Range_Of(const File_Version& version) {
  if (!version.ranges) return "";
  if (!version.etag.empty()) return version.etag;
  return version.last_modified;
}

File_Version Version_Of(const Curl_Stream& stream) {
  File_Version version;
  const std::string& etag = stream.Etag();
  // "W/..." only says the content is equivalent, not the same bytes.
  if (!etag.empty() && etag.compare(0, 2, "W/") != 0) version.etag = etag;
  version.last_modified = stream.Last_Modified_Text();
  version.ranges = !stream.Refuses_Ranges();
  return version;
}

Range_Answer Judge_Continuation(long status, int64_t first, int64_t total,
                                const Continuation& from) {
  const int64_t known = from.version.size;
  switch (status) {
    case 200:
      return RANGE_WHOLE;
    case 206:
      if (first == from.offset && total >= 0 && (known < 0 || total == known)) {
        return RANGE_CONTINUED;
      }
      return RANGE_MISFIT;
    case 416:
      // The bytes on disk may already be the whole file (a run stopped just after them).
      return known >= 0 && from.offset == known ? RANGE_COMPLETE : RANGE_MISFIT;
    default:
      return RANGE_OTHER;
  }
}

Http_Source::Http_Source(const Internet_Session& session, const std::string& host, uint16_t port,
                         const std::string& user, const std::string& password,
                         std::string remote_dir, int url_kind)
    : Remote_Source(session, url_kind,
                    (url_kind == URL_HTTPS ? "https://" : "http://") + host + ":" +
                        std::to_string(port),
                    std::move(remote_dir)) {
  if (!user.empty() || !password.empty()) Set_Server_Login(connection_.Easy(), user, password);
  connection_.Guard_Reuse();
  connection_.Take_Warm_From(&warm_);
  // Without keep-alive no connection carries a second request, whatever the server answers.
  if (!session.Options().keep_alive) Set_Option(connection_.Easy(), CURLOPT_FORBID_REUSE, 1L);
}

std::string Http_Source::Url_Of(const std::string& name) const {
  return server_ + Remote_Path(remote_dir_, name);
}

int Http_Source::Open_From(const std::string& name, const Continuation& from) {
  Close();
  Name = name;
  got_.clear();
  form_ = OPEN_WHOLE;
  const std::string if_range = from.offset > 0 ? If_Range_Of(from.version) : "";
  // Without a validator a range could join two versions of the file.
  const int64_t offset = if_range.empty() ? 0 : from.offset;
  std::string url = Url_Of(Name);
  Use_Headers(if_range);
  Set_Request(connection_, url, Verb::GET, time_from_get_, offset);
  auto stream = std::make_unique<Curl_Stream>(connection_, "GET " + url);
  stream->Start();
  last_failure_ = Transfer_Failure();
  if (!stream->Answered()) throw Internet_Error("GET " + url, stream->Failure());
  const long status = stream->Response_Code();
  if (offset > 0) {
    Continuation asked = from;
    asked.offset = offset;
    switch (Judge_Continuation(status, stream->Range_First(), stream->Range_Total(), asked)) {
      case RANGE_MISFIT:
        // Only the whole file can be trusted now; the part's request goes first.
        stream.reset();
        return Open_From(name, Continuation());
      case RANGE_COMPLETE:
        version_ = Version_Of(*stream);
        version_.size = from.version.size;
        form_ = OPEN_COMPLETE;
        file_ = std::make_unique<Complete_File>(version_.size);
        got_ = Name;
        return 0;
      case RANGE_CONTINUED:
        form_ = OPEN_CONTINUED;
        break;
      case RANGE_WHOLE:
      case RANGE_OTHER:
        break;
    }
  }
  if (status != 200 && form_ != OPEN_CONTINUED) {
    last_failure_ = stream->Failure();
    // A 2xx other than 200 is no file either, though libcurl saw nothing wrong.
    if (last_failure_.kind == FAILURE_NONE) last_failure_ = Http_Status_Failure(status, -1);
    return -1;
  }
  version_ = Version_Of(*stream);
  version_.size = stream->Length();
  file_ = std::move(stream);
  got_ = Name;
  return 0;
}

int Http_Source::Get_File_Time(SYSTEMTIME& time) {
  if (time_from_get_ && !got_.empty() && got_ == Name) {
    Close();
    return Get_Request_File_Time(connection_.Easy(), time);
  }
  // The HEAD request takes the handle that an open file would be using.
  Close();
  got_.clear();
  last_failure_ = Transfer_Failure();
  std::string url = Url_Of(Name);
  Use_Headers("");
  Set_Request(connection_, url, Verb::HEAD, true, 0);
  Curl_Stream request(connection_, "HEAD " + url);
  request.Run_To_End();
  if (request.Failed()) throw Internet_Error("HEAD " + url, request.Failure());
  if (request.Response_Code() >= 400) last_failure_ = request.Failure();
  if (request.Response_Code() == 0 || !request.Had_Last_Modified()) return -1;
  return Get_Request_File_Time(connection_.Easy(), time);
}
