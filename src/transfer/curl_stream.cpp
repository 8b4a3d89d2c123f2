#include "transfer/curl_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include <openssl/ssl.h>

#include "platform/text.h"
#include "transfer/curl_options.h"

namespace {
// What the stream holds between reads before it pauses the transfer. Together with libcurl's
// receive buffer this bounds the memory of a download, whatever the file's size. It is no
// smaller than that receive buffer: a pause makes libcurl copy what it could not hand over.
constexpr size_t STREAM_BUFFER_BYTES = 256 * 1024;
// The longest wait for socket activity; libcurl's own time-outs shorten it as they need.
constexpr int POLL_MILLISECONDS = 1000;
// What libcurl says as it sends a request again after the kept connection it used was dead.
constexpr std::string_view DIED_TEXT = "Connection died, retrying";

bool Starts_With_No_Case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// True for an HTTP request header that names its target as an absolute URL, the form a
// request to a proxy takes ("GET http://host/file HTTP/1.0"); a direct request names a path.
bool Is_Proxy_Request(std::string_view header) {
  const std::string_view line = header.substr(0, header.find_first_of("\r\n"));
  const size_t target = line.find(' ');
  const size_t version = line.rfind(' ');
  if (target == std::string_view::npos || version <= target + 1) return false;
  if (line.substr(version + 1, 5) != "HTTP/") return false;
  return line[target + 1] != '/' && line[target + 1] != '*';
}

// True when the TLS layer of the connection `easy` is about to use holds bytes already
// decrypted and not read: what arrived in the same record as the end of the last answer.
bool Tls_Input_Pending(CURL* easy) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
    return false;
  }
  return SSL_pending(static_cast<SSL*>(session->internals)) > 0;
}

// True for the request header block of an HTTP request: its first line ends in the version.
bool Is_Http_Request(std::string_view header) {
  const std::string_view line = header.substr(0, header.find_first_of("\r\n"));
  const size_t version = line.rfind(' ');
  return version != std::string_view::npos && line.substr(version + 1, 5) == "HTTP/";
}

// The value of a header line "Name: value\r\n", without the blanks around it.
std::string Header_Value(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

// "150 Opening BINARY mode data connection" or "125 Data connection already open".
bool Is_Ftp_Transfer_Start(std::string_view line) {
  return line.size() >= 4 && (line.substr(0, 3) == "150" || line.substr(0, 3) == "125") &&
         (line[3] == ' ' || line[3] == '-');
}
}  // namespace

Curl_Handle::Curl_Handle(CURL* model)
    : easy_(model != nullptr ? curl_easy_duphandle(model) : curl_easy_init()) {
  if (!easy_) throw Internet_Error("cannot start the internet client", "libcurl made no handle");
  // A copy would write its errors into the model's buffer.
  Set_Handle_Options(easy_.get(), error_);
}

void Curl_Handle::Renew() {
  // An FTP handle keeps its one logged-in control connection, and meets no such retries.
  if (watcher_ == nullptr) return;
  if (!used_) {
    used_ = true;
    return;
  }
  Curl_Easy copy(curl_easy_duphandle(easy_.get()));
  if (!copy) throw Internet_Error("cannot start the internet client", "libcurl made no handle");
  easy_ = std::move(copy);
  Set_Handle_Options(easy_.get(), error_);
}

std::string Curl_Handle::Error_Text(CURLcode code) const {
  if (error_[0] != '\0') return error_;
  return curl_easy_strerror(code);
}

Curl_Connection::Curl_Connection() : multi_(curl_multi_init()) {
  if (!multi_) throw Internet_Error("cannot start the internet client", "libcurl made no handle");
  Attach(main_);
}

void Curl_Connection::Attach(Curl_Handle& handle) {
  // libcurl chooses the proxy itself from the environment (ConnectionType 0, no_proxy
  // included); what it sent tells whether a cache may have answered.
  Set_Option(handle.Easy(), CURLOPT_DEBUGFUNCTION, &Curl_Connection::Debug_Callback);
  Set_Option(handle.Easy(), CURLOPT_DEBUGDATA, static_cast<void*>(this));
  Set_Option(handle.Easy(), CURLOPT_VERBOSE, 1L);
  if (guarded_) Watch_Sockets(handle);
}

void Curl_Connection::Guard_Reuse() {
  guarded_ = true;
  Watch_Sockets(main_);
}

void Curl_Connection::Watch_Sockets(Curl_Handle& handle) {
  CURL* easy = handle.Easy();
  handle.watcher_ = this;
  void* self = static_cast<void*>(this);
  Set_Option(easy, CURLOPT_OPENSOCKETFUNCTION, &Curl_Connection::Open_Socket_Callback);
  Set_Option(easy, CURLOPT_OPENSOCKETDATA, self);
  Set_Option(easy, CURLOPT_SOCKOPTFUNCTION, &Curl_Connection::Socket_Options_Callback);
  Set_Option(easy, CURLOPT_SOCKOPTDATA, self);
  Set_Option(easy, CURLOPT_CLOSESOCKETFUNCTION, &Curl_Connection::Close_Socket_Callback);
  Set_Option(easy, CURLOPT_CLOSESOCKETDATA, self);
  Set_Option(easy, CURLOPT_PREREQFUNCTION, &Curl_Connection::Before_Request_Callback);
  // The handle, whose easy handle each request renews: the request's TLS state is read there.
  Set_Option(easy, CURLOPT_PREREQDATA, static_cast<void*>(&handle));
}

curl_socket_t Curl_Connection::Open_Socket_Callback(void* self, curlsocktype purpose,
                                                    curl_sockaddr* address) {
  auto& connection = *static_cast<Curl_Connection*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN && connection.warm_ != nullptr) {
    const Socket_Handle socket = connection.warm_->Take(&address->addr, address->addrlen);
    if (socket != NO_SOCKET) {
      connection.sockets_[static_cast<curl_socket_t>(socket)] = Held_Socket{true, 0};
      return static_cast<curl_socket_t>(socket);
    }
  }
  // What libcurl itself would make.
  const Socket_Handle socket = New_Socket(address->family, address->socktype, address->protocol);
  if (socket == NO_SOCKET) return CURL_SOCKET_BAD;
  connection.sockets_[static_cast<curl_socket_t>(socket)] = Held_Socket{};
  return static_cast<curl_socket_t>(socket);
}

int Curl_Connection::Socket_Options_Callback(void* self, curl_socket_t socket, curlsocktype) {
  auto& connection = *static_cast<Curl_Connection*>(self);
  const auto held = connection.sockets_.find(socket);
  if (held == connection.sockets_.end() || !held->second.handed) return CURL_SOCKOPT_OK;
  held->second.handed = false;
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int Curl_Connection::Close_Socket_Callback(void* self, curl_socket_t socket) {
  static_cast<Curl_Connection*>(self)->sockets_.erase(socket);
  Close_Socket(static_cast<Socket_Handle>(socket));
  return 0;
}

int Curl_Connection::Before_Request_Callback(void* self, char*, char*, int, int local_port) {
  auto& handle = *static_cast<Curl_Handle*>(self);
  for (auto& [socket, held] : handle.watcher_->sockets_) {
    if (Local_Port(static_cast<Socket_Handle>(socket)) != local_port) continue;
    // Bytes that wait on a connection before its first request are the TLS handshake's
    // leftovers (session tickets); on a kept one they are no answer to what comes now.
    const auto native = static_cast<Socket_Handle>(socket);
    if (held.requests++ > 0 && (Has_Unread_Input(native) || Tls_Input_Pending(handle.Easy()))) {
      Shut_Down(native);
    }
    break;
  }
  return CURL_PREREQFUNC_OK;
}

int Curl_Connection::Debug_Callback(CURL* easy, curl_infotype type, char* data, size_t size,
                                    void* self) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).substr(0, DIED_TEXT.size()) ==
                                   DIED_TEXT) {
    // libcurl sends the request again on whatever connection it has kept to the server,
    // which may be the next one the server is about to drop: the request's next connection
    // is a new one. Set_Range sets the option afresh for each request.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (type == CURLINFO_HEADER_OUT) {
    const bool proxied = Is_Proxy_Request(std::string_view(data, size));
    static_cast<Curl_Connection*>(self)->proxied_ = proxied;
    char* stream = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &stream) == CURLE_OK && stream != nullptr) {
      auto* sent = reinterpret_cast<Curl_Stream*>(stream);
      sent->proxied_ = proxied;
      if (Is_Http_Request(std::string_view(data, size))) sent->awaiting_status_ = true;
    }
  }
  return 0;
}

void Curl_Connection::Perform() {
  int running = 0;
  CURLMcode result = curl_multi_perform(multi_.get(), &running);
  if (result != CURLM_OK) {
    throw Internet_Error("cannot run the internet client", curl_multi_strerror(result));
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* stream = nullptr;
    if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &stream) == CURLE_OK &&
        stream != nullptr) {
      reinterpret_cast<Curl_Stream*>(stream)->On_Done(message->data.result);
    }
  }
}

void Curl_Connection::Poll(int milliseconds) {
  CURLMcode result = curl_multi_poll(multi_.get(), nullptr, 0, milliseconds, nullptr);
  if (result != CURLM_OK) {
    throw Internet_Error("cannot run the internet client", curl_multi_strerror(result));
  }
}

Curl_Stream::Curl_Stream(Curl_Connection& connection, std::string what, Curl_Handle* handle)
    : connection_(connection),
      handle_(handle != nullptr ? *handle : connection.Main()),
      what_(std::move(what)) {}

Curl_Stream::~Curl_Stream() {
  if (!added_) return;
  curl_multi_remove_handle(connection_.Multi(), handle_.Easy());
  curl_easy_setopt(handle_.Easy(), CURLOPT_PRIVATE, static_cast<void*>(nullptr));
}

void Curl_Stream::Add() {
  const auto now = std::chrono::steady_clock::now();
  if (connection_.run_deadline_ <= now) {
    throw Internet_Error(what_, Limit_Failure(FAILURE_RUN_DEADLINE,
                                              connection_.run_deadline_seconds_));
  }
  handle_.Renew();
  CURL* easy = handle_.Easy();
  const long window = connection_.Timeout_Seconds();
  if (connection_.min_rate_ > 0) {
    floor_.emplace(connection_.min_rate_, std::chrono::seconds(window), now);
  }
  if (connection_.request_seconds_ > 0) {
    deadline_ = now + std::chrono::seconds(connection_.request_seconds_);
  }
  // Also while connecting, where no progress may be reported: libcurl's own bound, a moment
  // after the run's.
  long long backstop = 0;
  if (connection_.run_deadline_ != std::chrono::steady_clock::time_point::max()) {
    backstop = std::chrono::duration_cast<std::chrono::milliseconds>(connection_.run_deadline_ -
                                                                     now).count() + 1000;
  }
  Set_Option(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(backstop, LONG_MAX)));
  Set_Option(easy, CURLOPT_XFERINFOFUNCTION, &Curl_Stream::Progress_Callback);
  Set_Option(easy, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  Set_Option(easy, CURLOPT_NOPROGRESS, 0L);
  // Every request points the shared handle at its own stream before it runs.
  Set_Option(easy, CURLOPT_WRITEFUNCTION, &Curl_Stream::Write_Callback);
  Set_Option(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
  Set_Option(easy, CURLOPT_HEADERFUNCTION, &Curl_Stream::Header_Callback);
  Set_Option(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
  Set_Option(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
  handle_.Clear_Error();
  CURLMcode result = curl_multi_add_handle(connection_.Multi(), easy);
  if (result != CURLM_OK) throw Internet_Error(what_, curl_multi_strerror(result));
  added_ = true;
}

void Curl_Stream::Start() {
  buffer_.resize(STREAM_BUFFER_BYTES);
  Add();
  while (!Answered() && !done_) Step();
}

void Curl_Stream::Run_To_End() {
  discard_body_ = true;
  Add();
  while (!done_) Step();
}

void Curl_Stream::Start_Into(Body_Target& target) {
  target_ = &target;
  Add();
}

void Curl_Stream::Step() {
  connection_.Perform();
  if (done_ || Buffered() > 0 || paused_) return;
  connection_.Poll(POLL_MILLISECONDS);
}

void Curl_Stream::On_Done(CURLcode result) {
  done_ = true;
  result_ = result;
}

size_t Curl_Stream::Read(char* buffer, size_t max) {
  if (max == 0) return 0;
  for (;;) {
    if (Buffered() > 0) {
      size_t count = std::min(max, Buffered());
      std::memcpy(buffer, buffer_.data() + begin_, count);
      begin_ += count;
      if (begin_ == end_) begin_ = end_ = 0;
      return count;
    }
    if (done_) {
      if (result_ != CURLE_OK) throw Internet_Error(what_, Failure());
      return 0;
    }
    if (paused_) {
      paused_ = false;
      // libcurl may hand over what it kept back right here, inside the call.
      CURLcode result = curl_easy_pause(handle_.Easy(), CURLPAUSE_CONT);
      if (result != CURLE_OK) throw Internet_Error(what_, curl_easy_strerror(result));
      continue;
    }
    Step();
  }
}

int64_t Curl_Stream::Length() {
  // A part of the file: the whole size is what the size figure and the size rules mean.
  if (range_total_ >= 0 && Response_Code() == 206) return range_total_;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(handle_.Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
          CURLE_OK &&
      announced >= 0) {
    return length_offset_ + announced;
  }
  return length_offset_ + received_;
}

long Curl_Stream::Response_Code() const {
  long code = 0;
  if (curl_easy_getinfo(handle_.Easy(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

std::string Curl_Stream::Error_Text() const { return handle_.Error_Text(result_); }

Transfer_Failure Curl_Stream::Failure() const {
  if (limit_ && result_ == CURLE_ABORTED_BY_CALLBACK) return *limit_;
  if (result_ == CURLE_OPERATION_TIMEDOUT &&
      connection_.run_deadline_ <= std::chrono::steady_clock::now()) {
    return Limit_Failure(FAILURE_RUN_DEADLINE, connection_.run_deadline_seconds_);
  }
  Curl_Outcome outcome;
  outcome.result = result_;
  outcome.response_code = Response_Code();
  curl_easy_getinfo(handle_.Easy(), CURLINFO_HTTP_CONNECTCODE, &outcome.proxy_code);
  curl_easy_getinfo(handle_.Easy(), CURLINFO_OS_ERRNO, &outcome.os_errno);
  curl_easy_getinfo(handle_.Easy(), CURLINFO_SSL_VERIFYRESULT, &outcome.ssl_verify_result);
  if (result_ != CURLE_OK) outcome.error_text = Error_Text();
  outcome.no_status_line = awaiting_status_;
  Transfer_Failure failure = Classify_Failure(outcome, connection_.Timeout_Seconds());
  failure.retry_after = retry_after_;
  return failure;
}

std::optional<Transfer_Failure> Curl_Stream::Limit_Broken(std::chrono::steady_clock::time_point now) {
  if (connection_.run_deadline_ <= now) {
    return Limit_Failure(FAILURE_RUN_DEADLINE, connection_.run_deadline_seconds_);
  }
  if (deadline_ <= now) return Limit_Failure(FAILURE_TIMEOUT, connection_.request_seconds_);
  // A transfer this side paused has the bytes it wants for now.
  if (!floor_ || paused_) return std::nullopt;
  const long window = connection_.Timeout_Seconds();
  if (floor_->Silent(now)) return Limit_Failure(FAILURE_TIMEOUT, window);
  if (floor_->Below(now)) return Limit_Failure(FAILURE_SLOW, window, connection_.min_rate_);
  return std::nullopt;
}

int Curl_Stream::Progress_Callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& stream = *static_cast<Curl_Stream*>(self);
  if (stream.limit_) return 1;
  stream.limit_ = stream.Limit_Broken(std::chrono::steady_clock::now());
  // Anything but 0 ends the transfer.
  return stream.limit_ ? 1 : 0;
}

size_t Curl_Stream::Write_Callback(char* data, size_t size, size_t count, void* self) {
  return static_cast<Curl_Stream*>(self)->On_Body(data, size * count);
}

size_t Curl_Stream::Header_Callback(char* data, size_t size, size_t count, void* self) {
  auto& stream = *static_cast<Curl_Stream*>(self);
  // A trickle of headers holds a run as long as one of body bytes would.
  if (stream.floor_) {
    stream.floor_->Add(static_cast<int64_t>(size * count), std::chrono::steady_clock::now());
  }
  stream.On_Header(std::string_view(data, size * count));
  return size * count;
}

size_t Curl_Stream::On_Body(const char* data, size_t size) {
  body_started_ = true;
  if (floor_) floor_->Add(static_cast<int64_t>(size), std::chrono::steady_clock::now());
  if (discard_body_ || size == 0) return size;
  if (target_ != nullptr) {
    received_ += static_cast<int64_t>(size);
    // Anything but the whole piece makes libcurl end the transfer.
    return target_->Take(data, size) ? size : 0;
  }
  if (buffer_.size() - end_ < size && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < size) {
    // Full: libcurl keeps this piece and offers it again once a read has made room.
    if (Buffered() > 0) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A piece larger than the whole buffer cannot wait for room; take it in one.
    buffer_.resize(size);
  }
  std::memcpy(buffer_.data() + end_, data, size);
  end_ += size;
  received_ += static_cast<int64_t>(size);
  return size;
}

void Curl_Stream::On_Header(std::string_view line) {
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins: after a redirect, an authentication round or from a proxy.
    over_http_ = true;
    awaiting_status_ = false;
    if (line.substr(0, 9) == "HTTP/1.0 ") connection_.answered_http10_ = true;
    location_ = false;
    last_modified_ = false;
    retry_after_ = -1;
    etag_.clear();
    last_modified_text_.clear();
    refuses_ranges_ = false;
    range_first_ = range_total_ = -1;
    return;
  }
  if (!over_http_) {
    if (Is_Ftp_Transfer_Start(line)) answered_ = true;
    return;
  }
  if (Starts_With_No_Case(line, "Location:")) {
    location_ = true;
  } else if (Starts_With_No_Case(line, "Last-Modified:")) {
    last_modified_ = true;
    last_modified_text_ = Header_Value(line);
  } else if (Starts_With_No_Case(line, "ETag:")) {
    etag_ = Header_Value(line);
  } else if (Starts_With_No_Case(line, "Accept-Ranges:")) {
    refuses_ranges_ = Starts_With_No_Case(Header_Value(line), "none");
  } else if (Starts_With_No_Case(line, "Content-Range:")) {
    if (!Parse_Content_Range(Header_Value(line), range_first_, range_total_)) {
      range_first_ = range_total_ = -1;
    }
  } else if (Starts_With_No_Case(line, "Retry-After:")) {
    retry_after_ = Retry_After_Seconds(line.substr(12), time(nullptr));
  } else if (line == "\r\n" || line == "\n") {
    long code = Response_Code();
    // A redirect that libcurl follows and a 401 or 407 that it may answer with credentials
    // are followed by another response; those end with their body or the request's end.
    bool more_follow = (code >= 300 && code < 400 && location_) || code == 401 || code == 407;
    if (code >= 200 && !more_follow) answered_ = true;
  }
}

bool Parse_Content_Range(std::string_view value, int64_t& first, int64_t& total) {
  if (!Starts_With_No_Case(value, "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  int64_t start = 0;
  int64_t last = 0;
  int64_t size = 0;
  if (!Parse_Decimal(value.substr(0, dash), start) ||
      !Parse_Decimal(value.substr(dash + 1, slash - dash - 1), last) ||
      !Parse_Decimal(value.substr(slash + 1), size) || last < start || last >= size) {
    return false;
  }
  first = start;
  total = size;
  return true;
}
