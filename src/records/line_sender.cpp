/*
 * Copies unsent runs from the station database to the line database in batches and reports what is
 * left. SendWaitingRuns is one complete pass: it opens the databases, loops over batches, then
 * counts the rest. LineSenderThread repeats that pass on its own thread; wake() and the destructor
 * reach loop() through two flags and a condition variable, and the mutex is free while a pass
 * runs.
 */
#include "records/line_sender.h"

#include "records/line_db.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kesto {

// The key must stand at the start or after white space, so a longer key that merely ends in it
// does not count. "host=db dbname=runs" gets " connect_timeout=5" appended.
QString LineConninfo(const QString& conninfo) {
  static const QRegularExpression timeout(QStringLiteral("(^|\\s)connect_timeout\\s*="));
  const QString trimmed = conninfo.trimmed();
  if (timeout.match(trimmed).hasMatch()) return trimmed;
  return trimmed + QStringLiteral(" connect_timeout=%1").arg(kLineConnectTimeoutSeconds);
}

LineStatus WaitingRuns(const QString& stationDbPath) {
  LineStatus s;
  StationDb station(stationDbPath);
  if (!station.open(&s.error)) return s;
  const StationDb::Waiting w = station.waiting();
  s.waiting = w.runs;
  s.oldestWaitingMs = w.oldestStartedMs;
  s.ok = w.runs == 0;
  return s;
}

LineStatus SendWaitingRuns(const QString& stationDbPath, const QString& conninfo, const std::function<bool()>& stop,
                           int batchRuns) {
  LineStatus s;
  {
    StationDb station(stationDbPath);
    if (!station.open(&s.error)) {
      s.error = QStringLiteral("the station database cannot be read: ") + s.error;
      return s;
    }
    std::vector<RunRow> batch = station.unsentRuns(batchRuns);
    // With nothing to send, no connection to the line database is tried.
    if (!batch.empty()) {
      LineDb line(LineConninfo(conninfo));
      if (line.open(&s.error)) {
        while (!batch.empty() && !(stop && stop())) {
          if (!line.insertRuns(batch, &s.error)) break;
          QStringList ids;
          for (const RunRow& r : batch) ids << r.runId;
          // A failure here must end the loop: unsentRuns would hand out the same batch again
          // without end. The next pass repeats the batch.
          if (!station.markSent(ids, QDateTime::currentMSecsSinceEpoch(), &s.error)) break;
          s.sent += static_cast<int>(batch.size());
          batch = station.unsentRuns(batchRuns);
        }
      }
    }
    // Counted after a failed or stopped pass too, so the status covers whatever is left.
    const StationDb::Waiting w = station.waiting();
    s.waiting = w.runs;
    s.oldestWaitingMs = w.oldestStartedMs;
  }
  s.ok = s.waiting == 0;
  if (s.ok) s.error.clear();
  return s;
}

QString LineWaitingText(const LineStatus& status) {
  if (status.waiting <= kLineWaitingToShow) return {};
  QString text = QStringLiteral("%1 runs wait for the line database").arg(status.waiting);
  if (status.oldestWaitingMs)
    text += QStringLiteral(" since %1")
                .arg(QDateTime::fromMSecsSinceEpoch(*status.oldestWaitingMs).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
  if (!status.error.isEmpty()) text += QStringLiteral(": ") + status.error;
  return text;
}

LineSenderThread::LineSenderThread(QString stationDbPath, QString conninfo, std::function<void(const LineStatus&)> report)
    : stationDbPath_(std::move(stationDbPath)), conninfo_(std::move(conninfo)), report_(std::move(report)) {
  thread_ = std::thread([this] { loop(); });
}

LineSenderThread::~LineSenderThread() {
  {
    // Set under the mutex so that loop() cannot miss it between testing its condition and falling
    // asleep, which would leave join() hanging.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineSenderThread::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void LineSenderThread::loop() {
  int pauseMs = kLineRetryFirstMs;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Cleared before the pass: a wake() during it sets the flag again, and the wait below returns
    // at once.
    woken_ = false;
    lock.unlock();
    const LineStatus status = SendWaitingRuns(stationDbPath_, conninfo_, [this] { return stop_.load(); });
    if (report_ && !stop_) report_(status);
    lock.lock();
    if (stop_) break;
    if (status.ok) {
      pauseMs = kLineRetryFirstMs;
      changed_.wait(lock, [this] { return stop_ || woken_; });
    } else {
      // Unreachable or refusing: again after a pause, or at once when a new run comes.
      changed_.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return stop_ || woken_; });
      // Failed passes wait 2, 4, 8, 16, 32, then 60 seconds. A wake cuts one pause short without
      // resetting the series.
      pauseMs = std::min(pauseMs * 2, kLineRetryLastMs);
    }
  }
}

}  // namespace kesto
