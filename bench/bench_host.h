#pragma once
// The benchmark's window: a WindowHost without widgets that handles events in its waits as
// the window does, keeps the state a run leaves on it, and tells the benchmark when lines
// are shown, when the gauge is set up (a phase being launched) and what yield was shown.

#include "base/event_wait.h"
#include "base/window_host.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace kesto::bench {

class BenchHost : public WindowHost {
 public:
  // Set by the benchmark before START.
  bool program = true;
  bool verify = true;
  QString romFile;

  // Called for every line shown, and whenever the gauge gets its range.
  std::function<void(const QString& text, LineColour colour)> onLine;
  std::function<void()> onGaugeRange;
  // Called whenever the yield is shown: the end of the run's verdicts.
  std::function<void()> onYield;

  // What the run left.
  QStringList redLines;
  int shownPass = -1, shownFail = -1;

  void addLogLine(const QString& text, LineColour colour) override {
    lines_ << text;
    if (colour == LineColour::Red) redLines << text;
    if (onLine) onLine(text, colour);
  }
  void focusLog() override {}
  int logLineCount() const override { return static_cast<int>(lines_.size()); }
  QString logLineText(int index) const override { return lines_.value(index); }
  void removeLastLogLine() override {
    if (!lines_.isEmpty()) lines_.removeLast();
  }
  void setLastLogLineText(const QString& text) override {
    if (!lines_.isEmpty()) lines_.last() = text;
  }
  void clearLog() override { lines_.clear(); }
  void repaintLog() override {}

  void setStatusPanel(int panel, const QString& text) override {
    if (panel >= 0 && panel < 4) panels_[panel] = text;
  }
  QString statusPanel(int panel) const override { return panel >= 0 && panel < 4 ? panels_[panel] : QString(); }

  void setGaugeRange(int minimum, int maximum) override {
    gaugeMin_ = minimum;
    gaugeMax_ = std::max(minimum, maximum);
    gaugePos_ = std::clamp(gaugePos_, gaugeMin_, gaugeMax_);
    if (onGaugeRange) onGaugeRange();
  }
  void setGaugePosition(int position) override { gaugePos_ = std::clamp(position, gaugeMin_, gaugeMax_); }
  int gaugePosition() const override { return gaugePos_; }
  void setGaugeVisible(bool) override {}
  void repaintWindow() override {}

  void disableControls() override { controlsEnabled_ = false; }
  void enableControls() override { controlsEnabled_ = true; }
  bool startEnabled() const override { return controlsEnabled_; }

  bool programTicked() const override { return program; }
  bool verifyTicked() const override { return verify; }
  bool readButtonsTicked() const override { return false; }
  QString romFileName() const override { return romFile; }
  void setRomLabel(const QString&) override {}

  void showYield(int passCount, int failCount) override {
    shownPass = passCount;
    shownFail = failCount;
    if (onYield) onYield();
  }
  bool isActiveWindow() const override { return true; }

  // As the window: every pending event, and with a bound, a sleep until one arrives.
  void processEvents(int maxWaitMs) override { ProcessEventsUpTo(maxWaitMs); }

 private:
  QStringList lines_;
  QString panels_[4];
  int gaugeMin_ = 0, gaugeMax_ = 100, gaugePos_ = 0;
  bool controlsEnabled_ = true;
};

}  // namespace kesto::bench
