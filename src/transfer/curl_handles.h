// Owner objects for libcurl's handles, and the process-wide start of libcurl.
#pragma once

#include <curl/curl.h>

#include <memory>

struct Curl_Easy_Deleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct Curl_Multi_Deleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct Curl_Slist_Deleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct Curl_Url_Deleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct Curl_Text_Deleter {
  void operator()(char* text) const { curl_free(text); }
};

using Curl_Easy = std::unique_ptr<CURL, Curl_Easy_Deleter>;
using Curl_Multi = std::unique_ptr<CURLM, Curl_Multi_Deleter>;
using Curl_Slist = std::unique_ptr<curl_slist, Curl_Slist_Deleter>;
using Curl_Url = std::unique_ptr<CURLU, Curl_Url_Deleter>;
using Curl_Text = std::unique_ptr<char, Curl_Text_Deleter>;

// Starts libcurl for the whole process and stops it again when destroyed. Create exactly one,
// before any other thread exists and before any handle is made.
class Curl_Global {
 public:
  Curl_Global() : result_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~Curl_Global() {
    if (result_ == CURLE_OK) curl_global_cleanup();
  }
  Curl_Global(const Curl_Global&) = delete;
  Curl_Global& operator=(const Curl_Global&) = delete;

  // True when libcurl started; false when it cannot be used at all.
  bool Ok() const { return result_ == CURLE_OK; }

 private:
  CURLcode result_;
};
