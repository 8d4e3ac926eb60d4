// The station file: which one is read (the system place before KESTO_STATION_FILE), what it
// puts the station in (engineer or operator mode, the job folder), the fail-safe answer for a
// file that is there but cannot be used, and which files operator mode lets be opened.

#include "station/station_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include "support/qt_print.h"

namespace kesto {
namespace {

// Lays out small stations in a temporary folder and checks two decisions: which station file sets
// the mode and job folder, and which files operator mode lets be opened. Both are driven by
// tables: a row says what lies where or which path is asked for, the test body makes it on disk
// and compares the answer with the row. The choice test also passes its result to the open check,
// tying the two together. One test works on the process-wide system path and environment variable
// instead, and so has to put both back.
bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(bytes) == bytes.size();
}

// What lies at a place: nothing, a file with `text`, a folder, a link to nowhere, or (for the
// variable) nothing at the place it names.
enum class At { Nothing, Text, Folder, DanglingLink, NamedOnly };

// The two text fields matter only where the place beside them is At::Text. An absent string is ""
// and not null, since the test looks at the first character of jobFolder and problem without a
// null check.
struct ChoiceCase {
  const char* name;
  At system;
  const char* systemText;
  At environment;  // the file KESTO_STATION_FILE names (Nothing: the variable is not set)
  const char* environmentText;
  StationMode mode;
  const char* file;       // "system", "environment" or "" (none)
  const char* jobFolder;  // below the temporary folder; "" for none
  const char* problem;    // a part of the red line; "" for none
};

// GoogleTest finds this by argument type and prints the row's name in messages; without it the
// struct would be shown as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

constexpr StationMode kEngineer = StationMode::Engineer;
constexpr StationMode kOperator = StationMode::Operator;

// A relative JobFolder starts at the folder of the file that names it: JobFolder=jobs gives
// sys/jobs from the system file and env/jobs from the other. Engineer rows expect no job folder
// even where the file names one, as EngineerFile does with /x. A system file that is there but
// unusable still ends the search: UnreadableFolderAtSystemPlace stays in operator mode although
// the variable names a good engineer file.
const ChoiceCase kChoices[] = {
    {"Absent", At::Nothing, "", At::Nothing, "", kEngineer, "", "", ""},
    {"EngineerFile", At::Text, "[Station]\nMode=engineer\nJobFolder=/x\n", At::Nothing, "", kEngineer, "system", "", ""},
    {"OperatorFile", At::Text, "[Station]\nMode=operator\nJobFolder=jobs\n", At::Nothing, "", kOperator, "system",
     "sys/jobs", ""},
    {"OperatorWordsWithoutRegardToCase", At::Text, "[station]\nmode= Operator \nJOBFOLDER=jobs\n", At::Nothing, "",
     kOperator, "system", "sys/jobs", ""},
    {"CommentLinesAreSkipped", At::Text, "; set by the plant\n[Station]\n; operator or engineer\nMode=engineer\n",
     At::Nothing, "", kEngineer, "system", "", ""},
    // A value runs to the end of its line, as in the settings file: this is no Mode.
    {"CommentAfterTheModeIsPartOfIt", At::Text, "[Station]\nMode=engineer ; for now\n", At::Nothing, "", kOperator,
     "system", "", "Mode=engineer ; for now, which is neither"},
    {"OperatorWithAJobFolderNotThere", At::Text, "[Station]\nMode=operator\nJobFolder=gone\n", At::Nothing, "",
     kOperator, "system", "sys/gone", "its JobFolder"},
    {"OperatorWithoutJobFolder", At::Text, "[Station]\nMode=operator\n", At::Nothing, "", kOperator, "system", "",
     "names no JobFolder"},
    {"EnvironmentOnly", At::Nothing, "", At::Text, "[Station]\nMode=operator\nJobFolder=jobs\n", kOperator,
     "environment", "env/jobs", ""},
    {"EnvironmentEngineerOnly", At::Nothing, "", At::Text, "[Station]\nMode=engineer\n", kEngineer, "environment", "",
     ""},
    {"SystemEngineerWinsOverEnvironment", At::Text, "[Station]\nMode=engineer\n", At::Text,
     "[Station]\nMode=operator\nJobFolder=jobs\n", kEngineer, "system", "", ""},
    {"SystemOperatorWinsOverEnvironment", At::Text, "[Station]\nMode=operator\nJobFolder=jobs\n", At::Text,
     "[Station]\nMode=engineer\n", kOperator, "system", "sys/jobs", ""},
    // A file there that cannot be used: operator mode, no job folder, the file named.
    {"UnreadableFolderAtSystemPlace", At::Folder, "", At::Text, "[Station]\nMode=engineer\n", kOperator, "system", "",
     "cannot be read"},
    {"UnreadableDanglingLink", At::DanglingLink, "", At::Nothing, "", kOperator, "system", "", "cannot be read"},
    {"UnreadableBinary", At::Text, "\x01\x02\xff[Station]\nMode=engineer\n", At::Nothing, "", kOperator, "system", "",
     "no INI text"},
    {"UnknownMode", At::Text, "[Station]\nMode=admin\nJobFolder=jobs\n", At::Nothing, "", kOperator, "system", "",
     "Mode=admin, which is neither"},
    {"EmptyMode", At::Text, "[Station]\nMode=\nJobFolder=jobs\n", At::Nothing, "", kOperator, "system", "",
     "neither operator nor engineer"},
    {"NoMode", At::Text, "[Station]\nJobFolder=jobs\n", At::Nothing, "", kOperator, "system", "", "has no Mode"},
    {"ModeInAnotherSection", At::Text, "[Settings]\nMode=engineer\n", At::Nothing, "", kOperator, "system", "",
     "has no Mode"},
    {"EnvironmentNamesNothing", At::Nothing, "", At::NamedOnly, "", kOperator, "environment", "", "is not there"},
    {"EnvironmentUnknownMode", At::Nothing, "", At::Text, "[Station]\nMode=supervisor\n", kOperator, "environment", "",
     "Mode=supervisor"},
};

class StationFileChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(StationFileChoiceTest, TheSystemPlaceWinsAndAFileThatCannotBeUsedGivesOperatorMode) {
  const ChoiceCase& c = GetParam();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QDir top(root.path());
  // Both places get a jobs folder, so taking the wrong file shows as a wrong path and not as a
  // missing folder.
  ASSERT_TRUE(top.mkpath(QStringLiteral("sys/jobs")) && top.mkpath(QStringLiteral("env/jobs")));
  const QString systemPath = top.filePath(QStringLiteral("sys/station.ini"));
  const QString environmentPath = top.filePath(QStringLiteral("env/other.ini"));
  auto place = [&](const QString& path, At what, const char* text) {
    switch (what) {
      case At::Nothing:
      // Leaves the disk as At::Nothing does; the two differ only in the variable's value, set
      // further down.
      case At::NamedOnly: break;
      case At::Text: ASSERT_TRUE(WriteFile(path, QByteArray(text))); break;
      // A folder under the file's name exists but cannot be opened as a file, which stands for an
      // unreadable one without touching permissions.
      case At::Folder: ASSERT_TRUE(QDir().mkpath(path)); break;
      case At::DanglingLink:
#ifdef Q_OS_UNIX
        // The target gone.ini is never made. QFile::exists() follows links and would answer false
        // here, so a choice resting on it alone would take the file for absent and give engineer
        // mode.
        ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("gone.ini")), path));
#else
        GTEST_SKIP() << "links to nowhere are made on Unix only";
#endif
        break;
    }
  };
  place(systemPath, c.system, c.systemText);
  place(environmentPath, c.environment, c.environmentText);
  // An empty value means the variable is not set, which with no system file gives engineer mode.
  // NamedOnly passes a path where nothing lies, and that must give operator mode with a problem.
  const QString environmentValue = c.environment == At::Nothing ? QString() : environmentPath;

  const StationFile s = ChooseStationFile(systemPath, environmentValue);
  EXPECT_EQ(s.mode, c.mode);
  EXPECT_EQ(s.operatorMode(), c.mode == StationMode::Operator);
  // Turns the row's word into the real path, known only once the temporary folder exists.
  const QString file = QLatin1String(c.file) == QLatin1String("system")        ? systemPath
                       : QLatin1String(c.file) == QLatin1String("environment") ? environmentPath
                                                                               : QString();
  EXPECT_EQ(s.file, file);
  EXPECT_EQ(s.jobFolder, *c.jobFolder ? top.filePath(QLatin1String(c.jobFolder)) : QString());
  if (*c.problem) {
    // The message shows the path with the platform's separators, while s.file keeps Qt's forward
    // slashes, so the expected text is converted first.
    EXPECT_TRUE(s.problem.startsWith(QLatin1String("station file \"") + QDir::toNativeSeparators(file) + "\""))
        << s.problem.toStdString();
    EXPECT_TRUE(s.problem.contains(QLatin1String(c.problem))) << s.problem.toStdString();
    // Nothing can be opened in a station whose file could not be used.
    EXPECT_FALSE(OperatorOpenRefusal(s, top.filePath(QStringLiteral("sys/jobs/a.kjob"))).isEmpty());
  } else {
    EXPECT_EQ(s.problem, QString());
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StationFileChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

// The running program's choice: the system place (replaced for the test) and the variable.
TEST(StationFileTest, TheProgramsReadTheSystemPlaceThenTheEnvironment) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString systemPath = QDir(root.path()).filePath(QStringLiteral("station.ini"));
  const QString environmentPath = QDir(root.path()).filePath(QStringLiteral("env.ini"));
  ASSERT_TRUE(WriteFile(environmentPath, "[Station]\nMode=operator\nJobFolder=jobs\n"));
  // The value alone does not tell a variable set to nothing from one not set; the flag beside it
  // lets the end of the test restore either state.
  const QByteArray before = qgetenv(kStationFileEnvironment);
  const bool wasSet = qEnvironmentVariableIsSet(kStationFileEnvironment);
  SetSystemStationFilePathForTests(systemPath);
  EXPECT_EQ(SystemStationFilePath(), systemPath);

  // The steps build on each other: no file and no variable gives engineer mode, then the
  // variable's file gives operator mode, then a system file appears and wins while the variable is
  // still set. Each ReadStationFile() call must therefore look again and not keep an earlier
  // answer.
  qunsetenv(kStationFileEnvironment);
  EXPECT_FALSE(ReadStationFile().operatorMode());
  qputenv(kStationFileEnvironment, environmentPath.toLocal8Bit());
  EXPECT_EQ(ReadStationFile().file, environmentPath);
  EXPECT_TRUE(ReadStationFile().operatorMode());
  ASSERT_TRUE(WriteFile(systemPath, "[Station]\nMode=engineer\n"));
  EXPECT_EQ(ReadStationFile().file, systemPath);
  EXPECT_FALSE(ReadStationFile().operatorMode());

  // Ends the replacement, so the platform's own path is back for the check below and for later
  // tests in this process.
  SetSystemStationFilePathForTests(std::nullopt);
#ifdef Q_OS_WIN
  EXPECT_TRUE(SystemStationFilePath().endsWith(QLatin1String("/station.ini")));
#else
  EXPECT_EQ(SystemStationFilePath(), QStringLiteral("/etc/kesto/station.ini"));
#endif
  if (wasSet)
    qputenv(kStationFileEnvironment, before);
  else
    qunsetenv(kStationFileEnvironment);
}

struct OpenCase {
  const char* name;
  const char* file;     // below the temporary folder
  const char* refused;  // a part of the reason; "" when it may be opened
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The expected reasons quote the file's last name only, also for paths with folders or "..". The
// jobs2 row guards against comparing paths as plain text: "jobs2/y.kjob" begins with "jobs" yet
// lies outside that folder. The link rows show that the place a link leads to decides, not the
// place where the link lies.
const OpenCase kOpens[] = {
    {"JobInsideTheFolder", "jobs/a.kjob", ""},
    {"JobInASubfolder", "jobs/line2/b.kjob", ""},
    {"SuffixWithoutRegardToCase", "jobs/C.KJOB", ""},
    {"LinkInsideToAJobInside", "jobs/inside-link.kjob", ""},
    {"RomImageInsideTheFolder", "jobs/image.rom", "\"image.rom\" is not a job file"},
    {"JobOutsideTheFolder", "other/x.kjob", "\"x.kjob\" is not in the job folder"},
    {"DotDotOutOfTheFolder", "jobs/../other/x.kjob", "\"x.kjob\" is not in the job folder"},
    {"FolderWhoseNameStartsLikeTheJobFolder", "jobs2/y.kjob", "\"y.kjob\" is not in the job folder"},
    {"LinkInsideToAJobOutside", "jobs/outside-link.kjob", "\"outside-link.kjob\" is not in the job folder"},
    {"LinkedFolderInsidePointingOut", "jobs/linked/x.kjob", "\"x.kjob\" is not in the job folder"},
    {"JobNotThere", "jobs/missing.kjob", "\"missing.kjob\" is not there"},
};

class OperatorOpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OperatorOpenTest, OnlyJobFilesWhoseRealPlaceIsInTheJobFolder) {
  const OpenCase& c = GetParam();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QDir top(root.path());
  for (const char* folder : {"jobs/line2", "other", "jobs2"}) ASSERT_TRUE(top.mkpath(QLatin1String(folder)));
  // Every file holds the same job text, image.rom too, so only name and place can change the
  // answer. jobs/missing.kjob is left out on purpose for the JobNotThere row.
  for (const char* file : {"jobs/a.kjob", "jobs/line2/b.kjob", "jobs/C.KJOB", "jobs/image.rom", "other/x.kjob", "jobs2/y.kjob"})
    ASSERT_TRUE(WriteFile(top.filePath(QLatin1String(file)), "[Job]\n"));
#ifdef Q_OS_UNIX
  ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("jobs/a.kjob")), top.filePath(QStringLiteral("jobs/inside-link.kjob"))));
  ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("other/x.kjob")), top.filePath(QStringLiteral("jobs/outside-link.kjob"))));
  // Links a whole folder: jobs/linked/x.kjob looks like a job inside but is really other/x.kjob.
  ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("other")), top.filePath(QStringLiteral("jobs/linked"))));
#else
  // Matches the three rows whose path holds "link", the linked folder among them; the other rows
  // run on every platform.
  if (QString::fromLatin1(c.file).contains(QLatin1String("link"))) GTEST_SKIP() << "links are made on Unix only";
#endif
  StationFile station;
  station.mode = StationMode::Operator;
  station.jobFolder = top.filePath(QStringLiteral("jobs"));
  // Joined as plain text so that a ".." in the row reaches the check unresolved.
  const QString file = top.path() + QLatin1Char('/') + QLatin1String(c.file);
  const QString reason = OperatorOpenRefusal(station, file);
  if (*c.refused)
    EXPECT_TRUE(reason.contains(QLatin1String(c.refused))) << reason.toStdString();
  else
    EXPECT_EQ(reason, QString());
  // Engineer mode opens anything, as it always has.
  EXPECT_EQ(OperatorOpenRefusal(StationFile{}, file), QString());
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorOpenTest, ::testing::ValuesIn(kOpens),
                         [](const auto& info) { return std::string(info.param.name); });

// A station whose job folder is not named, or is not there, opens no job at all.
TEST(OperatorOpenTest, NoJobFolderOpensNothing) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString job = QDir(root.path()).filePath(QStringLiteral("a.kjob"));
  // The job really exists, so the "is not there" expected further down can only be about the job
  // folder.
  ASSERT_TRUE(WriteFile(job, "[Job]\n"));
  StationFile station;
  station.mode = StationMode::Operator;
  EXPECT_TRUE(OperatorOpenRefusal(station, job).contains(QLatin1String("no job folder"))) << OperatorOpenRefusal(station, job).toStdString();
  // Named but never created: a folder that is missing refuses the job just as an unnamed one does,
  // with its own reason.
  station.jobFolder = QDir(root.path()).filePath(QStringLiteral("gone"));
  EXPECT_TRUE(OperatorOpenRefusal(station, job).contains(QLatin1String("is not there"))) << OperatorOpenRefusal(station, job).toStdString();
}

}  // namespace
}  // namespace kesto
