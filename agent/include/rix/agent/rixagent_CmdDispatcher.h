// The manager's command dispatcher: its two KIPC endpoints, the server
// commands relayed by the listener, and the plug-in SDK's requests.
//
//   endpoint 9  "RIX Client <= KvListen"  IPCRixRcvCallback     SERVER_COMMAND
//   endpoint 10 "RIX Client <= RIX SDK"   RixSDKIPCRcvCallback  SDK_* commands
//
// Thread contract: one process-wide instance (GetInstance). Its fields are
// written by RixMgrInitInstance before the endpoints start and only read
// afterwards. Each endpoint's callback runs on that endpoint's accept thread,
// one command at a time; the two endpoints' callbacks may run at once. The
// handlers keep no state between calls; the plug-in host and the update
// manager serialise their own work.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rix/codec/util_ipc_msg_buffer.h"
#include "rix/kipc/kipc.h"

namespace rix {

namespace platform {
class Event;
}

class CRixCNTPluginManager;
class CRixCNTUpdateManager;

// Command ids of the listener endpoint.
inline constexpr uint32_t SERVER_COMMAND = 0x1A01;
// Command ids of the SDK endpoint.
inline constexpr uint32_t SDK_REGISTER = 0x1B01;
inline constexpr uint32_t SDK_UNREGISTER = 0x1B02;
inline constexpr uint32_t SDK_CGI_CALL = 0x1B03;
inline constexpr uint32_t SDK_QUERY_STATUS = 0x1B04;
inline constexpr uint32_t SDK_UNLOAD_PLUGIN = 0x1B05;
inline constexpr uint32_t SDK_LOAD_PLUGIN = 0x1B06;
// Statuses of the SDK replies.
inline constexpr int32_t SDK_STATUS_SUCCESS = 0;
inline constexpr int32_t SDK_STATUS_FAILED = -50001;
inline constexpr int32_t SDK_STATUS_AVAILABLE = 100;

inline constexpr const char* kListenerModuleName = "RIX Client <= KvListen";
inline constexpr const char* kSdkModuleName = "RIX Client <= RIX SDK";

// The longest service id a CGI relay's "?ID=%s" suffix takes (2047 with the
// terminator, "?ID=" included).
inline constexpr size_t kCgiSuffixCapacity = 2047;

// Server command parameters: name -> value, names compared exactly.
using CommandParamMap = std::map<std::wstring, std::wstring>;

class CRixMgrCmdDispatcher {
 public:
  // The process-wide dispatcher, created empty on first use.
  static CRixMgrCmdDispatcher* GetInstance();
  // Destroys the process-wide dispatcher, if there is one, whether or not its
  // initialisation succeeded (stops the endpoints that opened first).
  static void DestroyInstance();

  // Stores the host and the terminate event, creates the update manager,
  // opens both endpoints, starts the update thread when the SDK endpoint is
  // receiving, and settles TimeOutOfCGICall and TimeOutOfIPC. True when the
  // SDK endpoint is receiving.
  virtual bool RixMgrInitInstance(std::shared_ptr<platform::Event> terminateEvent,
                                  CRixCNTPluginManager* pluginHost);
  virtual CRixCNTPluginManager* GetPluginManager();
  // Stops and closes the listener endpoint, then the SDK endpoint, then
  // destroys the update manager.
  virtual ~CRixMgrCmdDispatcher();
  // Relays `request` to the server for the service `id`; appends the server's
  // answer to `reply`. The HTTP status, 0, or -1 (time-out, stop, failure).
  virtual int RixDispatchCGICall(const std::wstring& id, const CIPCMsgBuffer& request,
                                 CIPCMsgBuffer& reply);

  // Parses a server command text and runs its action.
  void RixProcessCommandParam(const std::wstring& text);
  void RixProcessClientRequestBinaryCmd(const CommandParamMap& params);
  void RixProcessClientRetrieveBinaryCmd(const CommandParamMap& params);
  void RixProcessUpdateCmd(const CommandParamMap& params);

  KIPC_HANDLE SdkEndpoint() const { return sdkEndpoint_; }

  CRixMgrCmdDispatcher(const CRixMgrCmdDispatcher&) = delete;
  CRixMgrCmdDispatcher& operator=(const CRixMgrCmdDispatcher&) = delete;

 protected:
  CRixMgrCmdDispatcher();

 private:
  // Shared by the two binary data commands; `retrieve` selects GetData.
  void ProcessBinaryDataCmd(const CommandParamMap& params, bool retrieve);

  CRixCNTPluginManager* pluginHost_ = nullptr;
  std::unique_ptr<CRixCNTUpdateManager> updateManager_;
  std::shared_ptr<platform::Event> relayTerminateEvent_;
  std::shared_ptr<platform::Event> updateTerminateEvent_;
  KIPC_HANDLE listenerEndpoint_ = nullptr;
  KIPC_HANDLE sdkEndpoint_ = nullptr;
};

// Parses "name=value&name=value..." as the server writes it: an empty pair
// ends the list; pairs with an empty name or value are skipped; a later pair
// replaces an earlier one of the same name; a value keeps every "=" after the
// first. Traces each pair taken.
CommandParamMap ParseCommandParams(const std::wstring& text);

// KIPC receive callbacks of the two endpoints; both always return 0.
int IPCRixRcvCallback(KIPC_COMMAND* record, uint32_t userValue);
int RixSDKIPCRcvCallback(KIPC_COMMAND* record, uint32_t userValue);

}  // namespace rix
