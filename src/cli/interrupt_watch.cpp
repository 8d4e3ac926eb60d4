/*
 * Turns SIGINT and SIGTERM into one callback on the thread whose event loop runs the timer.
 * Handler and object share a process-wide flag, so this suits one watch at a time; the constructor
 * saves the previous handlers and the destructor reinstates them.
 */
#include "cli/interrupt_watch.h"

#include "cli/cli_options.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace kesto::cli {
namespace {

constexpr int kPollMs = 50;

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

using Handler = void (*)(int);
Handler gPreviousInt = SIG_DFL;
#ifdef SIGTERM
Handler gPreviousTerm = SIG_DFL;
#endif

extern "C" void OnSignal(int signal) {
  // The flag stays set once served, so a later signal still ends here, with no destructors or
  // atexit functions run.
  if (gInterrupted.exchange(true)) std::_Exit(kExitInterrupted);  // the second Ctrl-C
  // Some run-times put the default handler back on delivery.
  std::signal(signal, OnSignal);
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt, QObject* parent)
    : QObject(parent), onInterrupt_(std::move(onInterrupt)) {
  gInterrupted.store(false);
  gPreviousInt = std::signal(SIGINT, OnSignal);
#ifdef SIGTERM
  gPreviousTerm = std::signal(SIGTERM, OnSignal);
#endif
  connect(&timer_, &QTimer::timeout, this, &InterruptWatch::poll);
  timer_.start(kPollMs);
}

InterruptWatch::~InterruptWatch() {
  // SIG_ERR reports a failed installation and is not a handler, so the default goes in instead.
  std::signal(SIGINT, gPreviousInt == SIG_ERR ? SIG_DFL : gPreviousInt);
#ifdef SIGTERM
  std::signal(SIGTERM, gPreviousTerm == SIG_ERR ? SIG_DFL : gPreviousTerm);
#endif
}

bool InterruptWatch::interrupted() { return gInterrupted.load(); }

void InterruptWatch::poll() {
  if (served_ || !gInterrupted.load()) return;
  served_ = true;
  timer_.stop();
  onInterrupt_();
}

}  // namespace kesto::cli
