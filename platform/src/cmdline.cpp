// Command-line splitting with the rules Windows programs use for their argv.
#include "rix/platform/process.h"

namespace rix::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program name: up to the closing quote when it starts with one, else up
  // to the first blank. Backslashes are path characters here, not escapes.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !IsBlank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (i < n && IsBlank(line[i])) ++i;
  while (i < n) {
    std::string arg;
    // 0 outside quotes, 1 inside; a run of quotes is counted as it goes: every
    // third quote of a run inside quotes is a literal quote and leaves quoting.
    int quotes = 0;
    size_t backslashes = 0;
    while (i < n) {
      const char c = line[i];
      if (IsBlank(c) && quotes == 0) break;
      if (c == '\\') {
        arg += c;
        ++backslashes;
        ++i;
        continue;
      }
      if (c == '"') {
        if (backslashes % 2 == 0) {
          // 2n backslashes + quote: n backslashes, the quote toggles quoting.
          arg.resize(arg.size() - backslashes / 2);
          ++quotes;
        } else {
          // 2n+1 backslashes + quote: n backslashes and a literal quote.
          arg.resize(arg.size() - backslashes / 2 - 1);
          arg += '"';
        }
        backslashes = 0;
        ++i;
        while (i < n && line[i] == '"') {
          if (++quotes == 3) {
            arg += '"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg += c;
      backslashes = 0;
      ++i;
    }
    args.push_back(std::move(arg));
    while (i < n && IsBlank(line[i])) ++i;
  }
  return args;
}

}  // namespace rix::platform
