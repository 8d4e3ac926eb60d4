#include "cli/terminal_output.h"

#include "base/text.h"

#include <QFileDevice>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kesto::cli {
namespace {

constexpr const char* kReset = "\x1b[0m";
// From the live area's first row, where the cursor waits: that row erased, then from its
// second column to the end of the screen. An "erase below" from the first column of the
// screen's top row would make tmux push the whole screen into its scrollback, a copy of the
// live area each time; from the second column it is an erase like any other.
constexpr const char* kEraseLive = "\r\x1b[2K\x1b[C\x1b[J\r";
constexpr TerminalSize kUnknownSize{80, 24};
#ifdef Q_OS_WIN
// A console may wrap as soon as the last column is written: it is left free.
constexpr int kSpareColumns = 1;
#else
constexpr int kSpareColumns = 0;
#endif

const char* ColourCode(LineColour colour) {
  switch (colour) {
    case LineColour::Green: return "\x1b[32m";
    case LineColour::Red: return "\x1b[31m";
    case LineColour::Navy: return "\x1b[34m";
    case LineColour::Blue: return "\x1b[94m";
  }
  return "";
}

bool IsTerminal(std::FILE* stream) {
#ifdef Q_OS_WIN
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// Windows consoles take ANSI sequences once asked to; false when this one cannot.
bool EnableAnsiSequences(std::FILE* stream) {
#ifdef Q_OS_WIN
  HANDLE console = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  (void)stream;
  return true;
#endif
}

std::optional<TerminalSize> StreamSize(std::FILE* stream) {
#ifdef Q_OS_WIN
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &info))
    return std::nullopt;
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
#else
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
#endif
}

}  // namespace

QString TerminalOutput::Printable(const QString& text) { return PrintableText(text); }

QStringList TerminalOutput::PrintableLines(const QString& text) {
  QStringList lines;
  QString all = text;
  all.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\t'), QLatin1Char(' '));
  for (const QString& line : all.split(QLatin1Char('\n')))
    if (const QString trimmed = line.trimmed(); !trimmed.isEmpty()) lines << PrintableText(trimmed);
  return lines;
}

TerminalOutput::Mode TerminalOutput::DetectStdout() { return Detect(stdout); }

TerminalOutput::Mode TerminalOutput::Detect(std::FILE* stream) {
  Mode mode;
  if (!IsTerminal(stream) || qEnvironmentVariable("TERM") == QLatin1String("dumb")) return mode;
  if (!EnableAnsiSequences(stream)) return mode;
  mode.live = true;
  mode.colour = !qEnvironmentVariableIsSet("NO_COLOR");
  return mode;
}

TerminalOutput::Mode TerminalOutput::WithColourChoice(Mode mode, ColourChoice choice) {
  switch (choice) {
    case ColourChoice::Auto: break;
    case ColourChoice::Always: mode.colour = true; break;
    case ColourChoice::Never: mode.colour = false; break;
  }
  return mode;
}

std::optional<TerminalSize> TerminalOutput::StdoutSize() { return StreamSize(stdout); }
std::optional<TerminalSize> TerminalOutput::StderrSize() { return StreamSize(stderr); }

TerminalSize TerminalOutput::size() const {
  TerminalSize size = kUnknownSize;
  if (sizeSource_)
    if (const std::optional<TerminalSize> read = sizeSource_()) size = *read;
  size.columns = std::max(1, size.columns - kSpareColumns);
  size.rows = std::max(1, size.rows);
  return size;
}

void TerminalOutput::write(const QString& text) {
  out_.write(text.toUtf8());
  if (auto* file = qobject_cast<QFileDevice*>(&out_)) file->flush();
}

QString TerminalOutput::paint(const QString& text, LineColour colour) const {
  if (!mode_.colour) return text;
  return QLatin1String(ColourCode(colour)) + text + QLatin1String(kReset);
}

void TerminalOutput::line(const QString& text, std::optional<LineColour> colour) {
  composedLine(colour ? paint(Printable(text), *colour) : Printable(text));
}

QString TerminalOutput::eraseLive() const {
  // Whatever the terminal did with the rows since (a narrower one wraps them over more rows,
  // a lower one drops those under the cursor), they are all below the cursor.
  return drawnRows_ == 0 ? QString() : QLatin1String(kEraseLive);
}

QString TerminalOutput::drawLive(int columns) {
  QString out;
  for (const QString& l : live_) out += CutToWidth(l, columns) + QLatin1Char('\n');
  drawnRows_ = live_.size();
  drawnColumns_ = columns;
  // Back to the area's first row: a terminal made smaller drops the rows below the cursor
  // (or wraps them there) rather than pushing them into its scrollback, where no erase
  // reaches.
  if (drawnRows_ > 0) out += QStringLiteral("\x1b[%1A").arg(drawnRows_);
  return out;
}

void TerminalOutput::composedLine(const QString& text) {
  if (!mode_.live) {
    write(text + QLatin1Char('\n'));
    return;
  }
  const int columns = size().columns;
  QString out = eraseLive();  // before drawLive() notes the new drawing
  out += text + QLatin1Char('\n');
  out += drawLive(columns);
  write(out);
}

void TerminalOutput::setLive(const QStringList& lines) {
  if (!mode_.live) return;
  const int columns = size().columns;
  if (lines == live_ && drawnRows_ == lines.size() && columns == drawnColumns_) return;
  QString out = eraseLive();
  live_ = lines;
  out += drawLive(columns);
  if (!out.isEmpty()) write(out);
}

}  // namespace kesto::cli
