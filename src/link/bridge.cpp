#include "link/bridge.h"

#include "base/short_sleep.h"
#include "base/ticks.h"

#include <algorithm>

namespace kesto {

ZB_STATUS Bridge::WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel) {
  const std::uint32_t start = GetTickCount32();
  const std::uint8_t latencyMs = latencyTimerMs();
  const std::chrono::microseconds cap = QueueSleepCap(latencyMs);
  std::chrono::microseconds pause = kQueueFirstSleep;
  ZB_STATUS status = ZB_OTHER_ERROR;
  *queued = 0;
  for (int polls = 1;; ++polls) {
    std::uint32_t n = 0;
    status = ZB_GetQueueStatus(handle, &n);
    if (status == ZB_OK) {
      *queued = n;
      if (n >= minBytes) return status;
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // Never past the deadline by more than the tick that is running.
    const std::chrono::microseconds left{std::int64_t{timeoutMs - elapsed} * 1000};
    if (polls == 1) {
      // What is missing comes in a short packet, held by the latency timer: polling before
      // half of it has run would only wake the thread for nothing.
      ShortSleep(std::min(QueueFirstWait(latencyMs), left));
      continue;
    }
    ShortSleep(std::min({pause, cap, left}));
    pause = std::min(pause * 2, cap);
  }
}

}  // namespace kesto
