/*
 * Serves both as the test runner and, when the sole argument starts with the child prefix, as a
 * child whose checks decide its exit code.
 */
#include <gtest/gtest.h>

#include <string_view>

namespace rix::pluginhost_test {
int RunHangChild(std::string_view role);
}

int main(int argc, char** argv) {
  constexpr std::string_view kChild = "--pluginhost-child=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kChild)) {
    return rix::pluginhost_test::RunHangChild(std::string_view(argv[1]).substr(kChild.size()));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
