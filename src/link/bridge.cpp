#include "link/bridge.h"

#include "base/short_sleep.h"
#include "base/text.h"
#include "base/ticks.h"

#include <algorithm>
#include <thread>

namespace kesto {
namespace {

// What a wait that polled for its bytes teaches `pace`. `firstPoll` and `lastMiss` (the last
// poll that found too little) count from the write the bytes answer.
void LearnUnpaced(QueueWaitPace& pace, std::chrono::microseconds lastMiss) {
  // The bytes came after the last poll that missed: a first poll aimed there finds them
  // with little delay.
  pace.expected = lastMiss;
  pace.stepBack = std::chrono::microseconds{0};
}

void LearnPaced(QueueWaitPace& pace, bool foundAtFirstPoll, std::chrono::microseconds firstPoll,
                std::chrono::microseconds lastMiss, std::chrono::microseconds longestStep) {
  using std::chrono::microseconds;
  if (foundAtFirstPoll) {
    // The bytes may have been there long before: aim earlier, twice as far at each such
    // wait in a row, so that an aim far too late is mended within a few waits.
    pace.stepBack = pace.stepBack.count() == 0 ? kQueuePaceStep : std::min(pace.stepBack * 2, longestStep);
    pace.expected = std::max(microseconds{0}, pace.expected - pace.stepBack);
    return;
  }
  // Too early: the bytes came after the last poll that missed.
  pace.stepBack = microseconds{0};
  pace.expected += (lastMiss - firstPoll) / kQueuePaceClimbDivisor + kQueuePaceStep;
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
  const microseconds firstWait = QueueFirstWait(latencyMs);
  const bool paced = pace && pace->expected > firstWait;
  const microseconds firstSleep = std::max(microseconds{0}, (paced ? pace->expected : firstWait) - gone);
  microseconds pause = paced ? kQueueClosePoll : kQueueFirstSleep;
  ZB_STATUS status = ZB_OTHER_ERROR;
  *queued = 0;
  const auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<microseconds>(t - began);
  };
  auto firstPoll = began;
  auto lastMiss = began;  // the last poll that found too little
  // A paced wait sleeps up to its aim before its first poll. Otherwise it asks at once, and
  // sleeps after a first poll that found too little.
  if (paced) ShortSleep(std::min(firstSleep, microseconds{std::int64_t{timeoutMs} * 1000}));
  for (int polls = 1;; ++polls) {
    std::uint32_t n = 0;
    const auto asked = std::chrono::steady_clock::now();
    if (polls == 1) firstPoll = asked;
    status = ZB_GetQueueStatus(handle, &n);
    if (status == ZB_OK) {
      *queued = n;
      if (n >= minBytes) {
        // Bytes found by the first poll of an unpaced wait tell nothing of when they came.
        if (pace && paced) LearnPaced(*pace, polls == 1, since(firstPoll), since(lastMiss), cap);
        else if (pace && polls > 1) LearnUnpaced(*pace, since(lastMiss));
        return status;
      }
    }
    lastMiss = asked;
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // Never past the deadline by more than the tick that is running.
    const microseconds left{std::int64_t{timeoutMs - elapsed} * 1000};
    if (paced && std::chrono::steady_clock::now() - firstPoll < kQueueCloseSpin) {
      // Aimed at the bytes and just short of them: a timed sleep would end tens of
      // microseconds late on many machines, so the thread only gives way to others.
      std::this_thread::yield();
      continue;
    }
    if (polls == 1 && !paced && firstSleep.count() > 0) {
      // What is missing comes in a short packet, held by the latency timer: polling before
      // half of it has run would only wake the thread for nothing.
      ShortSleep(std::min(firstSleep, left));
      continue;
    }
    ShortSleep(std::min({pause, cap, left}));
    pause = std::min(pause * 2, cap);
  }
}

QString LibraryVersionText(std::uint32_t word) {
  return Hex((word >> 16) & 0xFF) + QLatin1Char('.') + Hex((word >> 8) & 0xFF) + QLatin1Char('.') + Hex(word & 0xFF);
}

}  // namespace kesto
