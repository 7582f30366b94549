/*
 * KIPC: the local request/query/result protocol between the suite's
 * processes. Public interface of libkipc.so (plain C, usable from C and C++).
 *
 * A message is one 64-byte KIPC_COMMAND record followed by exactly
 * IpcInfo.Request.Data.dwSize data bytes, sent as one connection to the
 * receiver's pipe. All record fields are little-endian.
 *
 * Ownership: data buffers are allocated by the library and released with
 * KIPC_FreeCommand, never with the caller's own allocator. A receive callback
 * never releases the record's data.
 *
 * No function throws; every failure is a status code (KIPC_RC_* below, or a
 * Windows-compatible system error code such as 183 "already exists").
 */
#ifndef RIX_KIPC_KIPC_H_
#define RIX_KIPC_KIPC_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KIPC_API __attribute__((visibility("default")))
#else
#define KIPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Command types (dwCmdType). */
#define KIPC_REQUEST 1u /* one-way */
#define KIPC_RESULT 2u  /* the answer to a query */
#define KIPC_QUERY 3u   /* a request that waits for one answer */

/* Status codes. */
#define KIPC_RC_SUCCESS 0u
#define KIPC_RC_MODULE_PATH 0x10000000u   /* own program path not available */
#define KIPC_RC_NO_HANDLE 0x10000001u     /* no endpoint handle given */
#define KIPC_RC_BAD_ID 0x10000002u        /* endpoint id 0 given */
#define KIPC_RC_NO_MEMORY 0x10000003u     /* transfer object not allocated */
#define KIPC_RC_BAD_TYPE 0x10000004u      /* command type not allowed here */
#define KIPC_RC_BAD_DATA 0x10000005u      /* no record, data buffer or source */
#define KIPC_RC_NO_QUERY 0x10000006u      /* query to an id with several receivers */
#define KIPC_RC_NO_CONNECTION 0x10000007u /* no receiver registered for the id */
#define KIPC_RC_QUERY_SEND 0x10000008u    /* query not delivered (dwStatus) */
#define KIPC_RC_QUERY_REPLY 0x10000009u   /* no answer received (dwStatus) */
#define KIPC_RC_NOT_STARTED 0x1000000au   /* stop on an endpoint not receiving */
#define KIPC_RC_STARTED 0x1000000bu       /* start on an endpoint already receiving */
#define KIPC_RC_TIMEOUT 0x1000000cu       /* the answer did not arrive in time */
#define KIPC_RC_ALREADY_EXISTS 183u       /* another endpoint listens on the pipe name */

/* Endpoint ids with a row in the pipe-name table (0 is refused by the API). */
#define KIPC_ID_KVLISTEN 1u
#define KIPC_ID_WARDEN 2u
#define KIPC_ID_DAREZ 3u
#define KIPC_ID_RAZODAVA 4u
#define KIPC_ID_VAVEVU97 5u
#define KIPC_ID_GATE 6u
#define KIPC_ID_SNT_DOG_NT 7u
#define KIPC_ID_SNT_AS 8u
#define KIPC_ID_RIXAGENT 9u
#define KIPC_ID_RIXSDK 10u

/* Windows system time: UTC, eight 16-bit fields. */
typedef struct KIPC_SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
} KIPC_SYSTEMTIME;

/*
 * The 64-byte command record. The data pointer lives in the 8 bytes at
 * offset 48 (on the wire those bytes carry no meaning for the receiver; this
 * library sends them as zero), so the record is 64 bytes in memory on 32-bit
 * and 64-bit hosts alike.
 */
typedef struct KIPC_COMMAND {
  uint32_t dwCmdType;     /* 0: KIPC_REQUEST, KIPC_RESULT or KIPC_QUERY */
  uint32_t dwSendTick;    /* 4: sender's tick count at the first send */
  uint32_t dwStatus;      /* 8: status written by the library */
  uint32_t dwReplyPipeID; /* 12: reply pipe of a query; 0 for a request */
  KIPC_SYSTEMTIME stTime; /* 16: time of the last library step (UTC) */
  union {
    struct {
      uint32_t dwID;        /* 32: command id, carried into the answer */
      uint32_t dwReserved1; /* 36 */
      struct {
        uint32_t dwSize;      /* 40: number of data bytes */
        uint32_t dwReserved2; /* 44 */
        union {
          void* lpData;         /* 48: data buffer of the holding process */
          uint8_t abPointer[8]; /* keeps the pointer slot 8 bytes wide */
        };
        uint8_t abReserved3[8]; /* 56 */
      } Data;
    } Request;
  } IpcInfo;
} KIPC_COMMAND;

typedef KIPC_COMMAND* LPKIPC_COMMAND;

/* An endpoint handle: opaque. */
typedef void* KIPC_HANDLE;

/* Receive callback: runs on the endpoint's accept thread, one call at a time
 * per endpoint. The result is not used. */
typedef int (*KIPC_CALLBACK)(KIPC_COMMAND* command, uint32_t userValue);

/* Creates an endpoint; NULL when its initialisation failed. */
KIPC_API KIPC_HANDLE KIPC_Init(KIPC_CALLBACK callback, uint32_t userValue, const char* moduleName);
/* Destroys the endpoint *handle names (if any) and sets *handle to NULL. */
KIPC_API uint32_t KIPC_DeInit(KIPC_HANDLE* handle);
KIPC_API uint32_t KIPC_ReceiveStart(uint32_t id, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_ReceiveStop(KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_SendData(KIPC_COMMAND* command, uint32_t id, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_CreateCommand(KIPC_COMMAND* command, uint32_t type, uint32_t commandId,
                                     uint32_t dataSize, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_ReplyCommand(KIPC_COMMAND* command, uint32_t dataSize, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_CmdDataCopy(KIPC_COMMAND* command, const void* source, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_FreeCommand(KIPC_COMMAND* command, KIPC_HANDLE handle);
KIPC_API uint32_t KIPC_Nothing(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KIPC_SYSTEMTIME) == 16, "KIPC_SYSTEMTIME is 16 bytes");
static_assert(sizeof(KIPC_COMMAND) == 64, "KIPC_COMMAND is 64 bytes");
static_assert(offsetof(KIPC_COMMAND, dwCmdType) == 0);
static_assert(offsetof(KIPC_COMMAND, dwSendTick) == 4);
static_assert(offsetof(KIPC_COMMAND, dwStatus) == 8);
static_assert(offsetof(KIPC_COMMAND, dwReplyPipeID) == 12);
static_assert(offsetof(KIPC_COMMAND, stTime) == 16);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.dwID) == 32);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.dwReserved1) == 36);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.Data.dwSize) == 40);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.Data.dwReserved2) == 44);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.Data.lpData) == 48);
static_assert(offsetof(KIPC_COMMAND, IpcInfo.Request.Data.abReserved3) == 56);
static_assert(offsetof(KIPC_SYSTEMTIME, wMilliseconds) == 14);
#endif

#endif /* RIX_KIPC_KIPC_H_ */
