/*
 * Calls made through WindowHost end up in plain public fields: a test presets the ticks, file name
 * and active flag, runs the code under test, then reads what was logged, shown or counted.
 * Repaints and focus requests are merely counted. processEvents hands over to ProcessEventsUpTo,
 * so code that waits through the host still gets its events handled.
 */
#pragma once
// A window host without widgets: records the message log with colours, the status panels,
// the gauge and the control set, and handles events like the window's waits do.

#include "base/event_wait.h"
#include "base/window_host.h"

#include <QString>
#include <QStringList>

#include <algorithm>

#include <utility>
#include <vector>

namespace kesto::test {

// Nothing here is locked, so calls and the test's reads belong on one thread.
class FakeHost : public WindowHost {
 public:
  struct Line {
    QString text;
    LineColour colour;
  };

  // Window state the tests can set.
  bool program = true;
  bool verify = true;
  bool readButtons = false;
  bool active = true;
  QString romFile;

  // Window state the tests can read.
  std::vector<Line> lines;
  // Valid indexes are 0 to 3 and are not checked; showYield writes 1 and 2.
  QString panels[4];
  int gaugeMin = 0, gaugeMax = 100, gaugePos = 0;
  bool gaugeVisible = false;
  bool controlsEnabled = false;
  QString romLabel;
  // -1 tells a yield never shown from a shown count of zero.
  int shownPass = -1, shownFail = -1;
  int focusCount = 0;
  // Shared by repaintLog and repaintWindow, so it cannot tell which was asked for.
  int repaintCount = 0;
  int enableCount = 0, disableCount = 0;

  void addLogLine(const QString& text, LineColour colour) override { lines.push_back({text, colour}); }
  void focusLog() override { ++focusCount; }
  int logLineCount() const override { return static_cast<int>(lines.size()); }
  // at() throws on a bad index; a negative one turns into a huge size_t and throws too.
  QString logLineText(int index) const override { return lines.at(static_cast<size_t>(index)).text; }
  void removeLastLogLine() override {
    if (!lines.empty()) lines.pop_back();
  }
  void setLastLogLineText(const QString& text) override {
    // The line keeps its colour, and an empty log stays empty.
    if (!lines.empty()) lines.back().text = text;
  }
  void clearLog() override { lines.clear(); }
  void repaintLog() override { ++repaintCount; }
  void setStatusPanel(int panel, const QString& text) override { panels[panel] = text; }
  QString statusPanel(int panel) const override { return panels[panel]; }
  void setGaugeRange(int minimum, int maximum) override {
    gaugeMin = minimum;
    gaugeMax = maximum;
    // A narrower range pulls the position along: 80 becomes 50 when the range turns into 0 to 50.
    // The minimum must not exceed the maximum, or std::clamp is undefined.
    gaugePos = std::clamp(gaugePos, gaugeMin, gaugeMax);
  }
  void setGaugePosition(int position) override { gaugePos = std::clamp(position, gaugeMin, gaugeMax); }
  int gaugePosition() const override { return gaugePos; }
  void setGaugeVisible(bool visible) override { gaugeVisible = visible; }
  void repaintWindow() override { ++repaintCount; }
  void disableControls() override {
    controlsEnabled = false;
    ++disableCount;
  }
  void enableControls() override {
    controlsEnabled = true;
    // Enabling also hides the gauge, while disabling leaves it alone; showing it takes
    // setGaugeVisible.
    gaugeVisible = false;
    ++enableCount;
  }
  bool startEnabled() const override { return controlsEnabled; }
  bool programTicked() const override { return program; }
  bool verifyTicked() const override { return verify; }
  bool readButtonsTicked() const override { return readButtons; }
  QString romFileName() const override { return romFile; }
  void setRomLabel(const QString& text) override { romLabel = text; }
  void showYield(int passCount, int failCount) override {
    shownPass = passCount;
    shownFail = failCount;
    // The panel texts can be replaced later by setStatusPanel, while shownPass and shownFail keep
    // the numbers.
    panels[1] = QStringLiteral("Pass: %1").arg(passCount);
    panels[2] = QStringLiteral("Fail: %1").arg(failCount);
  }
  bool isActiveWindow() const override { return active; }
  void processEvents(int maxWaitMs) override { ProcessEventsUpTo(maxWaitMs); }

  // The on-screen texts, in order.
  QStringList texts() const {
    QStringList out;
    for (const Line& l : lines) out << l.text;
    return out;
  }
  // The texts shown in one colour, in order.
  QStringList texts(LineColour colour) const {
    QStringList out;
    for (const Line& l : lines)
      if (l.colour == colour) out << l.text;
    return out;
  }
  // Text and colour must match on the same line, and the text as a whole, not as a part.
  bool has(const QString& text, LineColour colour) const {
    for (const Line& l : lines)
      if (l.text == text && l.colour == colour) return true;
    return false;
  }
};

}  // namespace kesto::test
