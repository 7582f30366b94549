/*
 * Acts as a child process if the arguments ask, otherwise runs the tests.
 */
#include <gtest/gtest.h>

#include "kipc_test_support.h"

int main(int argc, char** argv) {
  const int child = rix::kipc::testing::RunChildRole(argc, argv);
  if (child >= 0) return child;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
