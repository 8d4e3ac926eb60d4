#pragma once
// Sleeps of a fraction of a millisecond for the waits on a port's queue. Linux and macOS
// sleep that long as asked; on Windows a plain sleep lasts at least one tick of the system
// timer (up to 15.6 ms), so there each thread sleeps on a high-resolution waitable timer,
// and where the system has none (before Windows 10 1803) the timer resolution is raised to
// 1 ms for the life of the process instead.

#include <chrono>

namespace kesto {

void ShortSleep(std::chrono::microseconds duration);

// Asks the system to end the calling thread's timed waits on time. Linux lets a thread's
// timed wait run up to 50 us late by default, so that wake-ups can be grouped; a worker that
// waits for a reply hundreds of times a second pays that on every block. Elsewhere nothing
// is needed (Windows: see ShortSleep).
void WakeOnTime();

}  // namespace kesto
