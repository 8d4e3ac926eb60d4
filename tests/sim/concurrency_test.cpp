// Boxes used from their own threads at the same time, as the workers use them: each thread
// writes and reads back its own chip while the others do the same.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kesto {
namespace {

using namespace simtest;

// The worker's exchange on one box: every block written with both acks awaited, then read
// back. Returns the blocks read back.
QByteArray WriteAndReadBack(SimBridge& bench, ZB_HANDLE h, int blocks, int seed) {
  auto waitFor = [&](std::uint32_t n) {
    std::uint32_t q = 0;
    EXPECT_EQ(bench.WaitForQueue(h, n, 3000, &q, nullptr), ZB_OK);
    QByteArray got(static_cast<qsizetype>(q), '\0');
    std::uint32_t read = 0;
    EXPECT_EQ(bench.ZB_Read(h, got.data(), q, &read), ZB_OK);
    got.truncate(static_cast<qsizetype>(read));
    return got;
  };
  auto send = [&](const QByteArray& bytes) {
    std::uint32_t written = 0;
    EXPECT_EQ(bench.ZB_Write(h, bytes.constData(), static_cast<std::uint32_t>(bytes.size()), &written), ZB_OK);
    EXPECT_EQ(written, static_cast<std::uint32_t>(bytes.size()));
  };
  for (int n = 0; n < blocks; ++n) {
    send(WriteCommand(false, static_cast<std::uint32_t>(n)));
    EXPECT_EQ(waitFor(1), Bytes({0x02}));
    send(BlockData(seed + n));
    EXPECT_EQ(waitFor(1), Bytes({0x02}));
  }
  QByteArray back;
  for (int n = 0; n < blocks; ++n) {
    send(ReadCommand(false, static_cast<std::uint32_t>(n)));
    const QByteArray reply = waitFor(129);
    EXPECT_EQ(reply.left(1), Bytes({0x02}));
    back += reply.mid(1);
  }
  return back;
}

void RunTwoBoxes(const QByteArray& timing, std::uint32_t baud, int blocks) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  auto bench = MakeBench(BenchHeader(timing.constData()) + Device(0, 0x1011, "SNX2") + Device(1, 0x1012, "SNX2") +
                         Device(2, 0x1013, "SNX2"));
  ASSERT_TRUE(bench);
  std::vector<Port> ports = {Port(*bench, 0x1011), Port(*bench, 0x1012)};
  for (Port& port : ports) {
    ASSERT_TRUE(port.start(ticks));
    ASSERT_EQ(bench->ZB_SetLatencyTimer(port.h, 1), ZB_OK);
    ASSERT_EQ(port.send(Bytes({0x01, 0x03})), ZB_OK);  // 3M
    ASSERT_TRUE(port.configure(baud));
  }
  // On the wire the loaders lose what reaches them while their new speed settles.
  if (timing == "wire") std::this_thread::sleep_for(std::chrono::milliseconds(30));
  QByteArray results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { results[i] = WriteAndReadBack(*bench, ports[i].h, blocks, 100 * i); });
  // Meanwhile the window thread lists devices and reads the third box's button, and the
  // bench view reads every box's state and holds and lets go of the third box's button.
  Port third(*bench, 0x1013);
  ASSERT_EQ(third.open(), ZB_OK);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t n = 0, status = 0;
    const bool held = i % 2 == 0;
    bench->box(2)->setButtonHeld(held);
    EXPECT_EQ(bench->ZB_CreateDeviceInfoList(&n), ZB_OK);
    EXPECT_EQ(bench->ZB_GetModemStatus(third.h, &status), ZB_OK);
    EXPECT_EQ((status & ZB_MODEM_STATUS_RI) != 0, held);
    for (int b = 0; b < 3; ++b) {
      const SimBox::State state = bench->box(b)->state();
      EXPECT_LE(state.blocksWritten, blocks);
      EXPECT_EQ(state.buttonPressed, b == 2 && held);
    }
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    QByteArray expected;
    for (int n = 0; n < blocks; ++n) expected += BlockData(100 * i + n);
    EXPECT_EQ(results[i], expected);
    EXPECT_EQ(bench->box(i)->flash().left(blocks * 128), expected);
    EXPECT_EQ(bench->box(i)->blocksWritten(), blocks);
    EXPECT_EQ(bench->box(i)->state().blocksWritten, blocks);
    EXPECT_EQ(bench->box(i)->state().blocksRead, blocks);
  }
}

TEST(Concurrency, TwoBoxesFromTwoThreadsInstant) { RunTwoBoxes("instant", 3000000, 200); }

TEST(Concurrency, TwoBoxesFromTwoThreadsOnTheWire) { RunTwoBoxes("wire", 3000000, 20); }

}  // namespace
}  // namespace kesto
