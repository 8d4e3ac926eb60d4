// Whole runs through the library backend on the simulated bench built as a library
// (kesto_simbridge): program+verify, verify-only and button-started runs, with faults, give
// the same lines, verdicts and flash as the same runs on the bench inside the program.

#include "run_fixture.h"

#include "link/library_bridge.h"

#include <QDir>
#include <QLibrary>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <functional>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::RomFileBytes;
using test::RunFixture;

const QString kSimLibrary = QStringLiteral(KESTO_SIMBRIDGE_PATH);
constexpr std::uint32_t kFirstBoxLocation = 0x1000;  // BenchText's first box

// What a run leaves: the lines shown (but the elapsed times, and with thread ids and
// figures of four digits or more made alike), the yield and each chip's flash file.
struct Outcome {
  QStringList lines;
  int pass = 0, fail = 0;
  QStringList flashFiles;
  QList<QByteArray> flash;
};

enum class How { ProgramVerify, VerifyOnly, Button };

class LibraryRun : public RunFixture {
 protected:
  // The bench library keeps its own clock, the monotonic millisecond count: the program uses
  // the same one, so that the 10 ms loader-entry pulse is 10 ms on both sides (two clocks
  // that count whole milliseconds from different origins can see 9 and 10 in the same pulse).
  void SetUp() override { SetTickSource(nullptr); }

  // The bench file text with its flash kept in files, so that both backends can be read.
  static QByteArray WithFlashDir(QByteArray text) {
    return text.replace("[Bench]\n", "[Bench]\nFlashDir=flash\n");
  }

  // Puts the image into every chip's flash file beforehand (verify-only runs).
  void preload(const QString& folder, int boxes, const QByteArray& chip) {
    QDir().mkpath(folder + QStringLiteral("/flash"));
    for (int i = 0; i < boxes; ++i) {
      QFile f(folder + QStringLiteral("/flash/") + Hex(0x1000u + static_cast<std::uint32_t>(i) * 0x10u, 8) +
              QStringLiteral(".bin"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(chip);
    }
  }

  // Presses (true) or lets go (false) the first box's PROGRAM button.
  using Button = std::function<void(bool)>;

  Outcome runOn(Bridge& bridge, How how, const QString& folder, const Button& button) {
    host.lines.clear();
    host.readButtons = how == How::Button;
    host.program = how != How::VerifyOnly;
    host.verify = true;
    log.setClock([] { return StartTime(); });
    Outcome out;
    {
      ProgrammingRun r(bridge, log, *image);
      QObject::connect(&r, &ProgrammingRun::runFinished, [this] { ++finished; });
      host.controlsEnabled = true;
      const int before = finished;
      if (how == How::Button) {
        // The button is held until a watcher has seen it, however late the machine lets the
        // watcher run, and let go before the watch that follows the run can see it.
        r.CheckBox7Click();
        host.onLine = [&button](const QString& text) {
          if (text.endsWith(QStringLiteral(" - Button pressed."))) button(false);
        };
        button(true);
      } else {
        r.BitBtnStartClick();
      }
      EXPECT_TRUE(pumpUntilFinished(before, 60000));
      host.onLine = nullptr;
      if (how == How::Button) {
        host.readButtons = false;
        r.CheckBox7Click();  // the watch that followed the run ends
      }
      out.pass = r.PassCount;
      out.fail = r.FailCount;
    }
    // Boxes that work at the same time report in either order: the lines between two
    // dash lines are taken in sorted order.
    const QRegularExpression figures(QStringLiteral("\\d{4,}"));
    QStringList block;
    for (const auto& line : host.lines) {
      if (line.colour == LineColour::Navy) continue;
      const QString text = QString(line.text).replace(figures, QStringLiteral("#"));
      if (text == QString(40, QLatin1Char('-'))) {
        block.sort();
        out.lines << block << text;
        block.clear();
      } else {
        block << text;
      }
    }
    block.sort();
    out.lines << block;
    const QDir flash(folder + QStringLiteral("/flash"));
    out.flashFiles = flash.entryList(QDir::Files, QDir::Name);
    for (const QString& name : out.flashFiles) {
      QFile f(flash.filePath(name));
      out.flash << (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    return out;
  }

  // The same run on the library and on the bench inside the program.
  void compare(const QByteArray& benchText, How how, int boxes, const QByteArray& preloadChip = {}) {
    const QString libFolder = dir.filePath(QStringLiteral("library"));
    const QString ownFolder = dir.filePath(QStringLiteral("own"));
    QDir().mkpath(libFolder);
    QDir().mkpath(ownFolder);
    if (!preloadChip.isEmpty()) {
      preload(libFolder, boxes, preloadChip);
      preload(ownFolder, boxes, preloadChip);
    }
    const QString benchFile = libFolder + QStringLiteral("/bench.ini");
    {
      QFile f(benchFile);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(WithFlashDir(benchText));
    }
    qputenv("KESTO_SIM_BENCH", benchFile.toLocal8Bit());
    LibraryBridge library(kSimLibrary);
    qunsetenv("KESTO_SIM_BENCH");
    ASSERT_TRUE(library.bound()) << library.errors().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(library.isSimulated());
    qputenv("KESTO_SIM_BENCH", benchFile.toLocal8Bit());
    using PressFn = ZB_STATUS(KESTO_ZB_API*)(std::uint32_t, int);
    const auto press = reinterpret_cast<PressFn>(QLibrary(kSimLibrary).resolve("KESTO_SimPressButton"));
    ASSERT_NE(press, nullptr);
    const Outcome viaLibrary = runOn(library, how, libFolder, [press](bool down) {
      EXPECT_EQ(press(kFirstBoxLocation, down ? 1 : 0), ZB_OK);
    });
    qunsetenv("KESTO_SIM_BENCH");
    EXPECT_TRUE(library.describe().contains(QLatin1String("bench.ini"))) << library.describe().toStdString();

    QStringList errors;
    auto own = SimBridge::fromText(WithFlashDir(benchText), &errors, ownFolder);
    ASSERT_TRUE(own) << errors.join(QLatin1Char('\n')).toStdString();
    SimBridge* ownBench = own.get();
    const Outcome inProgram = runOn(*own, how, ownFolder, [ownBench](bool down) {
      SimBox* box = ownBench->boxByLocation(kFirstBoxLocation);
      ASSERT_NE(box, nullptr);
      if (down) box->pressButton();
      else box->releaseButton();
    });

    EXPECT_EQ(viaLibrary.lines.join(QLatin1Char('\n')).toStdString(), inProgram.lines.join(QLatin1Char('\n')).toStdString());
    EXPECT_EQ(viaLibrary.pass, inProgram.pass);
    EXPECT_EQ(viaLibrary.fail, inProgram.fail);
    EXPECT_EQ(viaLibrary.flashFiles.join(QLatin1Char(' ')).toStdString(),
              inProgram.flashFiles.join(QLatin1Char(' ')).toStdString());
    EXPECT_TRUE(viaLibrary.flash == inProgram.flash);
    lastViaLibrary = viaLibrary;
  }

  Outcome lastViaLibrary;
};

TEST_F(LibraryRun, ProgramAndVerifyWithAMuteChipAndAStuckByte) {
  writeRom(RomFileBytes(4000, false));
  compare(BenchText({"SNX2", "SNX2", "SNX2"}, {{}, "Mute=1", "StuckBytes=0x12A:0x0A"}), How::ProgramVerify, 3);
  EXPECT_EQ(lastViaLibrary.pass, 1);
  EXPECT_EQ(lastViaLibrary.fail, 2);
  // The mute chip was never programmed: no flash file.
  ASSERT_EQ(lastViaLibrary.flashFiles, QStringList({QStringLiteral("00001000.bin"), QStringLiteral("00001020.bin")}));
  EXPECT_EQ(lastViaLibrary.flash[0].left(ChipBytes(romBytes, false).size()), ChipBytes(romBytes, false));
}

TEST_F(LibraryRun, VerifyOnlyOnFirstGenerationChips) {
  writeRom(RomFileBytes(3001, true));
  compare(BenchText({"SNX1", "SNX1"}), How::VerifyOnly, 2, ChipBytes(romBytes, true));
  EXPECT_EQ(lastViaLibrary.pass, 2);
  EXPECT_EQ(lastViaLibrary.fail, 0);
}

// The program's tick count as the bench library counts (the monotonic milliseconds), plus
// what the test adds to it: a window that stalls without a real wait.
class JumpClock : public TickSource {
 public:
  std::uint32_t now() override {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(ms) + added_.load();
  }
  void advance(std::uint32_t ms) { added_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> added_{0};
};

// The window stalls while it handles the first block's report of each phase (a terminal
// held by Ctrl-S, a window being dragged): by then each worker has sent its next command and
// the loader has answered it. However long the stall, every box passes, on both backends.
TEST_F(LibraryRun, AWindowThatStallsInABlocksReportFailsNoBox) {
  writeRom(RomFileBytes(1500, false));
  for (const std::uint32_t stallMs : {2000u, 3500u, 10000u}) {
    SCOPED_TRACE(testing::Message() << "stall " << stallMs << " ms");
    JumpClock jump;
    ScopedTickSource ticks(&jump);
    int stalls = 0;
    host.onGauge = [&](int position) {
      if (position != kBlockSize) return;
      ++stalls;
      jump.advance(stallMs);
    };
    compare(BenchText({"SNX2", "SNX2"}), How::ProgramVerify, 2);
    host.onGauge = nullptr;
    EXPECT_EQ(stalls, 4);  // write and verify, on each backend
    EXPECT_EQ(lastViaLibrary.pass, 2);
    EXPECT_EQ(lastViaLibrary.fail, 0);
  }
}

TEST_F(LibraryRun, StartedByAButtonWithABoxThatFailsToOpen) {
  writeRom(RomFileBytes(1024, false));
  compare(BenchText({"SNX2", "SNX2"}, {{}, "FailOpen=1"}), How::Button, 2);
  EXPECT_EQ(lastViaLibrary.pass, 1);
  EXPECT_EQ(lastViaLibrary.fail, 0);
  // The watch is back after the run.
  EXPECT_EQ(lastViaLibrary.lines.last(), QStringLiteral("KESTO: 0 - Waiting for button."));
}

TEST(SimulatedBenchLibrary, IsNeverTakenForTheMakersLibrary) {
  EXPECT_NE(QFileInfo(kSimLibrary).fileName(), LibraryFileName(QString::fromLatin1(LibraryBridge::kDefaultLibrary)));
  // Without a usable bench file it lists nothing and says why.
  qputenv("KESTO_SIM_BENCH", QByteArrayLiteral("/no/such/bench.ini"));
  LibraryBridge library(kSimLibrary);
  ASSERT_TRUE(library.bound());
  EXPECT_TRUE(library.isSimulated());
  std::uint32_t n = 5;
  EXPECT_NE(library.ZB_CreateDeviceInfoList(&n), ZB_OK);
  EXPECT_EQ(n, 0u);
  ZB_HANDLE h = 7;
  EXPECT_NE(library.ZB_OpenEx(0x1000, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(library.describe().contains(QLatin1String("simulated bench not started"))) << library.describe().toStdString();
  qunsetenv("KESTO_SIM_BENCH");
}

}  // namespace
}  // namespace kesto
