// The independent mode on the simulated bench: every box armed on its own thread, a press of
// a box's PROGRAM button (or START) running that box alone to its verdict, while the others
// wait, run or fail on their own.

#include "run_fixture.h"

#include "run/serial_numbers.h"

#include <QFile>

#include <map>
#include <set>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::PumpUntil;
using test::RomFileBytes;
using test::RunFixture;
using test::SlotText;

using BoxPhase = ProgrammingRun::BoxPhase;

class BoxRuns : public RunFixture {
 protected:
  // What the run signalled, in order: "start N", "end N <RunEnd>".
  QStringList order;
  std::map<int, int> finishedRuns;  // per slot: boxRunFinished(Results) count
  std::map<int, int> endedRuns;     // per slot: every boxRunFinished
  std::map<int, QStringList> blockAtFinish;  // the daily log block selected at each box's last end
  std::function<void(int)> onStarted;
  std::function<void(const QString&)> onShown;
  QStringList shown;

  void SetUp() override {
    host.onLine = [this](const QString& text) {
      shown << text;
      if (onShown) onShown(text);
    };
  }

  // Boxes of the given chips (second-generation image unless told), the mode on.
  void makeBoxes(const std::vector<const char*>& chips, const std::vector<QByteArray>& extras = {}, int size = 4096,
                 bool firstGenImage = false) {
    makeBench(BenchText(chips, extras));
    writeRom(RomFileBytes(size, firstGenImage));
    host.readButtons = true;
    run->setIndependentBoxes(true);
    QObject::connect(run.get(), &ProgrammingRun::boxRunStarted, [this](int slot) {
      order << QStringLiteral("start %1").arg(slot);
      if (onStarted) onStarted(slot);
    });
    QObject::connect(run.get(), &ProgrammingRun::boxRunFinished, [this](int slot, RunEnd end) {
      order << QStringLiteral("end %1 %2").arg(slot).arg(static_cast<int>(end));
      ++endedRuns[slot];
      if (end == RunEnd::Results) ++finishedRuns[slot];
      EXPECT_EQ(log.selectedDailyBlock(), slot);
      blockAtFinish[slot] = dailyLogLines();
    });
  }

  // Ticks the option and waits until `boxes` boxes are armed.
  void arm(int boxes) {
    run->CheckBox7Click();
    ASSERT_TRUE(PumpUntil(host, [this, boxes] {
      for (int i = 0; i < boxes; ++i)
        if (!run->boxState(i).armed) return false;
      return true;
    })) << host.texts().join(QLatin1Char('\n')).toStdString();
  }

  // Presses box i's button; it is let go once its run has started.
  void press(int i) {
    box(i).pressButton();
    auto previous = onStarted;
    onStarted = [this, i, previous](int slot) {
      if (slot == i) box(i).releaseButton();
      if (previous) previous(slot);
    };
  }

  bool waitRuns(int slot, int runs, int limitMs = 120000) {
    return PumpUntil(host, [this, slot, runs] { return finishedRuns[slot] >= runs; }, limitMs);
  }
  bool waitEnded(int slot, int runs, int limitMs = 120000) {
    return PumpUntil(host, [this, slot, runs] { return endedRuns[slot] >= runs; }, limitMs);
  }

  // The blocks of the daily log file, each as its lines.
  std::vector<QStringList> fileBlocks() const {
    QFile f(dailyLogFile());
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString text = QString::fromLatin1(f.readAll());
    std::vector<QStringList> blocks;
    for (const QString& line : text.split(QStringLiteral("\r\n"))) {
      if (line == Separator(QLatin1Char('*'))) blocks.emplace_back();
      if (!blocks.empty() && !line.isEmpty()) blocks.back() << line;
    }
    return blocks;
  }
  // The slots named by "KESTO: n - " in a block's lines.
  static std::set<int> slotsIn(const QStringList& block) {
    std::set<int> out;
    static const QRegularExpression re(QStringLiteral("KESTO: (\\d+) - "));
    for (const QString& line : block) {
      auto it = re.globalMatch(line);
      while (it.hasNext()) out.insert(it.next().captured(1).toInt());
    }
    return out;
  }
};

TEST_F(BoxRuns, APressRunsThatBoxAloneToItsVerdictAndItsWatchResumes) {
  makeBoxes({"SNX2", "SNX2"});
  arm(2);
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - Waiting for button.", 0), LineColour::Green));
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - Waiting for button.", 1), LineColour::Green));
  EXPECT_EQ(run->boxState(0).phase, BoxPhase::Idle);

  press(1);
  ASSERT_TRUE(waitRuns(1, 1));

  EXPECT_EQ(order, (QStringList{"start 1", "end 1 0"}));
  EXPECT_EQ(run->PassCount, 1);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_EQ(box(1).flash().left(4096), ChipBytes(romBytes, false).left(4096));
  EXPECT_TRUE(box(1).passLed());
  EXPECT_FALSE(box(1).powered());
  EXPECT_EQ(box(0).blocksWritten(), 0);  // the other box was left alone
  EXPECT_FALSE(box(0).passLed());
  EXPECT_EQ(run->boxState(1).phase, BoxPhase::Passed);
  EXPECT_TRUE(host.has(QStringLiteral("Thread: 2 - Button pressed."), LineColour::Green));
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - Writting Flash.", 1), LineColour::Green));
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - Verifying Flash.", 1), LineColour::Green));
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - SNX2 Chip detected.", 1), LineColour::Green));
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(host.eventsOf<run_event::BoxVerdict>(1).size(), 1u);
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>(1)[0].verdict, Verdict::Pass);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>(0).empty());
  EXPECT_TRUE(host.eventsOf<run_event::RunEnded>().empty());  // box runs end as boxRunFinished only

  // Its block, whole and of that box alone, reached the file.
  const auto blocks = fileBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(slotsIn(blocks[0]), std::set<int>{1});
  EXPECT_TRUE(blocks[0].contains(SlotText("KESTO: %d - Latency Timer - OK.", 1)));
  EXPECT_TRUE(blocks[0].contains(SlotText("KESTO: %d - Prog_Loader activated - OK.", 1)));
  EXPECT_TRUE(blocks[0].contains(SlotText("KESTO: %d - Chip ID = SNX2.", 1)));
  EXPECT_TRUE(blocks[0].contains(SlotText("KESTO: %d - Sync. - OK.", 1)));
  EXPECT_FALSE(blocks[0].contains(SlotText("KESTO: %d - Button pressed.", 1)));

  // The watch resumes once the button is let go: a second press runs it again.
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(1).armed; }));
  press(1);
  ASSERT_TRUE(waitRuns(1, 2)) << shown.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(run->PassCount, 2);
  EXPECT_EQ(fileBlocks().size(), 2u);
  run->StopWorkers();
}

}  // namespace
}  // namespace kesto
