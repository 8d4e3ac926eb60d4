// FastVerify in kesto-cli's runs: --fast-verify for one run, else the settings' [Settings]
// FastVerify. With it, the daily log shows every box raised to 3M between the phases; a box
// whose loader refuses the speed fails alone.

#include "cli/cli_fixture.h"
#include "cli/cli_options.h"

namespace kesto::test {
namespace {

using cli::ParseCommandLine;

TEST(CliFastVerifyOption, BelongsToRunAndIsInTheHelp) {
  const QString image = QStringLiteral("image.rom");
  EXPECT_FALSE(ParseCommandLine({QStringLiteral("run"), image}).options.switchedOn(&RunOptions::fastVerify));
  const cli::ParsedCommandLine fast = ParseCommandLine({QStringLiteral("run"), image, QStringLiteral("--fast-verify")});
  EXPECT_TRUE(fast.error.isEmpty()) << fast.error.toStdString();
  EXPECT_TRUE(fast.options.switchedOn(&RunOptions::fastVerify));
  EXPECT_EQ(ParseCommandLine({QStringLiteral("list"), QStringLiteral("--fast-verify")}).error,
            QStringLiteral("Option --fast-verify belongs to \"run\", not to \"list\"."));
  EXPECT_TRUE(cli::HelpText().contains(QStringLiteral("--fast-verify")));
}

class CliFastVerifyTest : public CliProcessTest {};

TEST_F(CliFastVerifyTest, TheOptionOrTheSettingRaisesEveryBoxBetweenThePhases) {
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const struct {
    const char* name;
    QByteArray settings;
    bool option;
    QStringList boxes;  // bench lines of each box
    bool fast;          // the daily log shows the speed change between the phases
    int exitCode;
    QStringList red;    // red lines the run shows
  } cases[] = {
      {"neither", "[Settings]\r\n", false, {QString(), QString()}, false, 0, {}},
      {"the settings say 0", "[Settings]\r\nFastVerify=0\r\n", false, {QString(), QString()}, false, 0, {}},
      {"the option", "[Settings]\r\n", true, {QString(), QString()}, true, 0, {}},
      {"the settings say 1", "[Settings]\r\nFastVerify=1\r\n", false, {QString(), QString()}, true, 0, {}},
      {"a loader refusing the speed", "[Settings]\r\n", true, {QString(), QStringLiteral("RefuseSpeed=3000000")}, true,
       1, {QStringLiteral("ERROR! KESTO: 1 - Failed to synchronize with chip.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(logDir()).removeRecursively();
    QFile::remove(jsonPath());
    write(QStringLiteral("settings.ini"), c.settings);
    const QString bench = write(QStringLiteral("two.ini"), InstantBench(c.boxes));
    QStringList args = withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench,
                                  QStringLiteral("--color"), QStringLiteral("never")});
    if (c.option) args << QStringLiteral("--fast-verify");

    const Result r = run(args);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << r.err.toStdString();
    const QString log = dailyLog();
    const int fastBoxes = c.fast ? 2 : 0;
    EXPECT_EQ(log.count(QStringLiteral(" - SNX2 3M baud - OK.")), fastBoxes) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral(" - UART 3M baud - OK.")), fastBoxes);
    for (const QString& line : c.red) EXPECT_TRUE(r.out.contains(line)) << r.out.toStdString();
    // The box that refused has the error of the sync at the new speed; the other passed.
    const std::vector<QJsonObject> lines = jsonLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const QJsonObject& o : lines) {
      const bool refused = !c.red.isEmpty() && o.value(QStringLiteral("slot")).toInt() == 1;
      EXPECT_EQ(o.value(QStringLiteral("verdict")).toString(), refused ? QStringLiteral("fail") : QStringLiteral("pass"));
      if (refused) {
        EXPECT_EQ(o.value(QStringLiteral("error_code")).toString(), QStringLiteral("no_sync"));
        EXPECT_EQ(o.value(QStringLiteral("error_fields")).toObject().value(QStringLiteral("baud")).toInt(), 3000000);
      }
    }
  }
}

}  // namespace
}  // namespace kesto::test
