// Reports: the figures against databases worked out by hand, the rule that flags a box, and
// every output format carrying the same numbers.

#include "base/run_event.h"
#include "records/error_texts.h"
#include "records/report.h"
#include "records/report_format.h"
#include "records/report_queries.h"
#include "records_fixture.h"
#include "report_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>
#include <map>

namespace kesto::test {
namespace {

// Stores runs with known results in a temporary SQLite database, reads them back as report figures
// and checks those figures, their text, CSV, JSON and HTML renderings, and the helpers that parse
// times and compute a binomial tail. A database test first writes its runs through write(), then
// calls read(), which opens the file afresh and passes a query to ReadReport. The figure tests
// compare the resulting ReportData with constants worked out from the fixture's table. The CSV and
// JSON test takes ReportData itself as the reference, so a wrong figure shows up in the figure
// tests and a wrong rendering in the format tests.
class ReportTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, and the directory goes when that object
  // does, so no test sees the runs of another.
  QTemporaryDir dir;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }

  void write(const std::vector<RunRow>& runs) { WriteStation(dbPath(), runs); }
  // The database is opened again instead of being kept from write(), so the figures come from what
  // reached the file. The function returns a value, which rules out ASSERT_*; a failure is
  // recorded with EXPECT_TRUE and the caller goes on with whatever data holds.
  ReportData read(const ReportQuery& query) {
    StationDb db(dbPath());
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    ReportData data;
    EXPECT_TRUE(ReadReport(db.database(), query, &data, &reason)) << reason.toStdString();
    return data;
  }
  // Sets the grouping and leaves the other fields at their defaults, which gives a report over the
  // whole database.
  static ReportQuery By(ReportBy by) {
    ReportQuery q;
    q.by = by;
    return q;
  }
  // A fixed name and time, so that rendered output does not depend on the clock or on the
  // temporary path.
  static ReportHeading Heading() { return {QStringLiteral("records.sqlite"), QDateTime(QDate(2026, 3, 6), QTime(9, 0))}; }
};

// The order of the fields matters, because the tables below fill them by position: {4, 3, 1, 0} is
// 4 passes, 3 failures, 1 not reopened and none interrupted.
struct Counts {
  qint64 pass, fail, notReopened, interrupted;
};
// Uses EXPECT so that one run shows each verdict that is off, with the case named in the message.
void ExpectCounts(const VerdictCounts& c, const Counts& e, const std::string& what) {
  EXPECT_EQ(c.pass, e.pass) << what;
  EXPECT_EQ(c.fail, e.fail) << what;
  EXPECT_EQ(c.notReopened, e.notReopened) << what;
  EXPECT_EQ(c.interrupted, e.interrupted) << what;
}

// --- The hand-worked station ----------------------------------------------------------------

TEST_F(ReportTest, TotalsAndYieldsOfEachFilterAreTheHandWorkedOnes) {
  write(HandStation());
  const QDateTime now(QDate(2026, 3, 6), QTime(12, 0));
  // Turns a date into the local-time bound that the query takes. With until set, 2026-03-02
  // becomes the midnight that starts 3 March, so run B at 14:00 UTC on the 2nd is still inside.
  const auto local = [&](const char* text, bool until) { return ParseReportTime(QString::fromLatin1(text), until, now, nullptr); };
  struct Case {
    const char* name;
    std::optional<qint64> since;
    std::optional<qint64> until;
    const char* image;
    qint64 runs;
    Counts counts;
  };
  // The counts follow from the fixture's table. From 3 March on there are four runs, C, D, E and
  // F: passes 1 + 1 + 0 + 4 = 6, one failure from D and one interruption from C. E has no box, yet
  // it counts as a run. The five-digit case would find the four alpha.rom runs if it were taken as
  // a hash, so its zero shows that six digits are the least.
  const Case cases[] = {
      {"all", {}, {}, "", 6, {10, 4, 1, 1}},
      {"since a date: its local midnight", local("2026-03-03", false), {}, "", 4, {6, 1, 0, 1}},
      {"until a date: the whole day", {}, local("2026-03-02", true), "", 2, {4, 3, 1, 0}},
      {"one day", local("2026-03-03", false), local("2026-03-03", true), "", 3, {2, 1, 0, 1}},
      {"an image by name", {}, {}, "beta.rom", 2, {2, 1, 0, 1}},
      {"an image by the start of its hash", {}, {}, "bbbbbb", 2, {2, 1, 0, 1}},
      {"the hash in capitals", {}, {}, "BBBBBBBB", 2, {2, 1, 0, 1}},
      {"five hex digits are a name, not a hash", {}, {}, "aaaaa", 0, {0, 0, 0, 0}},
      {"the image and a date", local("2026-03-05", false), {}, "alpha.rom", 1, {4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ReportQuery q;
    q.sinceMs = c.since;
    q.untilMs = c.until;
    q.image = QString::fromLatin1(c.image);
    const ReportData d = read(q);
    EXPECT_EQ(d.runs, c.runs) << c.name;
    ExpectCounts(d.totals, c.counts, c.name);
  }
  const ReportData all = read({});
  EXPECT_EQ(all.totals.total(), 16);
  // The two yields differ in what they divide by. The yield looks at passes and failures only, 10
  // of 10 + 4. The first-pass yield divides by all 16 boxes, so the one not reopened and the one
  // interrupted lower it too.
  EXPECT_DOUBLE_EQ(*all.totals.yield(), 10.0 / 14.0);
  EXPECT_DOUBLE_EQ(*all.totals.firstPassYield(), 10.0 / 16.0);
}

TEST_F(ReportTest, ParetoBoxesThroughputAndRunTimesAreTheHandWorkedOnes) {
  write(HandStation());
  const ReportData d = read({});

  // Six results that are not a pass; the ties in the order of their codes.
  const std::vector<std::pair<QString, qint64>> pareto{{QStringLiteral("verify_mismatch"), 2}, {QStringLiteral("interrupted"), 1},
                                                       {QStringLiteral("not_reopened"), 1},    {QStringLiteral("sync_failed"), 1},
                                                       {QStringLiteral("write_timeout"), 1}};
  ASSERT_EQ(d.pareto.size(), pareto.size());
  qint64 running = 0;
  for (size_t i = 0; i < pareto.size(); ++i) {
    running += pareto[i].second;
    EXPECT_EQ(d.pareto[i].code, pareto[i].first);
    EXPECT_EQ(d.pareto[i].count, pareto[i].second);
    EXPECT_DOUBLE_EQ(d.pareto[i].share, pareto[i].second / 6.0);
    EXPECT_DOUBLE_EQ(d.pareto[i].cumulative, running / 6.0);
  }

  struct Box {
    const char* id;
    Counts counts;
    double othersRate;
  };
  const Box boxes[] = {{"00001011", {5, 0, 0, 0}, 4.0 / 9.0},
                       {"00001012", {2, 1, 0, 1}, 3.0 / 11.0},
                       {"00001013", {1, 3, 0, 0}, 1.0 / 10.0},
                       {"00001014", {2, 0, 1, 0}, 4.0 / 12.0}};
  ASSERT_EQ(d.boxes.size(), std::size(boxes));
  for (size_t i = 0; i < std::size(boxes); ++i) {
    EXPECT_EQ(d.boxes[i].locationId, QString::fromLatin1(boxes[i].id));
    ExpectCounts(d.boxes[i].counts, boxes[i].counts, boxes[i].id);
    EXPECT_DOUBLE_EQ(d.boxes[i].othersFailureRate, boxes[i].othersRate) << boxes[i].id;
  }
  // 3 failures of 4 against 1 in 10: P = 4 * 0.1^3 * 0.9 + 0.1^4 = 0.0037, below 0.01, yet
  // four results are too few to flag a box.
  EXPECT_NEAR(d.boxes[2].pValue, 0.0037, 1e-12);
  for (const BoxYield& b : d.boxes) EXPECT_FALSE(b.flagged) << b.locationId.toStdString();

  // Runs with an end: A 60 s, B 120 s, E 30 s, F 60 s with 4 + 4 + 0 + 4 chips; C (90 s, 2
  // chips) was interrupted and counts in no run time; the span from A's start to F's end.
  EXPECT_EQ(d.throughput.interruptedRuns, 1);
  EXPECT_EQ(d.throughput.chips, 12);
  EXPECT_DOUBLE_EQ(d.throughput.runHours, 270.0 / 3600.0);
  EXPECT_DOUBLE_EQ(*d.throughput.chipsPerRunHour, 160.0);
  const double spanHours = (UtcMs("2026-03-05T11:01:00") - UtcMs("2026-03-02T10:00:00")) / 3600000.0;
  EXPECT_DOUBLE_EQ(d.throughput.spanHours, spanHours);
  EXPECT_DOUBLE_EQ(*d.throughput.chipsPerSpanHour, 12.0 / spanHours);
  EXPECT_EQ(*d.firstStartMs, UtcMs("2026-03-02T10:00:00"));
  EXPECT_EQ(*d.lastEndMs, UtcMs("2026-03-05T11:01:00"));

  // Medians of runs with an end and boxes, not interrupted: alpha.rom of 4 boxes 60, 120, 60;
  // beta.rom's only run with an end (C) was interrupted.
  ASSERT_EQ(d.runTimes.size(), 1u);
  EXPECT_EQ(d.runTimes[0].image, QStringLiteral("alpha.rom"));
  EXPECT_EQ(d.runTimes[0].boxes, 4);
  EXPECT_EQ(d.runTimes[0].runs, 3);
  EXPECT_DOUBLE_EQ(d.runTimes[0].medianSeconds, 60.0);
}

TEST_F(ReportTest, EveryGroupingHasTheHandWorkedRows) {
  write(HandStation());
  struct Row {
    const char* key;
    Counts counts;
  };
  struct Case {
    ReportBy by;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {ReportBy::Day, {{"2026-03-02", {4, 3, 1, 0}}, {"2026-03-03", {2, 1, 0, 1}}, {"2026-03-05", {4, 0, 0, 0}}}},
      {ReportBy::Box,
       {{"00001011", {5, 0, 0, 0}}, {"00001012", {2, 1, 0, 1}}, {"00001013", {1, 3, 0, 0}}, {"00001014", {2, 0, 1, 0}}}},
      {ReportBy::Image, {{"alpha.rom", {8, 3, 1, 0}}, {"beta.rom", {2, 1, 0, 1}}}},
      {ReportBy::Error,
       {{"interrupted", {0, 0, 0, 1}},
        {"not_reopened", {0, 0, 1, 0}},
        {"pass", {10, 0, 0, 0}},
        {"sync_failed", {0, 1, 0, 0}},
        {"verify_mismatch", {0, 2, 0, 0}},
        {"write_timeout", {0, 1, 0, 0}}}},
      {ReportBy::Operator, {{"ann", {9, 2, 0, 1}}, {"bob", {1, 2, 1, 0}}}},
      {ReportBy::WorkOrder, {{"WO-1", {8, 3, 1, 0}}, {"WO-2", {2, 1, 0, 1}}, {"", {0, 0, 0, 0}}}},
  };
  for (const Case& c : cases) {
    const std::string by = ReportByName(c.by).toStdString();
    const ReportData d = read(By(c.by));
    ASSERT_EQ(d.groups.size(), c.rows.size()) << by;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(d.groups[i].key, QString::fromLatin1(c.rows[i].key)) << by;
      EXPECT_EQ(d.groups[i].missing, c.rows[i].key[0] == '\0') << by;
      // By image, the name and the hash apart.
      EXPECT_EQ(d.groups[i].sha256, c.by != ReportBy::Image ? QString() : QString(64, QLatin1Char(c.rows[i].key[0]))) << by;
      ExpectCounts(d.groups[i].counts, c.rows[i].counts, by + " " + c.rows[i].key);
    }
  }
  EXPECT_TRUE(read({}).groups.empty());
}

// By job: a row per job name and revision (runs of two revisions of one job are two rows, a
// job without a revision is a row of its own), the runs without a job last, in every form: the
// revision beside the name, none where the runs had none.
TEST_F(ReportTest, ByJobEachJobAndRevisionIsARowAndTheRunsWithoutOneAreLast) {
  std::vector<RunRow> runs = HandStation();
  const auto setJob = [&runs](const char* id, const char* name, const char* revision) {
    for (RunRow& r : runs)
      if (r.runId == QLatin1String(id)) {
        r.jobName = QLatin1String(name);
        r.jobRevision = QLatin1String(revision);
        r.jobSha256 = QString(64, QLatin1Char('c'));
      }
  };
  setJob("A", "fw-line3", "A");
  setJob("B", "fw-line3", "A");
  setJob("C", "fw-line3", "B");
  setJob("D", "fw-other", "");
  write(runs);  // E and F have no job
  const ReportData d = read(By(ReportBy::Job));
  struct Row {
    const char* job;  // "": the runs without a job
    const char* revision;
    Counts counts;
  };
  const Row rows[] = {
      {"fw-line3", "A", {4, 3, 1, 0}},
      {"fw-line3", "B", {1, 0, 0, 1}},
      {"fw-other", "", {1, 1, 0, 0}},
      {"", "", {4, 0, 0, 0}},
  };
  ASSERT_EQ(d.groups.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.groups[i].key, QLatin1String(rows[i].job));
    EXPECT_EQ(d.groups[i].missing, rows[i].job[0] == '\0');
    EXPECT_EQ(d.groups[i].revision, QLatin1String(rows[i].revision));
    EXPECT_EQ(d.groups[i].sha256, QString());
    ExpectCounts(d.groups[i].counts, rows[i].counts, rows[i].job);
  }

  const QString text = QString::fromUtf8(RenderReport(ReportFormat::Text, d, Heading(), 200));
  const QStringList lines = text.split(QLatin1Char('\n'));
  const auto lineOf = [&lines](const QString& start) {
    const QStringList found = lines.filter(QRegularExpression(QLatin1Char('^') + start));
    return found.size() == 1 ? found.front().simplified() : QStringLiteral("%1 lines").arg(found.size());
  };
  EXPECT_TRUE(text.contains(QStringLiteral("By job"))) << text.toStdString();
  EXPECT_TRUE(lineOf(QStringLiteral("job ")).startsWith(QLatin1String("job revision pass fail"))) << text.toStdString();
  EXPECT_TRUE(lineOf(QStringLiteral("fw-line3 +A ")).startsWith(QLatin1String("fw-line3 A 4 3"))) << text.toStdString();
  EXPECT_TRUE(lineOf(QStringLiteral("fw-other ")).startsWith(QLatin1String("fw-other (none) 1 1"))) << text.toStdString();
  EXPECT_TRUE(lineOf(QStringLiteral("\\(none\\) ")).startsWith(QLatin1String("(none) (none) 4 0"))) << text.toStdString();

  const QString csv = QString::fromUtf8(RenderReport(ReportFormat::Csv, d, Heading(), 0));
  for (const char* line : {"by_job,fw-line3,A,pass,4", "by_job,fw-line3,B,interrupted,1", "by_job,fw-other,,fail,1", "by_job,,,pass,4"})
    EXPECT_TRUE(csv.split(QLatin1Char('\n')).contains(QLatin1String(line))) << line << "\n" << csv.toStdString();

  const QJsonArray groups =
      QJsonDocument::fromJson(RenderReport(ReportFormat::Json, d, Heading(), 0)).object().value("groups").toArray();
  ASSERT_EQ(groups.size(), 4);
  const auto jobOf = [](const QJsonValue& g) {
    const QJsonObject o = g.toObject();
    const auto word = [](const QJsonValue& v) { return v.isNull() ? QStringLiteral("null") : v.toString(); };
    return QStringList{word(o.value("key")), word(o.value("job")), word(o.value("revision")), QString::number(o.value("pass").toInt())}
        .join(QLatin1Char(' '));
  };
  EXPECT_EQ(jobOf(groups[0]), QStringLiteral("fw-line3 fw-line3 A 4"));
  EXPECT_EQ(jobOf(groups[1]), QStringLiteral("fw-line3 fw-line3 B 1"));
  EXPECT_EQ(jobOf(groups[2]), QStringLiteral("fw-other fw-other null 1"));
  EXPECT_EQ(jobOf(groups[3]), QStringLiteral("null null null 4"));

  const QString html = QString::fromUtf8(RenderReport(ReportFormat::Html, d, Heading(), 0));
  EXPECT_TRUE(html.contains(QStringLiteral("<h2>By job</h2>"))) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("<th class=\"n\">revision</th>"))) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("<td>fw-line3</td><td class=\"n\">B</td>"))) << html.toStdString();
  EXPECT_TRUE(html.contains(QStringLiteral("<td>fw-other</td><td class=\"n\">(none)</td>"))) << html.toStdString();
}

// The edges of a time range: a run started exactly at --since is in, one started exactly at
// --until is out (the range is [since, until)); so for a run at the local midnight between two
// days named as dates.
TEST_F(ReportTest, ARunAtSinceIsInAndARunAtUntilIsOut) {
  std::vector<RunRow> runs = HandStation();
  const QDateTime now(QDate(2026, 3, 6), QTime(12, 0));
  const qint64 midnight = QDateTime(QDate(2026, 3, 4), QTime(0, 0)).toMSecsSinceEpoch();
  runs.push_back(HandRun(QStringLiteral("M"), "2026-03-04T00:00:00", 60, QStringLiteral("gamma.rom"), QStringLiteral("ann"),
                         QStringLiteral("WO-3"), {QStringLiteral("pass"), QStringLiteral("pass")}));
  runs.back().startedMs = midnight;
  runs.back().endedMs = midnight + 60000;
  write(runs);
  const qint64 b = UtcMs("2026-03-02T14:00:00");  // run B: 4 boxes of alpha.rom
  const auto date = [&](const char* text, bool until) { return ParseReportTime(QString::fromLatin1(text), until, now, nullptr); };
  struct Case {
    const char* name;
    std::optional<qint64> since;
    std::optional<qint64> until;
    const char* image;
    qint64 runs;
    qint64 boxes;
  };
  const Case cases[] = {
      {"since B's start", b, {}, "alpha.rom", 3, 8},          // B, E (no box), F
      {"since just after B's start", b + 1, {}, "alpha.rom", 2, 4},
      {"until B's start", {}, b, "alpha.rom", 1, 4},          // A only
      {"until just after B's start", {}, b + 1, "alpha.rom", 2, 8},
      {"exactly B", b, b + 1, "alpha.rom", 1, 4},
      {"since the day the midnight starts", date("2026-03-04", false), {}, "gamma.rom", 1, 2},
      {"until the day before the midnight", {}, date("2026-03-03", true), "gamma.rom", 0, 0},
      {"until the day the midnight starts", {}, date("2026-03-04", true), "gamma.rom", 1, 2},
  };
  for (const Case& c : cases) {
    ReportQuery q;
    q.sinceMs = c.since;
    q.untilMs = c.until;
    q.image = QString::fromLatin1(c.image);
    const ReportData d = read(q);
    EXPECT_EQ(d.runs, c.runs) << c.name;
    EXPECT_EQ(d.totals.total(), c.boxes) << c.name;
  }
}

// --- The flag rule ---------------------------------------------------------------------------

TEST_F(ReportTest, OnlyABoxWhoseFailuresAreSignificantlyAboveTheOthersIsFlagged) {
  struct Case {
    const char* name;
    int runs;
    int badPerHundred;
    bool flagged;
    double pValue;  // of the bad box: the sum of C(n, i) r^i (1 - r)^(n - i) for i >= failures
  };
  // The three cases separate the two conditions for a flag. In the first the p value is tiny and
  // the sample large. In the second the sample is as large but the excess can still be chance. In
  // the third the others have 0 failures in 225 results, so the p value is 0, and only the small
  // number of results holds the flag back.
  const Case cases[] = {
      // 40 failures in 500 against 45 in 4500 (1 %).
      {"8 % against 1 %", 500, 8, true, 2.4849645871958153e-23},
      // 10 in 500 against 1 %.
      {"2 % against 1 %", 500, 2, false, 0.031102106648487796},
      // Two failures in 25 where the others never failed: p = 0, yet too few to tell.
      {"8 % over 25 chips", 25, 8, false, 0.0},
  };
  for (const Case& c : cases) {
    QTemporaryDir own;
    // Each case needs a file of its own, because TenBoxStation starts its run ids at run-0 every
    // time and the runs of two cases would collide in one database.
    WriteStation(own.filePath(QStringLiteral("r.sqlite")), TenBoxStation(c.runs, 6, c.badPerHundred));
    StationDb db(own.filePath(QStringLiteral("r.sqlite")));
    ASSERT_TRUE(db.open(nullptr));
    ReportData d;
    ASSERT_TRUE(ReadReport(db.database(), {}, &d, nullptr));
    ASSERT_EQ(d.boxes.size(), 10u) << c.name;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(d.boxes[i].flagged, i == 6 && c.flagged) << c.name << ", box " << i;
      if (i != 6) {
        // The bad box also counts among the others of each good box and raises their rate. With 8
        // % it is (40 + 8 * 5) / 4500, about 1.8 %, against 1 % for the good box, so a good box
        // must stay far from significant.
        EXPECT_GT(d.boxes[i].pValue, 0.05) << c.name << ", box " << i;
      }
    }
    // Holds for 500 runs only: a box failing k in a hundred fails 5 * k times, and the nine others
    // fail 5 times each, 45 in 4500.
    if (c.runs == 500) {
      EXPECT_EQ(d.boxes[6].counts.fail, c.badPerHundred * 5) << c.name;
      EXPECT_DOUBLE_EQ(d.boxes[6].othersFailureRate, 45.0 / 4500.0) << c.name;
    }
    // The tolerance is relative, since an absolute one such as 1e-12 would accept 0 in place of
    // 2.48e-23. Where 0 is expected the tolerance is 0 as well, so the result must be exactly 0.
    EXPECT_NEAR(d.boxes[6].pValue, c.pValue, c.pValue * 1e-9) << c.name;
  }
}

// The flag's thresholds, each at its edge: with the others failing 1 in 1000, every one of
// these boxes is far below them (p < 0.001), so only the counts decide: at least 20 results of
// pass or fail, and at least 3 failures.
TEST(FlagRule, AtLeastTwentyResultsAndThreeFailures) {
  struct Case {
    qint64 chips;
    qint64 failures;
    bool flagged;
  };
  const Case cases[] = {
      {19, 3, false}, {20, 3, true},  {21, 3, true},   // the results
      {20, 2, false}, {21, 2, false}, {20, 4, true},   // the failures
      {19, 4, false}, {19, 19, false},
  };
  for (const Case& c : cases) {
    std::vector<BoxYield> boxes(2);
    boxes[0].locationId = QStringLiteral("00001011");
    boxes[0].counts.pass = c.chips - c.failures;
    boxes[0].counts.fail = c.failures;
    boxes[0].counts.notReopened = 5;  // counts neither way
    boxes[1].locationId = QStringLiteral("00001012");
    boxes[1].counts.pass = 9990;
    boxes[1].counts.fail = 10;
    FlagBoxes(boxes);
    EXPECT_LT(boxes[0].pValue, 0.001) << c.chips << " results, " << c.failures << " failures";
    EXPECT_EQ(boxes[0].flagged, c.flagged) << c.chips << " results, " << c.failures << " failures";
    EXPECT_FALSE(boxes[1].flagged);
  }
}

// A box is measured against the other boxes of its own station: a station whose boxes all
// fail alike (its image, its fixture) flags none of them, however clean another station's are.
TEST(FlagRule, ABoxIsMeasuredAgainstTheOtherBoxesOfItsStation) {
  std::vector<BoxYield> boxes(4);
  for (int i = 0; i < 4; ++i) {
    boxes[static_cast<std::size_t>(i)].station = i < 2 ? QStringLiteral("ST-1") : QStringLiteral("ST-2");
    boxes[static_cast<std::size_t>(i)].locationId = i % 2 == 0 ? QStringLiteral("00001011") : QStringLiteral("00001012");
  }
  boxes[0].counts = {20, 10, 0, 0};  // ST-1: both boxes a third failed
  boxes[1].counts = {20, 10, 0, 0};
  boxes[2].counts = {30, 0, 0, 0};  // ST-2: none
  boxes[3].counts = {30, 0, 0, 0};
  FlagBoxes(boxes);
  for (const BoxYield& b : boxes) {
    SCOPED_TRACE((b.station + QLatin1Char(' ') + b.locationId).toStdString());
    EXPECT_FALSE(b.flagged);
  }
  EXPECT_DOUBLE_EQ(boxes[0].othersFailureRate, 10.0 / 30.0);
  EXPECT_DOUBLE_EQ(boxes[2].othersFailureRate, 0.0);
  EXPECT_EQ(BoxName(boxes, boxes[0]), QStringLiteral("ST-1 00001011"));
  const std::vector<BoxYield> one(boxes.begin(), boxes.begin() + 2);
  EXPECT_EQ(BoxName(one, one[1]), QStringLiteral("00001012"));
}

// BinomialUpperTail(k, n, p) is the chance of k or more failures in n tries at rate p. The cases
// include the ends of the range, k = 0 and k above n, and a rate of 0, which occurs when the other
// boxes never failed.
TEST(BinomialTail, MatchesTheSumsWorkedByHand) {
  struct Case {
    qint64 k, n;
    double p, tail;
  };
  const Case cases[] = {
      {0, 10, 0.3, 1.0},                               // always at least none
      {11, 10, 0.3, 0.0},                              // never more than all
      {1, 10, 0.1, 1.0 - std::pow(0.9, 10)},           // at least one
      {3, 4, 0.1, 0.0037},                             // 4 * 0.001 * 0.9 + 0.0001
      {2, 2, 0.5, 0.25},                               // both
      {5, 10, 0.5, 0.623046875},                       // (252 + 210 + 120 + 45 + 10 + 1) / 1024
      {3, 100, 0.0, 0.0},                              // no failure rate at all
  };
  for (const Case& c : cases)
    EXPECT_NEAR(BinomialUpperTail(c.k, c.n, c.p), c.tail, 1e-12) << c.k << " of " << c.n << " at " << c.p;
}

// --- Times and words of the command line -----------------------------------------------------

TEST(ReportTime, AcceptsTodayDaysBackAndDates) {
  const QDateTime now(QDate(2026, 3, 6), QTime(15, 30));
  // Built in local time, like the dates a user types, so the expected values hold in the time zone
  // of the machine running the test.
  const auto midnight = [](int day) { return QDateTime(QDate(2026, 3, day), QTime(0, 0)).toMSecsSinceEpoch(); };
  struct Case {
    const char* text;
    bool until;
    std::optional<qint64> ms;
  };
  // A whole day ends at the next midnight, so today as an until bound on 6 March gives the 7th. 7d
  // counts back from the current moment, 15:30, and not from a midnight. A date that does not
  // exist, such as 30 February, is refused and not moved into March.
  const Case cases[] = {
      {"today", false, midnight(6)},
      {"today", true, midnight(7)},
      {"7d", false, now.toMSecsSinceEpoch() - 7LL * 86400000},
      {"2026-03-02", false, midnight(2)},
      {"2026-03-02", true, midnight(3)},
      {"2026-03-02T08:30", false, QDateTime(QDate(2026, 3, 2), QTime(8, 30)).toMSecsSinceEpoch()},
      {"yesterday", false, std::nullopt},
      {"2026-02-30", false, std::nullopt},
      {"7x", false, std::nullopt},
      {"-7d", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    QString error;
    EXPECT_EQ(ParseReportTime(QString::fromLatin1(c.text), c.until, now, &error), c.ms) << c.text << (c.until ? " (until)" : "");
    // An error text and a value exclude each other: text is set exactly when nothing could be
    // parsed.
    EXPECT_EQ(error.isEmpty(), c.ms.has_value()) << c.text;
  }
  // Each word must survive parsing and naming unchanged, because the CSV section names, such as
  // by_day, are built from ReportByName.
  for (const char* word : {"day", "box", "image", "error", "operator", "work-order"})
    EXPECT_EQ(ReportByName(*ParseReportBy(QString::fromLatin1(word))), QString::fromLatin1(word));
  EXPECT_FALSE(ParseReportBy(QStringLiteral("week")));
  EXPECT_FALSE(ParseReportFormat(QStringLiteral("pdf")));
}

// --- The formats -----------------------------------------------------------------------------

// The CSV's rows as (section, key, key2, measure) -> value.
std::map<QString, QString> CsvFigures(const QString& csv) {
  std::map<QString, QString> out;
  const QStringList lines = csv.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  EXPECT_EQ(lines.value(0), QStringLiteral("section,key,key2,measure,value"));
  for (int i = 1; i < lines.size(); ++i) {
    const QStringList f = lines.at(i).split(QLatin1Char(','));
    EXPECT_EQ(f.size(), 5) << lines.at(i).toStdString();
    if (f.size() == 5) out[f.mid(0, 4).join(QLatin1Char('|'))] = f.at(4);
  }
  return out;
}

// The prefix must carry the section, key and key2 with their bars, since only the measure is added
// to it. A row that is absent reads as (missing), which equals no number, so the check fails with
// the prefix in its message and the test goes on.
void ExpectCsvCounts(const std::map<QString, QString>& csv, const QString& prefix, const VerdictCounts& c) {
  const auto at = [&](const char* measure) {
    const auto it = csv.find(prefix + QLatin1String(measure));
    return it == csv.end() ? QStringLiteral("(missing)") : it->second;
  };
  EXPECT_EQ(at("pass"), QString::number(c.pass)) << prefix.toStdString();
  EXPECT_EQ(at("fail"), QString::number(c.fail)) << prefix.toStdString();
  EXPECT_EQ(at("not_reopened"), QString::number(c.notReopened)) << prefix.toStdString();
  EXPECT_EQ(at("interrupted"), QString::number(c.interrupted)) << prefix.toStdString();
  EXPECT_EQ(at("total"), QString::number(c.total())) << prefix.toStdString();
  if (c.yield()) {
    EXPECT_DOUBLE_EQ(at("yield").toDouble(), *c.yield()) << prefix.toStdString();
  } else {
    // Without a pass or a failure the yield row is still there but its value is empty, which keeps
    // it apart from a yield of 0.
    EXPECT_EQ(at("yield"), QString()) << prefix.toStdString();
  }
  if (c.firstPassYield()) {
    EXPECT_DOUBLE_EQ(at("first_pass_yield").toDouble(), *c.firstPassYield()) << prefix.toStdString();
  }
}

void ExpectJsonCounts(const QJsonObject& o, const VerdictCounts& c, const std::string& what) {
  EXPECT_EQ(o.value(QStringLiteral("pass")).toInteger(), c.pass) << what;
  EXPECT_EQ(o.value(QStringLiteral("fail")).toInteger(), c.fail) << what;
  EXPECT_EQ(o.value(QStringLiteral("not_reopened")).toInteger(), c.notReopened) << what;
  EXPECT_EQ(o.value(QStringLiteral("interrupted")).toInteger(), c.interrupted) << what;
  EXPECT_EQ(o.value(QStringLiteral("total")).toInteger(), c.total()) << what;
  // JSON shows an undefined yield as null. Qt reads an absent key as undefined and not as null, so
  // the key has to be present even then.
  EXPECT_EQ(o.value(QStringLiteral("yield")).isNull(), !c.yield()) << what;
  if (c.yield()) {
    EXPECT_DOUBLE_EQ(o.value(QStringLiteral("yield")).toDouble(), *c.yield()) << what;
  }
  if (c.firstPassYield()) {
    EXPECT_DOUBLE_EQ(o.value(QStringLiteral("first_pass_yield")).toDouble(), *c.firstPassYield()) << what;
  }
}

TEST_F(ReportTest, CsvAndJsonCarryEveryFigureOfTheReport) {
  write(HandStation());
  for (const ReportBy by : {ReportBy::Day, ReportBy::Operator}) {
    const ReportData d = read(By(by));
    const std::map<QString, QString> csv = CsvFigures(ReportCsv(d));
    const QJsonObject json = QJsonDocument::fromJson(RenderReport(ReportFormat::Json, d, Heading(), 80)).object();
    ASSERT_FALSE(json.isEmpty());

    EXPECT_EQ(csv.at(QStringLiteral("summary|||runs")), QString::number(d.runs));
    ExpectCsvCounts(csv, QStringLiteral("summary|||"), d.totals);
    const QJsonObject summary = json.value(QStringLiteral("summary")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("runs")).toInteger(), d.runs);
    ExpectJsonCounts(summary, d.totals, "summary");

    const QJsonArray pareto = json.value(QStringLiteral("pareto")).toArray();
    ASSERT_EQ(pareto.size(), static_cast<qsizetype>(d.pareto.size()));
    for (size_t i = 0; i < d.pareto.size(); ++i) {
      const ParetoRow& p = d.pareto[i];
      const QString key = QStringLiteral("pareto|") + p.code + QStringLiteral("||");
      EXPECT_EQ(csv.at(key + QStringLiteral("count")), QString::number(p.count));
      EXPECT_DOUBLE_EQ(csv.at(key + QStringLiteral("share")).toDouble(), p.share);
      EXPECT_DOUBLE_EQ(csv.at(key + QStringLiteral("cumulative")).toDouble(), p.cumulative);
      const QJsonObject o = pareto.at(static_cast<qsizetype>(i)).toObject();
      EXPECT_EQ(o.value(QStringLiteral("code")).toString(), p.code);
      EXPECT_EQ(o.value(QStringLiteral("count")).toInteger(), p.count);
      EXPECT_DOUBLE_EQ(o.value(QStringLiteral("share")).toDouble(), p.share);
      EXPECT_DOUBLE_EQ(o.value(QStringLiteral("cumulative")).toDouble(), p.cumulative);
    }

    const QJsonArray boxes = json.value(QStringLiteral("boxes")).toArray();
    ASSERT_EQ(boxes.size(), static_cast<qsizetype>(d.boxes.size()));
    for (size_t i = 0; i < d.boxes.size(); ++i) {
      const BoxYield& b = d.boxes[i];
      const QString key = QStringLiteral("box|") + b.locationId + QLatin1Char('|') + b.station + QLatin1Char('|');
      ExpectCsvCounts(csv, key, b.counts);
      EXPECT_DOUBLE_EQ(csv.at(key + QStringLiteral("p_value")).toDouble(), b.pValue);
      EXPECT_EQ(csv.at(key + QStringLiteral("flagged")), b.flagged ? QStringLiteral("1") : QStringLiteral("0"));
      const QJsonObject o = boxes.at(static_cast<qsizetype>(i)).toObject();
      EXPECT_EQ(o.value(QStringLiteral("location_id")).toString(), b.locationId);
      EXPECT_EQ(o.value(QStringLiteral("station")).toString(), b.station);
      ExpectJsonCounts(o, b.counts, b.locationId.toStdString());
      EXPECT_DOUBLE_EQ(o.value(QStringLiteral("p_value")).toDouble(), b.pValue);
      EXPECT_EQ(o.value(QStringLiteral("flagged")).toBool(), b.flagged);
    }

    const QJsonObject t = json.value(QStringLiteral("throughput")).toObject();
    EXPECT_EQ(csv.at(QStringLiteral("throughput|||chips")), QString::number(d.throughput.chips));
    EXPECT_EQ(t.value(QStringLiteral("chips")).toInteger(), d.throughput.chips);
    EXPECT_DOUBLE_EQ(csv.at(QStringLiteral("throughput|||chips_per_run_hour")).toDouble(), *d.throughput.chipsPerRunHour);
    EXPECT_DOUBLE_EQ(t.value(QStringLiteral("chips_per_run_hour")).toDouble(), *d.throughput.chipsPerRunHour);
    EXPECT_DOUBLE_EQ(csv.at(QStringLiteral("throughput|||chips_per_span_hour")).toDouble(), *d.throughput.chipsPerSpanHour);
    EXPECT_DOUBLE_EQ(t.value(QStringLiteral("chips_per_span_hour")).toDouble(), *d.throughput.chipsPerSpanHour);

    const QJsonArray runTimes = json.value(QStringLiteral("run_times")).toArray();
    ASSERT_EQ(runTimes.size(), static_cast<qsizetype>(d.runTimes.size()));
    for (size_t i = 0; i < d.runTimes.size(); ++i) {
      const RunTimeRow& r = d.runTimes[i];
      const QString key = QStringLiteral("run_time|%1|%2|").arg(r.image.value_or(QString())).arg(r.boxes);
      EXPECT_EQ(csv.at(key + QStringLiteral("runs")), QString::number(r.runs));
      EXPECT_DOUBLE_EQ(csv.at(key + QStringLiteral("median_s")).toDouble(), r.medianSeconds);
      const QJsonObject o = runTimes.at(static_cast<qsizetype>(i)).toObject();
      EXPECT_EQ(o.value(QStringLiteral("image")).toString(), r.image.value_or(QString()));
      EXPECT_EQ(o.value(QStringLiteral("boxes")).toInt(), r.boxes);
      EXPECT_DOUBLE_EQ(o.value(QStringLiteral("median_s")).toDouble(), r.medianSeconds);
    }

    const QJsonArray groups = json.value(QStringLiteral("groups")).toArray();
    ASSERT_EQ(groups.size(), static_cast<qsizetype>(d.groups.size()));
    for (size_t i = 0; i < d.groups.size(); ++i) {
      const GroupRow& g = d.groups[i];
      ExpectCsvCounts(csv, QStringLiteral("by_%1|%2|%3|").arg(ReportByName(by), g.key, g.sha256), g.counts);
      EXPECT_EQ(groups.at(static_cast<qsizetype>(i)).toObject().value(QStringLiteral("key")).toString(), g.key);
      ExpectJsonCounts(groups.at(static_cast<qsizetype>(i)).toObject(), g.counts, g.key.toStdString());
    }
  }
}

// A field with a comma or a quote is enclosed in quotes and each quote inside it is doubled. The
// raw line is compared, because CsvFigures would split the name at its comma. The renamed operator
// has run A alone, hence 3 passes.
TEST_F(ReportTest, CsvQuotesAKeyWithACommaOrAQuote) {
  std::vector<RunRow> runs = HandStation();
  runs[0].operatorName = QStringLiteral("Smith, \"Jo\"");
  write(runs);
  const QString csv = ReportCsv(read(By(ReportBy::Operator)));
  EXPECT_TRUE(csv.contains(QStringLiteral("by_operator,\"Smith, \"\"Jo\"\"\",,pass,3\n"))) << csv.toStdString();
}

// A station whose names hold control characters (an operator's name with a colour sequence,
// a work order with a bell, an image name with a carriage return, a station with a line feed,
// a box and an error code with an escape), as an import or another program could leave them.
std::vector<RunRow> OddNamesStation() {
  std::vector<RunRow> runs = HandStation();
  for (RunRow& r : runs) {
    r.station = QStringLiteral("st\nation");
    if (r.runId != QLatin1String("A")) continue;
    r.operatorName = QStringLiteral("ann\x1b[31m");
    r.workOrder = QStringLiteral("WO\x07-1");
    r.imageFile = QStringLiteral("al\rpha.rom");
    r.boxes[0].locationId = QStringLiteral("0000\x1b]0;x\x07");
    r.boxes[2].errorCode = QStringLiteral("verify\x1b[2J");
    r.jobName = QStringLiteral("fw\x1b[1m");
    r.jobRevision = QStringLiteral("B\x08");  // shown beside the name: no control character either
  }
  return runs;
}

// The characters below U+0020 in `text` other than the line ends.
QString ControlCharacters(const QString& text) {
  QString found;
  for (const QChar c : text)
    if ((c.unicode() < 0x20 && c != QLatin1Char('\n')) || c.unicode() == 0x7F)
      found += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
  return found;
}

// The text report shows every name from the database or the command line with its control
// characters escaped (as kesto-cli run and list do), so that a terminal shows them and never
// obeys them; so does the HTML, where they are not allowed; JSON escapes them in its own way
// and gives the names back exactly; CSV keeps them as they are.
TEST_F(ReportTest, NamesWithControlCharactersAreShownEscapedAndKeptInTheData) {
  write(OddNamesStation());
  const ReportHeading heading{QStringLiteral("rec\x1b[5mords.sqlite"), QDateTime(QDate(2026, 3, 6), QTime(9, 0))};
  struct Case {
    ReportBy by;
    QString image;    // the filter
    QString station;  // the filter
    QString name;     // as stored
    QString shown;    // in the text and the HTML
  };
  const Case cases[] = {
      {ReportBy::Operator, {}, {}, QStringLiteral("ann\x1b[31m"), QStringLiteral("ann\\x1B[31m")},
      {ReportBy::WorkOrder, {}, {}, QStringLiteral("WO\x07-1"), QStringLiteral("WO\\x07-1")},
      {ReportBy::Image, {}, {}, QStringLiteral("al\rpha.rom"), QStringLiteral("al\\x0Dpha.rom")},
      {ReportBy::Station, {}, {}, QStringLiteral("st\nation"), QStringLiteral("st\\x0Aation")},
      {ReportBy::Box, {}, {}, QStringLiteral("0000\x1b]0;x\x07"), QStringLiteral("0000\\x1B]0;x\\x07")},
      {ReportBy::Error, {}, {}, QStringLiteral("verify\x1b[2J"), QStringLiteral("verify\\x1B[2J")},
      {ReportBy::Job, {}, {}, QStringLiteral("fw\x1b[1m"), QStringLiteral("fw\\x1B[1m")},
      // The filters are shown as given.
      {ReportBy::None, QStringLiteral("al\rpha.rom"), {}, QString(), QStringLiteral("image: al\\x0Dpha.rom")},
      {ReportBy::None, {}, QStringLiteral("st\nation"), QString(), QStringLiteral("station: st\\x0Aation")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    ReportQuery q = By(c.by);
    q.image = c.image;
    q.station = c.station;
    const ReportData d = read(q);
    ASSERT_GT(d.runs, 0);

    // Text, at a width where every name fits whole, and a narrow one.
    for (const int width : {132, 30}) {
      const QString text = ReportText(d, heading, width);
      EXPECT_EQ(ControlCharacters(text), QString()) << "width " << width << "\n" << text.toStdString();
      for (const QString& line : text.split(QLatin1Char('\n'))) EXPECT_LE(line.size(), width) << line.toStdString();
      if (width == 132) {
        EXPECT_TRUE(text.contains(c.shown)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Station report of rec\\x1B[5mords.sqlite"))) << text.toStdString();
      }
    }

    const QString html = ReportHtml(d, heading);
    EXPECT_EQ(ControlCharacters(html), QString());
    EXPECT_TRUE(html.contains(c.shown.toHtmlEscaped())) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("rec\\x1B[5mords.sqlite")));

    // JSON: no raw control character in the bytes, every name back exactly.
    const QByteArray jsonBytes = RenderReport(ReportFormat::Json, d, heading, 80);
    EXPECT_EQ(ControlCharacters(QString::fromUtf8(jsonBytes)), QString());
    const QJsonObject json = QJsonDocument::fromJson(jsonBytes).object();
    EXPECT_EQ(json.value(QStringLiteral("database")).toString(), heading.database);
    const QJsonObject filters = json.value(QStringLiteral("filters")).toObject();
    if (!c.image.isEmpty()) {
      EXPECT_EQ(filters.value(QStringLiteral("image")).toString(), c.image);
    }
    if (!c.station.isEmpty()) {
      EXPECT_EQ(filters.value(QStringLiteral("station")).toString(), c.station);
    }
    if (!c.name.isEmpty()) {
      QStringList keys;
      for (const QJsonValue& g : json.value(QStringLiteral("groups")).toArray()) keys << g.toObject().value(QStringLiteral("key")).toString();
      EXPECT_TRUE(keys.contains(c.name)) << keys.join(QLatin1Char('|')).toStdString();
    }
  }
}

// The records of a CSV text as a spreadsheet reads them: fields split at commas outside
// quotes, records at line ends (LF, CR or CR LF) outside quotes, "" inside quotes one quote.
std::vector<QStringList> CsvRecords(const QString& csv) {
  std::vector<QStringList> records;
  QStringList record;
  QString field;
  bool quoted = false, fieldStart = true;
  for (qsizetype i = 0; i < csv.size(); ++i) {
    const QChar c = csv.at(i);
    if (quoted) {
      if (c == QLatin1Char('"') && i + 1 < csv.size() && csv.at(i + 1) == QLatin1Char('"')) {
        field += c;
        ++i;
      } else if (c == QLatin1Char('"')) {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == QLatin1Char('"') && fieldStart) {
      quoted = true;
      fieldStart = false;
    } else if (c == QLatin1Char(',')) {
      record << field;
      field.clear();
      fieldStart = true;
    } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
      if (c == QLatin1Char('\r') && i + 1 < csv.size() && csv.at(i + 1) == QLatin1Char('\n')) ++i;
      record << field;
      records.push_back(record);
      record.clear();
      field.clear();
      fieldStart = true;
    } else {
      field += c;
      fieldStart = false;
    }
  }
  EXPECT_FALSE(quoted) << "a quote left open";
  EXPECT_TRUE(record.isEmpty() && field.isEmpty()) << "the last record not ended";
  return records;
}

// A CSV reader gets every record whole, five fields each, and every name exactly as stored:
// one with a line feed, a carriage return, a comma, quotes or a control character.
TEST_F(ReportTest, CsvQuotesEveryKeyThatNeedsItAndKeepsItExactly) {
  const QString names[] = {QStringLiteral("two\nlines"), QStringLiteral("cr\r"), QStringLiteral("Smith, Jo"),
                           QStringLiteral("\"Jo\""), QStringLiteral("ann\x1b[31m")};
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    std::vector<RunRow> runs = HandStation();
    runs[0].operatorName = name;
    QTemporaryDir own;
    WriteStation(own.filePath(QStringLiteral("r.sqlite")), runs);
    StationDb db(own.filePath(QStringLiteral("r.sqlite")));
    ASSERT_TRUE(db.open(nullptr));
    ReportData d;
    ASSERT_TRUE(ReadReport(db.database(), By(ReportBy::Operator), &d, nullptr));
    const std::vector<QStringList> records = CsvRecords(ReportCsv(d));
    ASSERT_FALSE(records.empty());
    bool found = false;
    for (const QStringList& r : records) {
      EXPECT_EQ(r.size(), 5) << r.join(QLatin1Char('|')).toStdString();
      if (r.value(0) == QLatin1String("by_operator") && r.value(1) == name && r.value(3) == QLatin1String("pass")) {
        EXPECT_EQ(r.value(4), QStringLiteral("3"));  // run A's passes
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(ReportTest, TextFitsTheWidthAndKeepsTheFigures) {
  write(HandStation());
  const ReportData d = read(By(ReportBy::Error));
  for (const int width : {20, 40, 60, 80, 132}) {
    const QString text = ReportText(d, Heading(), width);
    for (const QString& line : text.split(QLatin1Char('\n'))) {
      EXPECT_LE(line.size(), width) << "width " << width << ": \"" << line.toStdString() << "\"";
      EXPECT_FALSE(line.endsWith(QLatin1Char(' '))) << "width " << width << ": \"" << line.toStdString() << "\"";
    }
    // The yields, the shares and the p value of box 00001013 at every width.
    for (const char* figure : {"71.43 %", "62.50 %", "33.33 %", "0.0037", "160.0"})
      EXPECT_TRUE(text.contains(QLatin1String(figure))) << "width " << width << ": " << figure << "\n" << text.toStdString();
  }
  // A table that fits is a table: the header of the boxes on one line.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\nbox +screen +pass +fail +other +yield +p +flag\\n"))
                  .match(ReportText(d, Heading(), 80))
                  .hasMatch());
}

TEST_F(ReportTest, HtmlIsOneFileWithItsChartsAndNothingFromOutside) {
  std::vector<RunRow> runs = TenBoxStation(500, 6, 8);
  runs[0].operatorName = QStringLiteral("<b>ann</b>");
  write(runs);
  const ReportData d = read(By(ReportBy::Operator));
  const QString html = ReportHtml(d, Heading());
  for (const char* outside : {"http:", "https:", "//", "<script", "@import", "url(", "src=", "<link", "href="})
    EXPECT_FALSE(html.contains(QLatin1String(outside), Qt::CaseInsensitive)) << outside;
  // Yield per day, the Pareto, yield per box, chips and yield per hour of the day.
  EXPECT_EQ(html.count(QStringLiteral("<svg ")), 4);
  EXPECT_EQ(html.count(QStringLiteral("</svg>")), 4);
  EXPECT_TRUE(html.contains(QStringLiteral("@media print")));
  // The flagged box, marked in its chart and in its table row.
  EXPECT_EQ(html.count(QStringLiteral("\u25B2 flagged")), 1);
  EXPECT_TRUE(html.contains(QStringLiteral("<tr class=\"flagged\"><td>00001017</td>")));
  // A name from outside is shown, not obeyed.
  EXPECT_FALSE(html.contains(QStringLiteral("<b>ann</b>")));
  EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;ann&lt;/b&gt;")));
}

// An empty list still creates the file with its schema, so the queries run over tables without
// rows. Rates then have a divisor of 0 and must come out as absent values, not as the result of a
// division.
TEST_F(ReportTest, AnEmptyDatabaseGivesZerosInEveryFormat) {
  write({});
  for (const ReportBy by : {ReportBy::None, ReportBy::Day, ReportBy::Box, ReportBy::Image, ReportBy::Error,
                            ReportBy::Operator, ReportBy::WorkOrder}) {
    const ReportData d = read(By(by));
    EXPECT_EQ(d.runs, 0);
    EXPECT_EQ(d.totals.total(), 0);
    EXPECT_FALSE(d.totals.yield());
    EXPECT_FALSE(d.throughput.chipsPerRunHour);
    EXPECT_TRUE(d.pareto.empty() && d.boxes.empty() && d.groups.empty() && d.days.empty());
    for (const ReportFormat f : {ReportFormat::Text, ReportFormat::Csv, ReportFormat::Json, ReportFormat::Html}) {
      const QString out = QString::fromUtf8(RenderReport(f, d, Heading(), 80));
      EXPECT_FALSE(out.isEmpty());
      // Searches for the letters anywhere and in either case, so a new label containing them, such
      // as the word information, would fail here without any bad number.
      EXPECT_FALSE(out.contains(QLatin1String("nan"), Qt::CaseInsensitive)) << out.toStdString();
      EXPECT_FALSE(out.contains(QLatin1String("inf"), Qt::CaseInsensitive)) << out.toStdString();
    }
  }
}

// --- The schema of reports -------------------------------------------------------------------

TEST_F(ReportTest, AFileOfTheFirstSchemaGetsTheIndexOfReportsAtOpen) {
  write(HandStation());
  {
    StationDb db(dbPath());
    ASSERT_TRUE(db.open(nullptr));
    QSqlQuery q(db.database());
    ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX boxes_by_run_result")));
    ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX boxes_by_result")));
    // What later versions added too.
    ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX runs_unsent")));
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE runs DROP COLUMN line_sent_ms")));
    ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX boxes_by_serial")));
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE boxes DROP COLUMN serial")));
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE boxes DROP COLUMN serial_found")));
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE runs DROP COLUMN line_refused")));
    ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE line_sender")));
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE runs DROP COLUMN mode")));
    for (const char* column : {"job_name", "job_revision", "job_sha256", "os_user"})
      ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE runs DROP COLUMN %1").arg(QLatin1String(column))));
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version=1")));
  }
  StationDb db(dbPath());
  ASSERT_TRUE(db.open(nullptr));
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());
  // A run's box results, and all of them counted, each from an index alone.
  const auto plan = [&db](const QString& sql) {
    QSqlQuery q(db.database());
    EXPECT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
    QString text;
    while (q.next()) text += q.value(3).toString() + QLatin1Char('\n');
    return text;
  };
  const QString byRun = plan(QStringLiteral("SELECT verdict, location_id, error_code FROM boxes WHERE run_id = 'A'"));
  EXPECT_TRUE(byRun.contains(QStringLiteral("COVERING INDEX boxes_by_run_result"))) << byRun.toStdString();
  const QString counted = plan(QStringLiteral("SELECT location_id, verdict, error_code, count(*) FROM boxes GROUP BY 1, 2, 3"));
  EXPECT_TRUE(counted.contains(QStringLiteral("COVERING INDEX boxes_by_result"))) << counted.toStdString();
  EXPECT_FALSE(counted.contains(QStringLiteral("TEMP B-TREE"))) << counted.toStdString();
  const QString slotPlan = plan(QStringLiteral("SELECT location_id, slot, count(*) FROM boxes GROUP BY 1, 2"));
  EXPECT_TRUE(slotPlan.contains(QStringLiteral("COVERING INDEX boxes_by_slot"))) << slotPlan.toStdString();
  EXPECT_FALSE(slotPlan.contains(QStringLiteral("TEMP B-TREE"))) << slotPlan.toStdString();
  ReportData d;
  ASSERT_TRUE(ReadReport(db.database(), {}, &d, nullptr));
  EXPECT_EQ(d.totals.total(), 16);
}

// --- What production is, and the operator's words ------------------------------------------

// Runs on a simulated bench are no production: a report leaves them out unless asked, and each
// form says how many it left out; a report of them alone says so first. Here B and F ran on a
// simulated bench.
TEST_F(ReportTest, SimulatedRunsAreLeftOutUnlessAskedAndEveryFormSaysHowMany) {
  std::vector<RunRow> runs = HandStation();
  for (RunRow& r : runs) r.simulated = r.runId == QLatin1String("B") || r.runId == QLatin1String("F");
  write(runs);
  const QDateTime now(QDate(2026, 3, 6), QTime(12, 0));
  struct Case {
    const char* name;
    SimulatedRuns which;
    const char* since;
    qint64 runs;
    qint64 leftOut;
    Counts counts;
  };
  const Case cases[] = {
      {"left out", SimulatedRuns::Exclude, nullptr, 4, 2, {5, 2, 0, 1}},
      {"left out, from a date", SimulatedRuns::Exclude, "2026-03-03", 3, 1, {2, 1, 0, 1}},
      {"included", SimulatedRuns::Include, nullptr, 6, 0, {10, 4, 1, 1}},
      {"only", SimulatedRuns::Only, nullptr, 2, 0, {5, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportQuery q;
    q.simulated = c.which;
    if (c.since) q.sinceMs = ParseReportTime(QString::fromLatin1(c.since), false, now, nullptr);
    const ReportData d = read(q);
    EXPECT_EQ(d.runs, c.runs);
    EXPECT_EQ(d.simulatedRunsLeftOut, c.leftOut);
    ExpectCounts(d.totals, c.counts, c.name);

    const QString text = ReportText(d, Heading(), 132);
    const std::map<QString, QString> csv = CsvFigures(ReportCsv(d));
    const QJsonObject json = QJsonDocument::fromJson(RenderReport(ReportFormat::Json, d, Heading(), 80)).object();
    const QString html = ReportHtml(d, Heading());
    EXPECT_EQ(csv.at(QStringLiteral("summary|||simulated_runs_left_out")), QString::number(c.leftOut));
    EXPECT_EQ(csv.at(QStringLiteral("summary|||simulated")), SimulatedRunsName(c.which));
    EXPECT_EQ(json.value(QStringLiteral("summary")).toObject().value(QStringLiteral("simulated_runs_left_out")).toInteger(), c.leftOut);
    EXPECT_EQ(json.value(QStringLiteral("filters")).toObject().value(QStringLiteral("simulated")).toString(), SimulatedRunsName(c.which));
    const QString body = html.mid(html.indexOf(QStringLiteral("<body>\n")) + 7);
    if (c.which == SimulatedRuns::Exclude) {
      const QString said = QStringLiteral("Runs on a simulated bench left out: %1 ").arg(c.leftOut);
      EXPECT_TRUE(text.contains(said)) << text.toStdString();
      EXPECT_TRUE(html.contains(said)) << html.toStdString();
      EXPECT_TRUE(body.startsWith(QStringLiteral("<h1>Station report</h1>"))) << body.left(80).toStdString();
    } else if (c.which == SimulatedRuns::Only) {
      EXPECT_TRUE(text.startsWith(QStringLiteral("Simulated runs: station report of"))) << text.toStdString();
      EXPECT_TRUE(body.startsWith(QStringLiteral("<h1>Simulated runs: station report</h1>"))) << body.left(80).toStdString();
      EXPECT_TRUE(html.contains(QStringLiteral("<title>Simulated runs: station report</title>")));
    } else {
      EXPECT_TRUE(text.contains(QStringLiteral("Runs on a simulated bench are included."))) << text.toStdString();
      EXPECT_TRUE(body.startsWith(QStringLiteral("<h1>Station report with simulated runs</h1>"))) << body.left(80).toStdString();
    }
  }
  for (const char* word : {"exclude", "include", "only"})
    EXPECT_EQ(SimulatedRunsName(*ParseSimulatedRuns(QString::fromLatin1(word))), QString::fromLatin1(word));
  EXPECT_FALSE(ParseSimulatedRuns(QStringLiteral("yes")));
}

// A value the runs did not have (no work order, no image name or hash) is null in the JSON,
// an empty cell in the CSV, never the text "(none)"; by image, the name and the SHA-256 are
// fields of their own in every form.
TEST_F(ReportTest, AMissingValueIsNullAndAnImageHasItsNameAndHashApart) {
  std::vector<RunRow> runs = HandStation();
  runs[3].imageFile.clear();  // D: an image without a name (it never ended: no run time)
  runs[3].imageSha256.clear();
  runs[2].imageFile.clear();  // C: its hash only
  runs[0].endedMs.reset();
  runs[5].imageFile.clear();  // F: a run time of an image without a name
  runs[5].imageSha256.clear();
  write(runs);
  const QString alphaSha(64, QLatin1Char('a'));
  const QString betaSha(64, QLatin1Char('b'));

  for (const ReportBy by : {ReportBy::WorkOrder, ReportBy::Image}) {
    SCOPED_TRACE(ReportByName(by).toStdString());
    const ReportData d = read(By(by));
    const QByteArray jsonBytes = RenderReport(ReportFormat::Json, d, Heading(), 80);
    EXPECT_FALSE(jsonBytes.contains("(none)")) << jsonBytes.toStdString();
    EXPECT_FALSE(ReportCsv(d).contains(QStringLiteral("(none)")));
    const QJsonObject json = QJsonDocument::fromJson(jsonBytes).object();
    const QJsonArray groups = json.value(QStringLiteral("groups")).toArray();
    const std::map<QString, QString> csv = CsvFigures(ReportCsv(d));
    if (by == ReportBy::WorkOrder) {
      // E has no work order: its group is last, with a null key.
      ASSERT_EQ(groups.size(), 3);
      EXPECT_TRUE(groups.at(2).toObject().value(QStringLiteral("key")).isNull());
      EXPECT_EQ(csv.at(QStringLiteral("by_work-order|||total")), QStringLiteral("0"));
      EXPECT_TRUE(ReportText(d, Heading(), 132).contains(QStringLiteral("\n(none) "))) << ReportText(d, Heading(), 132).toStdString();
      continue;
    }
    // alpha.rom with its hash (A, B, E); C by its hash alone; D and F with neither.
    struct Group {
      const char* name;  // nullptr: none
      QString sha;       // empty: none
      qint64 total;
    };
    const Group expected[] = {{"alpha.rom", alphaSha, 8}, {nullptr, {}, 6}, {nullptr, betaSha, 2}};
    ASSERT_EQ(groups.size(), static_cast<qsizetype>(std::size(expected))) << jsonBytes.toStdString();
    std::vector<Group> seen;
    for (const QJsonValue& v : groups) {
      const QJsonObject o = v.toObject();
      EXPECT_EQ(o.value(QStringLiteral("key")), o.value(QStringLiteral("image")));
      const Group* match = nullptr;
      for (const Group& g : expected)
        if ((g.name ? o.value(QStringLiteral("image")) == QJsonValue(QLatin1String(g.name)) : o.value(QStringLiteral("image")).isNull()) &&
            (g.sha.isEmpty() ? o.value(QStringLiteral("sha256")).isNull() : o.value(QStringLiteral("sha256")) == QJsonValue(g.sha)))
          match = &g;
      ASSERT_NE(match, nullptr) << QJsonDocument(o).toJson().toStdString();
      EXPECT_EQ(o.value(QStringLiteral("total")).toInteger(), match->total);
      const QString key = QStringLiteral("by_image|%1|%2|total").arg(QLatin1String(match->name ? match->name : ""), match->sha);
      ASSERT_EQ(csv.count(key), 1u) << key.toStdString();
      EXPECT_EQ(csv.at(key), QString::number(match->total));
    }
    const QString html = ReportHtml(d, Heading());
    EXPECT_TRUE(html.contains(QStringLiteral("<td>alpha.rom</td><td class=\"n\">") + alphaSha + QStringLiteral("</td>"))) << html.toStdString();
    // The run times: alpha.rom's B; F's image had no name: null.
    const QJsonArray runTimes = json.value(QStringLiteral("run_times")).toArray();
    ASSERT_EQ(runTimes.size(), 2);
    EXPECT_TRUE(runTimes.at(0).toObject().value(QStringLiteral("image")).isNull());
    EXPECT_EQ(runTimes.at(1).toObject().value(QStringLiteral("image")).toString(), QStringLiteral("alpha.rom"));
    // The filters given none are null too.
    const QJsonObject filters = json.value(QStringLiteral("filters")).toObject();
    EXPECT_TRUE(filters.value(QStringLiteral("image")).isNull());
    EXPECT_TRUE(filters.value(QStringLiteral("since_ms")).isNull());
  }
}

// Every per-box row names the box as the screen did ("KESTO: 5") beside its location id, and
// every error code comes with what the operator read for it.
TEST_F(ReportTest, BoxesAndErrorsAreInTheOperatorsWords) {
  std::vector<RunRow> runs = HandStation();
  // Box 00001011 sat in slot 5 in one more run, where it failed as a mute chip does.
  RunRow moved = HandRun(QStringLiteral("G"), "2026-03-05T12:00:00", 60, QStringLiteral("alpha.rom"), QStringLiteral("ann"),
                         QStringLiteral("WO-1"), {QStringLiteral("fail:no_sync")});
  moved.boxes[0].slot = 5;
  runs.push_back(moved);
  write(runs);
  const QString chipId = QStringLiteral("Failed to read Chip ID.");

  for (const ReportBy by : {ReportBy::Box, ReportBy::Error}) {
    SCOPED_TRACE(ReportByName(by).toStdString());
    const ReportData d = read(By(by));
    ASSERT_EQ(d.boxes.size(), 4u);
    EXPECT_EQ(d.boxes[0].slotNumbers, (std::vector<int>{0, 5}));
    EXPECT_EQ(d.boxes[3].slotNumbers, (std::vector<int>{3}));
    const auto code = std::find_if(d.pareto.begin(), d.pareto.end(), [](const ParetoRow& p) { return p.code == QLatin1String("no_sync"); });
    ASSERT_NE(code, d.pareto.end());
    EXPECT_TRUE(code->text.startsWith(chipId)) << code->text.toStdString();
    EXPECT_EQ(code->text, OperatorErrorText(QStringLiteral("no_sync")));
    // A code the run never shows (of an older version) has no text.
    for (const ParetoRow& p : d.pareto)
      if (p.code == QLatin1String("sync_failed")) EXPECT_EQ(p.text, QString());

    const QString text = ReportText(d, Heading(), 132);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n00001011 +KESTO: 0, KESTO: 5 ")).match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n00001014 +KESTO: 3 ")).match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\nno_sync .*") + QRegularExpression::escape(chipId)).match(text).hasMatch()) << text.toStdString();

    const std::vector<QStringList> csv = CsvRecords(ReportCsv(d));
    const auto has = [&](const QStringList& want) { return std::find(csv.begin(), csv.end(), want) != csv.end(); };
    EXPECT_TRUE(has({QStringLiteral("box"), QStringLiteral("00001011"), QStringLiteral("station-a"), QStringLiteral("screen"),
                     QStringLiteral("KESTO: 0, KESTO: 5")}));
    EXPECT_TRUE(has({QStringLiteral("pareto"), QStringLiteral("no_sync"), {}, QStringLiteral("text"), code->text}));

    const QJsonObject json = QJsonDocument::fromJson(RenderReport(ReportFormat::Json, d, Heading(), 80)).object();
    const QJsonObject box = json.value(QStringLiteral("boxes")).toArray().at(0).toObject();
    EXPECT_EQ(box.value(QStringLiteral("screen")).toString(), QStringLiteral("KESTO: 0, KESTO: 5"));
    EXPECT_EQ(box.value(QStringLiteral("slots")).toArray(), (QJsonArray{0, 5}));
    for (const QJsonValue& v : json.value(QStringLiteral("pareto")).toArray()) {
      const QJsonObject p = v.toObject();
      if (p.value(QStringLiteral("code")) == QJsonValue(QStringLiteral("no_sync"))) EXPECT_EQ(p.value(QStringLiteral("text")).toString(), code->text);
      if (p.value(QStringLiteral("code")) == QJsonValue(QStringLiteral("sync_failed"))) EXPECT_TRUE(p.value(QStringLiteral("text")).isNull());
    }

    const QString html = ReportHtml(d, Heading());
    EXPECT_TRUE(html.contains(QStringLiteral("<td>00001011</td><td class=\"n\">station-a</td><td class=\"n\">KESTO: 0, KESTO: 5</td>")))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("<td>no_sync</td><td class=\"n\">") + code->text.toHtmlEscaped())) << html.toStdString();

    // The grouping's rows carry the same.
    const QJsonArray groups = json.value(QStringLiteral("groups")).toArray();
    if (by == ReportBy::Box) {
      ASSERT_EQ(d.groups.size(), 4u);
      EXPECT_EQ(d.groups[0].slotNumbers, (std::vector<int>{0, 5}));
      EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("screen")).toString(), QStringLiteral("KESTO: 0, KESTO: 5"));
      EXPECT_TRUE(has({QStringLiteral("by_box"), QStringLiteral("00001011"), {}, QStringLiteral("screen"), QStringLiteral("KESTO: 0, KESTO: 5")}));
    } else {
      bool found = false;
      for (const GroupRow& g : d.groups)
        if (g.key == QLatin1String("no_sync")) {
          EXPECT_EQ(g.text, code->text);
          found = true;
        }
      EXPECT_TRUE(found);
      EXPECT_TRUE(has({QStringLiteral("by_error"), QStringLiteral("no_sync"), {}, QStringLiteral("text"), code->text}));
    }
  }
}

// The table of the operator's texts has every code the run gives (box_unplugged alone has no
// red line); that each text is the run's own is checked where the run shows it (run tests).
TEST(OperatorErrorTexts, EveryCodeHasItsTexts) {
  for (int i = 0; i <= static_cast<int>(BoxErrorCode::BoxUnplugged); ++i) {
    const QString code = BoxErrorCodeName(static_cast<BoxErrorCode>(i));
    ASSERT_FALSE(code.isEmpty());
    EXPECT_EQ(OperatorErrorTexts(code).isEmpty(), code == QLatin1String("box_unplugged")) << code.toStdString();
  }
  EXPECT_EQ(OperatorErrorText(QStringLiteral("no_sync")), QStringLiteral("Failed to read Chip ID. / Failed to synchronize with chip."));
  EXPECT_TRUE(OperatorErrorTexts(QStringLiteral("sync_failed")).isEmpty());
}

// A text cell that a spreadsheet would run as a formula is written as text (a "'" before it);
// the numbers of the report are numbers. Every text that reaches the CSV: operator, work
// order, station, image name, error code, location id.
TEST_F(ReportTest, CsvTextCellsAreNeverFormulas) {
  const QString formulas[] = {QStringLiteral("=1+2"), QStringLiteral("+A1"), QStringLiteral("-2+3"), QStringLiteral("@SUM(A1)"),
                              QStringLiteral("\tx"), QStringLiteral("\r=1")};
  for (const QString& f : formulas) {
    SCOPED_TRACE(f.toStdString());
    std::vector<RunRow> runs = HandStation();
    runs[0].operatorName = f;
    runs[0].workOrder = f;
    runs[0].station = f;
    runs[0].imageFile = f;
    runs[0].boxes[2].errorCode = f;
    runs[5].boxes[0].locationId = f;
    runs[1].jobName = f;
    runs[1].jobRevision = f;  // key2
    QTemporaryDir own;
    WriteStation(own.filePath(QStringLiteral("r.sqlite")), runs);
    StationDb db(own.filePath(QStringLiteral("r.sqlite")));
    ASSERT_TRUE(db.open(nullptr));
    for (const ReportBy by : {ReportBy::Operator, ReportBy::WorkOrder, ReportBy::Station, ReportBy::Image, ReportBy::Error, ReportBy::Box,
                              ReportBy::Job}) {
      ReportData d;
      ASSERT_TRUE(ReadReport(db.database(), By(by), &d, nullptr));
      const std::vector<QStringList> records = CsvRecords(ReportCsv(d));
      int guarded = 0;
      for (const QStringList& r : records) {
        ASSERT_EQ(r.size(), 5);
        for (const QString& cell : r) {
          EXPECT_FALSE(cell.startsWith(f)) << ReportByName(by).toStdString() << ": " << r.join(QLatin1Char('|')).toStdString();
          if (cell == QLatin1Char('\'') + f) ++guarded;
        }
        // The figures stay numbers: a count, a share, a p value.
        if (r.value(3) == QLatin1String("pass") || r.value(3) == QLatin1String("p_value") || r.value(3) == QLatin1String("share")) {
          bool number = false;
          r.value(4).toDouble(&number);
          EXPECT_TRUE(number) << r.join(QLatin1Char('|')).toStdString();
        }
      }
      EXPECT_GT(guarded, 0) << ReportByName(by).toStdString();
    }
  }
  // A run_time's box count is a number the report writes: never guarded.
  write(HandStation());
  EXPECT_TRUE(ReportCsv(read({})).contains(QStringLiteral("\nrun_time,alpha.rom,4,runs,3\n")));
}

// --- Over the time of day ---------------------------------------------------------------------

// Runs at local times (in June, far from any change of summer time) at the edges of hours, of
// shifts and of midnight, whatever the time zone the tests run in:
//
//   run  started (local)          length  boxes                      hour  shift (06,14,22)
//   P    06-10 23:59:59.999       120 s   pass pass fail             23    22-06
//   Q    06-11 00:00:00.000        60 s   pass fail                  00    22-06
//   R    06-10 13:59:59.000        90 s   pass pass pass pass        13    06-14
//   S    06-11 14:00:00.000        30 s   pass fail                  14    14-22
//   T    06-11 14:30               60 s   pass interrupted           14    14-22  (interrupted run)
//   U    06-11 05:59:59           no end  pass                       05    22-06
//   V    06-10 23:10 (simulated)   60 s   pass pass pass             23    22-06  (left out)
std::vector<RunRow> ClockStation() {
  const auto at = [](const QString& id, QDate day, QTime time, std::optional<int> seconds, const QStringList& boxes) {
    RunRow r = HandRun(id, "2026-06-10T00:00:00", seconds, QStringLiteral("alpha.rom"), QStringLiteral("ann"),
                       QStringLiteral("WO-1"), boxes);
    r.startedMs = QDateTime(day, time).toMSecsSinceEpoch();
    if (seconds) r.endedMs = r.startedMs + *seconds * 1000LL;
    return r;
  };
  const QDate d10(2026, 6, 10), d11(2026, 6, 11);
  const QString pass = QStringLiteral("pass"), fail = QStringLiteral("fail:verify_mismatch");
  std::vector<RunRow> runs{
      at(QStringLiteral("P"), d10, QTime(23, 59, 59, 999), 120, {pass, pass, fail}),
      at(QStringLiteral("Q"), d11, QTime(0, 0), 60, {pass, fail}),
      at(QStringLiteral("R"), d10, QTime(13, 59, 59), 90, {pass, pass, pass, pass}),
      at(QStringLiteral("S"), d11, QTime(14, 0), 30, {pass, fail}),
      at(QStringLiteral("T"), d11, QTime(14, 30), 60, {pass, QStringLiteral("interrupted")}),
      at(QStringLiteral("U"), d11, QTime(5, 59, 59), std::nullopt, {pass}),
      at(QStringLiteral("V"), d10, QTime(23, 10), 60, {pass, pass, pass}),
  };
  runs.back().simulated = true;
  return runs;
}

struct TimeOfDayCase {
  const char* key;
  qint64 runs, pass, fail, interrupted;
  qint64 runChips;
  double runSeconds;
  std::optional<double> chipsPerRunHour;
};

void ExpectTimeOfDay(const std::vector<TimeOfDayRow>& rows, const std::vector<TimeOfDayCase>& expected) {
  std::map<QString, const TimeOfDayRow*> byKey;
  for (const TimeOfDayRow& r : rows) byKey[r.key()] = &r;
  for (const TimeOfDayCase& e : expected) {
    SCOPED_TRACE(e.key);
    const auto it = byKey.find(QString::fromLatin1(e.key));
    ASSERT_NE(it, byKey.end());
    const TimeOfDayRow& r = *it->second;
    EXPECT_EQ(r.runs, e.runs);
    ExpectCounts(r.counts, {e.pass, e.fail, 0, e.interrupted}, e.key);
    EXPECT_EQ(r.runChips, e.runChips);
    EXPECT_NEAR(r.runHours, e.runSeconds / 3600.0, 1e-12);
    ASSERT_EQ(r.chipsPerRunHour.has_value(), e.chipsPerRunHour.has_value());
    if (e.chipsPerRunHour) {
      EXPECT_NEAR(*r.chipsPerRunHour, *e.chipsPerRunHour, 1e-9);
    }
  }
  // Every row not named has no run.
  for (const TimeOfDayRow& r : rows)
    if (std::none_of(expected.begin(), expected.end(), [&](const TimeOfDayCase& e) { return r.key() == QLatin1String(e.key); })) {
      EXPECT_EQ(r.runs, 0) << r.key().toStdString();
      EXPECT_EQ(r.counts.total(), 0) << r.key().toStdString();
      EXPECT_FALSE(r.chipsPerRunHour) << r.key().toStdString();
    }
}

TEST_F(ReportTest, ChipsAndYieldPerHourOfTheDayAreTheHandWorkedOnes) {
  write(ClockStation());
  const ReportData d = read({});
  ASSERT_EQ(d.timeOfDay.size(), 24u);
  for (int h = 0; h < 24; ++h) {
    EXPECT_EQ(d.timeOfDay[static_cast<size_t>(h)].fromMinute, h * 60);
    EXPECT_EQ(d.timeOfDay[static_cast<size_t>(h)].toMinute, h * 60 + 60);
  }
  EXPECT_EQ(d.timeOfDay[0].key(), QStringLiteral("00:00-01:00"));
  EXPECT_EQ(d.timeOfDay[23].key(), QStringLiteral("23:00-24:00"));
  // chips per hour of run time: 3 in 120 s = 90, 2 in 60 s = 120, 4 in 90 s = 160, 2 in 30 s
  // = 240 (T was interrupted: its results count, its time and chips do not); U has no end.
  ExpectTimeOfDay(d.timeOfDay, {{"23:00-24:00", 1, 2, 1, 0, 3, 120, 90.0},
                                {"00:00-01:00", 1, 1, 1, 0, 2, 60, 120.0},
                                {"13:00-14:00", 1, 4, 0, 0, 4, 90, 160.0},
                                {"14:00-15:00", 2, 2, 1, 1, 2, 30, 240.0},
                                {"05:00-06:00", 1, 1, 0, 0, 0, 0, std::nullopt}});
  EXPECT_DOUBLE_EQ(*d.timeOfDay[14].counts.yield(), 2.0 / 3.0);
  EXPECT_EQ(d.timeOfDay[14].counts.chipsWithVerdict(), 3);

  // The simulated run V counts in its hour when asked for.
  ReportQuery withSimulated;
  withSimulated.simulated = SimulatedRuns::Include;
  ExpectTimeOfDay(read(withSimulated).timeOfDay, {{"23:00-24:00", 2, 5, 1, 0, 6, 180, 120.0},
                                                  {"00:00-01:00", 1, 1, 1, 0, 2, 60, 120.0},
                                                  {"13:00-14:00", 1, 4, 0, 0, 4, 90, 160.0},
                                                  {"14:00-15:00", 2, 2, 1, 1, 2, 30, 240.0},
                                                  {"05:00-06:00", 1, 1, 0, 0, 0, 0, std::nullopt}});
  // A time range takes the runs started in it only.
  ReportQuery secondDay;
  secondDay.sinceMs = QDateTime(QDate(2026, 6, 11), QTime(0, 0)).toMSecsSinceEpoch();
  ExpectTimeOfDay(read(secondDay).timeOfDay, {{"00:00-01:00", 1, 1, 1, 0, 2, 60, 120.0},
                                              {"14:00-15:00", 2, 2, 1, 1, 2, 30, 240.0},
                                              {"05:00-06:00", 1, 1, 0, 0, 0, 0, std::nullopt}});
}

TEST_F(ReportTest, ShiftsRunToTheNextStartAndTheLastPastMidnight) {
  write(ClockStation());
  ReportQuery q;
  q.shiftStartMinutes = {6 * 60, 14 * 60, 22 * 60};
  const ReportData d = read(q);
  ASSERT_EQ(d.timeOfDay.size(), 3u);
  EXPECT_EQ(d.timeOfDay[0].key(), QStringLiteral("06:00-14:00"));
  EXPECT_EQ(d.timeOfDay[1].key(), QStringLiteral("14:00-22:00"));
  EXPECT_EQ(d.timeOfDay[2].key(), QStringLiteral("22:00-06:00"));
  // 22:00-06:00: P, Q and U, across midnight; 5 chips of P and Q in 180 s = 100 an hour.
  ExpectTimeOfDay(d.timeOfDay, {{"06:00-14:00", 1, 4, 0, 0, 4, 90, 160.0},
                                {"14:00-22:00", 2, 2, 1, 1, 2, 30, 240.0},
                                {"22:00-06:00", 3, 4, 2, 0, 5, 180, 100.0}});
  // Shifts off the hour: R (13:59:59) is the last second of the first shift, S (14:00) not in it.
  q.shiftStartMinutes = {13 * 60 + 59, 14 * 60};
  ExpectTimeOfDay(read(q).timeOfDay, {{"13:59-14:00", 1, 4, 0, 0, 4, 90, 160.0},
                                      {"14:00-13:59", 5, 6, 3, 1, 7, 210, 120.0}});
}

// On a day the clock changes (summer time: a day of 23 or 25 hours), a run counts in the hour
// the clock showed at its start. Only where the local time zone changes in 2026.
TEST_F(ReportTest, OnADayTheClockChangesARunIsInTheHourTheClockShowed) {
  const QTimeZone zone = QTimeZone::systemTimeZone();
  const QTimeZone::OffsetData change = zone.nextTransition(QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
  if (!change.atUtc.isValid() || change.atUtc.date().year() != 2026) GTEST_SKIP() << "no change of the clock in 2026 here";
  // Two hours after the change, and an hour before it.
  const qint64 after = change.atUtc.toMSecsSinceEpoch() + 2 * 3600 * 1000LL + 15 * 60 * 1000LL;
  const qint64 before = change.atUtc.toMSecsSinceEpoch() - 3600 * 1000LL;
  std::vector<RunRow> runs;
  for (const qint64 at : {after, before}) {
    RunRow r = HandRun(QStringLiteral("run-%1").arg(at), "2026-06-10T00:00:00", 60, QStringLiteral("alpha.rom"),
                       QStringLiteral("ann"), QStringLiteral("WO-1"), {QStringLiteral("pass")});
    r.startedMs = at;
    r.endedMs = at + 60000;
    runs.push_back(r);
  }
  write(runs);
  const ReportData d = read({});
  for (const qint64 at : {after, before}) {
    const QTime shown = QDateTime::fromMSecsSinceEpoch(at).time();
    SCOPED_TRACE(shown.toString().toStdString());
    EXPECT_EQ(d.timeOfDay[static_cast<size_t>(shown.hour())].runs, 1);
  }
}

TEST(ShiftStarts, TakesStartTimesAndNamesWhatItCannotUse) {
  QString reason;
  EXPECT_EQ(ParseShiftStarts(QStringLiteral("06:00,14:00,22:00"), &reason), (std::vector<int>{360, 840, 1320}));
  EXPECT_EQ(ParseShiftStarts(QStringLiteral("22:00, 6:00,14:30"), &reason), (std::vector<int>{360, 870, 1320}));
  EXPECT_EQ(ParseShiftStarts(QStringLiteral("00:00,23:59"), &reason), (std::vector<int>{0, 1439}));
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"24:00,06:00", "\"24:00\" is no time of day: give the shifts' start times as HH:MM, such as 06:00,14:00,22:00"},
      {"06:60,12:00", "\"06:60\" is no time of day"},
      {"06:00,", "\"\" is no time of day"},
      {"6,18", "\"6\" is no time of day"},
      {"06:00;18:00", "\"06:00;18:00\" is no time of day"},
      {"morning,night", "\"morning\" is no time of day"},
      {"06:00,14:00,6:00", "6:00 is given twice"},
      {"06:00", "give at least two start times, such as 06:00,18:00 (one is the whole day)"},
  };
  for (const auto& c : bad) {
    reason.clear();
    EXPECT_FALSE(ParseShiftStarts(QString::fromLatin1(c.text), &reason)) << c.text;
    EXPECT_TRUE(reason.startsWith(QString::fromLatin1(c.reason))) << c.text << ": " << reason.toStdString();
  }
}

TEST_F(ReportTest, HoursAndShiftsAreInTheJsonCsvAndHtml) {
  write(ClockStation());
  for (const bool shifts : {false, true}) {
    SCOPED_TRACE(shifts ? "shifts" : "hours");
    ReportQuery q;
    if (shifts) q.shiftStartMinutes = {6 * 60, 14 * 60, 22 * 60};
    const ReportData d = read(q);
    const QString name = shifts ? QStringLiteral("by_shift") : QStringLiteral("by_hour");
    const QJsonObject json = QJsonDocument::fromJson(RenderReport(ReportFormat::Json, d, Heading(), 80)).object();
    EXPECT_FALSE(json.contains(shifts ? QStringLiteral("by_hour") : QStringLiteral("by_shift")));
    const QJsonArray rows = json.value(name).toArray();
    ASSERT_EQ(rows.size(), static_cast<qsizetype>(d.timeOfDay.size()));
    const std::map<QString, QString> csv = CsvFigures(ReportCsv(d));
    for (size_t i = 0; i < d.timeOfDay.size(); ++i) {
      const TimeOfDayRow& r = d.timeOfDay[i];
      const QJsonObject o = rows.at(static_cast<qsizetype>(i)).toObject();
      EXPECT_EQ(o.value(QStringLiteral("key")).toString(), r.key());
      EXPECT_EQ(o.value(QStringLiteral("from")).toString() + QLatin1Char('-') + o.value(QStringLiteral("to")).toString(), r.key());
      EXPECT_EQ(o.value(QStringLiteral("runs")).toInteger(), r.runs);
      EXPECT_EQ(o.value(QStringLiteral("chips")).toInteger(), r.counts.chipsWithVerdict());
      EXPECT_EQ(o.value(QStringLiteral("run_chips")).toInteger(), r.runChips);
      EXPECT_DOUBLE_EQ(o.value(QStringLiteral("run_hours")).toDouble(), r.runHours);
      EXPECT_EQ(o.value(QStringLiteral("chips_per_run_hour")).isNull(), !r.chipsPerRunHour);
      ExpectJsonCounts(o, r.counts, r.key().toStdString());
      const QString key = name + QLatin1Char('|') + r.key() + QStringLiteral("||");
      EXPECT_EQ(csv.at(key + QStringLiteral("runs")), QString::number(r.runs));
      EXPECT_EQ(csv.at(key + QStringLiteral("chips")), QString::number(r.counts.chipsWithVerdict()));
      EXPECT_EQ(csv.at(key + QStringLiteral("run_chips")), QString::number(r.runChips));
      ExpectCsvCounts(csv, key, r.counts);
      if (r.chipsPerRunHour) {
        EXPECT_DOUBLE_EQ(o.value(QStringLiteral("chips_per_run_hour")).toDouble(), *r.chipsPerRunHour);
        EXPECT_DOUBLE_EQ(csv.at(key + QStringLiteral("chips_per_run_hour")).toDouble(), *r.chipsPerRunHour);
      } else {
        EXPECT_EQ(csv.at(key + QStringLiteral("chips_per_run_hour")), QString());
      }
    }
    if (shifts) {
      EXPECT_EQ(json.value(QStringLiteral("filters")).toObject().value(QStringLiteral("shifts")).toArray(),
                (QJsonArray{QStringLiteral("06:00"), QStringLiteral("14:00"), QStringLiteral("22:00")}));
    }

    // The HTML's table: the 14:00 row (hour or shift) with its runs, pass, fail, chips, yield
    // and chips per hour of run time.
    const QString html = ReportHtml(d, Heading());
    EXPECT_TRUE(html.contains(shifts ? QStringLiteral("<h2>Chips and yield per shift</h2>")
                                     : QStringLiteral("<h2>Chips and yield per hour of the day</h2>")));
    EXPECT_TRUE(html.contains(QStringLiteral("<tr><td>%1</td><td class=\"n\">2</td><td class=\"n\">2</td><td class=\"n\">1</td>"
                                             "<td class=\"n\">3</td><td class=\"n\">66.67&#8201;%</td><td class=\"n\">240.0</td></tr>")
                                  .arg(shifts ? QStringLiteral("14:00-22:00") : QStringLiteral("14:00-15:00"))))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("<title>%1: 3 chips, yield 66.67&#8201;%</title>")
                                  .arg(shifts ? QStringLiteral("14:00-22:00") : QStringLiteral("14:00-15:00"))));
  }
}

}  // namespace
}  // namespace kesto::test
