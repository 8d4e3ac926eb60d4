// The terminal output of kesto-cli: plain lines when redirected; on a terminal, coloured
// lines printed above a live area (the progress bars) that is redrawn in place.

#include "cli/terminal_output.h"
#include "cli/terminal_screen.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace kesto::cli {
namespace {

// The live area erased from its first row, where the cursor waits between drawings: that
// row, then from its second column to the end of the screen.
const QByteArray kErase("\r\x1b[2K\x1b[C\x1b[J\r");
// The cursor back to the first of the `rows` rows just drawn.
QByteArray Back(int rows) { return QByteArray("\x1b[") + QByteArray::number(rows) + "A"; }

struct Screen {
  QBuffer buffer;
  Screen() { buffer.open(QIODevice::WriteOnly); }
  QByteArray take() {
    const QByteArray data = buffer.data();
    buffer.buffer().clear();
    buffer.seek(0);
    return data;
  }
};

TEST(TerminalOutputTest, RedirectedOutputIsPlainText) {
  Screen s;
  TerminalOutput out(s.buffer, TerminalOutput::Mode{false, false});
  out.setLive({QStringLiteral("KESTO: 0  program [#...]")});
  out.line(QStringLiteral("ERROR! KESTO: 3 - Verify error!\fAddr: 0x0012A"), LineColour::Red);
  out.line(QStringLiteral("Time elapsed: 12 ms."), LineColour::Navy);
  EXPECT_EQ(s.take(), QByteArray("ERROR! KESTO: 3 - Verify error! Addr: 0x0012A\nTime elapsed: 12 ms.\n"));
  EXPECT_EQ(out.paint(QStringLiteral("PASS"), LineColour::Green), QStringLiteral("PASS"));
}

// Texts from outside (a file name, a reason, a bench file) cannot drive the terminal: every
// control character is shown as \xHH.
TEST(TerminalOutputTest, ControlCharactersFromOutsideAreShownEscaped) {
  const struct {
    QString text;
    QString shown;
  } cases[] = {
      {QStringLiteral("a\x1b[2Jb.rom"), QStringLiteral("a\\x1B[2Jb.rom")},
      {QStringLiteral("bell\a\r\n"), QStringLiteral("bell\\x07\\x0D\\x0A")},
      {QStringLiteral("del\x7f c1\u009b"), QStringLiteral("del\\x7F c1\\x9B")},
      {QStringLiteral("tab\there \u00e9"), QStringLiteral("tab\\x09here \u00e9")},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalOutput::Printable(c.text), c.shown);
  Screen s;
  TerminalOutput out(s.buffer, TerminalOutput::Mode{true, true});
  out.line(QStringLiteral("ERROR! File: \"\x1b]0;x\a.rom\" - not found."), LineColour::Red);
  EXPECT_FALSE(s.take().contains("\x1b]"));
}

TEST(TerminalOutputTest, LinesGoAboveTheLiveAreaWhichIsRedrawnInPlace) {
  Screen s;
  TerminalOutput out(s.buffer, TerminalOutput::Mode{true, true});
  out.setLive({QStringLiteral("bar 0"), QStringLiteral("bar 1")});
  EXPECT_EQ(s.take(), QByteArray("bar 0\nbar 1\n") + Back(2));

  // A message: the bars erased, the coloured line, the bars again.
  out.line(QStringLiteral("KESTO: 1 - Operation failed."), LineColour::Red);
  EXPECT_EQ(s.take(), kErase + QByteArray("\x1b[31mKESTO: 1 - Operation failed.\x1b[0m\nbar 0\nbar 1\n") + Back(2));

  // The same bars again draw nothing; new ones replace the old; none leaves no trace.
  out.setLive({QStringLiteral("bar 0"), QStringLiteral("bar 1")});
  EXPECT_EQ(s.take(), QByteArray());
  out.setLive({QStringLiteral("bar 0'")});
  EXPECT_EQ(s.take(), kErase + QByteArray("bar 0'\n") + Back(1));
  out.clearLive();
  EXPECT_EQ(s.take(), kErase);
  out.line(QStringLiteral("Time elapsed: 12 ms."), LineColour::Navy);
  EXPECT_EQ(s.take(), QByteArray("\x1b[34mTime elapsed: 12 ms.\x1b[0m\n"));
}

}  // namespace
}  // namespace kesto::cli

namespace kesto::cli {
namespace {

// The live area on a terminal of a size the test changes: every line cut to the width, and
// a redraw after the terminal became narrower erases from the area's first row down, however
// many rows the old lines now wrap to.
TEST(TerminalOutputTest, LiveAreaFollowsTheTerminalsWidth) {
  Screen s;
  TerminalSize size{20, 10};
  TerminalOutput out(s.buffer, TerminalOutput::Mode{true, true}, [&size] { return std::optional(size); });
  EXPECT_EQ(out.size().columns, 20);
  out.setLive({QStringLiteral("0123456789abcdefghijKLMN"), QStringLiteral("\x1b[31m0123456789abcdefghijKLMN\x1b[0m"),
               QStringLiteral("short")});
  EXPECT_EQ(s.take(), QByteArray("0123456789abcdefghij\n\x1b[31m0123456789abcdefghij\x1b[0m\nshort\n") + Back(3));

  // The same lines on a terminal of 8 columns: the two long ones now take three rows each.
  size = {8, 10};
  out.setLive({QStringLiteral("0123456789abcdefghijKLMN"), QStringLiteral("\x1b[31m0123456789abcdefghijKLMN\x1b[0m"),
               QStringLiteral("short")});
  EXPECT_EQ(s.take(), kErase + QByteArray("01234567\n\x1b[31m01234567\x1b[0m\nshort\n") + Back(3));

  // A message line is not cut: it stays above the live area, which is drawn again under it.
  size = {4, 10};
  out.line(QStringLiteral("Time elapsed: 12 ms."));
  EXPECT_EQ(s.take(), kErase + QByteArray("Time elapsed: 12 ms.\n0123\n\x1b[31m0123\x1b[0m\nshor\n") + Back(3));
  size = {40, 10};
  out.clearLive();
  EXPECT_EQ(s.take(), kErase);
}

// A terminal made smaller in both directions while the live area is on it (120x40 to 50x12):
// the redraws that follow must not push copies of the live area into the scrollback. The
// model keeps tmux's rule, which moves the screen into the history when the screen is erased
// from its top-left corner, where such redraws begin.
TEST(TerminalOutputTest, RedrawsAfterAShrinkPushNothingIntoTheScrollback) {
  Screen s;
  test::TerminalScreen screen(120, 40);
  screen.keepHistoryOnEraseFromHome(true);
  TerminalSize size{120, 40};
  TerminalOutput out(s.buffer, TerminalOutput::Mode{true, false}, [&size] { return std::optional(size); });
  // What the terminal gets: its line discipline turns each line feed into CR LF.
  const auto toTerminal = [&s] { return QString::fromUtf8(s.take().replace("\n", "\r\n")); };
  const auto bars = [](int step) {
    QStringList lines;
    for (int box = 0; box < 10; ++box)
      lines << QStringLiteral("KESTO: %1 program [%2] %3").arg(box).arg(QString(90, QLatin1Char('#'))).arg(step);
    return lines;
  };
  out.line(QStringLiteral("KESTO: 0 - Writting Flash."));
  out.setLive(bars(0));
  screen.feed(toTerminal());

  size = {50, 12};
  screen.resize(50, 12);
  out.setLive(bars(1));
  screen.feed(toTerminal());
  const int afterFirstRedraw = screen.scrollbackRows();
  for (int step = 2; step < 120; ++step) {
    if (step % 40 == 0) out.line(QStringLiteral("KESTO: %1 - a message.").arg(step));
    out.setLive(bars(step));
    screen.feed(toTerminal());
  }
  EXPECT_LE(screen.scrollbackRows(), afterFirstRedraw + 2) << "at most the two message lines went up";
  EXPECT_EQ(screen.problems(), QStringList());
  const QStringList rows = screen.screenRows();
  EXPECT_EQ(rows.filter(QStringLiteral("KESTO: 9 program [")).size(), 1) << rows.join(QLatin1Char('\n')).toStdString();
}

// The terminal resized while the live area is on it, in the sequences operators meet (tmux
// made smaller in both directions, then larger again; lower only; narrower only): whatever
// the terminal does with the area's rows (wraps them over more rows, drops them, pushes its
// top rows into the scrollback, takes rows back from it), after the run the screen and its
// scrollback hold the message lines and nothing of any live area. The area takes at most the
// height less two rows, as kesto-cli draws it.
//
// Only narrower: tmux keeps the empty rows under a drawing at the bottom of the screen, and
// the rows a narrower screen wraps the lines to push its top rows into the scrollback, the
// cursor's row too when there are enough. Reached by no program, a live area's first rows
// stay there when the screen was not full; a full one (a station's terminal after its first
// runs) loses only message lines so.
TEST(TerminalOutputTest, NoLiveLineStaysBehindAnyResize) {
  const struct {
    const char* name;
    std::vector<TerminalSize> sizes;  // the first is the terminal's at the start
    int messagesBefore;               // lines printed before the live area
  } cases[] = {
      {"200x50 to 60x10", {{200, 50}, {60, 10}}, 12},
      {"80x24 to 60x10 to 200x50", {{80, 24}, {60, 10}, {200, 50}}, 12},
      {"200x50 to 60x10 to 80x24, a full screen", {{200, 50}, {60, 10}, {80, 24}}, 60},
      {"80x24 to 80x6 to 80x24", {{80, 24}, {80, 6}, {80, 24}}, 12},
      {"80x24 to 50x24", {{80, 24}, {50, 24}}, 12},
      {"120x40 to 30x40, a full screen", {{120, 40}, {30, 40}}, 40},
  };
  // Six boxes and the busy line, as long as kesto-cli's at full width.
  const auto bars = [](int step, TerminalSize size) {
    QStringList lines;
    for (int box = 0; box < 6; ++box)
      lines << QStringLiteral("KESTO: %1 program [%2] %3  KiB/s  ETA 0:%4")
                   .arg(box)
                   .arg(QString(80, QLatin1Char('#')))
                   .arg(step)
                   .arg(step, 2, 10, QLatin1Char('0'));
    lines << QStringLiteral("Writting flash...");
    return lines.mid(0, LiveAreaRows(size.rows));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    TerminalSize size = c.sizes.front();
    test::TerminalScreen screen(size.columns, size.rows);
    screen.keepHistoryOnEraseFromHome(true);
    TerminalOutput out(s.buffer, TerminalOutput::Mode{true, false}, [&size] { return std::optional(size); });
    const auto toTerminal = [&s] { return QString::fromUtf8(s.take().replace("\n", "\r\n")); };
    QStringList messages;
    const auto message = [&](const QString& text) {
      messages << text;
      out.line(text);
    };
    for (int i = 0; i < c.messagesBefore; ++i) message(QStringLiteral("KESTO: %1 - Reading chip ID...").arg(i));
    int step = 0;
    out.setLive(bars(step++, size));
    screen.feed(toTerminal());
    for (std::size_t i = 1; i < c.sizes.size(); ++i) {
      size = c.sizes[i];
      screen.resize(size.columns, size.rows);
      out.setLive(bars(step++, size));  // the next redraw, at the new size
      message(QStringLiteral("KESTO: %1 - Operation successful.").arg(i));
      out.setLive(bars(step++, size));
      screen.feed(toTerminal());
    }
    out.clearLive();
    message(QStringLiteral("Time elapsed: 42 ms."));
    screen.feed(toTerminal());
    EXPECT_EQ(screen.problems(), QStringList());
    EXPECT_EQ(screen.lines(), messages) << screen.lines().join(QLatin1Char('\n')).toStdString();
  }
}

}  // namespace
}  // namespace kesto::cli
