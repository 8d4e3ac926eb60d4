// The run's records at the edges: a shared file that another program holds, a request to end
// the program while the records are written, a --json named pipe with no reader, a settings
// file that is no settings file or holds counters that cannot be read, what a program
// ending on a signal leaves on the boxes, and the --json lines that "records import" refuses.

#include "cli/cli_fixture.h"
#include "cli/records_command.h"
#include "records/record_fields.h"
#include "records/station_db.h"

#include <QJsonArray>

#include <QDate>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>

#include <map>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kesto::test {
namespace {

class CliRecordsAtTheEdgesTest : public CliProcessTest {
 protected:
  QStringList fourBoxRun() const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                      Shipped("benches/four-snx2.ini")});
  }
  QString dayFile() const {
    return QDir(logDir()).filePath(QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd")) + QStringLiteral(".log"));
  }
};

// Each shared file held by another program (a live process owns its lock) for longer than
// the bounded wait: that file does not get the run's record, the others do, the run says so
// and is no success. Without the lock around a file's append, its record would go in.
TEST_F(CliRecordsAtTheEdgesTest, EachSharedFileHeldByAnotherProgramMissesItsRecordOnly) {
  ASSERT_TRUE(QDir().mkpath(logDir()));
  const struct {
    const char* name;
    QString held;
    const char* said;  // in the output or in standard error
    int blocks;
    std::size_t lines;
    int passCount;
  } cases[] = {
      {"the daily log file", dayFile(), "ERROR! Daily log file", 0, 4, 4},
      {"the JSON file", jsonPath(), "the results of this run could not be written to", 1, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(settingsPath());
    QFile::remove(dayFile());
    QFile::remove(jsonPath());
    QLockFile held(c.held + QStringLiteral(".lock"));
    ASSERT_TRUE(held.lock());
    const Result r = run(fourBoxRun());
    held.unlock();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE((r.out + r.err).contains(QLatin1String(c.said))) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE((r.out + r.err).contains(QLatin1String("another program held its lock"))) << r.err.toStdString();
    EXPECT_EQ(Blocks(dailyLog()), c.blocks);
    EXPECT_EQ(jsonLines().size(), c.lines);
    EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, c.passCount);
  }
}

// kesto-cli's own error lines on standard error show control characters escaped, as its
// output does: a name from the command line never reaches the terminal as a sequence.
TEST_F(CliRecordsAtTheEdgesTest, ControlCharactersInErrorLinesAreShownEscaped) {
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                                  path(QStringLiteral("no\x1b]0;title\x07.ini"))}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(r.err.contains(QChar(0x1b))) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QChar(0x07)));
  EXPECT_TRUE(r.err.contains(QLatin1String("no\\x1B]0;title\\x07.ini"))) << r.err.toStdString();
}

// A --json line as kesto-cli writes it: box 3 of run `runId`, with `changes` over its fields.
QByteArray ImportLine(const QString& runId, const QJsonObject& changes = {}) {
  QJsonObject o{{"run_id", runId},
                {"time", "2026-11-02T08:00:00.000+01:00"},
                {"end_time", "2026-11-02T08:00:35.000+01:00"},
                {"station", "ST-1"},
                {"operator", "bob"},
                {"work_order", "WO-1"},
                {"program_version", "3.0.0.0"},
                {"library_version", "0x00030118"},
                {"location_id", "00001014"},
                {"serial_number", "A4"},
                {"slot", 3},
                {"chip", "SNX2"},
                {"image_file", "a.rom"},
                {"image_size", 4096},
                {"image_sha256", QString(64, QLatin1Char('a'))},
                {"phases_requested", QJsonArray{"program", "verify"}},
                {"phases_done", QJsonArray{"program"}},
                {"verdict", "fail"},
                {"error", "ERROR! KESTO: 3 - Verify error!"},
                {"error_code", "verify_mismatch"},
                {"error_fields", QJsonObject{{"phase", "verify"}, {"block", 2}, {"address", 4096}, {"expected", 255}, {"actual", 0}}},
                {"leds", "fail"},
                {"elapsed_ms", QJsonObject{{"program", 1200}, {"verify", 300}}},
                {"simulated", false}};
  for (auto it = changes.begin(); it != changes.end(); ++it) o.insert(it.key(), it.value());
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Each field of an imported line is taken in as it was written or the line is refused with
// its number and why: a number that is not a whole one in range is never turned into another
// (a slot of 2.7 into 0, which is another box's; an image size of 1e30 into the lowest 64-bit
// integer), a text with a NUL (which the line database cannot keep) or of another kind is no
// text. The lines around it are taken in; null, or the field left out, is "none".
TEST(RecordsImportLines, EachFieldIsTakenInAsWrittenOrTheLineIsRefused) {
  const QString nul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
  const QString wholeUpTo = QStringLiteral(" is not a whole number from 0 to 9007199254740992: ");
  struct Case {
    QJsonObject changes;
    QString why;  // empty: taken in
  };
  std::vector<Case> cases{
      {{{"slot", 2.7}}, "slot is not a whole number from 0 to 9: 2.7"},
      {{{"slot", 1e300}}, "slot is not a whole number from 0 to 9: 1e+300"},
      {{{"slot", -1}}, "slot is not a whole number from 0 to 9: -1"},
      {{{"slot", 10}}, "slot is not a whole number from 0 to 9: 10"},
      {{{"slot", "3"}}, "slot is not a whole number from 0 to 9: \"3\""},
      {{{"slot", 9}}, {}},
      {{{"image_size", 1e30}}, "image_size" + wholeUpTo + "1e+30"},
      {{{"image_size", 4096.5}}, "image_size" + wholeUpTo + "4096.5"},
      {{{"image_size", -4096}}, "image_size" + wholeUpTo + "-4096"},
      {{{"image_size", 9007199254740992.0}}, {}},
      {{{"image_size", QJsonValue()}}, {}},
      {{{"elapsed_ms", QJsonObject{{"program", 1.5}}}}, "elapsed_ms.program" + wholeUpTo + "1.5"},
      {{{"elapsed_ms", QJsonObject{{"verify", -300}}}}, "elapsed_ms.verify" + wholeUpTo + "-300"},
      {{{"elapsed_ms", 1200}}, "elapsed_ms is not an object: 1200"},
      {{{"error_fields", QJsonObject{{"block", 2.5}}}}, "error_fields.block" + wholeUpTo + "2.5"},
      {{{"error_fields", QJsonObject{{"address", 1e30}}}}, "error_fields.address" + wholeUpTo + "1e+30"},
      {{{"error_fields", QJsonObject{{"phase", nul}}}}, "error_fields.phase holds a NUL character"},
      {{{"error_fields", QJsonObject{{nul, 1}}}}, "error_fields holds a NUL character"},
      {{{"error_fields", "block 2"}}, "error_fields is not an object: \"block 2\""},
      {{{"phases_done", QJsonArray{"program", nul}}}, "phases_done holds a NUL character"},
      {{{"phases_requested", "program"}}, "phases_requested is not a list of texts: \"program\""},
      {{{"phases_requested", QJsonArray{"program", 2}}}, "phases_requested is not a list of texts: [\"program\",2]"},
      {{{"time", "yesterday"}}, "time is not a date and time (such as 2026-11-02T08:00:00.000+01:00)"},
      {{{"end_time", "2026-11-02T25:00:00"}}, "end_time is not a date and time (such as 2026-11-02T08:00:00.000+01:00)"},
      {{{"end_time", QJsonValue()}}, {}},
      {{{"simulated", "yes"}}, "simulated is not true or false: \"yes\""},
      {{{"operator", 42}}, "operator is not a text: 42"},
      {{{"work_order", QJsonArray{"WO-1"}}}, "work_order is not a text: [\"WO-1\"]"},
      {{{"verdict", "passed"}}, "verdict is not pass, fail, not_reopened or interrupted: \"passed\""},
      {{{"mode", "solo"}}, "mode is not gang or independent: \"solo\""},
      {{{"mode", "Gang"}}, "mode is not gang or independent: \"Gang\""},
      {{{"mode", ""}}, "mode is not gang or independent: \"\""},
      {{{"mode", true}}, "mode is not gang or independent: true"},
      {{{"mode", "independent"}}, {}},
      {{{"mode", QJsonValue()}}, {}},
      {{{"operator", QJsonValue()}, {"work_order", QJsonValue()}, {"serial_number", QJsonValue()}}, {}},
      {{{"job_name", 7}}, "job_name is not a text: 7"},
      {{{"job_revision", 2}}, "job_revision is not a text: 2"},
      {{{"job_sha256", QJsonArray{"cc"}}}, "job_sha256 is not a text: [\"cc\"]"},
      {{{"os_user", false}}, "os_user is not a text: false"},
      {{{"job_name", "fw"}, {"job_revision", "B"}, {"job_sha256", QString(64, QLatin1Char('c'))}, {"os_user", "op1"}}, {}},
  };
  // Every text the database keeps, with a NUL.
  for (const char* field : {"run_id", "station", "operator", "work_order", "program_version", "library_version",
                            "location_id", "serial_number", "chip", "image_file", "image_sha256", "verdict", "error",
                            "error_code", "leds", "serial", "serial_found", "job_name", "job_revision", "job_sha256",
                            "os_user"})
    cases.push_back({{{QLatin1String(field), nul}}, QLatin1String(field) + QStringLiteral(" holds a NUL character")});

  for (const Case& c : cases) {
    const QByteArray line = ImportLine(QStringLiteral("r-2"), c.changes);
    SCOPED_TRACE(line.toStdString());
    QStringList rejected;
    const std::vector<RunRow> runs =
        cli::RunsFromJsonLines(ImportLine(QStringLiteral("r-1")) + "\n" + line + "\n" + ImportLine(QStringLiteral("r-3")) + "\n",
                               &rejected);
    if (c.why.isEmpty()) {
      EXPECT_EQ(rejected, QStringList());
      ASSERT_EQ(runs.size(), 3u);
      continue;
    }
    EXPECT_EQ(rejected, QStringList{QStringLiteral("2: ") + c.why});
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].runId, QStringLiteral("r-1"));
    EXPECT_EQ(runs[1].runId, QStringLiteral("r-3"));
  }

  // A line taken in has its values as written.
  const std::vector<RunRow> runs = cli::RunsFromJsonLines(
      ImportLine(QStringLiteral("r-1"), {{"slot", 9}, {"image_size", 9007199254740992.0}}), nullptr);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].imageSize, std::optional<qint64>(9007199254740992LL));
  ASSERT_EQ(runs[0].boxes.size(), 1u);
  EXPECT_EQ(runs[0].boxes[0].slot, 9);
  EXPECT_EQ(runs[0].boxes[0].errorFields.value(QStringLiteral("address")).toInteger(), 4096);
  EXPECT_DOUBLE_EQ(*runs[0].boxes[0].verifySeconds, 0.3);

  // The run's mode as the line wrote it; a line without it (written before runs had a mode),
  // or with null, is of the boxes together.
  struct Mode {
    QJsonObject changes;
    const char* mode;
  };
  const Mode modes[] = {
      {{}, "gang"},
      {{{"mode", QJsonValue()}}, "gang"},
      {{{"mode", "gang"}}, "gang"},
      {{{"mode", "independent"}}, "independent"},
  };
  for (const Mode& c : modes) {
    const QByteArray line = ImportLine(QStringLiteral("r-1"), c.changes);
    SCOPED_TRACE(line.toStdString());
    const std::vector<RunRow> read = cli::RunsFromJsonLines(line, nullptr);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].mode, QLatin1String(c.mode));
  }

  // The run's job and account as the line wrote them; a line without them (of a run without a
  // job, or written before they were recorded) has none.
  {
    const std::vector<RunRow> read = cli::RunsFromJsonLines(
        ImportLine(QStringLiteral("r-1"), {{"job_name", "fw"}, {"job_revision", "B"}, {"job_sha256", "cc"}, {"os_user", "op1"}}) +
            "\n" + ImportLine(QStringLiteral("r-2")),
        nullptr);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(QStringList({read[0].jobName, read[0].jobRevision, read[0].jobSha256, read[0].osUser}),
              QStringList({"fw", "B", "cc", "op1"}));
    EXPECT_EQ(QStringList({read[1].jobName, read[1].jobRevision, read[1].jobSha256, read[1].osUser}), QStringList({"", "", "", ""}));
  }

  // The serial numbers as the line wrote them: `serial_found` left out is "nothing read
  // back", null a blank field, a text the value found.
  struct Serials {
    QJsonObject changes;
    QString serial;
    std::optional<QString> found;
  };
  const Serials serials[] = {
      {{}, {}, std::nullopt},
      {{{"serial", "000123"}}, QStringLiteral("000123"), std::nullopt},
      {{{"serial_found", QJsonValue()}}, {}, QStringLiteral("")},
      {{{"serial_found", "000124"}}, {}, QStringLiteral("000124")},
  };
  for (const Serials& c : serials) {
    const QByteArray line = ImportLine(QStringLiteral("r-1"), c.changes);
    SCOPED_TRACE(line.toStdString());
    const std::vector<RunRow> read = cli::RunsFromJsonLines(line, nullptr);
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].boxes.size(), 1u);
    EXPECT_EQ(read[0].boxes[0].serial, c.serial);
    EXPECT_EQ(read[0].boxes[0].serialFound, c.found);
  }
}

// Every key of the JSON lines that the import takes a field from (records/record_fields.h)
// is checked before the line is taken in: a value of another kind refuses the line, naming
// the key, so that no field goes into a database in a form its column cannot keep.
TEST(RecordsImportLines, EveryKeyAFieldIsTakenFromIsCheckedFirst) {
  QStringList checked;
  for (const RecordField& f : RecordFields()) {
    if (!f.jsonLineKey || checked.contains(QLatin1String(f.jsonLineKey))) continue;
    const QString key = QLatin1String(f.jsonLineKey);
    checked << key;
    SCOPED_TRACE(f.jsonLineKey);
    // A text where the line has none, a number where it has one.
    const QJsonValue wrong = f.kind == FieldKind::Text ? QJsonValue(5) : QJsonValue(QStringLiteral("5"));
    QStringList rejected;
    const std::vector<RunRow> runs = cli::RunsFromJsonLines(ImportLine(QStringLiteral("r-1"), {{key, wrong}}), &rejected);
    EXPECT_TRUE(runs.empty());
    ASSERT_EQ(rejected.size(), 1);
    EXPECT_TRUE(rejected[0].startsWith(QStringLiteral("1: ") + key + QLatin1Char(' '))) << rejected[0].toStdString();
  }
}

// An import that refuses some lines takes the others in (status 1, each refused line named
// with its file and number); once they are put right, the same file imported again adds
// them, boxes of a run already there included, and leaves alone what is there.
TEST_F(CliRecordsAtTheEdgesTest, AnImportTakesInTheGoodLinesAndTheRefusedOnesOnceRightLater) {
  const QString db = path(QStringLiteral("records.sqlite"));
  const QString nulOperator = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
  const QString file = write(QStringLiteral("old.jsonl"),
                             ImportLine(QStringLiteral("r-1"), {{"slot", 0}}) + "\n" +
                                 ImportLine(QStringLiteral("r-1"), {{"slot", 2.7}}) + "\n" +
                                 ImportLine(QStringLiteral("r-2"), {{"operator", nulOperator}}) + "\n" +
                                 ImportLine(QStringLiteral("r-3"), {{"image_size", 1e30}}) + "\n");
  Result r = run({QStringLiteral("records"), QStringLiteral("import"), file, QStringLiteral("--records"), db});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.contains(QLatin1String(": 1 new run(s), 1 new box(es); 0 box(es) of 0 run(s) were there already.")))
      << r.out.toStdString();
  const QString name = QDir::toNativeSeparators(file);
  EXPECT_EQ(r.err, QStringLiteral("kesto-cli: line not taken in: %1:2: slot is not a whole number from 0 to 9: 2.7\n"
                                  "kesto-cli: line not taken in: %1:3: operator holds a NUL character\n"
                                  "kesto-cli: line not taken in: %1:4: image_size is not a whole number from 0 to "
                                  "9007199254740992: 1e+30\n")
                       .arg(name));
  {
    StationDb station(db);
    ASSERT_TRUE(station.open(nullptr));
    EXPECT_EQ(station.check().runs, 1);
    const std::optional<RunRow> one = station.loadRun(QStringLiteral("r-1"));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->boxes.size(), 1u);
    EXPECT_EQ(one->boxes[0].slot, 0);
  }

  write(QStringLiteral("old.jsonl"), ImportLine(QStringLiteral("r-1"), {{"slot", 0}}) + "\n" +
                                         ImportLine(QStringLiteral("r-1"), {{"slot", 1}}) + "\n" +
                                         ImportLine(QStringLiteral("r-2"), {{"operator", "ab"}}) + "\n" +
                                         ImportLine(QStringLiteral("r-3"), {{"image_size", 1e3}}) + "\n");
  r = run({QStringLiteral("records"), QStringLiteral("import"), file, QStringLiteral("--records"), db});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QLatin1String(": 2 new run(s), 3 new box(es); 1 box(es) of 1 run(s) were there already.")))
      << r.out.toStdString();
  StationDb station(db);
  ASSERT_TRUE(station.open(nullptr));
  EXPECT_EQ(station.check().boxes, 4);
  EXPECT_EQ(station.loadRun(QStringLiteral("r-1"))->boxes.size(), 2u);
  EXPECT_EQ(station.loadRun(QStringLiteral("r-2"))->operatorName, QStringLiteral("ab"));
  EXPECT_EQ(station.loadRun(QStringLiteral("r-3"))->imageSize, std::optional<qint64>(1000));
}

// A file that cannot be read is named with the reason, and nothing is imported (no database
// is made).
TEST_F(CliRecordsAtTheEdgesTest, AFileThatImportCannotReadIsNamedWithTheReason) {
  const QString good = write(QStringLiteral("good.jsonl"), ImportLine(QStringLiteral("r-1")) + "\n");
  struct Case {
    QString file;
    QString why;
  };
  std::vector<Case> cases{
      {path(QStringLiteral("none.jsonl")), QStringLiteral("no such file")},
      {dir_.path(), QStringLiteral("it is a folder")},
  };
#ifdef Q_OS_UNIX
  cases.push_back({QStringLiteral("/dev/null"), QStringLiteral("not a regular file")});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    const Result r = run({QStringLiteral("records"), QStringLiteral("import"), good, c.file, QStringLiteral("--records"),
                          path(QStringLiteral("records.sqlite"))});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, QStringLiteral("kesto-cli: \"%1\" cannot be read: %2\n").arg(QDir::toNativeSeparators(c.file), c.why));
    EXPECT_EQ(r.out, QString());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("records.sqlite"))));
  }
}

// A file named as the settings file that is no settings file (an image) is refused at start
// and left as it was; a settings file with comments and lines of its own keeps them all.
TEST_F(CliRecordsAtTheEdgesTest, ASettingsFileIsEditedAndOneThatIsNoneIsRefused) {
  const QString image = path(QStringLiteral("image.rom"));
  ASSERT_TRUE(QFile::copy(Shipped("roms/sample-snx2-small.rom"), image));
  const QByteArray before = FileBytes(image);
  const Result refused = run({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                              Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), image,
                              QStringLiteral("--log-dir"), logDir()});
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.err.contains(QLatin1String("is not a settings file"))) << refused.err.toStdString();
  EXPECT_EQ(FileBytes(image), before);
  EXPECT_FALSE(QFileInfo::exists(image + QStringLiteral(".lock")));
  EXPECT_EQ(Blocks(dailyLog()), 0);

  const QByteArray own = "; station 4 - do not edit during a shift\n# owner: line B\n\n[Settings]\nPassCount=2\n"
                         "Operator=Anna\nFailCount=0\n\n[Line]\nConveyor=3\n";
  write(QStringLiteral("settings.ini"), own);
  const Result r = run(fourBoxRun());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  QByteArray expected = own;
  expected.replace("PassCount=2", "PassCount=6");
  EXPECT_EQ(FileBytes(settingsPath()), expected);
}

// A counter that cannot be read is said in red at start and when the run's save replaces it
// (also in the daily log), and the text found is kept in a copy beside the file.
TEST_F(CliRecordsAtTheEdgesTest, ACounterThatCannotBeReadIsSaidAndKept) {
  const QByteArray before = "[Settings]\nPassCount=123 ; note\nFailCount=1\n";
  write(QStringLiteral("settings.ini"), before);
  const Result r = run(fourBoxRun());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.outLines().contains(
      QStringLiteral("ERROR! Settings: PassCount=123 ; note is not a count of boxes; the count goes on from 0.")))
      << r.out.toStdString();
  const QString saved = QStringLiteral(
      "ERROR! Settings: PassCount=123 ; note is not a count of boxes; it went on from 0, the text found is kept in "
      "settings.ini.bak.");
  EXPECT_TRUE(r.outLines().contains(saved)) << r.out.toStdString();
  EXPECT_TRUE(dailyLog().contains(saved));
  EXPECT_EQ(FileBytes(settingsPath() + QStringLiteral(".bak")), before);
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 4);
  EXPECT_EQ(AppSettings::Load(settingsPath()).FailCount, 1);
}

#ifdef Q_OS_LINUX
// Whether `signal` is still waiting to be delivered to `pid`.
bool Pending(qint64 pid, int signal) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("ShdPnd:") && !line.startsWith("SigPnd:")) continue;
    bool ok = false;
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    if (ok && (mask & (1ULL << (signal - 1))) != 0) return true;
  }
  return false;
}

// Waits until another process opens `file` (a program waiting for a lock reads its holder's
// lock file), at most `limitMs`.
class OpenWatch {
 public:
  explicit OpenWatch(const QString& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(file).constData(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait(int limitMs) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, limitMs) == 1;
  }

 private:
  int fd_;
};

// SIGTERM while the run's records are written, the counters waiting for another program's
// lock. Once: the writing goes on (the lock is let go), and the program then ends with 143,
// saying the run was recorded. Twice: the second gives the wait up; the daily log block and
// the JSON lines are still written, the boxes as interrupted since the counters do not hold
// them, and the program says what was and was not recorded. With run records off, the line
// says the station database did not get the run.
TEST_F(CliRecordsAtTheEdgesTest, ASignalWhileTheRecordsAreWrittenIsServedAfterThem) {
  const struct {
    const char* name;
    int requests;
    const char* said;
    int passCount;
    const char* verdict;
    bool recordsOff = false;
  } cases[] = {
      {"once", 1, "ended by signal 15: every worker stopped, every socket powered off and every port closed; the run was "
                  "recorded.",
       4, "pass"},
      {"once, run records off", 1,
       "ended by signal 15: every worker stopped, every socket powered off and every port closed; the run's records were "
       "being written: recorded: yield counters, daily log block, JSON lines; not recorded: station database (run "
       "records are off).",
       4, "pass", true},
      {"twice", 2, "ended by signal 15: every worker stopped, every socket powered off and every port closed; the run's "
                   "records were being written: recorded: daily log block, JSON lines (its boxes as interrupted), "
                   "station database (its boxes as interrupted); not recorded: yield counters.",
       0, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back until the program reaches one of its own calls, and
    // two of the same signal held back meanwhile are handled as one: "twice" cannot be told
    // from "once" in such a build.
    if (c.requests > 1) continue;
#endif
    QFile::remove(settingsPath());
    QFile::remove(jsonPath());
    QDir(logDir()).removeRecursively();
    if (c.recordsOff) write(QStringLiteral("settings.ini"), "[Records]\nEnabled=0\n");
    auto held = std::make_unique<QLockFile>(settingsPath() + QStringLiteral(".lock"));
    ASSERT_TRUE(held->lock());
    const OpenWatch watch(settingsPath() + QStringLiteral(".lock"));

    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), fourBoxRun());
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(watch.wait(60000)) << "the program never waited for the lock";
    const pid_t pid = static_cast<pid_t>(p.processId());
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      QElapsedTimer delivered;
      delivered.start();
      while (Pending(pid, SIGTERM) && delivered.elapsed() < 20000) QThread::msleep(5);
    }
    if (c.requests == 1) {
      QThread::msleep(200);  // still waiting: the first request does not end the writing
      EXPECT_EQ(p.state(), QProcess::Running);
      held.reset();  // the other program lets go
    }
    ASSERT_TRUE(p.waitForFinished(60000));
    held.reset();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.said))) << err.toStdString();
    if (c.requests == 2) {
      EXPECT_TRUE(out.contains(QLatin1String("the wait was given up"))) << out.toStdString();
    }
    EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, c.passCount);
    EXPECT_EQ(Blocks(dailyLog()), 1);
    const std::vector<QJsonObject> records = jsonLines();
    ASSERT_EQ(records.size(), 4u);
    for (const QJsonObject& o : records) EXPECT_EQ(o.value("verdict").toString(), QLatin1String(c.verdict));
    EXPECT_FALSE(QFileInfo::exists(settingsPath() + QStringLiteral(".lock")));
  }
}

// Another program holds the JSON file's lock and, while it holds it, leaves a line cut short
// (as a crash in the middle of its write would). The run's lines go after it, each whole, the
// cut line ended first: the look at the file's last byte comes after the lock, not before.
// Without the lock the run's lines would come first; with the look before the lock, the first
// of them would glue onto the cut one.
TEST_F(CliRecordsAtTheEdgesTest, TheJsonLinesGoAfterALineCutShortWhileTheLockWasHeld) {
  {
    QFile json(jsonPath());
    ASSERT_TRUE(json.open(QIODevice::WriteOnly));
    json.write("{\"earlier\":1}\n");
  }
  auto held = std::make_unique<QLockFile>(jsonPath() + QStringLiteral(".lock"));
  ASSERT_TRUE(held->lock());
  const OpenWatch watch(jsonPath() + QStringLiteral(".lock"));
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.start(QStringLiteral(KESTO_CLI_PATH), fourBoxRun());
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(watch.wait(60000)) << "the program never waited for the JSON file's lock";
  {
    QFile json(jsonPath());
    ASSERT_TRUE(json.open(QIODevice::Append));
    json.write("{\"cut\":");
  }
  held.reset();
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const QList<QByteArray> lines = FileBytes(jsonPath()).split('\n');
  ASSERT_EQ(lines.size(), 7);  // earlier, cut, four boxes, and the empty rest after the last line end
  EXPECT_EQ(lines[0], QByteArray("{\"earlier\":1}"));
  EXPECT_EQ(lines[1], QByteArray("{\"cut\":"));
  for (int i = 2; i < 6; ++i) {
    const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
    EXPECT_EQ(o.value("slot").toInt(-1), i - 2) << lines[i].toStdString();
  }
  EXPECT_TRUE(lines[6].isEmpty());
}

// A --json named pipe that nobody reads: opened without waiting, the lines are a record not
// written (status 1), and no lock is left behind. With a reader, the lines arrive.
TEST_F(CliRecordsAtTheEdgesTest, AJsonPipeWithoutAReaderIsARecordNotWritten) {
  ASSERT_EQ(::mkfifo(QFile::encodeName(jsonPath()).constData(), 0600), 0);
  const Result r = Run(QStringLiteral(KESTO_CLI_PATH), fourBoxRun(), dir_.path(), 60000);
  ASSERT_TRUE(r.finished) << "the run's end waited for a reader";
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("no program is reading the pipe"))) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(jsonPath() + QStringLiteral(".lock")));
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 4);

  const int reader = ::open(QFile::encodeName(jsonPath()).constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Result read = Run(QStringLiteral(KESTO_CLI_PATH), fourBoxRun(), dir_.path(), 60000);
  QByteArray lines(65536, '\0');
  const ssize_t n = ::read(reader, lines.data(), static_cast<size_t>(lines.size()));
  ::close(reader);
  ASSERT_TRUE(read.finished);
  EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
  ASSERT_GT(n, 0);
  lines.truncate(n);
  EXPECT_EQ(lines.count('\n'), 4);
}

// The boxes' lines and ports as a program ending on a signal leaves them, read from the bench
// library's call log: from the main loop (during the write) and from inside one of the run's
// waits (a chip that never answers its sync), where the process ends at once. Every port
// opened is closed, and the last DTR and RTS setting of every box is low (socket off).
TEST_F(CliRecordsAtTheEdgesTest, EndingOnASignalLowersEverySocketAndClosesEveryPort) {
  const QString mute = write(QStringLiteral("mute.ini"), InstantBench({QString(), QStringLiteral("Mute=1")}));
  const struct {
    const char* name;
    QString bench;
    const char* waitFor;
  } cases[] = {
      {"during the write", Shipped("benches/four-snx2-wire.ini"), "KESTO: 3 - Writting Flash."},
      {"inside a wait", mute, "KESTO: 1 - Reading chip ID..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString log = path(QStringLiteral("calls.log"));
    QFile::remove(log);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTO_SIM_BENCH"), c.bench);
    env.insert(QStringLiteral("KESTO_SIM_CALL_LOG"), log);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH),
            withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-full.rom"), QStringLiteral("--library"),
                       QStringLiteral(KESTO_SIMBRIDGE_PATH)}));
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains(c.waitFor) && waited.elapsed() < 30000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(c.waitFor)) << out.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << p.readAllStandardError().toStdString();

    // Per box (by location): its handles, the last level of each line, and the handles closed.
    std::map<QByteArray, QByteArray> boxOf;  // handle -> location
    std::map<QByteArray, std::map<QByteArray, bool>> lines;  // location -> "Dtr"/"Rts" -> raised
    std::map<QByteArray, bool> open;  // handle -> still open
    int raised = 0;
    for (const QByteArray& line : FileBytes(log).split('\n')) {
      const QList<QByteArray> f = line.split(' ');
      if (f.size() < 3) continue;
      if (f[0] == "ZB_OpenEx" && f.size() == 4 && f[3] == "0") {
        boxOf[f[2]] = f[1];
        open[f[2]] = true;
      } else if (f[0] == "ZB_Close") {
        open[f[1]] = false;
      } else if (f[2] == "0" && (f[0].startsWith("ZB_Set") || f[0].startsWith("ZB_Clr"))) {
        const bool set = f[0].startsWith("ZB_Set");
        raised += set ? 1 : 0;
        lines[boxOf[f[1]]][f[0].mid(6)] = set;
      }
    }
    EXPECT_GE(raised, 4) << "the sockets were powered before the signal";
    EXPECT_FALSE(lines.empty());
    for (const auto& [handle, stillOpen] : open) EXPECT_FALSE(stillOpen) << "port " << handle.toStdString();
    for (const auto& [location, levels] : lines) {
      for (const auto& [line, up] : levels)
        EXPECT_FALSE(up) << "box " << location.toStdString() << " " << line.toStdString() << " left raised";
    }
  }
}
#endif

}  // namespace
}  // namespace kesto::test
