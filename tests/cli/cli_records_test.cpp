// The station database as kesto-cli keeps it: every run once, with the same values as its
// JSON lines; several programs of one station at once; the records commands.

#include "cli_fixture.h"
#include "support/held_database.h"
#include "support/program_runs.h"
#include "records/recorder.h"
#include "records/station_db.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QThread>

#include <csignal>
#include <optional>
#include <random>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace kesto::test {
namespace {

class CliRecordsTest : public CliProcessTest {
 protected:
  // Beside the daily log folder of the fixture.
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }

  static qint64 Count(StationDb& db, const QString& sql) {
    QSqlQuery q(db.database());
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    return q.next() ? q.value(0).toLongLong() : -1;
  }
};

// The boxes of a run with faults: the database holds what the JSON lines say, under the
// same run id, and the run's own facts.
TEST_F(CliRecordsTest, ARunIsInTheDatabaseWithTheValuesOfItsJsonLines) {
  write(QStringLiteral("settings.ini"), "[Records]\nStation=LINE-2/ST-5\n");
  const QString bench = write(QStringLiteral("faults.ini"),
                              InstantBench({QStringLiteral("SerialNumber=KX-0042"), QStringLiteral("FailOpen=1"),
                                            QStringLiteral("StuckBytes=0x12A:0x0A"), QStringLiteral("UnplugAfterWrites=5")}));
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const Result r = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench,
                                  QStringLiteral("--operator"), QStringLiteral("ann"), QStringLiteral("--latency-timer"),
                                  QStringLiteral("2")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  // The usual place: no line about it.
  EXPECT_FALSE(r.out.contains(QLatin1String("Run records:")));

  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 4u);
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const QString runId = lines[0].value("run_id").toString();
  const std::optional<RunRow> run = db.loadRun(runId);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->station, QStringLiteral("LINE-2/ST-5"));
  EXPECT_EQ(run->frontEnd, QStringLiteral("cli"));
  EXPECT_EQ(run->imageFile, QStringLiteral("sample-snx2-small.rom"));
  EXPECT_EQ(run->imageSha256, Sha256Of(image));
  EXPECT_EQ(run->imageSize, QFileInfo(image).size());
  EXPECT_EQ(run->generation, QStringLiteral("SNX2"));
  EXPECT_TRUE(run->program && run->verify);
  EXPECT_EQ(run->latencyTimerMs, 2);
  EXPECT_EQ(run->operatorName, QStringLiteral("ann"));
  EXPECT_TRUE(run->workOrder.isEmpty());
  EXPECT_TRUE(run->simulated);
  EXPECT_EQ(run->runEnd, QStringLiteral("results"));
  EXPECT_EQ(run->libraryVersion, QStringLiteral("0x00030118"));
  ASSERT_TRUE(run->endedMs.has_value());
  EXPECT_LE(run->startedMs, *run->endedMs);
  EXPECT_EQ(run->startedMs, QDateTime::fromString(lines[0].value("time").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch());

  ASSERT_EQ(run->boxes.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const QJsonObject& l = lines[i];
    const BoxRow& b = run->boxes[i];
    EXPECT_EQ(l.value("run_id").toString(), runId);
    EXPECT_EQ(b.slot, l.value("slot").toInt());
    EXPECT_EQ(b.locationId, l.value("location_id").toString());
    EXPECT_EQ(b.serialNumber, l.value("serial_number").toString());
    EXPECT_EQ(b.chip, l.value("chip").toString());
    EXPECT_EQ(b.verdict, l.value("verdict").toString());
    EXPECT_EQ(QJsonArray::fromStringList(b.phasesDone), l.value("phases_done").toArray());
    EXPECT_EQ(b.errorCode, l.value("error_code").toString());
    EXPECT_EQ(b.errorText, l.value("error").toString());
    EXPECT_EQ(b.errorFields, l.value("error_fields").toObject());
    EXPECT_EQ(b.leds, l.value("leds").toString());
    const QJsonObject elapsed = l.value("elapsed_ms").toObject();
    EXPECT_EQ(b.writeSeconds.has_value(), elapsed.contains(QLatin1String("program")));
    if (b.writeSeconds) {
      EXPECT_DOUBLE_EQ(*b.writeSeconds, elapsed.value("program").toDouble() / 1000.0);
    }
    EXPECT_EQ(b.verifySeconds.has_value(), elapsed.contains(QLatin1String("verify")));
  }
  EXPECT_EQ(run->boxes[2].verdict, QStringLiteral("fail"));
  EXPECT_EQ(run->boxes[2].errorCode, QStringLiteral("verify_mismatch"));
}

// Where the records go: off, or a file of the settings or the command line, said on the
// run's first lines; a place that cannot be used stops the program before any box is touched.
TEST_F(CliRecordsTest, TheDatabaseCanBeOffOrElsewhereAndABadPlaceStopsTheRun) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString bench = Shipped("benches/four-snx2.ini");
  const QStringList runArgs{QStringLiteral("run"), image, QStringLiteral("--bench"), bench};

  write(QStringLiteral("settings.ini"), "[Records]\nEnabled=0\n");
  Result r = run(withFiles(runArgs));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QLatin1String("Run records: off")));
  EXPECT_FALSE(QFile::exists(dbPath()));

  QDir(dir_.path()).mkdir(QStringLiteral("db"));
  write(QStringLiteral("settings.ini"), "[Records]\nDatabase=db/station.sqlite\n");
  r = run(withFiles(runArgs));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QString inSettings = QDir(dir_.path()).filePath(QStringLiteral("db/station.sqlite"));  // from the settings' folder
  EXPECT_TRUE(r.out.contains(QStringLiteral("Run records: ") + QDir::toNativeSeparators(inSettings))) << r.out.toStdString();
  EXPECT_TRUE(QFile::exists(inSettings));

  r = run(withFiles(runArgs) << QStringLiteral("--records") << QStringLiteral("mine.sqlite"));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(QFile::exists(path(QStringLiteral("mine.sqlite"))));  // from the current folder

  for (const QString& bad : {QStringLiteral("nowhere/x.sqlite"), QStringLiteral("db")}) {
    SCOPED_TRACE(bad.toStdString());
    r = run(withFiles(runArgs) << QStringLiteral("--records") << bad);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QLatin1String("records database"))) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("KESTO: 0")));
  }
}

// A database held by another program past the busy timeout and a spool that cannot be
// written: the run is in no record, said on a line, and the exit status says so.
TEST_F(CliRecordsTest, ARunThatNoRecordTakesEndsWithStatusOne) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
  }
  QDir(dir_.path()).mkdir(QStringLiteral("records.sqlite.spool"));  // no file can be appended there
  Result r;
  {
    HeldDatabase other(dbPath());
    ASSERT_TRUE(other.hold());
    r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                       Shipped("benches/four-snx2.ini")}));
  }
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains(QLatin1String("This run is not in the records."))) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("the station database did not get this run"))) << r.err.toStdString();
  // The other records are not affected.
  EXPECT_EQ(jsonLines().size(), 4u);
  EXPECT_EQ(Blocks(dailyLog()), 1);
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 4);
}

#ifdef Q_OS_UNIX
// Killed while its end of run waits for the station database (held by another program): the
// counters never hold a run that no other record holds. The database, or after its busy
// timeout the spool, gets the run before the counters are written; the program is killed as
// soon as the counters show the run (or after a bound that only catches a hang).
TEST_F(CliRecordsTest, AProgramKilledAtItsEndLeavesNoCountedRunOutOfTheRecords) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
  }
  int counted = 0;
  {
    HeldDatabase other(dbPath());
    ASSERT_TRUE(other.hold());
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                                       QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")}));
    ASSERT_TRUE(p.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (p.state() == QProcess::Running && waited.elapsed() < 60000) {
      const AppSettings s = AppSettings::Load(settingsPath());
      counted = s.PassCount + s.FailCount;
      if (counted > 0) break;
      p.waitForFinished(5);
    }
    p.kill();
    p.waitForFinished();
    const AppSettings s = AppSettings::Load(settingsPath());
    counted = s.PassCount + s.FailCount;
  }
  ASSERT_EQ(counted, 4) << "the run never reached its counters";

  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  const qint64 spooledBoxes = 4 * StationRecorder::ReadSpoolState(dbPath()).waiting;
  EXPECT_GE(db.check().boxes + spooledBoxes, counted) << "the counters hold boxes that no record holds";
}
#endif

#ifdef Q_OS_UNIX
// Ctrl-C in the middle of the write: the last line names each record of the run and says
// whether it holds the run (the boxes whose write had started, as interrupted) or not, for
// each place the records go: the JSON file, standard output or none; the station database,
// records off, a database held by another program (the spool file takes the run) and one
// whose spool cannot be written either; a JSON file that cannot take the lines.
TEST_F(CliRecordsTest, CtrlCSaysWhatOfTheRunInProgressWasRecorded) {
  const QString image = Shipped("roms/sample-snx2-full.rom");
  const QString bench = Shipped("benches/four-snx2-wire.ini");
  const QString start =
      QStringLiteral("kesto-cli: interrupted: every worker stopped, every socket powered off and every port closed; the run "
                     "in progress was cut short: ");
  const QString asInterrupted = QStringLiteral(" (its boxes whose write had started, as interrupted)");
  enum class Db { Usable, Off, Held, HeldNoSpool };
  struct Case {
    const char* name;
    const char* json;  // --json: "" none, "-" standard output, else a file of the fixture
    Db db;
    QString said;
    int jsonBoxes;  // at least this many interrupted lines (0: none)
    bool inDatabase;
  };
  const QString jsonFile = jsonPath();
  const Case cases[] = {
      {"JSON file and database", "file", Db::Usable,
       QStringLiteral("recorded: JSON lines%1, station database%1; not recorded: yield counters, daily log block.").arg(asInterrupted),
       1, true},
      {"no JSON", "", Db::Usable,
       QStringLiteral("recorded: station database%1; not recorded: yield counters, daily log block.").arg(asInterrupted), 0,
       true},
      {"JSON on standard output", "-", Db::Usable,
       QStringLiteral("recorded: JSON lines%1, station database%1; not recorded: yield counters, daily log block.").arg(asInterrupted),
       1, true},
      {"records off", "file", Db::Off,
       QStringLiteral("recorded: JSON lines%1; not recorded: yield counters, daily log block, station database (run records "
                      "are off).")
           .arg(asInterrupted),
       1, false},
      {"database held: the spool", "file", Db::Held,
       QStringLiteral("recorded: JSON lines%1, station database's spool file%1; not recorded: yield counters, daily log "
                      "block.")
           .arg(asInterrupted),
       1, false},
      {"database held and no spool", "file", Db::HeldNoSpool,
       QStringLiteral("recorded: JSON lines%1; not recorded: yield counters, daily log block, station database.").arg(asInterrupted),
       1, false},
      {"JSON file that takes nothing", "/dev/full", Db::Usable,
       QStringLiteral("recorded: station database%1; not recorded: yield counters, daily log block, JSON lines%1.").arg(asInterrupted),
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (QLatin1String(c.json) == QLatin1String("/dev/full") && !QFileInfo::exists(QStringLiteral("/dev/full"))) continue;
    QFile::remove(settingsPath());
    QFile::remove(jsonFile);
    QFile::remove(dbPath());
    QFile::remove(StationRecorder::SpoolPathFor(dbPath()));
    QDir(StationRecorder::SpoolPathFor(dbPath())).removeRecursively();
    QDir(logDir()).removeRecursively();
    if (c.db == Db::Off) write(QStringLiteral("settings.ini"), "[Records]\nEnabled=0\n");
    if (c.db == Db::HeldNoSpool) QDir(dir_.path()).mkdir(QStringLiteral("records.sqlite.spool"));

    QStringList args{QStringLiteral("run"), image, QStringLiteral("--bench"), bench, QStringLiteral("--settings"),
                     settingsPath(), QStringLiteral("--log-dir"), logDir()};
    const QString json = QLatin1String(c.json) == QLatin1String("file") ? jsonFile : QString::fromLatin1(c.json);
    if (!json.isEmpty()) args << QStringLiteral("--json") << json;

    // Another program holds the database past the busy timeout.
    HeldDatabase other(dbPath());
    if (c.db == Db::Held || c.db == Db::HeldNoSpool) {
      {
        StationDb db(dbPath());
        QString reason;
        ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
      }
      ASSERT_TRUE(other.hold());
    }

    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args);
    ASSERT_TRUE(p.waitForStarted());
    // The screen's lines are on standard error when standard output takes the JSON lines.
    QByteArray out;
    QByteArray errBytes;
    QElapsedTimer waited;
    waited.start();
    const QByteArray writing = "KESTO: 0 - Writting Flash.";  // box 0's write has begun
    while (!(out + errBytes).contains(writing) && waited.elapsed() < 30000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
      errBytes += p.readAllStandardError();
    }
    ASSERT_TRUE((out + errBytes).contains(writing)) << out.toStdString() << errBytes.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGINT), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    out += p.readAllStandardOutput();
    errBytes += p.readAllStandardError();
    const QStringList err = QString::fromUtf8(errBytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    other.release();

    EXPECT_EQ(p.exitCode(), 130);
    ASSERT_FALSE(err.isEmpty());
    EXPECT_EQ(err.last(), start + c.said);

    // What the line says is what the records hold.
    int jsonBoxes = 0;
    if (json == QLatin1String("-")) {
      jsonBoxes = static_cast<int>(out.count("\"verdict\":\"interrupted\""));
    } else if (json == jsonFile) {
      for (const QJsonObject& o : jsonLines()) jsonBoxes += o.value("verdict").toString() == QLatin1String("interrupted");
    }
    if (c.jsonBoxes > 0) {
      EXPECT_GE(jsonBoxes, c.jsonBoxes);
    } else {
      EXPECT_EQ(jsonBoxes, 0);
    }
    EXPECT_EQ(Blocks(dailyLog()), 0);
    EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 0);
    qint64 inDatabase = 0;
    if (c.db != Db::Off) {
      StationDb db(dbPath());
      QString reason;
      ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
      inDatabase = Count(db, QStringLiteral("SELECT count(*) FROM boxes WHERE verdict = 'interrupted'"));
    } else {
      EXPECT_FALSE(QFile::exists(dbPath()));
    }
    EXPECT_EQ(inDatabase > 0, c.inDatabase) << inDatabase;
    const qint64 spooled = QFileInfo(StationRecorder::SpoolPathFor(dbPath())).isFile()
                               ? FileBytes(StationRecorder::SpoolPathFor(dbPath())).count('\n')
                               : 0;
    EXPECT_EQ(spooled, c.db == Db::Held ? 1 : 0);
  }
}
#endif

// Five programs of one station, twenty runs each, all at once: every run and box once. A run
// whose end waited the whole busy timeout for the others (SQLite's locks are not taken in
// turn: a program that waits looks again every 100 ms, and the others' short transactions
// can take the lock in between, more so when a loaded disk makes each commit slow) waits in
// the spool as documented, is not lost, and the next program takes it in once.
TEST_F(CliRecordsTest, FiveProgramsAtOnceRecordEveryRunOnce) {
  constexpr int kPrograms = 5;
  constexpr int kRuns = 20;
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QStringLiteral("StuckBytes=0x40:0x00")}));
  // Five programs at a time, each starting its next run when its last one ends.
  const QStringList args =
      withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), bench});
  const QRegularExpression spooled(QStringLiteral("^kesto-cli: ERROR! Records database \"[^\"]+\" cannot be written: "
                                                  "[^\n]*database is locked[^\n]*\\. The run waits in \"[^\"]+\" and goes "
                                                  "into the database with a later run\\.\n$"));
  int spooledRuns = 0;
  const std::vector<ProgramRow> programs =
      RunAtOnce(QStringLiteral(KESTO_CLI_PATH), args, QStringList(kPrograms, dir_.path()), kRuns, [&](QProcess& p) {
        // Box 1 fails every run; anything else is a failure of the records, but for a run
        // that waits in the spool.
        const QString err = QString::fromUtf8(p.readAllStandardError());
        const bool waits = spooled.match(err).hasMatch();
        spooledRuns += waits ? 1 : 0;
        const bool right = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 1 &&
                           (waits || !err.contains(QLatin1String("records")));
        return right ? QString() : QStringLiteral("status %1: %2").arg(p.exitCode()).arg(err);
      });
  for (const ProgramRow& p : programs) {
    ASSERT_EQ(p.runs, kRuns) << "the runs did not end within 10 minutes";
    EXPECT_TRUE(p.problems.isEmpty()) << p.problems.join('\n').toStdString();
  }
  int runs = kPrograms * kRuns;
  if (QFileInfo(StationRecorder::SpoolPathFor(dbPath())).size() > 0) {
    // What waits goes in with the next run, once.
    EXPECT_GT(spooledRuns, 0) << "a spool that no run said it waits in";
    const Result next = run(args);
    EXPECT_EQ(next.exitCode, 1);
    EXPECT_FALSE(next.err.contains(QLatin1String("records"))) << next.err.toStdString();
    ++runs;
  }

  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  const StationDb::Check c = db.check();
  EXPECT_TRUE(c.ok) << c.problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(c.runs, runs);
  EXPECT_EQ(c.boxes, 2 * runs);
  EXPECT_EQ(Count(db, QStringLiteral("SELECT count(*) FROM boxes WHERE slot = 1 AND verdict = 'fail'")), runs);
  // The JSON lines name the same runs.
  QSet<QString> jsonRuns;
  for (const QJsonObject& o : jsonLines()) jsonRuns.insert(o.value("run_id").toString());
  EXPECT_EQ(jsonRuns.size(), runs);
  for (const QString& id : jsonRuns) EXPECT_TRUE(db.loadRun(id).has_value()) << id.toStdString();
  EXPECT_FALSE(QFileInfo(StationRecorder::SpoolPathFor(dbPath())).size() > 0);
}

// Killed at any moment of its runs: the database opens cleanly, and every run in it is whole.
TEST_F(CliRecordsTest, AProgramKilledAtAnyMomentLeavesWholeRunsOnly) {
  const QString bench = write(QStringLiteral("ten.ini"), InstantBench(QStringList(10, QString())));
  const QStringList args = withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                      QStringLiteral("--bench"), bench});
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path()).exitCode, 0);
  const qint64 runMs = std::max<qint64>(clock.elapsed(), 50);
  std::mt19937 random(20261217);
  // Spread over the run, more of them near its end where the records are written.
  ASSERT_TRUE(KillAtRandomMoments(QStringLiteral(KESTO_CLI_PATH), args, dir_.path(), 12, random, [&](std::mt19937& r) {
    return runMs / 2 + static_cast<qint64>(r() % static_cast<unsigned>(runMs));
  }));
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const StationDb::Check c = db.check();
  EXPECT_TRUE(c.ok) << c.problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_GE(c.runs, 1);
  EXPECT_EQ(c.boxes, 10 * c.runs);  // never a part of a run
  // The counters never hold a run that neither the database nor the spool holds.
  const auto counted = [this] {
    const AppSettings s = AppSettings::Load(settingsPath());
    return static_cast<qint64>(s.PassCount) + s.FailCount;
  };
  EXPECT_LE(counted(), c.boxes + 10 * StationRecorder::ReadSpoolState(dbPath()).waiting);
  // The next run takes in whatever a killed one left in the spool, once.
  ASSERT_EQ(Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path()).exitCode, 0);
  EXPECT_EQ(db.check().boxes, 10 * db.check().runs);
  EXPECT_LE(counted(), db.check().boxes);
}

TEST_F(CliRecordsTest, ImportTakesEarlierJsonLinesInOnceAndCheckSaysWhatItFound) {
  // Lines as earlier versions wrote them: two runs, one cut off (interrupted), a line that is
  // no box, and a run already in the database.
  const QByteArray lines =
      R"({"run_id":"r-1","time":"2026-11-02T08:00:00.000+01:00","end_time":"2026-11-02T08:00:35.000+01:00","station":"ST-1","operator":"bob","work_order":null,"program_version":"3.0.0.0","library_version":"0x00030118","location_id":"00001011","serial_number":"A1","slot":0,"chip":"SNX2","image_file":"a.rom","image_size":4096,"image_sha256":"ab","phases_requested":["program","verify"],"phases_done":["program","verify"],"verdict":"pass","error":null,"error_code":null,"error_fields":null,"leds":"pass","elapsed_ms":{"program":1200,"verify":800},"simulated":false}
{"run_id":"r-1","time":"2026-11-02T08:00:00.000+01:00","end_time":"2026-11-02T08:00:35.000+01:00","station":"ST-1","operator":"bob","work_order":null,"program_version":"3.0.0.0","library_version":"0x00030118","location_id":"00001012","serial_number":"A2","slot":1,"chip":"SNX2","image_file":"a.rom","image_size":4096,"image_sha256":"ab","phases_requested":["program","verify"],"phases_done":["program"],"verdict":"fail","error":"ERROR! KESTO: 1 - Verify error!","error_code":"verify_mismatch","error_fields":{"block":2},"leds":"fail","elapsed_ms":{"program":1200,"verify":300},"simulated":false}
{"run_id":"r-2","time":"2026-11-03T09:00:00.000Z","end_time":"2026-11-03T09:00:05.000Z","station":"ST-1","operator":null,"work_order":"WO-9","program_version":"3.0.0.0","library_version":null,"location_id":"00001011","serial_number":null,"slot":0,"chip":"SNX2","image_file":"a.rom","image_size":4096,"image_sha256":"ab","phases_requested":["program"],"phases_done":[],"verdict":"interrupted","error":null,"error_code":null,"error_fields":null,"leds":null,"elapsed_ms":{},"simulated":true}
{"note":"not a box"}
)";
  const QString file = write(QStringLiteral("old.jsonl"), lines);
  Result r = run({QStringLiteral("records"), QStringLiteral("import"), file, QStringLiteral("--records"), dbPath()});
  EXPECT_EQ(r.exitCode, 1);  // one line not taken in
  EXPECT_TRUE(r.out.contains(QLatin1String("2 new run(s), 3 new box(es)"))) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("old.jsonl:4:"))) << r.err.toStdString();
  r = run({QStringLiteral("records"), QStringLiteral("import"), file, QStringLiteral("--records"), dbPath()});
  EXPECT_TRUE(r.out.contains(QLatin1String("0 new run(s), 0 new box(es); 3 box(es) of 2 run(s) were there already")))
      << r.out.toStdString();

  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  const std::optional<RunRow> one = db.loadRun(QStringLiteral("r-1"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->startedMs, QDateTime(QDate(2026, 11, 2), QTime(7, 0), Qt::UTC).toMSecsSinceEpoch());
  EXPECT_EQ(one->operatorName, QStringLiteral("bob"));
  EXPECT_EQ(one->runEnd, QStringLiteral("results"));
  ASSERT_EQ(one->boxes.size(), 2u);
  EXPECT_EQ(one->boxes[1].errorCode, QStringLiteral("verify_mismatch"));
  EXPECT_DOUBLE_EQ(*one->boxes[1].writeSeconds, 1.2);
  const std::optional<RunRow> two = db.loadRun(QStringLiteral("r-2"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->runEnd, QStringLiteral("interrupted"));
  EXPECT_EQ(two->workOrder, QStringLiteral("WO-9"));
  EXPECT_FALSE(two->verify);

  r = run({QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), dbPath()});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  for (const char* expected : {"Integrity: ok", "Runs: 2 (0 without boxes)", "Boxes: 3", "runs interrupted: 1",
                               "boxes fail: 1", "Waiting in the spool: 0 run(s)"})
    EXPECT_TRUE(r.out.contains(QLatin1String(expected))) << expected << "\n" << r.out.toStdString();

  // A spool line that cannot be read as a run (cut short by a crash): the run that takes the
  // spool in says where it is set aside, and "records check" says so until a person has seen to it.
  {
    QFile spool(StationRecorder::SpoolPathFor(dbPath()));
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    spool.write("{\"run_id\":\"cut sh");
  }
  r = run({QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), dbPath()});
  EXPECT_EQ(r.exitCode, 1);
  const QString spoolName = QDir::toNativeSeparators(StationRecorder::SpoolPathFor(dbPath()));
  EXPECT_TRUE(r.out.contains(QStringLiteral("Unreadable in the spool: 1 line(s) in %1 (set aside with the next run)").arg(spoolName)))
      << r.out.toStdString();
  r = run({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
           Shipped("benches/four-snx2.ini"), QStringLiteral("--records"), dbPath()});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("ERROR! 1 line(s) of spool file \"%1\" could not be read as a run (cut short or "
                                            "not a run): set aside in \"%1.rejected\" for a person to look at.")
                                 .arg(spoolName)))
      << r.err.toStdString();
  r = run({QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), dbPath()});
  EXPECT_EQ(r.exitCode, 1);
  for (const QString& expected : {QStringLiteral("Waiting in the spool: 0 run(s)"),
                                  QStringLiteral("Set aside as unreadable: 1 line(s) in %1.rejected").arg(spoolName)})
    EXPECT_TRUE(r.out.contains(expected)) << expected.toStdString() << "\n" << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1String("Unreadable in the spool"))) << r.out.toStdString();

  // Nothing to check, nothing to take in.
  for (const QStringList& args :
       {QStringList{QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), path(QStringLiteral("none.sqlite"))},
        QStringList{QStringLiteral("records"), QStringLiteral("import"), path(QStringLiteral("none.jsonl")),
                    QStringLiteral("--records"), dbPath()},
        QStringList{QStringLiteral("records"), QStringLiteral("import")},
        QStringList{QStringLiteral("records"), QStringLiteral("vacuum")}}) {
    r = run(args);
    EXPECT_EQ(r.exitCode, 2) << args.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(r.err.isEmpty());
  }
}

// A line database that cannot be reached: the runs wait, "records sync" says so with status 1,
// and every run says how many wait once more than a few do; a password in the settings is
// refused before anything is sent.
TEST_F(CliRecordsTest, RunsWaitForALineDatabaseThatCannotBeReachedAndSaySo) {
  write(QStringLiteral("settings.ini"), "[Records]\nLineDatabase=host=127.0.0.1 port=1 dbname=line user=st\n");
  const QStringList runArgs = withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                         QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")});
  Result r;
  for (int i = 0; i < 4; ++i) {
    r = run(runArgs);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();  // the line database is no record of the run's own
  }
  EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral("[45] runs wait for the line database since ")))) << r.err.toStdString();

  r = run({QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--settings"), settingsPath(),
           QStringLiteral("--log-dir"), logDir()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.contains(QLatin1String("Sent 0 run(s) to the line database; 4 wait."))) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("4 run(s) still wait for the line database"))) << r.err.toStdString();
  // The next run's line says why, as the sync found it; and names what the line database
  // refused (set aside by an earlier sync).
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id FROM runs ORDER BY started_ms LIMIT 1")) && q.next());
    ASSERT_TRUE(db.setAside(q.value(0).toString(), QStringLiteral("invalid byte sequence"), &reason));
  }
  r = run(runArgs);
  EXPECT_TRUE(r.err.contains(QRegularExpression(QStringLiteral("4 runs wait for the line database since [^\\n]*: server not reached: "))))
      << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("1 run(s) are set aside, refused by the line database for their values; "
                                           "\"records check\" names them.")))
      << r.err.toStdString();

  write(QStringLiteral("settings.ini"), "[Records]\nLineDatabase=host=127.0.0.1 dbname=line password=hunter2\n");
  r = run(runArgs);
  EXPECT_TRUE(r.out.contains(QLatin1String("ERROR! [Records] LineDatabase cannot be used: the connection string holds a password")))
      << r.out.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1String("hunter2")));
  r = run({QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--settings"), settingsPath(),
           QStringLiteral("--log-dir"), logDir()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains(QLatin1String("password file"))) << r.err.toStdString();
}

}  // namespace
}  // namespace kesto::test
