/*
 * Plays a program's terminal output onto a grid of rows and keeps what would be visible, along
 * with the rows that scrolled off. Text enters through feed, which hands printable characters to
 * put and complete escape sequences to escape; both work at the cursor x_, y_, and lineFeed moves
 * rows that leave the top into scrollback_. Between calls screen_ holds exactly rows_ rows, so the
 * code indexes it by y_ directly. The continued flag ties a row to the one above, and resize and
 * lines use it to join wrapped lines again.
 */
#include "cli/terminal_screen.h"

#include <algorithm>

namespace kesto::test {

TerminalScreen::TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows), screen_(static_cast<std::size_t>(rows)) {}

QString TerminalScreen::Text(const Row& row) {
  QString text;
  for (const Cell& c : row.cells) text += c.ch;
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

// Leaves x_ alone, so a line feed without a carriage return keeps the column; put resets x_ itself
// when it wraps.
void TerminalScreen::lineFeed() {
  if (y_ < rows_ - 1) {
    ++y_;
    return;
  }
  scrollback_.push_back(screen_.front());
  screen_.erase(screen_.begin());
  screen_.emplace_back();
}

// The wrap waits for the next character. With 3 columns, "abc" leaves x_ at 2 with the wrap
// pending, and only a following "d" opens the next row; a carriage return at that point cancels
// it.
void TerminalScreen::put(QChar c) {
  if (pendingWrap_) {
    pendingWrap_ = false;
    x_ = 0;
    lineFeed();
    Row& next = screen_[static_cast<std::size_t>(y_)];
    // Whatever an earlier drawing left in this row goes, or its remains would be joined to the
    // wrapped line.
    next = Row{};
    next.continued = true;
    next.wrappedByWrite = true;
  }
  Row& row = screen_[static_cast<std::size_t>(y_)];
  // Cells skipped by a cursor move are filled with default blanks.
  if (row.cells.size() <= static_cast<std::size_t>(x_)) row.cells.resize(static_cast<std::size_t>(x_) + 1);
  row.cells[static_cast<std::size_t>(x_)] = {c, colour_};
  if (x_ == columns_ - 1)
    pendingWrap_ = true;
  else
    ++x_;
}

// Erasing from column 0 also cuts the row's tie to the row above. Only rows wrapped by put that
// still show text are noted as a problem; rows split by resize lack wrappedByWrite and go
// silently.
void TerminalScreen::eraseRowFrom(Row& row, int column) {
  if (column == 0) {
    if (row.wrappedByWrite && !Text(row).isEmpty())
      problems_ << QStringLiteral("erased the wrapped part of a line: \"%1\"").arg(Text(row));
    row.continued = false;
    row.wrappedByWrite = false;
  }
  if (row.cells.size() > static_cast<std::size_t>(column)) row.cells.resize(static_cast<std::size_t>(column));
}

void TerminalScreen::escape(const QString& params, QChar final) {
  const QStringList numbers = params.split(QLatin1Char(';'));
  // A missing number reads as 0, which the cursor moves below raise to 1.
  const int first = params.isEmpty() ? 0 : numbers.first().toInt();
  switch (final.unicode()) {
    case 'A':
      y_ = std::max(0, y_ - std::max(first, 1));
      pendingWrap_ = false;
      return;
    case 'C':
      x_ = std::min(columns_ - 1, x_ + std::max(first, 1));
      pendingWrap_ = false;
      return;
    case 'J':
      if (first != 0) break;
      if (historyOnEraseFromHome_ && x_ == 0 && y_ == 0) {
        std::size_t used = screen_.size();
        while (used > 0 && screen_[used - 1].cells.empty()) --used;
        // Only rows up to the last one with cells are kept: 5 rows with the bottom 2 empty add 3
        // to the scrollback.
        scrollback_.insert(scrollback_.end(), screen_.begin(), screen_.begin() + static_cast<std::ptrdiff_t>(used));
        for (Row& row : screen_) row = Row{};
        return;
      }
      eraseRowFrom(screen_[static_cast<std::size_t>(y_)], x_);
      for (int r = y_ + 1; r < rows_; ++r) eraseRowFrom(screen_[static_cast<std::size_t>(r)], 0);
      return;
    case 'K':
      if (first == 0) {
        eraseRowFrom(screen_[static_cast<std::size_t>(y_)], x_);
        return;
      }
      if (first == 2) {
        eraseRowFrom(screen_[static_cast<std::size_t>(y_)], 0);
        return;
      }
      break;
    case 'm':
      // Empty parameters split into one empty string, which converts to 0, so a bare ESC [m resets
      // the colour.
      for (const QString& n : numbers) {
        const int code = n.toInt();
        if (code == 0 || code == 39)
          colour_ = 0;
        else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97))
          colour_ = code;
        else
          problems_ << QStringLiteral("unknown colour code %1").arg(n);
      }
      return;
    default: break;
  }
  problems_ << QStringLiteral("unknown sequence ESC [%1%2").arg(params, final);
}

void TerminalScreen::feed(const QString& input) {
  // An unfinished sequence from the last call goes in front: "ESC [3" and then "1m" are read as
  // one colour code.
  const QString text = partial_ + input;
  partial_.clear();
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\x1b')) {
      if (i + 1 >= text.size()) {
        partial_ = text.mid(i);
        return;
      }
      if (text.at(i + 1) != QLatin1Char('[')) {
        problems_ << QStringLiteral("unknown sequence ESC %1").arg(text.at(i + 1));
        ++i;
        continue;
      }
      qsizetype j = i + 2;
      while (j < text.size() && !(text.at(j).unicode() >= 0x40 && text.at(j).unicode() <= 0x7E)) ++j;
      if (j >= text.size()) {
        partial_ = text.mid(i);
        return;
      }
      escape(text.mid(i + 2, j - i - 2), text.at(j));
      i = j;
    } else if (c == QLatin1Char('\r')) {
      x_ = 0;
      pendingWrap_ = false;
    } else if (c == QLatin1Char('\n')) {
      const Row& row = screen_[static_cast<std::size_t>(y_)];
      int colour = 0;
      for (const Cell& cell : row.cells)
        if (cell.ch != QLatin1Char(' ')) {
          colour = cell.colour;
          break;
        }
      // Taken before lineFeed, which may move this row off the screen. Wraps made by put add no
      // entry here.
      ended_.push_back({Text(row), colour, row.continued});
      pendingWrap_ = false;
      lineFeed();
    } else if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      problems_ << QStringLiteral("control character 0x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    } else {
      put(c);
    }
  }
}

void TerminalScreen::resize(int columns, int rows) {
  // The height first. Fewer rows: the rows under the cursor go first, from the bottom, then
  // the top rows go into the scrollback. More rows: rows come back from the scrollback above
  // the screen's top, then empty ones are added at the bottom.
  if (rows < rows_) {
    // Going from 5 rows to 3 with y_ at 3: one row below the cursor is dropped, one top row goes
    // to the scrollback, and y_ becomes 2.
    int needed = rows_ - rows;
    const int below = std::min(rows_ - 1 - y_, needed);
    screen_.erase(screen_.end() - below, screen_.end());
    needed -= below;
    scrollback_.insert(scrollback_.end(), screen_.begin(), screen_.begin() + needed);
    screen_.erase(screen_.begin(), screen_.begin() + needed);
    y_ -= needed;
  } else if (rows > rows_) {
    const int back = std::min(static_cast<int>(scrollback_.size()), rows - rows_);
    screen_.insert(screen_.begin(), scrollback_.end() - back, scrollback_.end());
    scrollback_.erase(scrollback_.end() - back, scrollback_.end());
    y_ += back;
    screen_.resize(static_cast<std::size_t>(rows));
  }
  rows_ = rows;
  pendingWrap_ = false;
  if (columns == columns_) return;

  // Then the width: every line of the scrollback and the screen rewrapped, the cursor kept
  // at its place in its line, the screen the last rows of them all.
  std::vector<Row> all = scrollback_;
  all.insert(all.end(), screen_.begin(), screen_.end());
  const int cursorRow = static_cast<int>(scrollback_.size()) + y_;
  struct Line {
    std::vector<Cell> cells;
    int cursor = -1;  // the cursor's place in the line, -1: not in it
  };
  std::vector<Line> lines;
  for (int r = 0; r < static_cast<int>(all.size()); ++r) {
    const Row& row = all[static_cast<std::size_t>(r)];
    if (!(row.continued && !lines.empty())) lines.emplace_back();
    Line& line = lines.back();
    // Counts the cells of the line's earlier rows, so the place survives the new width.
    if (r == cursorRow) line.cursor = static_cast<int>(line.cells.size()) + x_;
    line.cells.insert(line.cells.end(), row.cells.begin(), row.cells.end());
  }
  std::vector<Row> rewrapped;
  int newCursorRow = 0, newX = 0;
  for (Line& line : lines) {
    // Default-coloured blanks at the end would otherwise spill into extra rows.
    while (!line.cells.empty() && line.cells.back().ch == QLatin1Char(' ') && line.cells.back().colour == 0)
      line.cells.pop_back();
    const std::size_t first = rewrapped.size();
    std::size_t start = 0;
    // Runs at least once, so an empty line still takes one row.
    do {
      Row row;
      const std::size_t end = std::min(line.cells.size(), start + static_cast<std::size_t>(columns));
      row.cells.assign(line.cells.begin() + static_cast<std::ptrdiff_t>(start), line.cells.begin() + static_cast<std::ptrdiff_t>(end));
      row.continued = start > 0;
      rewrapped.push_back(row);
      start = end;
    } while (start < line.cells.size());
    if (line.cursor >= 0) {
      // With 4 columns, place 7 in a 10-cell line gives row 1, column 3. A cursor past the text
      // stays on the line's last row: place 8 in an 8-cell line also gives row 1, column 3.
      const int along = std::min(line.cursor / columns, static_cast<int>(rewrapped.size() - first) - 1);
      newCursorRow = static_cast<int>(first) + along;
      newX = std::min(line.cursor - along * columns, columns - 1);
    }
  }
  // Padding first keeps the unsigned subtraction below from wrapping round.
  if (rewrapped.size() < static_cast<std::size_t>(rows)) rewrapped.resize(static_cast<std::size_t>(rows));
  const std::size_t history = rewrapped.size() - static_cast<std::size_t>(rows);
  scrollback_.assign(rewrapped.begin(), rewrapped.begin() + static_cast<std::ptrdiff_t>(history));
  screen_.assign(rewrapped.begin() + static_cast<std::ptrdiff_t>(history), rewrapped.end());
  columns_ = columns;
  // A cursor whose row went into the scrollback goes to the top-left corner.
  y_ = newCursorRow - static_cast<int>(history);
  x_ = newX;
  if (y_ < 0) x_ = y_ = 0;
}

QStringList TerminalScreen::lines() const {
  QStringList out;
  const auto add = [&out](const Row& row) {
    QString text;
    for (const Cell& c : row.cells) text += c.ch;
    if (row.continued && !out.isEmpty())
      out.last() += text;
    else
      out << text;
  };
  for (const Row& row : scrollback_) add(row);
  for (const Row& row : screen_) add(row);
  // Trimmed only after joining, so blanks at a wrap point inside a line are kept.
  for (QString& line : out)
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
  while (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

QStringList TerminalScreen::screenRows() const {
  QStringList out;
  for (const Row& row : screen_) out << Text(row);
  return out;
}

}  // namespace kesto::test
