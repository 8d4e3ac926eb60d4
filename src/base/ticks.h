#pragma once
// The one millisecond tick count of the program: a 32-bit counter that wraps around
// after 2^32 ms. Elapsed time is always the unsigned 32-bit difference of two ticks.
// Tests replace the source to check deadlines (and the wrap-around) without waiting.

#include <cstdint>

namespace kesto {

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual std::uint32_t now() = 0;  // must be safe to call from any thread
  // A plain sleep of the calling thread (no window messages handled). The default sleeps
  // for real; a source that keeps its own time may let the time pass at once instead.
  virtual void sleepMs(std::uint32_t ms);
};

// Current tick count from the installed source (the monotonic clock by default).
std::uint32_t GetTickCount32();

// Sleeps the calling thread for `ms` milliseconds, through the installed source.
void SleepMillis(std::uint32_t ms);

// Installs a source for the whole process; nullptr restores the monotonic clock.
// The caller keeps the source alive while it is installed.
void SetTickSource(TickSource* source);

// Elapsed milliseconds from `start` to `now`, wrap-around included.
inline std::uint32_t TicksSince(std::uint32_t start, std::uint32_t now) { return now - start; }

// Installs a source for the lifetime of the object (tests).
class ScopedTickSource {
 public:
  explicit ScopedTickSource(TickSource* source) { SetTickSource(source); }
  ~ScopedTickSource() { SetTickSource(nullptr); }
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;
};

}  // namespace kesto
