// The SDK endpoint's requests and the CGI relay of the dispatcher. See
// rixagent_CmdDispatcher.h.
#include <cstring>
#include <memory>
#include <string>

#include "rix/server/cntrixutil_HTTPRequest.h"
#include "rix/agent/rixagent_CmdDispatcher.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/common/service_state.h"
#include "rix/catalog/rixagent_SvcInfo.h"
#include "rix/common/sdk_request_result.h"
#include "rix/agent/sdk_serving_thread.h"
#include "rix/common/trace_capture.h"
#include "rix/common/trace.h"
#include "rix/common/util_win32_dll_imp.h"

namespace rix {
namespace {

// Every backslash doubled, in one left-to-right pass.
std::wstring DoubleBackslashes(const std::wstring& path) {
  std::wstring out;
  // Room for the path without any backslash; the string grows if there are some. The four
  // characters C:\a become the five C:\\a, and a pair that is already doubled becomes four.
  out.reserve(path.size());
  for (wchar_t ch : path) {
    out.push_back(ch);
    if (ch == L'\\') out.push_back(L'\\');
  }
  return out;
}

void TraceException(const OS::CException& e) {
  RIX_TRACE(kTraceError, L"[RIX Client][RixSDKIPCRcvCallback] OS::CException occured(%d, %ls)",
            e.GetCode(), e.GetDescription().c_str());
}

// Turns the record into a result carrying `bytes` (sent when the callback
// returns).
void Reply(KIPC_COMMAND* record, const void* bytes, uint32_t size) {
  KIPC_HANDLE endpoint = CRixMgrCmdDispatcher::GetInstance()->SdkEndpoint();
  // The size is announced first and the bytes are copied after it. If the record cannot be turned
  // into a reply, nothing is copied and the handler is not told. A size of 0 sends a reply without
  // data.
  if (KIPC_ReplyCommand(record, size, endpoint) != KIPC_RC_SUCCESS) return;
  if (size > 0) KIPC_CmdDataCopy(record, bytes, endpoint);
}

void ReplyStatus(KIPC_COMMAND* record, int32_t status) {
  CIPCMsgBuffer reply(1024);
  reply.AppendInt(status);
  Reply(record, reply.GetData(), reply.GetLength());
}

// Appends the received data to a fresh buffer, as every handler first does.
void LoadReceived(const KIPC_COMMAND* record, CIPCMsgBuffer& buffer) {
  const uint32_t size = record->IpcInfo.Request.Data.dwSize;
  // An empty request leaves the buffer empty, so Append is not called with a null pointer or a
  // zero length.
  if (size > 0 && record->IpcInfo.Request.Data.lpData) {
    buffer.Append(record->IpcInfo.Request.Data.lpData, size);
  }
}

// What the failure lines of a request say, or `otherwise` when it traced none.
std::wstring Reason(const TraceFailureCapture& capture, const wchar_t* otherwise) {
  std::wstring text = capture.Text();
  return text.empty() ? otherwise : text;
}

// A registration has no answer: whether the catalogue now holds it as sent,
// and its library (if any) is loaded, is recorded for rixsdk to read back.
void RecordRegistration(CRixCNTPluginManager& host, const SvcRegInfo& reg,
                        const TraceFailureCapture& capture) {
  SvcRegistration stored;
  const bool catalogued =
      host.ReadRegistration(reg.ID, stored) && stored.registered &&
      stored.reg.PLSVersion == reg.PLSVersion && stored.reg.AddOnVersion == reg.AddOnVersion &&
      stored.reg.SvcPlugInDLLPath == reg.SvcPlugInDLLPath &&
      stored.reg.SvcUIBinaryPath == reg.SvcUIBinaryPath &&
      stored.reg.SvcUIBinaryCmd == reg.SvcUIBinaryCmd &&
      stored.reg.SvcUninstallCmd == reg.SvcUninstallCmd;
  if (!catalogued) {
    RecordSdkRequestResult(reg.ID, "register", false,
                           Reason(capture, L"the catalogue does not hold the registration"));
  } else if (!reg.SvcPlugInDLLPath.empty() && !host.IsPluginLoaded(reg.SvcPlugInDLLPath)) {
    RecordSdkRequestResult(
        reg.ID, "register", false,
        L"registered, but the plug-in library is not loaded: " +
            Reason(capture, L"it did not load"));
  } else {
    RecordSdkRequestResult(reg.ID, "register", true, L"");
  }
}

void HandleRegister(const KIPC_COMMAND* record) {
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][RixSDKIPCRcvCallback] Registration data received from RIX Client SDK");
  auto reg = std::make_unique<SvcRegInfo>();
  try {
    CIPCMsgBuffer data(1024);
    LoadReceived(record, data);
    reg->ID = data.ReadText();
    reg->PLSVersion = data.ReadText();
    reg->AddOnVersion = data.ReadText();
    reg->SvcPlugInDLLPath = data.ReadText();
    reg->SvcUIBinaryPath = data.ReadText();
    reg->SvcUIBinaryCmd = data.ReadText();
    reg->SvcUninstallCmd = data.ReadText();
    reg->resourceDLLPath = data.ReadText();
  } catch (const OS::CException& e) {
    TraceException(e);
    return;
  }
  reg->SvcUIFullRunPath = DoubleBackslashes(reg->SvcUIBinaryPath);
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] ID = \"%ls\"", reg->ID.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] SvcVersion = \"%ls\"",
            reg->PLSVersion.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] SvcAddOnVersion = \"%ls\"",
            reg->AddOnVersion.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] SvcPlugInDLLPath = \"%ls\"",
            reg->SvcPlugInDLLPath.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] UIBinaryPath = \"%ls\"",
            reg->SvcUIBinaryPath.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] UIExeCmd = \"%ls\"",
            reg->SvcUIBinaryCmd.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] SvcUninstallCmd  = \"%ls\"",
            reg->SvcUninstallCmd.c_str());
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] UIFullRunPath = \"%ls\"",
            reg->SvcUIFullRunPath.c_str());
  if (CRixCNTPluginManager* host = CRixMgrCmdDispatcher::GetInstance()->GetPluginManager()) {
    const TraceFailureCapture capture;
    host->RegisterPlugin(*reg);
    RecordRegistration(*host, *reg, capture);
  }
}

// SDK_UNREGISTER, SDK_UNLOAD_PLUGIN and SDK_LOAD_PLUGIN.
void HandleHostQuery(KIPC_COMMAND* record, uint32_t id) {
  int32_t status = SDK_STATUS_SUCCESS;
  SvcRegInfo reg;
  try {
    CIPCMsgBuffer data(1024);
    LoadReceived(record, data);
    reg.ID = data.ReadText();
    if (id == SDK_LOAD_PLUGIN) reg.SvcPlugInDLLPath = data.ReadText();
  } catch (const OS::CException& e) {
    TraceException(e);
    status = SDK_STATUS_FAILED;
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] IDName = \"%ls\"", reg.ID.c_str());
  CRixCNTPluginManager* host = CRixMgrCmdDispatcher::GetInstance()->GetPluginManager();
  if (status == SDK_STATUS_SUCCESS && host) {
    const TraceFailureCapture capture;
    SvcRegistration known;
    // A load may name a library for a service the catalogue does not hold.
    const bool knownService = (host->ReadRegistration(reg.ID, known) && known.registered) ||
                        (id == SDK_LOAD_PLUGIN && !reg.SvcPlugInDLLPath.empty());
    bool ok = true;
    if (id == SDK_UNREGISTER) {
      ok = host->UnregisterPlugin(reg);
    } else if (id == SDK_UNLOAD_PLUGIN) {
      ok = host->UnloadRegisteredPlugin(reg);
    } else {
      ok = host->LoadRegisteredPlugin(reg);
      if (!ok) {
        RIX_TRACE(kTraceError,
                  L"[RIX Client][RixSDKIPCRcvCallback] Could not load the plug-in DLL.");
      }
    }
    if (!ok) status = SDK_STATUS_FAILED;
    const char* operation = id == SDK_UNREGISTER      ? "unregister"
                            : id == SDK_UNLOAD_PLUGIN ? "unload"
                                                      : "load";
    RecordSdkRequestResult(reg.ID, operation, ok,
                           ok            ? std::wstring()
                           : knownService ? Reason(capture, L"the manager reported a failure")
                                        : L"no service with this ID is registered");
  } else if (!host) {
    status = SDK_STATUS_FAILED;
  }
  ReplyStatus(record, status);
}

void HandleCgiCall(KIPC_COMMAND* record) {
  int rc = 0;
  // Both buffers are declared outside the try block because they are used after it. If reading the
  // request throws, reply is still empty and goes out with size 0, so the caller gets an answer
  // without data.
  CIPCMsgBuffer answer(1024);
  CIPCMsgBuffer reply(1024);
  try {
    CIPCMsgBuffer data(1024);
    CIPCMsgBuffer body(1024);
    LoadReceived(record, data);
    std::wstring id = data.ReadText();
    data.ReadBlock(body);
    rc = CRixMgrCmdDispatcher::GetInstance()->RixDispatchCGICall(id, body, answer);
    if (rc < 0) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][RixSDKIPCRcvCallback] RIX client CGI call failed. Error code: %d",
                rc);
    }
    // The answer starts with the result code, followed by the returned data as a block. A negative
    // code is sent in the same way, with whatever data arrived.
    reply.AppendInt(rc);
    reply.AppendBlock(answer);
  } catch (const OS::CException& e) {
    TraceException(e);
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client][RixSDKIPCRcvCallback] Return code:%d  Return Blob size:%d",
            rc, static_cast<int>(answer.GetLength()));
  Reply(record, reply.GetData(), reply.GetLength());
}

}  // namespace

int CRixMgrCmdDispatcher::RixDispatchCGICall(const std::wstring& id, const CIPCMsgBuffer& request,
                                             CIPCMsgBuffer& reply) {
  RIX_TRACE(kTraceInfo, L"[RIX Client][RixDispatchCGICall] RixDispatchCGICall() ==>");
  std::wstring suffix = L"?ID=" + id;
  if (suffix.size() >= kCgiSuffixCapacity) {
    // The suffix buffer holds 2046 characters; a longer id is refused, never cut.
    RIX_TRACE(kTraceError,
              L"[RIX Client][RixDispatchCGICall] Service id of %u characters is too long for the "
              L"request. Request refused.",
              static_cast<unsigned>(id.size()));
    RIX_TRACE(kTraceInfo, L"[RIX Client][RixDispatchCGICall] <== RixDispatchCGICall(%d)", -1);
    return -1;
  }
  CGIRequest cgi;
  cgi.terminateEvent = relayTerminateEvent_;
  cgi.urlSuffix = suffix;
  cgi.body = reinterpret_cast<const char*>(request.GetData());
  cgi.bodyLength = static_cast<int32_t>(request.GetLength());

  int rc = RunRixHTTPRequstThread(&cgi);
  RecordServerExchange(ServerExchangeKind::kRelay, id, rc);
  if (rc < 0) {
    RIX_TRACE(kTraceError,
              L"[RIX Client][RixDispatchCGICall] RIX client HTTP request failed. Error code: %d",
              rc);
  }
  if (cgi.blobSize > 0 && !cgi.blob.empty()) {
    RIX_TRACE(kTraceInfo, L"[RIX Client][RixDispatchCGICall] Serialise the return blob...size %d",
              cgi.blobSize);
    reply.Append(cgi.blob.data(), static_cast<uint32_t>(cgi.blob.size()));
  } else {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RixDispatchCGICall] Server did not return any blob back to client. "
              L"Returned blob size: %d",
              cgi.blobSize);
  }
  RIX_TRACE(kTraceInfo, L"[RIX Client][RixDispatchCGICall] <== RixDispatchCGICall(%d)", rc);
  return rc;
}

int RixSDKIPCRcvCallback(KIPC_COMMAND* record, uint32_t /*userValue*/) {
  if (!record) return 0;
  const SdkServingScope serving;  // plug-ins that call the SDK from here fail at once
  try {
    RIX_TRACE(kTraceInfo, L"[RIX Client][RixSDKIPCRcvCallback] Command type = %d",
              static_cast<int>(record->dwCmdType));
    const uint32_t id = record->IpcInfo.Request.dwID;
    if (record->dwCmdType == KIPC_REQUEST) {
      RIX_TRACE(kTraceInfo, L"[RIX Client][RixSDKIPCRcvCallback] Request ID = %d",
                static_cast<int>(id));
      if (id == SDK_REGISTER) HandleRegister(record);
    } else if (record->dwCmdType == KIPC_QUERY) {
      RIX_TRACE(kTraceInfo, L"[RIX Client][RixSDKIPCRcvCallback] Request ID = %d",
                static_cast<int>(id));
      switch (id) {
        case SDK_UNREGISTER:
        case SDK_UNLOAD_PLUGIN:
        case SDK_LOAD_PLUGIN:
          HandleHostQuery(record, id);
          break;
        case SDK_CGI_CALL:
          HandleCgiCall(record);
          break;
        case SDK_QUERY_STATUS:
          RIX_TRACE(kTraceInfo,
                    L"[RIX Client][RixSDKIPCRcvCallback] Status query from RIX SDK received. "
                    L"Replying the available status code: %d",
                    SDK_STATUS_AVAILABLE);
          ReplyStatus(record, SDK_STATUS_AVAILABLE);
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    RIX_TRACE(kTraceError, L"[RIX Client][RixSDKIPCRcvCallback] exception: %s", e.what());
  } catch (...) {
    RIX_TRACE(kTraceError, L"[RIX Client][RixSDKIPCRcvCallback] unknown exception");
  }
  return 0;
}

}  // namespace rix
