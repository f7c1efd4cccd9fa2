#pragma once
// Every test of a program that registers this ends by putting back the
// environment the program started with: what one test sets (PATH in front
// of stand-in tools, DISPLAY, the node's directories) never reaches the next
// one when the whole program runs as one process rather than test by test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

extern char** environ;

namespace qf::testing_support {

class EnvironmentRestorer : public ::testing::EmptyTestEventListener {
 public:
  EnvironmentRestorer() {
    for (char** e = environ; e && *e; ++e) start_.emplace_back(*e);
  }
  // After the fixture is gone, so its destructors still see their variables.
  void OnTestEnd(const ::testing::TestInfo&) override {
    ::clearenv();
    for (const auto& kv : start_) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> start_;
};

// For a static initialiser of the test program: `static const bool r = register_environment_restorer();`
inline bool register_environment_restorer() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentRestorer);
  return true;
}

}  // namespace qf::testing_support
