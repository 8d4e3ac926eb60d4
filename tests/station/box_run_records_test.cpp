// The records of the independent mode's box runs: each box run (the run's boxRunStarted ..
// boxRunFinished) is a run of its own in the station database and the JSON lines, fed by the
// events of its slot alone, with the box's facts of the last discovery; a stop records each
// run still in progress as cut short. The run's box signals are emitted here as the run
// emits them, the events handed over as the front-ends hand them, into a real station
// database in a temporary folder.

#include "station/box_run_records.h"

#include "link/library_bridge.h"
#include "log/message_log.h"
#include "records/recorder.h"
#include "records/station_db.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "station/silent_host.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/qt_print.h"

namespace kesto {
namespace {

using namespace run_event;

constexpr std::uint32_t LocationOf(int slot) { return 0x2011U + static_cast<std::uint32_t>(slot); }

class BoxRunRecordsTest : public ::testing::Test {
 protected:
  BoxRunRecordsTest() : bridge_(QStringList{QStringLiteral("no boxes here")}) {}

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    RecordsConfig config;
    config.station = QStringLiteral("station-a");
    config.enabled = true;
    config.databasePath = dir_.filePath(QStringLiteral("records.sqlite"));
    recorder_.emplace(config);
    log_.emplace(host_, dir_.filePath(QStringLiteral("logs")));
    run_.emplace(bridge_, *log_, image_);

    BoxRunRecords::Hooks hooks;
    labels_.station = QStringLiteral("station-a");
    labels_.frontEnd = QStringLiteral("cli");
    labels_.phasesRequested = QStringList{QStringLiteral("program"), QStringLiteral("verify")};
    hooks.labels = [this] { return labels_; };
    hooks.stores = [this](RunRecord& record, const RecordLabels& labels) {
      RunEndStores stores(*recorder_, *log_);
      stores.jsonLines = [this, &record, labels](const std::vector<BoxRecord>& boxes) {
        for (const BoxRecord& b : boxes) json_.push_back(record.Json(b, labels));
        return true;
      };
      stores.showError = [this](const QString& line) { errors_ << line; };
      return stores;
    };
    hooks.imagePath = [this] { return dir_.filePath(QStringLiteral("image.rom")); };
    // Box 0's runs loaded the image; the others' could not (their facts: the name alone).
    image_.FileName = QStringLiteral("image.rom");
    image_.FileSize = 130;
    image_.Sha256 = QByteArray(32, '\x11');
    hooks.image = [this](int slot) { return slot == 0 ? &image_ : nullptr; };
    hooks.recorded = [this](int slot, const RunRecord& record, RunEnd end, const RunEndRecorded& recorded) {
      ended_.push_back({slot, record.runId(), end, recorded.whole()});
    };
    records_.emplace(*run_, *log_, std::move(hooks));
  }

  // The discovery, outside any box run, as the run hands it over.
  void find(int slot) {
    records_->onEvent(BoxFound{slot, LocationOf(slot), QStringLiteral("KB%1").arg(slot), QStringLiteral("KESTO-1A")});
  }
  void event(const RunEvent& e) { records_->onEvent(e); }
  // A box run's start and end, as the run emits them: its daily log block opened at its start
  // with a line of its own.
  void start(int slot) {
    emit run_->boxRunStarted(slot);
    const MessageLog::SelectedBlock block(*log_, slot);
    log_->OpenDailyLog();
    log_->AppendLogText(QStringLiteral("box %1's own line").arg(slot));
  }
  void finish(int slot, RunEnd end = RunEnd::Results) { emit run_->boxRunFinished(slot, end); }
  // Every daily log file of the folder.
  QString dayFile() const {
    const QDir logs(dir_.filePath(QStringLiteral("logs")));
    QString all;
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
      QFile day(logs.filePath(name));
      if (day.open(QIODevice::ReadOnly)) all += QString::fromUtf8(day.readAll());
    }
    return all;
  }
  // A box's write from its start to its verdict.
  void write(int slot, bool ok) {
    event(ChipIdentified{slot, ChipGeneration::SNX2});
    event(PhaseStarted{slot, TransferPhase::Program});
    records_->onProgress(slot, 5);
    event(PhaseEnded{slot, TransferPhase::Program, ok});
    if (!ok) event(BoxFailed{slot, {BoxErrorCode::WriteAckTimeout, {}, QStringLiteral("ERROR! KESTO: %1 - write.").arg(slot)}});
    event(LedsSet{slot, ok, true});
    event(BoxVerdict{slot, ok ? Verdict::Pass : Verdict::Fail});
  }

  std::optional<RunRow> row(const QString& runId) {
    StationDb db(recorder_->config().databasePath);
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.loadRun(runId);
  }
  static QStringList Slots(const RunRow& r) {
    QStringList out;
    for (const BoxRow& b : r.boxes) out << QStringLiteral("%1:%2:%3").arg(b.slot).arg(b.locationId, b.verdict);
    return out;
  }
  QStringList jsonOf(const QString& runId) const {
    QStringList out;
    for (const QJsonObject& o : json_)
      if (o.value(QStringLiteral("run_id")).toString() == runId)
        out << QStringLiteral("%1:%2:%3")
                   .arg(o.value(QStringLiteral("slot")).toInt())
                   .arg(o.value(QStringLiteral("location_id")).toString(), o.value(QStringLiteral("verdict")).toString());
    return out;
  }

  struct Ended {
    int slot;
    QString runId;
    RunEnd end;
    bool whole;
  };

  RecordLabels labels_;  // the front-end's labels of every box run
  QTemporaryDir dir_;
  UnavailableBridge bridge_;
  SilentHost host_;
  RomImage image_;
  std::optional<StationRecorder> recorder_;
  std::optional<MessageLog> log_;
  std::optional<ProgrammingRun> run_;
  std::optional<BoxRunRecords> records_;
  std::vector<QJsonObject> json_;
  QStringList errors_;
  std::vector<Ended> ended_;
};

// Box 0 starts, box 1 starts during box 0's write, box 0 ends first: two runs, each with its
// own id, its own box and its own JSON line, recorded as each box run ends.
TEST_F(BoxRunRecordsTest, OverlappingBoxRunsAreRunsOfTheirOwn) {
  for (int slot = 0; slot < 3; ++slot) find(slot);
  start(0);
  event(ChipIdentified{0, ChipGeneration::SNX2});
  event(PhaseStarted{0, TransferPhase::Program});
  start(1);
  ASSERT_TRUE(records_->inProgress(0));
  ASSERT_TRUE(records_->inProgress(1));
  EXPECT_FALSE(records_->inProgress(2));
  write(1, false);
  records_->onProgress(0, 7);
  ASSERT_NE(records_->record(0), nullptr);
  EXPECT_EQ(records_->record(0)->liveBoxes().at(0).blocksDone, 7);
  event(PhaseEnded{0, TransferPhase::Program, true});
  event(BoxVerdict{0, Verdict::Pass});
  finish(0);
  EXPECT_FALSE(records_->inProgress(0));
  EXPECT_TRUE(records_->inProgress(1));
  ASSERT_EQ(ended_.size(), 1U);
  // Box 0's block is in the day's file, whole, box 1's not yet.
  EXPECT_TRUE(dayFile().contains(QStringLiteral("box 0's own line")));
  EXPECT_FALSE(dayFile().contains(QStringLiteral("box 1's own line")));
  finish(1);
  ASSERT_EQ(ended_.size(), 2U);
  EXPECT_TRUE(dayFile().contains(QStringLiteral("box 1's own line")));
  EXPECT_EQ(dayFile().count(QString(40, QLatin1Char('*'))), 2);  // a block each
  EXPECT_TRUE(errors_.isEmpty()) << errors_.join(QLatin1Char('\n')).toStdString();

  const QString id0 = records_->record(0)->runId();
  const QString id1 = records_->record(1)->runId();
  EXPECT_NE(id0, id1);
  EXPECT_EQ(ended_[0].slot, 0);
  EXPECT_EQ(ended_[0].runId, id0);
  EXPECT_EQ(ended_[1].slot, 1);
  EXPECT_EQ(ended_[1].runId, id1);
  EXPECT_TRUE(ended_[0].whole && ended_[1].whole);

  const std::optional<RunRow> run0 = row(id0);
  const std::optional<RunRow> run1 = row(id1);
  ASSERT_TRUE(run0 && run1);
  EXPECT_EQ(Slots(*run0), QStringList{QStringLiteral("0:00002011:pass")});
  EXPECT_EQ(Slots(*run1), QStringList{QStringLiteral("1:00002012:fail")});
  for (const RunRow* r : {&*run0, &*run1}) {
    EXPECT_EQ(r->runEnd, QStringLiteral("results"));
    EXPECT_EQ(r->frontEnd, QStringLiteral("cli"));
    EXPECT_EQ(r->station, QStringLiteral("station-a"));
    EXPECT_EQ(r->imageFile, QStringLiteral("image.rom"));
    EXPECT_EQ(r->mode, QStringLiteral("independent"));
  }
  EXPECT_EQ(run0->imageSha256, QString(64, QLatin1Char('1')));
  EXPECT_EQ(run0->imageSize, 130);
  EXPECT_EQ(run1->imageSha256, QString());
  EXPECT_EQ(run1->boxes.front().errorCode, QStringLiteral("write_ack_timeout"));
  EXPECT_EQ(run0->boxes.front().serialNumber, QStringLiteral("KB0"));  // the discovery's facts
  EXPECT_EQ(jsonOf(id0), QStringList{QStringLiteral("0:00002011:pass")});
  EXPECT_EQ(jsonOf(id1), QStringList{QStringLiteral("1:00002012:fail")});
  EXPECT_EQ(json_.size(), 2U);
  for (const QJsonObject& o : json_) EXPECT_EQ(o.value(QStringLiteral("mode")).toString(), QStringLiteral("independent"));
}

// Every box run, ended or cut short by a stop, is recorded under the session's job and account,
// as the front-end's labels name them.
TEST_F(BoxRunRecordsTest, EachBoxRunNamesTheSessionsJobAndAccount) {
  labels_.jobName = QStringLiteral("fw-4.2 line 3");
  labels_.jobRevision = QStringLiteral("B");
  labels_.jobSha256 = QString(64, QLatin1Char('c'));
  labels_.osUser = QStringLiteral("op1");
  for (int slot = 0; slot < 2; ++slot) find(slot);
  start(0);
  write(0, true);
  finish(0);
  start(1);
  event(ChipIdentified{1, ChipGeneration::SNX2});
  event(PhaseStarted{1, TransferPhase::Program});
  ASSERT_EQ(records_->recordCutShort().size(), 1U);
  for (int slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    const std::optional<RunRow> r = row(records_->record(slot)->runId());
    ASSERT_TRUE(r);
    EXPECT_EQ(QStringList({r->jobName, r->jobRevision, r->jobSha256, r->osUser, r->mode}),
              QStringList({labels_.jobName, labels_.jobRevision, labels_.jobSha256, labels_.osUser, QStringLiteral("independent")}));
  }
  ASSERT_EQ(json_.size(), 2U);
  for (const QJsonObject& o : json_)
    EXPECT_EQ(QStringList({o.value(QStringLiteral("job_name")).toString(), o.value(QStringLiteral("job_revision")).toString(),
                           o.value(QStringLiteral("job_sha256")).toString(), o.value(QStringLiteral("os_user")).toString()}),
              QStringList({labels_.jobName, labels_.jobRevision, labels_.jobSha256, labels_.osUser}));
}

// What each box run holds of the events handed over: its own slot's only, whatever else runs
// or is found meanwhile; nothing of a box outside its run, nor of a slot no box can have.
TEST_F(BoxRunRecordsTest, EventsOfAnotherSlotNeverReachARun) {
  find(0);
  find(1);
  start(0);
  // Box 1 is not running: its events and progress belong to no run.
  write(1, true);
  records_->onProgress(1, 3);
  event(BoxFailed{-1, {BoxErrorCode::ButtonReadFailed, {}, QStringLiteral("ERROR!")}});
  event(BoxFailed{kMaxProgrammers, {BoxErrorCode::ButtonReadFailed, {}, QStringLiteral("ERROR!")}});
  records_->onProgress(kMaxProgrammers, 3);
  EXPECT_EQ(records_->record(1), nullptr);
  EXPECT_EQ(records_->record(kMaxProgrammers), nullptr);
  EXPECT_FALSE(records_->inProgress(kMaxProgrammers));
  // A run's own start and end are no box run's.
  event(RunStarted{});
  event(RunEnded{RunEnd::NoBox});
  write(0, true);
  ASSERT_EQ(records_->record(0)->liveBoxes().size(), 1U);
  finish(0);
  // A box run that never began is not recorded, nor one that ended already.
  finish(1);
  finish(0);
  ASSERT_EQ(ended_.size(), 1U);
  const std::optional<RunRow> run0 = row(records_->record(0)->runId());
  ASSERT_TRUE(run0);
  EXPECT_EQ(run0->runEnd, QStringLiteral("results"));
  EXPECT_EQ(Slots(*run0), QStringList{QStringLiteral("0:00002011:pass")});
  EXPECT_EQ(jsonOf(records_->record(0)->runId()), QStringList{QStringLiteral("0:00002011:pass")});
  EXPECT_EQ(json_.size(), 1U);
}

// A box found again between its runs (its facts changed) gives its next run the new facts; a
// run that ends before the box's verdict is a run without boxes, and one that begins again
// starts empty.
TEST_F(BoxRunRecordsTest, EachRunGetsTheBoxsLastDiscoveryAndStartsEmpty) {
  find(2);
  start(2);
  write(2, false);
  finish(2);
  const QString first = records_->record(2)->runId();
  event(BoxFound{2, 0x7777U, QStringLiteral("KB-NEW"), QStringLiteral("KESTO-1A")});
  start(2);
  EXPECT_TRUE(records_->record(2)->liveBoxes().at(2).failures.empty());
  event(ChipIdentified{2, ChipGeneration::SNX1});
  finish(2, RunEnd::GenerationMismatch);
  const QString second = records_->record(2)->runId();
  start(2);
  write(2, true);
  finish(2);
  const QString third = records_->record(2)->runId();
  ASSERT_EQ(ended_.size(), 3U);
  EXPECT_EQ(ended_[1].end, RunEnd::GenerationMismatch);

  const std::optional<RunRow> r1 = row(first);
  const std::optional<RunRow> r2 = row(second);
  const std::optional<RunRow> r3 = row(third);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(Slots(*r1), QStringList{QStringLiteral("2:00002013:fail")});
  EXPECT_EQ(r2->runEnd, QStringLiteral("generation_mismatch"));
  EXPECT_TRUE(r2->boxes.empty());
  EXPECT_EQ(Slots(*r3), QStringList{QStringLiteral("2:00007777:pass")});
  EXPECT_EQ(r3->boxes.front().serialNumber, QStringLiteral("KB-NEW"));
  EXPECT_EQ(r3->boxes.front().errorCode, QString());
  EXPECT_EQ(json_.size(), 2U);  // the run without a verdict has no JSON line
}

// A stop with three boxes: one writing, one being identified, one finished before. Each run in
// progress is recorded once as interrupted (its box only when its write had started); the run
// that had ended keeps its results.
TEST_F(BoxRunRecordsTest, AStopRecordsEachRunInProgressAsCutShort) {
  for (int slot = 0; slot < 3; ++slot) find(slot);
  start(2);
  write(2, true);
  finish(2);
  start(0);
  event(ChipIdentified{0, ChipGeneration::SNX2});
  event(PhaseStarted{0, TransferPhase::Program});
  records_->onProgress(0, 9);
  start(1);
  event(ChipIdentified{1, ChipGeneration::SNX2});
  EXPECT_TRUE(records_->anyInProgress());

  const std::vector<BoxRunRecords::CutShort> cut = records_->recordCutShort();
  ASSERT_EQ(cut.size(), 2U);
  EXPECT_EQ(cut[0].slot, 0);
  EXPECT_EQ(cut[1].slot, 1);
  EXPECT_EQ(cut[0].recorded.kind, RunEndRecorded::Kind::CutShort);
  EXPECT_EQ(cut[0].recorded.boxLines, 1);
  EXPECT_EQ(cut[1].recorded.boxLines, 0);
  EXPECT_FALSE(records_->anyInProgress());
  EXPECT_TRUE(records_->recordCutShort().empty());  // recorded once
  finish(0);                                         // a stopped box's end, if one came, is not recorded again
  EXPECT_EQ(ended_.size(), 1U);

  const std::optional<RunRow> r0 = row(records_->record(0)->runId());
  const std::optional<RunRow> r1 = row(records_->record(1)->runId());
  const std::optional<RunRow> r2 = row(records_->record(2)->runId());
  ASSERT_TRUE(r0 && r1 && r2);
  EXPECT_EQ(r0->runEnd, QStringLiteral("interrupted"));
  EXPECT_EQ(Slots(*r0), QStringList{QStringLiteral("0:00002011:interrupted")});
  EXPECT_EQ(r0->mode, QStringLiteral("independent"));
  EXPECT_EQ(r1->runEnd, QStringLiteral("interrupted"));
  EXPECT_TRUE(r1->boxes.empty());
  EXPECT_EQ(r2->runEnd, QStringLiteral("results"));
  EXPECT_EQ(Slots(*r2), QStringList{QStringLiteral("2:00002013:pass")});
  EXPECT_EQ(jsonOf(records_->record(0)->runId()), QStringList{QStringLiteral("0:00002011:interrupted")});
  EXPECT_TRUE(jsonOf(records_->record(1)->runId()).isEmpty());
}

// A box run that begins while the box's last one is still open (its end never came) does not
// lose that one: it is recorded as cut short, its box interrupted, before the new one begins.
TEST_F(BoxRunRecordsTest, ARunBegunAgainKeepsTheOneItReplaces) {
  find(4);
  start(4);
  event(PhaseStarted{4, TransferPhase::Program});
  const QString open = records_->record(4)->runId();
  start(4);
  write(4, true);
  finish(4);
  const std::optional<RunRow> cut = row(open);
  const std::optional<RunRow> done = row(records_->record(4)->runId());
  ASSERT_TRUE(cut && done);
  EXPECT_EQ(cut->runEnd, QStringLiteral("interrupted"));
  EXPECT_EQ(Slots(*cut), QStringList{QStringLiteral("4:00002015:interrupted")});
  EXPECT_EQ(Slots(*done), QStringList{QStringLiteral("4:00002015:pass")});
}

}  // namespace
}  // namespace kesto
