/*
 * Keeps a job within its quantity by placing holds in the station database and settling them when
 * starts end. The start gate leads to ask and ended: an accepted ask files the hold's id in holds_
 * by slot, ended moves it to pending_, and settlePending writes it to the database, keeping what
 * fails for a later call. The lock file must be taken before the first hold and stay until both
 * containers are empty, since other programs read its absence as the holder's end.
 */
#include "station/station_quantity.h"

#include "log/message_log.h"
#include "records/station_db.h"
#include "run/programming_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace kesto {
namespace {

// Whether the program that holds the lock file at `path` has ended: the file is not there, or
// its process no longer runs (the stale file is taken away). Age alone never makes it stale:
// a program holds it for as long as its starts hold chips.
bool HolderEnded(const QString& path) {
  QLockFile lock(path);
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0)) return false;  // held by a program that runs (or not to be read: kept)
  lock.unlock();                       // and removed
  return true;
}

QString JobLabel(const RunJob& job) { return QStringLiteral("Job %1 revision %2").arg(job.name, job.revision); }

}  // namespace

// With 40 of 100 left and 4 held, the line ends "40 of 100 chips left (4 held by runs in
// progress)."; with none held the bracket is dropped.
QString StationQuantity::LeftText(const RunJob& job, qint64 left, qint64 held) {
  QString text = QStringLiteral("%1: %2 of %3 chips left").arg(JobLabel(job)).arg(left).arg(job.quantity.value_or(0));
  if (held > 0) text += QStringLiteral(" (%1 held by runs in progress)").arg(held);
  return text + QLatin1Char('.');
}

QString StationQuantity::RefusalText(const RunJob& job, qint64 left, int needed) {
  return QStringLiteral("ERROR! %1: %2 of %3 chips left, this start needs %4. No chip was written.")
      .arg(JobLabel(job))
      .arg(left)
      .arg(job.quantity.value_or(0))
      .arg(needed);
}

QString StationQuantity::RecordsOffText(const RunJob& job) {
  return QStringLiteral(
             "ERROR! %1 has a quantity of %2 chips, counted in the station database, and run records are off "
             "([Records] Enabled=0). No chip was written.")
      .arg(JobLabel(job))
      .arg(job.quantity.value_or(0));
}

StationQuantity::StationQuantity(RunJob job, RecordsConfig records, MessageLog& log)
    : job_(std::move(job)), records_(std::move(records)), log_(log),
      holder_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

StationQuantity::~StationQuantity() {
  // The pass count of a cut-short start is unknown, so -1 has the whole hold counted.
  for (const auto& [slot, holdId] : holds_) pending_.push_back({holdId, -1});
  holds_.clear();
  settlePending();
  // A hold that could not be let go stays counted: the lock file goes with this program, and
  // the next start of another program counts it as passed.
}

QString StationQuantity::lockPath(const QString& holder) const {
  return records_.databasePath + QStringLiteral(".quantity-") + holder + QStringLiteral(".lock");
}

bool StationQuantity::openDb(QString* reason) {
  if (db_) return true;
  auto db = std::make_unique<StationDb>(records_.databasePath, kQuantityBusyTimeoutMs);
  // db_ is set only after a successful open, so a failure is tried afresh at the next call.
  if (!db->open(reason)) return false;
  db_ = std::move(db);
  return true;
}

bool StationQuantity::holdLock(QString* reason) {
  if (lock_) return true;
  auto lock = std::make_unique<QLockFile>(lockPath(holder_));
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) {
    *reason = QStringLiteral("its lock file %1 cannot be made").arg(QDir::toNativeSeparators(lockPath(holder_)));
    return false;
  }
  lock_ = std::move(lock);
  return true;
}

void StationQuantity::settlePending() {
  if (pending_.empty()) return;
  QString reason;
  if (!openDb(&reason)) return;
  std::vector<Pending> left;
  for (const Pending& p : pending_)
    if (!db_->settleJobHold(p.holdId, p.passed, &reason)) left.push_back(p);
  pending_ = std::move(left);
  // Nothing held any more: the lock file goes.
  if (pending_.empty() && holds_.empty()) lock_.reset();
}

QString StationQuantity::ask(int slot, int boxes) {
  if (!records_.enabled) return RecordsOffText(job_);
  // Earlier ends are settled before the new count: a hold of 4 that ended with 3 passes gives one
  // chip back to this start.
  settlePending();
  if (boxes <= 0) return {};  // nothing is powered, nothing held
  QString reason;
  // Captures reason by reference, so the text carries whatever the failed step below wrote there.
  const auto cannotCount = [this, &reason] {
    return QStringLiteral("ERROR! %1: the chips left cannot be counted: the station database %2: %3. No chip was written.")
        .arg(JobLabel(job_), QDir::toNativeSeparators(records_.databasePath), reason);
  };
  if (!openDb(&reason) || !holdLock(&reason)) return cannotCount();
  qint64 holdId = 0;
  StationDb::JobCount count;
  const bool read = db_->holdJobChips(
      job_.name, job_.revision, job_.quantity.value_or(0), boxes, holder_, QCoreApplication::applicationPid(),
      [this](const QString& holder) { return HolderEnded(lockPath(holder)); }, &holdId, &count, &reason);
  if (!read) {
    // Another slot's hold, or one not yet settled, still needs the lock file; it goes only when
    // neither exists.
    if (holds_.empty() && pending_.empty()) lock_.reset();
    return cannotCount();
  }
  // Clamped for display: a quantity of 100 with 103 used shows 0 left, not -3. The dereference
  // needs a job with a quantity, which SetQuantityGate checks before it creates this object.
  const qint64 left = std::max<qint64>(0, *job_.quantity - count.used());
  // The count was read but no hold was made: this is a refusal for quantity, not a database
  // failure.
  if (holdId == 0) {
    if (holds_.empty() && pending_.empty()) lock_.reset();
    return RefusalText(job_, left, boxes);
  }
  // One open hold per slot: ended must come before the same slot asks again, because this replaces
  // the id.
  holds_[slot] = holdId;
  const QString text = LeftText(job_, left, count.held);
  log_.ShowLine(text, LineColour::Navy);
  log_.AppendLogText(text);
  return {};
}

void StationQuantity::ended(int slot, int passed) {
  const auto it = holds_.find(slot);
  // A start that was refused or powered no box has no hold, so its end changes nothing.
  if (it == holds_.end()) return;
  const qint64 holdId = it->second;
  pending_.push_back({holdId, passed});
  holds_.erase(it);
  settlePending();
  // Only this run's own hold is looked for; older ones still waiting do not bring up the line
  // again.
  if (std::any_of(pending_.begin(), pending_.end(), [holdId](const Pending& p) { return p.holdId == holdId; })) {
    const QString text =
        QStringLiteral("ERROR! %1: the run's chips could not be counted in the station database yet; they stay held "
                       "until they are.")
            .arg(JobLabel(job_));
    log_.ShowLine(text, LineColour::Red);
    log_.AppendLogText(text);
  }
}

void SetQuantityGate(ProgrammingRun& run, const RunOptions& options, MessageLog& log) {
  if (!options.job || !options.job->quantity) {
    run.setStartGate({});
    return;
  }
  // Both callbacks share ownership, so the object lives as long as the gate and its destructor
  // settles what is open when the gate is replaced. It keeps a reference to log, which must
  // outlive it.
  auto quantity = std::make_shared<StationQuantity>(*options.job, options.records, log);
  run.setStartGate({[quantity](int slot, int boxes) { return quantity->ask(slot, boxes); },
                    [quantity](int slot, int passed) { quantity->ended(slot, passed); }});
}

}  // namespace kesto
