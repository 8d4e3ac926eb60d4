// The bench's simulated operator (`[Bench] OperatorSwapMs`): it loads every socket and presses
// PROGRAM, then goes round the boxes, swapping each finished chip for a blank one once the run
// has lit that box's LED, and presses PROGRAM again when every box holds a blank chip. All on
// the test's tick count: nothing here waits.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace kesto {
namespace {

using simtest::BenchHeader;
using simtest::BlockData;
using simtest::Device;
using simtest::MakeBench;
using simtest::ManualTicks;
using simtest::Port;
using simtest::ReadCommand;
using simtest::WriteCommand;

constexpr std::uint32_t kStartTick = 1000;  // ManualTicks starts there: the bench's time 0
constexpr std::uint32_t kFirstLocation = 0x1011;
constexpr std::uint8_t kLedsPass = 0xFD;
constexpr std::uint8_t kLedsFail = 0xFE;

class SimOperatorTest : public ::testing::Test {
 protected:
  // The tick count at `ms` of the bench's time.
  void at(std::int64_t ms) { ticks.set(kStartTick + static_cast<std::uint32_t>(ms)); }

  // Which boxes hold PROGRAM down now, as the button watch reads them (ring indicator).
  std::vector<int> held(SimBridge& bench) {
    std::vector<int> out;
    for (int i = 0; i < bench.boxCount(); ++i) {
      Port port(bench, bench.box(i)->locationId());
      if (!bench.box(i)->plugged() || port.open() != ZB_OK) continue;
      std::uint32_t status = 0;
      EXPECT_EQ(bench.ZB_GetModemStatus(port.h, &status), ZB_OK);
      EXPECT_EQ(bench.ZB_Close(port.h), ZB_OK);
      if (status & ZB_MODEM_STATUS_RI) out.push_back(i);
    }
    return out;
  }

  // A run's write of block 0 on box `i`, left powered until its verdict.
  void program(SimBridge& bench, int i, Port& port) {
    ASSERT_TRUE(port.start(ticks));
    ASSERT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
    ASSERT_EQ(port.exchange(WriteCommand(false, 0)), Bytes({0x02}));
    ASSERT_EQ(port.exchange(BlockData(i + 1)), Bytes({0x02}));
    ASSERT_EQ(bench.box(i)->flash().left(128), BlockData(i + 1));
  }
  // The verdict as the run gives it: the LED, power off, port closed.
  void verdict(SimBridge& bench, Port& port, bool pass) {
    ASSERT_EQ(bench.ZB_SetBitMode(port.h, pass ? kLedsPass : kLedsFail, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
    ASSERT_TRUE(port.powerOff());
    ASSERT_EQ(bench.ZB_Close(port.h), ZB_OK);
  }
  static QByteArray Bytes(std::initializer_list<int> values) { return simtest::Bytes(values); }

  ManualTicks ticks;
  ScopedTickSource tickScope{&ticks};
};

// One gang run after the first press: each box's verdict at its time, then when the operator
// has swapped each box's chip and when (and where) it presses PROGRAM again.
TEST_F(SimOperatorTest, SwapsEachChipAfterItsVerdictAndPressesOnceAllAreBlank) {
  struct Case {
    const char* name;
    int swapMs;
    std::vector<const char*> chips;      // per box: SNX2, or none for an empty socket
    std::vector<int> unpluggedAfterRun;  // boxes pulled out after the run, before any verdict
    int firstPressMs;                    // the sockets loaded: swapMs per chip from time 0
    int firstPressBox;
    std::map<int, std::int64_t> verdictMs;  // per box in the round
    std::map<int, std::int64_t> swappedMs;  // per box: its blank chip in from then on
    std::int64_t pressMs;
    int pressBox;
  };
  const std::vector<Case> cases = {
      {"verdicts together", 3000, {"SNX2", "SNX2", "SNX2"}, {}, 9000, 2,
       {{0, 10000}, {1, 10000}, {2, 10000}}, {{0, 13000}, {1, 16000}, {2, 19000}}, 19000, 2},
      // The operator waits at box 1 for its verdict; box 2, done long before, waits for it.
      {"a late verdict holds the round", 3000, {"SNX2", "SNX2", "SNX2"}, {}, 9000, 2,
       {{0, 10000}, {1, 20000}, {2, 10000}}, {{0, 13000}, {1, 23000}, {2, 26000}}, 26000, 2},
      // A verdict that comes while the operator is still at another box is taken next.
      {"a verdict during a swap", 2000, {"SNX2", "SNX2"}, {}, 4000, 1,
       {{0, 10000}, {1, 11000}}, {{0, 12000}, {1, 14000}}, 14000, 1},
      {"an empty socket is passed by", 3000, {"SNX2", "SNX2", "none"}, {}, 6000, 1,
       {{0, 10000}, {1, 10000}}, {{0, 13000}, {1, 16000}}, 16000, 1},
      {"a box pulled out is passed by", 3000, {"SNX2", "SNX2", "SNX2"}, {1}, 9000, 2,
       {{0, 10000}, {2, 10000}}, {{0, 13000}, {2, 16000}}, 16000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0);
    QByteArray text = BenchHeader() + "OperatorSwapMs=" + QByteArray::number(c.swapMs) + "\n";
    for (std::size_t i = 0; i < c.chips.size(); ++i)
      text += Device(static_cast<int>(i), kFirstLocation + static_cast<std::uint32_t>(i), c.chips[i]);
    auto bench = MakeBench(text);
    ASSERT_TRUE(bench);
    ASSERT_TRUE(bench->simOperator());

    // Loading: nothing pressed until every socket is loaded, then PROGRAM for PressButtonForMs.
    EXPECT_EQ(held(*bench), std::vector<int>{});
    at(c.firstPressMs - 1);
    EXPECT_EQ(held(*bench), std::vector<int>{});
    at(c.firstPressMs);
    EXPECT_EQ(held(*bench), std::vector<int>{c.firstPressBox});
    at(c.firstPressMs + 299);
    EXPECT_EQ(held(*bench), std::vector<int>{c.firstPressBox});
    at(c.firstPressMs + 300);
    EXPECT_EQ(held(*bench), std::vector<int>{});

    // The run: every chip programmed, then each box's verdict in the order of their times.
    at(c.firstPressMs + 500);
    std::map<int, Port> ports;
    for (const auto& [box, ms] : c.verdictMs) {
      ports.emplace(box, Port(*bench, bench->box(box)->locationId()));
      program(*bench, box, ports.at(box));
    }
    for (int box : c.unpluggedAfterRun) bench->box(box)->unplug();
    // The verdicts and the looks at the chips, in the order of their times.
    enum Kind { Verdict, BeforeSwap, AfterSwap };
    std::multimap<std::int64_t, std::pair<Kind, int>> timeline;
    for (const auto& [box, ms] : c.verdictMs) timeline.emplace(ms, std::pair{Verdict, box});
    for (const auto& [box, ms] : c.swappedMs) {
      timeline.emplace(ms - 1, std::pair{BeforeSwap, box});
      timeline.emplace(ms, std::pair{AfterSwap, box});
    }
    for (const auto& [ms, what] : timeline) {
      const auto [kind, box] = what;
      at(ms);
      if (kind == Verdict) {
        verdict(*bench, ports.at(box), box % 2 == 0);
      } else if (kind == BeforeSwap) {
        // The chip as the run left it until its swap is over; PROGRAM not yet.
        EXPECT_EQ(bench->box(box)->flash().left(128), BlockData(box + 1)) << "box " << box << " before its swap";
        EXPECT_EQ(held(*bench), std::vector<int>{});
      } else {
        EXPECT_EQ(bench->box(box)->flash(), QByteArray(static_cast<qsizetype>(FlashSize(SimChip::SNX2)), '\xFF'))
            << "box " << box << " after its swap";
        EXPECT_EQ(bench->box(box)->chip(), SimChip::SNX2);
      }
    }
    at(c.pressMs - 1);
    EXPECT_EQ(held(*bench), std::vector<int>{});
    at(c.pressMs);
    EXPECT_EQ(held(*bench), std::vector<int>{c.pressBox});
    EXPECT_TRUE(bench->box(c.pressBox)->state().buttonPressed);
    at(c.pressMs + 300);
    EXPECT_EQ(held(*bench), std::vector<int>{});
    EXPECT_EQ(bench->simOperator()->presses(c.pressMs + 300), 2);

    // The next run finds blank chips in its loaders: block 0 reads back erased.
    for (const auto& [box, ms] : c.swappedMs) {
      Port port(*bench, bench->box(box)->locationId());
      ASSERT_TRUE(port.start(ticks));
      ASSERT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
      EXPECT_EQ(port.exchange(ReadCommand(false, 0)), Bytes({0x02}) + QByteArray(128, '\xFF')) << "box " << box;
    }
  }
}

// The independent mode (`OperatorMode=independent`): each box's PROGRAM pressed right after its
// own swap, the loading included, and each box's chip swapped after that box's verdict alone.
// Per case: when each box's button is pressed in the loading round, when each box's run gives
// its verdict, and when the operator has swapped its chip for a blank one and holds its
// PROGRAM (the same moment); a box with no swap time in the case must keep its chip and have
// no second press.
TEST_F(SimOperatorTest, IndependentModePressesEachBoxRightAfterItsOwnSwap) {
  struct Case {
    const char* name;
    std::vector<const char*> chips;      // per box: SNX2, or none for an empty socket
    std::vector<int> unpluggedAfterRun;  // boxes pulled out after their run, before a verdict
    std::map<int, std::int64_t> loadPressMs;  // per box in the round: its chip in, PROGRAM held
    std::map<int, std::int64_t> verdictMs;
    std::map<int, std::int64_t> swapPressMs;  // its blank chip in and PROGRAM held from then on
    long long presses;                        // presses begun by the end
    std::vector<std::pair<int, std::int64_t>> runMs;  // box, its press to its verdict; in the verdicts' order
    int swapMs = 1000;
  };
  // 1000 ms a swap unless the case says otherwise, PROGRAM held 300 ms.
  const std::vector<Case> cases = {
      {"each box after its own verdict", {"SNX2", "SNX2", "SNX2"}, {},
       {{0, 1000}, {1, 2000}, {2, 3000}}, {{0, 5000}, {1, 5500}, {2, 6000}},
       {{0, 6000}, {1, 7000}, {2, 8000}}, 6, {{0, 4000}, {1, 3500}, {2, 3000}}},
      // Box 0 is swapped and started again while boxes 1 and 2 are still running: the gang
      // mode would wait for them.
      {"the others' verdicts are not waited for", {"SNX2", "SNX2", "SNX2"}, {},
       {{0, 1000}, {1, 2000}, {2, 3000}}, {{0, 4000}, {1, 12000}, {2, 12500}},
       {{0, 5000}, {1, 13000}, {2, 14000}}, 6, {{0, 3000}, {1, 10000}, {2, 9500}}},
      // A run that ends while the operator is still loading: its chip is the next one swapped.
      {"a verdict during the loading", {"SNX2", "SNX2", "SNX2"}, {},
       {{0, 1000}, {1, 2000}, {2, 3000}}, {{0, 1500}, {1, 2500}, {2, 3500}},
       {{0, 4000}, {1, 5000}, {2, 6000}}, 6, {{0, 500}, {1, 500}, {2, 500}}},
      // Box 1 gives no verdict: the operator stays at it, box 2 is never swapped again though
      // its verdict came long ago.
      {"a box without a verdict holds the operator", {"SNX2", "SNX2", "SNX2"}, {},
       {{0, 1000}, {1, 2000}, {2, 3000}}, {{0, 4000}, {2, 4500}},
       {{0, 5000}}, 4, {{0, 3000}, {2, 1500}}},
      {"an empty socket is passed by", {"SNX2", "none", "SNX2"}, {},
       {{0, 1000}, {2, 2000}}, {{0, 3000}, {2, 3000}},
       {{0, 4000}, {2, 5000}}, 4, {{0, 2000}, {2, 1000}}},
      {"a box pulled out is passed by", {"SNX2", "SNX2", "SNX2"}, {1},
       {{0, 1000}, {1, 2000}, {2, 3000}}, {{0, 4000}, {2, 4000}},
       {{0, 5000}, {2, 6000}}, 5, {{0, 3000}, {2, 1000}}},
      // A swap shorter than the press, on the only box: the operator lets go of PROGRAM before
      // it swaps that chip again, so the next press is a press of its own.
      {"the button let go before the box's next swap", {"SNX2"}, {},
       {{0, 100}}, {{0, 250}}, {{0, 500}}, 2, {{0, 150}}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0);
    QByteArray text =
        BenchHeader() + "OperatorSwapMs=" + QByteArray::number(c.swapMs) + "\nOperatorMode=independent\n";
    for (std::size_t i = 0; i < c.chips.size(); ++i)
      text += Device(static_cast<int>(i), kFirstLocation + static_cast<std::uint32_t>(i), c.chips[i]);
    auto bench = MakeBench(text);
    ASSERT_TRUE(bench);
    ASSERT_TRUE(bench->simOperator());
    ASSERT_EQ(bench->simOperator()->mode(), SimOperatorMode::Independent);
    const auto heldNow = [&](int box) { return bench->box(box)->state().buttonPressed; };

    // Everything that happens and every look, in the order of their times.
    enum Kind { NotYetPressed, Pressed, StillHeld, LetGo, Run, Verdict, BeforeSwap, AfterSwap, Unplug };
    std::multimap<std::int64_t, std::pair<Kind, int>> timeline;
    for (const auto& [box, ms] : c.loadPressMs) {
      timeline.emplace(ms - 1, std::pair{NotYetPressed, box});
      timeline.emplace(ms, std::pair{Pressed, box});
      timeline.emplace(ms + 299, std::pair{StillHeld, box});
      timeline.emplace(ms + 300, std::pair{LetGo, box});
      timeline.emplace(ms + 100, std::pair{Run, box});  // the run the press starts
    }
    for (int box : c.unpluggedAfterRun) timeline.emplace(c.loadPressMs.at(box) + 200, std::pair{Unplug, box});
    for (const auto& [box, ms] : c.verdictMs) timeline.emplace(ms, std::pair{Verdict, box});
    for (const auto& [box, ms] : c.swapPressMs) {
      timeline.emplace(ms - 1, std::pair{BeforeSwap, box});
      timeline.emplace(ms, std::pair{AfterSwap, box});
      timeline.emplace(ms + 299, std::pair{StillHeld, box});
      timeline.emplace(ms + 300, std::pair{LetGo, box});
    }
    std::map<int, Port> ports;
    for (const auto& [ms, what] : timeline) {
      const auto [kind, box] = what;
      SCOPED_TRACE(testing::Message() << "box " << box << " at " << ms << " ms");
      at(ms);
      switch (kind) {
        case NotYetPressed:
        case LetGo: EXPECT_FALSE(heldNow(box)); break;
        case Pressed:
        case StillHeld: EXPECT_TRUE(heldNow(box)); break;
        case Run:
          ports.emplace(box, Port(*bench, bench->box(box)->locationId()));
          program(*bench, box, ports.at(box));
          break;
        case Unplug: bench->box(box)->unplug(); break;
        case Verdict:
          // The LED lit twice is one verdict.
          ASSERT_EQ(bench->ZB_SetBitMode(ports.at(box).h, box % 2 == 0 ? kLedsPass : kLedsFail, ZB_BITMODE_CBUS_BITBANG),
                    ZB_OK);
          verdict(*bench, ports.at(box), box % 2 == 0);
          break;
        case BeforeSwap:
          EXPECT_EQ(bench->box(box)->flash().left(128), BlockData(box + 1));
          EXPECT_FALSE(heldNow(box));
          break;
        case AfterSwap:
          EXPECT_EQ(bench->box(box)->flash(), QByteArray(static_cast<qsizetype>(FlashSize(SimChip::SNX2)), '\xFF'));
          EXPECT_TRUE(heldNow(box));  // PROGRAM at once
          break;
      }
    }
    // Long after: the boxes the case swaps no more keep their chip, unpressed.
    at(600000);
    for (const auto& [box, ms] : c.verdictMs) {
      if (c.swapPressMs.count(box)) continue;
      EXPECT_EQ(bench->box(box)->flash().left(128), BlockData(box + 1)) << "box " << box << " swapped";
      EXPECT_FALSE(heldNow(box)) << "box " << box;
    }
    EXPECT_EQ(bench->simOperator()->presses(600000), c.presses);
    EXPECT_EQ(bench->simOperator()->swapsDone(600000), c.presses);
    std::vector<SimOperator::RunTime> runs;
    for (const auto& [box, ms] : c.runMs) runs.push_back({kFirstLocation + static_cast<std::uint32_t>(box), ms});
    EXPECT_EQ(bench->simOperator()->runTimes(), runs);
  }
}

// A swap is never made under power: a socket still powered when the operator is done with it
// gets its blank chip when its power goes off; the round goes on meanwhile.
TEST_F(SimOperatorTest, ASocketStillPoweredGetsItsBlankChipWhenPowerGoesOff) {
  at(0);
  auto bench = MakeBench(BenchHeader() + "OperatorSwapMs=1000\n" + Device(0, kFirstLocation, "SNX2") +
                         Device(1, kFirstLocation + 1, "SNX2"));
  ASSERT_TRUE(bench);
  at(3000);
  Port first(*bench, kFirstLocation);
  Port second(*bench, kFirstLocation + 1);
  program(*bench, 0, first);
  program(*bench, 1, second);
  at(4000);
  ASSERT_EQ(bench->ZB_SetBitMode(first.h, kLedsPass, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
  verdict(*bench, second, true);
  at(5000);
  EXPECT_TRUE(bench->box(0)->powered());
  EXPECT_EQ(bench->box(0)->flash().left(128), BlockData(1));
  at(6000);
  EXPECT_EQ(bench->box(1)->flashByte(0), 0xFF);
  EXPECT_EQ(held(*bench), std::vector<int>{1});  // box 0's port is still open: not asked
  EXPECT_EQ(bench->box(0)->flash().left(128), BlockData(1));
  at(6500);
  ASSERT_TRUE(first.powerOff());
  EXPECT_EQ(bench->box(0)->flashByte(0), 0xFF);
}

// A box that the bench's own fault pulls out in its write (UnplugAfterWrites) is passed by in
// the independent mode, as a box pulled out by hand: the operator goes on to the next box
// instead of waiting for a verdict that cannot come.
TEST_F(SimOperatorTest, IndependentModePassesByABoxItsFaultPulledOut) {
  at(0);
  auto bench = MakeBench(BenchHeader() + "OperatorSwapMs=1000\nOperatorMode=independent\n" +
                         Device(0, kFirstLocation, "SNX2", "UnplugAfterWrites=1\n") + Device(1, kFirstLocation + 1, "SNX2"));
  ASSERT_TRUE(bench);
  at(1100);  // box 0 loaded at 1000 and pressed
  Port zero(*bench, kFirstLocation);
  program(*bench, 0, zero);
  const QByteArray next = WriteCommand(false, 1);
  std::uint32_t written = 0;
  EXPECT_NE(bench->ZB_Write(zero.h, next.constData(), static_cast<std::uint32_t>(next.size()), &written), ZB_OK);
  ASSERT_FALSE(bench->box(0)->plugged());
  at(2100);  // box 1 loaded at 2000 and pressed
  Port one(*bench, kFirstLocation + 1);
  program(*bench, 1, one);
  at(2500);
  verdict(*bench, one, true);
  // Box 0 passed by: box 1 swapped from 2500 to 3500 and pressed again.
  at(3600);
  EXPECT_EQ(held(*bench), std::vector<int>{1});
  EXPECT_EQ(bench->box(1)->flashByte(0), 0xFF);
}

// Without OperatorSwapMs the bench is as it was: no press, and a finished chip stays in.
TEST_F(SimOperatorTest, WithoutTheKeyNoChipIsSwappedAndNothingIsPressed) {
  at(0);
  auto bench = MakeBench(BenchHeader() + Device(0, kFirstLocation, "SNX2") + Device(1, kFirstLocation + 1, "SNX2"));
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->simOperator(), nullptr);
  at(100);
  Port port(*bench, kFirstLocation);
  program(*bench, 0, port);
  verdict(*bench, port, true);
  for (std::int64_t ms : {0, 1000, 3000, 60000, 3600000}) {
    at(ms);
    EXPECT_EQ(held(*bench), std::vector<int>{}) << ms;
    EXPECT_EQ(bench->box(0)->flash().left(128), BlockData(1)) << ms;
  }
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

// The operator and boxes used from their own threads at once, as the workers and the window
// use them: each thread runs its own box whenever the operator has pressed PROGRAM (finding
// a blank chip every time), while the window thread reads every box's state and the clock
// moves on. Every run must find its chip erased by the swap after the run before.
using simtest::Bytes;

TEST(SimOperatorThreads, EveryRunOnEveryThreadFindsABlankChip) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  constexpr int kBoxes = 4;
  constexpr int kRuns = 12;
  QByteArray text = BenchHeader() + "OperatorSwapMs=1000\n";
  for (int i = 0; i < kBoxes; ++i) text += Device(i, kFirstLocation + static_cast<std::uint32_t>(i), "SNX2");
  auto bench = MakeBench(text);
  ASSERT_TRUE(bench);
  SimOperator& op = *bench->simOperator();
  auto nowMs = [&] { return static_cast<std::int64_t>(ticks.now() - kStartTick); };

  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<bool>> blank(kBoxes, std::vector<bool>(kRuns, false));
  std::vector<std::thread> threads;
  for (int i = 0; i < kBoxes; ++i) {
    threads.emplace_back([&, i] {
      Port port(*bench, kFirstLocation + static_cast<std::uint32_t>(i));
      for (int run = 0; run < kRuns && !stop; ++run) {
        while (!stop && op.presses(nowMs()) <= run) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop) break;
        if (!port.start(ticks) || port.exchange(Bytes({0xFF})) != Bytes({0xFF})) break;
        blank[static_cast<std::size_t>(i)][static_cast<std::size_t>(run)] =
            port.exchange(ReadCommand(false, 0)) == Bytes({0x02}) + QByteArray(128, '\xFF');
        port.exchange(WriteCommand(false, 0));
        port.exchange(BlockData(run));
        bench->ZB_SetBitMode(port.h, kLedsPass, ZB_BITMODE_CBUS_BITBANG);
        port.powerOff();
        bench->ZB_Close(port.h);
      }
      ++done;
    });
  }
  // The window thread: the bench view's readings, and the clock moving on; a bound that only
  // catches a hang.
  for (int step = 0; done < kBoxes && step < 2'000'000; ++step) {
    for (int i = 0; i < kBoxes; ++i) (void)bench->box(i)->state();
    ticks.advance(50);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kBoxes; ++i)
    for (int run = 0; run < kRuns; ++run)
      EXPECT_TRUE(blank[static_cast<std::size_t>(i)][static_cast<std::size_t>(run)]) << "box " << i << ", run " << run;
}

// The independent mode with each box on its own thread: each thread runs its box whenever the
// operator holds that box's PROGRAM (a new press after the last one was let go), while the
// window thread reads every box and the clock moves on. Every run must find a blank chip.
TEST(SimOperatorThreads, IndependentModeEveryBoxRunsFromItsOwnPressOnItsOwnThread) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  constexpr int kBoxes = 4;
  constexpr int kRuns = 12;
  QByteArray text = BenchHeader() + "OperatorSwapMs=1000\nOperatorMode=independent\n";
  for (int i = 0; i < kBoxes; ++i) text += Device(i, kFirstLocation + static_cast<std::uint32_t>(i), "SNX2");
  auto bench = MakeBench(text);
  ASSERT_TRUE(bench);

  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<bool>> blank(kBoxes, std::vector<bool>(kRuns, false));
  // Each box thread counts its looks at its button; the clock moves on only once every box
  // thread still running has looked since it last moved, so that no press (held a few steps
  // of the clock) passes unseen however slowly the threads are scheduled.
  std::array<std::atomic<long>, kBoxes> looks{};
  std::array<std::atomic<bool>, kBoxes> ended{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBoxes; ++i) {
    threads.emplace_back([&, i] {
      Port port(*bench, kFirstLocation + static_cast<std::uint32_t>(i));
      const auto held = [&] {
        std::uint32_t status = 0;
        const bool down = port.open() == ZB_OK && bench->ZB_GetModemStatus(port.h, &status) == ZB_OK &&
                          bench->ZB_Close(port.h) == ZB_OK && (status & ZB_MODEM_STATUS_RI) != 0;
        ++looks[static_cast<std::size_t>(i)];
        return down;
      };
      for (int run = 0; run < kRuns && !stop; ++run) {
        // Its own press: the button down, after it was let go since the last run.
        while (!stop && !held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop) break;
        if (!port.start(ticks) || port.exchange(Bytes({0xFF})) != Bytes({0xFF})) break;
        blank[static_cast<std::size_t>(i)][static_cast<std::size_t>(run)] =
            port.exchange(ReadCommand(false, 0)) == Bytes({0x02}) + QByteArray(128, '\xFF');
        port.exchange(WriteCommand(false, 0));
        port.exchange(BlockData(run));
        bench->ZB_SetBitMode(port.h, kLedsPass, ZB_BITMODE_CBUS_BITBANG);
        port.powerOff();
        bench->ZB_Close(port.h);
        while (!stop && held()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ended[static_cast<std::size_t>(i)] = true;
      ++done;
    });
  }
  // The window thread: the bench view's readings, and the clock moving on in step with the box
  // threads; a bound of real time that only catches a hang.
  const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (done < kBoxes && std::chrono::steady_clock::now() < giveUpAt) {
    std::array<long, kBoxes> seen{};
    for (int i = 0; i < kBoxes; ++i) seen[static_cast<std::size_t>(i)] = looks[static_cast<std::size_t>(i)];
    const auto everyBoxLooked = [&] {
      for (std::size_t i = 0; i < kBoxes; ++i)
        if (!ended[i] && looks[i] <= seen[i]) return false;
      return true;
    };
    while (!everyBoxLooked() && std::chrono::steady_clock::now() < giveUpAt)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < kBoxes; ++i) (void)bench->box(i)->state();
    ticks.advance(50);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kBoxes; ++i)
    for (int run = 0; run < kRuns; ++run)
      EXPECT_TRUE(blank[static_cast<std::size_t>(i)][static_cast<std::size_t>(run)]) << "box " << i << ", run " << run;
}

}  // namespace
}  // namespace kesto
