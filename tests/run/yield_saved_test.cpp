// The yield counters are saved at the end of every run, so that a crash, a power cut or an
// end of the program that never reaches its close keeps the shift's yield; a counter stops at
// its limit and says so.

#include "run/run_fixture.h"

#include "base/app_settings.h"

#include <climits>

namespace kesto::test {
namespace {

TEST_F(RunFixture, EveryRunsEndSavesTheCountersAddedToWhatTheFileHolds) {
  makeBench(BenchText({"SNX2", "SNX2", "none"}));
  writeRom(RomFileBytes(1024, false));
  const QString settings = dir.filePath(QStringLiteral("kesto-prog.ini"));
  {
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Window]\r\nTop=7\r\n[Settings]\r\nPassCount=10\r\nFailCount=4\r\n");
  }
  run->PassCount = 10;
  run->FailCount = 4;
  run->setYieldFile(settings);

  ASSERT_TRUE(start());
  AppSettings saved = AppSettings::Load(settings);
  EXPECT_EQ(saved.PassCount, 12);
  EXPECT_EQ(saved.FailCount, 5);
  EXPECT_EQ(saved.Top, 7);

  // Another program counted meanwhile: its counts stay, this run's are added to them.
  {
    YieldFile other(settings, 12, 5);
    ASSERT_TRUE(other.save(112, 5).ok);
  }
  ASSERT_TRUE(start());
  saved = AppSettings::Load(settings);
  EXPECT_EQ(saved.PassCount, 114);
  EXPECT_EQ(saved.FailCount, 6);
  EXPECT_EQ(run->PassCount, 114) << "the window shows what the file holds";
  EXPECT_FALSE(run->yieldSaveFailed());
}

TEST_F(RunFixture, ACounterAtItsLimitStopsThereAndSaysSoInRed) {
  makeBench(BenchText({"SNX2"}));
  writeRom(RomFileBytes(256, false));
  run->PassCount = INT_MAX;
  ASSERT_TRUE(start());
  EXPECT_EQ(run->PassCount, INT_MAX);
  EXPECT_TRUE(host.texts(LineColour::Red)
                  .contains(QStringLiteral("ERROR! Yield counter PassCount has reached 2147483647: it counts no "
                                           "further until it is reset.")));
}

}  // namespace
}  // namespace kesto::test
