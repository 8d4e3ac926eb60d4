// The line database on a real PostgreSQL server of the test's own: every run of every
// station once, in order; a server away, killed, refusing the password or of a later schema
// loses nothing.

#include "records/line_db.h"
#include "records/line_sender.h"
#include "records/record_fields.h"
#include "records/recorder.h"
#include "records/report_format.h"
#include "records/report_queries.h"
#include "records/run_record.h"
#include "records/station_db.h"
#include "records_fixture.h"
#include "report_fixture.h"
#include "support/pg_cluster.h"
#include "support/program_runs.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTextStream>
#include <QTimeZone>

#include <atomic>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#ifdef Q_OS_LINUX
#include "support/process_signals.h"

#include <signal.h>
#endif

namespace kesto::test {
namespace {

TEST(LineDbRefusal, PasswordsAndUrisAreRefusedWithWhereToPutThem) {
  struct Case {
    const char* conninfo;
    const char* refusal;  // null: usable
  };
  const Case cases[] = {
      {"host=db.plant port=5432 dbname=line user=station sslmode=verify-full sslrootcert=/etc/kesto/ca.crt", nullptr},
      {"service=line3", nullptr},
      {"host='db plant' dbname=line", nullptr},
      {"host=db dbname=line user=st password=secret", "password file"},
      {"host=db PassWord = x", "password file"},
      {"postgresql://st:secret@db/line", "not as a URI"},
      {"", "empty"},
      {"just some words", "key=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const QString refusal = LineDb::Refusal(QString::fromLatin1(c.conninfo));
    if (c.refusal) {
      EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << refusal.toStdString();
    } else {
      EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
    }
  }
  EXPECT_EQ(LineConninfo(QStringLiteral("host=x")), QStringLiteral("host=x connect_timeout=5"));
  EXPECT_EQ(LineConninfo(QStringLiteral("host=x connect_timeout=9")), QStringLiteral("host=x connect_timeout=9"));
}

// While the line database cannot be reached the sender waits 2 s, 4 s, ... up to a minute.
TEST(LineRetry, ThePauseDoublesFromTheFirstToTheLast) {
  std::vector<int> pauses;
  int pause = kLineRetryFirstMs;
  for (int i = 0; i < 8; ++i) {
    pauses.push_back(pause);
    pause = NextLineRetryPauseMs(pause);
  }
  EXPECT_EQ(pauses, (std::vector<int>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

// A run as the line database holds it, read by the columns of the run's description.
std::optional<RunRow> LineRun(const QSqlDatabase& db, const QString& runId) {
  return ReadStoredRun(db, runId, SqlStore::Line);
}

// One server for every case of the suite; each case its own database on it.
class LineDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PgCluster();
    if (server_->made() && server_->enableTls() && server_->start() &&
        server_->sql(QStringLiteral("CREATE ROLE station LOGIN PASSWORD 's3cret'")))
      ready_ = true;
    else
      why_ = server_->why().isEmpty() ? QStringLiteral("TLS could not be set up (openssl)") : server_->why();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // CI installs the server (tools/deps.sh): there these tests never pass by being skipped.
    if (!ready_ && qEnvironmentVariableIsSet("CI")) FAIL() << "no PostgreSQL server on CI: " << why_.toStdString();
    if (!ready_) GTEST_SKIP() << "no PostgreSQL server for the line database's tests: " << why_.toStdString();
    ASSERT_TRUE(dir.isValid());
    dbName = QStringLiteral("line_%1").arg(++count_);
    ASSERT_TRUE(server_->sql(QStringLiteral("CREATE DATABASE %1 OWNER station").arg(dbName)));
    setPassword(QStringLiteral("s3cret"));
  }
  void TearDown() override { qunsetenv("PGPASSFILE"); }

  // libpq finds the password in the password file, never in the settings.
  void setPassword(const QString& password) {
    const QString file = dir.filePath(QStringLiteral("pgpass"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("*:%1:*:station:%2\n").arg(server_->port()).arg(password).toUtf8());
    f.close();
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PGPASSFILE", file.toUtf8());
  }

  QString conninfo() const { return server_->conninfo(QStringLiteral("station"), dbName); }
  QString stationDb(const QString& name) const { return dir.filePath(name + QStringLiteral(".sqlite")); }

  // `n` runs of station `station` recorded in its database.
  std::vector<RunRow> recordRuns(const QString& db, const QString& station, int n, qint64 firstMs = 1765900000000) {
    StationDb s(db);
    QString reason;
    EXPECT_TRUE(s.open(&reason)) << reason.toStdString();
    std::vector<RunRow> runs;
    for (int i = 0; i < n; ++i) {
      RunRow r = SampleRun(2, i % 3 == 0 ? 0b10U : 0U, firstMs + i * 60000);
      r.station = station;
      runs.push_back(r);
    }
    EXPECT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
    return runs;
  }

  qint64 lineCount(const QString& sql) {
    QString out;
    EXPECT_TRUE(server_->sql(sql, &out, dbName)) << out.toStdString();
    return out.trimmed().toLongLong();
  }

  // A transaction of the test's own that holds the lock on the line database's `runs`, as
  // another program's could: every insert waits for it. Null when it could not be had.
  std::unique_ptr<QProcess> holdRunsLock() {
    std::unique_ptr<QProcess> holder = server_->startSql(
        QStringLiteral("BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(3600); COMMIT"), dbName);
    if (!holder) return nullptr;
    const bool held = waitFor(QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                             "WHERE c.relname = 'runs' AND l.mode = 'AccessExclusiveLock' AND l.granted"));
    return held ? std::move(holder) : nullptr;
  }
  void releaseRunsLock(std::unique_ptr<QProcess>& holder) {
    if (!holder) return;
    server_->sql(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1' AND "
                                "query LIKE '%%pg_sleep(3600)%%' AND pid <> pg_backend_pid()")
                     .arg(dbName));
    if (!holder->waitForFinished(60000)) holder->kill();
    holder->waitForFinished();
    holder.reset();
  }
  // Until the station's insert waits for that lock.
  bool waitForAnInsertOnTheLock() {
    return waitFor(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND usename = 'station' "
                                  "AND wait_event_type = 'Lock'")
                       .arg(dbName));
  }
  // Until `countSql` counts at least one (a bound that only catches a hang).
  bool waitFor(const QString& countSql) {
    QElapsedTimer waited;
    waited.start();
    QString out;
    while (waited.elapsed() < 60000) {
      if (server_->sql(countSql, &out, dbName) && out.trimmed().toLongLong() > 0) return true;
      QThread::msleep(20);
    }
    return false;
  }
  // The line database's tables, made by a first send of one run of another station.
  void makeTables() {
    const QString first = stationDb(QStringLiteral("first"));
    recordRuns(first, QStringLiteral("ST-0"), 1, 1765000000000);
    const LineStatus s = SendWaitingRuns(first, conninfo());
    ASSERT_TRUE(s.ok) << s.error.toStdString();
  }

  // The tables of database `db` with schema 4's sums of the box results and what keeps them
  // taken off again, and its version 3: the sums are made again from the rows at the next open.
  static bool withoutTheSums(const QString& db, QString* out) {
    return server_->sql(QStringLiteral("DROP TRIGGER boxes_added ON boxes; DROP TRIGGER boxes_removed ON boxes; "
                                       "DROP TRIGGER runs_added ON runs; DROP FUNCTION kesto_box_results_changed(); "
                                       "DROP FUNCTION kesto_runs_changed(); DROP TABLE run_facts, day_box_results; "
                                       "UPDATE kesto_schema SET version = 3"),
                        out, db);
  }
  // The columns of schema 6 taken off again (the job and the account of each run, in the runs
  // and in their facts), and the facts of a run written as schema 5 wrote them.
  static bool backToSchema5(const QString& db, QString* out) {
    return server_->sql(
        QStringLiteral(
            "ALTER TABLE runs DROP COLUMN job_name, DROP COLUMN job_revision, DROP COLUMN job_sha256, DROP COLUMN os_user; "
            "ALTER TABLE run_facts DROP COLUMN job_name, DROP COLUMN job_revision; "
            "CREATE OR REPLACE FUNCTION kesto_runs_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
            "SET search_path FROM CURRENT AS $$ BEGIN "
            "INSERT INTO run_facts (run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, "
            "simulated, run_end, mode) SELECT run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, "
            "work_order, simulated, run_end, mode FROM changed_runs; RETURN NULL; END $$; "
            "UPDATE kesto_schema SET version = 5"),
        out, db);
  }
  // The tables of database `db` as schema 3 had them, with their rows: schema 4's sums and
  // schema 5's mode and schema 6's job and account of the runs taken off again.
  static bool backToSchema3(const QString& db, QString* out) {
    return backToSchema5(db, out) && withoutTheSums(db, out) &&
           server_->sql(QStringLiteral("ALTER TABLE runs DROP COLUMN mode"), out, db);
  }
  // The tables of database `db` as schema 4 had them, with their rows: schema 5's mode of the
  // runs and of their facts taken off again, and the facts of a run written as schema 4 wrote them.
  static bool backToSchema4(const QString& db, QString* out) {
    return backToSchema5(db, out) && server_->sql(
        QStringLiteral(
            "ALTER TABLE runs DROP COLUMN mode; ALTER TABLE run_facts DROP COLUMN mode; "
            "CREATE OR REPLACE FUNCTION kesto_runs_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
            "SET search_path FROM CURRENT AS $$ BEGIN "
            "INSERT INTO run_facts (run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, "
            "simulated, run_end) SELECT run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, "
            "simulated, run_end FROM changed_runs; RETURN NULL; END $$; "
            "UPDATE kesto_schema SET version = 4"),
        out, db);
  }
  // The tables of database `db` as schema 1 had them, with their rows: schema 2's serial
  // columns, schema 3's rules, JSON and indexes, and schema 4's sums taken off again.
  static bool backToSchema1(const QString& db, QString* out) {
    return backToSchema3(db, out) &&
           server_->sql(
        QStringLiteral("ALTER TABLE runs DROP CONSTRAINT runs_front_end, DROP CONSTRAINT runs_run_end, "
                       "DROP CONSTRAINT runs_latency_timer; "
                       "ALTER TABLE boxes DROP COLUMN serial_found, DROP COLUMN serial, DROP CONSTRAINT boxes_verdict, "
                       "DROP CONSTRAINT boxes_chip, DROP CONSTRAINT boxes_leds, DROP CONSTRAINT boxes_error_fields, "
                       "ALTER COLUMN error_fields TYPE text USING error_fields::text; "
                       "DROP INDEX kesto_schema_one_row, boxes_by_run_result, boxes_by_result; "
                       "UPDATE kesto_schema SET version = 1"),
        out, db);
  }

  QTemporaryDir dir;
  QString dbName;
  static PgCluster* server_;
  static bool ready_;
  static QString why_;
  static int count_;
};
PgCluster* LineDbTest::server_ = nullptr;
bool LineDbTest::ready_ = false;
QString LineDbTest::why_;
int LineDbTest::count_ = 0;

TEST_F(LineDbTest, TwoStationsFillOneLineDatabaseEachRunOnceInOrder) {
  const std::vector<RunRow> a = recordRuns(stationDb(QStringLiteral("a")), QStringLiteral("ST-A"), 20);
  recordRuns(stationDb(QStringLiteral("b")), QStringLiteral("ST-B"), 20, 1765900030000);

  // Both at the same time; the first connection makes the schema (once, under its lock).
  LineStatus sa;
  LineStatus sb;
  std::thread ta([&] { sa = SendWaitingRuns(stationDb(QStringLiteral("a")), conninfo(), {}, 7); });
  std::thread tb([&] { sb = SendWaitingRuns(stationDb(QStringLiteral("b")), conninfo(), {}, 7); });
  ta.join();
  tb.join();
  EXPECT_TRUE(sa.ok) << sa.error.toStdString();
  EXPECT_TRUE(sb.ok) << sb.error.toStdString();
  EXPECT_EQ(sa.sent, 20);
  EXPECT_EQ(sb.sent, 20);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs WHERE station = 'ST-A'")), 20);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs WHERE station = 'ST-B'")), 20);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM boxes")), 80);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM boxes WHERE verdict = 'fail'")), 14);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT version FROM kesto_schema")), LineDb::CurrentSchemaVersion());
  // Oldest first: the server received them in the order they ran.
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM (SELECT started_ms, lag(started_ms) OVER (ORDER BY received_at, "
                                     "started_ms) AS before FROM runs WHERE station = 'ST-A') s WHERE before > started_ms")),
            0);
  // What the line database got is what the station recorded.
  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    QSqlQuery q(line.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT image_sha256, operator, latency_timer_ms, simulated FROM runs WHERE run_id = '%1'")
                           .arg(a[3].runId)));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), a[3].imageSha256);
    EXPECT_EQ(q.value(1).toString(), a[3].operatorName);
    EXPECT_EQ(q.value(2).toInt(), 4);
    EXPECT_TRUE(q.value(3).toBool());
  }

  // Nothing waits: a second pass sends nothing. A run sent before its mark was written (a
  // crash between the two) is taken once.
  EXPECT_EQ(SendWaitingRuns(stationDb(QStringLiteral("a")), conninfo()).sent, 0);
  {
    StationDb s(stationDb(QStringLiteral("a")));
    QString reason;
    ASSERT_TRUE(s.open(&reason));
    QSqlQuery(s.database()).exec(QStringLiteral("UPDATE runs SET line_sent_ms = NULL"));
  }
  const LineStatus again = SendWaitingRuns(stationDb(QStringLiteral("a")), conninfo());
  EXPECT_TRUE(again.ok) << again.error.toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 40);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM boxes")), 80);
}

// The serial numbers of each box reach the line database from a run of the station database
// and from one that waited in the spool: `serial_found` NULL when nothing was read back, an
// empty text for a blank field.
TEST_F(LineDbTest, SerialNumbersReachTheLineDatabaseFromTheDatabaseAndTheSpool) {
  const QString db = stationDb(QStringLiteral("a"));
  RunRow written = SampleRun(2, 0, 1765900000000);
  written.station = QStringLiteral("ST-A");
  written.boxes[0].serial = QStringLiteral("000123");
  written.boxes[1].serial = QStringLiteral("000124");
  RunRow read = SampleRun(3, 0, 1765900060000);
  read.station = QStringLiteral("ST-A");
  read.program = false;
  read.boxes[0].serialFound = QStringLiteral("000123");
  read.boxes[1].serialFound = QStringLiteral("");
  {
    StationDb s(db);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    ASSERT_TRUE(s.insertRuns({written}, &reason)) << reason.toStdString();
  }
  // The second run waits in the spool; the recorder takes it in before it is sent.
  {
    QFile spool(StationRecorder::SpoolPathFor(db));
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    spool.write(QJsonDocument(read.toJson()).toJson(QJsonDocument::Compact) + "\n");
  }
  RecordsConfig config;
  config.databasePath = db;
  config.station = QStringLiteral("ST-A");
  const StationRecorder::Outcome in = StationRecorder(config).takeInSpool();
  ASSERT_EQ(in.spoolTakenIn, 1) << in.errorLines.join(QLatin1Char(' ')).toStdString();
  const LineStatus st = SendWaitingRuns(db, conninfo());
  ASSERT_TRUE(st.ok) << st.error.toStdString();
  ASSERT_EQ(st.sent, 2);
  QString out;
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT run_id = '%1', slot, coalesce(serial, '-'), coalesce('<' || serial_found "
                                          "|| '>', 'NULL') FROM boxes ORDER BY 1 DESC, slot")
                               .arg(written.runId),
                           &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), QStringLiteral("t|0|000123|NULL\nt|1|000124|NULL\nf|0|-|<000123>\nf|1|-|<>\nf|2|-|NULL"));
}

// A server away, one that refuses the password, one of a later schema: the runs keep waiting,
// each with its reason, and go out once when the server takes them.
TEST_F(LineDbTest, RunsWaitWhileTheServerCannotTakeThemAndGoOutOnceLater) {
  const QString db = stationDb(QStringLiteral("a"));
  recordRuns(db, QStringLiteral("ST-A"), 6);

  setPassword(QStringLiteral("wrong"));
  LineStatus s = SendWaitingRuns(db, conninfo());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.waiting, 6);
  EXPECT_TRUE(s.error.contains(QLatin1String("password authentication failed"))) << s.error.toStdString();
  ASSERT_TRUE(s.oldestWaitingMs.has_value());
  EXPECT_EQ(*s.oldestWaitingMs, 1765900000000);
  EXPECT_TRUE(LineWaitingText(s).startsWith(QLatin1String("6 runs wait for the line database since "))) << LineWaitingText(s).toStdString();
  setPassword(QStringLiteral("s3cret"));

  // A later program made the schema: nothing is sent rather than wrong rows.
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE TABLE kesto_schema (version INTEGER NOT NULL); "
                                          "INSERT INTO kesto_schema VALUES (%1); ALTER TABLE kesto_schema OWNER TO station")
                               .arg(LineDb::CurrentSchemaVersion() + 1),
                           nullptr, dbName));
  s = SendWaitingRuns(db, conninfo());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.sent, 0);
  EXPECT_TRUE(s.error.contains(QLatin1String("update the station's program"))) << s.error.toStdString();
  ASSERT_TRUE(server_->sql(QStringLiteral("DROP TABLE kesto_schema"), nullptr, dbName));

  // The server stopped.
  ASSERT_TRUE(server_->stop());
  s = SendWaitingRuns(db, conninfo());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.waiting, 6);
  EXPECT_FALSE(s.error.isEmpty());
  ASSERT_TRUE(server_->start());
  s = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 6);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 6);
}

// The server killed in the middle of sending many runs: after its restart every run is there
// once.
TEST_F(LineDbTest, AServerKilledDuringTheInsertsLosesNothingAndDoublesNothing) {
  const QString db = stationDb(QStringLiteral("a"));
  constexpr int kRuns = 3000;
  recordRuns(db, QStringLiteral("ST-A"), kRuns);
  LineStatus first;
  std::thread sender([&] { first = SendWaitingRuns(db, conninfo(), {}, 50); });
  // Once part of it is there.
  QElapsedTimer waited;
  waited.start();
  QString out;
  while (waited.elapsed() < 60000) {
    if (server_->sql(QStringLiteral("SELECT count(*) FROM runs"), &out, dbName) && out.trimmed().toLongLong() > 0) break;
    QThread::msleep(20);
  }
  ASSERT_TRUE(server_->kill());
  sender.join();
  server_->stop();  // what the killed server left behind
  ASSERT_TRUE(server_->start());
  const LineStatus rest = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(rest.ok) << rest.error.toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), kRuns);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM boxes")), 2 * kRuns);
  EXPECT_EQ(WaitingRuns(db).waiting, 0);
}

// TLS with the server's name checked against a CA file named in the string.
TEST_F(LineDbTest, VerifyFullWorksWithTheCaFileNamedInTheString) {
  const QString db = stationDb(QStringLiteral("a"));
  recordRuns(db, QStringLiteral("ST-A"), 2);
  const QString tls = QStringLiteral("host=localhost port=%1 dbname=%2 user=station sslmode=verify-full sslrootcert=")
                          .arg(server_->port())
                          .arg(dbName);
  // A CA that signed nothing of the server's: nothing is sent.
  LineStatus s = SendWaitingRuns(db, tls + server_->otherCaFile());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.waiting, 2);
  EXPECT_TRUE(s.error.contains(QLatin1String("certificate"))) << s.error.toStdString();

  s = SendWaitingRuns(db, tls + server_->caFile());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 2);
  LineDb line(tls + server_->caFile());
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  QSqlQuery q(line.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")));
  ASSERT_TRUE(q.next());
  EXPECT_TRUE(q.value(0).toBool());
}

// The reports of the station database over the line database: the same figures, by station
// too, and of one station.
TEST_F(LineDbTest, ReportsReadTheLineDatabaseByStation) {
  recordRuns(stationDb(QStringLiteral("a")), QStringLiteral("ST-A"), 9);   // 3 box failures
  recordRuns(stationDb(QStringLiteral("b")), QStringLiteral("ST-B"), 4, 1765990000000);  // 2
  { const LineStatus st = SendWaitingRuns(stationDb(QStringLiteral("a")), conninfo()); ASSERT_TRUE(st.ok) << st.error.toStdString(); }
  ASSERT_TRUE(SendWaitingRuns(stationDb(QStringLiteral("b")), conninfo()).ok);
  LineDb line(conninfo());
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();

  ReportQuery q;
  q.by = ReportBy::Station;
  ReportData d;
  // The runs are on a simulated bench: left out unless asked for, and counted.
  ASSERT_TRUE(ReadReport(line.database(), q, &d, &reason)) << reason.toStdString();
  EXPECT_EQ(d.runs, 0);
  EXPECT_EQ(d.simulatedRunsLeftOut, 13);
  EXPECT_EQ(d.totals.total(), 0);
  q.simulated = SimulatedRuns::Only;
  ASSERT_TRUE(ReadReport(line.database(), q, &d, &reason)) << reason.toStdString();
  EXPECT_EQ(d.runs, 13);
  EXPECT_EQ(d.simulatedRunsLeftOut, 0);
  q.simulated = SimulatedRuns::Include;
  ASSERT_TRUE(ReadReport(line.database(), q, &d, &reason)) << reason.toStdString();
  EXPECT_EQ(d.runs, 13);
  EXPECT_EQ(d.totals.pass, 21);
  EXPECT_EQ(d.totals.fail, 5);
  ASSERT_EQ(d.groups.size(), 2u);
  EXPECT_EQ(d.groups[0].key, QStringLiteral("ST-A"));
  EXPECT_EQ(d.groups[0].counts.fail, 3);
  EXPECT_EQ(d.groups[1].key, QStringLiteral("ST-B"));
  EXPECT_EQ(d.groups[1].counts.pass, 6);
  ASSERT_EQ(d.pareto.size(), 1u);
  EXPECT_EQ(d.pareto[0].code, QStringLiteral("verify_mismatch"));

  // The same figures as the station database gives of its own runs.
  q.by = ReportBy::Box;
  q.station = QStringLiteral("ST-B");
  ReportData lineB;
  ASSERT_TRUE(ReadReport(line.database(), q, &lineB, &reason)) << reason.toStdString();
  StationDb b(stationDb(QStringLiteral("b")));
  ASSERT_TRUE(b.open(&reason));
  ReportData stationB;
  ASSERT_TRUE(ReadReport(b.database(), q, &stationB, &reason)) << reason.toStdString();
  EXPECT_EQ(lineB.runs, 4);
  EXPECT_EQ(lineB.runs, stationB.runs);
  ASSERT_EQ(lineB.groups.size(), stationB.groups.size());
  for (std::size_t i = 0; i < lineB.groups.size(); ++i) {
    EXPECT_EQ(lineB.groups[i].key, stationB.groups[i].key);
    EXPECT_EQ(lineB.groups[i].counts.pass, stationB.groups[i].counts.pass);
    EXPECT_EQ(lineB.groups[i].counts.fail, stationB.groups[i].counts.fail);
  }
  EXPECT_DOUBLE_EQ(lineB.throughput.runHours, stationB.throughput.runHours);
  // Per hour of the day and per shift too (local time, from the runs' starts as either
  // database keeps them).
  for (const std::vector<int>& shifts : {std::vector<int>{}, std::vector<int>{6 * 60, 14 * 60, 22 * 60}}) {
    q.shiftStartMinutes = shifts;
    ASSERT_TRUE(ReadReport(line.database(), q, &lineB, &reason)) << reason.toStdString();
    ASSERT_TRUE(ReadReport(b.database(), q, &stationB, &reason)) << reason.toStdString();
    ASSERT_EQ(lineB.timeOfDay.size(), shifts.empty() ? 24u : 3u);
    ASSERT_EQ(lineB.timeOfDay.size(), stationB.timeOfDay.size());
    qint64 runs = 0;
    for (std::size_t i = 0; i < lineB.timeOfDay.size(); ++i) {
      const TimeOfDayRow& l = lineB.timeOfDay[i];
      const TimeOfDayRow& s = stationB.timeOfDay[i];
      EXPECT_EQ(l.key(), s.key());
      EXPECT_EQ(l.runs, s.runs) << l.key().toStdString();
      EXPECT_EQ(l.counts.pass, s.counts.pass) << l.key().toStdString();
      EXPECT_EQ(l.counts.fail, s.counts.fail) << l.key().toStdString();
      EXPECT_EQ(l.runChips, s.runChips) << l.key().toStdString();
      EXPECT_DOUBLE_EQ(l.runHours, s.runHours) << l.key().toStdString();
      runs += l.runs;
    }
    EXPECT_EQ(runs, 4);
  }
}

// Location ids repeat from PC to PC: on the line database every per-box figure is of one
// station's box. Box 00001011 of ST-2 is worn, the one of ST-1 is not: only ST-2's is flagged,
// each with its own counts, and the JSON, CSV and HTML forms name the station of each box.
TEST_F(LineDbTest, PerBoxFiguresOfTheLineAreEachStationsOwn) {
  for (const QString& station : {QStringLiteral("ST-1"), QStringLiteral("ST-2")}) {
    StationDb s(stationDb(station));
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    std::vector<RunRow> runs;
    for (int i = 0; i < 30; ++i) {
      // ST-2's slot 0 (location id 00001011) fails every third run.
      RunRow r = SampleRun(2, station == QLatin1String("ST-2") && i % 3 == 0 ? 0b01U : 0U,
                           1765900000000 + (station == QLatin1String("ST-2") ? 5000 : 0) + i * 60000);
      r.station = station;
      r.simulated = false;  // production runs: what a line report counts
      runs.push_back(r);
    }
    // A demonstration on ST-1's simulated bench, both boxes failed: left out of the figures
    // (taken from all box results less those of the simulated runs, station by station).
    RunRow demo = SampleRun(2, 0b11U, 1765900000000 + 40 * 60000);
    demo.station = station;
    demo.simulated = true;
    if (station == QLatin1String("ST-1")) runs.push_back(demo);
    ASSERT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
    const LineStatus st = SendWaitingRuns(stationDb(station), conninfo());
    ASSERT_TRUE(st.ok) << st.error.toStdString();
  }
  LineDb line(conninfo());
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  for (const ReportBy by : {ReportBy::None, ReportBy::Box}) {
    ReportQuery q;
    q.by = by;
    ReportData d;
    ASSERT_TRUE(ReadReport(line.database(), q, &d, &reason)) << reason.toStdString();
    struct Box {
      const char* station;
      const char* location;
      qint64 pass;
      qint64 fail;
      bool flagged;
    };
    const Box expected[] = {{"ST-1", "00001011", 30, 0, false},
                            {"ST-1", "00001012", 30, 0, false},
                            {"ST-2", "00001011", 20, 10, true},
                            {"ST-2", "00001012", 30, 0, false}};
    ASSERT_EQ(d.boxes.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(d.boxes[i].station, QLatin1String(expected[i].station));
      EXPECT_EQ(d.boxes[i].locationId, QLatin1String(expected[i].location));
      EXPECT_EQ(d.boxes[i].counts.pass, expected[i].pass);
      EXPECT_EQ(d.boxes[i].counts.fail, expected[i].fail);
      EXPECT_EQ(d.boxes[i].flagged, expected[i].flagged);
      if (by == ReportBy::Box) {
        ASSERT_EQ(d.groups.size(), std::size(expected));
        EXPECT_EQ(d.groups[i].key, QStringLiteral("%1 %2").arg(QLatin1String(expected[i].station), QLatin1String(expected[i].location)));
        EXPECT_EQ(d.groups[i].counts.fail, expected[i].fail);
      }
    }
    if (by != ReportBy::None) continue;
    ReportHeading heading;
    const QJsonArray boxes = ReportJson(d, heading).value(QLatin1String("boxes")).toArray();
    ASSERT_EQ(boxes.size(), 4);
    for (int i = 0; i < 4; ++i) {
      const QJsonObject o = boxes.at(i).toObject();
      EXPECT_EQ(o.value(QLatin1String("station")).toString(), QLatin1String(expected[i].station));
      EXPECT_EQ(o.value(QLatin1String("location_id")).toString(), QLatin1String(expected[i].location));
      EXPECT_EQ(o.value(QLatin1String("flagged")).toBool(), expected[i].flagged);
    }
    const QString csv = ReportCsv(d);
    EXPECT_TRUE(csv.contains(QLatin1String("\nbox,00001011,ST-2,fail,10\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QLatin1String("\nbox,00001011,ST-2,flagged,1\n"))) << csv.toStdString();
    EXPECT_TRUE(csv.contains(QLatin1String("\nbox,00001011,ST-1,flagged,0\n"))) << csv.toStdString();
    const QString html = ReportHtml(d, heading);
    EXPECT_EQ(html.count(QLatin1String("<tr class=\"flagged\">")), 1) << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String("<tr class=\"flagged\"><td>00001011</td><td class=\"n\">ST-2</td>")))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String(">ST-2 00001011<"))) << html.toStdString();  // the chart's label
  }
}

// Two station folders running kesto-cli at the same time fill one line database through the
// real server; "report --line --by station" shows both.
TEST_F(LineDbTest, TwoStationsOfKestoCliFillTheLineDatabase) {
  constexpr int kRuns = 20;
  const QString bench = dir.filePath(QStringLiteral("two.ini"));
  {
    QFile f(bench);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Bench]\nTiming=instant\nLibraryVersion=0x30118\n"
            "[Device0]\nType=5\nDescription=KESTO-1A\nLocationId=0x1011\nChip=SNX2\n"
            "[Device1]\nType=5\nDescription=KESTO-1A\nLocationId=0x1012\nChip=SNX2\nStuckBytes=0x40:0x00\n");
  }
  const QStringList stations{QStringLiteral("ST-1"), QStringLiteral("ST-2")};
  for (const QString& s : stations) {
    QDir(dir.path()).mkpath(s);
    QFile f(dir.filePath(s + QStringLiteral("/kesto-prog.ini")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Records]\nStation=%1\nLineDatabase=%2\n").arg(s, conninfo()).toUtf8());
  }
  const auto cli = [&](const QString& station, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir.filePath(station));
    p.start(QStringLiteral(KESTO_CLI_PATH),
            args + QStringList{QStringLiteral("--settings"), QStringLiteral("kesto-prog.ini"), QStringLiteral("--log-dir"),
                               QStringLiteral("logs")});
    p.waitForFinished(180000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
  };
  // Both stations at once, each starting its next run when its last one ends.
  const std::vector<ProgramRow> rows = RunAtOnce(
      QStringLiteral(KESTO_CLI_PATH),
      {QStringLiteral("run"), QStringLiteral(KESTO_SOURCE_DIR "/roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
       bench, QStringLiteral("--settings"), QStringLiteral("kesto-prog.ini"), QStringLiteral("--log-dir"),
       QStringLiteral("logs")},
      {dir.filePath(stations[0]), dir.filePath(stations[1])}, kRuns, [](QProcess& p) {
        // Box 1 fails every run.
        return p.exitCode() == 1 ? QString() : QStringLiteral("status %1").arg(p.exitCode());
      });
  for (const ProgramRow& r : rows) {
    EXPECT_EQ(r.runs, kRuns);
    EXPECT_TRUE(r.problems.isEmpty()) << r.problems.join(QLatin1Char(' ')).toStdString();
  }
  // Whatever the syncs of the last runs have not sent yet goes now (after them, one at a time).
  for (const QString& s : stations) {
    const auto [code, text] = cli(s, {QStringLiteral("records"), QStringLiteral("sync")});
    EXPECT_EQ(code, 0) << text.toStdString();
  }
  // The runs were on a simulated bench: a report leaves them out and says so, unless asked.
  const QStringList reportArgs{QStringLiteral("report"), QStringLiteral("--line"), QStringLiteral("--by"),
                               QStringLiteral("station"), QStringLiteral("--format"), QStringLiteral("json")};
  const auto [leftCode, leftText] = cli(stations[0], reportArgs);
  ASSERT_EQ(leftCode, 0) << leftText.toStdString();
  const QJsonObject left = QJsonDocument::fromJson(leftText.toUtf8()).object().value(QLatin1String("summary")).toObject();
  EXPECT_EQ(left.value(QLatin1String("runs")).toInt(), 0);
  EXPECT_EQ(left.value(QLatin1String("simulated_runs_left_out")).toInt(), 2 * kRuns);
  const auto [code, text] = cli(stations[0], reportArgs + QStringList{QStringLiteral("--simulated"), QStringLiteral("include")});
  ASSERT_EQ(code, 0) << text.toStdString();
  const QJsonObject report = QJsonDocument::fromJson(text.toUtf8()).object();
  const QJsonArray groups = report.value(QLatin1String("groups")).toArray();
  ASSERT_EQ(groups.size(), 2) << text.toStdString();
  for (int s = 0; s < 2; ++s) {
    const QJsonObject g = groups.at(s).toObject();
    EXPECT_EQ(g.value(QLatin1String("key")).toString(), stations[s]);
    EXPECT_EQ(g.value(QLatin1String("pass")).toInt(), kRuns);
    EXPECT_EQ(g.value(QLatin1String("fail")).toInt(), kRuns);
  }
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 2 * kRuns);
}

// The set-up a DBA makes: an owner role whose line-setup makes the tables and gives a group
// role the rights a station needs, and one login role per station in that group. Both
// stations send; a station role outside the group says which right on which table it lacks,
// in the server's words, in the window's text and in kesto-cli's, and tries nothing more (no
// CREATE); the server's notices never reach a station's output.
TEST_F(LineDbTest, StationsOfAGroupRoleSendAfterTheOwnersSetUpAndOneOutsideItSaysTheRight) {
  const QString db = dbName + QStringLiteral("_dba");
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE ROLE kesto_owner LOGIN PASSWORD 'own3r'; CREATE ROLE kesto_station NOLOGIN; "
                                          "CREATE ROLE st1 LOGIN PASSWORD 'p1' IN ROLE kesto_station; "
                                          "CREATE ROLE st2 LOGIN PASSWORD 'p2' IN ROLE kesto_station; "
                                          "CREATE ROLE st3 LOGIN PASSWORD 'p3'; ALTER ROLE st3 SET log_statement = 'all'")));
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE DATABASE %1 OWNER kesto_owner").arg(db)));
  {
    const QString file = dir.filePath(QStringLiteral("pgpass"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const auto& [user, password] : {std::pair{"kesto_owner", "own3r"}, {"st1", "p1"}, {"st2", "p2"}, {"st3", "p3"}})
      f.write(QStringLiteral("*:%1:*:%2:%3\n").arg(server_->port()).arg(QLatin1String(user), QLatin1String(password)).toUtf8());
    f.close();
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PGPASSFILE", file.toUtf8());
  }
  const auto as = [&](const char* user) { return server_->conninfo(QLatin1String(user), db); };
  const auto cli = [&](const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args);
    p.waitForFinished(180000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
  };
  const auto settingsFor = [&](const char* user) {
    const QString file = dir.filePath(QLatin1String(user) + QStringLiteral(".ini"));
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Records]\nStation=%1\nLineDatabase=%2\n").arg(QLatin1String(user), as(user)).toUtf8());
    return file;
  };
  recordRuns(stationDb(QStringLiteral("s1")), QStringLiteral("ST-1"), 3);
  recordRuns(stationDb(QStringLiteral("s2")), QStringLiteral("ST-2"), 2, 1765990000000);
  recordRuns(stationDb(QStringLiteral("s3")), QStringLiteral("ST-3"), 5, 1765995000000);

  for (int i = 0; i < 2; ++i) {  // once, and again as after an update: the same
    const auto [code, text] = cli({QStringLiteral("records"), QStringLiteral("line-setup"), as("kesto_owner"),
                                   QStringLiteral("--stations"), QStringLiteral("kesto_station"), QStringLiteral("--settings"),
                                   dir.filePath(QStringLiteral("none.ini"))});
    ASSERT_EQ(code, 0) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("schema version %1").arg(LineDb::CurrentSchemaVersion()))) << text.toStdString();
  }
  QString out;
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT tableowner FROM pg_tables WHERE tablename = 'runs'"), &out, db));
  EXPECT_EQ(out.trimmed(), QStringLiteral("kesto_owner"));
  // A trigger of the plant's that speaks on every insert.
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE FUNCTION speak() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                                          "RAISE NOTICE 'a notice of the server'; RAISE WARNING 'a warning of the server'; "
                                          "RETURN NEW; END$$; CREATE TRIGGER speak BEFORE INSERT ON runs FOR EACH ROW "
                                          "EXECUTE FUNCTION speak()"),
                           &out, db))
      << out.toStdString();

  // The window's way (the sender's pass) for one station, kesto-cli's for the other.
  const LineStatus s1 = SendWaitingRuns(stationDb(QStringLiteral("s1")), as("st1"));
  EXPECT_TRUE(s1.ok) << s1.error.toStdString();
  EXPECT_EQ(s1.sent, 3);
  {
    const auto [code, text] = cli({QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--settings"),
                                   settingsFor("st2"), QStringLiteral("--records"), stationDb(QStringLiteral("s2"))});
    EXPECT_EQ(code, 0) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Sent 2 run(s) to the line database; 0 wait."))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("of the server"))) << text.toStdString();
  }
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT string_agg(station || ':' || n, ' ' ORDER BY station) FROM "
                                          "(SELECT station, count(*) AS n FROM runs GROUP BY station) s"),
                           &out, db));
  EXPECT_EQ(out.trimmed(), QStringLiteral("ST-1:3 ST-2:2"));

  // Outside the group.
  QFile log(QDir(server_->folder()).filePath(QStringLiteral("server.log")));
  const qint64 logBefore = log.size();
  const LineStatus s3 = SendWaitingRuns(stationDb(QStringLiteral("s3")), as("st3"));
  EXPECT_FALSE(s3.ok);
  EXPECT_EQ(s3.why, QStringLiteral("missing right"));
  EXPECT_TRUE(LineWaitingText(s3).contains(QLatin1String("permission denied for table kesto_schema")))
      << LineWaitingText(s3).toStdString();
  {
    const auto [code, text] = cli({QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--settings"),
                                   settingsFor("st3"), QStringLiteral("--records"), stationDb(QStringLiteral("s3"))});
    EXPECT_EQ(code, 1) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("missing right: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("permission denied for table kesto_schema"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("aborted"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("NOTICE"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("WARNING"))) << text.toStdString();
  }
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  ASSERT_TRUE(log.seek(logBefore));
  const QString said = QString::fromUtf8(log.readAll());
  EXPECT_TRUE(said.contains(QLatin1String("kesto_schema"))) << said.toStdString();  // st3's statements are logged
  EXPECT_FALSE(said.contains(QLatin1String("CREATE"), Qt::CaseInsensitive)) << said.toStdString();
  EXPECT_EQ(WaitingRuns(stationDb(QStringLiteral("s3"))).waiting, 5);

  // A schema older than the stations' program: they cannot bring it forward and say who can;
  // the owner's line-setup does, with the rows there.
  ASSERT_TRUE(backToSchema1(db, &out)) << out.toStdString();
  recordRuns(stationDb(QStringLiteral("s1")), QStringLiteral("ST-1"), 4, 1765999000000);
  const LineStatus old = SendWaitingRuns(stationDb(QStringLiteral("s1")), as("st1"));
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.why, QStringLiteral("missing right"));
  EXPECT_TRUE(old.error.contains(QLatin1String("must be owner of table boxes"))) << old.error.toStdString();
  EXPECT_TRUE(old.error.contains(QLatin1String("kesto-cli records line-setup"))) << old.error.toStdString();
  {
    const auto [code, text] = cli({QStringLiteral("records"), QStringLiteral("line-setup"), as("kesto_owner"),
                                   QStringLiteral("--settings"), dir.filePath(QStringLiteral("none.ini"))});
    ASSERT_EQ(code, 0) << text.toStdString();
  }
  const LineStatus now = SendWaitingRuns(stationDb(QStringLiteral("s1")), as("st1"));
  EXPECT_TRUE(now.ok) << now.error.toStdString();
  EXPECT_EQ(now.sent, 4);
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT count(*) FROM runs"), &out, db));
  EXPECT_EQ(out.trimmed(), QStringLiteral("9"));
}

TEST_F(LineDbTest, TheSenderThreadSendsWhenWokenAndEndsCleanly) {
  const QString db = stationDb(QStringLiteral("a"));
  recordRuns(db, QStringLiteral("ST-A"), 2);
  std::atomic<int> sent{0};
  {
    LineSenderThread sender(db, conninfo(), [&](const LineStatus& s) { sent += s.sent; });
    const auto sentSoFar = [&] { return sent.load(); };
    QElapsedTimer t;
    t.start();
    while (sentSoFar() < 2 && t.elapsed() < 60000) QThread::msleep(10);
    EXPECT_EQ(sentSoFar(), 2);
    recordRuns(db, QStringLiteral("ST-A"), 3, 1766000000000);
    sender.wake();
    while (sentSoFar() < 5 && t.elapsed() < 60000) QThread::msleep(10);
    EXPECT_EQ(sentSoFar(), 5);
  }
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 5);
}

// A lock held on the line database's table: each statement of a pass ends at its bound, the
// pass says why and the runs keep waiting; a sender asked to stop ends at once, whatever the
// server does; the runs go once the lock is gone.
TEST_F(LineDbTest, AStatementWaitingForALockEndsAtItsBoundAndAStopEndsTheSenderAtOnce) {
  makeTables();
  // Every connection has a bound: the string's own, else the station's.
  for (const auto& [extra, bound] : {std::pair{QString(), QStringLiteral("30s")},
                                     std::pair{QStringLiteral(" options='-c statement_timeout=1000'"), QStringLiteral("1s")}}) {
    LineDb line(conninfo() + extra);
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    QSqlQuery q(line.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SHOW statement_timeout")) && q.next());
    EXPECT_EQ(q.value(0).toString(), bound) << extra.toStdString();
  }
  const QString db = stationDb(QStringLiteral("a"));
  recordRuns(db, QStringLiteral("ST-A"), 5);
  std::unique_ptr<QProcess> holder = holdRunsLock();
  ASSERT_TRUE(holder) << "the test's transaction did not get the lock";

  // The bound of the connection string's own (here 1 s): the pass ends, and says why.
  {
    std::promise<LineStatus> done;
    std::future<LineStatus> pass = done.get_future();
    std::thread sender([&] {
      done.set_value(SendWaitingRuns(db, conninfo() + QStringLiteral(" options='-c statement_timeout=1000'")));
    });
    const bool ended = pass.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) releaseRunsLock(holder);  // or it would wait for ever
    sender.join();
    ASSERT_TRUE(ended) << "the pass waited for the lock beyond its bound";
    const LineStatus s = pass.get();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(s.waiting, 5);
    EXPECT_EQ(s.why, QStringLiteral("no answer in time"));
    EXPECT_TRUE(s.error.contains(QLatin1String("statement timeout"))) << s.error.toStdString();
  }

  // The window's sender, with the bound of 30 s: asked to stop while its insert waits, it ends
  // without waiting for the bound.
  {
    std::atomic<int> reports{0};
    auto sender = std::make_unique<LineSenderThread>(db, conninfo(), [&](const LineStatus&) { ++reports; });
    // The thread that ends the sender is there before the test's psql processes start: a
    // thread started after a fork of a process with threads ends ThreadSanitizer's run.
    std::promise<void> go;
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread ender([&, start = go.get_future()]() mutable {
      start.wait();
      sender.reset();
      done.set_value();
    });
    const bool onTheLock = waitForAnInsertOnTheLock();
    QElapsedTimer stopping;
    stopping.start();
    go.set_value();
    const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) releaseRunsLock(holder);
    ender.join();
    ASSERT_TRUE(ended) << "the sender's end waited for the server";
    EXPECT_TRUE(onTheLock) << "the sender's insert never waited for the lock";
    EXPECT_LT(stopping.elapsed(), kLineStatementTimeoutMs) << "it waited for the statement's bound";
    EXPECT_EQ(reports.load(), 0) << "the pass cut short by the stop was reported";
  }
  EXPECT_EQ(WaitingRuns(db).waiting, 5);

  releaseRunsLock(holder);
  const LineStatus s = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 5);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs WHERE station = 'ST-A'")), 5);
}

#if defined(KESTO_PROG_PATH) && defined(Q_OS_LINUX)
// The window program asked to end (SIGTERM) while its sender's insert waits for a lock on the
// line database's table ends within a few seconds, with the statements' bound far away; what it
// had not sent waits in the station database.
TEST_F(LineDbTest, TheWindowProgramEndsOnSigtermWhileItsSenderWaitsForTheServer) {
  makeTables();
  const QString db = stationDb(QStringLiteral("window"));
  recordRuns(db, QStringLiteral("ST-W"), 4);
  std::unique_ptr<QProcess> holder = holdRunsLock();
  ASSERT_TRUE(holder) << "the test's transaction did not get the lock";

  const QString settings = dir.filePath(QStringLiteral("kesto-prog.ini"));
  {
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Settings]\r\nAuto=0\r\n[Bridge]\r\nBench=%1\r\n[Records]\r\nStation=ST-W\r\nDatabase=%2\r\n"
                           "LineDatabase=%3 options='-c statement_timeout=600000'\r\n")
                .arg(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), db, conninfo())
                .toUtf8());
  }
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(dir.path());
  p.start(QStringLiteral(KESTO_PROG_PATH), {QStringLiteral("--settings"), settings, QStringLiteral("--log-dir"),
                                             dir.filePath(QStringLiteral("logs")), QStringLiteral("--no-bench-view")});
  ASSERT_TRUE(p.waitForStarted());
  const bool waiting = waitForAnInsertOnTheLock();
  QElapsedTimer waited;
  waited.start();
  while (!CatchesSignal(p.processId(), SIGTERM) && waited.elapsed() < 30000 && p.state() == QProcess::Running)
    QThread::msleep(20);
  if (!waiting || !CatchesSignal(p.processId(), SIGTERM)) {
    p.kill();
    p.waitForFinished();
    releaseRunsLock(holder);
    FAIL() << "the program's sender never waited for the lock, or the program never took the signal: "
           << p.readAllStandardError().toStdString();
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
  QElapsedTimer ending;
  ending.start();
  const bool ended = p.waitForFinished(30000);
  const qint64 endMs = ending.elapsed();
  if (!ended) {
    releaseRunsLock(holder);
    p.kill();
    p.waitForFinished();
  }
  ASSERT_TRUE(ended) << "the program did not end while its sender waited for the server";
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAllStandardError().toStdString();
  EXPECT_EQ(p.exitCode(), 0);
  std::printf("[ figure   ] the window program ended %lld ms after SIGTERM with its sender waiting for a lock\n",
              static_cast<long long>(endMs));
  EXPECT_EQ(WaitingRuns(db).waiting, 4);

  releaseRunsLock(holder);
  const LineStatus s = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs WHERE station = 'ST-W'")), 4);
}
#endif

// The runs' values reach the server as parameters: none in a statement's text, any text kept
// as it was. A run whose values the server refuses (a NUL in a text, from a station database
// of an older program) is set aside with the server's reason and named; the runs before and
// after it go, in this pass and the next.
TEST_F(LineDbTest, ValuesGoAsParametersAndARunTheServerRefusesIsSetAsideWhileTheRestGo) {
  ASSERT_TRUE(server_->sql(QStringLiteral("ALTER DATABASE %1 SET log_statement = 'all'").arg(dbName)));
  const QString db = stationDb(QStringLiteral("a"));
  std::vector<RunRow> runs;
  const QString quoted = QStringLiteral("o'Brien \\'); DROP TABLE runs; -- \u00e4 marker-7f3a");
  const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
  {
    StationDb s(db);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    for (int i = 0; i < 6; ++i) {
      RunRow r = SampleRun(2, 0U, 1765900000000 + i * 60000);
      r.station = QStringLiteral("ST-A");
      if (i == 1) r.operatorName = withNul;  // as an import of an older program took it in
      if (i == 2) r.operatorName = quoted;
      if (i == 4) r.boxes[1].errorText = QStringLiteral("x") + QChar(0);
      runs.push_back(r);
    }
    ASSERT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
    ASSERT_EQ(s.loadRun(runs[1].runId)->operatorName, withNul) << "the station database did not keep the NUL";
  }
  LineStatus s = SendWaitingRuns(db, conninfo(), {}, 4);
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 4);
  EXPECT_EQ(s.waiting, 0);
  ASSERT_EQ(s.setAside.size(), 2u);
  EXPECT_EQ(s.setAside[0].runId, runs[1].runId);
  EXPECT_EQ(s.setAside[1].runId, runs[4].runId);
  EXPECT_TRUE(s.setAside[0].why.contains(QLatin1String("0x00"))) << s.setAside[0].why.toStdString();
  EXPECT_EQ(s.setAsideTotal, 2);
  EXPECT_TRUE(LineSetAsideText(s.setAside[0]).startsWith(QStringLiteral("Run %1 of ").arg(runs[1].runId)))
      << LineSetAsideText(s.setAside[0]).toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 4);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM boxes")), 8);
  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    QSqlQuery q(line.database());
    q.prepare(QStringLiteral("SELECT operator FROM runs WHERE run_id = ?"));
    q.addBindValue(runs[2].runId);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toString(), quoted);
  }
  // No value in a statement's text: the server's log has the marker only among the parameters.
  QFile log(QDir(server_->folder()).filePath(QStringLiteral("server.log")));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  int inParameters = 0;
  for (const QByteArray& line : log.readAll().split('\n')) {
    if (!line.contains("marker-7f3a")) continue;
    if (line.contains("DETAIL:  parameters:")) {
      ++inParameters;
    } else {
      ADD_FAILURE() << "a value in a statement's text: " << line.toStdString();
    }
  }
  EXPECT_GE(inParameters, 1);

  // The next pass: nothing more; what is set aside stays in the station database, named.
  recordRuns(db, QStringLiteral("ST-A"), 2, 1766000000000);
  s = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 2);
  EXPECT_TRUE(s.setAside.empty());
  EXPECT_EQ(s.setAsideTotal, 2);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), 6);
  {
    StationDb station(db);
    QString reason;
    ASSERT_TRUE(station.open(&reason));
    const std::vector<StationDb::SetAside> aside = station.setAsideRuns();
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0].runId, runs[1].runId);
    EXPECT_EQ(station.loadRun(runs[1].runId)->operatorName, withNul);
  }
  QProcess check;
  check.start(QStringLiteral(KESTO_CLI_PATH), {QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), db});
  ASSERT_TRUE(check.waitForFinished(60000));
  const QString out = QString::fromUtf8(check.readAllStandardOutput());
  EXPECT_EQ(check.exitCode(), 1) << out.toStdString();
  EXPECT_TRUE(out.contains(QLatin1String("Set aside, refused by the line database: 2 run(s)"))) << out.toStdString();
  EXPECT_TRUE(out.contains(runs[4].runId)) << out.toStdString();
}

// Why runs wait, in a few words on the status bar and in full in the line: a wrong password, a
// server that is not there, a right the station's user lacks. The programs that only count what
// waits (kesto-cli's runs) read the same from the station database.
TEST_F(LineDbTest, TheWaitingLineSaysWhyTheRunsWait) {
  makeTables();
  const QString db = stationDb(QStringLiteral("a"));
  recordRuns(db, QStringLiteral("ST-A"), 5);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    const char* why;
    const char* detail;
  };
  const Case cases[] = {
      {"wrong password", [&] { setPassword(QStringLiteral("wrong")); }, [&] { setPassword(QStringLiteral("s3cret")); },
       "wrong password", "password authentication failed"},
      {"no server", [&] { ASSERT_TRUE(server_->stop()); }, [&] { ASSERT_TRUE(server_->start()); }, "server not reached",
       "127.0.0.1"},
      {"no right to insert",
       [&] { ASSERT_TRUE(server_->sql(QStringLiteral("REVOKE INSERT ON runs FROM station"), nullptr, dbName)); },
       [&] { ASSERT_TRUE(server_->sql(QStringLiteral("GRANT INSERT ON runs TO station"), nullptr, dbName)); },
       "missing right", "permission denied for table runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const LineStatus s = SendWaitingRuns(db, conninfo());
    c.undo();
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.waiting, 5);
    EXPECT_EQ(s.why, QLatin1String(c.why));
    EXPECT_TRUE(LineWaitingText(s).contains(QStringLiteral(": %1: ").arg(QLatin1String(c.why))))
        << LineWaitingText(s).toStdString();
    EXPECT_TRUE(LineWaitingText(s).contains(QLatin1String(c.detail))) << LineWaitingText(s).toStdString();
    EXPECT_TRUE(LineWaitingLabel(s).endsWith(QStringLiteral(": %1").arg(QLatin1String(c.why))))
        << LineWaitingLabel(s).toStdString();
    const LineStatus kept = WaitingRuns(db);
    EXPECT_EQ(kept.why, s.why);
    EXPECT_EQ(LineWaitingText(kept), LineWaitingText(s));
  }
  const LineStatus s = SendWaitingRuns(db, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_TRUE(WaitingRuns(db).why.isEmpty());
}


// The line database after every step of its schema: a column for each field of the run's
// description (records/record_fields.h), of its kind, NOT NULL where the field is never none,
// and no column that no field is (the time the server took the run apart); each field of a run
// comes back from it as it went in.
TEST_F(LineDbTest, EveryFieldOfARunIsInEveryStore) {
  LineDb line(conninfo());
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  const auto types = [](const RecordField& f) -> QStringList {
    switch (f.kind) {
      case FieldKind::Integer: return {QStringLiteral("integer"), QStringLiteral("bigint")};
      case FieldKind::Time: return {QStringLiteral("bigint")};
      case FieldKind::Real: return {QStringLiteral("double precision")};
      case FieldKind::Bool: return {QStringLiteral("boolean")};
      case FieldKind::Object: return {QStringLiteral("jsonb")};
      case FieldKind::Text:
      case FieldKind::Words: break;
    }
    return {QStringLiteral("text")};
  };
  const auto columnsOf = [&](const QString& table, std::span<const RecordField> fields, const QStringList& own) {
    QSqlQuery q(line.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE "
                                      "table_schema = current_schema() AND table_name = '%1'")
                           .arg(table)));
    std::map<QString, std::pair<QString, bool>> columns;  // name: type, NOT NULL
    while (q.next())
      if (!own.contains(q.value(0).toString()))
        columns[q.value(0).toString()] = {q.value(1).toString(), q.value(2).toString() == QLatin1String("NO")};
    QStringList described;
    for (const RecordField& f : fields) {
      SCOPED_TRACE(f.name);
      described << QLatin1String(f.lineColumn);
      const auto c = columns.find(QLatin1String(f.lineColumn));
      if (c == columns.end()) {
        ADD_FAILURE() << "no column " << f.lineColumn << " in the line's " << table.toStdString();
        continue;
      }
      EXPECT_TRUE(types(f).contains(c->second.first)) << c->second.first.toStdString();
      EXPECT_EQ(c->second.second, f.none == FieldNone::Never);
      columns.erase(c);
    }
    for (const auto& [name, type] : columns) ADD_FAILURE() << "column " << name.toStdString() << " of the line's "
                                                           << table.toStdString() << " is no field of a run";
  };
  columnsOf(QStringLiteral("runs"), RunFields(), {QStringLiteral("received_at")});
  columnsOf(QStringLiteral("boxes"), BoxFields(), {QLatin1String(kBoxRunColumn)});

  // Every field back as it went in, from runs of every field set and of every field none.
  const std::vector<RunRow> runs{FullRun(), NoneRun()};
  ASSERT_TRUE(line.insertRuns(runs, &reason)) << reason.toStdString();
  for (const RunRow& run : runs) {
    SCOPED_TRACE(run.runId.toStdString());
    const std::optional<RunRow> back = LineRun(line.database(), run.runId);
    ASSERT_TRUE(back);
    EXPECT_EQ(FieldsApart(*back, run), QStringList());
  }
}

// Runs of kesto-cli write JSON lines that hold, under its key, every field of the run's
// description that the lines carry, and no key that is no field's; imported into another
// station database with "records import" and sent from there to the line database, every
// field is as the run's own station database has it (a field the lines do not carry as their
// import gives it). Beside kesto-cli's runs, one run of one box on its own, recorded as the
// station records the runs of the independent mode, goes the same way.
TEST_F(LineDbTest, TheJsonLinesOfARunCarryEveryFieldThroughImportToTheLine) {
  const auto file = [&](const QString& name, const QByteArray& text) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return f.fileName();
  };
  // Box 1 fails its verify (error facts); the chips' flash kept, so that a verify-only run
  // reads back the serial numbers the first one wrote.
  const QString bench = file(QStringLiteral("two.ini"),
                             "[Bench]\nTiming=instant\nLibraryVersion=0x30118\nFlashDir=flash\n"
                             "[Device0]\nType=5\nDescription=KESTO-1A\nLocationId=0x1011\nChip=SNX2\n"
                             "[Device1]\nType=5\nDescription=KESTO-1A\nLocationId=0x1012\nChip=SNX2\nStuckBytes=0x40:0x00\n");
  const QString settings = file(QStringLiteral("settings.ini"),
                                "[Records]\nStation=ST-9\n[Serial]\nAddress=0x100\nSize=4\nStart=1000\nLast=9999\nFormat=dec\n");
  const QString lines = dir.filePath(QStringLiteral("results.jsonl"));
  const QString own = stationDb(QStringLiteral("own"));
  const QString imported = stationDb(QStringLiteral("imported"));
  const auto cli = [&](const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args + QStringList{QStringLiteral("--settings"), settings,
                                                               QStringLiteral("--log-dir"), dir.filePath(QStringLiteral("logs"))});
    EXPECT_TRUE(p.waitForFinished(180000));
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
  };
  const QStringList run{QStringLiteral("run"), QStringLiteral(KESTO_SOURCE_DIR "/roms/sample-snx2-small.rom"),
                        QStringLiteral("--bench"), bench, QStringLiteral("--json"), lines, QStringLiteral("--records"), own,
                        QStringLiteral("--operator"), QStringLiteral("ann"), QStringLiteral("--work-order"),
                        QStringLiteral("WO-7"), QStringLiteral("--latency-timer"), QStringLiteral("8")};
  for (const QStringList& args : {run, run + QStringList{QStringLiteral("--verify")}}) {
    const auto [code, text] = cli(args);
    EXPECT_EQ(code, 1) << text.toStdString();  // box 1 fails
  }

  // The lines' keys.
  QFile jsonFile(lines);
  ASSERT_TRUE(jsonFile.open(QIODevice::ReadOnly));
  QStringList keys;
  QStringList runIds;
  for (const QByteArray& l : jsonFile.readAll().split('\n')) {
    if (l.isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(l).object();
    for (const QString& key : o.keys())
      if (!keys.contains(key)) keys << key;
    if (!runIds.contains(o.value(QLatin1String("run_id")).toString())) runIds << o.value(QLatin1String("run_id")).toString();
  }
  ASSERT_EQ(runIds.size(), 2);

  // A run of one box on its own under a job, recorded as the station records each box's run of
  // the independent mode: in its station database, and its line after kesto-cli's.
  {
    RunRecord record;
    record.onEvent(run_event::RunStarted{});
    record.onEvent(run_event::BoxFound{0, 0x1013, QStringLiteral("KB2"), QStringLiteral("KESTO-1A")});
    record.onEvent(run_event::ChipIdentified{0, ChipGeneration::SNX2});
    record.onEvent(run_event::PhaseStarted{0, TransferPhase::Program});
    record.onEvent(run_event::PhaseEnded{0, TransferPhase::Program, true});
    record.onEvent(run_event::LedsSet{0, true, true});
    record.onEvent(run_event::BoxVerdict{0, Verdict::Pass});
    record.onEvent(run_event::RunEnded{RunEnd::Results});
    record.noteImage({QStringLiteral("sample-snx2-small.rom"), 4096, QString(64, QLatin1Char('b')), QStringLiteral("SNX2")});
    const RunEnd end = record.finish();
    RecordLabels labels;
    labels.station = QStringLiteral("ST-9");
    labels.frontEnd = QStringLiteral("cli");
    labels.phasesRequested = QStringList{QStringLiteral("program")};
    labels.programVersion = QStringLiteral(KESTO_VERSION_TEXT);
    labels.mode = QStringLiteral("independent");
    labels.jobName = QStringLiteral("fw-4.2 line 3");
    labels.jobRevision = QStringLiteral("B");
    labels.jobSha256 = QString(64, QLatin1Char('c'));
    labels.osUser = QStringLiteral("op1");
    StationDb station(own);
    QString reason;
    ASSERT_TRUE(station.open(&reason)) << reason.toStdString();
    ASSERT_TRUE(station.insertRun(record.Row(record.boxes(), labels, record.endWord(end)), &reason)) << reason.toStdString();
    QFile append(lines);
    ASSERT_TRUE(append.open(QIODevice::Append));
    for (const BoxRecord& b : record.boxes()) {
      const QJsonObject o = record.Json(b, labels);
      append.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
      for (const QString& key : o.keys())
        if (!keys.contains(key)) keys << key;
    }
    runIds << record.runId();
  }
  // The lines' keys: those of the description.
  keys.sort();
  QStringList described;
  for (const RecordField& f : RecordFields())
    if (f.jsonLineKey && !described.contains(QLatin1String(f.jsonLineKey))) described << QLatin1String(f.jsonLineKey);
  described.sort();
  EXPECT_EQ(keys, described);

  // The runs as kesto-cli recorded them: every field has a value in one of them (or the
  // comparisons below would pass by a field that no run sets).
  std::vector<RunRow> recorded;
  {
    StationDb station(own);
    QString reason;
    ASSERT_TRUE(station.open(&reason)) << reason.toStdString();
    for (const QString& id : runIds) {
      std::optional<RunRow> r = station.loadRun(id);
      ASSERT_TRUE(r) << id.toStdString();
      recorded.push_back(std::move(*r));
    }
  }
  for (const RecordField& f : RecordFields()) {
    bool set = false;
    for (const RunRow& r : recorded) {
      if (f.level == FieldLevel::Run) set = set || !SameValue(FieldValue(f, r), FieldValue(f, RunRow()));
      for (const BoxRow& b : r.boxes)
        if (f.level == FieldLevel::Box) set = set || !SameValue(FieldValue(f, b), FieldValue(f, BoxRow()));
    }
    EXPECT_TRUE(set) << f.name << " has no value in the runs of kesto-cli";
  }

  // Imported from the lines, and sent to the line database from there.
  const auto [code, text] = cli({QStringLiteral("records"), QStringLiteral("import"), lines, QStringLiteral("--records"), imported});
  ASSERT_EQ(code, 0) << text.toStdString();
  const LineStatus sent = SendWaitingRuns(imported, conninfo());
  ASSERT_TRUE(sent.ok) << sent.error.toStdString();
  EXPECT_EQ(sent.sent, 3);
  StationDb station(imported);
  QString reason;
  ASSERT_TRUE(station.open(&reason)) << reason.toStdString();
  LineDb line(conninfo());
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  for (const RunRow& r : recorded) {
    SCOPED_TRACE(r.runId.toStdString());
    const std::optional<RunRow> fromLines = station.loadRun(r.runId);
    ASSERT_TRUE(fromLines);
    EXPECT_EQ(FieldsApart(*fromLines, r, [](const RecordField& f) { return f.jsonLineForm != JsonLineForm::NotWritten; }),
              QStringList());
    // What the lines do not carry: the import's word for it, or none.
    RunRow asImported = r;
    for (const RecordField& f : RunFields())
      if (f.jsonLineForm == JsonLineForm::NotWritten) SetField(f, asImported, JsonLineValue(f, QJsonObject()));
    for (BoxRow& b : asImported.boxes)
      for (const RecordField& f : BoxFields())
        if (f.jsonLineForm == JsonLineForm::NotWritten) SetField(f, b, JsonLineValue(f, QJsonObject()));
    EXPECT_EQ(FieldsApart(*fromLines, asImported), QStringList());
    const std::optional<RunRow> onTheLine = LineRun(line.database(), r.runId);
    ASSERT_TRUE(onTheLine);
    EXPECT_EQ(FieldsApart(*onTheLine, *fromLines), QStringList());
  }
}

// A line database of schema 1 comes forward with its rows: from then on the server holds the
// words the stations write and no other (a run with another is set aside by its station and
// the rest go), the error's facts as JSON of its own, one version row, and an index that
// gives the per-box figures of a station's runs from the index alone.
TEST_F(LineDbTest, ASchema1DatabaseComesForwardAndTheServerTakesEveryWordTheStationsWriteAndNoOther) {
  makeTables();
  const auto lineText = [&](const QString& sql) {
    QString out;
    EXPECT_TRUE(server_->sql(sql, &out, dbName)) << sql.toStdString() << ": " << out.toStdString();
    return out.trimmed();
  };
  const QString errorFieldsType = QStringLiteral(
      "SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name = 'boxes' AND column_name = 'error_fields'");
  QString out;
  ASSERT_TRUE(backToSchema1(dbName, &out)) << out.toStdString();
  ASSERT_EQ(lineText(errorFieldsType), QStringLiteral("text"));
  // Rows as schema 1 held them: an error's facts as a text, an empty text, none.
  ASSERT_TRUE(server_->sql(
      QStringLiteral("INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, run_end) "
                     "VALUES ('old-1', 'ST-OLD', 'window', 1764000000000, true, true, false, 'results'); "
                     "INSERT INTO boxes (run_id, slot, location_id, phases_done, verdict, error_code, error_fields) VALUES "
                     "('old-1', 0, '00001011', 'program', 'fail', 'verify_mismatch', '{\"block\":36,\"address\":4660}'), "
                     "('old-1', 1, '00001012', 'program verify', 'pass', NULL, ''), "
                     "('old-1', 2, '00001013', 'program verify', 'pass', NULL, NULL), "
                     // a word outside the rules, as an older import could give it: kept
                     "('old-1', 3, '00001014', 'program verify', 'pass', NULL, NULL); "
                     "UPDATE boxes SET chip = 'snx2' WHERE run_id = 'old-1' AND slot = 3"),
      &out, dbName))
      << out.toStdString();
  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  }
  EXPECT_EQ(lineText(QStringLiteral("SELECT string_agg(version::text, ' ') FROM kesto_schema")),
            QString::number(LineDb::CurrentSchemaVersion()));
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(*) FROM runs")), QStringLiteral("2"));
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(*) FROM boxes")), QStringLiteral("6"));
  EXPECT_EQ(lineText(QStringLiteral("SELECT chip FROM boxes WHERE run_id = 'old-1' AND slot = 3")), QStringLiteral("snx2"));
  EXPECT_EQ(lineText(QStringLiteral("SELECT mode FROM runs WHERE run_id = 'old-1'")), QStringLiteral("gang"));
  EXPECT_EQ(lineText(errorFieldsType), QStringLiteral("jsonb"));
  EXPECT_EQ(lineText(QStringLiteral("SELECT string_agg(slot || ':' || coalesce(error_fields->>'block', 'null'), ' ' ORDER BY slot) "
                                    "FROM boxes WHERE run_id = 'old-1'")),
            QStringLiteral("0:36 1:null 2:null 3:null"));
  // One version row: a second is refused.
  EXPECT_FALSE(server_->sql(QStringLiteral("INSERT INTO kesto_schema VALUES (%1)").arg(LineDb::CurrentSchemaVersion()),
                            nullptr, dbName));
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(*) FROM kesto_schema")), QStringLiteral("1"));

  // Every word the stations write: each run end, verdict, chip, LED word and front end, the
  // latency timer's bounds and none; empty chips and LEDs go as NULL.
  QStringList runEnds;
  for (RunEnd end : {RunEnd::Results, RunEnd::NoOptions, RunEnd::ImageNotLoaded, RunEnd::NoBox,
                     RunEnd::GenerationMismatch, RunEnd::SerialRefused, RunEnd::SerialsExhausted, RunEnd::BoxCountRefused})
    runEnds << RunEndWord(end);
  runEnds << QStringLiteral("watch_ended") << QStringLiteral("interrupted");
  QStringList verdicts;
  for (Verdict v : {Verdict::Pass, Verdict::Fail, Verdict::NotReopened, Verdict::Interrupted}) verdicts << VerdictWord(v);
  const QStringList chips{ChipGenerationName(ChipGeneration::SNX1), ChipGenerationName(ChipGeneration::SNX2), QString()};
  const QStringList leds{QStringLiteral("pass"), QStringLiteral("fail"), QString()};
  const QStringList frontEnds{QStringLiteral("window"), QStringLiteral("cli")};
  const QStringList modes{QStringLiteral("gang"), QStringLiteral("independent")};
  const std::optional<int> latencies[] = {1, 255, std::nullopt, 16};
  const QString words = stationDb(QStringLiteral("words"));
  std::vector<RunRow> good;
  {
    StationDb s(words);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    for (int k = 0; k < runEnds.size(); ++k) {
      RunRow r = SampleRun(4, 0b0010U, 1766100000000 + k * 60000);
      r.station = QStringLiteral("ST-W");
      r.runEnd = runEnds[k];
      r.frontEnd = frontEnds[k % frontEnds.size()];
      r.latencyTimerMs = latencies[k % 4];
      r.mode = modes[k % modes.size()];
      for (int i = 0; i < 4; ++i) {
        BoxRow& b = r.boxes[static_cast<std::size_t>(i)];
        b.verdict = verdicts[(k + i) % verdicts.size()];
        b.chip = chips[(k + i) % chips.size()];
        b.leds = leds[(k + i) % leds.size()];
      }
      good.push_back(r);
    }
    ASSERT_TRUE(s.insertRuns(good, &reason)) << reason.toStdString();
  }
  const LineStatus sentWords = SendWaitingRuns(words, conninfo());
  EXPECT_TRUE(sentWords.ok) << sentWords.error.toStdString();
  EXPECT_EQ(sentWords.sent, static_cast<int>(good.size()));
  for (const LineSetAside& a : sentWords.setAside) ADD_FAILURE() << "set aside: " << a.why.toStdString();
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(DISTINCT run_end) || ' ' || count(DISTINCT front_end) || ' ' || "
                                    "count(DISTINCT latency_timer_ms) || ' ' || count(*) FILTER (WHERE latency_timer_ms IS NULL) "
                                    "|| ' ' || count(DISTINCT mode) FROM runs WHERE station = 'ST-W'")),
                QStringLiteral("10 2 3 2 2"));
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(DISTINCT b.verdict) || ' ' || count(DISTINCT b.chip) || ' ' || "
                                    "count(*) FILTER (WHERE b.chip IS NULL) || ' ' || count(DISTINCT b.leds) || ' ' || "
                                    "count(*) FILTER (WHERE b.leds IS NULL) FROM boxes b JOIN runs r ON r.run_id = b.run_id "
                                    "WHERE r.station = 'ST-W'")),
            QStringLiteral("4 2 13 2 13"));

  // Another word, a latency timer out of range: that run is refused by the rule it breaks and
  // set aside; the runs beside it go.
  struct Case {
    const char* constraint;
    std::function<void(RunRow&)> spoil;
  };
  const Case cases[] = {
      {"runs_run_end", [](RunRow& r) { r.runEnd = QStringLiteral("finished"); }},
      {"runs_run_end", [](RunRow& r) { r.runEnd = QString(); }},
      {"runs_front_end", [](RunRow& r) { r.frontEnd = QStringLiteral("web"); }},
      {"runs_mode", [](RunRow& r) { r.mode = QStringLiteral("solo"); }},
      {"runs_mode", [](RunRow& r) { r.mode = QString(); }},
      {"runs_latency_timer", [](RunRow& r) { r.latencyTimerMs = 0; }},
      {"runs_latency_timer", [](RunRow& r) { r.latencyTimerMs = 256; }},
      {"boxes_verdict", [](RunRow& r) { r.boxes[1].verdict = QStringLiteral("passed"); }},
      {"boxes_chip", [](RunRow& r) { r.boxes[0].chip = QStringLiteral("snx1"); }},
      {"boxes_leds", [](RunRow& r) { r.boxes[1].leds = QStringLiteral("green"); }},
  };
  const QString bad = stationDb(QStringLiteral("bad"));
  std::vector<RunRow> badRuns;
  {
    StationDb s(bad);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    int k = 0;
    for (const Case& c : cases) {
      RunRow fine = SampleRun(2, 0U, 1766200000000 + k++ * 60000);
      fine.station = QStringLiteral("ST-B");
      badRuns.push_back(fine);
      RunRow spoilt = SampleRun(2, 0U, 1766200000000 + k++ * 60000);
      spoilt.station = QStringLiteral("ST-B");
      c.spoil(spoilt);
      badRuns.push_back(spoilt);
    }
    ASSERT_TRUE(s.insertRuns(badRuns, &reason)) << reason.toStdString();
  }
  const LineStatus sentBad = SendWaitingRuns(bad, conninfo());
  EXPECT_TRUE(sentBad.ok) << sentBad.error.toStdString();
  EXPECT_EQ(sentBad.sent, static_cast<int>(std::size(cases)));
  ASSERT_EQ(sentBad.setAside.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sentBad.setAside[i].runId, badRuns[2 * i + 1].runId) << cases[i].constraint;
    EXPECT_TRUE(sentBad.setAside[i].why.contains(QLatin1String(cases[i].constraint)))
        << cases[i].constraint << ": " << sentBad.setAside[i].why.toStdString();
  }
  EXPECT_EQ(lineText(QStringLiteral("SELECT count(*) FROM runs WHERE station = 'ST-B'")), QString::number(std::size(cases)));

  // The error's facts read back as the object sent, and the reports read the line database.
  LineDb line(conninfo());
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  {
    QSqlQuery q(line.database());
    q.prepare(QStringLiteral("SELECT error_fields FROM boxes WHERE run_id = ? AND slot = 1"));
    q.addBindValue(good[0].runId);
    ASSERT_TRUE(q.exec() && q.next()) << q.lastError().text().toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object(), good[0].boxes[1].errorFields);
    EXPECT_FALSE(good[0].boxes[1].errorFields.isEmpty());
  }
  ReportQuery rq;
  rq.by = ReportBy::Box;
  rq.simulated = SimulatedRuns::Include;
  ReportData d;
  ASSERT_TRUE(ReadReport(line.database(), rq, &d, &reason)) << reason.toStdString();
  EXPECT_EQ(d.runs, static_cast<qint64>(2 + good.size() + std::size(cases)));
  EXPECT_EQ(d.totals.total(), static_cast<qint64>(2 + 4 + 4 * good.size() + 2 * std::size(cases)));

  // The per-box figures of one station's runs, as the report asks for them: from the index of
  // box results by run alone.
  ASSERT_TRUE(server_->sql(QStringLiteral("VACUUM ANALYZE boxes"), &out, dbName)) << out.toStdString();
  const QString plan = lineText(QStringLiteral(
      "SET enable_seqscan = off; EXPLAIN SELECT r.station, b.location_id, b.verdict, coalesce(b.error_code, ''), count(*) "
      "FROM runs r JOIN boxes b ON b.run_id = r.run_id WHERE r.station = 'ST-W' "
      "GROUP BY r.station, b.location_id, b.verdict, b.error_code"));
  EXPECT_TRUE(plan.contains(QLatin1String("Index Only Scan using boxes_by_run_result"))) << plan.toStdString();
}


// The line database's server sums the runs itself (by day, part of the day, grouping, and the
// middle run time of each image and number of boxes): every report of the line is the one the
// station database gives of the same runs, figure for figure, for every grouping and filter.
// Two stations: the hand-worked runs (no end, interrupted, no box, no work order), and 31
// runs of ten boxes of lengths 30 to 36 s, a fifth of them simulated (an even number of runs
// of one image and size for some questions, an odd one for others); runs about the local time zone's change of the clock in 2026 where
// it has one.
TEST_F(LineDbTest, EveryLineReportIsTheStationDatabasesOfTheSameRuns) {
  std::vector<RunRow> runs = HandStation();
  runs.push_back(HandRun(QStringLiteral("G"), "2026-03-05T13:00:00", 95, QStringLiteral("alpha.rom"), QStringLiteral("bob"),
                         QStringLiteral("WO-1"),
                         {QStringLiteral("pass"), QStringLiteral("pass"), QStringLiteral("fail:verify_mismatch"), QStringLiteral("pass")}));
  std::vector<RunRow> other = TenBoxStation(31, 3, 20);
  const QTimeZone zone = QTimeZone::systemTimeZone();
  const QTimeZone::OffsetData change = zone.nextTransition(QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
  if (change.atUtc.isValid() && change.atUtc.date().year() == 2026) {
    // An hour before the change, 30 minutes after it and two hours after it, on its day.
    for (const qint64 offset : {-3600 * 1000LL, 1800 * 1000LL, 2 * 3600 * 1000LL + 15 * 60 * 1000LL}) {
      RunRow r = other.front();
      r.startedMs = change.atUtc.toMSecsSinceEpoch() + offset;
      r.endedMs = r.startedMs + 41000;
      other.push_back(r);
    }
  }
  // At the UTC midnights where the whole days the server summed meet the runs read one by one.
  for (const char* midnight : {"2026-03-03T00:00:00", "2026-04-01T00:00:00"}) {
    RunRow r = other.front();
    r.startedMs = UtcMs(midnight);
    other.push_back(r);
  }
  for (std::size_t n = 0; n < other.size(); ++n) {
    RunRow& r = other[n];
    r.runId = QStringLiteral("b-%1").arg(n);
    r.station = QStringLiteral("station-b");
    r.endedMs = r.startedMs + (30 + static_cast<qint64>(n % 7)) * 1000;
    r.simulated = n % 5 == 0;
    r.operatorName = n % 2 == 0 ? QStringLiteral("chen") : QStringLiteral("ann");
    // Two revisions of a job, and runs without one.
    if (n % 3 != 2) {
      r.jobName = QStringLiteral("fw-5 line 2");
      r.jobRevision = n % 3 == 0 ? QStringLiteral("1") : QStringLiteral("2");
      r.jobSha256 = QString(64, n % 3 == 0 ? QLatin1Char('1') : QLatin1Char('2'));
    }
    runs.push_back(r);
  }
  const QString combined = stationDb(QStringLiteral("both"));
  WriteStation(combined, runs);
  // The same runs sent twice (a copy of the file, as after a restore): the server keeps them
  // once, and sums them once.
  const QString copy = stationDb(QStringLiteral("copy"));
  ASSERT_TRUE(QFile::copy(combined, copy));
  for (const QString& file : {combined, copy}) {
    const LineStatus sent = SendWaitingRuns(file, conninfo());
    ASSERT_TRUE(sent.ok) << sent.error.toStdString();
    EXPECT_EQ(sent.sent, static_cast<qint64>(runs.size()));
  }
  ASSERT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM runs")), static_cast<qint64>(runs.size()));

  const auto query = [](ReportBy by, SimulatedRuns simulated = SimulatedRuns::Exclude) {
    ReportQuery q;
    q.by = by;
    q.simulated = simulated;
    return q;
  };
  struct Case {
    const char* what;
    ReportQuery q;
  };
  std::vector<Case> cases{{"no grouping", query(ReportBy::None)},
                          {"by day", query(ReportBy::Day)},
                          {"by box", query(ReportBy::Box)},
                          {"by image", query(ReportBy::Image)},
                          {"by error", query(ReportBy::Error)},
                          {"by operator", query(ReportBy::Operator)},
                          {"by work order", query(ReportBy::WorkOrder)},
                          {"by station", query(ReportBy::Station)},
                          {"by job", query(ReportBy::Job)},
                          {"simulated too, by job", query(ReportBy::Job, SimulatedRuns::Include)},
                          {"simulated too, by box", query(ReportBy::Box, SimulatedRuns::Include)},
                          {"simulated only, by station", query(ReportBy::Station, SimulatedRuns::Only)}};
  Case since{"since and until, by day", query(ReportBy::Day)};
  since.q.sinceMs = UtcMs("2026-03-02T12:00:00");  // within a day, as until
  since.q.untilMs = UtcMs("2026-04-01T08:10:00");
  Case station{"one station, by image", query(ReportBy::Image, SimulatedRuns::Include)};
  station.q.station = QStringLiteral("station-b");
  Case image{"an image by its hash, by operator", query(ReportBy::Operator)};
  image.q.image = QStringLiteral("aaaaaaa");
  Case shifts{"per shift, by work order", query(ReportBy::WorkOrder)};
  shifts.q.shiftStartMinutes = {6 * 60, 14 * 60, 22 * 60};
  Case none{"no run chosen", query(ReportBy::Day)};
  none.q.sinceMs = UtcMs("2027-01-01T00:00:00");
  cases.insert(cases.end(), {since, station, image, shifts, none});

  LineDb line(conninfo());
  StationDb db(combined);
  QString reason;
  ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const ReportHeading heading{QStringLiteral("records"), QDateTime(QDate(2026, 6, 1), QTime(9, 0))};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportData fromLine;
    ReportData fromStation;
    ASSERT_TRUE(ReadReport(line.database(), c.q, &fromLine, &reason)) << reason.toStdString();
    ASSERT_TRUE(ReadReport(db.database(), c.q, &fromStation, &reason)) << reason.toStdString();
    if (c.q.sinceMs != none.q.sinceMs) EXPECT_GT(fromStation.runs, 0);
    EXPECT_EQ(QString::fromUtf8(RenderReport(ReportFormat::Json, fromLine, heading, 80)).toStdString(),
              QString::fromUtf8(RenderReport(ReportFormat::Json, fromStation, heading, 80)).toStdString());
  }
}


// The server's sums of the box results are made from the rows a line database of schema 3
// already holds when it is brought forward, and follow the rows deleted on the server (a
// DBA's clean-up of a run): the line's report is then the station database's without them.
// A line database of schema 4 comes forward with its rows and the server's facts of each run:
// the runs already there are of the boxes together, in the runs and in their facts, and the
// runs sent from then on keep their mode in both.
TEST_F(LineDbTest, TheRunsOfASchema4DatabaseAreOfTheBoxesTogetherAndEachRunSentLaterKeepsItsMode) {
  const QString first = stationDb(QStringLiteral("first"));
  const std::vector<RunRow> old = recordRuns(first, QStringLiteral("ST-0"), 2, 1765000000000);
  ASSERT_TRUE(SendWaitingRuns(first, conninfo()).ok);
  QString out;
  ASSERT_TRUE(backToSchema4(dbName, &out)) << out.toStdString();
  // A run the server took while its schema was 4 (no mode), after the rows before.
  ASSERT_TRUE(server_->sql(QStringLiteral("INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, "
                                          "run_end) VALUES ('old-4', 'ST-0', 'cli', 1765000300000, true, true, false, 'results')"),
                           &out, dbName))
      << out.toStdString();

  const QString later = stationDb(QStringLiteral("later"));
  std::vector<RunRow> runs;
  {
    StationDb s(later);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    for (const char* mode : {"independent", "gang", "independent"}) {
      RunRow r = SampleRun(1, 0U, 1765100000000 + static_cast<qint64>(runs.size()) * 60000);
      r.station = QStringLiteral("ST-1");
      r.mode = QLatin1String(mode);
      runs.push_back(r);
    }
    ASSERT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
  }
  const LineStatus sent = SendWaitingRuns(later, conninfo());  // brings the schema forward
  ASSERT_TRUE(sent.ok) << sent.error.toStdString();
  EXPECT_EQ(sent.sent, 3);
  for (const LineSetAside& a : sent.setAside) ADD_FAILURE() << "set aside: " << a.why.toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT version FROM kesto_schema")), LineDb::CurrentSchemaVersion());

  // Each run's mode, in the runs and in their facts, oldest first.
  QString expected = QStringLiteral("gang gang|").repeated(static_cast<int>(old.size()) + 1);  // and old-4
  for (const RunRow& r : runs) expected += r.mode + QLatin1Char(' ') + r.mode + QLatin1Char('|');
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT string_agg(r.mode || ' ' || f.mode, '|' ORDER BY r.started_ms) || '|' "
                                          "FROM runs r JOIN run_facts f ON f.run_id = r.run_id"),
                           &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), expected);

  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    for (const RunRow& r : runs) {
      const std::optional<RunRow> back = LineRun(line.database(), r.runId);
      ASSERT_TRUE(back);
      EXPECT_EQ(FieldsApart(*back, r), QStringList());
    }
  }

  // The sums and facts taken off and made again from the runs, which keep their mode (as the
  // plant benchmark's fill does): each run's facts have its mode again.
  ASSERT_TRUE(withoutTheSums(dbName, &out)) << out.toStdString();
  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  }
  EXPECT_EQ(lineCount(QStringLiteral("SELECT version FROM kesto_schema")), LineDb::CurrentSchemaVersion());
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT string_agg(r.mode || ' ' || f.mode, '|' ORDER BY r.started_ms) || '|' "
                                          "FROM runs r JOIN run_facts f ON f.run_id = r.run_id"),
                           &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), expected);
}

// A line database of schema 5 comes forward with its rows: the runs already there name no job
// and no account (NULL, in the runs and in their facts), and the runs sent from then on keep
// theirs: the job's name and revision in their facts too, and a run without a job none.
TEST_F(LineDbTest, TheRunsOfASchema5DatabaseHaveNoJobAndEachRunSentLaterKeepsItsJobAndAccount) {
  const QString first = stationDb(QStringLiteral("first"));
  const std::vector<RunRow> old = recordRuns(first, QStringLiteral("ST-0"), 2, 1765000000000);
  ASSERT_TRUE(SendWaitingRuns(first, conninfo()).ok);
  QString out;
  ASSERT_TRUE(backToSchema5(dbName, &out)) << out.toStdString();
  // A run the server took while its schema was 5.
  ASSERT_TRUE(server_->sql(QStringLiteral("INSERT INTO runs (run_id, station, front_end, started_ms, program, verify, simulated, "
                                          "run_end) VALUES ('old-5', 'ST-0', 'cli', 1765000300000, true, true, false, 'results')"),
                           &out, dbName))
      << out.toStdString();

  const QString later = stationDb(QStringLiteral("later"));
  std::vector<RunRow> runs;
  for (const char* job : {"fw-4.2 line 3", "", "fw-5.0"}) {
    RunRow r = SampleRun(1, 0U, 1765100000000 + static_cast<qint64>(runs.size()) * 60000);
    r.station = QStringLiteral("ST-1");
    r.jobName = QLatin1String(job);
    if (!r.jobName.isEmpty()) {
      r.jobRevision = QStringLiteral("rev %1").arg(runs.size());
      r.jobSha256 = QString(64, QLatin1Char('c'));
    }
    r.osUser = QStringLiteral("op%1").arg(runs.size());
    runs.push_back(r);
  }
  {
    StationDb s(later);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    ASSERT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
  }
  const LineStatus sent = SendWaitingRuns(later, conninfo());  // brings the schema forward
  ASSERT_TRUE(sent.ok) << sent.error.toStdString();
  EXPECT_EQ(sent.sent, 3);
  for (const LineSetAside& a : sent.setAside) ADD_FAILURE() << "set aside: " << a.why.toStdString();
  EXPECT_EQ(lineCount(QStringLiteral("SELECT version FROM kesto_schema")), LineDb::CurrentSchemaVersion());

  // Each run's job and account, in the runs and in their facts, oldest first ("-": NULL).
  QString expected = QStringLiteral("- - - - - -|").repeated(static_cast<int>(old.size()) + 1);  // and old-5
  for (const RunRow& r : runs) {
    const auto cell = [](const QString& v) { return v.isEmpty() ? QStringLiteral("-") : v; };
    expected += QStringList{cell(r.jobName), cell(r.jobRevision), cell(r.jobSha256.left(4)), cell(r.osUser), cell(r.jobName),
                            cell(r.jobRevision)}
                    .join(QLatin1Char(' ')) +
                QLatin1Char('|');
  }
  ASSERT_TRUE(server_->sql(
                  QStringLiteral("SELECT string_agg(concat_ws(' ', coalesce(r.job_name, '-'), coalesce(r.job_revision, '-'), "
                                 "coalesce(left(r.job_sha256, 4), '-'), coalesce(r.os_user, '-'), coalesce(f.job_name, '-'), "
                                 "coalesce(f.job_revision, '-')), '|' ORDER BY r.started_ms) || '|' "
                                 "FROM runs r JOIN run_facts f ON f.run_id = r.run_id"),
                  &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), expected);

  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    for (const RunRow& r : runs) {
      const std::optional<RunRow> back = LineRun(line.database(), r.runId);
      ASSERT_TRUE(back);
      EXPECT_EQ(FieldsApart(*back, r), QStringList());
    }
  }

  // The sums and facts taken off and made again from the runs, which keep their job (as the
  // plant benchmark's fill does): each run's facts have its job again.
  ASSERT_TRUE(withoutTheSums(dbName, &out)) << out.toStdString();
  {
    LineDb line(conninfo());
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
  }
  ASSERT_TRUE(server_->sql(
                  QStringLiteral("SELECT string_agg(concat_ws(' ', coalesce(r.job_name, '-'), coalesce(r.job_revision, '-'), "
                                 "coalesce(left(r.job_sha256, 4), '-'), coalesce(r.os_user, '-'), coalesce(f.job_name, '-'), "
                                 "coalesce(f.job_revision, '-')), '|' ORDER BY r.started_ms) || '|' "
                                 "FROM runs r JOIN run_facts f ON f.run_id = r.run_id"),
                  &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), expected);
}

TEST_F(LineDbTest, TheServersSumsAreMadeFromOlderRowsAndFollowADeletion) {
  std::vector<RunRow> runs = HandStation();
  for (RunRow& r : runs) r.station = r.runId == QLatin1String("B") ? QStringLiteral("station-b") : QStringLiteral("station-a");
  const QString all = stationDb(QStringLiteral("all"));
  WriteStation(all, runs);
  ASSERT_TRUE(SendWaitingRuns(all, conninfo()).ok);
  QString out;
  ASSERT_TRUE(backToSchema3(dbName, &out)) << out.toStdString();
  const auto same = [&](const QString& stationFile) {
    LineDb line(conninfo());
    StationDb db(stationFile);
    QString reason;
    ASSERT_TRUE(line.open(&reason)) << reason.toStdString();
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    const ReportHeading heading{QStringLiteral("records"), QDateTime(QDate(2026, 6, 1), QTime(9, 0))};
    for (const ReportBy by : {ReportBy::None, ReportBy::Box, ReportBy::Day}) {
      ReportQuery q;
      q.by = by;
      ReportData fromLine;
      ReportData fromStation;
      ASSERT_TRUE(ReadReport(line.database(), q, &fromLine, &reason)) << reason.toStdString();
      ASSERT_TRUE(ReadReport(db.database(), q, &fromStation, &reason)) << reason.toStdString();
      EXPECT_GT(fromStation.totals.total(), 0);
      EXPECT_EQ(QString::fromUtf8(RenderReport(ReportFormat::Json, fromLine, heading, 80)).toStdString(),
                QString::fromUtf8(RenderReport(ReportFormat::Json, fromStation, heading, 80)).toStdString());
    }
  };
  same(all);  // opening brings the schema forward
  EXPECT_EQ(lineCount(QStringLiteral("SELECT version FROM kesto_schema")), LineDb::CurrentSchemaVersion());
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM run_facts WHERE boxes > 0")), 5);  // E has no box

  // One box result of B, then the whole of F.
  ASSERT_TRUE(server_->sql(QStringLiteral("DELETE FROM boxes WHERE run_id = 'B' AND slot = 1; DELETE FROM boxes WHERE run_id = 'F'; "
                                          "DELETE FROM runs WHERE run_id = 'F'"),
                           &out, dbName))
      << out.toStdString();
  runs.erase(std::remove_if(runs.begin(), runs.end(), [](const RunRow& r) { return r.runId == QLatin1String("F"); }), runs.end());
  for (RunRow& r : runs)
    if (r.runId == QLatin1String("B")) r.boxes.erase(r.boxes.begin() + 1);
  const QString rest = stationDb(QStringLiteral("rest"));
  WriteStation(rest, runs);
  same(rest);
  EXPECT_EQ(lineCount(QStringLiteral("SELECT count(*) FROM run_facts")), 5);  // F's went with its run
}

// The stations' audit rows go to the line database with their runs' pass: each once by its
// station and id (two stations' ids are their own), marked sent in the station database only
// once the line database has them (a pass after a crash between the two sends them again and
// the line keeps one of each); a line that refuses them keeps them waiting, counted, while the
// runs go on.
TEST_F(LineDbTest, AuditRowsGoWithTheRunsOnceEachAndWaitWhileTheLineRefusesThem) {
  const QString a = stationDb(QStringLiteral("a"));
  const QString b = stationDb(QStringLiteral("b"));
  const auto append = [](const QString& db, const QString& station, int n, qint64 firstMs) {
    StationDb s(db);
    QString reason;
    EXPECT_TRUE(s.open(&reason)) << reason.toStdString();
    for (int i = 0; i < n; ++i) {
      AuditRow r;
      r.atMs = firstMs + i;
      r.osUser = QStringLiteral("ann");
      r.program = i % 2 ? QStringLiteral("cli") : QStringLiteral("window");
      r.programVersion = i == 0 ? QString() : QStringLiteral(KESTO_VERSION_TEXT);
      r.station = station;
      r.what = QStringLiteral("option changed");
      r.from = i == 0 ? QString() : QStringLiteral("Verify: on");
      r.to = QStringLiteral("Verify: off %1").arg(i);
      EXPECT_TRUE(s.appendAudit(r, &reason)) << reason.toStdString();
    }
  };
  const auto lineRows = [&](const QString& station) {
    QString out;
    EXPECT_TRUE(server_->sql(QStringLiteral("SELECT id, at_ms, os_user, program, coalesce(program_version, '-'), what, "
                                            "coalesce(from_value, '-'), to_value FROM audit WHERE station = '%1' ORDER BY id")
                                 .arg(station),
                             &out, dbName))
        << out.toStdString();
    return out.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  };
  const auto stationRows = [](const QString& db) {
    StationDb s(db);
    QString reason;
    std::vector<AuditRow> rows;
    EXPECT_TRUE(s.open(&reason) && s.auditRows(std::nullopt, &rows, &reason)) << reason.toStdString();
    return rows;
  };
  const auto unsent = [](const QString& db) {
    StationDb s(db);
    QString reason;
    EXPECT_TRUE(s.open(&reason)) << reason.toStdString();
    return s.waiting().audit;
  };
  append(a, QStringLiteral("ST-A"), 3, 1767000000000);
  append(b, QStringLiteral("ST-B"), 2, 1767000100000);
  recordRuns(a, QStringLiteral("ST-A"), 1);

  LineStatus s = SendWaitingRuns(a, conninfo());
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.auditSent, 3);
  EXPECT_EQ(s.auditWaiting, 0);
  EXPECT_EQ(unsent(a), 0);
  // The rows as the station keeps them, none on the line twice.
  QStringList expected;
  for (const AuditRow& r : stationRows(a))
    expected << QStringList{QString::number(r.id), QString::number(r.atMs), r.osUser, r.program,
                            r.programVersion.isEmpty() ? QStringLiteral("-") : r.programVersion, r.what,
                            r.from.isEmpty() ? QStringLiteral("-") : r.from, r.to}
                    .join(QLatin1Char('|'));
  ASSERT_EQ(expected.size(), 3);
  EXPECT_EQ(lineRows(QStringLiteral("ST-A")), expected);

  // Only audit rows waiting (no run): the pass still goes; another station's ids are its own.
  s = SendWaitingRuns(b, conninfo());
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.sent, 0);
  EXPECT_EQ(s.auditSent, 2);
  EXPECT_EQ(lineRows(QStringLiteral("ST-B")).size(), 2);
  EXPECT_EQ(lineRows(QStringLiteral("ST-A")), expected);

  // A crash after the line took them and before they were marked: sent again, kept once.
  {
    StationDb st(a);
    QString reason;
    ASSERT_TRUE(st.open(&reason));
    ASSERT_TRUE(QSqlQuery(st.database()).exec(QStringLiteral("UPDATE audit SET line_sent_ms = NULL")));
  }
  s = SendWaitingRuns(a, conninfo());
  ASSERT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.auditSent, 3);
  EXPECT_EQ(unsent(a), 0);
  EXPECT_EQ(lineRows(QStringLiteral("ST-A")), expected);

  // The line refuses them: they wait, counted, and say why; the runs still go.
  ASSERT_TRUE(server_->sql(QStringLiteral("REVOKE INSERT ON audit FROM station"), nullptr, dbName));
  append(a, QStringLiteral("ST-A"), 2, 1767000200000);
  recordRuns(a, QStringLiteral("ST-A"), 1, 1767000300000);
  s = SendWaitingRuns(a, conninfo());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.auditSent, 0);
  EXPECT_EQ(s.auditWaiting, 2);
  EXPECT_EQ(s.why, QStringLiteral("missing right"));
  EXPECT_TRUE(s.error.contains(QLatin1String("permission denied for table audit"))) << s.error.toStdString();
  EXPECT_EQ(unsent(a), 2);
  EXPECT_EQ(WaitingRuns(a).auditWaiting, 2);
  EXPECT_EQ(lineRows(QStringLiteral("ST-A")).size(), 3);
  ASSERT_TRUE(server_->sql(QStringLiteral("GRANT INSERT ON audit TO station"), nullptr, dbName));
  s = SendWaitingRuns(a, conninfo());
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.auditSent, 2);
  EXPECT_EQ(lineRows(QStringLiteral("ST-A")).size(), 5);
}

// The stations of a group role may send their audit rows: once the owner's set-up gave the
// role its rights, and when the owner's program brings a line database of the schema before
// the audit rows forward (the role that inserts runs may insert them).
TEST_F(LineDbTest, AGroupRoleThatSendsRunsMaySendAuditRows) {
  const QString db = dbName + QStringLiteral("_audit");
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE ROLE audit_owner LOGIN PASSWORD 'own3r'; CREATE ROLE audit_stations NOLOGIN; "
                                          "CREATE ROLE audit_st1 LOGIN PASSWORD 'p1' IN ROLE audit_stations")));
  ASSERT_TRUE(server_->sql(QStringLiteral("CREATE DATABASE %1 OWNER audit_owner").arg(db)));
  {
    const QString file = dir.filePath(QStringLiteral("pgpass"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("*:%1:*:audit_owner:own3r\n*:%1:*:audit_st1:p1\n").arg(server_->port()).toUtf8());
    f.close();
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PGPASSFILE", file.toUtf8());
  }
  const QString station = stationDb(QStringLiteral("s1"));
  const auto appendRow = [&](const QString& to) {
    StationDb s(station);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    AuditRow r;
    r.atMs = 1767000000000;
    r.osUser = QStringLiteral("ann");
    r.program = QStringLiteral("cli");
    r.station = QStringLiteral("ST-1");
    r.what = QStringLiteral("image loaded");
    r.to = to;
    ASSERT_TRUE(s.appendAudit(r, &reason)) << reason.toStdString();
  };
  const auto ownerOpens = [&](bool grant) {
    LineDb owner(LineConninfo(server_->conninfo(QStringLiteral("audit_owner"), db)));
    QString reason;
    ASSERT_TRUE(owner.open(&reason)) << reason.toStdString();
    if (grant) ASSERT_TRUE(owner.grantStations(QStringLiteral("audit_stations"), &reason)) << reason.toStdString();
  };
  const QString asStation = server_->conninfo(QStringLiteral("audit_st1"), db);

  ownerOpens(true);
  appendRow(QStringLiteral("a.rom"));
  LineStatus s = SendWaitingRuns(station, asStation);
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.auditSent, 1);

  // Back to the schema before the audit rows; the owner's program brings it forward alone.
  ASSERT_TRUE(server_->sql(QStringLiteral("DROP TABLE audit; UPDATE kesto_schema SET version = 6"),
                           nullptr, db));
  ownerOpens(false);
  appendRow(QStringLiteral("b.rom"));
  s = SendWaitingRuns(station, asStation);
  EXPECT_TRUE(s.ok) << s.error.toStdString();
  EXPECT_EQ(s.auditSent, 1);
  QString out;
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT to_value FROM audit"), &out, db));
  EXPECT_EQ(out.trimmed(), QStringLiteral("b.rom"));
}

// A run refused at its start by its job's quantity is one the server takes, after the rule of
// the words is made again for it; a word outside the rule is still set aside.
TEST_F(LineDbTest, ARunRefusedByItsJobsQuantityGoesToTheLineAndAnUnknownEndStillDoesNot) {
  const QString db = stationDb(QStringLiteral("quantity"));
  std::vector<RunRow> runs;
  {
    StationDb s(db);
    QString reason;
    ASSERT_TRUE(s.open(&reason)) << reason.toStdString();
    for (const QString& end : {RunEndWord(RunEnd::QuantityRefused), QStringLiteral("quantity_exceeded")}) {
      RunRow r = SampleRun(0, 0U, 1766300000000 + static_cast<qint64>(runs.size()) * 60000);
      r.station = QStringLiteral("ST-Q");
      r.runEnd = end;
      runs.push_back(r);
    }
    ASSERT_TRUE(s.insertRuns(runs, &reason)) << reason.toStdString();
  }
  const LineStatus sent = SendWaitingRuns(db, conninfo());
  ASSERT_TRUE(sent.ok) << sent.error.toStdString();
  EXPECT_EQ(sent.sent, 1);
  ASSERT_EQ(sent.setAside.size(), 1u);
  EXPECT_TRUE(sent.setAside.front().why.contains(QStringLiteral("runs_run_end"))) << sent.setAside.front().why.toStdString();
  QString out;
  ASSERT_TRUE(server_->sql(QStringLiteral("SELECT string_agg(run_end, ' ') FROM runs WHERE station = 'ST-Q'"), &out, dbName))
      << out.toStdString();
  EXPECT_EQ(out.trimmed(), QStringLiteral("quantity_refused"));
}

}  // namespace
}  // namespace kesto::test
