#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "rix/platform/text.h"
#include "rix/common/util_win32_dll_imp.h"
#include "temp_dir.h"

namespace rix {
namespace {

using testing::TempDir;

const std::wstring kLib = FromUtf8(RIX_TEST_LIB);
// Names just one of the library's two exports, so that tests can tell a listed entry from one that
// is merely exported.
const std::vector<std::wstring> kEntries = {L"RixTestEntry"};

// Whether the library at `path` is loaded in this process right now.
bool IsResident(const std::wstring& path) {
  // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the question itself
  // does not load it.
  void* handle = dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this call the library
  // would stay resident and later checks would fail.
  dlclose(handle);
  return true;
}

// Whether `description` ends with ", (<code>), [util_win32_dll_imp.cpp|<line>]".
bool EndsWithThrowSite(const std::wstring& description, int code) {
  const std::wstring head = L", (" + std::to_wstring(code) + L"), [util_win32_dll_imp.cpp|";
  const size_t at = description.rfind(head);
  if (at == std::wstring::npos || description.back() != L']') return false;
  // The head ends in '|' and the text in ']', so at least one character follows the head and the
  // length cannot wrap. A tail of "cpp|57]" leaves "57".
  const std::wstring line =
      description.substr(at + head.size(), description.size() - 1 - at - head.size());
  return !line.empty() && line.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// The entry must be non-null and point to a function that takes nothing and returns int, as the
// calls here assume.
int Call(void* entry) { return reinterpret_cast<int (*)()>(entry)(); }

// Runs `load` and returns the OS::CException it throws (code -1 when none).
template <typename F>
std::pair<int, std::wstring> Thrown(F&& load) {
  try {
    load();
  } catch (const OS::CException& e) {
    return {e.GetCode(), e.GetDescription()};
  }
  // No expected code is -1, so a load that wrongly succeeds fails the comparison.
  return {-1, L""};
}

TEST(DllTest, LoadFailuresCarryWindowsCodesAndTheThrowSite) {
  TempDir dir;
  { std::ofstream(dir / "notalib.so") << "plain text, not a shared object\n"; }
  // Only the dependent library is copied. Its dependency is not in the new directory, so the load
  // fails although the file itself is good.
  std::filesystem::copy_file(RIX_TEST_DEP_LIB, dir / "libdep_alone.so");
  struct Case {
    const char* what;
    std::wstring path;
    int code;
    const wchar_t* mentions;  // the loader's text names this
  };
  const Case cases[] = {
      {"missing file", FromUtf8(dir / "nothere.so"), 126, L"nothere.so"},
      {"empty path", L"", 126, L""},
      {"missing dependency", FromUtf8(dir / "libdep_alone.so"), 126, L"librix_os_testbase.so"},
      {"not a library", FromUtf8(dir / "notalib.so"), 193, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [code, description] = Thrown([&] { OS::CDll dll(c.path); });
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(EndsWithThrowSite(description, c.code)) << ToUtf8(description);
    EXPECT_NE(description.find(c.mentions), std::wstring::npos) << ToUtf8(description);
  }
}

TEST(DllTest, MissingDependencyLoadsWhenFoundBesideTheLibrary) {
  OS::CDll dll(FromUtf8(RIX_TEST_DEP_LIB));
  // The result is 7 from the dependency plus 1, so a correct answer proves that the call reached
  // the other library.
  EXPECT_EQ(Call(dll.GetProc(L"RixTestDepEntry")), 8);
}

TEST(DllTest, GetProcFindsOnlyTheLibrarysOwnExports) {
  OS::CDll dll(kLib);
  EXPECT_EQ(Call(dll.GetProc(L"RixTestEntry")), 42);
  EXPECT_EQ(Thrown([&] { dll.GetProc(L"NoSuchEntry"); }).first, 127);
  // Exported by a dependency (the C library), not by the library itself.
  EXPECT_EQ(Thrown([&] { dll.GetProc(L"malloc"); }).first, 127);
  // The name is 12 characters, a NUL and an 'x'. Taken as a C string it would end at the NUL and
  // match a real export, so it must be refused with 87 before any lookup.
  EXPECT_EQ(Thrown([&] { dll.GetProc(std::wstring(L"RixTestEntry\0x", 14)); }).first, 87);
}

TEST(DllTest, LoadReplacesAndDestructionFrees) {
  TempDir dir;
  const std::wstring other = FromUtf8(dir / "libother.so");
  // A real copy, because the loader recognises one file under two names as the same library, and
  // the two could then not be told apart.
  std::filesystem::copy_file(RIX_TEST_LIB, ToUtf8(other));
  {
    OS::CDll dll(kLib);
    EXPECT_TRUE(IsResident(kLib));
    dll.Load(other);
    EXPECT_FALSE(IsResident(kLib));
    EXPECT_EQ(dll.GetPath(), other);
    EXPECT_TRUE(IsResident(other));
  }
  EXPECT_FALSE(IsResident(other));
  OS::CDll unloaded;
  EXPECT_NO_THROW(unloaded.Free());
}

TEST(DllManagerTest, SamePathIsLoadedOnceAndUnloadedOnce) {
  OS::CDllManager manager;
  CDllEntries* first = manager.LoadDll(kLib, kEntries);
  ASSERT_NE(first, nullptr);
  // Names are ignored for a path already held.
  CDllEntries* second = manager.LoadDll(kLib, {L"RixTestOther"});
  EXPECT_EQ(first, second);
  EXPECT_EQ(manager.FindDll(kLib), first);
  // The library does export this name, but it came with the second load, whose list is not used.
  EXPECT_EQ(second->GetEntry(L"RixTestOther"), nullptr);

  manager.UnloadDll(kLib);  // a second load would leave it resident here
  EXPECT_EQ(manager.FindDll(kLib), nullptr);
  EXPECT_FALSE(IsResident(kLib));
  manager.UnloadDll(kLib);  // unknown path: nothing happens
}

TEST(DllManagerTest, PathsAreComparedWithCase) {
  TempDir dir;
  const std::wstring lower = FromUtf8(dir / "libcase.so");
  const std::wstring upper = FromUtf8(dir / "LIBCASE.so");
  std::filesystem::copy_file(RIX_TEST_LIB, ToUtf8(lower));
  // The link needs a file system that respects case; elsewhere the second name would already
  // exist.
  std::filesystem::create_symlink(ToUtf8(lower), ToUtf8(upper));

  OS::CDllManager manager;
  CDllEntries* a = manager.LoadDll(lower, kEntries);
  CDllEntries* b = manager.LoadDll(upper, kEntries);
  EXPECT_NE(a, b);
  // The file name alone is not enough: the same name in another directory is a different library.
  EXPECT_EQ(manager.FindDll(L"/no/such/libcase.so"), nullptr);
  // Both records hold the same file: dropping one leaves the other usable.
  manager.UnloadDll(lower);
  EXPECT_EQ(manager.FindDll(lower), nullptr);
  EXPECT_EQ(Call(b->GetEntry(L"RixTestEntry")), 42);
}

TEST(DllManagerTest, GetEntryKnowsOnlyTheListedNames) {
  OS::CDllManager manager;
  CDllEntries* dll = manager.LoadDll(kLib, kEntries);
  EXPECT_EQ(Call(dll->GetEntry(L"RixTestEntry")), 42);
  EXPECT_EQ(dll->GetEntry(L"RixTestOther"), nullptr);  // exported, but not listed
  EXPECT_EQ(dll->GetEntry(static_cast<const wchar_t*>(nullptr)), nullptr);
}

TEST(DllManagerTest, FailedLoadLeavesNothingLoaded) {
  OS::CDllManager manager;
  const auto [code, description] = Thrown([&] {
    // The good name comes first, so the failure strikes when the library is loaded and one entry
    // is already found, and the load must be undone.
    manager.LoadDll(kLib, {L"RixTestEntry", L"RixMissing"});
  });
  EXPECT_EQ(code, 127);
  EXPECT_EQ(manager.FindDll(kLib), nullptr);
  EXPECT_FALSE(IsResident(kLib));
  EXPECT_EQ(Thrown([&] { manager.LoadDll(static_cast<const wchar_t*>(nullptr), kEntries); }).first,
            126);
}

TEST(DllManagerTest, DestructionFreesEveryLibrary) {
  {
    OS::CDllManager manager;
    manager.LoadDll(kLib, kEntries);
    // An empty name list is accepted: the library is loaded and held without entries.
    manager.LoadDll(FromUtf8(RIX_TEST_DEP_LIB), {});
    EXPECT_TRUE(IsResident(kLib));
  }
  EXPECT_FALSE(IsResident(kLib));
  EXPECT_FALSE(IsResident(FromUtf8(RIX_TEST_DEP_LIB)));
}

}  // namespace
}  // namespace rix
