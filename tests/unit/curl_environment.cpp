// libcurl is started once for the whole test program, as the run does it for the program.
#include <gtest/gtest.h>

#include "transfer/curl_handles.h"

namespace {
class Curl_Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(global_.Ok()); }

 private:
  Curl_Global global_;
};

::testing::Environment* const curl_environment =
    ::testing::AddGlobalTestEnvironment(new Curl_Environment);
}  // namespace
