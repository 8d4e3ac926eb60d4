#include "records/recorded_serials.h"

#include "base/shared_file.h"
#include "records/recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <set>
#include <utility>

namespace kesto {

RecordedSerials ReadRecordedSerials(const QString& databasePath) {
  RecordedSerials out;
  const QString native = QDir::toNativeSeparators(databasePath);
  if (QFileInfo::exists(databasePath)) {
    StationDb db(databasePath);
    QString reason;
    if (!db.open(&reason)) {
      out.reason = QStringLiteral("the station database %1 cannot be read: %2").arg(native, reason);
      return out;
    }
    bool read = false;
    out.boxes = db.serialBoxes(&read);
    if (!read) {
      out.reason = QStringLiteral("the station database %1 cannot be read").arg(native);
      return out;
    }
  }
  // The runs that wait for the database: whole lines, appended under the spool's lock. A
  // line that cannot be read is the recorder's to set aside.
  const QString spoolPath = StationRecorder::SpoolPathFor(databasePath);
  if (QFileInfo(spoolPath).size() > 0) {
    SharedFileLock lock(spoolPath);
    QString reason;
    QFile spool(spoolPath);
    if (!lock.take(&reason) || !spool.open(QIODevice::ReadOnly)) {
      if (reason.isEmpty()) reason = FileErrorText(spool);
      out.reason = QStringLiteral("the spool %1 cannot be read: %2").arg(QDir::toNativeSeparators(spoolPath), reason);
      return out;
    }
    // A run of the spool that is in the database already (taken in, the spool not emptied)
    // counts once.
    std::set<std::pair<QString, int>> stored;
    for (const StationDb::SerialBox& b : out.boxes) stored.emplace(b.runId, b.slot);
    for (const QByteArray& line : spool.readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      const std::optional<RunRow> run = RunRow::fromJson(QJsonDocument::fromJson(line).object());
      if (!run) continue;
      for (const BoxRow& b : run->boxes) {
        if (b.serial.isEmpty() || stored.count({run->runId, b.slot}) > 0) continue;
        out.boxes.push_back({b.serial, b.verdict, run->runId, b.slot});
        ++out.spooledBoxes;
      }
    }
  }
  out.ok = true;
  return out;
}

}  // namespace kesto
