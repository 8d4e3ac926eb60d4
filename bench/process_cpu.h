#pragma once
// Processor time of the whole process: every thread, user and system time together.

namespace kesto::bench {

// Seconds of processor time the process has used so far; negative when the system does
// not tell.
double ProcessCpuSeconds();

}  // namespace kesto::bench
