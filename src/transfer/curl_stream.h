// Remote requests on libcurl's multi interface: read as a pull stream, or written as they arrive
// into a target of the caller's, several at once on one connection cache.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <chrono>
#include <optional>

#include "platform/sockets.h"
#include "transfer/curl_handles.h"
#include "transfer/file_source.h"
#include "transfer/internet_session.h"
#include "transfer/rate_floor.h"
#include "transfer/warm_connections.h"

class Curl_Connection;

// An easy handle with its own error buffer and the program's options for every handle.
class Curl_Handle {
 public:
  // A new handle; with `model`, one with every option `model` carries (proxy, time-outs,
  // request form, log-in), for another transfer beside it. Throws Internet_Error when libcurl
  // makes no handle.
  explicit Curl_Handle(CURL* model = nullptr);
  Curl_Handle(const Curl_Handle&) = delete;
  Curl_Handle& operator=(const Curl_Handle&) = delete;

  CURL* Easy() const { return easy_.get(); }
  // Before each request but the first, on a connection whose reuse is guarded (HTTP): the
  // handle is replaced by a copy of itself, every option kept. libcurl counts the fresh connections it made for requests that met a dead
  // kept one over a handle's whole life and gives up after five; each request may have its
  // own five. What the last request left on the handle (its status, its time) goes with it.
  // Throws Internet_Error when libcurl makes no handle.
  void Renew();
  // libcurl's detailed text for the last failure, else the text of `code`.
  std::string Error_Text(CURLcode code) const;
  void Clear_Error() { error_[0] = '\0'; }

 private:
  friend class Curl_Connection;

  Curl_Easy easy_;
  char error_[CURL_ERROR_SIZE] = {};
  bool used_ = false;
  Curl_Connection* watcher_ = nullptr;  // whose sockets it uses, once watched
};

class Curl_Stream;

// A multi handle with the easy handle that a remote source sets up once and reuses for all its
// requests. Finished requests leave their connection in the multi handle's cache, so an FTP
// log-in made at the start serves the later requests, and an HTTP connection that the server
// keeps open serves the next request, whichever handle of this multi makes it.
class Curl_Connection {
 public:
  // Throws Internet_Error when libcurl cannot make the handles.
  Curl_Connection();
  Curl_Connection(const Curl_Connection&) = delete;
  Curl_Connection& operator=(const Curl_Connection&) = delete;

  CURL* Easy() const { return main_.Easy(); }
  Curl_Handle& Main() { return main_; }
  CURLM* Multi() const { return multi_.get(); }
  // Prepares `handle` (a copy of Main, say) to run on this connection: what it sends is
  // watched as Main's is, and so are its sockets once Guard_Reuse was called.
  void Attach(Curl_Handle& handle);
  // From now on the handles' sockets are watched (HTTP): a kept connection on which bytes wait
  // that no request asked for, or that its peer closed, never carries another request. libcurl
  // would take those bytes for the answer to the next request; such a connection is shut down
  // before the request is sent, and libcurl sends it again on a new one.
  void Guard_Reuse();
  // New connections to `warm`'s peer take one of its connections when one is ready (with
  // Guard_Reuse).
  void Take_Warm_From(Warm_Connections* warm) { warm_ = warm; }
  // The last request that libcurl sent was an HTTP request to a proxy; false after a direct
  // request or an FTP command.
  bool Last_Request_Proxied() const { return proxied_; }
  // The session's time-out, which failures name.
  long Timeout_Seconds() const { return timeout_seconds_; }
  void Set_Timeout_Seconds(long seconds) { timeout_seconds_ = seconds; }
  // What bounds each request beyond libcurl's own time-outs: the session's floor rate and run
  // deadline, and a deadline of `request_seconds` for each (0: none).
  void Set_Limits(const Session_Options& session) {
    min_rate_ = session.min_rate;
    run_deadline_ = session.run_deadline;
    run_deadline_seconds_ = session.run_deadline_seconds;
  }
  void Set_Request_Seconds(long seconds) { request_seconds_ = seconds; }
  // A server answered one of the requests in HTTP/1.0, so libcurl speaks HTTP/1.0 on the
  // connections it keeps to it.
  bool Answered_In_Http10() const { return answered_http10_; }

  // Lets libcurl work on every transfer of the multi handle and tells each stream whose
  // transfer ended. Throws Internet_Error when the multi interface fails.
  void Perform();
  // Waits up to `milliseconds` for activity on the transfers' sockets; libcurl's own
  // time-outs shorten the wait as they need. Throws Internet_Error as Perform.
  void Poll(int milliseconds);

 private:
  friend class Curl_Stream;

  static int Debug_Callback(CURL* easy, curl_infotype type, char* data, size_t size, void* self);
  static curl_socket_t Open_Socket_Callback(void* self, curlsocktype purpose,
                                            curl_sockaddr* address);
  static int Socket_Options_Callback(void* self, curl_socket_t socket, curlsocktype purpose);
  static int Close_Socket_Callback(void* self, curl_socket_t socket);
  static int Before_Request_Callback(void* self, char* peer_ip, char* local_ip, int peer_port,
                                     int local_port);
  void Watch_Sockets(Curl_Handle& handle);

  // A socket that libcurl holds for this connection's handles.
  struct Held_Socket {
    bool handed = false;  // a warm connection, given to libcurl as connected
    int requests = 0;     // sent on it so far
  };

  // Before the handles: libcurl closes the sockets it keeps as they are released.
  bool guarded_ = false;
  Warm_Connections* warm_ = nullptr;
  std::unordered_map<curl_socket_t, Held_Socket> sockets_;
  // Declared before the easy handle so that it is released last, after it.
  Curl_Multi multi_;
  Curl_Handle main_;
  bool proxied_ = false;
  long timeout_seconds_ = 0;
  bool answered_http10_ = false;
  int64_t min_rate_ = 0;
  std::chrono::steady_clock::time_point run_deadline_ = std::chrono::steady_clock::time_point::max();
  long run_deadline_seconds_ = 0;
  long request_seconds_ = 0;
};

// Where a stream in push mode writes its body: Take gets each piece as it arrives and returns
// false to end the transfer (it failed, or wants no more). It must not throw.
class Body_Target {
 public:
  virtual ~Body_Target() = default;
  virtual bool Take(const char* data, size_t size) = 0;
};

class Curl_Stream : public Source_File {
 public:
  // `what` names the request in error texts ("GET http://host:80/dir/file"); it must not hold
  // a password. The request's options are already set on `handle` (Main when null), which runs
  // on `connection`.
  Curl_Stream(Curl_Connection& connection, std::string what, Curl_Handle* handle = nullptr);
  // Ends the request; a transfer still running is abandoned and its connection closed.
  ~Curl_Stream() override;
  Curl_Stream(const Curl_Stream&) = delete;
  Curl_Stream& operator=(const Curl_Stream&) = delete;

  // Starts the request and returns once it is answered (Answered) or has failed (Failed).
  // Throws Internet_Error only when the multi interface itself fails.
  void Start();
  // Starts the request and runs it to its end, dropping any body.
  void Run_To_End();
  // Push mode: starts the request and returns at once; the body goes to `target` as the
  // connection's Perform delivers it, with nothing held in between.
  void Start_Into(Body_Target& target);

  // The final response is known: its HTTP status line and headers, the FTP server's
  // go-ahead for the file, its first body bytes, or a request that ended well.
  bool Answered() const { return answered_ || body_started_ || (done_ && result_ == CURLE_OK); }
  bool Done() const { return done_; }
  bool Failed() const { return done_ && result_ != CURLE_OK; }
  // libcurl's result for the request; CURLE_OK while it runs or when it ended well.
  CURLcode Result() const { return result_; }
  // The responses came over HTTP (an HTTP location, or FTP through an HTTP proxy).
  bool Over_Http() const { return over_http_; }
  // The request went through a proxy, as libcurl sent it.
  bool Proxied() const { return proxied_; }
  // The HTTP status or the last FTP reply code; 0 when nothing was received.
  long Response_Code() const;
  // The final HTTP response carried a Last-Modified header.
  bool Had_Last_Modified() const { return last_modified_; }
  // The final response's headers as sent ("" when absent): ETag, Last-Modified.
  const std::string& Etag() const { return etag_; }
  const std::string& Last_Modified_Text() const { return last_modified_text_; }
  // The final response said "Accept-Ranges: none".
  bool Refuses_Ranges() const { return refuses_ranges_; }
  // A 206's Content-Range: its first byte and the whole file's size; -1 when it had none or
  // one that cannot be read.
  int64_t Range_First() const { return range_first_; }
  int64_t Range_Total() const { return range_total_; }
  // The request's failure as text.
  std::string Error_Text() const;
  // Why the request failed, or the final response's status when it was not 200 (with the
  // Retry-After it carried); FAILURE_NONE for a request that went well.
  Transfer_Failure Failure() const;
  // Body bytes received.
  int64_t Received() const { return received_; }
  // The body continues a file after `offset` bytes that a plain Length does not count (an FTP
  // download resumed with REST).
  void Set_Length_Offset(int64_t offset) { length_offset_ = offset; }

  // Delivers at most `max` buffered body bytes, waiting for more when none are buffered.
  // Returns 0 at the end of the body. Throws Internet_Error when the transfer broke (a body
  // shorter than its Content-Length included).
  size_t Read(char* buffer, size_t max) override;
  // The whole file's announced length (Content-Length, the size a 206 names, FTP SIZE or the
  // transfer reply), else the body bytes received so far.
  int64_t Length() override;

 private:
  friend class Curl_Connection;

  static size_t Write_Callback(char* data, size_t size, size_t count, void* self);
  static int Progress_Callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // The limit the request broke at `now`, or none.
  std::optional<Transfer_Failure> Limit_Broken(std::chrono::steady_clock::time_point now);
  static size_t Header_Callback(char* data, size_t size, size_t count, void* self);
  size_t On_Body(const char* data, size_t size);
  void On_Header(std::string_view line);
  void On_Done(CURLcode result);
  void Add();
  // One round of the multi interface: let libcurl work, then wait for the sockets when
  // nothing came of it.
  void Step();
  size_t Buffered() const { return end_ - begin_; }

  Curl_Connection& connection_;
  Curl_Handle& handle_;
  std::string what_;
  std::vector<char> buffer_;
  Body_Target* target_ = nullptr;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t received_ = 0;
  int64_t length_offset_ = 0;
  bool added_ = false;
  bool paused_ = false;
  bool discard_body_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool answered_ = false;
  bool body_started_ = false;
  bool over_http_ = false;
  bool proxied_ = false;
  bool location_ = false;
  bool awaiting_status_ = false;  // an HTTP request was sent, and no status line came since
  bool last_modified_ = false;
  int64_t retry_after_ = -1;  // of the final response
  std::string etag_;
  std::string last_modified_text_;
  bool refuses_ranges_ = false;
  int64_t range_first_ = -1;
  int64_t range_total_ = -1;
  // The limits it is held to, from its start.
  std::optional<Rate_Floor> floor_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<Transfer_Failure> limit_;  // the one it broke
};

// The first byte and the whole size of a Content-Range value "bytes FIRST-LAST/TOTAL". False for
// any other text, "*" totals included.
bool Parse_Content_Range(std::string_view value, int64_t& first, int64_t& total);
