// One remote request on libcurl's multi interface, read as a pull stream.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/curl_handles.h"
#include "transfer/file_source.h"

// The easy handle that a remote source sets up once and reuses for all its requests, on a
// multi handle of its own. Finished requests leave their connection in the multi handle's
// cache, so an FTP log-in made at the start serves the later requests.
class Curl_Connection {
 public:
  // Throws Internet_Error when libcurl cannot make the handles.
  Curl_Connection();
  Curl_Connection(const Curl_Connection&) = delete;
  Curl_Connection& operator=(const Curl_Connection&) = delete;

  CURL* Easy() const { return easy_.get(); }
  CURLM* Multi() const { return multi_.get(); }
  char* Error_Buffer() { return error_; }
  // libcurl's detailed text for the last failure, else the text of `code`.
  std::string Error_Text(CURLcode code) const;
  // The last request that libcurl sent was an HTTP request to a proxy; false after a direct
  // request or an FTP command.
  bool Last_Request_Proxied() const { return proxied_; }
  // The session's time-out, which failures name.
  long Timeout_Seconds() const { return timeout_seconds_; }
  void Set_Timeout_Seconds(long seconds) { timeout_seconds_ = seconds; }

 private:
  static int Debug_Callback(CURL* easy, curl_infotype type, char* data, size_t size, void* self);

  // Declared first so that it is released last, after the easy handle.
  Curl_Multi multi_;
  Curl_Easy easy_;
  char error_[CURL_ERROR_SIZE] = {};
  bool proxied_ = false;
  long timeout_seconds_ = 0;
};

class Curl_Stream : public Source_File {
 public:
  // `what` names the request in error texts ("GET http://host:80/dir/file"); it must not hold
  // a password. The request's options are already set on the connection's easy handle.
  Curl_Stream(Curl_Connection& connection, std::string what);
  // Ends the request; a transfer still running is abandoned and its connection closed.
  ~Curl_Stream() override;
  Curl_Stream(const Curl_Stream&) = delete;
  Curl_Stream& operator=(const Curl_Stream&) = delete;

  // Starts the request and returns once it is answered (Answered) or has failed (Failed).
  // Throws Internet_Error only when the multi interface itself fails.
  void Start();
  // Starts the request and runs it to its end, dropping any body.
  void Run_To_End();

  // The final response is known: its HTTP status line and headers, the FTP server's
  // go-ahead for the file, its first body bytes, or a request that ended well.
  bool Answered() const { return answered_ || body_started_ || (done_ && result_ == CURLE_OK); }
  bool Failed() const { return done_ && result_ != CURLE_OK; }
  // libcurl's result for the request; CURLE_OK while it runs or when it ended well.
  CURLcode Result() const { return result_; }
  // The responses came over HTTP (an HTTP location, or FTP through an HTTP proxy).
  bool Over_Http() const { return over_http_; }
  // The HTTP status or the last FTP reply code; 0 when nothing was received.
  long Response_Code() const;
  // The final HTTP response carried a Last-Modified header.
  bool Had_Last_Modified() const { return last_modified_; }
  // The request's failure as text.
  std::string Error_Text() const;
  // Why the request failed, or the final response's status when it was not 200 (with the
  // Retry-After it carried); FAILURE_NONE for a request that went well.
  Transfer_Failure Failure() const;

  // Delivers at most `max` buffered body bytes, waiting for more when none are buffered.
  // Returns 0 at the end of the body. Throws Internet_Error when the transfer broke (a body
  // shorter than its Content-Length included).
  size_t Read(char* buffer, size_t max) override;
  // The announced length (Content-Length, FTP SIZE or transfer reply), else the body bytes
  // received so far.
  int64_t Length() override;

 private:
  static size_t Write_Callback(char* data, size_t size, size_t count, void* self);
  static size_t Header_Callback(char* data, size_t size, size_t count, void* self);
  size_t On_Body(const char* data, size_t size);
  void On_Header(std::string_view line);
  void Add();
  // One round of the multi interface: let libcurl work, then wait for the sockets when
  // nothing came of it.
  void Step();
  void Collect_Done();
  size_t Buffered() const { return end_ - begin_; }

  Curl_Connection& connection_;
  std::string what_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t received_ = 0;
  bool added_ = false;
  bool paused_ = false;
  bool discard_body_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool answered_ = false;
  bool body_started_ = false;
  bool over_http_ = false;
  bool location_ = false;
  bool last_modified_ = false;
  int64_t retry_after_ = -1;  // of the final response
};
