// kesto-cli report as a process: the database it reads, its formats and output file, the
// width of its text, and a clear message with status 2 for whatever it cannot use.

#include "cli_fixture.h"
#include "records/report_fixture.h"

#include <QJsonArray>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlQuery>

#include <algorithm>

namespace kesto::test {
namespace {

// Each test starts with a station database in its own folder, then starts the real program on it
// and judges only exit status, the two output streams and written files. The expected figures come
// from the six hand-made runs A to F, which hold 10 passes and 4 failures in all. A change to
// HandStation() therefore changes the numbers in nearly every test below.
class CliReportTest : public CliProcessTest {
 protected:
  void SetUp() override {
    CliProcessTest::SetUp();
    WriteStation(dbPath(), HandStation());
  }
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }

  // kesto-cli report with these arguments; COLUMNS as given (unset when empty).
  Result report(const QStringList& args, const QByteArray& columns = {}) const {
    // The child writes into pipes, so the program sees redirected output, never a terminal.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The COLUMNS of the shell that started the tests must not reach the child, or the width cases
    // would depend on the developer's window.
    env.remove(QStringLiteral("COLUMNS"));
    if (!columns.isEmpty()) env.insert(QStringLiteral("COLUMNS"), QString::fromLatin1(columns));
    p.setProcessEnvironment(env);
    // Relative names in the arguments, such as missing.sqlite or report.html, resolve in the
    // test's folder because the child starts there.
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), QStringList{QStringLiteral("report")} + args);
    Result r;
    // A program that could not be started gives back the untouched Result, without output or exit
    // status from any process.
    if (!p.waitForStarted()) return r;
    // Waiting also drains both pipes into QProcess's buffers, so a long report cannot block the
    // child on a full pipe. After 60 seconds finished stays false.
    r.finished = p.waitForFinished(60000);
    // A crash has no meaningful exit code; -1 keeps it apart from the statuses 0 and 2 that the
    // tests expect.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
};

TEST_F(CliReportTest, JsonOfTheNamedDatabaseHasItsFigures) {
  // The start date cuts the six runs to four, so the figures below also show that --since reaches
  // the query: 6 of the 10 passes and 1 of the 4 failures remain.
  const Result r = report({QStringLiteral("--records"), dbPath(), QStringLiteral("--by"), QStringLiteral("day"),
                           QStringLiteral("--format"), QStringLiteral("json"), QStringLiteral("--since"), QStringLiteral("2026-03-03")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.err, QString());
  const QJsonObject json = QJsonDocument::fromJson(r.out.toUtf8()).object();
  const QJsonObject summary = json.value(QStringLiteral("summary")).toObject();
  EXPECT_EQ(summary.value(QStringLiteral("runs")).toInteger(), 4);
  EXPECT_EQ(summary.value(QStringLiteral("pass")).toInteger(), 6);
  EXPECT_EQ(summary.value(QStringLiteral("fail")).toInteger(), 1);
  EXPECT_EQ(summary.value(QStringLiteral("interrupted")).toInteger(), 1);
  const QJsonArray groups = json.value(QStringLiteral("groups")).toArray();
  // A day without runs gets no group: 2026-03-04 lies between the two keys but does not appear.
  // The days come in ascending order.
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("key")).toString(), QStringLiteral("2026-03-03"));
  EXPECT_EQ(groups.at(1).toObject().value(QStringLiteral("key")).toString(), QStringLiteral("2026-03-05"));
}

// --by job: the runs of each job and revision, those without a job apart.
TEST_F(CliReportTest, ByJobGroupsTheRunsOfEachJobAndRevision) {
  // The jobs are set on a copy and written to a database of their own, which leaves records.sqlite
  // as SetUp() made it.
  std::vector<RunRow> runs = HandStation();
  for (RunRow& r : runs)
    if (r.runId == QLatin1String("A") || r.runId == QLatin1String("C")) {
      // A and C get the same name, revision and hash so that they fall into one group; the hash
      // has the 64 hex digits of a SHA-256.
      r.jobName = QStringLiteral("fw-line3");
      r.jobRevision = QStringLiteral("B");
      r.jobSha256 = QString(64, QLatin1Char('c'));
    }
  const QString db = path(QStringLiteral("jobs.sqlite"));
  WriteStation(db, runs);
  const Result r = report({QStringLiteral("--records"), db, QStringLiteral("--by"), QStringLiteral("job"), QStringLiteral("--format"),
                           QStringLiteral("json")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonArray groups = QJsonDocument::fromJson(r.out.toUtf8()).object().value(QStringLiteral("groups")).toArray();
  // One group for the job and one for the four runs without a job, which comes last.
  ASSERT_EQ(groups.size(), 2) << r.out.toStdString();
  EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("job")).toString(), QStringLiteral("fw-line3"));
  EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("revision")).toString(), QStringLiteral("B"));
  EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("pass")).toInteger(), 4);  // A's 3 and C's 1
  // The key has to be present with an explicit null: a missing key would be undefined in
  // QJsonValue, and isNull() is false for that.
  EXPECT_TRUE(groups.at(1).toObject().value(QStringLiteral("job")).isNull());
  // The 10 passes of the station less the 4 of the job.
  EXPECT_EQ(groups.at(1).toObject().value(QStringLiteral("pass")).toInteger(), 6);
}

// --shift gives the figures over the time of day per shift, in JSON as by_shift. The hand
// station's runs start between 10:00 and 14:00 UTC: the shifts 00:00 and 12:00 UTC, given in
// local time, split them the same way in every time zone whose offset is whole hours.
TEST_F(CliReportTest, ShiftsAreReadFromTheOptionIntoTheJson) {
  // fromMSecsSinceEpoch() gives local time, so this is the local clock time at UTC midnight: 02:00
  // in a zone two hours ahead of UTC.
  const QTime midnightUtc = QDateTime::fromMSecsSinceEpoch(UtcMs("2026-03-02T00:00:00")).time();
  if (midnightUtc.minute() != 0) GTEST_SKIP() << "a time zone off the whole hour";
  const QString a = midnightUtc.toString(QStringLiteral("HH:mm"));
  // QTime wraps at midnight, so a zone ten hours behind UTC gives 14:00 for the first shift and
  // 02:00 for the second.
  const QString b = midnightUtc.addSecs(12 * 3600).toString(QStringLiteral("HH:mm"));
  // The start times are passed with b before a. Where a is the earlier one they are out of order,
  // and the program has to sort them.
  const Result r = report({QStringLiteral("--records"), dbPath(), QStringLiteral("--format"), QStringLiteral("json"),
                           QStringLiteral("--shift"), b + QLatin1Char(',') + a});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject json = QJsonDocument::fromJson(r.out.toUtf8()).object();
  // The shifts take the place of the hourly figures; the two are not given together.
  EXPECT_FALSE(json.contains(QStringLiteral("by_hour")));
  const QJsonArray shifts = json.value(QStringLiteral("by_shift")).toArray();
  ASSERT_EQ(shifts.size(), 2);
  // Sorted by start: the shift from 00:00 UTC holds A, C and F (10:00 and 11:00), the one from
  // 12:00 UTC B, D and E (12:00 to 14:00).
  const QJsonObject first = shifts.at(a < b ? 0 : 1).toObject();
  // Zero-padded HH:mm strings compare in the order of their times. With a 02:00 and b 14:00 the
  // shift from UTC midnight is entry 0; with a 14:00 and b 02:00 it is entry 1.
  const QJsonObject second = shifts.at(a < b ? 1 : 0).toObject();
  // A shift ends where the next one starts, and the last runs on past midnight to the first. With
  // 02:00 and 14:00 the keys are 02:00-14:00 and 14:00-02:00.
  EXPECT_EQ(first.value(QStringLiteral("key")).toString(), a + QLatin1Char('-') + b);
  EXPECT_EQ(first.value(QStringLiteral("runs")).toInteger(), 3);
  EXPECT_EQ(first.value(QStringLiteral("pass")).toInteger(), 8);
  EXPECT_EQ(first.value(QStringLiteral("fail")).toInteger(), 1);
  EXPECT_EQ(second.value(QStringLiteral("key")).toString(), b + QLatin1Char('-') + a);
  // Both shifts together must give the whole station: 3 + 3 runs, 8 + 2 passes and 1 + 3 failures.
  EXPECT_EQ(second.value(QStringLiteral("runs")).toInteger(), 3);
  EXPECT_EQ(second.value(QStringLiteral("pass")).toInteger(), 2);
  EXPECT_EQ(second.value(QStringLiteral("fail")).toInteger(), 3);
}

TEST_F(CliReportTest, TheDatabaseOfTheSettingsIsReadWhenNoneIsNamed) {
  // No --records is passed in this test, so the database can only come from this entry.
  write(QStringLiteral("settings.ini"), "[Records]\nDatabase=records.sqlite\n");
  const Result r = report({QStringLiteral("--settings"), settingsPath(), QStringLiteral("--format"), QStringLiteral("csv")});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The line breaks on both sides pin the whole CSV row, so a value such as 100 would not match.
  EXPECT_TRUE(r.out.contains(QStringLiteral("\nsummary,,,pass,10\n"))) << r.out.toStdString();
}

TEST_F(CliReportTest, TextFitsColumnsOrEightyWhenRedirected) {
  struct Case {
    QByteArray columns;
    int width;
  };
  // A narrow and a wide number are taken as they are. The empty value leaves COLUMNS unset and
  // "wide" is no number; both fall back to 80.
  for (const Case& c : {Case{"44", 44}, Case{"", 80}, Case{"wide", 80}, Case{"132", 132}}) {
    const Result r = report({QStringLiteral("--records"), dbPath(), QStringLiteral("--by"), QStringLiteral("work-order")}, c.columns);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // 10 passes out of 14 chips are 71.43 %; the figure must survive even the layout of 44
    // columns.
    EXPECT_TRUE(r.out.contains(QStringLiteral("71.43 %"))) << r.out.toStdString();
    int widest = 0;
    for (const QString& line : r.out.split(QLatin1Char('\n'))) widest = std::max(widest, static_cast<int>(line.size()));
    // The upper bound alone would also accept a layout that ignores COLUMNS and stays narrow. The
    // lower bound below rules that out: at 132 the longest line must exceed 112 characters, which
    // a text fixed at 80 cannot reach.
    EXPECT_LE(widest, c.width) << "COLUMNS=" << c.columns.toStdString() << "\n" << r.out.toStdString();
    // The text uses the width it has: the first paragraph is wrapped to it.
    EXPECT_GT(widest, c.width - 20) << "COLUMNS=" << c.columns.toStdString();
  }
}

TEST_F(CliReportTest, HtmlGoesIntoTheOutputFile) {
  const Result r = report({QStringLiteral("--records"), dbPath(), QStringLiteral("--format"), QStringLiteral("html"),
                           QStringLiteral("-o"), QStringLiteral("report.html")});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // With an output file, standard output stays empty.
  EXPECT_EQ(r.out, QString());
  const QString html = QString::fromUtf8(FileBytes(path(QStringLiteral("report.html"))));
  EXPECT_TRUE(html.startsWith(QStringLiteral("<!DOCTYPE html>")));
  // The space after the tag name makes this count opening tags only: the page holds four drawings.
  EXPECT_EQ(html.count(QStringLiteral("<svg ")), 4);
  EXPECT_TRUE(html.contains(QStringLiteral("<h2>Chips and yield per hour of the day</h2>")));
}

TEST_F(CliReportTest, WhatCannotBeUsedIsNamedWithStatusTwo) {
  // 200 lines of 32 bytes make 6400 bytes, well beyond SQLite's 100-byte header, so the file is
  // refused for its content and not for being too short.
  write(QStringLiteral("notes.sqlite"), QByteArray("these are notes, not a database\n").repeated(200));
  {
    StationDb newer(path(QStringLiteral("newer.sqlite")));
    ASSERT_TRUE(newer.open(nullptr));
    // The schema is a valid one made by open(); only its version number is one too high, so
    // nothing else can cause the refusal.
    ASSERT_TRUE(QSqlQuery(newer.database()).exec(QStringLiteral("PRAGMA user_version=%1").arg(StationDb::CurrentSchemaVersion() + 1)));
  }
  struct Case {
    QStringList args;
    // The expected start of the message after the program's name, with %1 standing for the test's
    // folder.
    const char* message;
  };
  const QString records = QStringLiteral("--records");
  // The first four cases have an unusable database. The others name the good one, so that only the
  // option or argument after it can be refused.
  const Case cases[] = {
      {{records, QStringLiteral("missing.sqlite")}, "records database \"%1/missing.sqlite\" does not exist."},
      {{records, QStringLiteral("notes.sqlite")}, "records database \"%1/notes.sqlite\" cannot be read: "},
      {{records, QStringLiteral("newer.sqlite")},
       "records database \"%1/newer.sqlite\" cannot be read: it was written by a later version of the program"},
      {{records, dir_.path()}, "records database \"%1\" is not a file."},
      {{records, dbPath(), QStringLiteral("--by"), QStringLiteral("week")},
       "Option --by takes day, box, image, error, operator, work-order, station or job, not \"week\"."},
      {{records, dbPath(), QStringLiteral("--since"), QStringLiteral("yesterday")}, "Option --since: \"yesterday\" is no date"},
      {{records, dbPath(), QStringLiteral("--since"), QStringLiteral("2026-03-05"), QStringLiteral("--until"),
        QStringLiteral("2026-03-01")},
       "Option --until must be later than --since."},
      {{records, dbPath(), QStringLiteral("--format"), QStringLiteral("pdf")}, "Option --format takes text, csv, json or html, not \"pdf\"."},
      {{records, dbPath(), QStringLiteral("--simulated"), QStringLiteral("yes")},
       "Option --simulated takes include or only, not \"yes\"."},
      {{records, dbPath(), QStringLiteral("--shift"), QStringLiteral("06:00,25:00")},
       "Option --shift: \"25:00\" is no time of day: give the shifts' start times as HH:MM, such as 06:00,14:00,22:00."},
      {{records, dbPath(), QStringLiteral("--shift"), QStringLiteral("06:00")},
       "Option --shift: give at least two start times, such as 06:00,18:00 (one is the whole day)."},
      {{records, dbPath(), QStringLiteral("--shift"), QStringLiteral("06:00,06:00")}, "Option --shift: 06:00 is given twice."},
      {{records, dbPath(), QStringLiteral("--shift"), QStringLiteral("06:00,18:00"), QStringLiteral("--shift"), QStringLiteral("07:00,19:00")},
       "Option --shift is given more than once."},
      {{records, dbPath(), QStringLiteral("--shift")}, "Missing value after '--shift'."},
      {{records, dbPath(), QStringLiteral("extra")}, "Unexpected argument \"extra\""},
      {{records, dbPath(), QStringLiteral("-o"), QStringLiteral("no-such-folder/r.txt")}, "report file \"%1/no-such-folder/r.txt\" cannot be written"},
  };
  for (const Case& c : cases) {
    const Result r = report(c.args);
    // replace() leaves messages without %1 as they are. The files are passed by relative name, yet
    // the messages must show their full path.
    const QString message = QString::fromUtf8(c.message).replace(QStringLiteral("%1"), dir_.path());
    EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
    // Only the start is compared, which leaves the rest of a message free, such as the reason
    // after "cannot be read: ".
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("kesto-cli: ") + message)) << r.err.toStdString();
    // A refused call prints no part of a report, so a script reading the pipe gets nothing it
    // could take for one.
    EXPECT_EQ(r.out, QString()) << c.args.join(' ').toStdString();
  }
  // Asking for a report makes no database.
  EXPECT_FALSE(QFile::exists(path(QStringLiteral("missing.sqlite"))));
}

// Runs on a simulated bench: left out by default and counted, taken in when asked.
TEST_F(CliReportTest, SimulatedRunsAreTakenInOnlyWhenAsked) {
  {
    StationDb db(dbPath());
    ASSERT_TRUE(db.open(nullptr));
    // Two of the six runs become simulated, which leaves four real ones.
    ASSERT_TRUE(QSqlQuery(db.database()).exec(QStringLiteral("UPDATE runs SET simulated = 1 WHERE run_id IN ('B', 'F')")));
  }
  struct Case {
    QStringList extra;
    qint64 runs;
    qint64 leftOut;
  };
  // By default 4 runs are reported and 2 counted as left out, together the 6 of the station. With
  // "only" the count is 0 although four real runs are missing from the report: it covers simulated
  // runs alone.
  const Case cases[] = {{{}, 4, 2},
                        {{QStringLiteral("--simulated"), QStringLiteral("include")}, 6, 0},
                        {{QStringLiteral("--simulated"), QStringLiteral("only")}, 2, 0}};
  for (const Case& c : cases) {
    const Result r = report(QStringList{QStringLiteral("--records"), dbPath(), QStringLiteral("--format"), QStringLiteral("json")} + c.extra);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject summary = QJsonDocument::fromJson(r.out.toUtf8()).object().value(QStringLiteral("summary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("runs")).toInteger(), c.runs) << c.extra.join(' ').toStdString();
    EXPECT_EQ(summary.value(QStringLiteral("simulated_runs_left_out")).toInteger(), c.leftOut) << c.extra.join(' ').toStdString();
  }
}

TEST_F(CliReportTest, AnEmptyDatabaseIsAReportOfZeros) {
  // The database exists but holds no runs. That is a valid report with status 0, unlike a missing
  // file, which gives status 2.
  WriteStation(path(QStringLiteral("empty.sqlite")), {});
  const Result r = report({QStringLiteral("--records"), path(QStringLiteral("empty.sqlite")), QStringLiteral("--by"), QStringLiteral("box")});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("No runs."))) << r.out.toStdString();
  // The padding before the 0 depends on the column layout, so any number of spaces is accepted;
  // the line breaks make sure that the total row holds nothing else.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\ntotal +0\\n")).match(r.out).hasMatch()) << r.out.toStdString();
}

}  // namespace
}  // namespace kesto::test
