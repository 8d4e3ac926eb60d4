#pragma once
// Processor time of the whole process (every thread, user and system time together), how
// long a thread waited for a processor, and what the machine charges for a timed sleep.

#include <chrono>

namespace kesto::bench {

// Seconds of processor time the process has used so far; negative when the system does
// not tell.
double ProcessCpuSeconds();

// Milliseconds the calling thread has spent ready to run but waiting for a processor, where
// the system tells (Linux); negative elsewhere.
double ThreadWaitForProcessorMs();

// What the machine charges for a timed sleep alone: `threads` threads, each asking to wake on
// time as the workers do, sleep `sleeps` times for `each`, and nothing else. A virtual
// machine whose idle processors halt charges tens of microseconds of processor time for
// every wake-up, which no program that waits for replies can avoid; a run's processor time
// is read against it.
struct SleepCost {
  bool measured = false;
  double cores = 0;         // processor time per second of the measurement
  double usPerSleep = 0;    // processor time per sleep, microseconds
};
SleepCost MeasureSleepCost(int threads, std::chrono::microseconds each, int sleeps);

}  // namespace kesto::bench
