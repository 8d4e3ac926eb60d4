#include "records/recorder.h"

#include "base/app_settings.h"
#include "base/shared_file.h"
#include "records/station_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>

namespace kesto {
namespace {

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

QString Absolute(const QString& path, const QString& folder) {
  return QDir::cleanPath(QFileInfo(QDir(folder), path).absoluteFilePath());
}

QByteArray SpoolLine(const RunRow& run) { return QJsonDocument(run.toJson()).toJson(QJsonDocument::Compact) + '\n'; }

}  // namespace

RecordsConfig RecordsConfig::From(const AppSettings& settings, const QString& settingsFolder, const QString& logFolder,
                                  const QString& option, const QString& currentFolder) {
  RecordsConfig c;
  c.enabled = settings.RecordsEnabled;
  c.station = settings.RecordsStation.trimmed().isEmpty() ? QSysInfo::machineHostName() : settings.RecordsStation.trimmed();
  c.lineDatabase = settings.RecordsLineDatabase.trimmed();
  if (!option.isEmpty()) {
    c.databasePath = Absolute(option, currentFolder);
    c.defaultPlace = false;
    c.enabled = true;  // named on the command line: wanted
  } else if (!settings.RecordsDatabase.trimmed().isEmpty()) {
    c.databasePath = Absolute(settings.RecordsDatabase.trimmed(), settingsFolder);
    c.defaultPlace = false;
  } else {
    // Beside the daily log folder: in the program's folder in the portable layout, in the
    // user's data folder in the installed one.
    c.databasePath = QDir::cleanPath(QFileInfo(logFolder).absolutePath() + QLatin1Char('/') +
                                     QLatin1String(kRecordsFileName));
  }
  return c;
}

QString RecordsAnnouncement(const RecordsConfig& config) {
  if (!config.enabled) return QStringLiteral("Run records: off");
  if (config.defaultPlace) return {};
  return QStringLiteral("Run records: %1").arg(Native(config.databasePath));
}

StationRecorder::Outcome StationRecorder::record(const RunRow& run) { return write(&run); }
StationRecorder::Outcome StationRecorder::takeInSpool() { return write(nullptr); }

StationRecorder::Outcome StationRecorder::write(const RunRow* run) {
  Outcome out;
  if (!config_.enabled) {
    out.stored = true;
    return out;
  }
  const QString path = config_.databasePath;
  const QString spoolPath = SpoolPathFor(path);

  // One attempt at the database: the spool's runs first (they are older), then this run.
  QString reason;
  StationDb::Failure failure = StationDb::Failure::None;
  const auto attempt = [&]() -> bool {
    StationDb db(path);
    if (!db.open(&reason)) {
      failure = db.failure();
      return false;
    }
    if (QFileInfo(spoolPath).size() > 0) {
      SharedFileLock lock(spoolPath);
      QString lockReason;
      if (lock.take(&lockReason)) {
        QFile spool(spoolPath);
        if (spool.open(QIODevice::ReadWrite)) {
          std::vector<RunRow> waiting;
          QByteArray rejected;
          for (const QByteArray& line : spool.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            std::optional<RunRow> r = RunRow::fromJson(QJsonDocument::fromJson(line).object());
            if (r)
              waiting.push_back(std::move(*r));
            else
              rejected += line + '\n';  // cut short by a crash: kept for a person to look at
          }
          if (!db.insertRuns(waiting, &reason)) {
            failure = db.failure();
            return false;
          }
          QString keepReason;
          if (!rejected.isEmpty() &&
              !AppendToSharedFile(spoolPath + QStringLiteral(".rejected"), rejected, AppendKind::Lines, &keepReason))
            out.errorLines << QStringLiteral("ERROR! Unreadable lines of \"%1\" could not be kept aside: %2")
                                  .arg(Native(spoolPath), keepReason);
          else if (!spool.resize(0) || !SyncToDisk(spool))
            out.errorLines << QStringLiteral("ERROR! Spool file \"%1\" could not be emptied: %2 (its runs are in the "
                                             "database and will not be taken in twice).")
                                  .arg(Native(spoolPath), FileErrorText(spool));
          out.spoolTakenIn = static_cast<int>(waiting.size());
        }
      }
    }
    if (run && !db.insertRun(*run, &reason)) {
      failure = db.failure();
      return false;
    }
    if (!config_.lineDatabase.isEmpty()) {
      const StationDb::Waiting w = db.waiting();
      out.lineWaiting = w.runs;
      out.lineOldestWaitingMs = w.oldestStartedMs;
      out.lineWhy = w.why;
      out.lineError = w.error;
      out.lineSetAside = w.setAside;
    }
    return true;
  };

  bool stored = attempt();
  if (!stored && failure == StationDb::Failure::NotADatabase) {
    // Never written over: moved aside (under the lock, once, by whichever program sees it
    // first) and a new database started.
    SharedFileLock lock(path);
    QString lockReason;
    if (lock.take(&lockReason)) {
      QString probeReason;
      bool stillBroken = false;
      {
        StationDb probe(path);
        stillBroken = !probe.open(&probeReason) && probe.failure() == StationDb::Failure::NotADatabase;
      }
      QString movedTo;
      QString moveReason;
      if (stillBroken && StationDb::MoveAside(path, &movedTo, &moveReason))
        out.errorLines << QStringLiteral("ERROR! Records database \"%1\" is not a valid database (%2): moved aside to "
                                         "\"%3\", a new one is started.")
                              .arg(Native(path), reason, Native(movedTo));
      else if (stillBroken)
        out.errorLines << QStringLiteral("ERROR! Records database \"%1\" is not a valid database (%2) and cannot be "
                                         "moved aside: %3")
                              .arg(Native(path), reason, moveReason);
    }
    stored = attempt();
  }
  if (stored) {
    out.stored = true;
    return out;
  }
  if (!run) {
    out.errorLines << QStringLiteral("ERROR! Records database \"%1\" cannot be written: %2.").arg(Native(path), reason);
    return out;
  }
  QString spoolReason;
  if (AppendToSharedFile(spoolPath, SpoolLine(*run), AppendKind::Lines, &spoolReason)) {
    out.spooled = true;
    out.errorLines << QStringLiteral("ERROR! Records database \"%1\" cannot be written: %2. The run waits in \"%3\" "
                                     "and goes into the database with a later run.")
                          .arg(Native(path), reason, Native(spoolPath));
  } else {
    out.errorLines << QStringLiteral("ERROR! Records database \"%1\" cannot be written: %2; nor its spool file \"%3\": "
                                     "%4. This run is not in the records.")
                          .arg(Native(path), reason, Native(spoolPath), spoolReason);
  }
  return out;
}

}  // namespace kesto
