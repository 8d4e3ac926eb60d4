// A station database that one program holds open while it opens it again (a second store of
// the same program: the records, the quantity, the audit trail) and another program opens
// and closes it meanwhile: nothing the first program writes is lost.
#include "cli_fixture.h"
#include "records/records_fixture.h"
#include "records/station_db.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

namespace kesto::test {
namespace {

class CliSharedDatabaseTest : public CliProcessTest {};

qint64 RunsOf(const QString& file) {
  StationDb db(file);
  QString reason;
  if (!db.open(&reason)) return -1;
  return db.check().runs;
}

TEST_F(CliSharedDatabaseTest, ASecondConnectionOfTheProgramKeepsTheFirstOnesLocks) {
  const QString file = path(QStringLiteral("records.sqlite"));
  StationDb first(file);
  QString reason;
  ASSERT_TRUE(first.open(&reason)) << reason.toStdString();
  RunRow one = SampleRun(2, 0U, 1765900000000);
  one.runId = QStringLiteral("one");
  ASSERT_TRUE(first.insertRun(one, &reason)) << reason.toStdString();
  {
    // The same program opens the file again while the first connection is open.
    StationDb second(file);
    ASSERT_TRUE(second.open(&reason)) << reason.toStdString();
    // Another program opens the database and closes it: the last one out of a database whose
    // other users it cannot see would fold the write-ahead log into it and delete it.
    const Result check = run({QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), file});
    ASSERT_TRUE(check.finished);
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
  }
  RunRow two = SampleRun(2, 0U, 1765900060000);
  two.runId = QStringLiteral("two");
  ASSERT_TRUE(first.insertRun(two, &reason)) << reason.toStdString();
  EXPECT_EQ(RunsOf(file), 2);
  const Result check = run({QStringLiteral("records"), QStringLiteral("check"), QStringLiteral("--records"), file});
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
  EXPECT_EQ(RunsOf(file), 2);
}

}  // namespace
}  // namespace kesto::test
