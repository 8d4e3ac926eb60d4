#include "link/bridge.h"

#include "base/short_sleep.h"
#include "base/text.h"
#include "base/ticks.h"

#include <algorithm>

namespace kesto {
namespace {

// What a wait that polled for its bytes teaches `pace`. The bytes came after the poll before
// the one that found them: that poll's time is what is learnt, so that the next sleep ends
// before the bytes are due rather than around it; a shorter time is taken at once, a longer
// one only in part, so that a reply delayed once (a busy machine) does not make the next
// sleeps overshoot. Bytes found at the first poll after a learnt sleep may have been there
// long before: the sleep may have been too long, and the time is moved back by `minStep`,
// twice that if the next such sleep also finds them, and so on, until a wait times its
// bytes again. A slightly late wake-up costs the next wait a few polls; a time far too long
// is corrected within a few waits.
void Learn(QueueWaitPace& pace, bool foundRightAfterLearntSleep, std::chrono::microseconds notBefore,
           std::chrono::microseconds minStep) {
  using std::chrono::microseconds;
  if (foundRightAfterLearntSleep) {
    pace.stepBack = pace.stepBack.count() == 0 ? minStep : pace.stepBack * 2;
    pace.expected = std::max(microseconds{0}, pace.expected - pace.stepBack);
    return;
  }
  pace.stepBack = microseconds{0};
  if (pace.expected.count() == 0 || notBefore < pace.expected)
    pace.expected = notBefore;
  else
    pace.expected += (notBefore - pace.expected) / 8;
}

}  // namespace

ZB_STATUS Bridge::WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel, QueueWaitPace* pace) {
  using std::chrono::microseconds;
  const std::uint32_t start = GetTickCount32();
  const auto now = std::chrono::steady_clock::now();
  // Counted from the write the bytes answer, when the worker noted it: the time spent since
  // then comes off the first sleep, and what is learnt does not depend on it.
  auto began = now;
  if (pace) {
    if (pace->sent != std::chrono::steady_clock::time_point{} && pace->sent <= now) began = pace->sent;
    pace->sent = {};
  }
  const auto gone = std::chrono::duration_cast<std::chrono::microseconds>(now - began);
  const std::uint8_t latencyMs = latencyTimerMs();
  const microseconds cap = QueueSleepCap(latencyMs);
  // Sleeping this much less than the last such wait took leaves a close poll or two before
  // the reply is due (a thread woken from a sleep runs some tens of microseconds late), so
  // a reply that comes a little sooner is seldom overslept.
  const microseconds margin = cap / 2;
  const microseconds firstWait = QueueFirstWait(latencyMs);
  const microseconds learnt = pace ? pace->expected - margin : microseconds{0};
  const bool learntFirst = learnt > firstWait;
  const microseconds firstSleep = std::max(microseconds{0}, (learntFirst ? learnt : firstWait) - gone);
  microseconds pause = kQueueFirstSleep;
  ZB_STATUS status = ZB_OTHER_ERROR;
  *queued = 0;
  auto lastMiss = began;  // the last poll that found too little
  // With a learnt time still ahead the bytes are not there yet: the wait sleeps before its
  // first poll. Otherwise it asks at once, and sleeps after a first poll that found too little.
  const bool learntSleep = learntFirst && firstSleep.count() > 0;
  if (learntSleep) ShortSleep(std::min(firstSleep, microseconds{std::int64_t{timeoutMs} * 1000}));
  for (int polls = 1;; ++polls) {
    std::uint32_t n = 0;
    const auto asked = std::chrono::steady_clock::now();
    status = ZB_GetQueueStatus(handle, &n);
    if (status == ZB_OK) {
      *queued = n;
      if (n >= minBytes) {
        const bool rightAfterLearntSleep = learntSleep && polls == 1;
        // Bytes found by the first poll tell nothing of when they came, unless it followed a
        // learnt sleep, which may have been too long.
        if (pace && (polls > 1 || rightAfterLearntSleep))
          Learn(*pace, rightAfterLearntSleep, std::chrono::duration_cast<microseconds>(lastMiss - began), 2 * margin);
        return status;
      }
    }
    lastMiss = asked;
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // Never past the deadline by more than the tick that is running.
    const microseconds left{std::int64_t{timeoutMs - elapsed} * 1000};
    if (polls == 1 && !learntSleep && firstSleep.count() > 0) {
      // What is missing comes in a short packet, held by the latency timer: polling before
      // half of it has run would only wake the thread for nothing.
      ShortSleep(std::min(firstSleep, left));
      continue;
    }
    ShortSleep(std::min({pause, cap, left}));
    // After a learnt sleep the reply is due within the margin: poll at the shortest spacing.
    if (!learntFirst) pause = std::min(pause * 2, cap);
  }
}

QString LibraryVersionText(std::uint32_t word) {
  return Hex((word >> 16) & 0xFF) + QLatin1Char('.') + Hex((word >> 8) & 0xFF) + QLatin1Char('.') + Hex(word & 0xFF);
}

}  // namespace kesto
