// The command line's values: a single dash is standard output for --json, any other value
// that begins with a dash is an option given where a value belongs, and --color takes one of
// its three words.

#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <functional>

namespace kesto::cli {
namespace {

// Passes argument lists straight to ParseCommandLine, with no process started, and compares the
// error text or the parsed options with what a table row expects. Most rows hold only the extra
// arguments, which are appended to a plain "run image.rom"; an empty expected error means the line
// is accepted. The tests go from the form of single values, through the colour words, to which
// command takes which option, and end with a rule that binds two options together. They share no
// state, so each can be read and changed alone.
TEST(CliOptionsTest, ValuesThatBeginWithADash) {
  const QStringList run{QStringLiteral("run"), QStringLiteral("image.rom")};
  const struct {
    QStringList args;
    QString error;  // empty: accepted
  } cases[] = {
      {{QStringLiteral("--json"), QStringLiteral("-")}, {}},
      {{QStringLiteral("--json=-")}, {}},
      {{QStringLiteral("--json"), QStringLiteral("-v")}, QStringLiteral("Option --json needs a value, not the option \"-v\".")},
      {{QStringLiteral("--json"), QStringLiteral("--program")},
       QStringLiteral("Option --json needs a value, not the option \"--program\".")},
      {{QStringLiteral("--operator"), QStringLiteral("-x")},
       QStringLiteral("Option --operator needs a value, not the option \"-x\".")},
      {{QStringLiteral("--latency-timer"), QStringLiteral("-5")},
       QStringLiteral("Option --latency-timer needs a value, not the option \"-5\".")},
      {{QStringLiteral("--operator"), QStringLiteral("-")}, {}},
      {{QStringLiteral("--bench"), QStringLiteral("-")}, QStringLiteral("Option --bench needs a file or folder name, not \"-\".")},
      {{QStringLiteral("--log-dir"), QStringLiteral("-")},
       QStringLiteral("Option --log-dir needs a file or folder name, not \"-\".")},
      {{QStringLiteral("--color"), QStringLiteral("-")},
       QStringLiteral("Option --color takes \"auto\", \"always\" or \"never\", not \"-\".")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const ParsedCommandLine parsed = ParseCommandLine(run + c.args);
    EXPECT_EQ(parsed.error.toStdString(), c.error.toStdString());
  }
  // The table checks only that "-" is accepted; these two lines check its meaning, standard output
  // for "-" and a file for r.jsonl.
  EXPECT_TRUE(ParseCommandLine(run + QStringList{QStringLiteral("--json"), QStringLiteral("-")}).options.jsonToStdout());
  EXPECT_FALSE(ParseCommandLine(run + QStringList{QStringLiteral("--json"), QStringLiteral("r.jsonl")}).options.jsonToStdout());
}

// The row without arguments fixes the default, Auto. The others cover both spellings, --color=word
// and --color word, which must give the same kind of result.
TEST(CliOptionsTest, ColourChoice) {
  const QStringList run{QStringLiteral("run"), QStringLiteral("image.rom")};
  const struct {
    QStringList args;
    CliOptions::Colour colour;
  } cases[] = {
      {{}, CliOptions::Colour::Auto},
      {{QStringLiteral("--color=auto")}, CliOptions::Colour::Auto},
      {{QStringLiteral("--color=always")}, CliOptions::Colour::Always},
      {{QStringLiteral("--color"), QStringLiteral("never")}, CliOptions::Colour::Never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const ParsedCommandLine parsed = ParseCommandLine(run + c.args);
    EXPECT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.options.colour, c.colour);
  }
  // An unlisted word gets the same sentence as the lone dash in the test above, with the word
  // given put at its end.
  EXPECT_EQ(ParseCommandLine(run + QStringList{QStringLiteral("--color=sometimes")}).error,
            QStringLiteral("Option --color takes \"auto\", \"always\" or \"never\", not \"sometimes\"."));
}

// Every option of "run" and "list": which command takes it, and what it sets.
TEST(CliOptionsTest, EachOptionBelongsToItsCommandsAndSetsItsValue) {
  // Drives both expected errors of a row: Run means that "list" must refuse the option, List that
  // "run" must, and Both that neither does.
  enum Takes { Run, List, Both };
  // Some checks also look at a neighbouring field, so that --program must leave verify off and
  // --independent must leave fastVerify off. The image-sha256 row is given as AB00 and expected as
  // ab00, which shows that the parser turns the digits to lower case. The serial options land in
  // one map, under the keys Address and List.
  const struct {
    const char* option;
    const char* value;  // nullptr: a flag
    Takes takes;
    std::function<bool(const CliOptions&)> set;
    // Empty unless a row fills it; only --independent does, because "run" refuses it without
    // --watch.
    QStringList alongWith{};  // what "run" needs with it
  } cases[] = {
      {"program", nullptr, Run, [](const CliOptions& o) { return o.program && !o.verify; }},
      {"verify", nullptr, Run, [](const CliOptions& o) { return o.verify && !o.program; }},
      {"watch", nullptr, Run, [](const CliOptions& o) { return o.watch; }},
      {"fast-verify", nullptr, Run, [](const CliOptions& o) { return o.switchedOn(&RunOptions::fastVerify); }},
      {"independent", nullptr, Run,
       [](const CliOptions& o) { return o.switchedOn(&RunOptions::independentBoxes) && !o.switchedOn(&RunOptions::fastVerify); },
       {QStringLiteral("--watch")}},
      {"identify", nullptr, List, [](const CliOptions& o) { return o.identify; }},
      {"bench", "b.ini", Both, [](const CliOptions& o) { return o.bench == QLatin1String("b.ini"); }},
      {"library", "zb", Both, [](const CliOptions& o) { return o.library == QLatin1String("zb"); }},
      {"json", "r.jsonl", Run, [](const CliOptions& o) { return o.json == QLatin1String("r.jsonl"); }},
      {"log-dir", "logs", Run, [](const CliOptions& o) { return o.logDir == QLatin1String("logs"); }},
      {"settings", "s.ini", Both, [](const CliOptions& o) { return o.settings == QLatin1String("s.ini"); }},
      {"latency-timer", "7", Both, [](const CliOptions& o) { return o.latencyTimer == 7; }},
      {"expect-boxes", "3", Both, [](const CliOptions& o) { return o.expectBoxes == 3; }},
      {"image-sha256", "AB00000000000000000000000000000000000000000000000000000000000000", Both,
       [](const CliOptions& o) { return o.imageSha256.startsWith(QLatin1String("ab00")); }},
      {"operator", "Ann", Both, [](const CliOptions& o) { return o.operatorName == QLatin1String("Ann"); }},
      {"work-order", "WO-1", Both, [](const CliOptions& o) { return o.workOrder == QLatin1String("WO-1"); }},
      {"records", "r.sqlite", Run, [](const CliOptions& o) { return o.records == QLatin1String("r.sqlite"); }},
      {"color", "never", Both, [](const CliOptions& o) { return o.colour == CliOptions::Colour::Never; }},
      {"serial-address", "0x7F00", Run,
       [](const CliOptions& o) { return o.serial.value(QStringLiteral("Address")) == QLatin1String("0x7F00"); }},
      {"serial-list", "sn.txt", Run,
       [](const CliOptions& o) { return o.serial.value(QStringLiteral("List")) == QLatin1String("sn.txt"); }},
  };
  // The options whose value names a file or folder: "-" is no name for them.
  const QStringList fileNames{QStringLiteral("bench"), QStringLiteral("library"), QStringLiteral("log-dir"),
                              QStringLiteral("settings"), QStringLiteral("records")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // json is left out of the names because a dash means standard output there.
    if (fileNames.contains(QLatin1String(c.option))) {
      // "run" can serve for each of these names, as none of them belongs to "list" alone.
      const ParsedCommandLine dash = ParseCommandLine(
          {QStringLiteral("run"), QStringLiteral("i.rom"), QStringLiteral("--") + QLatin1String(c.option), QStringLiteral("-")});
      EXPECT_EQ(dash.error, QStringLiteral("Option --%1 needs a file or folder name, not \"-\".").arg(QLatin1String(c.option)));
    }
    // One element for a flag, two for an option with a value: bench gives --bench and b.ini.
    QStringList given{QStringLiteral("--") + QLatin1String(c.option)};
    if (c.value) given << QLatin1String(c.value);
    const ParsedCommandLine run =
        ParseCommandLine(QStringList{QStringLiteral("run"), QStringLiteral("i.rom")} + given + c.alongWith);
    // alongWith is not added here. For --independent the expected error is therefore the one about
    // the command, which has to win over the one about the missing --watch.
    const ParsedCommandLine list = ParseCommandLine(QStringList{QStringLiteral("list")} + given);
    const QString toRun = QStringLiteral("Option --%1 belongs to \"run\", not to \"list\".").arg(QLatin1String(c.option));
    const QString toList = QStringLiteral("Option --%1 belongs to \"list\", not to \"run\".").arg(QLatin1String(c.option));
    // For program, takes is Run, so run.error must be empty and list.error must say that it
    // belongs to "run"; for identify it is the other way round.
    EXPECT_EQ(run.error, c.takes == List ? toList : QString());
    EXPECT_EQ(list.error, c.takes == Run ? toRun : QString());
    // Reads the options from a parse that was accepted. An option of both commands is looked at as
    // "run" parsed it.
    const ParsedCommandLine& taken = c.takes == List ? list : run;
    EXPECT_TRUE(c.set(taken.options));
    if (c.value) {  // given twice, one value would be lost
      // The same value is repeated, as in --bench b.ini --bench b.ini, so the repetition itself is
      // refused even when the values agree. "run" fits each row that gets here, since the only
      // option of "list" alone is a flag. Flags are not tried twice.
      const ParsedCommandLine twice = ParseCommandLine(QStringList{QStringLiteral("run"), QStringLiteral("i.rom")} +
                                                       given + given);
      EXPECT_EQ(twice.error, QStringLiteral("Option --%1 is given more than once.").arg(QLatin1String(c.option)));
    }
  }
}

// The independent mode starts each box with its own button: without the watch of the buttons
// nothing would ever start a box, so the command line is refused.
TEST(CliOptionsTest, IndependentBoxesNeedTheWatch) {
  const QStringList run{QStringLiteral("run"), QStringLiteral("image.rom")};
  const QString needsWatch =
      QStringLiteral("Option --independent needs --watch: each box runs when its own PROGRAM button is pressed.");
  // The second row shows that --program does not stand in for --watch, and the fourth that the
  // order of the two options does not matter.
  const struct {
    QStringList args;
    QString error;
  } cases[] = {
      {{QStringLiteral("--independent")}, needsWatch},
      {{QStringLiteral("--independent"), QStringLiteral("--program")}, needsWatch},
      {{QStringLiteral("--independent"), QStringLiteral("--watch")}, {}},
      {{QStringLiteral("--watch"), QStringLiteral("--independent"), QStringLiteral("--fast-verify")}, {}},
      {{QStringLiteral("--watch")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const ParsedCommandLine parsed = ParseCommandLine(run + c.args);
    EXPECT_EQ(parsed.error.toStdString(), c.error.toStdString());
    // Options are looked at only for accepted lines. The last row, --watch alone, expects false
    // here: the watch must not switch the independent mode on by itself.
    if (c.error.isEmpty()) {
      EXPECT_EQ(parsed.options.switchedOn(&RunOptions::independentBoxes), c.args.contains(QStringLiteral("--independent")));
    }
  }
}

}  // namespace
}  // namespace kesto::cli
