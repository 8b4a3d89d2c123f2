// Starts one of the loopback test servers in tests/servers for a test, and stops it again.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class Loopback_Server {
 public:
  // Runs tests/servers/`script` with --root `root`, a record and a control file in `work_dir`,
  // and `extra` arguments; waits for its "PORT <n>" line. Fails the test with Port() 0 when the
  // server does not come up.
  Loopback_Server(const std::string& script, const std::string& root, const std::string& work_dir,
                  const std::vector<std::string>& extra = {})
      : record_(work_dir + "/" + script + ".record"), control_(work_dir + "/" + script + ".json") {
    std::vector<std::string> args = {NORVANE_PYTHON,
                                     std::string(NORVANE_SOURCE_DIR) + "/tests/servers/" + script,
                                     "--root", root, "--record", record_, "--control", control_,
                                     "--exit-with-parent", "--idle", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    int out[2];
    if (pipe(out) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_ = out[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    Read_Port();
  }

  ~Loopback_Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) close(output_);
  }

  Loopback_Server(const Loopback_Server&) = delete;
  Loopback_Server& operator=(const Loopback_Server&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the control file (read by the server on every request).
  void Control(const std::string& json) const {
    std::ofstream(control_, std::ios::trunc) << json;
  }

  // The server's record: one JSON text per request or command, in order.
  std::vector<std::string> Records() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // How many records hold `text`.
  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (const auto& line : Records()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  void Read_Port() {
    std::string text;
    // Generous: a server that has not started by then has failed to start.
    for (int waited = 0; waited < 300 && text.find('\n') == std::string::npos; ++waited) {
      pollfd ready{output_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[128];
      ssize_t count = read(output_, buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
    }
    if (text.rfind("PORT ", 0) != 0) {
      ADD_FAILURE() << "the server printed no port line: " << text;
      return;
    }
    port_ = std::atoi(text.c_str() + 5);
  }

  std::string record_;
  std::string control_;
  pid_t pid_ = -1;
  int output_ = -1;
  int port_ = 0;
};

// A text as it stands quoted in the servers' JSON records.
inline std::string Json_Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A loopback port on which nothing listens: connecting to it is refused.
inline int Refusing_Port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Sets an environment variable for one test and restores it afterwards.
class Scoped_Env {
 public:
  Scoped_Env(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Scoped_Env() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  Scoped_Env(const Scoped_Env&) = delete;
  Scoped_Env& operator=(const Scoped_Env&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};
