/*
 * libcrashwire: a program's own crash report, made from its fatal-signal
 * handler.
 *
 *   werVistaOrLater()     1 when crash reports can be made here, else 0.
 *   werAddEventSource()   registers the event source "Halvik Sentrel Client"
 *                         of the "Application" log in the registry; 1 on
 *                         success, else 0.
 *   werCreateWERReport()  writes a minidump of the process into the temporary
 *                         folder, files a report in the spool folder "Temp"
 *                         beside the program (in the temporary folder when
 *                         that cannot be made or written), logs an error
 *                         event to syslog; 1 when the report was filed, else
 *                         0 (also when no dump could be written: no report is
 *                         left then). *submitResult is set to -1 first and to
 *                         1 (queued) on success.
 *
 * How to call it (see crashwire/example/crashwire_demo.cpp):
 *   - link the library (or load it) at start: its texts, paths and system
 *     facts are gathered when it is loaded, because the handler may not
 *     allocate, take locks or load libraries;
 *   - install the handler with sigaction(SA_SIGINFO | SA_ONSTACK) for SIGSEGV,
 *     SIGBUS, SIGILL, SIGFPE and SIGABRT, on an alternate signal stack
 *     (sigaltstack), so that a stack overflow can be reported too;
 *   - in the handler, fill a WerExceptionPointers with the handler's siginfo
 *     and ucontext arguments and call werCreateWERReport(&result, signo, &ptrs);
 *     then restore the default action and re-raise the signal so the process
 *     ends as it would have.
 *   - link the program with -Wl,-z,now, so the call from the handler does not
 *     go through the dynamic linker's lazy binding.
 * werCreateWERReport does only async-signal-safe work. It never throws.
 */
#ifndef RIX_CRASHWIRE_H
#define RIX_CRASHWIRE_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CRASHWIRE_API __attribute__((visibility("default")))
#else
#define CRASHWIRE_API
#endif

/* The fault as the signal handler received it. */
typedef struct WerExceptionPointers {
  const siginfo_t* ExceptionRecord; /* the handler's siginfo_t argument */
  const void* ContextRecord;        /* the handler's ucontext_t argument */
} WerExceptionPointers;

/* Submission results (*submitResult). */
#define WER_SUBMIT_NOT_SUBMITTED (-1)
#define WER_SUBMIT_QUEUED 1

CRASHWIRE_API int werVistaOrLater(void);
CRASHWIRE_API int werAddEventSource(void);
CRASHWIRE_API int werCreateWERReport(int32_t* submitResult, uint32_t exceptionCode,
                                     const WerExceptionPointers* exceptionPointers);

#ifdef __cplusplus
}
#endif

#endif /* RIX_CRASHWIRE_H */
