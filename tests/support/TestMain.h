// How a test program ends: CTest counts a skipped test as passed unless the
// program says otherwise, so a run in which every test that ran passed but
// some were skipped ends with its own exit code (each test's SKIP_RETURN_CODE).
#pragma once
#include <gtest/gtest.h>

namespace zivo::testing {

inline constexpr int kSkippedExitCode = 77;

// RUN_ALL_TESTS, with kSkippedExitCode when nothing failed and something was skipped.
inline int RunAllTests() {
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExitCode : 0;
}

}  // namespace zivo::testing
