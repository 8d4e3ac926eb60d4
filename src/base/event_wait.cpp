/*
 * Runs the calling thread's pending events, then waits a bounded time for more if asked.
 */
#include "base/event_wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace kesto {

void ProcessEventsUpTo(int maxWaitMs) {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (maxWaitMs <= 0) return;
  QEventLoop loop;
  QTimer wake;
  wake.setSingleShot(true);
  // The timeout only has to wake the loop, so its handler is empty.
  QObject::connect(&wake, &QTimer::timeout, &loop, [] {});
  wake.start(maxWaitMs);
  loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace kesto
