// Internal: links an Event to an eventfd, for waits that block in poll().
#pragma once

#include <memory>

#include "rix/platform/sync.h"

namespace rix::platform::detail {

// While alive, writes 1 to the eventfd `kickFd` whenever the event may have
// become signalled (Set or Pulse through any handle, in any process). The
// event is kept alive by the link; the descriptor stays the caller's and must
// outlive the link.
class EventLink {
 public:
  virtual ~EventLink() = default;
};

// Local events are linked directly (their Set runs in this process); named
// manual-reset events through a process-wide watcher thread, which wakes only
// when the event changes. nullptr when the event cannot be linked (a named
// auto-reset event, a full watcher): the caller then waits another way.
std::unique_ptr<EventLink> LinkEvent(const std::shared_ptr<Event>& event, int kickFd);

// Named manual-reset events, through the watcher (event_watch_posix.cpp).
std::unique_ptr<EventLink> WatchNamedEvent(const std::shared_ptr<Event>& event, int kickFd);

// Whether the event stays signalled until reset.
bool EventIsManualReset(const Event& event);

// Adds 1 to an eventfd (a full counter stays readable: nothing is lost).
void Kick(int kickFd);

}  // namespace rix::platform::detail
