// Test support: a test that cannot run where it is (a privilege or a kernel facility missing)
// is skipped and says why; under CI (CI=true), where every test must run, it fails instead.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

inline bool underCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

#define SKIP_OR_FAIL_UNDER_CI(reason)                    \
  do {                                                   \
    if (underCi()) {                                     \
      FAIL() << "cannot run, but CI must: " << (reason); \
    } else {                                             \
      GTEST_SKIP() << (reason);                          \
    }                                                    \
  } while (0)
