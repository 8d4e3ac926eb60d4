#pragma once
// Worker slots: one entry per programmer slot for the worker thread that serves it (write,
// verify or button watch), the launch step shared by all launchers, and what a worker
// thread has in hand (its parameter block, its port's bridge, the image, its reports).
//
// Workers are stopped cooperatively: each has a stop flag that every wait and every report
// looks at; StopWorkers sets the flags, wakes every waiting sender and joins the threads.
// No thread is ever killed, and every started thread is joined exactly once.

#include "link/bridge.h"
#include "workers/report_channel.h"
#include "workers/worker_reports.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kesto {

struct RomImage;

constexpr int kWorkerSlotCount = kMaxProgrammers;

// What a launcher hands to a new worker; the worker owns its copy.
struct TWorkerParams {
  ZB_HANDLE PortHandle = 0;
  std::int32_t SlotIndex = 0;
  std::int32_t BlockCount = 0;  // 128-byte blocks to move; 0 for a button watcher
  // Verify: the image's bytes FieldAt .. FieldAt + FieldSize - 1 (a serial number field) are
  // not compared but read back into ReadBack, which belongs to the box and is read by the
  // window once the worker's WorkerDone has been handled. FieldSize 0: every byte compared.
  std::int32_t FieldAt = 0;
  std::int32_t FieldSize = 0;
  std::uint8_t* ReadBack = nullptr;
};

// The state shared by a worker thread and the window: the stop flag and the identity.
struct WorkerControl {
  std::atomic<bool> stop{false};
  WorkerToken token = 0;

  // Sets the stop flag and wakes the worker from a pause.
  void requestStop();
  // Sleeps up to `duration`; a stop cuts the sleep short. False when stopped.
  bool pause(std::chrono::milliseconds duration);

 private:
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
};

// Everything a worker body uses. Made on the worker's own thread.
class WorkerContext {
 public:
  WorkerContext(const TWorkerParams& params, Bridge& bridge, const RomImage* image,
                std::shared_ptr<WorkerControl> control, ReportChannel& channel, std::uint32_t threadId);

  const TWorkerParams params;
  Bridge& bridge;
  const RomImage* const image;  // null for a button watcher

  bool stopped() const { return control_->stop.load(std::memory_order_acquire); }
  // Handed to Bridge::WaitForQueue as its cancel flag.
  const std::atomic<bool>* stopFlag() const { return &control_->stop; }
  std::uint32_t threadId() const { return threadId_; }
  WorkerToken token() const { return control_->token; }
  // Sleeps `ms` milliseconds, asleep all the while; a stop ends the sleep at once. False when
  // the worker was stopped: the body must then end without touching its port.
  bool Pause(std::uint32_t ms) { return control_->pause(std::chrono::milliseconds(ms)); }

  // Sends one report and waits until the window has handled it. False when the worker was
  // stopped: the body must then end at once, without touching its port.
  bool SendReport(int code, decltype(WorkerReport::record) record = {});
  // A TThreadProgress with the number of blocks done.
  bool ReportProgress(std::int32_t blocksDone);
  // A TThreadError with the text, its code and facts, then WorkerDone. The body ends right
  // after.
  void ReportFailure(const QString& text, BoxErrorCode code, const BoxErrorFields& fields = {});
  // WorkerDone. The body ends right after.
  void ReportDone();

  // A context for another body run on this worker's thread (a box thread's write or verify):
  // the same stop flag, token, channel and thread id, its own parameters and image.
  WorkerContext With(const TWorkerParams& params, const RomImage* image) const {
    return WorkerContext(params, bridge, image, control_, channel_, threadId_);
  }

 private:
  std::shared_ptr<WorkerControl> control_;
  ReportChannel& channel_;
  std::uint32_t threadId_;
};

using WorkerBody = void (*)(WorkerContext& context);
// A body that carries its own state (a box thread of the independent mode).
using WorkerFunction = std::function<void(WorkerContext& context)>;

class WorkerSlots {
 public:
  // Starts a thread on `run`, or gives nothing when the thread cannot be started.
  using ThreadStart = std::function<std::optional<std::thread>(std::function<void()> run)>;

  struct Entry {
    std::uint8_t Running = 0;
    bool ThreadHandle = false;  // a started thread is held for this slot (not yet released)
    std::uint32_t ThreadId = 0;  // operating-system id of the slot's last worker (shown only)
    WorkerToken Token = 0;       // the slot's last worker (reports are matched by it)
  };

  explicit WorkerSlots(ReportChannel& channel);
  // Stops every worker still held and joins every thread.
  ~WorkerSlots();
  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  // Tests make thread starts fail with this; an empty function restores std::thread.
  void setThreadStart(ThreadStart start);

  const Entry& entry(int slot) const { return entries_.at(static_cast<std::size_t>(slot)); }

  // The launch step: a thread with its own copy of `params` on `body`; the entry gets the
  // thread's id and token. True and Running 1 when the thread started; otherwise Running 0,
  // no handle, and the parameter block is dropped.
  bool Launch(int slot, WorkerBody body, const TWorkerParams& params, Bridge& bridge, const RomImage* image);
  bool Launch(int slot, WorkerFunction body, const TWorkerParams& params, Bridge& bridge, const RomImage* image);

  // The lowest slot among 0..programmerCount-1 whose last worker is `token`, or -1.
  int FindWorkerSlot(WorkerToken token, int programmerCount) const;
  // Whether a worker among 0..programmerCount-1 is running.
  bool AnyRunning(int programmerCount) const;

  // The worker's last report has been handled: release its thread and clear Running. The
  // thread ends by itself once its send returns; it is joined later, never waited for here.
  void ReleaseWorker(int slot);

  // Ends every running worker among 0..programmerCount-1 (ascending): sets its stop flag,
  // releases it and clears Running; then wakes the waiting senders and joins the threads.
  // A worker waiting in a report returns from it at once. Returns how many were stopped.
  int StopWorkers(int programmerCount);
  // The same for the worker of one slot: stopped, released and joined (with every other
  // released thread). False when it was not running.
  bool StopWorker(int slot);

  // Joins every released thread (their stop flags are set first, so that a sender whose
  // report is still being handled further up the stack does not hold the join).
  void JoinReleased();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<WorkerControl> control;
  };

  ReportChannel& channel_;
  ThreadStart start_;
  std::array<Entry, kWorkerSlotCount> entries_{};
  std::array<std::unique_ptr<Thread>, kWorkerSlotCount> threads_{};
  std::vector<std::unique_ptr<Thread>> released_;
};

}  // namespace kesto
