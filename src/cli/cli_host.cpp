#include "cli/cli_host.h"

#include "base/event_wait.h"
#include "base/text.h"
#include "base/ticks.h"
#include "rom/rom_image.h"
#include "station/box_run_records.h"

#include <algorithm>
#include <optional>

namespace kesto::cli {
namespace {

// The window's advice after an image that could not be loaded: it names a button kesto-cli
// does not have.
constexpr const char* kOpenFileAdvice = "Use 'Open File' button to load the file.";

constexpr std::uint32_t kLiveRedrawMs = 100;
constexpr int kTickerMs = 500;

}  // namespace

CliHost::CliHost(TerminalOutput& out, RunRecord& record, const RomImage& image, Choices choices)
    : out_(out), record_(record), image_(image), choices_(std::move(choices)) {
  lastDraw_ = GetTickCount32();
  ticker_.setInterval(kTickerMs);
  ticker_.callOnTimeout([this] { refreshLive(false); });
  ticker_.start();
}

const BoxRecord* CliHost::liveBox(int slot) const {
  const RunRecord* record = boxRecords_ ? boxRecords_->record(slot) : &record_;
  if (!record) return nullptr;
  const auto found = record->liveBoxes().find(slot);
  return found == record->liveBoxes().end() ? nullptr : &found->second;
}

std::vector<BoxProgress> CliHost::boxProgress() const {
  // A phase goes through the blocks of the image the run loaded (the workers count them);
  // the gauge's range, the phase's bytes, when no image is loaded.
  const int gaugeBytes = gaugeMaximum_ - gaugeMinimum_;
  const int total = image_.BlockCount > 0 ? image_.BlockCount : (gaugeBytes + kBlockSize - 1) / kBlockSize;
  const auto progress = [&](const BoxRecord& box, qint64 now) -> std::optional<BoxProgress> {
    const PhaseTime* phase = box.currentPhase();
    if (!phase) return std::nullopt;
    BoxProgress b;
    b.slot = box.slot;
    b.phase = phase->name;
    b.state = phase->endMs < 0 ? BoxProgress::State::Running
                               : (phase->ok ? BoxProgress::State::Done : BoxProgress::State::Failed);
    b.total = total;
    b.done = b.state == BoxProgress::State::Done ? total : box.blocksDone;
    b.elapsedMs = (phase->endMs < 0 ? now : phase->endMs) - phase->startMs;
    // With both phases chosen, the write phase is followed by a verify of as many blocks.
    if (choices_.program && choices_.verify && box.phases.size() == 1) b.laterBlocks = total;
    return b;
  };
  std::vector<BoxProgress> boxes;
  if (!boxRecords_) {
    const qint64 now = record_.elapsedMs();
    for (const auto& [slot, box] : record_.liveBoxes())
      if (const std::optional<BoxProgress> b = progress(box, now)) boxes.push_back(*b);
    return boxes;
  }
  // Each box on its own run's clock; a run that has ended keeps the times it ended with (a
  // phase it left open failed with it).
  for (int slot = 0; slot < kMaxProgrammers; ++slot) {
    const RunRecord* record = boxRecords_->record(slot);
    const BoxRecord* box = liveBox(slot);
    if (!record || !box) continue;
    const bool running = boxRecords_->inProgress(slot);
    const qint64 now = running || !record->endTime().isValid() ? record->elapsedMs()
                                                                 : record->startTime().msecsTo(record->endTime());
    std::optional<BoxProgress> b = progress(*box, now);
    if (!b) continue;
    if (!running && b->state == BoxProgress::State::Running) b->state = BoxProgress::State::Failed;
    boxes.push_back(*b);
  }
  return boxes;
}

QStringList CliHost::liveLines() const {
  QStringList live;
  for (const LiveRow& row : LiveArea(boxProgress(), busyText_, out_.size()))
    live << (row.colour ? out_.paint(row.text, *row.colour) : row.text);
  return live;
}

void CliHost::refreshLive(bool force) {
  if (settled_) return;
  const std::uint32_t now = GetTickCount32();
  if (!force && TicksSince(lastDraw_, now) < kLiveRedrawMs) return;
  lastDraw_ = now;
  if (out_.mode().live)
    out_.setLive(liveLines());
  else
    printDueProgress();
}

void CliHost::printDueProgress() {
  // A held empty line goes out first, once it is known not to be the busy line.
  if (!lines_.empty() && !lines_.back().printed) return;
  const std::uint32_t now = GetTickCount32();
  for (const BoxProgress& b : boxProgress()) {
    const std::size_t phase = liveBox(b.slot)->phases.size();
    const QString runId = boxRecords_ ? boxRecords_->record(b.slot)->runId() : QString();
    Printed& p = printed_[b.slot];
    // A phase begins (also the first one of a box's next run): its first line is not due yet.
    if (p.phase != phase || p.runId != runId) p = {phase, now, 0, runId};
    if (b.state != BoxProgress::State::Running || b.total <= 0) continue;
    const int quarter = std::clamp(static_cast<int>(static_cast<long long>(b.done) * 4 / b.total), 0, 3);
    const std::uint32_t quiet = TicksSince(p.tick, now);
    if (quiet < kPipedProgressMinMs || (quarter <= p.quarter && quiet < kPipedProgressQuietMs)) continue;
    out_.line(ProgressLine(b));
    p.tick = now;
    p.quarter = std::max(p.quarter, quarter);
  }
}

void CliHost::settle() {
  printHeld();
  busyText_.clear();
  settled_ = true;
  out_.clearLive();
}

void CliHost::printHeld() {
  if (lines_.empty() || lines_.back().printed) return;
  Line& held = lines_.back();
  held.printed = true;
  if (held.busy)
    busyText_.clear();
  else
    out_.line(held.text, held.colour);
}

void CliHost::addLogLine(const QString& text, LineColour colour) {
  printHeld();
  // An empty line may be the busy line that the wait for boxes starts: it is printed only
  // when the next line follows it unchanged.
  const bool hold = text.isEmpty();
  // The line on standard error says what to do instead of the window's advice (which the
  // daily log keeps).
  const bool windowsOnly = text == QLatin1String(kOpenFileAdvice);
  lines_.push_back({text, colour, !hold, false});
  if (!hold && !windowsOnly) out_.line(text, colour);
  refreshLive(true);
}

QString CliHost::logLineText(int index) const {
  if (index < 0 || index >= logLineCount()) return {};
  return lines_[static_cast<std::size_t>(index)].text;
}

void CliHost::removeLastLogLine() {
  if (lines_.empty()) return;
  if (!lines_.back().printed) busyText_.clear();
  lines_.pop_back();  // a printed line stays on the terminal
  refreshLive(true);
}

void CliHost::setLastLogLineText(const QString& text) {
  if (lines_.empty()) return;
  Line& last = lines_.back();
  last.text = text;
  if (last.printed) return;
  last.busy = true;
  busyText_ = text;
  refreshLive(false);
}

void CliHost::clearLog() {
  // A new page of the message log; the terminal keeps what it has shown.
  lines_.clear();
  busyText_.clear();
  printed_.clear();
}

void CliHost::setStatusPanel(int panel, const QString& text) {
  if (panel < 0 || panel > 3) return;
  panels_[panel] = text;
}

QString CliHost::statusPanel(int panel) const { return panel >= 0 && panel <= 3 ? panels_[panel] : QString(); }

void CliHost::setGaugeRange(int minimum, int maximum) {
  gaugeMinimum_ = minimum;
  gaugeMaximum_ = std::max(minimum, maximum);
  gaugePosition_ = std::clamp(gaugePosition_, gaugeMinimum_, gaugeMaximum_);
}

void CliHost::setGaugePosition(int position) {
  gaugePosition_ = std::clamp(position, gaugeMinimum_, gaugeMaximum_);
  refreshLive(false);
}

void CliHost::disableControls() {
  controlsEnabled_ = false;
  settled_ = false;
}

void CliHost::enableControls() { controlsEnabled_ = true; }

void CliHost::showYield(int passCount, int failCount) {
  shownPass_ = passCount;
  shownFail_ = failCount;
  panels_[1] = QStringLiteral("Pass: %1").arg(passCount);
  panels_[2] = QStringLiteral("Fail: %1").arg(failCount);
}

void CliHost::runEvent(const RunEvent& event) {
  // The box runs get their boxes' events; a run's own start and end (a start that could not
  // run) stay the one run's.
  if (boxRecords_ && !std::holds_alternative<run_event::RunStarted>(event) &&
      !std::holds_alternative<run_event::RunEnded>(event))
    boxRecords_->onEvent(event);
  else
    record_.onEvent(event);
  // Events are few (a handful per box and run): each is drawn at once, so that a phase's
  // start or end is never seen late by the progress lines.
  refreshLive(true);
}

void CliHost::processEvents(int maxWaitMs) {
  ++waitDepth_;
  ProcessEventsUpTo(maxWaitMs);
  --waitDepth_;
  refreshLive(false);
}

}  // namespace kesto::cli
