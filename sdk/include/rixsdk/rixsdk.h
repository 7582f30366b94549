/*
 * rixsdk: the client library through which a plug-in service talks to the
 * add-on service manager (rixagent) on this machine. Plain C; link with
 * -lrixsdk.
 *
 * Every call is one KIPC message to the manager's SDK endpoint (id 10) and
 * is bounded by its own time-out. Texts are UTF-8 here and travel as UTF-16LE.
 *
 * Results: the manager's answer (RIXSDK_STATUS_*) or one of the library's own
 * failures (RIXSDK_E_*, all below -50100), never both. No function throws, and
 * every function may be called from any thread at any time.
 *
 * Time-outs: `timeout_ms` bounds the whole call; 0 means "no limit of the
 * caller's" (the manager's own IPC time-out, TimeOutOfIPC, still ends a query
 * that is never answered) and the call runs on the caller's thread. With a
 * time-out the exchange runs on one of the library's worker threads; a call
 * that times out is given up at once, while its message may still reach the
 * manager and be acted on, and the worker finishes it in the background
 * (until the answer or the IPC time-out). Idle workers end after a minute.
 *
 * Inside the manager: a call on the thread that serves the SDK endpoint (a
 * plug-in's RixPlugin_Init or RixPlugin_Deinit run by a registration, a load,
 * an unload or an unregistration) fails at once with RIXSDK_E_SERVING_THREAD
 * and a trace line, instead of waiting for itself until its time-out.
 *
 * Threads and unloading: the library's threads (those workers, the send
 * worker of each endpoint it keeps open between calls, the time-out watch of
 * queries) live on after the calls that started them. A library that is
 * loaded by dlopen, or brought in by a plug-in the manager loads and unloads,
 * therefore stays mapped once loaded, for the life of the process (it is
 * linked with -z nodelete): closing it never unmaps code its threads still
 * run. The caller has nothing to stop or join for it.
 */
#ifndef RIXSDK_RIXSDK_H_
#define RIXSDK_RIXSDK_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define RIXSDK_API __attribute__((visibility("default")))
#else
#define RIXSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of the manager. */
#define RIXSDK_STATUS_OK 0
#define RIXSDK_STATUS_FAILED (-50001) /* the manager refused or failed the request */
#define RIXSDK_STATUS_AVAILABLE 100   /* rixsdk_query_status: the manager serves */

/* Failures of the library (the manager's answer is unknown). */
#define RIXSDK_E_NO_MANAGER (-50101)  /* no manager receives on the SDK endpoint */
#define RIXSDK_E_TIMEOUT (-50102)     /* no answer (or no delivery) within the time-out */
#define RIXSDK_E_INVALID_ARG (-50103) /* a required argument is missing or not UTF-8 */
#define RIXSDK_E_IPC                                                              \
  (-50104)                          /* the message could not be sent or answered; \
                                       rixsdk_last_ipc_error() tells the KIPC code */
#define RIXSDK_E_BAD_REPLY (-50105) /* the answer is not what the command answers */
#define RIXSDK_E_NO_MEMORY (-50106)
#define RIXSDK_E_SERVING_THREAD                                                 \
  (-50107) /* called on the thread that serves the manager's SDK endpoint (from \
              RixPlugin_Init or RixPlugin_Deinit during an SDK request): the    \
              call would wait for itself; nothing is sent */

/* Command ids of the SDK endpoint. */
#define RIXSDK_CMD_REGISTER 0x1B01u
#define RIXSDK_CMD_UNREGISTER 0x1B02u
#define RIXSDK_CMD_CGI_CALL 0x1B03u
#define RIXSDK_CMD_QUERY_STATUS 0x1B04u
#define RIXSDK_CMD_UNLOAD_PLUGIN 0x1B05u
#define RIXSDK_CMD_LOAD_PLUGIN 0x1B06u

/* One registration. Every field is a UTF-8 text; NULL is sent as empty. */
typedef struct rixsdk_registration {
  const char* id;                /* service identifier (required, not empty) */
  const char* service_version;   /* PLSVersion */
  const char* addon_version;     /* AddOnVersion */
  const char* plugin_path;       /* the plug-in library the manager loads; may be empty */
  const char* ui_path;           /* the service's user-interface program */
  const char* ui_command;        /* command-line text given to that program */
  const char* uninstall_command; /* the complete command line of its uninstaller */
  const char* resource_path;     /* the resource library (name, description, logo) */
} rixsdk_registration;

/* Registers (adds or updates) a service. The manager sends no answer: 0 means
 * the registration was delivered, not that it succeeded (see rixsdk list). */
RIXSDK_API int rixsdk_register(const rixsdk_registration* registration, uint32_t timeout_ms);

/* Removes a service's registration: RIXSDK_STATUS_OK or RIXSDK_STATUS_FAILED. */
RIXSDK_API int rixsdk_unregister(const char* id, uint32_t timeout_ms);

/* Loads the service's plug-in library; `plugin_path` may be NULL or empty (the
 * registered path is used). RIXSDK_STATUS_OK or RIXSDK_STATUS_FAILED. */
RIXSDK_API int rixsdk_load(const char* id, const char* plugin_path, uint32_t timeout_ms);

/* Unloads the service's plug-in library: RIXSDK_STATUS_OK or RIXSDK_STATUS_FAILED. */
RIXSDK_API int rixsdk_unload(const char* id, uint32_t timeout_ms);

/* RIXSDK_STATUS_AVAILABLE when the manager serves. */
RIXSDK_API int rixsdk_query_status(uint32_t timeout_ms);

/* Relays `body` to the management server for the service `id` and waits for
 * the server's answer. On RIXSDK_STATUS_OK, *relay_result holds the relay's
 * result (the HTTP status of the server's answer, 0 when the post failed
 * before any status, -1 after the manager's time-out or stop) and *answer /
 * *answer_size the server's answer (NULL / 0 when there is none; release it
 * with rixsdk_free). RIXSDK_E_BAD_REPLY when the manager could not read the
 * request. `body` may be NULL when `body_size` is 0. */
RIXSDK_API int rixsdk_cgi_call(const char* id, const void* body, size_t body_size,
                               uint32_t timeout_ms, int32_t* relay_result, void** answer,
                               size_t* answer_size);

/* Releases a buffer returned by the library. */
RIXSDK_API void rixsdk_free(void* buffer);

/* The KIPC status code of this thread's last RIXSDK_E_IPC or RIXSDK_E_NO_MANAGER
 * (0 when the last call did not fail in KIPC). */
RIXSDK_API uint32_t rixsdk_last_ipc_error(void);

/* A short English text for a result of this library ("no manager", ...). */
RIXSDK_API const char* rixsdk_result_text(int result);

/* Levels of rixsdk_log, as the journal files them: err, warning, info, debug.
 * They are the trace facility's own levels; any other trace level may be
 * passed as well. */
#define RIXSDK_LOG_ERROR 'E'
#define RIXSDK_LOG_WARNING 'W'
#define RIXSDK_LOG_INFO 'I'
#define RIXSDK_LOG_DEBUG 'D'

/* Writes one line, printf-style (at most 4095 characters with its prefix),
 * through the trace facility: to the log server (rixlogd) and from there to
 * its file and the journal, with the priority of `level`. The text is
 * "[ID] " + the formatted line, where ID is the one rixsdk_set_log_id chose,
 * else the service whose plug-in library or program (in the catalogue) is
 * the caller's module, else that module's file name. Costs a counter update
 * while no log server runs. Any thread; never blocks on the manager. */
RIXSDK_API void rixsdk_log(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Sets the ID rixsdk_log writes for every caller of this process (NULL or ""
 * goes back to finding it by module). */
RIXSDK_API void rixsdk_set_log_id(const char* id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RIXSDK_RIXSDK_H_ */
