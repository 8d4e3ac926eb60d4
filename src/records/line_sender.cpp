/*
 * Moves finished runs and audit rows from the station's own database to the line database, and
 * words the result for display. A pass reads a batch of unsent rows, inserts it in the line
 * database, and only then marks it sent at the station, until nothing waits or something fails.
 * The background thread repeats such passes, sleeping until woken after a complete one and for a
 * growing pause after an incomplete one. The thread and its owner share one state block, guarded
 * by one mutex for the sleep and wake flags and another for the report callback.
 */
#include "records/line_sender.h"

#include "records/line_db.h"
#include "records/station_db.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kesto {
namespace {

QString LocalMinute(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

QString LineConninfo(const QString& conninfo) {
  // The name must stand at the start or after white space, so a longer key that merely ends in
  // connect_timeout does not count. A value already in the string is kept.
  static const QRegularExpression timeout(QStringLiteral("(^|\\s)connect_timeout\\s*="));
  const QString trimmed = conninfo.trimmed();
  if (timeout.match(trimmed).hasMatch()) return trimmed;
  return trimmed + QStringLiteral(" connect_timeout=%1").arg(kLineConnectTimeoutSeconds);
}

// Doubles up to the cap: a pause of 1000 gives 2000, or kLineRetryLastMs where that is smaller.
int NextLineRetryPauseMs(int pauseMs) { return std::min(pauseMs * 2, kLineRetryLastMs); }

QString LineSetAsideText(const LineSetAside& run) {
  return QStringLiteral("Run %1 of %2 is set aside: the line database refused it (%3).")
      .arg(run.runId, LocalMinute(run.startedMs), run.why);
}

QString LineSetAsideCountText(qint64 runs) {
  return QStringLiteral("%1 run(s) are set aside, refused by the line database for their values; \"records check\" "
                        "names them.")
      .arg(runs);
}

// Asks only the station database, never the server; the reason given is the one noted by an
// earlier pass.
LineStatus WaitingRuns(const QString& stationDbPath) {
  LineStatus s;
  StationDb station(stationDbPath);
  if (!station.open(&s.error)) return s;
  const StationDb::Waiting w = station.waiting();
  s.waiting = w.runs;
  s.oldestWaitingMs = w.oldestStartedMs;
  s.setAsideTotal = w.setAside;
  s.auditWaiting = w.audit;
  s.ok = w.runs == 0 && w.audit == 0;
  if (!s.ok) {
    s.why = w.why;
    s.error = w.error;
  }
  return s;
}

// Makes one pass on the calling thread, with both databases opened for this pass alone. Runs that
// arrive meanwhile are picked up too, since each batch is read afresh.
LineStatus SendWaitingRuns(const QString& stationDbPath, const QString& conninfo, const std::function<bool()>& stop,
                           int batchRuns) {
  LineStatus s;
  StationDb station(stationDbPath);
  QString raw;
  if (!station.open(&raw)) {
    s.why = QStringLiteral("station database unreadable");
    s.error = QStringLiteral("the station database cannot be read: ") + raw;
    return s;
  }
  const auto stopped = [&stop] { return stop && stop(); };
  LineDb::Failure failure = LineDb::Failure::None;
  QString stationFailure;
  // Marking follows the line database's commit. If it fails, the runs stay unsent and go again in
  // a later pass, where insertRuns counts ids already there as sent.
  const auto sent = [&](const QStringList& ids) {
    if (station.markSent(ids, QDateTime::currentMSecsSinceEpoch(), &raw)) {
      s.sent += static_cast<int>(ids.size());
      return true;
    }
    stationFailure = raw;
    return false;
  };
  std::vector<RunRow> batch = station.unsentRuns(batchRuns);
  std::vector<AuditRow> audit = station.unsentAudit(kLineBatchAuditRows);
  // With nothing to send, no connection to the server is opened at all.
  const bool tried = !batch.empty() || !audit.empty();
  if (tried) {
    LineDb line(LineConninfo(conninfo));
    if (!line.open(&raw)) failure = line.failure();
    while (failure == LineDb::Failure::None && stationFailure.isEmpty() && !batch.empty() && !stopped()) {
      if (line.insertRuns(batch, &raw, stop)) {
        QStringList ids;
        for (const RunRow& r : batch) ids << r.runId;
        if (!sent(ids)) break;
      } else if (line.failure() == LineDb::Failure::Content) {
        // One at a time: the runs the server refuses are set aside and named, the rest go on.
        for (const RunRow& r : batch) {
          if (stopped()) break;
          if (line.insertRuns({r}, &raw, stop)) {
            // Leaves only the inner loop; stationFailure, now set, ends the outer one.
            if (!sent({r.runId})) break;
            continue;
          }
          if (line.failure() != LineDb::Failure::Content) {
            failure = line.failure();
            break;
          }
          // Copied before setAside, which is handed the same raw for its own error text.
          const QString why = raw.simplified();
          if (!station.setAside(r.runId, why, &raw)) {
            stationFailure = raw;
            break;
          }
          s.setAside.push_back({r.runId, r.startedMs, why});
        }
      } else {
        failure = line.failure();
        break;
      }
      // Every run of the last batch must be marked or set aside by now, or the same ones would
      // come back. Of three runs with the second refused, the first and third are marked sent and
      // the second set aside.
      batch = station.unsentRuns(batchRuns);
    }
    // The audit rows after the runs, in batches of their own: marked sent once the line
    // database has them.
    while (failure == LineDb::Failure::None && stationFailure.isEmpty() && !audit.empty() && !stopped()) {
      if (!line.insertAudit(audit, &raw, stop)) {
        failure = line.failure();
        break;
      }
      std::vector<qint64> ids;
      for (const AuditRow& r : audit) ids.push_back(r.id);
      if (!station.markAuditSent(ids, QDateTime::currentMSecsSinceEpoch(), &raw)) {
        stationFailure = raw;
        break;
      }
      s.auditSent += static_cast<int>(ids.size());
      audit = station.unsentAudit(kLineBatchAuditRows);
    }
  }
  if (failure != LineDb::Failure::None) {
    s.why = LineDb::FailureWords(failure);
    s.error = s.why + QStringLiteral(": ") + raw.simplified();  // libpq's lines as one
  } else if (!stationFailure.isEmpty()) {
    s.why = QStringLiteral("station database unwritable");
    s.error = s.why + QStringLiteral(": ") + stationFailure.simplified();
  }
  const StationDb::Waiting w = station.waiting();
  s.waiting = w.runs;
  s.oldestWaitingMs = w.oldestStartedMs;
  s.setAsideTotal = w.setAside;
  s.auditWaiting = w.audit;
  // Judged by what still waits, not by whether a step failed; runs set aside have a count of their
  // own.
  s.ok = s.waiting == 0 && s.auditWaiting == 0;
  if (s.ok) {
    s.why.clear();
    s.error.clear();
  }
  // Kept for the programs that only count what waits; a pass cut short by the program's own
  // end says nothing of the server.
  if ((tried || !w.why.isEmpty()) && !stopped())
    station.noteLinePass(QDateTime::currentMSecsSinceEpoch(), s.why, s.error, &raw);
  return s;
}

// The short form, with the failure in a few words; empty up to and including kLineWaitingToShow
// runs.
QString LineWaitingLabel(const LineStatus& status) {
  if (status.waiting <= kLineWaitingToShow) return {};
  QString text = QStringLiteral("%1 runs wait for the line database").arg(status.waiting);
  if (status.oldestWaitingMs) text += QStringLiteral(" since %1").arg(LocalMinute(*status.oldestWaitingMs));
  if (!status.why.isEmpty()) text += QStringLiteral(": ") + status.why;
  return text;
}

// As LineWaitingLabel, but with the full error text.
QString LineWaitingText(const LineStatus& status) {
  if (status.waiting <= kLineWaitingToShow) return {};
  QString text = QStringLiteral("%1 runs wait for the line database").arg(status.waiting);
  if (status.oldestWaitingMs) text += QStringLiteral(" since %1").arg(LocalMinute(*status.oldestWaitingMs));
  if (!status.error.isEmpty()) text += QStringLiteral(": ") + status.error;
  return text;
}

LineSenderThread::LineSenderThread(QString stationDbPath, QString conninfo, std::function<void(const LineStatus&)> report)
    : shared_(std::make_shared<Shared>()) {
  shared_->stationDbPath = std::move(stationDbPath);
  shared_->conninfo = std::move(conninfo);
  shared_->report = std::move(report);
  // The thread holds its own reference to the shared state and never touches the LineSenderThread
  // object, so it can outlive it.
  thread_ = std::thread([shared = shared_] { Loop(shared); });
}

// Waits at most kLineStopWaitMs for the thread to end, but for as long as a report under way
// takes. The report must therefore neither destroy the sender nor wait for the thread that does.
LineSenderThread::~LineSenderThread() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Set under the mutex, so it cannot fall between the loop's check of its condition and its
    // going to sleep, where the notification would be lost.
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  {
    // A report under way ends first; none starts after this.
    std::lock_guard<std::mutex> lock(shared_->reporting);
    shared_->reportOff = true;
  }
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    ended = shared_->changed.wait_for(lock, std::chrono::milliseconds(kLineStopWaitMs), [this] { return shared_->ended.load(); });
  }
  if (ended)
    thread_.join();
  else
    thread_.detach();  // it holds its own share of what it uses
}

// Several calls during one pass lead to a single further pass.
void LineSenderThread::wake() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->woken = true;
  }
  shared_->changed.notify_all();
}

void LineSenderThread::Loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  int pauseMs = kLineRetryFirstMs;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stop) {
    // Cleared before the pass, not after: a wake that comes during the pass stays set and makes
    // the wait below return at once.
    s.woken = false;
    // Released for the pass, so that wake() and the destructor need not wait for the server.
    lock.unlock();
    const LineStatus status = SendWaitingRuns(s.stationDbPath, s.conninfo, [&s] { return s.stop.load(); });
    {
      std::lock_guard<std::mutex> reporting(s.reporting);
      if (s.report && !s.reportOff) s.report(status);
    }
    lock.lock();
    if (s.stop) break;
    if (status.ok) {
      pauseMs = kLineRetryFirstMs;
      s.changed.wait(lock, [&s] { return s.stop.load() || s.woken.load(); });
    } else {
      // Unreachable or refusing: again after a pause, or at once when a new run comes.
      s.changed.wait_for(lock, std::chrono::milliseconds(pauseMs), [&s] { return s.stop.load() || s.woken.load(); });
      // Grows after a wake as well; only a pass that leaves nothing waiting resets it.
      pauseMs = NextLineRetryPauseMs(pauseMs);
    }
  }
  // Set under the mutex as the last use of the flags, so a join after seeing it is short.
  s.ended = true;
  lock.unlock();
  s.changed.notify_all();
}

}  // namespace kesto
