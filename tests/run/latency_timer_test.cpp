// The station's latency timer (1 to 255 ms): START gives it to every port, the button watch
// keeps its own, the texts stay the same, and none of the time limits of a run moves with
// it (the chip's 2 s to answer, a worker's 3 s for its reply, the 50 ms for a loader to
// settle at its new speed).

#include "run_fixture.h"

#include "link/programmer_link.h"
#include "workers/flash_workers.h"

#include <mutex>
#include <vector>

namespace kesto {
namespace {

using test::BenchText;
using test::RomFileBytes;
using test::RunFixture;
using test::SlotText;

// The simulated bench, with the calls that carry the latency timer and the timing of a
// run noted with the tick count at which they came.
class NotingBench : public SimBridge {
 public:
  enum class Kind { Latency, Write, Baud };
  struct Call {
    Kind kind;
    ZB_HANDLE handle;
    std::uint32_t value;  // milliseconds, bytes written, baud
    std::uint32_t tick;
  };

  using SimBridge::SimBridge;

  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE h, std::uint8_t ms) override {
    note(Kind::Latency, h, ms);
    return SimBridge::ZB_SetLatencyTimer(h, ms);
  }
  ZB_STATUS ZB_Write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    note(Kind::Write, h, count);
    return SimBridge::ZB_Write(h, buffer, count, written);
  }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE h, std::uint32_t baud) override {
    note(Kind::Baud, h, baud);
    return SimBridge::ZB_SetBaudRate(h, baud);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  // The latency timers given to the port `h`, in order.
  std::vector<std::uint32_t> latencies(ZB_HANDLE h) const {
    std::vector<std::uint32_t> out;
    for (const Call& c : calls())
      if (c.kind == Kind::Latency && c.handle == h) out.push_back(c.value);
    return out;
  }

 private:
  void note(Kind kind, ZB_HANDLE h, std::uint32_t value) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(Call{kind, h, value, GetTickCount32()});
  }
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

class LatencyTimerRun : public RunFixture, public ::testing::WithParamInterface<int> {
 protected:
  NotingBench* noting = nullptr;
  std::vector<ZB_HANDLE> handles;  // each box's handle of the run, taken when the run opens it
  QStringList shown;
  std::vector<std::uint32_t> shownAt;  // the tick of each line shown

  void makeNotingBench(const QByteArray& text) {
    QStringList errors;
    auto description = BenchDescription::fromText(text, dir.path(), QStringLiteral("(test)"), &errors);
    ASSERT_TRUE(description) << errors.join(QLatin1Char('\n')).toStdString();
    auto owned = std::make_unique<NotingBench>(*description);
    noting = owned.get();
    bench = std::move(owned);
    run = std::make_unique<ProgrammingRun>(*bench, log, *image);
    QObject::connect(run.get(), &ProgrammingRun::runFinished, [this] { ++finished; });
    host.controlsEnabled = true;
    host.onLine = [this](const QString& text) {
      shown << text;
      shownAt.push_back(GetTickCount32());
      if (text == QLatin1String("KESTO: 0 - Reading chip ID...")) {
        handles.clear();
        for (int i = 0; i < bench->boxCount(); ++i) handles.push_back(box(i).handle());
      }
    };
    run->setLatencyTimer(static_cast<std::uint8_t>(GetParam()));
  }

  std::uint32_t tickOf(const QString& line) const {
    const auto i = shown.indexOf(line);
    EXPECT_GE(i, 0) << line.toStdString();
    return i >= 0 ? shownAt[static_cast<std::size_t>(i)] : 0;
  }
};

// Box 0 passes, box 1's chip never answers, box 2's chip stops acknowledging its third
// block: whatever the latency timer, every port gets it, the texts are the usual ones, the
// chip gets its 2 s, the worker its 3 s and every loader its 50 ms at the new speed.
TEST_P(LatencyTimerRun, EveryPortGetsTheValueAndNoTimeLimitMoves) {
  makeNotingBench(BenchText({"SNX2", "SNX2", "SNX2"}, {{}, "Mute=1", "NoWriteAckFromBlock=2"}));
  writeRom(RomFileBytes(4 * kBlockSize, false));

  ASSERT_TRUE(start());
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_EQ(run->PassCount, 1);
  EXPECT_EQ(run->FailCount, 2);

  const auto ms = static_cast<std::uint32_t>(GetParam());
  const std::vector<NotingBench::Call> calls = noting->calls();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(noting->latencies(handles[i]), std::vector<std::uint32_t>{ms});
    EXPECT_TRUE(dailyLogHas(SlotText("KESTO: %d - Latency Timer - OK.", static_cast<int>(i))));
  }
  for (const NotingBench::Call& c : calls) {
    if (c.kind == NotingBench::Kind::Latency) {
      EXPECT_EQ(c.value, ms);
    }
  }
  // The value is nowhere in the texts: the lines are those of a run at the default.
  EXPECT_EQ(dailyLogLines().filter(QStringLiteral("Latency")).size(), 3);
  EXPECT_TRUE(shown.filter(QStringLiteral("Latency")).isEmpty()) << shown.join('\n').toStdString();

  // The chip that never answers was given the whole sync limit.
  EXPECT_GE(tickOf(QStringLiteral("ERROR! KESTO: 1 - Failed to read Chip ID.")) -
                tickOf(QStringLiteral("KESTO: 1 - Reading chip ID...")),
            kSyncPhaseLimitSeconds * 1000);

  // The worker waited its whole limit for the missing acknowledgement after its last write.
  std::uint32_t lastWrite = 0;
  for (const NotingBench::Call& c : calls)
    if (c.kind == NotingBench::Kind::Write && c.handle == handles[2]) lastWrite = c.tick;
  EXPECT_GE(tickOf(QStringLiteral("ERROR! KESTO: 2 - Failed to write Flash.")) - lastWrite, kWorkerWaitMs);

  // Between the speed command (the last write before the UART goes to 1M) and the new
  // speed, the loader had its settle time.
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(i);
    std::uint32_t commandAt = 0;
    bool changed = false;
    for (const NotingBench::Call& c : calls) {
      if (c.handle != handles[i]) continue;
      if (c.kind == NotingBench::Kind::Write) commandAt = c.tick;
      if (c.kind == NotingBench::Kind::Baud && c.value == kBaudWrite) {
        changed = true;
        EXPECT_GE(c.tick - commandAt, kSpeedSettleMs);
        break;
      }
    }
    EXPECT_TRUE(changed);
  }
}

// The button watch sets its own 2 ms on every port, whatever the station's value.
TEST_P(LatencyTimerRun, TheButtonWatchKeepsItsOwnTimer) {
  makeNotingBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(4 * kBlockSize, false));
  host.readButtons = true;

  run->CheckBox7Click();
  ASSERT_TRUE(run->workersRunning());
  run->StopWorkers();

  int watched = 0;
  for (const NotingBench::Call& c : noting->calls()) {
    if (c.kind != NotingBench::Kind::Latency) continue;
    ++watched;
    EXPECT_EQ(c.value, kLatencyButtonWatchMs);
  }
  EXPECT_EQ(watched, 2);
  EXPECT_EQ(run->latencyTimer(), GetParam());  // kept for the runs the buttons start
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, LatencyTimerRun, ::testing::Values(1, 4, 255),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace kesto
