// The one step that records a run's end for both front-ends: what each store holds after it
// (the station database or its spool, the yield counters in a real settings file, the day's
// log file, the JSON lines), in which order they got the run, and what the step says was
// recorded and what not, over the ways a run ends and the stores that are on, off or failing.

#include "station/run_end_record.h"

#include "base/app_settings.h"
#include "base/run_event.h"
#include "base/shared_file.h"
#include "log/message_log.h"
#include "records/station_db.h"
#include "station/silent_host.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include "support/qt_print.h"

namespace kesto {
namespace {

// Runs the end-of-run step against real stores and compares what each of them then holds with a
// table of expected results. MakeRun builds a run from events, and the test sets up the database,
// spool, day's log, settings file and JSON lines as the case asks. The step's callbacks are wired
// to note in a trail what the stores hold at that moment. RecordRunEnd is then called or, for a
// run cut short, RecordRunCutShort. The trail shows the order of writing, the stores are read
// again for the outcome, and the answer's text has to agree with both.
enum class Ending { Results, NoBox, ImageNotLoaded, WatchEnded, CutShort, CutShortBeforeWrite, CutShortNeverBegun };
// Spool puts a folder where the database file should be, so the database cannot open but its spool
// file can still be written. Neither places the path beneath an ordinary file, so both fail. Off
// leaves the path usable and switches the records off in the configuration.
enum class Db { Usable, Off, Spool, Neither };
// None sets no callback at all, which the step does not count as a store that failed; Failing sets
// one that answers false.
enum class Json { None, Written, Failing };
// The last two both leave the counters at 0 and 0, but the run's row differs: with an unwritable
// file the boxes keep pass and fail, while with the lock given up they are recorded as
// interrupted.
enum class Counters { Saved, Unwritable, LockHeldAndWaitsGivenUp };

// A run as the run's events give it: box 0 passes, box 1 fails (both wrote), or, cut short,
// box 0 is in its write and box 1 has not started one.
RunRecord MakeRun(Ending ending) {
  RunRecord record;
  if (ending == Ending::CutShortNeverBegun) return record;
  // Results and WatchEnded get the same RunEnded event later. The missing RunStarted is the only
  // difference in their events, and it makes the row say watch_ended instead of results.
  if (ending != Ending::WatchEnded) record.onEvent(run_event::RunStarted{});
  const bool boxes = ending == Ending::Results || ending == Ending::WatchEnded || ending == Ending::CutShort ||
                     ending == Ending::CutShortBeforeWrite;
  if (boxes) {
    for (int slot = 0; slot < 2; ++slot) {
      record.onEvent(run_event::BoxFound{slot, 0x1011U + static_cast<unsigned>(slot), QStringLiteral("KB%1").arg(slot),
                                         QStringLiteral("KESTO-1A")});
      record.onEvent(run_event::ChipIdentified{slot, ChipGeneration::SNX2});
    }
    // Without a PhaseStarted event no box has begun its write, and a run cut short is then
    // recorded without boxes. CutShort starts box 0 alone and leaves that phase open, so box 0 is
    // recorded as interrupted and box 1 is left out.
    const bool write = ending != Ending::CutShortBeforeWrite;
    if (write) record.onEvent(run_event::PhaseStarted{0, TransferPhase::Program});
    if (ending == Ending::Results || ending == Ending::WatchEnded) {
      record.onEvent(run_event::PhaseEnded{0, TransferPhase::Program, true});
      record.onEvent(run_event::PhaseStarted{1, TransferPhase::Program});
      record.onEvent(run_event::PhaseEnded{1, TransferPhase::Program, false});
      record.onEvent(run_event::BoxVerdict{0, Verdict::Pass});
      record.onEvent(run_event::BoxVerdict{1, Verdict::Fail});
    }
  }
  // The cut-short endings fall to default and get no RunEnded event, since such a run stops before
  // it can report its end.
  switch (ending) {
    case Ending::Results:
    case Ending::WatchEnded: record.onEvent(run_event::RunEnded{RunEnd::Results}); break;
    case Ending::NoBox: record.onEvent(run_event::RunEnded{RunEnd::NoBox}); break;
    case Ending::ImageNotLoaded: record.onEvent(run_event::RunEnded{RunEnd::ImageNotLoaded}); break;
    default: break;
  }
  return record;
}

// The table fills this in by position, so a field put in the middle would shift the values of the
// rows. Fields left off take the defaults given here, as spoolBefore does in rows without a
// waiting run.
struct Case {
  const char* name;
  Ending ending;
  Db db = Db::Usable;
  bool dayLog = true;  // the daily log folder can be made
  Json json = Json::None;
  Counters counters = Counters::Saved;
  // After the step.
  const char* said = "";
  const char* runEnd = nullptr;  // the run's row (in the database or its spool); nullptr: none
  QStringList verdicts = {};     // its boxes' (and the JSON lines'), by slot
  std::pair<int, int> yield = {0, 0};  // the settings file's PassCount, FailCount
  bool dayBlock = false;               // the day's file holds the run's block
  int jsonLines = 0;
  bool reached = false;  // the line database may take it
  // What the stores held at each point the step came by: the counters' lock taken, the row
  // written under it, the JSON lines asked for, the hand-over to the line database.
  QStringList trail = {};
  // A run from before waits in the spool ("old" in the trail while it does): a run that
  // reaches the database takes it in, after its own records.
  bool spoolBefore = false;
};

// gtest finds this by the argument's type and prints the case's name in failures instead of the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunEndRecordTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // A file where a folder is wanted: nothing can be made beneath it.
    QFile blocker(dir_.filePath(QStringLiteral("afile")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("x");
  }
  // GiveUpLockWaits outlasts the case that calls it. Undoing it after each test, also after a
  // failed one, lets later cases wait for their locks as usual.
  void TearDown() override { ResumeLockWaits(); }

  QString path(const QString& name) const { return dir_.filePath(name); }
  QString underFile(const QString& name) const { return dir_.filePath(QStringLiteral("afile/") + name); }

  QTemporaryDir dir_;
};

TEST_P(RunEndRecordTest, EachStoreHoldsTheRunInTheOneOrderAndTheAnswerSaysWhichDoes) {
  const Case& c = GetParam();

  RecordsConfig config;
  config.station = QStringLiteral("station-a");
  config.enabled = c.db != Db::Off;
  config.databasePath = path(QStringLiteral("records.sqlite"));
  if (c.db == Db::Spool) {
    ASSERT_TRUE(QDir().mkpath(config.databasePath));  // a folder: no database opens there
  }
  if (c.db == Db::Neither) config.databasePath = underFile(QStringLiteral("records.sqlite"));
  StationRecorder recorder(config);
  const QString spoolPath = StationRecorder::SpoolPathFor(config.databasePath);
  RunRow old;
  old.runId = QStringLiteral("old-run");
  old.station = config.station;
  old.frontEnd = QStringLiteral("cli");
  old.runEnd = QStringLiteral("no_box");
  if (c.spoolBefore) {
    QFile spool(spoolPath);
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    // The spool holds a run on each line as compact JSON, so the line end belongs to the format.
    spool.write(QJsonDocument(old.toJson()).toJson(QJsonDocument::Compact) + '\n');
  }
  // Opens the database anew for each look, so it sees what has been written by then. With records
  // off nothing is opened, and with a folder at the path open fails; both answer false.
  const auto inDatabase = [&](const QString& id) {
    StationDb db(config.databasePath);
    QString reason;
    return config.enabled && db.open(&reason) && db.loadRun(id).has_value();
  };
  const auto inSpool = [&](const QString& id) {
    QFile spool(spoolPath);
    return spool.open(QIODevice::ReadOnly) && spool.readAll().contains(id.toUtf8());
  };

  SilentHost host;
  MessageLog log(host, c.dayLog ? path(QStringLiteral("logs")) : underFile(QStringLiteral("logs")));
  RunRecord record = MakeRun(c.ending);
  const bool cutShort =
      c.ending == Ending::CutShort || c.ending == Ending::CutShortBeforeWrite || c.ending == Ending::CutShortNeverBegun;
  // The run's start opened its block, as the run does.
  if (c.ending != Ending::WatchEnded && c.ending != Ending::CutShortNeverBegun) log.OpenDailyLog();
  // This text marks the run's block, and later checks look for it in the day's file. After
  // WatchEnded no block was opened, so none is written and the step reports none missing. After
  // CutShort a block was opened but stays unwritten, and the step says so.
  log.AppendLogText(QStringLiteral("the run's own lines"));
  record.noteImage(ImageFacts{});  // as the front-ends do at the end
  const QString runId = record.runId();

  const QString settings = c.counters == Counters::Unwritable ? underFile(QStringLiteral("kesto-prog.ini"))
                                                              : path(QStringLiteral("kesto-prog.ini"));
  YieldFile yield(settings, 0, 0);
  std::optional<SharedFileLock> heldByAnother;
  if (c.counters == Counters::LockHeldAndWaitsGivenUp) {
    heldByAnother.emplace(settings);
    QString reason;
    ASSERT_TRUE(heldByAnother->take(&reason)) << reason.toStdString();
    // The lock is released only after the step returns, so a save that waited for it could not
    // finish. With waits given up the save fails instead, and the step has to go on to the other
    // stores.
    GiveUpLockWaits();  // asked a second time to end while the records are written
  }

  QStringList jsonWritten;
  QStringList trail;
  // Lists what the stores hold now, in the fixed sequence row, old, counters, day, json, whichever
  // was written first. The order of writing shows only by comparing one note with the next: a note
  // with the row alone, followed by one with row, counters and day, means that the row came first.
  const auto held = [&] {
    QStringList in;
    if (inDatabase(runId) || inSpool(runId)) in << QStringLiteral("row");
    if (inSpool(old.runId)) in << QStringLiteral("old");
    const AppSettings s = AppSettings::Load(settings);
    // The counters start at 0 and 0, so a sum above 0 means that this run's save went through.
    if (s.PassCount + s.FailCount > 0) in << QStringLiteral("counters");
    QFile day(log.dailyLogPath());
    if (!log.dailyLogPath().isEmpty() && day.open(QIODevice::ReadOnly) && day.readAll().contains("the run's own lines")) in << QStringLiteral("day");
    if (!jsonWritten.isEmpty()) in << QStringLiteral("json");
    return in.join(QLatin1Char(' '));
  };

  RunEndStores stores(recorder, log);
  stores.counters = [&](const std::function<void()>& first) {
    // This note is made before save asks for the lock, so nothing of the run is held yet. A run
    // without results does not come here: NoBox has no lock entry in its trail, and its counters
    // stay at 0.
    trail << QStringLiteral("lock: ") + held();
    return yield
        .save(1, 1,
              [&] {
                // first writes the run's row under the counters' lock and before the counters
                // change, so the note after it shows the row without them. In both failing counter
                // cases save does not get as far as this call. The row note is then absent, and
                // the step writes the row outside the lock, before it asks for the JSON lines.
                first();
                trail << QStringLiteral("row: ") + held();
              })
        .ok;
  };
  // The red lines of the database go into the day's block here: the block holds them only
  // when the row was written before the block.
  stores.showError = [&](const QString& line) { log.AppendLogText(QStringLiteral("shown: ") + line); };
  if (c.json != Json::None)
    stores.jsonLines = [&](const std::vector<BoxRecord>& boxes) {
      trail << QStringLiteral("json: ") + held();
      // The note above comes before the failure, so the trail shows that the step asked. The
      // hand-over still follows, without json in its list: failing JSON lines do not hold back the
      // rest.
      if (c.json == Json::Failing) return false;
      // Writes one line for each box passed in. A run cut short before any write passes none, so
      // the callback runs, writes nothing, and the answer lists the JSON lines as not recorded.
      for (const BoxRecord& b : boxes)
        jsonWritten << QString::fromUtf8(QJsonDocument(record.Json(b, RecordLabels())).toJson(QJsonDocument::Compact));
      return true;
    };
  bool reached = false;
  // Called only when the run's row reached the database. With records off, a spooled row or no
  // store at all, reached stays false and the trail has no hand-over entry. It comes last, and at
  // a normal end a waiting spool has been taken in by then.
  stores.handOver = [&](const RunEndRecorded& r) {
    trail << QStringLiteral("hand-over: ") + held();
    reached = r.reached;
  };

  RecordLabels labels;
  labels.station = config.station;
  labels.frontEnd = QStringLiteral("cli");
  // A finished run passes on what finish returns, while a run cut short is handed over as it
  // stands, without finish being called here.
  const RunEndRecorded r = cutShort ? RecordRunCutShort(record, labels, stores)
                                    : RecordRunEnd(record, record.finish(), labels, stores);
  heldByAnother.reset();

  EXPECT_EQ(r.said(), QString::fromUtf8(c.said));
  EXPECT_EQ(trail, c.trail);
  EXPECT_EQ(reached, c.reached);
  EXPECT_EQ(r.reached, c.reached);

  // The run's row, from the database or else from its spool.
  std::optional<RunRow> row;
  if (config.enabled && c.db == Db::Usable) {
    StationDb db(config.databasePath);
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    row = db.loadRun(runId);
  }
  const StationRecorder::SpoolState spool = StationRecorder::ReadSpoolState(config.databasePath);
  if (c.db == Db::Spool && spool.waiting > 0) {
    QFile file(spoolPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
    std::optional<RunRow> fromSpool = RunRow::fromJson(line);
    ASSERT_TRUE(fromSpool.has_value());
    row = fromSpool;
  }
  // A row goes to the database or to the spool, not to both, and with records off to neither.
  if (c.db == Db::Usable || c.db == Db::Off) {
    EXPECT_EQ(inSpool(runId), false);
  }
  if (c.spoolBefore) {  // a run cut short leaves the spool to the next run's end
    // Taking in the waiting run needs a working database and a normal end. old-run is therefore
    // expected in exactly one place: the database if it was taken in, else still the spool.
    const bool takenIn = c.reached && !cutShort;
    EXPECT_EQ(inDatabase(old.runId), takenIn);
    EXPECT_EQ(inSpool(old.runId), !takenIn);
  }
  // Asserted before the row is used. A null runEnd means that no row may exist, as with records
  // off or a run that never began.
  ASSERT_EQ(row.has_value(), c.runEnd != nullptr);
  if (row) {
    EXPECT_EQ(row->runEnd, QString::fromUtf8(c.runEnd));
    QStringList verdicts;
    for (const BoxRow& b : row->boxes) verdicts << b.verdict;
    EXPECT_EQ(verdicts, c.verdicts);
  }

  const AppSettings s = AppSettings::Load(settings);
  EXPECT_EQ(std::make_pair(s.PassCount, s.FailCount), c.yield);

  QFile day(log.dailyLogPath());
  // A missing path or a file that cannot be opened reads as an empty block, so the same check
  // serves cases with and without one.
  const QByteArray block = !log.dailyLogPath().isEmpty() && day.open(QIODevice::ReadOnly) ? day.readAll() : QByteArray();
  EXPECT_EQ(block.contains("the run's own lines"), c.dayBlock) << block.toStdString();
  if (c.db == Db::Spool && c.dayBlock) {  // the row's red line came before the block was written
    EXPECT_TRUE(block.contains("shown: ")) << block.toStdString();
  }

  EXPECT_EQ(jsonWritten.size(), c.jsonLines);
  for (int i = 0; i < jsonWritten.size(); ++i)  // the boxes as the row gives them
    EXPECT_EQ(QJsonDocument::fromJson(jsonWritten[i].toUtf8()).object().value(QStringLiteral("verdict")).toString(),
              c.verdicts.value(i))
        << jsonWritten[i].toStdString();
}

const QStringList kPassFail{QStringLiteral("pass"), QStringLiteral("fail")};
// Which boxes are interrupted depends on the ending: both when a finished run's lock wait was
// given up, but only the one whose write had started when the run was cut short.
const QStringList kBothInterrupted{QStringLiteral("interrupted"), QStringLiteral("interrupted")};
const QStringList kOneInterrupted{QStringLiteral("interrupted")};
// A lock entry with nothing after it means that no store held the run yet. Then comes the row
// alone, and by the hand-over the counters and the day's block have joined it. The JSON variant
// asks for its lines between those last two.
const QStringList kResultsTrail{QStringLiteral("lock: "), QStringLiteral("row: row"),
                                QStringLiteral("hand-over: row counters day")};
const QStringList kResultsJsonTrail{QStringLiteral("lock: "), QStringLiteral("row: row"),
                                    QStringLiteral("json: row counters day"),
                                    QStringLiteral("hand-over: row counters day json")};

// The rows vary the ending and the state of the stores. In ResultsTakeInTheSpool, old is listed at
// the lock, row and JSON notes and gone at the hand-over: the waiting run is taken in after this
// run's own records. CutShort, which also starts with a waiting run, still lists old at its
// hand-over. The function at the end makes each test's name from the case's, and gtest needs those
// names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndRecordTest,
    ::testing::Values(
        Case{"Results", Ending::Results, Db::Usable, true, Json::None, Counters::Saved, "; the run was recorded.",
             "results", kPassFail, {1, 1}, true, 0, true, kResultsTrail},
        Case{"ResultsWithJson", Ending::Results, Db::Usable, true, Json::Written, Counters::Saved,
             "; the run was recorded.", "results", kPassFail, {1, 1}, true, 2, true, kResultsJsonTrail},
        Case{"ResultsJsonFailing", Ending::Results, Db::Usable, true, Json::Failing, Counters::Saved,
             "; the run's records were being written: recorded: yield counters, daily log block, station database; "
             "not recorded: JSON lines.",
             "results", kPassFail, {1, 1}, true, 0, true,
             {QStringLiteral("lock: "), QStringLiteral("row: row"), QStringLiteral("json: row counters day"),
              QStringLiteral("hand-over: row counters day")}},
        Case{"ResultsRecordsOff", Ending::Results, Db::Off, true, Json::Written, Counters::Saved,
             "; the run's records were being written: recorded: yield counters, daily log block, JSON lines; not "
             "recorded: station database (run records are off).",
             nullptr, kPassFail, {1, 1}, true, 2, false,
             {QStringLiteral("lock: "), QStringLiteral("row: "), QStringLiteral("json: counters day")}},
        Case{"ResultsDatabaseUnusableSpools", Ending::Results, Db::Spool, true, Json::Written, Counters::Saved,
             "; the run's records were being written: recorded: yield counters, daily log block, JSON lines, station "
             "database's spool file.",
             "results", kPassFail, {1, 1}, true, 2, false,
             {QStringLiteral("lock: "), QStringLiteral("row: row"), QStringLiteral("json: row counters day")}},
        Case{"ResultsNeitherDatabaseNorSpool", Ending::Results, Db::Neither, true, Json::None, Counters::Saved,
             "; the run's records were being written: recorded: yield counters, daily log block; not recorded: "
             "station database.",
             nullptr, {}, {1, 1}, true, 0, false,
             {QStringLiteral("lock: "), QStringLiteral("row: ")}},
        Case{"ResultsDailyLogFolderUnusable", Ending::Results, Db::Usable, false, Json::None, Counters::Saved,
             "; the run's records were being written: recorded: yield counters, station database; not recorded: "
             "daily log block.",
             "results", kPassFail, {1, 1}, false, 0, true,
             {QStringLiteral("lock: "), QStringLiteral("row: row"), QStringLiteral("hand-over: row counters")}},
        Case{"ResultsCountersUnwritable", Ending::Results, Db::Usable, true, Json::Written, Counters::Unwritable,
             "; the run's records were being written: recorded: daily log block, JSON lines, station database; not "
             "recorded: yield counters.",
             "results", kPassFail, {0, 0}, true, 2, true,
             {QStringLiteral("lock: "), QStringLiteral("json: row day"), QStringLiteral("hand-over: row day json")}},
        Case{"ResultsCountersLockGivenUp", Ending::Results, Db::Usable, true, Json::Written,
             Counters::LockHeldAndWaitsGivenUp,
             "; the run's records were being written: recorded: daily log block, JSON lines (its boxes as "
             "interrupted), station database (its boxes as interrupted); not recorded: yield counters.",
             "interrupted", kBothInterrupted, {0, 0}, true, 2, true,
             {QStringLiteral("lock: "), QStringLiteral("json: row day"), QStringLiteral("hand-over: row day json")}},
        // No start opened a block: there is none to write, and none missing.
        Case{"ResultsTakeInTheSpool", Ending::Results, Db::Usable, true, Json::Written, Counters::Saved,
             "; the run was recorded.", "results", kPassFail, {1, 1}, true, 2, true,
             {QStringLiteral("lock: old"), QStringLiteral("row: row old"), QStringLiteral("json: row old counters day"),
              QStringLiteral("hand-over: row counters day json")},
             true},
        Case{"NoBoxTakesInTheSpool", Ending::NoBox, Db::Usable, true, Json::None, Counters::Saved,
             "; the run was recorded.", "no_box", {}, {0, 0}, true, 0, true, {QStringLiteral("hand-over: row day")},
             true},
        Case{"NoBoxDatabaseUnusableLeavesTheSpool", Ending::NoBox, Db::Spool, true, Json::None, Counters::Saved,
             "; the run's records were being written: recorded: daily log block, station database's spool file.",
             "no_box", {}, {0, 0}, true, 0, false, {}, true},
        Case{"WatchEnded", Ending::WatchEnded, Db::Usable, true, Json::None, Counters::Saved,
             "; the run was recorded.", "watch_ended", kPassFail, {1, 1}, false, 0, true,
             {QStringLiteral("lock: "), QStringLiteral("row: row"), QStringLiteral("hand-over: row counters")}},
        Case{"NoBox", Ending::NoBox, Db::Usable, true, Json::Written, Counters::Saved, "; the run was recorded.",
             "no_box", {}, {0, 0}, true, 0, true, {QStringLiteral("hand-over: row day")}},
        Case{"ImageNotLoadedDatabaseUnusableSpools", Ending::ImageNotLoaded, Db::Spool, true, Json::None,
             Counters::Saved,
             "; the run's records were being written: recorded: daily log block, station database's spool file.",
             "image_not_loaded", {}, {0, 0}, true, 0, false, {}},
        Case{"NoBoxRecordsOff", Ending::NoBox, Db::Off, true, Json::None, Counters::Saved,
             "; the run's records were being written: recorded: daily log block; not recorded: station database "
             "(run records are off).",
             nullptr, {}, {0, 0}, true, 0, false, {}},
        Case{"CutShort", Ending::CutShort, Db::Usable, true, Json::Written, Counters::Saved,
             "; the run in progress was cut short: recorded: JSON lines (its boxes whose write had started, as "
             "interrupted), station database (its boxes whose write had started, as interrupted); not recorded: yield "
             "counters, daily log block.",
             "interrupted", kOneInterrupted, {0, 0}, false, 1, true,
             {QStringLiteral("json: row old"), QStringLiteral("hand-over: row old json")}, true},
        Case{"CutShortDatabaseUnusableSpools", Ending::CutShort, Db::Spool, true, Json::None, Counters::Saved,
             "; the run in progress was cut short: recorded: station database's spool file (its boxes whose write had "
             "started, as interrupted); not recorded: yield counters, daily log block.",
             "interrupted", kOneInterrupted, {0, 0}, false, 0, false, {}},
        Case{"CutShortBeforeAnyWrite", Ending::CutShortBeforeWrite, Db::Usable, true, Json::Written, Counters::Saved,
             "; the run in progress was cut short: recorded: station database (the run as interrupted, without "
             "boxes); not recorded: yield counters, daily log block, JSON lines (no box had started its write).",
             "interrupted", {}, {0, 0}, false, 0, true,
             {QStringLiteral("json: row"), QStringLiteral("hand-over: row")}},
        Case{"CutShortNeverBegun", Ending::CutShortNeverBegun, Db::Usable, true, Json::Written, Counters::Saved,
             "; the run in progress was cut short: not recorded: yield counters, daily log block, JSON lines (no box "
             "had started its write).",
             nullptr, {}, {0, 0}, false, 0, false, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesto
