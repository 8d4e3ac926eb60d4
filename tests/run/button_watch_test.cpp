// The button-triggered mode on the simulated bench: the watch of every box's PROGRAM button,
// a press that starts a run on every box, the watch again after the run, the option that
// ends the watch, watchers that lose their box, and presses at nearly the same time.

#include "run_fixture.h"

#include "run/button_watch.h"
#include "sim/zb_call.h"

#include <QTimer>

#include <chrono>
#include <future>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::ExpectLinesMatch;
using test::PumpUntil;
using test::RomFileBytes;
using test::RunFixture;

const QString kDash = QString(40, QLatin1Char('-'));

QString Waiting(int slot) { return test::SlotText("KESTO: %d - Waiting for button.", slot); }

class ButtonWatch : public RunFixture {
 protected:
  QStringList shown;  // every line shown, also those that a run's start cleared from the view

  void SetUp() override {
    host.onLine = [this](const QString& text) {
      shown << text;
      if (onShown) onShown(text);
    };
  }
  std::function<void(const QString&)> onShown;

  // A bench of second-generation boxes and an image of `size` bytes for them; the option ticked.
  void makeWatchBench(const std::vector<const char*>& chips, const std::vector<QByteArray>& extras = {},
                      int size = 1024) {
    makeBench(BenchText(chips, extras));
    writeRom(RomFileBytes(size, false));
    host.readButtons = true;
  }

  // Ticks the option (the window being active) and expects every box watched.
  void startWatch(int boxes) {
    run->CheckBox7Click();
    for (int i = 0; i < boxes; ++i) ASSERT_EQ(run->workerSlots().entry(i).Running, 1) << i;
  }

  // Presses the box's button until a watcher has reported it, then lets go.
  void pressOnce(int index) {
    box(index).pressButton();
    onShown = [this, index](const QString& text) {
      if (text.endsWith(QStringLiteral(" - Button pressed."))) box(index).releaseButton();
    };
  }

  int count(const QString& line) const { return static_cast<int>(shown.count(line)); }
  QStringList watchLinesAtTheEnd(int boxes) const { return host.texts().mid(host.logLineCount() - boxes); }
  QStringList allWaiting(int boxes) const {
    QStringList out;
    for (int i = 0; i < boxes; ++i) out << Waiting(i);
    return out;
  }
  bool anyPortOpen() const {
    for (int i = 0; i < bench->boxCount(); ++i)
      if (bench->box(i)->handle() != 0) return true;
    return false;
  }
};

TEST_F(ButtonWatch, APressOnSlotOneStartsARunOnBothBoxesAndTheWatchAgainAfterIt) {
  makeWatchBench({"SNX2", "SNX2"});
  startWatch(2);

  // Every box is watched: port open at 115200 baud with a 2 ms latency timer, its socket off
  // and its chip left alone.
  EXPECT_EQ(watchLinesAtTheEnd(2), allWaiting(2));
  EXPECT_TRUE(host.has(Waiting(0), LineColour::Green));
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(box(i).handle(), 0u) << i;
    EXPECT_EQ(box(i).portSettings().baud, 115200u) << i;
    EXPECT_EQ(box(i).portSettings().latencyMs, 2) << i;
    EXPECT_FALSE(box(i).powered()) << i;
    EXPECT_EQ(box(i).callCount(ZbCall::SetBitMode), 0) << i;
  }
  ExpectLinesMatch(dailyLogLines(), {"Devices detected: 2", "KESTO: 0 - Port Open - OK.",
                                     "KESTO: 1 - Port Open - OK.", kDash, "KESTO: 0 - Latency Timer - OK.",
                                     "KESTO: 1 - Latency Timer - OK.", kDash, "KESTO: 0 - 115200 baud - OK.",
                                     "KESTO: 1 - 115200 baud - OK.", kDash, Waiting(0), Waiting(1)});
  EXPECT_TRUE(host.controlsEnabled);  // the window stays usable while it waits
  EXPECT_FALSE(QFile::exists(dailyLogFile()));

  // Asleep between readings: never more than one reading per 100 ms (a busy watcher reads
  // thousands of times).
  {
    QElapsedTimer t;
    t.start();
    const int before = box(0).callCount(ZbCall::GetModemStatus);
    PumpUntil(host, [] { return false; }, 300);
    const int readings = box(0).callCount(ZbCall::GetModemStatus) - before;
    EXPECT_LE(readings, t.elapsed() / 100 + 2);
    EXPECT_GE(readings, 1);
  }

  pressOnce(1);
  ASSERT_TRUE(pumpUntilFinished(0));

  EXPECT_EQ(count(QStringLiteral("Thread: 2 - Button pressed.")), 1);  // on screen the boxes count from 1
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(run->PassCount, 2);
  EXPECT_EQ(run->FailCount, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(box(i).flash().left(1024), ChipBytes(romBytes, false).left(1024)) << i;
    EXPECT_TRUE(box(i).passLed()) << i;
  }
  // The run's block reaches the daily log file; the watch's lines do not.
  QFile file(dailyLogFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString written = QString::fromLatin1(file.readAll());
  EXPECT_TRUE(written.contains(QStringLiteral("KESTO: 1 - Writting Flash.")));
  EXPECT_FALSE(written.contains(QStringLiteral("Button pressed.")));
  EXPECT_FALSE(written.contains(QStringLiteral("Waiting for button.")));

  // The run reached its workers: the watch starts again after its end.
  EXPECT_EQ(watchLinesAtTheEnd(2), allWaiting(2));
  EXPECT_TRUE(run->workersRunning());
  EXPECT_TRUE(box(0).passLed());  // reopening the boxes for the watch leaves the LEDs lit

  // And the cycle goes on: a press on the other box, another run, the watch again.
  shown.clear();
  pressOnce(0);
  ASSERT_TRUE(pumpUntilFinished(1));
  EXPECT_EQ(count(QStringLiteral("Thread: 1 - Button pressed.")), 1);
  EXPECT_EQ(run->PassCount, 4);
  EXPECT_EQ(watchLinesAtTheEnd(2), allWaiting(2));
}

// A box that fails a step of the watch's set-up is dropped with its own red line (the
// 115200-baud failure words the screen and the daily log text differently); the other box
// is watched.
TEST_F(ButtonWatch, ABoxThatFailsTheWatchSetUpIsDroppedWithItsOwnTexts) {
  struct Case {
    const char* name;
    QByteArray fault;        // of box 1
    bool threadFails;        // box 1's watcher thread cannot be started
    QString shown, logged;
    const char* status;      // status panel afterwards
  } const cases[] = {
      {"latency timer", "FailCalls=ZB_SetLatencyTimer", false,
       QStringLiteral("ERROR! KESTO: 1 - Failed to setup Latency Timer."),
       QStringLiteral("ERROR! KESTO: 1 - Failed to setup Latency Timer."), "Status: ERROR!"},
      {"115200 baud", "FailCalls=ZB_SetBaudRate", false, QStringLiteral("ERROR! KESTO: 1 - Failed to change baudrate."),
       QStringLiteral("ERROR! KESTO: 1 - Failed to change baudrate to 115200 baud."), "Status: ERROR!"},
      {"watcher thread", {}, true, QStringLiteral("ERROR! KESTO: 1 - Failed to initialize Read button process."),
       QStringLiteral("ERROR! KESTO: 1 - Failed to initialize Read button process."), "Status: OK!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeWatchBench({"SNX2", "SNX2"}, {{}, c.fault});
    int attempt = 0;  // lives as long as the run that calls the thread start below
    if (c.threadFails) {
      run->setThreadStart([&attempt](std::function<void()> body) -> std::optional<std::thread> {
        if (attempt++ == 1) return std::nullopt;
        return std::thread(std::move(body));
      });
    }
    run->CheckBox7Click();

    EXPECT_EQ(host.texts(LineColour::Red), QStringList{c.shown});
    EXPECT_TRUE(dailyLogHas(c.logged));
    EXPECT_FALSE(dailyLogHas(c.shown) && c.shown != c.logged);
    EXPECT_EQ(host.panels[3], QString::fromLatin1(c.status));
    EXPECT_TRUE(host.has(Waiting(0), LineColour::Green));
    EXPECT_FALSE(host.texts().contains(Waiting(1)));
    EXPECT_EQ(run->workerSlots().entry(0).Running, 1);
    EXPECT_EQ(run->workerSlots().entry(1).Running, 0);
    EXPECT_EQ(box(1).handle(), 0u);
    EXPECT_FALSE(box(1).powered());
    run->StopWorkers();
    run.reset();
    host.lines.clear();
  }
}

TEST_F(ButtonWatch, UntickingTheOptionEndsEveryWatcherAndClosesEveryPortSilently) {
  makeWatchBench({"SNX2", "SNX2"});
  startWatch(2);
  const QStringList before = host.texts();

  host.readButtons = false;
  run->CheckBox7Click();

  EXPECT_FALSE(run->workersRunning());
  EXPECT_FALSE(anyPortOpen());
  EXPECT_EQ(host.texts(), before);
  // A press now starts nothing.
  const int readings = box(0).callCount(ZbCall::GetModemStatus);
  box(0).pressButton();
  PumpUntil(host, [] { return false; }, 250);
  EXPECT_EQ(box(0).callCount(ZbCall::GetModemStatus), readings);
  EXPECT_EQ(finished, 0);
}

TEST_F(ButtonWatch, TickingTheOptionWhileTheWindowIsNotActiveStartsNothing) {
  makeWatchBench({"SNX2"});
  host.active = false;
  run->CheckBox7Click();
  EXPECT_FALSE(run->workersRunning());
  EXPECT_TRUE(host.lines.empty());
  EXPECT_FALSE(anyPortOpen());
}

TEST_F(ButtonWatch, StartDuringTheWatchStopsTheWatchersAndTheWatchRestartsAfterTheRun) {
  makeWatchBench({"SNX2", "SNX2"});
  startWatch(2);
  const WorkerToken watcher = run->workerSlots().entry(0).Token;

  ASSERT_TRUE(start());

  EXPECT_TRUE(shown.filter(QStringLiteral("Button pressed.")).isEmpty());
  EXPECT_EQ(run->PassCount, 2);
  EXPECT_EQ(watchLinesAtTheEnd(2), allWaiting(2));
  EXPECT_EQ(run->workerSlots().entry(0).Running, 1);
  EXPECT_NE(run->workerSlots().entry(0).Token, watcher);  // a new watcher, the old one ended
}

// A run that ends inside its start sequence does not restart the watch; the next tick of
// the option does.
TEST_F(ButtonWatch, ARunEndedByItsStartSequenceDoesNotRestartTheWatch) {
  struct Case {
    const char* name;
    std::vector<const char*> chips;
    std::vector<QByteArray> extras;
    std::function<void()> change;  // made after the watch has started
    const char* line;                          // shown by the start sequence's end
  };
  const Case cases[] = {
      {"generation mismatch", {"SNX2", "SNX1"}, {}, nullptr, "ERROR! Can't programm SNX1 Chip with SNX2 ROM file."},
      {"no options", {"SNX2", "SNX2"}, {},
       [this] { host.program = host.verify = false; }, "Please select programming options."},
      {"image gone", {"SNX2", "SNX2"}, {},
       [this] { QFile::remove(host.romFile); }, "ERROR! ROM File not loaded."},
      {"nothing launched", {"SNX2", "SNX2"}, {"Mute=1", "Mute=1"}, nullptr,
       "ERROR! KESTO: 1 - Failed to read Chip ID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finished = 0;
    shown.clear();
    host.program = host.verify = true;
    makeWatchBench(c.chips, c.extras);
    startWatch(2);
    if (c.change) c.change();

    pressOnce(0);
    ASSERT_TRUE(pumpUntilFinished(0));
    for (int i = 0; i < 20; ++i) host.processEvents(2);

    EXPECT_EQ(count(QStringLiteral("Thread: 1 - Button pressed.")), 1);
    EXPECT_EQ(count(QString::fromLatin1(c.line)), 1);
    EXPECT_FALSE(run->workersRunning());
    EXPECT_FALSE(anyPortOpen());
    EXPECT_TRUE(host.controlsEnabled);
    EXPECT_FALSE(host.texts().last().endsWith(QStringLiteral("Waiting for button.")));

    // The next tick of the option starts the watch again.
    host.program = host.verify = true;
    writeRom(romBytes);
    run->CheckBox7Click();
    EXPECT_TRUE(run->workersRunning());
    EXPECT_EQ(watchLinesAtTheEnd(2), allWaiting(2));
    run.reset();
  }
}

TEST_F(ButtonWatch, ABoxUnpluggedDuringTheWatchEndsOnlyItsWatcher) {
  makeWatchBench({"SNX2", "SNX2"});
  startWatch(2);

  box(0).unplug();
  ASSERT_TRUE(PumpUntil(host, [this] { return host.has(QStringLiteral("KESTO: 0 - Operation failed."), LineColour::Red); }));

  EXPECT_TRUE(host.has(QStringLiteral("ERROR! KESTO: 0 - ERROR! Failed to read 'PROGRAM' button status."),
                       LineColour::Red));
  // As a value: the watcher's failure, in no transfer phase.
  const auto failures = host.eventsOf<run_event::BoxFailed>(0);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error.code, BoxErrorCode::ButtonReadFailed);
  EXPECT_FALSE(failures[0].error.fields.phase.has_value());
  EXPECT_EQ(failures[0].error.text, QStringLiteral("ERROR! KESTO: 0 - ERROR! Failed to read 'PROGRAM' button status."));
  EXPECT_TRUE(host.eventsOf<run_event::PhaseEnded>(0).empty());
  EXPECT_TRUE(dailyLogLines().filter(QRegularExpression(QStringLiteral("^Thr_ID: \\d{4,} \\| KESTO: 0 - Operation failed\\.$"))).size() == 1);
  EXPECT_EQ(run->workerSlots().entry(0).Running, 0);
  EXPECT_EQ(run->workerSlots().entry(1).Running, 1);
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(host.texts(LineColour::Navy).isEmpty());  // no end of run yet

  // The other box is still watched: its press runs on every box that is still there.
  pressOnce(1);
  ASSERT_TRUE(pumpUntilFinished(0));
  EXPECT_EQ(count(QStringLiteral("Thread: 2 - Button pressed.")), 1);
  EXPECT_TRUE(host.texts().contains(QStringLiteral("Devices detected: 1")));
  EXPECT_EQ(run->PassCount, 1);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_EQ(watchLinesAtTheEnd(1), QStringList{Waiting(0)});  // the box left is slot 0 now
}

TEST_F(ButtonWatch, AllBoxesUnpluggedEndTheRunUncountedAndTheWatchRestartsWithoutHardware) {
  makeWatchBench({"SNX2", "SNX2"});
  run->PassCount = 5;
  run->FailCount = 3;
  startWatch(2);

  box(0).unplug();
  box(1).unplug();
  ASSERT_TRUE(pumpUntilFinished(0));
  ASSERT_TRUE(PumpUntil(host, [this] {
    return host.has(QStringLiteral("ERROR! 'KESTO-1A' hardware not connected."), LineColour::Red);
  }));

  // The end of the run: elapsed time since the watch started, the separator, no verdict.
  const QStringList navy = host.texts(LineColour::Navy);
  ASSERT_EQ(navy.size(), 1);
  EXPECT_TRUE(navy[0].startsWith(QStringLiteral("Time elapsed: ")));
  EXPECT_EQ(run->PassCount, 5);
  EXPECT_EQ(run->FailCount, 3);
  EXPECT_EQ(host.shownPass, 5);
  EXPECT_EQ(host.shownFail, 3);
  EXPECT_EQ(host.panels[3], QStringLiteral("Status: Error!"));
  EXPECT_EQ(count(QStringLiteral("ERROR! KESTO: 1 - ERROR! Failed to read 'PROGRAM' button status.")), 1);
  // The watch started again, found nothing and stays off; no daily log file was written.
  EXPECT_EQ(count(QStringLiteral("Searching for 'KESTO-1A' hardware...")), 2);
  EXPECT_FALSE(run->workersRunning());
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_FALSE(QFile::exists(dailyLogFile()));
}

TEST_F(ButtonWatch, PressesAtNearlyTheSameTimeStartExactlyOneRun) {
  makeWatchBench({"SNX2", "SNX2", "SNX2"});
  startWatch(3);

  // Every watcher sees its press before the window handles any report.
  std::vector<int> readings;
  for (int i = 0; i < 3; ++i) box(i).pressButton();
  for (int i = 0; i < 3; ++i) readings.push_back(box(i).callCount(ZbCall::GetModemStatus));
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < 3; ++i)
    while (box(i).callCount(ZbCall::GetModemStatus) == readings[static_cast<std::size_t>(i)] && t.elapsed() < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  onShown = [this](const QString& text) {
    if (text.endsWith(QStringLiteral(" - Button pressed.")))
      for (int i = 0; i < 3; ++i) box(i).releaseButton();
  };

  ASSERT_TRUE(pumpUntilFinished(0));
  PumpUntil(host, [] { return false; }, 300);  // time for any second run to show itself

  EXPECT_EQ(shown.filter(QStringLiteral(" - Button pressed.")).size(), 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(run->PassCount, 3);
  const int blocks = 1024 / kBlockSize;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(box(i).blocksWritten(), blocks) << i;
  EXPECT_EQ(watchLinesAtTheEnd(3), allWaiting(3));
}

// Never two watchers on one slot: a second start of the watch while one runs, while a run
// has its workers, or while the first still waits for the boxes, leaves things as they are.
TEST_F(ButtonWatch, AWatchIsNeverStartedTwice) {
  makeWatchBench({"SNX2", "SNX2"});
  startWatch(2);
  const WorkerToken first = run->workerSlots().entry(0).Token;
  const int lines = host.logLineCount();

  run->StartButtonWatch();
  run->CheckBox7Click();
  EXPECT_EQ(run->workerSlots().entry(0).Token, first);
  EXPECT_EQ(host.logLineCount(), lines);
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty());

  // During a run's write phase (its workers wait in their first reports).
  host.readButtons = false;
  run->BitBtnStartClick();
  ASSERT_TRUE(run->workersRunning());
  const WorkerToken writer = run->workerSlots().entry(0).Token;
  run->StartButtonWatch();
  EXPECT_EQ(run->workerSlots().entry(0).Token, writer);
  ASSERT_TRUE(pumpUntilFinished(0));
  EXPECT_EQ(run->PassCount, 2);
}

TEST_F(ButtonWatch, ASecondStartWhileTheWatchWaitsForTheBoxesStartsNothing) {
  makeWatchBench({"SNX2", "SNX2"}, {"Plugged=0", "Plugged=0"});
  // Handled inside the discovery wait of the first start: a second start, then the boxes.
  QTimer::singleShot(0, run.get(), [this] {
    run->CheckBox7Click();
    box(0).replug();
    box(1).replug();
  });
  run->CheckBox7Click();

  EXPECT_EQ(count(QStringLiteral("Searching for 'KESTO-1A' hardware...")), 1);
  EXPECT_EQ(shown.filter(QStringLiteral("Waiting for button.")), allWaiting(2));
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join('\n').toStdString();
  EXPECT_TRUE(run->workersRunning());
}

TEST(ButtonWatcherSleep, AStopCutsTheSleepShort) {
  WorkerControl control;
  auto sleeper = std::async(std::launch::async, [&control] { return control.pause(std::chrono::seconds(30)); });
  control.requestStop();
  ASSERT_EQ(sleeper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
  EXPECT_FALSE(control.pause(std::chrono::seconds(30)));  // once stopped, it does not sleep at all
  WorkerControl running;
  EXPECT_TRUE(running.pause(std::chrono::milliseconds(1)));  // a sleep that ran its course
}


// The bench's simulated operator works the station in gang mode: it loads the sockets and
// presses PROGRAM, and after each run swaps every chip and presses again. Each press finds
// every socket holding a blank chip, and each run programs and passes every box.
TEST_F(ButtonWatch, TheSimulatedOperatorRunsTheStationPressByPressOnBlankChips) {
  constexpr int kBoxes = 3;
  constexpr int kRuns = 3;
  QByteArray text = BenchText({"SNX2", "SNX2", "SNX2"});
  text.replace("LibraryVersion=0x30118\n", "LibraryVersion=0x30118\nOperatorSwapMs=100\n");
  makeBench(text);
  writeRom(RomFileBytes(1024, false));
  host.readButtons = true;
  ASSERT_NE(bench->simOperator(), nullptr);

  int presses = 0;
  std::vector<QString> notBlank;
  onShown = [&](const QString& line) {
    if (!line.endsWith(QStringLiteral(" - Button pressed."))) return;
    ++presses;
    for (int i = 0; i < kBoxes; ++i)
      if (box(i).flash() != QByteArray(static_cast<qsizetype>(FlashSize(SimChip::SNX2)), '\xFF'))
        notBlank.push_back(QStringLiteral("press %1, box %2").arg(presses).arg(i));
  };
  // The presses seen by the end of each run: one a run. The operator's next press may come
  // before the test looks again, so they are taken at each run's end.
  std::vector<int> pressesAtEnd;
  QObject::connect(run.get(), &ProgrammingRun::runFinished, [&] { pressesAtEnd.push_back(presses); });
  startWatch(kBoxes);
  ASSERT_TRUE(PumpUntil(host, [&] { return finished >= kRuns; }, 120000)) << finished << " runs";

  ASSERT_GE(pressesAtEnd.size(), static_cast<std::size_t>(kRuns));
  pressesAtEnd.resize(kRuns);
  EXPECT_EQ(pressesAtEnd, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(notBlank, std::vector<QString>{});
  EXPECT_EQ(run->PassCount, kBoxes * kRuns);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join(QLatin1Char('\n')).toStdString();
  host.readButtons = false;
  run->CheckBox7Click();
}

}  // namespace
}  // namespace kesto
