#include "cli/cli_host.h"

#include "base/event_wait.h"
#include "rom/rom_image.h"

#include <algorithm>

namespace kesto::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr qint64 kLiveRedrawMs = 100;

QString Seconds(qint64 ms) { return QStringLiteral("%1.%2 s").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0')); }

// "KESTO: 0  program [#########.........]   812/2033 blocks   72.3 kB/s"
QString BarLine(const BoxRecord& box, int totalBlocks, qint64 nowMs) {
  const PhaseTime* phase = box.currentPhase();
  if (!phase) return {};
  const QString head = QStringLiteral("KESTO: %1  %2 ").arg(box.slot).arg(phase->name, -7);
  if (phase->endMs >= 0)
    return head + (phase->ok ? QStringLiteral("done in ") : QStringLiteral("FAILED after ")) +
           Seconds(phase->endMs - phase->startMs);
  const int total = std::max(totalBlocks, 1);
  const int done = std::clamp(box.blocksDone, 0, total);
  const int filled = static_cast<int>(static_cast<long long>(done) * kBarWidth / total);
  const qint64 ms = std::max<qint64>(nowMs - phase->startMs, 1);
  const double kBytesPerSecond = static_cast<double>(done) * kBlockSize / static_cast<double>(ms);
  return head + QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(kBarWidth - filled, QLatin1Char('.')) +
         QStringLiteral("] %1/%2 blocks %3 kB/s")
             .arg(done, 5)
             .arg(totalBlocks)
             .arg(kBytesPerSecond, 7, 'f', 1);
}

}  // namespace

CliHost::CliHost(TerminalOutput& out, RunRecord& record, const RomImage& image, Choices choices)
    : out_(out), record_(record), image_(image), choices_(std::move(choices)) {
  lastDraw_.start();
}

QStringList CliHost::liveLines() const {
  QStringList live;
  for (const auto& [slot, box] : record_.liveBoxes()) {
    const QString bar = BarLine(box, image_.BlockCount, record_.elapsedMs());
    if (!bar.isEmpty()) live << bar;
  }
  if (!busyText_.isEmpty()) live << busyText_;
  return live;
}

void CliHost::refreshLive(bool force) {
  if (!out_.mode().live) return;
  if (!force && lastDraw_.elapsed() < kLiveRedrawMs) return;
  lastDraw_.restart();
  out_.setLive(liveLines());
}

void CliHost::settle() {
  printHeld();
  busyText_.clear();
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
  lines_.push_back({text, colour, !hold, false});
  if (!hold) out_.line(text, colour);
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

void CliHost::disableControls() { controlsEnabled_ = false; }

void CliHost::enableControls() { controlsEnabled_ = true; }

void CliHost::showYield(int passCount, int failCount) {
  shownPass_ = passCount;
  shownFail_ = failCount;
  panels_[1] = QStringLiteral("Pass: %1").arg(passCount);
  panels_[2] = QStringLiteral("Fail: %1").arg(failCount);
}

void CliHost::runEvent(const RunEvent& event) {
  record_.onEvent(event);
  refreshLive(false);
}

void CliHost::processEvents(int maxWaitMs) {
  ++waitDepth_;
  ProcessEventsUpTo(maxWaitMs);
  --waitDepth_;
  refreshLive(false);
}

}  // namespace kesto::cli
