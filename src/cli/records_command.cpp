/*
 * Runs the "records" subcommand: takes JSON Lines files into the station's database, checks that
 * database, sends its waiting runs to the line database, or sets the line database up. Arguments
 * are checked first, then the settings are resolved into a RecordsConfig, from which import, check
 * and sync work; line-setup needs the settings only when no connection string is given. On import,
 * text passes through a table of field rules, is grouped into runs with their boxes, and is
 * written once all files have been read. The exit status tells apart a command that could not do
 * its work, one that left something to look at, and full success.
 */
#include "cli/records_command.h"

#include "base/app_settings.h"
#include "base/latency_timer.h"
#include "base/station_paths.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/terminal_output.h"
#include "records/line_db.h"
#include "records/line_sender.h"
#include "records/record_fields.h"
#include "records/station_db.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLockFile>

#include <cmath>
#include <map>

namespace kesto::cli {
namespace {

// How long a sync waits for another one of the same station to finish.
constexpr int kSyncLockWaitMs = 120000;

void Print(QIODevice& device, const QString& text) { device.write((text + QLatin1Char('\n')).toUtf8()); }
void Fail(QIODevice& err, const QString& text) { Print(err, QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text)); }

// Nothing when the value is not a text or not a valid ISO date. The offset in the text counts:
// 08:00:00.000+01:00 becomes the milliseconds of 07:00 UTC. A text without an offset is read as
// local time, as Qt does.
std::optional<qint64> TimeMs(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t.toMSecsSinceEpoch();
}

// A missing key, null and a value that is not a text all come back as an empty text, so one
// isEmpty() test covers them all.
QString TextOf(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }

// The largest whole number a JSON number (a double) holds exactly: 2^53.
constexpr double kMaxWholeNumber = 9007199254740992.0;

// What an imported line's field must be, so that it goes into the database as it was
// written, or the line is refused.
enum class FieldKind {
  Text,      // a text without NUL (the line database cannot keep one)
  Time,      // an ISO 8601 date and time
  Slot,      // a whole number of a box's slot
  Count,     // a whole number from 0 to kMaxWholeNumber
  Latency,   // a latency timer's whole milliseconds
  Flag,      // true or false
  Texts,     // a list of texts
  // Other keys of the object are not looked at.
  Elapsed,   // an object whose "program" and "verify" are counts (milliseconds)
  Fields,    // an object of texts and counts (error_fields)
  Mode,      // "gang" or "independent"
};
// One rule of the table below: the JSON key and the form its value must have.
struct LineField {
  const char* name;
  FieldKind kind;
};
// Every field of a --json line that the database keeps, in the order of the line. null, or
// the field left out, is "none"; whether a field must be there is checked afterwards.
constexpr LineField kLineFields[] = {
    {"run_id", FieldKind::Text},           {"time", FieldKind::Time},
    {"end_time", FieldKind::Time},         {"station", FieldKind::Text},
    {"operator", FieldKind::Text},         {"work_order", FieldKind::Text},
    {"program_version", FieldKind::Text},  {"library_version", FieldKind::Text},
    {"location_id", FieldKind::Text},      {"serial_number", FieldKind::Text},
    {"slot", FieldKind::Slot},             {"chip", FieldKind::Text},
    {"image_file", FieldKind::Text},       {"image_size", FieldKind::Count},
    {"image_sha256", FieldKind::Text},     {"phases_requested", FieldKind::Texts},
    {"phases_done", FieldKind::Texts},     {"verdict", FieldKind::Text},
    {"error", FieldKind::Text},            {"error_code", FieldKind::Text},
    {"error_fields", FieldKind::Fields},   {"leds", FieldKind::Text},
    {"elapsed_ms", FieldKind::Elapsed},    {"simulated", FieldKind::Flag},
    {"serial", FieldKind::Text},           {"serial_found", FieldKind::Text},
    {"generation", FieldKind::Text},       {"latency_timer_ms", FieldKind::Latency},
    {"description", FieldKind::Text},      {"mode", FieldKind::Mode},
};

bool HasNul(const QString& text) { return text.contains(QChar(u'\0')); }

// A number as the line wrote it ("2.7", "1e+300"), another value as JSON.
QString ValueText(const QJsonValue& v) {
  // The shortest digits that read back as the same double, so a refusal shows 2.7 and not a long
  // tail of binary rounding.
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
  // QJsonDocument writes only arrays and objects, so the value is wrapped in an array and the
  // brackets are cut off again: true becomes [true], and mid(1, size - 2) leaves true. A text
  // keeps its quotes.
  const QByteArray json = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

bool WholeNumberIn(const QJsonValue& v, double low, double high) {
  if (!v.isDouble()) return false;
  const double x = v.toDouble();
  return x >= low && x <= high && std::floor(x) == x;
}

// The limits are qint64 so that they print as plain digits: a double of 9007199254740992 would
// come out in exponent form.
QString NotAWholeNumber(const QString& name, const QJsonValue& v, qint64 low, qint64 high) {
  return QStringLiteral("%1 is not a whole number from %2 to %3: %4").arg(name).arg(low).arg(high).arg(ValueText(v));
}

// Why the line's field `name` cannot be taken in as it is; empty when it can.
QString FieldProblem(const QString& name, FieldKind kind, const QJsonValue& v) {
  // This also holds for the nested calls below: a null "elapsed_ms.program" or a null entry of
  // error_fields is accepted as none.
  if (v.isNull() || v.isUndefined()) return {};
  switch (kind) {
    case FieldKind::Text:
      if (!v.isString()) return name + QStringLiteral(" is not a text: ") + ValueText(v);
      if (HasNul(v.toString())) return name + QStringLiteral(" holds a NUL character");
      return {};
    case FieldKind::Time:
      if (!v.isString() || HasNul(v.toString()) || !TimeMs(v))
        return name + QStringLiteral(" is not a date and time (such as 2026-11-02T08:00:00.000+01:00)");
      return {};
    case FieldKind::Slot:
      // Slots count from 0, so kMaxBoxes itself is already refused.
      if (!WholeNumberIn(v, 0, kMaxBoxes - 1)) return NotAWholeNumber(name, v, 0, kMaxBoxes - 1);
      return {};
    case FieldKind::Count:
      if (!WholeNumberIn(v, 0, kMaxWholeNumber)) return NotAWholeNumber(name, v, 0, static_cast<qint64>(kMaxWholeNumber));
      return {};
    case FieldKind::Latency:
      if (!WholeNumberIn(v, kLatencyTimerMinMs, kLatencyTimerMaxMs))
        return NotAWholeNumber(name, v, kLatencyTimerMinMs, kLatencyTimerMaxMs);
      return {};
    case FieldKind::Mode:
      // Comparing whole JSON values tests type and text at once: a number or a list is unequal to
      // both words and is refused without a test of its own.
      if (v != QJsonValue(QStringLiteral("gang")) && v != QJsonValue(QStringLiteral("independent")))
        return name + QStringLiteral(" is not gang or independent: ") + ValueText(v);
      return {};
    case FieldKind::Flag:
      if (!v.isBool()) return name + QStringLiteral(" is not true or false: ") + ValueText(v);
      return {};
    case FieldKind::Texts:
      if (!v.isArray()) return name + QStringLiteral(" is not a list of texts: ") + ValueText(v);
      for (const QJsonValue& e : v.toArray()) {
        // One wrong element refuses the field, and the message shows the whole list rather than
        // the element.
        if (!e.isString()) return name + QStringLiteral(" is not a list of texts: ") + ValueText(v);
        if (HasNul(e.toString())) return name + QStringLiteral(" holds a NUL character");
      }
      return {};
    case FieldKind::Elapsed:
      if (!v.isObject()) return name + QStringLiteral(" is not an object: ") + ValueText(v);
      // Each phase is checked by the same function under a dotted name, so a message names
      // "elapsed_ms.program" and not just the object.
      for (const char* phase : {"program", "verify"}) {
        const QString problem = FieldProblem(name + QLatin1Char('.') + QLatin1String(phase), FieldKind::Count,
                                             v.toObject().value(QLatin1String(phase)));
        if (!problem.isEmpty()) return problem;
      }
      return {};
    case FieldKind::Fields: {
      if (!v.isObject()) return name + QStringLiteral(" is not an object: ") + ValueText(v);
      const QJsonObject fields = v.toObject();
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        // The keys come from the line too, so they are checked for NUL like the values.
        if (HasNul(it.key())) return name + QStringLiteral(" holds a NUL character");
        const QString field = name + QLatin1Char('.') + it.key();
        // What is not a text has to be a count, so true, a negative number or a nested list is
        // refused. For {"x": true} the message says that error_fields.x is not a whole number,
        // followed by true.
        const QString problem = FieldProblem(field, it.value().isString() ? FieldKind::Text : FieldKind::Count, it.value());
        if (!problem.isEmpty()) return problem;
      }
      return {};
    }
  }
  // Every kind returns inside the switch; this return only serves a value outside the enumeration.
  return {};
}

// The first field of the line that cannot be taken in as it is; empty when there is none.
QString LineProblem(const QJsonObject& o) {
  // Stops at the first problem in table order, so a refused line gets one reason. A key that is
  // not in the table is not looked at and does not refuse the line.
  for (const LineField& f : kLineFields) {
    const QString problem = FieldProblem(QLatin1String(f.name), f.kind, o.value(QLatin1String(f.name)));
    if (!problem.isEmpty()) return problem;
  }
  return {};
}

// Sends what waits for the line database now. One sync of a station at a time: a second one
// waits for the first, then sends what is left.
int Sync(const RecordsConfig& config, bool quiet, QIODevice& out, QIODevice& err) {
  // This form is for messages only; files are opened by config.databasePath.
  const QString dbName = QDir::toNativeSeparators(config.databasePath);
  // With `quiet` the checks and the exit status stay the same and only the text is left out, so a
  // caller has to go by the status.
  if (config.lineDatabase.isEmpty()) {
    if (!quiet) Fail(err, QStringLiteral("no line database is set ([Records] LineDatabase= in the settings)."));
    return kExitNothingRan;
  }
  if (const QString refusal = LineDb::Refusal(config.lineDatabase); !refusal.isEmpty()) {
    if (!quiet) Fail(err, QStringLiteral("[Records] LineDatabase cannot be used: ") + refusal + QLatin1Char('.'));
    return kExitNothingRan;
  }
  if (!QFileInfo(config.databasePath).isFile()) {
    if (!quiet) Fail(err, QStringLiteral("records database \"%1\" does not exist.").arg(dbName));
    return kExitNothingRan;
  }
  // The lock file lies beside the database, so syncs of the same database meet at the same lock.
  // It is released when this object goes out of scope, after the result has been printed.
  QLockFile lock(config.databasePath + QStringLiteral(".sync.lock"));
  // Zero turns off staleness by age. With Qt's default of 30 seconds, a sync that takes longer
  // could lose its lock to a second one while it is still sending.
  lock.setStaleLockTime(0);
  // Gives up after 120 seconds. This call has then sent nothing, and the status differs from the
  // one for a missing setting or database, since trying again may help.
  if (!lock.tryLock(kSyncLockWaitMs)) {
    if (!quiet) Fail(err, QStringLiteral("another program is sending this station's runs; try again later."));
    return kExitBoxFailed;
  }
  const LineStatus s = SendWaitingRuns(config.databasePath, config.lineDatabase);
  // Runs set aside need a look: the status says so until none is.
  const bool ok = s.ok && s.setAsideTotal == 0;
  if (quiet) return ok ? kExitAllPassed : kExitBoxFailed;
  Print(out, QStringLiteral("Sent %1 run(s) to the line database; %2 wait.").arg(s.sent).arg(s.waiting));
  if (s.auditSent > 0 || s.auditWaiting > 0)
    Print(out, QStringLiteral("Sent %1 audit row(s) to the line database; %2 wait.").arg(s.auditSent).arg(s.auditWaiting));
  // These lines appear even when the sending itself went well; a set-aside run alone is enough for
  // the failing status.
  for (const LineSetAside& run : s.setAside) Fail(err, LineSetAsideText(run));
  if (s.setAsideTotal > 0) Fail(err, LineSetAsideCountText(s.setAsideTotal));
  if (!s.ok) {
    // Runs are named before audit rows: with 2 runs and 5 rows waiting the text speaks of the 2
    // runs, and only with no run waiting does it speak of the 5 rows.
    QString text = s.waiting == 0 ? QStringLiteral("%1 audit row(s) still wait for the line database").arg(s.auditWaiting)
                                  : QStringLiteral("%1 run(s) still wait for the line database").arg(s.waiting);
    if (s.oldestWaitingMs)
      text += QStringLiteral(" (the oldest from %1)")
                  .arg(QDateTime::fromMSecsSinceEpoch(*s.oldestWaitingMs).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    // The server's text as its lines: the first after the count, the others indented under it.
    const QStringList reason = TerminalOutput::PrintableLines(s.error);
    // Uses Print and not Fail because the reason has already been made printable line by line;
    // only the text put together here still has to go through Printable.
    Print(err, QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text + QStringLiteral(": ")) +
                   reason.value(0, QStringLiteral("no reason given")));
    for (qsizetype i = 1; i < reason.size(); ++i) Print(err, QStringLiteral("  ") + reason.at(i));
  }
  return ok ? kExitAllPassed : kExitBoxFailed;
}

// Makes the line database's schema or brings it forward, as the role of the connection string
// (the tables' owner), and gives the stations' group role the rights a station needs.
int LineSetup(const QString& conninfo, const QString& stationsRole, QIODevice& out, QIODevice& err) {
  if (conninfo.isEmpty()) {
    Fail(err, QStringLiteral("no line database is named: give its connection string (the owner's user) or set "
                             "[Records] LineDatabase= in the settings."));
    return kExitNothingRan;
  }
  // Tested before any connection is tried, so a refused string never reaches LineDb.
  if (const QString refusal = LineDb::Refusal(conninfo); !refusal.isEmpty()) {
    Fail(err, QStringLiteral("the line database's connection string cannot be used: ") + refusal + QLatin1Char('.'));
    return kExitNothingRan;
  }
  LineDb line(LineConninfo(conninfo));
  QString reason;
  if (!line.open(&reason)) {
    Fail(err, QStringLiteral("the line database cannot be set up: %1: %2")
                  .arg(LineDb::FailureWords(line.failure()), reason.simplified()));
    return kExitNothingRan;
  }
  // Comes after open() because it works over that connection. The role is the one given with
  // --stations or the default chosen by the caller.
  if (!line.grantStations(stationsRole, &reason)) {
    Fail(err, QStringLiteral("the rights of the stations' role \"%1\" cannot be given: %2: %3")
                  .arg(stationsRole, LineDb::FailureWords(line.failure()), reason.simplified()));
    return kExitNothingRan;
  }
  Print(out, QStringLiteral("Line database at schema version %1; the members of \"%2\" may read its version, send "
                            "their runs and read the runs for reports.")
                 .arg(line.schemaVersion())
                 .arg(stationsRole));
  return kExitAllPassed;
}

// What waits in the spool, and the lines of it that cannot be read as runs: those still in it
// (set aside at the next take-in) and those set aside, with where they are. False when there
// are such lines: a person has to look at them.
bool PrintSpoolState(const QString& databasePath, QIODevice& out) {
  const StationRecorder::SpoolState spool = StationRecorder::ReadSpoolState(databasePath);
  Print(out, QStringLiteral("Waiting in the spool: %1 run(s)").arg(spool.waiting));
  if (spool.unreadable > 0)
    Print(out, QStringLiteral("Unreadable in the spool: %1 line(s) in %2 (set aside with the next run)")
                   .arg(spool.unreadable)
                   .arg(QDir::toNativeSeparators(StationRecorder::SpoolPathFor(databasePath))));
  if (spool.rejected > 0)
    Print(out, QStringLiteral("Set aside as unreadable: %1 line(s) in %2")
                   .arg(spool.rejected)
                   .arg(QDir::toNativeSeparators(StationRecorder::RejectedPathFor(databasePath))));
  // Runs that merely wait do not count against the result; they are the normal content of a spool.
  return spool.unreadable == 0 && spool.rejected == 0;
}

}  // namespace

// The steps build on each other: the paths are resolved first, since they say which settings file
// to load, and the folder of that file and the log folder are then handed on with the records
// option. An option that was not given arrives as an empty text.
RecordsConfig StationRecordsConfig(const QString& settingsOption, const QString& logDirOption,
                                   const QString& recordsOption, const QString& programFolder) {
  const StationPaths station =
      ResolveStationPaths(QDir(programFolder).filePath(QLatin1String(kSharedSettingsName)), settingsOption, logDirOption);
  const AppSettings settings = AppSettings::Load(station.settingsFile);
  return RecordsConfig::From(settings, QFileInfo(station.settingsFile).absolutePath(), station.logFolder, recordsOption,
                             QDir::currentPath());
}

// Groups box lines by run_id, in the order in which the runs first appear: lines of A, B, A give
// run A with two boxes, then run B with one. A bad line is left out and the rest goes on. A run is
// created only after its line has passed every check, so each run returned has at least one box.
// Boxes are not compared with each other, so a repeated line gives a repeated box.
std::vector<RunRow> RunsFromJsonLines(const QByteArray& text, QStringList* rejected) {
  std::map<QString, RunRow> runs;
  // The map sorts by run_id, so the order of first appearance has to be kept separately.
  std::vector<QString> order;
  const QList<QByteArray> lines = text.split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    // Trimming removes the carriage return of Windows line ends, and the empty piece after the
    // last newline is skipped below. Both still count for the line number.
    const QByteArray line = lines.at(i).trimmed();
    if (line.isEmpty()) continue;
    // The number counts from 1, as editors do. Without a list to fill, refused lines are dropped
    // silently.
    const auto reject = [&](const QString& why) {
      if (rejected) *rejected << QStringLiteral("%1: %2").arg(i + 1).arg(why);
    };
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    // A line that cannot be parsed gives a null document, so this one test catches broken JSON as
    // well as a valid array.
    if (!doc.isObject()) {
      reject(QStringLiteral("not a JSON object (%1)").arg(parseError.errorString()));
      continue;
    }
    const QJsonObject o = doc.object();
    // Has to come before the values are used: from here on a field that is present has the right
    // type and range, and only its presence is left to test.
    if (const QString problem = LineProblem(o); !problem.isEmpty()) {
      reject(problem);
      continue;
    }
    const QString runId = TextOf(o, "run_id");
    const std::optional<qint64> started = TimeMs(o.value(QLatin1String("time")));
    const QJsonValue slot = o.value(QLatin1String("slot"));
    const QString location = TextOf(o, "location_id");
    const QString verdict = TextOf(o, "verdict");
    static const QStringList kVerdicts{QStringLiteral("pass"), QStringLiteral("fail"), QStringLiteral("not_reopened"),
                                       QStringLiteral("interrupted")};
    if (runId.isEmpty() || !started || !slot.isDouble() || location.isEmpty() || verdict.isEmpty()) {
      reject(QStringLiteral("not a box of a run (run_id, time, slot, location_id or verdict missing)"));
      continue;
    }
    // The whole word must match, in lower case. The check is made here because the table only asks
    // for a text.
    if (!kVerdicts.contains(verdict)) {
      reject(QStringLiteral("verdict is not pass, fail, not_reopened or interrupted: ") + ValueText(verdict));
      continue;
    }
    // Finds the run or makes an empty one in a single step. The reference stays valid while later
    // lines add runs, as std::map does not move its elements.
    auto [it, added] = runs.try_emplace(runId);
    RunRow& r = it->second;
    if (added) {
      order.push_back(runId);
      ReadJsonLine(o, r);  // the run's fields from its first line
    }
    BoxRow b;
    ReadJsonLine(o, b);
    // A run cut off from outside wrote its boxes as interrupted.
    if (verdict == QLatin1String("interrupted")) r.runEnd = QStringLiteral("interrupted");
    r.boxes.push_back(std::move(b));
  }
  std::vector<RunRow> out;
  out.reserve(order.size());
  // Each id is in `order` once, so no run is moved from twice.
  for (const QString& id : order) out.push_back(std::move(runs.at(id)));
  return out;
}

// Expects "records" as the first argument, as main() passes it. All usage errors are reported
// before a database or settings file is touched, and each returns kExitNothingRan.
int RunRecordsCommand(const QStringList& arguments, QIODevice& out, QIODevice& err) {
  QCommandLineParser parser;
  // Makes "-quiet" mean the same as "--quiet"; by default Qt would read it as the separate letters
  // q, u, i, e and t.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption records(QStringLiteral("records"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption quiet(QStringLiteral("quiet"), QString());
  const QCommandLineOption stations(QStringLiteral("stations"), QString(), QStringLiteral("ROLE"));
  parser.addOptions({records, settings, logDir, quiet, stations});
  // parse() takes the program's name as the first element, so one is put in front. Unlike
  // process(), it leaves the error to this function instead of ending the program.
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments)) {
    Fail(err, parser.errorText() + QStringLiteral("\nTry \"kesto-cli --help\"."));
    return kExitNothingRan;
  }
  // Refuses an option given twice, an empty value and a value that starts with a dash. Qt takes
  // the next argument as the value whatever it looks like, so "--records --quiet" would otherwise
  // name a database "--quiet".
  for (const QCommandLineOption* option : {&records, &settings, &logDir, &stations}) {
    if (parser.values(*option).size() > 1 ||
        (parser.isSet(*option) && (parser.value(*option).trimmed().isEmpty() || parser.value(*option).startsWith(QLatin1Char('-'))))) {
      Fail(err, QStringLiteral("Option --%1 needs one value.").arg(option->names().constFirst()));
      return kExitNothingRan;
    }
  }
  QStringList positional = parser.positionalArguments();
  positional.removeFirst();  // "records"
  const QString action = positional.isEmpty() ? QString() : positional.takeFirst();
  // A missing action is an empty text here and gets the same message as an unknown one.
  if (action != QLatin1String("import") && action != QLatin1String("check") && action != QLatin1String("sync") &&
      action != QLatin1String("line-setup")) {
    Fail(err, QStringLiteral("\"records\" takes \"import FILE...\", \"check\", \"sync\" or \"line-setup\".\nTry "
                             "\"kesto-cli --help\"."));
    return kExitNothingRan;
  }
  if (parser.isSet(stations) && action != QLatin1String("line-setup")) {
    Fail(err, QStringLiteral("Option --stations is for \"records line-setup\" only."));
    return kExitNothingRan;
  }
  // Handled before the station's settings are needed: it works with records switched off, and with
  // a connection string on the command line no settings are read at all.
  if (action == QLatin1String("line-setup")) {
    if (positional.size() > 1) {
      Fail(err, QStringLiteral("Unexpected argument \"%1\": \"records line-setup\" takes one connection string.")
                    .arg(positional.at(1)));
      return kExitNothingRan;
    }
    const QString conninfo =
        positional.isEmpty()
            ? StationRecordsConfig(parser.value(settings), parser.value(logDir), parser.value(records),
                                   QCoreApplication::applicationDirPath())
                  .lineDatabase
            : positional.first();
    return LineSetup(conninfo, parser.isSet(stations) ? parser.value(stations) : QStringLiteral("kesto_station"), out,
                     err);
  }
  if (action == QLatin1String("import") && positional.isEmpty()) {
    Fail(err, QStringLiteral("\"records import\" needs the JSON Lines files to take in."));
    return kExitNothingRan;
  }
  if (action != QLatin1String("import") && !positional.isEmpty()) {
    Fail(err, QStringLiteral("Unexpected argument \"%1\": \"records %2\" takes no file.").arg(positional.first(), action));
    return kExitNothingRan;
  }

  const RecordsConfig config =
      StationRecordsConfig(parser.value(settings), parser.value(logDir), parser.value(records),
                           QCoreApplication::applicationDirPath());
  const QString dbName = QDir::toNativeSeparators(config.databasePath);
  if (!config.enabled) {
    Fail(err, QStringLiteral("the station keeps no records ([Records] Enabled=0); name a database with --records."));
    return kExitNothingRan;
  }

  if (action == QLatin1String("sync")) return Sync(config, parser.isSet(quiet), out, err);

  if (action == QLatin1String("check")) {
    // Only check and sync insist that the file is there already; import goes straight to open().
    if (!QFileInfo(config.databasePath).isFile()) {
      Fail(err, QStringLiteral("records database \"%1\" does not exist.").arg(dbName));
      return kExitNothingRan;
    }
    StationDb db(config.databasePath);
    QString reason;
    if (!db.open(&reason)) {
      Fail(err, QStringLiteral("records database \"%1\" cannot be opened: %2").arg(dbName, reason));
      return kExitNothingRan;
    }
    const StationDb::Check c = db.check();
    Print(out, QStringLiteral("Records database: %1").arg(dbName));
    Print(out, QStringLiteral("Schema version: %1").arg(db.schemaVersion()));
    Print(out, QStringLiteral("Integrity: %1").arg(c.ok ? QStringLiteral("ok") : QStringLiteral("PROBLEMS FOUND")));
    for (const QString& p : c.problems) Print(out, QStringLiteral("  ") + p);
    Print(out, QStringLiteral("Runs: %1 (%2 without boxes)").arg(c.runs).arg(c.runsWithoutBoxes));
    Print(out, QStringLiteral("Boxes: %1").arg(c.boxes));
    for (const auto& [end, n] : c.runsByEnd) Print(out, QStringLiteral("  runs %1: %2").arg(end).arg(n));
    for (const auto& [verdict, n] : c.boxesByVerdict) Print(out, QStringLiteral("  boxes %1: %2").arg(verdict).arg(n));
    // Called on its own line and not inside the return below, where && would skip it, and its
    // output, once c.ok is false.
    const bool spoolOk = PrintSpoolState(config.databasePath, out);
    // Runs the line database refused for their values: kept here, named with the reason.
    const std::vector<StationDb::SetAside> setAside = db.setAsideRuns();
    if (!setAside.empty()) {
      Print(out, QStringLiteral("Set aside, refused by the line database: %1 run(s)").arg(setAside.size()));
      for (const StationDb::SetAside& r : setAside)
        Print(out, QStringLiteral("  %1 of %2: %3")
                       .arg(r.runId,
                            QDateTime::fromMSecsSinceEpoch(r.startedMs).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                            TerminalOutput::Printable(r.why)));
    }
    return c.ok && spoolOk && setAside.empty() ? kExitAllPassed : kExitBoxFailed;
  }

  // import
  std::vector<RunRow> runs;
  QStringList rejected;
  // All files are read before the database is opened. One unreadable file therefore ends the
  // command with nothing imported, even if the files before it were good, whereas a refused line
  // costs only itself.
  for (const QString& name : positional) {
    QFile file(name);
    const QFileInfo info(name);
    // The kind of file is tested before open(), since opening a pipe could wait for a writer that
    // never comes.
    QString why;
    if (!info.exists())
      why = QStringLiteral("no such file");
    else if (info.isDir())
      why = QStringLiteral("it is a folder");
    else if (!info.isFile())
      why = QStringLiteral("not a regular file");  // a device, a pipe, a socket
    else if (!file.open(QIODevice::ReadOnly))
      why = file.errorString();
    if (!why.isEmpty()) {
      Fail(err, QStringLiteral("\"%1\" cannot be read: %2").arg(QDir::toNativeSeparators(name), why));
      return kExitNothingRan;
    }
    QStringList fileRejected;
    std::vector<RunRow> fromFile = RunsFromJsonLines(file.readAll(), &fileRejected);
    // Puts the file in front of the line number, so a message starts like "runs.jsonl:7: ".
    for (const QString& r : fileRejected) rejected << QDir::toNativeSeparators(name) + QLatin1Char(':') + r;
    // Runs are grouped within one file only: a run whose lines are spread over two files arrives
    // as two rows with the same id.
    for (RunRow& r : fromFile) runs.push_back(std::move(r));
  }
  StationDb db(config.databasePath);
  QString reason;
  if (!db.open(&reason)) {
    Fail(err, QStringLiteral("records database \"%1\" cannot be opened: %2").arg(dbName, reason));
    return kExitNothingRan;
  }
  // Has to be read before the insert, because the new boxes are found as the difference of two
  // counts.
  const qint64 boxesBefore = db.boxCount();
  int added = 0;
  if (!db.insertRuns(runs, &reason, &added)) {
    Fail(err, QStringLiteral("records database \"%1\" cannot be written: %2").arg(dbName, reason));
    return kExitNothingRan;
  }
  qint64 lines = 0;
  for (const RunRow& r : runs) lines += static_cast<qint64>(r.boxes.size());
  // With 10 lines of 3 runs, 1 run added and the count going from 100 to 104, this is 4, and the
  // message reports the other 6 boxes of 2 runs as there already.
  const qint64 newBoxes = db.boxCount() - boxesBefore;
  Print(out, QStringLiteral("Imported into %1: %2 new run(s), %3 new box(es); %4 box(es) of %5 run(s) were there already.")
                 .arg(dbName)
                 .arg(added)
                 .arg(newBoxes)
                 .arg(lines - newBoxes)
                 .arg(static_cast<qint64>(runs.size()) - added));
  for (const QString& r : rejected) Fail(err, QStringLiteral("line not taken in: ") + r);
  // The good lines are in the database in either case; this status only says that some lines were
  // refused.
  return rejected.isEmpty() ? kExitAllPassed : kExitBoxFailed;
}

}  // namespace kesto::cli
