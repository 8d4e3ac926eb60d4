#include "link/bridge.h"

#include "base/ticks.h"

#include <chrono>
#include <thread>

namespace kesto {

ZB_STATUS Bridge::WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel) {
  const std::uint32_t start = GetTickCount32();
  ZB_STATUS status = ZB_OTHER_ERROR;
  *queued = 0;
  for (;;) {
    std::uint32_t n = 0;
    status = ZB_GetQueueStatus(handle, &n);
    if (status == ZB_OK) {
      *queued = n;
      if (n >= minBytes) return status;
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    if (TicksSince(start, GetTickCount32()) >= timeoutMs) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace kesto
