// Internal: the cache behind RuntimeDir().
#pragma once

namespace rix::platform::detail {

// RuntimeDir() remembers the root it found (and created) last. A caller that
// finds the root gone (ENOENT) forgets it, so that the next RuntimeDir()
// creates it again, and retries once.
void ForgetRuntimeDir();

}  // namespace rix::platform::detail
