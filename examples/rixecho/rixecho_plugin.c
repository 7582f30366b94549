/*
 * rixecho: the sample plug-in of the demo. It keeps state between calls and
 * echoes or transforms what it is given.
 *
 *   RixPlugin_SetData(input)  keeps a copy of the input as the "last data" and
 *                             hands the same bytes back (echo); an empty input
 *                             gives no output.
 *   RixPlugin_GetData(input)  empty input: the last data kept by SetData;
 *                             "status": a text "initialised=1 set=N get=M last=K";
 *                             anything else: the input with ASCII letters in
 *                             upper case.
 *
 * It logs through the SDK (rixsdk_log) its start, its stop and each data
 * call at info level, under its service's ID; nothing of it waits for the
 * manager, so it may be called from RixPlugin_Init.
 *
 * Every function may be called on any thread, and a data call may overlap
 * RixPlugin_Init or RixPlugin_Deinit: the state is guarded by one mutex, and no
 * output block depends on the state after it was handed out.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rixsdk/rix_plugin.h"
#include "rixsdk/rixsdk.h"

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_initialised;
static unsigned long g_setCalls;
static unsigned long g_getCalls;
static uint8_t* g_last;
static uint32_t g_lastLength;

static uint8_t* CopyBytes(const uint8_t* bytes, uint32_t length) {
  uint8_t* copy = (uint8_t*)malloc(length > 0 ? length : 1);
  if (copy != NULL && length > 0) memcpy(copy, bytes, length);
  return copy;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Init(int32_t reserved) {
  (void)reserved;
  pthread_mutex_lock(&g_lock);
  g_initialised = 1;
  g_setCalls = 0;
  g_getCalls = 0;
  pthread_mutex_unlock(&g_lock);
  rixsdk_log(RIXSDK_LOG_INFO, "rixecho started");
  return 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Deinit(int32_t reserved) {
  (void)reserved;
  pthread_mutex_lock(&g_lock);
  g_initialised = 0;
  free(g_last);
  g_last = NULL;
  g_lastLength = 0;
  pthread_mutex_unlock(&g_lock);
  rixsdk_log(RIXSDK_LOG_INFO, "rixecho stopped");
  return 0;
}

/* The manager may release the library without RixPlugin_Deinit (at its very end,
 * or after a failed deinit), and a data call may keep data after a deinit: what
 * is left goes with the library. */
__attribute__((destructor)) static void ReleaseState(void) {
  pthread_mutex_lock(&g_lock);
  free(g_last);
  g_last = NULL;
  pthread_mutex_unlock(&g_lock);
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Free(uint8_t* outData) {
  free(outData);
  return 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_SetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  rixsdk_log(RIXSDK_LOG_INFO, "rixecho: data set (mode %d, %u bytes)", (int)mode, (unsigned)inLength);
  if (inLength > 0 && inData == NULL) return 87;
  uint8_t* kept = CopyBytes(inData, inLength);
  if (kept == NULL) return 8;
  pthread_mutex_lock(&g_lock);
  ++g_setCalls;
  free(g_last);
  g_last = kept;
  g_lastLength = inLength;
  pthread_mutex_unlock(&g_lock);
  if (inLength == 0) return 0;
  uint8_t* echo = CopyBytes(inData, inLength);
  if (echo == NULL) return 8;
  *outData = echo;
  *outLength = inLength;
  return 0;
}

static int IsStatusRequest(uint32_t length, const uint8_t* data) {
  return length == 6 && memcmp(data, "status", 6) == 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_GetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  rixsdk_log(RIXSDK_LOG_INFO, "rixecho: data asked (mode %d, %u bytes)", (int)mode, (unsigned)inLength);
  if (inLength > 0 && inData == NULL) return 87;
  uint8_t* out = NULL;
  uint32_t length = 0;
  pthread_mutex_lock(&g_lock);
  ++g_getCalls;
  if (inLength == 0) {
    if (g_last != NULL) {
      out = CopyBytes(g_last, g_lastLength);
      length = g_lastLength;
    }
  } else if (IsStatusRequest(inLength, inData)) {
    char text[128];
    const int n = snprintf(text, sizeof text, "initialised=%d set=%lu get=%lu last=%u",
                           g_initialised, g_setCalls, g_getCalls, (unsigned)g_lastLength);
    length = n > 0 ? (uint32_t)n : 0;
    out = CopyBytes((const uint8_t*)text, length);
  } else {
    out = CopyBytes(inData, inLength);
    length = inLength;
    for (uint32_t i = 0; out != NULL && i < length; ++i) {
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = (uint8_t)(out[i] - 'a' + 'A');
    }
  }
  pthread_mutex_unlock(&g_lock);
  if (out == NULL && length > 0) return 8;
  *outData = out;
  *outLength = out != NULL ? length : 0;
  return 0;
}
