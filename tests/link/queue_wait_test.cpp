// The default wait on a port's queue (the library backend's): it ends on the bytes, the
// time-out or the stop, and between polls it sleeps instead of holding a core.
#include "link/bridge.h"

#include "link/script_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kesto {
namespace {

// Counts the queue polls; the queue holds `queuedNow` bytes.
class PolledBridge : public test::ScriptBridge {
 public:
  std::atomic<int> polls{0};
  std::atomic<std::uint32_t> queuedNow{0};
  std::vector<std::chrono::steady_clock::time_point> pollTimes;  // the polling thread's only
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE, std::uint32_t* queued) override {
    polls.fetch_add(1);
    pollTimes.push_back(std::chrono::steady_clock::now());
    *queued = queuedNow.load();
    return ZB_OK;
  }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE, std::uint8_t ms) override {
    noteLatencyTimer(ms);
    return ZB_OK;
  }
};

std::uint32_t MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST(QueueWait, EndsOnTheBytesTheTimeOutOrTheStopAfterOnePoll) {
  const struct {
    const char* what;
    std::uint32_t queuedNow, minBytes, timeoutMs;
    bool stopped;
    std::uint32_t expectQueued;
  } cases[] = {
      {"enough bytes queued", 129, 129, 3000, false, 129},
      {"more than asked", 7, 1, 3000, false, 7},
      {"no time at all", 3, 129, 0, false, 3},
      {"stopped before", 3, 129, 3000, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PolledBridge bridge;
    bridge.queuedNow = c.queuedNow;
    std::atomic<bool> stop{c.stopped};
    std::uint32_t queued = 0;
    EXPECT_EQ(bridge.WaitForQueue(1, c.minBytes, c.timeoutMs, &queued, &stop), ZB_OK);
    EXPECT_EQ(queued, c.expectQueued);
    EXPECT_EQ(bridge.polls.load(), 1);
  }
}

TEST(QueueWait, AStopFromAnotherThreadEndsALongWait) {
  PolledBridge bridge;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t queued = 99;
  bridge.WaitForQueue(1, 1, 60000, &queued, &stop);
  stopper.join();
  EXPECT_EQ(queued, 0u);
  EXPECT_LT(MsSince(start), 30000u);  // far below the minute asked for
}

// A wait that finds nothing sleeps between its polls: at most one poll per longest sleep
// (a sixteenth of the latency timer), however long it lasts.
TEST(QueueWait, PollsAreSpacedBySleepsBoundedByTheLatencyTimer) {
  PolledBridge bridge;
  ASSERT_EQ(bridge.ZB_SetLatencyTimer(1, 16), ZB_OK);
  EXPECT_EQ(bridge.latencyTimerMs(), 16);
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t queued = 0;
  bridge.WaitForQueue(1, 1, 300, &queued, nullptr);
  const std::uint32_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 290u);  // the deadline runs on the millisecond tick count
  // 1 ms sleeps at most 300 polls in 300 ms, a few more while the sleeps grow.
  EXPECT_LE(bridge.polls.load(), 10 + static_cast<int>(elapsed));
  EXPECT_GE(bridge.polls.load(), 3);
}

// What a first poll misses comes in a short packet, which the bridge holds for its latency
// timer: the second poll waits half of it (sleeps are never shorter than asked, so a busy
// machine can only make the gap longer).
TEST(QueueWait, TheSecondPollWaitsHalfTheLatencyTimer) {
  const struct {
    std::uint8_t latencyMs;
    std::uint32_t timeoutMs;
    bool endsAtSecondPoll;  // the time-out comes before half the timer
  } cases[] = {
      {16, 5, true},    // 8 ms asked, the time-out comes first: one more poll, at the time-out
      {16, 12, false},  // 8 ms, then polls at most 1 ms apart to the time-out
      {4, 1, true},     // 2 ms asked, 1 ms left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    PolledBridge bridge;
    ASSERT_EQ(bridge.ZB_SetLatencyTimer(1, c.latencyMs), ZB_OK);
    std::uint32_t queued = 0;
    bridge.WaitForQueue(1, 1, c.timeoutMs, &queued, nullptr);
    if (c.endsAtSecondPoll) {
      EXPECT_EQ(bridge.polls.load(), 2);
    } else {
      ASSERT_GE(bridge.pollTimes.size(), 2u);
      EXPECT_GE(bridge.pollTimes[1] - bridge.pollTimes[0], QueueFirstWait(c.latencyMs));
    }
  }
  EXPECT_EQ(QueueFirstWait(4), std::chrono::microseconds(2000));
  EXPECT_EQ(QueueFirstWait(1), std::chrono::microseconds(500));
  EXPECT_EQ(QueueFirstWait(0), kQueueFirstSleep);
}

// Bytes that come a set time after each wait begins, as a block's acknowledgement does.
class TimedReplyBridge : public PolledBridge {
 public:
  std::chrono::steady_clock::time_point due;
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* queued) override {
    PolledBridge::ZB_GetQueueStatus(h, queued);
    *queued = std::chrono::steady_clock::now() >= due ? 1 : 0;
    return ZB_OK;
  }
  std::uint32_t wait(std::chrono::milliseconds replyAfter, QueueWaitPace* pace) {
    polls = 0;
    due = std::chrono::steady_clock::now() + replyAfter;
    std::uint32_t queued = 0;
    EXPECT_EQ(WaitForQueue(1, 1, 3000, &queued, nullptr, pace), ZB_OK);
    EXPECT_EQ(queued, 1u);
    return static_cast<std::uint32_t>(polls.load());
  }
};

// A worker's waits of one kind take about the same time each block: once one has been
// timed, the next sleeps most of it at once and polls closely only at its end. Sleeps are
// never shorter than asked, so a busy machine can only make the counts smaller.
TEST(QueueWait, APacedWaitSleepsMostOfWhatTheLastOneTookBeforeItPollsClosely) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  TimedReplyBridge bridge;
  ASSERT_EQ(bridge.ZB_SetLatencyTimer(1, 16), ZB_OK);  // first sleep 8 ms, polls then 1 ms apart
  QueueWaitPace pace;
  // The wait's clock starts a little after the reply's: what it learns of a 100 ms reply can
  // be a few microseconds short of it.
  const microseconds slack(1000);

  // Not yet paced: 8 ms, then about ninety polls up to 1 ms apart; the time is learnt.
  bridge.wait(milliseconds(100), &pace);
  EXPECT_GE(pace.expected, microseconds(100000) - slack);
  EXPECT_LT(pace.expected, microseconds(3000000));

  // Paced: one sleep to the longest poll spacing (1 ms) before the 100 ms, then polls 50 us
  // apart: the first poll, the one after the sleep, at most twenty-one more.
  const std::uint32_t polls = bridge.wait(milliseconds(100), &pace);
  EXPECT_LE(polls, 23u);
  if (polls > 2)
    EXPECT_GE(pace.expected, microseconds(100000) - slack);
  else  // the sleep ran past the reply (a busy machine): learnt anew next time
    EXPECT_EQ(pace.expected, microseconds(0));

  // A reply much sooner than learnt: found at the first poll after the sleep, which may
  // have been too long; the next wait polls closely again and learns the shorter time.
  pace.expected = microseconds(400000);
  EXPECT_EQ(bridge.wait(milliseconds(100), &pace), 2u);
  EXPECT_EQ(pace.expected, microseconds(0));
  bridge.wait(milliseconds(100), &pace);
  EXPECT_GE(pace.expected, microseconds(100000) - slack);
  EXPECT_LT(pace.expected, microseconds(400000) - QueueSleepCap(16));

  // One reply slow (a busy machine): the pace takes only an eighth of the extra time.
  pace.expected = microseconds(100000);
  bridge.wait(milliseconds(300), &pace);
  EXPECT_GE(pace.expected, microseconds(100000 + 200000 / 8) - slack);
  EXPECT_LT(pace.expected, microseconds(100000 + 200000 / 2));
}

TEST(QueueWait, TheLongestSleepIsASixteenthOfTheLatencyTimer) {
  using std::chrono::microseconds;
  EXPECT_EQ(QueueSleepCap(16), microseconds(1000));
  EXPECT_EQ(QueueSleepCap(4), microseconds(250));
  EXPECT_EQ(QueueSleepCap(2), microseconds(125));
  EXPECT_EQ(QueueSleepCap(1), kQueueShortestCap);
  EXPECT_EQ(QueueSleepCap(0), kQueueShortestCap);
}

}  // namespace
}  // namespace kesto
