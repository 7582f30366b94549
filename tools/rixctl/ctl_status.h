// `rixctl status`: the services and their processes, whether the manager
// answers, each plug-in with its loaded state and last update, the last
// exchange with the management server, and how to send a command.
//
// Services are found through systemd where it runs, and always as the
// processes that hold their names in this account's runtime folder (the log
// server's pipe, the listener's ready event, the manager's instance event),
// never by a process name alone, so that another root's programs on the
// machine are never taken for them.
//
// Thread contract: one thread (rixctl's main).
#pragma once

namespace rix::ctl {

struct StatusOptions {
  bool json = false;
  int timeoutMs = 5000;  // the manager's status query
};

// 0 when the services run and the manager answers, else 1.
int RunStatus(const StatusOptions& options);

}  // namespace rix::ctl
