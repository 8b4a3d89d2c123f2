// Http_Source over HTTPS against the loopback HTTP server serving TLS with certificates made by
// tests/servers/make_certificates.py: what libcurl and OpenSSL report for each certificate
// fault, as the run's failure reasons name it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "test_dir.h"
#include "transfer/http_source.h"
#include "transfer_fixtures.h"

namespace {

// Runs `args` and waits for it. Returns its exit status, -1 when it did not end normally.
int Run_Program(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::map<std::string, std::string> Read_Pins(const std::string& dir) {
  std::map<std::string, std::string> pins;
  std::ifstream in(dir + "/pins.txt");
  for (std::string name, pin; in >> name >> pin;) pins[name] = pin;
  return pins;
}

// A TLS server for each certificate, all serving one root.
class Https_Source_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = Sub_Dir(work_.Path(), "certificates");
    ASSERT_EQ(Run_Program({NORVANE_PYTHON,
                           std::string(NORVANE_SOURCE_DIR) + "/tests/servers/make_certificates.py",
                           certificates_}),
              0);
    pins_ = Read_Pins(certificates_);
    root_ = Sub_Dir(work_.Path(), "root");
    Put_File(root_, "/dir/x", "over TLS");
  }

  const Loopback_Server& Server(const std::string& certificate, const std::string& key) {
    servers_.push_back(std::make_unique<Loopback_Server>(
        "http_server.py", root_, Sub_Dir(work_.Path(), certificate),
        std::vector<std::string>{"--tls-cert", certificates_ + "/" + certificate + ".pem",
                                 "--tls-key", certificates_ + "/" + key + ".key"}));
    return *servers_.back();
  }

  // Opens /dir/x over HTTPS with `ca_file` and `pins`. Returns the failure, FAILURE_NONE when
  // the file opened.
  Transfer_Failure Open(const Loopback_Server& server, const std::string& ca_file,
                        const std::string& pins) {
    Session_Options options;
    options.agent = "A";
    options.ca_file = ca_file;
    options.pinned_keys = pins;
    Internet_Session session(options);
    Http_Source source(session, "127.0.0.1", static_cast<uint16_t>(server.Port()), "", "", "/dir/",
                       URL_HTTPS);
    try {
      if (source.Open("/dir/x") != 0) return source.Last_Failure();
      EXPECT_EQ(Read_All(source.Get_Stream()), "over TLS");
    } catch (const Internet_Error& error) {
      return error.Failure();
    }
    return {};
  }

  Test_Dir work_;
  std::string certificates_;
  std::map<std::string, std::string> pins_;
  std::string root_;
  std::vector<std::unique_ptr<Loopback_Server>> servers_;
};

}  // namespace

TEST_F(Https_Source_Test, TellsEachCertificateFaultApart) {
  const std::string ca = certificates_ + "/ca.pem";
  const std::string right = pins_["server"];
  const std::string wrong = pins_["rotated"];
  const Loopback_Server& good = Server("server", "server");
  const Loopback_Server& expired = Server("expired", "server");
  const Loopback_Server& other_name = Server("other-name", "server");
  const struct {
    const Loopback_Server& server;
    std::string ca_file;
    std::string pins;
    Tls_Problem problem;
    const char* reason;
  } cases[] = {
      {good, ca, "", TLS_NONE, ""},
      {good, "", "", TLS_UNTRUSTED, "certificate not trusted"},
      {expired, ca, "", TLS_EXPIRED, "certificate expired"},
      {other_name, ca, "", TLS_WRONG_NAME, "certificate for another host name"},
      {good, ca, right, TLS_NONE, ""},
      {good, ca, wrong + ";" + right, TLS_NONE, ""},
      {good, ca, wrong, TLS_PIN_MISMATCH, "no pinned key matches the server's"},
      // A pin does not stand in for a trusted certificate.
      {good, "", right, TLS_UNTRUSTED, "certificate not trusted"},
      {good, certificates_ + "/missing.pem", "", TLS_CA_FILE, "cannot read the CA file"},
  };
  for (const auto& c : cases) {
    const Transfer_Failure failure = Open(c.server, c.ca_file, c.pins);
    const std::string label = c.ca_file + " " + c.pins;
    EXPECT_EQ(failure.kind, c.problem == TLS_NONE ? FAILURE_NONE : FAILURE_TLS) << label;
    EXPECT_EQ(failure.tls, c.problem) << label;
    EXPECT_EQ(failure.Reason().substr(0, std::string(c.reason).size()), c.reason) << label;
    EXPECT_FALSE(failure.Transient()) << label;
  }
  // A refused certificate let no request through.
  EXPECT_EQ(expired.Records().size(), 0u);
  EXPECT_EQ(other_name.Records().size(), 0u);
}
