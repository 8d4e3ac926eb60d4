/*
 * Gathers what one run did to the programmer boxes by matching the exact texts the run shows, then
 * settles the verdicts and shapes the JSON records. Lines and progress build up live boxes per
 * slot; at the end finish() joins these with the programmer table and the saved status trail,
 * while interruptedBoxes() covers a run that was cut short. begin() must come before a run's first
 * line, because it wipes all state. At the end of a run the order is controls enabled, statuses,
 * yield shown, finish(); in another order the trail no longer matches the boxes.
 */
#include "cli/run_record.h"

#include "base/text.h"
#include "rom/rom_image.h"

#include <QJsonArray>
#include <QUuid>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>

namespace kesto::cli {
namespace {

// The run's texts this record listens for.
const QString kWriting = QStringLiteral("Writting Flash.");
const QString kVerifying = QStringLiteral("Verifying Flash.");
const QString kSuccessful = QStringLiteral("Operation successful.");
const QString kFailed = QStringLiteral("Operation failed.");
const QString kFirstGenChip = QStringLiteral("SNX1 Chip detected.");
const QString kSecondGenChip = QStringLiteral("SNX2 Chip detected.");
const QString kImageNotLoaded = QStringLiteral("ERROR! ROM File not loaded.");
// Only the start of a line: onLine() tests it as a prefix, while the other texts must match in
// full.
const QString kMismatchStart = QStringLiteral("ERROR! Can't programm ");
const QString kNoOptions = QStringLiteral("Please select programming options.");
const QString kStatusPassed = QStringLiteral("Status: OK.");
// Differs from the status of a failed box, "Status: Error!.", by the missing full stop alone, so
// it must be compared whole and not as a prefix.
const QString kStatusNotReopened = QStringLiteral("Status: Error!");

const QString kPhaseProgram = QStringLiteral("program");
const QString kPhaseVerify = QStringLiteral("verify");

}  // namespace

QString VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::Pass: return QStringLiteral("pass");
    case Verdict::Fail: return QStringLiteral("fail");
    case Verdict::NotReopened: return QStringLiteral("not_reopened");
    case Verdict::Interrupted: return QStringLiteral("interrupted");
  }
  // There is no default label, so a compiler can warn when a new enumerator is left out; a value
  // outside the enum gives empty text.
  return {};
}

QString RunEndText(RunEnd end) {
  switch (end) {
    case RunEnd::Results: return QStringLiteral("every box got its verdict");
    case RunEnd::NoOptions: return QStringLiteral("no programming option chosen");
    case RunEnd::ImageNotLoaded: return QStringLiteral("the ROM image could not be loaded");
    case RunEnd::NoBox: return QStringLiteral("no programmer box could be opened");
    case RunEnd::GenerationMismatch: return QStringLiteral("the ROM image is for the other chip generation");
  }
  return {};
}

ImageFacts ImageFacts::Of(const RomImage& image, const QString& path) {
  ImageFacts facts;
  facts.fileName = FileNameOnly(path);
  // Without a load of this very file, size stays -1 and the hash stays empty, and Json() writes
  // both as null.
  if (image.Sha256.isEmpty() || image.FileName != facts.fileName) return facts;
  facts.size = image.FileSize;
  facts.sha256 = QString::fromLatin1(image.Sha256.toHex());
  return facts;
}

// A phase that is still open has ok false, so it is left out just as a failed one is.
QStringList BoxRecord::phasesDone() const {
  QStringList done;
  for (const PhaseTime& p : phases)
    if (p.ok) done << p.name;
  return done;
}

QString BoxRecord::errorText() const {
  if (!errors.isEmpty()) return errors.constFirst();
  if (verdict == Verdict::NotReopened)
    return QStringLiteral("KESTO: %1 - the box could not be reopened at the end of the run.").arg(slot);
  // A box that failed or was interrupted without a red line also ends here, so it is the verdict
  // and not an empty text that tells a pass.
  return {};
}

// Starting the clock here makes elapsedMs() usable before begin().
RunRecord::RunRecord() { clock_.start(); }

// Assigning a fresh record clears the flags, boxes and trails together and restarts the clock, so
// phase times count from this moment. `image` must not be a reference to this record's own
// image(), which is reset before it is copied.
void RunRecord::begin(const ImageFacts& image) {
  *this = RunRecord();
  begun_ = true;
  startTime_ = QDateTime::currentDateTime();
  runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  image_ = image;
}

// After begin() only the image facts change, so the id and start time stay those of the run.
// Without it begun_ stays false, and a further call would make a new id and time.
void RunRecord::noteImage(const ImageFacts& image) {
  if (!begun_) {
    startTime_ = QDateTime::currentDateTime();
    runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  }
  image_ = image;
}

BoxRecord& RunRecord::box(int slot) {
  // An existing entry keeps its phases and errors; the slot number is filled in just for a new
  // one.
  auto [it, added] = boxes_.try_emplace(slot);
  if (added) it->second.slot = slot;
  return it->second;
}

void RunRecord::onLine(const QString& text) {
  // These three texts name no box, so they fail the pattern below and leave just a flag, which
  // finish() reads if no yield was shown.
  if (text == kImageNotLoaded) imageNotLoaded_ = true;
  if (text.startsWith(kMismatchStart)) generationMismatch_ = true;
  if (text == kNoOptions) noOptions_ = true;

  // "KESTO: %d - ..." and "ERROR! KESTO: %d - ..." are about one box.
  static const QRegularExpression boxLine(QStringLiteral("^(ERROR! )?KESTO: (\\d+) - (.*)$"));
  // For example, "ERROR! KESTO: 2 - text" gives "ERROR! " in group 1, "2" in group 2 and "text" in
  // group 3; group 1 is empty for an ordinary line.
  const QRegularExpressionMatch m = boxLine.match(text);
  if (!m.hasMatch()) return;
  const int slot = m.captured(2).toInt();
  // interruptedBoxes() indexes the table with this number, so a slot outside the table must not
  // get an entry.
  if (slot < 0 || slot >= kMaxProgrammers) return;
  const QString rest = m.captured(3);
  BoxRecord& b = box(slot);
  if (!m.captured(1).isEmpty()) {
    // A red line does not end the open phase; only the two "Operation" texts do.
    b.errors << text;
    return;
  }
  const qint64 now = clock_.elapsed();
  if (rest == kWriting || rest == kVerifying) {
    // The end time of -1 marks the phase as open. A phase started at 1200 ms and ended at 4700 ms
    // is later written as 3500.
    b.phases.push_back({rest == kWriting ? kPhaseProgram : kPhaseVerify, now, -1, false});
    b.blocksDone = 0;
  } else if ((rest == kSuccessful || rest == kFailed) && !b.phases.empty() && b.phases.back().endMs < 0) {
    // The condition lets an end text close just a phase that is still open; one that comes before
    // any phase, or a second one, changes nothing.
    b.phases.back().endMs = now;
    b.phases.back().ok = rest == kSuccessful;
  } else if (rest == kFirstGenChip) {
    b.chip = QStringLiteral("SNX1");
  } else if (rest == kSecondGenChip) {
    b.chip = QStringLiteral("SNX2");
  }
}

void RunRecord::onProgress(int slot, int blocksDone) { box(slot).blocksDone = blocksDone; }

// Drops the statuses shown while the run was working, so that the trail starts with the first box
// of the end report.
void RunRecord::onControlsEnabled() { statusTrail_.clear(); }

void RunRecord::onStatus(const QString& text) { statusTrail_ << text; }

void RunRecord::onYieldShown() {
  resultsShown_ = true;
  // A copy, so that statuses arriving after the yield cannot shift the match between trail and
  // boxes.
  resultsTrail_ = statusTrail_;
}

RunEnd RunRecord::finish(const ProgrammerTable& table) {
  finished_.clear();
  endTime_ = QDateTime::currentDateTime();
  if (!resultsShown_) {
    // The flags count only when no yield was shown, and the first one set in this order names the
    // reason. NoBox is what remains when none is set.
    if (noOptions_) return RunEnd::NoOptions;
    if (imageNotLoaded_) return RunEnd::ImageNotLoaded;
    if (generationMismatch_) return RunEnd::GenerationMismatch;
    return RunEnd::NoBox;
  }

  // Slots that hold a box, in slot order, since the trail has one entry per box and not per slot.
  // With locations at slots 0 and 2 and none at 1, found is {0, 2}, and trail entry 1 belongs to
  // slot 2.
  std::vector<int> found;
  const int count = std::clamp(table.ProgrammerCount, 0, kMaxProgrammers);
  for (int s = 0; s < count; ++s)
    if (table.LocationId[static_cast<std::size_t>(s)] != 0) found.push_back(s);
  // One status per box found; should that ever not hold, SlotReady alone decides.
  const bool trailFits = resultsTrail_.size() == static_cast<qsizetype>(found.size());

  for (std::size_t k = 0; k < found.size(); ++k) {
    const int s = found[k];
    const auto i = static_cast<std::size_t>(s);
    // A box that showed no line gets an entry here, so each box found has a record. The verdict
    // goes into the copy, not into the live box.
    BoxRecord b = box(s);
    b.locationId = table.LocationId[i];
    const bool ready = table.SlotReady[i] != 0;
    // Tested before SlotReady, so a box that is marked ready but could not be reopened does not
    // pass. With a fitting trail, a pass needs both the ready mark and the OK status.
    if (trailFits && resultsTrail_.at(static_cast<qsizetype>(k)) == kStatusNotReopened)
      b.verdict = Verdict::NotReopened;
    else if (ready && (!trailFits || resultsTrail_.at(static_cast<qsizetype>(k)) == kStatusPassed))
      b.verdict = Verdict::Pass;
    else
      b.verdict = Verdict::Fail;
    finished_.push_back(b);
  }
  return RunEnd::Results;
}

std::vector<BoxRecord> RunRecord::interruptedBoxes(const ProgrammerTable& table) {
  endTime_ = QDateTime::currentDateTime();
  std::vector<BoxRecord> out;
  for (const auto& [slot, box] : boxes_) {
    // A box that was only verifying was not being written, so it gets no interrupted record.
    const bool writeStarted = std::any_of(box.phases.begin(), box.phases.end(),
                                          [](const PhaseTime& p) { return p.name == kPhaseProgram; });
    if (!writeStarted) continue;
    BoxRecord b = box;
    b.verdict = Verdict::Interrupted;
    b.locationId = table.LocationId[static_cast<std::size_t>(slot)];
    out.push_back(b);
  }
  return out;
}

QJsonObject RunRecord::Json(const BoxRecord& b, const RecordLabels& labels) const {
  const auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
  const auto timeText = [](const QDateTime& when) {
    // The conversion to a fixed offset makes the ISO text carry it, such as "+02:00"; a plain
    // local time would be written without one.
    return when.isValid() ? QJsonValue(when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs)) : QJsonValue();
  };
  QJsonObject o;
  o.insert(QStringLiteral("run_id"), runId_);
  o.insert(QStringLiteral("time"), timeText(startTime_));
  o.insert(QStringLiteral("end_time"), timeText(endTime_));
  o.insert(QStringLiteral("station"), labels.station);
  o.insert(QStringLiteral("operator"), textOrNull(labels.operatorName));
  o.insert(QStringLiteral("work_order"), textOrNull(labels.workOrder));
  o.insert(QStringLiteral("program_version"), labels.programVersion);
  o.insert(QStringLiteral("library_version"), textOrNull(labels.libraryVersion));
  // The same 8 hex digits as everywhere else the box is named.
  o.insert(QStringLiteral("location_id"), Hex(b.locationId, 8));
  o.insert(QStringLiteral("slot"), b.slot);
  o.insert(QStringLiteral("chip"), b.chip.isEmpty() ? QJsonValue() : QJsonValue(b.chip));
  o.insert(QStringLiteral("image_file"), image_.fileName);
  o.insert(QStringLiteral("image_size"), image_.size < 0 ? QJsonValue() : QJsonValue(image_.size));
  o.insert(QStringLiteral("image_sha256"), image_.sha256.isEmpty() ? QJsonValue() : QJsonValue(image_.sha256));
  o.insert(QStringLiteral("phases_requested"), QJsonArray::fromStringList(labels.phasesRequested));
  o.insert(QStringLiteral("phases_done"), QJsonArray::fromStringList(b.phasesDone()));
  o.insert(QStringLiteral("verdict"), VerdictWord(b.verdict));
  const QString error = b.errorText();
  o.insert(QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error));
  QJsonObject elapsed;
  // Open phases have no duration and are left out. The phase name is the key, so a repeated phase
  // keeps the time of its last finished pass.
  for (const PhaseTime& p : b.phases)
    if (p.endMs >= 0) elapsed.insert(p.name, p.endMs - p.startMs);
  o.insert(QStringLiteral("elapsed_ms"), elapsed);
  o.insert(QStringLiteral("simulated"), labels.simulated);
  return o;
}

}  // namespace kesto::cli
