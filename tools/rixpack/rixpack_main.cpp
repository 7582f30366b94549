// rixpack: makes a key pair, builds a signed plug-in package with its
// manifest from a folder, and verifies a package.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "package.h"
#include "rix/build_info.h"

namespace fs = std::filesystem;
namespace pkg = rix::updpkg;

namespace {

constexpr const char* kUsage =
    "Usage: rixpack COMMAND [OPTIONS]\n"
    "Builds and checks signed plug-in packages for the update engine.\n"
    "\n"
    "Commands:\n"
    "  keygen --secret FILE --public FILE\n"
    "      Makes an Ed25519 key pair. The secret key (hex) is written to a new file\n"
    "      readable by its owner only; the public key (hex) is what the engine's\n"
    "      PublicKey setting takes.\n"
    "  build --secret FILE --folder DIR --out DIR --component N --platform N\n"
    "        --language N --version X.Y.Z --patch-agent PATH\n"
    "      Packs DIR (gzip-compressed tar) and writes the package and its signed\n"
    "      manifest to OUT/<component>/<platform>/<language>/, the layout the engine\n"
    "      downloads from below the server's download address. PATH is the patch\n"
    "      agent's path inside the package.\n"
    "  verify --public FILE --manifest FILE [--package FILE]\n"
    "      Checks the manifest's signature and, when given, the package's SHA-256.\n"
    "\n"
    "Options:\n"
    "  -h, --help    show this help and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when a check fails, 2 on bad usage.\n";

int Usage(const char* message) {
  std::fprintf(stderr, "rixpack: %s\n\n%s", message, kUsage);
  return 2;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool WriteText(const fs::path& path, const std::string& text, bool secret) {
  if (secret) {
    // A new file, private before anything is written into it.
    FILE* file = std::fopen(path.c_str(), "wxe");
    if (file == nullptr) return false;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok && !ec;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int KeyGen(std::map<std::string, std::string>& opts) {
  if (opts["secret"].empty() || opts["public"].empty())
    return Usage("keygen needs --secret and --public");
  pkg::SecretKey secret{};
  pkg::PublicKey pub{};
  if (!pkg::GenerateKeyPair(secret, pub)) return Usage("key generation failed");
  if (!WriteText(opts["secret"], pkg::ToHex(secret.data(), secret.size()) + "\n", true)) {
    std::fprintf(stderr, "rixpack: cannot create %s (it must not exist)\n", opts["secret"].c_str());
    return 1;
  }
  if (!WriteText(opts["public"], pkg::ToHex(pub.data(), pub.size()) + "\n", false)) {
    std::fprintf(stderr, "rixpack: cannot write %s\n", opts["public"].c_str());
    return 1;
  }
  std::printf("%s\n", pkg::ToHex(pub.data(), pub.size()).c_str());
  return 0;
}

// A decimal number of at most 9 digits, nothing else (atoi read "abc" as 0).
bool ParseNumber(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + (c - '0');
  }
  *value = parsed;
  return true;
}

int Build(std::map<std::string, std::string>& opts) {
  for (const char* key :
       {"secret", "folder", "out", "component", "platform", "language", "version", "patch-agent"}) {
    if (opts[key].empty()) return Usage((std::string("build needs --") + key).c_str());
  }
  pkg::Manifest m;
  for (const auto& [key, field] : {std::pair{"component", &m.component},
                                   std::pair{"platform", &m.platform},
                                   std::pair{"language", &m.language}}) {
    if (!ParseNumber(opts[key], field)) {
      const std::string message = std::string("--") + key + " needs a number from 0 to 999999999, not '" +
                                  opts[key] + "'";
      return Usage(message.c_str());
    }
  }
  auto secret = pkg::ParseSecretKey(ReadText(opts["secret"]));
  if (!secret) return Usage("the secret key file does not hold a key");
  if (!pkg::IsSafeRelativePath(opts["patch-agent"]))
    return Usage("--patch-agent must be a relative path inside the package");
  const fs::path folder = opts["folder"];
  if (!fs::is_regular_file(folder / opts["patch-agent"])) {
    std::fprintf(stderr, "rixpack: %s holds no patch agent %s\n", folder.c_str(),
                 opts["patch-agent"].c_str());
    return 1;
  }
  m.version = pkg::ParseVersion(opts["version"]);
  m.patchAgent = opts["patch-agent"];
  m.package = std::to_string(m.component) + "-" + pkg::FormatVersion(m.version) + ".tar.gz";
  const fs::path outDir =
      fs::path(opts["out"]) /
      fs::path(pkg::ManifestRelativePath(m.component, m.platform, m.language)).parent_path();
  std::error_code ec;
  fs::create_directories(outDir, ec);
  std::string error;
  const fs::path archive = outDir / m.package;
  std::fprintf(stderr, "rixpack: packing %s\n", folder.c_str());
  if (!pkg::PackFolder(folder, archive, error)) {
    std::fprintf(stderr, "rixpack: %s\n", error.c_str());
    return 1;
  }
  m.size = fs::file_size(archive);
  m.sha256 = pkg::Sha256File(archive);
  const std::string body = pkg::ManifestBody(m);
  std::string signature;
  if (!pkg::Sign(*secret, body, signature)) return Usage("signing failed");
  if (!WriteText(outDir / pkg::kManifestFileName, body + "signature=" + signature + "\n", false))
    return 1;
  std::printf("%s\n%s\n", (outDir / pkg::kManifestFileName).c_str(), archive.c_str());
  return 0;
}

int Verify(std::map<std::string, std::string>& opts) {
  if (opts["public"].empty() || opts["manifest"].empty())
    return Usage("verify needs --public and --manifest");
  auto pub = pkg::ParsePublicKey(ReadText(opts["public"]));
  if (!pub) return Usage("the public key file does not hold a key");
  std::ifstream in(opts["manifest"], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto manifest = pkg::ParseManifest(text.str());
  if (!manifest) {
    std::fprintf(stderr, "rixpack: the manifest is not valid\n");
    return 1;
  }
  if (!pkg::VerifyManifest(*manifest, *pub)) {
    std::fprintf(stderr, "rixpack: the manifest's signature does not verify\n");
    return 1;
  }
  if (!opts["package"].empty()) {
    std::error_code ec;
    if (fs::file_size(opts["package"], ec) != manifest->size ||
        pkg::Sha256File(opts["package"]) != manifest->sha256) {
      std::fprintf(stderr, "rixpack: the package is not the one the manifest signs\n");
      return 1;
    }
  }
  std::printf("OK %d %s\n", manifest->component, pkg::FormatVersion(manifest->version).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixpack")) return 0;
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::map<std::string, std::string> opts;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) return Usage(("bad option " + arg).c_str());
    opts[arg.substr(2)] = argv[++i];
  }
  try {
    if (command == "keygen") return KeyGen(opts);
    if (command == "build") return Build(opts);
    if (command == "verify") return Verify(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rixpack: %s\n", e.what());
    return 1;
  }
  return Usage(("unknown command " + command).c_str());
}
