// The start's gate on the simulated bench: a START of every box together asks it once, with
// the boxes that will be powered, before any is; a box run of the independent mode asks it at
// its own start, for one box. A refusal's line is shown in red and ends the run (or the box
// run) with no socket powered; every start it let go is answered once, with its passes, or
// with -1 when it was cut short.

#include "run_fixture.h"

#include "support/qt_print.h"

#include "sim/zb_call.h"

#include <QTimer>

#include <map>
#include <utility>
#include <vector>

namespace kesto {
namespace {

using test::BenchText;
using test::PumpUntil;
using test::RomFileBytes;
using test::RunFixture;

const QString kRefusal = QStringLiteral("ERROR! Job J revision A: 0 of 5 chips left, this start needs 3. No chip was written.");

class StartGateTest : public RunFixture {
 protected:
  std::vector<std::pair<int, int>> asks;   // slot, boxes
  std::vector<std::pair<int, int>> ends;   // slot, passed
  std::map<int, QString> refuse;           // the answer by slot; none: go on
  std::vector<RunEnd> runEnds;

  void gateOn() {
    run->setStartGate({[this](int slot, int boxes) {
                         asks.emplace_back(slot, boxes);
                         const auto it = refuse.find(slot);
                         return it == refuse.end() ? QString() : it->second;
                       },
                       [this](int slot, int passed) { ends.emplace_back(slot, passed); }});
  }
  int powerCalls() {
    int calls = 0;
    for (int i = 0; i < 3; ++i) calls += box(i).callCount(ZbCall::SetDtr);
    return calls;
  }
  std::vector<RunEnd> ended() const {
    std::vector<RunEnd> out;
    for (const auto& e : host.eventsOf<run_event::RunEnded>()) out.push_back(e.end);
    return out;
  }
};

TEST_F(StartGateTest, AGangStartAsksForItsBoxesBeforeAnyIsPoweredAndIsAnsweredWithItsPasses) {
  // Box 1 gets no acknowledgement of its first block: two of three pass.
  makeBench(BenchText({"SNX2", "SNX2", "SNX2"}, {{}, "NoWriteAckFromBlock=0"}));
  writeRom(RomFileBytes(4096, false));
  gateOn();
  ASSERT_TRUE(start());
  EXPECT_EQ(asks, (std::vector<std::pair<int, int>>{{-1, 3}}));
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{-1, 2}}));
  EXPECT_EQ(run->PassCount, 2);

  // Refused: the line in red and in the daily log, the run ended as refused, no socket
  // powered, nothing counted, the gate not answered (it let nothing go).
  refuse[-1] = kRefusal;
  const int powered = powerCalls();
  ASSERT_TRUE(start());
  EXPECT_EQ(asks.size(), 2u);
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_TRUE(host.has(kRefusal, LineColour::Red));
  EXPECT_TRUE(dailyLogHas(kRefusal));
  EXPECT_EQ(ended().back(), RunEnd::QuantityRefused);
  EXPECT_EQ(powerCalls(), powered);
  EXPECT_EQ(run->PassCount + run->FailCount, 3);
  EXPECT_TRUE(host.controlsEnabled);

  // A START stopped in its write (box 1 waits for its acknowledgement on a frozen clock):
  // answered with -1 (which chips were written is not known).
  refuse.clear();
  host.onLine = [this](const QString& text) {
    if (text == QStringLiteral("KESTO: 1 - Writting Flash.")) clock.freezeAt(clock.now());
  };
  run->BitBtnStartClick();
  ASSERT_TRUE(PumpUntil(host, [this] { return host.texts().contains(QStringLiteral("KESTO: 1 - Writting Flash.")); }));
  EXPECT_EQ(ends.size(), 1u);
  run->StopWorkers();
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends.back(), std::make_pair(-1, -1));
  host.onLine = nullptr;
  clock.setRate(20);
  for (int i = 0; i < 20; ++i) host.processEvents(2);
  EXPECT_EQ(ends.size(), 2u);

  // Without a gate every start goes on as ever.
  run->setStartGate({});
  ASSERT_TRUE(start());
  EXPECT_EQ(asks.size(), 3u);
  EXPECT_EQ(run->PassCount, 4);
}

TEST_F(StartGateTest, EachBoxRunOfTheIndependentModeAsksForOneBoxAtItsOwnStart) {
  // Box 2 gets no acknowledgement of its first block.
  makeBench(BenchText({"SNX2", "SNX2", "SNX2"}, {{}, {}, "NoWriteAckFromBlock=0"}));
  writeRom(RomFileBytes(4096, false));
  run->setIndependentBoxes(true);
  host.readButtons = false;  // START arms them
  std::map<int, std::vector<RunEnd>> boxEnds;
  QObject::connect(run.get(), &ProgrammingRun::boxRunFinished,
                   [&boxEnds](int slot, RunEnd end) { boxEnds[slot].push_back(end); });
  gateOn();
  refuse[1] = kRefusal;
  run->BitBtnStartClick();
  ASSERT_TRUE(PumpUntil(host, [&boxEnds] { return boxEnds.size() == 3; })) << host.texts().join('\n').toStdString();
  std::sort(asks.begin(), asks.end());
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(asks, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{0, 1}, {2, 0}}));
  EXPECT_EQ(boxEnds[1], std::vector<RunEnd>{RunEnd::QuantityRefused});
  EXPECT_EQ(boxEnds[0], std::vector<RunEnd>{RunEnd::Results});
  EXPECT_TRUE(host.has(kRefusal, LineColour::Red));
  EXPECT_EQ(box(1).callCount(ZbCall::SetDtr), 0);
  EXPECT_EQ(run->PassCount, 1);

  // Box 2's run cut short by a stop in its write (on a frozen clock): answered with -1.
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(2).armed; }));
  refuse.clear();
  ends.clear();
  QObject::connect(run.get(), &ProgrammingRun::boxStateChanged, [this](int slot) {
    if (slot == 2 && run->boxState(2).phase == ProgrammingRun::BoxPhase::Writing) clock.freezeAt(clock.now());
  });
  box(2).pressButton();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(2).phase == ProgrammingRun::BoxPhase::Writing; }));
  box(2).releaseButton();
  run->StopWorkers();
  EXPECT_EQ(ends, (std::vector<std::pair<int, int>>{{2, -1}}));
}

}  // namespace
}  // namespace kesto
