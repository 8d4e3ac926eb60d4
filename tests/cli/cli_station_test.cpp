// kesto-cli at a station: the window program's settings file and daily log folder beside
// the program are shared by default, and Ctrl-C ends a run recording only its interrupted
// boxes.

#include "cli/cli_fixture.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFileInfo>
#include <QThread>

#include <set>

#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

namespace kesto::test {
namespace {

class CliStationTest : public CliProcessTest {};

// Beside the window program: its settings file (counters kept, the bench chosen there) and
// its Log_Files folder, with no option naming them.
TEST_F(CliStationTest, SharesTheWindowProgramsFilesBesideIt) {
  QDir(dir_.path()).mkpath(QStringLiteral("station"));
  const QString program = path(QStringLiteral("station/") + QFileInfo(QStringLiteral(KESTO_CLI_PATH)).fileName());
  ASSERT_TRUE(QFile::copy(QStringLiteral(KESTO_CLI_PATH), program));
  QFile(program).setPermissions(QFile::permissions(QStringLiteral(KESTO_CLI_PATH)));
  ASSERT_TRUE(QFile::copy(Shipped("benches/four-snx2.ini"), path(QStringLiteral("station/bench.ini"))));
  write(QStringLiteral("station/kesto-prog.ini"),
        "[Window]\nTop=40\nLeft=60\n[Settings]\nPassCount=5\nFailCount=2\n[Bridge]\nBench=bench.ini\n");

  const Result r = Run(program, {QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom")}, dir_.path());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  ASSERT_FALSE(r.outLines().isEmpty());
  EXPECT_EQ(r.outLines().first(), QStringLiteral("SIMULATED BENCH: bench.ini - no real box is used."));

  const AppSettings settings = AppSettings::Load(path(QStringLiteral("station/kesto-prog.ini")));
  EXPECT_EQ(settings.PassCount, 9);
  EXPECT_EQ(settings.FailCount, 2);
  EXPECT_EQ(settings.Top, 40);
  EXPECT_EQ(settings.Left, 60);
  EXPECT_EQ(settings.BridgeBench, QStringLiteral("bench.ini"));
  EXPECT_EQ(Blocks(dailyLog(path(QStringLiteral("station/Log_Files")))), 1);
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("station/kesto-cli.ini")))) << "no settings file of its own";
}

#ifdef Q_OS_UNIX
// A line script that stops reading the output (a pipe into "head -1") does not cut the run
// short: the boxes still get their verdicts and the records are written. Here standard
// output is a pipe that nobody reads from at all.
TEST_F(CliStationTest, OutputNobodyReadsDoesNotStopTheRun) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int writeEnd = fds[1];
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
  p.start(QStringLiteral(KESTO_CLI_PATH), withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                                     QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")}));
  const bool started = p.waitForStarted();
  ::close(writeEnd);
  ASSERT_TRUE(started);
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(jsonLines().size(), 4u);
  EXPECT_EQ(Blocks(dailyLog()), 1);
}

// Records that cannot be written (a full disk) are not a success, even when every box
// passed: the line script must not take the run as recorded.
TEST_F(CliStationTest, RecordsThatCannotBeWrittenAreNotASuccess) {
  const QString full = QStringLiteral("/dev/full");
  if (!QFileInfo::exists(full)) GTEST_SKIP() << "no /dev/full here";
  const Result r = run({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                        Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), settingsPath(),
                        QStringLiteral("--log-dir"), logDir(), QStringLiteral("--json"), full});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains(QStringLiteral("the results of this run could not be written"))) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("Passed 4 of 4 boxes.")));
}

// Ctrl-C in the middle of a run, in the transfer (the main loop handling the workers'
// reports), between launches and in the wait for boxes (inside the run's own steps): every
// worker is stopped, the program ends with 130, nothing of the run reaches the daily log
// file or the yield counters, the JSON file gets an "interrupted" line for each box whose
// write had started (its chip is in an unknown state), and the last line says so.
TEST_F(CliStationTest, CtrlCEndsTheRunRecordingOnlyItsInterruptedBoxes) {
  const QString noBox = write(QStringLiteral("no-box.ini"), InstantBench({}));
  struct Case {
    const char* name;
    QString bench;
    QString waitFor;  // the line after which Ctrl-C is pressed
    int thenMs;       // and how long after it (the last launch pause is 10 ms)
    int interrupted;  // at least this many boxes had started their write
    QString said;     // the end of the last line
  };
  const QString boxesRecorded =
      QStringLiteral("recorded: JSON lines (its boxes whose write had started, as interrupted), station database (its "
                     "boxes whose write had started, as interrupted); not recorded: yield counters, daily log block.");
  const Case cases[] = {
      {"as the workers are launched", Shipped("benches/four-snx2-wire.ini"), QStringLiteral("KESTO: 0 - Writting Flash."), 0, 1,
       boxesRecorded},
      {"during the write", Shipped("benches/four-snx2-wire.ini"), QStringLiteral("KESTO: 3 - Writting Flash."), 300, 4,
       boxesRecorded},
      {"while waiting for boxes", noBox, QStringLiteral("Searching for 'KESTO-1A' hardware..."), 0, 0,
       QStringLiteral("recorded: station database (the run as interrupted, without boxes); not recorded: yield counters, "
                      "daily log block, JSON lines (no box had started its write).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH),
            withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-full.rom"), QStringLiteral("--bench"), c.bench}));
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains(c.waitFor.toUtf8()) && waited.elapsed() < 30000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(c.waitFor.toUtf8())) << out.toStdString();
    if (c.thenMs > 0) QThread::msleep(static_cast<unsigned long>(c.thenMs));
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGINT), 0);
    ASSERT_TRUE(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    const QString err = QString::fromUtf8(p.readAllStandardError());

    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 130) << err.toStdString();
    EXPECT_TRUE(err.endsWith(QStringLiteral("kesto-cli: interrupted: every worker stopped, every socket powered off and every "
                                            "port closed; the run in progress was cut short: ") +
                             c.said + QLatin1Char('\n')))
        << err.toStdString();
    EXPECT_FALSE(out.contains("Operation successful.")) << "the run did not go on";
    EXPECT_FALSE(out.contains("**")) << "no busy line left behind";
    EXPECT_EQ(Blocks(dailyLog()), 0);
    const std::vector<QJsonObject> records = jsonLines();
    // Exactly the boxes whose write had started: those the run said it began writing.
    std::set<int> writing, recorded;
    const QRegularExpression began(QStringLiteral("^KESTO: (\\d) - Writting Flash\\.$"));
    for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n')))
      if (const QRegularExpressionMatch m = began.match(line.trimmed()); m.hasMatch()) writing.insert(m.captured(1).toInt());
    for (const QJsonObject& o : records) recorded.insert(o.value("slot").toInt(-1));
    EXPECT_GE(writing.size(), static_cast<std::size_t>(c.interrupted));
    EXPECT_EQ(records.size(), writing.size());
    EXPECT_EQ(recorded, writing);
    for (const QJsonObject& o : records) {
      EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("interrupted"));
      // The box as discovery found it.
      EXPECT_EQ(o.value("serial_number").toString(), QStringLiteral("SIM") + o.value("location_id").toString());
      EXPECT_NE(o.value("location_id").toString(), QStringLiteral("00000000"));
      EXPECT_EQ(o.value("image_sha256").toString(), Sha256Of(Shipped("roms/sample-snx2-full.rom")));
    }
    EXPECT_FALSE(QFileInfo::exists(settingsPath())) << "no yield counted";
    QFile::remove(jsonPath());
  }
}

// SIGTERM (shutdown, log-out), SIGHUP (the terminal gone) and SIGQUIT during the write end
// the run as Ctrl-C does, with 128 + the signal: workers stopped, sockets powered off, ports
// closed, only the interrupted boxes recorded.
TEST_F(CliStationTest, EndSignalsEndTheRunLikeCtrlCWithTheirOwnStatus) {
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-full.rom"),
                                                       QStringLiteral("--bench"), Shipped("benches/four-snx2-wire.ini")}));
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains("KESTO: 3 - Writting Flash.") && waited.elapsed() < 30000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("KESTO: 3 - Writting Flash.")) << out.toStdString();
    QThread::msleep(200);
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
    ASSERT_TRUE(p.waitForFinished(20000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by the signal itself, not by the program";
    EXPECT_EQ(p.exitCode(), 128 + signal) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("ended by signal %1: every worker stopped, every socket powered off").arg(signal)))
        << err.toStdString();
    EXPECT_EQ(Blocks(dailyLog()), 0);
    const std::vector<QJsonObject> records = jsonLines();
    EXPECT_EQ(records.size(), 4u);
    for (const QJsonObject& o : records) EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("interrupted"));
    EXPECT_FALSE(QFileInfo::exists(settingsPath()));
    QFile::remove(jsonPath());
  }
}
#endif

}  // namespace
}  // namespace kesto::test
