#pragma once
// "kesto-cli audit": the station's audit trail.
//
//   kesto-cli audit [--since DATE|DATETIME] [--records FILE] [--settings FILE] [--log-dir DIR]
//       lists the rows of the station database's audit trail, oldest first, one line each:
//       the time (the station's local time), the operating-system user, the program and its
//       version, what changed, and from what to what.

#include <QDateTime>
#include <QIODevice>
#include <QStringList>

#include <optional>

namespace kesto::cli {

// --since's value as a time: a date (its local midnight: "2027-01-02") or a date and time
// ("2027-01-02 08:30", "2027-01-02T08:30:15", local unless it names its offset); nullopt when
// it is neither.
std::optional<QDateTime> AuditSince(const QString& text);

// `arguments` without the program name, starting with "audit". Exit status: 0 when the rows
// were listed (also none), 2 when nothing could be listed (bad command line, no database, a
// database that cannot be read).
int RunAuditCommand(const QStringList& arguments, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
