// The reports' sockets: each socket's count and life in the text report, and in the HTML
// report the sockets near their life listed apart from every socket.

#include "records/report.h"
#include "records/report_format.h"
#include "records/report_queries.h"
#include "records/station_db.h"
#include "records_fixture.h"
#include "report_fixture.h"

namespace kesto::test {
namespace {

// Fills a temporary station database with runs whose boxes give three sockets a known number of
// insertions, then checks how the text and HTML reports rate each count against a socket life.
// SetUp writes the runs; read opens the file anew, so a later read sees what a test changed in
// between. The life is not part of the query: it is set on the data after reading, and 0 stands
// for no life. SampleRun marks its runs simulated, which a default query leaves out of the run
// figures, yet their sockets are expected here.
class ReportSockets : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }

  // Boxes KA, KB and KC with 5, 9 and 12 insertions.
  void SetUp() override {
    std::vector<RunRow> runs;
    for (const auto& [serial, n] : {std::pair{"KA", 5}, std::pair{"KB", 9}, std::pair{"KC", 12}})
      for (int i = 0; i < n; ++i) {
        // One run of one box is one insertion. Runs of different serials share start times; their
        // random run ids keep them apart.
        RunRow r = SampleRun(1, 0, 1765900000000 + i * 60000);
        r.boxes[0].serialNumber = QLatin1String(serial);
        runs.push_back(r);
      }
    WriteStation(dbPath(), runs);
  }
  ReportData read(int life) {
    StationDb db(dbPath());
    QString reason;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    ReportData d;
    EXPECT_TRUE(ReadReport(db.database(), ReportQuery{}, &d, &reason)) << reason.toStdString();
    d.socketLife = life;
    return d;
  }
  static ReportHeading Heading() { return {QStringLiteral("records.sqlite"), QDateTime(QDate(2026, 3, 6), QTime(9, 0))}; }
  // The text's line of box `serial` in the sockets' table, its spaces made one.
  static QString Line(const QString& text, const QString& serial) {
    // The search starts at the section's title, so a line of an earlier table that begins with the
    // same serial is not taken.
    const qsizetype at = text.indexOf(QStringLiteral("\nSockets\n"));
    if (at < 0) return {};
    for (const QString& line : text.mid(at).split(QLatin1Char('\n')))
      if (line.startsWith(serial + QLatin1Char(' '))) return line.simplified();
    return {};
  }
};

TEST_F(ReportSockets, TheTextGivesEachSocketsCountAndLife) {
  // Against a life of 10, 5 insertions are 50 % and get no note, 9 are exactly 90 % and already
  // near, and 12 are 120 %, past the life.
  const ReportData d = read(10);
  ASSERT_EQ(d.sockets.size(), 3u);
  const QString text = ReportText(d, Heading(), 132);
  EXPECT_EQ(Line(text, QStringLiteral("KA")), QStringLiteral("KA 5 10 50.00 %")) << text.toStdString();
  EXPECT_EQ(Line(text, QStringLiteral("KB")), QStringLiteral("KB 9 10 90.00 % near its life"));
  EXPECT_EQ(Line(text, QStringLiteral("KC")), QStringLiteral("KC 12 10 120.00 % life reached"));
  EXPECT_TRUE(text.contains(QStringLiteral("of a life of 10 ([Sockets] LifeInsertions).")));
  for (const int width : {20, 40, 80}) {
    for (const QString& line : ReportText(d, Heading(), width).split(QLatin1Char('\n'))) {
      EXPECT_LE(line.size(), width) << line.toStdString();
      EXPECT_FALSE(line.endsWith(QLatin1Char(' '))) << line.toStdString();
    }
  }

  // With a life of 0 there is no share to work out, so even 12 insertions bring no warning.
  const QString noLife = ReportText(read(0), Heading(), 132);
  EXPECT_EQ(Line(noLife, QStringLiteral("KC")), QStringLiteral("KC 12 (none) (none)")) << noLife.toStdString();
  EXPECT_TRUE(noLife.contains(QStringLiteral("no socket life is set ([Sockets] LifeInsertions).")));
}

TEST_F(ReportSockets, TheHtmlListsTheSocketsNearTheirLife) {
  const QString html = ReportHtml(read(10), Heading());
  const QString nearTitle = QStringLiteral("<h3>Sockets near their life (90 % or more)</h3>");
  const QString everyTitle = QStringLiteral("<h3>Every socket</h3>");
  const qsizetype nearAt = html.indexOf(nearTitle);
  const qsizetype everyAt = html.indexOf(everyTitle);
  ASSERT_GE(nearAt, 0) << html.toStdString();
  // The order matters for the cut below: a negative length would make mid() run to the end of the
  // text and take in the full list.
  ASSERT_GT(everyAt, nearAt);
  const QString nearPart = html.mid(nearAt, everyAt - nearAt);
  const QString everyPart = html.mid(everyAt);
  EXPECT_TRUE(nearPart.contains(QStringLiteral("<td>KB</td>"))) << nearPart.toStdString();
  EXPECT_TRUE(nearPart.contains(QStringLiteral("<td>KC</td>")));
  EXPECT_FALSE(nearPart.contains(QStringLiteral("<td>KA</td>")));
  for (const char* serial : {"KA", "KB", "KC"})
    EXPECT_TRUE(everyPart.contains(QStringLiteral("<td>%1</td>").arg(QLatin1String(serial)))) << serial;

  // No life set: no socket is near it.
  const QString noLife = ReportHtml(read(0), Heading());
  EXPECT_FALSE(noLife.contains(nearTitle));
  EXPECT_TRUE(noLife.contains(everyTitle));

  // A replaced socket shows when; none near its life is said.
  {
    // The block closes this connection before read opens its own.
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
    // Both replacements are later than every run from SetUp, so no insertion counts against the
    // new sockets and both leave the near list.
    ASSERT_TRUE(db.replaceSocket(QStringLiteral("KB"), QDateTime(QDate(2026, 3, 5), QTime(7, 30)).toMSecsSinceEpoch(),
                                 QStringLiteral("op"), &reason));
    ASSERT_TRUE(db.replaceSocket(QStringLiteral("KC"), QDateTime(QDate(2026, 3, 5), QTime(7, 31)).toMSecsSinceEpoch(),
                                 QStringLiteral("op"), &reason));
  }
  const QString replaced = ReportHtml(read(10), Heading());
  EXPECT_TRUE(replaced.contains(QStringLiteral("2026-03-05 07:30"))) << replaced.toStdString();
  // With a life set the title stays and says "None."; without one it is left out.
  EXPECT_TRUE(replaced.contains(nearTitle + QStringLiteral("\n<p>None.</p>")));
}

// A database without a socket counted (no box had a chip identified) adds no section.
TEST(ReportSocketsNone, NoSocketNoSection) {
  QTemporaryDir dir;
  RunRow r = SampleRun(1);
  r.boxes[0].chip.clear();
  WriteStation(dir.filePath(QStringLiteral("records.sqlite")), {r});
  StationDb db(dir.filePath(QStringLiteral("records.sqlite")));
  QString reason;
  ASSERT_TRUE(db.open(&reason));
  ReportData d;
  ASSERT_TRUE(ReadReport(db.database(), ReportQuery{}, &d, &reason)) << reason.toStdString();
  // A life is set so that the missing section can only come from there being no socket.
  d.socketLife = 10;
  const ReportHeading heading{QStringLiteral("records.sqlite"), QDateTime(QDate(2026, 3, 6), QTime(9, 0))};
  EXPECT_FALSE(ReportText(d, heading, 132).contains(QStringLiteral("\nSockets\n")));
  EXPECT_FALSE(ReportHtml(d, heading).contains(QStringLiteral("<h2>Sockets</h2>")));
}

}  // namespace
}  // namespace kesto::test
