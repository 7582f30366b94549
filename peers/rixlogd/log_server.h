// The log server's loop: serves "Log_ServerNamePipe", reads one LOG_WRITE
// command per connection from many clients at once, and writes one line per
// command.
//
// Thread contract: Run is called on one thread; the stop event may be
// signalled from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rix::platform {
class Event;
class FdWaitable;
class MessagePipeConnection;
class MessagePipeListener;
}  // namespace rix::platform

namespace rixlogd {

class JournalWriter;
struct LogWrite;

struct ServerOptions {
  // Lines whose level is above this are dropped (smaller = more severe).
  std::optional<int32_t> minLevel;
  // Longest command accepted from one connection.
  size_t maxCommandBytes = 1 << 20;
  // A client that neither finishes nor closes within this time is dropped.
  uint32_t clientTimeoutMs = 10000;
  // When set, every line also goes to the journal (journal_writer.h).
  JournalWriter* journal = nullptr;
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
  void AcceptClients();
  // Drops one held connection to free a slot (see AcceptClients); false when
  // none may go.
  bool MakeRoom(bool forTrusted);
  // Reads what every held client sent; finished clients are released.
  void ServiceAll();
  // Reads what is pending; true when the client is finished (served or dropped).
  bool Service(Client& client);
  void Finish(Client& client);
  void Report(uint32_t pid, const std::string& reason);
  // Writes to the output (when there is one) and to the journal: a trace
  // line received from `pid`, or (without `command`) the server's own line
  // about the client `pid`.
  void WriteLine(const std::string& line, int32_t level, const LogWrite* command, uint32_t pid);

  std::FILE* out_;
  ServerOptions options_;
  std::unique_ptr<rix::platform::MessagePipeListener> listener_;
  std::shared_ptr<rix::platform::FdWaitable> listenerReady_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool outputFailed_ = false;
};

}  // namespace rixlogd
