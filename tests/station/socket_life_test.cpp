// Socket life at the station: the insertions counted in the station database as the runs go
// in, the lines of the sockets near and at their life at each start, the boxes left out of
// the run (never opened nor powered on the simulated bench) in both modes, and a replacement
// that resets the count and is kept with who and when.

#include "run/run_fixture.h"

#include "base/app_settings.h"
#include "base/os_user.h"
#include "records/station_db.h"
#include "sim/zb_call.h"
#include "station/socket_life.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QUuid>

#include <future>
#include <map>

namespace kesto {
namespace {

using test::BenchText;
using test::PumpUntil;
using test::RomFileBytes;
using test::RunFixture;

// One run of the station with one box: the box's bridge `serialNumber`, its chip identified
// (`chip`) or not (empty).
RunRow OneBoxRun(const QString& serialNumber, const QString& chip = QStringLiteral("SNX2"), qint64 startedMs = 1765900000000) {
  RunRow r;
  r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  r.station = QStringLiteral("station-a");
  r.frontEnd = QStringLiteral("cli");
  r.startedMs = startedMs;
  r.runEnd = QStringLiteral("results");
  BoxRow b;
  b.slot = 0;
  b.locationId = QStringLiteral("00001000");
  b.serialNumber = serialNumber;
  b.chip = chip;
  b.verdict = chip.isEmpty() ? QStringLiteral("fail") : QStringLiteral("pass");
  r.boxes.push_back(b);
  return r;
}

class SocketCount : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }
  qint64 count(StationDb& db, const QString& serial) { return db.socketInsertions(serial).value_or(-1); }
};

// A box row counts one insertion of its bridge's socket when a chip was identified in it,
// once however often its run goes in (the spool, an import), and never without a serial
// number or a chip; the count follows the serial number, not the slot or the location id.
TEST_F(SocketCount, EachBoxRowWithAChipCountsOnceByTheBridgesSerialNumber) {
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  RunRow gang = OneBoxRun(QStringLiteral("KB1"));
  BoxRow moved = gang.boxes[0];  // the same box on another port, in another slot
  moved.slot = 3;
  moved.locationId = QStringLiteral("00002000");
  gang.boxes.push_back(moved);
  BoxRow other = gang.boxes[0];
  other.slot = 1;
  other.serialNumber = QStringLiteral("KB2");
  gang.boxes.push_back(other);
  const RunRow noChip = OneBoxRun(QStringLiteral("KB1"), QString());
  const RunRow noSerial = OneBoxRun(QString());
  ASSERT_TRUE(db.insertRuns({gang, noChip, noSerial}, &reason)) << reason.toStdString();
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 2);
  EXPECT_EQ(count(db, QStringLiteral("KB2")), 1);
  EXPECT_EQ(count(db, QStringLiteral("never-seen")), 0);

  // Inserted again (a spool taken in twice, an import of lines already there): nothing more.
  bool added = true;
  ASSERT_TRUE(db.insertRun(gang, &reason, &added)) << reason.toStdString();
  EXPECT_FALSE(added);
  int addedRuns = -1;
  ASSERT_TRUE(db.insertRuns({gang, noChip, OneBoxRun(QStringLiteral("KB2"))}, &reason, &addedRuns));
  EXPECT_EQ(addedRuns, 1);
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 2);
  EXPECT_EQ(count(db, QStringLiteral("KB2")), 2);

  const std::vector<StationDb::Socket> sockets = db.sockets();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].serialNumber, QStringLiteral("KB1"));
  EXPECT_EQ(sockets[0].insertions, 2);
  EXPECT_FALSE(sockets[0].replacedMs.has_value());
}

// Two programs of the station write at once, each through its own connection (as two
// processes do): every insertion of both is counted.
TEST_F(SocketCount, TwoWritersAtOnceLoseNoInsertion) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  }
  constexpr int kRuns = 40;
  const auto writer = [this] {
    StationDb db(dbPath(), 30000);
    QString reason;
    if (!db.open(&reason)) return false;
    for (int i = 0; i < kRuns; ++i)
      if (!db.insertRun(OneBoxRun(QStringLiteral("KB1")), &reason)) return false;
    return true;
  };
  std::future<bool> a = std::async(std::launch::async, writer);
  std::future<bool> b = std::async(std::launch::async, writer);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 2 * kRuns);
}

// A replacement sets the count back to 0 and is kept with who, when and the count it had; a
// run that began before it counts nothing on the new socket, one after it counts; a box the
// records do not know is refused (a serial number mistyped).
TEST_F(SocketCount, AReplacementResetsTheCountAndIsKeptWithWhoAndWhen) {
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.insertRun(OneBoxRun(QStringLiteral("KB1"), QStringLiteral("SNX2"), 1000 + i), &reason));
  RecordsConfig records;
  records.databasePath = dbPath();
  qint64 before = -1;
  const qint64 from = QDateTime::currentMSecsSinceEpoch();
  ASSERT_TRUE(RecordSocketReplaced(records, QStringLiteral("cli"), QStringLiteral("KB1"), &reason, &before))
      << reason.toStdString();
  EXPECT_EQ(before, 3);
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 0);
  const std::vector<StationDb::SocketReplacement> kept = db.socketReplacements(QStringLiteral("KB1"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].replacedBy, OsUserName());
  EXPECT_EQ(kept[0].insertions, 3);
  EXPECT_GE(kept[0].replacedMs, from);
  EXPECT_LE(kept[0].replacedMs, QDateTime::currentMSecsSinceEpoch());

  ASSERT_TRUE(db.insertRun(OneBoxRun(QStringLiteral("KB1"), QStringLiteral("SNX2"), 2000), &reason));  // began before
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 0);
  ASSERT_TRUE(db.insertRun(OneBoxRun(QStringLiteral("KB1"), QStringLiteral("SNX2"), QDateTime::currentMSecsSinceEpoch() + 1000),
                           &reason));
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 1);

  EXPECT_FALSE(RecordSocketReplaced(records, QStringLiteral("cli"), QStringLiteral("KB9"), &reason));
  EXPECT_EQ(reason, QStringLiteral("no box with the serial number KB9 is in the station's records"));
  EXPECT_EQ(db.socketReplacements().size(), 1u);
  // The audit trail has the one replacement, with who and the counts.
  std::vector<AuditRow> audit;
  ASSERT_TRUE(db.auditRows(std::nullopt, &audit, &reason)) << reason.toStdString();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].what, QStringLiteral("socket replaced"));
  EXPECT_EQ(audit[0].from, QStringLiteral("box KB1: 3 insertions"));
  EXPECT_EQ(audit[0].to, QStringLiteral("box KB1: 0 insertions"));
  EXPECT_EQ(audit[0].osUser, OsUserName());
  EXPECT_EQ(audit[0].program, QStringLiteral("cli"));
  EXPECT_GE(audit[0].atMs, kept[0].replacedMs);
  EXPECT_LE(audit[0].atMs, QDateTime::currentMSecsSinceEpoch());
  records.enabled = false;
  EXPECT_FALSE(RecordSocketReplaced(records, QStringLiteral("cli"), QStringLiteral("KB1"), &reason));
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 1);
}

// A station database of the version before socket counts gains them from the boxes it holds.
TEST_F(SocketCount, AnOlderFileIsCountedFromItsBoxes) {
  {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    ASSERT_TRUE(db.insertRuns({OneBoxRun(QStringLiteral("KB1")), OneBoxRun(QStringLiteral("KB1")),
                               OneBoxRun(QStringLiteral("KB1"), QString()), OneBoxRun(QStringLiteral("KB2"))},
                              &reason));
    QSqlQuery q(db.database());
    for (const char* sql : {"DROP TABLE sockets", "DROP TABLE socket_replacements"})
      ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version=%1").arg(StationDb::CurrentSchemaVersion() - 1)));
  }
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  EXPECT_EQ(db.schemaVersion(), StationDb::CurrentSchemaVersion());
  EXPECT_EQ(count(db, QStringLiteral("KB1")), 2);
  EXPECT_EQ(count(db, QStringLiteral("KB2")), 1);
}

TEST(SocketWearTest, TheShareOfItsLifeDecides) {
  const struct {
    qint64 insertions;
    int life;
    SocketWear wear;
    const char* text;
  } cases[] = {
      {0, 0, SocketWear::Fresh, "socket 0"},  // no life set: never near, never worn
      {5000000, 0, SocketWear::Fresh, "socket 5000000"},
      {8999, 10000, SocketWear::Fresh, "socket 8999/10000"},
      {9000, 10000, SocketWear::Near, "socket 9000/10000"},
      {9999, 10000, SocketWear::Near, "socket 9999/10000"},
      {10000, 10000, SocketWear::Worn, "socket 10000/10000"},
      {10001, 10000, SocketWear::Worn, "socket 10001/10000"},
      {8, 9, SocketWear::Fresh, "socket 8/9"},  // 88.9 %
      {9, 10, SocketWear::Near, "socket 9/10"},
      {1, 1, SocketWear::Worn, "socket 1/1"},
      {0, 1, SocketWear::Fresh, "socket 0/1"},
      {2147483647, 2147483647, SocketWear::Worn, "socket 2147483647/2147483647"},  // no overflow
      {1932735282, 2147483647, SocketWear::Fresh, "socket 1932735282/2147483647"},
      {1932735283, 2147483647, SocketWear::Near, "socket 1932735283/2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WearOf(c.insertions, c.life), c.wear);
    EXPECT_EQ(SocketCountText(c.insertions, c.life), QLatin1String(c.text));
  }
}

// [Sockets] LifeInsertions: a whole number from 0 is the life (0: none); anything else sets
// none and keeps the text for the red start-up line.
TEST(SocketLifeSetting, BadValuesSetNoLifeAndAreSaidInRed) {
  QTemporaryDir dir;
  const struct {
    const char* line;
    int life;
    const char* refused;
  } cases[] = {
      {nullptr, 0, nullptr},
      {"LifeInsertions=10000", 10000, nullptr},
      {"LifeInsertions= 5000 ", 5000, nullptr},
      {"LifeInsertions=0x2710", 10000, nullptr},
      {"lifeinsertions=7", 7, nullptr},
      {"LifeInsertions=0", 0, nullptr},
      {"LifeInsertions=-5", 0, "-5"},
      {"LifeInsertions=10k", 0, "10k"},
      {"LifeInsertions=12.5", 0, "12.5"},
      {"LifeInsertions=", 0, ""},
      {"LifeInsertions=2147483648", 0, "2147483648"},
      {"LifeInsertions=99999999999999999999999", 0, "99999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(none)");
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[Settings]\nProg=1\n");
    if (c.line) f.write(QByteArray("[Sockets]\n") + c.line + "\n");
    f.close();
    const AppSettings s = AppSettings::Load(path);
    EXPECT_EQ(s.SocketLifeInsertions, c.life);
    ASSERT_EQ(s.SocketLifeRefused.has_value(), c.refused != nullptr);
    if (c.refused) {
      EXPECT_EQ(*s.SocketLifeRefused, QLatin1String(c.refused));
      EXPECT_EQ(SocketLifeRefusedText(*s.SocketLifeRefused),
                QStringLiteral("ERROR! Settings: [Sockets] LifeInsertions=%1 is not a number of insertions; no socket "
                               "life is set.")
                    .arg(QLatin1String(c.refused)));
    }
  }
}

// ---- Runs on the simulated bench -------------------------------------------------------

// Three boxes (bridges SIM00001000, SIM00001010, SIM00001020) whose sockets have had 8, 9
// and 10 insertions of a life of 10: box 1 is near its life, box 2 at it.
class SocketGateRun : public RunFixture {
 protected:
  static constexpr int kLife = 10;
  QString dbPath() const { return dir.filePath(QStringLiteral("records.sqlite")); }
  RecordsConfig records() const {
    RecordsConfig r;
    r.databasePath = dbPath();
    return r;
  }

  void SetUp() override {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
    const std::map<QString, int> counts{{QStringLiteral("SIM00001000"), 8},
                                        {QStringLiteral("SIM00001010"), 9},
                                        {QStringLiteral("SIM00001020"), 10}};
    std::vector<RunRow> runs;
    for (const auto& [serial, n] : counts)
      for (int i = 0; i < n; ++i) runs.push_back(OneBoxRun(serial));
    ASSERT_TRUE(db.insertRuns(runs, &reason)) << reason.toStdString();
  }

  void makeRun(const QByteArray& bench, bool independent) {
    makeBench(bench);
    writeRom(RomFileBytes(4096, false));
    run->setIndependentBoxes(independent);
    run->setBoxGate(MakeSocketGate(log, records(), kLife));
  }

  QString nearLine(int slot, const QString& serial, int n) const {
    return QStringLiteral("KESTO: %1 - Socket of box %2: %3 of 10 insertions (90 % of its life or more) - replace it soon.")
        .arg(slot)
        .arg(serial)
        .arg(n);
  }
  QString wornLine(int slot, const QString& serial, int n) const {
    return QStringLiteral("ERROR! KESTO: %1 - Socket of box %2: %3 of 10 insertions, its life is reached - the box is "
                          "left out until its socket is replaced (kesto-cli socket replaced --box %2).")
        .arg(slot)
        .arg(serial)
        .arg(n);
  }
  // Whether box i was ever opened or powered by the run.
  bool touched(int i) { return box(i).callCount(ZbCall::OpenEx) > 0 || box(i).callCount(ZbCall::SetDtr) > 0; }
  bool powered(int i) { return box(i).callCount(ZbCall::SetDtr) > 0 || box(i).callCount(ZbCall::SetRts) > 0; }
};

// The boxes together: the box at its life is not opened, powered, written or given a
// verdict; the others run, the one near its life named in red; the lines go to the daily
// log too. Once its socket is replaced, the box runs again.
TEST_F(SocketGateRun, TheBoxesTogetherLeaveTheWornBoxOutUntilItsSocketIsReplaced) {
  makeRun(BenchText({"SNX2", "SNX2", "SNX2"}), false);
  ASSERT_TRUE(start());
  EXPECT_TRUE(host.has(wornLine(2, QStringLiteral("SIM00001020"), 10), LineColour::Red))
      << host.texts().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(host.has(nearLine(1, QStringLiteral("SIM00001010"), 9), LineColour::Red));
  EXPECT_FALSE(host.texts().join(QLatin1Char('\n')).contains(QLatin1String("Socket of box SIM00001000")));
  EXPECT_TRUE(dailyLogHas(wornLine(2, QStringLiteral("SIM00001020"), 10)));
  EXPECT_TRUE(dailyLogHas(nearLine(1, QStringLiteral("SIM00001010"), 9)));
  EXPECT_FALSE(touched(2));
  EXPECT_EQ(box(2).blocksWritten(), 0);
  EXPECT_TRUE(powered(0));
  EXPECT_TRUE(powered(1));
  EXPECT_EQ(run->PassCount, 2);
  EXPECT_EQ(run->FailCount, 0);
  EXPECT_TRUE(host.eventsOf<run_event::BoxFound>(2).empty());
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>(2).empty());
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>(0).size(), 1u);
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>(1).size(), 1u);

  QString reason;
  ASSERT_TRUE(RecordSocketReplaced(records(), QStringLiteral("cli"), QStringLiteral("SIM00001020"), &reason))
      << reason.toStdString();
  host.events.clear();
  ASSERT_TRUE(start());
  EXPECT_FALSE(host.has(wornLine(2, QStringLiteral("SIM00001020"), 10), LineColour::Red));
  EXPECT_TRUE(powered(2));
  EXPECT_GT(box(2).blocksWritten(), 0);
  EXPECT_EQ(run->PassCount, 5);
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>(2).size(), 1u);
}

// Every box at its life: nothing is powered, the run ends as one without boxes.
TEST_F(SocketGateRun, EveryBoxWornLeavesNothingToRun) {
  makeRun(BenchText({"SNX2", "SNX2", "SNX2"}), false);
  for (const char* serial : {"SIM00001000", "SIM00001010"}) {
    StationDb db(dbPath());
    QString reason;
    ASSERT_TRUE(db.open(&reason));
    std::vector<RunRow> more;
    for (int i = 0; i < 2; ++i) more.push_back(OneBoxRun(QLatin1String(serial)));
    ASSERT_TRUE(db.insertRuns(more, &reason));
  }
  ASSERT_TRUE(start());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(touched(i)) << i;
  EXPECT_EQ(run->PassCount + run->FailCount, 0);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>().empty());
  EXPECT_EQ(host.texts(LineColour::Red).filter(QStringLiteral("its life is reached")).size(), 3);
}

// The boxes on their own: START starts every idle box, and the box at its life is never
// powered nor run (its watch goes on), at every start; the one near its life is named at
// each of its runs.
TEST_F(SocketGateRun, TheBoxesOnTheirOwnNeverPowerTheWornBox) {
  makeRun(BenchText({"SNX2", "SNX2", "SNX2"}), true);
  host.readButtons = true;
  std::map<int, int> finishedRuns;
  std::map<int, int> started;
  QObject::connect(run.get(), &ProgrammingRun::boxRunStarted, [&](int slot) { ++started[slot]; });
  QObject::connect(run.get(), &ProgrammingRun::boxRunFinished, [&](int slot, RunEnd end) {
    if (end == RunEnd::Results) ++finishedRuns[slot];
  });
  run->CheckBox7Click();
  ASSERT_TRUE(PumpUntil(host, [this] { return run->boxState(0).armed && run->boxState(1).armed && run->boxState(2).armed; }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int wornLines = static_cast<int>(host.texts(LineColour::Red).filter(QStringLiteral("its life is reached")).size());
    run->BitBtnStartClick();
    ASSERT_TRUE(PumpUntil(host, [&] {
      return finishedRuns[0] >= round && finishedRuns[1] >= round &&
             host.texts(LineColour::Red).filter(QStringLiteral("its life is reached")).size() > wornLines &&
             run->boxState(0).armed && run->boxState(1).armed;
    })) << host.texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(host.texts(LineColour::Red).filter(wornLine(2, QStringLiteral("SIM00001020"), 10)).size(), round);
    EXPECT_EQ(host.texts(LineColour::Red).filter(nearLine(1, QStringLiteral("SIM00001010"), 9)).size(), round);
    EXPECT_FALSE(powered(2));
    EXPECT_EQ(box(2).blocksWritten(), 0);
    EXPECT_EQ(started[2], 0);
    EXPECT_TRUE(run->boxState(2).armed);  // it still watches its button
  }
  EXPECT_TRUE(powered(0));
  EXPECT_EQ(run->PassCount, 4);
  EXPECT_TRUE(host.eventsOf<run_event::BoxVerdict>(2).empty());
  run->StopWorkers();
}

// A box without a serial number cannot be counted: said once, never left out; a database
// that cannot be read leaves no box out and is said once in red.
TEST_F(SocketGateRun, ABoxWithoutASerialNumberAndAnUnreadableDatabaseLeaveNoBoxOut) {
  makeBench(BenchText({"SNX2", "SNX2"}, {QByteArray("SerialNumber=\n"), QByteArray("SerialNumber=NEW1\n")}));
  writeRom(RomFileBytes(4096, false));
  RecordsConfig unreadable;
  unreadable.databasePath = dir.filePath(QStringLiteral("no-folder/records.sqlite"));
  QStringList red;  // every red line of every start (each start clears the window's lines)
  host.onLine = [this, &red](const QString& text) {
    if (host.has(text, LineColour::Red)) red << text;
  };
  for (const RecordsConfig& config : {records(), unreadable}) {
    run->setBoxGate(MakeSocketGate(log, config, 1));  // every box counted is at its life
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
  }
  EXPECT_EQ(red.filter(QStringLiteral("KESTO: 0 - The box has no serial number: its socket's insertions are not counted.")).size(), 2);
  EXPECT_EQ(red.filter(QStringLiteral("ERROR! Socket life: the station database ")).size(), 1) << red.join(QLatin1Char('\n')).toStdString();
  // Box 1 (NEW1) is unknown to the records: 0 insertions, it runs.
  EXPECT_EQ(run->PassCount, 8);
  EXPECT_EQ(red.filter(QStringLiteral("its life is reached")).size(), 0);
}

}  // namespace
}  // namespace kesto
