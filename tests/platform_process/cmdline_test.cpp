#include <gtest/gtest.h>

#include "rix/platform/process.h"

namespace rix::platform {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
  struct Case {
    const char* line;
    Args args;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      // The program name: quotes group, backslashes are plain characters.
      {R"("C:\Program Files\app.exe" /x)", {R"(C:\Program Files\app.exe)", "/x"}},
      {R"(C:\dir\p.exe a)", {R"(C:\dir\p.exe)", "a"}},
      {R"("C:\dir\" a)", {R"(C:\dir\)", "a"}},
      {R"("/opt/my app/run"x y)", {"/opt/my app/run", "x", "y"}},
      {R"("unterminated name)", {"unterminated name"}},
      {R"(p"x y)", {R"(p"x)", "y"}},
      // Arguments: quotes group and vanish.
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "open quote)", {"p", "open quote"}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p a "")", {"p", "a", ""}},
      // Backslashes are literal unless a quote follows.
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\\\"b c")", {"p", R"(a\\b c)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p "hello\"there")", {"p", R"(hello"there)"}},
      // Doubled quotes inside quotes: one literal quote, and quoting ends.
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "a""b c")", {"p", R"(a"b)", "c"}},
      {R"(p """a b""")", {"p", R"("a)", R"(b")"}},
      {R"(p a"""b)", {"p", R"(a"b)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

}  // namespace
}  // namespace rix::platform
