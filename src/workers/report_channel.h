#pragma once
// The report channel: how a worker thread hands a report to the window thread.
//
// A send is synchronous: the worker waits until the window thread's handler has returned
// for its report. Reports are handled on the thread that owns the channel (the window
// thread), one at a time, whenever that thread handles its events, also inside the waits
// that handle events. A report is never handled inside the handling of another: a drain
// that starts while one is already on the stack leaves the reports to the outer one.
//
// A sender is never left behind by a stop: once the sender's stop flag is set (and
// wakeSenders() called), its waiting send returns false at once, and a report of a stopped
// sender that has not yet reached the handler never will.

#include "workers/worker_reports.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kesto {

class ReportChannel : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(WorkerReport& report)>;

  // The channel belongs to the thread that creates it: the handler runs there.
  explicit ReportChannel(QObject* parent = nullptr);
  // Drops every report still queued (their senders are woken).
  ~ReportChannel() override;

  // Window thread, before any worker starts.
  void setHandler(Handler handler);

  // Worker side. Queues the report, wakes the window thread and waits until the handler
  // has returned for it: true. False when `stop` is or turns true before the report was
  // handled; a report not yet taken by the handler is then dropped and never reaches it.
  bool send(WorkerReport report, const std::atomic<bool>& stop);

  // Makes every waiting sender look at its stop flag again (after setting flags).
  void wakeSenders();

  // Window thread. While held, reports stay queued (their senders wait) even when the
  // thread handles its events; release() has them handed over at the next drain. A
  // launcher holds the channel while it lets the window's timers run between launches.
  void hold() { held_ = true; }
  void release();

  // Window thread: handles the reports queued now, one at a time. Called through a queued
  // call after each send; calling it directly is allowed too (tests).
  void drain();

  // Reports queued and not yet taken by the handler.
  std::size_t pending() const;
  // True while a report is being handled.
  bool handling() const { return draining_; }

 protected:
  void customEvent(QEvent* event) override;

 private:
  enum class State { Queued, Handling, Done, Dropped };
  struct Item {
    WorkerReport report;
    const std::atomic<bool>* stop = nullptr;
    State state = State::Queued;
    // Its sender waits here, and only its sender is woken when the report is done: ten
    // workers waiting on one shared wake would all rise for every report handed over.
    std::condition_variable wake;
  };

  void postDrainLocked();
  void wakeAllLocked();

  Handler handler_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Item>> queue_;
  std::vector<Item*> waiting_;  // the items whose senders wait in send(); guarded by mutex_
  bool drainPosted_ = false;  // guarded by mutex_
  bool draining_ = false;     // window thread only
  bool held_ = false;         // window thread only
};

}  // namespace kesto
