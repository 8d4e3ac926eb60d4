#include "link/bridge.h"

#include "base/short_sleep.h"
#include "base/ticks.h"

#include <algorithm>

namespace kesto {
namespace {

// What a wait that polled for its bytes teaches `pace`. Bytes found at the first poll after
// a learnt sleep may have been there long before: the sleep may have been too long, and
// the next wait polls closely again to learn the time anew. Otherwise the time is known to
// a poll's spacing: a shorter one is taken at once, a longer one only in part, so that a
// reply delayed once (a busy machine) does not make the next sleeps overshoot.
void Learn(QueueWaitPace& pace, bool foundRightAfterLearntSleep, std::chrono::steady_clock::time_point began) {
  using std::chrono::microseconds;
  if (foundRightAfterLearntSleep) {
    pace.expected = microseconds{0};
    return;
  }
  const auto took = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - began);
  if (pace.expected.count() == 0 || took < pace.expected)
    pace.expected = took;
  else
    pace.expected += (took - pace.expected) / 8;
}

}  // namespace

ZB_STATUS Bridge::WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel, QueueWaitPace* pace) {
  using std::chrono::microseconds;
  const std::uint32_t start = GetTickCount32();
  const auto began = std::chrono::steady_clock::now();
  const std::uint8_t latencyMs = latencyTimerMs();
  const microseconds cap = QueueSleepCap(latencyMs);
  // Sleeping this much less than the last such wait took leaves a few close polls before
  // the reply is due, so a reply that comes a little sooner is not overslept.
  const microseconds margin = cap;
  const microseconds firstWait = QueueFirstWait(latencyMs);
  const microseconds learnt = pace ? pace->expected - margin : microseconds{0};
  const bool learntFirst = learnt > firstWait;
  microseconds pause = kQueueFirstSleep;
  ZB_STATUS status = ZB_OTHER_ERROR;
  *queued = 0;
  for (int polls = 1;; ++polls) {
    std::uint32_t n = 0;
    status = ZB_GetQueueStatus(handle, &n);
    if (status == ZB_OK) {
      *queued = n;
      if (n >= minBytes) {
        if (pace && polls > 1) Learn(*pace, polls == 2 && learntFirst, began);
        return status;
      }
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // Never past the deadline by more than the tick that is running.
    const microseconds left{std::int64_t{timeoutMs - elapsed} * 1000};
    if (polls == 1) {
      // What is missing comes in a short packet, held by the latency timer: polling before
      // half of it has run, or before most of what this kind of wait took last, would only
      // wake the thread for nothing.
      ShortSleep(std::min(learntFirst ? learnt : firstWait, left));
      continue;
    }
    ShortSleep(std::min({pause, cap, left}));
    // After a learnt sleep the reply is due within the margin: poll at the shortest spacing.
    if (!learntFirst) pause = std::min(pause * 2, cap);
  }
}

}  // namespace kesto
