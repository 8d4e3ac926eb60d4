// The terminal output of kesto-cli: plain lines when redirected; on a terminal, coloured
// lines printed above a live area (the progress bars) that is redrawn in place.

#include "cli/terminal_output.h"

#include <QBuffer>

#include <gtest/gtest.h>

namespace kesto::cli {
namespace {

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
  EXPECT_EQ(s.take(), QByteArray("bar 0\nbar 1\n"));

  // A message: up two lines, erase below, the coloured line, the bars again.
  out.line(QStringLiteral("KESTO: 1 - Operation failed."), LineColour::Red);
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[2A\x1b[J\x1b[31mKESTO: 1 - Operation failed.\x1b[0m\nbar 0\nbar 1\n"));

  // The same bars again draw nothing; new ones replace the old; none leaves no trace.
  out.setLive({QStringLiteral("bar 0"), QStringLiteral("bar 1")});
  EXPECT_EQ(s.take(), QByteArray());
  out.setLive({QStringLiteral("bar 0'")});
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[2A\x1b[Jbar 0'\n"));
  out.clearLive();
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[1A\x1b[J"));
  out.line(QStringLiteral("Time elapsed: 12 ms."), LineColour::Navy);
  EXPECT_EQ(s.take(), QByteArray("\x1b[34mTime elapsed: 12 ms.\x1b[0m\n"));
}

}  // namespace
}  // namespace kesto::cli

namespace kesto::cli {
namespace {

// The live area on a terminal of a size the test changes: every line cut to the width, and
// a redraw after the terminal became narrower takes back the rows the old lines now wrap to.
TEST(TerminalOutputTest, LiveAreaFollowsTheTerminalsWidth) {
  Screen s;
  TerminalSize size{20, 10};
  TerminalOutput out(s.buffer, TerminalOutput::Mode{true, true}, [&size] { return std::optional(size); });
  EXPECT_EQ(out.size().columns, 20);
  out.setLive({QStringLiteral("0123456789abcdefghijKLMN"), QStringLiteral("\x1b[31m0123456789abcdefghijKLMN\x1b[0m"),
               QStringLiteral("short")});
  EXPECT_EQ(s.take(), QByteArray("0123456789abcdefghij\n\x1b[31m0123456789abcdefghij\x1b[0m\nshort\n"));

  // The same lines on a terminal of 8 columns: the two long ones now take three rows each.
  size = {8, 10};
  out.setLive({QStringLiteral("0123456789abcdefghijKLMN"), QStringLiteral("\x1b[31m0123456789abcdefghijKLMN\x1b[0m"),
               QStringLiteral("short")});
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[7A\x1b[J01234567\n\x1b[31m01234567\x1b[0m\nshort\n"));

  // A message line is not cut: it stays above the live area, which is drawn again under it.
  size = {4, 10};
  out.line(QStringLiteral("Time elapsed: 12 ms."));
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[6A\x1b[JTime elapsed: 12 ms.\n0123\n\x1b[31m0123\x1b[0m\nshor\n"));
  size = {40, 10};
  out.clearLive();
  EXPECT_EQ(s.take(), QByteArray("\r\x1b[3A\x1b[J"));
}

}  // namespace
}  // namespace kesto::cli
