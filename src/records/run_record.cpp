/*
 * Folds the events of one run into a record per box, then turns these records into JSON lines and
 * into the row for the station database. onEvent() and onProgress() fill a map keyed by slot, with
 * phase times in milliseconds on a clock that begin() restarts. At the end, finish() copies out
 * the judged boxes, or interruptedBoxes() those whose write had started; both also stamp the end
 * time. Json() and Row() read that time, the run id and the image facts, so they belong after one
 * of the two and after noteImage().
 */
#include "records/run_record.h"

#include "base/text.h"
#include "rom/rom_image.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QUuid>

#include <algorithm>
#include <type_traits>

namespace kesto {
namespace {

// The facts of an error that apply, by name; numbers as numbers.
QJsonObject FieldsJson(const BoxErrorFields& f) {
  // A fact without a value leaves no key at all, so an error with no facts gives an empty object
  // rather than a row of nulls. The tests ask whether a value is there, not whether it is zero.
  QJsonObject o;
  if (f.phase) o.insert(QStringLiteral("phase"), TransferPhaseName(*f.phase));
  if (f.block) o.insert(QStringLiteral("block"), *f.block);
  if (f.address) o.insert(QStringLiteral("address"), static_cast<qint64>(*f.address));
  if (f.expected) o.insert(QStringLiteral("expected"), *f.expected);
  if (f.actual) o.insert(QStringLiteral("actual"), *f.actual);
  if (f.baud) o.insert(QStringLiteral("baud"), static_cast<qint64>(*f.baud));
  return o;
}

}  // namespace

// With no default case, a compiler that checks switches can point out an enumerator added without
// its text; a value outside the enumeration gives an empty text.
QString RunEndText(RunEnd end) {
  switch (end) {
    case RunEnd::Results: return QStringLiteral("every box got its verdict");
    case RunEnd::NoOptions: return QStringLiteral("no programming option chosen");
    case RunEnd::ImageNotLoaded: return QStringLiteral("the ROM image could not be loaded");
    case RunEnd::NoBox: return QStringLiteral("no programmer box could be opened");
    case RunEnd::GenerationMismatch: return QStringLiteral("the ROM image is for the other chip generation");
    case RunEnd::SerialRefused: return QStringLiteral("the serial number settings or journal cannot be used");
    case RunEnd::SerialsExhausted: return QStringLiteral("fewer serial numbers are left than boxes were found");
    case RunEnd::BoxCountRefused: return QStringLiteral("another number of boxes was found than expected");
    case RunEnd::QuantityRefused: return QStringLiteral("the job's quantity does not allow the start");
  }
  return {};
}

// These words go into stored records, so changing one splits new rows from those already written.
QString RunEndWord(RunEnd end) {
  switch (end) {
    case RunEnd::Results: return QStringLiteral("results");
    case RunEnd::NoOptions: return QStringLiteral("no_options");
    case RunEnd::ImageNotLoaded: return QStringLiteral("image_not_loaded");
    case RunEnd::NoBox: return QStringLiteral("no_box");
    case RunEnd::GenerationMismatch: return QStringLiteral("generation_mismatch");
    case RunEnd::SerialRefused: return QStringLiteral("serial_refused");
    case RunEnd::SerialsExhausted: return QStringLiteral("serials_exhausted");
    case RunEnd::BoxCountRefused: return QStringLiteral("box_count_refused");
    case RunEnd::QuantityRefused: return QStringLiteral("quantity_refused");
  }
  return {};
}

ImageFacts ImageFacts::Of(const RomImage& image, const QString& path) {
  ImageFacts facts;
  facts.fileName = FileNameOnly(path);
  // An image that holds no load, or the load of another file name, must not lend its size and hash
  // to this path. For path "a.bin" with "b.bin" loaded, the result is the name "a.bin", size -1
  // and two empty texts.
  if (image.Sha256.isEmpty() || image.FileName != facts.fileName) return facts;
  facts.size = image.FileSize;
  facts.sha256 = QString::fromLatin1(image.Sha256.toHex());
  facts.generation = QString::fromLatin1(GenerationOf(image.ImageIsFirstGen).name);
  return facts;
}

// Phases still running or ended in failure have ok false and stay out; the order is that in which
// they started.
QStringList BoxRecord::phasesDone() const {
  QStringList done;
  for (const PhaseTime& p : phases)
    if (p.ok) done << p.name;
  return done;
}

QString BoxRecord::errorText() const {
  if (const BoxError* e = firstError(); e && !e->text.isEmpty()) return e->text;
  // Reached also when a first error exists but has an empty text. Other verdicts without an error
  // text give an empty result, which Json() writes as null.
  if (verdict == Verdict::NotReopened)
    return QStringLiteral("KESTO: %1 - the box could not be reopened at the end of the run.").arg(slot);
  return {};
}

// Started here too, so that elapsed() has a valid clock even for events that arrive before any
// begin().
RunRecord::RunRecord() { clock_.start(); }

// The reset has to come first, since it replaces every member, the clock included; a start time or
// id set before it would be lost.
void RunRecord::begin() {
  *this = RunRecord();
  begun_ = true;
  startTime_ = QDateTime::currentDateTime();
  runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

void RunRecord::noteImage(const ImageFacts& image) {
  // Without a begin() there is no id or start time yet, and the records need both. Each such call
  // draws a new id, so it should come once, before the records are built. begun_ stays false,
  // which endWord() relies on.
  if (!begun_) {
    startTime_ = QDateTime::currentDateTime();
    runId_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
  }
  image_ = image;
}

// The first mention of a slot creates its record, whichever event or progress report brings it.
// Such a record starts with verdict Fail but judged false, so finish() leaves it out until a
// verdict arrives.
BoxRecord& RunRecord::box(int slot) {
  auto [it, added] = boxes_.try_emplace(slot);
  if (added) it->second.slot = slot;
  return it->second;
}

void RunRecord::onEvent(const RunEvent& event) {
  // Read once, before the event is handled. A RunStarted restarts the clock, but its branch does
  // not use this value.
  const qint64 now = clock_.elapsed();
  std::visit(
      [this, now](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, run_event::RunStarted>) {
          begin();
        } else if constexpr (std::is_same_v<E, run_event::RunEnded>) {
          end_ = e.end;
        } else {
          // Every event other than the run's start and end must carry a slot; a new kind without
          // one does not compile here.
          BoxRecord& b = box(e.slot);
          if constexpr (std::is_same_v<E, run_event::BoxFound>) {
            b.locationId = e.locationId;
            b.serialNumber = e.serialNumber;
            b.description = e.description;
          } else if constexpr (std::is_same_v<E, run_event::ChipIdentified>) {
            b.chip = ChipGenerationName(e.generation);
          } else if constexpr (std::is_same_v<E, run_event::PhaseStarted>) {
            // An end of -1 marks the phase as open until its PhaseEnded arrives.
            b.phases.push_back({TransferPhaseName(e.phase), now, -1, false});
            b.blocksDone = 0;
            // The number counts as written only once programming starts, so SerialAssigned has to
            // come before this event; a verify phase leaves `serial` alone.
            if (const auto given = serialGiven_.find(e.slot); given != serialGiven_.end() && e.phase == TransferPhase::Program)
              b.serial = given->second;
          } else if constexpr (std::is_same_v<E, run_event::PhaseEnded>) {
            // Closes the last phase only if it is still open and has the same name, so a second or
            // unmatched end cannot overwrite a time already taken.
            if (!b.phases.empty() && b.phases.back().endMs < 0 && b.phases.back().name == TransferPhaseName(e.phase)) {
              b.phases.back().endMs = now;
              b.phases.back().ok = e.ok;
            }
          } else if constexpr (std::is_same_v<E, run_event::BoxFailed>) {
            b.failures.push_back(e.error);
          } else if constexpr (std::is_same_v<E, run_event::LedsSet>) {
            // A failed LED command leaves the last state that was set successfully.
            if (e.ok) b.passLed = e.pass;
          } else if constexpr (std::is_same_v<E, run_event::BoxVerdict>) {
            b.verdict = e.verdict;
            // Needed beside the verdict, because Fail is also the value a box starts with.
            b.judged = true;
          } else if constexpr (std::is_same_v<E, run_event::SerialAssigned>) {
            serialGiven_[e.slot] = e.value;
          } else if constexpr (std::is_same_v<E, run_event::SerialFound>) {
            b.serialFound = e.blank ? QString() : e.value;
            // Tells a blank field, which leaves `serialFound` empty, from one that was never read.
            b.serialRead = true;
          }
        }
      },
      event);
}

void RunRecord::onProgress(int slot, int blocksDone) { box(slot).blocksDone = blocksDone; }

RunEnd RunRecord::finish() {
  // Cleared first, so a second call does not list the boxes twice and an end without results
  // leaves boxes() empty.
  finished_.clear();
  endTime_ = QDateTime::currentDateTime();
  // A run that never reported its end counts as one that found no box.
  const RunEnd end = end_.value_or(RunEnd::NoBox);
  if (end != RunEnd::Results) return end;
  // The map yields the boxes in ascending slot order; they are copies, which later events do not
  // change.
  for (const auto& [slot, b] : boxes_)
    if (b.judged) finished_.push_back(b);
  return RunEnd::Results;
}

QString RunRecord::endWord(RunEnd end) const {
  return !begun_ && end == RunEnd::Results ? QStringLiteral("watch_ended") : RunEndWord(end);
}

std::vector<BoxRecord> RunRecord::interruptedBoxes() {
  endTime_ = QDateTime::currentDateTime();
  std::vector<BoxRecord> out;
  for (const auto& [slot, box] : boxes_) {
    // A write that has already finished counts as well, so a box stopped during its verify is
    // included, while one that only verified is not.
    const bool writeStarted = std::any_of(box.phases.begin(), box.phases.end(), [](const PhaseTime& p) {
      return p.name == TransferPhaseName(TransferPhase::Program);
    });
    if (!writeStarted) continue;
    // The verdict is changed in a copy; the live record keeps its own.
    BoxRecord b = box;
    b.verdict = Verdict::Interrupted;
    out.push_back(b);
  }
  return out;
}

QJsonObject RunRecord::Json(const BoxRecord& b, const RecordLabels& labels) const {
  const auto textOrNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
  // Converting to a fixed offset makes the ISO text end in that offset, such as +02:00; a plain
  // local time would be written without one. An invalid time becomes null.
  const auto timeText = [](const QDateTime& when) {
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
  o.insert(QStringLiteral("serial_number"), textOrNull(b.serialNumber));
  o.insert(QStringLiteral("description"), textOrNull(b.description));
  o.insert(QStringLiteral("slot"), b.slot);
  o.insert(QStringLiteral("chip"), b.chip.isEmpty() ? QJsonValue() : QJsonValue(b.chip));
  o.insert(QStringLiteral("image_file"), image_.fileName);
  // A size of 0 is written as a number; only the -1 of an image not loaded becomes null.
  o.insert(QStringLiteral("image_size"), image_.size < 0 ? QJsonValue() : QJsonValue(image_.size));
  o.insert(QStringLiteral("image_sha256"), image_.sha256.isEmpty() ? QJsonValue() : QJsonValue(image_.sha256));
  o.insert(QStringLiteral("generation"), textOrNull(image_.generation));
  o.insert(QStringLiteral("phases_requested"), QJsonArray::fromStringList(labels.phasesRequested));
  o.insert(QStringLiteral("phases_done"), QJsonArray::fromStringList(b.phasesDone()));
  o.insert(QStringLiteral("verdict"), VerdictWord(b.verdict));
  const QString error = b.errorText();
  o.insert(QStringLiteral("error"), error.isEmpty() ? QJsonValue() : QJsonValue(error));
  // A box that was not reopened and reported no error has a sentence under "error", yet null for
  // its code and fields.
  const BoxError* first = b.firstError();
  o.insert(QStringLiteral("error_code"), first ? QJsonValue(BoxErrorCodeName(first->code)) : QJsonValue());
  o.insert(QStringLiteral("error_fields"), first ? QJsonValue(FieldsJson(first->fields)) : QJsonValue());
  o.insert(QStringLiteral("leds"), b.passLed ? QJsonValue(*b.passLed ? QStringLiteral("pass") : QStringLiteral("fail"))
                                             : QJsonValue());
  QJsonObject elapsed;
  // Phases still open are skipped, failed ones are timed too. A start at 1200 and an end at 4700
  // give 3500; if a phase ran twice, the later time replaces the earlier.
  for (const PhaseTime& p : b.phases)
    if (p.endMs >= 0) elapsed.insert(p.name, p.endMs - p.startMs);
  o.insert(QStringLiteral("elapsed_ms"), elapsed);
  o.insert(QStringLiteral("latency_timer_ms"), labels.latencyTimerMs ? QJsonValue(*labels.latencyTimerMs) : QJsonValue());
  o.insert(QStringLiteral("simulated"), labels.simulated);
  o.insert(QStringLiteral("mode"), labels.mode);
  // The job's keys only under a job (the lines of a run without one have none, as before), the
  // account whenever it is known.
  const auto putText = [&o](const char* key, const QString& text) {
    if (!text.isEmpty()) o.insert(QLatin1String(key), text);
  };
  putText("job_name", labels.jobName);
  putText("job_revision", labels.jobRevision);
  putText("job_sha256", labels.jobSha256);
  putText("os_user", labels.osUser);
  // Only with serial numbers on: the lines of a station without them stay as they were.
  if (!b.serial.isEmpty()) o.insert(QStringLiteral("serial"), b.serial);
  // Three cases: no key when the field was not read, null when it was blank, otherwise the text
  // found.
  if (b.serialRead) o.insert(QStringLiteral("serial_found"), b.serialFound.isEmpty() ? QJsonValue() : QJsonValue(b.serialFound));
  return o;
}

RunRow RunRecord::Row(const std::vector<BoxRecord>& boxes, const RecordLabels& labels, const QString& runEnd) const {
  RunRow r;
  r.runId = runId_;
  r.station = labels.station;
  r.frontEnd = labels.frontEnd;
  // A run without a start time gets 0, as this column is not optional; a missing end time or image
  // size stays unset instead.
  r.startedMs = startTime_.isValid() ? startTime_.toMSecsSinceEpoch() : 0;
  if (endTime_.isValid()) r.endedMs = endTime_.toMSecsSinceEpoch();
  r.imageFile = image_.fileName;
  if (image_.size >= 0) r.imageSize = image_.size;
  r.imageSha256 = image_.sha256;
  r.generation = image_.generation;
  // These two say what was requested; what each box completed is in its phasesDone.
  r.program = labels.phasesRequested.contains(TransferPhaseName(TransferPhase::Program));
  r.verify = labels.phasesRequested.contains(TransferPhaseName(TransferPhase::Verify));
  r.latencyTimerMs = labels.latencyTimerMs;
  r.programVersion = labels.programVersion;
  r.libraryVersion = labels.libraryVersion;
  r.operatorName = labels.operatorName;
  r.workOrder = labels.workOrder;
  r.simulated = labels.simulated;
  r.runEnd = runEnd;
  r.mode = labels.mode;
  r.jobName = labels.jobName;
  r.jobRevision = labels.jobRevision;
  r.jobSha256 = labels.jobSha256;
  r.osUser = labels.osUser;
  // The caller chooses the boxes, so the same code serves finished and interrupted runs, and the
  // rows keep the order given.
  for (const BoxRecord& b : boxes) {
    BoxRow row;
    row.slot = b.slot;
    row.locationId = Hex(b.locationId, 8);
    row.serialNumber = b.serialNumber;
    row.description = b.description;
    row.chip = b.chip;
    row.phasesDone = b.phasesDone();
    row.verdict = VerdictWord(b.verdict);
    if (const BoxError* e = b.firstError()) {
      row.errorCode = BoxErrorCodeName(e->code);
      row.errorFields = FieldsJson(e->fields);
    }
    row.errorText = b.errorText();
    for (const PhaseTime& p : b.phases) {
      if (p.endMs < 0) continue;
      // Milliseconds become seconds here, 3500 giving 3.5, while the JSON lines keep milliseconds.
      // A phase without an end leaves its column unset.
      const double seconds = static_cast<double>(p.endMs - p.startMs) / 1000.0;
      if (p.name == TransferPhaseName(TransferPhase::Program)) row.writeSeconds = seconds;
      if (p.name == TransferPhaseName(TransferPhase::Verify)) row.verifySeconds = seconds;
    }
    if (b.passLed) row.leds = *b.passLed ? QStringLiteral("pass") : QStringLiteral("fail");
    row.serial = b.serial;
    if (b.serialRead) row.serialFound = b.serialFound;  // empty: the field was blank
    r.boxes.push_back(std::move(row));
  }
  return r;
}

}  // namespace kesto
