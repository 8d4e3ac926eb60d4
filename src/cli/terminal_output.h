#pragma once
// The program's standard output: the message lines, coloured only on a terminal, and on a
// terminal a live area at the bottom (one progress bar per box, the busy line) that is
// redrawn in place below the lines printed so far. Redirected output gets plain lines only.
//
// The live area follows the terminal's size, read again at every redraw: each of its lines
// is cut to the width, so that none wraps. Between drawings the cursor waits at the start of
// the area's first row, so that everything of the area is below it: a redraw erases from
// there to the end of the screen, however a resize since has wrapped or dropped those rows,
// and a terminal made lower drops them (the rows under the cursor go first) instead of
// pushing them into its scrollback.

#include "base/window_host.h"
#include "cli/live_lines.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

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
  // The same for standard error (or standard output).
  static Mode Detect(std::FILE* stream);
  // --color: "always" and "never" override what the stream and NO_COLOR say.
  enum class ColourChoice { Auto, Always, Never };
  static Mode WithColourChoice(Mode mode, ColourChoice choice);

  // The size of the terminal standard output (standard error) is, when it is one.
  static std::optional<TerminalSize> StdoutSize();
  static std::optional<TerminalSize> StderrSize();
  using SizeSource = std::function<std::optional<TerminalSize>()>;

  // The size comes from standard output's terminal unless another source is given.
  TerminalOutput(QIODevice& out, Mode mode, SizeSource size = &StdoutSize)
      : out_(out), mode_(mode), sizeSource_(std::move(size)) {}

  const Mode& mode() const { return mode_; }
  // The terminal's size now, in the columns a line may fill (80 x 24 when it cannot be read).
  TerminalSize size() const;

  // A line above the live area, its control characters shown escaped; in the colour when
  // one is given.
  void line(const QString& text, std::optional<LineColour> colour = std::nullopt);
  // A line put together from Printable() texts and paint(), printed as it is.
  void composedLine(const QString& text);
  // The text with each control character shown as "\xHH" (the form feed that separates a
  // worker's error text as a space), so that a file name or a reason from outside can
  // neither move the terminal's cursor, clear its screen nor change its colours
  // (PrintableText of base/text.h, which the reports use too).
  static QString Printable(const QString& text);
  // A text of several lines from outside (a database server's message: "...failed\n\tIs
  // the server running..."): its lines, each Printable(), tabs as spaces, without the blank
  // ones and the blanks around them.
  static QStringList PrintableLines(const QString& text);
  // Replaces the live area (nothing when not on a terminal); each line is cut to the width.
  void setLive(const QStringList& lines);
  void clearLive() { setLive({}); }
  // Text in the verdict colours (plain when colours are off).
  QString paint(const QString& text, LineColour colour) const;

 private:
  void write(const QString& text);
  // Erases the live area: from its first row, where the cursor is, to the end of the screen.
  QString eraseLive() const;
  // The live lines cut to `columns`, each ended, noted as drawn; the cursor back at the
  // first of them.
  QString drawLive(int columns);

  QIODevice& out_;
  Mode mode_;
  SizeSource sizeSource_;
  QStringList live_;
  qsizetype drawnRows_ = 0;  // lines of the live area on the screen
  int drawnColumns_ = 0;     // the width they were cut to
};

}  // namespace kesto::cli
