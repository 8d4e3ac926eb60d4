// The backend a station reaches its boxes through, chosen from the command line's --bench
// and --library and the settings' [Bridge] Bench and Library, each relative path taken from
// its own folder.

#include "station/backend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

struct ChoiceCase {
  const char* name;
  const char* settingsBench;    // [Bridge] Bench
  const char* settingsLibrary;  // [Bridge] Library
  const char* benchOption;      // --bench
  const char* libraryOption;    // --library
  // What was chosen: a bench file (below the temporary folder), or a library file that the
  // reasons name (below it, or "zbbrix": the default name).
  const char* bench;
  const char* library;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BackendChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoiceTest, TheCommandLineGoesBeforeTheSettingsEachPathFromItsOwnFolder) {
  const ChoiceCase& c = GetParam();
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QDir top(root.path());
  ASSERT_TRUE(top.mkpath(QStringLiteral("conf")) && top.mkpath(QStringLiteral("here")));
  for (const char* bench : {"conf/set.ini", "here/cli.ini"}) {
    QFile f(top.filePath(QLatin1String(bench)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Bench]\nTiming=instant\nLibraryVersion=0x30118\n");
  }
  AppSettings settings;
  settings.BridgeBench = QLatin1String(c.settingsBench);
  settings.BridgeLibrary = QLatin1String(c.settingsLibrary);

  const StationBackend b = OpenStationBackend(settings, top.filePath(QStringLiteral("conf/kesto-prog.ini")),
                                              {QLatin1String(c.benchOption), QLatin1String(c.libraryOption)},
                                              top.filePath(QStringLiteral("here")));
  ASSERT_NE(b.bridge, nullptr);
  if (*c.bench) {
    EXPECT_TRUE(b.reached()) << b.errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(b.benchChosen);
    EXPECT_TRUE(b.bridge->isSimulated());
    EXPECT_EQ(b.benchFile, top.filePath(QLatin1String(c.bench)));
    return;
  }
  // No such library: nothing reached, the reasons name the file that was looked for, and no
  // bench is said to have been chosen (kesto-cli then suggests one).
  EXPECT_FALSE(b.reached());
  EXPECT_FALSE(b.benchChosen);
  EXPECT_TRUE(b.benchFile.isEmpty());
  const QString library = QString::fromLatin1(c.library).startsWith(QLatin1String("zbbrix"))
                              ? QString::fromLatin1(c.library)
                              : QDir::toNativeSeparators(top.filePath(QLatin1String(c.library)));
  EXPECT_TRUE(b.errors.join(QLatin1Char('\n')).contains(library)) << b.errors.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Station, BackendChoiceTest,
    ::testing::Values(
        ChoiceCase{"settings_bench", "set.ini", "", "", "", "conf/set.ini", ""},
        ChoiceCase{"settings_bench_with_spaces", "  set.ini ", "", "", "", "conf/set.ini", ""},
        ChoiceCase{"bench_option_before_settings", "set.ini", "", "cli.ini", "", "here/cli.ini", ""},
        ChoiceCase{"bench_option_before_library_option", "", "", "cli.ini", "lib/none.so", "here/cli.ini", ""},
        ChoiceCase{"library_option_leaves_settings_bench", "set.ini", "", "", "lib/none.so", "", "here/lib/none.so"},
        ChoiceCase{"settings_library_from_settings_folder", "", "lib/none.so", "", "", "", "conf/lib/none.so"},
        ChoiceCase{"library_option_before_settings_library", "", "lib/none.so", "", "other/none.so", "",
                   "here/other/none.so"},
        ChoiceCase{"blank_settings_bench_is_none", "   ", "lib/none.so", "", "", "", "conf/lib/none.so"},
        ChoiceCase{"nothing_named", "", "", "", "", "", "zbbrix"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(BackendTest, ABenchThatCannotStartIsNotReachedAndSaysWhichFile) {
  QTemporaryDir root;
  AppSettings settings;
  settings.BridgeBench = QStringLiteral("missing.ini");
  const StationBackend b =
      OpenStationBackend(settings, QDir(root.path()).filePath(QStringLiteral("kesto-prog.ini")), {}, root.path());
  ASSERT_FALSE(b.reached());
  EXPECT_TRUE(b.benchChosen);  // a bench was named: no other is suggested
  const QString file = QDir(root.path()).filePath(QStringLiteral("missing.ini"));
  EXPECT_EQ(b.errors.value(0), QStringLiteral("Simulated bench \"%1\" could not be started.").arg(file));
  EXPECT_EQ(b.benchFile, file);
  EXPECT_FALSE(b.bridge->isSimulated());
}

}  // namespace
}  // namespace kesto
