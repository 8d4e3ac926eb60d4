#include "cli/audit_command.h"

#include "cli/cli_options.h"
#include "cli/records_command.h"
#include "cli/terminal_output.h"
#include "records/station_db.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace kesto::cli {
namespace {

void Print(QIODevice& device, const QString& text) { device.write((text + QLatin1Char('\n')).toUtf8()); }
void Fail(QIODevice& err, const QString& text) { Print(err, QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text)); }

QString OrDash(const QString& text) { return text.isEmpty() ? QStringLiteral("-") : TerminalOutput::Printable(text); }

QString AuditLine(const AuditRow& r) {
  QString program = TerminalOutput::Printable(r.program);
  if (!r.programVersion.isEmpty()) program += QLatin1Char(' ') + TerminalOutput::Printable(r.programVersion);
  return QStringLiteral("%1  %2  %3  %4  %5 -> %6")
      .arg(QDateTime::fromMSecsSinceEpoch(r.atMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
           TerminalOutput::Printable(r.osUser), program, TerminalOutput::Printable(r.what), OrDash(r.from), OrDash(r.to));
}

}  // namespace

std::optional<QDateTime> AuditSince(const QString& text) {
  const QString t = text.trimmed();
  static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
  if (date.match(t).hasMatch()) {
    const QDate d = QDate::fromString(t, Qt::ISODate);
    if (!d.isValid()) return std::nullopt;
    return d.startOfDay();
  }
  static const QRegularExpression dateTime(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?"
                                                          "(Z|[+-]\\d{2}:?\\d{2})?$"));
  if (!dateTime.match(t).hasMatch()) return std::nullopt;
  QString iso = t;
  iso[10] = QLatin1Char('T');
  const QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!when.isValid()) return std::nullopt;
  return when;
}

int RunAuditCommand(const QStringList& arguments, QIODevice& out, QIODevice& err) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("WHEN"));
  const QCommandLineOption records(QStringLiteral("records"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  parser.addOptions({since, records, settings, logDir});
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments)) {
    Fail(err, parser.errorText() + QStringLiteral("\nTry \"kesto-cli --help\"."));
    return kExitNothingRan;
  }
  for (const QCommandLineOption* option : {&since, &records, &settings, &logDir}) {
    if (parser.values(*option).size() > 1 ||
        (parser.isSet(*option) && (parser.value(*option).trimmed().isEmpty() || parser.value(*option).startsWith(QLatin1Char('-'))))) {
      Fail(err, QStringLiteral("Option --%1 needs one value.").arg(option->names().constFirst()));
      return kExitNothingRan;
    }
  }
  const QStringList positional = parser.positionalArguments().mid(1);  // after "audit"
  if (!positional.isEmpty()) {
    Fail(err, QStringLiteral("Unexpected argument \"%1\": \"audit\" takes options only.").arg(positional.first()));
    return kExitNothingRan;
  }
  std::optional<qint64> sinceMs;
  if (parser.isSet(since)) {
    const std::optional<QDateTime> when = AuditSince(parser.value(since));
    if (!when) {
      Fail(err, QStringLiteral("Option --since takes a date (2027-01-02) or a date and time (2027-01-02 08:30), not "
                               "\"%1\".")
                    .arg(parser.value(since)));
      return kExitNothingRan;
    }
    sinceMs = when->toMSecsSinceEpoch();
  }
  const RecordsConfig config = StationRecordsConfig(parser.value(settings), parser.value(logDir), parser.value(records),
                                                    QCoreApplication::applicationDirPath());
  const QString dbName = QDir::toNativeSeparators(config.databasePath);
  if (!config.enabled) {
    Fail(err, QStringLiteral("the station keeps no records ([Records] Enabled=0); name a database with --records."));
    return kExitNothingRan;
  }
  if (!QFileInfo(config.databasePath).isFile()) {
    Fail(err, QStringLiteral("records database \"%1\" does not exist.").arg(dbName));
    return kExitNothingRan;
  }
  StationDb db(config.databasePath);
  QString reason;
  std::vector<AuditRow> rows;
  if (!db.open(&reason) || !db.auditRows(sinceMs, &rows, &reason)) {
    Fail(err, QStringLiteral("records database \"%1\" cannot be read: %2").arg(dbName, reason));
    return kExitNothingRan;
  }
  for (const AuditRow& r : rows) Print(out, AuditLine(r));
  return kExitAllPassed;
}

}  // namespace kesto::cli
