#include "records/recorder.h"

#include "base/app_settings.h"
#include "base/shared_file.h"
#include "base/ticks.h"
#include "records/station_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>
#include <QThread>

namespace kesto {
namespace {

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

// An absolute path ignores the folder; a relative one is resolved against it. "../data/runs.db"
// from "/etc/kesto" gives "/etc/data/runs.db".
QString Absolute(const QString& path, const QString& folder) {
  return QDir::cleanPath(QFileInfo(QDir(folder), path).absoluteFilePath());
}

// Compact JSON has no line breaks, and those inside strings are escaped, so write() can split the
// spool at each '\n' and get whole runs.
QByteArray SpoolLine(const RunRow& run) { return QJsonDocument(run.toJson()).toJson(QJsonDocument::Compact) + '\n'; }

// A line of the spool as a run; nothing for a line cut short by a crash or not a run at all.
std::optional<RunRow> SpooledRun(const QByteArray& line) { return RunRow::fromJson(QJsonDocument::fromJson(line).object()); }

int NonEmptyLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  int n = 0;
  for (const QByteArray& line : file.readAll().split('\n'))
    if (!line.trimmed().isEmpty()) ++n;
  return n;
}

// The spool's runs into `db`, exactly once by their run ids, in transactions of at most about
// kTakeInTransactionMs each with kTakeInPauseMs between them; the lines that cannot be read
// are set aside (and said). The spool is emptied once every run is in. False, with the reason,
// when the database did not take them (those of the transactions done so far are in: the
// spool keeps them all, and they are not taken in twice).
bool TakeInSpool(StationDb& db, const QString& path, StationRecorder::Outcome& out, QString* reason) {
  const QString spoolPath = StationRecorder::SpoolPathFor(path);
  if (QFileInfo(spoolPath).size() <= 0) return true;
  SharedFileLock lock(spoolPath);
  QString lockReason;
  if (!lock.take(&lockReason)) return true;  // another program is at it: a later run takes them in
  QFile spool(spoolPath);
  if (!spool.open(QIODevice::ReadWrite)) return true;
  std::vector<RunRow> waiting;
  QByteArray rejected;
  int rejectedLines = 0;
  for (const QByteArray& line : spool.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    std::optional<RunRow> r = SpooledRun(line);
    if (r) {
      waiting.push_back(std::move(*r));
    } else {
      rejected += line + '\n';  // cut short by a crash: kept for a person to look at
      ++rejectedLines;
    }
  }
  std::size_t next = 0;
  while (next < waiting.size()) {
    // Between two transactions the write lock is free for longer than a waiting program
    // sleeps between its looks at it.
    if (next > 0) QThread::msleep(kTakeInPauseMs);
    const std::uint32_t began = GetTickCount32();
    if (!db.insertSomeRuns(waiting, &next, [began] { return GetTickCount32() - began < kTakeInTransactionMs; }, reason))
      return false;
  }
  QString keepReason;
  const bool kept = rejected.isEmpty() ||
                    AppendToSharedFile(StationRecorder::RejectedPathFor(path), rejected, AppendKind::Lines, &keepReason);
  if (kept && rejectedLines > 0) {
    out.spoolRejected = rejectedLines;
    out.errorLines << StationRecorder::RejectedText(path, rejectedLines);
  }
  if (!kept)  // the spool keeps them (its runs, in the database now, are not taken in twice)
    out.errorLines << QStringLiteral("ERROR! Unreadable lines of \"%1\" could not be kept aside: %2")
                          .arg(Native(spoolPath), keepReason);
  else if (!spool.resize(0) || !SyncToDisk(spool))
    out.errorLines << QStringLiteral("ERROR! Spool file \"%1\" could not be emptied: %2 (its runs are in the "
                                     "database and will not be taken in twice).")
                          .arg(Native(spoolPath), FileErrorText(spool));
  out.spoolTakenIn = static_cast<int>(waiting.size());
  return true;
}

}  // namespace

RecordsConfig RecordsConfig::From(const AppSettings& settings, const QString& settingsFolder, const QString& logFolder,
                                  const QString& option, const QString& currentFolder) {
  RecordsConfig c;
  c.enabled = settings.RecordsEnabled;
  c.station = settings.RecordsStation.trimmed().isEmpty() ? QSysInfo::machineHostName() : settings.RecordsStation.trimmed();
  c.lineDatabase = settings.RecordsLineDatabase.trimmed();
  // The command line wins over the setting, and the setting over the default; a setting of blanks
  // counts as not given. The default uses the parent of the log folder: "/opt/k/logs" puts the
  // database in "/opt/k".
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

StationRecorder::SpoolState StationRecorder::ReadSpoolState(const QString& databasePath) {
  SpoolState state;
  QFile spool(SpoolPathFor(databasePath));
  if (spool.open(QIODevice::ReadOnly))
    for (const QByteArray& line : spool.readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      ++(SpooledRun(line) ? state.waiting : state.unreadable);
    }
  state.rejected = NonEmptyLines(RejectedPathFor(databasePath));
  return state;
}

QString StationRecorder::RejectedText(const QString& databasePath, int lines) {
  return QStringLiteral("ERROR! %1 line(s) of spool file \"%2\" could not be read as a run (cut short or not a run): "
                        "set aside in \"%3\" for a person to look at.")
      .arg(lines)
      .arg(Native(SpoolPathFor(databasePath)), Native(RejectedPathFor(databasePath)));
}

StationRecorder::Outcome StationRecorder::record(const RunRow& run) { return write(&run, true); }
StationRecorder::Outcome StationRecorder::store(const RunRow& run) { return write(&run, false); }
StationRecorder::Outcome StationRecorder::takeInSpool() { return write(nullptr, true); }

StationRecorder::Outcome StationRecorder::write(const RunRow* run, bool takeIn) {
  Outcome out;
  if (!config_.enabled) {
    out.stored = true;
    return out;
  }
  const QString path = config_.databasePath;
  const QString spoolPath = SpoolPathFor(path);

  // One attempt at the database: this run in one short transaction of its own, then the
  // spool's runs (in transactions of a bounded length, so that another program's end is not
  // held up past its busy timeout by a large spool). A spool that cannot be taken in now is
  // said, and waits for a later run; this run is in.
  QString reason;
  StationDb::Failure failure = StationDb::Failure::None;
  const auto attempt = [&]() -> bool {
    StationDb db(path);
    if (!db.open(&reason)) {
      failure = db.failure();
      return false;
    }
    if (run && !db.insertRun(*run, &reason)) {
      failure = db.failure();
      return false;
    }
    if (takeIn) {
      QString takeInReason;
      if (!TakeInSpool(db, path, out, &takeInReason)) {
        if (!run) {
          reason = takeInReason;
          failure = db.failure();
          return false;
        }
        out.errorLines << QStringLiteral("ERROR! Records database \"%1\": the runs waiting in \"%2\" could not be taken "
                                         "in now (%3); they wait for a later run.")
                              .arg(Native(path), Native(spoolPath), takeInReason);
      }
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
