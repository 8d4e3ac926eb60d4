// Worker workers: the launch step (also when a thread cannot be started), matching reports to
// workers when the system reuses thread ids, and stopping workers wherever they wait.

#include "fake_loader_bridge.h"
#include "worker_harness.h"

#include "workers/flash_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace kesto {
namespace {

using test::FakeLoaderBridge;
using test::ManualClock;
using test::WorkerHarness;

void DoneAtOnce(WorkerContext& c) { c.ReportDone(); }
void ProgressThenDone(WorkerContext& c) {
  if (c.ReportProgress(1)) c.ReportDone();
}

TEST(WorkerSlots, AThreadThatCannotBeStartedLeavesItsSlotIdleAndTheOthersRun) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  int starts = 0;
  h.workers.setThreadStart([&starts](std::function<void()> run) -> std::optional<std::thread> {
    if (starts++ == 1) return std::nullopt;
    return std::thread(std::move(run));
  });

  EXPECT_TRUE(h.workers.Launch(0, DoneAtOnce, {11, 0, 0}, bridge, nullptr));
  EXPECT_FALSE(h.workers.Launch(1, DoneAtOnce, {12, 1, 0}, bridge, nullptr));
  EXPECT_TRUE(h.workers.Launch(2, DoneAtOnce, {13, 2, 0}, bridge, nullptr));
  EXPECT_EQ(h.workers.entry(1).Running, 0);
  EXPECT_FALSE(h.workers.entry(1).ThreadHandle);
  EXPECT_EQ(h.workers.entry(0).Running, 1);
  EXPECT_NE(h.workers.entry(0).ThreadId, 0u);

  ASSERT_TRUE(h.pumpUntilIdle());
  ASSERT_EQ(h.seen.size(), 2u);
  // The two workers run at the same time: their reports come in either order.
  std::vector<int> reported{h.seen[0].slot, h.seen[1].slot};
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<int>{0, 2}));
  EXPECT_FALSE(h.workers.entry(0).ThreadHandle);
}

// Runs every worker body on one long-lived thread, one after the other, so that two workers
// of two runs carry the same operating-system thread id, as when the system reuses an id.
class OneOsThread {
 public:
  OneOsThread() : executor_([this] { loop(); }) {}
  ~OneOsThread() {
    {
      std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    cv_.notify_all();
    executor_.join();
  }
  WorkerSlots::ThreadStart start() {
    return [this](std::function<void()> run) -> std::optional<std::thread> {
      auto finished = std::make_shared<std::promise<void>>();
      {
        std::lock_guard<std::mutex> lock(m_);
        tasks_.push_back([run = std::move(run), finished] {
          run();
          finished->set_value();
        });
      }
      cv_.notify_all();
      return std::thread([finished] { finished->get_future().wait(); });
    };
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::thread executor_;
};

TEST(WorkerSlots, AReportIsCreditedToItsOwnSlotWhenAStaleEntryHoldsTheSameThreadId) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  OneOsThread os;
  h.workers.setThreadStart(os.start());

  // An earlier run's worker of slot 0 has ended; its entry keeps its thread id.
  ASSERT_TRUE(h.workers.Launch(0, DoneAtOnce, {11, 0, 0}, bridge, nullptr));
  ASSERT_TRUE(h.pumpUntilIdle());
  // A new worker of slot 1 gets the same thread id.
  ASSERT_TRUE(h.workers.Launch(1, ProgressThenDone, {12, 1, 0}, bridge, nullptr));
  ASSERT_EQ(h.workers.entry(0).ThreadId, h.workers.entry(1).ThreadId);
  ASSERT_TRUE(h.pumpUntilIdle());

  ASSERT_EQ(h.seen.size(), 3u);
  EXPECT_EQ(h.seen[1].code, WorkerProgress);
  EXPECT_EQ(h.seen[1].slot, 1);
  EXPECT_EQ(h.seen[2].slot, 1);
  EXPECT_EQ(h.seen[2].threadId, h.workers.entry(1).ThreadId);  // the text still shows the system's id
}

#if defined(__linux__)
// A worker waits for its box hundreds of times a second: its timed waits must end on time,
// not up to the 50 us late Linux allows a thread by default.
std::atomic<unsigned long> g_workerSlackNs{0};
void NoteTimerSlack(WorkerContext& c) {
  g_workerSlackNs = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
  c.ReportDone();
}

TEST(WorkerSlots, AWorkerThreadsTimedWaitsEndOnTime) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  ASSERT_TRUE(h.workers.Launch(0, NoteTimerSlack, {11, 0, 0}, bridge, nullptr));
  ASSERT_TRUE(h.pumpUntilIdle());
  EXPECT_GT(g_workerSlackNs.load(), 0ul);
  EXPECT_LE(g_workerSlackNs.load(), 1000ul);
}
#endif

TEST(WorkerSlots, FindWorkerSlotLooksOnlyAtTheBoxesFound) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  ASSERT_TRUE(h.workers.Launch(3, DoneAtOnce, {11, 3, 0}, bridge, nullptr));
  const WorkerToken token = h.workers.entry(3).Token;
  EXPECT_EQ(h.workers.FindWorkerSlot(token, 4), 3);
  EXPECT_EQ(h.workers.FindWorkerSlot(token, 3), -1);
  EXPECT_EQ(h.workers.FindWorkerSlot(token, 0), -1);
  EXPECT_EQ(h.workers.FindWorkerSlot(0, 10), -1);
  ASSERT_TRUE(h.pumpUntilIdle());
}

TEST(WorkerSlots, StopWorkersReleasesAWorkerBlockedInAReportAndItsReportNeverArrives) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  ASSERT_TRUE(h.workers.Launch(0, ProgressThenDone, {11, 0, 0}, bridge, nullptr));
  ASSERT_TRUE(h.workers.Launch(1, ProgressThenDone, {12, 1, 0}, bridge, nullptr));
  // Both wait in their first report; the window thread handles no event meanwhile.
  for (int i = 0; i < 10000 && h.channel.pending() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(h.channel.pending(), 2u);

  auto stopped = std::async(std::launch::async, [&] { return h.workers.StopWorkers(2); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "StopWorkers waited for the window";
  EXPECT_EQ(stopped.get(), 2);
  EXPECT_EQ(h.workers.entry(0).Running, 0);
  EXPECT_FALSE(h.workers.entry(1).ThreadHandle);

  for (int i = 0; i < 10; ++i) ProcessEventsUpTo(2);
  EXPECT_TRUE(h.seen.empty());
  EXPECT_EQ(h.workers.StopWorkers(2), 0);  // a second call stops nothing
}

// A launch into a slot whose worker was never released (its last report never handled)
// stops and joins that worker first: the slot's thread is never dropped while it runs.
TEST(WorkerSlots, ALaunchIntoASlotStillHoldingAWorkerStopsThatWorkerFirst) {
  ManualClock clock;
  FakeLoaderBridge bridge(clock);
  WorkerHarness h;
  ASSERT_TRUE(h.workers.Launch(0, ProgressThenDone, {11, 0, 0}, bridge, nullptr));
  const WorkerToken first = h.workers.entry(0).Token;
  for (int i = 0; i < 10000 && h.channel.pending() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(h.channel.pending(), 1u);  // blocked in its first report

  ASSERT_TRUE(h.workers.Launch(0, DoneAtOnce, {11, 0, 0}, bridge, nullptr));
  EXPECT_NE(h.workers.entry(0).Token, first);
  ASSERT_TRUE(h.pumpUntilIdle());
  // Only the new worker's report arrives; the stopped one's never does.
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].code, WorkerDone);
  EXPECT_EQ(h.seen[0].slot, 0);
}

// A bridge whose queue waits are the plain polling wait of the bridge layer: with the clock
// standing still, only the stop flag can end a wait for an acknowledgement that never comes.
class SilentLoader : public FakeLoaderBridge {
 public:
  using FakeLoaderBridge::FakeLoaderBridge;
  ZB_STATUS WaitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel, QueueWaitPace* pace = nullptr) override {
    return Bridge::WaitForQueue(h, minBytes, timeoutMs, queued, cancel, pace);
  }
};

TEST(WorkerSlots, StopWorkersEndsAWorkerWaitingOnItsPortWithoutAReport) {
  ManualClock clock;
  ScopedTickSource ticks(&clock);
  SilentLoader bridge(clock);
  bridge.withPort(11, [](auto& p) { p.noDataAckAt = 0; });
  auto image = std::make_unique<RomImage>();
  WorkerHarness h;
  ASSERT_TRUE(h.workers.Launch(0, WriteSecondGenWorker, {11, 0, 4}, bridge, image.get()));
  for (int i = 0; i < 10000 && bridge.port(11).writes.size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(bridge.port(11).writes.size(), 2u);  // command and data sent, waiting for the ack

  auto stopped = std::async(std::launch::async, [&] { return h.workers.StopWorkers(1); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 10; ++i) ProcessEventsUpTo(2);
  EXPECT_TRUE(h.seen.empty());
  EXPECT_EQ(bridge.port(11).writes.size(), 2u);  // nothing more went to the port
}

}  // namespace
}  // namespace kesto
