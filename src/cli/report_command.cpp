/*
 * Turns the command line of the yield report into a query, reads one database with it and writes
 * the rendered result to a file or to the standard output. Parsing comes first and gives either
 * usable options or an error text. The run then settles the station's paths and settings, opens
 * the line database or the station database, and fills the report data from it. The report is
 * rendered whole in memory before a byte of it goes out, so a failed read leaves no half report
 * behind. Failures are told on the error device and end with kExitNothingRan.
 */
#include "cli/report_command.h"

#include "base/app_settings.h"
#include "base/station_paths.h"
#include "base/whole_file.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/terminal_output.h"
#include "records/line_db.h"
#include "records/line_sender.h"
#include "records/recorder.h"
#include "records/report_queries.h"
#include "records/station_db.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileDevice>
#include <QFileInfo>

namespace kesto::cli {
namespace {

// Taken as it stands when neither COLUMNS nor a terminal gives a width; the lower bound
// kReportMinWidth is applied to those two only.
constexpr int kRedirectedWidth = 80;

// The flush works only on a file device. For another QIODevice, such as a QBuffer, the cast gives
// null and the write alone is enough.
void Error(QIODevice& err, const QString& text) {
  err.write((QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text) + QLatin1Char('\n')).toUtf8());
  if (auto* file = qobject_cast<QFileDevice*>(&err)) file->flush();
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

// The report's bytes to `output` (taken from `cwd` when relative) as a whole, or to `out`.
int WriteReport(const QByteArray& bytes, const QString& output, const QString& cwd, QIODevice& out, QIODevice& err);

// Stops at the first problem and returns with `error` set; the options may then be half filled, so
// a caller must look at `error` before using them. `now` is handed in rather than read from the
// clock here, which keeps --since and --until counted from the same moment.
ParsedReportCommand ParseReportCommand(const QStringList& arguments, const QDateTime& now) {
  ParsedReportCommand out;
  ReportOptions& o = out.options;
  QCommandLineParser parser;
  // Makes Qt read "-line" as the long option --line instead of as the bundled letters l, i, n, e.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  const QCommandLineOption records(QStringLiteral("records"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("WHEN"));
  const QCommandLineOption until(QStringLiteral("until"), QString(), QStringLiteral("WHEN"));
  const QCommandLineOption image(QStringLiteral("image"), QString(), QStringLiteral("NAME"));
  const QCommandLineOption by(QStringLiteral("by"), QString(), QStringLiteral("WHAT"));
  const QCommandLineOption format(QStringLiteral("format"), QString(), QStringLiteral("FORMAT"));
  const QCommandLineOption output(QStringLiteral("o"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption line(QStringLiteral("line"), QString());
  const QCommandLineOption stationName(QStringLiteral("station"), QString(), QStringLiteral("NAME"));
  const QCommandLineOption simulated(QStringLiteral("simulated"), QString(), QStringLiteral("WHICH"));
  const QCommandLineOption shift(QStringLiteral("shift"), QString(), QStringLiteral("TIMES"));
  parser.addOptions({help, records, settings, since, until, image, by, format, output, logDir, line, stationName, simulated, shift});
  // parse() skips the first element as the program name, so one is put in front; without it the
  // first real argument would be lost. Unlike process(), parse() returns on a bad option instead
  // of ending the program.
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments)) {
    out.error = parser.errorText();
    return out;
  }
  // Help wins over the checks below, so --help together with a stray argument still shows the
  // help; an option the parser does not know has already been refused by then.
  if (parser.isSet(help)) {
    o.help = true;
    return out;
  }
  if (!parser.positionalArguments().isEmpty()) {
    out.error = QStringLiteral("Unexpected argument \"%1\": \"report\" reads the station database only.")
                    .arg(parser.positionalArguments().constFirst());
    return out;
  }
  if (parser.isSet(line) && parser.isSet(records)) {
    out.error = QStringLiteral("Options --line and --records exclude each other: the report reads one database.");
    return out;
  }
  // The options that take a value, checked alike; --help and --line take none and are left out.
  // value() returns the last of several values, so without the first check a repeated option would
  // silently drop the earlier ones.
  for (const QCommandLineOption* option :
       {&records, &settings, &since, &until, &image, &by, &format, &output, &logDir, &stationName, &simulated, &shift}) {
    const QString name = option->names().constFirst();
    // Only "o" has a one-letter name here, so messages say "-o" for it and "--since" and the like
    // for the others.
    const QString dashes = name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--");
    if (parser.values(*option).size() > 1) {
      out.error = QStringLiteral("Option %1%2 is given more than once.").arg(dashes, name);
      return out;
    }
    // An empty value must be refused here, because further down an empty string means that the
    // option was not given: --image "" would otherwise report on all images.
    if (parser.isSet(*option) && parser.value(*option).trimmed().isEmpty()) {
      out.error = QStringLiteral("Option %1%2 needs a value.").arg(dashes, name);
      return out;
    }
    // The parser takes the next argument as the value whatever it looks like: in "--since --line"
    // the value of --since becomes "--line" and the line database is never asked for. A single
    // dash passes, since "-o -" means standard output.
    if (parser.isSet(*option) && parser.value(*option).startsWith(QLatin1String("--"))) {
      out.error = QStringLiteral("Option %1%2 needs a value, not the option \"%3\".").arg(dashes, name, parser.value(*option));
      return out;
    }
  }
  // Filled by the time and shift parsers when they return nothing; the messages add the full stop,
  // so a reason comes without one.
  QString reason;
  if (parser.isSet(since)) {
    o.query.sinceMs = ParseReportTime(parser.value(since), false, now, &reason);
    if (!o.query.sinceMs) {
      out.error = QStringLiteral("Option --since: ") + reason + QLatin1Char('.');
      return out;
    }
  }
  // The flag tells the parser which end of the range it reads: false for --since, true for
  // --until.
  if (parser.isSet(until)) {
    o.query.untilMs = ParseReportTime(parser.value(until), true, now, &reason);
    if (!o.query.untilMs) {
      out.error = QStringLiteral("Option --until: ") + reason + QLatin1Char('.');
      return out;
    }
  }
  // Equal times are refused as well, as a range from a moment to the same moment spans no time.
  // With only one bound given there is nothing to compare, and the other side stays open.
  if (o.query.sinceMs && o.query.untilMs && *o.query.untilMs <= *o.query.sinceMs) {
    out.error = QStringLiteral("Option --until must be later than --since.");
    return out;
  }
  if (parser.isSet(by)) {
    const std::optional<ReportBy> b = ParseReportBy(parser.value(by));
    if (!b) {
      out.error = QStringLiteral("Option --by takes day, box, image, error, operator, work-order, station or job, not \"%1\".")
                      .arg(parser.value(by));
      return out;
    }
    o.query.by = *b;
  }
  if (parser.isSet(simulated)) {
    const std::optional<SimulatedRuns> w = ParseSimulatedRuns(parser.value(simulated));
    if (!w) {
      out.error = QStringLiteral("Option --simulated takes include or only, not \"%1\".").arg(parser.value(simulated));
      return out;
    }
    o.query.simulated = *w;
  }
  if (parser.isSet(shift)) {
    const std::optional<std::vector<int>> starts = ParseShiftStarts(parser.value(shift), &reason);
    if (!starts) {
      out.error = QStringLiteral("Option --shift: ") + reason + QLatin1Char('.');
      return out;
    }
    o.query.shiftStartMinutes = *starts;
  }
  if (parser.isSet(format)) {
    const std::optional<ReportFormat> f = ParseReportFormat(parser.value(format));
    if (!f) {
      out.error = QStringLiteral("Option --format takes text, csv, json or html, not \"%1\".").arg(parser.value(format));
      return out;
    }
    o.format = *f;
  }
  // Options that were not given yield empty strings. Names for the query are trimmed, while the
  // file and folder paths are taken exactly as typed.
  o.query.image = parser.value(image).trimmed();
  o.records = parser.value(records);
  o.settings = parser.value(settings);
  o.logDir = parser.value(logDir);
  o.line = parser.isSet(line);
  o.query.station = parser.value(stationName).trimmed();
  o.output = parser.value(output);
  return out;
}

// A COLUMNS that is empty, no number, zero or negative falls through to the terminal, and an
// unknown or zero terminal width to the fixed default. For example, "120" gives 120 if that is not
// below kReportMinWidth, and "abc" with a terminal of 100 columns gives 100 on the same condition.
int ReportWidth(const QByteArray& columnsVariable, std::optional<int> terminalColumns) {
  bool ok = false;
  const int columns = columnsVariable.trimmed().toInt(&ok);
  if (ok && columns > 0) return std::max(columns, kReportMinWidth);
  if (terminalColumns && *terminalColumns > 0) return std::max(*terminalColumns, kReportMinWidth);
  return kRedirectedWidth;
}

// Both databases share the parsing, the settings and the output step; they differ in how they are
// opened and in the source named in the report.
int RunReportCommand(const QStringList& arguments, QIODevice& out, QIODevice& err) {
  const ParsedReportCommand parsed = ParseReportCommand(arguments, QDateTime::currentDateTime());
  if (!parsed.error.isEmpty()) {
    Error(err, parsed.error);
    err.write("Try \"kesto-cli --help\".\n");
    return kExitNothingRan;
  }
  const ReportOptions& o = parsed.options;
  if (o.help) {
    out.write(HelpText().toUtf8());
    return 0;
  }

  // The database the runs write: the same choice as a run's.
  const QString cwd = QDir::currentPath();
  const StationPaths station =
      ResolveStationPaths(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kSharedSettingsName)),
                          o.settings, o.logDir);
  const QFileInfo settingsInfo(station.settingsFile);
  // Only a settings file named on the command line has to exist. The station's usual one may be
  // missing, and loading goes ahead without this check.
  if (!o.settings.isEmpty() && !settingsInfo.isFile()) {
    Error(err, QStringLiteral("settings file \"%1\" does not exist.").arg(Native(station.settingsFile)));
    return kExitNothingRan;
  }
  const AppSettings settings = AppSettings::Load(station.settingsFile);
  const RecordsConfig config =
      RecordsConfig::From(settings, settingsInfo.absolutePath(), station.logFolder, o.records, cwd);
  ReportData data;
  QString reason;
  std::optional<int> terminalColumns;
  // The terminal is asked only when the report goes to it. With -o FILE the width then comes from
  // COLUMNS or the default, so a file does not depend on the window it was made from.
  if (o.output.isEmpty() || o.output == QLatin1String("-"))
    if (const auto size = TerminalOutput::StdoutSize()) terminalColumns = size->columns;
  const int width = ReportWidth(qgetenv("COLUMNS"), terminalColumns);
  QByteArray bytes;
  if (o.line) {
    // Every station's runs, in the line database of the settings.
    if (config.lineDatabase.isEmpty()) {
      Error(err, QStringLiteral("no line database is set ([Records] LineDatabase= in the settings)."));
      return kExitNothingRan;
    }
    LineDb db(LineConninfo(config.lineDatabase));
    // The read runs only after a successful open, and whichever of the two failed has left its
    // reason for the message.
    if (!db.open(&reason) || !ReadReport(db.database(), o.query, &data, &reason)) {
      Error(err, QStringLiteral("the line database cannot be read: %1").arg(reason));
      return kExitNothingRan;
    }
    bytes = RenderReport(o.format, data, {QStringLiteral("line database"), QDateTime::currentDateTime()}, width);
    return WriteReport(bytes, o.output, cwd, out, err);
  }
  const QString path = config.databasePath;
  const QFileInfo info(path);
  // Checked before the open, because SQLite by default creates a missing file, and a mistyped path
  // should be an error rather than an empty report.
  if (!info.exists()) {
    Error(err, QStringLiteral("records database \"%1\" does not exist.").arg(Native(path)));
    return kExitNothingRan;
  }
  // A folder at that path exists too, so it gets its own message.
  if (!info.isFile()) {
    Error(err, QStringLiteral("records database \"%1\" is not a file.").arg(Native(path)));
    return kExitNothingRan;
  }
  StationDb db(path);
  if (!db.open(&reason)) {
    Error(err, QStringLiteral("records database \"%1\" cannot be read: %2").arg(Native(path), reason));
    return kExitNothingRan;
  }
  if (!ReadReport(db.database(), o.query, &data, &reason)) {
    Error(err, QStringLiteral("records database \"%1\" cannot be read: %2").arg(Native(path), reason));
    return kExitNothingRan;
  }
  // Set only for the station database, from this station's settings; a report on the line database
  // keeps the default, as it covers stations with settings of their own.
  data.socketLife = settings.SocketLifeInsertions;
  bytes = RenderReport(o.format, data, {Native(path), QDateTime::currentDateTime()}, width);
  return WriteReport(bytes, o.output, cwd, out, err);
}

// An empty name and "-" both mean `out`. A relative file name is joined to `cwd`: "out/r.html" run
// in /home/op becomes /home/op/out/r.html, and the error message shows that full path.
int WriteReport(const QByteArray& bytes, const QString& output, const QString& cwd, QIODevice& out, QIODevice& err) {
  if (output.isEmpty() || output == QLatin1String("-")) {
    out.write(bytes);
    if (auto* file = qobject_cast<QFileDevice*>(&out)) file->flush();
    return 0;
  }
  const QString target = QFileInfo(output).isAbsolute() ? output : QDir(cwd).filePath(output);
  QString reason;
  if (!WriteWholeFile(target, bytes, &reason)) {
    Error(err, QStringLiteral("report file \"%1\" cannot be written: %2").arg(Native(target), reason));
    return kExitNothingRan;
  }
  return 0;
}

}  // namespace kesto::cli
