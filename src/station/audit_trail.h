#pragma once
// The audit trail, for every front-end: a change that matters (a job loaded or refused, the
// image loaded, an option changed, the counters reset, a socket replaced, a serial-number
// range changed) becomes a row of the station database with its UTC time, the
// operating-system user, the program and the station. A row that cannot be written is said
// on the operator's screen (AuditFailureLine) and never stops a run.

#include "records/recorder.h"
#include "records/run_record.h"
#include "run/serial_numbers.h"

#include <QString>

#include <functional>

namespace kesto {

// The words of `AuditEntry::what`.
inline constexpr const char* kAuditJobLoaded = "job loaded";
inline constexpr const char* kAuditJobRefused = "job refused";
inline constexpr const char* kAuditImageLoaded = "image loaded";
inline constexpr const char* kAuditOptionChanged = "option changed";
inline constexpr const char* kAuditCountersReset = "counters reset";
inline constexpr const char* kAuditSocketReplaced = "socket replaced";
inline constexpr const char* kAuditSerialRangeChanged = "serial range changed";

// The programs, as `program` names them.
inline constexpr const char* kAuditWindow = "window";
inline constexpr const char* kAuditCli = "cli";

struct AuditEntry {
  QString what;
  QString from;
  QString to;
};

// Appends one row (the UTC time, OsUserName(), `program`, the program's version, the
// station) to the station database of `records`; a no-op returning true when records are
// off. False with the reason in *reason.
bool RecordAudit(const RecordsConfig& records, const QString& program, const AuditEntry& entry, QString* reason);

// A row of a change that the station only notes when it is one: `to` as the station's last
// row of `what` (of this program, when `ofProgram`) holds it writes nothing; else that row's
// `to` is the new row's `from`. *recorded says whether a row was written.
bool RecordAuditChange(const RecordsConfig& records, const QString& program, const QString& what, const QString& to,
                       bool ofProgram, QString* reason, bool* recorded = nullptr);

// The image loaded ("<file name> (SHA-256 <hex>)"), when it is not the one this program last
// loaded at the station: a session that loads the same file at each start writes it once.
// Nothing for an image not loaded (no SHA-256).
bool RecordImageLoaded(const RecordsConfig& records, const QString& program, const QString& fileName,
                       const QString& sha256Hex, QString* reason, bool* recorded = nullptr);

// The serial-number settings the runs use, in one line ("Address=0x1F0 Size=4 Start=1 ..."
// in the keys' own order; empty when serial numbers are off).
QString SerialSettingsText(const SerialSettings& serial);
// A row when the runs' serial-number settings are not the ones the station last used (of
// any of its programs).
bool RecordSerialSettings(const RecordsConfig& records, const QString& program, const SerialSettings& serial,
                          QString* reason, bool* recorded = nullptr);

// What the end of a run notes, for every front-end: the image it loaded (as RecordImageLoaded)
// and, when `serial` is given (a run that used its settings), the serial-number settings (as
// RecordSerialSettings), through one opening of the database. Each row that could not be
// written is an AuditFailureLine given to `showError` (serial numbers off apart: without the
// database that cannot be told from off as before); a database held by another program costs
// one busy timeout, not one a row.
void RecordRunAudit(const RecordsConfig& records, const QString& program, const ImageFacts& image,
                    const SerialSettings* serial, const std::function<void(const QString&)>& showError);

// An option changed from `from` to `to`: "option changed", "<option>: <from>" -> "<option>: <to>".
AuditEntry OptionChange(const QString& option, const QString& from, const QString& to);
// A tick box's words, "on" or "off".
QString TickWord(bool ticked);

// The red line for an audit row that could not be written:
// "ERROR! Audit trail: "<what>" could not be recorded in "<file>": <reason>."
QString AuditFailureLine(const RecordsConfig& records, const AuditEntry& entry, const QString& reason);

}  // namespace kesto
