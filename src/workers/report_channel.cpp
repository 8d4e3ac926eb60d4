#include "workers/report_channel.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <utility>

namespace kesto {
namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

void ReportChannel::customEvent(QEvent* /*event*/) { drain(); }

ReportChannel::ReportChannel(QObject* parent) : QObject(parent) {}

ReportChannel::~ReportChannel() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& item : queue_) item->state = State::Dropped;
  queue_.clear();
  wakeAllLocked();
}

void ReportChannel::wakeAllLocked() {
  for (Item* item : waiting_) item->wake.notify_one();
}

void ReportChannel::setHandler(Handler handler) { handler_ = std::move(handler); }

void ReportChannel::postDrainLocked() {
  if (drainPosted_) return;
  drainPosted_ = true;
  // Posting an event is safe from any thread; customEvent() runs on the channel's thread.
  // The event carries nothing: the reports travel through the queue under the mutex.
  QCoreApplication::postEvent(this, new QEvent(kDrainEvent));
}

bool ReportChannel::send(WorkerReport report, const std::atomic<bool>& stop) {
  auto item = std::make_shared<Item>();
  item->report = std::move(report);
  item->stop = &stop;

  std::unique_lock<std::mutex> lock(mutex_);
  if (stop.load(std::memory_order_acquire)) return false;
  queue_.push_back(item);
  waiting_.push_back(item.get());
  postDrainLocked();
  item->wake.wait(lock, [&] {
    return item->state == State::Done || item->state == State::Dropped ||
           stop.load(std::memory_order_acquire);
  });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), item.get()));
  if (item->state == State::Done) return true;
  if (item->state == State::Queued) {
    // Stopped before the window took it: the report never reaches the handler.
    item->state = State::Dropped;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), item), queue_.end());
  }
  // Stopped while the handler runs for it: the handler keeps the item alive; the sender
  // does not wait for it.
  return false;
}

void ReportChannel::wakeSenders() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeAllLocked();
}

std::size_t ReportChannel::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void ReportChannel::release() {
  held_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) postDrainLocked();
}

void ReportChannel::drain() {
  if (draining_ || held_) {
    // A wait inside a handler: the drain on the stack takes these reports after its current
    // one. This call used up the posted drain, so the outer one posts anew when it ends.
    // Held: release() posts anew.
    std::lock_guard<std::mutex> lock(mutex_);
    drainPosted_ = false;
    return;
  }
  draining_ = true;

  std::size_t budget = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drainPosted_ = false;
    budget = queue_.size();
  }
  // Only the reports queued now: reports sent meanwhile come with the next drain, so that
  // busy workers do not keep the window thread from its other events.
  for (; budget > 0; --budget) {
    // Held here until the sender has been woken, so that its wake outlives the notify even
    // when the sender returns (and lets go of the item) before notify_one() does.
    std::shared_ptr<Item> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty()) break;
      item = queue_.front();
      queue_.pop_front();
      if (item->stop->load(std::memory_order_acquire)) {
        item->state = State::Dropped;
        lock.unlock();
        item->wake.notify_one();
        continue;
      }
      item->state = State::Handling;
    }
    // The sender is woken after the mutex is let go: woken under it, it would only block
    // again on the mutex until this thread lets go of it.
    struct Finish {
      ReportChannel* self;
      Item* item;
      ~Finish() {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          item->state = State::Done;
        }
        item->wake.notify_one();
      }
    } finish{this, item.get()};
    if (handler_) handler_(item->report);
  }

  draining_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) postDrainLocked();
}

}  // namespace kesto
