// The chip and its ROM loader on the simulated bench: loader entry, every loader exchange,
// speed changes and what a speed mismatch does to the bytes.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace simtest;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench = MakeBench(BenchHeader() + Device(0, 0x1011, "SNX1") + Device(1, 0x1012, "SNX2"));
    ASSERT_TRUE(bench);
  }
  Port snx1() { return Port(*bench, 0x1011); }
  Port snx2() { return Port(*bench, 0x1012); }

  ManualTicks ticks;
  ScopedTickSource tickScope{&ticks};
  std::unique_ptr<SimBridge> bench;
};

TEST_F(LoaderTest, EntryNeedsPowerAndTheFullPulse) {
  struct Case {
    const char* name;
    bool powerFirst;
    std::uint8_t lowMask;   // first pin setting
    std::uint32_t lowMs;
    std::uint8_t highMask;  // second pin setting
    bool entered;
  };
  const Case cases[] = {
      {"the pulse", true, 0xF3, 10, 0xFB, true},
      {"a longer pulse", true, 0xF3, 250, 0xFB, true},
      {"9 ms is too short", true, 0xF3, 9, 0xFB, false},
      {"pin 2 high at release", true, 0xF3, 10, 0xFF, false},
      {"pin 2 never low", true, 0xF7, 10, 0xFF, false},
      {"not powered during the pulse", false, 0xF3, 10, 0xFB, false},
      {"pins not outputs", true, 0x03, 10, 0x0B, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port port = snx2();
    ASSERT_EQ(port.open(), ZB_OK);
    ASSERT_TRUE(port.configure(115200));
    if (c.powerFirst) {
      ASSERT_TRUE(port.powerOn());
    }
    ASSERT_EQ(bench->ZB_SetBitMode(port.h, c.lowMask, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
    ticks.advance(c.lowMs);
    ASSERT_EQ(bench->ZB_SetBitMode(port.h, c.highMask, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
    if (!c.powerFirst) {
      ASSERT_TRUE(port.powerOn());
    }
    EXPECT_EQ(bench->box(1)->inLoader(), c.entered);
    // A chip outside its loader ignores the line.
    EXPECT_EQ(port.exchange(Bytes({0xFF})), c.entered ? Bytes({0xFF}) : QByteArray());
    ASSERT_TRUE(port.powerOff());
    EXPECT_FALSE(bench->box(1)->inLoader());
    ASSERT_EQ(bench->ZB_Close(port.h), ZB_OK);
  }
}

TEST_F(LoaderTest, PowerOffLeavesTheLoader) {
  Port port = snx1();
  ASSERT_TRUE(port.start(ticks));
  ASSERT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
  ASSERT_EQ(bench->ZB_ClrDtr(port.h), ZB_OK);
  EXPECT_FALSE(bench->box(0)->inLoader());
  ASSERT_EQ(bench->ZB_SetDtr(port.h), ZB_OK);  // power back, but no new pulse
  EXPECT_FALSE(bench->box(0)->inLoader());
  EXPECT_EQ(port.exchange(Bytes({0xFF})), QByteArray());
  ASSERT_TRUE(port.pulse(ticks));
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
}

TEST_F(LoaderTest, SyncAndOwnProbeOnly) {
  Port p1 = snx1();
  Port p2 = snx2();
  ASSERT_TRUE(p1.start(ticks));
  ASSERT_TRUE(p2.start(ticks));
  EXPECT_EQ(p1.exchange(Bytes({0xFF})), Bytes({0xFF}));
  EXPECT_EQ(p2.exchange(Bytes({0xFF})), Bytes({0xFF}));
  EXPECT_EQ(p1.exchange(Bytes({0xFA})), Bytes({0xFA}));
  EXPECT_EQ(p1.exchange(Bytes({0xFB})), QByteArray());
  EXPECT_EQ(p2.exchange(Bytes({0xFA})), QByteArray());
  EXPECT_EQ(p2.exchange(Bytes({0xFB})), Bytes({0xFB}));
  EXPECT_EQ(p2.exchange(Bytes({0x55, 0x00, 0xFF})), Bytes({0xFF}));  // other bytes are not commands
}

TEST_F(LoaderTest, SpeedCommandsSetTheLoadersUart) {
  struct Case {
    const char* name;
    bool firstGen;
    QByteArray command;
    std::uint32_t baud;  // 0: a speed the loader does not know
  };
  const Case cases[] = {
      {"SNX1 1M", true, Bytes({0x01, 0x70, 0x17, 0x03, 0x00, 0x00}), 1000000},
      {"SNX1 3M", true, Bytes({0x01, 0x70, 0x17, 0x00, 0x00, 0x00}), 3000000},
      {"SNX1 unknown argument", true, Bytes({0x01, 0x70, 0x17, 0x00, 0x01, 0x00}), 0},
      {"SNX2 1M", false, Bytes({0x01, 0x02}), 1000000},
      {"SNX2 3M", false, Bytes({0x01, 0x03}), 3000000},
      {"SNX2 unknown code", false, Bytes({0x01, 0x07}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port port = c.firstGen ? snx1() : snx2();
    SimBox& box = *bench->box(c.firstGen ? 0 : 1);
    ASSERT_TRUE(port.start(ticks));
    EXPECT_EQ(box.loaderBaud(), 115200u);
    ASSERT_EQ(bench->ZB_Purge(port.h, ZB_PURGE_RX | ZB_PURGE_TX), ZB_OK);
    EXPECT_EQ(port.exchange(c.command), QByteArray());  // no answer to a speed command
    EXPECT_EQ(box.loaderBaud(), c.baud);
    EXPECT_EQ(box.hostBytes().right(c.command.size()), c.command);

    // Until the bridge follows, every byte is garbled both ways: no sync.
    EXPECT_EQ(port.exchange(Bytes({0xFF})).count('\xFF'), 0);
    if (c.baud != 0) {
      ASSERT_TRUE(port.configure(c.baud));
      EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
      const int probe = c.firstGen ? 0xFA : 0xFB;
      EXPECT_EQ(port.exchange(Bytes({probe})), Bytes({probe}));
    }
    ASSERT_TRUE(port.powerOff());
    ASSERT_EQ(bench->ZB_Close(port.h), ZB_OK);
  }
}

TEST_F(LoaderTest, SNX1SpeedCommandNeedsItsPrefix) {
  Port port = snx1();
  ASSERT_TRUE(port.start(ticks));
  EXPECT_EQ(port.exchange(Bytes({0x01, 0x71, 0x17, 0x00, 0x00, 0x00})), QByteArray());
  EXPECT_EQ(bench->box(0)->loaderBaud(), 115200u);
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
}

TEST_F(LoaderTest, GarbledBytesAreNeverProtocolBytes) {
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t g = GarbleByte(static_cast<std::uint8_t>(b));
    EXPECT_NE(g, b);
    EXPECT_GE(g, 0x20);
    EXPECT_LE(g, 0x60);
  }
}

TEST_F(LoaderTest, MismatchedSpeedGarblesTheLine) {
  Port port = snx2();
  ASSERT_EQ(port.open(), ZB_OK);
  ASSERT_TRUE(port.configure(1000000));  // the loader starts at 115200
  ASSERT_TRUE(port.powerOn());
  ASSERT_TRUE(port.pulse(ticks));
  EXPECT_EQ(port.exchange(Bytes({0xFF})), QByteArray());  // the loader read a garbled byte: no command
  // A write at the wrong speed never programs the flash.
  EXPECT_EQ(port.exchange(WriteCommand(false, 0)), QByteArray());
  EXPECT_EQ(bench->box(1)->flash().left(128), QByteArray(128, '\xFF'));

  // The format counts too: 8 data bits, one stop bit, no parity.
  ASSERT_TRUE(port.configure(115200));
  ASSERT_EQ(bench->ZB_SetDataCharacteristics(port.h, 8, 0, 2), ZB_OK);
  EXPECT_EQ(port.exchange(Bytes({0xFF})), QByteArray());
  ASSERT_EQ(bench->ZB_SetDataCharacteristics(port.h, 8, 0, 0), ZB_OK);
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
}

TEST_F(LoaderTest, FlashStartsErased) {
  EXPECT_EQ(bench->box(0)->flash(), QByteArray(65536, '\xFF'));
  EXPECT_EQ(bench->box(1)->flash(), QByteArray(260224, '\xFF'));
}

TEST_F(LoaderTest, SNX2BlocksByIndex) {
  Port port = snx2();
  ASSERT_TRUE(port.start(ticks));
  for (std::uint32_t index : {0u, 300u, 2032u}) {
    SCOPED_TRACE(index);
    const QByteArray data = BlockData(static_cast<int>(index));
    EXPECT_EQ(port.exchange(WriteCommand(false, index)), Bytes({0x02}));
    EXPECT_EQ(port.exchange(data), Bytes({0x02}));
    EXPECT_EQ(bench->box(1)->flash().mid(static_cast<qsizetype>(index) * 128, 128), data);
    EXPECT_EQ(port.exchange(ReadCommand(false, index)), Bytes({0x02}) + data);
  }
  // Block 300 went out as 0x03 0x2C 0x01.
  EXPECT_TRUE(bench->box(1)->hostBytes().contains(Bytes({0x03, 0x2C, 0x01})));
  EXPECT_EQ(bench->box(1)->blocksWritten(), 3);
  EXPECT_EQ(bench->box(1)->blocksRead(), 3);
  // Nothing else of the flash changed.
  EXPECT_EQ(bench->box(1)->flash().mid(128, 128), QByteArray(128, '\xFF'));

  // Block 2033 lies beyond the flash: no answer, nothing stored.
  EXPECT_EQ(port.exchange(WriteCommand(false, 2033)), QByteArray());
  EXPECT_EQ(port.exchange(ReadCommand(false, 2033)), QByteArray());
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));  // and the loader still listens
}

TEST_F(LoaderTest, SNX1BlocksByByteAddressWrapAt64k) {
  Port port = snx1();
  ASSERT_TRUE(port.start(ticks));
  const QByteArray a = BlockData(1);
  EXPECT_EQ(port.exchange(WriteCommand(true, 300 * 128 & 0xFFFF)), Bytes({0x02}));
  EXPECT_EQ(port.exchange(a), Bytes({0x02}));
  EXPECT_TRUE(bench->box(0)->hostBytes().contains(Bytes({0x03, 0x00, 0x96, 0x80})));
  EXPECT_EQ(bench->box(0)->flash().mid(300 * 128, 128), a);

  // A block at 0xFFC0 runs past the 16-bit address space and wraps to 0.
  const QByteArray b = BlockData(2);
  EXPECT_EQ(port.exchange(WriteCommand(true, 0xFFC0)), Bytes({0x02}));
  EXPECT_EQ(port.exchange(b), Bytes({0x02}));
  const QByteArray flash = bench->box(0)->flash();
  EXPECT_EQ(flash.mid(0xFFC0, 64), b.left(64));
  EXPECT_EQ(flash.left(64), b.mid(64));
  EXPECT_EQ(port.exchange(ReadCommand(true, 0xFFC0)), Bytes({0x02}) + b);

  // An unaligned address works byte by byte.
  const QByteArray c = BlockData(3);
  EXPECT_EQ(port.exchange(WriteCommand(true, 0x1001)), Bytes({0x02}));
  EXPECT_EQ(port.exchange(c), Bytes({0x02}));
  EXPECT_EQ(bench->box(0)->flash().mid(0x1001, 128), c);

  // The length byte must be 0x80.
  QByteArray wrongLength = WriteCommand(true, 0);
  wrongLength[3] = 0x40;
  EXPECT_EQ(port.exchange(wrongLength), QByteArray());
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
}

TEST_F(LoaderTest, DataMayComeInPieces) {
  Port port = snx2();
  ASSERT_TRUE(port.start(ticks));
  const QByteArray data = BlockData(9);
  EXPECT_EQ(port.exchange(WriteCommand(false, 4).left(2)), QByteArray());
  EXPECT_EQ(port.exchange(WriteCommand(false, 4).mid(2)), Bytes({0x02}));
  EXPECT_EQ(port.exchange(data.left(100)), QByteArray());
  EXPECT_EQ(port.exchange(data.mid(100)), Bytes({0x02}));
  EXPECT_EQ(bench->box(1)->flash().mid(4 * 128, 128), data);
}

}  // namespace
}  // namespace kesto

namespace kesto {
namespace {

using namespace simtest;

// What a person sees of a box (its State): the blocks of the current run start again with
// another write of block 0, or with a read of block 0 after a read pass.
TEST_F(LoaderTest, TheStateCountsTheBlocksOfTheCurrentRun) {
  Port port = snx2();
  ASSERT_TRUE(port.start(ticks));
  SimBox& box = *bench->box(1);
  const auto write = [&](std::uint32_t index) {
    ASSERT_EQ(port.exchange(WriteCommand(false, index)), Bytes({0x02}));
    ASSERT_EQ(port.exchange(BlockData(static_cast<int>(index))), Bytes({0x02}));
  };
  const auto read = [&](std::uint32_t index) {
    ASSERT_EQ(port.exchange(ReadCommand(false, index)).size(), 129);
  };
  const auto counts = [&] {
    const SimBox::State s = box.state();
    return std::pair(s.blocksWritten, s.blocksRead);
  };
  SimBox::State s = box.state();
  EXPECT_TRUE(s.plugged && s.powered && s.inLoader && s.portOpen);
  EXPECT_EQ(s.loaderBaud, SimBox::kLoaderStartBaud);
  EXPECT_EQ(s.chip, SimChip::SNX2);

  write(0), write(1), read(0), read(1);
  EXPECT_EQ(counts(), std::pair(2, 2));
  write(0);  // the next run
  EXPECT_EQ(counts(), std::pair(1, 0));
  read(0), read(0);  // a run that only reads back
  EXPECT_EQ(counts(), std::pair(0, 1));
  EXPECT_EQ(box.blocksWritten(), 3);  // since plugged, as before
}

// Another chip goes only into a socket without power; it comes erased, and the socket
// powers with it like any other.
TEST_F(LoaderTest, AChipIsChangedOnlyInASocketWithoutPower) {
  SimBox& box = *bench->box(0);
  Port port = snx1();
  ASSERT_TRUE(port.start(ticks));
  ASSERT_EQ(port.exchange(WriteCommand(true, 0)), Bytes({0x02}));
  ASSERT_EQ(port.exchange(BlockData(1)), Bytes({0x02}));
  EXPECT_FALSE(box.setChip(SimChip::SNX2));
  EXPECT_EQ(box.chip(), SimChip::SNX1);
  EXPECT_EQ(box.flash().size(), 65536);
  EXPECT_TRUE(box.inLoader());

  ASSERT_TRUE(port.powerOff());
  EXPECT_TRUE(box.setChip(SimChip::SNX2));
  EXPECT_EQ(box.state().chip, SimChip::SNX2);
  EXPECT_EQ(box.flash(), QByteArray(260224, '\xFF'));
  EXPECT_TRUE(box.setChip(SimChip::None));
  ASSERT_TRUE(port.powerOn());
  EXPECT_FALSE(box.powered());  // an empty socket has no power
  EXPECT_TRUE(box.setChip(SimChip::SNX2));
  ASSERT_EQ(bench->ZB_ClrRts(port.h), ZB_OK);
  ASSERT_TRUE(port.powerOn());
  EXPECT_TRUE(box.powered());

  // Pulled out and put back: the same as unplug and replug.
  box.setPlugged(false);
  EXPECT_FALSE(box.state().plugged);
  EXPECT_FALSE(box.state().powered);
  box.setPlugged(true);
  EXPECT_TRUE(box.plugged());
  EXPECT_FALSE(box.state().portOpen);
}

}  // namespace
}  // namespace kesto
