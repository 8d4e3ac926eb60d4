#pragma once
// The bridge's latency timer for the ports of a run: how long a box's bridge holds a short
// USB packet (a one-byte acknowledgement, the tail of a reply) before it passes it to the
// host. Every acknowledgement of a block waits for it, so it sets how fast a block can go.
// The station's value is "[Settings] LatencyTimer" in the settings file; kesto-cli's
// --latency-timer overrides it for one run. The button watch keeps its own short timer.

#include <QString>

#include <optional>

namespace kesto {

constexpr int kLatencyTimerMinMs = 1;
constexpr int kLatencyTimerMaxMs = 255;  // the bridge takes one byte
constexpr int kLatencyTimerDefaultMs = 4;

// A value as an operator writes it ("4", " 16 ", "0x10"): the milliseconds when it is a
// whole number from 1 to 255, else nothing.
std::optional<int> ParseLatencyTimer(const QString& text);

// The red start-up line for a settings value that is refused (`value` as the file has it).
QString LatencyTimerRefusedText(const QString& value);

}  // namespace kesto
