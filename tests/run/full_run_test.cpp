// Whole runs that reach their workers: programming and verifying on several boxes, a
// verify-only run, the on-screen log and the daily log file of a run, the elapsed time,
// the gauge, and stopping the workers in the middle of a run.

#include "run_fixture.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::ExpectLinesMatch;
using test::RomFileBytes;
using test::RunFixture;

struct FullRunCase {
  const char* name;
  std::vector<const char*> chips;
  int size;
  bool firstGen;
};

void PrintTo(const FullRunCase& c, std::ostream* os) { *os << c.name; }

class FullRun : public RunFixture, public ::testing::WithParamInterface<FullRunCase> {};

TEST_P(FullRun, ProgramsAndVerifiesEveryBoxAndLightsThePassLeds) {
  const FullRunCase& c = GetParam();
  makeBench(BenchText(c.chips));
  writeRom(RomFileBytes(c.size, c.firstGen));
  run->PassCount = 5;
  run->FailCount = 2;

  ASSERT_TRUE(start());

  const int n = static_cast<int>(c.chips.size());
  const QByteArray expected = ChipBytes(romBytes, c.firstGen);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(box(i).flash().left(expected.size()), expected);
    EXPECT_TRUE(box(i).passLed());
    EXPECT_FALSE(box(i).failLed());
    EXPECT_FALSE(box(i).powered());
    EXPECT_EQ(box(i).handle(), 0u);
    EXPECT_TRUE(host.has(test::SlotText("KESTO: %d - Writting Flash.", i), LineColour::Green));
    EXPECT_TRUE(host.has(test::SlotText("KESTO: %d - Verifying Flash.", i), LineColour::Green));
  }
  EXPECT_EQ(host.texts(LineColour::Green).count(QStringLiteral("KESTO: 0 - Operation successful.")), 2);
  EXPECT_EQ(host.texts(LineColour::Navy).size(), 2);
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join('\n').toStdString();
  EXPECT_EQ(run->PassCount, 5 + n);
  EXPECT_EQ(run->FailCount, 2);
  EXPECT_EQ(host.shownPass, 5 + n);
  EXPECT_EQ(host.panels[3], QStringLiteral("Status: OK."));
  EXPECT_EQ(host.gaugeMax, static_cast<int>(romBytes.size()) & ~1);
  // One box moves the gauge with each of its reports, to the end. With several, a move waits
  // for every running worker to report since the last one: a box whose last report comes
  // while another has reported its last block but not yet ended leaves the gauge short of
  // the end (it is hidden at once). It never moves back.
  ASSERT_FALSE(host.gaugeMoves.empty());
  if (n == 1) {
    EXPECT_EQ(host.gaugeMoves.back(), host.gaugeMax);
  }
  EXPECT_GT(host.gaugeMoves.back(), 0);
  EXPECT_FALSE(host.gaugeVisible);
  EXPECT_TRUE(host.controlsEnabled);
  EXPECT_FALSE(run->workersRunning());
}

INSTANTIATE_TEST_SUITE_P(Images, FullRun,
                         ::testing::Values(FullRunCase{"FourBoxesFullSizeSnx2", {"SNX2", "SNX2", "SNX2", "SNX2"}, kRomBufferSize, false},
                                           FullRunCase{"TwoBoxesOddSizeSnx1", {"SNX1", "SNX1"}, 3001, true},
                                           FullRunCase{"OneBoxOddSizeSnx2", {"SNX2"}, 131, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunFixture, VerifyOnlyRunsAtThreeMegabaudAndWritesNothing) {
  makeBench(BenchText({"SNX1", "SNX1"}));
  writeRom(RomFileBytes(2048, true));
  const QByteArray chip = ChipBytes(romBytes, true);
  box(0).setFlash(0, chip);
  box(1).setFlash(0, chip);
  host.program = false;

  ASSERT_TRUE(start());

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(dailyLogHas(test::SlotText("KESTO: %d - SNX1 3M baud - OK.", i)));
    EXPECT_TRUE(dailyLogHas(test::SlotText("KESTO: %d - UART 3M baud - OK.", i)));
    EXPECT_TRUE(dailyLogHas(test::SlotText("KESTO: %d - Verifying Flash.", i)));
    EXPECT_TRUE(box(i).hostBytes().contains(QByteArray::fromHex("017017000000")));
    EXPECT_EQ(box(i).blocksWritten(), 0);
    EXPECT_EQ(box(i).blocksRead(), 16);
    EXPECT_TRUE(box(i).passLed());
  }
  EXPECT_FALSE(log.DailyLogText().contains(QStringLiteral("Writting")));
  EXPECT_FALSE(log.DailyLogText().contains(QStringLiteral("1M baud")));
  EXPECT_EQ(host.texts(LineColour::Navy).size(), 1);
  EXPECT_EQ(run->PassCount, 2);
}

TEST_F(RunFixture, AWholeRunOnScreenAndInTheDailyLogFileTwiceADay) {
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(1000, false));

  const QStringList screen = {
      "----------------------------------------",
      "Devices detected: 2",
      "----------------------------------------",
      "KESTO: 0 - Reading chip ID...",
      "KESTO: 0 - SNX2 Chip detected.",
      "KESTO: 1 - Reading chip ID...",
      "KESTO: 1 - SNX2 Chip detected.",
      "----------------------------------------",
      "KESTO: 0 - Writting Flash.",
      "KESTO: 1 - Writting Flash.",
      "KESTO: [01] - Operation successful.",
      "KESTO: [01] - Operation successful.",
      "Time elapsed: <ms>.",
      "----------------------------------------",
      "KESTO: 0 - Verifying Flash.",
      "KESTO: 1 - Verifying Flash.",
      "KESTO: [01] - Operation successful.",
      "KESTO: [01] - Operation successful.",
      "Time elapsed: <ms>.",
      "----------------------------------------",
  };
  const QStringList block = {
      "****************************************",
      "07/05/2024 - 14:03:09",
      "----------------------------------------",
      "Devices detected: 2",
      "KESTO: 0 - Port Open - OK.",
      "KESTO: 1 - Port Open - OK.",
      "KESTO: 0 - Latency Timer - OK.",
      "KESTO: 1 - Latency Timer - OK.",
      "KESTO: 0 - 115200 baud - OK.",
      "KESTO: 1 - 115200 baud - OK.",
      "KESTO: 0 - Socket power-up - OK.",
      "KESTO: 1 - Socket power-up - OK.",
      "KESTO: 0 - Prog_Loader activated - OK.",
      "KESTO: 1 - Prog_Loader activated - OK.",
      "KESTO: 0 - Chip ID = SNX2.",
      "KESTO: 1 - Chip ID = SNX2.",
      "KESTO: 0 - SNX2 Baudrate change to 1M baud - OK.",
      "KESTO: 1 - SNX2 Baudrate change to 1M baud - OK.",
      "KESTO: 0 - UART baudrate to 1M baud - OK.",
      "KESTO: 1 - UART baudrate to 1M baud - OK.",
      "KESTO: 0 - Sync. - OK.",
      "KESTO: 1 - Sync. - OK.",
      "KESTO: 0 - Writting Flash.",
      "KESTO: 1 - Writting Flash.",
      "Thr_ID: #### | KESTO: [01] - Operation successful.",
      "Thr_ID: #### | KESTO: [01] - Operation successful.",
      "Time elapsed: <ms>.",
      "----------------------------------------",
      "KESTO: 0 - Verifying Flash.",
      "KESTO: 1 - Verifying Flash.",
      "Thr_ID: #### | KESTO: [01] - Operation successful.",
      "Thr_ID: #### | KESTO: [01] - Operation successful.",
      "Time elapsed: <ms>.",
      "----------------------------------------",
  };

  for (int runNo = 1; runNo <= 2; ++runNo) {
    SCOPED_TRACE(runNo);
    ASSERT_TRUE(start());
    ExpectLinesMatch(host.texts(), screen);
    EXPECT_EQ(host.texts(LineColour::Navy).size(), 2);
    for (const QString& t : host.texts(LineColour::Navy)) EXPECT_TRUE(t.startsWith(QStringLiteral("Time elapsed: ")));
    // Each box's result once per phase.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(host.texts().count(test::SlotText("KESTO: %d - Operation successful.", i)), 2);

    QFile f(dailyLogFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    ASSERT_TRUE(content.endsWith("\r\n"));
    QStringList lines = QString::fromLatin1(content.left(content.size() - 2)).split(QStringLiteral("\r\n"));
    QStringList expected;
    for (int k = 0; k < runNo; ++k) expected += block;
    ExpectLinesMatch(lines, expected);
  }
  EXPECT_EQ(run->PassCount, 4);
}

struct ElapsedCase {
  std::uint32_t ms;
  const char* text;
};

void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.ms << " ms"; }

class ElapsedTime : public RunFixture, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(ElapsedTime, IsShownInNavyInMillisecondsUpToOneSecondThenInSeconds) {
  clock.setRate(1);
  makeBench(BenchText({"SNX2"}));
  writeRom(RomFileBytes(512, false));
  host.verify = false;

  const int before = finished;
  run->BitBtnStartClick();
  clock.freezeAt(run->RunStartTick() + GetParam().ms);
  ASSERT_TRUE(pumpUntilFinished(before));

  EXPECT_EQ(host.texts(LineColour::Navy), QStringList{QString::fromLatin1(GetParam().text)});
  EXPECT_TRUE(dailyLogHas(QString::fromLatin1(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(Formats, ElapsedTime,
                         ::testing::Values(ElapsedCase{1000, "Time elapsed: 1000 ms."},
                                           ElapsedCase{1001, "Time elapsed: 1.001 s."},
                                           ElapsedCase{1050, "Time elapsed: 1.050 s."},
                                           ElapsedCase{12345, "Time elapsed: 12.345 s."}));

// The simulated bench, with the 128-byte data writes of chosen boxes held until the test
// lets each one through: those boxes become as slow as the test wants.
class GatedBridge : public Bridge {
 public:
  GatedBridge(SimBridge& inner, std::uint32_t slowLocation) : GatedBridge(inner, std::vector<std::uint32_t>{slowLocation}) {}
  GatedBridge(SimBridge& inner, std::vector<std::uint32_t> slowLocations)
      : inner_(inner), slowLocations_(std::move(slowLocations)), gates_(slowLocations_.size()) {}
  ~GatedBridge() override { openForGood(); }

  // Lets `blocks` more blocks of the gate-th slow box through.
  void letOneBlockThrough(std::size_t gate = 0, int blocks = 1) {
    std::lock_guard<std::mutex> lock(m_);
    gates_[gate].permits += blocks;
    cv_.notify_all();
  }
  void openForGood() {
    std::lock_guard<std::mutex> lock(m_);
    for (Gate& g : gates_) g.permits = 1 << 30;
    cv_.notify_all();
  }

  bool isSimulated() const override { return inner_.isSimulated(); }
  QString describe() const override { return inner_.describe(); }
  ZB_STATUS ZB_OpenEx(std::uint32_t location, std::uint32_t flags, ZB_HANDLE* h) override {
    const ZB_STATUS s = inner_.ZB_OpenEx(location, flags, h);
    for (std::size_t i = 0; i < slowLocations_.size(); ++i)
      if (s == ZB_OK && location == slowLocations_[i]) gates_[i].handle = *h;
    return s;
  }
  ZB_STATUS ZB_Write(ZB_HANDLE h, const void* b, std::uint32_t n, std::uint32_t* w) override {
    for (Gate& gate : gates_) {
      if (h != gate.handle.load() || n != kBlockSize) continue;
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return gate.permits > 0; });
      if (gate.permits > 0) --gate.permits;
    }
    return inner_.ZB_Write(h, b, n, w);
  }
  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* c) override { return inner_.ZB_CreateDeviceInfoList(c); }
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* l, std::uint32_t* c) override { return inner_.ZB_GetDeviceInfoList(l, c); }
  ZB_STATUS ZB_Close(ZB_HANDLE h) override { return inner_.ZB_Close(h); }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE h, std::uint32_t b) override { return inner_.ZB_SetBaudRate(h, b); }
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE h, std::uint8_t w, std::uint8_t s, std::uint8_t p) override {
    return inner_.ZB_SetDataCharacteristics(h, w, s, p);
  }
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE h, std::uint16_t f, std::uint8_t x, std::uint8_t y) override {
    return inner_.ZB_SetFlowControl(h, f, x, y);
  }
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE h, std::uint32_t r, std::uint32_t w) override { return inner_.ZB_SetTimeouts(h, r, w); }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE h, std::uint8_t ms) override { return inner_.ZB_SetLatencyTimer(h, ms); }
  ZB_STATUS ZB_Purge(ZB_HANDLE h, std::uint32_t m) override { return inner_.ZB_Purge(h, m); }
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* q) override { return inner_.ZB_GetQueueStatus(h, q); }
  ZB_STATUS ZB_Read(ZB_HANDLE h, void* b, std::uint32_t n, std::uint32_t* r) override { return inner_.ZB_Read(h, b, n, r); }
  ZB_STATUS ZB_SetDtr(ZB_HANDLE h) override { return inner_.ZB_SetDtr(h); }
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE h) override { return inner_.ZB_ClrDtr(h); }
  ZB_STATUS ZB_SetRts(ZB_HANDLE h) override { return inner_.ZB_SetRts(h); }
  ZB_STATUS ZB_ClrRts(ZB_HANDLE h) override { return inner_.ZB_ClrRts(h); }
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE h, std::uint32_t* s) override { return inner_.ZB_GetModemStatus(h, s); }
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE h, std::uint8_t* p) override { return inner_.ZB_GetBitMode(h, p); }
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE h, std::uint8_t m, std::uint8_t mode) override { return inner_.ZB_SetBitMode(h, m, mode); }
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* v) override { return inner_.ZB_GetLibraryVersion(v); }
  ZB_STATUS WaitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* q,
                         const std::atomic<bool>* cancel, QueueWaitPace* pace = nullptr) override {
    return inner_.WaitForQueue(h, minBytes, timeoutMs, q, cancel, pace);
  }

 private:
  struct Gate {
    std::atomic<ZB_HANDLE> handle{0};
    int permits = 0;  // guarded by m_
  };
  SimBridge& inner_;
  const std::vector<std::uint32_t> slowLocations_;
  std::vector<Gate> gates_;
  std::mutex m_;
  std::condition_variable cv_;
};

TEST_F(RunFixture, TheGaugeFollowsTheSlowestRunningBox) {
  clock.setRate(1);
  makeBench(BenchText({"SNX2", "SNX2"}));
  GatedBridge gated(*bench, box(1).locationId());
  run = std::make_unique<ProgrammingRun>(gated, log, *image);
  QObject::connect(run.get(), &ProgrammingRun::runFinished, [this] { ++finished; });
  // Also when an assertion ends the test early: the gate opens and the run ends (its workers
  // joined) before the gated bridge goes.
  struct Release {
    GatedBridge& g;
    std::unique_ptr<ProgrammingRun>& run;
    ~Release() {
      g.openForGood();
      run.reset();
    }
  } release{gated, run};
  writeRom(RomFileBytes(8 * kBlockSize, false));
  host.verify = false;

  const int before = finished;
  run->BitBtnStartClick();
  host.gaugeMoves.clear();

  // The fast box writes all its blocks while the slow one has not finished its first: the
  // gauge stays where it is.
  ASSERT_TRUE(test::PumpUntil(host, [&] { return host.has(QStringLiteral("KESTO: 0 - Operation successful."), LineColour::Green); }));
  EXPECT_TRUE(host.gaugeMoves.empty());

  // Once the fast box has ended, every block of the slow one moves the gauge.
  for (int k = 1; k <= 8; ++k) {
    gated.letOneBlockThrough();
    ASSERT_TRUE(test::PumpUntil(host, [&] { return host.gaugeMoves.size() == static_cast<std::size_t>(k); }));
    EXPECT_EQ(host.gaugeMoves.back(), k * kBlockSize);
  }
  ASSERT_TRUE(pumpUntilFinished(before));
  EXPECT_EQ(run->PassCount, 2);
}

// The gauge moves only when every running box has reported a block since it last moved,
// to the block count of the report that completed the set, and never moves back.
TEST_F(RunFixture, TheGaugeWaitsForEveryBoxSinceItsLastMoveAndNeverMovesBack) {
  clock.setRate(1);
  makeBench(BenchText({"SNX2", "SNX2"}));
  GatedBridge gated(*bench, {box(0).locationId(), box(1).locationId()});
  run = std::make_unique<ProgrammingRun>(gated, log, *image);
  QObject::connect(run.get(), &ProgrammingRun::runFinished, [this] { ++finished; });
  int reports[2] = {0, 0};
  QObject::connect(run.get(), &ProgrammingRun::slotProgress, [&](int slot, int) { ++reports[slot]; });
  // Also when an assertion ends the test early: the gate opens and the run ends (its workers
  // joined) before the gated bridge goes.
  struct Release {
    GatedBridge& g;
    std::unique_ptr<ProgrammingRun>& run;
    ~Release() {
      g.openForGood();
      run.reset();
    }
  } release{gated, run};
  writeRom(RomFileBytes(8 * kBlockSize, false));
  host.verify = false;

  const int before = finished;
  run->BitBtnStartClick();
  host.gaugeMoves.clear();
  // Lets `blocks` blocks of a box through and waits until the window has handled them.
  const auto let = [&](int slot, int blocks) {
    const int want = reports[slot] + blocks;
    gated.letOneBlockThrough(static_cast<std::size_t>(slot), blocks);
    return test::PumpUntil(host, [&] { return reports[slot] == want; });
  };
  const auto moves = [&] { return std::vector<int>(host.gaugeMoves.begin(), host.gaugeMoves.end()); };
  constexpr int B = kBlockSize;

  ASSERT_TRUE(let(0, 1));
  EXPECT_EQ(moves(), std::vector<int>{});
  ASSERT_TRUE(let(1, 1));  // both have reported: the gauge moves
  EXPECT_EQ(moves(), std::vector<int>{1 * B});
  ASSERT_TRUE(let(0, 3));  // box 1 has not reported since the move
  EXPECT_EQ(moves(), std::vector<int>{1 * B});
  ASSERT_TRUE(let(1, 1));  // to box 1's count, the one that completed the set
  EXPECT_EQ(moves(), (std::vector<int>{1 * B, 2 * B}));
  ASSERT_TRUE(let(0, 1));
  ASSERT_TRUE(let(1, 1));
  EXPECT_EQ(moves(), (std::vector<int>{1 * B, 2 * B, 3 * B}));
  ASSERT_TRUE(let(1, 1));
  ASSERT_TRUE(let(0, 1));  // box 0 at 6 blocks completes the set
  EXPECT_EQ(moves(), (std::vector<int>{1 * B, 2 * B, 3 * B, 6 * B}));
  ASSERT_TRUE(let(0, 1));
  ASSERT_TRUE(let(1, 1));  // box 1 at 5 blocks completes it: the gauge stays at 6 blocks
  EXPECT_EQ(moves(), (std::vector<int>{1 * B, 2 * B, 3 * B, 6 * B}));

  gated.openForGood();
  ASSERT_TRUE(pumpUntilFinished(before));
  EXPECT_EQ(run->PassCount, 2);
}

// Each phase's elapsed time runs from that phase's own launch.
TEST_F(RunFixture, EachPhaseShowsItsOwnElapsedTime) {
  clock.setRate(1);
  makeBench(BenchText({"SNX2"}));
  writeRom(RomFileBytes(4 * kBlockSize, false));
  host.verify = true;
  // The clock stands still in each phase: the write phase ends 700 ms after its launch, and
  // the verify phase, launched then, 1500 ms later.
  bool verifyTimed = false;
  std::uint32_t writeLaunch = 0;
  QObject::connect(run.get(), &ProgrammingRun::slotProgress, [&](int, int) {
    if (verifyTimed || !host.has(QStringLiteral("KESTO: 0 - Verifying Flash."), LineColour::Green)) return;
    verifyTimed = true;
    clock.freezeAt(writeLaunch + 700 + 1500);
  });

  const int before = finished;
  run->BitBtnStartClick();
  writeLaunch = run->RunStartTick();
  clock.freezeAt(writeLaunch + 700);
  ASSERT_TRUE(pumpUntilFinished(before));

  EXPECT_TRUE(verifyTimed);
  EXPECT_EQ(host.texts(LineColour::Navy),
            (QStringList{QStringLiteral("Time elapsed: 700 ms."), QStringLiteral("Time elapsed: 1.500 s.")}));
}

TEST_F(RunFixture, StopWorkersEndsARunWhoseWorkersWaitInTheirReports) {
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(kRomBufferSize, false));

  run->BitBtnStartClick();
  ASSERT_TRUE(run->workersRunning());
  // The window thread has handled no report yet: both workers wait in their first one.
  run->StopWorkers();
  EXPECT_FALSE(run->workersRunning());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(box(i).handle(), 0u);
    EXPECT_FALSE(box(i).powered());
    EXPECT_LE(box(i).blocksWritten(), 1);
  }
  const auto shown = host.lines.size();
  for (int i = 0; i < 20; ++i) host.processEvents(2);
  EXPECT_EQ(host.lines.size(), shown);  // no report of a stopped worker was handled
  EXPECT_EQ(finished, 0);

  // The next START runs as usual.
  host.controlsEnabled = true;
  ASSERT_TRUE(start());
  EXPECT_EQ(run->PassCount, 2);
  EXPECT_FALSE(log.DailyLogText().contains(QStringLiteral("Invalid")));
}

}  // namespace
}  // namespace kesto
