#pragma once
// The watcher thread of the button-triggered mode: it samples its box's PROGRAM button (the
// ring-indicator line of the box's bridge) every 100 ms, asleep in between, and reports the
// first press to the window. ProgrammingRun::StartButtonWatch launches one per ready box.

#include "link/bridge.h"
#include "workers/worker_slots.h"

#include <QString>

#include <cstdint>

namespace kesto {

// Time between two readings of the button.
constexpr std::uint32_t kButtonPollMs = 100;
// The ring-indicator bit in the low byte of the modem status: set while PROGRAM is pressed.
constexpr std::uint32_t kButtonPressedBit = ZB_MODEM_STATUS_RI;

// The watcher's text when the modem status cannot be read (the window puts
// "ERROR! KESTO: %d - " in front of it).
inline QString ButtonReadFailedText() { return QStringLiteral("ERROR! Failed to read 'PROGRAM' button status."); }

// Thread body (WorkerBody). Reads at once, then every kButtonPollMs: a failed read ends it
// with WorkerError and WorkerDone; a press ends it with WorkerButton alone; a stop ends it
// at once, also in the middle of its sleep.
void ButtonWatchWorker(WorkerContext& context);

}  // namespace kesto
