// The window and the button-triggered mode on the simulated bench: the watch starts at the
// activation or from its option box, a press runs every box and the watch comes back; the
// window closed during a run, or while START or the watch still waits for the boxes, stops
// everything, writes its settings and lets the program end at once.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "records/station_db.h"
#include "run/programming_run.h"
#include "run/run_fixture.h"
#include "sim/sim_bridge.h"
#include "sim/zb_call.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSqlQuery>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

const QString kWaitingEnd = QStringLiteral(" - Waiting for button.");

class ButtonWatchForm : public test::FormTest {
 protected:
  SimBridge* bench = nullptr;  // owned by the window

  // A 130-byte second-generation image, remembered in the settings with `extra` lines.
  void writeSettings(const QByteArray& extra, bool withImage = true) {
    QByteArray image;
    for (int i = 0; i < 130; ++i) image.append(static_cast<char>(i));
    writeFile(QStringLiteral("small.rom"), image);
    writeIni("[Settings]\r\n" +
             (withImage ? "File=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n" : QByteArray()) + extra);
  }

  std::unique_ptr<TMainForm> makeForm(std::unique_ptr<SimBridge> sim, const QString& name) {
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, name);
  }
  std::unique_ptr<TMainForm> makeForm(const char* shippedBench) {
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/") + QLatin1String(shippedBench), &errors);
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    return makeForm(std::move(sim), QLatin1String(shippedBench));
  }

  static QStringList waitingLines(TMainForm& form) {
    QStringList out;
    for (const QString& l : lines(form, LineColour::Green))
      if (l.endsWith(kWaitingEnd)) out << l;
    return out;
  }
  static QStringList allWaiting(int boxes) {
    QStringList out;
    for (int i = 0; i < boxes; ++i) out << QStringLiteral("KESTO: %1").arg(i) + kWaitingEnd;
    return out;
  }
  bool anyPortOpen() const {
    for (int i = 0; i < bench->boxCount(); ++i)
      if (bench->box(i)->handle() != 0) return true;
    return false;
  }
  // The daily log files hold nothing.
  QStringList writtenDailyLogs() const {
    QStringList out;
    const QDir logs(path(QStringLiteral("Log_Files")));
    for (const QFileInfo& f : logs.entryInfoList(QDir::Files))
      if (f.size() > 0) out << f.fileName();
    return out;
  }
};

TEST_F(ButtonWatchForm, TheWatchStartsAtActivationRightAfterTheSizeLineOnlyWithALoadedImage) {
  struct Case {
    const char* name;
    QByteArray settings;
    bool withImage;
    QStringList waiting;
  };
  const Case cases[] = {
      {"ticked, image loads", "Auto=1\r\n", true, allWaiting(4)},
      {"ticked, no image", "Auto=1\r\n", false, {}},
      {"not ticked", "Auto=0\r\n", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.settings, c.withImage);
    auto form = makeForm("four-snx2.ini");
    showAndActivate(*form);

    EXPECT_EQ(waitingLines(*form), c.waiting);
    EXPECT_EQ(form->run().workersRunning(), !c.waiting.isEmpty());
    EXPECT_TRUE(form->startEnabled());
    if (!c.waiting.isEmpty()) {
      // Nothing but the watch follows the size line.
      const QStringList all = lines(*form);
      const qsizetype size = all.indexOf(QStringLiteral("130 Bytes loaded."));
      ASSERT_GE(size, 0);
      EXPECT_EQ(all.mid(size + 1),
                QStringList({QStringLiteral("Devices detected: 4"), QString(40, QLatin1Char('-'))}) + c.waiting);
    }
    closeAndWait(*form);
    EXPECT_FALSE(form->run().workersRunning());
    EXPECT_FALSE(anyPortOpen());
  }
}

// A window system that never makes the window active: the start-up load runs from the
// window's own fallback.
class NeverActiveForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  bool isActiveWindow() const override { return false; }
};

// The option ticked and the image loadable, but the window not active when the start-up
// load ran: the watch still starts, at once when the window is never activated, at the
// next activation when another window took the focus first.
TEST_F(ButtonWatchForm, TheStartUpWatchStartsEvenWhenTheWindowWasNotActiveAtTheLoad) {
  {
    SCOPED_TRACE("never activated");
    writeSettings("Auto=1\r\n");
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), &errors);
    ASSERT_TRUE(sim);
    bench = sim.get();
    auto form = makeFormWith<NeverActiveForm>(std::move(sim), iniPath(), {}, QStringLiteral("four-snx2.ini"));
    form->show();
    ASSERT_TRUE(PumpUntil([&] { return form->formActivated(); }));
    EXPECT_EQ(waitingLines(*form), allWaiting(4));
    EXPECT_TRUE(form->run().workersRunning());
    closeAndWait(*form);
    EXPECT_FALSE(anyPortOpen());
  }
  {
    SCOPED_TRACE("another window activated first");
    writeSettings("Auto=1\r\n");
    auto form = makeForm("four-snx2.ini");
    QWidget other;
    other.resize(50, 50);
    form->show();
    other.show();
    other.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return form->formActivated(); }));
    ASSERT_TRUE(lines(*form).contains(QStringLiteral("130 Bytes loaded.")));
    ASSERT_FALSE(form->QWidget::isActiveWindow());
    EXPECT_EQ(waitingLines(*form), QStringList());

    form->activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return waitingLines(*form).size() == 4; }));
    EXPECT_EQ(waitingLines(*form), allWaiting(4));
    // Later activations start nothing more.
    other.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return other.isActiveWindow(); }));
    form->activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return form->QWidget::isActiveWindow(); }));
    for (int i = 0; i < 10; ++i) ProcessEventsUpTo(5);
    EXPECT_EQ(waitingLines(*form), allWaiting(4));
    closeAndWait(*form);
    EXPECT_FALSE(anyPortOpen());
  }
}

TEST_F(ButtonWatchForm, TheOptionBoxStartsAndEndsTheWatch) {
  writeSettings("Auto=0\r\n");
  auto form = makeForm("four-snx2.ini");
  showAndActivate(*form);
  auto* option = control<QCheckBox>(*form, "CheckBox7");

  QTest::mouseClick(option, Qt::LeftButton);
  ASSERT_TRUE(option->isChecked());
  EXPECT_EQ(waitingLines(*form), allWaiting(4));
  EXPECT_TRUE(form->run().workersRunning());
  EXPECT_TRUE(form->startEnabled());  // the window stays usable during the watch

  const int shown = form->logLineCount();
  QTest::mouseClick(option, Qt::LeftButton);
  ASSERT_FALSE(option->isChecked());
  EXPECT_FALSE(form->run().workersRunning());
  EXPECT_FALSE(anyPortOpen());
  EXPECT_EQ(form->logLineCount(), shown);  // nothing shown

  closeAndWait(*form);
  EXPECT_FALSE(AppSettings::Load(iniPath()).Auto);
}

// A watch that ends by itself: box 0 pulled out and put back (its watcher has lost it), then
// the others pulled out. The end of the watch gives the boxes their verdicts as the end of a
// run does (box 0, back in, counted as failed with its fail LED lit; the others not reopened),
// and the station database holds that run with the reason, as the counters hold its box.
TEST_F(ButtonWatchForm, AWatchThatEndsByItselfIsRecordedAsTheCountersCountIt) {
  writeSettings("Auto=0\r\nPassCount=2\r\nFailCount=0\r\n");
  auto form = makeForm("four-snx2.ini");
  showAndActivate(*form);
  int finished = 0;
  QObject::connect(&form->run(), &ProgrammingRun::runFinished, [&] { ++finished; });
  QTest::mouseClick(control<QCheckBox>(*form, "CheckBox7"), Qt::LeftButton);
  ASSERT_EQ(waitingLines(*form), allWaiting(4));

  bench->box(0)->unplug();
  ASSERT_TRUE(PumpUntil([&] { return lines(*form, LineColour::Red).contains(QStringLiteral("KESTO: 0 - Operation failed.")); }));
  bench->box(0)->replug();
  for (int i = 1; i < 4; ++i) bench->box(i)->unplug();
  ASSERT_TRUE(PumpUntil([&] { return finished == 1 && form->startEnabled(); }));

  EXPECT_TRUE(bench->box(0)->failLed());
  EXPECT_EQ(control<QLabel>(*form, "Label6")->text(), QStringLiteral("1"));
  EXPECT_EQ(AppSettings::Load(iniPath()).FailCount, 1);
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 2);

  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id, run_end FROM runs")));
  ASSERT_TRUE(q.next()) << "the watch's end is in no record";
  EXPECT_EQ(q.value(1).toString(), QStringLiteral("watch_ended"));
  const std::optional<RunRow> run = db.loadRun(q.value(0).toString());
  EXPECT_FALSE(q.next());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->frontEnd, QStringLiteral("window"));
  ASSERT_EQ(run->boxes.size(), 4u);
  EXPECT_EQ(run->boxes[0].verdict, QStringLiteral("fail"));
  EXPECT_EQ(run->boxes[0].leds, QStringLiteral("fail"));
  EXPECT_EQ(run->boxes[0].errorCode, QStringLiteral("button_read_failed"));
  EXPECT_EQ(run->boxes[0].errorText, QStringLiteral("ERROR! KESTO: 0 - ERROR! Failed to read 'PROGRAM' button status."));
  EXPECT_TRUE(run->boxes[0].phasesDone.isEmpty());
  for (int i = 1; i < 4; ++i) EXPECT_EQ(run->boxes[i].verdict, QStringLiteral("not_reopened")) << i;

  closeAndWait(*form);
}

// The shipped bench presses the second box's button five seconds after it starts; the
// bench's clock is the program's tick count, which the test moves on instead of waiting.
TEST_F(ButtonWatchForm, TheShippedButtonBenchGoesFromWatchToRunAndBackToTheWatch) {
  test::TestClock clock(0);
  clock.freezeAt(100000);
  ScopedTickSource ticks(&clock);
  writeSettings("Auto=1\r\nPassCount=1\r\n");
  auto form = makeForm("button-two-snx2-wire.ini");
  showAndActivate(*form);
  ASSERT_EQ(waitingLines(*form), allWaiting(2));

  int runs = 0;
  QObject::connect(&form->run(), &ProgrammingRun::runFinished, [&] {
    ++runs;
    // Past the bench's press (held 300 ms), so that the watch that follows sees it released.
    clock.freezeAt(100000 + 6000 * static_cast<std::uint32_t>(runs));
    clock.setRate(1);
    bench->box(0)->releaseButton();
  });
  // Inside the bench's press (5000 to 5300 ms after its start), with the clock standing
  // until a watcher has seen it, however late the machine lets the watcher run; from then on
  // the run's time passes as real time.
  clock.freezeAt(100000 + 5100);
  bool seen = false;
  auto* memo = control<QTextEdit>(*form, "RichEdit1");
  ASSERT_NE(memo, nullptr);
  QObject::connect(memo->document(), &QTextDocument::contentsChanged, [&] {
    if (seen || !memo->document()->lastBlock().text().endsWith(QStringLiteral(" - Button pressed."))) return;
    seen = true;
    clock.setRate(1);
  });

  ASSERT_TRUE(PumpUntil([&] { return runs == 1 && form->startEnabled(); }));
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("3"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_EQ(bench->box(i)->flashByte(0), 1) << i;  // second generation: byte pairs swapped
  }
  EXPECT_TRUE(lines(*form).contains(QStringLiteral("KESTO: 1 - Writting Flash.")));
  EXPECT_EQ(lines(*form).mid(form->logLineCount() - 2), allWaiting(2));  // watching again
  EXPECT_TRUE(form->run().workersRunning());

  // Another press, by hand this time: another run, and the watch once more.
  bench->box(0)->pressButton();
  ASSERT_TRUE(PumpUntil([&] { return runs == 2 && form->startEnabled(); }));
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("5"));
  EXPECT_EQ(lines(*form).mid(form->logLineCount() - 2), allWaiting(2));

  closeAndWait(*form);
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 5);
  EXPECT_FALSE(form->run().workersRunning());
  EXPECT_FALSE(anyPortOpen());
}

TEST_F(ButtonWatchForm, ClosedDuringTheWritePhaseOfAPressedRunEverythingStopsAndNothingIsRecorded) {
  writeSettings("Auto=1\r\nPassCount=3\r\nFailCount=1\r\n");
  auto form = makeForm("four-snx2.ini");
  showAndActivate(*form);
  ASSERT_EQ(waitingLines(*form), allWaiting(4));

  // The first block written by any box: the window is closed then.
  bool closing = false;
  QObject::connect(&form->run(), &ProgrammingRun::slotProgress, form.get(), [&] {
    if (closing) return;
    closing = true;
    QTimer::singleShot(0, form.get(), &QWidget::close);
  });
  bench->box(2)->pressButton();

  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
  bench->box(2)->releaseButton();
  EXPECT_TRUE(closing);
  for (int i = 0; i < 20; ++i) ProcessEventsUpTo(5);  // nothing starts again afterwards

  EXPECT_FALSE(form->run().workersRunning());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bench->box(i)->handle(), 0u) << i;
    EXPECT_FALSE(bench->box(i)->powered()) << i;
    EXPECT_FALSE(bench->box(i)->passLed() || bench->box(i)->failLed()) << i;
  }
  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_EQ(saved.PassCount, 3);
  EXPECT_EQ(saved.FailCount, 1);
  EXPECT_TRUE(saved.Auto);
  EXPECT_EQ(writtenDailyLogs(), QStringList());
}

// The window closed while START, or the setup of the watch, waits for a box that never
// comes: the wait ends at the close, the settings are written and nothing is left running.
// The clock stands still, so a wait that missed the close would never end by itself.
TEST_F(ButtonWatchForm, ClosedWhileWaitingForTheBoxesTheProgramEndsAtOnce) {
  struct Case {
    const char* name;
    const char* control;
  };
  const Case cases[] = {
      {"START", "BitBtnStart"},
      {"the watch option", "CheckBox7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings("PassCount=7\r\n");
    QStringList errors;
    auto sim = SimBridge::fromText(test::BenchText({"SNX2"}, {"Plugged=0"}), &errors, dir.path());
    ASSERT_TRUE(sim);
    auto form = makeForm(std::move(sim), QStringLiteral("unplugged.ini"));
    showAndActivate(*form);
    ASSERT_TRUE(form->startEnabled());

    test::TestClock clock(0);
    ScopedTickSource ticks(&clock);
    bool rescued = false;
    const int lists = bench->callCount(ZbCall::CreateDeviceInfoList);
    // The close comes once the wait has looked for the boxes twice, however slow the machine.
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, form.get(), [&] {
      if (bench->callCount(ZbCall::CreateDeviceInfoList) <= lists + 1) return;
      closer.stop();
      form->close();
    });
    closer.start();
    QTimer::singleShot(5000, form.get(), [&] {
      rescued = true;
      clock.setRate(20);
    });
    QTest::mouseClick(control<QWidget>(*form, c.control), Qt::LeftButton);  // returns once the wait has ended

    EXPECT_FALSE(rescued) << "the wait went on after the close";
    EXPECT_GT(bench->callCount(ZbCall::CreateDeviceInfoList), lists + 1);  // it did wait for the boxes
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
    EXPECT_FALSE(lines(*form).contains(QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.")));
    EXPECT_FALSE(form->run().workersRunning());
    EXPECT_FALSE(anyPortOpen());
    EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 7);
    EXPECT_EQ(writtenDailyLogs(), QStringList());
  }
}

}  // namespace
}  // namespace kesto
