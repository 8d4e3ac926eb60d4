/*
 * Reads an operator's text as milliseconds through IniFile's number parser, and words the refusal
 * from the same limits.
 */
#include "base/latency_timer.h"

#include "base/ini_file.h"

namespace kesto {

std::optional<int> ParseLatencyTimer(const QString& text) {
  const std::optional<long long> v = IniFile::parseNumber(text);
  // Compared before narrowing: as an int, 4294967300 would typically wrap to 4 and pass.
  if (!v || *v < kLatencyTimerMinMs || *v > kLatencyTimerMaxMs) return std::nullopt;
  return static_cast<int>(*v);
}

QString LatencyTimerRefusedText(const QString& value) {
  return QStringLiteral("ERROR! Settings: LatencyTimer=%1 is not a number from %2 to %3 (ms); %4 ms is used.")
      .arg(value)
      .arg(kLatencyTimerMinMs)
      .arg(kLatencyTimerMaxMs)
      .arg(kLatencyTimerDefaultMs);
}

}  // namespace kesto
