// kesto-cli --watch: the boxes' PROGRAM buttons start the runs; each run is recorded like
// a single one, the watch goes on after it, and ends with the program when it cannot.

#include "cli/cli_fixture.h"
#include "records/station_db.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace kesto::test {
namespace {

// Two boxes; the second one's button is pressed shortly after the bench starts.
QByteArray PressBench(const QString& chip) {
  return InstantBench({QStringLiteral("Chip=") + chip,
                       QStringLiteral("Chip=%1\nPressButtonAfterMs=300\nPressButtonForMs=150").arg(chip)});
}

class CliWatchTest : public CliProcessTest {};

#ifdef Q_OS_UNIX
// A press runs the whole sequence on both boxes; the run is recorded and counted, the
// watch starts again, and Ctrl-C while watching ends the program with 130.
TEST_F(CliWatchTest, APressRunsEveryBoxAndTheWatchGoesOn) {
  const QString bench = write(QStringLiteral("press.ini"), PressBench(QStringLiteral("SNX2")));
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.start(QStringLiteral(KESTO_CLI_PATH), withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                                     QStringLiteral("--bench"), bench, QStringLiteral("--watch")}));
  ASSERT_TRUE(p.waitForStarted());
  // Watching, the press, the run and its table, then watching again.
  const QByteArray watching = "KESTO: 1 - Waiting for button.";
  QByteArray out;
  QElapsedTimer waited;
  waited.start();
  while (!(out.contains("Passed 2 of 2 boxes.") && out.count(watching) >= 2) && waited.elapsed() < 30000 &&
         p.state() == QProcess::Running) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  ASSERT_GE(out.count(watching), 2) << out.toStdString();
  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGINT), 0);
  ASSERT_TRUE(p.waitForFinished(20000));
  out += p.readAllStandardOutput();
  const QString err = QString::fromUtf8(p.readAllStandardError());

  EXPECT_EQ(p.exitCode(), 130) << err.toStdString();
  EXPECT_TRUE(out.contains("Thread: 2 - Button pressed.\n"));
  EXPECT_LT(out.indexOf("Thread: 2 - Button pressed."), out.indexOf("KESTO: 0 - Writting Flash."));
  const std::vector<QJsonObject> records = jsonLines();
  ASSERT_EQ(records.size(), 2u);
  for (const QJsonObject& o : records) {
    EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("pass"));
    EXPECT_EQ(o.value("phases_done").toArray().size(), 2);
  }
  EXPECT_EQ(Blocks(dailyLog()), 1);
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 2);
}
#endif

// A press whose run ends in its start sequence (the image is for the other generation)
// does not bring the watch back, as in the window: with nothing left to wait for, the
// program ends with that run's status.
TEST_F(CliWatchTest, AWatchThatDoesNotComeBackEndsTheProgram) {
  const QString bench = write(QStringLiteral("press.ini"), PressBench(QStringLiteral("SNX1")));
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                                  bench, QStringLiteral("--watch")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.out.contains(QStringLiteral("Thread: 2 - Button pressed.")));
  EXPECT_TRUE(r.out.contains(QStringLiteral("ERROR! Can't programm SNX1 Chip with SNX2 ROM file.")));
  EXPECT_TRUE(r.err.contains(QStringLiteral("the PROGRAM buttons are no longer watched."))) << r.err.toStdString();
  EXPECT_TRUE(jsonLines().empty());
  EXPECT_FALSE(QFileInfo::exists(settingsPath()));
}

// A watch that ends by itself (every watcher's button read fails, and the boxes cannot be
// opened again for the watch that would follow): the end of the watch counts each box that
// can be reopened as failed, as the end of a run does, and every record holds that run with
// the reason, as the counters count its boxes.
TEST_F(CliWatchTest, AWatchThatEndsByItselfIsRecordedAsTheCountersCountIt) {
  const QString lost = QStringLiteral("FailCalls=ZB_GetModemStatus@3, ZB_OpenEx@3");
  const QString bench = write(QStringLiteral("lost.ini"), InstantBench({lost, lost}));
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                                  bench, QStringLiteral("--watch")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("the PROGRAM buttons are no longer watched."))) << r.err.toStdString();
  EXPECT_EQ(AppSettings::Load(settingsPath()).FailCount, 2);
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 2u);
  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const std::optional<RunRow> row = db.loadRun(lines[0].value("run_id").toString());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->runEnd, QStringLiteral("watch_ended"));
  ASSERT_EQ(row->boxes.size(), 2u);
  for (const BoxRow& b : row->boxes) {
    EXPECT_EQ(b.verdict, QStringLiteral("fail")) << b.slot;
    EXPECT_EQ(b.errorCode, QStringLiteral("button_read_failed")) << b.slot;
  }
  EXPECT_EQ(db.check().runs, 1);
}

}  // namespace
}  // namespace kesto::test
