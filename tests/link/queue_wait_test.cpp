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
      // One more poll at the time-out; none at all when the clock's millisecond tick turned
      // between the start and the first poll's look at it.
      EXPECT_GE(bridge.polls.load(), 1);
      EXPECT_LE(bridge.polls.load(), 2);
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
  std::chrono::steady_clock::time_point started;  // just before the last wait() began
  // How long after the start of the last wait() the reply was due: a wait's own start is
  // later, so what it learns is less than this.
  std::chrono::microseconds dueAfterStart() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(due - started);
  }
  std::chrono::microseconds firstPollAfterStart() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(pollTimes.front() - started);
  }
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* queued) override {
    PolledBridge::ZB_GetQueueStatus(h, queued);
    *queued = std::chrono::steady_clock::now() >= due ? 1 : 0;
    return ZB_OK;
  }
  std::uint32_t wait(std::chrono::milliseconds replyAfter, QueueWaitPace* pace) {
    polls = 0;
    due = std::chrono::steady_clock::now() + replyAfter;
    pollTimes.clear();
    started = std::chrono::steady_clock::now();
    std::uint32_t queued = 0;
    EXPECT_EQ(WaitForQueue(1, 1, 3000, &queued, nullptr, pace), ZB_OK);
    EXPECT_EQ(queued, 1u);
    return static_cast<std::uint32_t>(polls.load());
  }
};

// What an unpaced wait learns of a reply: the last poll that found nothing, so always less
// than the reply's time (the poll that found it would give more). How much less depends on
// the poll spacing and, on a busy machine, on how late the polls ran: only that something
// was learnt is asked of the lower side.
void ExpectLearntBefore(const QueueWaitPace& pace, std::chrono::microseconds due) {
  EXPECT_LT(pace.expected, due);
  EXPECT_GT(pace.expected, std::chrono::microseconds(0));
}

// A worker's waits of one kind take about the same time each block: once one has been
// timed, the next sleeps up to that aim before its first poll. The aim then follows the
// replies: back by a little after a first poll that found the bytes (they may have come
// long before), further while it keeps happening; forward by part of how far past the first
// poll they came after one that did not. Sleeps are never shorter than asked, and a poll
// never finds bytes before they are due: the bounds below hold however busy the machine is.
TEST(QueueWait, APacedWaitAimsItsFirstPollAtWhatItLearntAndFollowsTheReplies) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  TimedReplyBridge bridge;
  ASSERT_EQ(bridge.ZB_SetLatencyTimer(1, 16), ZB_OK);  // first sleep 8 ms, polls then up to 1 ms apart
  const microseconds longestStep = QueueSleepCap(16);
  QueueWaitPace pace;

  // Not yet paced: a poll, 8 ms, then polls up to 1 ms apart; the time is learnt.
  bridge.wait(milliseconds(20), &pace);
  ExpectLearntBefore(pace, bridge.dueAfterStart());

  // Paced: no poll before the aim.
  pace.expected = milliseconds(15);
  pace.stepBack = microseconds(0);
  bridge.wait(milliseconds(20), &pace);
  EXPECT_GE(bridge.firstPollAfterStart(), milliseconds(15));

  // An aim past the reply: the first poll finds it, and the aim moves back by a step, then
  // twice as far at each such wait (up to the longest poll spacing), until a first poll
  // comes before the reply; the steps then start again from the smallest.
  pace.expected = milliseconds(23);
  pace.stepBack = microseconds(0);
  EXPECT_EQ(bridge.wait(milliseconds(20), &pace), 1u);
  EXPECT_EQ(pace.expected, milliseconds(23) - kQueuePaceStep);
  EXPECT_EQ(bridge.wait(milliseconds(20), &pace), 1u);
  EXPECT_EQ(pace.expected, milliseconds(23) - 3 * kQueuePaceStep);
  int foundAtFirst = 2;
  microseconds lastStep = pace.stepBack;
  while (foundAtFirst < 30 && bridge.wait(milliseconds(20), &pace) == 1) {
    ++foundAtFirst;
    EXPECT_LE(pace.stepBack, longestStep);
    lastStep = pace.stepBack;
  }
  // 2 + 4 + ... + 512 us, then 1 ms a wait: 3 ms back within a dozen waits (a wake-up a
  // millisecond late can add one more).
  EXPECT_LE(foundAtFirst, 14);
  EXPECT_EQ(lastStep, longestStep);
  EXPECT_EQ(pace.stepBack, microseconds(0));
  EXPECT_LT(pace.expected, milliseconds(21));

  // An aim well before the reply: the first poll misses, and the aim moves forward by an
  // eighth of how far past the first poll the reply came (the last poll that missed, to be
  // exact) and a step. A reply held up once moves it by no more than that.
  // The reply comes 30 ms after the aim; a sleep to the aim that a busy machine ends past the
  // reply finds it at the first poll and learns nothing of a miss: that wait is tried again.
  const microseconds aim = milliseconds(10);
  const auto& t = bridge.pollTimes;
  for (int attempt = 0; attempt < 5; ++attempt) {
    pace.expected = aim;
    pace.stepBack = microseconds(0);
    bridge.wait(milliseconds(40), &pace);
    if (t.size() >= 3) break;
  }
  ASSERT_GE(t.size(), 3u);
  const microseconds climb = pace.expected - aim;
  // The wait's first poll is no later than the bridge saw it, and its last miss no earlier
  // than the poll before that one.
  const auto polledFor = std::chrono::duration_cast<microseconds>(t[t.size() - 3] - t.front());
  EXPECT_GE(climb, polledFor / kQueuePaceClimbDivisor + kQueuePaceStep);
  // The last miss came before the reply, the first poll no sooner than the aim.
  EXPECT_LE(climb, (bridge.dueAfterStart() - aim) / kQueuePaceClimbDivisor + kQueuePaceStep);
}

// A worker sends the next block's command and hands over a report before it waits for the
// answer: the wait counts from the write it answers, not from its own start. What it learns
// is the answer's time from the write, and a paced wait sleeps only what is left of it.
TEST(QueueWait, AWaitThatBeginsAfterItsWriteCountsFromTheWrite) {
  using namespace std::chrono;
  TimedReplyBridge bridge;
  ASSERT_EQ(bridge.ZB_SetLatencyTimer(1, 16), ZB_OK);  // first sleep 8 ms, polls then 1 ms apart
  const milliseconds replyAfterWrite(250);
  const milliseconds busy(150);  // between the write and the wait

  // Returns how long after the reply was due the wait ended.
  const auto waitAfterWrite = [&](QueueWaitPace* pace) {
    pace->noteSent();
    bridge.due = pace->sent + replyAfterWrite;
    std::this_thread::sleep_for(busy);
    bridge.polls = 0;
    std::uint32_t queued = 0;
    EXPECT_EQ(bridge.WaitForQueue(1, 1, 3000, &queued, nullptr, pace), ZB_OK);
    EXPECT_EQ(queued, 1u);
    EXPECT_EQ(pace->sent, steady_clock::time_point{}) << "a noted write counts for one wait only";
    return duration_cast<milliseconds>(steady_clock::now() - bridge.due);
  };

  // Nothing learnt yet: what is learnt is counted from the write. The wait's first poll is
  // 150 ms after it and finds nothing, so at least that; from the wait's own start it would
  // be at most the 100 ms left.
  QueueWaitPace pace;
  waitAfterWrite(&pace);
  EXPECT_GE(pace.expected, duration_cast<microseconds>(busy));
  EXPECT_LT(pace.expected, duration_cast<microseconds>(replyAfterWrite));

  // Paced: the sleep is what is left of the time learnt after the 150 ms already gone.
  // Counted from the wait's start it would end 150 ms past the reply.
  EXPECT_LT(waitAfterWrite(&pace), milliseconds(100));
  EXPECT_GE(pace.expected, duration_cast<microseconds>(busy));

  // Without a noted write the wait counts from its own start.
  pace.expected = microseconds(0);
  bridge.wait(milliseconds(100), &pace);
  ExpectLearntBefore(pace, bridge.dueAfterStart());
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
