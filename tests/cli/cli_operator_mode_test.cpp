// kesto-cli on a station in operator mode (a station file named by KESTO_STATION_FILE): run
// takes only the jobs of the station's job folder, and refuses anything else with status 2
// before any box is reached; an engineer's station file changes nothing.

#include "cli/cli_fixture.h"

#include <QProcessEnvironment>

namespace kesto::test {
namespace {

class CliOperatorModeTest : public CliProcessTest {
 protected:
  void SetUp() override {
    CliProcessTest::SetUp();
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("jobs")));
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("elsewhere")));
  }

  QString stationFile(const QByteArray& text) const { return write(QStringLiteral("station.ini"), text); }
  QString operatorStation() const {
    return stationFile("[Station]\nMode=operator\nJobFolder=" + path(QStringLiteral("jobs")).toUtf8() + "\n");
  }

  // kesto-cli with KESTO_STATION_FILE naming `station`.
  Result runAt(const QString& station, const QStringList& args) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTO_STATION_FILE"), station);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), args);
    Result r;
    if (!p.waitForStarted()) return r;
    r.finished = p.waitForFinished(60000);
    if (!r.finished) {
      p.kill();
      p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
};

TEST_F(CliOperatorModeTest, RunRefusesAnythingButAJobOfTheJobFolderBeforeAnyBoxIsReached) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString bench = Shipped("benches/four-snx2.ini");
  const QString operatorFile = operatorStation();
  const QString outside = write(QStringLiteral("elsewhere/outside.kjob"), "[Job]\nName=x\n");
  const QString romInFolder = write(QStringLiteral("jobs/copy.rom"), FileBytes(image));
#ifdef Q_OS_UNIX
  ASSERT_TRUE(QFile::link(outside, path(QStringLiteral("jobs/link.kjob"))));
#endif
  const QString unknownMode = write(QStringLiteral("unknown.ini"), "[Station]\nMode=admin\nJobFolder=jobs\n");
  write(QStringLiteral("jobs/inside.kjob"), "[Job]\nName=x\n");

  struct Case {
    const char* name;
    QString station;
    QString image;
    QStringList err;  // each in standard error
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = runAt(c.station, withFiles({QStringLiteral("run"), c.image, QStringLiteral("--bench"), bench}));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
    for (const QString& line : c.err) EXPECT_TRUE(r.err.contains(line)) << r.err.toStdString();
    // Refused before the bench was reached: nothing shown, no daily log, no results.
    EXPECT_EQ(r.out, QString());
    EXPECT_FALSE(QFileInfo::exists(logDir()));
    EXPECT_FALSE(QFileInfo::exists(jsonPath()));
  }
}

// An engineer's station file, or none, leaves kesto-cli as it always was.
TEST_F(CliOperatorModeTest, AnEngineerStationRunsARomImageAsBefore) {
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
