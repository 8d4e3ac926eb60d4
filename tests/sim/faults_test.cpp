// Every fault a bench box can show, switched on in the bench file or from a test.
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace simtest;

// Fixture with two boxes on one bench, so a test can show that a fault stays with the box that
// carries it. Member order matters: tickScope takes the address of ticks, so ticks comes first,
// and on destruction the bench goes before the tick source it was used with.
class FaultTest : public ::testing::Test {
 protected:
  // Box 0 (0x1011, SNX2) carries the fault; box 1 (0x1012, SNX2) stays healthy.
  void make(const QByteArray& faultKeys, const char* chip = "SNX2") {
    // Each call replaces the whole bench. A Port or a box() reference taken from the earlier bench
    // must not be used after it, so tests that call make() again also build new Ports.
    bench = MakeBench(BenchHeader() + Device(0, 0x1011, chip, faultKeys) + Device(1, 0x1012, "SNX2"));
    ASSERT_TRUE(bench);
  }
  Port faulty() { return Port(*bench, 0x1011); }
  Port healthy() { return Port(*bench, 0x1012); }
  SimBox& box() { return *bench->box(0); }

  ManualTicks ticks;
  ScopedTickSource tickScope{&ticks};
  std::unique_ptr<SimBridge> bench;
};

TEST_F(FaultTest, PortFailsToOpen) {
  make("FailOpen=1");
  Port port = faulty();
  EXPECT_EQ(port.open(), ZB_DEVICE_NOT_OPENED);
  EXPECT_EQ(port.h, 0u);
  Port other = healthy();
  EXPECT_EQ(other.open(), ZB_OK);
  // A default SimFaults has no fault set. Putting it in clears FailOpen on the live bench, and the
  // same Port then opens without a rebuild.
  box().setFaults(SimFaults{});
  EXPECT_EQ(port.open(), ZB_OK);
}

TEST_F(FaultTest, ChosenCallsFail) {
  struct Case {
    const char* name;
    QByteArray keys;
    std::vector<bool> configureResults;  // configure(115200), configure(1000000), configure(3000000)
  };
  // Each configure() makes one ZB_SetBaudRate call. With @2 the call number decides: 115200 is
  // call 1 and passes, 1000000 and 3000000 are calls 2 and 3 and fail. FailBaud goes by the value
  // instead, so 3000000 works again after 1000000 was refused.
  const std::vector<Case> cases = {
      {"flow control", "FailCalls=ZB_SetFlowControl", {false, false, false}},
      {"from the second baud rate on", "FailCalls=ZB_SetBaudRate@2", {true, false, false}},
      {"one baud rate", "FailBaud=1000000", {true, false, true}},
      {"time-outs", "FailCalls=SetTimeouts", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.keys);
    Port port = faulty();
    ASSERT_EQ(port.open(), ZB_OK);
    std::vector<bool> results;
    for (std::uint32_t baud : {115200u, 1000000u, 3000000u}) results.push_back(port.configure(baud));
    EXPECT_EQ(results, c.configureResults);
    Port other = healthy();
    ASSERT_EQ(other.open(), ZB_OK);
    // 1000000 is the speed refused on box 0 in three of the cases and set by no fault here, so
    // success shows the keys did not spread to box 1.
    EXPECT_TRUE(other.configure(1000000));
  }
}

TEST_F(FaultTest, FailedCallChangesNothing) {
  make("FailCalls=ZB_SetRts, ZB_SetLatencyTimer");
  Port port = faulty();
  ASSERT_EQ(port.open(), ZB_OK);
  EXPECT_EQ(bench->ZB_SetDtr(port.h), ZB_OK);
  EXPECT_EQ(bench->ZB_SetRts(port.h), ZB_IO_ERROR);
  EXPECT_TRUE(box().dtr());
  // The socket needs DTR and RTS together, so a refused RTS must leave the line low and the power
  // off even though DTR went up.
  EXPECT_FALSE(box().rts());
  EXPECT_FALSE(box().powered());
  EXPECT_EQ(bench->ZB_SetLatencyTimer(port.h, 4), ZB_IO_ERROR);
  // 16 ms is the latency a newly opened port has; the refused 4 must not be stored.
  EXPECT_EQ(box().portSettings().latencyMs, 16);
  EXPECT_EQ(box().callCount(ZbCall::SetRts), 1);  // a failed call still counts
}

TEST_F(FaultTest, MuteChipNeverEntersItsLoader) {
  make("Mute=1");
  Port port = faulty();
  // start() still succeeds with a mute chip: the socket gets power and the pulse is sent, but the
  // chip does not react to it.
  ASSERT_TRUE(port.start(ticks));
  EXPECT_TRUE(box().powered());
  EXPECT_FALSE(box().inLoader());
  EXPECT_EQ(port.exchange(Bytes({0xFF})), QByteArray());
}

TEST_F(FaultTest, ProbesLeftUnanswered) {
  make("IgnoreProbes=1");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  // The sync byte 0xFF is not a probe, so it is answered and does not use up the one ignored
  // probe. The first 0xFB is then dropped and the second answered.
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
  EXPECT_EQ(port.exchange(Bytes({0xFB})), QByteArray());
  EXPECT_EQ(port.exchange(Bytes({0xFB})), Bytes({0xFB}));

  // A count of -1 does not run down: five probes in a row stay unanswered.
  make("IgnoreProbes=-1");
  Port never = faulty();
  ASSERT_TRUE(never.start(ticks));
  EXPECT_EQ(never.exchange(Bytes({0xFF})), Bytes({0xFF}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(never.exchange(Bytes({0xFB})), QByteArray());
}

TEST_F(FaultTest, WriteAckMissingFromBlockN) {
  make("NoWriteAckFromBlock=2");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  for (std::uint32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(port.exchange(WriteCommand(false, n)), Bytes({0x02}));
    // Only the ack after the data goes missing; the one after the write command still comes.
    // Blocks 0 and 1 give 0x02 twice, blocks 2 and 3 give it once. The loader still takes in the
    // 128 data bytes, or it would not see the next write command as one.
    EXPECT_EQ(port.exchange(BlockData(static_cast<int>(n))), n < 2 ? Bytes({0x02}) : QByteArray());
  }
  EXPECT_EQ(box().flash().mid(128, 128), BlockData(1));
  EXPECT_EQ(box().flash().mid(256, 128), QByteArray(128, '\xFF'));  // not programmed
  EXPECT_EQ(box().blocksWritten(), 2);
}

TEST_F(FaultTest, StuckFlashByte) {
  // 0x12A is 298, which is 2 * 128 + 42, so the stuck byte lies in block 2 at offset 0x2A.
  make("StuckBytes=0x12A:0x0A");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  const QByteArray data(128, '\xFF');
  EXPECT_EQ(port.exchange(WriteCommand(false, 2)), Bytes({0x02}));
  // The write is acked as usual, so the stuck byte shows up only on reading back.
  EXPECT_EQ(port.exchange(data), Bytes({0x02}));
  QByteArray expected = Bytes({0x02}) + data;
  // The reply starts with the 0x02 ack, so data byte 0x2A sits one place further on.
  expected[1 + 0x2A] = 0x0A;
  EXPECT_EQ(port.exchange(ReadCommand(false, 2)), expected);
  EXPECT_EQ(box().flashByte(0x12A), 0x0A);
}

TEST_F(FaultTest, UnpluggedAfterNBlocksWritten) {
  make("UnplugAfterWrites=2");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  for (std::uint32_t n = 0; n < 2; ++n) {
    EXPECT_EQ(port.exchange(WriteCommand(false, n)), Bytes({0x02}));
    // The ack of the second block still arrives. The unplug takes effect on the next ZB_Write, not
    // at the moment the count is reached.
    EXPECT_EQ(port.exchange(BlockData(1)), Bytes({0x02}));
  }
  std::uint32_t written = 99;
  const QByteArray third = WriteCommand(false, 2);
  EXPECT_EQ(bench->ZB_Write(port.h, third.constData(), 3, &written), ZB_IO_ERROR);
  EXPECT_FALSE(box().plugged());
  EXPECT_FALSE(box().powered());

  // Every call then fails, and the box is no longer listed.
  std::uint32_t q = 0;
  std::uint8_t pins = 0;
  // The handle is still known to the bench until it is closed, so these calls give ZB_IO_ERROR and
  // not ZB_INVALID_HANDLE.
  EXPECT_EQ(bench->ZB_GetQueueStatus(port.h, &q), ZB_IO_ERROR);
  EXPECT_EQ(bench->ZB_SetDtr(port.h), ZB_IO_ERROR);
  EXPECT_EQ(bench->ZB_GetBitMode(port.h, &pins), ZB_IO_ERROR);
  EXPECT_EQ(bench->ZB_GetModemStatus(port.h, &q), ZB_IO_ERROR);
  EXPECT_EQ(bench->WaitForQueue(port.h, 1, 0, &q, nullptr), ZB_IO_ERROR);
  std::uint32_t listed = 0;
  ASSERT_EQ(bench->ZB_CreateDeviceInfoList(&listed), ZB_OK);
  EXPECT_EQ(listed, 1u);
  ZB_HANDLE again = 0;
  // Opening looks for plugged boxes only, so this box is not found, as opposed to found but
  // refused.
  EXPECT_EQ(bench->ZB_OpenEx(0x1011, ZB_OPEN_BY_LOCATION, &again), ZB_DEVICE_NOT_FOUND);
  EXPECT_EQ(bench->ZB_Close(port.h), ZB_IO_ERROR);  // fails, but the handle is gone
  EXPECT_EQ(box().handle(), 0u);
  EXPECT_EQ(bench->ZB_Close(port.h), ZB_INVALID_HANDLE);

  // Plugged in again: listed, a new handle, lines low, the flash kept; the fault has fired.
  const ZB_HANDLE old = port.h;
  box().replug();
  ASSERT_EQ(bench->ZB_CreateDeviceInfoList(&listed), ZB_OK);
  EXPECT_EQ(listed, 2u);
  // start() opens the port again and stores the new handle in port.h, which is why the old one was
  // copied first.
  ASSERT_TRUE(port.start(ticks));
  EXPECT_GT(port.h, old);
  EXPECT_EQ(box().flash().mid(128, 128), BlockData(1));
  EXPECT_EQ(port.exchange(WriteCommand(false, 2)), Bytes({0x02}));
  EXPECT_EQ(port.exchange(BlockData(2)), Bytes({0x02}));
}

TEST_F(FaultTest, UnpluggedAfterNBlocksRead) {
  make("UnplugAfterReads=1", "SNX1");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  // 129 bytes are the 0x02 ack and 128 data bytes. SNX1 takes byte addresses, so the second block
  // is asked for at 128, not at 1.
  EXPECT_EQ(port.exchange(ReadCommand(true, 0)).size(), 129);
  EXPECT_EQ(port.send(ReadCommand(true, 128)), ZB_IO_ERROR);
  EXPECT_FALSE(box().plugged());
}

TEST_F(FaultTest, UnplugAndReplugFromTests) {
  make("");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  box().unplug();
  // While the box is out, its open handle gives ZB_IO_ERROR; after the replug the same handle is
  // unknown.
  EXPECT_EQ(port.send(Bytes({0xFF})), ZB_IO_ERROR);
  EXPECT_FALSE(box().inLoader());
  box().replug();
  EXPECT_EQ(port.send(Bytes({0xFF})), ZB_INVALID_HANDLE);  // the old handle died with the unplug
}

TEST_F(FaultTest, StrayBytesBeforeReplies) {
  // The line break separates two keys of the same device section: the bytes to insert, and the
  // kinds of reply they go in front of.
  make("StrayBytes=0x00,0x55\nStrayBefore=sync,ack");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0x00, 0x55, 0xFF}));
  EXPECT_EQ(port.exchange(Bytes({0xFB})), Bytes({0xFB}));  // probes not chosen
  EXPECT_EQ(port.exchange(WriteCommand(false, 0)), Bytes({0x00, 0x55, 0x02}));
}

TEST_F(FaultTest, MoreThan256BytesWaiting) {
  make("FloodBytes=300");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  ASSERT_EQ(port.send(Bytes({0xFF})), ZB_OK);
  // One reply byte and 300 flood bytes make 301. A read of 256 leaves 45, so a single full buffer
  // does not empty the queue.
  EXPECT_EQ(port.queued(), 301u);
  char buffer[256];
  std::uint32_t got = 0;
  ASSERT_EQ(bench->ZB_Read(port.h, buffer, sizeof buffer, &got), ZB_OK);
  EXPECT_EQ(got, 256u);
  EXPECT_EQ(static_cast<std::uint8_t>(buffer[0]), 0xFF);  // the reply comes first, the flood after it
  EXPECT_EQ(port.queued(), 45u);
}

TEST_F(FaultTest, BytesAtLoaderEntry) {
  make("EntryBytes=0xFF,0xFA");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  EXPECT_EQ(port.take(), Bytes({0xFF, 0xFA}));  // waiting before any request

  // Sent at the loader's 115200 baud while the bridge runs at another speed: garbled.
  ASSERT_TRUE(port.powerOff());
  ASSERT_TRUE(port.configure(3000000));
  ASSERT_TRUE(port.powerOn());
  ASSERT_TRUE(port.pulse(ticks));
  const QByteArray garbled = port.take();
  // A speed mismatch changes the values but not the number of bytes. GarbleByte gives values from
  // 0x20 to 0x60, so neither entry byte can come out by chance.
  EXPECT_EQ(garbled.size(), 2);
  EXPECT_FALSE(garbled.contains('\xFF'));
  EXPECT_FALSE(garbled.contains('\xFA'));
}

TEST_F(FaultTest, EchoingLine) {
  make("Echo=1");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  EXPECT_EQ(port.exchange(Bytes({0xFF})), Bytes({0xFF}));
  // 0xFA is the SNX1 probe, which an SNX2 loader leaves unanswered. On an echoing line both probes
  // come back, so a matching answer does not tell the chips apart.
  EXPECT_EQ(port.exchange(Bytes({0xFA})), Bytes({0xFA}));
  EXPECT_EQ(port.exchange(Bytes({0xFB})), Bytes({0xFB}));
  // The command comes back as its own three bytes, with no 0x02 ack among them.
  EXPECT_EQ(port.exchange(WriteCommand(false, 0)), WriteCommand(false, 0));
}

TEST_F(FaultTest, FaultsSetFromATestTakeEffectAtOnce) {
  make("");
  Port port = faulty();
  ASSERT_TRUE(port.start(ticks));
  SimFaults f;
  // failFrom holds the number of the first call that fails: 1 fails from the first call on, 0
  // turns the fault off.
  f.failFrom[Index(ZbCall::Write)] = 1;
  box().setFaults(f);
  EXPECT_EQ(port.send(Bytes({0xFF})), ZB_IO_ERROR);
  f.failFrom[Index(ZbCall::Write)] = 0;
  f.stuckBytes.push_back(SimStuckByte{5, 0x00});
  box().setFaults(f);
  // The erased flash would read 0xFF here. Index 1 + 5 skips the ack before the data.
  EXPECT_EQ(port.exchange(ReadCommand(false, 0)).at(1 + 5), '\x00');
}

TEST_F(FaultTest, ElevenMatchingBoxes) {
  QByteArray text = BenchHeader();
  // Indexes run from 0 to 10 and locations from 0x1011 to 0x101B, so the list must go past
  // one-digit device numbers.
  for (int i = 0; i < 11; ++i) text += Device(i, 0x1011 + static_cast<std::uint32_t>(i), "SNX2");
  bench = MakeBench(text);
  ASSERT_TRUE(bench);
  std::uint32_t n = 0;
  ASSERT_EQ(bench->ZB_CreateDeviceInfoList(&n), ZB_OK);
  EXPECT_EQ(n, 11u);
}

}  // namespace
}  // namespace kesto
