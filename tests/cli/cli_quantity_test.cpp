// A job's quantity across kesto-cli processes on one station database (real SQLite files,
// simulated benches): each start's line, its refusal, records off refused, five programs at
// once never passing more than the quantity, and a program killed while it holds chips
// neither blocking the job nor letting it exceed its quantity.

#include "cli/cli_fixture.h"
#include "records/station_db.h"

#include "support/program_runs.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlQuery>
#include <QThread>

#include <set>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace kesto::test {
namespace {

class CliQuantityTest : public CliProcessTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }

  // A job of the shipped small image named "Q" revision 1 with `quantity`.
  QString makeJob(int quantity) {
    const QString job = path(QStringLiteral("q.kjob"));
    const Result made = run({QStringLiteral("job"), QStringLiteral("create"), Shipped("roms/sample-snx2-small.rom"),
                             QStringLiteral("--output"), job, QStringLiteral("--name"), QStringLiteral("Q"),
                             QStringLiteral("--revision"), QStringLiteral("1"), QStringLiteral("--quantity"),
                             QString::number(quantity), QStringLiteral("--force")});
    EXPECT_EQ(made.exitCode, 0) << made.err.toStdString();
    return job;
  }
  // A bench of `boxes` boxes; `extra` added to each box.
  QString bench(const QString& name, int boxes, const QString& extra = {}) {
    QStringList devices;
    for (int i = 0; i < boxes; ++i) devices << extra;
    return write(name, InstantBench(devices));
  }
  QStringList runArgs(const QString& job, const QString& benchFile) const {
    return withFiles({QStringLiteral("run"), job, QStringLiteral("--bench"), benchFile, QStringLiteral("--records"),
                      dbPath()});
  }
  StationDb::JobCount count() {
    StationDb db(dbPath());
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.jobCount(QStringLiteral("Q"), QStringLiteral("1")).value_or(StationDb::JobCount{});
  }
  int passesInJsonLines() const {
    int passes = 0;
    for (const QJsonObject& line : jsonLines()) passes += line.value(QStringLiteral("verdict")).toString() == QLatin1String("pass");
    return passes;
  }
  QStringList lockFiles() const {
    return QDir(dir_.path()).entryList({QStringLiteral("records.sqlite.quantity-*.lock")}, QDir::Files);
  }
};

const QString kRefusedSummary = QStringLiteral("kesto-cli: nothing could run: the job's quantity does not allow the start.");

// One program after the other on one job of 5: what each start says and how it ends.
TEST_F(CliQuantityTest, EachStartSaysWhatIsLeftAndAStartThatWouldExceedItIsRefused) {
  const QString job = makeJob(5);
  const QString two = bench(QStringLiteral("two.ini"), 2);
  const QString one = bench(QStringLiteral("one.ini"), 1);
  write(QStringLiteral("off.ini"), "[Records]\nEnabled=0\n");
  struct Case {
    const char* what;
    QString bench;
    bool recordsOff;
    int exitCode;
    QString line;
  };
  const Case cases[] = {
      {"chips left", two, false, 0, QStringLiteral("Job Q revision 1: 5 of 5 chips left.")},
      {"chips left again", two, false, 0, QStringLiteral("Job Q revision 1: 3 of 5 chips left.")},
      {"records off", two, true, 2,
       QStringLiteral("ERROR! Job Q revision 1 has a quantity of 5 chips, counted in the station database, and run records "
                      "are off ([Records] Enabled=0). No chip was written.")},
      {"one short", two, false, 2, QStringLiteral("ERROR! Job Q revision 1: 1 of 5 chips left, this start needs 2. No chip was written.")},
      {"exactly enough", one, false, 0, QStringLiteral("Job Q revision 1: 1 of 5 chips left.")},
      {"none left", one, false, 2, QStringLiteral("ERROR! Job Q revision 1: 0 of 5 chips left, this start needs 1. No chip was written.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QStringList args = runArgs(job, c.bench);
    if (c.recordsOff) {
      // The settings of another session: records off.
      args = QStringList{QStringLiteral("run"), job, QStringLiteral("--bench"), c.bench, QStringLiteral("--settings"),
                         path(QStringLiteral("off.ini")), QStringLiteral("--log-dir"), logDir()};
    }
    const Result r = run(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.outLines().contains(c.line)) << r.out.toStdString();
    if (c.exitCode == 2) {
      EXPECT_TRUE(r.err.contains(kRefusedSummary)) << r.err.toStdString();
      // Refused before any box was powered: no chip's lines.
      EXPECT_FALSE(r.out.contains(QStringLiteral("Reading chip ID"))) << r.out.toStdString();
    }
  }
  EXPECT_EQ(passesInJsonLines(), 5);
  const StationDb::JobCount c = count();
  EXPECT_EQ(c.passed, 5);
  EXPECT_EQ(c.held + c.lost, 0);
  EXPECT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();
}

// Five programs at once, each starting again as soon as its last run ends, on a job whose
// quantity is far below what they can pass: exactly the quantity passes, never more, and
// every other start is refused with the line that says why.
TEST_F(CliQuantityTest, FiveProgramsAtOnceNeverPassMoreThanTheQuantity) {
  constexpr int kQuantity = 14;
  constexpr int kPrograms = 5;
  constexpr int kRunsEach = 6;  // 5 x 6 starts of 2 boxes: 60 chips they could pass
  const QString job = makeJob(kQuantity);
  const QString two = bench(QStringLiteral("two.ini"), 2);
  QStringList folders;
  for (int i = 0; i < kPrograms; ++i) folders << dir_.path();
  int passedRuns = 0;
  int refusedRuns = 0;
  const auto judge = [&](QProcess& p) -> QString {
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (p.exitStatus() != QProcess::NormalExit) return QStringLiteral("crashed: ") + err;
    if (p.exitCode() == 0) {
      ++passedRuns;
      return out.contains(QStringLiteral(" chips left")) ? QString() : QStringLiteral("no line of what is left: ") + out;
    }
    ++refusedRuns;
    if (p.exitCode() != 2 || !err.contains(kRefusedSummary) ||
        !out.contains(QStringLiteral("ERROR! Job Q revision 1: ")) || !out.contains(QStringLiteral("this start needs 2. No chip was written.")))
      return QStringLiteral("exit %1 without the quantity's refusal: %2%3").arg(p.exitCode()).arg(out, err);
    return {};
  };
  const std::vector<ProgramRow> rows =
      RunAtOnce(QStringLiteral(KESTO_CLI_PATH), runArgs(job, two), folders, kRunsEach, judge);
  for (const ProgramRow& row : rows) {
    EXPECT_EQ(row.runs, kRunsEach);
    EXPECT_EQ(row.problems, QStringList());
  }
  EXPECT_EQ(passedRuns, kQuantity / 2);
  EXPECT_EQ(refusedRuns, kPrograms * kRunsEach - kQuantity / 2);
  EXPECT_EQ(passesInJsonLines(), kQuantity);
  const StationDb::JobCount c = count();
  EXPECT_EQ(c.passed, kQuantity);
  EXPECT_EQ(c.held + c.lost, 0);
  // Each refused start is a run of its own in the station database.
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM runs WHERE run_end = 'quantity_refused'")) && q.next());
  EXPECT_EQ(q.value(0).toInt(), refusedRuns);
  EXPECT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();
}

// A program killed (SIGKILL) while its start holds two chips (its boxes wait for a write
// acknowledgement that never comes): the next program counts them as passed, since they may
// have been written, and runs with what is left; the job then gives no more runs.
TEST_F(CliQuantityTest, AProgramKilledHoldingChipsNeitherBlocksTheJobNorLetsItExceed) {
  const QString job = makeJob(4);
  const QString stuck = bench(QStringLiteral("stuck.ini"), 2, QStringLiteral("NoWriteAckFromBlock=0"));
  const QString two = bench(QStringLiteral("two.ini"), 2);
  qint64 killedPid = 0;
  // Killed once its hold is in the database; tried again should the run end first (its
  // write's wait is 3 s).
  for (int attempt = 0; attempt < 5 && killedPid == 0; ++attempt) {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), runArgs(job, stuck));
    ASSERT_TRUE(p.waitForStarted());
    QElapsedTimer bound;
    bound.start();
    while (p.state() != QProcess::NotRunning && bound.elapsed() < 60000) {
      if (QFileInfo::exists(dbPath()) && count().held == 2) {
        p.kill();
        killedPid = p.processId();
        break;
      }
      p.waitForFinished(5);
    }
    p.waitForFinished();
    if (killedPid == 0) {
      // Ended by itself: its failed boxes passed nothing, its hold was let go.
      ASSERT_EQ(count().used(), 0);
    }
  }
  ASSERT_NE(killedPid, 0) << "no run was caught holding its chips";
  EXPECT_EQ(count().held, 2);
  ASSERT_EQ(lockFiles().size(), 1);

  const Result next = run(runArgs(job, two));
  EXPECT_EQ(next.exitCode, 0) << next.out.toStdString() << next.err.toStdString();
  EXPECT_TRUE(next.outLines().contains(QStringLiteral("Job Q revision 1: 2 of 4 chips left."))) << next.out.toStdString();
  StationDb::JobCount c = count();
  EXPECT_EQ(c.lost, 2);
  EXPECT_EQ(c.passed, 2);
  EXPECT_EQ(c.held, 0);
  EXPECT_TRUE(lockFiles().isEmpty()) << lockFiles().join(' ').toStdString();

  const Result full = run(runArgs(job, two));
  EXPECT_EQ(full.exitCode, 2);
  EXPECT_TRUE(full.outLines().contains(
      QStringLiteral("ERROR! Job Q revision 1: 0 of 4 chips left, this start needs 2. No chip was written.")))
      << full.out.toStdString();
  EXPECT_EQ(count().used(), 4);
}

#ifdef Q_OS_UNIX
// The independent mode: each box run asks for one chip at its own start. Three boxes pressed
// once each on a job of 2: two box runs pass, the third is refused with the line, whichever
// comes first.
TEST_F(CliQuantityTest, EachBoxRunOfTheIndependentModeCountsAgainstTheQuantity) {
  const QString job = path(QStringLiteral("q.kjob"));
  const Result made = run({QStringLiteral("job"), QStringLiteral("create"), Shipped("roms/sample-snx2-small.rom"),
                           QStringLiteral("--output"), job, QStringLiteral("--name"), QStringLiteral("Q"),
                           QStringLiteral("--revision"), QStringLiteral("1"), QStringLiteral("--quantity"),
                           QStringLiteral("2"), QStringLiteral("--independent")});
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  const QString three = write(QStringLiteral("three.ini"),
                              InstantBench({QStringLiteral("PressButtonAfterMs=300\nPressButtonForMs=150"),
                                            QStringLiteral("PressButtonAfterMs=900\nPressButtonForMs=150"),
                                            QStringLiteral("PressButtonAfterMs=1500\nPressButtonForMs=150")}));
  const QString refusal = QStringLiteral("ERROR! Job Q revision 1: 0 of 2 chips left, this start needs 1. No chip was written.");
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.start(QStringLiteral(KESTO_CLI_PATH), runArgs(job, three) << QStringLiteral("--watch"));
  ASSERT_TRUE(p.waitForStarted());
  QByteArray out;
  QElapsedTimer waited;
  waited.start();
  const auto ready = [&] { return out.count("Passed 1 of 1 boxes.") >= 2 && out.contains(refusal.toUtf8()); };
  while (!ready() && waited.elapsed() < 200000 && p.state() == QProcess::Running) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  EXPECT_TRUE(ready()) << out.toStdString();
  if (p.state() == QProcess::Running) ::kill(static_cast<pid_t>(p.processId()), SIGINT);
  ASSERT_TRUE(p.waitForFinished(60000));
  out += p.readAllStandardOutput();
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_EQ(out.count("Passed 1 of 1 boxes."), 2) << out.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("the box's run ended before its verdict: the job's quantity does not allow the start.")))
      << err.toStdString();
  EXPECT_TRUE(out.contains("Job Q revision 1: 2 of 2 chips left.")) << out.toStdString();
  EXPECT_EQ(passesInJsonLines(), 2);
  const StationDb::JobCount c = count();
  EXPECT_EQ(c.passed, 2);
  EXPECT_EQ(c.held + c.lost, 0);
}
#endif

}  // namespace
}  // namespace kesto::test
