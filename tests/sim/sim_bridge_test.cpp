// The simulated bench as a bridge: device list and nodes, opening by location id, handles,
// remembered port settings, queues, purge, lines, pins, LEDs and the PROGRAM button.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace kesto {
namespace {

using namespace simtest;

// Fixture with four kinds of box: an SNX2 and an SNX1 at 0x1011 and 0x1012, an empty socket with
// another description and type 8 at 0x2001, and an SNX2 at 0x1014 that starts unplugged. box(i)
// goes by the order in the bench file. The tick source is built before the bench and outlives it.
class SimBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench = MakeBench(BenchHeader() + Device(0, 0x1011, "SNX2") + Device(1, 0x1012, "SNX1") +
                      Device(2, 0x2001, "none", {}, "USB Serial", 8) + Device(3, 0x1014, "SNX2", "Plugged=0"));
    ASSERT_TRUE(bench);
  }
  ManualTicks ticks;
  ScopedTickSource tickScope{&ticks};
  std::unique_ptr<SimBridge> bench;
};

TEST_F(SimBridgeTest, ListsPluggedDevicesWithTheirNodes) {
  EXPECT_TRUE(bench->isSimulated());
  EXPECT_TRUE(bench->describe().contains(QLatin1String("simulated bench")));
  std::uint32_t version = 0;
  EXPECT_EQ(bench->ZB_GetLibraryVersion(&version), ZB_OK);
  EXPECT_EQ(version, 0x30118u);

  // Box 1 is opened before the list is built, so that its node has a live handle to report while
  // the others report 0.
  Port port(*bench, 0x1012);
  ASSERT_EQ(port.open(), ZB_OK);

  std::uint32_t n = 0;
  ASSERT_EQ(bench->ZB_CreateDeviceInfoList(&n), ZB_OK);
  ASSERT_EQ(n, 3u);  // the unplugged fourth box is not listed
  std::vector<ZbDeviceInfoNode> nodes(n);
  // In and out: the room in the array on the way in, the nodes filled on the way out.
  std::uint32_t got = n;
  ASSERT_EQ(bench->ZB_GetDeviceInfoList(nodes.data(), &got), ZB_OK);
  ASSERT_EQ(got, 3u);

  // Check the raw 100-byte layout, little-endian, as the library fills it.
  const auto* raw = reinterpret_cast<const unsigned char*>(&nodes[1]);
  // Puts four bytes together, lowest first, whatever the byte order or alignment of the machine.
  // Location 0x1012 is stored as 12 10 00 00 and gives 0x12 | 0x10 << 8.
  auto word = [&](int offset) {
    return std::uint32_t{raw[offset]} | std::uint32_t{raw[offset + 1]} << 8 | std::uint32_t{raw[offset + 2]} << 16 |
           std::uint32_t{raw[offset + 3]} << 24;
  };
  EXPECT_EQ(word(4), 5u);
  EXPECT_EQ(word(12), 0x1012u);
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 32), "KESTO-1A");
  EXPECT_EQ(word(96), port.h);
  EXPECT_NE(word(96), 0u);
  EXPECT_EQ(nodes[0].ftHandle, 0u);
  EXPECT_EQ(nodes[0].LocId, 0x1011u);
  EXPECT_EQ(nodes[2].Type, 8u);
  EXPECT_STREQ(nodes[2].Description, "USB Serial");
}

TEST_F(SimBridgeTest, DeviceListNeverFillsMoreThanAsked) {
  std::uint32_t n = 0;
  ASSERT_EQ(bench->ZB_CreateDeviceInfoList(&n), ZB_OK);
  ZbDeviceInfoNode nodes[3];
  // The fill pattern makes a stray write visible: an untouched node still reads 0xABABABAB as its
  // location.
  std::memset(nodes, 0xAB, sizeof nodes);
  // Room for one node although three devices are listed; the bench must stop at one and say so.
  std::uint32_t got = 1;
  ASSERT_EQ(bench->ZB_GetDeviceInfoList(nodes, &got), ZB_OK);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(nodes[0].LocId, 0x1011u);
  EXPECT_EQ(nodes[1].LocId, 0xABABABABu);  // untouched
}

TEST_F(SimBridgeTest, OpensByLocationId) {
  // Starts at 77, so the 0 after the failed open shows that the output was cleared.
  ZB_HANDLE h = 77;
  EXPECT_EQ(bench->ZB_OpenEx(0x9999, ZB_OPEN_BY_LOCATION, &h), ZB_DEVICE_NOT_FOUND);
  EXPECT_EQ(h, 0u);
  // The location exists, but the flag does not ask for opening by location, so the call is refused
  // as a bad parameter.
  EXPECT_EQ(bench->ZB_OpenEx(0x1011, 1, &h), ZB_INVALID_PARAMETER);
  EXPECT_EQ(bench->ZB_OpenEx(0x1014, ZB_OPEN_BY_LOCATION, &h), ZB_DEVICE_NOT_FOUND);  // unplugged
  ASSERT_EQ(bench->ZB_OpenEx(0x1011, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(bench->box(0)->handle(), h);
  ZB_HANDLE second = 0;
  // A box has at most one open handle; a second open is refused and also gives handle 0.
  EXPECT_EQ(bench->ZB_OpenEx(0x1011, ZB_OPEN_BY_LOCATION, &second), ZB_DEVICE_NOT_OPENED);  // open already
  EXPECT_EQ(second, 0u);
}

TEST_F(SimBridgeTest, HandlesAreNeverReusedAndDieWithClose) {
  std::set<ZB_HANDLE> seen;
  ZB_HANDLE last = 0;
  for (int i = 0; i < 5; ++i) {
    for (std::uint32_t loc : {0x1011u, 0x1012u}) {
      ZB_HANDLE h = 0;
      ASSERT_EQ(bench->ZB_OpenEx(loc, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
      // Handles rise across both boxes, so they come from one sequence for the bench and not from
      // one per box. A stale handle can therefore never reach a box that was opened later.
      EXPECT_GT(h, last);
      EXPECT_TRUE(seen.insert(h).second);
      last = h;
      EXPECT_EQ(bench->ZB_Close(h), ZB_OK);
      EXPECT_EQ(bench->ZB_Close(h), ZB_INVALID_HANDLE);  // closing twice
    }
  }
}

TEST_F(SimBridgeTest, EveryCallOnAClosedOrUnknownHandleFails) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  const ZB_HANDLE closed = port.h;
  ASSERT_EQ(bench->ZB_Close(closed), ZB_OK);
  std::uint8_t buffer[8] = {};
  std::uint32_t n = 0;
  std::uint8_t pins = 0;
  // Each entry wraps one call with arguments that a good handle would accept, so the handle is the
  // only reason to fail. The lambdas capture the buffers above by reference and must not outlive
  // them.
  const std::vector<std::pair<const char*, std::function<ZB_STATUS(ZB_HANDLE)>>> calls = {
      {"Close", [&](ZB_HANDLE h) { return bench->ZB_Close(h); }},
      {"SetBaudRate", [&](ZB_HANDLE h) { return bench->ZB_SetBaudRate(h, 115200); }},
      {"SetDataCharacteristics", [&](ZB_HANDLE h) { return bench->ZB_SetDataCharacteristics(h, 8, 0, 0); }},
      {"SetFlowControl", [&](ZB_HANDLE h) { return bench->ZB_SetFlowControl(h, 0x100, 0x11, 0x13); }},
      {"SetTimeouts", [&](ZB_HANDLE h) { return bench->ZB_SetTimeouts(h, 500, 500); }},
      {"SetLatencyTimer", [&](ZB_HANDLE h) { return bench->ZB_SetLatencyTimer(h, 4); }},
      {"Purge", [&](ZB_HANDLE h) { return bench->ZB_Purge(h, 3); }},
      {"Write", [&](ZB_HANDLE h) { return bench->ZB_Write(h, buffer, 1, &n); }},
      {"GetQueueStatus", [&](ZB_HANDLE h) { return bench->ZB_GetQueueStatus(h, &n); }},
      {"Read", [&](ZB_HANDLE h) { return bench->ZB_Read(h, buffer, 1, &n); }},
      {"SetDtr", [&](ZB_HANDLE h) { return bench->ZB_SetDtr(h); }},
      {"ClrDtr", [&](ZB_HANDLE h) { return bench->ZB_ClrDtr(h); }},
      {"SetRts", [&](ZB_HANDLE h) { return bench->ZB_SetRts(h); }},
      {"ClrRts", [&](ZB_HANDLE h) { return bench->ZB_ClrRts(h); }},
      {"GetModemStatus", [&](ZB_HANDLE h) { return bench->ZB_GetModemStatus(h, &n); }},
      {"GetBitMode", [&](ZB_HANDLE h) { return bench->ZB_GetBitMode(h, &pins); }},
      {"SetBitMode", [&](ZB_HANDLE h) { return bench->ZB_SetBitMode(h, 0xF3, 0x20); }},
      {"WaitForQueue", [&](ZB_HANDLE h) { return bench->WaitForQueue(h, 1, 0, &n, nullptr); }},
  };
  // Three kinds of bad handle: zero, one that was valid until it was closed, and one never given
  // out. With 18 calls this makes 54 checks.
  for (ZB_HANDLE h : {ZB_HANDLE{0}, closed, ZB_HANDLE{0xDEADBEEF}}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + " on handle " + std::to_string(h));
      EXPECT_EQ(call(h), ZB_INVALID_HANDLE);
    }
  }
  // SetDtr and SetBitMode were among the calls made with the closed handle; neither may have
  // reached the box it used to belong to.
  EXPECT_FALSE(bench->box(0)->dtr());
  EXPECT_EQ(bench->box(0)->bitMode(), 0);
}

TEST_F(SimBridgeTest, RemembersPortSettingsUntilTheNextOpen) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  // The values differ from those of a fresh port and from each other, such as 500 and 400 for the
  // two time-outs, so swapped or ignored arguments show up below.
  ASSERT_EQ(bench->ZB_SetBaudRate(port.h, 1000000), ZB_OK);
  ASSERT_EQ(bench->ZB_SetDataCharacteristics(port.h, 7, 2, 1), ZB_OK);
  ASSERT_EQ(bench->ZB_SetFlowControl(port.h, 0x0100, 0x11, 0x13), ZB_OK);
  ASSERT_EQ(bench->ZB_SetTimeouts(port.h, 500, 400), ZB_OK);
  ASSERT_EQ(bench->ZB_SetLatencyTimer(port.h, 4), ZB_OK);
  SimPortSettings s = bench->box(0)->portSettings();
  EXPECT_EQ(s.baud, 1000000u);
  EXPECT_EQ(s.wordLength, 7);
  EXPECT_EQ(s.stopBits, 2);
  EXPECT_EQ(s.parity, 1);
  EXPECT_EQ(s.flowControl, 0x0100);
  EXPECT_EQ(s.xonChar, 0x11);
  EXPECT_EQ(s.xoffChar, 0x13);
  EXPECT_EQ(s.readTimeoutMs, 500u);
  EXPECT_EQ(s.writeTimeoutMs, 400u);
  EXPECT_EQ(s.latencyMs, 4);
  // Values out of range are refused before anything is stored: the baud rate below is still
  // 1000000.
  EXPECT_EQ(bench->ZB_SetBaudRate(port.h, 0), ZB_INVALID_PARAMETER);
  EXPECT_EQ(bench->ZB_SetDataCharacteristics(port.h, 9, 0, 0), ZB_INVALID_PARAMETER);
  EXPECT_EQ(bench->box(0)->portSettings().baud, 1000000u);

  ASSERT_EQ(bench->ZB_Close(port.h), ZB_OK);
  ASSERT_EQ(port.open(), ZB_OK);
  s = bench->box(0)->portSettings();
  // Opening starts from default settings again, so a program must configure the port after every
  // open.
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.latencyMs, 16);
  EXPECT_EQ(s.readTimeoutMs, 0u);
}

TEST_F(SimBridgeTest, QueueReadAndPurge) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  // Puts the bytes straight into the receive queue. No power, chip or matching speed is needed,
  // which keeps this test to the queue alone.
  bench->box(0)->queueToHost(Bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(port.queued(), 5u);
  char buffer[8] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(bench->ZB_Read(port.h, buffer, 2, &got), ZB_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(QByteArray(buffer, 2), Bytes({1, 2}));
  ASSERT_EQ(bench->ZB_Read(port.h, buffer, 8, &got), ZB_OK);  // fewer waiting than asked: what there is
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(QByteArray(buffer, 3), Bytes({3, 4, 5}));

  bench->box(0)->queueToHost(Bytes({9, 9}));
  // Purging only the transmit side must leave the two received bytes waiting.
  EXPECT_EQ(bench->ZB_Purge(port.h, ZB_PURGE_TX), ZB_OK);
  EXPECT_EQ(port.queued(), 2u);
  EXPECT_EQ(bench->ZB_Purge(port.h, ZB_PURGE_RX | ZB_PURGE_TX), ZB_OK);
  EXPECT_EQ(port.queued(), 0u);
}

TEST_F(SimBridgeTest, DtrAndRtsTogetherPowerTheSocket) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  SimBox& box = *bench->box(0);
  EXPECT_FALSE(box.powered());
  ASSERT_EQ(bench->ZB_SetDtr(port.h), ZB_OK);
  // The line state and the power are separate: DTR is up, but the socket stays dark until RTS
  // joins it, and loses power when either one drops.
  EXPECT_TRUE(box.dtr());
  EXPECT_FALSE(box.powered());
  ASSERT_EQ(bench->ZB_SetRts(port.h), ZB_OK);
  EXPECT_TRUE(box.powered());
  ASSERT_EQ(bench->ZB_ClrRts(port.h), ZB_OK);
  EXPECT_FALSE(box.powered());

  // An empty socket is never powered.
  Port empty(*bench, 0x2001);
  ASSERT_EQ(empty.open(), ZB_OK);
  // powerOn() succeeds because both lines go up; with no chip in the socket, powered() stays false
  // all the same.
  ASSERT_TRUE(empty.powerOn());
  EXPECT_TRUE(bench->box(2)->dtr());
  EXPECT_FALSE(bench->box(2)->powered());
}

TEST_F(SimBridgeTest, PinsAndLeds) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  SimBox& box = *bench->box(0);
  std::uint8_t pins = 0;
  ASSERT_EQ(bench->ZB_GetBitMode(port.h, &pins), ZB_OK);
  EXPECT_EQ(pins, 0x0F);  // inputs read high until bit-bang mode drives them
  EXPECT_FALSE(box.passLed());
  EXPECT_FALSE(box.failLed());

  // The high four bits of the mask choose which pins are outputs, the low four bits their levels.
  // An output shows its own bit, an input reads 1.
  struct Case {
    std::uint8_t mask;
    std::uint8_t levels;
    bool pass;
    bool fail;
  };
  // The pass LED lights when pin 1 is driven low, the fail LED when pin 0 is. 0xF9 has low bits
  // 1001, so pin 1 is low and pass lights; 0xFA has 1010, so pin 0 is low and fail lights; 0xF8
  // lights both. 0xF3 and 0xFB, the masks of the loader pulse, keep both pins high and both LEDs
  // dark.
  for (const Case& c : {Case{0xF3, 0x03, false, false}, Case{0xFB, 0x0B, false, false},
                        Case{0xF9, 0x09, true, false}, Case{0xFA, 0x0A, false, true}, Case{0xF8, 0x08, true, true},
                        Case{0x08, 0x0F, false, false}}) {  // pins as inputs: nothing driven low
    SCOPED_TRACE(static_cast<int>(c.mask));
    ASSERT_EQ(bench->ZB_SetBitMode(port.h, c.mask, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
    ASSERT_EQ(bench->ZB_GetBitMode(port.h, &pins), ZB_OK);
    EXPECT_EQ(pins, c.levels);
    EXPECT_EQ(box.pinLevels(), c.levels);
    EXPECT_EQ(box.passLed(), c.pass);
    EXPECT_EQ(box.failLed(), c.fail);
  }
  // Modes other than CBUS bit-bang are refused, even with a mask that is fine in itself.
  EXPECT_EQ(bench->ZB_SetBitMode(port.h, 0xF3, 0x01), ZB_INVALID_PARAMETER);
  // The pins keep their levels across close and reopen (the end of a run lights LEDs that way).
  ASSERT_EQ(bench->ZB_SetBitMode(port.h, 0xF9, ZB_BITMODE_CBUS_BITBANG), ZB_OK);
  ASSERT_EQ(bench->ZB_Close(port.h), ZB_OK);
  EXPECT_TRUE(box.passLed());
  ASSERT_EQ(port.open(), ZB_OK);
  ASSERT_EQ(bench->ZB_GetBitMode(port.h, &pins), ZB_OK);
  // Unlike the baud rate and the latency, the pins are not reset by opening the port.
  EXPECT_EQ(pins, 0x09);
  const auto log = box.bitModeLog();
  ASSERT_FALSE(log.empty());
  // The last entry is still the 0xF9 request, so closing and reopening logged no pin change of
  // their own.
  EXPECT_EQ(log.back().mask, 0xF9);
  EXPECT_EQ(log.back().mode, ZB_BITMODE_CBUS_BITBANG);
}

TEST_F(SimBridgeTest, ProgramButtonOnTheRingIndicator) {
  // The press is a span of manual ticks: from 3000 up to but not including 3200. The steps below
  // probe both edges, at 2999 and 3000, then at 3199 and 3200.
  auto withButton = MakeBench(BenchHeader() + Device(0, 0x1011, "SNX2", "PressButtonAfterMs=3000\nPressButtonForMs=200") +
                              Device(1, 0x1012, "SNX2"));
  Port port(*withButton, 0x1011);
  Port other(*withButton, 0x1012);
  ASSERT_EQ(port.open(), ZB_OK);
  ASSERT_EQ(other.open(), ZB_OK);
  auto status = [&](Port& p) {
    // Starts with bits set, so a status of 0 must have been written by the call.
    std::uint32_t s = 0xFFFF;
    EXPECT_EQ(withButton->ZB_GetModemStatus(p.h, &s), ZB_OK);
    return s;
  };
  EXPECT_EQ(status(port), 0u);
  ticks.advance(2999);
  EXPECT_EQ(status(port), 0u);
  ticks.advance(1);
  EXPECT_EQ(status(port), ZB_MODEM_STATUS_RI);
  ticks.advance(199);
  EXPECT_EQ(status(port), ZB_MODEM_STATUS_RI);
  ticks.advance(1);
  EXPECT_EQ(status(port), 0u);

  // A press from the test needs no time to pass and lasts until releaseButton(). It raises the
  // ring indicator of its own box only.
  withButton->box(1)->pressButton();
  EXPECT_EQ(status(other), ZB_MODEM_STATUS_RI);
  EXPECT_EQ(status(port), 0u);
  withButton->box(1)->releaseButton();
  EXPECT_EQ(status(other), 0u);
}

TEST_F(SimBridgeTest, CountsCalls) {
  Port port(*bench, 0x1011);
  ASSERT_EQ(port.open(), ZB_OK);
  ASSERT_TRUE(port.configure(115200));
  ASSERT_TRUE(port.configure(1000000));
  // Each configure() sets the baud rate once, and a box counts only the calls made on its own
  // handles.
  EXPECT_EQ(bench->box(0)->callCount(ZbCall::SetBaudRate), 2);
  EXPECT_EQ(bench->box(0)->callCount(ZbCall::OpenEx), 1);
  EXPECT_EQ(bench->box(1)->callCount(ZbCall::SetBaudRate), 0);
  EXPECT_EQ(bench->ZB_SetBaudRate(0x12345, 1), ZB_INVALID_HANDLE);
  // Two calls reached box 0 and the third had an unknown handle. Such a call belongs to no box, so
  // only the bench's own count can show it.
  EXPECT_EQ(bench->callCount(ZbCall::SetBaudRate), 3);  // the bench counts the stray call too
  bench->box(0)->resetCallCounts();
  EXPECT_EQ(bench->box(0)->callCount(ZbCall::SetBaudRate), 0);
}

TEST(SimBridgeFile, FlashDirKeepsEveryBoxsFlash) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  QTemporaryDir temp;
  const QString dir = temp.path();
  // FlashDir has to follow the header directly: a key belongs to the section above it, and after a
  // Device() text it would fall into that device's section.
  const QByteArray text = BenchHeader() + "FlashDir=flash\n" + Device(0, 0x1011, "SNX2") + Device(1, 0xAB0012, "SNX1");
  const QByteArray block = BlockData(5);
  {
    // The inner block destroys the first bench before its file is examined, so what is checked
    // below is what outlives the bench.
    auto bench = MakeBench(text, dir);
    ASSERT_TRUE(bench);
    Port port(*bench, 0xAB0012);
    ASSERT_TRUE(port.start(ticks));
    ASSERT_EQ(port.exchange(WriteCommand(true, 0x0100)), Bytes({0x02}));
    ASSERT_EQ(port.exchange(block), Bytes({0x02}));
    EXPECT_TRUE(bench->warnings().isEmpty());
  }
  // The location id gives the file name as eight upper-case hex digits, padded with zeros:
  // 0xAB0012 becomes 00AB0012.bin. The relative FlashDir is taken from the folder passed to
  // MakeBench.
  const QString file = dir + QStringLiteral("/flash/00AB0012.bin");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
  const QByteArray content = f.readAll();
  // The file holds the whole SNX1 flash of 65536 bytes although only 128 were programmed. The
  // offset in the file is the flash address, and unwritten bytes are 0xFF.
  ASSERT_EQ(content.size(), 65536);
  EXPECT_EQ(content.mid(0x100, 128), block);
  EXPECT_EQ(content.mid(0, 0x100), QByteArray(0x100, '\xFF'));
  EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/flash/00001011.bin")));  // nothing programmed there

  // A new bench reads the flash back at start.
  auto again = MakeBench(text, dir);
  ASSERT_TRUE(again);
  // Looked up by location, which is also what ties a flash file to its box from one bench to the
  // next.
  EXPECT_EQ(again->boxByLocation(0xAB0012)->flash().mid(0x100, 128), block);
}

}  // namespace
}  // namespace kesto
