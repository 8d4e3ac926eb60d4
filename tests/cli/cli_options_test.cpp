// The command line's values: a single dash is standard output for --json, any other value
// that begins with a dash is an option given where a value belongs, and --color takes one of
// its three words.

#include "cli/cli_options.h"

#include <gtest/gtest.h>

namespace kesto::cli {
namespace {

// Calls ParseCommandLine directly, without starting the program, and compares what it returns.
// Each row is appended to a valid "run image.rom", so an error can only come from the option under
// test. The error text is the parser's verdict: empty means accepted, and then the parsed options
// are worth reading.
TEST(CliOptionsTest, ValuesThatBeginWithADash) {
  const QStringList run{QStringLiteral("run"), QStringLiteral("image.rom")};
  // What a lone dash means depends on the option: --json and --operator accept it, the options
  // that name a file or folder refuse it, and --color refuses it as none of its words. A dash with
  // more behind it is refused before its value is judged: -5 is reported as an option, not as a
  // number outside 1 to 255.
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
    // Compared whole, so an accepted row also fails on any unexpected error.
    EXPECT_EQ(parsed.error.toStdString(), c.error.toStdString());
  }
  // The rows above show only that "-" is accepted; these two show that it selects standard output
  // and that a file name does not.
  EXPECT_TRUE(ParseCommandLine(run + QStringList{QStringLiteral("--json"), QStringLiteral("-")}).options.jsonToStdout());
  EXPECT_FALSE(ParseCommandLine(run + QStringList{QStringLiteral("--json"), QStringLiteral("r.jsonl")}).options.jsonToStdout());
}

TEST(CliOptionsTest, ColourChoice) {
  const QStringList run{QStringLiteral("run"), QStringLiteral("image.rom")};
  // No option at all must give the same choice as an explicit auto.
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
  EXPECT_EQ(ParseCommandLine(run + QStringList{QStringLiteral("--color=sometimes")}).error,
            QStringLiteral("Option --color takes \"auto\", \"always\" or \"never\", not \"sometimes\"."));
}

}  // namespace
}  // namespace kesto::cli
