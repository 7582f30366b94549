// The platform's whole-file replacement: content, permission bits, failures
// that leave the old file and no temporary file behind; the configuration
// folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "rix/install_dirs.h"
#include "rix/platform/error.h"
#include "rix/platform/file.h"

namespace fs = std::filesystem;
using rix::platform::FileReplaceOptions;
using rix::platform::ReplaceFileAtomically;

namespace {

// Each test gets an empty folder of its own, removed again with all its content, so FileCount can
// be compared with an exact number.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; dir_ takes it only once the folder exists.
    std::string templ = (fs::temp_directory_path() / "rix-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // With the error_code overload a failed removal is ignored instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Returns every byte, NUL included. A file that cannot be opened also reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Keeps only the nine rwx bits. fs::status follows links, so for a link this is the mode of its
  // target.
  static unsigned Mode(const std::string& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
  }
  // Only the named files are in the folder (no temporary file was left).
  size_t FileCount() const {
    // Counts direct entries of any kind without descending: a folder "taken" holding "inner"
    // counts as one.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(ReplaceFileTest, WritesNewAndReplacesWholeContent) {
  const std::string path = Path("doc.xml");
  ASSERT_TRUE(ReplaceFileAtomically(path, "first, and longer"));
  EXPECT_EQ(Read(path), "first, and longer");
  // Starting at 99 shows that a successful call writes 0 rather than leaving the variable alone.
  uint32_t error = 99;
  // The explicit length 7 carries the NUL and what follows it. These 7 bytes replace 17, so any
  // remainder of the old text would show in the next read.
  ASSERT_TRUE(ReplaceFileAtomically(path, std::string("se\0cond", 7), &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(Read(path), std::string("se\0cond", 7));
  ASSERT_TRUE(ReplaceFileAtomically(path, ""));
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(ReplaceFileTest, KeepsOldModeOrTakesTheOneAskedFor) {
  const std::string path = Path("page.html");
  ASSERT_TRUE(ReplaceFileAtomically(path, "a"));
  fs::permissions(path, static_cast<fs::perms>(0640));
  ASSERT_TRUE(ReplaceFileAtomically(path, "b"));
  EXPECT_EQ(Mode(path), 0640u);
  // A mode given here wins over the bits the file already has: 0640 becomes 0600. Without options,
  // as in the call before, 0640 is kept.
  ASSERT_TRUE(ReplaceFileAtomically(path, "c", nullptr, FileReplaceOptions{0600}));
  EXPECT_EQ(Mode(path), 0600u);
  const std::string fresh = Path("token");
  ASSERT_TRUE(ReplaceFileAtomically(fresh, "secret", nullptr, FileReplaceOptions{0600}));
  EXPECT_EQ(Mode(fresh), 0600u);
}

TEST_F(ReplaceFileTest, FailuresLeaveOldFileAndNoTemporary) {
  uint32_t error = 0;
  EXPECT_FALSE(ReplaceFileAtomically("", "x", &error));
  EXPECT_EQ(error, rix::platform::kErrInvalidName);
  // A path ending in a slash names no file and counts as an invalid name, while a missing folder
  // in the middle of the path, below, reads as file not found.
  EXPECT_FALSE(ReplaceFileAtomically(Path("sub/"), "x", &error));
  EXPECT_EQ(error, rix::platform::kErrInvalidName);
  EXPECT_FALSE(ReplaceFileAtomically(Path("missing/doc.xml"), "x", &error));
  EXPECT_EQ(error, rix::platform::kErrFileNotFound);

  // A folder in the way of the rename: the rename fails, the temporary goes.
  fs::create_directory(Path("taken"));
  // The inner folder shows afterwards that the content of the blocking folder was not touched
  // either.
  fs::create_directory(Path("taken/inner"));
  EXPECT_FALSE(ReplaceFileAtomically(Path("taken"), "x", &error));
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(fs::is_directory(Path("taken/inner")));
  // The one entry is "taken" itself; a leftover temporary file would make it two.
  EXPECT_EQ(FileCount(), 1u);
  EXPECT_EQ(rix::platform::GetLastError(), error);
}

// An unset and an empty variable both give the built-in folder. Final slashes are dropped however
// many there are, but the root stays "/", and joining a name to it gives "/SntDebug.ini" with a
// single slash.
TEST(ConfigDirTest, FollowsTheVariableWithoutAFinalSlash) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string dir;
    std::string file;
  };
  const std::string home = RIX_DEFAULT_CONFIG_DIR;
  const Case cases[] = {
      {nullptr, home, home + "/SntDebug.ini"},
      {"", home, home + "/SntDebug.ini"},
      {"/some/where", "/some/where", "/some/where/SntDebug.ini"},
      {"/some/where/", "/some/where", "/some/where/SntDebug.ini"},
      {"/some/where//", "/some/where", "/some/where/SntDebug.ini"},
      {"relative/dir/", "relative/dir", "relative/dir/SntDebug.ini"},
      {"/", "/", "/SntDebug.ini"},
      {"//", "/", "/SntDebug.ini"},
  };
  const char* saved = getenv("RIX_CONFIG_DIR");
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv; after
  // the loop the pointer is only compared with null.
  const std::string before = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("RIX_CONFIG_DIR", c.value, 1);
    } else {
      unsetenv("RIX_CONFIG_DIR");
    }
    EXPECT_EQ(rix::platform::ConfigDir(), c.dir);
    EXPECT_EQ(rix::platform::ConfigFilePath("SntDebug.ini"), c.file);
  }
  if (saved != nullptr) {
    setenv("RIX_CONFIG_DIR", before.c_str(), 1);
  } else {
    unsetenv("RIX_CONFIG_DIR");
  }
}

}  // namespace

namespace {

// A new file gets the bits asked for less the umask (as open() gives them);
// a replaced one keeps its own; a link at the path is no file to keep bits of.
TEST_F(ReplaceFileTest, NewFileModeGoesThroughTheUmask) {
  struct Case {
    mode_t umask;
    unsigned expected;
  };
  // The expected bits are 0666 with the umask's bits cleared: 022 leaves 0644, 002 leaves 0664 and
  // 077 leaves 0600.
  for (const Case& c : {Case{022, 0644u}, Case{002, 0664u}, Case{077, 0600u}}) {
    SCOPED_TRACE(c.umask);
    // The umask is printed in decimal, so 022 gives "new-18.html". Each case needs its own name,
    // or the file would already exist and keep its old bits.
    const std::string path = Path("new-" + std::to_string(c.umask) + ".html");
    // The umask belongs to the whole process. It is put back before the ASSERT, which would
    // otherwise return from the test with the changed value still set.
    const mode_t before = ::umask(c.umask);
    FileReplaceOptions options;
    options.newFileMode = 0666;
    const bool written = ReplaceFileAtomically(path, "page", nullptr, options);
    ::umask(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(Mode(path), c.expected);
    // 0604 matches none of the expected modes, so finding it after the second write shows that
    // newFileMode was not applied to an existing file.
    fs::permissions(path, static_cast<fs::perms>(0604));
    ASSERT_TRUE(ReplaceFileAtomically(path, "again", nullptr, options));
    EXPECT_EQ(Mode(path), 0604u);
  }
  const std::string target = Path("target");
  ASSERT_TRUE(ReplaceFileAtomically(target, "other"));
  // The target's 0666 differs from the 0644 a new file gets under umask 022, so bits taken through
  // the link would be noticed.
  fs::permissions(target, static_cast<fs::perms>(0666));
  const std::string link = Path("link.html");
  fs::create_symlink(target, link);
  const mode_t before = ::umask(022);
  FileReplaceOptions options;
  options.newFileMode = 0666;
  const bool written = ReplaceFileAtomically(link, "page", nullptr, options);
  ::umask(before);
  ASSERT_TRUE(written);
  // The link itself was replaced by a regular file, so Mode below reads the new file and not the
  // target.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Mode(link), 0644u);
  EXPECT_EQ(Read(target), "other");
}

// The step that failed, for callers that report them apart.
TEST_F(ReplaceFileTest, ReportsTheStepThatFailed) {
  // The start value differs from the first expected one, so kCreate must have been written by the
  // call. The same options serve all three calls, and the last shows that success resets the step
  // to kNone.
  rix::platform::FileReplaceStep step = rix::platform::FileReplaceStep::kRename;
  FileReplaceOptions options;
  options.failedStep = &step;
  EXPECT_FALSE(ReplaceFileAtomically(Path("no-such-folder/page.html"), "x", nullptr, options));
  EXPECT_EQ(step, rix::platform::FileReplaceStep::kCreate);
  // A folder at the destination lets the temporary file be created, so the failure comes only at
  // the rename.
  const std::string folder = Path("folder.html");
  fs::create_directory(folder);
  EXPECT_FALSE(ReplaceFileAtomically(folder, "x", nullptr, options));
  EXPECT_EQ(step, rix::platform::FileReplaceStep::kRename);
  EXPECT_TRUE(ReplaceFileAtomically(Path("fine.html"), "x", nullptr, options));
  EXPECT_EQ(step, rix::platform::FileReplaceStep::kNone);
}

}  // namespace
