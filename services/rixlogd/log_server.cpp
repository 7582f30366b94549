#include "log_server.h"

#include <poll.h>

#include <algorithm>

#include "journal_writer.h"
#include "log_command.h"
#include "rix/common/trace_priority.h"
#include "rix/common/logcl_Command.h"
#include "rix/platform/clock.h"
#include "rix/platform/error.h"
#include "rix/platform/message_pipe.h"
#include "rix/platform/sync.h"

namespace rixlogd {

using rix::platform::MessagePipeConnection;

namespace {
// WaitAny takes 64 objects: the stop event, the listener and the clients.
constexpr size_t kMaxClients = 62;
constexpr int kBacklog = 128;
// Connections taken per wake-up at most, so that a flood of them cannot keep
// the loop from reading the ones it holds.
constexpr int kAcceptsPerWake = 256;
// A client of the trusted accounts silent this long may give its slot to
// another one.
constexpr uint64_t kTrustedIdleMs = 1000;
}  // namespace

struct LogServer::Client {
  std::unique_ptr<MessagePipeConnection> connection;
  std::shared_ptr<rix::platform::FdWaitable> ready;
  std::string bytes;
  uint64_t deadline = 0;
  uint64_t lastActivity = 0;  // tick of the connection or of its last piece
  bool trusted = false;       // this server's own account or root
  Sender sender;
};

// One account's budget: what it may still send now, and what was dropped
// since the last report.
struct LogServer::Account {
  Budget budget;
  double lines = 0;
  double bytes = 0;
  uint64_t refilled = 0;
  uint64_t droppedLines = 0;
  uint64_t droppedBytes = 0;
};

LogServer::LogServer(std::FILE* out, ServerOptions options) : out_(out), options_(options) {}

LogServer::~LogServer() = default;

bool LogServer::Start() {
  uint32_t error = 0;
  listener_ = rix::platform::MessagePipeListener::Listen(rix::kLogServerPipeName, kBacklog, &error);
  if (listener_ == nullptr) {
    if (error == rix::platform::kErrPipeBusy) {
      std::fprintf(stderr, "rixlogd: %s is served by another log server already\n",
                   rix::kLogServerPipeName);
    } else {
      std::fprintf(stderr, "rixlogd: cannot serve %s (error %u)\n", rix::kLogServerPipeName, error);
    }
    return false;
  }
  listenerReady_ = rix::platform::FdWaitable::Create(listener_->Fd(), POLLIN);
  if (listenerReady_ == nullptr) {
    std::fprintf(stderr, "rixlogd: cannot wait on the pipe (error %u)\n",
                 rix::platform::GetLastError());
    return false;
  }
  return true;
}

namespace {

bool PutLine(std::FILE* to, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), to) == line.size() &&
         std::fputc('\n', to) != EOF && std::fflush(to) == 0;
}

}  // namespace

void LogServer::WriteLine(const std::string& line, int32_t level, const LogWrite* command,
                          uint32_t pid) {
  bool ok = out_ == nullptr || PutLine(out_, line);
  if (options_.journal != nullptr) {
    ok = (command != nullptr ? options_.journal->WriteTrace(*command, pid, line)
                             : options_.journal->WriteOwn(line, level, pid)) &&
         ok;
  }
  if (!ok && !outputFailed_) {
    std::fprintf(stderr, "rixlogd: cannot write the log output; lines are lost\n");
  }
  outputFailed_ = !ok;
}

void LogServer::Report(const Client& client, const std::string& reason) {
  WriteLine("rixlogd: malformed command from uid " + std::to_string(client.sender.uid) + " pid " +
                std::to_string(client.sender.pid) + ": " + reason,
            5, nullptr, client.sender.pid);
}

LogServer::Account& LogServer::AccountOf(uint32_t uid, bool trusted) {
  const uint64_t now = rix::platform::TickCount64();
  auto [it, added] = accounts_.try_emplace(uid);
  Account& account = it->second;
  if (added) {
    account.budget = trusted ? options_.trustedBudget : options_.otherBudget;
    account.lines = account.budget.linesPerSecond;
    account.bytes = static_cast<double>(account.budget.bytesPerSecond);
    account.refilled = now;
  }
  const double seconds = static_cast<double>(now - account.refilled) / 1000.0;
  account.refilled = now;
  account.lines = std::min<double>(account.budget.linesPerSecond,
                                   account.lines + seconds * account.budget.linesPerSecond);
  const double bytesCap = static_cast<double>(account.budget.bytesPerSecond);
  account.bytes = std::min(bytesCap, account.bytes + seconds * bytesCap);
  return account;
}

void LogServer::CountDropped(uint32_t uid, size_t bytes) {
  Account& account = accounts_[uid];
  ++account.droppedLines;
  account.droppedBytes += bytes;
  if (reportDue_ == 0) reportDue_ = rix::platform::TickCount64() + options_.dropReportMs;
}

bool LogServer::Admit(Client& client, size_t bytes) {
  Account& account = AccountOf(client.sender.uid, client.trusted);
  const bool linesOk = account.budget.linesPerSecond == 0 || account.lines >= 1;
  const bool bytesOk =
      account.budget.bytesPerSecond == 0 || account.bytes >= static_cast<double>(bytes);
  if (!linesOk || !bytesOk) {
    CountDropped(client.sender.uid, bytes);
    return false;
  }
  if (account.budget.linesPerSecond != 0) account.lines -= 1;
  if (account.budget.bytesPerSecond != 0) account.bytes -= static_cast<double>(bytes);
  return true;
}

void LogServer::ReportDrops(bool all) {
  if (reportDue_ == 0 || (!all && rix::platform::TickCount64() < reportDue_)) return;
  reportDue_ = 0;
  for (auto& [uid, account] : accounts_) {
    if (account.droppedLines == 0) continue;
    WriteLine("rixlogd: dropped " + std::to_string(account.droppedLines) + " lines from uid " +
                  std::to_string(uid) + " over its budget (" +
                  std::to_string(account.droppedBytes) + " bytes of them read) in the last " +
                  std::to_string(options_.dropReportMs) + " ms",
              5, nullptr, 0);
    account.droppedLines = 0;
    account.droppedBytes = 0;
  }
}

// Every waiting connection is taken, also when all slots are in use, so that
// the kernel's queue never fills. With no free slot, what the held clients
// sent is read first (finished ones free their slots); then room is made by
// dropping the connection of another account that has been idle longest. A
// client of this server's own account or root may also displace one of
// those that has been silent for kTrustedIdleMs. A newcomer that finds no
// room is let go.
void LogServer::AcceptClients() {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    uint32_t error = 0;
    auto connection = listener_->Accept(&error);
    if (connection == nullptr) {
      if (error != rix::platform::kErrNoData) {
        std::fprintf(stderr, "rixlogd: accept failed (error %u)\n", error);
      }
      return;
    }
    const uint32_t uid = connection->PeerUid();
    const bool trusted = uid == rix::platform::CurrentEffectiveUid() || uid == 0;
    {
      // An account with no line left in its budget is let go unread.
      Account& account = AccountOf(uid, trusted);
      if (account.budget.linesPerSecond != 0 && account.lines < 1) {
        CountDropped(uid, 0);
        continue;
      }
    }
    if (clients_.size() >= kMaxClients) ServiceAll();
    if (clients_.size() >= kMaxClients && !MakeRoom(trusted)) continue;  // let go
    auto client = std::make_unique<Client>();
    client->ready = rix::platform::FdWaitable::Create(connection->Fd(), POLLIN);
    if (client->ready == nullptr) return;  // the connection closes; its client sees the loss
    client->connection = std::move(connection);
    client->lastActivity = rix::platform::TickCount64();
    client->deadline = client->lastActivity + options_.clientTimeoutMs;
    client->trusted = trusted;
    client->sender = {uid, client->connection->PeerPid()};
    clients_.push_back(std::move(client));
  }
}

void LogServer::ServiceAll() {
  std::erase_if(clients_, [this](const std::unique_ptr<Client>& c) { return Service(*c); });
}

bool LogServer::MakeRoom(bool forTrusted) {
  const uint64_t now = rix::platform::TickCount64();
  auto victim = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    const Client& c = **it;
    if (c.trusted && (!forTrusted || now - c.lastActivity < kTrustedIdleMs)) continue;
    const bool better =
        victim == clients_.end() || ((*victim)->trusted && !c.trusted) ||
        ((*victim)->trusted == c.trusted && c.lastActivity < (*victim)->lastActivity);
    if (better) victim = it;
  }
  if (victim == clients_.end()) return false;
  clients_.erase(victim);
  return true;
}

void LogServer::Finish(Client& client) {
  if (client.bytes.empty()) return;  // connected and closed without a command
  // Reports of malformed commands are lines too: they come out of the
  // sender's budget.
  if (!Admit(client, client.bytes.size())) return;
  LogWrite command;
  std::string reason;
  if (!ParseLogWrite(client.bytes, &command, &reason)) {
    Report(client, reason);
    return;
  }
  if (options_.minLevel && command.level > *options_.minLevel) return;
  if (options_.maxPriority &&
      rix::SyslogPriorityOfTraceLevel(command.level) > *options_.maxPriority) {
    return;
  }
  WriteLine(FormatLogLine(command, client.sender), command.level, &command, client.sender.pid);
}

bool LogServer::Fail(Client& client, const std::string& reason) {
  if (Admit(client, client.bytes.size())) Report(client, reason);
  return true;
}

bool LogServer::Service(Client& client) {
  uint8_t piece[rix::platform::kPipePieceMax + 1];
  for (;;) {
    size_t size = 0;
    uint32_t error = 0;
    switch (client.connection->ReceivePiece(piece, &size, &error)) {
      case MessagePipeConnection::ReceiveStatus::kPiece: {
        if (client.bytes.size() + size > options_.maxCommandBytes) {
          return Fail(client, "longer than " + std::to_string(options_.maxCommandBytes) + " bytes");
        }
        // A command that has outgrown what its account may still send is
        // dropped at once instead of being read to its end.
        const Account& account = AccountOf(client.sender.uid, client.trusted);
        if (account.budget.bytesPerSecond != 0 &&
            static_cast<double>(client.bytes.size() + size) > account.bytes) {
          CountDropped(client.sender.uid, client.bytes.size() + size);
          return true;
        }
        client.bytes.append(reinterpret_cast<const char*>(piece), size);
        client.lastActivity = rix::platform::TickCount64();
        continue;
      }
      case MessagePipeConnection::ReceiveStatus::kWouldBlock:
        if (rix::platform::TickCount64() < client.deadline) return false;
        return Fail(client, "incomplete after " + std::to_string(options_.clientTimeoutMs) + " ms");
      case MessagePipeConnection::ReceiveStatus::kEnd:
        Finish(client);
        return true;
      case MessagePipeConnection::ReceiveStatus::kTooLarge:
        return Fail(client, "a piece larger than " + std::to_string(rix::platform::kPipePieceMax) +
                                " bytes");
      case MessagePipeConnection::ReceiveStatus::kError:
        return Fail(client, "connection broken (error " + std::to_string(error) + ")");
    }
  }
}

bool LogServer::Run(rix::platform::Event& stop) {
  std::vector<rix::platform::Waitable*> objects;
  for (;;) {
    objects.clear();
    objects.push_back(&stop);
    objects.push_back(listenerReady_.get());
    uint64_t nextDeadline = reportDue_ != 0 ? reportDue_ : UINT64_MAX;
    for (const auto& client : clients_) {
      objects.push_back(client->ready.get());
      nextDeadline = std::min(nextDeadline, client->deadline);
    }
    uint32_t timeout = rix::platform::kInfinite;
    if (nextDeadline != UINT64_MAX) {
      const uint64_t now = rix::platform::TickCount64();
      timeout = nextDeadline > now ? static_cast<uint32_t>(nextDeadline - now) : 0;
    }
    const uint32_t rc = rix::platform::WaitAny(objects, timeout);
    if (rc == rix::platform::kWaitFailed) {
      std::fprintf(stderr, "rixlogd: wait failed (error %u)\n", rix::platform::GetLastError());
      return false;
    }
    if (stop.IsSignaled()) {
      // What was sent before the stop is written still: a program that
      // traced its last lines and ended just before the server was stopped
      // (an uninstall at package removal, say) keeps them.
      AcceptClients();
      ServiceAll();
      ReportDrops(true);
      return true;
    }
    AcceptClients();
    ServiceAll();
    ReportDrops(false);
  }
}

}  // namespace rixlogd
