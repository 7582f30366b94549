/*
 * Runs a child role when argv[1] starts with --child=, otherwise the GoogleTest suite.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "child.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    return rix::testing::RunChild(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
