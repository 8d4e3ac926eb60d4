#include "base/short_sleep.h"

#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#if defined(_WIN32)
#include <windows.h>
#include <mmsystem.h>  // timeBeginPeriod
#endif

namespace kesto {

#if defined(_WIN32)

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// One timer per thread, closed when the thread ends.
struct ThreadTimer {
  HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  ~ThreadTimer() {
    if (handle) CloseHandle(handle);
  }
};

void RaiseTimerResolutionOnce() {
  static const bool raised = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)raised;
}

}  // namespace

void ShortSleep(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  thread_local ThreadTimer timer;
  if (timer.handle) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(duration.count()) * 10;  // relative, in 100 ns units
    if (SetWaitableTimerEx(timer.handle, &due, 0, nullptr, nullptr, nullptr, 0)) {
      WaitForSingleObject(timer.handle, INFINITE);
      return;
    }
  }
  RaiseTimerResolutionOnce();
  std::this_thread::sleep_for(duration);
}

#else

void ShortSleep(std::chrono::microseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

#endif

void WakeOnTime() {
#if defined(__linux__)
  // 1 us: the smallest slack that still lets the kernel merge timers that fall together.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace kesto
