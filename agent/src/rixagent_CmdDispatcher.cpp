// The command dispatcher and the listener endpoint's server commands. See
// rixagent_CmdDispatcher.h.
#include "rix/agent/rixagent_CmdDispatcher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "rix/codec/base64_coder.h"
#include "rix/pluginhost/rixagent_PluginManager.h"
#include "rix/agent/rixagent_UpdateManager.h"
#include "rix/server/server_settings.h"
#include "rix/common/cntrixutil_RegKey.h"
#include "rix/common/logcl_Command.h"
#include "rix/platform/text.h"
#include "rix/common/trace.h"
#include "rix/platform/registry.h"

namespace rix {
namespace {

CRixMgrCmdDispatcher* g_dispatcher = nullptr;

// Raises a REG_DWORD under the Rix key to `written` when it cannot be read, is
// 0 or is below `minimum`.
void SettleMinimum(const wchar_t* name, uint32_t minimum, uint32_t written) {
  uint32_t value = 0;
  if (!GetRegDWSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &value, 0) || value == 0 ||
      value < minimum) {
    PutRegSetting(platform::HKEY_LOCAL_MACHINE, kRegRixKey, name, &written, platform::REG_DWORD);
  }
}

// A decimal number as the server writes DataSize: leading white space and a
// sign allowed, no digits gives 0; out-of-range values saturate.
long long ReadDecimal(const std::wstring& text) {
  errno = 0;
  wchar_t* end = nullptr;
  long long value = std::wcstoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return value;
}

// The number of bytes a Base64 text stands for: six bits per alphabet
// character, padding and white space not counted. The coder's own data length
// also holds the bytes it made up for the terminator and a short last group.
uint32_t Base64PayloadBytes(const std::string& text) {
  uint64_t symbols = 0;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '+' || ch == '/') ++symbols;
  }
  return static_cast<uint32_t>(symbols * 6 / 8);
}

const std::wstring* Find(const CommandParamMap& params, const wchar_t* name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// Traces the first required key that is missing; true when all are there.
bool HasKeys(const CommandParamMap& params, const wchar_t* action,
             std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* name : names) {
    if (!Find(params, name)) {
      RIX_TRACE(kTraceError, L"[RIX Client][%ls] Required key \"%ls\" missing. Command ignored.",
                action, name);
      return false;
    }
  }
  return true;
}

// Where the update engine downloads from, read afresh for every task: the
// server base (never secure) and the proxy.
UpdateServerAccess ReadUpdateServerAccess() {
  ServerSettings settings{};
  GetServerSettings(settings);
  UpdateServerAccess access;
  MakeServerBaseURL(access.baseUrl, settings, false);
  access.useProxy = settings.useProxy == 1;
  if (access.useProxy) {
    access.proxyHost = settings.proxyServer;
    access.proxyLogin = settings.proxyLogin;
    access.proxyPassword = settings.proxyPassword;
    access.proxyPort = settings.proxyPort;
  }
  // The clear proxy password lives only as long as this copy.
  std::fill(std::begin(settings.proxyPassword), std::end(settings.proxyPassword), L'\0');
  return access;
}

}  // namespace

CRixMgrCmdDispatcher* CRixMgrCmdDispatcher::GetInstance() {
  if (!g_dispatcher) g_dispatcher = new CRixMgrCmdDispatcher();
  return g_dispatcher;
}

void CRixMgrCmdDispatcher::DestroyInstance() {
  delete g_dispatcher;
  g_dispatcher = nullptr;
}

CRixMgrCmdDispatcher::CRixMgrCmdDispatcher() = default;

bool CRixMgrCmdDispatcher::RixMgrInitInstance(std::shared_ptr<platform::Event> terminateEvent,
                                              CRixCNTPluginManager* pluginHost) {
  RIX_TRACE(kTraceInfo, L"[RIX Client]RixMgrInitInstance entered");
  pluginHost_ = pluginHost;
  relayTerminateEvent_ = terminateEvent;
  updateTerminateEvent_ = terminateEvent;

  // The host outlives the update manager (destroyed first at shutdown), which
  // stops calling these before its destructor returns.
  UpdateRegistrationAccess registration;
  if (pluginHost) {
    registration.read = [pluginHost](const std::wstring& id, SvcRegistration& out) {
      pluginHost->ForgetUndoneVersion(id);
      return pluginHost->ReadRegistration(id, out);
    };
    registration.restore = [pluginHost](const SvcRegistration& before,
                                        const std::wstring& undoneVersion) {
      return pluginHost->RestoreRegistration(before, undoneVersion);
    };
  }
  updateManager_ = std::make_unique<CRixCNTUpdateManager>(
      updateTerminateEvent_, ReadUpdateServerAccess, std::string(), std::move(registration));

  listenerEndpoint_ = KIPC_Init(IPCRixRcvCallback, 0, kListenerModuleName);
  if (listenerEndpoint_) KIPC_ReceiveStart(KIPC_ID_RIXAGENT, listenerEndpoint_);

  bool sdkReceiving = false;
  sdkEndpoint_ = KIPC_Init(RixSDKIPCRcvCallback, 0, kSdkModuleName);
  if (sdkEndpoint_) {
    // An endpoint that exists but cannot receive (its pipe is taken or cannot
    // be made) serves no plug-in: the manager must not run on without it.
    sdkReceiving = KIPC_ReceiveStart(KIPC_ID_RIXSDK, sdkEndpoint_) == KIPC_RC_SUCCESS;
  }
  // The update thread stops only on the listener's terminate event, which
  // nobody sets when the start fails: it runs only once the start succeeded.
  // Tasks queued before (a "DoInstall" on endpoint 9) wait for it.
  if (sdkReceiving) updateManager_->Start();

  SettleMinimum(kValTimeOutOfCGICall, kMinTimeOutOfCGICall, kDefTimeOutOfCGICall);
  SettleMinimum(kValTimeOutOfIPC, kMinTimeOutOfIPC, kDefTimeOutOfIPC);
  return sdkReceiving;
}

CRixCNTPluginManager* CRixMgrCmdDispatcher::GetPluginManager() { return pluginHost_; }

CRixMgrCmdDispatcher::~CRixMgrCmdDispatcher() {
  // Fixed order: no callback may run once the update manager is gone.
  if (listenerEndpoint_) {
    KIPC_ReceiveStop(listenerEndpoint_);
    KIPC_DeInit(&listenerEndpoint_);
  }
  if (sdkEndpoint_) {
    KIPC_ReceiveStop(sdkEndpoint_);
    KIPC_DeInit(&sdkEndpoint_);
  }
  updateManager_.reset();
}

CommandParamMap ParseCommandParams(const std::wstring& text) {
  CommandParamMap params;
  CCmdProtocol outer(std::wstring_view{text.c_str()});
  outer.SetSeparator("&");
  std::wstring pair;
  outer.NextToken(pair);
  while (!pair.empty()) {
    CCmdProtocol inner{std::wstring_view{pair}};
    inner.SetSeparator("=");
    std::wstring name;
    inner.NextToken(name);
    std::wstring value;
    if (name.size() < pair.size()) value = pair.substr(name.size() + 1);
    if (!name.empty() && !value.empty()) {
      RIX_TRACE(kTraceInfo, L"[RIX Client][RixProcessCommandParam] Name value pairs (%ls)=(%ls)",
                name.c_str(), value.c_str());
      params[name] = value;
    }
    outer.NextToken(pair);
  }
  return params;
}

void CRixMgrCmdDispatcher::RixProcessCommandParam(const std::wstring& text) {
  RIX_TRACE(kTraceInfo,
            L"[RIX Client][RixProcessCommandParam] RIX command for processing = \"%ls\"",
            text.c_str());
  CommandParamMap params = ParseCommandParams(text);
  const std::wstring* cmd = Find(params, L"Cmd");
  if (!cmd) return;
  if (*cmd == L"DoInstall") {
    RixProcessUpdateCmd(params);
  } else if (*cmd == L"DoRequestBinary") {
    RixProcessClientRequestBinaryCmd(params);
  } else if (*cmd == L"DoRequestText") {
    // Accepted; nothing to do.
  } else if (*cmd == L"DoRetrieveBinary") {
    RixProcessClientRetrieveBinaryCmd(params);
  } else if (*cmd == L"DoRetrieveText") {
    RIX_TRACE(kTraceInfo,
              L"[RIX Client][RixProcessCommandParam] Pure text data received from server for PLS "
              L"getdata request. This support is not implemented in Ovo V1.0");
  } else {
    RIX_TRACE(kTraceError,
              L"[RIX Client][RixProcessCommandParam] Unrecognised action command \"%ls\" received "
              L"from server",
              cmd->c_str());
  }
}

void CRixMgrCmdDispatcher::RixProcessClientRequestBinaryCmd(const CommandParamMap& params) {
  ProcessBinaryDataCmd(params, false);
}

void CRixMgrCmdDispatcher::RixProcessClientRetrieveBinaryCmd(const CommandParamMap& params) {
  ProcessBinaryDataCmd(params, true);
}

void CRixMgrCmdDispatcher::ProcessBinaryDataCmd(const CommandParamMap& params, bool retrieve) {
  const wchar_t* action =
      retrieve ? L"RixProcessClientRetrieveBinaryCmd" : L"RixProcessClientRequestBinaryCmd";
  if (!HasKeys(params, action, {L"DataSize", L"Data", L"SvcID"})) return;
  const std::wstring& data = params.at(L"Data");
  const std::wstring& dataSize = params.at(L"DataSize");
  const std::wstring& svcId = params.at(L"SvcID");

  RIX_TRACE(kTraceInfo, L"[RIX Client][%ls] encoded Data:%ls,DataSize:%ls", action, data.c_str(),
            dataSize.c_str());
  CIPCMsgBuffer input(1024);
  CIPCMsgBuffer output(1024);
  long long size = ReadDecimal(dataSize);
  RIX_TRACE(kTraceInfo, L"[RIX Client][%ls] Data size from server:%d", action,
            static_cast<int>(size < INT_MIN   ? INT_MIN
                             : size > INT_MAX ? INT_MAX
                                              : size));

  std::string ansi = ToUtf8(data);
  Base64Coder coder;
  coder.Decode(ansi.c_str(), static_cast<unsigned>(ansi.size() + 1));
  uint32_t decoded = std::min(coder.GetDataLength(), Base64PayloadBytes(ansi));
  // Never take more than was decoded, whatever the server claims.
  uint32_t take = size <= 0 ? 0 : size > decoded ? decoded : static_cast<uint32_t>(size);
  if (size < 0 || static_cast<unsigned long long>(size) > decoded) {
    RIX_TRACE(kTraceError,
              L"[RIX Client][%ls] DataSize %lld does not match the %u decoded bytes. %u bytes "
              L"taken.",
              action, size, decoded, take);
  }
  if (take > 0) input.Append(coder.GetData(), take);

  CRixCNTPluginManager* host = pluginHost_;
  if (!host) return;
  int rc = retrieve ? host->PlugingGetData(svcId, input, output)
                    : host->PlugingSetData(svcId, input, output);
  if (rc != 0) {
    if (retrieve) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][RixProcessClientRetrieveBinaryCmd] Error occurred when get data to "
                L"PLS. Error code: %d",
                rc);
    } else {
      RIX_TRACE(kTraceError,
                L"[RIX Client][RixProcessCommandParam] Error occurred when set data to PLS. Error "
                L"code: %d",
                rc);
    }
  }
}

void CRixMgrCmdDispatcher::RixProcessUpdateCmd(const CommandParamMap& params) {
  if (!HasKeys(params, L"RixProcessUpdateCmd",
               {L"SvcID", L"SLID", L"Platform", L"Language", L"Version"})) {
    return;
  }
  if (!updateManager_) return;
  CRixCNTRixUpdateTask task(params.at(L"SvcID"), params.at(L"SLID"), params.at(L"Platform"),
                            params.at(L"Language"), params.at(L"Version"));
  task.Prepare();
  updateManager_->AddTask(task);
  updateManager_->SignalTaskAvailable();
}

int IPCRixRcvCallback(KIPC_COMMAND* record, uint32_t /*userValue*/) {
  if (!record) return 0;
  try {
    RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] Command type = %d",
              static_cast<int>(record->dwCmdType));
    if (record->dwCmdType != KIPC_REQUEST) return 0;
    const uint32_t id = record->IpcInfo.Request.dwID;
    RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] Request ID = %d", static_cast<int>(id));
    if (id != SERVER_COMMAND) {
      RIX_TRACE(kTraceError,
                L"[RIX Client][IPCRixRcvCallback] Unrecognised command (%d) received from KvListen",
                static_cast<int>(id));
      return 0;
    }
    RIX_TRACE(kTraceInfo, L"[RIX Client][IPCRixRcvCallback] RIX command received from KvListen~");
    const uint32_t size = record->IpcInfo.Request.Data.dwSize;
    const void* data = record->IpcInfo.Request.Data.lpData;
    // The UTF-16LE text ends at its first NUL code unit or at the end of the data.
    std::wstring text = (size > 0 && data) ? FromUtf16Le(data, size & ~1u) : std::wstring();
    if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    CRixMgrCmdDispatcher::GetInstance()->RixProcessCommandParam(text);
  } catch (const std::exception& e) {
    RIX_TRACE(kTraceError, L"[RIX Client][IPCRixRcvCallback] exception: %s", e.what());
  } catch (...) {
    RIX_TRACE(kTraceError, L"[RIX Client][IPCRixRcvCallback] unknown exception");
  }
  return 0;
}

}  // namespace rix
