#pragma once
// Event processing from inside a wait on the window thread.

namespace kesto {

// Handles every pending event of the calling thread. With maxWaitMs > 0, when nothing is
// pending, it sleeps until an event arrives or maxWaitMs has passed, then handles what came.
void ProcessEventsUpTo(int maxWaitMs);

}  // namespace kesto
