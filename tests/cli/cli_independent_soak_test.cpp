// kesto-cli run --watch --independent over many box runs: ten boxes worked by the simulated
// operator with seeded faults, whose counters, daily log blocks, station database rows, JSON
// lines, serial numbers and verdict lines agree box for box; and ten boxes pressed at once,
// the program killed again and again, that never give a serial number twice.

#include "cli/cli_fixture.h"
#include "records/station_db.h"
#include "run/serial_numbers.h"
#include "support/process_signals.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlQuery>

#include <map>
#include <random>
#include <set>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

namespace kesto::test {
namespace {

#ifdef Q_OS_UNIX

constexpr int kBoxes = 10;
// Only catches a hang (under the test's own limit of 300 s): the soak takes about a minute on a quiet machine.
constexpr int kHangLimitMs = 270000;
// A serial number refused stops every later box run before its verdict, so the operator
// waits for ever: the tests stop there and fail.
constexpr char kSerialRefused[] = "ERROR! Serial numbers";

// The seed of a test's faults or kill points: KESTO_SOAK_SEED to repeat one, else a new one.
unsigned SoakSeed() {
  bool ok = false;
  const unsigned fixed = qEnvironmentVariable("KESTO_SOAK_SEED").toUInt(&ok);
  return ok ? fixed : std::random_device{}();
}

class CliIndependentSoakTest : public CliProcessTest {
 protected:
  QString dbPath() const { return path(QStringLiteral("records.sqlite")); }
  QString journalPath() const { return path(QStringLiteral("settings.serials")); }
  QStringList independentRun(const QString& bench) const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"), bench,
                      QStringLiteral("--watch"), QStringLiteral("--independent")});
  }

  // Starts the program and reads its output until `ready` holds of it (or the bound, or the
  // program's end); then `signal` once the program catches it (SIGKILL: at once), and its end.
  Result runUntil(const QStringList& args, const std::function<bool(const QByteArray&)>& ready, int signal,
                  qint64* pid = nullptr) const {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args);
    Result r;
    if (!p.waitForStarted()) return r;
    if (pid) *pid = p.processId();
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!ready(out) && waited.elapsed() < kHangLimitMs && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
    }
    EXPECT_TRUE(ready(out)) << "not ready after " << waited.elapsed() << " ms; the program's output:\n"
                            << out.right(20000).toStdString();
    if (p.state() == QProcess::Running) {
      if (signal == SIGKILL) {
        p.kill();
      } else {
        while (!CatchesSignal(p.processId(), signal) && waited.elapsed() < kHangLimitMs) p.waitForReadyRead(10);
        EXPECT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
      }
    }
    r.finished = p.waitForFinished(120000);
    if (!r.finished) {
      p.kill();
      p.waitForFinished();
    }
    out += p.readAllStandardOutput();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(out);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  std::vector<QJsonObject> linesNow() const {
    std::vector<QJsonObject> out;
    for (const QByteArray& line : FileBytes(jsonPath()).split('\n')) {
      const QJsonDocument doc = QJsonDocument::fromJson(line);
      if (doc.isObject()) out.push_back(doc.object());
    }
    return out;
  }
};

// What a fault does to a box's verdicts over its runs.
enum class Course {
  AllPass,       // no fault
  AllFail,       // every run fails, with the fault's error code
  FailThenPass,  // the first runs may fail (the probes they leave unanswered), the later ones pass
  PassThenFail,  // from a call on, the box's writes fail
  PassThenGone,  // pulled out in a write: its last run has no verdict, and no run follows
};
struct Fault {
  const char* name;
  Course course;
  const char* errorCode;  // of its failed runs
  std::function<QString(std::mt19937&)> keys;
};
const Fault kFaults[] = {
    {"none", Course::AllPass, "", [](std::mt19937&) { return QString(); }},
    {"mute loader", Course::AllFail, "no_sync", [](std::mt19937&) { return QStringLiteral("Mute=1"); }},
    {"probes never answered", Course::AllFail, "chip_id_failed",
     [](std::mt19937&) { return QStringLiteral("IgnoreProbes=-1"); }},
    {"stuck flash byte", Course::AllFail, "verify_mismatch",
     [](std::mt19937&) { return QStringLiteral("StuckBytes=0x12A:0x0A"); }},
    {"write speed refused", Course::AllFail, "no_sync",
     [](std::mt19937&) { return QStringLiteral("RefuseSpeed=1000000"); }},
    {"first probes unanswered", Course::FailThenPass, "chip_id_failed",
     [](std::mt19937& r) { return QStringLiteral("IgnoreProbes=%1").arg(1 + r() % 40); }},
    {"writes fail from a call on", Course::PassThenFail, "",
     [](std::mt19937& r) { return QStringLiteral("FailCalls=ZB_Write@%1").arg(100 + r() % 1500); }},
    {"unplugged in a write", Course::PassThenGone, "",
     [](std::mt19937& r) { return QStringLiteral("UnplugAfterWrites=%1").arg(40 + r() % 600); }},
};

// Ten boxes, about thirty runs each, worked by the simulated operator in the independent mode;
// each box has a fault chosen at random (none for about half of them). Every record agrees
// with every other, box for box.
TEST_F(CliIndependentSoakTest, TenBoxesThirtyRunsEachWithRandomFaultsAgreeBoxForBox) {
  constexpr int kRuns = 30;
  const unsigned seed = SoakSeed();
  SCOPED_TRACE(QStringLiteral("seed %1 (KESTO_SOAK_SEED=%1 repeats it)").arg(seed).toStdString());
  std::mt19937 random(seed);
  const QByteArray image = FileBytes(Shipped("roms/sample-snx2-small.rom"));
  ASSERT_NE(image.at(0x12A), '\x0A');  // the stuck byte differs from the image's (either of the word's bytes)
  ASSERT_NE(image.at(0x12B), '\x0A');

  std::array<const Fault*, kBoxes> fault{};
  QStringList devices, faults;
  for (int i = 0; i < kBoxes; ++i) {
    const unsigned roll = random() % 14;
    fault[static_cast<std::size_t>(i)] = roll < 7 ? &kFaults[0] : &kFaults[roll - 6];
    devices << QStringLiteral("PressButtonForMs=1600\n") + fault[static_cast<std::size_t>(i)]->keys(random);
    faults << QStringLiteral("%1: %2 (%3)").arg(i).arg(QLatin1String(fault[static_cast<std::size_t>(i)]->name), devices.last().section(QLatin1Char('\n'), 1));
  }
  const QString bench = write(QStringLiteral("ten.ini"),
                              InstantBench(devices, QStringLiteral("OperatorSwapMs=200\nOperatorMode=independent")));
  SCOPED_TRACE(faults.join(QStringLiteral("; ")).toStdString());
  write(QStringLiteral("settings.ini"), "[Serial]\nAddress=0x100\nSize=6\nStart=1\nLast=999999\nFormat=dec\n");

  // Until every box has given its 30 verdicts, or has been pulled out.
  const auto done = [this](const QByteArray& out) {
    if (out.contains(kSerialRefused)) return true;
    std::map<int, int> verdicts;
    std::set<int> gone;
    for (const QJsonObject& o : linesNow()) {
      const QString v = o.value("verdict").toString();
      if (v == QLatin1String("pass") || v == QLatin1String("fail")) ++verdicts[o.value("slot").toInt()];
      if (v == QLatin1String("not_reopened")) gone.insert(o.value("slot").toInt());
    }
    for (int i = 0; i < kBoxes; ++i)
      if (verdicts[i] < kRuns && gone.count(i) == 0) return false;
    return true;
  };
  const Result r = runUntil(independentRun(bench), done, SIGINT);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 130) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains(QLatin1String(kSerialRefused))) << r.out.toStdString();

  // The JSON lines: one box each, a run id each.
  const std::vector<QJsonObject> lines = jsonLines();
  std::map<int, std::vector<QJsonObject>> bySlot;
  std::set<QString> runIds;
  int passes = 0, fails = 0;
  for (const QJsonObject& o : lines) {
    EXPECT_EQ(o.value("mode").toString(), QStringLiteral("independent"));
    EXPECT_TRUE(runIds.insert(o.value("run_id").toString()).second) << "a run id on two lines";
    bySlot[o.value("slot").toInt()].push_back(o);
    passes += o.value("verdict").toString() == QLatin1String("pass");
    fails += o.value("verdict").toString() == QLatin1String("fail");
  }
  // The counters hold the verdicts.
  const AppSettings counters = AppSettings::Load(settingsPath());
  EXPECT_EQ(counters.PassCount, passes);
  EXPECT_EQ(counters.FailCount, fails);

  // The station database: a row per box run, with the JSON line's box; a run without a box
  // only for one stopped before its write.
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  const StationDb::Check check = db.check();
  EXPECT_TRUE(check.ok) << check.problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(check.boxes, static_cast<int>(lines.size()));
  QSqlQuery q(db.database());
  ASSERT_TRUE(q.exec(QStringLiteral("SELECT run_id FROM runs")));
  std::set<QString> dbRuns;
  while (q.next()) dbRuns.insert(q.value(0).toString());
  for (const QString& id : dbRuns) {
    const std::optional<RunRow> run = db.loadRun(id);
    ASSERT_TRUE(run.has_value()) << id.toStdString();
    EXPECT_EQ(run->mode, QStringLiteral("independent"));
    EXPECT_EQ(run->frontEnd, QStringLiteral("cli"));
    if (run->boxes.empty()) {
      EXPECT_EQ(run->runEnd, QStringLiteral("interrupted")) << id.toStdString();
      EXPECT_EQ(runIds.count(id), 0U) << id.toStdString();
    } else {
      EXPECT_EQ(run->boxes.size(), 1U) << id.toStdString();
      EXPECT_EQ(runIds.count(id), 1U) << id.toStdString();
    }
  }
  for (const QJsonObject& o : lines) {
    const QString id = o.value("run_id").toString();
    const std::optional<RunRow> run = db.loadRun(id);
    ASSERT_TRUE(run.has_value() && run->boxes.size() == 1U) << id.toStdString();
    const BoxRow& box = run->boxes.front();
    EXPECT_EQ(box.slot, o.value("slot").toInt()) << id.toStdString();
    EXPECT_EQ(box.verdict, o.value("verdict").toString()) << id.toStdString();
    EXPECT_EQ(box.serial, o.value("serial").toString()) << id.toStdString();
    EXPECT_EQ(run->runEnd, o.value("verdict").toString() == QLatin1String("interrupted") ? QStringLiteral("interrupted")
                                                                                         : QStringLiteral("results"))
        << id.toStdString();
  }

  // The daily log: one whole block per box run that came to its end, holding its box's lines
  // only, its serial number the JSON line's.
  std::map<int, QStringList> blockSerials;
  const QRegularExpression slotLine(QStringLiteral("KESTO: (\\d) - "));
  const QRegularExpression serialLine(QStringLiteral("KESTO: \\d - Serial number (\\d+)\\.\r\n"));
  for (const QString& block : dailyLog().split(QString(40, QLatin1Char('*')) + QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
    std::set<int> in;
    for (auto it = slotLine.globalMatch(block); it.hasNext();) in.insert(it.next().captured(1).toInt());
    ASSERT_EQ(in.size(), 1U) << block.toStdString();
    EXPECT_TRUE(block.contains(QLatin1String("Prog_Loader activated"))) << block.toStdString();
    const QRegularExpressionMatch serial = serialLine.match(block);
    blockSerials[*in.begin()] << (serial.hasMatch() ? serial.captured(1) : QString());
  }

  std::map<QString, QString> verdictOfSerial;
  for (int i = 0; i < kBoxes; ++i) {
    const Fault& f = *fault[static_cast<std::size_t>(i)];
    SCOPED_TRACE(QStringLiteral("box %1, %2").arg(i).arg(QLatin1String(f.name)).toStdString());
    std::vector<QJsonObject> ended;  // the runs that came to their end (not cut short)
    for (const QJsonObject& o : bySlot[i])
      if (o.value("verdict").toString() != QLatin1String("interrupted")) ended.push_back(o);
    QString course;
    for (const QJsonObject& o : ended) course += o.value("verdict").toString().at(0);
    SCOPED_TRACE(course.toStdString());
    ASSERT_FALSE(ended.empty());
    // Each fault's course.
    switch (f.course) {
      case Course::AllPass: EXPECT_FALSE(course.contains(QRegularExpression(QStringLiteral("[^p]")))); break;
      case Course::AllFail: EXPECT_FALSE(course.contains(QRegularExpression(QStringLiteral("[^f]")))); break;
      case Course::FailThenPass: EXPECT_TRUE(QRegularExpression(QStringLiteral("^f*p+$")).match(course).hasMatch()); break;
      case Course::PassThenFail: EXPECT_TRUE(QRegularExpression(QStringLiteral("^p*f*$")).match(course).hasMatch()); break;
      case Course::PassThenGone: EXPECT_TRUE(QRegularExpression(QStringLiteral("^p*n?$")).match(course).hasMatch()); break;
    }
    if (!course.endsWith(QLatin1Char('n'))) {
      EXPECT_GE(course.size(), kRuns);
    } else {
      EXPECT_EQ(bySlot[i].back().value("verdict").toString(), QStringLiteral("not_reopened"));
    }
    ASSERT_EQ(blockSerials[i].size(), static_cast<qsizetype>(ended.size()));
    for (std::size_t k = 0; k < ended.size(); ++k) {
      const QJsonObject& o = ended[k];
      const QString verdict = o.value("verdict").toString();
      const QString serial = o.value("serial").toString();
      // The LED the run lit is its verdict; a box pulled out lit none.
      EXPECT_EQ(o.value("leds"), verdict == QLatin1String("not_reopened") ? QJsonValue() : QJsonValue(verdict)) << k;
      if (verdict == QLatin1String("fail") && *f.errorCode) {
        EXPECT_EQ(o.value("error_code").toString(), QLatin1String(f.errorCode)) << k;
      }
      // A passed chip has its value; a box that failed before its write (identification, the
      // write's speed) wrote none and its records hold none.
      const QString code = o.value("error_code").toString();
      if (verdict == QLatin1String("pass")) {
        EXPECT_FALSE(serial.isEmpty()) << k;
      }
      if (code == QLatin1String("no_sync") || code == QLatin1String("chip_id_failed")) {
        EXPECT_TRUE(serial.isEmpty()) << k;
      }
      if (!serial.isEmpty()) {
        EXPECT_EQ(blockSerials[i][static_cast<qsizetype>(k)], serial) << k;
      }
    }
    for (const QJsonObject& o : bySlot[i]) {
      const QString serial = o.value("serial").toString();
      if (serial.isEmpty()) continue;
      EXPECT_TRUE(verdictOfSerial.emplace(serial, o.value("verdict").toString()).second) << serial.toStdString() << " twice";
    }
    // The box's last verdict line is its last run's verdict.
    const QString last = ended.back().value("verdict").toString();
    if (last != QLatin1String("not_reopened")) {
      const QRegularExpression row(QStringLiteral("^  %1  0000101%2  .*  (PASS|FAIL)")
                                       .arg(i)
                                       .arg(QString::number(1 + i, 16).toUpper()),
                                   QRegularExpression::MultilineOption);
      QString lastRow;
      for (auto it = row.globalMatch(r.out); it.hasNext();) lastRow = it.next().captured(1);
      EXPECT_EQ(lastRow, last.toUpper());
    }
  }

  // The journal: every value given once, its outcome the verdict of the run that wrote it.
  const SerialJournal::Fold fold = SerialJournal::FoldText(FileBytes(journalPath()));
  EXPECT_TRUE(fold.brokenLineNumbers.empty());
  for (const SerialJournal::Entry& e : fold.entries) {
    SCOPED_TRACE(e.text.toStdString());
    EXPECT_TRUE(e.doubleGiven.isEmpty()) << e.doubleGiven.join(QLatin1Char('\n')).toStdString();
    const auto it = verdictOfSerial.find(e.text);
    if (it == verdictOfSerial.end()) {
      EXPECT_EQ(e.state, SerialOutcome::Unused);  // given to a box that never wrote it
      continue;
    }
    const SerialOutcome expected = it->second == QLatin1String("pass")   ? SerialOutcome::Pass
                                   : it->second == QLatin1String("fail") ? SerialOutcome::Fail
                                                                         : SerialOutcome::Interrupted;
    if (it->second == QLatin1String("not_reopened"))
      EXPECT_EQ(e.state, SerialOutcome::Fail);
    else
      EXPECT_EQ(e.state, expected);
  }
  std::set<QString> journalled;
  for (const SerialJournal::Entry& e : fold.entries) journalled.insert(e.text);
  for (const auto& [serial, verdict] : verdictOfSerial) EXPECT_EQ(journalled.count(serial), 1U) << serial.toStdString();
  const Result serialCheck = run({QStringLiteral("serial"), QStringLiteral("check"), QStringLiteral("--settings"),
                                  settingsPath(), QStringLiteral("--log-dir"), logDir()});
  EXPECT_EQ(serialCheck.exitCode, 0) << serialCheck.out.toStdString();
}

// Ten boxes pressed in the same moment, the program killed (SIGKILL) at seeded points of their
// runs (after so many serial numbers given, or so many verdicts), started again each time on
// the same settings, journal and database: no value is ever given twice, the values of the
// runs the kills cut are never given again, and a last whole round gives ten new ones.
TEST_F(CliIndependentSoakTest, TenBoxesPressedAtOnceAndKilledNeverGiveAValueTwice) {
  constexpr int kKills = 6;
  const unsigned seed = SoakSeed();
  SCOPED_TRACE(QStringLiteral("seed %1 (KESTO_SOAK_SEED=%1 repeats it)").arg(seed).toStdString());
  std::mt19937 random(seed);
  const QString bench = write(QStringLiteral("ten.ini"),
                              InstantBench(QStringList(kBoxes, QStringLiteral("PressButtonAfterMs=500\nPressButtonForMs=1500"))));
  write(QStringLiteral("settings.ini"), "[Serial]\nAddress=0x100\nSize=6\nStart=1\nLast=999999\nFormat=dec\n");
  const QStringList args = independentRun(bench);

  // The journal's reservations: (pid, value), in order.
  const auto reservations = [this] {
    std::vector<std::pair<QString, QString>> out;
    for (const QByteArray& line : FileBytes(journalPath()).split('\n')) {
      const QList<QByteArray> f = line.split(' ');
      if (f.size() >= 6 && f[0] == "R") out.emplace_back(QString::fromLatin1(f[2]), QString::fromLatin1(f[5]));
    }
    return out;
  };
  const auto settled = [this](const QString& pid, const QString& value) {
    for (const QByteArray& line : FileBytes(journalPath()).split('\n')) {
      const QList<QByteArray> f = line.split(' ');
      if (f.size() >= 5 && f[0] == "O" && QString::fromLatin1(f[2]) == pid && QString::fromLatin1(f.last()) == value)
        return true;
    }
    return false;
  };

  std::set<QString> killedPids;
  QStringList killedAt;
  for (int k = 0; k < kKills; ++k) {
    const bool atSerials = random() % 2 == 0;
    const int n = 1 + static_cast<int>(random() % kBoxes);
    const QByteArray mark = atSerials ? QByteArray("Serial number ") : QByteArray(" of 1 boxes.");
    killedAt << QStringLiteral("%1 after %2 \"%3\"").arg(k).arg(n).arg(QString::fromLatin1(mark));
    SCOPED_TRACE(killedAt.last().toStdString());
    qint64 pid = 0;
    const Result r = runUntil(
        args, [&](const QByteArray& out) { return out.count(mark) >= n || out.contains(kSerialRefused); }, SIGKILL, &pid);
    EXPECT_FALSE(r.out.contains(QLatin1String(kSerialRefused))) << r.out.toStdString();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, -1) << "ended before the kill: " << r.err.toStdString();
    killedPids.insert(QString::number(pid));
  }
  SCOPED_TRACE(killedAt.join(QStringLiteral(", ")).toStdString());

  // Cut by the kills: the values a killed program reserved and left without an outcome.
  const std::vector<std::pair<QString, QString>> before = reservations();
  std::set<QString> cut, givenBefore;
  for (const auto& [pid, value] : before) {
    givenBefore.insert(value);
    if (killedPids.count(pid) && !settled(pid, value)) cut.insert(value);
  }
  ASSERT_FALSE(before.empty()) << "no kill came after a value was given";

  // A last round, whole: every box passes with a new value.
  const std::size_t linesBefore = jsonLines().size();
  const Result last = runUntil(
      args,
      [&](const QByteArray& out) { return out.contains(kSerialRefused) || linesNow().size() >= linesBefore + kBoxes; },
      SIGINT);
  ASSERT_TRUE(last.finished);
  EXPECT_EQ(last.exitCode, 130) << last.err.toStdString();
  EXPECT_FALSE(last.out.contains(QLatin1String(kSerialRefused))) << last.out.toStdString();
  const std::vector<QJsonObject> lines = jsonLines();
  ASSERT_EQ(lines.size(), linesBefore + kBoxes);
  std::set<QString> lastValues;
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].value("verdict").toString(), QStringLiteral("pass"));
    const QString value = lines[i].value("serial").toString();
    EXPECT_EQ(givenBefore.count(value), 0U) << value.toStdString() << " given again";
    lastValues.insert(value);
  }
  EXPECT_EQ(lastValues.size(), static_cast<std::size_t>(kBoxes));

  // No value reserved twice (a cut one least of all), none in two JSON lines or two boxes of
  // the database; the journal and the records agree.
  std::map<QString, int> reserved;
  for (const auto& [pid, value] : reservations()) ++reserved[value];
  for (const auto& [value, times] : reserved) EXPECT_EQ(times, 1) << value.toStdString();
  for (const QString& value : cut) EXPECT_EQ(reserved[value], 1) << value.toStdString();
  const SerialJournal::Fold fold = SerialJournal::FoldText(FileBytes(journalPath()));
  for (const SerialJournal::Entry& e : fold.entries) EXPECT_TRUE(e.doubleGiven.isEmpty()) << e.text.toStdString();
  std::map<QString, int> inJson;
  for (const QJsonObject& o : lines)
    if (!o.value("serial").toString().isEmpty()) ++inJson[o.value("serial").toString()];
  for (const auto& [value, times] : inJson) EXPECT_EQ(times, 1) << value.toStdString();
  StationDb db(dbPath());
  QString reason;
  ASSERT_TRUE(db.open(&reason)) << reason.toStdString();
  std::map<QString, int> inDb;
  for (const StationDb::SerialBox& b : db.serialBoxes()) ++inDb[b.serial];
  for (const auto& [value, times] : inDb) EXPECT_EQ(times, 1) << value.toStdString();
  const Result check = run({QStringLiteral("serial"), QStringLiteral("check"), QStringLiteral("--settings"),
                            settingsPath(), QStringLiteral("--log-dir"), logDir()});
  EXPECT_EQ(check.exitCode, 0) << check.out.toStdString();
}

#endif

}  // namespace
}  // namespace kesto::test
