/*
 * Judges the wear of a box's socket from the insertions counted in the station database, and
 * resets that count when a socket is replaced. The gate made by MakeSocketGate reads the count
 * through ReadSocketInsertions, grades it with WearOf and answers whether the box is left out.
 * RecordSocketReplaced writes the reset first and its audit row after it, so a failed audit row
 * does not undo a replacement.
 */
#include "station/socket_life.h"

#include "base/os_user.h"
#include "log/message_log.h"
#include "records/station_db.h"
#include "station/audit_trail.h"

#include <QDateTime>
#include <QDir>

#include <memory>

namespace kesto {

// Worn is tested before Near, since a worn count also passes the 90 % test. With a life of 10000,
// 8999 is Fresh (899900 is below 900000), 9000 is Near and 10000 is Worn. The products are taken
// in 64 bits, as a large life times 90 would overflow an int.
SocketWear WearOf(qint64 insertions, int lifeInsertions) {
  if (lifeInsertions <= 0) return SocketWear::Fresh;
  if (insertions >= lifeInsertions) return SocketWear::Worn;
  // insertions / life >= 90 %, in whole numbers.
  if (insertions * 100 >= static_cast<qint64>(lifeInsertions) * kSocketNearPercent) return SocketWear::Near;
  return SocketWear::Fresh;
}

QString SocketCountText(qint64 insertions, int lifeInsertions) {
  return lifeInsertions > 0 ? QStringLiteral("socket %1/%2").arg(insertions).arg(lifeInsertions)
                            : QStringLiteral("socket %1").arg(insertions);
}

QString SocketReplacedText(const QString& serialNumber, qint64 insertions) {
  return QStringLiteral("box %1: %2 insertions").arg(serialNumber).arg(insertions);
}

std::optional<qint64> ReadSocketInsertions(const QString& databasePath, const QString& serialNumber, QString* reason) {
  StationDb db(databasePath);
  if (!db.open(reason)) return std::nullopt;
  return db.socketInsertions(serialNumber, reason);
}

// The returned function holds its own copy of the records' configuration, so later changes to the
// caller's do not reach it. The log is held by pointer and must outlive the function.
std::function<bool(int, const QString&)> MakeSocketGate(MessageLog& log, const RecordsConfig& records,
                                                        int lifeInsertions) {
  if (lifeInsertions <= 0) return {};
  struct State {
    bool noSerialShown = false;
    bool unreadableShown = false;
  };
  // Shared, because a std::function may be copied: every copy sees the same flags, and a line said
  // once is not repeated by another copy. A new gate starts with fresh flags.
  auto state = std::make_shared<State>();
  MessageLog* const shown = &log;
  const auto red = [shown](const QString& text) {
    shown->ShowLine(text, LineColour::Red);
    shown->AppendLogText(text);
  };
  return [records, lifeInsertions, state, red](int slot, const QString& serialNumber) {
    if (!records.enabled) {
      if (!state->unreadableShown)
        red(QStringLiteral("ERROR! Socket life: [Sockets] LifeInsertions is set, but the station keeps no records: "
                           "no socket's insertions are counted."));
      state->unreadableShown = true;
      // False leaves the box in the run: a count that cannot be had does not stop production.
      return false;
    }
    if (serialNumber.isEmpty()) {
      if (!state->noSerialShown)
        red(QStringLiteral("KESTO: %1 - The box has no serial number: its socket's insertions are not counted.").arg(slot));
      state->noSerialShown = true;
      return false;
    }
    QString reason;
    // The database is opened and read anew for each box asked about, so a replacement recorded by
    // another program counts from the next start on.
    const std::optional<qint64> insertions = ReadSocketInsertions(records.databasePath, serialNumber, &reason);
    if (!insertions) {
      if (!state->unreadableShown)
        red(QStringLiteral("ERROR! Socket life: the station database %1 cannot be read (%2); no box is left out.")
                .arg(QDir::toNativeSeparators(records.databasePath), reason));
      state->unreadableShown = true;
      return false;
    }
    switch (WearOf(*insertions, lifeInsertions)) {
      case SocketWear::Fresh: return false;
      case SocketWear::Near:
        red(QStringLiteral("KESTO: %1 - Socket of box %2: %3 of %4 insertions (%5 % of its life or more) - replace it "
                           "soon.")
                .arg(slot)
                .arg(serialNumber)
                .arg(*insertions)
                .arg(lifeInsertions)
                .arg(kSocketNearPercent));
        return false;
      case SocketWear::Worn:
        red(QStringLiteral("ERROR! KESTO: %1 - Socket of box %2: %3 of %4 insertions, its life is reached - the box "
                           "is left out until its socket is replaced (kesto-cli socket replaced --box %2).")
                .arg(slot)
                .arg(serialNumber)
                .arg(*insertions)
                .arg(lifeInsertions));
        return true;
    }
    return false;
  };
}

bool RecordSocketReplaced(const RecordsConfig& records, const QString& program, const QString& serialNumber,
                          QString* reason, qint64* insertionsBefore, QString* auditFailure) {
  // Cleared before the early returns, so that a failure below does not leave an older line in it.
  if (auditFailure) auditFailure->clear();
  if (!records.enabled) {
    if (reason) *reason = QStringLiteral("the station keeps no records ([Records] Enabled=0)");
    return false;
  }
  StationDb db(records.databasePath);
  if (!db.open(reason)) return false;
  qint64 before = 0;
  if (!db.replaceSocket(serialNumber, QDateTime::currentMSecsSinceEpoch(), OsUserName(), reason, &before)) return false;
  // Set on success only; after a false return the caller's value is untouched.
  if (insertionsBefore) *insertionsBefore = before;
  const AuditEntry entry{QLatin1String(kAuditSocketReplaced), SocketReplacedText(serialNumber, before),
                         SocketReplacedText(serialNumber, 0)};
  QString why;
  // RecordAudit stands first in the condition, so the row is attempted even when the caller passes
  // no auditFailure.
  if (!RecordAudit(records, program, entry, &why) && auditFailure) *auditFailure = AuditFailureLine(records, entry, why);
  return true;
}

}  // namespace kesto
