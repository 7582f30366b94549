// The panel's command listener: a minimal HTTP server on a TCP socket of this
// machine. A click in the panel's page sends
//
//   GET /RIXCNT?SvcUIPath=<path>&Cmd=<command>&AUTH=<block> HTTP/1.1
//
// (values URL-encoded over per-unit UTF-8); when AUTH is the authentication
// block of path followed by command, the program is started with the command
// (argv split by the command-line rules, no shell) and the reply is 200 "OK",
// otherwise 400 "Fail".
//
// Who may click: every local account can reach the port, so a connection is
// taken only when the client's socket belongs to the panel's own account (the
// kernel's socket table says whose it is); any other is refused before a byte
// of it is read.
//
// Threads: Start creates the accept thread, which binds, listens and then
// serves every connection itself: it waits on the socket and all open
// connections at once, reads what each one sent, and answers a request as soon
// as its first line is complete. A client that has not sent its first line
// within the idle time is answered 400 and dropped; at most
// kMaxOpenConnections wait at once (a newcomer then displaces the one that
// has waited longest), so clients that send nothing never hold what a real
// click needs. The thread holds the listener's shared state, never the object
// itself, so the object may go while it finishes. Stop closes the listening
// socket: the accept thread ends promptly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rix/platform/thread.h"

namespace rix {

// Largest request head read before the first line must have ended.
inline constexpr size_t kListenerRequestCap = 16 * 1024;
// Connections that may wait for their first line at once.
inline constexpr size_t kMaxOpenConnections = 128;
// How long a client may take to send its first line.
inline constexpr uint32_t kListenerIdleMs = 2000;
// Test-only: replaces kListenerIdleMs.
inline constexpr const char* kEnvListenerIdleMs = "RIX_TEST_PANEL_IDLE_MS";

// What a parsed request asks for.
struct RixUICommand {
  bool accepted = false;  // well-formed and authenticated
  std::wstring programPath;
  std::wstring commandText;
};

// Parses one request (the bytes received) and checks its block. Exposed for
// the tests; the listener calls it for every connection.
RixUICommand ParseRixUIRequest(const std::string& request);
// The command line that starts a command: quoted path, one space, command.
std::wstring MakeRixUICommandLine(const std::wstring& path, const std::wstring& command);
// The two replies with the date of `unixSeconds` (UTC).
std::string MakeRixUIReply(bool success, int64_t unixSeconds);
// The date text of a reply: "%a, %d %b %Y %H:%M:%S GMT" in English.
std::string HttpDateText(int64_t unixSeconds);
// A port from 5000 to 49150.
int RandomListenerPort();
// What the trace shows of an authentication block: 8 hexadecimal digits of a
// digest of it, enough to tell two blocks apart and useless for a forgery.
std::string AuthBlockFingerprint(const std::string& block);

class CRixUIMgrListener {
 public:
  CRixUIMgrListener();
  virtual ~CRixUIMgrListener();
  CRixUIMgrListener(const CRixUIMgrListener&) = delete;
  CRixUIMgrListener& operator=(const CRixUIMgrListener&) = delete;

  // Listens on 127.0.0.1 and a random port. True when the accept thread was
  // created; binding happens on that thread, and when the port is taken
  // another one is drawn (BoundPort tells which one it got).
  virtual bool Start(std::shared_ptr<platform::Thread>& acceptThread, int& port,
                     std::wstring& localAddress);
  // Listens on `port` (from the settings file) and the address of the `IP`
  // registry value of the base key (empty when missing: binding then fails).
  virtual bool StartWithWorkaround(std::shared_ptr<platform::Thread>& acceptThread, int& port,
                                   std::wstring& localAddress);
  // Stops accepting and wakes the accept thread. Any thread.
  virtual void Stop();

  // Waits up to timeoutMs until the socket is bound; the port listened on, or
  // 0 when binding failed or did not happen in time.
  int BoundPort(uint32_t timeoutMs) const;

  struct State;

 private:
  bool StartOn(std::shared_ptr<platform::Thread>& acceptThread, int& port,
               std::wstring& localAddress, const std::string& address, int startPort);

  std::string addressText;  // the address read from the registry in workaround mode
  std::string address;      // the address to listen on
  int port = 0;
  std::shared_ptr<State> state_;
};

}  // namespace rix
