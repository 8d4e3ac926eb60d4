/*
 * Carries an end request from a signal handler or a Windows console handler to a callback on the
 * watch's own thread. The handlers keep the first signal number in gReceived; a timer runs poll
 * every 50 ms, which hands that number to onSignal_ once. While gRecording is above zero, poll
 * leaves the request pending. These flags belong to the whole process, so constructing a watch
 * clears what an earlier one received.
 */
#include "base/termination_watch.h"

#include "base/shared_file.h"

#include <QtGlobal>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace kesto {
namespace {

constexpr int kPollMs = 50;
constexpr int kExitSignalBase = 128;
#ifdef Q_OS_WIN
// A console that is closing ends the process soon after its handler returns (about 5 s).
constexpr DWORD kConsoleCloseWaitMs = 4500;
constexpr DWORD kConsoleCloseStepMs = 20;
#endif

std::atomic<int> gReceived{0};
std::atomic<bool> gServed{false};
std::atomic<int> gRecording{0};  // depth of TerminationWatch::Recording
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

using Handler = void (*)(int);
std::map<int, Handler> gPrevious;  // window thread only

extern "C" void OnSignal(int signal) {
  int expected = 0;
  // The exchange succeeds only from 0, so the first number stays: after SIGINT (2), a SIGTERM (15)
  // leaves 2 stored and, with no recording, exits with 128 + 15 = 143.
  if (!gReceived.compare_exchange_strong(expected, signal)) {
    // The second one: while records are written, their waits give up instead (the third
    // one ends the process all the same).
    if (gRecording.load() == 0 || LockWaitsGivenUp()) std::_Exit(kExitSignalBase + signal);
    GiveUpLockWaits();
  }
  // Some run-times put the default handler back on delivery.
  std::signal(signal, OnSignal);
}

#ifdef Q_OS_WIN
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  int expected = 0;
  if (!gReceived.compare_exchange_strong(expected, signal)) {
    if (gRecording.load() == 0 || LockWaitsGivenUp()) return FALSE;  // the default: end now
    GiveUpLockWaits();
    return TRUE;
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows runs this handler on a thread of its own, so sleeping here leaves the window thread
    // free to finish and call markServed.
    for (DWORD waited = 0; waited < kConsoleCloseWaitMs && !gServed.load(); waited += kConsoleCloseStepMs)
      Sleep(kConsoleCloseStepMs);
  }
  return TRUE;
}
#endif

}  // namespace

std::vector<int> TerminationWatch::InterruptAndEndSignals() {
  std::vector<int> s{SIGINT};
  for (int e : EndSignals()) s.push_back(e);
#ifdef SIGQUIT
  s.push_back(SIGQUIT);
#endif
  return s;
}

std::vector<int> TerminationWatch::EndSignals() {
  std::vector<int> s{SIGTERM};
#ifdef SIGHUP
  s.push_back(SIGHUP);
#endif
  return s;
}

TerminationWatch::TerminationWatch(const std::vector<int>& numbers, std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)), signals_(numbers) {
  // Cleared before the handlers go in; clearing afterwards could erase a signal that had just
  // arrived.
  gReceived.store(0);
  gServed.store(false);
  ResumeLockWaits();
  for (int s : signals_) gPrevious[s] = std::signal(s, OnSignal);
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif
  connect(&timer_, &QTimer::timeout, this, &TerminationWatch::poll);
  timer_.start(kPollMs);
}

TerminationWatch::~TerminationWatch() {
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#endif
  for (int s : signals_) {
    const Handler previous = gPrevious[s];
    // SIG_ERR means the installation failed and is no handler to put back.
    std::signal(s, previous == SIG_ERR ? SIG_DFL : previous);
  }
}

int TerminationWatch::received() { return gReceived.load(); }

void TerminationWatch::markServed() { gServed.store(true); }

bool TerminationWatch::claim() {
  if (served_) return false;
  served_ = true;
  timer_.stop();
  return true;
}

TerminationWatch::Recording::Recording() { gRecording.fetch_add(1); }
TerminationWatch::Recording::~Recording() { gRecording.fetch_sub(1); }
bool TerminationWatch::recording() { return gRecording.load() > 0; }

void TerminationWatch::poll() {
  const int signal = gReceived.load();
  if (served_ || signal == 0) return;
  if (recording()) return;  // served when the records are written
  // Claimed before the callback: if that handles events itself, the timer is already stopped and
  // served_ turns a nested poll away.
  claim();
  onSignal_(signal);
}

}  // namespace kesto
