#pragma once
// A small model of a terminal for the tests of kesto-cli's live display: a screen of
// columns x rows with its scrollback, that takes what the program wrote to its terminal
// and keeps what an xterm-like terminal would show. It understands printable text (with
// the automatic wrap at the right margin), carriage return, line feed, cursor up and
// forward, erase to the end of the screen, erase in line and the colour codes; anything else
// is noted as a problem. A resize does what tmux does: a lower screen drops the rows under
// the cursor first and pushes its top rows into the scrollback, a higher one takes rows back
// from the scrollback, and a new width reflows every line (a line that no longer fits takes
// more rows, wrapped ones are joined again).

#include <QString>
#include <QStringList>

#include <vector>

namespace kesto::test {

class TerminalScreen {
 public:
  TerminalScreen(int columns, int rows);

  void feed(const QString& text);
  // tmux's rule: an "erase below" given with the cursor in the top-left corner moves the
  // screen's rows into the scrollback instead of dropping them.
  void keepHistoryOnEraseFromHome(bool keep) { historyOnEraseFromHome_ = keep; }
  // Rows in the scrollback now.
  int scrollbackRows() const { return static_cast<int>(scrollback_.size()); }
  // The terminal is made `columns` x `rows`.
  void resize(int columns, int rows);

  // Every line of the scrollback and the screen, rows that wrapped joined, without trailing
  // blanks, without the empty rows at the bottom.
  QStringList lines() const;
  // The rows of the screen now.
  QStringList screenRows() const;

  // A row that a line feed ended: its text, the colour of its first character (the SGR
  // foreground code, 0 for the default) and whether it continued a row above (a line that
  // wrapped).
  struct EndedRow {
    QString text;
    int colour = 0;
    bool wrapped = false;
  };
  const std::vector<EndedRow>& endedRows() const { return ended_; }

  // Sequences the model does not know, and rows erased while they held the wrapped part of
  // a line (a line longer than the width that the program took back).
  const QStringList& problems() const { return problems_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  struct Cell {
    QChar ch = QLatin1Char(' ');
    int colour = 0;
  };
  struct Row {
    std::vector<Cell> cells;
    bool continued = false;       // continues the row above
    bool wrappedByWrite = false;  // continued because a write ran past the margin
  };

  void put(QChar c);
  void lineFeed();
  void escape(const QString& params, QChar final);
  void eraseRowFrom(Row& row, int column);
  static QString Text(const Row& row);

  int columns_;
  int rows_;
  std::vector<Row> scrollback_;
  std::vector<Row> screen_;
  int x_ = 0;
  int y_ = 0;
  bool pendingWrap_ = false;  // the last column was written: the next character wraps
  bool historyOnEraseFromHome_ = false;
  int colour_ = 0;
  QString partial_;  // an escape sequence split between two feeds
  std::vector<EndedRow> ended_;
  QStringList problems_;
};

}  // namespace kesto::test
