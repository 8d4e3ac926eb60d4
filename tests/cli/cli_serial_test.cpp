// Serial numbers through kesto-cli: several programs of one station share one sequence,
// programs killed at any moment never cost a value twice, and the journal, the JSON lines
// and the station database agree ("serial check").

#include "cli_fixture.h"
#include "support/held_database.h"
#include "support/program_runs.h"
#include "records/station_db.h"
#include "run/serial_numbers.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSet>
#include <QSqlQuery>

#include <map>
#include <memory>
#include <random>
#include <set>

namespace kesto::test {
namespace {

class CliSerialTest : public CliProcessTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }
  QString journalPath() const { return path(QStringLiteral("settings.serials")); }

  void writeSettings(const QByteArray& serial) { write(QStringLiteral("settings.ini"), "[Serial]\n" + serial + "\n"); }
  QStringList runArgs(const QString& bench) const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), bench});
  }
  Result serial(const QString& action) const {
    return run({QStringLiteral("serial"), action, QStringLiteral("--settings"), settingsPath(), QStringLiteral("--log-dir"),
                logDir()});
  }
  SerialJournal::Fold fold() const { return SerialJournal::FoldText(FileBytes(journalPath())); }
  // The serial numbers of the passed boxes in the database.
  std::vector<QString> passedSerials() const {
    StationDb db(dbPath());
    QString reason;
    EXPECT_TRUE(db.open(&reason)) << reason.toStdString();
    std::vector<QString> out;
    for (const StationDb::SerialBox& b : db.serialBoxes())
      if (b.verdict == QLatin1String("pass")) out.push_back(b.serial);
    return out;
  }
};

TEST_F(CliSerialTest, TenChipsGetTenValuesThatTheScreenTheDailyLogTheJsonAndTheDatabaseAgreeOn) {
  writeSettings("Address=0x100\nSize=4\nStart=1000\nLast=9999\nFormat=dec");
  const QString bench = write(QStringLiteral("ten.ini"), InstantBench(QStringList(10, QString())));
  const Result r = run(runArgs(bench));
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), 10u);
  std::vector<QString> expected;
  for (int i = 0; i < 10; ++i) {
    const QString value = QString::number(1000 + i);
    expected.push_back(value);
    EXPECT_TRUE(r.out.contains(QStringLiteral("KESTO: %1 - Serial number %2.").arg(i).arg(value))) << i;
    EXPECT_TRUE(dailyLog().contains(QStringLiteral("KESTO: %1 - Serial number %2.\r\n").arg(i).arg(value))) << i;
    EXPECT_EQ(lines[static_cast<std::size_t>(i)].value("serial").toString(), value);
  }
  EXPECT_EQ(passedSerials(), expected);
  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
  EXPECT_TRUE(check.out.contains(QLatin1String("The journal and the records agree."))) << check.out.toStdString();

  const Result status = serial(QStringLiteral("status"));
  ASSERT_EQ(status.exitCode, 0) << status.err.toStdString();
  EXPECT_TRUE(status.out.contains(QLatin1String("Next value: 1010"))) << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(QLatin1String("Left: 8990 of 9000"))) << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(QLatin1String("pass 10, fail 0, interrupted 0"))) << status.out.toStdString();

  // The same run without serial numbers: no key in its JSON lines at all.
  writeSettings("");
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  EXPECT_FALSE(jsonLines().back().contains(QLatin1String("serial")));
}

// A box that fails after its value was given and before its write began (its loader refuses
// the write's speed) wrote no value into its chip: its records hold none, the journal has it
// unused, and the next run gives it out again instead of refusing to start.
TEST_F(CliSerialTest, ABoxThatFailsBeforeItsWriteHoldsNoValueInItsRecords) {
  writeSettings("Address=0x100\nSize=6\nStart=1\nLast=99999\nFormat=dec");
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QStringLiteral("RefuseSpeed=1000000")}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Result r = run(runArgs(bench));
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("KESTO: 1 - Serial number 00000%1.").arg(i + 2))) << r.out.toStdString();
  }
  QStringList given;
  for (const QJsonObject& o : jsonLines())
    given << QStringLiteral("%1:%2:%3").arg(o.value("slot").toInt()).arg(o.value("verdict").toString(), o.value("serial").toString());
  EXPECT_EQ(given, (QStringList{"0:pass:000001", "1:fail:", "0:pass:000002", "1:fail:"}));
  const std::vector<QString> passed = passedSerials();
  EXPECT_EQ(std::set<QString>(passed.begin(), passed.end()), (std::set<QString>{"000001", "000002"}));
  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
}

// serial_found is a verify-only run's read-back: NULL in the database for a box that read
// nothing back, the value's text for a field read back, an empty text for a blank field.
TEST_F(CliSerialTest, TheDatabaseKeepsNoReadBackAsNullAndABlankFieldAsAnEmptyText) {
  writeSettings("Address=0x100\nSize=4\nStart=1000\nLast=9999\nFormat=dec");
  // The chips' flash kept in files, so that the next program reads what this one wrote.
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}, QStringLiteral("FlashDir=flash")));
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  // Box 1's field erased.
  QFile chip1(path(QStringLiteral("flash/00001012.bin")));
  ASSERT_TRUE(chip1.open(QIODevice::ReadWrite)) << chip1.fileName().toStdString();
  ASSERT_TRUE(chip1.seek(0x100));
  ASSERT_EQ(chip1.write(QByteArray(4, static_cast<char>(0xFF))), 4);
  chip1.close();
  const Result verify = run(runArgs(bench) << QStringLiteral("--verify"));
  EXPECT_TRUE(verify.out.contains(QLatin1String("KESTO: 0 - Serial number 1000 found."))) << verify.out.toStdString();
  EXPECT_TRUE(verify.out.contains(QLatin1String("KESTO: 1 - Serial number field blank."))) << verify.out.toStdString();

  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT r.program, b.slot, b.serial, b.serial_found IS NULL, b.serial_found "
                                    "FROM boxes b JOIN runs r ON r.run_id = b.run_id ORDER BY r.started_ms, b.slot")));
  QStringList rows;
  while (q.next())
    rows << QStringLiteral("%1 %2 %3 %4 '%5'")
                .arg(q.value(0).toInt() == 1 ? QStringLiteral("program") : QStringLiteral("verify"))
                .arg(q.value(1).toInt())
                .arg(q.value(2).isNull() ? QStringLiteral("-") : q.value(2).toString())
                .arg(q.value(3).toInt() == 1 ? QStringLiteral("NULL") : QStringLiteral("found"))
                .arg(q.value(4).toString());
  EXPECT_EQ(rows, (QStringList{QStringLiteral("program 0 1000 NULL ''"), QStringLiteral("program 1 1001 NULL ''"),
                               QStringLiteral("verify 0 - found '1000'"), QStringLiteral("verify 1 - found ''")}));
}

TEST_F(CliSerialTest, RefusedSettingsAndRunningOutEndWithStatusTwo) {
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}));
  writeSettings("Address=0x100\nSize=2\nStart=5\nStep=0\nLast=9");
  Result r = run(runArgs(bench));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.out.contains(QLatin1String("ERROR! Serial number setting Step=0: the step must be at least 1."))) << r.out.toStdString();

  writeSettings("Address=0x100\nSize=2\nStart=5\nLast=7");
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  r = run(runArgs(bench));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.out.contains(QLatin1String("ERROR! Serial numbers: 1 left, 2 boxes found. No chip was written."))) << r.out.toStdString();
  // The options stand over the settings' keys.
  r = run(runArgs(bench) << QStringLiteral("--serial-last") << QStringLiteral("8"));
  EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains(QLatin1String("KESTO: 1 - Serial number 8."))) << r.out.toStdString();
}

TEST_F(CliSerialTest, CheckFindsAPassedValueMissingFromTheDatabaseAndAValueGivenTwice) {
  writeSettings("Address=0x100\nSize=2\nStart=1\nLast=99");
  const QString bench = write(QStringLiteral("one.ini"), InstantBench({QString()}));
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  ASSERT_EQ(serial(QStringLiteral("check")).exitCode, 0);
  // A value passed in the journal that no passed box holds, and one given out again.
  QFile j(journalPath());
  ASSERT_TRUE(j.open(QIODevice::Append));
  j.write("R 1 1 0 50 50\nO pass 1 0 50 50\nR 1 1 0 51 51\nR 1 1 1 51 51\n");
  j.close();
  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_TRUE(check.out.contains(QLatin1String("DIFFERENCE: 50 passed in the journal but is in no passed box of the database")))
      << check.out.toStdString();
  EXPECT_TRUE(check.out.contains(QLatin1String("DIFFERENCE: 51 was given out again while taken (journal line 6)")))
      << check.out.toStdString();
}

// A run that the database could not take waits in the spool: its values are in the records,
// and "serial check" finds no difference while it waits.
TEST_F(CliSerialTest, CheckCountsTheRunsThatWaitInTheSpool) {
  writeSettings("Address=0x100\nSize=2\nStart=1\nLast=99");
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}));
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);  // the database is made
  Result r;
  {
    HeldDatabase other(dbPath());
    ASSERT_TRUE(other.hold());
    r = run(runArgs(bench));
  }
  ASSERT_TRUE(r.out.contains(QLatin1String("KESTO: 1 - Serial number 4."))) << r.out.toStdString();
  ASSERT_GT(QFileInfo(path(QStringLiteral("records.sqlite.spool"))).size(), 0) << r.err.toStdString();
  EXPECT_EQ(passedSerials(), (std::vector<QString>{QStringLiteral("1"), QStringLiteral("2")}));

  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
  EXPECT_TRUE(check.out.contains(QLatin1String("2 boxes with a serial number wait there for the database")))
      << check.out.toStdString();
  // The next run takes the spool in: the same answer from the database alone.
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  EXPECT_EQ(passedSerials().size(), 6u);
  EXPECT_EQ(serial(QStringLiteral("check")).exitCode, 0);
}

// The journal replaced by an older copy, lost, damaged, or edited by hand: the station
// database knows every value given, so the run does not start (status 2, the red line
// naming both files) and writes no chip until "serial check --repair" brings them together;
// then no value already in the records is given out again.
struct TamperCase {
  const char* name;
  // What is done to the journal after two runs of two boxes (values 1 to 4 passed), given
  // its text and the copy taken after the first run.
  std::function<QByteArray(const QByteArray& now, const QByteArray& afterFirst)> tamper;
  const char* refusal;  // a part of the red line; empty: the run goes on
};

class CliSerialTamper : public CliSerialTest, public ::testing::WithParamInterface<TamperCase> {};

TEST_P(CliSerialTamper, NoValueOfTheRecordsIsGivenAgain) {
  const TamperCase& c = GetParam();
  writeSettings("Address=0x100\nSize=2\nStart=1\nLast=99");
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}));
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  const QByteArray afterFirst = FileBytes(journalPath());
  ASSERT_EQ(run(runArgs(bench)).exitCode, 0);
  const QByteArray tampered = c.tamper(FileBytes(journalPath()), afterFirst);
  if (tampered.isNull()) {
    ASSERT_TRUE(QFile::remove(journalPath()));
  } else {
    QFile j(journalPath());
    ASSERT_TRUE(j.open(QIODevice::WriteOnly | QIODevice::Truncate));
    j.write(tampered);
  }
  const auto given = [this]() {
    QStringList values;
    for (const QJsonObject& o : jsonLines()) values << o.value("serial").toString();
    return values;
  };
  ASSERT_EQ(given(), (QStringList{"1", "2", "3", "4"}));

  Result r = run(runArgs(bench));
  if (QByteArray(c.refusal).isEmpty()) {
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
  } else {
    EXPECT_EQ(r.exitCode, 2) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(c.refusal))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("Run \"kesto-cli serial check --repair\" (README, Serial numbers). No chip "
                                             "was written.")))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String("Writting"))) << r.out.toStdString();
    EXPECT_EQ(given().size(), 4);
    // Refused again until repaired.
    EXPECT_EQ(run(runArgs(bench)).exitCode, 2);
    const Result check = serial(QStringLiteral("check"));
    EXPECT_EQ(check.exitCode, 1) << check.out.toStdString();
    const Result repaired = run({QStringLiteral("serial"), QStringLiteral("check"), QStringLiteral("--repair"),
                                 QStringLiteral("--settings"), settingsPath(), QStringLiteral("--log-dir"), logDir()});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.out.toStdString() << repaired.err.toStdString();
    EXPECT_TRUE(repaired.out.contains(QLatin1String("REPAIRED: "))) << repaired.out.toStdString();
    EXPECT_TRUE(repaired.out.contains(QLatin1String("The journal and the records agree."))) << repaired.out.toStdString();
    // The journal as it was is kept, and its unreadable lines are set aside, not dropped.
    if (!tampered.isNull()) {
      const QStringList kept = QDir(dir_.path()).entryList({QStringLiteral("settings.serials.before-repair-*")});
      ASSERT_EQ(kept.size(), 1);
      EXPECT_EQ(FileBytes(path(kept.first())), tampered);
    }
    const QByteArray unreadable = FileBytes(path(QStringLiteral("settings.serials.unreadable")));
    EXPECT_EQ(unreadable.count('\n'), QByteArray(c.name) == "two_damaged_lines" ? 2 : 0) << unreadable.constData();
    r = run(runArgs(bench));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
  }
  // Two new values, none of them given before.
  const QStringList all = given();
  ASSERT_EQ(all.size(), 6) << all.join(' ').toStdString();
  EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 6) << all.join(' ').toStdString();
  EXPECT_EQ(serial(QStringLiteral("check")).exitCode, 0);
}

QByteArray ReplaceLine(QByteArray text, int index, const QByteArray& with) {
  QList<QByteArray> lines = text.split('\n');
  lines[index] = with;
  return lines.join('\n');
}

const char kDisagree[] = "and the station database ";

INSTANTIATE_TEST_SUITE_P(
    Journal, CliSerialTamper,
    ::testing::Values(
        TamperCase{"older_copy", [](const QByteArray&, const QByteArray& first) { return first; }, kDisagree},
        TamperCase{"lost", [](const QByteArray&, const QByteArray&) { return QByteArray(); }, kDisagree},
        // Two damaged lines: the reservation of 3 and the outcome of 4.
        TamperCase{"two_damaged_lines",
                   [](const QByteArray& now, const QByteArray&) {
                     return ReplaceLine(ReplaceLine(now, 4, "R 17672\x01\x02 3 3"), 7, "\xFF\xFE garbage");
                   },
                   "cannot be read: line 5, 8 is no journal line."},
        // Killed between the records and the outcomes (3 and 4 reserved, no outcome), and the
        // last line's line end lost: the line still counts, 4 is not given again.
        TamperCase{"last_line_without_its_end",
                   [](const QByteArray& now, const QByteArray&) {
                     return now.split('\n').mid(0, 6).join('\n');
                   },
                   ""},
        // A passed value made unused by hand.
        TamperCase{"unused_by_hand",
                   [](const QByteArray& now, const QByteArray&) { return now + "O unused 1 0 3 3\n"; }, kDisagree}),
    [](const ::testing::TestParamInfo<TamperCase>& info) { return std::string(info.param.name); });

// Five programs of one station, ten runs each, four boxes a run, all at once.
TEST_F(CliSerialTest, FiveProgramsAtOnceGiveOutTwoHundredDistinctValues) {
  constexpr int kPrograms = 5;
  constexpr int kRuns = 10;
  constexpr int kBoxes = 4;
  writeSettings("Address=0x100\nSize=4\nStart=1\nLast=100000\nFormat=le");
  const QString bench = write(QStringLiteral("four.ini"), InstantBench(QStringList(kBoxes, QString())));
  const QStringList args = runArgs(bench);
  const std::vector<ProgramRow> programs =
      RunAtOnce(QStringLiteral(KESTO_CLI_PATH), args, QStringList(kPrograms, dir_.path()), kRuns, [](QProcess& p) {
        if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return QString();
        return QStringLiteral("status %1: %2").arg(p.exitCode()).arg(QString::fromUtf8(p.readAllStandardError()));
      });
  for (const ProgramRow& p : programs) {
    ASSERT_EQ(p.runs, kRuns) << "the runs did not end within 10 minutes";
    EXPECT_TRUE(p.problems.isEmpty()) << p.problems.join('\n').toStdString();
  }

  constexpr int kValues = kPrograms * kRuns * kBoxes;
  QSet<QString> json;
  for (const QJsonObject& o : jsonLines()) json.insert(o.value("serial").toString());
  EXPECT_EQ(json.size(), kValues);
  const std::vector<QString> passed = passedSerials();
  EXPECT_EQ(passed.size(), static_cast<std::size_t>(kValues));
  EXPECT_EQ(QSet<QString>(passed.begin(), passed.end()), json);
  // No gap and no value twice: exactly 1 .. 200.
  const SerialJournal::Fold f = fold();
  ASSERT_EQ(f.entries.size(), static_cast<std::size_t>(kValues));
  for (const SerialJournal::Entry& e : f.entries) {
    EXPECT_EQ(e.state, SerialOutcome::Pass) << e.text.toStdString();
    EXPECT_TRUE(e.doubleGiven.isEmpty()) << e.text.toStdString();
    EXPECT_TRUE(e.number && *e.number >= 1 && *e.number <= kValues) << e.text.toStdString();
  }
  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
}

// Killed (SIGKILL) at random moments of thirty runs: no value is given twice, and after the
// next start every reserved value is accounted for.
TEST_F(CliSerialTest, ProgramsKilledAtRandomMomentsNeverGiveAValueTwice) {
  writeSettings("Address=0x100\nSize=2\nStart=1\nLast=60000");
  const QString bench = write(QStringLiteral("four.ini"), InstantBench(QStringList(4, QString())));
  const QStringList args = runArgs(bench);
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(run(args).exitCode, 0);
  const qint64 runMs = std::max<qint64>(clock.elapsed(), 50);
  std::mt19937 random(20261217);
  ASSERT_TRUE(KillAtRandomMoments(QStringLiteral(KESTO_CLI_PATH), args, dir_.path(), 30, random, [&](std::mt19937& r) {
    return static_cast<qint64>(r() % static_cast<unsigned>(runMs * 3 / 2));
  }));
  const SerialJournal::Fold before = fold();
  ASSERT_EQ(run(args).exitCode, 0);
  const SerialJournal::Fold after = fold();

  // Nothing given twice, and the last run's values are new ones.
  for (const SerialJournal::Entry& e : after.entries) EXPECT_TRUE(e.doubleGiven.isEmpty()) << e.text.toStdString();
  EXPECT_EQ(after.entries.size(), before.entries.size() + 4);
  const std::vector<QString> passed = passedSerials();
  EXPECT_EQ(QSet<QString>(passed.begin(), passed.end()).size(), static_cast<qsizetype>(passed.size()));
  // Every value of the journal has its state: passed with its record, or counted as
  // interrupted (no outcome), and none of them passes in two boxes.
  const QSet<QString> passedSet(passed.begin(), passed.end());
  for (const SerialJournal::Entry& e : after.entries) {
    if (e.state == SerialOutcome::Pass) {
      EXPECT_TRUE(passedSet.contains(e.text)) << e.text.toStdString();
    }
    EXPECT_NE(e.state, SerialOutcome::Unused) << e.text.toStdString();  // every box reached its write
  }
  const Result status = serial(QStringLiteral("status"));
  EXPECT_TRUE(status.out.contains(QStringLiteral("Left: %1 of 60000").arg(60000 - after.entries.size()))) << status.out.toStdString();
  const Result check = serial(QStringLiteral("check"));
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
}

}  // namespace
}  // namespace kesto::test
