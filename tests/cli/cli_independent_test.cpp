// kesto-cli run --watch --independent on the simulated bench: each box's press runs that box
// alone, each box run is a run of its own in every record (its JSON lines, its station
// database row, its daily log block, its count), the program runs until a signal, which cuts
// the box runs in progress short, or until no box can be watched.

#include "cli/cli_fixture.h"
#include "records/station_db.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlQuery>

#include <set>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace kesto::test {
namespace {

// A box whose chip programs a block in 2.5 s: on a wire-timed bench its write of the small
// image lasts over a minute, each acknowledgement still well within the worker's 3 s, so the
// box is still writing when the signal comes however slow the machine is. The other boxes
// program a block as the bench does (2 ms).
const QString kSlowWrite = QStringLiteral("ProgramTimeUs=2500000");

QByteArray WireBench(const QStringList& deviceExtras) {
  QByteArray text = InstantBench(deviceExtras);
  text.replace("Timing=instant", "Timing=wire");
  return text;
}

class CliIndependentTest : public CliProcessTest {
 protected:
  QStringList independentRun(const QString& bench) const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), bench,
                      QStringLiteral("--watch"), QStringLiteral("--independent")});
  }
  std::optional<RunRow> row(const QString& runId) const {
    StationDb db(path(QStringLiteral("records.sqlite")));
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.loadRun(runId);
  }
  int runsInDatabase() const {
    StationDb db(path(QStringLiteral("records.sqlite")));
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.check().runs;
  }

#ifdef Q_OS_UNIX
  // Starts the program, reads its standard output until `ready` holds of it (a bound catches
  // a hang), then sends `signal` and waits for its end.
  Result runUntil(const QStringList& args, const std::function<bool(const QByteArray&)>& ready, int signal,
                  const std::function<void(const QByteArray&)>& meanwhile = {}) const {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args);
    Result r;
    if (!p.waitForStarted()) return r;
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!ready(out) && waited.elapsed() < 200000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
      if (meanwhile) meanwhile(out);
    }
    EXPECT_TRUE(ready(out)) << out.toStdString();
    if (p.state() == QProcess::Running) EXPECT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
    r.finished = p.waitForFinished(60000);
    if (!r.finished) {
      p.kill();
      p.waitForFinished();
    }
    out += p.readAllStandardOutput();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(out);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
#endif
};

#ifdef Q_OS_UNIX
// Box 0 pressed first, box 1 later: two box runs, each recorded as a run of its own as it
// ends (its run id, its one box, its JSON line, its daily log block, its count); Ctrl-C then
// ends the program with 130.
TEST_F(CliIndependentTest, EachPressIsARunOfItsOwnBox) {
  const QString bench = write(QStringLiteral("two.ini"),
                              InstantBench({QStringLiteral("PressButtonAfterMs=300\nPressButtonForMs=150"),
                                            QStringLiteral("PressButtonAfterMs=1500\nPressButtonForMs=150")}));
  const Result r = runUntil(
      independentRun(bench), [](const QByteArray& out) { return out.count("Passed 1 of 1 boxes.") >= 2; }, SIGINT);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_TRUE(r.err.endsWith(QStringLiteral(
      "interrupted: every worker stopped, every socket powered off and every port closed.\n")))
      << r.err.toStdString();
  // A table of one box per box run, whichever ends first.
  EXPECT_TRUE(r.out.contains(QStringLiteral("  0  00001011  SNX2  program verify  PASS\n")));
  EXPECT_TRUE(r.out.contains(QStringLiteral("  1  00001012  SNX2  program verify  PASS\n")));
  EXPECT_TRUE(r.out.contains(QStringLiteral("Passed 1 of 1 boxes. Yield: pass 2, fail 0, total 2.")));

  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].value("run_id").toString(), lines[1].value("run_id").toString());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QJsonObject& o = lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.value("slot").toInt(), i);
    EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("pass"));
    EXPECT_EQ(o.value("mode").toString(), QStringLiteral("independent"));
    EXPECT_EQ(o.value("image_sha256").toString(), Sha256Of(Shipped("roms/sample-snx2-small.rom")));
    const std::optional<RunRow> run = row(o.value("run_id").toString());
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->frontEnd, QStringLiteral("cli"));
    EXPECT_EQ(run->mode, QStringLiteral("independent"));
    EXPECT_EQ(run->runEnd, QStringLiteral("results"));
    ASSERT_EQ(run->boxes.size(), 1U);
    EXPECT_EQ(run->boxes.front().slot, i);
    EXPECT_EQ(run->boxes.front().locationId, QStringLiteral("0000101%1").arg(i + 1));
  }
  EXPECT_EQ(runsInDatabase(), 2);
  const QString day = dailyLog();
  EXPECT_EQ(Blocks(day), 2) << day.toStdString();
  // Each block holds its own box's lines only.
  for (const QString& block : day.split(QString(40, QLatin1Char('*')), Qt::SkipEmptyParts)) {
    if (!block.contains(QLatin1String("Writting"))) continue;
    EXPECT_NE(block.contains(QLatin1String("KESTO: 0 - Writting")), block.contains(QLatin1String("KESTO: 1 - Writting")))
        << block.toStdString();
  }
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 2);
}

// A signal while box 1 writes its slow chip, after box 0 has passed: box 1's run is recorded
// as cut short (its box interrupted, in the JSON lines and the station database; not counted,
// no daily log block), box 0's as it ended; the status is 128 + the signal.
TEST_F(CliIndependentTest, ASignalCutsTheBoxRunsInProgressShort) {
  const struct {
    int signal;
    int status;
    const char* what;
  } cases[] = {
      {SIGINT, 130, "interrupted"},
      {SIGTERM, 143, "ended by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(jsonPath());
    QFile::remove(settingsPath());
    QDir(logDir()).removeRecursively();
    QFile::remove(path(QStringLiteral("records.sqlite")));
    const QString bench = write(QStringLiteral("slow.ini"),
                                WireBench({QStringLiteral("PressButtonAfterMs=300\nPressButtonForMs=150"),
                                           QStringLiteral("PressButtonAfterMs=300\nPressButtonForMs=150\n") + kSlowWrite}));
    const Result r = runUntil(
        independentRun(bench),
        [](const QByteArray& out) {
          return out.contains("Passed 1 of 1 boxes.") && out.contains("KESTO: 1 - Writting Flash.");
        },
        c.signal);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.status) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith(QStringLiteral("%1: every worker stopped, every socket powered off and every port closed; "
                                              "the run in progress was cut short: recorded: JSON lines (its boxes whose "
                                              "write had started, as interrupted), station database (its boxes whose "
                                              "write had started, as interrupted); not recorded: yield counters, daily "
                                              "log block.\n")
                                   .arg(QLatin1String(c.what))))
        << r.err.toStdString();

    const std::vector<QJsonObject> lines = jsonLines();
    ASSERT_EQ(lines.size(), 2U);
    std::map<int, QJsonObject> bySlot;
    for (const QJsonObject& o : lines) bySlot[o.value("slot").toInt()] = o;
    EXPECT_EQ(bySlot[0].value("verdict").toString(), QStringLiteral("pass"));
    EXPECT_EQ(bySlot[1].value("verdict").toString(), QStringLiteral("interrupted"));
    const std::optional<RunRow> cut = row(bySlot[1].value("run_id").toString());
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->runEnd, QStringLiteral("interrupted"));
    EXPECT_EQ(cut->mode, QStringLiteral("independent"));
    EXPECT_EQ(bySlot[1].value("mode").toString(), QStringLiteral("independent"));
    ASSERT_EQ(cut->boxes.size(), 1U);
    EXPECT_EQ(cut->boxes.front().verdict, QStringLiteral("interrupted"));
    EXPECT_EQ(runsInDatabase(), 2);
    EXPECT_EQ(Blocks(dailyLog()), 1);  // box 0's
    const AppSettings counters = AppSettings::Load(settingsPath());
    EXPECT_EQ(counters.PassCount + counters.FailCount, 1);
  }
}

// Two box runs in progress at the signal, recorded alike: one line names both.
TEST_F(CliIndependentTest, TwoRunsCutShortAreNamedInOneLine) {
  const QString slow = QStringLiteral("PressButtonAfterMs=300\nPressButtonForMs=150\n") + kSlowWrite;
  const QString bench = write(QStringLiteral("slow.ini"), WireBench({slow, slow}));
  const Result r = runUntil(
      independentRun(bench),
      [](const QByteArray& out) { return out.contains("KESTO: 0 - Writting Flash.") && out.contains("KESTO: 1 - Writting Flash."); },
      SIGINT);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_TRUE(r.err.endsWith(QStringLiteral(
      "interrupted: every worker stopped, every socket powered off and every port closed; the runs in progress of boxes 0 "
      "and 1 were cut short: recorded: JSON lines (its boxes whose write had started, as interrupted), station database "
      "(its boxes whose write had started, as interrupted); not recorded: yield counters, daily log block.\n")))
      << r.err.toStdString();
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 2U);
  std::set<QString> runs;
  for (const QJsonObject& o : lines) {
    EXPECT_EQ(o.value("verdict").toString(), QStringLiteral("interrupted"));
    runs.insert(o.value("run_id").toString());
  }
  EXPECT_EQ(runs.size(), 2U);
  EXPECT_EQ(runsInDatabase(), 2);
  EXPECT_EQ(Blocks(dailyLog()), 0);
}

// The image file is gone when box 0 is pressed: that box run ends before its verdict, says
// so, and is recorded as such (a run without boxes, no JSON line, no count); the watch goes on.
TEST_F(CliIndependentTest, ABoxRunThatEndsBeforeItsVerdictSaysSo) {
  const QString image = path(QStringLiteral("image.rom"));
  ASSERT_TRUE(QFile::copy(Shipped("roms/sample-snx2-small.rom"), image));
  const QString bench =
      write(QStringLiteral("late.ini"), InstantBench({QStringLiteral("PressButtonAfterMs=1500\nPressButtonForMs=150")}));
  const Result r = runUntil(
      withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench, QStringLiteral("--watch"),
                 QStringLiteral("--independent")}),
      [](const QByteArray& out) { return out.count("KESTO: 0 - Waiting for button.") >= 2; }, SIGINT,
      [&](const QByteArray& out) {
        // Once the box watches (the start's load is done), before the press.
        if (out.contains("KESTO: 0 - Waiting for button.") && QFile::exists(image)) QFile::remove(image);
      });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(
      QStringLiteral("kesto-cli: KESTO: 0 - the box's run ended before its verdict: the ROM image could not be loaded.\n")))
      << r.err.toStdString();
  EXPECT_TRUE(jsonLines().empty());
  StationDb db(path(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id FROM runs")));
  ASSERT_TRUE(q.next());
  const std::optional<RunRow> run = db.loadRun(q.value(0).toString());
  EXPECT_FALSE(q.next());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->runEnd, QStringLiteral("image_not_loaded"));
  EXPECT_EQ(run->mode, QStringLiteral("independent"));
  EXPECT_TRUE(run->boxes.empty());
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount + AppSettings::Load(settingsPath()).FailCount, 0);
}
#endif

// Every box's button read fails: no box can be watched, so the program ends by itself with
// the usual line; no box ran (status 2) and nothing is recorded.
TEST_F(CliIndependentTest, NoBoxLeftToWatchEndsTheProgram) {
  const QString lost = QStringLiteral("FailCalls=ZB_GetModemStatus@3");
  const QString bench = write(QStringLiteral("lost.ini"), InstantBench({lost, lost}));
  const Result r = run(independentRun(bench));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.endsWith(QStringLiteral("the PROGRAM buttons are no longer watched.\n"))) << r.err.toStdString();
  EXPECT_TRUE(jsonLines().empty());
}

// A single run (no --watch) with the settings' IndependentBoxes=1 runs every box together, as
// ever: one run, both boxes in it.
TEST_F(CliIndependentTest, ARunWithoutTheWatchRunsEveryBoxTogether) {
  write(QStringLiteral("settings.ini"), "[Settings]\nIndependentBoxes=1\n");
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}));
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), bench}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("Passed 2 of 2 boxes."))) << r.out.toStdString();
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].value("run_id").toString(), lines[1].value("run_id").toString());
  EXPECT_EQ(lines[0].value("mode").toString(), QStringLiteral("gang"));
}

}  // namespace
}  // namespace kesto::test
