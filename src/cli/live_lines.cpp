/*
 * Turns box progress into text rows that fit a terminal. Width is measured in columns rather than
 * characters: escape sequences and combining marks take none, wide East Asian characters and emoji
 * take two. LiveArea decides how many boxes get a row and has BoxLine shrink each one until it
 * fits, while the remainder are counted in one summary row. ProgressLine gives the same text with
 * no bar and no width limit. Nothing here keeps state or writes to the terminal; colours are
 * returned beside the text.
 */
#include "cli/live_lines.h"

#include "rom/rom_image.h"

#include <QChar>
#include <QStringList>

#include <algorithm>

namespace kesto::cli {
namespace {

constexpr int kBarCells = 30;     // the bar at its longest
constexpr int kMinBarCells = 8;   // shorter than this it says nothing: left out
constexpr char16_t kEscape = 0x1B;
const QString kResetColour = QStringLiteral("\x1b[0m");

bool IsWide(char32_t u) {
  return (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0x303E) || (u >= 0x3041 && u <= 0x33FF) ||
         (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xA000 && u <= 0xA4CF) ||
         (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) ||
         (u >= 0xFF00 && u <= 0xFF60) || (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) ||
         (u >= 0x1F900 && u <= 0x1F9FF) || (u >= 0x20000 && u <= 0x3FFFD);
}

// Zero-width categories are tested before the wide ranges, because some combining marks lie inside
// those ranges and would otherwise count as two columns.
int CharWidth(char32_t u) {
  const QChar::Category c = QChar::category(u);
  if (c == QChar::Mark_NonSpacing || c == QChar::Mark_Enclosing || c == QChar::Other_Format) return 0;
  return IsWide(u) ? 2 : 1;
}

// Length of the escape sequence at `i` (CSI: ESC '[' parameters final byte; otherwise ESC
// and the one character after it).
qsizetype EscapeLength(const QString& text, qsizetype i) {
  qsizetype j = i + 1;
  // A lone ESC at the end still has length 1, so the callers' loops always move forward.
  if (j >= text.size()) return 1;
  if (text.at(j) != QLatin1Char('[')) return 2;
  for (++j; j < text.size(); ++j) {
    const char16_t u = text.at(j).unicode();
    if (u >= 0x40 && u <= 0x7E) return j - i + 1;
  }
  // With no final byte the sequence is unfinished, and the rest of the text counts as part of it,
  // with no width.
  return text.size() - i;
}

// One character (a surrogate pair taken whole) at `i`: its code point and length.
char32_t CodePointAt(const QString& text, qsizetype i, qsizetype* length) {
  const QChar c = text.at(i);
  if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
    *length = 2;
    return QChar::surrogateToUcs4(c, text.at(i + 1));
  }
  *length = 1;
  // An unpaired surrogate is returned as it stands, with length 1.
  return c.unicode();
}

const char* StateWord(BoxProgress::State state) {
  switch (state) {
    case BoxProgress::State::Running: return "";
    case BoxProgress::State::Done: return "done";
    case BoxProgress::State::Failed: return "FAILED";
  }
  return "";
}

// The parts of a box's line; the ones the line can do without are dropped in this order.
struct Parts {
  int barCells = kBarCells;  // 0: no bar
  bool blocksWord = true;
  bool rate = true;
  bool elapsed = true;
  bool eta = true;
  bool runEta = true;
  bool blocks = true;
};

// Builds the line from the parts switched on. The bar and both ETAs appear only while the box is
// running; a finished box has its state word in place of the bar. Counts are clamped first, so a
// negative total or a done count beyond the total cannot give a bad percentage or bar length.
QString Compose(const BoxProgress& box, const Parts& parts) {
  const int total = std::max(box.total, 0);
  const int done = std::clamp(box.done, 0, total);
  // Rounds down, so 100% appears only when every block is done: 999 of 1000 gives 99. The product
  // is taken in 64 bits because done * 100 can overflow an int.
  const int percent = total > 0 ? static_cast<int>(static_cast<long long>(done) * 100 / total) : 0;
  // At least 1 ms, so the rate below never divides by zero.
  const qint64 ms = std::max<qint64>(box.elapsedMs, 1);
  const bool running = box.state == BoxProgress::State::Running;

  QString text = QStringLiteral("KESTO: %1 %2").arg(box.slot).arg(box.phase, -7);
  if (!running) {
    text += QLatin1Char(' ') + QLatin1String(StateWord(box.state));
  } else if (parts.barCells > 0) {
    // With 50 of 200 blocks and 30 cells, 7 are filled and 23 are dots.
    const int filled = total > 0 ? static_cast<int>(static_cast<long long>(done) * parts.barCells / total) : 0;
    text += QStringLiteral(" [") + QString(filled, QLatin1Char('#')) + QString(parts.barCells - filled, QLatin1Char('.')) +
            QLatin1Char(']');
  }
  text += QStringLiteral(" %1%").arg(percent, 3);
  if (parts.blocks) {
    // Padding the done count to the total's digits keeps the line's length steady as it grows, as
    // in "   7/1200".
    const int digits = static_cast<int>(QString::number(total).size());
    text += QStringLiteral("  %1/%2").arg(done, digits).arg(total);
    if (parts.blocksWord) text += QStringLiteral(" blocks");
  }
  if (parts.rate) {
    const double kibPerSecond = static_cast<double>(done) * kBlockSize / 1024.0 / (static_cast<double>(ms) / 1000.0);
    text += QStringLiteral("  %1 KiB/s").arg(kibPerSecond, 6, 'f', 1);
  }
  if (parts.elapsed) text += QStringLiteral("  ") + ClockText(box.elapsedMs);
  if (parts.eta && running) {
    // Time left assumes the pace so far: 50 of 200 blocks in 10 s leaves 150 * 10000 / 50 = 30000
    // ms, shown as 0:30. With 200 later blocks the run ETA is 350 * 10000 / 50 = 70000 ms, or
    // 1:10. Before the first block there is no pace to divide by.
    const QString left = done == 0 ? QStringLiteral("-:--")
                                   : ClockText(static_cast<qint64>(total - done) * box.elapsedMs / done);
    text += QStringLiteral("  ETA ") + left;
    // The whole run's time left: this phase's and the next one's, at this phase's pace.
    if (parts.runEta && box.laterBlocks > 0) {
      const QString runLeft =
          done == 0 ? QStringLiteral("-:--")
                    : ClockText(static_cast<qint64>(total - done + box.laterBlocks) * box.elapsedMs / done);
      text += QStringLiteral("  run ETA ") + runLeft;
    }
  }
  return text;
}

}  // namespace

int DisplayWidth(const QString& text) {
  int width = 0;
  for (qsizetype i = 0; i < text.size();) {
    if (text.at(i).unicode() == kEscape) {
      i += EscapeLength(text, i);
      continue;
    }
    qsizetype length = 1;
    width += CharWidth(CodePointAt(text, i, &length));
    i += length;
  }
  return width;
}

// Returns the longest start of the text that fits. A wide character is never split, so the result
// can be one column short: two wide characters cut to 3 columns leave one. Zero-width marks after
// the last column still fit and stay with their character.
QString CutToWidth(const QString& text, int columns) {
  int width = 0;
  bool escapes = false;
  for (qsizetype i = 0; i < text.size();) {
    if (text.at(i).unicode() == kEscape) {
      escapes = true;
      i += EscapeLength(text, i);
      continue;
    }
    qsizetype length = 1;
    const int w = CharWidth(CodePointAt(text, i, &length));
    if (width + w > columns) {
      // What follows is left out; a colour begun before the cut ends with it.
      return escapes ? text.left(i) + kResetColour : text.left(i);
    }
    width += w;
    i += length;
  }
  return text;
}

// Runs of spaces collapse to one. Empty text gives one empty line, so the result always has at
// least one entry.
QStringList WrapAtWords(const QString& text, int columns) {
  columns = std::max(columns, 1);
  QStringList lines;
  QString current;
  for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QString joined = current.isEmpty() ? word : current + QLatin1Char(' ') + word;
    if (DisplayWidth(joined) <= columns) {
      current = joined;
      continue;
    }
    if (!current.isEmpty()) lines << current;
    // A word longer than the line goes in pieces of the line's width.
    while (DisplayWidth(word) > columns) {
      QString piece = CutToWidth(word, columns);
      // A wide character on a one-column line gives an empty piece; without taking a character
      // anyway, the loop would never end.
      if (piece.isEmpty()) piece = word.left(word.at(0).isHighSurrogate() ? 2 : 1);  // wider than the line
      lines << piece;
      word = word.mid(piece.size());
    }
    current = word;
  }
  if (!current.isEmpty() || lines.isEmpty()) lines << current;
  return lines;
}

// Whole seconds, rounded down, with hours only when needed: 75000 ms gives 1:15 and 3661000 ms
// gives 1:01:01. Negative times show as 0:00.
QString ClockText(qint64 ms) {
  const qint64 seconds = std::max<qint64>(ms, 0) / 1000;
  const QLatin1Char zero('0');
  if (seconds >= 3600)
    return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, zero).arg(seconds % 60, 2, 10, zero);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, zero);
}

// Shortens the bar one cell at a time first, then removes it, then drops the other parts one by
// one until the line fits.
QString BoxLine(const BoxProgress& box, int columns) {
  Parts parts;
  for (int cells = kBarCells; cells >= kMinBarCells; --cells) {
    parts.barCells = cells;
    const QString text = Compose(box, parts);
    if (DisplayWidth(text) <= columns) return text;
  }
  parts.barCells = 0;
  // runEta goes before eta because Compose writes the run ETA only inside the ETA part; the other
  // way round, dropping runEta would change nothing.
  bool Parts::*const dropped[] = {&Parts::blocksWord, &Parts::rate, &Parts::elapsed, &Parts::runEta, &Parts::eta,
                                  &Parts::blocks};
  QString text = Compose(box, parts);
  for (bool Parts::*part : dropped) {
    if (DisplayWidth(text) <= columns) return text;
    parts.*part = false;
    text = Compose(box, parts);
  }
  // Reached after the last part is dropped, without a further width check; text that already fits
  // comes back whole.
  return CutToWidth(text, columns);
}

QString ProgressLine(const BoxProgress& box) {
  Parts parts;
  parts.barCells = 0;
  return Compose(box, parts);
}

// Groups with no boxes are left out, giving for example "... 3 more boxes: 2 writing, 1 failed". A
// running box in any phase other than "verify" counts as writing.
QString HiddenBoxesLine(const std::vector<BoxProgress>& hidden, int columns) {
  int writing = 0, verifying = 0, passed = 0, failed = 0;
  for (const BoxProgress& b : hidden) {
    switch (b.state) {
      case BoxProgress::State::Running: (b.phase == QLatin1String("verify") ? verifying : writing) += 1; break;
      case BoxProgress::State::Done: ++passed; break;
      case BoxProgress::State::Failed: ++failed; break;
    }
  }
  QStringList counts;
  if (writing) counts << QStringLiteral("%1 writing").arg(writing);
  if (verifying) counts << QStringLiteral("%1 verifying").arg(verifying);
  if (passed) counts << QStringLiteral("%1 passed").arg(passed);
  if (failed) counts << QStringLiteral("%1 failed").arg(failed);
  const qsizetype n = static_cast<qsizetype>(hidden.size());
  const QString text = QStringLiteral("... %1 more %2: %3")
                           .arg(n)
                           .arg(n == 1 ? QStringLiteral("box") : QStringLiteral("boxes"))
                           .arg(counts.join(QStringLiteral(", ")));
  return CutToWidth(text, columns);
}

int LiveAreaRows(int rows) { return std::max(1, rows - 2); }

// Never returns more rows than LiveAreaRows allows. Boxes keep their order, with the hidden ones
// taken from the end, then the summary row, then the busy row.
std::vector<LiveRow> LiveArea(const std::vector<BoxProgress>& boxes, const QString& busy, TerminalSize size) {
  const int columns = std::max(size.columns, 1);
  const int maxRows = LiveAreaRows(size.rows);
  int busyRows = busy.isEmpty() ? 0 : 1;
  const int boxCount = static_cast<int>(boxes.size());
  int shown = boxCount;
  if (boxCount + busyRows > maxRows) {
    if (maxRows - busyRows < 1) busyRows = 0;  // the boxes come first
    shown = std::min(boxCount, maxRows - busyRows);
    // With 10 terminal rows, 8 are usable; 12 boxes and a busy text leave 7, of which one goes to
    // the summary. That makes 6 boxes, the summary and the busy row. With a single usable row and
    // several boxes, only the summary remains.
    if (shown < boxCount) shown = std::max(0, maxRows - busyRows - 1);  // one row for the summary
  }

  std::vector<LiveRow> rows;
  for (int i = 0; i < shown; ++i) {
    const BoxProgress& b = boxes[static_cast<std::size_t>(i)];
    std::optional<LineColour> colour;
    if (b.state == BoxProgress::State::Done) colour = LineColour::Green;
    if (b.state == BoxProgress::State::Failed) colour = LineColour::Red;
    rows.push_back({BoxLine(b, columns), colour});
  }
  if (shown < boxCount) {
    const std::vector<BoxProgress> hidden(boxes.begin() + shown, boxes.end());
    // The summary turns red for a hidden failure, which would otherwise be easy to miss.
    const bool anyFailed = std::any_of(hidden.begin(), hidden.end(),
                                       [](const BoxProgress& b) { return b.state == BoxProgress::State::Failed; });
    rows.push_back({HiddenBoxesLine(hidden, columns), anyFailed ? std::optional(LineColour::Red) : std::nullopt});
  }
  if (busyRows > 0) rows.push_back({CutToWidth(busy, columns), std::nullopt});
  return rows;
}

}  // namespace kesto::cli
