// Package pieces: unpacking refuses every entry that could leave its folder,
// and the manifest's signature covers what it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package.h"
#include "test_archive.h"
#include "update_test_support.h"

namespace rix::update_test {
namespace {

namespace pkg = updpkg;

// The tests write archives and manifests under the fixture's root_ and pass them to the package
// functions. Hostile archives are built entry by entry, because PackFolder only packs what is
// really on disk; the round trip uses PackFolder and UnpackArchive together. The manifest test
// signs a body, appends the signature, then edits the text to tell refusal by the parser from
// refusal by the signature check.
class PackageTest : public UpdateFixture {};

TEST_F(PackageTest, UnpackRefusesEntriesThatLeaveTheFolder) {
  // A harmless entry placed before a bad one, so a good start must not change the verdict.
  const Entry ok{"bin/tool", AE_IFREG, "x"};
  // With the target at stage/into, "d/d/../../outside.txt" read as text stays inside. Followed
  // with d pointing to ".", d/d is still stage/into, and the two ".." climb to root_, giving
  // root_/outside.txt. Some entries are refused although they would land inside: d/x passes
  // through a link, and the hard link names a file of the same archive.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"parent path", {ok, {"../outside.txt", AE_IFREG, "evil"}}},
      {"parent inside path", {{"a/../../outside.txt", AE_IFREG, "evil"}}},
      {"absolute path", {{(root_ / "outside.txt").string(), AE_IFREG, "evil"}}},
      {"link leaving", {{"l", AE_IFLNK, "../../outside.txt"}}},
      {"absolute link", {{"l", AE_IFLNK, "/etc/passwd"}}},
      {"write below a link", {{"d", AE_IFLNK, "."}, {"d/x", AE_IFREG, "y"}}},
      // Each target stays inside when read as text; followed, ".." after a
      // link climbs from where that link leads.
      {"chain of links leaving", {{"d", AE_IFLNK, "."}, {"e", AE_IFLNK, "d/d/../../outside.txt"}}},
      {"chain made by a later link",
       {{"e", AE_IFLNK, "a/a/../../outside.txt"}, {"a", AE_IFLNK, "."}}},
      {"chain through a link to its parent folder",
       {{"sub", AE_IFDIR, ""},
        {"sub/up", AE_IFLNK, ".."},
        {"e", AE_IFLNK, "sub/up/sub/up/../../outside.txt"}}},
      {"loop of links", {{"a", AE_IFLNK, "b"}, {"b", AE_IFLNK, "a"}}},
      {"hard link", {ok, {"h", AE_IFREG, "bin/tool", true}}},
      {"device", {{"dev", AE_IFCHR, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = root_ / "case.tar.gz";
    // Two levels deep, so that climbing one or two folders still ends under root_, where the
    // checks below can look.
    const fs::path target = root_ / "stage" / "into";
    // Leftovers of an earlier case could otherwise decide this one.
    fs::remove_all(root_ / "stage");
    fs::create_directories(root_ / "stage");
    WriteArchive(archive, c.entries);
    std::string error;
    // For the link cases this is the real check, since a link alone creates no outside.txt.
    EXPECT_EQ(pkg::UnpackResult::kUnsafe, pkg::UnpackArchive(archive, target, error)) << error;
    EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(root_ / "stage" / "outside.txt"));
  }
}

TEST_F(PackageTest, PackAndUnpackKeepFilesLinksAndModes) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "bin");
  WriteBytes(src / "bin" / "agent", "#!/bin/sh\n");
  fs::permissions(src / "bin" / "agent", fs::perms(0755));
  WriteBytes(src / "readme", "hello");
  fs::create_symlink("bin/agent", src / "link");
  // Links through links that stay inside, and one to a file not there yet.
  fs::create_symlink("bin", src / "current");
  // Resolves in two steps: bin/../current is the link to bin, so alias ends at bin/agent.
  fs::create_symlink("../current/agent", src / "bin" / "alias");
  fs::create_symlink("state/now", src / "later");
  std::string error;
  ASSERT_TRUE(pkg::PackFolder(src, root_ / "p.tar.gz", error)) << error;
  ASSERT_EQ(pkg::UnpackResult::kOk, pkg::UnpackArchive(root_ / "p.tar.gz", root_ / "out", error))
      << error;
  EXPECT_EQ("hello", ReadBytes(root_ / "out" / "readme"));
  EXPECT_EQ(fs::perms(0755), fs::status(root_ / "out" / "bin" / "agent").permissions());
  // Compares the stored target text, so a link rewritten to an absolute path would fail.
  EXPECT_EQ("bin/agent", fs::read_symlink(root_ / "out" / "link").string());
  EXPECT_EQ("#!/bin/sh\n", ReadBytes(root_ / "out" / "bin" / "alias"));
  // The target does not exist, so only the link itself can be read.
  EXPECT_EQ("state/now", fs::read_symlink(root_ / "out" / "later").string());
}

TEST_F(PackageTest, ManifestSignatureCoversEveryField) {
  pkg::SecretKey secret{};
  pkg::PublicKey pub{};
  ASSERT_TRUE(pkg::GenerateKeyPair(secret, pub));
  pkg::Manifest m;
  m.component = 7;
  m.platform = 1;
  m.language = 9;
  // The short form is filled up: the body writes it as 2.0.0000, and it equals a parsed "2.0.0".
  m.version = pkg::ParseVersion("2.0");
  m.package = "7-2.0.0000.tar.gz";
  m.size = 10;
  m.sha256 = std::string(64, 'a');
  m.patchAgent = "bin/agent";
  std::string signature;
  ASSERT_TRUE(pkg::Sign(secret, pkg::ManifestBody(m), signature));
  // The signature covers the body alone and follows it as the last line.
  const std::string text = pkg::ManifestBody(m) + "signature=" + signature + "\n";
  auto parsed = pkg::ParseManifest(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(pkg::VerifyManifest(*parsed, pub));
  EXPECT_EQ(pkg::ParseVersion("2.0.0"), parsed->version);

  // Any changed field breaks the signature; unsafe names are refused outright.
  for (auto [from, to] : {std::pair{"version=2.0.0000", "version=2.0.0001"},
                          std::pair{"patchagent=bin/agent", "patchagent=bin/other"},
                          std::pair{"size=10", "size=11"}}) {
    std::string changed = text;
    // Each "from" must occur in the text exactly as ManifestBody writes it; otherwise find returns
    // npos and replace throws.
    changed.replace(changed.find(from), std::string(from).size(), to);
    auto other = pkg::ParseManifest(changed);
    // The edited text still has to parse, so the failure after it comes from the signature.
    ASSERT_TRUE(other) << to;
    EXPECT_FALSE(pkg::VerifyManifest(*other, pub)) << to;
  }
  for (auto [from, to] : {std::pair{"patchagent=bin/agent", "patchagent=../agent"},
                          std::pair{"package=7-2.0.0000.tar.gz", "package=a/b"}}) {
    std::string changed = text;
    changed.replace(changed.find(from), std::string(from).size(), to);
    // Refused while parsing, before any signature is looked at. A patch agent may sit in a
    // subfolder, as bin/agent does, but a package name may not contain a slash.
    EXPECT_FALSE(pkg::ParseManifest(changed)) << to;
  }
}

}  // namespace
}  // namespace rix::update_test
