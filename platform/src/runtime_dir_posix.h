// Internal: the cache behind RuntimeDir().
#pragma once

#include <sys/stat.h>

namespace rix::platform::detail {

// RuntimeDir() remembers the root it found (and created) last. A caller that
// finds the root gone (ENOENT) forgets it, so that the next RuntimeDir()
// creates it again, and retries once.
void ForgetRuntimeDir();

// Whether the runtime root holding the namespace open as `namespaceFd` can be
// trusted: owned by root or this account, and when others may write it, with
// the sticky bit (nobody can then move another's namespace away).
bool RuntimeRootIsSafe(int namespaceFd);

}  // namespace rix::platform::detail
