// The independent mode on the simulated bench: every box armed on its own thread, a press of
// a box's PROGRAM button (or START) running that box alone to its verdict, while the others
// wait, run or fail on their own.

#include "run_fixture.h"

#include "support/qt_print.h"

#include "run/serial_numbers.h"
#include "sim/zb_call.h"

#include <QFile>

#include <array>
#include <condition_variable>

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

// The simulated bench with chosen boxes held where the test wants them: in their transfer
// (every queue wait of a write or verify, a stop still ending it) or in their
// synchronisation with the loader (every look at the queue: a loader that has not answered
// yet), until the test lets them go.
class GateBench : public SimBridge {
 public:
  using SimBridge::SimBridge;
  ~GateBench() override { openAll(); }

  void holdTransfer(int box) { set(transferHeld_, box, true); }
  void holdSync(int box) { set(syncHeld_, box, true); }
  void open(int box) {
    set(transferHeld_, box, false);
    set(syncHeld_, box, false);
  }
  void openAll() {
    for (int i = 0; i < kMaxProgrammers; ++i) open(i);
  }

  ZB_STATUS WaitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel, QueueWaitPace* pace = nullptr) override {
    waitWhile(transferHeld_, h, cancel);
    return SimBridge::WaitForQueue(h, minBytes, timeoutMs, queued, cancel, pace);
  }
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* queued) override {
    waitWhile(syncHeld_, h, nullptr);
    return SimBridge::ZB_GetQueueStatus(h, queued);
  }

 private:
  void set(std::array<bool, kMaxProgrammers>& held, int box, bool on) {
    std::lock_guard<std::mutex> lock(m_);
    held[static_cast<std::size_t>(box)] = on;
    cv_.notify_all();
  }
  void waitWhile(const std::array<bool, kMaxProgrammers>& held, ZB_HANDLE h, const std::atomic<bool>* cancel) {
    int index = -1;
    for (int i = 0; i < boxCount() && i < kMaxProgrammers; ++i)
      if (h != 0 && box(i)->handle() == h) index = i;
    if (index < 0) return;
    std::unique_lock<std::mutex> lock(m_);
    while (held[static_cast<std::size_t>(index)] && !(cancel && cancel->load()))
      cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::array<bool, kMaxProgrammers> transferHeld_{};
  std::array<bool, kMaxProgrammers> syncHeld_{};
};

class BoxRuns : public RunFixture {
 protected:
  GateBench* gate = nullptr;
  ~BoxRuns() override {
    if (gate) gate->openAll();  // before the run's threads are joined
  }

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
    QStringList errors;
    auto description = BenchDescription::fromText(BenchText(chips, extras), dir.path(), QStringLiteral("(test)"), &errors);
    ASSERT_TRUE(description) << errors.join(QLatin1Char('\n')).toStdString();
    auto owned = std::make_unique<GateBench>(*description);
    gate = owned.get();
    bench = std::move(owned);
    log.setClock([] { return StartTime(); });
    run = std::make_unique<ProgrammingRun>(*bench, log, *image);
    host.controlsEnabled = true;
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
  std::vector<int> progress;  // box 1's blocks done, as slotProgress gives them
  QObject::connect(run.get(), &ProgrammingRun::slotProgress, [&](int slot, int blocks) {
    EXPECT_EQ(slot, 1);
    progress.push_back(blocks);
  });
  std::vector<std::pair<BoxPhase, int>> states;  // box 1's states as they changed
  QObject::connect(run.get(), &ProgrammingRun::boxStateChanged, [&](int slot) {
    if (slot == 1) states.emplace_back(run->boxState(1).phase, run->boxState(1).percent);
  });

  press(1);
  ASSERT_TRUE(waitRuns(1, 1));
  // 32 blocks written, then verified; the gauge followed it and is hidden at its end.
  ASSERT_EQ(progress.size(), 64u);
  EXPECT_EQ(progress[31], 32);
  EXPECT_EQ(progress.back(), 32);
  EXPECT_FALSE(host.gaugeVisible);
  ASSERT_FALSE(host.gaugeMoves.empty());
  EXPECT_EQ(host.gaugeMoves.back(), 100);
  EXPECT_EQ(states.front(), std::make_pair(BoxPhase::Identifying, 0));
  EXPECT_NE(std::find(states.begin(), states.end(), std::make_pair(BoxPhase::Writing, 50)), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), std::make_pair(BoxPhase::Verifying, 100)), states.end());
  EXPECT_EQ(states.back(), std::make_pair(BoxPhase::Passed, 0));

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


// ---- Boxes never wait for each other ---------------------------------------------------

struct ApartCase {
  const char* name;
  std::vector<const char*> chips;  // box 1 is the box under test
  QByteArray fault;                // of box 1
  // Held in its transfer: boxes 0 and 2 are held in their writes while box 1 runs from
  // start to end. Held in its sync: box 1 is held while boxes 0 and 2 run from start to end.
  bool othersHeld;
  Verdict verdict;                       // box 1's
  std::optional<BoxErrorCode> failure;   // box 1's BoxFailed
};

class BoxesApart : public BoxRuns, public ::testing::WithParamInterface<ApartCase> {};

TEST_P(BoxesApart, OneBoxRunsToItsEndWhileTheOthersAreHeldAndNoneChangesAnother) {
  const ApartCase& c = GetParam();
  makeBoxes(c.chips, {{}, c.fault, {}});
  arm(3);
  const auto at = [this](const QString& what) { return order.indexOf(what); };
  if (c.othersHeld) {
    // Boxes 0 and 2 are writing (held there); box 1 starts after them and ends before them.
    gate->holdTransfer(0);
    gate->holdTransfer(2);
    press(0);
    press(2);
    ASSERT_TRUE(PumpUntil(host, [this] {
      return run->boxState(0).phase == BoxPhase::Writing && run->boxState(2).phase == BoxPhase::Writing;
    }));
    press(1);
    ASSERT_TRUE(waitEnded(1, 1)) << shown.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(run->boxState(0).phase, BoxPhase::Writing);
    EXPECT_EQ(run->boxState(2).phase, BoxPhase::Writing);
    EXPECT_TRUE(run->boxRunning(0));
    gate->open(0);
    gate->open(2);
    ASSERT_TRUE(waitRuns(0, 1));
    ASSERT_TRUE(waitRuns(2, 1));
    EXPECT_LT(at("start 0"), at("start 1"));
    EXPECT_LT(at("start 1"), at("end 0 0"));
    EXPECT_LT(at("end 1 0"), at("end 0 0"));
    EXPECT_LT(at("end 1 0"), at("end 2 0"));
  } else {
    // Box 1 waits for its loader (held there); boxes 0 and 2 start and end meanwhile.
    gate->holdSync(1);
    press(1);
    ASSERT_TRUE(PumpUntil(host, [this] { return shown.contains(SlotText("KESTO: %d - Reading chip ID...", 1)); }));
    press(0);
    press(2);
    ASSERT_TRUE(waitRuns(0, 1));
    ASSERT_TRUE(waitRuns(2, 1));
    EXPECT_TRUE(run->boxRunning(1));
    EXPECT_EQ(run->boxState(1).phase, BoxPhase::Identifying);
    gate->open(1);
    ASSERT_TRUE(waitEnded(1, 1));
    EXPECT_LT(at("start 1"), at("start 0"));
    EXPECT_LT(at("end 0 0"), at("end 1 0"));
    EXPECT_LT(at("end 2 0"), at("end 1 0"));
  }

  // Box 1's verdict and failure; the others passed, untouched by it.
  const auto verdicts = host.eventsOf<run_event::BoxVerdict>(1);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].verdict, c.verdict);
  const auto failures = host.eventsOf<run_event::BoxFailed>(1);
  if (c.failure) {
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0].error.code, *c.failure);
  } else {
    EXPECT_TRUE(failures.empty());
  }
  for (int other : {0, 2}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(host.eventsOf<run_event::BoxVerdict>(other).size(), 1u);
    EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>(other)[0].verdict, Verdict::Pass);
    EXPECT_TRUE(host.eventsOf<run_event::BoxFailed>(other).empty());
    EXPECT_TRUE(box(other).passLed());
    EXPECT_EQ(box(other).flash().left(4096), ChipBytes(romBytes, false).left(4096));
  }
  EXPECT_EQ(box(1).passLed(), c.verdict == Verdict::Pass);
  EXPECT_EQ(box(1).failLed(), c.verdict == Verdict::Fail);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(box(i).powered()) << i;
  EXPECT_EQ(run->PassCount, 2 + (c.verdict == Verdict::Pass ? 1 : 0));
  EXPECT_EQ(run->FailCount, c.verdict == Verdict::Fail ? 1 : 0);
  EXPECT_EQ(run->boxState(1).phase, c.verdict == Verdict::Pass ? BoxPhase::Passed : BoxPhase::Failed);

  // Three whole blocks in the file, each of one box only.
  const auto blocks = fileBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  std::set<int> owners;
  for (const QStringList& block : blocks) {
    const std::set<int> in = slotsIn(block);
    ASSERT_EQ(in.size(), 1u) << block.join(QLatin1Char('\n')).toStdString();
    owners.insert(*in.begin());
  }
  EXPECT_EQ(owners, (std::set<int>{0, 1, 2}));
  run->StopWorkers();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BoxesApart,
    ::testing::Values(
        ApartCase{"overlapping_starts", {"SNX2", "SNX2", "SNX2"}, {}, true, Verdict::Pass, std::nullopt},
        ApartCase{"generation_mismatch", {"SNX2", "SNX1", "SNX2"}, {}, true, Verdict::Fail,
                  BoxErrorCode::GenerationMismatch},
        ApartCase{"unplugged_mid_write", {"SNX2", "SNX2", "SNX2"}, "UnplugAfterWrites=3", true, Verdict::NotReopened,
                  BoxErrorCode::PortWriteFailed},
        ApartCase{"verify_mismatch", {"SNX2", "SNX2", "SNX2"}, "StuckBytes=0x10:0x00", true, Verdict::Fail,
                  BoxErrorCode::VerifyMismatch},
        ApartCase{"silent_loader", {"SNX2", "SNX2", "SNX2"}, "Mute=1", false, Verdict::Fail, BoxErrorCode::NoSync},
        ApartCase{"unanswered_probe", {"SNX2", "SNX2", "SNX2"}, "IgnoreProbes=-1", false, Verdict::Fail,
                  BoxErrorCode::ChipIdFailed}),
    [](const ::testing::TestParamInfo<ApartCase>& info) { return std::string(info.param.name); });

// A generation mismatch shows the red lines of START for that box alone.
TEST_F(BoxRuns, AGenerationMismatchFailsThatBoxWithTheStartTexts) {
  makeBoxes({"SNX2", "SNX1"});
  arm(2);
  press(1);
  ASSERT_TRUE(waitRuns(1, 1));
  EXPECT_EQ(host.texts(LineColour::Red),
            (QStringList{"ERROR! Can't programm SNX1 Chip with SNX2 ROM file.", "Please load SNX1 ROM file and try again."}));
  EXPECT_TRUE(blockAtFinish[1].contains(SlotText("ERROR! KESTO: %d - SNX2 ROM File loaded.", 1)));
  EXPECT_TRUE(box(1).failLed());
  EXPECT_EQ(box(1).blocksWritten(), 0);
  EXPECT_EQ(run->FailCount, 1);
  run->StopWorkers();
}

// A second press while the box runs starts nothing; after the release the next press does.
TEST_F(BoxRuns, APressDuringARunStartsNothingAndTheButtonHeldOnStartsNothingEither) {
  makeBoxes({"SNX2"});
  arm(1);
  gate->holdTransfer(0);
  box(0).pressButton();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).phase == BoxPhase::Writing; }));
  box(0).releaseButton();
  box(0).pressButton();  // pressed again while it writes, and held on past its end
  gate->open(0);
  ASSERT_TRUE(waitRuns(0, 1));
  // Held on: nothing starts while the button is down (the watch waits for it to be let go).
  const int readsBefore = box(0).callCount(ZbCall::GetModemStatus);
  ASSERT_TRUE(PumpUntil(host, [&] { return box(0).callCount(ZbCall::GetModemStatus) >= readsBefore + 3; }));
  EXPECT_EQ(order, (QStringList{"start 0", "end 0 0"}));
  EXPECT_FALSE(run->boxState(0).armed);
  box(0).releaseButton();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed; }));
  press(0);
  ASSERT_TRUE(waitRuns(0, 2));
  EXPECT_EQ(order, (QStringList{"start 0", "end 0 0", "start 0", "end 0 0"}));
  EXPECT_EQ(run->PassCount, 2);
  run->StopWorkers();
}

// START arms the boxes when they are not armed and starts every idle box, not one running.
TEST_F(BoxRuns, StartStartsEveryIdleBoxOnceAndArmsThemFirstWhenNeeded) {
  makeBoxes({"SNX2", "SNX2", "SNX2"});
  host.readButtons = false;  // START alone arms them
  run->BitBtnStartClick();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(waitRuns(i, 1)) << i;
  EXPECT_EQ(run->PassCount, 3);
  EXPECT_FALSE(shown.contains(QStringLiteral("Thread: 1 - Button pressed.")));

  // Box 0 held in its write: a second START starts boxes 1 and 2 only.
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed && run->boxState(1).armed && run->boxState(2).armed; }));
  gate->holdTransfer(0);
  press(0);
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).phase == BoxPhase::Writing; }));
  run->BitBtnStartClick();
  ASSERT_TRUE(waitRuns(1, 2));
  ASSERT_TRUE(waitRuns(2, 2));
  gate->open(0);
  ASSERT_TRUE(waitRuns(0, 2));
  // Box 0, running at that START, was not started by it once its run had ended.
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed; }));
  PumpUntil(host, [] { return false; }, 300);
  EXPECT_EQ(order.count(QStringLiteral("start 0")), 2);
  EXPECT_EQ(run->PassCount, 6);

  // Without options nothing starts.
  host.program = host.verify = false;
  run->BitBtnStartClick();
  EXPECT_TRUE(host.has(QStringLiteral("Please select programming options."), LineColour::Red));
  PumpUntil(host, [] { return false; }, 300);
  EXPECT_EQ(order.count(QStringLiteral("start 1")), 2);
  run->StopWorkers();
}

// A file that cannot be loaded ends that box's run at once, without a verdict; the box
// watches again and its next press runs with the file back.
TEST_F(BoxRuns, AnImageThatCannotBeLoadedEndsThatBoxsRunWithoutAVerdict) {
  makeBoxes({"SNX2", "SNX2"});
  arm(2);
  const QString rom = host.romFile;
  host.romFile = dir.filePath(QStringLiteral("missing.rom"));
  press(0);
  ASSERT_TRUE(waitEnded(0, 1));
  EXPECT_EQ(order, (QStringList{"start 0", QStringLiteral("end 0 %1").arg(static_cast<int>(RunEnd::ImageNotLoaded))}));
  EXPECT_TRUE(host.has(QStringLiteral("ERROR! ROM File not loaded."), LineColour::Red));
  EXPECT_TRUE(host.has(QStringLiteral("Use 'Open File' button to load the file."), LineColour::Red));
  EXPECT_TRUE(blockAtFinish[0].contains(QStringLiteral("ERROR! ROM File not selected.")));
  EXPECT_EQ(run->boxRunImage(0), nullptr);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>().empty());
  EXPECT_FALSE(box(0).powered());
  EXPECT_EQ(box(0).callCount(ZbCall::SetDtr), 0);
  EXPECT_EQ(run->PassCount + run->FailCount, 0);

  host.romFile = rom;
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed; }));
  press(0);
  ASSERT_TRUE(waitRuns(0, 1));
  ASSERT_NE(run->boxRunImage(0), nullptr);
  EXPECT_EQ(run->boxRunImage(0)->ImageSize, 4096);
  EXPECT_EQ(run->PassCount, 1);
  run->StopWorkers();
}

// Unticking the option: an idle box stops watching at once (its thread joined, its port
// closed); a box in its run ends it, with its verdict, and then no longer watches.
TEST_F(BoxRuns, UntickingTheOptionEndsIdleWatchesAtOnceAndARunningBoxAfterItsVerdict) {
  makeBoxes({"SNX2", "SNX2"});
  arm(2);
  gate->holdTransfer(1);
  press(1);
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(1).phase == BoxPhase::Writing; }));
  host.readButtons = false;
  run->CheckBox7Click();
  EXPECT_FALSE(run->boxState(0).armed);
  EXPECT_EQ(box(0).handle(), 0u);
  EXPECT_EQ(run->workerSlots().entry(0).Running, 0);
  EXPECT_TRUE(run->boxRunning(1));
  gate->open(1);
  ASSERT_TRUE(waitRuns(1, 1));
  EXPECT_TRUE(box(1).passLed());
  ASSERT_TRUE(PumpUntil(host, [this] { return !run->workersRunning(); }));
  EXPECT_EQ(box(1).handle(), 0u);
  EXPECT_FALSE(run->boxState(1).armed);
  EXPECT_EQ(run->boxState(1).phase, BoxPhase::Passed);
  // Pressed now, nothing starts.
  box(0).pressButton();
  box(1).pressButton();
  PumpUntil(host, [] { return false; }, 300);
  EXPECT_EQ(order, (QStringList{"start 1", "end 1 0"}));
}

// A box that fails the watch's set-up is left out with its red line, once (not tried again
// while it stays listed); the other box is armed and runs.
TEST_F(BoxRuns, ABoxThatFailsTheWatchSetUpIsLeftOutOnceAndTheOtherRuns) {
  struct Case {
    const char* name;
    QByteArray fault;  // of box 1
    bool threadFails;  // box 1's thread cannot be started
    QString shown;
    std::optional<BoxErrorCode> code;
  } const cases[] = {
      {"port open", "FailOpen=1", false, QStringLiteral("ERROR! KESTO: 1 - Failed to open port."),
       BoxErrorCode::PortOpenFailed},
      {"latency timer", "FailCalls=ZB_SetLatencyTimer", false,
       QStringLiteral("ERROR! KESTO: 1 - Failed to setup Latency Timer."), BoxErrorCode::LatencyTimerFailed},
      {"115200 baud", "FailCalls=ZB_SetBaudRate", false, QStringLiteral("ERROR! KESTO: 1 - Failed to change baudrate."),
       BoxErrorCode::BaudRateFailed},
      {"thread", {}, true, QStringLiteral("ERROR! KESTO: 1 - Failed to initialize Read button process."),
       BoxErrorCode::ThreadStartFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    order.clear();
    finishedRuns.clear();
    makeBoxes({"SNX2", "SNX2"}, {{}, c.fault});
    int attempt = 0;
    if (c.threadFails) {
      run->setThreadStart([&attempt](std::function<void()> body) -> std::optional<std::thread> {
        if (attempt++ == 1) return std::nullopt;
        return std::thread(std::move(body));
      });
    }
    arm(1);
    ASSERT_TRUE(PumpUntil(host, [&] { return host.has(c.shown, LineColour::Red); }));
    // Past a look at the device list for boxes plugged in (every 2 s): not tried again.
    for (int k = 0; k < 3; ++k) PumpUntil(host, [] { return false; }, 1000);
    EXPECT_EQ(host.texts(LineColour::Red).count(c.shown), 1);
    EXPECT_EQ(host.eventsOf<run_event::BoxFailed>(1).size(), 1u);
    EXPECT_FALSE(run->boxState(1).armed);
    EXPECT_EQ(box(1).handle(), 0u);
    ASSERT_FALSE(host.eventsOf<run_event::BoxFailed>(1).empty());
    EXPECT_EQ(host.eventsOf<run_event::BoxFailed>(1)[0].error.code, *c.code);
    // The option clicked again (box 0 still armed) tries it once more (a thread starts this time).
    run->CheckBox7Click();
    if (c.threadFails)
      EXPECT_TRUE(PumpUntil(host, [this] { return run->boxState(1).armed; }));
    else
      EXPECT_TRUE(PumpUntil(host, [&] { return host.texts(LineColour::Red).count(c.shown) == 2; }));
    press(0);
    ASSERT_TRUE(waitRuns(0, 1));
    EXPECT_TRUE(box(0).passLed());
    run->StopWorkers();
    run.reset();
    host.lines.clear();
    host.events.clear();
  }
}

// With the records deferred the run writes no block: the front-end does, at boxRunFinished,
// with that box's block selected; two overlapping runs give two whole blocks.
TEST_F(BoxRuns, DeferredRecordsAreWrittenByTheFrontEndWithEachBoxsBlockSelected) {
  makeBoxes({"SNX2", "SNX2"});
  run->setRecordsDeferred(true);
  std::vector<bool> openAtFinish;
  QObject::connect(run.get(), &ProgrammingRun::boxRunFinished, [&](int, RunEnd) {
    openAtFinish.push_back(log.dailyLogOpen());
    run->SaveYield();
    log.CloseDailyLog();
  });
  arm(2);
  gate->holdTransfer(0);
  press(0);
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).phase == BoxPhase::Writing; }));
  press(1);
  ASSERT_TRUE(waitRuns(1, 1));
  EXPECT_EQ(fileBlocks().size(), 1u);
  gate->open(0);
  ASSERT_TRUE(waitRuns(0, 1));
  EXPECT_EQ(openAtFinish, (std::vector<bool>{true, true}));  // the run left both blocks to the front-end
  const auto blocks = fileBlocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(slotsIn(blocks[0]), std::set<int>{1});
  EXPECT_EQ(slotsIn(blocks[1]), std::set<int>{0});
  EXPECT_TRUE(blocks[1].contains(SlotText("KESTO: %d - Writting Flash.", 0)));
  EXPECT_TRUE(blocks[1].contains(SlotText("KESTO: %d - Verifying Flash.", 0)));
  EXPECT_EQ(log.selectedDailyBlock(), MessageLog::kGangBlock);  // selected again after each end
  run->StopWorkers();
}

// ---- Stops -------------------------------------------------------------------------------

struct StopCase {
  const char* name;
  BoxPhase phase;  // box 0 is stopped in it
};

class BoxStop : public BoxRuns, public ::testing::WithParamInterface<StopCase> {};

TEST_P(BoxStop, AStopInAnyPhaseJoinsEveryThreadUnpowersEverySocketAndCountsNothingOfTheCutRuns) {
  const StopCase& c = GetParam();
  // Box 0 is stopped in the phase; its loader is silent in the identification case.
  makeBoxes({"SNX2", "SNX2", "SNX2"}, {c.phase == BoxPhase::Identifying ? QByteArray("Mute=1") : QByteArray()});
  arm(3);
  // Box 1 held in its write; box 2 idle.
  gate->holdTransfer(1);
  press(1);
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(1).phase == BoxPhase::Writing; }));
  // Box 0 held as it enters the phase (its thread waits in that report meanwhile): in its
  // transfer, or with the clock frozen so that its silent loader's wait never runs out.
  QObject::connect(run.get(), &ProgrammingRun::boxStateChanged, [this, &c](int slot) {
    if (slot != 0 || run->boxState(0).phase != c.phase) return;
    if (c.phase == BoxPhase::Identifying) return;
    gate->holdTransfer(0);
  });
  onShown = [this, &c](const QString& text) {
    if (c.phase == BoxPhase::Identifying && text == SlotText("KESTO: %d - Reading chip ID...", 0))
      clock.freezeAt(clock.now());
  };
  press(0);
  ASSERT_TRUE(PumpUntil(host, [&] {
    return run->boxState(0).phase == c.phase &&
           (c.phase != BoxPhase::Identifying || shown.contains(SlotText("KESTO: %d - Reading chip ID...", 0)));
  }));
  EXPECT_TRUE(box(0).powered());
  EXPECT_TRUE(box(1).powered());

  run->StopWorkers();
  EXPECT_FALSE(run->workersRunning());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(box(i).powered()) << i;
    EXPECT_EQ(box(i).handle(), 0u) << i;
    EXPECT_FALSE(run->boxRunning(i)) << i;
    EXPECT_FALSE(run->boxState(i).armed) << i;
  }
  EXPECT_FALSE(run->anyBoxRunning());
  gate->openAll();
  clock.setRate(20);
  PumpUntil(host, [] { return false; }, 300);
  EXPECT_TRUE(endedRuns.empty());  // no boxRunFinished for a cut run
  EXPECT_EQ(run->PassCount, 0);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>().empty());
  EXPECT_TRUE(fileBlocks().empty());  // the cut runs' blocks never reach the file
  EXPECT_FALSE(host.gaugeVisible);
}

INSTANTIATE_TEST_SUITE_P(Phases, BoxStop,
                         ::testing::Values(StopCase{"identifying", BoxPhase::Identifying},
                                           StopCase{"writing", BoxPhase::Writing},
                                           StopCase{"verifying", BoxPhase::Verifying}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---- Box numbers -------------------------------------------------------------------------

TEST_F(BoxRuns, ABoxPluggedInAgainKeepsItsNumberAndANewBoxGetsTheNextOne) {
  // Box 3 of the bench is not plugged in at first.
  makeBoxes({"SNX2", "SNX2", "SNX2", "SNX2"});
  box(3).unplug();
  arm(3);
  const auto found = [this](std::uint32_t location) {
    std::vector<int> got;
    for (const auto& e : host.eventsOf<run_event::BoxFound>())
      if (e.locationId == location) got.push_back(e.slot);
    return got;
  };
  EXPECT_EQ(found(box(2).locationId()), std::vector<int>{2});

  // Box 2 unplugged: it is no longer armed; plugged in again: armed under its number 2.
  box(2).unplug();
  ASSERT_TRUE(PumpUntil(host, [this] { return !run->boxState(2).armed; }));
  box(0).unplug();  // and box 0 out as well: its number stays free for it
  ASSERT_TRUE(PumpUntil(host, [this] { return !run->boxState(0).armed; }));
  box(3).replug();  // a new box: the lowest number never given, 3
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(3).armed; }));
  box(2).replug();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(2).armed; }));
  box(0).replug();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed; }));
  EXPECT_EQ(found(box(2).locationId()), (std::vector<int>{2, 2}));
  EXPECT_EQ(found(box(0).locationId()), (std::vector<int>{0, 0}));
  EXPECT_EQ(found(box(3).locationId()), std::vector<int>{3});

  // Its runs go by its number.
  press(2);
  ASSERT_TRUE(waitRuns(2, 1));
  EXPECT_TRUE(box(2).passLed());
  EXPECT_TRUE(host.has(SlotText("KESTO: %d - Writting Flash.", 2), LineColour::Green));
  run->StopWorkers();
}

TEST_F(BoxRuns, MoreThanTenBoxesEverSeenLeaveTheEleventhOutInRed) {
  std::vector<const char*> chips(11, "SNX2");
  makeBoxes(chips);
  box(10).unplug();
  arm(10);
  box(10).replug();
  const QString leftOut = QStringLiteral("ERROR! 1 more 'KESTO-1A' boxes found than the 10 slots - they are left out.");
  ASSERT_TRUE(PumpUntil(host, [&] { return host.has(leftOut, LineColour::Red); }));
  for (const auto& e : host.eventsOf<run_event::BoxFound>()) EXPECT_NE(e.locationId, box(10).locationId());
  EXPECT_EQ(box(10).handle(), 0u);
  run->StopWorkers();
}

// ---- Serial numbers ----------------------------------------------------------------------

class BoxSerials : public BoxRuns {
 protected:
  QString settingsPath() const { return dir.filePath(QStringLiteral("kesto-prog.ini")); }
  QString journalPath() const { return dir.filePath(QStringLiteral("kesto-prog.serials")); }
  void useSerials() {
    QFile ini(settingsPath());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Settings]\nProg=1\n[Serial]\nAddress=0x100\nSize=2\nStart=1\nLast=1000\n");
    ini.close();
    run->setSerialNumbers(SerialSettings::Load(settingsPath()), settingsPath());
  }
  SerialJournal::Fold fold() const {
    QFile f(journalPath());
    return SerialJournal::FoldText(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
  }
};

TEST_F(BoxSerials, TenBoxesPressedAtOnceGetTenValuesAndACutRunLeavesItsValueInterrupted) {
  makeBoxes(std::vector<const char*>(10, "SNX2"));
  useSerials();
  arm(10);
  for (int i = 0; i < 10; ++i) box(i).pressButton();
  onStarted = [this](int slot) { box(slot).releaseButton(); };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(waitRuns(i, 1)) << i;
  std::set<QString> values;
  for (const auto& e : host.eventsOf<run_event::SerialAssigned>()) values.insert(e.value);
  EXPECT_EQ(values.size(), 10u);
  std::set<QByteArray> fields;
  for (int i = 0; i < 10; ++i) fields.insert(box(i).flash().mid(0x100, 2));
  EXPECT_EQ(fields.size(), 10u);  // each chip holds its own
  {
    const SerialJournal::Fold f = fold();
    ASSERT_EQ(f.entries.size(), 10u);
    for (const auto& e : f.entries) {
      EXPECT_EQ(e.state, SerialOutcome::Pass) << e.text.toStdString();
      EXPECT_TRUE(e.doubleGiven.isEmpty());
    }
  }

  // A run cut short in its write: its value is interrupted, and the next run gets a new one.
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(4).armed; }));
  gate->holdTransfer(4);
  press(4);
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(4).phase == BoxPhase::Writing; }));
  const QString cut = host.eventsOf<run_event::SerialAssigned>(4).back().value;
  EXPECT_EQ(values.count(cut), 0u);
  run->StopWorkers();
  gate->openAll();
  const SerialJournal::Fold f = fold();
  ASSERT_EQ(f.entries.size(), 11u);
  EXPECT_EQ(f.entries[f.byKey.at(f.entries.back().key)].state, SerialOutcome::Interrupted);
  arm(10);
  press(4);
  ASSERT_TRUE(waitRuns(4, 2));
  const QString next = host.eventsOf<run_event::SerialAssigned>(4).back().value;
  EXPECT_NE(next, cut);
  EXPECT_EQ(values.count(next), 0u);
  run->StopWorkers();
}


// ---- Soak --------------------------------------------------------------------------------

// Ten boxes, thirty runs each, pressed as each box comes back to its watch, with seeded
// random faults: a silent loader, a byte that does not take its value, a box unplugged in
// its write (plugged in again afterwards). The counters, every box's verdicts and LEDs and
// the daily log's blocks agree run for run.
TEST_F(BoxRuns, TenBoxesThirtyRunsEachWithRandomFaultsAgreeRunForRun) {
  constexpr int kBoxes = 10;
  constexpr int kRuns = 30;
  makeBoxes(std::vector<const char*>(kBoxes, "SNX2"), {}, 1024);
  const QByteArray chip = ChipBytes(romBytes, false);
  arm(kBoxes);

  enum class Fault { None, Mute, Stuck, Unplug };
  std::mt19937 rng(20240507);
  std::array<int, kBoxes> pressed{};
  std::array<Fault, kBoxes> fault{};
  std::map<int, std::vector<Verdict>> expected;
  std::map<int, std::vector<Verdict>> ledsSeen;  // each verdict with the LED lit at its end
  int passes = 0, fails = 0;
  onStarted = [this](int slot) { box(slot).releaseButton(); };
  QObject::connect(run.get(), &ProgrammingRun::boxRunFinished, [&](int slot, RunEnd) {
    const auto verdicts = host.eventsOf<run_event::BoxVerdict>(slot);
    if (verdicts.empty()) return;
    const Verdict v = verdicts.back().verdict;
    if (v == Verdict::Pass && box(slot).passLed() && !box(slot).failLed()) ledsSeen[slot].push_back(v);
    if (v == Verdict::Fail && box(slot).failLed() && !box(slot).passLed()) ledsSeen[slot].push_back(v);
    if (v == Verdict::NotReopened) ledsSeen[slot].push_back(v);
  });

  const auto step = [&] {
    bool allDone = true;
    for (int i = 0; i < kBoxes; ++i) {
      SimBox& b = box(i);
      // A box unplugged in its write is plugged in again once its run has ended.
      if (!b.plugged() && !run->boxRunning(i) && endedRuns[i] >= pressed[static_cast<std::size_t>(i)]) {
        b.setFaults({});
        b.replug();
      }
      if (pressed[static_cast<std::size_t>(i)] >= kRuns) {
        allDone = allDone && finishedRuns[i] + (endedRuns[i] - finishedRuns[i]) >= kRuns && !run->boxRunning(i);
        continue;
      }
      allDone = false;
      // The next press once the box watches again and its last run has ended.
      if (!run->boxState(i).armed || run->boxRunning(i) || b.buttonPressed() ||
          endedRuns[i] < pressed[static_cast<std::size_t>(i)])
        continue;
      const unsigned roll = rng() % 10;
      Fault f = roll < 7 ? Fault::None : roll == 7 ? Fault::Mute : roll == 8 ? Fault::Stuck : Fault::Unplug;
      SimFaults faults;
      if (f == Fault::Mute) faults.mute = true;
      if (f == Fault::Stuck) faults.stuckBytes.push_back(SimStuckByte{0x10, static_cast<std::uint8_t>(~chip[0x10])});
      if (f == Fault::Unplug) faults.unplugAfterWrites = b.blocksWritten() + 2;
      b.setFaults(faults);
      fault[static_cast<std::size_t>(i)] = f;
      const Verdict v = f == Fault::None ? Verdict::Pass : f == Fault::Unplug ? Verdict::NotReopened : Verdict::Fail;
      expected[i].push_back(v);
      if (v == Verdict::Pass) ++passes;
      if (v == Verdict::Fail) ++fails;
      ++pressed[static_cast<std::size_t>(i)];
      b.pressButton();
    }
    return allDone;
  };
  ASSERT_TRUE(PumpUntil(host, step, 300000)) << shown.join(QLatin1Char('\n')).toStdString();

  EXPECT_EQ(run->PassCount, passes);
  EXPECT_EQ(run->FailCount, fails);
  const auto blocks = fileBlocks();
  std::map<int, int> blocksOf;
  for (const QStringList& block : blocks) {
    const std::set<int> in = slotsIn(block);
    ASSERT_EQ(in.size(), 1u) << block.join(QLatin1Char('\n')).toStdString();
    ++blocksOf[*in.begin()];
  }
  for (int i = 0; i < kBoxes; ++i) {
    SCOPED_TRACE(i);
    std::vector<Verdict> got;
    for (const auto& e : host.eventsOf<run_event::BoxVerdict>(i)) got.push_back(e.verdict);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(ledsSeen[i], expected[i]);
    EXPECT_EQ(finishedRuns[i], kRuns);
    EXPECT_EQ(blocksOf[i], kRuns);
    const auto passed = static_cast<std::size_t>(std::count(expected[i].begin(), expected[i].end(), Verdict::Pass));
    EXPECT_EQ(host.eventsOf<run_event::LedsSet>(i).size(),
              passed + static_cast<std::size_t>(std::count(expected[i].begin(), expected[i].end(), Verdict::Fail)));
  }
  EXPECT_EQ(blocks.size(), static_cast<std::size_t>(kBoxes * kRuns));
  run->StopWorkers();
  for (int i = 0; i < kBoxes; ++i) EXPECT_FALSE(box(i).powered()) << i;
}

}  // namespace
}  // namespace kesto
