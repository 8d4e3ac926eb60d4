/*
 * Keeps in plain members what a run shows, so that the owner can read it afterwards.
 */
#include "station/silent_host.h"

#include "base/event_wait.h"

#include <algorithm>

namespace kesto {

void SilentHost::addLogLine(const QString& text, LineColour) { lines_ << text; }

void SilentHost::removeLastLogLine() {
  if (!lines_.isEmpty()) lines_.removeLast();
}

void SilentHost::setLastLogLineText(const QString& text) {
  if (!lines_.isEmpty()) lines_.last() = text;
}

void SilentHost::setStatusPanel(int panel, const QString& text) {
  if (panel >= 0 && panel < kPanels) panels_[panel] = text;
}

QString SilentHost::statusPanel(int panel) const { return panel >= 0 && panel < kPanels ? panels_[panel] : QString(); }

void SilentHost::setGaugeRange(int minimum, int maximum) {
  gaugeMin_ = minimum;
  // std::clamp needs its lower bound not above its upper one: a range of 10 to 5 becomes 10 to 10,
  // and the position moves to 10.
  gaugeMax_ = std::max(minimum, maximum);
  gaugePos_ = std::clamp(gaugePos_, gaugeMin_, gaugeMax_);
}

void SilentHost::setGaugePosition(int position) { gaugePos_ = std::clamp(position, gaugeMin_, gaugeMax_); }

void SilentHost::showYield(int passCount, int failCount) {
  shownPass_ = passCount;
  shownFail_ = failCount;
}

void SilentHost::processEvents(int maxWaitMs) {
  // With Events::Ignored this returns at once, without waiting out maxWaitMs.
  if (events_ == Events::Handled) ProcessEventsUpTo(maxWaitMs);
}

}  // namespace kesto
