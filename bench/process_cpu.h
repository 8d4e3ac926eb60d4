#pragma once
// Processor time of the whole process (every thread, user and system time together), and
// how long a thread waited for a processor.

namespace kesto::bench {

// Seconds of processor time the process has used so far; negative when the system does
// not tell.
double ProcessCpuSeconds();

// Milliseconds the calling thread has spent ready to run but waiting for a processor, where
// the system tells (Linux); negative elsewhere.
double ThreadWaitForProcessorMs();

}  // namespace kesto::bench
