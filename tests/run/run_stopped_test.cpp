// A run stopped while its steps wait and handle window messages (the window closing in the
// middle of START): it goes no further, launches nothing more and counts no result.

#include "run_fixture.h"

#include <QTimer>

namespace kesto {
namespace {

using test::BenchText;
using test::RomFileBytes;
using test::RunFixture;

class StoppedRun : public RunFixture {
 protected:
  void expectNothingCounted() {
    EXPECT_FALSE(run->workersRunning());
    EXPECT_EQ(host.shownPass, -1);
    EXPECT_EQ(run->PassCount + run->FailCount, 0);
    for (int i = 0; i < bench->boxCount(); ++i) {
      EXPECT_FALSE(box(i).powered()) << i;
      EXPECT_EQ(box(i).handle(), 0u) << i;
      EXPECT_FALSE(box(i).passLed() || box(i).failLed()) << i;
    }
    for (int i = 0; i < 20; ++i) host.processEvents(2);
    EXPECT_TRUE(host.texts().filter(QStringLiteral("Operation")).isEmpty());
    EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join('\n').toStdString();
    EXPECT_EQ(finished, 0);
    QFile f(dailyLogFile());
    EXPECT_TRUE(!f.exists() || f.size() == 0);  // the stopped run's lines reach no file
  }
};

TEST_F(StoppedRun, DuringThePreparationNoFurtherStepIsTaken) {
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(1024, false));
  // Handled in the first wait of START that handles window messages.
  QTimer::singleShot(0, run.get(), [this] { run->StopWorkers(); });

  run->BitBtnStartClick();

  EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 0 - Writting Flash.")));
  expectNothingCounted();
}

// Stopped while the handling of the last write worker's end launches the verify phase:
// no further verify worker, no verdict, no end of the run. (The stop comes from a 1 ms timer,
// handled in the launch's 10 ms pause: a timer of 0 ms would be a posted event, and Qt's
// list of posted events, which workers fill at the same time, is guarded by a lock that the
// thread sanitizer cannot see.)
TEST_F(StoppedRun, DuringTheVerifyLaunchFromTheReportHandlerNothingIsCounted) {
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(1024, false));
  host.onLine = [this](const QString& text) {
    if (text == QStringLiteral("KESTO: 0 - Verifying Flash."))
      QTimer::singleShot(1, run.get(), [this] { run->StopWorkers(); });
  };

  run->BitBtnStartClick();
  ASSERT_TRUE(test::PumpUntil(host, [&] {
    return host.texts().contains(QStringLiteral("KESTO: 0 - Verifying Flash.")) && !run->workersRunning();
  }));
  for (int i = 0; i < 20; ++i) host.processEvents(2);

  EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 1 - Verifying Flash.")));
  EXPECT_EQ(host.texts(LineColour::Navy).size(), 1);  // the write phase's time only
  EXPECT_EQ(host.shownPass, -1);
  EXPECT_EQ(run->PassCount + run->FailCount, 0);
  EXPECT_EQ(finished, 0);
  for (int i = 0; i < bench->boxCount(); ++i) {
    EXPECT_FALSE(box(i).powered()) << i;
    EXPECT_EQ(box(i).handle(), 0u) << i;
    EXPECT_FALSE(box(i).passLed() || box(i).failLed()) << i;
  }
  QFile f(dailyLogFile());
  EXPECT_TRUE(!f.exists() || f.size() == 0);
}

TEST_F(StoppedRun, DuringTheLaunchPauseNoFurtherWorkerIsLaunched) {
  makeBench(BenchText({"SNX2", "SNX2"}));
  writeRom(RomFileBytes(1024, false));
  host.onLine = [this](const QString& text) {
    if (text == QStringLiteral("KESTO: 0 - Writting Flash."))
      QTimer::singleShot(1, run.get(), [this] { run->StopWorkers(); });
  };

  run->BitBtnStartClick();

  EXPECT_TRUE(host.texts().contains(QStringLiteral("KESTO: 0 - Writting Flash.")));
  EXPECT_FALSE(host.texts().contains(QStringLiteral("KESTO: 1 - Writting Flash.")));
  EXPECT_EQ(box(1).blocksWritten(), 0);
  expectNothingCounted();
}

}  // namespace
}  // namespace kesto
