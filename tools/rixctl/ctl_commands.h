// How a server command reaches the manager from this machine: the listener's
// loopback HTTP command port (its options, its token file), `rixctl send`,
// and the curl line that does the same.
//
// Thread contract: one thread (rixctl's main).
#pragma once

#include <string>

#include "ctl_settings.h"

namespace rix::ctl {

struct CommandPort {
  bool enabled = false;   // the listener's options open the HTTP port
  int port = 0;           // 0: a free port the listener picks (logged, unknown here)
  std::string tokenFile;  // where the listener writes its token
  std::string options;    // the listener's options
  std::string source;     // where they come from: the file, or the unit's default
};
// The listener's options (KVLISTEN_OPTS of its environment file, else the
// unit's default) read as the listener reads them.
CommandPort FindCommandPort(const Places& places);

// A shell line that sends `params` with curl (the token read from its file).
std::string CurlLine(const CommandPort& port, const std::string& params);

struct SendRequest {
  std::string params;     // the parameter string, "Cmd=..."
  int port = -1;          // -1: the listener's, from its options
  std::string tokenFile;  // empty: the listener's
  int timeoutMs = 10000;
};
// Posts the command to the listener; the exit status (0 queued, 1 not, 2 bad input).
int SendCommand(const SendRequest& request);

}  // namespace rix::ctl
