// Wire timing: bytes take 10 bits / baud, the bridge hands replies to the host in 64-byte
// packets or when its latency timer runs out, the flash takes its time per block, and a
// waiting reader sleeps until something is delivered. The wire clock is moved by hand.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kesto {
namespace {

using namespace simtest;

constexpr std::int64_t kSettleUs = 20000;  // the bench's default speed settle

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench = MakeBench(BenchHeader("wire") + "ReplyDelayUs=50\nProgramTimeUs=2000\n" + Device(0, 0x1011, "SNX2") +
                      Device(1, 0x1012, "SNX1"));
    ASSERT_TRUE(bench);
    bench->setNanoClock([this] { return clock.now(); });
  }
  // Queue count after the wire clock has reached `us`.
  std::uint32_t queuedAt(Port& port, std::int64_t us) {
    clock.advanceNs(us * 1000 - clock.now());
    return port.queued();
  }
  // Open at `baud`, latency 4 ms, power, loader entry, loader switched to `baud`.
  void startAt(Port& port, std::uint32_t baud) {
    ASSERT_TRUE(port.start(ticks));
    ASSERT_EQ(bench->ZB_SetLatencyTimer(port.h, 4), ZB_OK);
    if (baud == 1000000) {
      ASSERT_EQ(port.send(Bytes({0x01, 0x02})), ZB_OK);
    }
    ASSERT_TRUE(port.configure(baud));
    clock.advanceUs(kSettleUs + 1000);
    ASSERT_EQ(bench->ZB_Purge(port.h, ZB_PURGE_RX), ZB_OK);
    base = clock.now() / 1000;
  }

  ManualTicks ticks;
  ScopedTickSource tickScope{&ticks};
  ManualClock clock;
  std::unique_ptr<SimBridge> bench;
  std::int64_t base = 0;  // wire time in microseconds when the exchange under test starts
};

TEST_F(WireTest, ShortReplyWaitsForTheLatencyTimer) {
  Port port(*bench, 0x1011);
  startAt(port, 115200);
  // 0xFF takes 86.8 us to the chip, the loader answers 50 us later, the answer takes 86.8 us
  // back: the bridge has it at 223.6 us and hands it over 4 ms later.
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
  EXPECT_EQ(queuedAt(port, base + 223), 0u);
  EXPECT_EQ(queuedAt(port, base + 4223), 0u);
  EXPECT_EQ(queuedAt(port, base + 4224), 1u);
  EXPECT_EQ(port.take(), Bytes({0xFF}));
}

TEST_F(WireTest, LoaderLosesWhatReachesItWhileItsSpeedSettles) {
  Port port(*bench, 0x1011);
  ASSERT_TRUE(port.start(ticks));
  ASSERT_EQ(bench->ZB_SetLatencyTimer(port.h, 1), ZB_OK);
  base = clock.now() / 1000;
  ASSERT_EQ(port.send(Bytes({0x01, 0x02})), ZB_OK);  // to 1M: at the chip 173.6 us later
  ASSERT_TRUE(port.configure(1000000));
  // A sync sent 10 ms later reaches a loader that is still settling: no answer.
  clock.advanceNs((base + 10000) * 1000 - clock.now());
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
  EXPECT_EQ(queuedAt(port, base + 20000), 0u);
  // Settled 20 ms after the command reached it: the next sync is answered.
  clock.advanceNs((base + 20200) * 1000 - clock.now());
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
  EXPECT_EQ(queuedAt(port, base + 23000), 1u);
  EXPECT_EQ(port.take(), Bytes({0xFF}));
}

// Between a write and a verify at the verify speed: the speed command reaches a loader that
// has just programmed the image's last block, the loader loses what reaches it while its
// UART settles, and answers at 3M after the run's 50 ms. A loader that refuses the speed
// goes on at its old one and leaves a sync at 3M unanswered.
TEST_F(WireTest, SpeedCommandReachesALoaderThatHasJustWrittenItsLastBlock) {
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refused" : "taken");
    bench = MakeBench(BenchHeader("wire") + Device(0, 0x1011, "SNX2", refuses ? "RefuseSpeed=3000000" : ""));
    ASSERT_TRUE(bench);
    bench->setNanoClock([this] { return clock.now(); });
    Port port(*bench, 0x1011);
    startAt(port, 1000000);
    SimBox& box = *bench->box(0);

    ASSERT_EQ(port.send(WriteCommand(false, 2032)), ZB_OK);  // the last block of a full SNX2 image
    EXPECT_EQ(queuedAt(port, base + 4090), 1u);
    EXPECT_EQ(port.take(), Bytes({0x02}));
    ASSERT_EQ(port.send(BlockData(9)), ZB_OK);
    EXPECT_EQ(queuedAt(port, base + 4090 + 1280 + 2000 + 10 + 4000), 1u);
    EXPECT_EQ(port.take(), Bytes({0x02}));  // programmed: the write is over
    EXPECT_EQ(box.flash().mid(2032 * 128, 128), BlockData(9));

    base = clock.now() / 1000;
    ASSERT_EQ(port.send(Bytes({0x01, 0x03})), ZB_OK);  // to 3M: at the chip 20 us later
    EXPECT_EQ(box.loaderBaud(), refuses ? 1000000u : 3000000u);
    ASSERT_TRUE(port.configure(3000000));
    // 10 ms later the loader is still settling (or at its old speed): no answer.
    clock.advanceNs((base + 10000) * 1000 - clock.now());
    ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
    EXPECT_EQ(queuedAt(port, base + 30000), 0u);
    // After the run's 50 ms: answered at 3M by a loader that took the speed.
    clock.advanceNs((base + 50000) * 1000 - clock.now());
    ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
    EXPECT_EQ(queuedAt(port, base + 55000), refuses ? 0u : 1u);
    if (refuses) {
      // Still there at 1M.
      ASSERT_TRUE(port.configure(1000000));
      ASSERT_EQ(bench->ZB_Purge(port.h, ZB_PURGE_RX), ZB_OK);
      ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
      EXPECT_EQ(queuedAt(port, base + 60000), 1u);
    }
    EXPECT_EQ(port.take(), Bytes({0xFF}));
  }
}

TEST_F(WireTest, BlockReplyComesInFullPacketsThenTheRest) {
  Port port(*bench, 0x1011);
  startAt(port, 1000000);
  // Command: 3 bytes, 30 us. Reply from 80 us: 129 bytes of 10 us each.
  ASSERT_EQ(port.send(ReadCommand(false, 7)), ZB_OK);
  EXPECT_EQ(queuedAt(port, base + 719), 0u);
  EXPECT_EQ(queuedAt(port, base + 720), 64u);    // the 64th byte fills a packet
  EXPECT_EQ(queuedAt(port, base + 1359), 64u);
  EXPECT_EQ(queuedAt(port, base + 1360), 128u);  // the second packet
  EXPECT_EQ(queuedAt(port, base + 5369), 128u);  // the last byte waits for the latency timer
  EXPECT_EQ(queuedAt(port, base + 5370), 129u);
}

TEST_F(WireTest, FlashProgrammingTimeDelaysTheSecondAck) {
  Port port(*bench, 0x1011);
  startAt(port, 1000000);
  ASSERT_EQ(port.send(WriteCommand(false, 0)), ZB_OK);
  EXPECT_EQ(queuedAt(port, base + 4089), 0u);
  EXPECT_EQ(queuedAt(port, base + 4090), 1u);  // 30 + 50 + 10 us, then 4 ms latency
  EXPECT_EQ(port.take(), Bytes({0x02}));
  ASSERT_EQ(port.send(BlockData(0)), ZB_OK);  // sent at base + 4090: last byte at the chip 1280 us later
  const std::int64_t sent = base + 4090;
  EXPECT_EQ(queuedAt(port, sent + 1280 + 2000 + 10 + 3999), 0u);
  EXPECT_EQ(queuedAt(port, sent + 1280 + 2000 + 10 + 4000), 1u);
  EXPECT_EQ(bench->box(0)->flash().left(128), BlockData(0));
}

// A box's own ProgramTimeUs takes the bench's place for that box only: its second ack comes
// that long after the block's last byte, the other box's still after the bench's 2 ms.
TEST_F(WireTest, ABoxsOwnProgrammingTimeDelaysOnlyItsSecondAck) {
  const struct {
    const char* extra;
    std::int64_t ownUs;  // box 0's programming time
  } cases[] = {
      {"", 2000},
      {"ProgramTimeUs=2500000", 2500000},
      {"ProgramTimeUs=0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    bench = MakeBench(BenchHeader("wire") + "ReplyDelayUs=50\nProgramTimeUs=2000\n" +
                      Device(0, 0x1011, "SNX2", c.extra) + Device(1, 0x1012, "SNX2"));
    ASSERT_TRUE(bench);
    bench->setNanoClock([this] { return clock.now(); });
    for (const auto& [location, programUs] : {std::pair<std::uint32_t, std::int64_t>{0x1011, c.ownUs}, {0x1012, 2000}}) {
      SCOPED_TRACE(location);
      Port port(*bench, location);
      startAt(port, 1000000);
      ASSERT_EQ(port.send(WriteCommand(false, 0)), ZB_OK);
      EXPECT_EQ(queuedAt(port, base + 4090), 1u);
      EXPECT_EQ(port.take(), Bytes({0x02}));
      ASSERT_EQ(port.send(BlockData(0)), ZB_OK);
      const std::int64_t sent = base + 4090;
      EXPECT_EQ(queuedAt(port, sent + 1280 + programUs + 10 + 3999), 0u);
      EXPECT_EQ(queuedAt(port, sent + 1280 + programUs + 10 + 4000), 1u);
      EXPECT_EQ(port.take(), Bytes({0x02}));
    }
  }
}

TEST_F(WireTest, FullSendBufferHonoursTheWriteTimeout) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);  // 9600 baud: about 1 ms a byte, and the wire clock stands still
  const QByteArray bytes(300, '\x55');
  std::uint32_t written = 0;
  ASSERT_EQ(bench->ZB_Write(port.h, bytes.constData(), 300, &written), ZB_OK);
  EXPECT_EQ(written, 256u);  // the send buffer is full: time-out 0 gives back what fitted
  ASSERT_EQ(bench->ZB_SetTimeouts(port.h, 0, 20), ZB_OK);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(bench->ZB_Write(port.h, bytes.constData(), 10, &written), ZB_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(WireTest, ReadWaitsUpToItsTimeout) {
  Port port(*bench, 0x1011);
  startAt(port, 115200);
  ASSERT_EQ(bench->ZB_SetTimeouts(port.h, 30, 500), ZB_OK);
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);  // its answer is held by the latency timer
  char buffer[4];
  std::uint32_t got = 99;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(bench->ZB_Read(port.h, buffer, 1, &got), ZB_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(WireTest, WaitForQueueWakesWhenTheReplyIsDelivered) {
  Port port(*bench, 0x1011);
  startAt(port, 115200);
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
  std::uint32_t queued = 0;
  ZB_STATUS status = ZB_OTHER_ERROR;
  std::thread waiter([&] { status = bench->WaitForQueue(port.h, 1, 10000, &queued, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.advanceUs(5000);
  waiter.join();
  EXPECT_EQ(status, ZB_OK);
  EXPECT_EQ(queued, 1u);
}

TEST_F(WireTest, WaitForQueueEndsOnCancelTimeoutAndUnplug) {
  Port port(*bench, 0x1011);
  startAt(port, 115200);
  std::atomic<bool> cancel{false};
  std::uint32_t queued = 99;
  ZB_STATUS status = ZB_OTHER_ERROR;
  std::thread waiter([&] { status = bench->WaitForQueue(port.h, 1, 10000, &queued, &cancel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel.store(true);
  waiter.join();
  EXPECT_EQ(status, ZB_OK);
  EXPECT_EQ(queued, 0u);

  // The limit is the program's tick count: moving it ends the wait.
  std::thread timed([&] { status = bench->WaitForQueue(port.h, 1, 500, &queued, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ticks.advance(500);
  timed.join();
  EXPECT_EQ(status, ZB_OK);
  EXPECT_EQ(queued, 0u);

  std::thread unplugged([&] { status = bench->WaitForQueue(port.h, 1, 500, &queued, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bench->box(0)->unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ticks.advance(500);
  unplugged.join();
  EXPECT_EQ(status, ZB_IO_ERROR);
}

// What a queue wait learns about its timed sleeps: how early to end them so that most end
// just after the delivery they wait for. Latenesses drawn from a fixed spread, the lead they
// settle on (its mean over a thousand sleeps after the first 20 000), and what comes of it.
TEST(WakeLead, SettlesAtTheLowerQuartileOfTheSleepsLateness) {
  struct Case {
    const char* what;
    std::int64_t lowUs, highUs;            // lateness, uniform over [low, high) around the aim
    std::int64_t leastLeadUs, mostLeadUs;  // where the lead settles (its mean once settled)
  };
  const Case cases[] = {
      {"virtual machine: 40-100 us", 40, 100, 50, 60},  // quartile 55
      {"bare metal: 2-10 us", 2, 10, 2, 6},             // quartile 4
      {"on time: always 0", 0, 1, 0, 0},
      {"loaded: 1-3 ms, held at the cap", 1000, 3000, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t seed = 12345;
    std::int64_t lead = 0;
    std::int64_t sum = 0, early = 0;
    for (int i = 0; i < 21000; ++i) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::int64_t lateness =
          (c.lowUs + static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(c.highUs - c.lowUs))) * 1000;
      if (i >= 20000) {
        sum += lead;
        if (lateness <= lead) ++early;
      }
      lead = NextWakeLeadNs(lead, lateness);
      ASSERT_GE(lead, 0);
      ASSERT_LE(lead, 200000);
    }
    EXPECT_GE(sum / 1000, c.leastLeadUs * 1000);
    EXPECT_LE(sum / 1000, c.mostLeadUs * 1000);
    // About one sleep in four ends before its delivery (and yields the rest); the others end
    // late by less than they would have.
    if (c.highUs - c.lowUs > 1 && c.lowUs < 1000) {
      EXPECT_GT(early, 150);
      EXPECT_LT(early, 350);
    }
  }
}

TEST(InstantWait, BytesFromAnotherThreadWakeTheWaiter) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  auto bench = MakeBench(BenchHeader() + Device(0, 0x1011, "SNX2"));
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  std::uint32_t queued = 0;
  ZB_STATUS status = ZB_OTHER_ERROR;
  std::thread waiter([&] { status = bench->WaitForQueue(port.h, 3, 10000, &queued, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bench->box(0)->queueToHost(Bytes({1, 2, 3}));
  waiter.join();
  EXPECT_EQ(status, ZB_OK);
  EXPECT_EQ(queued, 3u);
}

}  // namespace
}  // namespace kesto
