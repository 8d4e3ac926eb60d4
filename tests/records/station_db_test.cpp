// The station database: what goes in comes back out, once; the schema's version.

#include "records/sql_connections.h"
#include "records/station_db.h"
#include "records_fixture.h"

#include <QElapsedTimer>
#include <QSqlQuery>

#include <chrono>
#include <future>

#include <thread>
#include <vector>

namespace kesto::test {
namespace {

class StationDbTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }
};

TEST_F(StationDbTest, ARunComesBackAsStoredAndIsStoredOnlyOnce) {
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());

  RunRow run = SampleRun(3, 0b010);
  RunRow bare = SampleRun(1);
  // What may be missing from a run: no end, no image, no versions, no operator.
  bare.endedMs.reset();
  bare.imageSize.reset();
  bare.imageSha256.clear();
  bare.generation.clear();
  bare.latencyTimerMs.reset();
  bare.libraryVersion.clear();
  bare.operatorName.clear();
  bare.workOrder.clear();
  bare.boxes[0].serialNumber.clear();
  bare.boxes[0].verifySeconds.reset();
  bare.runEnd = QStringLiteral("interrupted");
  bare.boxes[0].verdict = QStringLiteral("interrupted");

  int added = -1;
  ASSERT_TRUE(db.insertRuns({run, bare}, &reason, &added)) << reason.toStdString();
  EXPECT_EQ(added, 2);
  for (const RunRow* r : {&run, &bare}) {
    const std::optional<RunRow> back = db.loadRun(r->runId);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(SameRun(*back, *r));
  }

  // Again, as a spool taken in twice would: nothing changes.
  bool newRun = true;
  ASSERT_TRUE(db.insertRun(run, &reason, &newRun));
  EXPECT_FALSE(newRun);
  const StationDb::Check c = db.check();
  EXPECT_TRUE(c.ok) << c.problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(c.runs, 2);
  EXPECT_EQ(c.boxes, 4);
}

TEST_F(StationDbTest, AFileOfALaterSchemaIsNotWrittenAndAnEarlierOneIsBroughtForward) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
    QSqlQuery(db.database()).exec(QStringLiteral("PRAGMA user_version=%1").arg(StationDb::CurrentSchemaVersion() + 1));
  }
  StationDb later(dbPath());
  QString reason;
  EXPECT_FALSE(later.open(&reason));
  EXPECT_EQ(later.failure(), StationDb::Failure::Newer);
  EXPECT_TRUE(reason.contains(QLatin1String("later version"))) << reason.toStdString();

  // An empty file (version 0) gets every step.
  const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
  QFile(empty).open(QIODevice::WriteOnly);
  StationDb fresh(empty);
  ASSERT_TRUE(fresh.open(&reason)) << reason.toStdString();
  EXPECT_EQ(fresh.schemaVersion(), StationDb::CurrentSchemaVersion());
  EXPECT_TRUE(fresh.insertRun(SampleRun(), &reason)) << reason.toStdString();
}

// The serial number written into each chip and a verify-only run's read-back: stored and
// read back, also through the spool's form; a file of the schema before them is brought
// forward with its runs, which have none.
TEST_F(StationDbTest, SerialNumbersAreKeptAndAnOlderFileGainsThem) {
  RunRow old = SampleRun(1);
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    // The file as the version before serial numbers made it.
    QSqlQuery q(db.database());
    for (const char* sql : {"ALTER TABLE runs DROP COLUMN job_name", "ALTER TABLE runs DROP COLUMN job_revision",  // later versions'
                            "ALTER TABLE runs DROP COLUMN job_sha256", "ALTER TABLE runs DROP COLUMN os_user",
                            "ALTER TABLE runs DROP COLUMN mode",
                            "ALTER TABLE runs DROP COLUMN line_refused", "DROP TABLE line_sender",
                            "DROP INDEX boxes_by_serial", "ALTER TABLE boxes DROP COLUMN serial",
                            "ALTER TABLE boxes DROP COLUMN serial_found", "PRAGMA user_version=3"})
      ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
    ASSERT_TRUE(q.exec(QStringLiteral(
        "INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, run_end) "
        "VALUES ('old', 's', 'cli', 1, 1, 1, 1, 'results')")));
    ASSERT_TRUE(q.exec(QStringLiteral(
        "INSERT INTO boxes (run_id, slot, location_id, phases_done, verdict) VALUES ('old', 0, '00001011', '', 'pass')")));
  }
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());
  const std::optional<RunRow> before = db.loadRun(QStringLiteral("old"));
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->boxes[0].serial.isEmpty());
  EXPECT_FALSE(before->boxes[0].serialFound.has_value());

  RunRow run = SampleRun(3, 0b010);
  run.boxes[0].serial = QStringLiteral("000123");
  run.boxes[1].serial = QStringLiteral("0x0050C2000001");
  run.boxes[2].serialFound = QString();  // a blank field
  RunRow found = SampleRun(1);
  found.boxes[0].serialFound = QStringLiteral("000077");
  ASSERT_TRUE(db.insertRuns({run, found}, &reason)) << reason.toStdString();
  for (const RunRow* r : {&run, &found}) {
    const std::optional<RunRow> back = db.loadRun(r->runId);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(SameRun(*back, *r));
    // The spool's form carries them too.
    const std::optional<RunRow> spooled = RunRow::fromJson(r->toJson());
    ASSERT_TRUE(spooled.has_value());
    EXPECT_TRUE(SameRun(*spooled, *r));
  }
  EXPECT_EQ(db.loadRun(run.runId)->boxes[2].serialFound, std::optional<QString>(QString()));
  const std::vector<StationDb::SerialBox> serials = db.serialBoxes();
  ASSERT_EQ(serials.size(), 2u);
  EXPECT_EQ(serials[0].serial, QStringLiteral("000123"));
  EXPECT_EQ(serials[0].verdict, QStringLiteral("pass"));
  EXPECT_EQ(serials[1].verdict, QStringLiteral("fail"));
  // A run without serial numbers keeps its spool line as it was.
  EXPECT_FALSE(QJsonDocument(SampleRun(1).toJson()).toJson().contains("serial\""));
}

// A run's mode (of every box together, or of one box on its own) is kept and read back, also
// through the spool's form; a file of the schema before it is brought forward with its runs,
// which were all of the boxes together.
TEST_F(StationDbTest, ARunsModeIsKeptAndTheRunsOfAnOlderFileAreOfTheBoxesTogether) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    // The file as the version before the mode made it, with a run.
    QSqlQuery q(db.database());
    for (const char* sql : {"ALTER TABLE runs DROP COLUMN job_name", "ALTER TABLE runs DROP COLUMN job_revision",  // a later version's
                            "ALTER TABLE runs DROP COLUMN job_sha256", "ALTER TABLE runs DROP COLUMN os_user",
                            "ALTER TABLE runs DROP COLUMN mode", "PRAGMA user_version=6"})
      ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
    ASSERT_TRUE(q.exec(QStringLiteral(
        "INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, run_end) "
        "VALUES ('old', 's', 'cli', 1, 1, 1, 1, 'results')")));
  }
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());
  const std::optional<RunRow> old = db.loadRun(QStringLiteral("old"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->mode, QStringLiteral("gang"));

  for (const char* mode : {"independent", "gang"}) {
    SCOPED_TRACE(mode);
    RunRow run = SampleRun(1);
    run.mode = QLatin1String(mode);
    ASSERT_TRUE(db.insertRun(run, &reason)) << reason.toStdString();
    const std::optional<RunRow> back = db.loadRun(run.runId);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->mode, QLatin1String(mode));
    const std::optional<RunRow> spooled = RunRow::fromJson(run.toJson());
    ASSERT_TRUE(spooled.has_value());
    EXPECT_EQ(spooled->mode, QLatin1String(mode));
  }
}

// A run's job (name, revision, the job file's SHA-256) and the account that ran it are kept and
// read back; a file of the schema before them is brought forward with its runs, which have
// none (NULL), as a run without a job has no job.
TEST_F(StationDbTest, ARunsJobAndAccountAreKeptAndTheRunsOfAnOlderFileHaveNone) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    // The file as the version before the job's step (step 8) made it, with a run; the later
    // steps make what they make only where it is missing.
    QSqlQuery q(db.database());
    for (const char* column : {"job_name", "job_revision", "job_sha256", "os_user"})
      ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE runs DROP COLUMN %1").arg(QLatin1String(column)))) << column;
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version=7")));
    ASSERT_TRUE(q.exec(QStringLiteral(
        "INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, run_end) "
        "VALUES ('old', 's', 'cli', 1, 1, 1, 1, 'results')")));
  }
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());
  const std::optional<RunRow> old = db.loadRun(QStringLiteral("old"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(QStringList({old->jobName, old->jobRevision, old->jobSha256, old->osUser}), QStringList({"", "", "", ""}));
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT count(*) FROM runs WHERE run_id = 'old' AND job_name IS NULL AND "
                                    "job_revision IS NULL AND job_sha256 IS NULL AND os_user IS NULL")));
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.value(0).toInt(), 1);
  q.finish();

  RunRow withJob = SampleRun(1);
  withJob.jobName = QStringLiteral("fw-4.2 line 3");
  withJob.jobRevision = QStringLiteral("B");
  withJob.jobSha256 = QString(64, QLatin1Char('c'));
  withJob.osUser = QStringLiteral("op1");
  RunRow withoutJob = SampleRun(1);
  withoutJob.osUser = QStringLiteral("op2");
  for (const RunRow& run : {withJob, withoutJob}) {
    SCOPED_TRACE(run.jobName.toStdString());
    ASSERT_TRUE(db.insertRun(run, &reason)) << reason.toStdString();
    for (const std::optional<RunRow>& back : {db.loadRun(run.runId), RunRow::fromJson(run.toJson())}) {
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(QStringList({back->jobName, back->jobRevision, back->jobSha256, back->osUser}),
                QStringList({run.jobName, run.jobRevision, run.jobSha256, run.osUser}));
    }
  }
}

// Another program's transaction holds the write lock: a writer waits for it (the busy
// timeout), and gets in when it is let go meanwhile; held past the timeout, the write fails
// as busy, and only after the timeout's whole wait (a bound the machine's load can only lengthen).
TEST_F(StationDbTest, AWriterWaitsTheBusyTimeoutForAnotherProgramsTransaction) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  }
  const struct {
    const char* name;
    int holdMs;  // -1: all along
  } cases[] = {{"let go after 300 ms", 300}, {"held past the timeout", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
      const QString name = QStringLiteral("holder");
      {
        QSqlDatabase other = AddSqlConnection(QStringLiteral("QSQLITE"), name);
        other.setDatabaseName(dbPath());
        other.open();
        QSqlQuery q(other);
        const bool locked = q.exec(QStringLiteral("BEGIN EXCLUSIVE"));
        held.set_value();
        if (locked && c.holdMs >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        if (c.holdMs < 0) done.get_future().wait();
        q.exec(QStringLiteral("ROLLBACK"));
        q.finish();
        other.close();
      }
      RemoveSqlConnection(name);
    });
    held.get_future().wait();
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();  // reading is not held up
    QElapsedTimer waited;
    waited.start();
    const bool stored = db.insertRun(SampleRun(1), &reason);
    const qint64 ms = waited.elapsed();
    if (c.holdMs < 0) done.set_value();
    holder.join();
    if (c.holdMs >= 0) {
      EXPECT_TRUE(stored) << reason.toStdString();
    } else {
      EXPECT_FALSE(stored);
      EXPECT_EQ(db.failure(), StationDb::Failure::Busy) << reason.toStdString();
      EXPECT_GE(ms, kRecordsBusyTimeoutMs * 9 / 10) << "gave up without waiting for the other program";
    }
  }
}

TEST_F(StationDbTest, GarbageIsNoDatabase) {
  QFile f(dbPath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(8192, 'x'));
  f.close();
  StationDb db(dbPath());
  QString reason;
  EXPECT_FALSE(db.open(&reason));
  EXPECT_EQ(db.failure(), StationDb::Failure::NotADatabase) << reason.toStdString();
}

TEST_F(StationDbTest, CheckFindsBoxesOfNoRun) {
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  ASSERT_TRUE(db.insertRun(SampleRun(2), &reason));
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA foreign_keys=OFF")));
  ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO boxes (run_id, slot, location_id, phases_done, verdict) "
                                    "VALUES ('nobody', 0, '00001011', '', 'pass')")));
  const StationDb::Check c = db.check();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.boxes, 3);
  EXPECT_TRUE(c.problems.join(QLatin1Char(' ')).contains(QLatin1String("belong to no run")));
}

// A run's records and the line sender open databases on their own threads, at any moment.
// Qt's list of connections stays whole (every name added is there until it is removed), and
// under ThreadSanitizer the list's own lock is never contended, which the sanitizer would
// report (its private part is published inside Qt where it cannot see).
TEST(SqlConnections, ThreadsAddingAndRemovingConnectionsAtOnce) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 300;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        const QString name = QStringLiteral("kesto-test-%1-%2").arg(t).arg(i);
        {
          QSqlDatabase db = AddSqlConnection(QStringLiteral("QSQLITE"), name);
          if (!db.isValid() || db.connectionName() != name) ++wrong[static_cast<std::size_t>(t)];
        }
        RemoveSqlConnection(name);
        RemoveSqlConnection(name);  // no longer listed: nothing to do
        if (!SqlDriverAvailable(QStringLiteral("QSQLITE"))) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_FALSE(QSqlDatabase::contains(QStringLiteral("kesto-test-%1-0").arg(t)));
}

// A job's count: each hold is seen against passed + lost + held in its transaction; the holds
// of holders that ended are counted as lost (never asked of the holder itself); a settle lets
// its hold go and counts at most what it held, once.
TEST_F(StationDbTest, JobHoldsStayWithinTheQuantityAndEndedHoldersCountAsLost) {
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const QString job = QStringLiteral("J1");
  const QString rev = QStringLiteral("B");
  const auto nobodyEnded = [](const QString&) { return false; };

  // Starts against a quantity of 10: what each asks, whether it is held, the count it saw.
  struct Step {
    const char* holder;
    int chips;
    bool held;
    qint64 usedBefore;
  };
  const Step steps[] = {
      {"a", 4, true, 0},   // chips left
      {"b", 6, true, 4},   // exactly enough
      {"c", 1, false, 10}, // none left while both are held
  };
  qint64 holdOf[2] = {0, 0};
  int i = 0;
  for (const Step& s : steps) {
    qint64 holdId = -1;
    StationDb::JobCount count;
    ASSERT_TRUE(db.holdJobChips(job, rev, 10, s.chips, QString::fromLatin1(s.holder), 100 + i, nobodyEnded, &holdId,
                                &count, &reason))
        << reason.toStdString();
    EXPECT_EQ(holdId != 0, s.held) << s.holder;
    EXPECT_EQ(count.used(), s.usedBefore) << s.holder;
    if (i < 2) holdOf[i] = holdId;
    ++i;
  }
  // Another job (or revision) has its own count.
  qint64 other = 0;
  StationDb::JobCount otherCount;
  ASSERT_TRUE(db.holdJobChips(job, QStringLiteral("C"), 10, 10, QStringLiteral("c"), 1, nobodyEnded, &other,
                              &otherCount, &reason));
  EXPECT_NE(other, 0);
  EXPECT_EQ(otherCount.used(), 0);

  // "a" passes 3 of its 4: one chip back. Settled twice, nothing more is counted; a settle
  // never counts more than its hold.
  ASSERT_TRUE(db.settleJobHold(holdOf[0], 3, &reason)) << reason.toStdString();
  ASSERT_TRUE(db.settleJobHold(holdOf[0], 4, &reason));
  std::optional<StationDb::JobCount> now = db.jobCount(job, rev);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->passed, 3);
  EXPECT_EQ(now->held, 6);
  qint64 holdId = 0;
  StationDb::JobCount count;
  ASSERT_TRUE(db.holdJobChips(job, rev, 10, 2, QStringLiteral("c"), 1, nobodyEnded, &holdId, &count, &reason));
  EXPECT_EQ(holdId, 0) << "one chip left, two asked";
  ASSERT_TRUE(db.holdJobChips(job, rev, 10, 1, QStringLiteral("c"), 1, nobodyEnded, &holdId, &count, &reason));
  EXPECT_NE(holdId, 0) << "one chip left, one asked";
  const qint64 cHold = holdId;

  // "b" ended holding its 6: another holder's start counts them as lost (passed, for the
  // quantity), asked only about "b" (never about itself), and the job is full.
  QStringList asked;
  const auto bEnded = [&asked](const QString& holder) {
    asked << holder;
    return holder == QLatin1String("b");
  };
  ASSERT_TRUE(db.holdJobChips(job, rev, 10, 1, QStringLiteral("c"), 1, bEnded, &holdId, &count, &reason));
  EXPECT_EQ(holdId, 0);
  EXPECT_EQ(asked, QStringList{QStringLiteral("b")});
  now = db.jobCount(job, rev);
  EXPECT_EQ(now->lost, 6);
  EXPECT_EQ(now->held, 1);
  EXPECT_EQ(now->used(), 10);
  // b's late settle (it had not ended after all) adds nothing: its chips are counted once.
  ASSERT_TRUE(db.settleJobHold(holdOf[1], 6, &reason));
  EXPECT_EQ(db.jobCount(job, rev)->used(), 10);
  // A cut-short settle counts the whole hold.
  ASSERT_TRUE(db.settleJobHold(cHold, -1, &reason));
  now = db.jobCount(job, rev);
  EXPECT_EQ(now->passed, 4);
  EXPECT_EQ(now->held, 0);
  EXPECT_EQ(now->used(), 10);
}

}  // namespace
}  // namespace kesto::test
