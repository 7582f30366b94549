// The engine binding: reference count, required entry points, the two load
// attempts, the wrappers' 53, and JoinPath.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rix/agent/rixagent_UpdateEngine.h"
#include "rix/platform/dynlib.h"
#include "update_test_support.h"

namespace rix::update_test {
namespace {

class BindingTest : public UpdateFixture {
 protected:
  // The binding is shared by the whole process. References left by a test that stopped early are
  // dropped here, before the base class cleans up, so the next test starts at zero.
  void TearDown() override {
    while (UpdateEngineReferenceCountForTesting() > 0) UnloadUpdateEngine();
    UpdateFixture::TearDown();
  }
};

TEST_F(BindingTest, CountsReferencesAndFreesAtZero) {
  const fs::path folder = EngineFolder(RIX_TEST_FAKE_ENGINE);
  ASSERT_TRUE(LoadUpdateEngine(folder.c_str()));
  ASSERT_TRUE(LoadUpdateEngine(folder.c_str()));
  EXPECT_EQ(2, UpdateEngineReferenceCountForTesting());
  UnloadUpdateEngine();
  EXPECT_EQ(1, UpdateEngineReferenceCountForTesting());
  EXPECT_TRUE(UpdateEngineBoundForTesting());

  // The loader told the engine where it came from (a second dlopen of the same
  // file reaches the same loaded library).
  void* same = platform::LoadDynamicLibrary((folder / kvu::kEngineFileName).string());
  // Takes a reference of its own on the library, given back below, and leaves the binding's count
  // alone.
  ASSERT_NE(nullptr, same);
  auto get = reinterpret_cast<int (*)(const char*, char*, int)>(
      platform::FindLibrarySymbol(same, "KvuGetProperty"));
  char path[1024] = {};
  ASSERT_EQ(0, get(kvu::kLoaderPathProperty, path, sizeof(path)));
  EXPECT_EQ(folder.string(), path);
  platform::FreeDynamicLibrary(same);

  // The wrappers find it loaded and use it.
  EXPECT_EQ(31, KvuMakeVersionBuild("2.5.0031").build);
  char text[32] = {};
  KvuMakeVersionBuildString(2, 5, 31, text, sizeof(text));
  EXPECT_STREQ("2.5.0031", text);
  EXPECT_EQ(1, UpdateEngineReferenceCountForTesting());

  UnloadUpdateEngine();
  EXPECT_EQ(0, UpdateEngineReferenceCountForTesting());
  EXPECT_FALSE(UpdateEngineBoundForTesting());
}

TEST_F(BindingTest, RequiredEntriesDecideWhetherALibraryLoads) {
  // A library without a required entry point must not stay half bound, so both the flag and the
  // count are checked. Separate folder names keep the two test engines apart.
  EXPECT_FALSE(LoadUpdateEngine(EngineFolder(RIX_TEST_FAKE_ENGINE_MISSING, "missing").c_str()));
  EXPECT_FALSE(UpdateEngineBoundForTesting());
  EXPECT_EQ(0, UpdateEngineReferenceCountForTesting());

  // The one optional entry point may be missing.
  EXPECT_TRUE(LoadUpdateEngine(EngineFolder(RIX_TEST_FAKE_ENGINE_NO_OPTIONAL, "opt").c_str()));
  EXPECT_TRUE(UpdateEngineBoundForTesting());
}

TEST_F(BindingTest, NothingToLoadLeavesNothingBoundAndWrappersAnswer53) {
  fs::create_directories(root_ / "empty");
  EXPECT_FALSE(LoadUpdateEngine((root_ / "empty").c_str()));
  EXPECT_FALSE(UpdateEngineBoundForTesting());

  // The wrappers fall back to "./", which holds no engine either.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. The checks up to its restoration are
  // EXPECTs, which don't leave the test, so the line that puts it back is reached even when one
  // fails.
  fs::current_path(root_ / "empty");
  KvuUpdateItem item{};
  KvuServerInfo server{};
  EXPECT_EQ(kvu::kEngineNotLoaded, KvuUpdateEx(&item, 1, &server, 2, nullptr, nullptr, nullptr));
  const KvuVersionBuild version = KvuMakeVersionBuild("2.0.1");
  EXPECT_EQ(0, version.major + version.minor + version.build);
  char text[8] = "keep";
  KvuMakeVersionBuildString(1, 2, 3, text, sizeof(text));
  // Without an engine the caller's buffer stays as it was; it isn't even emptied.
  EXPECT_STREQ("keep", text);
  EXPECT_EQ(nullptr, KvuCreateContext(0));
  KvuReleaseContext(nullptr);
  fs::current_path(before);
  // The wrappers' own failed load attempts must not leave a reference behind.
  EXPECT_EQ(0, UpdateEngineReferenceCountForTesting());
}

TEST(JoinPathTest, Cases) {
  struct Case {
    const char* folder;
    const char* file;
    size_t capacity;
    const char* expected;
  } cases[] = {
      {"/opt/rix", "libVuVavezu.so", 64, "/opt/rix/libVuVavezu.so"},
      {"/opt/rix/", "libVuVavezu.so", 64, "/opt/rix/libVuVavezu.so"},
      {"/opt/rix", "/libVuVavezu.so", 64, "/opt/rix/libVuVavezu.so"},
      {"\\opt\\rix\\", "\\sub\\lib.so", 64, "/opt/rix/sub/lib.so"},
      {"HTTP://host/dl", "\\a\\b", 64, "HTTP://host/dl/a/b"},
      {"", "lib.so", 64, "/lib.so"},
      {"/opt/rix", "libVuVavezu.so", 10, "/opt/rix/"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    // The filling has no zero byte, so a result without its own terminator can't pass by luck.
    std::memset(buffer, 'x', sizeof(buffer));
    JoinPath(buffer, c.capacity, c.folder, c.file);
    EXPECT_STREQ(c.expected, buffer) << c.folder << " + " << c.file;
  }
}

}  // namespace
}  // namespace rix::update_test
