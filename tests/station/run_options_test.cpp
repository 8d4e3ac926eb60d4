// What a run is told: the settings file's values, with the session's over them, and how
// they reach the programming run.

#include "station/run_options.h"

#include "link/library_bridge.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "station/silent_host.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

// Checks how a run's options come together: settings text is written under a temporary folder,
// loaded, overlaid with the session's values and compared field by field. Tests go through
// writeSettings() and then read(), which loads the file afresh at each call, so one test can
// rewrite the file and read again. The last test goes further: it applies the options to a
// ProgrammingRun and follows the counters back into the file.
class RunOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("conf")));
  }
  QString path(const QString& relative) const { return QDir(root_.path()).filePath(relative); }
  QString settingsFile() const { return path(QStringLiteral("conf/kesto-prog.ini")); }
  // Each call replaces the whole text, so keys of an earlier call do not linger. The file closes
  // when f goes out of scope, before a following read() loads it. A failed ASSERT_TRUE leaves this
  // helper only, not the calling test.
  void writeSettings(const QByteArray& text) {
    QFile f(settingsFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  RunOptions read(const RunOverrides& overrides = {}, bool usable = true) {
    const AppSettings settings = AppSettings::Load(settingsFile());
    return ReadRunOptions({settings, settingsFile(), path(QStringLiteral("logs/Log_Files")), usable}, overrides);
  }

  // Removed with its contents when the fixture goes; every test gets its own, so no settings carry
  // over.
  QTemporaryDir root_;
};

TEST_F(RunOptionsTest, TheSessionsValuesGoOverTheSettings) {
  writeSettings(
      "[Settings]\nProg=0\nVeri=1\nLatencyTimer=2\nFastVerify=0\nIndependentBoxes=0\n"
      "[Serial]\nAddress=0x7F00\nSize=4\nStart=1\n"
      "[Records]\nDatabase=db/runs.sqlite\n");
  const RunOptions plain = read();
  EXPECT_FALSE(plain.program);
  EXPECT_TRUE(plain.verify);
  EXPECT_EQ(plain.latencyTimerMs, 2);
  EXPECT_FALSE(plain.fastVerify);
  EXPECT_FALSE(plain.independentBoxes);
  // No key above sets this: without an override the number is 0.
  EXPECT_EQ(plain.expectedBoxes, 0);
  EXPECT_EQ(plain.serial.keys.value(QStringLiteral("Size")), QStringLiteral("4"));
  EXPECT_EQ(plain.records.databasePath, path(QStringLiteral("conf/db/runs.sqlite")));  // from the settings' folder

  RunOverrides o;
  // Both phases are the reverse of Prog=0 and Veri=1, so one left at the file's value fails its
  // check below.
  o.phases = RunOverrides::Phases{true, false};
  o.latencyTimerMs = 9;
  o.switchedOn = {&RunOptions::fastVerify, &RunOptions::independentBoxes};
  o.expectedBoxes = 3;
  o.serial.insert(QStringLiteral("Size"), QStringLiteral("8"));
  o.records = QStringLiteral("here.sqlite");
  // A relative database path from the session starts here, not at the settings' folder:
  // here.sqlite becomes cwd/here.sqlite.
  o.currentFolder = path(QStringLiteral("cwd"));
  const RunOptions over = read(o);
  EXPECT_TRUE(over.program);
  EXPECT_FALSE(over.verify);
  EXPECT_EQ(over.latencyTimerMs, 9);
  EXPECT_TRUE(over.fastVerify);
  EXPECT_TRUE(over.independentBoxes);
  EXPECT_EQ(over.expectedBoxes, 3);
  EXPECT_EQ(over.serial.keys.value(QStringLiteral("Size")), QStringLiteral("8"));
  // The serial values merge key by key: overriding Size leaves the file's Address standing.
  EXPECT_EQ(over.serial.keys.value(QStringLiteral("Address")), QStringLiteral("0x7F00"));
  EXPECT_EQ(over.records.databasePath, path(QStringLiteral("cwd/here.sqlite")));
}

// A boolean option the settings switch on holds without the session's switch, and one switch
// turns on its own option only.
TEST_F(RunOptionsTest, TheSettingsSwitchesHoldWithoutTheSessions) {
  const struct {
    const char* key;
    RunSwitch option;
  } cases[] = {
      {"FastVerify", &RunOptions::fastVerify},
      {"IndependentBoxes", &RunOptions::independentBoxes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    writeSettings(QByteArray("[Settings]\n") + c.key + "=1\n");
    EXPECT_TRUE(read().*c.option);
    RunOverrides none;
    none.switchedOn = {};
    EXPECT_TRUE(read(none).*c.option);
    for (const auto& other : cases) {
      if (other.option == c.option) continue;
      // Needs the file with only c.key in it, so it comes before the settings are emptied for the
      // session's turn.
      EXPECT_FALSE(read().*other.option) << other.key;
      writeSettings("[Settings]\n");
      RunOverrides on;
      on.switchedOn = {c.option};
      EXPECT_TRUE(read(on).*c.option);
      EXPECT_FALSE(read(on).*other.option) << other.key;
    }
  }
}

TEST_F(RunOptionsTest, AFileThatIsNoSettingsFileGivesNoSerialNumbers) {
  writeSettings("[Serial]\nAddress=0x7F00\nSize=4\nStart=1\n");
  EXPECT_TRUE(read().serial.configured());
  EXPECT_FALSE(read({}, false).serial.configured());
}

// The counters are the run's before their file is named: the file then counts from them, and
// a save writes what the file held (not twice as much).
TEST_F(RunOptionsTest, TheRunGetsTheOptionsAndItsCountersFromTheFile) {
  writeSettings("[Settings]\nPassCount=5\nFailCount=2\nLatencyTimer=3\nFastVerify=1\nIndependentBoxes=1\n");
  const RunOptions options = read();
  UnavailableBridge bridge(QStringList{QStringLiteral("no boxes here")});
  SilentHost host;
  MessageLog log(host, path(QStringLiteral("logs")));
  RomImage image;
  ProgrammingRun run(bridge, log, image);
  ApplyRunOptions(run, options);
  EXPECT_EQ(run.latencyTimer(), 3);
  EXPECT_TRUE(run.fastVerify());
  EXPECT_TRUE(run.independentBoxes());
  EXPECT_EQ(run.PassCount, 5);
  EXPECT_EQ(run.FailCount, 2);
  // The run counts on from the file's 5 to 6. Adding the run's total to the stored one would save
  // 11 instead.
  ++run.PassCount;
  ASSERT_TRUE(run.SaveYield());
  // Loaded again from disk, so the checks see what was saved and not the run's own fields.
  const AppSettings saved = AppSettings::Load(settingsFile());
  EXPECT_EQ(saved.PassCount, 6);
  EXPECT_EQ(saved.FailCount, 2);
}

}  // namespace
}  // namespace kesto
