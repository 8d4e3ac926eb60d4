// Socket life through kesto-cli: the insertions counted by every program of the station into
// one station database, the boxes near and at their life at a run's start, "kesto-cli socket
// list" and "socket replaced", and each box's count in "kesto-cli list".

#include "cli/cli_fixture.h"
#include "records/station_db.h"

#include "base/os_user.h"

#include <QFileInfo>
#include <QUuid>

namespace kesto::test {
namespace {

class CliSocketTest : public CliProcessTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }  // beside the log folder

  // Boxes with the given bridge serial numbers (location ids 0x1011 on).
  QString bench(const QStringList& serials) const {
    QStringList extras;
    for (const QString& s : serials) extras << QStringLiteral("SerialNumber=") + s;
    return write(QStringLiteral("bench.ini"), InstantBench(extras));
  }
  void settings(const QByteArray& sockets) const {
    write(QStringLiteral("settings.ini"), "[Settings]\nProg=1\nVeri=1\n" + sockets);
  }
  QStringList gangRun(const QString& benchFile) const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), benchFile});
  }
  QStringList socketCommand(const QStringList& args) const {
    return QStringList{QStringLiteral("socket")} + args
           << QStringLiteral("--settings") << settingsPath() << QStringLiteral("--log-dir") << logDir();
  }
  qint64 insertions(const QString& serial) const {
    StationDb db(dbPath());
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    return db.socketInsertions(serial).value_or(-1);
  }
  // `n` earlier runs of the box `serial`, each with its chip identified.
  void seed(const QString& serial, int n) const {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    std::vector<RunRow> runs;
    for (int i = 0; i < n; ++i) {
      RunRow r;
      r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
      r.station = QStringLiteral("station-a");
      r.frontEnd = QStringLiteral("cli");
      r.startedMs = 1765900000000 + i;
      r.runEnd = QStringLiteral("results");
      BoxRow b;
      b.locationId = QStringLiteral("00009000");
      b.serialNumber = serial;
      b.chip = QStringLiteral("SNX2");
      b.verdict = QStringLiteral("pass");
      r.boxes.push_back(b);
      runs.push_back(r);
    }
    ASSERT_TRUE(db.insertRuns(runs, &reason)) << reason.toStdString();
  }
};

// Two kesto-cli runs at once on one station database, then a third alone: each box's socket
// counts every run it had a chip in; "socket list" shows the counts with the life; a box
// whose chip never answered counts nothing.
TEST_F(CliSocketTest, ProgramsOfTheStationCountIntoOneDatabase) {
  settings("[Sockets]\nLifeInsertions=10000\n");
  const QString twoBoxes = bench({QStringLiteral("KA"), QStringLiteral("KB")});
  QProcess a, b;
  for (QProcess* p : {&a, &b}) {
    p->setWorkingDirectory(dir_.path());
    p->start(QStringLiteral(KESTO_CLI_PATH), gangRun(twoBoxes));
  }
  for (QProcess* p : {&a, &b}) {
    ASSERT_TRUE(p->waitForFinished(120000));
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  }
  const QString muteB = write(QStringLiteral("mute.ini"), InstantBench({QStringLiteral("SerialNumber=KA"),
                                                                         QStringLiteral("SerialNumber=KB\nMute=1")}));
  const Result third = run(gangRun(muteB));
  EXPECT_EQ(third.exitCode, 1) << third.err.toStdString();
  EXPECT_EQ(insertions(QStringLiteral("KA")), 3);
  EXPECT_EQ(insertions(QStringLiteral("KB")), 2);

  const Result list = run(socketCommand({QStringLiteral("list")}));
  EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
  EXPECT_TRUE(list.outLines().contains(QStringLiteral("Socket life: 10000 insertions"))) << list.out.toStdString();
  EXPECT_TRUE(list.outLines().contains(QStringLiteral("  box KA  socket 3/10000"))) << list.out.toStdString();
  EXPECT_TRUE(list.outLines().contains(QStringLiteral("  box KB  socket 2/10000"))) << list.out.toStdString();
  EXPECT_TRUE(list.outLines().contains(QStringLiteral("Sockets: 2")));
}

// At a start, the box near its life is named in red and runs; the box at its life is left out
// with a red line (never opened: its chip keeps its bytes), the run's status is 1 and says
// so, and its count does not grow. "socket replaced" resets it, names who, and the box runs
// at the next start.
TEST_F(CliSocketTest, TheWornBoxIsLeftOutUntilItsSocketIsReplaced) {
  settings("[Sockets]\nLifeInsertions=10\n");
  seed(QStringLiteral("KB"), 9);
  seed(QStringLiteral("KC"), 10);
  const QString threeBoxes = bench({QStringLiteral("KA"), QStringLiteral("KB"), QStringLiteral("KC")});
  const Result first = run(gangRun(threeBoxes));
  EXPECT_EQ(first.exitCode, 1) << first.err.toStdString();
  const QString shown = first.out + first.err;
  EXPECT_TRUE(shown.contains(QStringLiteral(
      "KESTO: 1 - Socket of box KB: 9 of 10 insertions (90 % of its life or more) - replace it soon.")))
      << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral(
      "ERROR! KESTO: 2 - Socket of box KC: 10 of 10 insertions, its life is reached - the box is left out until its "
      "socket is replaced (kesto-cli socket replaced --box KC).")))
      << shown.toStdString();
  EXPECT_TRUE(first.err.contains(QStringLiteral("1 box(es) whose sockets reached their life were left out of the run.")))
      << first.err.toStdString();
  EXPECT_EQ(insertions(QStringLiteral("KA")), 1);
  EXPECT_EQ(insertions(QStringLiteral("KB")), 10);
  EXPECT_EQ(insertions(QStringLiteral("KC")), 10);
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 2);
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 2u);  // no line of the box left out
  for (const QJsonObject& line : lines) EXPECT_NE(line.value(QStringLiteral("slot")).toInt(), 2);

  const Result list = run(socketCommand({QStringLiteral("list")}));
  EXPECT_TRUE(list.outLines().contains(QStringLiteral("  box KB  socket 10/10  LIFE REACHED: the box is left out of runs")))
      << list.out.toStdString();

  const Result replaced = run(socketCommand({QStringLiteral("replaced"), QStringLiteral("--box"), QStringLiteral("KC")}));
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err.toStdString();
  EXPECT_EQ(replaced.out, QStringLiteral("Socket of box KC replaced: its 10 insertions set to 0 (by %1).\n").arg(OsUserName()));
  EXPECT_EQ(insertions(QStringLiteral("KC")), 0);
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
    const std::vector<StationDb::SocketReplacement> kept = db.socketReplacements(QStringLiteral("KC"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].replacedBy, OsUserName());
    EXPECT_EQ(kept[0].insertions, 10);
  }
  const Result afterList = run(socketCommand({QStringLiteral("list")}));
  EXPECT_TRUE(afterList.out.contains(QStringLiteral("  box KC  socket 0/10  replaced "))) << afterList.out.toStdString();
  EXPECT_TRUE(afterList.out.contains(QStringLiteral(" by %1\n").arg(OsUserName()))) << afterList.out.toStdString();

  // KB is at its life now too; KC runs again.
  const Result second = run(gangRun(threeBoxes));
  EXPECT_TRUE((second.out + second.err).contains(QStringLiteral("ERROR! KESTO: 1 - Socket of box KB: 10 of 10 insertions")));
  EXPECT_FALSE((second.out + second.err).contains(QStringLiteral("Socket of box KC")));
  EXPECT_EQ(insertions(QStringLiteral("KC")), 1);
  EXPECT_EQ(insertions(QStringLiteral("KA")), 2);
}

// "socket replaced" refuses what it cannot do, with status 2 and the reason, changing nothing.
TEST_F(CliSocketTest, AReplacementThatCannotBeRecordedIsRefused) {
  settings("");
  seed(QStringLiteral("KA"), 4);
  const struct {
    const char* name;
    QStringList args;
    const char* said;
  } cases[] = {
      {"unknown box", {QStringLiteral("replaced"), QStringLiteral("--box"), QStringLiteral("KZ")},
       "kesto-cli: the socket of box KZ is not recorded as replaced: no box with the serial number KZ is in the "
       "station's records.\n"},
      {"no box named", {QStringLiteral("replaced")}, "kesto-cli: \"kesto-cli socket replaced\" needs --box SERIAL.\n"},
      {"box to list", {QStringLiteral("list"), QStringLiteral("--box"), QStringLiteral("KA")},
       "kesto-cli: --box goes with \"kesto-cli socket replaced\".\n"},
      {"no action", {}, "kesto-cli: Use \"kesto-cli socket list\" or \"kesto-cli socket replaced --box SERIAL\".\n"},
      {"other action", {QStringLiteral("reset")},
       "kesto-cli: Use \"kesto-cli socket list\" or \"kesto-cli socket replaced --box SERIAL\".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(socketCommand(c.args));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, QLatin1String(c.said));
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
  }
  EXPECT_EQ(insertions(QStringLiteral("KA")), 4);

  settings("[Records]\nEnabled=0\n");
  const Result off = run(socketCommand({QStringLiteral("replaced"), QStringLiteral("--box"), QStringLiteral("KA")}));
  EXPECT_EQ(off.exitCode, 2);
  EXPECT_EQ(off.err, QStringLiteral("kesto-cli: the station keeps no records ([Records] Enabled=0).\n"));
}

// "kesto-cli list" gives each box's socket count and life, without making a station database
// where there is none; a bad LifeInsertions is said in red at a run's start and sets no life.
TEST_F(CliSocketTest, ListShowsEachBoxsSocketAndABadLifeIsSaid) {
  settings("[Sockets]\nLifeInsertions=10000\n[Records]\nDatabase=records.sqlite\n");
  const QString twoBoxes = write(QStringLiteral("bench.ini"), InstantBench({QStringLiteral("SerialNumber=KA"),
                                                                            QStringLiteral("SerialNumber=")}));
  const QStringList list{QStringLiteral("list"), QStringLiteral("--bench"), twoBoxes, QStringLiteral("--settings"),
                         settingsPath()};
  Result r = run(list);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("KESTO: 0 - box \"KA\" - socket 0/10000"))) << r.out.toStdString();
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("KESTO: 1 - box \"\" - not counted (the box has no serial number)")))
      << r.out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(dbPath()));

  settings("[Sockets]\nLifeInsertions=ten thousand\n[Records]\nDatabase=records.sqlite\n");
  const Result bad = run(gangRun(twoBoxes));
  EXPECT_EQ(bad.exitCode, 0) << bad.err.toStdString();
  EXPECT_TRUE((bad.out + bad.err)
                  .contains(QStringLiteral("ERROR! Settings: [Sockets] LifeInsertions=ten thousand is not a number of "
                                           "insertions; no socket life is set.")))
      << bad.out.toStdString();
  EXPECT_EQ(insertions(QStringLiteral("KA")), 1);  // counted all the same

  r = run(list);
  EXPECT_TRUE(r.outLines().contains(QStringLiteral("KESTO: 0 - box \"KA\" - socket 1"))) << r.out.toStdString();
}

// "kesto-cli report" gives each socket's count with the station's life.
TEST_F(CliSocketTest, TheReportGivesEachSocketWithTheStationsLife) {
  settings("[Sockets]\nLifeInsertions=10\n");
  seed(QStringLiteral("KB"), 9);
  seed(QStringLiteral("KC"), 3);
  const Result r = run({QStringLiteral("report"), QStringLiteral("--settings"), settingsPath(), QStringLiteral("--log-dir"),
                        logDir(), QStringLiteral("--simulated"), QStringLiteral("include")});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  QStringList rows;
  for (const QString& line : r.outLines())
    if (line.startsWith(QLatin1String("KB ")) || line.startsWith(QLatin1String("KC "))) rows << line.simplified();
  EXPECT_EQ(rows, (QStringList{QStringLiteral("KB 9 10 90.00 % near its life"), QStringLiteral("KC 3 10 30.00 %")}))
      << r.out.toStdString();
}

}  // namespace
}  // namespace kesto::test
