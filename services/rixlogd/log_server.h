// The log server's loop: serves "Log_ServerNamePipe", reads one LOG_WRITE
// command per connection from many clients at once, and writes one line per
// command, with the account and process that really sent it.
//
// Every local account can connect. Each account has a budget of lines and
// bytes per second (a bucket that holds one second's worth and refills
// continuously); this server's own account and root by default have none, so
// their lines are never dropped, and they may take a connection slot from
// another account's idle client. What an account sends beyond its budget is
// dropped unread where possible, and counted; once per report interval one
// line per account tells what was dropped.
//
// Thread contract: Run is called on one thread; the stop event may be
// signalled from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_command.h"

namespace rix::platform {
class Event;
class FdWaitable;
class MessagePipeConnection;
class MessagePipeListener;
}  // namespace rix::platform

namespace rixlogd {

// Lines and bytes per second; 0 is no limit.
struct Budget {
  uint32_t linesPerSecond = 0;
  uint64_t bytesPerSecond = 0;
};

class JournalWriter;
struct LogWrite;

struct ServerOptions {
  // Lines whose level is above this are dropped (smaller = more severe).
  std::optional<int32_t> minLevel;
  // Lines whose level means a less severe syslog priority than this are
  // dropped (the journal's mapping, rix/common/trace_priority.h).
  std::optional<int> maxPriority;
  // Longest command accepted from one connection.
  size_t maxCommandBytes = 1 << 20;
  // A client that neither finishes nor closes within this time is dropped.
  uint32_t clientTimeoutMs = 10000;
  // When set, every line also goes to the journal (journal_writer.h).
  JournalWriter* journal = nullptr;
  // This server's own account and root.
  Budget trustedBudget;
  // Every other account, each on its own.
  Budget otherBudget{200, 256 * 1024};
  // How often what was dropped over a budget is reported.
  uint32_t dropReportMs = 10000;
};

class LogServer {
 public:
  // `out` may be null when only the journal is written.
  LogServer(std::FILE* out, ServerOptions options);
  ~LogServer();

  // Claims the pipe name; false with a message on stderr when it cannot.
  bool Start();
  // Serves until `stop` is signalled; false after a fatal error.
  bool Run(rix::platform::Event& stop);

 private:
  struct Client;
  struct Account;
  void AcceptClients();
  // The budget state of `uid`, refilled up to now.
  Account& AccountOf(uint32_t uid, bool trusted);
  // Takes one line of `bytes` from the client's account; false (counted as
  // dropped) when the budget has no room for it.
  bool Admit(Client& client, size_t bytes);
  void CountDropped(uint32_t uid, size_t bytes);
  // Writes the drop reports that are due (all of them when `all`).
  void ReportDrops(bool all);
  // Drops one held connection to free a slot (see AcceptClients); false when
  // none may go.
  bool MakeRoom(bool forTrusted);
  // Reads what every held client sent; finished clients are released.
  void ServiceAll();
  // Reads what is pending; true when the client is finished (served or dropped).
  bool Service(Client& client);
  // Reports why a client's command was not taken (when its budget has room
  // for the report); true.
  bool Fail(Client& client, const std::string& reason);
  void Finish(Client& client);
  void Report(const Client& client, const std::string& reason);
  // Writes to the output (when there is one) and to the journal: a trace
  // line received from `pid`, or (without `command`) the server's own line
  // about the client `pid` (0: none).
  void WriteLine(const std::string& line, int32_t level, const LogWrite* command, uint32_t pid);

  std::FILE* out_;
  ServerOptions options_;
  std::unique_ptr<rix::platform::MessagePipeListener> listener_;
  std::shared_ptr<rix::platform::FdWaitable> listenerReady_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<uint32_t, Account> accounts_;
  uint64_t reportDue_ = 0;  // tick of the next drop report, 0 when none is pending
  bool outputFailed_ = false;
};

}  // namespace rixlogd
