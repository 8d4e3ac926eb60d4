#pragma once
// The program's standard output: the message lines, coloured only on a terminal, and on a
// terminal a live area at the bottom (one progress bar per box, the busy line) that is
// redrawn in place below the lines printed so far. Redirected output gets plain lines only.

#include "base/window_host.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <optional>

namespace kesto::cli {

class TerminalOutput {
 public:
  struct Mode {
    bool live = false;    // a terminal: the live area is drawn
    bool colour = false;  // ANSI colours
  };

  // What standard output is: a terminal (colours unless NO_COLOR is set or TERM is
  // "dumb"), or a file or pipe (plain text).
  static Mode DetectStdout();

  TerminalOutput(QIODevice& out, Mode mode) : out_(out), mode_(mode) {}

  const Mode& mode() const { return mode_; }

  // A line above the live area, its control characters shown escaped; in the colour when
  // one is given.
  void line(const QString& text, std::optional<LineColour> colour = std::nullopt);
  // A line put together from Printable() texts and paint(), printed as it is.
  void composedLine(const QString& text);
  // The text with each control character shown as "\xHH" (the form feed that separates a
  // worker's error text as a space), so that a file name or a reason from outside can
  // neither move the terminal's cursor, clear its screen nor change its colours.
  static QString Printable(const QString& text);
  // Replaces the live area (nothing when not on a terminal).
  void setLive(const QStringList& lines);
  void clearLive() { setLive({}); }
  // Text in the verdict colours (plain when colours are off).
  QString paint(const QString& text, LineColour colour) const;

 private:
  void write(const QString& text);

  QIODevice& out_;
  Mode mode_;
  QStringList live_;
  int drawn_ = 0;  // lines of the live area now on the screen
};

}  // namespace kesto::cli
