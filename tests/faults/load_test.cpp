// The load run: many consecutive program+verify runs on ten boxes of one bench, with faults
// drawn at random (seeded, so every run can be repeated) before each run. Afterwards the
// yield counters equal the sum of the verdicts the faults call for, the day's file holds
// one block per run, and the process holds no more threads, open handles or heap than
// after the first runs.
//
// KESTO_LOAD_RUNS sets the number of runs (30 by default; tools/load.sh runs 500) and
// KESTO_LOAD_SEED the seed. The figures are printed at the end.

#include "fault_bench.h"

#include <iostream>
#include <random>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::FaultBench;
using test::LogLines;
using test::MeasureProcess;
using test::ProcessFigures;
using test::RomFileBytes;

constexpr int kBoxes = 10;
constexpr int kBlocks = 4;
constexpr int kWarmUpRuns = 3;
// Heap growth allowed over the measured runs: what the allocator keeps in its caches and the
// run's lists at their largest, not a per-run loss.
constexpr long long kHeapSlackBytes = 256 * 1024;
// How long the workers of an ended run may take to leave their threads.
constexpr qint64 kSettleMs = 2000;

enum class Verdict { Pass, Fail, Gone };

struct DrawnFault {
  const char* name;
  Verdict verdict;
};

int EnvInt(const char* name, int fallback) {
  bool ok = false;
  const int v = qEnvironmentVariableIntValue(name, &ok);
  return ok ? v : fallback;
}

// One fault (or none) for a box, as program+verify runs meet it.
DrawnFault DrawFault(std::mt19937& rng, const QByteArray& chipImage, SimFaults& f) {
  f = SimFaults{};
  const int block = static_cast<int>(rng() % kBlocks);
  switch (rng() % 16) {
    case 0:
      f.failFrom[Index(ZbCall::SetLatencyTimer)] = 1;
      return {"latency timer call fails", Verdict::Fail};
    case 1:
      f.mute = true;
      return {"mute chip", Verdict::Fail};
    case 2:
      f.noWriteAckFromBlock = block;
      return {"no write ack", Verdict::Fail};
    case 3: {
      const auto address = static_cast<std::uint32_t>(rng() % (kBlocks * kBlockSize));
      const auto value = static_cast<std::uint8_t>(~static_cast<std::uint8_t>(chipImage[address]));
      f.stuckBytes.push_back({address, value});
      return {"stuck flash byte", Verdict::Fail};
    }
    case 4:
      f.unplugAfterWrites = block;
      return {"unplugged while writing", Verdict::Gone};
    case 5:
      f.unplugAfterReads = block;
      return {"unplugged while verifying", Verdict::Gone};
    case 6:
      f.failOpen = true;
      return {"port does not open", Verdict::Gone};
    case 7:
      f.floodBytes = 300;
      f.floodAfter = kReplyAck;
      return {"flood after acks", Verdict::Pass};
    case 8:
      f.strayBytes = QByteArray::fromHex("0055");
      f.strayBefore = kReplySync | kReplyProbe;
      return {"stray bytes", Verdict::Pass};
    default:
      return {"healthy", Verdict::Pass};
  }
}

class LoadRun : public FaultBench {};

TEST_F(LoadRun, ManyRunsOnTenBoxesWithRandomFaultsKeepCountLogAndResources) {
  const int runs = EnvInt("KESTO_LOAD_RUNS", 30);
  const auto seed = static_cast<std::uint32_t>(EnvInt("KESTO_LOAD_SEED", 20240507));
  ASSERT_GT(runs, kWarmUpRuns);
  std::mt19937 rng(seed);

  makeBench(BenchText(std::vector<const char*>(kBoxes, "SNX2")));
  writeRom(RomFileBytes(kBlocks * kBlockSize, false));
  const QByteArray chipImage = ChipBytes(romBytes, false);
  // The tick count wraps around 2^32 early in the load.
  clock.freezeAt(0xFFFF0000u);
  clock.setRate(20);

  int expectPass = 0, expectFail = 0, gone = 0;
  const ProcessFigures idle = MeasureProcess();  // threads before any run
  ProcessFigures warm, peak;
  QElapsedTimer wall;
  wall.start();
  for (int r = 0; r < runs; ++r) {
    std::vector<DrawnFault> drawn;
    for (int i = 0; i < kBoxes; ++i) {
      SimBox& b = box(i);
      b.replug();
      b.resetCallCounts();
      b.clearLogs();
      SimFaults f;
      drawn.push_back(DrawFault(rng, chipImage, f));
      b.setFaults(f);
    }
    host.statusHistory.clear();
    host.gaugeMoves.clear();

    ASSERT_TRUE(start()) << "run " << r << " did not end";

    for (int i = 0; i < kBoxes; ++i) {
      const Verdict v = drawn[static_cast<std::size_t>(i)].verdict;
      expectPass += v == Verdict::Pass;
      expectFail += v == Verdict::Fail;
      gone += v == Verdict::Gone;
      // A box dropped before its loader entry keeps the LED of the run before, and one that
      // cannot be reopened keeps both: only the LED of the verdict is certain.
      const char* why = drawn[static_cast<std::size_t>(i)].name;
      if (v == Verdict::Pass) {
        ASSERT_TRUE(box(i).passLed() && !box(i).failLed()) << "run " << r << " box " << i << ": " << why;
      }
      if (v == Verdict::Fail) {
        ASSERT_TRUE(box(i).failLed()) << "run " << r << " box " << i << ": " << why;
      }
      ASSERT_EQ(box(i).handle(), 0u) << "run " << r << " box " << i << " left open";
    }
    ASSERT_EQ(run->PassCount, expectPass) << "run " << r;
    ASSERT_EQ(run->FailCount, expectFail) << "run " << r;
    ASSERT_FALSE(run->workersRunning());

    ProcessFigures now = MeasureProcess();
    // Workers whose last report was handled may still be on their way out: give them a
    // moment, then count. A thread that never ends shows as growth.
    for (QElapsedTimer settle; now.threads > idle.threads && idle.threads >= 0;) {
      if (!settle.isValid()) settle.start();
      if (settle.elapsed() > kSettleMs) break;
      host.processEvents(5);
      now = MeasureProcess();
    }
    if (r + 1 == kWarmUpRuns) warm = now;
    if (r + 1 >= kWarmUpRuns) {
      peak.threads = std::max(peak.threads, now.threads);
      peak.handles = std::max(peak.handles, now.handles);
      peak.heapBytes = std::max(peak.heapBytes, now.heapBytes);
      peak.rssBytes = std::max(peak.rssBytes, now.rssBytes);
    }
  }
  const ProcessFigures last = MeasureProcess();

  // One block per run in the day's file, the last one the last run's text.
  const QByteArray file = dailyLogFileBytes();
  const QStringList lines = LogLines(QString::fromLocal8Bit(file));
  EXPECT_EQ(lines.count(QString(40, QLatin1Char('*'))), runs);
  EXPECT_TRUE(file.endsWith(log.DailyLogText().toLocal8Bit()));

  std::cout << "load: " << runs << " runs on " << kBoxes << " boxes (seed " << seed << ") in " << wall.elapsed()
            << " ms; verdicts pass " << expectPass << ", fail " << expectFail << ", unplugged " << gone << "\n"
            << "load: threads before the runs " << idle.threads << "; after run " << kWarmUpRuns
            << " / largest / after the last run: threads " << warm.threads << " / " << peak.threads << " / "
            << last.threads << ", open handles " << warm.handles << " / " << peak.handles << " / " << last.handles
            << ", heap in use " << warm.heapBytes << " / " << peak.heapBytes << " / " << last.heapBytes
            << " bytes, resident " << warm.rssBytes << " / " << peak.rssBytes << " / " << last.rssBytes << " bytes"
            << std::endl;

  if (idle.threads >= 0) {
    EXPECT_EQ(warm.threads, idle.threads) << "threads left after the first runs";
    EXPECT_EQ(peak.threads, idle.threads) << "threads grew";
    EXPECT_EQ(last.handles, warm.handles) << "open handles grew";
    EXPECT_EQ(peak.handles, warm.handles) << "open handles grew";
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (warm.heapBytes >= 0) {
    EXPECT_LE(last.heapBytes - warm.heapBytes, kHeapSlackBytes) << "heap grew";
  }
#endif
}

}  // namespace
}  // namespace kesto
