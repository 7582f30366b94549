// crashwire_demo: crashes on purpose and reports the crash through
// libcrashwire, the way a program of the suite does it.
//
//   1. libcrashwire is linked, so it gathers its texts and paths at start;
//   2. a fatal-signal handler is installed on an alternate stack;
//   3. the handler calls werCreateWERReport with the signal and its context,
//      prints the outcome with write(2) only, then restores the default action
//      and re-raises the signal, so the process still ends by that signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "rix/crashwire/crashwire.h"

namespace {

void Say(const char* text) {
  const ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
  (void)ignored;
}

void OnFatalSignal(int signo, siginfo_t* info, void* context) {
  const WerExceptionPointers pointers{info, context};
  int32_t submitted = WER_SUBMIT_NOT_SUBMITTED;
  const int filed = werCreateWERReport(&submitted, static_cast<uint32_t>(signo), &pointers);
  Say(filed == 1 ? "crashwire_demo: report filed\n" : "crashwire_demo: no report\n");
  signal(signo, SIG_DFL);
  raise(signo);
}

void InstallHandler() {
  static char alternateStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signo, &action, nullptr);
}

}  // namespace

// Writable data of the program: in the dump only when "sentrel.ini" asks for
// data segments or the full memory.
__attribute__((used)) char crashwire_demo_marker[] = "crashwire-demo-data-marker";

// Kept out of line and visible so a debugger names it in the backtrace; left
// alone by the sanitizers, so that their builds crash here for real too.
extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void crashwire_demo_fault(
    volatile int* where) {
  *where = 42;  // a write through a null pointer: SIGSEGV
}

extern "C" __attribute__((noinline)) void crashwire_demo_caller(volatile int* where) {
  crashwire_demo_fault(where);
  Say("crashwire_demo: still alive\n");
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: crashwire_demo [--register]\n"
        "Crashes on purpose with SIGSEGV and reports the crash through libcrashwire:\n"
        "a minidump in the temporary folder, a report in the folder Temp beside the\n"
        "program, an error event in syslog. With --register it first registers the\n"
        "event source (werAddEventSource) and exits.\n");
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--register") == 0) {
    const int ok = werAddEventSource();
    std::printf("crashwire_demo: event source %s\n", ok == 1 ? "registered" : "not registered");
    return ok == 1 ? 0 : 1;
  }
  if (werVistaOrLater() != 1) {
    std::fprintf(stderr, "crashwire_demo: crash reports are not available here\n");
    return 1;
  }
  InstallHandler();
  crashwire_demo_caller(static_cast<volatile int*>(nullptr));
  return 0;
}
