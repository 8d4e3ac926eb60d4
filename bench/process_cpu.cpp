/*
 * Reads processor time and run-queue wait from counters the operating system keeps. Nothing is
 * stored between calls, so a caller measures a stretch of work by subtracting an earlier reading
 * from a later one. A failed query gives -1.0, which must be tested before subtracting.
 */
#include "process_cpu.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <cstdio>

namespace kesto::bench {

#ifdef _WIN32

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1.0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  constexpr double kTicksPerSecond = 1e7;  // FILETIME counts 100 ns
  return static_cast<double>(ticks(kernel) + ticks(user)) / kTicksPerSecond;
}

#else

double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1.0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

#endif

double ThreadWaitForProcessorMs() {
#ifdef __linux__
  // Processor time, time spent waiting on a run queue (both in ns), time slices.
  std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
  if (!file) return -1.0;
  unsigned long long ran = 0, waited = 0;
  const int read = std::fscanf(file, "%llu %llu", &ran, &waited);
  std::fclose(file);
  // Both fields must parse, or the reading counts as unavailable; a wait of 2,500,000 ns comes
  // back as 2.5 ms.
  return read == 2 ? static_cast<double>(waited) / 1e6 : -1.0;
#else
  return -1.0;
#endif
}

}  // namespace kesto::bench
