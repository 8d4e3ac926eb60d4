// The worker threads' side of the block exchange, on a bridge that answers anything: the
// write and verify workers of both generations with their waits for acknowledgements and
// block replies, arbitrary bytes, queue counts and read counts. No answer may overrun a
// worker's buffer, crash, or hang past the three-second waits, and every worker reports in
// the promised order: blocks counted up from 1, at most one error, always a last WorkerDone.

#include "fuzz_support.h"

#include "base/event_wait.h"
#include "rom/rom_image.h"
#include "workers/flash_workers.h"
#include "workers/report_channel.h"
#include "workers/worker_slots.h"

#include <memory>
#include <vector>

using namespace kesto;

namespace {

struct Env {
  fuzz::StepClock clock{500};  // a three-second wait ends after about six polls
  ScopedTickSource ticks{&clock};
  std::unique_ptr<RomImage> image = [] {
    auto img = std::make_unique<RomImage>();
    for (std::size_t i = 0; i < img->buffer.size(); ++i) img->buffer[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return img;
  }();
};

constexpr WorkerBody kBodies[] = {WriteFirstGenWorker, WriteSecondGenWorker, VerifyFirstGenWorker,
                                  VerifySecondGenWorker};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env env;
  FuzzedDataProvider in(data, size);
  const WorkerBody body = kBodies[in.ConsumeIntegralInRange<int>(0, 3)];
  TWorkerParams params;
  params.PortHandle = in.ConsumeIntegral<std::uint32_t>();
  params.SlotIndex = 0;
  // Mostly a few blocks; sometimes a count no image has.
  params.BlockCount = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 3) : in.ConsumeIntegral<std::int32_t>();
  env.image->BlockCount = std::clamp(params.BlockCount, 0, kMaxBlocks);
  fuzz::FuzzBridge bridge(in);

  ReportChannel channel;
  WorkerSlots workers(channel);
  std::vector<WorkerReport> seen;
  channel.setHandler([&](WorkerReport& r) {
    seen.push_back(r);
    if (r.code == WorkerDone) workers.ReleaseWorker(0);
  });
  fuzz::Require(workers.Launch(0, body, params, bridge, env.image.get()), "worker thread not started");
  while (workers.AnyRunning(1)) ProcessEventsUpTo(1);
  workers.JoinReleased();

  // The order of the reports.
  fuzz::Require(!seen.empty() && seen.back().code == WorkerDone, "no WorkerDone at the end");
  const std::int32_t bound = std::clamp(params.BlockCount, 0, kMaxBlocks);
  std::int32_t blocks = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const WorkerReport& r = seen[i];
    if (r.code == WorkerProgress) {
      const auto* p = std::get_if<TThreadProgress>(&r.record);
      fuzz::Require(p && p->BlocksDone == blocks + 1, "blocks not counted up one by one");
      blocks = p->BlocksDone;
      continue;
    }
    fuzz::Require(r.code == WorkerError && i + 2 == seen.size(), "an error not right before the end");
    const auto* e = std::get_if<TThreadError>(&r.record);
    fuzz::Require(e && !e->Text.isEmpty(), "an error without its text");
  }
  fuzz::Require(blocks <= bound, "more blocks than the image holds");
  const bool failed = seen.size() >= 2 && seen[seen.size() - 2].code == WorkerError;
  fuzz::Require(failed || blocks == bound, "a worker ended well before its last block");
  return 0;
}
