#pragma once
// What the run, the link and the logs need from "the window". The Qt window (TMainForm)
// implements it; the tests and the headless front-end implement it too, so that the whole
// run works without widgets. Every call is made on the user-interface thread.

#include "base/run_event.h"

#include <QString>

namespace kesto {

// Colours of on-screen lines.
enum class LineColour {
  Green,  // 0, 128, 0: progress, information, separators
  Red,    // 255, 0, 0: errors and warnings
  Navy,   // 0, 0, 128: elapsed time
  Blue,   // 0, 0, 255: hidden test mode, simulated bench notice
};

struct Rgb {
  int r, g, b;
};
constexpr Rgb ColourRgb(LineColour c) {
  switch (c) {
    case LineColour::Green: return {0, 128, 0};
    case LineColour::Red: return {255, 0, 0};
    case LineColour::Navy: return {0, 0, 128};
    case LineColour::Blue: return {0, 0, 255};
  }
  return {0, 0, 0};
}

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Message log view (RichEdit1). Lines are indexed from 0.
  virtual void addLogLine(const QString& text, LineColour colour) = 0;  // new last line
  virtual void focusLog() = 0;                                          // keyboard focus to the view
  virtual int logLineCount() const = 0;
  virtual QString logLineText(int index) const = 0;
  virtual void removeLastLogLine() = 0;                      // nothing on an empty view
  virtual void setLastLogLineText(const QString& text) = 0;  // keeps the line's colour
  virtual void clearLog() = 0;
  virtual void repaintLog() = 0;  // repaint the view at once

  // Status bar (StatusBar1): panel 0 devices, 1 pass, 2 fail, 3 status.
  virtual void setStatusPanel(int panel, const QString& text) = 0;
  virtual QString statusPanel(int panel) const = 0;

  // Progress gauge (Gauge1); the position is kept within the range.
  virtual void setGaugeRange(int minimum, int maximum) = 0;
  virtual void setGaugePosition(int position) = 0;
  virtual int gaugePosition() const = 0;
  virtual void setGaugeVisible(bool visible) = 0;
  virtual void repaintWindow() = 0;  // the whole window at once

  // Control sets.
  virtual void disableControls() = 0;  // running set
  virtual void enableControls() = 0;   // idle set; START gets the focus
  virtual bool startEnabled() const = 0;

  // Options and the ROM file.
  virtual bool programTicked() const = 0;       // CheckBox1 "Program"
  virtual bool verifyTicked() const = 0;        // CheckBox2 "Verify"
  virtual bool readButtonsTicked() const = 0;   // CheckBox7 "Read 'PROGRAM' buttons"
  virtual QString romFileName() const = 0;      // file name of OpenDialog1 (full path)
  virtual void setRomLabel(const QString& text) = 0;  // Label1

  // Yield display: Label5..7 and status panels 1 and 2.
  virtual void showYield(int passCount, int failCount) = 0;

  // Whether the main window is the active window (the button watch starts only then).
  virtual bool isActiveWindow() const = 0;

  // Handles every pending window message (timers, worker reports). With maxWaitMs > 0 it
  // also waits up to that long for a message to arrive when none is pending, so that the
  // polling waits of the window thread do not hold a core (see ProcessEventsUpTo).
  virtual void processEvents(int maxWaitMs = 0) = 0;

  // What the run did to a box, or how it ended, as a value (base/run_event.h), right when it
  // happens and beside the texts it shows for it. Hosts that keep no records ignore them.
  virtual void runEvent(const RunEvent& event) { (void)event; }
};

}  // namespace kesto
