#pragma once
// The texts of kesto-cli's progress display: one line per box (phase, bar, percent, blocks,
// rate, elapsed time and time left) fitted to a terminal's width, the live area fitted to
// its height (the boxes that do not fit are counted on one summary line), and the plain
// progress line that a redirected run prints now and then.

#include "base/window_host.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kesto::cli {

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};

// Where one box stands in its current phase.
struct BoxProgress {
  enum class State { Running, Done, Failed };
  int slot = 0;
  QString phase;  // "program" or "verify"
  State state = State::Running;
  int done = 0;   // blocks
  int total = 0;  // blocks of the phase
  qint64 elapsedMs = 0;  // since the phase started (its whole length once it ended)
  // Blocks of the phases still to come after this one (the verify phase after the write
  // phase); the whole run's time left counts them at this phase's pace.
  int laterBlocks = 0;
};

struct LiveRow {
  QString text;  // plain
  std::optional<LineColour> colour;
};

// Columns a text takes on a terminal: escape sequences take none, combining marks none,
// East Asian wide characters two.
int DisplayWidth(const QString& text);
// The text cut to at most `columns` display columns, escape sequences kept (and the colour
// reset when a coloured text is cut).
QString CutToWidth(const QString& text, int columns);
// `text` (no escape sequences) in lines of at most `columns` display columns, broken
// between words; a word wider than a line is cut where the line ends.
QStringList WrapAtWords(const QString& text, int columns);

// "m:ss" (or "h:mm:ss").
QString ClockText(qint64 ms);

// The box's line in at most `columns` display columns: the bar is shortened first (down to
// a few cells, then left out), then the least needed texts, then the line is cut.
QString BoxLine(const BoxProgress& box, int columns);
// The whole line without a bar, for a redirected run.
QString ProgressLine(const BoxProgress& box);
// "... 6 more boxes: 4 writing, 1 passed, 1 failed", cut to `columns`.
QString HiddenBoxesLine(const std::vector<BoxProgress>& hidden, int columns);

// Rows the live area may take on a terminal of `rows` rows: it leaves one for the newest
// message line and one for the cursor.
int LiveAreaRows(int rows);

// The live area: a line per box in slot order, with the busy line under them; when that is
// more than the terminal's height allows, the first boxes and a summary of the others.
// Failed boxes red, boxes whose phase went well green.
std::vector<LiveRow> LiveArea(const std::vector<BoxProgress>& boxes, const QString& busy, TerminalSize size);

}  // namespace kesto::cli
