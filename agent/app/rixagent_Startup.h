// The manager's start-up and shutdown steps. Both run on the main thread.
#pragma once

#include <memory>

namespace rix {

namespace platform {
class Event;
}

// Settles the registry minimums, creates and initialises the plug-in host,
// then initialises the dispatcher with the terminate event. False when the SDK
// endpoint could not be opened.
bool RixagentStartup(std::shared_ptr<platform::Event> terminateEvent);

// Undoes exactly what the start-up step achieved, also when it failed half
// way: the dispatcher (whichever endpoints opened, then the update manager),
// then the plug-ins' concurrent de-initialisation and the host. Does nothing
// when the start-up step never ran.
void RixagentShutdown();

}  // namespace rix
