/*
 * Plug-ins for the failure paths of the plug-in host, all from this one source.
 * Each variant is chosen by a compile definition:
 *
 *   RIXTEST_NO_GETDATA       lacks the RixPlugin_GetData export
 *   RIXTEST_INIT_RC=n        RixPlugin_Init returns n
 *   RIXTEST_DEINIT_RC=n      RixPlugin_Deinit returns n
 *   RIXTEST_DEINIT_SLEEP_MS  RixPlugin_Deinit takes that long (the environment's
 *                            RIXTEST_DEINIT_SLEEP_MS, when set, takes precedence)
 *   RIXTEST_STRICT_DEINIT    RixPlugin_Deinit takes 300 ms (or as above), and a
 *                            data call that arrives after RixPlugin_Deinit began
 *                            and before the next RixPlugin_Init aborts the
 *                            process: nothing may reach a plug-in that is
 *                            being or has been de-initialised
 *   RIXTEST_DEINIT_HANG      RixPlugin_Deinit does not return until
 *                            RixTest_Release() is called, or, when the
 *                            environment names RIXTEST_HANG_MS, until that many
 *                            milliseconds have passed
 *   RIXTEST_OUTPUT_ON_FAIL   RixPlugin_GetData returns 5 with an output block;
 *                            RixPlugin_SetData returns 0 with an output block
 *                            of length 0
 *   RIXTEST_BLOCKING_DATA    RixPlugin_SetData takes its input as the address of
 *                            a RixTestLatch of the caller: it sets `entered`
 *                            and returns only once `release` is set; an input
 *                            that begins with '/' names a file latch instead
 *                            (for a plug-in in another process): it makes the
 *                            file "<input>.entered" and returns once
 *                            "<input>.release" exists
 *   RIXTEST_DATA_HANG        RixPlugin_SetData never returns (a plug-in stuck
 *                            in a data call from another process)
 *   RIXTEST_WITH_DEP         RixPlugin_SetData answers with the text of a
 *                            function of librixtest_dep.so (found by $ORIGIN)
 *   RIXTEST_COUNT_FILE       keeps, in the file the environment names as
 *                            RIXTEST_COUNT_FILE (created by RixPlugin_Init),
 *                            the number of SetData calls and of their input
 *                            bytes, then the same for GetData, so that a test
 *                            outside the manager's process can count what
 *                            reached the plug-in
 *   RIXTEST_FAULTS           reads, at every call, the file the environment
 *                            names as RIXTEST_FAULT_FILE, and fails as its
 *                            first word says: "init-abort" (RixPlugin_Init
 *                            aborts), "setdata-segv" (RixPlugin_SetData writes
 *                            through a null pointer), "getdata-exit3"
 *                            (RixPlugin_GetData calls exit(3)), "data-loop"
 *                            (RixPlugin_SetData makes the file "<that
 *                            file>.entered" and spins for ever), "balloon"
 *                            (RixPlugin_SetData takes and touches memory until
 *                            none is left, then aborts); otherwise it answers
 *                            as the plain variant (the faults of a plug-in run
 *                            in a host process of its own); SetData with the
 *                            input "exports?" answers which of KIPC_Nothing and
 *                            UTFConverter::encodeURL the program exports
 *                            ("kipc=1 utf=1")
 *   RIXTEST_SDK_RELAY        links librixsdk: RixPlugin_SetData relays its input
 *                            to the management server through the manager
 *                            (rixsdk_cgi_call with the id RIXTEST_NAME, on a
 *                            thread of its own that it joins, bounded by the
 *                            manager's IPC time-out) and answers with the
 *                            server's answer; 20 when the call failed, 21 when
 *                            the relay's result was not 200
 *   RIXTEST_SDK_IN_INIT      links librixsdk: RixPlugin_Init asks the manager for
 *                            its status (rixsdk_query_status without a time-out
 *                            of its own, on the manager's thread) and writes
 *                            "init-sdk=<result>" to the file the environment
 *                            names as RIXTEST_SDK_INIT_FILE, and logs the same
 *                            through rixsdk_log at RIXSDK_LOG_WARNING; its
 *                            RixPlugin_SetData logs "set-data=<input length>"
 *
 * Every variant also reads RIXTEST_INIT_SLEEP_MS from the environment: when set,
 * RixPlugin_Init takes that many milliseconds more after it counted itself (and,
 * with RIXTEST_COUNT_FILE, wrote the file), as a plug-in with a slow start does.
 *
 * Without any, the plug-in answers a data call with "<name>:<input>" (name
 * from RIXTEST_NAME). Every variant counts its calls and its output blocks;
 * RixTest_GetCounts reads them (the test loads the same library to call it).
 * When the environment names a folder as RIXTEST_COUNTS_DIR, every variant
 * also keeps its counters in a file there, named by the library's resolved
 * path with each '/' as '_' and ".counts" added: one line of the seven numbers
 * in the order of RixTestCounts, replaced whole (by a rename) at every change.
 * A library loaded where such a file exists goes on from its numbers, so the
 * counts of a plug-in run in host processes of its own add up across hosts.
 */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "rixsdk/rix_plugin.h"
#if defined(RIXTEST_SDK_RELAY) || defined(RIXTEST_SDK_IN_INIT)
#include "rixsdk/rixsdk.h"
#endif

#ifndef RIXTEST_NAME
#define RIXTEST_NAME "test"
#endif
#ifndef RIXTEST_INIT_RC
#define RIXTEST_INIT_RC 0
#endif
#ifndef RIXTEST_DEINIT_RC
#define RIXTEST_DEINIT_RC 0
#endif
#if defined(RIXTEST_STRICT_DEINIT) && !defined(RIXTEST_DEINIT_SLEEP_MS)
#define RIXTEST_DEINIT_SLEEP_MS 300
#endif

typedef struct RixTestCounts {
  long init;
  long deinit;
  long setData;
  long getData;
  long allocated; /* output blocks handed out */
  long freed;     /* output blocks given back through RixPlugin_Free */
  long deinitReturned;
} RixTestCounts;

typedef struct RixTestLatch {
  volatile int entered;
  volatile int release;
} RixTestLatch;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_released = PTHREAD_COND_INITIALIZER;
static int g_release;
static RixTestCounts g_counts;

#ifdef RIXTEST_WITH_DEP
const char* RixTestDep_Text(void);
#endif

#ifdef RIXTEST_COUNT_FILE
static long g_inputBytes;
static long g_getInputBytes;

/* Rewrites the whole file on every call: one line. */
static void WriteCountFile(void) {
  const char* path = getenv("RIXTEST_COUNT_FILE");
  if (path == NULL) return;
  FILE* file = fopen(path, "we");
  if (file == NULL) return;
  fprintf(file, "setData=%ld bytes=%ld getData=%ld getBytes=%ld\n", g_counts.setData, g_inputBytes,
          g_counts.getData, g_getInputBytes);
  fclose(file);
}
#endif

#ifdef RIXTEST_STRICT_DEINIT
/* Set from the start of RixPlugin_Deinit until the next RixPlugin_Init. */
static volatile int g_deinitBegun;

static void RefuseAfterDeinit(const char* call) {
  if (!__atomic_load_n(&g_deinitBegun, __ATOMIC_SEQ_CST)) return;
  fprintf(stderr, "rixtest_strictdeinit: %s after RixPlugin_Deinit began\n", call);
  abort();
}
#else
#define RefuseAfterDeinit(call) ((void)0)
#endif

#ifdef RIXTEST_SDK_RELAY
/* One relay, made on a thread of the plug-in's own that ends before SetData
 * returns: no thread of the manager ever runs SDK code. */
typedef struct RelayJob {
  uint32_t length;
  const uint8_t* data;
  int rc;
  int32_t relayResult;
  void* answer;
  size_t answerSize;
} RelayJob;

static void* RunRelay(void* argument) {
  RelayJob* job = (RelayJob*)argument;
  /* Without a time-out of its own the call runs on this thread. */
  job->rc = rixsdk_cgi_call(RIXTEST_NAME, job->data, job->length, 0, &job->relayResult,
                            &job->answer, &job->answerSize);
  return NULL;
}
#endif

#ifdef RIXTEST_FAULTS
/* True when the fault file's first word is `fault`. */
static int FaultIs(const char* fault) {
  const char* path = getenv("RIXTEST_FAULT_FILE");
  if (path == NULL) return 0;
  FILE* file = fopen(path, "re");
  if (file == NULL) return 0;
  char word[32] = {0};
  const int got = fscanf(file, "%31s", word);
  fclose(file);
  return got == 1 && strcmp(word, fault) == 0;
}

static void Fail(const char* where) {
  if (strcmp(where, "init") == 0 && FaultIs("init-abort")) abort();
  if (strcmp(where, "getdata") == 0 && FaultIs("getdata-exit3")) exit(3);
  if (strcmp(where, "setdata") != 0) return;
  if (FaultIs("setdata-segv")) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  }
  if (FaultIs("data-loop")) {
    /* Tells the test it is in: the file "<fault file>.entered". */
    char entered[4096];
    snprintf(entered, sizeof entered, "%s.entered", getenv("RIXTEST_FAULT_FILE"));
    FILE* mark = fopen(entered, "we");
    if (mark != NULL) fclose(mark);
    volatile unsigned long spin = 0;
    for (;;) ++spin;
  }
  if (FaultIs("balloon")) {
    for (;;) {
      char* block = (char*)malloc(1 << 20);
      if (block == NULL) abort();
      memset(block, 1, 1 << 20);
    }
  }
}
#else
#define Fail(where) ((void)0)
#endif

static void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

#ifdef RIXTEST_DEINIT_SLEEP_MS
static void SleepInDeinit(void) {
  const char* text = getenv("RIXTEST_DEINIT_SLEEP_MS");
  SleepMs(text != NULL ? atol(text) : RIXTEST_DEINIT_SLEEP_MS);
}
#endif

/* The counters' file in RIXTEST_COUNTS_DIR, or 0 when it is not set. */
static int CountsFile(char* path, size_t size) {
  const char* dir = getenv("RIXTEST_COUNTS_DIR");
  Dl_info self;
  if (dir == NULL || dladdr((void*)&CountsFile, &self) == 0 || self.dli_fname == NULL) return 0;
  const int used = snprintf(path, size, "%s/", dir);
  if (used < 0 || (size_t)used >= size) return 0;
  size_t at = (size_t)used;
  for (const char* c = self.dli_fname; *c != '\0' && at + 8 < size; ++c) {
    path[at++] = *c == '/' ? '_' : *c;
  }
  snprintf(path + at, size - at, ".counts");
  return 1;
}

/* Under g_lock: the first call takes up the numbers a former host left. */
static void MirrorCounts(void) {
  static int resumed;
  char path[4096];
  if (!CountsFile(path, sizeof path)) return;
  long* fields[] = {&g_counts.init,      &g_counts.deinit, &g_counts.setData,
                    &g_counts.getData,   &g_counts.allocated, &g_counts.freed,
                    &g_counts.deinitReturned};
  if (!resumed) {
    resumed = 1;
    FILE* in = fopen(path, "re");
    if (in != NULL) {
      long before[7] = {0};
      if (fscanf(in, "%ld %ld %ld %ld %ld %ld %ld", &before[0], &before[1], &before[2],
                 &before[3], &before[4], &before[5], &before[6]) == 7) {
        for (int i = 0; i < 7; ++i) *fields[i] += before[i];
      }
      fclose(in);
    }
  }
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.%ld", path, (long)getpid());
  FILE* out = fopen(temporary, "we");
  if (out == NULL) return;
  for (int i = 0; i < 7; ++i) fprintf(out, i == 0 ? "%ld" : " %ld", *fields[i]);
  fputc('\n', out);
  if (fclose(out) == 0) rename(temporary, path);
}

static void Count(long* counter) {
  pthread_mutex_lock(&g_lock);
  ++*counter;
  MirrorCounts();
  pthread_mutex_unlock(&g_lock);
}

RIXSDK_PLUGIN_EXPORT void RixTest_GetCounts(RixTestCounts* out) {
  pthread_mutex_lock(&g_lock);
  *out = g_counts;
  pthread_mutex_unlock(&g_lock);
}

RIXSDK_PLUGIN_EXPORT void RixTest_Release(void) {
  pthread_mutex_lock(&g_lock);
  g_release = 1;
  pthread_cond_broadcast(&g_released);
  pthread_mutex_unlock(&g_lock);
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Init(int32_t reserved) {
  (void)reserved;
  Fail("init");
  Count(&g_counts.init);
#ifdef RIXTEST_STRICT_DEINIT
  __atomic_store_n(&g_deinitBegun, 0, __ATOMIC_SEQ_CST);
#endif
#ifdef RIXTEST_COUNT_FILE
  pthread_mutex_lock(&g_lock);
  WriteCountFile();
  pthread_mutex_unlock(&g_lock);
#endif
#ifdef RIXTEST_SDK_IN_INIT
  const int sdkResult = rixsdk_query_status(0);
  const char* resultFile = getenv("RIXTEST_SDK_INIT_FILE");
  FILE* out = resultFile != NULL ? fopen(resultFile, "w") : NULL;
  if (out != NULL) {
    fprintf(out, "init-sdk=%d\n", sdkResult);
    fclose(out);
  }
  rixsdk_log(RIXSDK_LOG_WARNING, "init-sdk=%d", sdkResult);
#endif
  const char* slowStart = getenv("RIXTEST_INIT_SLEEP_MS");
  if (slowStart != NULL && atol(slowStart) > 0) SleepMs(atol(slowStart));
  return RIXTEST_INIT_RC;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Deinit(int32_t reserved) {
  (void)reserved;
  Count(&g_counts.deinit);
#ifdef RIXTEST_STRICT_DEINIT
  __atomic_store_n(&g_deinitBegun, 1, __ATOMIC_SEQ_CST);
#endif
#ifdef RIXTEST_DEINIT_SLEEP_MS
  SleepInDeinit();
#endif
#ifdef RIXTEST_DEINIT_HANG
  const char* limit = getenv("RIXTEST_HANG_MS");
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  if (limit != NULL) {
    const long ms = atol(limit);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&g_lock);
  while (!g_release) {
    if (limit == NULL) {
      pthread_cond_wait(&g_released, &g_lock);
    } else if (pthread_cond_timedwait(&g_released, &g_lock, &deadline) != 0) {
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
#endif
  Count(&g_counts.deinitReturned);
  return RIXTEST_DEINIT_RC;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Free(uint8_t* outData) {
  if (outData != NULL) Count(&g_counts.freed);
  free(outData);
  return 0;
}

static uint8_t* Block(const char* prefix, uint32_t inLength, const uint8_t* inData,
                      uint32_t* outLength) {
  const size_t prefixLength = strlen(prefix);
  uint8_t* out = (uint8_t*)malloc(prefixLength + inLength + 1);
  if (out == NULL) return NULL;
  memcpy(out, prefix, prefixLength);
  if (inLength > 0) memcpy(out + prefixLength, inData, inLength);
  *outLength = (uint32_t)(prefixLength + inLength);
  Count(&g_counts.allocated);
  return out;
}

static int32_t Answer(const char* prefix, uint32_t inLength, const uint8_t* inData,
                      uint32_t* outLength, uint8_t** outData) {
  *outData = Block(prefix, inLength, inData, outLength);
  return *outData != NULL ? 0 : 8;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_SetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  (void)mode;
  Fail("setdata");
  RefuseAfterDeinit("RixPlugin_SetData");
#ifdef RIXTEST_FAULTS
  if (inLength == 8 && memcmp(inData, "exports?", 8) == 0) {
    char text[32];
    snprintf(text, sizeof text, "kipc=%d utf=%d", dlsym(RTLD_DEFAULT, "KIPC_Nothing") != NULL,
             dlsym(RTLD_DEFAULT, "_ZN3rix12UTFConverter9encodeURLEPKc") != NULL);
    return Answer(text, 0, NULL, outLength, outData);
  }
#endif
#ifdef RIXTEST_SDK_IN_INIT
  rixsdk_log(RIXSDK_LOG_INFO, "set-data=%u", inLength);
#endif
#ifdef RIXTEST_COUNT_FILE
  pthread_mutex_lock(&g_lock);
  ++g_counts.setData;
  g_inputBytes += (long)inLength;
  WriteCountFile();
  pthread_mutex_unlock(&g_lock);
#else
  Count(&g_counts.setData);
#endif
#if defined(RIXTEST_BLOCKING_DATA)
  if (inLength > 1 && inLength < 4000 && inData[0] == '/') {
    char entered[4096];
    char release[4096];
    snprintf(entered, sizeof entered, "%.*s.entered", (int)inLength, (const char*)inData);
    snprintf(release, sizeof release, "%.*s.release", (int)inLength, (const char*)inData);
    FILE* mark = fopen(entered, "we");
    if (mark != NULL) fclose(mark);
    const struct timespec tick = {0, 1000000L};
    FILE* done;
    while ((done = fopen(release, "re")) == NULL) nanosleep(&tick, NULL);
    fclose(done);
    return Answer("blocking:", 0, NULL, outLength, outData);
  }
  RixTestLatch* latch = NULL;
  if (inLength != sizeof latch) return 87;
  memcpy(&latch, inData, sizeof latch);
  __atomic_store_n(&latch->entered, 1, __ATOMIC_SEQ_CST);
  const struct timespec tick = {0, 1000000L};
  while (!__atomic_load_n(&latch->release, __ATOMIC_SEQ_CST)) nanosleep(&tick, NULL);
  return Answer("blocking:", 0, NULL, outLength, outData);
#elif defined(RIXTEST_DATA_HANG)
  (void)inLength;
  (void)inData;
  (void)outLength;
  (void)outData;
  const struct timespec tick = {1, 0};
  for (;;) nanosleep(&tick, NULL);
#elif defined(RIXTEST_OUTPUT_ON_FAIL)
  uint32_t ignored = 0;
  *outData = Block("", 0, NULL, &ignored);
  *outLength = 0;
  return 0;
#elif defined(RIXTEST_WITH_DEP)
  const char* text = RixTestDep_Text();
  return Answer(text, 0, NULL, outLength, outData);
#elif defined(RIXTEST_SDK_RELAY)
  RelayJob job = {inLength, inData, 0, 0, NULL, 0};
  pthread_t thread;
  if (pthread_create(&thread, NULL, RunRelay, &job) != 0) return 8;
  pthread_join(thread, NULL);
  if (job.rc != RIXSDK_STATUS_OK) return 20;
  const int32_t rc = job.relayResult == 200 ? Answer("", (uint32_t)job.answerSize,
                                                     (const uint8_t*)job.answer, outLength, outData)
                                            : 21;
  rixsdk_free(job.answer);
  return rc;
#else
  return Answer(RIXTEST_NAME ":", inLength, inData, outLength, outData);
#endif
}

#ifndef RIXTEST_NO_GETDATA
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_GetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  (void)mode;
  Fail("getdata");
  RefuseAfterDeinit("RixPlugin_GetData");
#ifdef RIXTEST_COUNT_FILE
  pthread_mutex_lock(&g_lock);
  ++g_counts.getData;
  g_getInputBytes += (long)inLength;
  WriteCountFile();
  pthread_mutex_unlock(&g_lock);
#else
  Count(&g_counts.getData);
#endif
#ifdef RIXTEST_OUTPUT_ON_FAIL
  Answer("refused", 0, NULL, outLength, outData);
  return 5;
#else
  return Answer(RIXTEST_NAME ":", inLength, inData, outLength, outData);
#endif
}
#endif
