// The endpoint's use of the pipe transport, in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rix/common/pipe_Server.h"
#include "rix/platform/text.h"

namespace rix::kipc {

// Pipe names are built as narrow (UTF-8) text and used as wide text.
inline std::wstring FromNarrowName(const std::string& name) { return FromUtf8(name); }

struct EndpointCore;

// A pipe server for `name` whose wait ends when `stop` is signalled. Clients
// of accounts the endpoint does not admit (an answer pipe: other than this
// account and root) are traced and disconnected unread; a client that does
// not finish its message within TimeOutOfIPCReceive is traced and dropped.
// Always returns a server; *error is 0 when it serves the name, else why not.
// `shortLived` for the answer pipe of one query (CPipeServer::SetShortLived).
std::shared_ptr<CPipeServer> CreatePipeServer(const std::string& name,
                                              std::shared_ptr<platform::Event> stop,
                                              const std::shared_ptr<EndpointCore>& core,
                                              uint32_t* error, bool shortLived = false);
bool ServerReady(const CPipeServer& server);

inline bool FetchMessage(CPipeServer& server, std::vector<uint8_t>* out) {
  return server.FetchCmd(*out);
}
inline uint32_t LastPeerUid(const CPipeServer& server) { return server.PeerUid(); }
inline uint32_t LastPeerPid(const CPipeServer& server) { return server.PeerPid(); }

enum class DeliverResult { kDelivered, kOpenFailed, kWriteFailed };
// One connection to `pipeName` as the account `owner` serves it, carrying
// `message`. A server under neither `owner` nor root: kOpenFailed with 5.
DeliverResult DeliverMessage(uint32_t owner, const std::wstring& pipeName,
                             const std::vector<uint8_t>& message, uint32_t* error);

}  // namespace rix::kipc
