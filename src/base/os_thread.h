#pragma once
// The operating system's id of the calling thread, as the daily log shows it
// ("Thr_ID: %.4d"). Ids are reused by the system: never use them to match workers.

#include <cstdint>

namespace kesto {

std::uint32_t CurrentOsThreadId();

}  // namespace kesto
