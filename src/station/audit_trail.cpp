/*
 * Turns changes at a station into rows of its database, each stamped with the time, user and
 * program version as it is built. The functions for a single change open the database themselves
 * and hand a failure back to the caller. RecordRunAudit() writes up to two rows through one
 * opening and gives failures to a callback instead, so a run's end has no result to check.
 */
#include "station/audit_trail.h"

#include "base/os_user.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QDir>

#include <vector>

namespace kesto {

namespace {

AuditRow RowOf(const RecordsConfig& records, const QString& program, const AuditEntry& entry) {
  AuditRow row;
  // Taken once the database is open but before the append, so a wait inside the append does not
  // shift the row's time.
  row.atMs = QDateTime::currentMSecsSinceEpoch();
  row.osUser = OsUserName();
  row.program = program;
  row.programVersion = QStringLiteral(KESTO_VERSION_TEXT);
  row.station = records.station;
  row.what = entry.what;
  row.from = entry.from;
  row.to = entry.to;
  return row;
}

}  // namespace

bool RecordAudit(const RecordsConfig& records, const QString& program, const AuditEntry& entry, QString* reason) {
  if (!records.enabled) return true;
  StationDb db(records.databasePath);
  return db.open(reason) && db.appendAudit(RowOf(records, program, entry), reason);
}

bool RecordAuditChange(const RecordsConfig& records, const QString& program, const QString& what, const QString& to,
                       bool ofProgram, QString* reason, bool* recorded) {
  // Cleared before the early returns, so the caller never reads a stale value when records are off
  // or the opening fails.
  if (recorded) *recorded = false;
  if (!records.enabled) return true;
  StationDb db(records.databasePath);
  // `from` stays empty here because the previous value is known only from the database's last row.
  return db.open(reason) && db.appendAuditChange(RowOf(records, program, {what, {}, to}), ofProgram, reason, recorded);
}

bool RecordImageLoaded(const RecordsConfig& records, const QString& program, const QString& fileName,
                       const QString& sha256Hex, QString* reason, bool* recorded) {
  if (recorded) *recorded = false;
  if (sha256Hex.isEmpty()) return true;
  // This text is what gets compared with the last row, so it must keep the same form as in
  // RecordRunAudit(); otherwise an unchanged image would count as a change.
  return RecordAuditChange(records, program, QString::fromLatin1(kAuditImageLoaded),
                           QStringLiteral("%1 (SHA-256 %2)").arg(fileName, sha256Hex), true, reason, recorded);
}

QString SerialSettingsText(const SerialSettings& serial) {
  QStringList parts;
  // Going by KeyNames() gives equal settings equal text, which the comparison with the last row
  // needs. Keys that are not set are left out.
  for (const QString& key : SerialSettings::KeyNames())
    if (serial.keys.contains(key)) parts << key + QLatin1Char('=') + serial.keys.value(key);
  return parts.join(QLatin1Char(' '));
}

bool RecordSerialSettings(const RecordsConfig& records, const QString& program, const SerialSettings& serial,
                          QString* reason, bool* recorded) {
  return RecordAuditChange(records, program, QString::fromLatin1(kAuditSerialRangeChanged), SerialSettingsText(serial),
                           false, reason, recorded);
}

void RecordRunAudit(const RecordsConfig& records, const QString& program, const ImageFacts& image,
                    const SerialSettings* serial, const std::function<void(const QString&)>& showError) {
  if (!records.enabled) return;
  struct Change {
    QString what;
    QString to;
    bool ofProgram;
  };
  std::vector<Change> changes;
  if (!image.sha256.isEmpty())
    changes.push_back({QString::fromLatin1(kAuditImageLoaded), QStringLiteral("%1 (SHA-256 %2)").arg(image.fileName, image.sha256),
                       true});
  if (serial) changes.push_back({QString::fromLatin1(kAuditSerialRangeChanged), SerialSettingsText(*serial), false});
  // Settled before the database is opened, so a run with nothing to note never waits for it.
  // Serial numbers that are off still count as a change here, with an empty `to`.
  if (changes.empty()) return;
  StationDb db(records.databasePath);
  // Shared by all the rows: if the opening or the first append fails, a second row is reported
  // with that same reason.
  QString reason;
  bool usable = db.open(&reason);
  for (const Change& c : changes) {
    if (usable && db.appendAuditChange(RowOf(records, program, {c.what, {}, c.to}), c.ofProgram, &reason)) continue;
    usable = false;  // the rest is not tried: one wait for a database that is held
    // Serial numbers off cannot be told from "off as before" without the database: a station
    // without them is not told at each run that a change it never made could not be written.
    if (showError && !c.to.isEmpty()) showError(AuditFailureLine(records, {c.what, {}, c.to}, reason));
  }
}

AuditEntry OptionChange(const QString& option, const QString& from, const QString& to) {
  // `what` is the same for every option, so the option's name goes into both texts to tell the
  // rows apart.
  return {QString::fromLatin1(kAuditOptionChanged), option + QStringLiteral(": ") + from, option + QStringLiteral(": ") + to};
}

QString TickWord(bool ticked) { return ticked ? QStringLiteral("on") : QStringLiteral("off"); }

QString AuditFailureLine(const RecordsConfig& records, const AuditEntry& entry, const QString& reason) {
  // One arg() call with all three texts replaces them in a single pass, so a "%1" inside a path or
  // reason is left as it is.
  return QStringLiteral("ERROR! Audit trail: \"%1\" could not be recorded in \"%2\": %3.")
      .arg(entry.what, QDir::toNativeSeparators(records.databasePath), reason);
}

}  // namespace kesto
