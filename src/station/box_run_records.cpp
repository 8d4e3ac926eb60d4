#include "station/box_run_records.h"

#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"

#include <type_traits>
#include <variant>

namespace kesto {
namespace {

bool IsSlot(int slot) { return slot >= 0 && slot < kMaxProgrammers; }

}  // namespace

BoxRunRecords::BoxRunRecords(ProgrammingRun& run, MessageLog& log, Hooks hooks, QObject* parent)
    : QObject(parent), run_(run), log_(log), hooks_(std::move(hooks)) {
  // Direct: the end of a box run is recorded while the run emits it, with that box's daily log
  // block selected.
  connect(&run_, &ProgrammingRun::boxRunStarted, this, &BoxRunRecords::started, Qt::DirectConnection);
  connect(&run_, &ProgrammingRun::boxRunFinished, this, &BoxRunRecords::finished, Qt::DirectConnection);
}

BoxRunRecords::~BoxRunRecords() = default;

void BoxRunRecords::onEvent(const RunEvent& event) {
  std::visit(
      [this, &event](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // The mode's runs begin and end with the box signals; a run's own start and end are
        // no box run's.
        if constexpr (!std::is_same_v<E, run_event::RunStarted> && !std::is_same_v<E, run_event::RunEnded>) {
          if (!IsSlot(e.slot)) return;
          const auto slot = static_cast<std::size_t>(e.slot);
          if constexpr (std::is_same_v<E, run_event::BoxFound>) found_[slot] = event;
          if (inProgress_[slot]) records_[slot]->onEvent(event);
        }
      },
      event);
}

void BoxRunRecords::onProgress(int slot, int blocksDone) {
  if (!IsSlot(slot) || !inProgress_[static_cast<std::size_t>(slot)]) return;
  records_[static_cast<std::size_t>(slot)]->onProgress(slot, blocksDone);
}

void BoxRunRecords::started(int slot) {
  if (!IsSlot(slot)) return;
  const auto i = static_cast<std::size_t>(slot);
  // A box's run begins only after its last one ended; one still open here would otherwise be
  // lost, so it is kept as cut short.
  if (inProgress_[i]) {
    noteImage(slot);
    const RecordLabels l = labels();
    RecordRunCutShort(*records_[i], l, hooks_.stores(*records_[i], l));
  }
  records_[i] = std::make_unique<RunRecord>();
  records_[i]->begin();
  inProgress_[i] = true;
  if (found_[i]) records_[i]->onEvent(*found_[i]);
}

void BoxRunRecords::finished(int slot, RunEnd end) {
  if (!IsSlot(slot)) return;
  const auto i = static_cast<std::size_t>(slot);
  if (!inProgress_[i]) return;  // no start was seen: nothing of it to record
  inProgress_[i] = false;
  RunRecord& record = *records_[i];
  // The run emits the end with the box's daily log block selected; so it is here, whoever emits it.
  const MessageLog::SelectedBlock block(log_, slot);
  noteImage(slot);
  record.onEvent(run_event::RunEnded{end});
  const RunEnd ended = record.finish();
  const RecordLabels l = labels();
  const RunEndRecorded recorded = RecordRunEnd(record, ended, l, hooks_.stores(record, l));
  if (hooks_.recorded) hooks_.recorded(slot, record, ended, recorded);
}

std::vector<BoxRunRecords::CutShort> BoxRunRecords::recordCutShort() {
  std::vector<CutShort> cut;
  for (int slot = 0; slot < kMaxProgrammers; ++slot) {
    const auto i = static_cast<std::size_t>(slot);
    if (!inProgress_[i]) continue;
    inProgress_[i] = false;  // recorded once
    noteImage(slot);
    const RecordLabels l = labels();
    cut.push_back({slot, RecordRunCutShort(*records_[i], l, hooks_.stores(*records_[i], l))});
  }
  return cut;
}

const RunRecord* BoxRunRecords::record(int slot) const {
  return IsSlot(slot) ? records_[static_cast<std::size_t>(slot)].get() : nullptr;
}

bool BoxRunRecords::inProgress(int slot) const { return IsSlot(slot) && inProgress_[static_cast<std::size_t>(slot)]; }

bool BoxRunRecords::anyInProgress() const {
  for (const bool running : inProgress_)
    if (running) return true;
  return false;
}

RecordLabels BoxRunRecords::labels() const {
  RecordLabels labels = hooks_.labels();
  labels.mode = QStringLiteral("independent");
  return labels;
}

// The image facts of the load the box's run made at its start (its name alone before any).
void BoxRunRecords::noteImage(int slot) {
  const QString path = hooks_.imagePath ? hooks_.imagePath() : QString();
  if (const RomImage* image = hooks_.image ? hooks_.image(slot) : nullptr)
    records_[static_cast<std::size_t>(slot)]->noteImage(ImageFacts::Of(*image, path));
  else
    records_[static_cast<std::size_t>(slot)]->noteImage(ImageFacts::Of(RomImage(), path));
}

}  // namespace kesto
