#pragma once
// The window side of the worker tests: a report channel whose handler records every report
// and releases a worker after its last report, as the window does; pumping events like the
// window's waits do.

#include "base/event_wait.h"
#include "support/wait_limit.h"
#include "workers/report_channel.h"
#include "workers/worker_slots.h"

#include <QElapsedTimer>

#include <functional>
#include <vector>

namespace kesto::test {

struct SeenReport {
  int code = 0;
  int slot = -1;  // FindWorkerSlot of the report's token
  std::uint32_t threadId = 0;
  int blocksDone = -1;
  QString text;
};

class WorkerHarness {
 public:
  ReportChannel channel;
  WorkerSlots workers{channel};
  std::vector<SeenReport> seen;
  int programmerCount = kWorkerSlotCount;
  std::function<void(const WorkerReport&)> onReport;  // extra work inside the handler

  WorkerHarness() {
    channel.setHandler([this](WorkerReport& r) {
      SeenReport s;
      s.code = r.code;
      s.slot = workers.FindWorkerSlot(r.token, programmerCount);
      s.threadId = r.threadId;
      if (auto* p = std::get_if<TThreadProgress>(&r.record)) s.blocksDone = p->BlocksDone;
      if (auto* e = std::get_if<TThreadError>(&r.record)) s.text = e->Text;
      seen.push_back(s);
      if (onReport) onReport(r);
      if ((r.code == WorkerDone || r.code == WorkerButton) && s.slot >= 0) workers.ReleaseWorker(s.slot);
    });
  }

  // Handles events until `done` holds or `limitMs` of real time has passed (short once a
  // long wait of the program ran out: workers whose reports never arrive fail each test fast).
  bool pumpUntil(const std::function<bool()>& done, int limitMs = 20000) {
    const int limit = WaitLimit(limitMs);
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > limit) {
        WaitRanOut(limitMs);
        return false;
      }
      ProcessEventsUpTo(5);
    }
    return true;
  }
  bool pumpUntilIdle(int limitMs = 20000) {
    return pumpUntil([this] { return !workers.AnyRunning(programmerCount); }, limitMs);
  }

  std::vector<SeenReport> of(int slot) const {
    std::vector<SeenReport> out;
    for (const auto& s : seen)
      if (s.slot == slot) out.push_back(s);
    return out;
  }
};

}  // namespace kesto::test
