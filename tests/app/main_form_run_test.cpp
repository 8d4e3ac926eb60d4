// The window driving real runs on the simulated bench (instant timing): START counts the
// yield that the close then writes, and a close during a run stops it and keeps the counts
// as they were.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/shared_file.h"
#include "records/recorder.h"
#include "records/sql_connections.h"
#include "records/station_db.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kesto {
namespace {

using test::PumpUntil;

constexpr int kBoxes = 4;

class MainFormRunTest : public test::FormTest {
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

  std::unique_ptr<TMainForm> makeForm() {
    QStringList errors;
    auto sim = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), &errors);
    EXPECT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
    bench = sim.get();
    return makeFormWith(std::move(sim), iniPath(), {}, QStringLiteral("four-snx2.ini"));
  }
};

TEST_F(MainFormRunTest, StartCountsTheYieldAndTheCloseWritesIt) {
  writeSettings("PassCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  ASSERT_TRUE(form->startEnabled());

  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));

  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("6"));
  EXPECT_EQ(control<QLabel>(*form, "Label6")->text(), QStringLiteral("0"));
  EXPECT_EQ(form->statusPanel(1), QStringLiteral("Pass: 6"));
  for (int i = 0; i < kBoxes; ++i) {
    EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_EQ(bench->box(i)->flashByte(0), 1) << i;  // second generation: byte pairs swapped
    EXPECT_EQ(bench->box(i)->flashByte(1), 0) << i;
  }

  closeAndWait(*form);
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 6);
}

// [Settings] FastVerify=1: the window's runs raise every box to 3M between the write and the
// verify (the daily log shows a second speed change and a second sync per box); 0: the verify
// keeps the write's speed. The close keeps the value in the file.
TEST_F(MainFormRunTest, FastVerifyFromTheSettingsFileRaisesTheSpeedBetweenThePhases) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "FastVerify=1" : "FastVerify=0");
    writeSettings(fast ? "FastVerify=1\r\n" : "FastVerify=0\r\n");
    QDir logs(path(QStringLiteral("Log_Files")));
    logs.removeRecursively();
    auto form = makeForm();
    showAndActivate(*form);
    EXPECT_EQ(form->run().fastVerify(), fast);

    QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }, 60000));

    for (int i = 0; i < kBoxes; ++i) EXPECT_TRUE(bench->box(i)->passLed()) << i;
    EXPECT_EQ(form->statusPanel(1), QStringLiteral("Pass: 4"));
    const QStringList files = logs.entryList({QStringLiteral("*.log")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile f(logs.filePath(files.first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(f.readAll());
    EXPECT_EQ(text.count(QStringLiteral(" - SNX2 3M baud - OK.")), fast ? kBoxes : 0);
    EXPECT_EQ(text.count(QStringLiteral(" - UART 3M baud - OK.")), fast ? kBoxes : 0);
    EXPECT_EQ(text.count(QStringLiteral(" - Sync. - OK.")), fast ? 2 * kBoxes : kBoxes);
    // The second speed change lies between the write's end and the verify.
    EXPECT_LT(text.lastIndexOf(QStringLiteral("Writting Flash.")), text.indexOf(QStringLiteral("Time elapsed")));
    if (fast) {
      EXPECT_LT(text.indexOf(QStringLiteral("Time elapsed")), text.indexOf(QStringLiteral("KESTO: 0 - UART 3M baud - OK.")));
    }

    closeAndWait(*form);
    EXPECT_EQ(AppSettings::Load(iniPath()).FastVerify, fast);
  }
}

TEST_F(MainFormRunTest, EnterPressesTheFocusedButtonElseStart) {
  writeSettings("PassCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);

  // On the "Reset" button, Enter resets and starts nothing.
  auto* reset = control<QPushButton>(*form, "Button1");
  reset->setFocus();
  QTest::keyClick(reset, Qt::Key_Return);
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("0"));
  EXPECT_TRUE(form->startEnabled());
  EXPECT_EQ(bench->box(0)->blocksWritten(), 0);

  // On a check box, Enter presses START, the window's default button.
  auto* program = control<QCheckBox>(*form, "CheckBox1");
  program->setFocus();
  QTest::keyClick(program, Qt::Key_Enter);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("4"));
  EXPECT_TRUE(program->isChecked());
}

TEST_F(MainFormRunTest, CloseDuringARunStopsItAndKeepsTheOldCounts) {
  writeSettings("PassCount=3\r\nFailCount=1\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_FALSE(form->startEnabled());  // the workers' reports wait for the window

  form->close();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));
  EXPECT_FALSE(form->run().workersRunning());
  for (int i = 0; i < kBoxes; ++i) {
    EXPECT_EQ(bench->box(i)->handle(), 0u) << i;
    EXPECT_FALSE(bench->box(i)->powered()) << i;
    EXPECT_FALSE(bench->box(i)->passLed()) << i;
  }
  const AppSettings saved = AppSettings::Load(iniPath());
  EXPECT_EQ(saved.PassCount, 3);
  EXPECT_EQ(saved.FailCount, 1);
  EXPECT_EQ(control<QLabel>(*form, "Label5")->text(), QStringLiteral("3"));
}

// Every run of the window goes into the station database beside the daily log folder, also
// one that the close cuts off; a database elsewhere is named on the run's first lines.
TEST_F(MainFormRunTest, RunsAreInTheStationDatabaseAndACloseRecordsTheRunInProgressAsInterrupted) {
  writeSettings("[Records]\r\nStation=ST-9\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
  for (int i = 0; i < form->logLineCount(); ++i)
    EXPECT_FALSE(form->logLineText(i).startsWith(QLatin1String("Run records:"))) << i;  // the usual place

  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_FALSE(form->startEnabled());
  form->close();
  ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }));

  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id, run_end FROM runs ORDER BY started_ms, rowid")));
  QStringList ids;
  QStringList ends;
  while (q.next()) {
    ids << q.value(0).toString();
    ends << q.value(1).toString();
  }
  ASSERT_EQ(ends, (QStringList{QStringLiteral("results"), QStringLiteral("interrupted")}));
  const std::optional<RunRow> done = db.loadRun(ids[0]);
  const std::optional<RunRow> cut = db.loadRun(ids[1]);
  ASSERT_TRUE(done && cut);
  EXPECT_EQ(done->frontEnd, QStringLiteral("window"));
  EXPECT_EQ(done->station, QStringLiteral("ST-9"));
  EXPECT_EQ(done->imageFile, QStringLiteral("small.rom"));
  EXPECT_EQ(done->imageSize, 130);
  EXPECT_TRUE(done->simulated);
  EXPECT_EQ(done->latencyTimerMs, 4);
  ASSERT_EQ(done->boxes.size(), static_cast<std::size_t>(kBoxes));
  ASSERT_EQ(cut->boxes.size(), static_cast<std::size_t>(kBoxes));
  for (int i = 0; i < kBoxes; ++i) {
    EXPECT_EQ(done->boxes[i].verdict, QStringLiteral("pass")) << i;
    EXPECT_EQ(done->boxes[i].leds, QStringLiteral("pass")) << i;
    EXPECT_EQ(done->boxes[i].phasesDone, (QStringList{QStringLiteral("program"), QStringLiteral("verify")})) << i;
    EXPECT_EQ(cut->boxes[i].verdict, QStringLiteral("interrupted")) << i;
  }
}

// Another program holds the station database at the run's end: from the moment the counters
// hold the run, the station's records hold it too (in the spool, after the busy timeout; the
// database cannot have it), watched by that other program while it holds the database. A
// program ended at any moment of the end of run leaves no counted run outside the records.
TEST_F(MainFormRunTest, TheCountersNeverHoldARunTheRecordsDoNot) {
  writeSettings("PassCount=2\r\n");
  {
    StationDb db(path(QStringLiteral("records.sqlite")));
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  }
  auto form = makeForm();
  showAndActivate(*form);
  std::atomic<bool> stop{false};
  int seenCounted = 0;
  int spooledThen = -1;
  std::thread other([&] {
    const QString name = QStringLiteral("other-program");
    {
      QSqlDatabase db = AddSqlConnection(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(path(QStringLiteral("records.sqlite")));
      db.open();
      QSqlQuery q(db);
      q.exec(QStringLiteral("BEGIN EXCLUSIVE"));
      for (;;) {
        const bool last = stop;  // the run has ended: one more look
        const AppSettings s = AppSettings::Load(iniPath());
        if (s.PassCount > 2) {
          seenCounted = s.PassCount - 2;
          spooledThen = StationRecorder::ReadSpoolState(path(QStringLiteral("records.sqlite"))).waiting;
          break;
        }
        if (last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      q.exec(QStringLiteral("ROLLBACK"));
      q.finish();
      db.close();
    }
    RemoveSqlConnection(name);
  });
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  const bool ended = PumpUntil([&] { return form->startEnabled(); });
  stop = true;
  other.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(seenCounted, kBoxes);
  EXPECT_EQ(spooledThen, 1) << "the counters held the run before any record did";
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 2 + kBoxes);
  closeAndWait(*form);
}

// Another program holds the counters' lock at the run's end and the program was asked a
// second time to end meanwhile (the waits for locks given up): the counters do not hold the
// run, so the station database gives its boxes as interrupted, as kesto-cli's records do.
TEST_F(MainFormRunTest, ARunTheCountersCouldNotTakeIsRecordedAsInterruptedOnceTheLockWaitsAreGivenUp) {
  writeSettings("PassCount=2\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  auto heldByAnother = std::make_unique<SharedFileLock>(iniPath());
  QString reason;
  ASSERT_TRUE(heldByAnother->take(&reason)) << reason.toStdString();
  GiveUpLockWaits();
  const struct Resume {
    ~Resume() { ResumeLockWaits(); }
  } resume;
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  const bool ended = PumpUntil([&] { return form->startEnabled(); });
  ResumeLockWaits();
  heldByAnother.reset();
  ASSERT_TRUE(ended);

  StationDb db(path(QStringLiteral("records.sqlite")));
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id, run_end FROM runs")));
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.value(1).toString(), QStringLiteral("interrupted"));
  const std::optional<RunRow> run = db.loadRun(q.value(0).toString());
  ASSERT_TRUE(run);
  ASSERT_EQ(run->boxes.size(), static_cast<std::size_t>(kBoxes));
  for (int i = 0; i < kBoxes; ++i) EXPECT_EQ(run->boxes[i].verdict, QStringLiteral("interrupted")) << i;
  EXPECT_EQ(AppSettings::Load(iniPath()).PassCount, 2);
  closeAndWait(*form);
}

// The operator and the work order typed into the window go with every run of the session
// into the station database, as kesto-cli's --operator and --work-order do; a run keeps the
// ones it started with (the fields are locked while it runs), and the next session starts
// with empty fields.
TEST_F(MainFormRunTest, TheOperatorAndTheWorkOrderOfTheSessionAreRecordedWithEveryRun) {
  writeSettings({});
  auto form = makeForm();
  showAndActivate(*form);
  auto* operatorEdit = control<QLineEdit>(*form, "OperatorEdit");
  auto* workOrderEdit = control<QLineEdit>(*form, "WorkOrderEdit");
  ASSERT_TRUE(operatorEdit && workOrderEdit);
  QTest::keyClicks(operatorEdit, QStringLiteral("A. Virtanen"));
  QTest::keyClicks(workOrderEdit, QStringLiteral("WO-4711"));
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  EXPECT_FALSE(operatorEdit->isEnabled());
  EXPECT_FALSE(workOrderEdit->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
  EXPECT_TRUE(operatorEdit->isEnabled());
  EXPECT_TRUE(workOrderEdit->isEnabled());

  // The next run of the session: another operator (spaces around the name are not kept),
  // no work order.
  operatorEdit->clear();
  QTest::keyClicks(operatorEdit, QStringLiteral("  B. Lind "));
  workOrderEdit->clear();
  QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
  closeAndWait(*form);

  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id FROM runs ORDER BY started_ms, rowid")));
  QStringList ids;
  while (q.next()) ids << q.value(0).toString();
  ASSERT_EQ(ids.size(), 2);
  const std::optional<RunRow> first = db.loadRun(ids[0]);
  const std::optional<RunRow> second = db.loadRun(ids[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->operatorName, QStringLiteral("A. Virtanen"));
  EXPECT_EQ(first->workOrder, QStringLiteral("WO-4711"));
  EXPECT_EQ(second->operatorName, QStringLiteral("B. Lind"));
  EXPECT_TRUE(second->workOrder.isEmpty());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM runs WHERE work_order IS NULL")));
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.value(0).toInt(), 1);  // no work order: none recorded, as without --work-order

  // Kept for the session only: the settings file does not carry them to the next start.
  auto next = makeForm();
  EXPECT_EQ(control<QLineEdit>(*next, "OperatorEdit")->text(), QString());
  EXPECT_EQ(control<QLineEdit>(*next, "WorkOrderEdit")->text(), QString());
}

// Runs that wait for a line database that cannot be reached: the status bar says how many and
// since when once more than a few wait; a connection string with a password is refused.
TEST_F(MainFormRunTest, TheStatusBarSaysHowManyRunsWaitForTheLineDatabase) {
  {
    StationDb db(path(QStringLiteral("records.sqlite")));
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    std::vector<RunRow> runs(4);
    for (int i = 0; i < 4; ++i) {
      runs[i].runId = QStringLiteral("waiting-%1").arg(i);
      runs[i].station = QStringLiteral("ST");
      runs[i].frontEnd = QStringLiteral("window");
      runs[i].startedMs = QDateTime(QDate(2026, 12, 1), QTime(6 + i, 30)).toMSecsSinceEpoch();
      runs[i].runEnd = QStringLiteral("results");
    }
    ASSERT_TRUE(db.insertRuns(runs, &reason)) << reason.toStdString();
  }
  // No server has its socket in a folder that does not exist; the server's reason names the
  // folder, whose name reads as markup: the tool tip shows it as it is.
  const QString socketFolder = path(QStringLiteral("<b>no <img src=\"x.png\">server"));
  writeSettings("[Records]\r\nLineDatabase=host='" + socketFolder.toUtf8() + "' port=1 dbname=line user=st\r\n");
  auto form = makeForm();
  showAndActivate(*form);
  ASSERT_TRUE(PumpUntil([&] { return !form->lineWaitingText().isEmpty(); }, 60000));
  EXPECT_TRUE(form->lineWaitingText().startsWith(QLatin1String("4 runs wait for the line database since 2026-12-01 06:30: ")))
      << form->lineWaitingText().toStdString();
  EXPECT_TRUE(form->lineWaitingText().contains(socketFolder)) << form->lineWaitingText().toStdString();
  const QLabel* waiting = control<QLabel>(*form, "LineWaiting");
  EXPECT_TRUE(waiting->isVisible());
  // The status bar says why in a few words; the tip in full, as text, never as markup.
  EXPECT_EQ(test::ShownText(waiting->toolTip(), Qt::AutoText).simplified(), form->lineWaitingText().simplified());
  EXPECT_EQ(test::ShownText(waiting->text(), waiting->textFormat()),
            QStringLiteral("4 runs wait for the line database since 2026-12-01 06:30: server not reached"));
  closeAndWait(*form);

  writeSettings("[Records]\r\nLineDatabase=host=127.0.0.1 dbname=line user=st password=x\r\n");
  form = makeForm();
  bool refused = false;
  for (int i = 0; i < form->logLineCount(); ++i)
    refused = refused || form->logLineText(i).startsWith(QLatin1String("ERROR! [Records] LineDatabase cannot be used: the "
                                                                       "connection string holds a password"));
  EXPECT_TRUE(refused);
  closeAndWait(*form);
}

TEST_F(MainFormRunTest, RecordsElsewhereOrOffAreNamedOnTheRunsFirstLines) {
  struct Case {
    QByteArray settings;
    QString line;
  };
  const Case cases[] = {
      {"[Records]\r\nDatabase=line.sqlite\r\n", QStringLiteral("Run records: ") + QDir::toNativeSeparators(path(QStringLiteral("line.sqlite")))},
      {"[Records]\r\nEnabled=0\r\n", QStringLiteral("Run records: off")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    writeSettings(c.settings);
    auto form = makeForm();
    showAndActivate(*form);
    QTest::mouseClick(control<QPushButton>(*form, "BitBtnStart"), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return form->startEnabled(); }));
    ASSERT_GT(form->logLineCount(), 0);
    EXPECT_EQ(form->logLineText(0), c.line);
    closeAndWait(*form);
  }
  EXPECT_TRUE(QFile::exists(path(QStringLiteral("line.sqlite"))));
  EXPECT_FALSE(QFile::exists(path(QStringLiteral("records.sqlite"))));
}

}  // namespace
}  // namespace kesto
