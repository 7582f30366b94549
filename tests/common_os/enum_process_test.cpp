#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "rix/common/enum_process.h"
#include "rix/platform/text.h"
#include "rix/platform/process.h"

namespace rix {
namespace {

// The lookup itself is tested with real processes in platform_process; here
// only the wrapper's two answers.
TEST(EnumProcessTest, FindsARunningProgramAndAnswersZeroForNone) {
  CEnumProcess enumerator;
  const std::wstring self =
      FromUtf8(std::filesystem::path(platform::CurrentExecutablePath()).filename().string());
  EXPECT_NE(enumerator.FindProcessId(self), 0u);
  EXPECT_TRUE(enumerator.IsProcessRunning(AsciiLower(self) + L".EXE"));

  const std::wstring none = L"rix-no-such-program-" + std::to_wstring(getpid()) + L".exe";
  EXPECT_EQ(enumerator.FindProcessId(none), 0u);
  EXPECT_FALSE(enumerator.IsProcessRunning(none));
}

}  // namespace
}  // namespace rix
