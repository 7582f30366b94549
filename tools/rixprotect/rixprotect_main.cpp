// rixprotect: the writer's side of protected setting values.
#include <cstdio>
#include <iostream>
#include <string>

#include "rix/server/server_settings.h"
#include "rix/build_info.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage = R"USAGE(Usage: rixprotect [--decode]

Reads one line of clear text from standard input (the line break is not part
of it) and writes its protected form, "!CRYPT!" followed by one token per 64
bytes of text, on standard output. Store it as the value ProxyPwd:

  printf '%s' "$password" | rixprotect
  rixreg add 'HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion' /v ProxyPwd /d VALUE

The cipher settings are read from the registry ($RIX_REGISTRY), Rix sub-key:
ProtectKeyA, ProtectKeyB, ProtectBaseBlock (16 hexadecimal digits), ProtectSeed,
ProtectMask, ProtectCheckSeed; each missing one takes its built-in default. The
reader of the values (rixagent) uses the same settings, so protect values on the
machine, or with the same settings, that will read them. Only the registry's
owner (root on an installed system) can read those settings: run rixprotect as
that account.

The text is read from standard input, never from the command line, so that it
does not show in the process list.

Options:
  --decode     read a protected value instead and write its clear text
  -h, --help   show this text

Exit status: 0 on success, 1 when standard input holds no line or the cipher
settings cannot be read by this account, 2 for a bad command line.
)USAGE";

}  // namespace

int main(int argc, char** argv) {
  if (rix::PrintVersionIfAsked(argc, argv, "rixprotect")) return 0;
  bool decode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--decode") {
      decode = true;
      continue;
    }
    std::fprintf(stderr, "rixprotect: unknown option %s\nTry 'rixprotect --help'.\n", argv[i]);
    return kExitUsage;
  }
  // With the built-in defaults in place of the deployment's settings, the
  // result would silently be wrong.
  bool ownerOnly = false;
  const rix::ProtectSettings settings = rix::ReadProtectSettings(&ownerOnly);
  if (ownerOnly) {
    std::fprintf(stderr,
                 "rixprotect: the cipher settings can be read only by the registry's owner; run "
                 "rixprotect as that account (root)\n");
    return kExitFailed;
  }
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) {
    std::fprintf(stderr, "rixprotect: no text on standard input\n");
    return kExitFailed;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (decode) {
    std::string value = line;
    if (value.compare(0, rix::kProtectMarkerLength, rix::kProtectMarker) != 0) {
      std::fprintf(stderr, "rixprotect: the value does not begin with !CRYPT!\n");
      return kExitFailed;
    }
    std::string clear;
    rix::DecryptTokens(value.c_str() + rix::kProtectMarkerLength, settings, clear);
    std::cout << clear << "\n";
  } else {
    std::cout << rix::EncryptSetting(line, settings) << "\n";
  }
  return std::cout.good() ? kExitOk : kExitFailed;
}
