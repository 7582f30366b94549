/*
 * The plug-in library contract.
 *
 * A plug-in service may ship a plug-in library: a shared object that the
 * manager (rixagent) loads into its own process. Through it the service
 * receives data that the management server sends to the machine, and hands data
 * back. The library exports five plain C functions by these exact names; a
 * library that lacks any of them is not loaded at all.
 *
 *   RixPlugin_Init      start the plug-in after its library was loaded
 *   RixPlugin_Deinit    stop the plug-in before its library is released
 *   RixPlugin_Free      release an output block the plug-in handed out
 *   RixPlugin_SetData   take data from the server, optionally give data back
 *   RixPlugin_GetData   give data to be retrieved, optionally based on input
 *
 * Results: 0 is success, anything else failure (RixPlugin_Free's result is
 * only traced). Integers are 32-bit.
 *
 * Ownership
 *  - Input data belongs to the manager and is valid only during the call; copy
 *    what you keep. The input may be of length 0, with a valid or a null pointer.
 *  - Output data is allocated by the plug-in with its own allocator and stored
 *    in *outData with its length in *outLength (both preset to 0/NULL). When the
 *    call returned 0 the manager copies *outLength bytes. Whenever *outData is
 *    not NULL afterwards, whatever the result, the manager passes it to the same
 *    library's RixPlugin_Free exactly once. The manager never frees plug-in
 *    memory itself.
 *
 * Order and threads
 *  - RixPlugin_Init(0) is called once after the library was actually loaded. A
 *    load request for a path that is loaded already calls nothing. After a
 *    non-zero result the library stays loaded and receives data calls.
 *  - Any number of data calls follow, each followed by RixPlugin_Free when an
 *    output pointer was returned.
 *  - RixPlugin_Deinit(0) is called before the library is released; it is
 *    released only when RixPlugin_Deinit returned 0. When the manager stops,
 *    plug-ins are de-initialised on two threads in parallel and each thread is
 *    given a bounded time (10 seconds): a plug-in whose RixPlugin_Deinit does not
 *    return by then is left running, its library is never unloaded, and the
 *    process ends without it.
 *  - Calls arrive on several threads of the manager, and no lock is held around
 *    them: a data call may run while RixPlugin_Init or RixPlugin_Deinit runs on
 *    another thread. The library stays loaded while any call into it runs.
 *  - Never let a C++ exception or a longjmp leave one of these functions.
 *
 * Threads and unloading
 *  - Once RixPlugin_Deinit returned 0 the library may be unmapped at once: a
 *    thread the plug-in started must have ended (joined) before then. A thread
 *    still running in an unmapped library kills the manager.
 *  - librixsdk (rixsdk.h) may be linked and called from inside the manager:
 *    from the data calls, or from a thread of the plug-in's own. Not from
 *    RixPlugin_Init or RixPlugin_Deinit: they run while the manager serves an
 *    SDK request (register, load, unload, unregister) on the thread that
 *    serves every SDK client, or while the manager's SDK endpoint is not open
 *    (start, stop). A call there fails at once: on the serving thread with
 *    RIXSDK_E_SERVING_THREAD and a trace line "[RIX SDK] SDK command 0x....
 *    refused: ...", nothing sent; while the endpoint is closed with
 *    RIXSDK_E_NO_MANAGER. Work that needs the manager at start goes to a
 *    thread of the plug-in's own (joined before RixPlugin_Deinit returns). The threads the SDK library starts
 *    outlive the calls (its workers, the time-out watch of its queries); the
 *    library therefore stays mapped for the life of the process once it was
 *    loaded, also after the plug-in that brought it in is unloaded, and its
 *    threads never run in code that is gone. The plug-in has nothing to stop
 *    for it.
 *
 * Loading
 *  The library is loaded by the full path registered for the service. Build it
 *  with the SDK's CMake helper rix_add_plugin() (cmake/RixPlugin.cmake): it gets
 *  a run path of $ORIGIN, so the libraries it depends on are found first in its
 *  own folder, and, when it links the installed librixsdk, the SDK's library
 *  folder (the manager's own run path does not serve a plug-in's dependencies).
 */
#ifndef RIXSDK_RIX_PLUGIN_H
#define RIXSDK_RIX_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RIXSDK_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define RIXSDK_PLUGIN_EXPORT
#endif

/* The export names, in the order of PluginEntryPoints. */
#define RIXSDK_PLUGIN_INIT_NAME "RixPlugin_Init"
#define RIXSDK_PLUGIN_DEINIT_NAME "RixPlugin_Deinit"
#define RIXSDK_PLUGIN_FREE_NAME "RixPlugin_Free"
#define RIXSDK_PLUGIN_SETDATA_NAME "RixPlugin_SetData"
#define RIXSDK_PLUGIN_GETDATA_NAME "RixPlugin_GetData"

/* The only mode the manager passes to the data calls, and the only argument of
 * RixPlugin_Init and RixPlugin_Deinit. */
#define RIXSDK_PLUGIN_DATA_MODE 1
#define RIXSDK_PLUGIN_RESERVED 0

typedef int32_t (*RixPlugin_InitFn)(int32_t reserved);
typedef int32_t (*RixPlugin_DeinitFn)(int32_t reserved);
typedef int32_t (*RixPlugin_FreeFn)(uint8_t* outData);
typedef int32_t (*RixPlugin_DataFn)(int32_t mode, uint32_t inLength, const uint8_t* inData,
                                    uint32_t* outLength, uint8_t** outData);

/* The manager's record of the resolved exports of one library, in the order
 * init, deinit, free, set-data, get-data. Callers of the host's load and unload
 * operations pass one zero-filled and receive the addresses in it. */
typedef struct PluginEntryPoints {
  RixPlugin_InitFn init;
  RixPlugin_DeinitFn deinit;
  RixPlugin_FreeFn free;
  RixPlugin_DataFn setData;
  RixPlugin_DataFn getData;
} PluginEntryPoints;

/* What a plug-in library exports. */
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Init(int32_t reserved);
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Deinit(int32_t reserved);
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_Free(uint8_t* outData);
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_SetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData);
RIXSDK_PLUGIN_EXPORT int32_t RixPlugin_GetData(int32_t mode, uint32_t inLength,
                                               const uint8_t* inData, uint32_t* outLength,
                                               uint8_t** outData);

#ifdef __cplusplus
}
#endif

#endif /* RIXSDK_RIX_PLUGIN_H */
