/*
 * Turns the argument list of kesto-cli into a CliOptions, or into one error text that names the
 * first thing found wrong. One option table drives the work: each row holds an option's names, the
 * command it belongs to and a setter, and the parser's option list is built in the same order, so
 * a single index serves both. ParseCommandLine checks values first, then the command, then which
 * options that command takes, and runs the setters only after that; "job" branches off to its own
 * function with the same table. The result later becomes the overrides of a run through
 * runOverrides. The help text is a separate fixed string that is kept in step with the table by
 * hand.
 */
#include "cli/cli_options.h"

#include "station/job_file.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kesto::cli {

// The keys are the spelling stored in CliOptions::serial, the names the spelling on the command
// line. OptionTable and JobFixedOptionNames both build on this list, so an entry added here
// becomes an option of "run", is taken by "job create" and is refused beside a job file without
// further edits. As a function-local static the list is built on first use, so those two can rely
// on it whatever is initialised first.
const std::vector<SerialOption>& SerialOptionNames() {
  static const std::vector<SerialOption> names{
      {QStringLiteral("Address"), QStringLiteral("serial-address"), QStringLiteral("HEX")},
      {QStringLiteral("Size"), QStringLiteral("serial-size"), QStringLiteral("N")},
      {QStringLiteral("Start"), QStringLiteral("serial-start"), QStringLiteral("N")},
      {QStringLiteral("Step"), QStringLiteral("serial-step"), QStringLiteral("N")},
      {QStringLiteral("Last"), QStringLiteral("serial-last"), QStringLiteral("N")},
      {QStringLiteral("Format"), QStringLiteral("serial-format"), QStringLiteral("F")},
      {QStringLiteral("List"), QStringLiteral("serial-list"), QStringLiteral("FILE")},
      {QStringLiteral("Fill"), QStringLiteral("serial-fill"), QStringLiteral("B")},
  };
  return names;
}

namespace {

// Where an option may be given (Job: "job create" only).
enum class Belongs { Both, Run, List, Job };

// One option of the command line: its names, its value's name (none: a flag), the command it
// belongs to, whether its value names a file or folder ("-" refused), and what it sets;
// `set` gives the reason when the value cannot be used.
struct OptionRow {
  QStringList names;
  QString valueName;
  Belongs belongs = Belongs::Both;
  bool fileName = false;
  // Empty for help and version, which ParseCommandLine answers by their position before any setter
  // runs. Calling an empty std::function throws, so the loops that call it start at row 2.
  std::function<QString(CliOptions&, const QString& value)> set;
};

using Setter = std::function<QString(CliOptions&, const QString&)>;

// The pointer to member picks the field when the table is built, and the CliOptions object arrives
// only when the setter is called, so one static table serves every parse. A flag can only set its
// field to true; there is no form that turns it off.
Setter Flag(bool CliOptions::*field) {
  return [field](CliOptions& o, const QString&) {
    o.*field = true;
    return QString();
  };
}
// The text is stored exactly as given, outer spaces included, unlike the number, colour, SHA-256
// and serial setters, which trim or parse it. A value that is blank altogether does not get this
// far: ParseCommandLine refuses it first.
Setter Text(QString CliOptions::*field) {
  return [field](CliOptions& o, const QString& value) {
    o.*field = value;
    return QString();
  };
}
// A boolean run option switched on over the settings for this run.
Setter Switch(RunSwitch option) {
  // Adds the member to a list instead of writing a value, so what was switched on here stays
  // distinguishable from what the settings say. The parser reports a repeated flag as simply set
  // and the setter runs once per row, so one command line adds a switch at most once.
  return [option](CliOptions& o, const QString&) {
    o.runSwitches.push_back(option);
    return QString();
  };
}

QString SetLatencyTimer(CliOptions& o, const QString& value) {
  const std::optional<int> ms = ParseLatencyTimer(value);
  // The limits go into the message before the user's text. Each arg() call replaces the lowest
  // numbered marker left, so a value such as "%1" put in earlier would itself be filled in by the
  // next call.
  if (!ms)
    return QStringLiteral("Option --latency-timer wants a whole number of milliseconds from %1 to %2, not \"%3\".")
        .arg(kLatencyTimerMinMs)
        .arg(kLatencyTimerMaxMs)
        .arg(value);
  o.latencyTimer = *ms;
  return {};
}

QString SetExpectBoxes(CliOptions& o, const QString& value) {
  bool ok = false;
  // toInt reads decimal only and clears ok for an empty text, trailing letters or a number too
  // large for an int. So " 3 " gives 3, while "3x" and "0x3" are refused, as is 0 by the range
  // check that follows.
  const int n = value.trimmed().toInt(&ok);
  if (!ok || n < 1 || n > kMaxBoxes)
    return QStringLiteral("Option --expect-boxes takes a number of boxes from 1 to %1, not \"%2\".").arg(kMaxBoxes).arg(value);
  o.expectBoxes = n;
  return {};
}

QString SetImageSha256(CliOptions& o, const QString& value) {
  // Compiled once and reused. The value is trimmed before the match because "$" also matches just
  // before a final newline; after trimming, exactly 64 digits and nothing else can pass.
  static const QRegularExpression sha256Hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  const QString hex = value.trimmed();
  if (!sha256Hex.match(hex).hasMatch())
    return QStringLiteral("Option --image-sha256 takes 64 hexadecimal digits, not \"%1\".").arg(value);
  // Upper and lower case digits are both accepted but stored in lower case, so one hash has one
  // spelling from here on.
  o.imageSha256 = hex.toLower();
  return {};
}

QString SetQuantity(CliOptions& o, const QString& value) {
  bool ok = false;
  // The only upper limit is that of int: 2147483647 is taken, while 2147483648 makes toInt fail
  // and gets the same message as 0 or a word.
  const int n = value.trimmed().toInt(&ok);
  if (!ok || n < 1)
    return QStringLiteral("Option --quantity takes a whole number of chips from 1, not \"%1\".").arg(value);
  o.quantity = n;
  return {};
}

QString SetColour(CliOptions& o, const QString& value) {
  // The comparison is exact after trimming: " never " is taken, "Never" is refused. The field is
  // written only for one of the three known words, so a wrong word leaves it as it was.
  const QString when = value.trimmed();
  if (when == QLatin1String("auto")) {
    o.colour = CliOptions::Colour::Auto;
  } else if (when == QLatin1String("always")) {
    o.colour = CliOptions::Colour::Always;
  } else if (when == QLatin1String("never")) {
    o.colour = CliOptions::Colour::Never;
  } else {
    return QStringLiteral("Option --color takes \"auto\", \"always\" or \"never\", not \"%1\".").arg(value);
  }
  return {};
}

// Every option of "run" and "list", one row each. The flags come first: a wrong command line
// is named by the first option in this order that is wrong.
const std::vector<OptionRow>& OptionTable() {
  // Built once, by a lambda because the serial rows are appended in a loop, and never changed
  // afterwards. Callers depend on the positions: row 0 must stay help and row 1 version, since
  // ParseCommandLine tests those two by number and the setter loops skip them. New rows therefore
  // go after the first two.
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> t{
        {{QStringLiteral("h"), QStringLiteral("help")}, {}, Belongs::Both, false, {}},
        {{QStringLiteral("v"), QStringLiteral("version")}, {}, Belongs::Both, false, {}},
        {{QStringLiteral("program")}, {}, Belongs::Run, false, Flag(&CliOptions::program)},
        {{QStringLiteral("verify")}, {}, Belongs::Run, false, Flag(&CliOptions::verify)},
        {{QStringLiteral("watch")}, {}, Belongs::Run, false, Flag(&CliOptions::watch)},
        {{QStringLiteral("fast-verify")}, {}, Belongs::Run, false, Switch(&RunOptions::fastVerify)},
        {{QStringLiteral("independent")}, {}, Belongs::Run, false, Switch(&RunOptions::independentBoxes)},
        {{QStringLiteral("identify")}, {}, Belongs::List, false, Flag(&CliOptions::identify)},
        {{QStringLiteral("bench")}, QStringLiteral("FILE"), Belongs::Both, true, Text(&CliOptions::bench)},
        {{QStringLiteral("library")}, QStringLiteral("NAME"), Belongs::Both, true, Text(&CliOptions::library)},
        {{QStringLiteral("json")}, QStringLiteral("FILE"), Belongs::Run, false, Text(&CliOptions::json)},
        {{QStringLiteral("log-dir")}, QStringLiteral("DIR"), Belongs::Run, true, Text(&CliOptions::logDir)},
        {{QStringLiteral("settings")}, QStringLiteral("FILE"), Belongs::Both, true, Text(&CliOptions::settings)},
        {{QStringLiteral("latency-timer")}, QStringLiteral("MS"), Belongs::Both, false, SetLatencyTimer},
        {{QStringLiteral("expect-boxes")}, QStringLiteral("N"), Belongs::Both, false, SetExpectBoxes},
        {{QStringLiteral("image-sha256")}, QStringLiteral("HEX"), Belongs::Both, false, SetImageSha256},
        {{QStringLiteral("operator")}, QStringLiteral("NAME"), Belongs::Both, false, Text(&CliOptions::operatorName)},
        {{QStringLiteral("work-order")}, QStringLiteral("ID"), Belongs::Both, false, Text(&CliOptions::workOrder)},
        {{QStringLiteral("records")}, QStringLiteral("FILE"), Belongs::Run, true, Text(&CliOptions::records)},
        {{QStringLiteral("color")}, QStringLiteral("WHEN"), Belongs::Both, false, SetColour},
        {{QStringLiteral("force")}, {}, Belongs::Job, false, Flag(&CliOptions::force)},
        {{QStringLiteral("output")}, QStringLiteral("FILE"), Belongs::Job, true, Text(&CliOptions::output)},
        {{QStringLiteral("name")}, QStringLiteral("NAME"), Belongs::Job, false, Text(&CliOptions::jobName)},
        {{QStringLiteral("revision")}, QStringLiteral("REV"), Belongs::Job, false, Text(&CliOptions::jobRevision)},
        {{QStringLiteral("quantity")}, QStringLiteral("N"), Belongs::Job, false, SetQuantity},
    };
    // The [Serial] keys as options: --serial-address for Address, and so on.
    for (const auto& [key, name, valueName] : SerialOptionNames())
      t.push_back({{name}, valueName, Belongs::Run, false, [key = key](CliOptions& o, const QString& value) {
                     // The value is filed under the settings key, not the option's name:
                     // "--serial-step 2" is stored as Step with the text "2". Nothing but the
                     // spaces around it is examined here, so a malformed number is not reported by
                     // this setter. The key is copied into the lambda by name because a structured
                     // binding cannot be captured directly in C++17, and the setter outlives the
                     // loop.
                     o.serial.insert(key, value.trimmed());
                     return QString();
                   }});
    return t;
  }();
  return rows;
}

// Messages and name lookups use the last name of a row, so the long form has to stand last: {"h",
// "help"} gives "help". Every row needs at least one name, as constLast may not be called on an
// empty list.
QString Named(const OptionRow& row) { return row.names.constLast(); }

// Whether "job create" takes the option.
bool JobCreateTakes(const OptionRow& row) {
  // "job create" takes its own options and those a job fixes, except --image-sha256, which stays
  // refused here although a job fixes it. Options open to both "run" and "list" are not included
  // as such: --latency-timer passes because it is among the fixed names, while --bench and --color
  // do not.
  return row.belongs == Belongs::Job ||
         (JobFixedOptionNames().contains(Named(row)) && Named(row) != QLatin1String("image-sha256"));
}

}  // namespace

// This list works in two directions. ParseCommandLine refuses these options beside a job file, and
// JobCreateTakes lets "job create" accept them, so a name added here changes both commands. The
// names must match the last name of their table row, since both places look them up through Named.
const QStringList& JobFixedOptionNames() {
  static const QStringList names = [] {
    QStringList n{QStringLiteral("program"),       QStringLiteral("verify"),       QStringLiteral("fast-verify"),
                  QStringLiteral("independent"),   QStringLiteral("latency-timer"), QStringLiteral("expect-boxes"),
                  QStringLiteral("image-sha256")};
    for (const SerialOption& serial : SerialOptionNames()) n << serial.name;
    return n;
  }();
  return names;
}

// Needs the action and the image to be in place already; ParseCommandLine therefore asks only
// after it has stored the image. The file name alone decides, and the file is not opened here.
bool CliOptions::runsJob() const { return action == Action::Run && IsJobFileName(image); }

// Answers for the command line only, by comparing pointers to members. A mode that is on in the
// settings or fixed by a job is not in runSwitches and gives false.
bool CliOptions::switchedOn(RunSwitch option) const {
  return std::find(runSwitches.begin(), runSwitches.end(), option) != runSwitches.end();
}

namespace {

// "job create IMAGE ..." and "job show FILE": the same table, the options "job create" takes.
ParsedCommandLine ParseJobCommand(const QCommandLineParser& parser, const std::vector<QCommandLineOption>& options,
                                  const QStringList& positional, ParsedCommandLine& out) {
  // A reference into the result, so what the setters write is already in place whenever the
  // function returns. After an error the options may be partly filled, and only the error text
  // counts.
  CliOptions& o = out.options;
  const std::vector<OptionRow>& table = OptionTable();
  // value() gives an empty string when there is no second argument, where at() would be out of
  // range. That empty string leads to the "No job command given" text below instead of the
  // "Unknown job command" one.
  const QString what = positional.value(1);
  const bool create = what == QLatin1String("create");
  if (!create && what != QLatin1String("show")) {
    out.error = what.isEmpty() ? QStringLiteral("No job command given: use \"kesto-cli job create IMAGE ...\" or \"kesto-cli job show FILE\".")
                               : QStringLiteral("Unknown job command \"%1\": the job commands are \"create\" and \"show\".").arg(what);
    return out;
  }
  o.action = create ? CliOptions::Action::JobCreate : CliOptions::Action::JobShow;
  const QString command = create ? QStringLiteral("job create") : QStringLiteral("job show");
  // The size is tested first, so at(2) is reached only when a third argument exists. The second
  // test catches a name passed as an empty string, for example from an unset shell variable in
  // quotes.
  if (positional.size() < 3 || positional.at(2).isEmpty()) {
    out.error = create ? QStringLiteral("No ROM image given: use \"kesto-cli job create IMAGE --output FILE ...\".")
                       : QStringLiteral("No job file given: use \"kesto-cli job show FILE\".");
    return out;
  }
  if (positional.size() > 3) {
    out.error = QStringLiteral("Unexpected argument \"%1\": \"%2\" takes one file.").arg(positional.at(3), command);
    return out;
  }
  o.image = positional.at(2);
  // Starts after help and version, whose setters are empty. Membership is checked before the
  // setter runs, and "job show" takes no option at all, so even --settings or --color is refused
  // with it.
  for (std::size_t i = 2; i < table.size(); ++i) {
    if (!parser.isSet(options[i])) continue;
    if (!create || !JobCreateTakes(table[i])) {
      out.error = QStringLiteral("Option --%1 does not belong to \"%2\".").arg(Named(table[i]), command);
      return out;
    }
    const QString value = parser.value(options[i]);
    // A single dash passes the general value check in ParseCommandLine, since --json uses it for
    // standard output. Rows marked as naming a file or folder turn it away here, so --output
    // cannot be sent there.
    if (table[i].fileName && value == QLatin1String("-")) {
      out.error = QStringLiteral("Option --%1 needs a file or folder name, not \"-\".").arg(Named(table[i]));
      return out;
    }
    if (const QString error = table[i].set(o, value); !error.isEmpty()) {
      out.error = error;
      return out;
    }
  }
  // "job show" is complete with its file name; what follows concerns only the options that "job
  // create" cannot do without.
  if (!create) return out;
  // The entries hold references to the fields, so they see what the setters above have stored and
  // must not outlive this function. Their order decides which missing option is named first: with
  // none of the three given, the message is about --output. A value given but blank was already
  // refused in ParseCommandLine, so an empty field here means the option was left out.
  const struct {
    const QString& value;
    const char* option;
    const char* what;
  } needed[] = {{o.output, "output", "the job file to write"},
                {o.jobName, "name", "the job's name"},
                {o.jobRevision, "revision", "the job's revision"}};
  for (const auto& n : needed)
    if (n.value.trimmed().isEmpty()) {
      out.error = QStringLiteral("Option --%1 is needed: %2.").arg(QLatin1String(n.option), QLatin1String(n.what));
      return out;
    }
  // Comes after the check for a missing --output, so that an absent name is reported as missing
  // and not as having the wrong ending.
  if (!IsJobFileName(o.output)) {
    out.error = QStringLiteral("Option --output names a job file, ending in \".%1\", not \"%2\".")
                    .arg(QLatin1String(kJobFileExtension), o.output);
    return out;
  }
  return out;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const QStringList& arguments) {
  ParsedCommandLine out;
  CliOptions& o = out.options;

  QCommandLineParser parser;
  // With this mode "-help" is read as the option "help" and not as the four letters h, e, l and p.
  // Long options thus work with one dash or two, and single letters cannot be run together: "-hv"
  // is an unknown option.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const std::vector<OptionRow>& table = OptionTable();
  std::vector<QCommandLineOption> options;
  // Must keep the order of the table, because options[i] and table[i] are taken as the same option
  // everywhere below and in ParseJobCommand. The descriptions are empty since HelpText is written
  // by hand. An empty value name makes the parser treat the option as a flag.
  for (const OptionRow& row : table) options.emplace_back(row.names, QString(), row.valueName);
  for (const QCommandLineOption& option : options) parser.addOption(option);
  const auto isSet = [&](std::size_t i) { return parser.isSet(options[i]); };
  const auto value = [&](std::size_t i) { return parser.value(options[i]); };

  // QCommandLineParser takes the first argument as the program's name.
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments)) {
    // Covers what the parser itself detects: an unknown option, a value attached to a flag, and a
    // value option that stands last with nothing after it. The text is Qt's own.
    out.error = parser.errorText();
    return out;
  }
  // Help is answered before any check of command, image or values, so "run --help" without an
  // image succeeds, and it wins when version is given too. In "--bench --help" the second word is
  // taken as the value of --bench, so help does not count as set and the value check below reports
  // it.
  if (isSet(0)) {
    o.action = CliOptions::Action::Help;
    return out;
  }
  if (isSet(1)) {
    o.action = CliOptions::Action::Version;
    return out;
  }

  // An option given without its value takes what follows as its value ("--bench
  // --settings s.ini": --bench's value "--settings", and "s.ini" left over as an argument):
  // the values are checked before the arguments, so that the option is named.
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Flags have no value to check, and repeating one changes nothing, so "--verify --verify" is
    // accepted.
    if (table[i].valueName.isEmpty()) continue;
    // A value option given twice would silently lose one of the values.
    if (parser.values(options[i]).size() > 1) {
      out.error = QStringLiteral("Option --%1 is given more than once.").arg(Named(table[i]));
      return out;
    }
    // Reached by an explicit empty or blank value such as "--name=" or a quoted space. Without it
    // the Text setters would store the blank, and an empty field cannot be told from an option
    // never given.
    if (isSet(i) && value(i).trimmed().isEmpty()) {
      out.error = QStringLiteral("Option --%1 needs a value.").arg(Named(table[i]));
      return out;
    }
    // An option given without its value takes the next option as its value: "--json
    // --program" would write to a file named "--program", "--json -v" to one named "-v".
    // A single dash is a value of its own (standard output, for --json).
    if (isSet(i) && value(i).startsWith(QLatin1Char('-')) && value(i) != QLatin1String("-")) {
      // The rule holds for every value with a leading dash, not just known option names:
      // "--expect-boxes -1" is stopped here and never reaches the range check of its setter. A
      // file whose name starts with a dash can be given as "./-name". Both texts are filled in by
      // a single arg() call, so a percent sign in the value is not taken for a marker.
      out.error = QStringLiteral("Option --%1 needs a value, not the option \"%2\".").arg(Named(table[i]), value(i));
      return out;
    }
  }
  const QStringList positional = parser.positionalArguments();
  if (positional.isEmpty()) {
    out.error = QStringLiteral("No command given: use \"kesto-cli run IMAGE\".");
    return out;
  }
  // The command is the first argument that is neither an option nor an option's value, so options
  // may stand before it: "--verify run a.rom" is the same as "run --verify a.rom".
  const bool list = positional.first() == QLatin1String("list");
  const bool job = positional.first() == QLatin1String("job");
  if (!list && !job && positional.first() != QLatin1String("run")) {
    // Only "run", "list" and "job" get past this point. The text also names commands that this
    // function does not parse; "audit", for one, has RunAuditCommand, which takes its own
    // arguments.
    out.error = QStringLiteral(
                    "Unknown command \"%1\": the commands are \"run\", \"list\", \"job\", \"records\", \"serial\", "
                    "\"report\", \"audit\" and \"socket\".")
                    .arg(positional.first());
    return out;
  }
  // Has to leave before the membership loop below, which refuses every option that belongs to "job
  // create". The value checks above have already been made for the job commands too.
  if (job) return ParseJobCommand(parser, options, positional, out);
  // The station check: no image, no run options.
  if (list && positional.size() > 1) {
    out.error = QStringLiteral("Unexpected argument \"%1\": \"list\" takes no image.").arg(positional.at(1));
    return out;
  }
  // Checks all options against the command before any setter runs, so a misplaced option is
  // reported as such even when its value is also wrong: "list --log-dir -" says that --log-dir
  // belongs to "run". No setter is called, so this loop may start at 0.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!isSet(i)) continue;
    if (list && table[i].belongs == Belongs::Run) {
      out.error = QStringLiteral("Option --%1 belongs to \"run\", not to \"list\".").arg(Named(table[i]));
      return out;
    }
    if (!list && table[i].belongs == Belongs::List) {
      out.error = QStringLiteral("Option --%1 belongs to \"list\", not to \"run\".").arg(Named(table[i]));
      return out;
    }
    if (table[i].belongs == Belongs::Job) {
      out.error = QStringLiteral("Option --%1 belongs to \"job create\", not to \"%2\".")
                      .arg(Named(table[i]), list ? QStringLiteral("list") : QStringLiteral("run"));
      return out;
    }
  }
  if (list) o.action = CliOptions::Action::List;
  // "run" assigns no action; it keeps the one that CliOptions starts with. As above, the size is
  // tested before at(1), and an empty string counts as no image.
  if (!list && (positional.size() < 2 || positional.at(1).isEmpty())) {
    out.error = QStringLiteral("No ROM image given: use \"kesto-cli run IMAGE\".");
    return out;
  }
  // Concerns "run" only, because "list" with a second argument has already returned. An unquoted
  // image path with a space in it ends up here, with its second part named.
  if (positional.size() > 2) {
    out.error = QStringLiteral("Unexpected argument \"%1\": one ROM image per run.").arg(positional.at(2));
    return out;
  }
  // Must come before the runsJob call that follows, which judges by this name whether a job is
  // run.
  if (!list) o.image = positional.at(1);
  // A job fixes the options of its runs: one given over it is refused, nothing run.
  if (o.runsJob())
    for (std::size_t i = 2; i < table.size(); ++i)
      if (isSet(i) && JobFixedOptionNames().contains(Named(table[i]))) {
        // Refused by name alone, even if the value would agree with the job's, and before any
        // setter has run. Options outside the fixed list, such as --watch, --operator or --bench,
        // can still be given with a job.
        out.error = QStringLiteral("Option --%1 is not taken with a job: the job \"%2\" fixes it.")
                        .arg(Named(table[i]), QFileInfo(o.image).fileName());
        return out;
      }

  // Setters run in table order, not in the order typed. With two bad values the one whose row
  // comes first is reported: "--color x --latency-timer y" complains about --latency-timer. The
  // first error ends the parse.
  for (std::size_t i = 2; i < table.size(); ++i) {
    if (!isSet(i)) continue;
    if (table[i].fileName && value(i) == QLatin1String("-")) {
      out.error = QStringLiteral("Option --%1 needs a file or folder name, not \"-\".").arg(Named(table[i]));
      return out;
    }
    if (const QString error = table[i].set(o, value(i)); !error.isEmpty()) {
      out.error = error;
      return out;
    }
  }
  // Can only be checked once all setters have run, since neither option's row knows about the
  // other. Both fields are empty unless given, as blank values were refused earlier.
  if (!o.bench.isEmpty() && !o.library.isEmpty()) {
    out.error = QStringLiteral("Options --bench and --library exclude each other: the boxes are either simulated or real.");
    return out;
  }
  // Each box of the mode starts with its own PROGRAM button: only a watch of the buttons runs it.
  if (o.switchedOn(&RunOptions::independentBoxes) && !o.watch) {
    // Looks only at the switch on the command line. Independent boxes turned on by the settings or
    // a job are not in runSwitches and so do not lead to this message. With a job file,
    // --independent itself was already refused above.
    out.error = QStringLiteral("Option --independent needs --watch: each box runs when its own PROGRAM button is pressed.");
    return out;
  }
  return out;
}

// Carries over only what the command line said, for a run to lay over its settings. currentFolder
// travels beside the records path, which is passed on as typed and not made absolute here.
RunOverrides CliOptions::runOverrides(const QString& currentFolder) const {
  RunOverrides r;
  r.phases = RunOverrides::Phases{programPhase(), verifyPhase()};
  r.latencyTimerMs = latencyTimer;
  r.switchedOn = runSwitches;
  // SetExpectBoxes stores only numbers from 1 up, so 0 comes out exactly when the field was never
  // set to a usable count; max() keeps a negative "not given" value from being passed on.
  r.expectedBoxes = std::max(expectBoxes, 0);
  r.serial = serial;
  r.records = records;
  r.currentFolder = currentFolder;
  return r;
}

// Nothing here is generated from OptionTable, so a new or changed option, limit or default has to
// be entered by hand as well. The text also describes commands that ParseCommandLine does not
// parse. It is returned as it stands, without arg(), so the percent signs in it need no care;
// filling in values that way would change that.
QString HelpText() {
  return QStringLiteral(
      "Usage: kesto-cli run IMAGE [options]\n"
      "       kesto-cli run FILE.kjob [options the job does not fix]\n"
      "       kesto-cli list [--identify] [--bench FILE | --library NAME] [--settings FILE]\n"
      "       kesto-cli job create IMAGE --output FILE --name NAME --revision REV\n"
      "                [--quantity N] [--force] [--program] [--verify] [--fast-verify]\n"
      "                [--independent] [--latency-timer MS] [--expect-boxes N]\n"
      "                [--serial-address HEX ...: as for run]\n"
      "       kesto-cli job show FILE\n"
      "       kesto-cli records import FILE... [--records FILE] [--settings FILE] [--log-dir DIR]\n"
      "       kesto-cli records check [--records FILE] [--settings FILE] [--log-dir DIR]\n"
      "       kesto-cli records sync [--quiet] [--records FILE] [--settings FILE] [--log-dir DIR]\n"
      "       kesto-cli records line-setup [CONNINFO] [--stations ROLE] [--settings FILE]\n"
      "       kesto-cli serial status|check [--repair] [--settings FILE] [--records FILE] [--log-dir DIR]\n"
      "                [--serial-address HEX ...: as for run]\n"
      "       kesto-cli socket list|replaced [--box SERIAL] [--settings FILE] [--records FILE]\n"
      "                [--log-dir DIR]\n"
      "       kesto-cli report [--records FILE | --line] [--settings FILE] [--log-dir DIR]\n"
      "                [--since WHEN] [--until WHEN] [--image NAME|SHA] [--station NAME]\n"
      "                [--simulated include|only] [--by WHAT] [--shift TIMES]\n"
      "                [--format FORMAT] [-o FILE]\n"
      "       kesto-cli audit [--since DATE|DATETIME] [--records FILE] [--settings FILE] [--log-dir DIR]\n"
      "       kesto-cli -h | --help | -v | --version\n"
      "\n"
      "Programs and/or verifies the ROM image IMAGE (.rom) on every KESTO-1 box found, with\n"
      "the same steps, messages, daily log file and yield counters as the window program.\n"
      "\n"
      "Options:\n"
      "  --program         write the image (with neither --program nor --verify: both)\n"
      "  --verify          read the flash back and compare it with the image\n"
      "  --bench FILE      use the simulated bench described in FILE\n"
      "  --library NAME    use this bridge library (name or path); default: the settings'\n"
      "                    [Bridge] Library, else \"zbbrix\"\n"
      "  --watch           start a run whenever a box's PROGRAM button is pressed, until\n"
      "                    interrupted with Ctrl-C\n"
      "  --json FILE       append one JSON line per box and run to FILE; \"--json -\"\n"
      "                    writes them to standard output, and the messages, progress\n"
      "                    and table then go to standard error\n"
      "  --color WHEN      colours: \"auto\" (default: on a terminal, unless NO_COLOR is\n"
      "                    set), \"always\" or \"never\"\n"
      "  --log-dir DIR     folder of the daily log files (default: Log_Files, see Files)\n"
      "  --settings FILE   settings file with the yield counters (default: the window\n"
      "                    program's kesto-prog.ini, see Files)\n"
      "  --latency-timer MS\n"
      "                    the bridge latency timer of the boxes for this run, 1 to\n"
      "                    255 ms (default: the settings' [Settings] LatencyTimer, else 4)\n"
      "  --fast-verify     verify at 3 000 000 baud after writing too: between the phases\n"
      "                    every box's loader and port are raised to the verify speed and\n"
      "                    synchronised once more, as a verify-only run starts (default:\n"
      "                    the settings' [Settings] FastVerify, else off: the verify\n"
      "                    keeps the write's 1 000 000 baud)\n"
      "  --independent     with --watch: each box runs on its own, from a press of its\n"
      "                    own PROGRAM button to its verdict, while the others run or\n"
      "                    wait; one run (station database row, JSON lines, daily log\n"
      "                    block) per box run, one live line per box; runs until\n"
      "                    interrupted (default: the settings' [Settings]\n"
      "                    IndependentBoxes, else off: every press runs all boxes)\n"
      "  --expect-boxes N  exactly N boxes must be found; fewer or more end the run\n"
      "                    after the search, before any chip is written (status 1)\n"
      "  --image-sha256 HEX  refuse the image unless the SHA-256 of the bytes loaded for\n"
      "                    programming is HEX (64 hexadecimal digits)\n"
      "  --operator NAME   the operator, written into every JSON line\n"
      "  --work-order ID   the work order, written into every JSON line\n"
      "  --records FILE    the station database that keeps every run (default: the\n"
      "                    settings' [Records] Database, else records.sqlite beside the\n"
      "                    daily log folder)\n"
      "  --serial-address HEX, --serial-size N, --serial-start N, --serial-step N,\n"
      "  --serial-last N, --serial-format le|be|dec|hex, --serial-list FILE,\n"
      "  --serial-fill B   serial numbers: each chip gets a value of its own at HEX in its\n"
      "                    flash, from a counter or a list file; over the settings'\n"
      "                    [Serial] keys of the same names (see README, Serial numbers)\n"
      "  --box SERIAL      socket replaced: the box (its bridge's serial number) whose\n"
      "                    socket was replaced\n"
      "  --identify        list: also power each box's socket, enter the chip's loader,\n"
      "                    print the chip generation (or what failed) and power off again;\n"
      "                    no flash is written\n"
      "  --output FILE     job create: the job file to write (a .kjob file)\n"
      "  --name NAME       job create: the job's name\n"
      "  --revision REV    job create: the job's revision\n"
      "  --quantity N      job create: how many chips may pass under the job (default:\n"
      "                    no limit)\n"
      "  --force           job create: replace an existing job file\n"
      "  -h, --help        this text\n"
      "  -v, --version     the program's version\n"
      "\n"
      "\"list\" prints the bridge library's version, every device the bridge lists and\n"
      "which of them are programmer boxes that would get a slot (a station check).\n"
      "\n"
      "\"job create\" loads IMAGE as a run would and writes a job file (.kjob): the\n"
      "image's path (from the job file's folder when it lies there), the SHA-256 of its\n"
      "loaded bytes, its generation, the phases (both when neither --program nor\n"
      "--verify is given), --fast-verify, --independent, --latency-timer (default 4),\n"
      "--expect-boxes (default: any number) and the serial number options (none: no\n"
      "serial numbers). \"job show\" prints a job's fields and whether its image is there\n"
      "and is the job's (exit status 1 when not, 2 when the job file is not usable).\n"
      "\"run FILE.kjob\" runs the job: its image, refused unless the SHA-256 of its loaded\n"
      "bytes and its generation are the job's, and its options over the settings'. The\n"
      "options a job fixes (--program, --verify, --fast-verify, --independent,\n"
      "--latency-timer, --expect-boxes, --image-sha256, --serial-address and the other\n"
      "serial number options) are refused with it, nothing run.\n"
      "\n"
      "Every run is kept in the station database (records.sqlite beside the daily log\n"
      "folder, see Files). \"records import\" takes --json files of earlier runs into it,\n"
      "each box of each run once; \"records check\" checks its integrity and counts what\n"
      "it holds and what waits in its spool (exit status 1 when it finds a problem).\n"
      "With [Records] LineDatabase= (a PostgreSQL connection string) each run also goes\n"
      "to the line database; \"records sync\" sends what waits now (--quiet: prints\n"
      "nothing; exit status 1 when runs still wait). \"records line-setup\", run once as\n"
      "the owner of the line database (CONNINFO, else [Records] LineDatabase), makes its\n"
      "tables or brings them forward and gives the stations' group role (--stations,\n"
      "default kesto_station) the rights a station needs.\n"
      "\"serial status\" prints the serial number configuration, the next value, how many\n"
      "are left and the journal's counts per outcome; \"serial check\" compares the\n"
      "journal with the station database and its spool (every value that passed in a\n"
      "passed box, every recorded value given out in the journal, no value twice; exit\n"
      "status 1 on any difference); --repair first brings the journal to the records\n"
      "(a run does not start while they disagree).\n"
      "Each box counts the insertions of its socket (its runs with a chip identified) in\n"
      "the station database, by its bridge's serial number; with [Sockets]\n"
      "LifeInsertions=N a start names the sockets from 90 % of their life in red and\n"
      "leaves out the boxes at their life. \"socket list\" prints every socket's count\n"
      "and life; \"socket replaced --box SERIAL\" sets its count back to 0, recorded with\n"
      "the OS user and the time.\n"
      "\"audit\" lists the station's audit trail, oldest first, one line a change: the\n"
      "time (local), the operating-system user, the program and its version, what\n"
      "changed (job loaded or refused, image loaded, option changed, counters reset,\n"
      "socket replaced, serial range changed) and from what to what; --since a date\n"
      "(2027-01-02) or a date and time (2027-01-02 08:30) lists those from then on.\n"
      "Exit status 0, or 2 when the database cannot be read.\n"
      "\"report\" reads the station database (--records, else the one the runs write) and\n"
      "prints pass, fail and total, yield, first-pass yield, the failures by error code\n"
      "(most frequent first), the yield per box with boxes flagged whose yield is\n"
      "significantly low, throughput and median run times; HTML, CSV and JSON also the\n"
      "chips, yield and chips per hour of run time per hour of the day (local time):\n"
      "  --since WHEN, --until WHEN  runs started from / before WHEN: today, 7d (days\n"
      "                    back), a date 2026-12-01 (--until takes in the whole day)\n"
      "  --image NAME|SHA  runs of this image file, or of a SHA-256 starting so\n"
      "  --by WHAT         a table by day, box, image, error, operator, work-order,\n"
      "                    station or job (its name and revision)\n"
      "  --station NAME    runs of this station only\n"
      "  --simulated include|only  also (include) or only (only) the runs on a\n"
      "                    simulated bench; without it they are left out, and the\n"
      "                    report says how many\n"
      "  --shift TIMES     the HTML, CSV and JSON figures over the time of day per shift,\n"
      "                    given by its start times (06:00,14:00,22:00: each to the\n"
      "                    next start, the last past midnight) instead of per hour\n"
      "  --line            read the line database ([Records] LineDatabase): every\n"
      "                    station's runs\n"
      "  --format FORMAT   text (default; fits the terminal), csv, json, or html (one\n"
      "                    self-contained file with charts)\n"
      "  -o FILE           write the report to FILE (- is standard output); a regular\n"
      "                    file is replaced whole, a device or a named pipe written\n"
      "                    into, a symbolic link's file written and the link kept\n"
      "  Interrupted runs count in no run time (throughput, median run time). In CSV a\n"
      "  text that begins with = + - @, a tab or a carriage return gets a ' before it.\n"
      "  yield = pass / (pass + fail); first-pass yield = pass / all box results (pass,\n"
      "  fail, not_reopened, interrupted). A box is flagged when it has at least 20\n"
      "  results of pass or fail and 3 failures, and the one-sided binomial test of its\n"
      "  failures against the failure rate of the other boxes gives p < 0.01.\n"
      "  Exit status 0, or 2 when the database or an option is not usable.\n"
      "\n"
      "Exit status:\n"
      "  0    every box found passed, and every record (yield counters, daily log,\n"
      "       --json file, station database or its spool) was written\n"
      "  1    a box found did not pass, a box was left out (more than ten), fewer or more\n"
      "       boxes than --expect-boxes were found (no chip written), or a record could\n"
      "       not be written\n"
      "  2    nothing could run: bad option, image not loaded (missing, not a regular\n"
      "       file, too large, empty, not the --image-sha256 one), no box, generation\n"
      "       mismatch, bridge library or bench file not usable, serial number settings\n"
      "       refused, fewer serial numbers left than boxes found; a job file not usable\n"
      "       (unreadable, not a job, a key missing or out of range), a job's image\n"
      "       missing or not the job's (another SHA-256 or generation), an option the\n"
      "       job fixes given with it, a job whose quantity does not allow the start\n"
      "       (fewer chips left than boxes to power, run records off)\n"
      "  130  interrupted (Ctrl-C): workers stopped, sockets powered off, ports closed\n"
      "  129, 131, 143  the same for SIGHUP, SIGQUIT, SIGTERM (128 + the signal)\n"
      "  list: 0 when at least one programmer box is found (with --identify: and every\n"
      "  chip answered), 1 when a chip did not answer --identify, 2 when no box is found\n"
      "  serial status: 0 also when serial numbers are off (it says so)\n"
      "\n"
      "Files (shared with the window program kesto-prog):\n"
      "  kesto-prog.ini and Log_Files lie beside the program when its folder can be\n"
      "  written. An installed program keeps them in the user's own folders instead:\n"
      "  ~/.config/kesto/kesto-prog.ini and ~/.local/share/kesto/Log_Files (on Linux;\n"
      "  XDG_CONFIG_HOME and XDG_DATA_HOME move them); each run then starts with a line\n"
      "  that names the day's log file.\n"
      "  The station file /etc/kesto/station.ini (station.ini beside the program on\n"
      "  Windows; when none is there, the file KESTO_STATION_FILE names), never written:\n"
      "  [Station] Mode=operator puts the station in operator mode, where run takes only\n"
      "  the jobs (.kjob) of its JobFolder= (status 2 for anything else); Mode=engineer,\n"
      "  or no file: as above. A file there that cannot be used means operator mode\n"
      "  with no job folder.\n");
}

}  // namespace kesto::cli
