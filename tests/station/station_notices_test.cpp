// What every front-end of a station says at its start and puts on its records: the bridge
// library's version and the block for one too old, the line database's refusal, the labels.

#include "station/station_notices.h"

#include "link/library_bridge.h"
#include "base/os_user.h"
#include "base/text.h"
#include "log/message_log.h"
#include "records/line_db.h"
#include "records/station_db.h"
#include "sim/sim_bridge.h"
#include "station/run_end_record.h"
#include "station/silent_host.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/qt_print.h"

namespace kesto {
namespace {

// The whole block in the order the host must receive it. It is compared as a complete list, so a
// missing separator or an extra line fails too.
const QString kTooOld[] = {
    Separator(),
    QStringLiteral("ERROR! ZBBRIX.dll library too old."),
    QStringLiteral("Please install new drivers from QARO web site."),
    Separator(),
};
const QString kUnreadable = QStringLiteral("ERROR! ZBBRIX.dll library version could not be read.");

// Builds a simulated bridge from a bench description held in memory, with the version pasted in as
// written. EXPECT only records a failure and still returns the pointer, so the caller must check
// it for null before using it.
std::unique_ptr<Bridge> BenchOfVersion(const char* version) {
  QStringList errors;
  // The first piece is wrapped in QByteArray because two plain C strings cannot be joined with +.
  auto bench = SimBridge::fromText(QByteArray("[Bench]\nTiming=instant\nLibraryVersion=") + version + "\n", &errors);
  EXPECT_NE(bench, nullptr) << errors.join(QLatin1Char('\n')).toStdString();
  return bench;
}

TEST(StationNoticesTest, LibraryVersionIsReadAndOneTooOldAsksForNewDrivers) {
  struct Case {
    const char* version;  // nullptr: a backend whose every call fails
    // The last two cases differ only in this flag: it decides whether a failed read is shown, and
    // leaves the result the same.
    bool sayUnreadable;
    QStringList lines;
    bool tooOld;
    const char* recordText;
  };
  const QStringList tooOld(std::begin(kTooOld), std::end(kTooOld));
  // The first two cases sit on either side of the limit: 0x30118 is accepted, 0x30117 is refused.
  // 0x40000 passes although its low half is smaller than 0x0118, so the number counts as a whole.
  // Record text is padded to eight digits, 0x1 giving 0x00000001. A version that cannot be read is
  // not called too old and leaves the text empty.
  const Case cases[] = {
      {"0x30118", true, {}, false, "0x00030118"},
      {"0x30117", true, tooOld, true, "0x00030117"},
      {"0x1", true, tooOld, true, "0x00000001"},
      {"0x40000", true, {}, false, "0x00040000"},
      {nullptr, true, {kUnreadable}, false, ""},
      {nullptr, false, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "unavailable");
    std::unique_ptr<Bridge> bridge =
        c.version ? BenchOfVersion(c.version) : std::make_unique<UnavailableBridge>(QStringList{QStringLiteral("none")});
    // Stops here on null, since the helper has only noted the failure and the bridge is
    // dereferenced below.
    ASSERT_NE(bridge, nullptr);
    QTemporaryDir logs;
    SilentHost host;
    MessageLog log(host, logs.path());
    const LibraryVersion v = CheckLibraryVersion(*bridge, log, c.sayUnreadable);
    EXPECT_EQ(host.lines(), c.lines);
    EXPECT_EQ(v.tooOld(), c.tooOld);
    // Qt's == treats a null QString and an empty one as equal, so the unreadable cases accept
    // either.
    EXPECT_EQ(v.recordText(), QLatin1String(c.recordText));
  }
}

TEST(StationNoticesTest, RunsGoToTheLineDatabaseOnlyWhenOneIsSetThatCanBeUsed) {
  struct Case {
    bool enabled;
    const char* conninfo;
    bool usable;
    bool refused;  // the red line that says nothing is sent
  };
  // Not usable and refused are separate results: an empty setting gives false without a line. The
  // last two cases share one connection text and differ only in the switch, so the red line is
  // shown to depend on records being on.
  const Case cases[] = {
      {true, "host=db dbname=line", true, false},
      {true, "", false, false},
      {false, "host=db dbname=line", false, false},
      {false, "host=db password=x", false, false},  // records off: nothing to refuse
      {true, "host=db password=x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    RecordsConfig config;
    config.enabled = c.enabled;
    config.lineDatabase = QLatin1String(c.conninfo);
    QTemporaryDir logs;
    SilentHost host;
    MessageLog log(host, logs.path());
    EXPECT_EQ(LineDatabaseUsable(config, log), c.usable);
    if (!c.refused) {
      EXPECT_TRUE(host.lines().isEmpty());
      continue;
    }
    // An assertion, because first() must not be called on an empty list.
    ASSERT_EQ(host.lines().size(), 1);
    // The reason is taken from LineDb::Refusal itself, so this fixes the sentence around it and
    // leaves the wording of the reason free.
    EXPECT_EQ(host.lines().first(),
              QStringLiteral("ERROR! [Records] LineDatabase cannot be used: %1. Nothing is sent to the line database.")
                  .arg(LineDb::Refusal(config.lineDatabase)));
  }
}

TEST(StationNoticesTest, RecordLabelsNameThePhasesAskedForAndTheLibrary) {
  struct Case {
    bool program, verify;
    QStringList phases;
  };
  // The phases are compared in order, program before verify, and a run asked for neither has an
  // empty list.
  const Case cases[] = {
      {true, true, {QStringLiteral("program"), QStringLiteral("verify")}},
      {true, false, {QStringLiteral("program")}},
      {false, true, {QStringLiteral("verify")}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    StationFacts facts;
    facts.frontEnd = QStringLiteral("cli");
    facts.station = QStringLiteral("st-7");
    facts.simulated = true;
    facts.program = c.program;
    facts.verify = c.verify;
    facts.library.word = 0x30118;
    facts.latencyTimerMs = 2;
    const RecordLabels labels = StationRecordLabels(facts);
    EXPECT_EQ(labels.phasesRequested, c.phases);
    EXPECT_EQ(labels.libraryVersion, QStringLiteral("0x00030118"));
    EXPECT_EQ(labels.frontEnd, QStringLiteral("cli"));
    EXPECT_EQ(labels.station, QStringLiteral("st-7"));
    EXPECT_TRUE(labels.simulated);
    EXPECT_EQ(labels.latencyTimerMs, 2);
    // No fact above supplies this label; it has to come from the application itself.
    EXPECT_EQ(labels.programVersion, QCoreApplication::applicationVersion());
  }
}

// A run's records name the session's job (its name, revision and the job file's SHA-256) and
// the operating-system account the program runs under: in its JSON lines, and in the station
// database or, when that cannot be written, its spool. A run without a job has no job key in
// either form and NULL in the database's job columns (as the records of a station without
// jobs always were), and the account all the same.
TEST(StationNoticesTest, TheRecordsOfARunNameItsJobAndTheAccountItRanUnder) {
  const QString sha = QString(64, QLatin1Char('c'));
  // Only the name, the revision and the SHA-256 are looked for below; the path and the number are
  // not compared.
  const RunJob job{QStringLiteral("fw-4.2 line 3"), QStringLiteral("B"), QStringLiteral("/jobs/fw-4.2.kjob"), sha, 500};
  struct Case {
    const char* name;
    std::optional<RunJob> job;
    bool spool;  // the station database cannot be written: the run waits in its spool
  };
  const Case cases[] = {
      {"a job, in the database", job, false},
      {"a job, in the spool", job, true},
      {"no job, in the database", std::nullopt, false},
      {"no job, in the spool", std::nullopt, true},
  };
  const QStringList jobKeys{QStringLiteral("job_name"), QStringLiteral("job_revision"), QStringLiteral("job_sha256")};
  // Needed for the account checks to mean anything: a missing os_user key reads as an empty
  // string, which would equal an empty account name.
  ASSERT_FALSE(OsUserName().isEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    RecordsConfig config;
    config.station = QStringLiteral("st-7");
    config.enabled = true;
    config.databasePath = dir.filePath(QStringLiteral("records.sqlite"));
    if (c.spool) ASSERT_TRUE(QDir().mkpath(config.databasePath));  // a folder: no database opens there
    StationRecorder recorder(config);
    SilentHost host;
    MessageLog log(host, dir.filePath(QStringLiteral("logs")));

    // The record is fed by hand with the events of a one-box run, box 0 throughout, from start to
    // end. finish() comes after them, and its result is what RecordRunEnd is given.
    RunRecord record;
    record.onEvent(run_event::RunStarted{});
    record.onEvent(run_event::BoxFound{0, 0x1011U, QStringLiteral("KB0"), QStringLiteral("KESTO-1A")});
    record.onEvent(run_event::PhaseStarted{0, TransferPhase::Program});
    record.onEvent(run_event::PhaseEnded{0, TransferPhase::Program, true});
    record.onEvent(run_event::BoxVerdict{0, Verdict::Pass});
    record.onEvent(run_event::RunEnded{RunEnd::Results});
    record.noteImage(ImageFacts{});
    const RunEnd end = record.finish();

    StationFacts facts;
    facts.frontEnd = QStringLiteral("cli");
    facts.station = config.station;
    facts.program = true;
    facts.job = c.job;
    const RecordLabels labels = StationRecordLabels(facts);
    RunEndStores stores(recorder, log);
    std::vector<QJsonObject> lines;
    // Keeps each box's JSON object in memory instead of writing a file. The captures are by
    // reference, so record, labels and lines must outlive the RecordRunEnd call.
    stores.jsonLines = [&](const std::vector<BoxRecord>& boxes) {
      for (const BoxRecord& b : boxes) lines.push_back(record.Json(b, labels));
      return true;
    };
    QStringList shown;
    stores.showError = [&](const QString& line) { shown << line; };
    const RunEndRecorded recorded = RecordRunEnd(record, end, labels, stores);
    // Confirms that the run went where this case wants it before either store is read; the
    // collected error lines explain a mismatch.
    ASSERT_EQ(recorded.store, c.spool ? RunEndRecorded::Store::Spool : RunEndRecorded::Store::Database) << shown.join(QLatin1Char('\n')).toStdString();

    // The JSON lines.
    ASSERT_EQ(lines.size(), 1U);
    const QJsonObject& line = lines.front();
    // contains() is needed here: value() on an absent key also reads as an empty string, so it
    // could not tell a missing key from an empty one.
    for (const QString& key : jobKeys) EXPECT_EQ(line.contains(key), c.job.has_value()) << key.toStdString();
    if (c.job) {
      EXPECT_EQ(line.value(QStringLiteral("job_name")).toString(), job.name);
      EXPECT_EQ(line.value(QStringLiteral("job_revision")).toString(), job.revision);
      EXPECT_EQ(line.value(QStringLiteral("job_sha256")).toString(), sha);
    }
    EXPECT_EQ(line.value(QStringLiteral("os_user")).toString(), OsUserName());

    // The stored run, as the database or the spool holds it.
    std::optional<RunRow> stored;
    if (c.spool) {
      QFile spool(StationRecorder::SpoolPathFor(config.databasePath));
      ASSERT_TRUE(spool.open(QIODevice::ReadOnly));
      // The first line is enough, as each case has a fresh folder and records a single run.
      const QJsonObject form = QJsonDocument::fromJson(spool.readLine()).object();
      for (const QString& key : jobKeys) EXPECT_EQ(form.contains(key), c.job.has_value()) << key.toStdString();
      EXPECT_EQ(form.value(QStringLiteral("os_user")).toString(), OsUserName());
      stored = RunRow::fromJson(form);
    } else {
      StationDb db(config.databasePath);
      QString reason;
      ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
      QSqlQuery q(db.database());
      // NULL is tested in SQL because toString() would turn it into an empty string. No WHERE is
      // needed, since this case's database holds one run.
      ASSERT_TRUE(q.exec(QStringLiteral("SELECT job_name IS NULL, job_revision IS NULL, job_sha256 IS NULL, os_user FROM runs")));
      ASSERT_TRUE(q.next());
      // The three columns are IS NULL flags, so the expectation is inverted: with a job each must
      // be false.
      for (int column = 0; column < 3; ++column) EXPECT_EQ(q.value(column).toBool(), !c.job.has_value()) << column;
      EXPECT_EQ(q.value(3).toString(), OsUserName());
      // Ends the SELECT before the same connection loads the run; an unfinished statement would
      // keep SQLite's read lock.
      q.finish();
      stored = db.loadRun(record.runId());
    }
    ASSERT_TRUE(stored.has_value());
    // After loading, a run without a job has empty fields whether it came from NULL columns or
    // from absent keys.
    EXPECT_EQ(stored->jobName, c.job ? job.name : QString());
    EXPECT_EQ(stored->jobRevision, c.job ? job.revision : QString());
    EXPECT_EQ(stored->jobSha256, c.job ? sha : QString());
    EXPECT_EQ(stored->osUser, OsUserName());
  }
}

}  // namespace
}  // namespace kesto
