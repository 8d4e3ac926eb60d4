// The latency timer of kesto-cli's runs: --latency-timer for one run, else the settings'
// [Settings] LatencyTimer; a settings value that cannot be used is said once in red.

#include "cli/cli_fixture.h"
#include "cli/cli_options.h"

namespace kesto::test {
namespace {

using cli::ParseCommandLine;

// Both the direct test of the choice and the run of the program compare with this text, so a
// change of wording or of the 4 ms fallback has to be made here as well.
const QString kRefusedAbc =
    QStringLiteral("ERROR! Settings: LatencyTimer=abc is not a number from 1 to 255 (ms); 4 ms is used.");

TEST(CliLatencyTimerOption, IsTakenFromOneTo255AndRefusedOtherwise) {
  struct Case {
    const char* name;
    QStringList extra;
    // Rows with an error leave this at 0 and it is not compared: only the message is checked for
    // them.
    int ms;             // the option's value; 0: not given
    const char* error;  // part of the error; nullptr: usable
  };
  const QString opt = QStringLiteral("--latency-timer");
  const Case cases[] = {
      {"not given", {}, 0, nullptr},
      {"least", {opt, QStringLiteral("1")}, 1, nullptr},
      {"most", {opt, QStringLiteral("255")}, 255, nullptr},
      {"with equals", {QStringLiteral("--latency-timer=2")}, 2, nullptr},
      {"zero", {opt, QStringLiteral("0")}, 0, "from 1 to 255, not \"0\""},
      {"above a byte", {opt, QStringLiteral("256")}, 0, "from 1 to 255, not \"256\""},
      {"not a number", {opt, QStringLiteral("1ms")}, 0, "from 1 to 255, not \"1ms\""},
      {"no value", {opt}, 0, "Missing value after '--latency-timer'"},
      {"twice", {opt, QStringLiteral("1"), opt, QStringLiteral("2")}, 0, "--latency-timer is given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row only adds its tail to a valid "run a.rom", so an error can come from nothing but
    // the option: "--latency-timer=2" gives 2, and the option given twice is an error even though
    // 1 and 2 are both in range.
    const auto parsed = ParseCommandLine(QStringList{QStringLiteral("run"), QStringLiteral("a.rom")} + c.extra);
    if (c.error) {
      EXPECT_TRUE(parsed.error.contains(QString::fromLatin1(c.error))) << parsed.error.toStdString();
    } else {
      EXPECT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
      EXPECT_EQ(parsed.options.latencyTimer, c.ms);
    }
  }
}

TEST(CliLatencyTimerChoice, TheOptionWinsAndARefusedSettingIsSaidOnlyWhenItCounts) {
  AppSettings fromFile;
  fromFile.LatencyTimer = 2;
  AppSettings refused;
  // Only the refused text is set and LatencyTimer keeps its default, which is why the row without
  // the option expects 4 ms together with the line.
  refused.LatencyTimerRefused = QStringLiteral("abc");
  cli::CliOptions none;
  cli::CliOptions one;
  one.latencyTimer = 1;

  struct Case {
    const char* name;
    const cli::CliOptions& options;
    // The "defaults" row binds this to a temporary, which lives as long as the array only because
    // Case is an aggregate initialized with braces; a constructor in Case would leave the
    // reference dangling.
    const AppSettings& settings;
    int ms;
    QString line;
  };
  const Case cases[] = {
      {"defaults", none, AppSettings(), 4, {}},
      {"settings", none, fromFile, 2, {}},
      {"option over settings", one, fromFile, 1, {}},
      {"refused setting", none, refused, 4, kRefusedAbc},
      {"refused setting overridden", one, refused, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LatencyTimerChoice choice = ChooseLatencyTimer(c.options.latencyTimer, c.settings);
    EXPECT_EQ(choice.ms, c.ms);
    EXPECT_EQ(choice.refusedLine, c.line);
  }
}

class CliLatencyTimerTest : public CliProcessTest {};

TEST_F(CliLatencyTimerTest, ARefusedSettingIsSaidOnceAndTheRunGoesOn) {
  // The line ends in CR LF: a carriage return kept in the value would stand between "abc" and "
  // is", and kRefusedAbc would not be found.
  write(QStringLiteral("settings.ini"), "[Settings]\r\nLatencyTimer=abc\r\n");
  const QString image = Shipped("roms/sample-snx2-small.rom");
  const QString bench = write(QStringLiteral("two.ini"), InstantBench({QString(), QString()}));

  const Result said = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench}));
  ASSERT_TRUE(said.finished);
  EXPECT_EQ(said.exitCode, 0) << said.err.toStdString();
  // The bench has two devices, so a line said per box would be counted twice.
  EXPECT_EQ(said.out.count(kRefusedAbc), 1) << said.out.toStdString();
  EXPECT_FALSE(dailyLog().contains(QStringLiteral("LatencyTimer")));

  const Result overridden = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench,
                                           QStringLiteral("--latency-timer"), QStringLiteral("1")}));
  ASSERT_TRUE(overridden.finished);
  EXPECT_EQ(overridden.exitCode, 0) << overridden.err.toStdString();
  // The search is case-sensitive, so the option's own spelling, "--latency-timer", would not match
  // here.
  EXPECT_FALSE(overridden.out.contains(QStringLiteral("LatencyTimer"))) << overridden.out.toStdString();

  const Result bad = run(withFiles({QStringLiteral("run"), image, QStringLiteral("--bench"), bench,
                                    QStringLiteral("--latency-timer"), QStringLiteral("0")}));
  ASSERT_TRUE(bad.finished);
  // An option of 0 must end the run, since 0 also stands for "not given" and would otherwise fall
  // back to the settings unnoticed.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_TRUE(bad.err.contains(QStringLiteral("--latency-timer"))) << bad.err.toStdString();
}

}  // namespace
}  // namespace kesto::test
