// Forwards server commands to the manager: each parameter string becomes one
// KIPC request SERVER_COMMAND (0x1A01) to endpoint 9, its data the string as
// UTF-16LE without a terminator. Commands go out one at a time in the order
// they were given. A command that finds no receiver on endpoint 9 (the
// manager is starting or restarting) is tried again until its patience runs
// out, then dropped and logged. A delivery that takes long (the manager does
// not take its messages) is logged as late and waited for to its end: KIPC
// still holds the request and delivers it when it can.
//
// Thread contract: Post and WaitIdle from any thread; Stop (also run by the
// destructor) by the owner. The worker shares its state with the forwarder
// through one shared object, so an input thread still holding the forwarder
// after Stop only finds its posts refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvlisten {

inline constexpr uint32_t kServerCommand = 0x1A01;

class CommandForwarder {
 public:
  // `patienceMs`: how long a command waits for a receiver on endpoint 9.
  explicit CommandForwarder(uint32_t patienceMs);
  ~CommandForwarder();
  CommandForwarder(const CommandForwarder&) = delete;
  CommandForwarder& operator=(const CommandForwarder&) = delete;

  // False when the KIPC endpoint could not be made (logged).
  bool Start();
  // Queues one parameter string (UTF-8); false after Stop or for an empty one.
  bool Post(const std::string& parameters, const std::string& source);
  // Waits up to `timeoutMs` until every command posted so far was handled.
  bool WaitIdle(uint32_t timeoutMs);
  // Drops what is still queued and ends the worker.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvlisten
