// The station database: what goes in comes back out, once; the schema's version.

#include "records/station_db.h"
#include "records_fixture.h"

#include <QSqlQuery>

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

}  // namespace
}  // namespace kesto::test
