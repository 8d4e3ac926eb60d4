// FastVerify: between the write and the verify of a run every ready box is raised to the
// verify speed as a verify-only START raises it (speed command in the chip's generation,
// settle, port speed, second sync), with the same texts, and a box that fails a step is
// dropped. Off, the verify keeps the write's speed and nothing happens between the phases.

#include "run_fixture.h"

#include <QFileInfo>
#include <QTimer>

#include <optional>

namespace kesto {
namespace {

using test::BenchText;
using test::RomFileBytes;
using test::RunFixture;

// What happens as the write phase's elapsed time is shown (every write worker has ended).
enum class Between { Nothing, UnplugBox1, Stop };

struct Case {
  const char* name;
  std::vector<const char*> chips;
  std::vector<QByteArray> extras;
  bool fastVerify;
  Between between;
  // The daily log lines after the write phase's separator, up to the first verify launch
  // (to the end of the text when there is none).
  QStringList logBetween;
  QStringList red;             // every red line of the run
  QStringList verifying;       // the verify launches shown
  std::uint32_t verifyBaud;    // box 0's loader and port when its verify is launched
  int pass, fail;              // yield shown at the end; -1: none (the run was stopped)
  std::optional<BoxErrorCode> box1Error;  // the error event of box 1, when it has one
};

class FastVerifyRun : public RunFixture {
 protected:
  QStringList logAfterWrite() const {
    const QStringList lines = dailyLogLines();
    qsizetype i = 0;
    while (i < lines.size() && !lines[i].startsWith(QStringLiteral("Time elapsed: "))) ++i;
    i += 2;  // the elapsed time and the separator
    QStringList out;
    for (; i < lines.size() && !lines[i].endsWith(QStringLiteral(" - Verifying Flash.")); ++i) out << lines[i];
    return out;
  }
};

TEST_F(FastVerifyRun, TheStepsBetweenTheWriteAndTheVerify) {
  const QString g0 = QStringLiteral("KESTO: 0 - SNX2 3M baud - OK.");
  const QString g1 = QStringLiteral("KESTO: 1 - SNX2 3M baud - OK.");
  const QString u0 = QStringLiteral("KESTO: 0 - UART 3M baud - OK.");
  const QString u1 = QStringLiteral("KESTO: 1 - UART 3M baud - OK.");
  const QString s0 = QStringLiteral("KESTO: 0 - Sync. - OK.");
  const QString s1 = QStringLiteral("KESTO: 1 - Sync. - OK.");
  const QString v0 = QStringLiteral("KESTO: 0 - Verifying Flash.");
  const QString v1 = QStringLiteral("KESTO: 1 - Verifying Flash.");
  const QString noSync1 = QStringLiteral("ERROR! KESTO: 1 - Failed to synchronize with chip.");
  const QString noSpeed1 = QStringLiteral("ERROR! KESTO: 1 - Failed to change SNX2 baudrate to 3M baud.");
  const std::vector<Case> cases = {
      {"off: the verify keeps the write's speed", {"SNX2", "SNX2"}, {}, false, Between::Nothing,
       {}, {}, {v0, v1}, 1000000, 2, 0, std::nullopt},
      {"second generation", {"SNX2", "SNX2"}, {}, true, Between::Nothing,
       {g0, g1, u0, u1, s0, s1}, {}, {v0, v1}, 3000000, 2, 0, std::nullopt},
      {"first generation", {"SNX1"}, {}, true, Between::Nothing,
       {"KESTO: 0 - SNX1 3M baud - OK.", u0, s0}, {}, {v0}, 3000000, 1, 0, std::nullopt},
      {"a loader that refuses the speed fails its box only", {"SNX2", "SNX2"}, {"", "RefuseSpeed=3000000"}, true,
       Between::Nothing, {g0, g1, u0, u1, s0, noSync1}, {noSync1}, {v0}, 3000000, 1, 1, BoxErrorCode::NoSync},
      {"the only loader refuses: nothing is launched, the run ends", {"SNX2"}, {"RefuseSpeed=3000000"}, true,
       Between::Nothing, {g0, u0, "ERROR! KESTO: 0 - Failed to synchronize with chip."},
       {"ERROR! KESTO: 0 - Failed to synchronize with chip."}, {}, 0, 0, 1, std::nullopt},
      {"a box unplugged between the phases", {"SNX2", "SNX2"}, {}, true, Between::UnplugBox1,
       {g0, noSpeed1, u0, s0}, {noSpeed1}, {v0}, 3000000, 1, 0, BoxErrorCode::SpeedChangeFailed},
      {"stopped while the speed settles: nothing more", {"SNX2", "SNX2"}, {}, true, Between::Stop,
       {g0, g1}, {}, {}, 0, -1, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finished = 0;
    host.lines.clear();
    host.events.clear();
    host.shownPass = host.shownFail = -1;
    const qint64 logBefore = QFileInfo(dailyLogFile()).size();  // the cases share the day's file
    makeBench(BenchText(c.chips, c.extras));
    const bool firstGen = QByteArray(c.chips[0]) == "SNX1";
    writeRom(RomFileBytes(1000, firstGen));
    run->setFastVerify(c.fastVerify);

    bool betweenDone = false, rescued = false;
    std::uint32_t loaderBaud = 0, portBaud = 0;
    host.onLine = [&](const QString& text) {
      if (text.startsWith(QStringLiteral("Time elapsed: ")) && !betweenDone) {
        betweenDone = true;
        if (c.between == Between::UnplugBox1) box(1).unplug();
        if (c.between == Between::Stop) {
          // The clock stands still: the settle ends only by the stop (or, should the stop be
          // missed, by the rescue, and the case fails).
          clock.freezeAt(clock.now());
          QTimer::singleShot(1, run.get(), [this] { run->StopWorkers(); });
          QTimer::singleShot(5000, run.get(), [&] {
            rescued = true;
            clock.setRate(20);
          });
        }
      }
      if (text == QStringLiteral("KESTO: 0 - Verifying Flash.")) {
        loaderBaud = box(0).loaderBaud();
        portBaud = box(0).portSettings().baud;
      }
    };

    if (c.between == Between::Stop) {
      run->BitBtnStartClick();
      ASSERT_TRUE(test::PumpUntil(host, [&] { return betweenDone && !run->workersRunning(); }));
      for (int i = 0; i < 50; ++i) host.processEvents(2);
      EXPECT_FALSE(rescued) << "the settle did not end at the stop";
      EXPECT_EQ(finished, 0);
      for (int i = 0; i < bench->boxCount(); ++i) {
        EXPECT_FALSE(box(i).powered()) << i;
        EXPECT_EQ(box(i).handle(), 0u) << i;
      }
      EXPECT_EQ(QFileInfo(dailyLogFile()).size(), logBefore);  // the stopped run's lines reach no file
      clock.setRate(20);
    } else {
      ASSERT_TRUE(start());
      EXPECT_EQ(finished, 1);
    }

    EXPECT_EQ(logAfterWrite(), c.logBetween);
    EXPECT_EQ(host.texts(LineColour::Red), c.red);
    EXPECT_EQ(host.texts().filter(QStringLiteral(" - Verifying Flash.")), c.verifying);
    EXPECT_EQ(loaderBaud, c.verifyBaud);
    EXPECT_EQ(portBaud, c.verifyBaud);
    EXPECT_EQ(host.shownPass, c.pass);
    EXPECT_EQ(host.shownFail, c.fail);
    if (c.pass > 0) {
      EXPECT_TRUE(box(0).passLed());
    }
    if (c.between == Between::Nothing && c.fail > 0) {
      EXPECT_TRUE(box(static_cast<int>(c.chips.size()) - 1).failLed());
    }
    if (c.box1Error) {
      const auto failures = host.eventsOf<run_event::BoxFailed>(1);
      ASSERT_FALSE(failures.empty());
      EXPECT_EQ(failures.front().error.code, *c.box1Error);
      EXPECT_EQ(failures.front().error.fields.baud, std::optional<std::uint32_t>(3000000));
    }
    run.reset();
  }
}

}  // namespace
}  // namespace kesto
