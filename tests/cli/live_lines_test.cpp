// The texts of kesto-cli's progress display: a box's line fitted to the width (the bar
// shortened first, then the texts), the live area fitted to the height with its summary
// line, and the display width of texts with escape sequences and wide characters.

#include "cli/live_lines.h"

#include <gtest/gtest.h>

namespace kesto::cli {
namespace {

// The time so far goes in as milliseconds. laterBlocks keeps the default of BoxProgress, so a test
// about the whole run's time left sets it on the result itself.
BoxProgress Box(int slot, const char* phase, BoxProgress::State state, int done, int total, qint64 ms) {
  BoxProgress b;
  b.slot = slot;
  b.phase = QString::fromLatin1(phase);
  b.state = state;
  b.done = done;
  b.total = total;
  b.elapsedMs = ms;
  return b;
}

// Counts the cells between the brackets, filled or not, so the bar's length is checked apart from
// its filling. This relies on the line's other texts having no brackets; without a '[' the result
// is -1, the value the cases use for a missing bar.
int BarCells(const QString& line) {
  const qsizetype open = line.indexOf(QLatin1Char('['));
  return open < 0 ? -1 : static_cast<int>(line.indexOf(QLatin1Char(']')) - open - 1);
}

TEST(LiveLinesTest, BoxLineShortensTheBarFirstThenTheTexts) {
  // The percentage and the bar are cut, not rounded: 812 of 2033 blocks is 39.9 % and shows as
  // 39%, and 11.98 of 30 cells show as 11. The time left follows the pace so far: 12 s * 1221 /
  // 812 is about 18 s.
  const BoxProgress box = Box(3, "program", BoxProgress::State::Running, 812, 2033, 12000);
  EXPECT_EQ(BoxLine(box, 200),
            QStringLiteral("KESTO: 3 program [###########...................]  39%   812/2033 blocks     8.5 KiB/s  0:12  ETA 0:18"));

  // The widths sit at the edges of the steps. The full line takes 102 columns with its 30 cells;
  // 80 leave a bar of 8, and at 79 the bar goes with its brackets, which leaves 69. At 62 the line
  // just fits without the word "blocks"; 61, 47, 41 and 31 are each one column short of the 62,
  // 48, 42 and 32 needed to keep one more text.
  const struct {
    int columns;
    int bar;  // cells, -1: no bar
    bool blocksWord, rate, elapsed, eta, blocks;
  } cases[] = {
      {102, 30, true, true, true, true, true},     {100, 28, true, true, true, true, true},
      {80, 8, true, true, true, true, true},       {79, -1, true, true, true, true, true},
      {62, -1, false, true, true, true, true},     {61, -1, false, false, true, true, true},
      {47, -1, false, false, false, true, true},   {41, -1, false, false, false, false, true},
      {31, -1, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const QString line = BoxLine(box, c.columns);
    EXPECT_LE(DisplayWidth(line), c.columns) << line.toStdString();
    // Slot, phase and percentage stay at all these widths; at 31 they are all that is left, 21
    // columns.
    EXPECT_TRUE(line.startsWith(QLatin1String("KESTO: 3 program"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QLatin1String(" 39%"))) << line.toStdString();
    EXPECT_EQ(BarCells(line), c.bar) << line.toStdString();
    EXPECT_EQ(line.contains(QLatin1String(" blocks")), c.blocksWord) << line.toStdString();
    EXPECT_EQ(line.contains(QLatin1String("8.5 KiB/s")), c.rate) << line.toStdString();
    EXPECT_EQ(line.contains(QLatin1String("0:12")), c.elapsed) << line.toStdString();
    EXPECT_EQ(line.contains(QLatin1String("ETA 0:18")), c.eta) << line.toStdString();
    EXPECT_EQ(line.contains(QLatin1String("812/2033")), c.blocks) << line.toStdString();
  }
  // With nothing more to leave out, the line is simply cut at the width, even inside the phase
  // name.
  EXPECT_EQ(BoxLine(box, 10), QStringLiteral("KESTO: 3 p"));
}

TEST(LiveLinesTest, EndedPhasesAndTheRedirectedLine) {
  // An ended phase has a word in the bar's place and no time left, even where the width has room
  // for both.
  EXPECT_EQ(BoxLine(Box(0, "verify", BoxProgress::State::Done, 2033, 2033, 23000), 80),
            QStringLiteral("KESTO: 0 verify  done 100%  2033/2033 blocks    11.0 KiB/s  0:23"));
  // 5 of 32 blocks is 15.6 %, cut to 15, and 61.5 s is cut to 1:01.
  EXPECT_EQ(BoxLine(Box(9, "program", BoxProgress::State::Failed, 5, 32, 61500), 80),
            QStringLiteral("KESTO: 9 program FAILED  15%   5/32 blocks     0.0 KiB/s  1:01"));
  // Nothing done yet: no time left known; a phase of hours.
  EXPECT_EQ(ProgressLine(Box(2, "program", BoxProgress::State::Running, 0, 2033, 0)),
            QStringLiteral("KESTO: 2 program   0%     0/2033 blocks     0.0 KiB/s  0:00  ETA -:--"));
  // 3725 s is 1 h 2 min 5 s, and with half of the blocks done the time left equals the time so
  // far.
  EXPECT_EQ(ProgressLine(Box(2, "verify", BoxProgress::State::Running, 1000, 2000, 3725000)),
            QStringLiteral("KESTO: 2 verify   50%  1000/2000 blocks     0.0 KiB/s  1:02:05  ETA 1:02:05"));
}

// With a verify phase to follow, the write phase's line also gives the whole run's time
// left, at the write phase's pace; on a short line it goes after the time so far and
// before the phase's own time left.
TEST(LiveLinesTest, TheWritePhaseAlsoGivesTheWholeRunsTimeLeft) {
  const struct {
    const char* what;
    BoxProgress box;
    // Blocks of the phase still to come; with 0 the line has no run ETA. 25 blocks in 10 s is 0.4
    // s a block, so the 75 left take 30 s, and together with 100 later ones 70 s, shown as 1:10.
    int laterBlocks;
    int columns;
    QString line;
  } cases[] = {
      {"write, verify to follow", Box(1, "program", BoxProgress::State::Running, 25, 100, 10000), 100, 200,
       QStringLiteral("KESTO: 1 program [#######.......................]  25%   25/100 blocks     0.3 KiB/s  0:10  ETA 0:30"
                      "  run ETA 1:10")},
      {"nothing done yet", Box(1, "program", BoxProgress::State::Running, 0, 100, 0), 100, 200,
       QStringLiteral("KESTO: 1 program [..............................]   0%    0/100 blocks     0.0 KiB/s  0:00  ETA -:--"
                      "  run ETA -:--")},
      {"write alone", Box(1, "program", BoxProgress::State::Running, 25, 100, 10000), 0, 200,
       QStringLiteral("KESTO: 1 program [#######.......................]  25%   25/100 blocks     0.3 KiB/s  0:10  ETA 0:30")},
      {"narrow: the time so far goes before the run's time left", Box(1, "program", BoxProgress::State::Running, 25, 100,
                                                                        10000),
       100, 54, QStringLiteral("KESTO: 1 program  25%   25/100  ETA 0:30  run ETA 1:10")},
      {"narrower: the run's time left goes before the phase's", Box(1, "program", BoxProgress::State::Running, 25, 100,
                                                                     10000),
       100, 53, QStringLiteral("KESTO: 1 program  25%   25/100  ETA 0:30")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoxProgress box = c.box;
    box.laterBlocks = c.laterBlocks;
    EXPECT_EQ(BoxLine(box, c.columns), c.line) << BoxLine(box, c.columns).toStdString();
  }
}

TEST(LiveLinesTest, LiveAreaFitsTheHeightWithASummaryOfTheBoxesLeftOut) {
  using S = BoxProgress::State;
  // Slots 0 to 6 write, 7 verifies, 8 has passed and 9 has failed. Boxes are left out from the end
  // of this list, so its order decides the numbers in the summaries below.
  std::vector<BoxProgress> boxes;
  for (int s = 0; s < 6; ++s) boxes.push_back(Box(s, "program", S::Running, 10, 32, 1000));
  boxes.push_back(Box(6, "program", S::Running, 10, 32, 1000));
  boxes.push_back(Box(7, "verify", S::Running, 10, 32, 1000));
  boxes.push_back(Box(8, "verify", S::Done, 32, 32, 1000));
  boxes.push_back(Box(9, "program", S::Failed, 3, 32, 1000));
  const QString busy = QStringLiteral("****");

  // Tall enough: every box, then the busy line; the colours follow the states.
  std::vector<LiveRow> rows = LiveArea(boxes, busy, {80, 24});
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[8].colour, LineColour::Green);
  EXPECT_EQ(rows[9].colour, LineColour::Red);
  EXPECT_EQ(rows[0].colour, std::nullopt);
  EXPECT_EQ(rows[10].text, busy);

  // The expected area is two rows lower than the terminal. At 13 rows the ten boxes and the busy
  // line just fill 11. At 12 there is one row too few, yet two boxes go, since the summary needs a
  // row as well. At 3 a single row is left, and the summary gets it before the busy line.
  const struct {
    int rows;
    std::size_t boxLines;
    QString summary;  // empty: none
    bool busyShown;
  } cases[] = {
      {13, 10, QString(), true},
      {12, 8, QStringLiteral("... 2 more boxes: 1 passed, 1 failed"), true},
      {10, 6, QStringLiteral("... 4 more boxes: 1 writing, 1 verifying, 1 passed, 1 failed"), true},
      {4, 0, QStringLiteral("... 10 more boxes: 7 writing, 1 verifying, 1 passed, 1 failed"), true},
      {3, 0, QStringLiteral("... 10 more boxes: 7 writing, 1 verifying, 1 passed, 1 failed"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    rows = LiveArea(boxes, busy, {80, c.rows});
    EXPECT_LE(static_cast<int>(rows.size()), LiveAreaRows(c.rows));
    std::size_t boxLines = 0;
    while (boxLines < rows.size() && rows[boxLines].text.startsWith(QLatin1String("KESTO: "))) ++boxLines;
    EXPECT_EQ(boxLines, c.boxLines);
    for (std::size_t i = 0; i < boxLines; ++i)
      EXPECT_TRUE(rows[i].text.startsWith(QStringLiteral("KESTO: %1 ").arg(i))) << "slot order";
    const bool summary = boxLines < rows.size() && rows[boxLines].text.startsWith(QLatin1String("... "));
    EXPECT_EQ(summary ? rows[boxLines].text : QString(), c.summary);
    if (summary) {
      EXPECT_EQ(rows[boxLines].colour, LineColour::Red) << "a failed box among them";
    }
    EXPECT_EQ(!rows.empty() && rows.back().text == busy, c.busyShown);
  }
  // One box left out, none failed: no red.
  boxes.resize(9);
  // Without a busy line the 8 usable rows hold seven boxes and the summary, which counts slots 7
  // and 8.
  rows = LiveArea(boxes, QString(), {80, 10});
  EXPECT_EQ(rows.back().text, QStringLiteral("... 2 more boxes: 1 verifying, 1 passed"));
  EXPECT_EQ(rows.back().colour, std::nullopt);
  boxes.resize(8);
  // The summary obeys the width too: 30 columns end it just before the word "verifying".
  rows = LiveArea(boxes, QString(), {30, 9});
  EXPECT_EQ(rows.back().text, QStringLiteral("... 2 more boxes: 1 writing, 1"));
}

// Escape sequences and combining marks take no column, the CJK characters and the emoji two each.
// A cut keeps the reset that follows it, or the colour would run on into later output. It does not
// split a wide character: cut to 3, the second CJK character would end in column 4, so the result
// is only 2 wide.
TEST(LiveLinesTest, DisplayWidthCountsColumnsNotBytes) {
  const struct {
    QString text;
    int width;
    int cutTo;
    QString cut;
  } cases[] = {
      {QStringLiteral("abcdef"), 6, 4, QStringLiteral("abcd")},
      {QStringLiteral("\x1b[31mabcdef\x1b[0m"), 6, 3, QStringLiteral("\x1b[31mabc\x1b[0m")},
      {QStringLiteral("\x1b[31mab\x1b[0m"), 2, 5, QStringLiteral("\x1b[31mab\x1b[0m")},
      {QStringLiteral("e\u0301t\u00e9"), 3, 2, QStringLiteral("e\u0301t")},
      {QStringLiteral("\u4e2d\u6587ab"), 6, 3, QStringLiteral("\u4e2d")},
      {QString::fromUcs4(U"\U0001F600x"), 3, 2, QString::fromUcs4(U"\U0001F600")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    EXPECT_EQ(CutToWidth(c.text, c.cutTo), c.cut);
  }
}

}  // namespace
}  // namespace kesto::cli
