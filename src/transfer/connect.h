// Sets up one location of the server list: the announcement, the session and the source.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "run/dual_output.h"
#include "run/run_options.h"
#include "transfer/file_source.h"
#include "transfer/internet_session.h"

struct Connected_Location {
  std::string location;    // normalised
  int service = -1;        // URL_HTTP, URL_HTTPS, URL_FTP or URL_PATH
  std::string host;
  std::string remote_dir;  // ends in its separator
  uint16_t port = 0;
  std::string user;
  std::string password;
  // Declared in this order so that the source is released before the session.
  std::unique_ptr<Internet_Session> session;
  std::unique_ptr<File_Source> source;
};

// A URL taken apart; the user information decoded, the path with its query.
struct Url_Parts {
  std::string scheme;
  std::string host;
  uint16_t port = 0;  // the scheme's default when the URL names none; 0 when it has none
  std::string user;
  std::string password;
  std::string path;  // "/" at least
};

// Splits an HTTP, HTTPS or FTP location. Returns false when `text` is no URL, has no host, or a part
// is longer than the parser takes (host 256, path 2048, user and password 128 characters).
bool Split_Url(const std::string& text, Url_Parts& parts);

// `location` as the run shows and uses it: "http://" put in front when it has no kind, its
// separator at the end.
std::string Normalized_Location(const std::string& location);

// Creates the session and the source for the normalised location `normalized`, printing
// nothing. Returns null with `connected` filled, or the message of a location that cannot be
// used ("Error: URL Parse Error", "Error: Not HTTP or FTP type"). Throws Internet_Error when the
// session or the connection fails.
// `run_deadline` is when the run ends whatever its requests do (max(): never).
const char* Open_Location(const std::string& normalized, const Run_Options& options,
                          Connected_Location& connected,
                          std::chrono::steady_clock::time_point run_deadline =
                              std::chrono::steady_clock::time_point::max());

// Normalises `location`, prints "Update from " and it (password hidden), creates the session and
// the source. Returns 0 with `connected` filled; -1 after printing "Error: URL Parse Error" or
// "Error: Not HTTP or FTP type". Throws Internet_Error when the session or the connection fails.
int Connect_Server(const std::string& location, const Run_Options& options, Dual_Output& out,
                   Connected_Location& connected,
                   std::chrono::steady_clock::time_point run_deadline =
                       std::chrono::steady_clock::time_point::max());
