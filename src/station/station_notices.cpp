/*
 * Turns a station's bench, bridge library, records settings and facts into message log lines and
 * into the labels of a run record. CheckLibraryVersion and LineDatabaseUsable also return what
 * they found, so a caller can act on it as well as show it. The version found can travel on in
 * StationFacts to StationRecordLabels, which writes it through recordText. No state is kept here
 * between calls.
 */
#include "station/station_notices.h"

#include "base/os_user.h"
#include "base/run_event.h"
#include "base/text.h"
#include "link/bridge.h"
#include "log/message_log.h"
#include "records/line_db.h"

#include <QCoreApplication>

namespace kesto {

void ShowSimulatedBench(MessageLog& log, const QString& benchFile) {
  log.ShowLine(QStringLiteral("SIMULATED BENCH: %1 - no real box is used.").arg(FileNameOnly(benchFile)), LineColour::Blue);
}

QString LibraryVersion::recordText() const { return word ? QStringLiteral("0x") + Hex(*word, 8) : QString(); }

LibraryVersion CheckLibraryVersion(Bridge& bridge, MessageLog& log, bool sayUnreadable) {
  LibraryVersion out;
  std::uint32_t version = 0;
  // A failed call leaves word empty rather than 0, so tooOld stays false and an unreadable version
  // does not bring up the block for old drivers.
  if (bridge.ZB_GetLibraryVersion(&version) == ZB_OK) out.word = version;
  if (!out.word && sayUnreadable)
    log.ShowLine(QStringLiteral("ERROR! ZBBRIX.dll library version could not be read."), LineColour::Red);
  // The limit itself is accepted: 0x30117 shows the block, 0x30118 does not.
  if (out.tooOld()) {
    log.ShowLine(Separator(), LineColour::Red);
    log.ShowLine(QStringLiteral("ERROR! ZBBRIX.dll library too old."), LineColour::Red);
    log.ShowLine(QStringLiteral("Please install new drivers from QARO web site."), LineColour::Red);
    log.ShowLine(Separator(), LineColour::Red);
  }
  return out;
}

bool LineDatabaseUsable(const RecordsConfig& config, MessageLog& log) {
  // Records off or an empty connection string gives false without a line; only a string that
  // LineDb refuses is said in red.
  if (!config.enabled || config.lineDatabase.isEmpty()) return false;
  const QString refusal = LineDb::Refusal(config.lineDatabase);
  if (refusal.isEmpty()) return true;
  log.ShowLine(QStringLiteral("ERROR! [Records] LineDatabase cannot be used: %1. Nothing is sent to the line database.")
                   .arg(refusal),
               LineColour::Red);
  return false;
}

RecordLabels StationRecordLabels(const StationFacts& facts) {
  RecordLabels labels;
  labels.station = facts.station;
  labels.simulated = facts.simulated;
  if (facts.program) labels.phasesRequested << TransferPhaseName(TransferPhase::Program);
  if (facts.verify) labels.phasesRequested << TransferPhaseName(TransferPhase::Verify);
  labels.programVersion = QCoreApplication::applicationVersion();
  labels.libraryVersion = facts.library.recordText();
  labels.frontEnd = facts.frontEnd;
  labels.latencyTimerMs = facts.latencyTimerMs;
  if (facts.job) {
    labels.jobName = facts.job->name;
    labels.jobRevision = facts.job->revision;
    labels.jobSha256 = facts.job->fileSha256;
  }
  labels.osUser = OsUserName();
  return labels;
}

}  // namespace kesto
