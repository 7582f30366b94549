#include "rix/platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace rix::platform {
namespace {

// The terminal's settings before the echo went off, for the signal handler.
struct termios g_saved {};
volatile sig_atomic_t g_restoring = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RestoreAndRaise(int signal) {
  if (g_restoring) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool ReadLineWithoutEcho(std::string_view prompt, std::string* line) {
  line->clear();
  struct termios quiet {};
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return false;
  quiet = g_saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  quiet.c_lflag |= ICANON;

  struct sigaction previous[std::size(kSignals)]{};
  struct sigaction handler {};
  handler.sa_handler = RestoreAndRaise;
  sigemptyset(&handler.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &handler, &previous[i]);
  g_restoring = 1;
  bool ok = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (ok) {
    WriteAll(STDERR_FILENO, prompt);
    ok = false;
    for (;;) {
      char c = 0;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n') {
        ok = true;
        break;
      }
      line->push_back(c);
    }
    if (!ok && !line->empty()) ok = true;  // the last line without its break
    WriteAll(STDERR_FILENO, "\n");
  }
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_restoring = 0;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ok;
}

}  // namespace rix::platform
