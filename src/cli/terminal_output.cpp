#include "cli/terminal_output.h"

#include <QFileDevice>
#include <QtGlobal>

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kesto::cli {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kEraseBelow = "\x1b[J";

const char* ColourCode(LineColour colour) {
  switch (colour) {
    case LineColour::Green: return "\x1b[32m";
    case LineColour::Red: return "\x1b[31m";
    case LineColour::Navy: return "\x1b[34m";
    case LineColour::Blue: return "\x1b[94m";
  }
  return "";
}

bool StdoutIsTerminal() {
#ifdef Q_OS_WIN
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

// Windows consoles take ANSI sequences once asked to; false when this one cannot.
bool EnableAnsiSequences() {
#ifdef Q_OS_WIN
  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return true;
#endif
}

}  // namespace

QString TerminalOutput::Printable(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\f') {
      out += QLatin1Char(' ');  // the system's own separator inside a worker's text
    } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) {
      // From a file name, a file's reason, a library: seen, but never acted on.
      out += QStringLiteral("\\x") + QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

TerminalOutput::Mode TerminalOutput::DetectStdout() {
  Mode mode;
  if (!StdoutIsTerminal() || qEnvironmentVariable("TERM") == QLatin1String("dumb")) return mode;
  if (!EnableAnsiSequences()) return mode;
  mode.live = true;
  mode.colour = !qEnvironmentVariableIsSet("NO_COLOR");
  return mode;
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

void TerminalOutput::composedLine(const QString& text) {
  QString out;
  if (mode_.live && drawn_ > 0) out += QStringLiteral("\r\x1b[%1A").arg(drawn_) + QLatin1String(kEraseBelow);
  out += text;
  out += QLatin1Char('\n');
  drawn_ = 0;
  for (const QString& l : live_) out += l + QLatin1Char('\n');
  if (mode_.live) drawn_ = static_cast<int>(live_.size());
  write(out);
}

void TerminalOutput::setLive(const QStringList& lines) {
  if (!mode_.live) return;
  if (lines == live_ && drawn_ == lines.size()) return;
  QString out;
  if (drawn_ > 0) out += QStringLiteral("\r\x1b[%1A").arg(drawn_) + QLatin1String(kEraseBelow);
  live_ = lines;
  for (const QString& l : live_) out += l + QLatin1Char('\n');
  drawn_ = static_cast<int>(live_.size());
  if (!out.isEmpty()) write(out);
}

}  // namespace kesto::cli
