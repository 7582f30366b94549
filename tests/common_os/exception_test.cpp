#include <gtest/gtest.h>

#include "rix/platform/text.h"
#include "rix/common/util_win32_dll_imp.h"
#include "rix/platform/error.h"

namespace rix {
namespace {

TEST(OsExceptionTest, BaseTextAndDescription) {
  struct Case {
    const char* what;
    OS::CException e;
    const wchar_t* description;
  };
  // Without a file the description is just the text, which for the base class is the code. With
  // one, the directory part is cut at either kind of slash.
  const Case cases[] = {
      {"no file", OS::CException(5), L"5"},
      {"narrow source path", OS::CException(7, "/src/dir/util_ipc_msg_buffer.cpp", 12),
       L"7, (7), [util_ipc_msg_buffer.cpp|12]"},
      {"wide source path", OS::CException(-3, L"C:\\src\\ut_x.cpp", 4), L"-3, (-3), [ut_x.cpp|4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.e.GetDescription(), c.description);
  }
}

TEST(OsExceptionTest, SystemTextForKnownAndUnknownCodes) {
  // The rows without a system message start their text with the last error, so it must be set
  // first and nothing before their exceptions may change it.
  platform::SetLastError(31);
  struct Case {
    const char* what;
    int code;
    const char* file;
    int line;
    // When given, this goes in parentheses before the line break that ends the system message, not
    // after it.
    std::wstring detail;
    std::wstring text;
  };
  const Case cases[] = {
      {"located", 126, "/a/util_win32_dll_imp.cpp", 57, L"",
       L"The specified module could not be found.\r\n, (126), [util_win32_dll_imp.cpp|57]"},
      {"loader detail", 127, "util_win32_dll_imp.cpp", 9, L"x: undefined symbol: f",
       L"The specified procedure could not be found. (x: undefined symbol: f)\r\n, (127), "
       L"[util_win32_dll_imp.cpp|9]"},
      {"unlocated", 5, nullptr, 0, L"", L"Access is denied.\r\n (5)"},
      {"no message, located", 99999, "f.cpp", 3, L"", L"31, (99999), [f.cpp|3]"},
      {"no message, unlocated", 99999, nullptr, 0, L"", L"(31, 99999)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto imp = std::make_shared<OS::CSystemExceptionImp>(c.code, c.file, c.line, c.detail);
    const OS::CSystemException e(imp);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(ToUtf8(e.GetText()), ToUtf8(c.text));
    // The wrapper has no location of its own: its description is the text.
    EXPECT_EQ(e.GetDescription(), e.GetText());
  }
}

}  // namespace
}  // namespace rix
