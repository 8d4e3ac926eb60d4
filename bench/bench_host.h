#pragma once
// The benchmark's window: the station's silent host (station/silent_host.h), which handles
// events in its waits as the window does and keeps the state a run leaves on it, telling the
// benchmark when lines are shown, when the gauge is set up (a phase being launched) and what
// yield was shown.

#include "station/silent_host.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace kesto::bench {

class BenchHost : public SilentHost {
 public:
  // Called for every line shown, and whenever the gauge gets its range.
  std::function<void(const QString& text, LineColour colour)> onLine;
  std::function<void()> onGaugeRange;
  // Called whenever the yield is shown: the end of the run's verdicts.
  std::function<void()> onYield;

  // What the run left.
  QStringList redLines;

  void addLogLine(const QString& text, LineColour colour) override {
    SilentHost::addLogLine(text, colour);
    if (colour == LineColour::Red) redLines << text;
    if (onLine) onLine(text, colour);
  }
  void setGaugeRange(int minimum, int maximum) override {
    SilentHost::setGaugeRange(minimum, maximum);
    if (onGaugeRange) onGaugeRange();
  }
  void showYield(int passCount, int failCount) override {
    SilentHost::showYield(passCount, failCount);
    if (onYield) onYield();
  }
};

}  // namespace kesto::bench
