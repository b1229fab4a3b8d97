#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The dictionary folder lives under TMPDIR; keep test runs out of the user's
  // real temporary directory and share one extraction between test processes.
  setenv("TMPDIR", ZUVKY_TEST_TMPDIR, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
