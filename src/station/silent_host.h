#pragma once
// The window without widgets: a WindowHost that draws nothing, for the programs and tools
// that run the link or the whole run with nobody watching a window (kesto-cli's station
// check, the benchmark, the fuzzers). It keeps what a run leaves on a window (the message
// log's lines, the status panels, the gauge, the control set, the yield shown) so that its
// owner can read it, and answers the window's check boxes with what its owner set.
// Window thread only.

#include "base/window_host.h"

#include <QString>
#include <QStringList>

namespace kesto {

class SilentHost : public WindowHost {
 public:
  // How its waits treat the event loop.
  enum class Events {
    Handled,  // as the window: every pending event, and with a bound a sleep until one comes
    Ignored,  // none: nothing of the code it serves needs an event (the fuzzers)
  };
  explicit SilentHost(Events events = Events::Handled) : events_(events) {}

  // The check boxes and the ROM file, as the owner sets them.
  bool program = true;
  bool verify = true;
  bool readButtons = false;
  QString romFile;

  // What the run left.
  const QStringList& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  int shownPass() const { return shownPass_; }
  int shownFail() const { return shownFail_; }

  void addLogLine(const QString& text, LineColour colour) override;
  void focusLog() override {}
  int logLineCount() const override { return static_cast<int>(lines_.size()); }
  QString logLineText(int index) const override { return lines_.value(index); }
  void removeLastLogLine() override;
  void setLastLogLineText(const QString& text) override;
  void clearLog() override { lines_.clear(); }
  void repaintLog() override {}

  void setStatusPanel(int panel, const QString& text) override;
  QString statusPanel(int panel) const override;

  void setGaugeRange(int minimum, int maximum) override;
  void setGaugePosition(int position) override;
  int gaugePosition() const override { return gaugePos_; }
  void setGaugeVisible(bool) override {}
  void repaintWindow() override {}

  void disableControls() override { controlsEnabled_ = false; }
  void enableControls() override { controlsEnabled_ = true; }
  bool startEnabled() const override { return controlsEnabled_; }

  bool programTicked() const override { return program; }
  bool verifyTicked() const override { return verify; }
  bool readButtonsTicked() const override { return readButtons; }
  QString romFileName() const override { return romFile; }
  void setRomLabel(const QString&) override {}

  void showYield(int passCount, int failCount) override;
  bool isActiveWindow() const override { return true; }
  void processEvents(int maxWaitMs) override;

 private:
  static constexpr int kPanels = 4;
  Events events_;
  QStringList lines_;
  QString panels_[kPanels];
  int gaugeMin_ = 0, gaugeMax_ = 100, gaugePos_ = 0;
  bool controlsEnabled_ = true;
  int shownPass_ = -1, shownFail_ = -1;
};

}  // namespace kesto
