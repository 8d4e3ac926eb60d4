// The bench's simulated operator works boxes that run on their own (OperatorMode=independent):
// each box's run is started by the operator's press on that box alone, right after its chip
// was swapped, and every run finds a blank chip in its socket and passes.

#include "run_fixture.h"

#include <QStringList>

#include <map>

namespace kesto {
namespace {

using test::BenchText;
using test::PumpUntil;
using test::RomFileBytes;
using test::RunFixture;

class OperatorStation : public RunFixture {};

TEST_F(OperatorStation, TheIndependentOperatorStartsEachBoxOnItsOwnPressOnABlankChip) {
  constexpr int kBoxes = 3;
  constexpr int kRuns = 3;
  // The operator's time is the program's tick count (the fixture's, 20 times real time), the
  // button watch's looks every 100 ms are real time: 3 s a swap (a round of 9 s, 450 ms real)
  // and each press held 8 s (400 ms real) leave the watch several looks at each press, also
  // on a busy machine.
  QByteArray text = BenchText({"SNX2", "SNX2", "SNX2"}, {"PressButtonForMs=8000\n", "PressButtonForMs=8000\n",
                                                         "PressButtonForMs=8000\n"});
  text.replace("LibraryVersion=0x30118\n", "LibraryVersion=0x30118\nOperatorSwapMs=3000\nOperatorMode=independent\n");
  makeBench(text);
  writeRom(RomFileBytes(1024, false));
  host.readButtons = true;
  ASSERT_NE(bench->simOperator(), nullptr);
  run->setIndependentBoxes(true);

  const QByteArray blank(static_cast<qsizetype>(FlashSize(SimChip::SNX2)), '\xFF');
  std::map<int, int> started;
  std::map<int, int> passed;
  QStringList notBlank;
  QObject::connect(run.get(), &ProgrammingRun::boxRunStarted, [&](int slot) {
    ++started[slot];
    const QString which = QStringLiteral("box %1, run %2").arg(slot).arg(started[slot]);
    if (box(slot).flash() != blank) notBlank.push_back(which);
  });
  QObject::connect(run.get(), &ProgrammingRun::boxRunFinished, [&](int slot, RunEnd end) {
    if (end == RunEnd::Results && run->boxState(slot).phase == ProgrammingRun::BoxPhase::Passed) ++passed[slot];
  });
  run->CheckBox7Click();
  ASSERT_TRUE(PumpUntil(host, [&] {
    for (int i = 0; i < kBoxes; ++i)
      if (passed[i] < kRuns) return false;
    return true;
  }, 120000)) << host.texts().join(QLatin1Char('\n')).toStdString();

  // Every run on a blank chip, started by the operator's press on its box.
  EXPECT_TRUE(notBlank.isEmpty()) << notBlank.join(QStringLiteral("; ")).toStdString();
  // Each run was started by a press of its own box's button (never by START, which the test
  // never gives): as many presses seen on each box as runs it began. Whether the button is
  // still held when the window hears of the press depends on the machine's speed: not asked.
  const QStringList green = host.texts(LineColour::Green);
  for (int i = 0; i < kBoxes; ++i)
    EXPECT_EQ(green.count(QStringLiteral("Thread: %1 - Button pressed.").arg(i + 1)), started[i]) << "box " << i;
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join(QLatin1Char('\n')).toStdString();
  host.readButtons = false;
  run->CheckBox7Click();
}

}  // namespace
}  // namespace kesto
