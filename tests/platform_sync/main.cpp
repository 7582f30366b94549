/*
 * Runs a requested child role first; a negative result starts the tests.
 */
#include <gtest/gtest.h>

#include "temp_root.h"

int main(int argc, char** argv) {
  const int child = rix::testing::RunChildRole(argc, argv);
  if (child >= 0) return child;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
