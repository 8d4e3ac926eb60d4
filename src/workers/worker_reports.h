#pragma once
// What a worker tells the window: the report codes of WM_WORKER and their records.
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
constexpr int WorkerBoxStep = 5;   // TBoxStep, a step of a box thread (the independent mode)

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

// A step of a box thread of the independent mode, as the window shows it (run/box_runs.cpp
// says what each step is).
struct TBoxStep {
  std::uint32_t ThreadId = 0;
  int Step = 0;
  bool Ok = false;
  BoxErrorCode Code = BoxErrorCode::NoSync;  // why a step failed, where the step has more than one reason
  bool Verify = false;                       // the speed or phase of the verify (else of the write)
  std::uint8_t FirstGen = 0;                 // the chip identified
  bool LedsOk = false;                       // the verdict's LED was set
};

struct WorkerReport {
  int code = 0;                // wParam
  WorkerToken token = 0;       // the sending worker
  std::uint32_t threadId = 0;  // the sender's operating-system thread id (WorkerDone's lParam)
  std::variant<std::monostate, TThreadError, TThreadProgress, TButtonPress, TBoxStep> record;
};

}  // namespace kesto
