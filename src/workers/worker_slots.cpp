/*
 * Runs the worker threads of the programmer slots and gives their bodies the means to report,
 * pause and notice a stop. A launch ties a thread to a fresh token and a WorkerControl that slot
 * and thread share, and keeps it in threads_. Releasing moves the thread to released_, and
 * JoinReleased later empties that list. Ending a worker needs a fixed order: set its stop flag,
 * wake the senders waiting in the channel, then join.
 */
#include "workers/worker_slots.h"

#include "base/os_thread.h"
#include "base/short_sleep.h"

#include <future>
#include <system_error>
#include <utility>

namespace kesto {
namespace {

// Starts at 1 because 0 means "no worker": an unused entry holds Token 0, and FindWorkerSlot turns
// 0 away.
std::atomic<WorkerToken> g_nextToken{1};

// The std::thread constructor throws std::system_error when no thread can be started; turned into
// an empty result, it makes Launch return false.
std::optional<std::thread> StartStdThread(std::function<void()> run) {
  try {
    return std::thread(std::move(run));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

// --- WorkerControl -----------------------------------------------------------------------

void WorkerControl::requestStop() {
  {
    // Under the pause lock, so that a worker about to sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(pauseMutex_);
    stop.store(true, std::memory_order_release);
  }
  // This reaches a worker in pause() only. One waiting in ReportChannel::send sleeps on another
  // condition and needs wakeSenders() after the flag is set.
  pauseWake_.notify_all();
}

// wait_for returns the predicate's value, so the negation gives true for a full sleep and false
// for a stop. With the flag already set it returns false without sleeping.
bool WorkerControl::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  return !pauseWake_.wait_for(lock, duration, [this] { return stop.load(std::memory_order_acquire); });
}

// --- WorkerContext -----------------------------------------------------------------------

WorkerContext::WorkerContext(const TWorkerParams& params, Bridge& bridge, const RomImage* image,
                             std::shared_ptr<WorkerControl> control, ReportChannel& channel,
                             std::uint32_t threadId)
    : params(params), bridge(bridge), image(image), control_(std::move(control)), channel_(channel),
      threadId_(threadId) {}

bool WorkerContext::SendReport(int code, decltype(WorkerReport::record) record) {
  WorkerReport report;
  report.code = code;
  report.token = control_->token;
  report.threadId = threadId_;
  report.record = std::move(record);
  return channel_.send(std::move(report), control_->stop);
}

bool WorkerContext::ReportProgress(std::int32_t blocksDone) {
  return SendReport(WorkerProgress, TThreadProgress{threadId_, blocksDone});
}

// WorkerDone follows only if the error was handled. A false from the first send means the worker
// was stopped, and then nothing more is to be sent.
void WorkerContext::ReportFailure(const QString& text, BoxErrorCode code, const BoxErrorFields& fields) {
  if (SendReport(WorkerError, TThreadError{threadId_, text, code, fields})) SendReport(WorkerDone);
}

void WorkerContext::ReportDone() { SendReport(WorkerDone); }

// --- WorkerSlots -------------------------------------------------------------------------

WorkerSlots::WorkerSlots(ReportChannel& channel) : channel_(channel), start_(StartStdThread) {}

WorkerSlots::~WorkerSlots() {
  StopWorkers(kWorkerSlotCount);
  // Threads held by an entry that is no longer running are released already; anything
  // left (none in normal use) is stopped and joined all the same.
  for (auto& t : threads_)
    if (t) released_.push_back(std::move(t));
  JoinReleased();
}

void WorkerSlots::setThreadStart(ThreadStart start) {
  start_ = start ? std::move(start) : ThreadStart(StartStdThread);
}

bool WorkerSlots::Launch(int slot, WorkerBody body, const TWorkerParams& params, Bridge& bridge,
                         const RomImage* image) {
  return Launch(slot, WorkerFunction(body), params, bridge, image);
}

bool WorkerSlots::Launch(int slot, WorkerFunction body, const TWorkerParams& params, Bridge& bridge,
                         const RomImage* image) {
  // at() throws for a slot outside the array, a negative one included (it becomes a huge index),
  // before the unchecked threads_[] below is reached.
  Entry& e = entries_.at(static_cast<std::size_t>(slot));
  // A worker still held by the slot (its last report never handled) is stopped and joined
  // before the new one takes the slot: a thread is never dropped while it runs.
  if (threads_[static_cast<std::size_t>(slot)]) ReleaseWorker(slot);
  JoinReleased();

  auto control = std::make_shared<WorkerControl>();
  control->token = g_nextToken.fetch_add(1);
  auto idPromise = std::make_shared<std::promise<std::uint32_t>>();
  std::future<std::uint32_t> idFuture = idPromise->get_future();
  ReportChannel& channel = channel_;

  // The thread's copy of the parameter block lives in the closure: it belongs to the thread
  // and goes with it; when no thread starts, the closure (and the block) is simply dropped.
  std::function<void()> run = [body, params, &bridge, image, control, idPromise, &channel] {
    WakeOnTime();
    const std::uint32_t id = CurrentOsThreadId();
    // Hands the id to Launch, which waits for it, before the body can send its first report.
    idPromise->set_value(id);
    WorkerContext context(params, bridge, image, control, channel, id);
    body(context);
  };

  std::optional<std::thread> started = start_(std::move(run));
  if (!started || !started->joinable()) {
    e.Running = 0;
    e.ThreadHandle = false;
    return false;
  }
  auto t = std::make_unique<Thread>();
  t->thread = std::move(*started);
  t->control = control;
  // Blocks until the new thread has set its id, so a ThreadStart that returns a joinable thread
  // must really run `run` on it.
  e.ThreadId = idFuture.get();
  e.Token = control->token;
  e.ThreadHandle = true;
  e.Running = 1;
  threads_[static_cast<std::size_t>(slot)] = std::move(t);
  return true;
}

// Release leaves Token in the entry, so a finished worker is still found until a later launch in
// that slot succeeds. A programmerCount above kWorkerSlotCount is cut off by the loop.
int WorkerSlots::FindWorkerSlot(WorkerToken token, int programmerCount) const {
  if (token == 0) return -1;
  for (int i = 0; i < programmerCount && i < kWorkerSlotCount; ++i)
    if (entries_[static_cast<std::size_t>(i)].Token == token) return i;
  return -1;
}

bool WorkerSlots::AnyRunning(int programmerCount) const {
  for (int i = 0; i < programmerCount && i < kWorkerSlotCount; ++i)
    if (entries_[static_cast<std::size_t>(i)].Running) return true;
  return false;
}

// Sets no stop flag and does not wait. A second call for the same slot finds threads_ empty and
// adds nothing to released_.
void WorkerSlots::ReleaseWorker(int slot) {
  const auto i = static_cast<std::size_t>(slot);
  Entry& e = entries_.at(i);
  if (threads_[i]) released_.push_back(std::move(threads_[i]));
  e.ThreadHandle = false;
  e.Running = 0;
}

// Flags all the running workers before the one join at the end, so they wind down side by side
// instead of one after another.
int WorkerSlots::StopWorkers(int programmerCount) {
  int stopped = 0;
  for (int i = 0; i < programmerCount && i < kWorkerSlotCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (!entries_[k].Running) continue;
    if (threads_[k]) threads_[k]->control->requestStop();
    ReleaseWorker(i);
    ++stopped;
  }
  JoinReleased();
  return stopped;
}

bool WorkerSlots::StopWorker(int slot) {
  const auto k = static_cast<std::size_t>(slot);
  if (slot < 0 || slot >= kWorkerSlotCount || !entries_[k].Running) return false;
  if (threads_[k]) threads_[k]->control->requestStop();
  ReleaseWorker(slot);
  JoinReleased();
  return true;
}

void WorkerSlots::JoinReleased() {
  if (released_.empty()) return;
  // The flags must come before the wake: a sender woken with its flag still clear would go back to
  // waiting. If this thread is the one that handles reports, the join below would then never
  // return.
  for (auto& t : released_) t->control->requestStop();
  channel_.wakeSenders();
  for (auto& t : released_)
    if (t->thread.joinable()) t->thread.join();
  released_.clear();
}

}  // namespace kesto
