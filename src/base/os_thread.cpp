/*
 * Asks the platform for the calling thread's id and returns it as 32 bits.
 */
#include "base/os_thread.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <functional>
#include <thread>
#endif

namespace kesto {

std::uint32_t CurrentOsThreadId() {
#if defined(_WIN32)
  return static_cast<std::uint32_t>(GetCurrentThreadId());
#elif defined(__linux__)
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#else
  // A hash cut to 32 bits: two live threads may share a value.
  return static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
#endif
}

}  // namespace kesto
