#include <gtest/gtest.h>

#include "rix/platform/text.h"
#include "rix/common/util_win32_dll_imp.h"

namespace rix {
namespace {

// Drops "." components and upper-cases the rest: shows that the adapter sees
// every piece and that an empty answer drops it.
struct DropDots : OS::SWordsAdapter {
  std::wstring Adapt(const std::wstring& component) const override {
    if (component == L".") return L"";
    std::wstring out = component;
    for (wchar_t& c : out) c = static_cast<wchar_t>(towupper(c));
    return out;
  }
};

TEST(SplitPathTest, CutsAtEitherSeparatorAndSkipsEmptyPieces) {
  struct Case {
    const wchar_t* path;
    std::vector<std::wstring> components;
  };
  const Case cases[] = {
      {L"\\a\\\\b\\", {L"a", L"b"}},
      {L"/usr//lib/x.so", {L"usr", L"lib", L"x.so"}},
      {L"a/b\\c", {L"a", L"b", L"c"}},
      {L"single", {L"single"}},
      {L"///", {}},
      {L"", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? ToUtf8(c.path) : "(null)");
    // SplitPath appends, so each row needs a fresh vector.
    std::vector<std::wstring> out;
    SplitPath(c.path, out);
    EXPECT_EQ(out, c.components);
  }
}

TEST(SplitPathTest, AppendsAdaptedComponents) {
  std::vector<std::wstring> out = {L"kept"};
  SplitPath(std::wstring(L"/usr/./lib/"), out, DropDots());
  // The entry present beforehand stays in front, "." is dropped by the adapter's empty answer, and
  // the other two arrive in upper case.
  EXPECT_EQ(out, (std::vector<std::wstring>{L"kept", L"USR", L"LIB"}));
}

TEST(CombinePathTest, JoinsWithExactlyOneSeparator) {
  struct Case {
    std::wstring base, tail, result;
  };
  // Separators on both sides collapse into one, and a missing one is supplied as '/'. One that is
  // already there keeps its kind, as "C:\dir" with "\file" shows.
  const Case cases[] = {
      {L"/dir/", L"/file", L"/dir/file"},
      {L"/dir", L"", L"/dir"},
      {L"/dir", L"file", L"/dir/file"},
      {L"/dir", L"/file", L"/dir/file"},
      {L"/dir/", L"file", L"/dir/file"},
      {L"", L"file", L"file"},
      {L"", L"", L""},
      {L"C:\\dir\\", L"\\file", L"C:\\dir\\file"},
      {L"C:\\dir", L"\\file", L"C:\\dir\\file"},
      {L"/", L"/", L"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.base + L" + " + c.tail));
    EXPECT_EQ(CombinePath(c.base, c.tail), c.result);
  }
}

TEST(CombinePathTest, RefusesResultsLongerThanTheLimit) {
  const std::wstring base(250, L'b');
  // The inserted separator counts: 250 + 1 + 9 = 260 is just allowed, and one more character is
  // refused.
  EXPECT_EQ(CombinePath(base, std::wstring(9, L't')).size(), kMaxPathLength);
  EXPECT_EQ(CombinePath(base, std::wstring(10, L't')), L"");
  EXPECT_EQ(CombinePath(std::wstring(4000, L'b'), std::wstring(4000, L't')), L"");
}

}  // namespace
}  // namespace rix
