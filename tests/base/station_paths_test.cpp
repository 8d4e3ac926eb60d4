// Where the settings file and the daily log folder go: beside the program, or in the
// user's own folders.
#include "base/station_paths.h"

#include "support/read_only_folder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace kesto {
namespace {

// Checks the choice of folders from its parts up to the whole. A table feeds ChooseStationPaths
// made-up paths with the write and install verdicts given as flags, then FolderTakesFiles,
// IsInstalledTree and the per-user folder functions run by themselves, mostly on temporary
// folders. Last, ResolveStationPaths runs on a real tree with the XDG variables pointing into it.
// The application name, the QStandardPaths test mode and the environment belong to the whole
// process, so a test that changes them puts them back.
struct ChoiceCase {
  const char* name;
  bool writable;
  bool installed;
  // Empty means the option was not given; the same holds for logDirOption.
  const char* settingsOption;
  const char* logDirOption;
  const char* settingsFile;  // expected
  const char* logFolder;     // expected
  // True in the rows where the folder is writable and the tree is not installed, whatever the
  // options say: BothNamedPortable has it although both of its files go elsewhere.
  bool besideProgram;
  // Expected only when the logs fall back to the user's data folder: not beside the program, and
  // no log folder named.
  bool announce;
};

const ChoiceCase kChoiceCases[] = {
    {"PortableFolder", true, false, "", "", "/opt/st/kesto-prog.ini", "/opt/st/Log_Files", true, false},
    {"ReadOnlyFolder", false, false, "", "", "/home/op/.config/kesto/kesto-prog.ini",
     "/home/op/.local/share/kesto/Log_Files", false, true},
    // An administrator can write /usr/bin: an installed tree still keeps its files apart.
    {"InstalledTreeWritable", true, true, "", "", "/home/op/.config/kesto/kesto-prog.ini",
     "/home/op/.local/share/kesto/Log_Files", false, true},
    {"InstalledTreeReadOnly", false, true, "", "", "/home/op/.config/kesto/kesto-prog.ini",
     "/home/op/.local/share/kesto/Log_Files", false, true},
    // A folder named on the command line needs no announcement.
    {"LogDirNamed", false, false, "", "logs", "/home/op/.config/kesto/kesto-prog.ini", "/work/line3/logs", false,
     false},
    {"SettingsNamedLogPerUser", false, false, "/etc/kesto/st.ini", "", "/etc/kesto/st.ini",
     "/home/op/.local/share/kesto/Log_Files", false, true},
    {"BothNamedPortable", true, false, "../s.ini", "/var/log/kesto/", "/work/s.ini", "/var/log/kesto", true, false},
};

class StationChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(StationChoiceTest, ChoosesFolders) {
  const ChoiceCase& c = GetParam();
  StationFolders f;
  f.programFolder = QStringLiteral("/opt/st");
  f.settingsBeside = QStringLiteral("/opt/st/kesto-prog.ini");
  f.programFolderWritable = c.writable;
  f.installedTree = c.installed;
  f.configFolder = QStringLiteral("/home/op/.config/kesto");
  f.dataFolder = QStringLiteral("/home/op/.local/share/kesto");
  // The last argument is the folder that relative options start from: "logs" becomes
  // /work/line3/logs and "../s.ini" becomes /work/s.ini. The result is cleaned too, so
  // "/var/log/kesto/" loses its last slash.
  const StationPaths p = ChooseStationPaths(f, QString::fromUtf8(c.settingsOption), QString::fromUtf8(c.logDirOption),
                                            QStringLiteral("/work/line3"));
  EXPECT_EQ(p.settingsFile, QString::fromUtf8(c.settingsFile));
  EXPECT_EQ(p.logFolder, QString::fromUtf8(c.logFolder));
  EXPECT_EQ(p.besideProgram, c.besideProgram);
  EXPECT_EQ(p.announceLogFolder, c.announce);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StationChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(StationFoldersTest, WriteProbeLeavesNothingAndRefusesWhatIsNoFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  EXPECT_TRUE(FolderTakesFiles(dir.path()));
  // Hidden entries are listed too, or a leftover dot file would go unnoticed; "." and ".." are
  // left out because they would keep the list from ever being empty.
  EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

  EXPECT_FALSE(FolderTakesFiles(dir.filePath("missing")));
  // A path that exists but is a plain file must be refused as well, so the file is really created
  // first.
  QFile file(dir.filePath("plain"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_FALSE(FolderTakesFiles(file.fileName()));
}

// A folder that takes no file: without write permission, or (for root, who writes into
// those) on a read-only file system.
TEST(StationFoldersTest, WriteProbeRefusesReadOnlyFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Declared after dir and so destroyed before it, while the temporary tree still exists.
  const test::ReadOnlyFolder folder(dir.filePath("ro"));
  if (!folder.ready()) GTEST_SKIP() << "no read-only folder can be had here (root without the right to mount)";
  EXPECT_FALSE(FolderTakesFiles(folder.path()));
}

TEST(StationFoldersTest, InstalledTreeIsTheBinFolderBesideShareKesto) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir().mkpath(dir.filePath("usr/bin")));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("build")));
  // The same folder is asked again below once share/kesto exists; nothing else changes in between,
  // so that folder alone turns the answer.
  EXPECT_FALSE(IsInstalledTree(dir.filePath("usr/bin")));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("usr/share/kesto")));
  EXPECT_TRUE(IsInstalledTree(dir.filePath("usr/bin")));
  EXPECT_FALSE(IsInstalledTree(dir.filePath("build")));
  // Having share/kesto inside it is not enough: usr holds it, but is not the bin folder beside it.
  EXPECT_FALSE(IsInstalledTree(dir.filePath("usr")));
}

// Both programs must find the same files, whatever their own names.
TEST(StationFoldersTest, PerUserFoldersAreSharedByBothPrograms) {
  QStandardPaths::setTestModeEnabled(true);
  const QString ownName = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("kesto-prog"));
  const QString progConfig = StationConfigFolder();
  const QString progData = StationDataFolder();
  QCoreApplication::setApplicationName(QStringLiteral("kesto-cli"));
  const QString cliConfig = StationConfigFolder();
  const QString cliData = StationDataFolder();
  // Looking up the folders must leave the application name as it was. A failed EXPECT does not end
  // the test, so the name and test mode are still restored below.
  EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("kesto-cli"));
  QCoreApplication::setApplicationName(ownName);
  QStandardPaths::setTestModeEnabled(false);

  EXPECT_EQ(progConfig, cliConfig);
  EXPECT_EQ(progData, cliData);
  // Equal paths could still be wrong ones; the last part must be the shared name, not that of
  // either program.
  EXPECT_EQ(QFileInfo(cliConfig).fileName(), QStringLiteral("kesto"));
  EXPECT_EQ(QFileInfo(cliData).fileName(), QStringLiteral("kesto"));
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
// The whole choice on a real folder tree, with the user's folders where XDG says.
class StationResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    savedConfig_ = qgetenv("XDG_CONFIG_HOME");
    savedData_ = qgetenv("XDG_DATA_HOME");
    // Only the variables are set; home is not created, so a test can tell from its existence
    // whether the resolver made anything there.
    qputenv("XDG_CONFIG_HOME", dir_.filePath("home/config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", dir_.filePath("home/data").toLocal8Bit());
  }
  void TearDown() override {
    Restore("XDG_CONFIG_HOME", savedConfig_);
    Restore("XDG_DATA_HOME", savedData_);
  }
  static void Restore(const char* name, const QByteArray& value) {
    // Null means the variable was not set, and it is removed again; one that was set but empty is
    // put back as empty.
    if (value.isNull())
      qunsetenv(name);
    else
      qputenv(name, value);
  }
  QTemporaryDir dir_;
  QByteArray savedConfig_, savedData_;
};

TEST_F(StationResolveTest, InstalledProgramUsesUserFoldersAndMakesTheSettingsFolder) {
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("usr/bin")));
  // This makes the tree an installed one. usr/bin itself stays writable, so the user's folders are
  // not chosen merely for want of write permission.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("usr/share/kesto/benches")));
  const StationPaths p = ResolveStationPaths(dir_.filePath("usr/bin/kesto-prog.ini"), QString(), QString());
  EXPECT_FALSE(p.besideProgram);
  EXPECT_TRUE(p.announceLogFolder);
  EXPECT_EQ(p.settingsFile, dir_.filePath("home/config/kesto/kesto-prog.ini"));
  EXPECT_EQ(p.logFolder, dir_.filePath("home/data/kesto/Log_Files"));
  EXPECT_TRUE(QFileInfo(dir_.filePath("home/config/kesto")).isDir());
  // Nothing is left in the program's folder, not even the write probe.
  EXPECT_TRUE(QDir(dir_.filePath("usr/bin")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(StationResolveTest, PortableProgramKeepsItsFilesBesideItself) {
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("station")));
  const StationPaths p = ResolveStationPaths(dir_.filePath("station/kesto-prog.ini"), QString(), QString());
  EXPECT_TRUE(p.besideProgram);
  EXPECT_FALSE(p.announceLogFolder);
  EXPECT_EQ(p.settingsFile, dir_.filePath("station/kesto-prog.ini"));
  EXPECT_EQ(p.logFolder, dir_.filePath("station/Log_Files"));
  // With the files beside the program, not even an empty settings folder may appear in the user's
  // folders.
  EXPECT_FALSE(QFileInfo::exists(dir_.filePath("home")));
}
#endif

}  // namespace
}  // namespace kesto
