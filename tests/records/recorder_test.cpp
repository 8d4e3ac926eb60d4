// The recorder: a run that the database cannot take waits in the spool and goes in once
// later; a file that is no database is moved aside, never written over.

#include "base/app_settings.h"
#include "records/recorder.h"
#include "records/station_db.h"
#include "records_fixture.h"

#include "base/shared_file.h"

#include <QDirIterator>
#include <QLockFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#ifdef Q_OS_LINUX
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace kesto::test {
namespace {

// Sets only the path and the station; everything else keeps the RecordsConfig defaults. The tests
// rely on recording being on by default, so the one that wants it off says so itself. The station
// is the same one SampleRun() writes into its runs.
RecordsConfig ConfigAt(const QString& path) {
  RecordsConfig c;
  c.databasePath = path;
  c.station = QStringLiteral("station-a");
  return c;
}

// Counts over a connection of its own, so it sees what was really committed to the file. -1 means
// the database could not be opened, which keeps that apart from an empty database's 0.
qint64 RunsIn(const QString& path) {
  StationDb db(path);
  QString reason;
  if (!db.open(&reason)) return -1;
  return db.check().runs;
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives bare names, not paths: callers join them to the folder again before opening or removing.
QStringList FilesIn(const QString& folder, const QString& pattern) {
  return QDir(folder).entryList({pattern}, QDir::Files);
}

// The three calls share one AppSettings, so what the second step sets still holds in the third,
// where the command line has to win over it.
TEST(RecordsConfigTest, PlaceAndNameFromSettingsAndCommandLine) {
  AppSettings s;
  const QString logs = QStringLiteral("/st/Log_Files");
  RecordsConfig c = RecordsConfig::From(s, QStringLiteral("/cfg"), logs);
  EXPECT_EQ(c.databasePath, QStringLiteral("/st/records.sqlite"));  // beside the daily log folder
  EXPECT_TRUE(c.defaultPlace);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.station.isEmpty());  // the host name

  s.RecordsDatabase = QStringLiteral("db/line.sqlite");
  s.RecordsStation = QStringLiteral(" ST-4 ");
  s.RecordsEnabled = false;
  c = RecordsConfig::From(s, QStringLiteral("/cfg"), logs);
  EXPECT_EQ(c.databasePath, QStringLiteral("/cfg/db/line.sqlite"));  // from the settings file's folder
  EXPECT_FALSE(c.defaultPlace);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.station, QStringLiteral("ST-4"));

  // The settings still name db/line.sqlite and still switch recording off. A path given on the
  // command line overrides both, and a relative one is resolved against the working folder, not
  // the settings file's folder.
  c = RecordsConfig::From(s, QStringLiteral("/cfg"), logs, QStringLiteral("mine.sqlite"), QStringLiteral("/work"));
  EXPECT_EQ(c.databasePath, QStringLiteral("/work/mine.sqlite"));
  EXPECT_TRUE(c.enabled);  // named on the command line
}

class RecorderTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }
  QString spoolPath() const { return StationRecorder::SpoolPathFor(dbPath()); }
};

TEST_F(RecorderTest, OffRecordsNothing) {
  RecordsConfig c = ConfigAt(dbPath());
  c.enabled = false;
  // Switched off counts as stored, not as a failure, so a caller that checks the outcome has
  // nothing to report.
  const StationRecorder::Outcome out = StationRecorder(c).record(SampleRun());
  EXPECT_TRUE(out.stored);
  EXPECT_TRUE(out.errorLines.isEmpty());
  EXPECT_FALSE(QFile::exists(dbPath()));
}

TEST_F(RecorderTest, ADatabaseLockedPastTheTimeoutSpoolsTheRunAndTheNextRunTakesItInOnce) {
  StationRecorder recorder(ConfigAt(dbPath()));
  const RunRow first = SampleRun(2);
  ASSERT_TRUE(recorder.record(first).stored);

  RunRow held = SampleRun(4, 0b1000);
  {
    // Another program holds the database's write lock all the time.
    const QString name = QStringLiteral("holder");
    {
      QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      other.setDatabaseName(dbPath());
      ASSERT_TRUE(other.open());
      QSqlQuery q(other);
      ASSERT_TRUE(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
      const StationRecorder::Outcome out = recorder.record(held);
      EXPECT_FALSE(out.stored);
      EXPECT_TRUE(out.spooled);
      ASSERT_EQ(out.errorLines.size(), 1);
      EXPECT_TRUE(out.errorLines[0].contains(dbPath())) << out.errorLines[0].toStdString();
      EXPECT_TRUE(out.errorLines[0].contains(QLatin1String("locked"))) << out.errorLines[0].toStdString();
      q.exec(QStringLiteral("ROLLBACK"));
      other.close();
    }
    QSqlDatabase::removeDatabase(name);
  }
  EXPECT_GT(QFileInfo(spoolPath()).size(), 0);

  const RunRow next = SampleRun(1);
  const StationRecorder::Outcome out = recorder.record(next);
  EXPECT_TRUE(out.stored);
  EXPECT_EQ(out.spoolTakenIn, 1);
  EXPECT_TRUE(out.errorLines.isEmpty());
  EXPECT_EQ(QFileInfo(spoolPath()).size(), 0);
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  EXPECT_EQ(db.check().runs, 3);
  const std::optional<RunRow> back = db.loadRun(held.runId);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(SameRun(*back, held));

  // A spool left behind by a crash after its runs went in: taken in again, still once.
  ASSERT_TRUE(QFile(spoolPath()).open(QIODevice::WriteOnly));
  QFile spool(spoolPath());
  ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
  spool.write(QJsonDocument(held.toJson()).toJson(QJsonDocument::Compact) + "\n{\"run_id\":\"cut sh");
  spool.close();
  const StationRecorder::SpoolState before = StationRecorder::ReadSpoolState(dbPath());
  EXPECT_EQ(before.waiting, 1);
  EXPECT_EQ(before.unreadable, 1);
  EXPECT_EQ(before.rejected, 0);
  const StationRecorder::Outcome again = recorder.takeInSpool();
  EXPECT_TRUE(again.stored);
  EXPECT_EQ(db.check().runs, 3);
  EXPECT_EQ(db.check().boxes, 7);
  // The line cut short is kept for a person, not dropped, and said where.
  EXPECT_TRUE(Bytes(spoolPath() + QStringLiteral(".rejected")).contains("cut sh"));
  EXPECT_EQ(again.spoolRejected, 1);
  EXPECT_EQ(again.errorLines,
            QStringList{QStringLiteral("ERROR! 1 line(s) of spool file \"%1\" could not be read as a run (cut short or not "
                                       "a run): set aside in \"%1.rejected\" for a person to look at.")
                            .arg(QDir::toNativeSeparators(spoolPath()))});
  const StationRecorder::SpoolState after = StationRecorder::ReadSpoolState(dbPath());
  EXPECT_EQ(after.waiting + after.unreadable, 0);
  EXPECT_EQ(after.rejected, 1);
}

// A large spool (runs that waited while the database could not be had) taken in while another
// program of the station ends its runs: the take-in's transactions are short, so each of the
// other program's runs goes in within its busy timeout instead of waiting in the spool too.
TEST_F(RecorderTest, ALargeSpoolTakenInNeverHoldsAnotherProgramsEndPastItsBusyTimeout) {
  constexpr int kWaiting = 40000;
  {
    QFile spool(spoolPath());
    ASSERT_TRUE(spool.open(QIODevice::WriteOnly));
    QByteArray lines;
    for (int i = 0; i < kWaiting; ++i)
      lines += QJsonDocument(SampleRun(4, 0b0100).toJson()).toJson(QJsonDocument::Compact) + '\n';
    ASSERT_EQ(spool.write(lines), lines.size());
  }
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  }
  std::atomic<bool> done{false};
  int written = 0;
  qint64 longestMs = 0;
  QStringList failed;
  std::thread other([&] {
    StationDb db(dbPath());
    QString reason;
    if (!db.open(&reason)) {
      failed << reason;
      return;
    }
    while (!done) {
      QElapsedTimer waited;
      waited.start();
      if (db.insertRun(SampleRun(1), &reason))
        ++written;
      else
        failed << reason;
      longestMs = std::max(longestMs, waited.elapsed());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const StationRecorder::Outcome out = StationRecorder(ConfigAt(dbPath())).takeInSpool();
  done = true;
  other.join();
  std::cout << "[ figure   ] another program's end waited at most " << longestMs << " ms in " << written
            << " runs during the take-in of " << kWaiting << " runs\n";
  EXPECT_TRUE(out.stored) << out.errorLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(out.spoolTakenIn, kWaiting);
  EXPECT_TRUE(failed.isEmpty()) << failed.size() << " of the other program's runs missed its busy timeout: "
                                << failed.value(0).toStdString();
  EXPECT_GT(written, 0);
  EXPECT_EQ(RunsIn(dbPath()), kWaiting + written);
  EXPECT_EQ(QFileInfo(spoolPath()).size(), 0);
}

// Files that are no database, each moved aside with its bytes and a new database started.
TEST_F(RecorderTest, AFileThatIsNoDatabaseIsMovedAsideNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<QByteArray()> bytes;
    // Known as no database by its first bytes, before SQLite opens it (which deletes the
    // journal files of a database it cannot read when it closes it).
    bool walKept;
  };
  const auto truncatedDatabase = [this]() {
    // A real database of many pages cut to its first pages.
    const QString full = dir.filePath(QStringLiteral("full.sqlite"));
    {
      StationDb db(full);
      QString reason;
      EXPECT_TRUE(db.open(&reason));
      std::vector<RunRow> runs;
      for (int i = 0; i < 300; ++i) runs.push_back(SampleRun(10));
      EXPECT_TRUE(db.insertRuns(runs, &reason));
      QSqlQuery(db.database()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    return Bytes(full).left(3 * 4096);
  };
  const Case cases[] = {
      {"garbage", [] { return QByteArray("this is the operator's shopping list\n").repeated(200); }, true},
      {"a ROM image", [] { return QByteArray(4096, '\xff'); }, true},
      {"a truncated database", truncatedDatabase, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& f : FilesIn(dir.path(), QStringLiteral("records.sqlite*"))) QFile::remove(dir.filePath(f));
    const QByteArray bytes = c.bytes();
    // Its journal files beside it belong to it: they go with it, never to the new one.
    const QByteArray wal = QByteArray("the broken file's write-ahead log\n").repeated(100);
    for (const auto& [suffix, content] : {std::pair{"", bytes}, std::pair{"-wal", wal}, std::pair{"-shm", QByteArray(32768, 's')}}) {
      QFile f(dbPath() + QLatin1String(suffix));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    const RunRow run = SampleRun(2);
    const StationRecorder::Outcome out = StationRecorder(ConfigAt(dbPath())).record(run);
    EXPECT_TRUE(out.stored);
    ASSERT_EQ(out.errorLines.size(), 1);
    EXPECT_TRUE(out.errorLines[0].contains(QLatin1String("is not a valid database"))) << out.errorLines[0].toStdString();
    EXPECT_TRUE(out.errorLines[0].contains(QLatin1String("moved aside"))) << out.errorLines[0].toStdString();
    const QStringList aside = FilesIn(dir.path(), QStringLiteral("records.sqlite.broken-*[0-9]"));
    ASSERT_EQ(aside.size(), 1) << aside.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(Bytes(dir.filePath(aside[0])), bytes);
    if (c.walKept) {
      EXPECT_EQ(Bytes(dir.filePath(aside[0]) + QStringLiteral("-wal")), wal);
    }
    EXPECT_EQ(RunsIn(dbPath()), 1);
    // The new database, closed, left no journal of the old one behind.
    EXPECT_FALSE(QFile::exists(dbPath() + QStringLiteral("-wal")));
    EXPECT_FALSE(QFile::exists(dbPath() + QStringLiteral("-shm")));
  }
}

#ifdef Q_OS_LINUX
// Two programs find the same file broken at once. The one that waits for the lock while the
// other moves the file aside and starts a new database looks again once it has the lock: it
// finds a database and writes its run there, never moving the other's new database aside.
TEST_F(RecorderTest, AProgramThatWaitedForTheMoveAsideLooksAgainBeforeMovingAnything) {
  {
    QFile f(dbPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, '\xff'));
  }
  const QString lockPath = SharedFileLock::lockPathFor(dbPath());
  auto held = std::make_unique<QLockFile>(lockPath);  // the other program, moving it aside
  ASSERT_TRUE(held->lock());
  // A program waiting for a lock reads its holder's lock file.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, QFile::encodeName(lockPath).constData(), IN_OPEN), 0);

  const RunRow run = SampleRun(2);
  StationRecorder::Outcome out;
  std::thread waiting([&] { out = StationRecorder(ConfigAt(dbPath())).record(run); });
  pollfd p{watch, POLLIN, 0};
  const bool waited = ::poll(&p, 1, 60000) == 1;
  ::close(watch);
  // Meanwhile the other program has moved the file aside and started a new database with its run.
  const RunRow others = SampleRun(3);
  if (waited) {
    QString movedTo, reason;
    EXPECT_TRUE(StationDb::MoveAside(dbPath(), &movedTo, &reason)) << reason.toStdString();
    StationDb db(dbPath());
    EXPECT_TRUE(db.open(&reason) && db.insertRun(others, &reason)) << reason.toStdString();
  }
  held.reset();
  waiting.join();
  ASSERT_TRUE(waited) << "the program never waited for the lock";

  EXPECT_TRUE(out.stored);
  EXPECT_TRUE(out.errorLines.isEmpty()) << out.errorLines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(FilesIn(dir.path(), QStringLiteral("records.sqlite.broken-*[0-9]")).size(), 1);
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_TRUE(db.loadRun(others.runId).has_value());
  EXPECT_TRUE(db.loadRun(run.runId).has_value());
  EXPECT_EQ(db.check().runs, 2);
}
#endif

TEST_F(RecorderTest, AFullOrReadOnlyFileSystemIsReportedAndTheNextRunsGoIn) {
  ScratchMount mount(1024);  // room for a new database of every table, and its first run
  if (!mount.mounted()) GTEST_SKIP() << mount.why().toStdString();
  const QString db = mount.path(QStringLiteral("records.sqlite"));
  StationRecorder recorder(ConfigAt(db));
  { auto o = recorder.record(SampleRun(1)); ASSERT_TRUE(o.stored) << o.errorLines.join('\n').toStdString(); }

  // Full: a filler takes every byte that is left.
  {
    QFile filler(mount.path(QStringLiteral("filler")));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray chunk(4096, 'f');
    while (filler.write(chunk) == chunk.size() && filler.flush()) {
    }
  }
  std::vector<RunRow> big;
  StationRecorder::Outcome out;
  for (int i = 0; i < 20 && !out.errorLines.size(); ++i) out = recorder.record(SampleRun(10));
  ASSERT_FALSE(out.stored);
  ASSERT_FALSE(out.errorLines.isEmpty());
  EXPECT_TRUE(out.errorLines.join(QLatin1Char(' ')).contains(db)) << out.errorLines.join(QLatin1Char('\n')).toStdString();
  QFile::remove(mount.path(QStringLiteral("filler")));
  const qint64 before = RunsIn(db);
  {
    const StationRecorder::Outcome after = recorder.record(SampleRun(1));
    ASSERT_TRUE(after.stored) << after.errorLines.join(QLatin1Char('\n')).toStdString();
  }
  // Whatever waited in the spool went in with it.
  EXPECT_EQ(QFileInfo(StationRecorder::SpoolPathFor(db)).size(), 0);
  EXPECT_GE(RunsIn(db), before + 1);

  // Read-only: neither the database nor the spool can be written; said, never a success.
  ASSERT_TRUE(mount.setReadOnly(true));
  out = recorder.record(SampleRun(1));
  EXPECT_FALSE(out.recorded());
  ASSERT_FALSE(out.errorLines.isEmpty());
  EXPECT_TRUE(out.errorLines.last().contains(QLatin1String("not in the records"))) << out.errorLines.last().toStdString();
  ASSERT_TRUE(mount.setReadOnly(false));
}

}  // namespace
}  // namespace kesto::test
