// The audit trail: rows as RecordAudit writes them and the station database gives them back,
// from several programs at once; records off; a database that cannot take them.

#include "base/os_user.h"
#include "records/station_db.h"
#include "station/audit_trail.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "support/qt_print.h"

namespace kesto::test {
namespace {

// Each test gets its own temporary folder. records() and rows() both name the same file in it, so
// what a test writes through the one is read back through the other, over a connection opened
// afresh for each reading.
class AuditTrailTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // Built anew on each call, so a test may change its copy. The enabled flag keeps its default,
  // and the tests that expect rows depend on that default being on.
  RecordsConfig records() const {
    RecordsConfig c;
    c.databasePath = dir.filePath(QStringLiteral("records.sqlite"));
    c.station = QStringLiteral("station-a");
    return c;
  }
  // auditRows runs only if open succeeded. A failure here is not fatal to the test: the caller
  // still gets a vector, so callers check its size before they index into it.
  std::vector<AuditRow> rows(std::optional<qint64> sinceMs = {}) {
    StationDb db(records().databasePath);
    QString reason;
    std::vector<AuditRow> out;
    EXPECT_TRUE(db.open(&reason) && db.auditRows(sinceMs, &out, &reason)) << reason.toStdString();
    return out;
  }
};

TEST_F(AuditTrailTest, ARowHoldsItsTimeUserProgramStationAndChangeAndComesBackInOrder) {
  const AuditEntry entries[] = {
      {QString::fromLatin1(kAuditImageLoaded), QString(), QStringLiteral("a.rom (sha256 00ff)")},
      {QString::fromLatin1(kAuditOptionChanged), QStringLiteral("Program: on"), QStringLiteral("Program: off")},
      {QString::fromLatin1(kAuditCountersReset), QStringLiteral("Pass 3, Fail 1"), QStringLiteral("Pass 0, Fail 0")},
  };
  // The two clock readings bracket the writes, as RecordAudit takes no time from its caller: each
  // row's atMs must lie between them, both ends included.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  QString reason;
  for (const AuditEntry& e : entries)
    ASSERT_TRUE(RecordAudit(records(), QString::fromLatin1(kAuditWindow), e, &reason)) << reason.toStdString();
  // The fourth row repeats the first entry under the other program, so only the program can tell
  // rows 0 and 3 apart by content.
  ASSERT_TRUE(RecordAudit(records(), QString::fromLatin1(kAuditCli), entries[0], &reason)) << reason.toStdString();
  const qint64 after = QDateTime::currentMSecsSinceEpoch();

  const std::vector<AuditRow> got = rows();
  ASSERT_EQ(got.size(), 4U);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The index wraps for the repeated entry: row 3 gives 3 % 3 = 0, the first entry again.
    const AuditEntry& e = entries[i % 3];
    EXPECT_EQ(got[i].what, e.what);
    EXPECT_EQ(got[i].from, e.from);
    EXPECT_EQ(got[i].to, e.to);
    EXPECT_EQ(got[i].osUser, OsUserName());
    EXPECT_EQ(got[i].station, QStringLiteral("station-a"));
    EXPECT_EQ(got[i].programVersion, QStringLiteral(KESTO_VERSION_TEXT));
    EXPECT_GE(got[i].atMs, before);
    EXPECT_LE(got[i].atMs, after);
    // Ids must rise strictly, but times may be equal, since several rows can be written within one
    // millisecond.
    if (i > 0) {
      EXPECT_GT(got[i].id, got[i - 1].id);
      EXPECT_GE(got[i].atMs, got[i - 1].atMs);
    }
  }
  // Spelled out instead of using the constants, so a change to the stored program names fails
  // here.
  EXPECT_EQ(got[0].program, QStringLiteral("window"));
  EXPECT_EQ(got[3].program, QStringLiteral("cli"));
}

// Rows of any time, as another program's clock may have given them: listed by their time, and
// from a time on.
TEST_F(AuditTrailTest, RowsAreListedByTheirTimeAndFromATimeOn) {
  // Rows go in through StationDb itself, because the test has to choose their times.
  StationDb db(records().databasePath);
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  // Neither in order nor distinct: the order of insertion differs from the order of time, and both
  // rows of 2000 must survive.
  const qint64 times[] = {3000, 1000, 2000, 2000, 5000};
  for (const qint64 t : times) {
    AuditRow r;
    r.atMs = t;
    r.osUser = QStringLiteral("ann");
    r.program = QStringLiteral("cli");
    r.station = QStringLiteral("s");
    r.what = QStringLiteral("image loaded");
    r.to = QString::number(t);
    // Starts at 0 so that the check below shows appendAudit really handed back an id.
    qint64 id = 0;
    ASSERT_TRUE(db.appendAudit(r, &reason, &id)) << reason.toStdString();
    EXPECT_GT(id, 0);
  }
  // The start time is inclusive: 2000 keeps both rows of 2000, 2001 drops them and leaves 3000 and
  // 5000. A time after the last row gives an empty list, not a failure.
  const struct {
    std::optional<qint64> since;
    std::vector<qint64> times;
  } cases[] = {
      {std::nullopt, {1000, 2000, 2000, 3000, 5000}},
      {2000, {2000, 2000, 3000, 5000}},
      {2001, {3000, 5000}},
      {5001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.value_or(-1));
    std::vector<AuditRow> got;
    ASSERT_TRUE(db.auditRows(c.since, &got, &reason)) << reason.toStdString();
    std::vector<qint64> gotTimes;
    for (const AuditRow& r : got) gotTimes.push_back(r.atMs);
    EXPECT_EQ(gotTimes, c.times);
  }
}

// The changes a station notes only when they are changes: each step of a session, whether it
// writes a row, and the row's from and to.
TEST_F(AuditTrailTest, AnImageOrSerialSettingsAreARowOnlyWhenTheyChange) {
  const QString a = QString(64, QLatin1Char('a'));
  const QString b = QString(64, QLatin1Char('b'));
  const QString imageA = QStringLiteral("x.rom (SHA-256 %1)").arg(a);
  const QString imageB = QStringLiteral("x.rom (SHA-256 %1)").arg(b);
  SerialSettings none;
  SerialSettings first;
  first.set(QStringLiteral("Start"), QStringLiteral("1"));
  first.set(QStringLiteral("Address"), QStringLiteral("0x1F0"));
  SerialSettings second = first;
  second.set(QStringLiteral("Last"), QStringLiteral("99"));
  // The text keeps an order of its own: Address comes before Start although Start was set first,
  // and Last follows both.
  const QString firstText = QStringLiteral("Address=0x1F0 Start=1");
  const QString secondText = QStringLiteral("Address=0x1F0 Start=1 Last=99");
  enum Kind { Image, Serial };
  // The steps build on each other, so their order matters. An image is compared with the last one
  // of the same program: cli's first load of a is a row although window already has one. Serial
  // settings are compared across programs: what window set is no change when cli has the same.
  const struct {
    const char* step;
    Kind kind;
    const char* program;
    QString sha;         // Image
    SerialSettings serial;  // Serial
    bool row;
    QString from, to;
  } steps[] = {
      {"an image not loaded", Image, "window", QString(), {}, false, {}, {}},
      {"the first image", Image, "window", a, {}, true, QString(), imageA},
      {"the same file at the next start", Image, "window", a, {}, false, {}, {}},
      {"the same file in the other program: its own first", Image, "cli", a, {}, true, QString(), imageA},
      {"the file's bytes changed", Image, "window", b, {}, true, imageA, imageB},
      {"the other program still loads its own", Image, "cli", a, {}, false, {}, {}},
      {"back to the first bytes", Image, "window", a, {}, true, imageB, imageA},
      {"no serial numbers, none before", Serial, "window", {}, none, false, {}, {}},
      {"serial numbers set", Serial, "window", {}, first, true, QString(), firstText},
      {"the same in the other program", Serial, "cli", {}, first, false, {}, {}},
      {"a range changed by the other program", Serial, "cli", {}, second, true, firstText, secondText},
      {"the same again", Serial, "window", {}, second, false, {}, {}},
      {"serial numbers off", Serial, "window", {}, none, true, secondText, QString()},
  };
  std::size_t rowsBefore = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    QString reason;
    // Starts as the opposite of what is expected, so a call that leaves it untouched fails the
    // check below.
    bool recorded = !step.row;
    const bool ok = step.kind == Image
                        ? RecordImageLoaded(records(), QString::fromLatin1(step.program), QStringLiteral("x.rom"), step.sha,
                                            &reason, &recorded)
                        : RecordSerialSettings(records(), QString::fromLatin1(step.program), step.serial, &reason, &recorded);
    // A step with nothing to note must succeed too; only recorded tells the two outcomes apart.
    ASSERT_TRUE(ok) << reason.toStdString();
    EXPECT_EQ(recorded, step.row);
    // Before the first row there may be no database, and rows() would create one by opening it, so
    // a missing file counts as no rows.
    const std::vector<AuditRow> got = QFile::exists(records().databasePath) ? rows() : std::vector<AuditRow>{};
    ASSERT_EQ(got.size(), rowsBefore + (step.row ? 1 : 0));
    rowsBefore = got.size();
    // Without a new row, the last one belongs to an earlier step and says nothing about this one.
    if (!step.row) continue;
    EXPECT_EQ(got.back().what, step.kind == Image ? QStringLiteral("image loaded") : QStringLiteral("serial range changed"));
    EXPECT_EQ(got.back().program, QString::fromLatin1(step.program));
    EXPECT_EQ(got.back().from, step.from);
    EXPECT_EQ(got.back().to, step.to);
  }
}

TEST_F(AuditTrailTest, RecordsOffWriteNothing) {
  RecordsConfig off = records();
  off.enabled = false;
  QString reason;
  // Records being off is no failure: the call returns true, and not even an empty database may
  // appear.
  EXPECT_TRUE(RecordAudit(off, QStringLiteral("cli"), {QStringLiteral("counters reset"), {}, {}}, &reason));
  EXPECT_FALSE(QFile::exists(off.databasePath));
}

// Several programs of the station append at once, each on a connection of its own: every row
// is there once, with an id of its own (the first of them makes the database).
TEST_F(AuditTrailTest, ProgramsAppendingAtOnceEachGetEveryRowIn) {
  constexpr int kPrograms = 4;
  constexpr int kRows = 25;
  std::vector<std::thread> programs;
  // Sized before the threads start and never resized; each thread touches only its own element, so
  // no lock is needed.
  std::vector<int> failures(kPrograms, 0);
  for (int p = 0; p < kPrograms; ++p)
    programs.emplace_back([this, p, &failures] {
      for (int i = 0; i < kRows; ++i) {
        QString reason;
        // Program and row number go in as from and to, which makes each of the 4 * 25 = 100
        // changes unique.
        if (!RecordAudit(records(), QStringLiteral("cli"),
                         {QStringLiteral("option changed"), QString::number(p), QString::number(i)}, &reason))
          ++failures[p];
      }
    });
  // The counters and the database are read only after all threads have ended.
  for (std::thread& t : programs) t.join();
  for (int p = 0; p < kPrograms; ++p) EXPECT_EQ(failures[p], 0) << "program " << p;
  const std::vector<AuditRow> got = rows();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPrograms * kRows));
  std::set<qint64> ids;
  std::set<std::pair<QString, QString>> changes;
  for (const AuditRow& r : got) {
    ids.insert(r.id);
    changes.insert({r.from, r.to});
  }
  // With 100 rows, 100 distinct ids show that none is shared, and 100 distinct changes show that
  // no row was doubled in place of a lost one.
  EXPECT_EQ(ids.size(), got.size());
  EXPECT_EQ(changes.size(), got.size());
}

// A database that cannot take the row says why; a file that is no database is left as it is.
TEST_F(AuditTrailTest, ADatabaseThatCannotTakeTheRowSaysWhyAndIsLeftAsItIs) {
  const AuditEntry entry{QStringLiteral("counters reset"), QStringLiteral("Pass 1"), QStringLiteral("Pass 0")};
  const struct {
    const char* name;
    std::function<void(const QString& path)> make;
    const char* reasonHas;
  } cases[] = {
      {"no database",
       [](const QString& path) {
         // The file is closed, and its bytes written out, when f goes out of scope, before the
         // test takes its copy of them.
         QFile f(path);
         f.open(QIODevice::WriteOnly);
         f.write(QByteArray(4096, 'x'));
       },
       "not a database"},
      {"of a later version",
       [](const QString& path) {
         // A real database is made first, then its version number is raised to one above the
         // current, so the version alone is the reason to refuse it.
         StationDb db(path);
         QString reason;
         db.open(&reason);
         QSqlQuery(db.database()).exec(QStringLiteral("PRAGMA user_version=%1").arg(StationDb::CurrentSchemaVersion() + 1));
       },
       "later version"},
      {"in no folder", [](const QString&) {}, "folder does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir place;
    RecordsConfig config = records();
    // Compared as string_view because == on two char pointers would compare addresses. The folder
    // "gone" is never created.
    config.databasePath = std::string_view(c.name) == "in no folder" ? place.filePath(QStringLiteral("gone/records.sqlite"))
                                                                     : place.filePath(QStringLiteral("records.sqlite"));
    c.make(config.databasePath);
    QFile before(config.databasePath);
    // A file that cannot be opened counts as empty, so in the case without a folder both readings
    // are empty and equal.
    const QByteArray bytes = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray();
    before.close();
    QString reason;
    EXPECT_FALSE(RecordAudit(config, QStringLiteral("window"), entry, &reason));
    EXPECT_TRUE(reason.contains(QLatin1String(c.reasonHas))) << reason.toStdString();
    QFile after(config.databasePath);
    // Byte for byte: a refused database must not be altered by the attempt to open it either.
    EXPECT_EQ(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray(), bytes);
    // Both values go into one arg call, so a percent sign and digit in the path cannot be taken
    // for the place of the reason.
    EXPECT_EQ(AuditFailureLine(config, entry, reason),
              QStringLiteral("ERROR! Audit trail: \"counters reset\" could not be recorded in \"%1\": %2.")
                  .arg(QDir::toNativeSeparators(config.databasePath), reason));
  }
}

}  // namespace
}  // namespace kesto::test
