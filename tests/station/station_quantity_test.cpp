// A job's quantity counted in a real station database: each start's line and hold, a refusal
// when the start would exceed it, passes counted at each end, another program's holds seen,
// records off refused, and a program that ended holding chips neither blocking the job nor
// letting it exceed its quantity.

#include "station/station_quantity.h"

#include "log/message_log.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/fake_host.h"
#include "support/qt_print.h"

namespace kesto {
namespace {

class StationQuantityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    records_.enabled = true;
    records_.station = QStringLiteral("station-a");
    records_.databasePath = dir_.filePath(QStringLiteral("records.sqlite"));
    job_.name = QStringLiteral("J");
    job_.revision = QStringLiteral("A");
    job_.quantity = 10;
  }
  StationDb::JobCount count() {
    StationDb db(records_.databasePath);
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.jobCount(job_.name, job_.revision).value_or(StationDb::JobCount{});
  }
  QStringList shown() const {
    QStringList out;
    for (const auto& l : host_.lines) out << l.text;
    return out;
  }

  QTemporaryDir dir_;
  test::FakeHost host_;
  MessageLog log_{host_, dir_.filePath(QStringLiteral("logs"))};
  RecordsConfig records_;
  RunJob job_;
};

// Starts and ends of two programs (two holders) against a quantity of 10, in order: what each
// start is answered, and the line it shows when it goes on.
TEST_F(StationQuantityTest, EachStartSaysWhatIsLeftAndOneThatWouldExceedItIsRefused) {
  std::optional<StationQuantity> programs[2];
  programs[0].emplace(job_, records_, log_);
  programs[1].emplace(job_, records_, log_);
  struct Step {
    int program;
    bool ask;   // else the end of the program's start at `slot`
    int slot;
    int n;      // boxes asked, or passes at the end
    QString answer;
    QString line;  // shown as the start goes on
  };
  const Step steps[] = {
      {0, true, -1, 4, {}, QStringLiteral("Job J revision A: 10 of 10 chips left.")},
      // Exactly enough, with the other program's hold in progress.
      {1, true, -1, 6, {}, QStringLiteral("Job J revision A: 6 of 10 chips left (4 held by runs in progress).")},
      {1, true, 3, 1, QStringLiteral("ERROR! Job J revision A: 0 of 10 chips left, this start needs 1. No chip was written."), {}},
      // Three of four passed: one chip back.
      {0, false, -1, 3, {}, {}},
      {0, true, 2, 2, QStringLiteral("ERROR! Job J revision A: 1 of 10 chips left, this start needs 2. No chip was written."), {}},
      {0, true, 2, 1, {}, QStringLiteral("Job J revision A: 1 of 10 chips left (6 held by runs in progress).")},
      {1, false, -1, 6, {}, {}},
      {0, false, 2, 1, {}, {}},
      // The last chip passed: the job gives no more runs.
      {1, true, 0, 1, QStringLiteral("ERROR! Job J revision A: 0 of 10 chips left, this start needs 1. No chip was written."), {}},
      // A start that powers no box holds nothing.
      {1, true, -1, 0, {}, {}},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    host_.lines.clear();
    if (!s.ask) {
      programs[s.program]->ended(s.slot, s.n);
      EXPECT_TRUE(shown().isEmpty()) << shown().join('\n').toStdString();
      continue;
    }
    EXPECT_EQ(programs[s.program]->ask(s.slot, s.n), s.answer);
    EXPECT_EQ(shown(), s.line.isEmpty() ? QStringList() : QStringList{s.line});
  }
  const StationDb::JobCount c = count();
  EXPECT_EQ(c.passed, 10);
  EXPECT_EQ(c.held + c.lost, 0);
  // Holding nothing, neither program keeps a lock file.
  EXPECT_TRUE(QDir(dir_.path()).entryList({QStringLiteral("records.sqlite.quantity-*.lock")}, QDir::Files).isEmpty());
}

TEST_F(StationQuantityTest, AQuantityWithRecordsOffIsRefusedAndAnUnusableDatabaseToo) {
  RecordsConfig off = records_;
  off.enabled = false;
  StationQuantity noRecords(job_, off, log_);
  EXPECT_EQ(noRecords.ask(-1, 1),
            QStringLiteral("ERROR! Job J revision A has a quantity of 10 chips, counted in the station database, and run "
                           "records are off ([Records] Enabled=0). No chip was written."));
  EXPECT_FALSE(QFile::exists(records_.databasePath));

  RecordsConfig nowhere = records_;
  nowhere.databasePath = dir_.filePath(QStringLiteral("no such folder/records.sqlite"));
  StationQuantity noDatabase(job_, nowhere, log_);
  const QString refusal = noDatabase.ask(-1, 1);
  EXPECT_TRUE(refusal.startsWith(QStringLiteral("ERROR! Job J revision A: the chips left cannot be counted: the station database ")))
      << refusal.toStdString();
  EXPECT_TRUE(refusal.endsWith(QStringLiteral("No chip was written."))) << refusal.toStdString();
}

// A program that ended holding chips: its lock file names a process that no longer runs (or
// is gone). The next start counts its chips as passed and goes on with what is left; a
// program that ends (its object goes) with a hold open counts it whole, and its lock file
// goes with it.
TEST_F(StationQuantityTest, AHolderThatEndedCountsItsChipsAsPassedAndBlocksNothing) {
  // A process that has ended: its id names no process now.
  QProcess ended;
  ended.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_list_tests")});
  ASSERT_TRUE(ended.waitForStarted());
  const qint64 deadPid = ended.processId();
  ASSERT_TRUE(ended.waitForFinished());
  {
    StationDb db(records_.databasePath);
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    qint64 hold = 0;
    StationDb::JobCount c;
    const auto nobody = [](const QString&) { return false; };
    for (const char* holder : {"dead", "gone"})
      ASSERT_TRUE(db.holdJobChips(job_.name, job_.revision, 10, 3, QString::fromLatin1(holder), deadPid, nobody, &hold,
                                  &c, &reason));
  }
  // "dead" left its lock file, naming its process; "gone" none.
  const QString deadLock = records_.databasePath + QStringLiteral(".quantity-dead.lock");
  {
    QFile f(deadLock);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(deadPid) + '\n' + QCoreApplication::applicationName().toUtf8() + '\n' +
            QSysInfo::machineHostName().toUtf8() + '\n');
  }
  StationQuantity program(job_, records_, log_);
  EXPECT_EQ(program.ask(-1, 4), QString());
  EXPECT_EQ(shown(), QStringList{QStringLiteral("Job J revision A: 4 of 10 chips left.")});
  EXPECT_FALSE(QFile::exists(deadLock));
  StationDb::JobCount c = count();
  EXPECT_EQ(c.lost, 6);
  EXPECT_EQ(c.held, 4);

  // A live holder is not taken for an ended one, however long it has held its lock file:
  // another program sees this one's hold.
  const QStringList locks = QDir(dir_.path()).entryList({QStringLiteral("records.sqlite.quantity-*.lock")}, QDir::Files);
  ASSERT_EQ(locks.size(), 1) << locks.join(' ').toStdString();
  {
    QFile lock(dir_.filePath(locks.front()));
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1), QFileDevice::FileModificationTime));
  }
  {
    StationQuantity other(job_, records_, log_);
    EXPECT_EQ(other.ask(-1, 1),
              QStringLiteral("ERROR! Job J revision A: 0 of 10 chips left, this start needs 1. No chip was written."));
  }
  EXPECT_EQ(count().held, 4);
}

TEST_F(StationQuantityTest, AProgramThatEndsWithAHoldOpenCountsItWhole) {
  {
    StationQuantity program(job_, records_, log_);
    ASSERT_EQ(program.ask(-1, 4), QString());
    ASSERT_EQ(program.ask(1, 1), QString());
    program.ended(1, 0);
  }
  const StationDb::JobCount c = count();
  EXPECT_EQ(c.passed, 4);
  EXPECT_EQ(c.held + c.lost, 0);
  EXPECT_TRUE(QDir(dir_.path()).entryList({QStringLiteral("records.sqlite.quantity-*.lock")}, QDir::Files).isEmpty());
}

}  // namespace
}  // namespace kesto
