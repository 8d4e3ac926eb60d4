// kesto-cli on a station in operator mode (a station file named by KESTO_STATION_FILE): run
// takes only the jobs of the station's job folder, and refuses anything else with status 2
// before any box is reached; an engineer's station file changes nothing.

#include "cli/cli_fixture.h"

#include <QProcessEnvironment>

#include "support/job_refusals.h"

namespace kesto::test {
namespace {

// Starts the kesto-cli executable with station files written into the test's own folder and judges
// it from outside: exit status, both output streams, JSON result lines and audit rows. SetUp lays
// out two sibling folders, one that the station file names as job folder and one outside it.
// operatorStation writes the station file, and runAt hands its path to the process through the
// environment. The first test sends a table of bad starts through one loop, against one shared
// records database. The other two show the opposite side: a folder job that runs within its
// limits, and an engineer station that still takes a bare ROM image.
class CliOperatorModeTest : public CliProcessTest {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test goes on without its
  // two folders.
  void SetUp() override {
    CliProcessTest::SetUp();
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("jobs")));
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("elsewhere")));
  }

  // The name is the same for each call, so a test that needs two station files at once must write
  // the second under another name, as the refusal test does with unknown.ini.
  QString stationFile(const QByteArray& text) const { return write(QStringLiteral("station.ini"), text); }
  // The folder is given as path("jobs"), the same expression the refusal test uses to build the
  // folder name it expects in the message.
  QString operatorStation() const {
    return stationFile("[Station]\nMode=operator\nJobFolder=" + path(QStringLiteral("jobs")).toUtf8() + "\n");
  }

  // kesto-cli with KESTO_STATION_FILE naming `station`.
  Result runAt(const QString& station, const QStringList& args) const {
    // Relative arguments such as jobs/a.kjob count from dir_, passed here as the folder of the
    // run. QStringLiteral accepts only a literal, so KESTO_CLI_PATH must be a macro that expands
    // to a quoted string.
    return CliProcessTest::Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path(), 60000, {{QStringLiteral("KESTO_STATION_FILE"), station}});
  }
};

TEST_F(CliOperatorModeTest, RunRefusesAnythingButAJobOfTheJobFolderBeforeAnyBoxIsReached) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString bench = Shipped("benches/four-snx2.ini");
  const QString operatorFile = operatorStation();
  // The file exists and has the job suffix, so only its place can be the reason for the refusal.
  // The image copied below is the reverse: right folder, wrong kind of file.
  const QString outside = write(QStringLiteral("elsewhere/outside.kjob"), "[Job]\nName=x\n");
  const QString romInFolder = write(QStringLiteral("jobs/copy.rom"), FileBytes(image));
#ifdef Q_OS_UNIX
  // The link itself lies in the job folder, so a check of the path's text alone would let it
  // through. On Windows QFile::link makes a shortcut file instead, hence the Unix condition.
  ASSERT_TRUE(QFile::link(outside, path(QStringLiteral("jobs/link.kjob"))));
#endif
  // The file names a job folder, yet the case expects "no job folder": an unknown mode drops the
  // folder and does not fall back to engineer.
  const QString unknownMode = write(QStringLiteral("unknown.ini"), "[Station]\nMode=admin\nJobFolder=jobs\n");
  // This job is present so that the cases with a bad station file cannot be refused merely because
  // the job is missing.
  write(QStringLiteral("jobs/inside.kjob"), "[Job]\nName=x\n");

  struct Case {
    const char* name;
    QString station;
    QString image;
    QStringList err;  // each in standard error
  };
  // Some rows hold the whole sentence, others only the phrase that tells their reason from the
  // rest. Folder names go through toNativeSeparators because the messages show them in the
  // platform's form.
  const Case cases[] = {
      {"a ROM image", operatorFile, image,
       {QStringLiteral("kesto-cli: operator mode: \"sample-snx2-small.rom\" is not a job file; only the jobs (.kjob) of "
                       "the station's job folder can be opened. Nothing was run.")}},
      {"a ROM image inside the job folder", operatorFile, romInFolder, {QStringLiteral("\"copy.rom\" is not a job file")}},
      {"a job outside the job folder", operatorFile, outside,
       {QStringLiteral("kesto-cli: operator mode: \"outside.kjob\" is not in the job folder \"%1\"; only the jobs of that "
                       "folder can be opened. Nothing was run.")
            .arg(QDir::toNativeSeparators(path(QStringLiteral("jobs"))))}},
      {"a job reached through ..", operatorFile, QStringLiteral("jobs/../elsewhere/outside.kjob"),
       {QStringLiteral("\"outside.kjob\" is not in the job folder")}},
#ifdef Q_OS_UNIX
      {"a link in the job folder to a job outside", operatorFile, QStringLiteral("jobs/link.kjob"),
       {QStringLiteral("\"link.kjob\" is not in the job folder")}},
#endif
      {"a job missing from the job folder", operatorFile, QStringLiteral("jobs/missing.kjob"),
       {QStringLiteral("\"missing.kjob\" is not there")}},
      {"a station file with an unknown mode", unknownMode, QStringLiteral("jobs/inside.kjob"),
       {QStringLiteral("kesto-cli: station file \"%1\" says Mode=admin, which is neither operator nor engineer; the "
                       "station is in operator mode with no job folder: no job can be opened.")
            .arg(QDir::toNativeSeparators(unknownMode)),
        QStringLiteral("kesto-cli: operator mode: the station has no job folder; no job can be opened. Nothing was run.")}},
      {"a station file that is not there", path(QStringLiteral("gone.ini")), QStringLiteral("jobs/inside.kjob"),
       {QStringLiteral("cannot be read: it is not there"), QStringLiteral("the station has no job folder")}},
  };
  // The station database at its usual place, beside the daily log folder.
  const QString records = path(QStringLiteral("records.sqlite"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database keeps the rows of earlier cases. Without this count, the second case would find
    // the first case's refusal beside its own, and the check for exactly one row would fail.
    const std::size_t auditBefore = test::AuditRowCount(records);
    const Result r = runAt(c.station, withFiles({QStringLiteral("run"), c.image, QStringLiteral("--bench"), bench}));
    // This ends the whole test, not just the current case; the EXPECT lines below let the
    // remaining cases run.
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
    for (const QString& line : c.err) EXPECT_TRUE(r.err.contains(line)) << r.err.toStdString();
    // Refused before the bench was reached: nothing shown, no daily log, no results.
    EXPECT_EQ(r.out, QString());
    EXPECT_FALSE(QFileInfo::exists(logDir()));
    EXPECT_FALSE(QFileInfo::exists(jsonPath()));
    // The audit trail holds the refusal, in the words of its line.
    const std::vector<AuditRow> refused = test::AuditRowsOf(records, QStringLiteral("job refused"), QStringLiteral("cli"), auditBefore);
    // Fatal, because refused[0] is read next.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].to.startsWith(QLatin1String("operator mode: "))) << refused[0].to.toStdString();
    // Ties the two records together: "kesto-cli: ", the audit text and " Nothing was run." must
    // join up to a piece of standard error.
    EXPECT_TRUE(r.err.contains(QStringLiteral("kesto-cli: ") + refused[0].to + QStringLiteral(" Nothing was run.")))
        << refused[0].to.toStdString();
  }
}

// A job of the job folder runs with its own options; an option it fixes is still refused, an
// operator makes no job, and the commands that change nothing a job fixes work as always.
TEST_F(CliOperatorModeTest, AJobOfTheJobFolderRunsAndOnlyWhatTheJobAllowsIsTaken) {
  write(QStringLiteral("jobs/image.rom"), FileBytes(Shipped("roms/sample-snx2-small.rom")));
  const QString job = path(QStringLiteral("jobs/a.kjob"));
  // Made through run, not runAt, because the same command at the operator station is refused, as
  // checked further down.
  const Result made = run({QStringLiteral("job"), QStringLiteral("create"), path(QStringLiteral("jobs/image.rom")),
                           QStringLiteral("--output"), job, QStringLiteral("--name"), QStringLiteral("A"),
                           QStringLiteral("--revision"), QStringLiteral("1"), QStringLiteral("--latency-timer"),
                           QStringLiteral("7")});
  ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
  const QString station = operatorStation();
  const QString bench = Shipped("benches/four-snx2.ini");

  const Result ran = runAt(station, withFiles({QStringLiteral("run"), QStringLiteral("jobs/a.kjob"), QStringLiteral("--bench"), bench}));
  ASSERT_TRUE(ran.finished);
  EXPECT_EQ(ran.exitCode, 0) << ran.err.toStdString();
  const std::vector<QJsonObject> lines = jsonLines();
  // Fatal, since the loop below would pass without checking anything if there were no lines.
  ASSERT_EQ(lines.size(), 4u);
  // The job's image and its latency timer, not the settings' 4 ms.
  for (const QJsonObject& line : lines) {
    EXPECT_EQ(line.value(QStringLiteral("verdict")).toString(), QStringLiteral("pass"));
    EXPECT_EQ(line.value(QStringLiteral("image_sha256")).toString(), Sha256Of(path(QStringLiteral("jobs/image.rom"))));
    EXPECT_EQ(line.value(QStringLiteral("latency_timer_ms")).toInt(), 7);
  }

  const Result overridden = runAt(station, withFiles({QStringLiteral("run"), job, QStringLiteral("--bench"), bench,
                                                      QStringLiteral("--program")}));
  EXPECT_EQ(overridden.exitCode, 2);
  EXPECT_TRUE(overridden.err.contains(QStringLiteral("Option --program is not taken with a job: the job \"a.kjob\" fixes it.")))
      << overridden.err.toStdString();
  // Result lines of successive runs gather in one file, so a run that went through would raise the
  // count above 4.
  EXPECT_EQ(jsonLines().size(), 4u);  // nothing more ran

  const QString second = path(QStringLiteral("jobs/b.kjob"));
  // The output name is new, so an existing file cannot be the reason for the refusal.
  const Result create = runAt(station, {QStringLiteral("job"), QStringLiteral("create"), path(QStringLiteral("jobs/image.rom")),
                                        QStringLiteral("--output"), second, QStringLiteral("--name"), QStringLiteral("B"),
                                        QStringLiteral("--revision"), QStringLiteral("1")});
  EXPECT_EQ(create.exitCode, 2);
  EXPECT_EQ(create.err, QStringLiteral("kesto-cli: operator mode: job create is refused (an engineer makes the jobs of "
                                       "the station's job folder). Nothing was written.\n"));
  EXPECT_FALSE(QFileInfo::exists(second));

  const Result shown = runAt(station, {QStringLiteral("job"), QStringLiteral("show"), job});
  EXPECT_EQ(shown.exitCode, 0) << shown.err.toStdString();
  const Result listed = runAt(station, {QStringLiteral("list"), QStringLiteral("--bench"), bench});
  EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
}

// An engineer's station file, or none, leaves kesto-cli as it always was.
TEST_F(CliOperatorModeTest, AnEngineerStationRunsARomImageAsBefore) {
  // The job folder is set here too, and the image lies outside it, so the mode alone makes the
  // difference.
  const QString engineer = stationFile("[Station]\nMode=engineer\nJobFolder=jobs\n");
  const Result r = runAt(engineer, withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"),
                                              QStringLiteral("--bench"), Shipped("benches/four-snx2.ini")}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(r.err, QString());
  EXPECT_EQ(jsonLines().size(), 4u);
}

}  // namespace
}  // namespace kesto::test
