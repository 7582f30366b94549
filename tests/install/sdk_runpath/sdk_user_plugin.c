/* A plug-in that calls librixsdk from its data call: RixPlugin_GetData asks
 * the manager for its status and hands back the result's text. */
#include <rixsdk/rix_plugin.h>
#include <rixsdk/rixsdk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Nothing needs setting up, but the loader gives up on a plug-in whose init returns anything but
   0. */
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Init(int32_t reserved) {
  (void)reserved;
  return 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Deinit(int32_t reserved) {
  (void)reserved;
  return 0;
}

/* Pairs with the malloc in RixPlugin_GetData, so the buffer is freed by the same library that
   allocated it; null is harmless. */
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Free(uint8_t* outData) {
  free(outData);
  return 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_SetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  (void)mode, (void)inLength, (void)inData, (void)outLength, (void)outData;
  return 0;
}

RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_GetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData) {
  (void)mode, (void)inLength, (void)inData;
  char text[128];
  const int result = rixsdk_query_status(200);
  /* n leaves out the terminating zero: result 5 with text "busy" gives "sdk: 5 busy" and n = 11.
     The buffer handed back is therefore unterminated, and callers must go by outLength. */
  const int n = snprintf(text, sizeof text, "sdk: %d %s", result, rixsdk_result_text(result));
  *outData = (uint8_t*)malloc((size_t)n);
  /* On this failure outLength stays unwritten. */
  if (*outData == NULL) return 1;
  memcpy(*outData, text, (size_t)n);
  *outLength = (uint32_t)n;
  return 0;
}
