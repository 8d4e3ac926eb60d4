#pragma once
// What a worker tells the window: the four report codes of WM_WORKER and their records.
// A report is a value that owns its record, so every record is released exactly once,
// whichever way the report goes (handled, dropped for a stopped worker, or never sent).

#include "base/run_event.h"

#include <QString>

#include <cstdint>
#include <variant>

namespace kesto {

// The window message number the reports stand for (the first user message plus one).
constexpr int WM_WORKER = 0x401;

// Report codes (wParam of WM_WORKER).
constexpr int WorkerDone = 1;      // the worker's last report; no record
constexpr int WorkerProgress = 2;  // TThreadProgress, after each completed block
constexpr int WorkerButton = 3;    // TButtonPress, a button watcher saw PROGRAM pressed
constexpr int WorkerError = 4;     // TThreadError, right before the failing worker's WorkerDone

// Identifies one started worker for the life of the process. The operating system reuses
// thread ids, so reports are matched to slots by this token; the thread id is only shown.
using WorkerToken = std::uint64_t;

struct TThreadError {
  std::uint32_t ThreadId = 0;  // operating-system id of the sender
  QString Text;                // the bare reason; the window puts "ERROR! KESTO: %d - " in front
  BoxErrorCode Code = BoxErrorCode::PortWriteFailed;  // the reason as a value
  BoxErrorFields Fields;       // its facts (the phase is the window's to add)
};

struct TThreadProgress {
  std::uint32_t ThreadId = 0;
  std::int32_t BlocksDone = 0;  // blocks completed in this phase: 1 after the first
};

struct TButtonPress {
  std::uint32_t ThreadId = 0;
  std::uint8_t Pressed = 1;
};

struct WorkerReport {
  int code = 0;                // wParam
  WorkerToken token = 0;       // the sending worker
  std::uint32_t threadId = 0;  // the sender's operating-system thread id (WorkerDone's lParam)
  std::variant<std::monostate, TThreadError, TThreadProgress, TButtonPress> record;
};

}  // namespace kesto
