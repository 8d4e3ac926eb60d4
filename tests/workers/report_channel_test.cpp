// The report channel: synchronous sends, one report at a time on the window thread, and
// senders released (and their reports dropped) by a stop.

#include "base/event_wait.h"
#include "workers/report_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kesto {
namespace {

bool PumpUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    ProcessEventsUpTo(5);
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A sender's thread, joined on every way out of a test (a failed assertion included): a
// sender still waiting then is stopped first, so that the join cannot wait for ever.
class SenderThread {
 public:
  SenderThread() = default;
  SenderThread(ReportChannel& channel, std::atomic<bool>& stop, std::function<void()> body)
      : channel_(&channel), stop_(&stop), thread_(std::move(body)) {}
  SenderThread(SenderThread&&) = default;
  SenderThread& operator=(SenderThread&& other) {
    finish();
    channel_ = other.channel_;
    stop_ = other.stop_;
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~SenderThread() { finish(); }
  void join() { thread_.join(); }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    channel_->wakeSenders();
    thread_.join();
  }
  ReportChannel* channel_ = nullptr;
  std::atomic<bool>* stop_ = nullptr;
  std::thread thread_;
};

WorkerReport Report(int code, WorkerToken token) {
  WorkerReport r;
  r.code = code;
  r.token = token;
  return r;
}

TEST(ReportChannel, SenderWaitsUntilTheWindowThreadHasHandledItsReport) {
  ReportChannel channel;
  std::atomic<bool> stop{false};
  std::atomic<bool> returned{false};
  std::vector<WorkerToken> handled;
  QThread* handlerThread = nullptr;
  channel.setHandler([&](WorkerReport& r) {
    handlerThread = QThread::currentThread();
    EXPECT_FALSE(returned.load()) << "the sender went on before its report was handled";
    handled.push_back(r.token);
  });

  std::atomic<bool> result{false};
  SenderThread sender(channel, stop, [&] {
    result = channel.send(Report(WorkerDone, 7), stop);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return channel.pending() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // nobody handled events yet

  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  sender.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(handled, std::vector<WorkerToken>{7});
  EXPECT_EQ(handlerThread, QThread::currentThread());
}

TEST(ReportChannel, NoReportIsHandledInsideAnotherEvenWhenTheHandlerWaitsForEvents) {
  ReportChannel channel;
  std::atomic<bool> stop{false};
  int depth = 0, deepest = 0;
  std::vector<WorkerToken> order;
  SenderThread second;
  channel.setHandler([&](WorkerReport& r) {
    ++depth;
    deepest = std::max(deepest, depth);
    order.push_back(r.token);
    if (r.token == 1) {
      // A wait of the window thread while handling: another worker reports meanwhile.
      second = SenderThread(channel, stop, [&] { channel.send(Report(WorkerProgress, 2), stop); });
      EXPECT_TRUE(WaitUntil([&] { return channel.pending() == 1; }));
      for (int i = 0; i < 20; ++i) ProcessEventsUpTo(2);
      EXPECT_EQ(order.size(), 1u) << "a report was handled inside another";
    }
    --depth;
  });

  std::atomic<bool> firstDone{false};
  SenderThread first(channel, stop, [&] {
    channel.send(Report(WorkerProgress, 1), stop);
    firstDone = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 2; }));
  first.join();
  second.join();
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(order, (std::vector<WorkerToken>{1, 2}));
}

TEST(ReportChannel, AHeldChannelHandsNothingOverUntilItIsReleased) {
  ReportChannel channel;
  std::atomic<bool> stop{false};
  std::vector<WorkerToken> handled;
  channel.setHandler([&](WorkerReport& r) { handled.push_back(r.token); });

  channel.hold();
  std::atomic<bool> returned{false};
  SenderThread sender(channel, stop, [&] {
    channel.send(Report(WorkerProgress, 4), stop);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return channel.pending() == 1; }));
  // The window thread handles its events (as between two launches): the report stays queued.
  for (int i = 0; i < 10; ++i) ProcessEventsUpTo(2);
  EXPECT_TRUE(handled.empty());
  EXPECT_FALSE(returned.load());

  channel.release();
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  sender.join();
  EXPECT_EQ(handled, std::vector<WorkerToken>{4});
}

// Ten boxes' workers report at once: each sender is released by its own report, in its own
// order, and a stop releases exactly the senders it stops, however many others wait.
TEST(ReportChannel, TenSendersAreEachReleasedByTheirOwnReportsAndOnlyStoppedOnesByAStop) {
  constexpr int kSenders = 10;
  constexpr int kReports = 200;
  ReportChannel channel;
  std::vector<std::vector<int>> handled(kSenders);
  channel.setHandler([&](WorkerReport& r) { handled[r.token].push_back(r.code); });

  std::atomic<bool> noStop{false};
  std::atomic<int> refused{0}, finished{0};
  std::vector<SenderThread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back(channel, noStop, [&, s] {
      for (int i = 0; i < kReports; ++i)
        if (!channel.send(Report(i, s), noStop)) ++refused;
      ++finished;
    });
  ASSERT_TRUE(PumpUntil([&] { return finished.load() == kSenders; }));
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<int> inOrder(kReports);
  for (int i = 0; i < kReports; ++i) inOrder[i] = i;
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(handled[s], inOrder) << "sender " << s;

  // All ten wait with the window thread busy elsewhere; every odd one is stopped.
  for (auto& h : handled) h.clear();
  std::vector<std::unique_ptr<std::atomic<bool>>> stops;
  for (int s = 0; s < kSenders; ++s) stops.push_back(std::make_unique<std::atomic<bool>>(false));
  std::vector<std::future<bool>> sent;
  for (int s = 0; s < kSenders; ++s)
    sent.push_back(std::async(std::launch::async, [&, s] { return channel.send(Report(0, s), *stops[s]); }));
  ASSERT_TRUE(WaitUntil([&] { return channel.pending() == kSenders; }));
  for (int s = 1; s < kSenders; s += 2) *stops[s] = true;
  channel.wakeSenders();
  for (int s = 1; s < kSenders; s += 2) {
    ASSERT_EQ(sent[s].wait_for(std::chrono::seconds(10)), std::future_status::ready) << "sender " << s;
    EXPECT_FALSE(sent[s].get());
  }
  EXPECT_EQ(channel.pending(), static_cast<std::size_t>(kSenders / 2));
  for (int s = 0; s < kSenders; s += 2)
    EXPECT_EQ(sent[s].wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "sender " << s;

  ASSERT_TRUE(PumpUntil([&] {
    for (int s = 0; s < kSenders; s += 2)
      if (sent[s].wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  }));
  for (int s = 0; s < kSenders; ++s) {
    if (s % 2 == 0) {
      EXPECT_TRUE(sent[s].get());
    }
    EXPECT_EQ(handled[s].size(), s % 2 == 0 ? 1u : 0u) << "sender " << s;
  }
}

TEST(ReportChannel, StopReleasesAWaitingSenderWithoutTheWindowAndItsReportNeverArrives) {
  ReportChannel channel;
  std::atomic<bool> stop{false};
  int handled = 0;
  channel.setHandler([&](WorkerReport&) { ++handled; });

  auto sent = std::async(std::launch::async, [&] { return channel.send(Report(WorkerProgress, 3), stop); });
  ASSERT_TRUE(WaitUntil([&] { return channel.pending() == 1; }));

  // The window thread does not handle events here: the stop alone releases the sender.
  stop = true;
  channel.wakeSenders();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(channel.pending(), 0u);

  for (int i = 0; i < 10; ++i) ProcessEventsUpTo(2);
  EXPECT_EQ(handled, 0);
  // Once stopped, a send is refused at once.
  EXPECT_FALSE(channel.send(Report(WorkerDone, 3), stop));
}

TEST(ReportChannel, AReportQueuedBehindTheOneThatStopsItsSenderIsDropped) {
  ReportChannel channel;
  std::atomic<bool> stopA{false}, stopB{false};
  std::vector<WorkerToken> handled;
  std::future<bool> b;
  channel.setHandler([&](WorkerReport& r) {
    handled.push_back(r.token);
    if (r.token == 1) {
      // While A's report is handled, B reports; then the handler stops B (as StopWorkers
      // does from inside a report) and waits until B has given up, before returning.
      b = std::async(std::launch::async, [&] { return channel.send(Report(WorkerProgress, 2), stopB); });
      EXPECT_TRUE(WaitUntil([&] { return channel.pending() == 1; }));
      stopB = true;
      channel.wakeSenders();
      EXPECT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  });

  auto a = std::async(std::launch::async, [&] { return channel.send(Report(WorkerButton, 1), stopA); });
  ASSERT_TRUE(PumpUntil([&] { return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  for (int i = 0; i < 10; ++i) ProcessEventsUpTo(2);
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(b.get());
  EXPECT_EQ(handled, std::vector<WorkerToken>{1});
}

TEST(ReportChannel, ASenderStoppedWhileItsReportIsHandledReturnsWithoutWaitingForTheHandler) {
  ReportChannel channel;
  std::atomic<bool> stop{false};
  std::future<bool> sent;
  bool senderReturnedDuringHandler = false;
  channel.setHandler([&](WorkerReport&) {
    stop = true;
    channel.wakeSenders();
    senderReturnedDuringHandler = sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  });
  sent = std::async(std::launch::async, [&] { return channel.send(Report(WorkerDone, 5), stop); });
  ASSERT_TRUE(PumpUntil([&] { return senderReturnedDuringHandler; }));
  EXPECT_FALSE(sent.get());
}

}  // namespace
}  // namespace kesto
