/*
 * Reads from the operating system how much processor time the process has used and how long a
 * thread has queued for a processor, and prices timed sleeps with the first of these. A reading
 * that fails or has no source on the platform comes back as -1, so a caller tests the sign before
 * using it. The sleep measurement takes a process reading before and after a group of sleeping
 * threads and divides the difference by wall time and by the number of sleeps.
 */
#include "process_cpu.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include "base/short_sleep.h"

#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

namespace kesto::bench {

#ifdef _WIN32

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1.0;
  auto ticks = [](const FILETIME& t) {
    // FILETIME holds its count in two 32-bit halves; the high one is widened before the shift,
    // which would otherwise push its bits out.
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
  return read == 2 ? static_cast<double>(waited) / 1e6 : -1.0;
#else
  return -1.0;
#endif
}

SleepCost MeasureSleepCost(int threads, std::chrono::microseconds each, int sleeps) {
  SleepCost cost;
  if (threads < 1 || sleeps < 1) return cost;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  std::vector<std::thread> sleepers;
  sleepers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    sleepers.emplace_back([each, sleeps] {
      // Runs inside each new thread, before its first sleep.
      WakeOnTime();
      for (int i = 0; i < sleeps; ++i) ShortSleep(each);
    });
  for (std::thread& s : sleepers) s.join();
  const double cpu1 = ProcessCpuSeconds();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // If either reading failed, the result keeps `measured` false and its figures at zero.
  if (cpu0 < 0 || cpu1 < 0 || seconds <= 0) return cost;
  cost.measured = true;
  cost.cores = (cpu1 - cpu0) / seconds;
  // With 4 threads of 1000 sleeps and 0.2 s of processor time this gives 50 microseconds; starting
  // and joining the threads is counted in.
  cost.usPerSleep = (cpu1 - cpu0) * 1e6 / (static_cast<double>(threads) * sleeps);
  return cost;
}

}  // namespace kesto::bench
