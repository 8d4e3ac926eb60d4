/*
 * Runs the two socket actions: one prints the insertion count and wear of each socket in the
 * station database, the other records that a box's socket was replaced. The command line is
 * checked in full first, so a bad one ends before the records configuration is looked up. Both
 * actions then need records to be enabled. A replacement goes through RecordSocketReplaced and
 * returns there, while a listing goes on to load the settings for the life limit and opens the
 * database itself. Results go to `out`, errors and warnings to `err`.
 */
#include "cli/socket_command.h"

#include "cli/cli_session.h"
#include "cli/records_command.h"
#include "cli/terminal_output.h"

#include "base/app_settings.h"
#include "base/os_user.h"
#include "base/station_paths.h"
#include "records/station_db.h"
#include "station/audit_trail.h"
#include "station/socket_life.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

namespace kesto::cli {
namespace {

// The newline is added after Printable(), which would otherwise show it escaped like other control
// characters.
void Say(QIODevice& device, const QString& text) {
  device.write((TerminalOutput::Printable(text) + QLatin1Char('\n')).toUtf8());
}

// Returns the exit status along with printing, so that a caller can report and leave in one
// statement.
int Fail(QIODevice& err, const QString& text) {
  Say(err, QStringLiteral("kesto-cli: ") + text);
  return kExitNothingRan;
}

// The words carry their own two leading blanks, so that a fresh socket adds nothing to its line.
QString WearWords(SocketWear wear) {
  switch (wear) {
    case SocketWear::Fresh: return {};
    case SocketWear::Near: return QStringLiteral("  near its life");
    case SocketWear::Worn: return QStringLiteral("  LIFE REACHED: the box is left out of runs");
  }
  return {};
}

QString LocalTime(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

int RunSocketCommand(const QStringList& arguments, QIODevice& out, QIODevice& err) {
  QCommandLineParser parser;
  // With this mode "-box X" is read as "--box X" and not as the short options b, o and x.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption records(QStringLiteral("records"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption settings(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logDir(QStringLiteral("log-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption box(QStringLiteral("box"), QString(), QStringLiteral("SERIAL"));
  parser.addOptions({records, settings, logDir, box});
  // parse() skips the first element as the program's name, which `arguments` lacks. Unlike
  // process(), it returns on an error and leaves the exit status to this function.
  if (!parser.parse(QStringList{QStringLiteral("kesto-cli")} + arguments))
    return Fail(err, parser.errorText() + QStringLiteral("\nTry \"kesto-cli --help\"."));
  // value() would silently take the last of several values, so a repeated option is refused, as is
  // a blank one.
  for (const QCommandLineOption* option : {&records, &settings, &logDir, &box})
    if (parser.values(*option).size() > 1 || (parser.isSet(*option) && parser.value(*option).trimmed().isEmpty()))
      return Fail(err, QStringLiteral("Option --%1 needs one value.").arg(option->names().constFirst()));
  // The first positional is the command word "socket" itself, the second the action; anything
  // after them is refused.
  const QStringList positional = parser.positionalArguments();
  const QString action = positional.size() >= 2 ? positional.at(1) : QString();
  if (positional.size() != 2 || (action != QLatin1String("list") && action != QLatin1String("replaced")))
    return Fail(err, QStringLiteral("Use \"kesto-cli socket list\" or \"kesto-cli socket replaced --box SERIAL\"."));
  const bool replaced = action == QLatin1String("replaced");
  // Catches both mismatches: "replaced" without a box, and "list" with one.
  if (replaced != parser.isSet(box))
    return Fail(err, replaced ? QStringLiteral("\"kesto-cli socket replaced\" needs --box SERIAL.")
                              : QStringLiteral("--box goes with \"kesto-cli socket replaced\"."));

  const QString programFolder = QCoreApplication::applicationDirPath();
  const RecordsConfig config =
      StationRecordsConfig(parser.value(settings), parser.value(logDir), parser.value(records), programFolder);
  if (!config.enabled) return Fail(err, QStringLiteral("the station keeps no records ([Records] Enabled=0)."));

  if (replaced) {
    const QString serial = parser.value(box).trimmed();
    QString reason;
    qint64 before = 0;
    QString auditFailure;
    if (!RecordSocketReplaced(config, QLatin1String(kAuditCli), serial, &reason, &before, &auditFailure))
      return Fail(err, QStringLiteral("the socket of box %1 is not recorded as replaced: %2.").arg(serial, reason));
    Say(out, QStringLiteral("Socket of box %1 replaced: its %2 insertions set to 0 (by %3).")
                 .arg(serial)
                 .arg(before)
                 .arg(OsUserName()));
    // The replacement stands even when its audit row failed, so the success line is already out
    // and only the exit status and a second message tell of the failure.
    if (auditFailure.isEmpty()) return 0;
    Say(err, QStringLiteral("kesto-cli: ") + auditFailure);
    return kExitBoxFailed;  // replaced, but the audit trail lacks it
  }

  const StationPaths station = ResolveStationPaths(QDir(programFolder).filePath(QLatin1String(kSharedSettingsName)),
                                                   parser.value(settings), parser.value(logDir));
  const AppSettings appSettings = AppSettings::Load(station.settingsFile);
  // A refused life setting is only reported; the listing still runs with the value that was
  // loaded.
  if (appSettings.SocketLifeRefused) Say(err, SocketLifeRefusedText(*appSettings.SocketLifeRefused));
  const int life = appSettings.SocketLifeInsertions;
  StationDb db(config.databasePath);
  QString reason;
  if (!db.open(&reason))
    return Fail(err, QStringLiteral("the station database %1 cannot be read: %2.")
                         .arg(QDir::toNativeSeparators(config.databasePath), reason));
  // `ok` tells a failed read from a database without sockets, which is a valid result and ends
  // with "Sockets: 0".
  bool ok = false;
  const std::vector<StationDb::Socket> sockets = db.sockets(&ok);
  if (!ok)
    return Fail(err, QStringLiteral("the station database %1 cannot be read.").arg(QDir::toNativeSeparators(config.databasePath)));
  Say(out, QStringLiteral("Database: %1").arg(QDir::toNativeSeparators(config.databasePath)));
  Say(out, life > 0 ? QStringLiteral("Socket life: %1 insertions").arg(life)
                    : QStringLiteral("Socket life: not set ([Sockets] LifeInsertions)"));
  for (const StationDb::Socket& s : sockets) {
    QString line = QStringLiteral("  box %1  %2").arg(s.serialNumber, SocketCountText(s.insertions, life));
    line += WearWords(WearOf(s.insertions, life));
    // Only a socket with a recorded replacement gets this ending.
    if (s.replacedMs) line += QStringLiteral("  replaced %1 by %2").arg(LocalTime(*s.replacedMs), s.replacedBy);
    Say(out, line);
  }
  Say(out, QStringLiteral("Sockets: %1").arg(sockets.size()));
  return 0;
}

}  // namespace kesto::cli
