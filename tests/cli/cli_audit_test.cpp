// The audit trail as kesto-cli writes it and "kesto-cli audit" lists it: the image loaded and
// the serial-number settings, each only when it changes; --since; several programs at once;
// a database that cannot be read.

#include "cli_fixture.h"
#include "cli/audit_command.h"
#include "records/station_db.h"
#include "base/os_user.h"

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTimeZone>

#include <memory>
#include <vector>

namespace kesto::test {
namespace {

class CliAuditTest : public CliProcessTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }
  QString bench() const { return write(QStringLiteral("bench.ini"), InstantBench({QString(), QString()})); }
  // "kesto-cli audit ARGS" on the fixture's database; with `tz`, in that time zone (TZ).
  Result audit(QStringList args = {}, const QString& tz = {}) const {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    if (!tz.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("TZ"), tz);
      p.setProcessEnvironment(env);
    }
    p.start(QStringLiteral(KESTO_CLI_PATH), QStringList{QStringLiteral("audit"), QStringLiteral("--records"), dbPath()} + args);
    Result r;
    r.finished = p.waitForFinished(60000);
    r.exitCode = r.finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
  Result runImage(const QString& image, const QStringList& extra = {}) const {
    return run(withFiles(QStringList{QStringLiteral("run"), image, QStringLiteral("--bench"), bench(),
                                     QStringLiteral("--records"), dbPath()} +
                         extra));
  }
  // The small sample image under a name of its own.
  QString imageCopy(const QString& name) const { return write(name, FileBytes(Shipped("roms/sample-snx2-small.rom"))); }
};

// The listing's line: "<local time>  <user>  <program> <version>  <what>  <from> -> <to>".
QRegularExpressionMatch ListedLine(const QString& line) {
  static const QRegularExpression form(
      QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})  (\\S+)  (\\S+) (\\S+)  (.+?)  (.+) -> (.+)$"));
  return form.match(line);
}

// Each step of a station's day with kesto-cli, and the rows it adds to the listing (what, from,
// to): an image and serial-number settings are a row the first time and whenever they change,
// never at each run of the same ones.
TEST_F(CliAuditTest, RunsAddARowOnlyWhenTheImageOrTheSerialSettingsChange) {
  const QString a = imageCopy(QStringLiteral("a.rom"));
  const QString b = imageCopy(QStringLiteral("b.rom"));
  const QString shaA = Sha256Of(a);
  const QString shaB = Sha256Of(b);
  const QStringList serial{QStringLiteral("--serial-address"), QStringLiteral("0x100"), QStringLiteral("--serial-size"),
                           QStringLiteral("4"),       QStringLiteral("--serial-start"), QStringLiteral("1000"),
                           QStringLiteral("--serial-last"),   QStringLiteral("9999"),
                           QStringLiteral("--serial-format"), QStringLiteral("dec")};
  QStringList serialLast = serial;
  serialLast[serialLast.indexOf(QStringLiteral("9999"))] = QStringLiteral("5000");
  const QString serialText = QStringLiteral("Address=0x100 Size=4 Start=1000 Last=9999 Format=dec");
  const QString serialLastText = QStringLiteral("Address=0x100 Size=4 Start=1000 Last=5000 Format=dec");
  const QString imageA = QStringLiteral("a.rom (SHA-256 %1)").arg(shaA);
  const QString imageB = QStringLiteral("b.rom (SHA-256 %1)").arg(shaB);
  struct Row {
    QString what, from, to;
  };
  const struct {
    const char* step;
    QString image;
    QStringList extra;
    std::vector<Row> rows;
  } steps[] = {
      {"the first run", a, {}, {{QStringLiteral("image loaded"), QStringLiteral("-"), imageA}}},
      {"the same image again", a, {}, {}},
      {"another image", b, {}, {{QStringLiteral("image loaded"), imageA, imageB}}},
      {"serial numbers on", b, serial, {{QStringLiteral("serial range changed"), QStringLiteral("-"), serialText}}},
      {"the same range", b, serial, {}},
      {"the range's end moved", b, serialLast, {{QStringLiteral("serial range changed"), serialText, serialLastText}}},
      {"back to the first image, serial numbers off", a, {},
       {{QStringLiteral("image loaded"), imageB, imageA}, {QStringLiteral("serial range changed"), serialLastText, QStringLiteral("-")}}},
  };
  std::vector<Row> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    const Result r = runImage(step.image, step.extra);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QLatin1String("Audit trail"))) << r.err.toStdString();
    expected.insert(expected.end(), step.rows.begin(), step.rows.end());
    const Result listed = audit();
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QStringList lines = listed.outLines();
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(expected.size())) << listed.out.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines.at(i).toStdString());
      const QRegularExpressionMatch m = ListedLine(lines.at(i));
      ASSERT_TRUE(m.hasMatch());
      EXPECT_EQ(m.captured(2), OsUserName());
      EXPECT_EQ(m.captured(3), QStringLiteral("cli"));
      EXPECT_EQ(m.captured(4), QStringLiteral(KESTO_VERSION_TEXT));
      EXPECT_EQ(m.captured(5), expected[static_cast<std::size_t>(i)].what);
      EXPECT_EQ(m.captured(6), expected[static_cast<std::size_t>(i)].from);
      EXPECT_EQ(m.captured(7), expected[static_cast<std::size_t>(i)].to);
    }
  }
}

// Rows of known times: listed oldest first in the station's local time (here 5:30 ahead of
// UTC), and from a date or a date and time of that time on; a --since that is neither is refused.
TEST_F(CliAuditTest, SinceListsTheRowsFromADateOrATimeOn) {
  const QString zone = QStringLiteral("IST-05:30");
  const QDateTime base = QDateTime(QDate(2026, 12, 30), QTime(18, 29, 59), QTimeZone::utc());  // 23:59:59 there
  const struct {
    qint64 offsetMs;
    const char* to;
  } rows[] = {{2000, "third"}, {0, "first"}, {1000, "second"}, {86400000 + 1000, "fourth"}};
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    for (const auto& r : rows) {
      AuditRow row;
      row.atMs = base.toMSecsSinceEpoch() + r.offsetMs;
      row.osUser = QStringLiteral("ann");
      row.program = QStringLiteral("window");
      row.station = QStringLiteral("s");
      row.what = QStringLiteral("counters reset");
      row.from = QStringLiteral("x\x1b[31my");  // a control character is printed as its code
      row.to = QString::fromLatin1(r.to);
      ASSERT_TRUE(db.appendAudit(row, &reason)) << reason.toStdString();
    }
  }
  const Result all = audit({}, zone);
  ASSERT_EQ(all.exitCode, 0) << all.err.toStdString();
  EXPECT_EQ(all.outLines(), (QStringList{
                                QStringLiteral("2026-12-30 23:59:59  ann  window  counters reset  x\\x1B[31my -> first"),
                                QStringLiteral("2026-12-31 00:00:00  ann  window  counters reset  x\\x1B[31my -> second"),
                                QStringLiteral("2026-12-31 00:00:01  ann  window  counters reset  x\\x1B[31my -> third"),
                                QStringLiteral("2027-01-01 00:00:00  ann  window  counters reset  x\\x1B[31my -> fourth"),
                            }));
  const struct {
    const char* since;
    QStringList tos;
  } cases[] = {
      {"2026-12-30", {"first", "second", "third", "fourth"}},
      {"2026-12-31", {"second", "third", "fourth"}},
      {"2026-12-31 00:00:01", {"third", "fourth"}},
      {"2026-12-31T00:00:02", {"fourth"}},
      {"2027-01-02", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    const Result r = audit({QStringLiteral("--since"), QString::fromLatin1(c.since)}, zone);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList tos;
    for (const QString& line : r.outLines()) tos << line.section(QStringLiteral(" -> "), -1);
    EXPECT_EQ(tos, c.tos);
  }
  for (const char* bad : {"yesterday", "2026-13-01", "2026-12-31 25:00", "12/31/2026"}) {
    SCOPED_TRACE(bad);
    const Result r = audit({QStringLiteral("--since"), QString::fromLatin1(bad)});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(r.err.contains(QStringLiteral("Option --since takes a date"))) << r.err.toStdString();
  }
}

// Four programs of the station start at once with images of their own, on a database none of
// them has made yet: every one of them has its row, and none says it could not write it.
TEST_F(CliAuditTest, ProgramsStartedAtOnceEachGetTheirRow) {
  constexpr int kPrograms = 4;
  const QString benchFile = bench();
  std::vector<std::unique_ptr<QProcess>> programs;
  for (int i = 0; i < kPrograms; ++i) {
    const QString image = imageCopy(QStringLiteral("p%1.rom").arg(i));
    const QString settings = write(QStringLiteral("settings-%1.ini").arg(i), "[Settings]\n");
    auto p = std::make_unique<QProcess>();
    p->setWorkingDirectory(dir_.path());
    p->start(QStringLiteral(KESTO_CLI_PATH),
             {QStringLiteral("run"), image, QStringLiteral("--bench"), benchFile, QStringLiteral("--records"), dbPath(),
              QStringLiteral("--settings"), settings, QStringLiteral("--log-dir"), path(QStringLiteral("logs-%1").arg(i))});
    programs.push_back(std::move(p));
  }
  for (int i = 0; i < kPrograms; ++i) {
    SCOPED_TRACE(i);
    QProcess& p = *programs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_FALSE(err.contains(QLatin1String("Audit trail"))) << err.toStdString();
  }
  const Result listed = audit();
  ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
  QStringList images;
  for (const QString& line : listed.outLines()) images << line.section(QStringLiteral(" -> "), -1).section(QLatin1Char(' '), 0, 0);
  images.sort();
  EXPECT_EQ(images, (QStringList{QStringLiteral("p0.rom"), QStringLiteral("p1.rom"), QStringLiteral("p2.rom"),
                                 QStringLiteral("p3.rom")}));
}

// A database that cannot be read is said with its name, and nothing is listed.
TEST_F(CliAuditTest, ADatabaseThatCannotBeReadIsSaid) {
  const struct {
    const char* name;
    QByteArray content;  // empty: no file
    bool laterSchema;
    const char* says;
  } cases[] = {
      {"no database yet", {}, false, "does not exist"},
      {"no database at all", QByteArray(4096, 'x'), false, "cannot be read: file is not a database"},
      {"of a later version", "sqlite", true, "cannot be read: it was written by a later version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(dbPath());
    if (c.laterSchema) {
      StationDb db(dbPath());
      QString reason;
      ASSERT_TRUE(db.open(&reason));
      QSqlQuery(db.database()).exec(QStringLiteral("PRAGMA user_version=%1").arg(StationDb::CurrentSchemaVersion() + 1));
    } else if (!c.content.isEmpty()) {
      write(QStringLiteral("records.sqlite"), c.content);
    }
    const Result r = audit();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("kesto-cli: records database \"%1\" ").arg(QDir::toNativeSeparators(dbPath()))))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
  }
}

// A run whose audit row cannot be written says so and runs on: the run passes and is recorded
// (a trigger of the database refuses its audit rows alone).
TEST_F(CliAuditTest, ARowThatCannotBeWrittenIsSaidAndTheRunGoesOn) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
    ASSERT_TRUE(QSqlQuery(db.database())
                    .exec(QStringLiteral("CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, "
                                         "'the audit is refused here'); END")));
  }
  const Result r = runImage(imageCopy(QStringLiteral("a.rom")));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QStringLiteral("kesto-cli: ERROR! Audit trail: \"image loaded\" could not be recorded in \"%1\": "
                                            "the audit is refused here.")
                                 .arg(QDir::toNativeSeparators(dbPath()))))
      << r.err.toStdString();
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  EXPECT_EQ(db.check().runs, 1);
}

}  // namespace
}  // namespace kesto::test
