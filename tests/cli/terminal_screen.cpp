/*
 * Replays a program's output on a grid of cells, so that tests can ask what is visible, what
 * scrolled away and what went wrong. Input is split into characters, line ends and escape
 * sequences, which all act on one shared cursor, colour and pending wrap. Rows pushed off the top
 * collect in the scrollback, and a resize rebuilds both parts from the lines above the cursor.
 * Unexpected input does not stop the replay; it is noted in a list that a test checks at the end.
 */
#include "cli/terminal_screen.h"

#include <algorithm>

namespace kesto::test {

// The screen has exactly rows_ rows from here on, and the indexing by y_ relies on it. A row's
// cells reach only as far as something was written, so an untouched row has none.
TerminalScreen::TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows), screen_(static_cast<std::size_t>(rows)) {}

QString TerminalScreen::Text(const Row& row) {
  QString text;
  for (const Cell& c : row.cells) text += c.ch;
  while (text.endsWith(QLatin1Char(' '))) text.chop(1);
  return text;
}

// The column stays as it is: a caller that wants the next row's start must send a carriage return
// first. On the last row the screen scrolls and y_ does not change.
void TerminalScreen::lineFeed() {
  if (y_ < rows_ - 1) {
    ++y_;
    return;
  }
  scrollback_.push_back(screen_.front());
  screen_.erase(screen_.begin());
  screen_.emplace_back();
}

void TerminalScreen::put(QChar c) {
  // The wrap waits for the next character, so a line exactly as wide as the screen, followed by a
  // line end, takes one row and not two.
  if (pendingWrap_) {
    pendingWrap_ = false;
    x_ = 0;
    lineFeed();
    // The row may still hold cells of an older drawing; they go before it is marked as a
    // continuation.
    Row& next = screen_[static_cast<std::size_t>(y_)];
    next = Row{};
    next.continued = true;
    next.wrappedByWrite = true;
  }
  Row& row = screen_[static_cast<std::size_t>(y_)];
  if (row.cells.size() <= static_cast<std::size_t>(x_)) row.cells.resize(static_cast<std::size_t>(x_) + 1);
  row.cells[static_cast<std::size_t>(x_)] = {c, colour_};
  if (x_ == columns_ - 1)
    pendingWrap_ = true;
  else
    ++x_;
}

// Erasing from column 0 also detaches the row from the one above; from a later column it stays
// joined. Only rows wrapped by a write are reported: those that a resize wrapped may be taken back
// without a problem.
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
  // Missing parameters count as 0, so a bare ESC [m resets the colour, while cursor up treats 0 as
  // 1.
  const int first = params.isEmpty() ? 0 : numbers.first().toInt();
  switch (final.unicode()) {
    case 'A':
      y_ = std::max(0, y_ - std::max(first, 1));
      pendingWrap_ = false;
      return;
    case 'J':
      if (first != 0) break;
      if (historyOnEraseFromHome_ && x_ == 0 && y_ == 0) {
        // Empty rows at the bottom stay out of the history, those between drawn rows go in: a
        // 40-row screen drawn down to row 12 adds 12 rows.
        std::size_t used = screen_.size();
        while (used > 0 && screen_[used - 1].cells.empty()) --used;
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
  const QString text = partial_ + input;
  partial_.clear();
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\x1b')) {
      // An incomplete sequence waits in partial_ for the next feed, or its rest would be printed
      // as text.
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
      // The row is recorded before the line feed, which may scroll it off the screen and leave
      // this reference invalid.
      const Row& row = screen_[static_cast<std::size_t>(y_)];
      int colour = 0;
      for (const Cell& cell : row.cells)
        if (cell.ch != QLatin1Char(' ')) {
          colour = cell.colour;
          break;
        }
      ended_.push_back({Text(row), colour, row.continued});
      pendingWrap_ = false;
      lineFeed();
    } else if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      problems_ << QStringLiteral("control character 0x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    } else {
      // Each UTF-16 unit takes one column here, so wide or combining characters would not line up
      // as on a real terminal.
      put(c);
    }
  }
}

void TerminalScreen::resize(int columns, int rows) {
  // Rows from the cursor down are not carried over, so any content there is noted before it is
  // lost.
  for (int r = y_; r < rows_; ++r)
    if (!screen_[static_cast<std::size_t>(r)].cells.empty() || (r == y_ && x_ != 0))
      problems_ << QStringLiteral("resized with the cursor inside the drawing");
  // The lines above the cursor, each rewrapped at the new width.
  std::vector<std::vector<Cell>> logical;
  std::vector<Row> all = scrollback_;
  all.insert(all.end(), screen_.begin(), screen_.begin() + y_);
  for (const Row& row : all) {
    if (row.continued && !logical.empty())
      logical.back().insert(logical.back().end(), row.cells.begin(), row.cells.end());
    else
      logical.push_back(row.cells);
  }
  std::vector<Row> rewrapped;
  for (std::vector<Cell>& line : logical) {
    while (!line.empty() && line.back().ch == QLatin1Char(' ') && line.back().colour == 0) line.pop_back();
    std::size_t start = 0;
    // An empty line still gives one row. At 50 columns a line of 111 characters gives rows of 50,
    // 50 and 11; `columns` must be at least 1 for the loop to advance.
    do {
      Row row;
      const std::size_t end = std::min(line.size(), start + static_cast<std::size_t>(columns));
      row.cells.assign(line.begin() + static_cast<std::ptrdiff_t>(start), line.begin() + static_cast<std::ptrdiff_t>(end));
      row.continued = start > 0;
      rewrapped.push_back(row);
      start = end;
    } while (start < line.size());
  }
  columns_ = columns;
  rows_ = rows;
  // One row stays free for the cursor: of 31 rewrapped rows, a screen of 12 keeps the last 11 and
  // 20 go to the scrollback.
  const std::size_t onScreen = std::min(rewrapped.size(), static_cast<std::size_t>(rows - 1));
  scrollback_.assign(rewrapped.begin(), rewrapped.end() - static_cast<std::ptrdiff_t>(onScreen));
  screen_.assign(rewrapped.end() - static_cast<std::ptrdiff_t>(onScreen), rewrapped.end());
  y_ = static_cast<int>(screen_.size());
  screen_.resize(static_cast<std::size_t>(rows));
  x_ = 0;
  pendingWrap_ = false;
}

QStringList TerminalScreen::lines() const {
  QStringList out;
  // Blanks are trimmed only after joining, since those at the end of a wrapped row lie inside the
  // line.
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
