// The management server stand-in: the dispatcher CGI and the download folder
// on cpp-httplib, over HTTP or HTTPS, with a log line for every request.
//
// Thread contract: Start and Run on one thread; Stop from any thread (a
// signal-handling thread), once Start succeeded.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "mgmt_behaviour.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace mgmt {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string portFile;
  std::string certFile;
  std::string keyFile;
  std::string downloadDir;
  std::string logFile;
  Behaviours behaviours;
  int threads = 32;
};

class MgmtServer {
 public:
  explicit MgmtServer(Options options);
  ~MgmtServer();

  // Binds and writes the port file; false with a message on stderr on failure.
  bool Start();
  // Serves until Stop.
  bool Run();
  void Stop();
  int Port() const { return port_; }

 private:
  void Dispatch(const httplib::Request& req, const std::string& body, httplib::Response& res);
  void Answer(const Behaviour& behaviour, const std::string& body, httplib::Response& res);
  // Waits up to ms (forever when ms < 0); false when the server stops first.
  bool Pause(long long ms);
  void LogArrival(const httplib::Request& req);
  void LogLine(const httplib::Request& req, const std::string& text);
  void LogLine(const std::string& text, const std::string& peer = "");

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::FILE* log_ = nullptr;
  std::mutex logLock_;
  std::mutex stopLock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

}  // namespace mgmt
