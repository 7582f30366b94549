// The manager's side of an isolated plug-in: one library run by its own host
// process (rixplughost), reached over a socket pair, supervised by one thread.
//
// The supervisor thread starts the host, loads the library in it, reads the
// host's answers and hands them to the waiting callers, and sees the host end
// (socket closed, process ended). When the host ends while the plug-in is in
// use (crash, abort, exit, killed for a call past its bound), every call in
// progress is answered kHostFailed, the failure is traced at level 2, and the
// host is started again after a back-off that doubles from the first delay up
// to its cap, jittered by up to a quarter either way; a host that ran for the
// cap or longer before it ended starts again after the first delay. A restarted
// host loads the library and, when the plug-in had been initialised, calls
// RixPlugin_Init before it takes data calls again; while it is down the plug-in
// reads as not loaded. The supervisor never gives up and never runs two hosts:
// a new host is started only after the last one was reaped. It waits in one
// poll without a time-out while the host runs (no periodic wake-up).
//
// Thread contract: every member may be called from any thread, calls overlap
// (each waits for its own answer). Stop() ends the supervisor and the host and
// reaps it; it is called by the destructor and must not be called from a
// plug-in call's own answer path. The object is shared-owned: the supervisor
// holds a reference while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rix/plughost/wire.h"

namespace rix::plughost {

// The result of a call whose host ended, was killed or could not be reached.
inline constexpr int32_t kHostFailed = -2;
// A data call that arrived after the plug-in was stopped (unloaded): nothing
// was sent (Init and Deinit answer kHostFailed then).
inline constexpr int32_t kHostStopped = -3;

struct HostStatus;

struct HostSettings {
  std::string program;          // the host program (rixplughost)
  uint32_t memoryMb = 0;        // address-space limit (0: none)
  uint32_t openFiles = 1024;    // open-file limit (0: as inherited)
  uint32_t cpuMs = 0;           // CPU time per plug-in call (0: no limit)
  uint32_t uid = 0;             // the account the host runs as (0: the manager's)
  uint32_t backoffFirstMs = 250;
  uint32_t backoffCapMs = 60000;
  uint32_t loadTimeoutMs = 10000;  // a restarted host's load and init, each
  uint32_t callTimeoutMs = 30000;  // a data call
  // Told of every change (a host up, a host ended; `gone` once stopped), on the
  // supervisor's thread or Stop's. May be empty.
  std::function<void(const std::wstring& path, const HostStatus& status, bool gone)> observer;
};

struct HostStatus {
  bool loaded = false;    // a host runs with the library loaded (initialised after a restart)
  int pid = 0;            // the host's pid, 0 when none runs
  uint32_t restarts = 0;  // hosts started again after one ended
  std::wstring lastExit;  // how the last host ended ("exit code 3", "signal SEGV", ...); empty: none
};

class IsolatedPlugin {
 public:
  // Starts the supervisor and the first host and loads `path` in it. On failure
  // nullptr with `errorCode` and `errorText` (the host's load error, or why the
  // host could not start); nothing is left running.
  static std::shared_ptr<IsolatedPlugin> Start(const std::wstring& path,
                                               const HostSettings& settings, int& errorCode,
                                               std::wstring& errorText);
  ~IsolatedPlugin();
  IsolatedPlugin(const IsolatedPlugin&) = delete;
  IsolatedPlugin& operator=(const IsolatedPlugin&) = delete;

  // RixPlugin_Init / RixPlugin_Deinit in the host: their result, or
  // kHostFailed. Past `timeoutMs` the host is killed (and started again).
  // After Init a restarted host is initialised again; after a Deinit (whatever
  // it returned) it is not.
  int32_t Init(uint32_t timeoutMs);
  int32_t Deinit(uint32_t timeoutMs);
  // A data call (op kSetData or kGetData): the plug-in's result, or kHostFailed
  // (the host ended, or the call ran past callTimeoutMs: then the host is killed).
  // `output` holds what the plug-in returned when the result is 0; `freed` says
  // whether the plug-in returned a block (released by RixPlugin_Free in the
  // host, with the result `freeRc`).
  int32_t Data(Op op, const uint8_t* input, size_t length, Payload& output, bool& freed,
               int32_t& freeRc);

  // A host runs with the library loaded and takes calls.
  bool Loaded() const;
  HostStatus Status() const;
  // Ends the supervisor; the host is killed and reaped. Idempotent. Calls in
  // progress are first given up to `drainMs` to answer (each within its own
  // bound), as a call inside the manager ends in a library released under it;
  // a call that arrives once the plug-in was stopped is answered kHostStopped.
  void Stop(uint32_t drainMs = 0);

  struct State;

 private:
  explicit IsolatedPlugin(std::shared_ptr<State> state);
  int32_t Call(Op op, const uint8_t* input, size_t length, Payload* output, bool* freed,
               int32_t* freeRc, uint32_t timeoutMs);
  std::shared_ptr<State> state_;
};

}  // namespace rix::plughost
