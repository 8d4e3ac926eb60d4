// Serial numbers in a run: the settings checked at START, what is left checked against the
// boxes found, a value reserved for every ready box before any chip is written, each box's
// own copy of the image, the outcomes at the end, and a verify-only run's read-back.

#include "run/run_impl.h"

#include "base/ini_file.h"
#include "base/text.h"

#include <QDir>

namespace kesto {

void ProgrammingRun::setSerialRecords(std::function<SerialRecords()> source) { d_->serialRecordsSource = std::move(source); }

void ProgrammingRun::setSerialNumbers(const SerialSettings& settings, const QString& settingsPath) {
  d_->viewPlan.reset();
  if (!settings.configured()) {
    d_->serialSettings.reset();
    d_->serialJournal.reset();
    return;
  }
  d_->serialSettings = settings;
  d_->serialJournal = std::make_unique<SerialJournal>(SerialJournal::PathFor(settingsPath), settingsPath);
  d_->viewPlan = SerialPlan::Make(settings, nullptr, nullptr);
}

std::optional<ProgrammingRun::SerialFieldView> ProgrammingRun::serialFieldView() const {
  if (!d_->viewPlan) return std::nullopt;
  SerialFieldView view;
  view.address = d_->viewPlan->address();
  view.size = d_->viewPlan->size();
  view.text = [plan = *d_->viewPlan](const QByteArray& field) {
    bool blank = false;
    const QString text = plan.Decode(field, &blank);
    return blank ? QString() : text;
  };
  return view;
}

void ProgrammingRun::Impl::EndForSerials(RunEnd end, bool portsOpen) {
  if (portsOpen) link.CloseAllPorts();
  host.enableControls();
  WriteRecords(false);
  serialPlan.reset();
  finished(end);
}

bool ProgrammingRun::Impl::CheckSerialSettings() {
  serialPlan.reset();
  serialOf = {};
  writeBegan = {};
  verdictOf = {};
  for (auto& copy : boxImage) copy.reset();
  for (QByteArray& field : serialReadBack) field.clear();
  if (!serialSettings) return true;
  QStringList refusals;
  serialPlan = SerialPlan::Make(*serialSettings, &image, &refusals);
  if (serialPlan) {
    viewPlan = serialPlan;
    return true;
  }
  for (const QString& line : refusals) {
    showRed(line);
    append(line);
  }
  EndForSerials(RunEnd::SerialRefused, false);
  return false;
}

bool ProgrammingRun::Impl::CheckSerialsLeft() {
  if (!serialPlan || !host.programTicked()) return true;
  SerialJournal::Fold fold;
  QString reason;
  if (!serialJournal->read(&fold, &reason)) {
    const QString text = QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be read: %2")
                             .arg(QDir::toNativeSeparators(serialJournal->path()), reason);
    showRed(text);
    append(text);
    EndForSerials(RunEnd::SerialRefused, true);
    return false;
  }
  // The journal against what the station's records hold: no value is given out while they
  // disagree, nor while a line of the journal cannot be read.
  serialRecords.reset();
  if (serialRecordsSource) serialRecords = serialRecordsSource();
  if (const QString refusal = serialJournal->refusal(*serialPlan, fold, serialRecords ? &*serialRecords : nullptr);
      !refusal.isEmpty()) {
    showRed(refusal);
    append(refusal);
    EndForSerials(RunEnd::SerialRefused, true);
    return false;
  }
  const SerialJournal::Status status = SerialJournal::Left(*serialPlan, fold, 1, nullptr);
  std::uint64_t found = 0;  // the boxes in the run (a slot left empty has none)
  for (int s = 0; s < count(); ++s) found += table().LocationId[static_cast<std::size_t>(s)] != 0 ? 1 : 0;
  if (status.left < found) {
    const QString text = QStringLiteral("ERROR! Serial numbers: %1 left, %2 boxes found. No chip was written.")
                             .arg(status.left)
                             .arg(found);
    showRed(text);
    append(text);
    EndForSerials(RunEnd::SerialsExhausted, true);
    return false;
  }
  // A counter near its end says so at every start.
  if (!serialPlan->isList() &&
      static_cast<long double>(status.left) * 100 <= static_cast<long double>(status.total) * kSerialLowPercent) {
    const QString text = QStringLiteral("Serial numbers: only %1 of %2 left (%3 % or fewer).")
                             .arg(status.left)
                             .arg(status.total)
                             .arg(kSerialLowPercent);
    showRed(text);
    append(text);
  }
  return true;
}

bool ProgrammingRun::Impl::ReserveSerials() {
  if (!serialPlan || !host.programTicked()) return true;
  std::vector<int> readySlots;
  for (int s = 0; s < count(); ++s)
    if (table().SlotReady[static_cast<std::size_t>(s)]) readySlots.push_back(s);
  if (readySlots.empty()) return true;
  std::vector<SerialValue> values;
  SerialJournal::Status after;
  QString reason;
  QString refusal;
  if (!serialJournal->reserve(*serialPlan, readySlots, serialRecords ? &*serialRecords : nullptr, &values, &after, &reason,
                              &refusal)) {
    // Another program may have taken the last ones since the check.
    const bool exhausted = refusal.isEmpty() && after.total > 0 && after.left < readySlots.size();
    const QString text = !refusal.isEmpty() ? refusal
                         : exhausted
                             ? QStringLiteral("ERROR! Serial numbers: %1 left, %2 boxes found. No chip was written.")
                                   .arg(after.left)
                                   .arg(readySlots.size())
                             : QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be written: %2")
                                   .arg(QDir::toNativeSeparators(serialJournal->path()), reason);
    showRed(text);
    append(text);
    EndForSerials(exhausted ? RunEnd::SerialsExhausted : RunEnd::SerialRefused, true);
    return false;
  }
  for (std::size_t k = 0; k < readySlots.size(); ++k) {
    const int s = readySlots[k];
    const auto i = static_cast<std::size_t>(s);
    serialOf[i] = values[k];
    // The box's own image: the shared one stays as the file gave it.
    boxImage[i] = std::make_unique<RomImage>(image);
    serialPlan->Place(values[k], boxImage[i]->buffer.data());
    const QString text = SlotText("KESTO: %d - Serial number ", s) + values[k].text + QLatin1Char('.');
    showGreen(text);
    append(text);
    event(run_event::SerialAssigned{s, values[k].text});
  }
  return true;
}

void ProgrammingRun::Impl::SettleSerials() {
  if (!serialPlan || !serialJournal) return;
  std::vector<SerialJournal::Outcome> outcomes;
  for (int s = 0; s < kMaxProgrammers; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (!serialOf[i]) continue;
    // A box with its verdict keeps it, also when the program is asked to end while the run's
    // records are written; one without was cut off while its chip was being written.
    SerialOutcome outcome = SerialOutcome::Unused;
    if (writeBegan[i]) {
      if (!verdictOf[i])
        outcome = SerialOutcome::Interrupted;
      else
        outcome = *verdictOf[i] == Verdict::Pass ? SerialOutcome::Pass : SerialOutcome::Fail;
    }
    outcomes.push_back({s, *serialOf[i], outcome});
    serialOf[i].reset();
  }
  if (outcomes.empty()) return;
  QString reason;
  if (!serialJournal->record(*serialPlan, outcomes, &reason)) {
    // The values stay reserved: counted as interrupted, never given out again.
    const QString text = QStringLiteral("ERROR! Serial numbers: the outcomes could not be written to %1: %2")
                             .arg(QDir::toNativeSeparators(serialJournal->path()), reason);
    showRed(text);
    append(text);
  }
}

void ProgrammingRun::Impl::ShowSerialFound(int slot) {
  const auto i = static_cast<std::size_t>(slot);
  if (!serialPlan || serialReadBack[i].isEmpty()) return;
  ShowSerialRead(slot, *serialPlan, serialReadBack[i]);
}

void ProgrammingRun::Impl::ShowSerialRead(int slot, const SerialPlan& plan, const QByteArray& field) {
  bool blank = false;
  const QString value = plan.Decode(field, &blank);
  if (blank) {
    const QString text = SlotText("KESTO: %d - Serial number field blank.", slot);
    showRed(text);
    append(text);
  } else {
    const QString text = SlotText("KESTO: %d - Serial number ", slot) + value + QStringLiteral(" found.");
    showGreen(text);
    append(text);
  }
  event(run_event::SerialFound{slot, value, blank});
}

}  // namespace kesto
