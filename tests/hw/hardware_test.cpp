// Tests on a real station, run only when the environment says what is connected:
//
//   KESTO_HW_LIBRARY  the maker's bridge library (a name beside the test program, or a path)
//   KESTO_HW_BOXES    how many KESTO-1 boxes are plugged in, each with a chip in its socket
//
// Otherwise every test is skipped. They find the boxes, identify every chip, program and
// verify a small image of the chips' generation, and light the pass LEDs; nothing else is
// written to the flash. README.md, "Real boxes", says how to run them.

#include "support/fake_host.h"

#include "base/ticks.h"
#include "link/library_bridge.h"
#include "link/programmer_link.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kesto {
namespace {

class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString library = qEnvironmentVariable("KESTO_HW_LIBRARY");
    bool ok = false;
    boxes = qEnvironmentVariable("KESTO_HW_BOXES").toInt(&ok);
    if (library.isEmpty() || !ok || boxes < 1)
      GTEST_SKIP() << "no station: set KESTO_HW_LIBRARY and KESTO_HW_BOXES (README, \"Real boxes\")";
    ASSERT_LE(boxes, kMaxProgrammers);
    bridge = std::make_unique<LibraryBridge>(ResolvedLibraryPath(library, QDir::currentPath()));
    ASSERT_TRUE(bridge->bound()) << bridge->errors().join(QLatin1Char('\n')).toStdString();
    if (bridge->isSimulated()) std::printf("[ note     ] %s\n", qPrintable(bridge->describe()));
    log = std::make_unique<MessageLog>(host, dir.filePath(QStringLiteral("Log_Files")));
    link = std::make_unique<ProgrammerLink>(*bridge, *log);
  }
  void TearDown() override {
    if (link) link->CloseAllPorts();
  }

  // Discovery, then every box prepared as the start of a run does it, up to its chip's
  // answer; returns the generation of slot 0's chip (1: SNX1).
  void identifyAll() {
    ASSERT_TRUE(link->DiscoverProgrammers()) << host.texts().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(link->table().ProgrammerCount, boxes);
    for (int slot = 0; slot < boxes; ++slot) {
      SCOPED_TRACE(slot);
      const ZB_HANDLE h = link->table().PortHandle[slot];
      ASSERT_NE(h, 0u);
      ASSERT_TRUE(link->ConfigurePort(slot, static_cast<int>(kBaudIdentify)));
      ASSERT_EQ(bridge->ZB_SetLatencyTimer(h, kLatencyRunMs), ZB_OK);
      ASSERT_TRUE(link->SocketPowerOn(slot));
      ASSERT_TRUE(link->EnterLoader(slot));
      ASSERT_TRUE(link->SyncWithLoader(slot)) << "no answer from the chip's ROM loader";
      std::printf("[ station  ] KESTO: %d - %s\n", slot, link->table().ChipIsFirstGen[slot] ? "SNX1" : "SNX2");
    }
  }

  int boxes = 0;
  QTemporaryDir dir;
  test::FakeHost host;
  std::unique_ptr<LibraryBridge> bridge;
  std::unique_ptr<MessageLog> log;
  std::unique_ptr<ProgrammerLink> link;
};

TEST_F(Station, FindsEveryBoxWithItsOwnLocation) {
  ASSERT_TRUE(link->DiscoverProgrammers()) << host.texts().join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(link->table().ProgrammerCount, boxes);
  for (int slot = 0; slot < boxes; ++slot) {
    EXPECT_NE(link->table().LocationId[slot], 0u) << slot;
    EXPECT_EQ(link->table().SlotReady[slot], 1) << slot;
    for (int other = 0; other < slot; ++other)
      EXPECT_NE(link->table().LocationId[slot], link->table().LocationId[other]) << slot << " " << other;
  }
  std::uint32_t version = 0;
  EXPECT_EQ(bridge->ZB_GetLibraryVersion(&version), ZB_OK);
}

TEST_F(Station, IdentifiesEveryChipAndPowersItOff) {
  identifyAll();
  for (int slot = 0; slot < boxes; ++slot) {
    EXPECT_TRUE(link->SocketPowerOff(slot)) << slot;
    EXPECT_TRUE(link->ClosePort(slot)) << slot;
  }
}

// A small image of the chips' generation, programmed and verified on every box by the
// program's own run; every box passes and shows its pass LED.
TEST_F(Station, ProgramsAndVerifiesASmallImageAndLightsThePassLeds) {
  identifyAll();
  const bool firstGen = link->table().ChipIsFirstGen[0] != 0;
  for (int slot = 1; slot < boxes; ++slot)
    ASSERT_EQ(link->table().ChipIsFirstGen[slot] != 0, firstGen) << "the chips must all be of one generation";
  link->CloseAllPorts();
  link.reset();

  const QString rom = QDir(QStringLiteral(KESTO_SOURCE_DIR))
                          .filePath(firstGen ? QStringLiteral("roms/sample-snx1.rom")
                                             : QStringLiteral("roms/sample-snx2-small.rom"));
  RomImage image;
  host.romFile = rom;
  host.program = true;
  host.verify = true;
  host.controlsEnabled = true;
  ProgrammingRun run(*bridge, *log, image);
  int finished = 0;
  QObject::connect(&run, &ProgrammingRun::runFinished, [&] { ++finished; });
  run.BitBtnStartClick();
  QElapsedTimer t;
  t.start();
  while (finished == 0 && t.elapsed() < 300000) host.processEvents(5);
  ASSERT_EQ(finished, 1) << "the run did not end";
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty()) << host.texts(LineColour::Red).join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(run.PassCount, boxes);
  EXPECT_EQ(run.FailCount, 0);

  // The pass LED (pin 1) is lit, the fail LED (pin 0) is dark, on every box.
  ProgrammerLink check(*bridge, *log);
  ASSERT_TRUE(check.DiscoverProgrammers());
  for (int slot = 0; slot < boxes; ++slot) {
    std::uint8_t pins = 0;
    ASSERT_EQ(bridge->ZB_GetBitMode(check.table().PortHandle[slot], &pins), ZB_OK) << slot;
    EXPECT_EQ(pins & 0x03, 0x01) << "slot " << slot << " pins " << int(pins);
  }
  check.CloseAllPorts();
}

}  // namespace
}  // namespace kesto
