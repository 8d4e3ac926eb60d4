// A stop handled inside one of the window thread's waits (the window closing, the button
// option unticked) ends that wait at once: START or the setup of the button watch then goes
// no further, even though the clock never lets the wait run out by itself.

#include "run_fixture.h"

#include "records/run_record.h"

#include <QTimer>

namespace kesto {
namespace {

using test::BenchText;
using test::RomFileBytes;
using test::RunFixture;

class StopInWait : public RunFixture {
 protected:
  // On the first line shown with `text` the clock stops, so that a wait begun after it that
  // does not notice the stop never ends, and a stop is handled in that wait. Should the wait
  // not notice it, the clock runs again after a while: the case fails instead of hanging.
  void stopAfterLine(const QString& text, std::function<void()> stop) {
    host.onLine = [this, text, stop](const QString& line) {
      if (line != text || armed) return;
      armed = true;
      clock.freezeAt(clock.now());
      QTimer::singleShot(0, run.get(), stop);
      QTimer::singleShot(5000, run.get(), [this] {
        rescued = true;
        clock.setRate(20);
      });
    };
  }

  bool rescued = false;
  bool armed = false;
};

TEST_F(StopInWait, EveryWaitOfTheWindowThreadEndsAtTheStop) {
  struct Case {
    const char* name;
    QByteArray bench;
    bool watch;          // the setup of the button watch instead of START
    const char* after;   // the stop is handled in the first wait after this line
    const char* notShown;  // what the wait would have gone on to show
  };
  const Case cases[] = {
      {"START, discovery waiting for a box", BenchText({"SNX2"}, {"Plugged=0"}), false,
       "Searching for 'KESTO-1A' hardware...", "ERROR! 'KESTO-1A' hardware not connected."},
      {"START, loader entry pulse", BenchText({"SNX2"}), false, "Devices detected: 1",
       "ERROR! KESTO: 0 - Failed to activate Prog_Loader."},
      {"START, chip identification", BenchText({"SNX2"}, {"Mute=1"}), false, "KESTO: 0 - Reading chip ID...",
       "ERROR! KESTO: 0 - Failed to read Chip ID."},
      {"START, settle after the speed command", BenchText({"SNX2"}), false, "KESTO: 0 - SNX2 Chip detected.",
       "KESTO: 0 - Writting Flash."},
      {"button watch, discovery waiting for a box", BenchText({"SNX2"}, {"Plugged=0"}), true,
       "Searching for 'KESTO-1A' hardware...", "ERROR! 'KESTO-1A' hardware not connected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rescued = armed = false;
    finished = 0;
    host.lines.clear();
    makeBench(c.bench);
    writeRom(RomFileBytes(1024, false));
    host.readButtons = c.watch;
    // As the window does: the close stops the run; unticking the option stops the watch.
    stopAfterLine(QString::fromLatin1(c.after), [this, &c] {
      if (c.watch) host.readButtons = false;
      if (c.watch) run->CheckBox7Click(); else run->StopWorkers();
      if (!bench->box(0)->plugged()) bench->box(0)->replug();  // a box that comes too late is not taken
    });

    if (c.watch) run->CheckBox7Click(); else run->BitBtnStartClick();

    EXPECT_FALSE(rescued) << "the wait did not end at the stop";
    EXPECT_TRUE(armed);
    EXPECT_FALSE(host.texts().contains(QString::fromLatin1(c.notShown)));
    EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join('\n').toStdString();
    EXPECT_FALSE(run->workersRunning());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(host.shownPass, -1);  // nothing counted
    EXPECT_EQ(bench->box(0)->handle(), 0u);
    EXPECT_FALSE(bench->box(0)->powered());
    EXPECT_EQ(bench->box(0)->blocksWritten(), 0);
    QFile f(dailyLogFile());
    EXPECT_TRUE(!f.exists() || f.size() == 0);
    clock.setRate(20);
    run.reset();
  }
}

// A stop handled in the sync that follows a speed change (the window closing, STOP, a signal
// to the headless front-end) ends the run there: the box inside the step is not failed (no
// red line, no error), and the records give the boxes whose write had begun as interrupted,
// without an error, never as failed.
TEST_F(StopInWait, AStopInsideTheSyncAfterTheSpeedChangeFailsNoBox) {
  struct Case {
    const char* name;
    bool fastVerify;
    std::uint32_t baud;        // the new speed: box 0's port at it, its sync is under way
    std::size_t interrupted;   // boxes the records give as interrupted
  } const cases[] = {
      {"START, to the write speed", false, kBaudWrite, 0},
      {"between the write and the verify (FastVerify)", true, kBaudVerify, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    armed = false;
    finished = 0;
    host.lines.clear();
    host.events.clear();
    makeBench(BenchText({"SNX2", "SNX2"}));
    writeRom(RomFileBytes(1024, false));
    run->setFastVerify(c.fastVerify);
    // The first window messages handled once box 0's port runs at the new speed are those of
    // its sync's first attempt: the stop is one of them.
    host.onProcessEvents = [this, &c] {
      if (armed || !bench->box(0)->plugged() || bench->box(0)->portSettings().baud != c.baud) return;
      armed = true;
      run->StopWorkers();
    };

    run->BitBtnStartClick();
    ASSERT_TRUE(test::PumpUntil(host, [&] { return armed && !run->workersRunning(); }));
    for (int i = 0; i < 20; ++i) host.processEvents(2);
    host.onProcessEvents = nullptr;

    EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join('\n').toStdString();
    EXPECT_TRUE(host.eventsOf<run_event::BoxFailed>().empty());
    EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 0 - Sync. - OK.")));
    EXPECT_FALSE(run->workersRunning());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(host.shownPass, -1);
    for (int i = 0; i < bench->boxCount(); ++i) {
      EXPECT_FALSE(bench->box(i)->powered()) << i;
      EXPECT_EQ(bench->box(i)->handle(), 0u) << i;
    }

    RunRecord record;
    record.begin();
    for (const RunEvent& e : host.events) record.onEvent(e);
    const std::vector<BoxRecord> boxes = record.interruptedBoxes();
    EXPECT_EQ(boxes.size(), c.interrupted);
    for (const BoxRecord& b : boxes) {
      EXPECT_EQ(b.verdict, Verdict::Interrupted) << b.slot;
      EXPECT_EQ(b.firstError(), nullptr) << b.slot << ": " << b.errorText().toStdString();
    }
    run.reset();
  }
}

}  // namespace
}  // namespace kesto
