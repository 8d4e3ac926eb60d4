// The records window: what the station database holds, read on a thread of its own from a
// real SQLite file filled by real window runs on the simulated bench or by the records'
// hand-made stations; "Open report" writes kesto-cli report's HTML and hands its URL to the
// desktop.

#include "app/form_fixture.h"
#include "app/main_form.h"
#include "app/records_window.h"
#include "app/url_catcher.h"
#include "base/os_user.h"
#include "records/records_fixture.h"
#include "records/report_fixture.h"
#include "records/station_db.h"
#include "run/programming_run.h"
#include "run/run_fixture.h"
#include "sim/sim_bridge.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using test::PumpUntil;

QStringList Row(const QTableWidget* t, int row) {
  QStringList cells;
  for (int c = 0; c < t->columnCount(); ++c) cells << (t->item(row, c) ? t->item(row, c)->text() : QString());
  return cells;
}

QStringList Column(const QTableWidget* t, int column) {
  QStringList cells;
  for (int r = 0; r < t->rowCount(); ++r) cells << (t->item(r, column) ? t->item(r, column)->text() : QString());
  return cells;
}

QStringList StationConnections() {
  QStringList out;
  for (const QString& name : QSqlDatabase::connectionNames())
    if (name.startsWith(QLatin1String("kesto-records-"))) out << name;
  return out;
}

class RecordsWindowTest : public test::FormTest {
 protected:
  void SetUp() override { QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open"); }
  void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

  template <class T>
  static T* part(QWidget& window, const char* name) {
    T* w = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  static void waitForReading(RecordsWindow& w, int readings) {
    ASSERT_TRUE(PumpUntil([&] { return w.readings() >= readings && !w.reading(); }, 20000));
  }

  test::UrlCatcher catcher;
};

// Runs of the window on a bench whose box 2 keeps one flash byte: the records window, opened
// from the tool bar, shows the boxes' yield, the verify failures in the operator's words and
// the runs with their operator and verdicts; a run while it is open goes on, and "Refresh"
// shows it too. No connection to the database stays behind on the window's thread.
TEST_F(RecordsWindowTest, ShowsTheWindowsOwnRunsAndARunGoesOnWhileItIsOpen) {
  QByteArray image;
  for (int i = 0; i < 130; ++i) image.append(static_cast<char>(i));
  writeFile(QStringLiteral("small.rom"), image);
  writeIni("[Settings]\r\nFile=" + path(QStringLiteral("small.rom")).toUtf8() + "\r\n");
  QStringList errors;
  auto sim = SimBridge::fromText(test::BenchText({"SNX2", "SNX2", "SNX2", "SNX2"}, {{}, {}, "StuckBytes=0x40:0x00"}),
                                 &errors, dir.path());
  ASSERT_TRUE(sim) << errors.join(QLatin1Char('\n')).toStdString();
  auto form = makeFormWith(std::move(sim), iniPath(), {}, path(QStringLiteral("desk.ini")));
  form->setReportFolder(path(QStringLiteral("reports")));
  showAndActivate(*form);
  QTest::keyClicks(control<QLineEdit>(*form, "OperatorEdit"), QStringLiteral("ann"));
  const auto runOnce = [&] {
    bool finished = false;
    const auto c = QObject::connect(&form->run(), &ProgrammingRun::runFinished, [&] { finished = true; });
    QTest::mouseClick(control<QWidget>(*form, "BitBtnStart"), Qt::LeftButton);
    EXPECT_TRUE(PumpUntil([&] { return finished && form->startEnabled(); }));
    QObject::disconnect(c);
  };
  runOnce();
  runOnce();
  const QStringList connectionsBefore = StationConnections();

  EXPECT_EQ(form->recordsWindow(), nullptr);
  QTest::mouseClick(control<QToolButton>(*form, "TBRecords"), Qt::LeftButton);
  RecordsWindow* records = form->recordsWindow();
  ASSERT_NE(records, nullptr);
  EXPECT_TRUE(records->isVisible());
  waitForReading(*records, 1);
  EXPECT_EQ(StationConnections(), connectionsBefore);

  const auto* boxes = part<QTableWidget>(*records, "RecordsBoxes");
  const auto* pareto = part<QTableWidget>(*records, "RecordsPareto");
  const auto* runs = part<QTableWidget>(*records, "RecordsRuns");
  ASSERT_TRUE(boxes && pareto && runs);
  ASSERT_EQ(boxes->rowCount(), 4);
  EXPECT_EQ(Column(boxes, 0), (QStringList{"00001000", "00001010", "00001020", "00001030"}));
  EXPECT_EQ(Column(boxes, 1), (QStringList{"2", "2", "0", "2"}));  // pass
  EXPECT_EQ(Column(boxes, 2), (QStringList{"0", "0", "2", "0"}));  // fail
  EXPECT_EQ(Column(boxes, 4), (QStringList{"", "", "", ""}));      // too few results for a flag
  ASSERT_EQ(pareto->rowCount(), 1);
  EXPECT_EQ(Row(pareto, 0), (QStringList{"2", "100.0 %", "100.0 %", "Verify error!"}));
  EXPECT_EQ(pareto->item(0, 3)->toolTip(), QStringLiteral("verify_mismatch"));
  ASSERT_EQ(runs->rowCount(), 2);
  for (int r = 0; r < 2; ++r) {
    const QStringList row = Row(runs, r);
    // No job; the account the window runs under.
    EXPECT_EQ(row.mid(1), (QStringList{"small.rom", "", "ann", OsUserName(), "", "results", "3 pass, 1 fail",
                                       "box 2: Verify error!"}));
  }
  EXPECT_TRUE(records->statusText().startsWith(QLatin1String("2 runs, 8 box results; yield 75.0 %")))
      << records->statusText().toStdString();
  // The station is on the simulated bench: its own runs are shown, and it says so.
  EXPECT_TRUE(records->statusText().endsWith(QLatin1String("Runs on a simulated bench are counted too.")))
      << records->statusText().toStdString();

  // A run while the records window is open, then its refresh.
  control<QLineEdit>(*form, "OperatorEdit")->setText(QStringLiteral("bob"));
  runOnce();
  QTest::mouseClick(part<QPushButton>(*records, "RecordsRefresh"), Qt::LeftButton);
  waitForReading(*records, 2);
  ASSERT_EQ(runs->rowCount(), 3);
  EXPECT_EQ(Row(runs, 0).at(3), QStringLiteral("bob"));  // newest first
  EXPECT_EQ(Row(runs, 2).at(3), QStringLiteral("ann"));
  EXPECT_EQ(Column(boxes, 2), (QStringList{"0", "0", "3", "0"}));
  EXPECT_EQ(StationConnections(), connectionsBefore);

  // The window's close closes it too.
  closeAndWait(*form);
  EXPECT_FALSE(records->isVisible());

  // Read as a station of real boxes reads it, the same file shows none of these runs and says
  // how many it left out.
  const RecordsSnapshot real = ReadRecordsSnapshot(path(QStringLiteral("records.sqlite")), SimulatedRuns::Exclude);
  ASSERT_TRUE(real.ok) << real.reason.toStdString();
  EXPECT_TRUE(real.lastRuns.empty());
  EXPECT_EQ(real.report.runs, 0);
  EXPECT_EQ(real.report.simulatedRunsLeftOut, 3);
}

// Each of the last runs names its job (name and revision) and the account that ran it; a run
// without a job, or recorded before either was, shows none.
TEST_F(RecordsWindowTest, TheLastRunsNameTheirJobAndAccount) {
  std::vector<RunRow> runs = test::HandStation();
  for (RunRow& r : runs) {
    if (r.runId == QLatin1String("F")) {  // the newest
      r.jobName = QStringLiteral("fw-line3");
      r.jobRevision = QStringLiteral("B");
      r.jobSha256 = QString(64, QLatin1Char('c'));
      r.osUser = QStringLiteral("op1");
    }
    if (r.runId == QLatin1String("E")) r.osUser = QStringLiteral("op2");
  }
  const QString db = path(QStringLiteral("records.sqlite"));
  test::WriteStation(db, runs);
  RecordsWindow records(db, path(QStringLiteral("reports")));
  records.refresh();
  waitForReading(records, 1);
  const auto* table = part<QTableWidget>(records, "RecordsRuns");
  ASSERT_EQ(table->rowCount(), static_cast<int>(runs.size()));
  EXPECT_EQ(table->horizontalHeaderItem(2)->text(), QStringLiteral("Job"));
  EXPECT_EQ(table->horizontalHeaderItem(4)->text(), QStringLiteral("User"));
  const auto jobAndUser = [table](int row) { return QStringList{Row(table, row).at(2), Row(table, row).at(4)}; };
  EXPECT_EQ(jobAndUser(0), (QStringList{"fw-line3 B", "op1"}));
  EXPECT_EQ(jobAndUser(1), (QStringList{"", "op2"}));
  EXPECT_EQ(jobAndUser(2), (QStringList{"", ""}));
}

// A station whose box 3 fails 8 times in a hundred against the others' once: its row is
// flagged as a bad socket, and "Open report" writes kesto-cli report's HTML file of the same
// figures and hands that file's URL to the desktop.
TEST_F(RecordsWindowTest, FlagsTheBadSocketAndOpenReportWritesTheHtmlAndHandsItsUrlToTheDesktop) {
  const QString db = path(QStringLiteral("records.sqlite"));
  test::WriteStation(db, test::TenBoxStation(500, 3, 8));
  RecordsWindow records(db, path(QStringLiteral("reports")));
  records.refresh();
  waitForReading(records, 1);
  const auto* boxes = part<QTableWidget>(records, "RecordsBoxes");
  ASSERT_EQ(boxes->rowCount(), 10);
  QStringList flagged;
  for (int r = 0; r < boxes->rowCount(); ++r)
    if (!Row(boxes, r).at(4).isEmpty()) flagged << Row(boxes, r).at(0);
  EXPECT_EQ(flagged, QStringList{"00001014"});
  EXPECT_TRUE(Row(boxes, 3).at(4).startsWith(QLatin1String("FLAGGED"))) << Row(boxes, 3).join(" | ").toStdString();
  EXPECT_EQ(part<QTableWidget>(records, "RecordsRuns")->rowCount(), kRecordsLastRuns);
  // Newest first: the 500th run, started 499 minutes after the first.
  EXPECT_EQ(Row(part<QTableWidget>(records, "RecordsRuns"), 0).at(0),
            QDateTime::fromMSecsSinceEpoch(test::UtcMs("2026-04-01T08:00:00") + 499 * 60000LL)
                .toLocalTime()
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

  auto* open = part<QPushButton>(records, "RecordsOpenReport");
  ASSERT_TRUE(open->isEnabled());
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(catcher.urls.size(), 1);
  const QString file = catcher.urls.front().toLocalFile();
  EXPECT_TRUE(catcher.urls.front().isLocalFile());
  EXPECT_EQ(QFileInfo(file).absolutePath(), QDir(path(QStringLiteral("reports"))).absolutePath());
  QFile html(file);
  ASSERT_TRUE(html.open(QIODevice::ReadOnly)) << file.toStdString();
  const QByteArray text = html.readAll();
  EXPECT_TRUE(text.contains("<html")) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains("00001014"));
  EXPECT_TRUE(text.contains("verify_mismatch"));
  EXPECT_TRUE(records.statusText().contains(QLatin1String("opened in the browser")));
}

// Nothing to read: no database yet (it is not made), or a file that is no database (left as
// it is): the window says why, and "Open report" has nothing to write.
TEST_F(RecordsWindowTest, ADatabaseThatIsNotThereOrNoDatabaseIsSaidAndLeftAsItIs) {
  const QString missing = path(QStringLiteral("none.sqlite"));
  RecordsWindow none(missing, path(QStringLiteral("reports")));
  none.refresh();
  waitForReading(none, 1);
  EXPECT_TRUE(none.statusText().contains(QLatin1String("does not exist yet"))) << none.statusText().toStdString();
  EXPECT_FALSE(QFile::exists(missing));
  EXPECT_FALSE(part<QPushButton>(none, "RecordsOpenReport")->isEnabled());
  EXPECT_EQ(none.openReport(), std::nullopt);

  const QByteArray notADatabase(4096, 'x');
  writeFile(QStringLiteral("image.sqlite"), notADatabase);
  RecordsWindow bad(path(QStringLiteral("image.sqlite")), path(QStringLiteral("reports")));
  bad.refresh();
  waitForReading(bad, 1);
  EXPECT_TRUE(bad.statusText().contains(QLatin1String("cannot be read"))) << bad.statusText().toStdString();
  QFile f(path(QStringLiteral("image.sqlite")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), notADatabase);
  EXPECT_FALSE(QDir(path(QStringLiteral("reports"))).exists());
  EXPECT_TRUE(catcher.urls.isEmpty());
}

// "Open report" gives the sockets' counts with the station's socket life: the sockets near
// their life are listed apart; with no life set, none is.
TEST_F(RecordsWindowTest, OpenReportListsTheSocketsNearTheStationsLife) {
  const QString db = path(QStringLiteral("records.sqlite"));
  std::vector<RunRow> runs;
  for (int i = 0; i < 9; ++i) runs.push_back(test::SampleRun(2, 0, 1765900000000 + i * 60000));
  test::WriteStation(db, runs);
  const QString nearTitle = QStringLiteral("<h3>Sockets near their life (90 % or more)</h3>");
  for (const int life : {10, 0}) {
    SCOPED_TRACE(life);
    catcher.urls.clear();
    RecordsWindow records(db, path(QStringLiteral("reports")), SimulatedRuns::Include);
    records.setSocketLife(life);
    records.refresh();
    waitForReading(records, 1);
    ASSERT_TRUE(records.openReport().has_value()) << records.statusText().toStdString();
    ASSERT_EQ(catcher.urls.size(), 1);
    QFile html(catcher.urls.front().toLocalFile());
    ASSERT_TRUE(html.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(html.readAll());
    EXPECT_EQ(text.contains(nearTitle), life > 0) << text.toStdString();
    if (life > 0) EXPECT_TRUE(text.mid(text.indexOf(nearTitle)).startsWith(nearTitle + QStringLiteral("\n<table>")));
  }
}

}  // namespace
}  // namespace kesto
