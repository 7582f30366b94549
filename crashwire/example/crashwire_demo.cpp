// crashwire_demo: crashes on purpose and reports the crash through
// libcrashwire, the way a program of the suite does it.
//
//   1. libcrashwire is linked, so it gathers its texts and paths at start;
//   2. a fatal-signal handler is installed on an alternate stack;
//   3. the handler calls werCreateWERReport with the signal and its context,
//      prints the outcome with write(2) only, then restores the default action
//      and re-raises the signal, so the process still ends by that signal.
#include <pthread.h>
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

// With --threads: two more threads, each blocked in a function of its own
// when the program crashes, for the dump's thread list.
int g_ready[2] = {-1, -1};  // each waiter writes one byte here when it blocks
int g_never[2] = {-1, -1};  // nothing is ever written here

extern "C" __attribute__((noinline)) void crashwire_demo_waiter_read() {
  char byte = 0;
  if (write(g_ready[1], "r", 1) == 1 && read(g_never[0], &byte, 1) > 0) Say("unexpected\n");
  asm volatile("" ::: "memory");  // keeps the call above from becoming a tail call
}

extern "C" __attribute__((noinline)) void crashwire_demo_waiter_pause() {
  if (write(g_ready[1], "p", 1) == 1) pause();
  asm volatile("" ::: "memory");
}

void* RunWaiter(void* which) {
  if (which != nullptr) {
    crashwire_demo_waiter_read();
  } else {
    crashwire_demo_waiter_pause();
  }
  return nullptr;
}

// Starts the two waiters and returns once both have reached their blocking call.
bool StartWaiters() {
  if (pipe(g_ready) != 0 || pipe(g_never) != 0) return false;
  static int flag = 1;
  for (void* which : {static_cast<void*>(&flag), static_cast<void*>(nullptr)}) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunWaiter, which) != 0) return false;
    pthread_detach(thread);
  }
  char byte = 0;
  for (int i = 0; i < 2; ++i) {
    if (read(g_ready[0], &byte, 1) != 1) return false;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "Usage: crashwire_demo [--register | --threads]\n"
        "Crashes on purpose with SIGSEGV and reports the crash through libcrashwire:\n"
        "a minidump in the temporary folder, a report in the folder Temp beside the\n"
        "program (or in the temporary folder), an error event in syslog. With\n"
        "--register it first registers the\n"
        "event source (werAddEventSource) and exits. With --threads two more threads\n"
        "are blocked (crashwire_demo_waiter_read, crashwire_demo_waiter_pause) when\n"
        "the program crashes.\n");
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
  if (argc > 1 && std::strcmp(argv[1], "--threads") == 0 && !StartWaiters()) {
    std::fprintf(stderr, "crashwire_demo: the waiting threads could not be started\n");
    return 1;
  }
  crashwire_demo_caller(static_cast<volatile int*>(nullptr));
  return 0;
}
