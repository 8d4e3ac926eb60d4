/*
 * Routes tick reads and sleeps through one process-wide source pointer, using the steady clock and
 * a real sleep while it is null.
 */
#include "base/ticks.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kesto {
namespace {

std::atomic<TickSource*> g_source{nullptr};

std::uint32_t SteadyTicks() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // Keeps the low 32 bits, so 2^32 + 5 ms reads as 5.
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint32_t GetTickCount32() {
  // Pairs with the release store in SetTickSource: a thread that sees the pointer also sees the
  // source's construction.
  if (TickSource* s = g_source.load(std::memory_order_acquire)) return s->now();
  return SteadyTicks();
}

void SetTickSource(TickSource* source) { g_source.store(source, std::memory_order_release); }

void TickSource::sleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void SleepMillis(std::uint32_t ms) {
  if (TickSource* s = g_source.load(std::memory_order_acquire)) return s->sleepMs(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kesto
