// Signed plug-in packages: the manifest, SHA-256 and Ed25519 (OpenSSL), and
// the package archive (a gzip-compressed tar file, libarchive), shared by the
// update engine and the rixpack tool.
//
// Manifest: UTF-8 text, one "key=value" per line ("\n"), in this order:
//   rixpack-manifest=1, component, platform, language, version (major.minor.build),
//   package (file name beside the manifest), size (bytes), sha256 (hex),
//   patchagent (path of the patch agent inside the package),
// then a last line "signature=" with the hex Ed25519 signature of every byte
// before that line. The signature therefore covers the version, the patch
// agent's name and, through the SHA-256, the package.
//
// Thread contract: stateless functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rix::updpkg {

namespace fs = std::filesystem;

using PublicKey = std::array<uint8_t, 32>;
using SecretKey = std::array<uint8_t, 32>;  // the Ed25519 seed

std::string ToHex(const uint8_t* data, size_t size);
// False on odd length or non-hex characters.
bool FromHex(std::string_view hex, std::string& out);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Reset();
  void Update(const void* data, size_t size);
  std::string FinishHex();  // lower-case hex; Reset before reuse

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Empty text when the file cannot be read.
std::string Sha256File(const fs::path& path);

bool GenerateKeyPair(SecretKey& secret, PublicKey& pub);
bool Sign(const SecretKey& secret, std::string_view message, std::string& signatureHex);
bool Verify(const PublicKey& pub, std::string_view message, std::string_view signatureHex);
std::optional<PublicKey> ParsePublicKey(std::string_view hex);
std::optional<SecretKey> ParseSecretKey(std::string_view hex);

struct Version {
  int major = 0;
  int minor = 0;
  int build = 0;
  auto operator<=>(const Version&) const = default;
};
// Leading decimal numbers separated by "."; missing parts are 0.
Version ParseVersion(std::string_view text);
std::string FormatVersion(const Version& version);  // "2.0.0000"

struct Manifest {
  int component = 0;
  int platform = 0;
  int language = 0;
  Version version;
  std::string package;
  uint64_t size = 0;
  std::string sha256;
  std::string patchAgent;
  std::string signature;   // hex
  std::string signedText;  // the bytes the signature covers
};

// The text without the signature line.
std::string ManifestBody(const Manifest& manifest);
// Parses and checks the form of every field (a plain package file name, a
// relative patch-agent path without ".."); nullopt when anything is wrong.
std::optional<Manifest> ParseManifest(std::string_view text);
bool VerifyManifest(const Manifest& manifest, const PublicKey& pub);
// Where a component's manifest lies below the download root.
std::string ManifestRelativePath(int component, int platform, int language);
inline constexpr const char* kManifestFileName = "manifest.txt";

// True for a relative path of plain names (no "..", ".", empty part or "\").
bool IsSafeRelativePath(std::string_view path);

// Packs every file, folder and symbolic link below `folder` into `archive`.
bool PackFolder(const fs::path& folder, const fs::path& archive, std::string& error);

enum class UnpackResult { kOk, kFailed, kUnsafe };
// Unpacks into `target` (created; must not exist). Refuses absolute paths,
// ".." parts, entries below a symbolic link, links whose target leaves
// `target` (judged when every entry is there, following the package's other
// links), hard links and device, FIFO and socket entries.
UnpackResult UnpackArchive(const fs::path& archive, const fs::path& target, std::string& error);

}  // namespace rix::updpkg
