#include "pipe_adapter.h"

#include "kipc_internal.h"
#include "rix/platform/error.h"

namespace rix::kipc {
namespace {

// Servers whose Initial succeeded.
struct ReadyServer : CPipeServer {
  bool ready = false;
};

}  // namespace

std::shared_ptr<CPipeServer> CreatePipeServer(const std::string& name,
                                              std::shared_ptr<platform::Event> stop,
                                              const std::shared_ptr<EndpointCore>& core,
                                              uint32_t* error, bool shortLived) {
  auto server = std::make_shared<ReadyServer>();
  if (shortLived) server->SetShortLived();
  // A query's answer pipe takes answers only from the accounts whose
  // receivers a query goes to; an endpoint's pipe, from its admitted ones.
  server->SetAdmission([core, shortLived](uint32_t uid, uint32_t pid) {
    if (shortLived ? EndpointCore::AnswersMayComeFrom(uid) : core->IsAllowed(uid)) return true;
    KIPC_H("[%s][ProcReceive] Refused a message from uid [%u] pid [%u]", core->Name(), uid, pid);
    return false;
  });
  // Nobody holds the pipe longer than one message takes.
  const uint32_t deadline = core->messageDeadlineMs.load(std::memory_order_relaxed);
  server->SetMessageDeadline(
      deadline, [core, deadline](uint32_t uid, uint32_t pid, size_t received) {
        KIPC_H(
            "[%s][ProcReceive] Dropped a connection of uid [%u] pid [%u] after [%u] Bytes: no "
            "whole message within [%u] ms",
            core->Name(), uid, pid, static_cast<uint32_t>(received), deadline);
      });
  const std::wstring wide = FromNarrowName(name);
  server->ready = server->Initial(wide, std::move(stop));
  *error = 0;
  if (!server->ready) {
    *error = platform::GetLastError();
    if (*error == 0) *error = platform::kErrBadPipe;
  }
  return server;
}

bool ServerReady(const CPipeServer& server) {
  // The cast is valid only for servers made by CreatePipeServer, which are ReadyServer objects.
  return static_cast<const ReadyServer&>(server).ready;
}

DeliverResult DeliverMessage(uint32_t owner, const std::wstring& pipeName,
                             const std::vector<uint8_t>& message, uint32_t* error) {
  CPipeClient client;
  if (!client.OpenIn(owner, pipeName)) {
    *error = client.LastError() != 0 ? client.LastError() : platform::GetLastError();
    return DeliverResult::kOpenFailed;
  }
  uint32_t length = static_cast<uint32_t>(message.size());
  const bool written = client.Write(message.data(), &length);
  // A successful delivery leaves error untouched, so callers must set it beforehand. It is read
  // before Close.
  if (!written) *error = client.LastError() != 0 ? client.LastError() : platform::GetLastError();
  client.Close();
  return written ? DeliverResult::kDelivered : DeliverResult::kWriteFailed;
}

}  // namespace rix::kipc
