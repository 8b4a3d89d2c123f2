// A fresh directory for one test, removed afterwards unless the test failed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class Test_Dir {
 public:
  // Creates the directory under `parent`, or under $TMPDIR (else /tmp) when `parent` is empty.
  // Fails the test with an empty Path() when it cannot.
  explicit Test_Dir(const std::string& parent = "") {
    std::string base = parent;
    if (base.empty()) {
      const char* env = getenv("TMPDIR");
      base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string pattern = base + "/norvane-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "cannot create a temporary directory under " << base;
    }
  }

  // Kept when the test failed, so that its files can be looked at.
  ~Test_Dir() {
    if (path_.empty() || ::testing::Test::HasFailure()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  Test_Dir(const Test_Dir&) = delete;
  Test_Dir& operator=(const Test_Dir&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `content` to the file `name` in the directory; returns its full path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << full;
    return full;
  }

 private:
  std::string path_;
};
