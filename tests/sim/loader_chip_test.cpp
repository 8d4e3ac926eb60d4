// The chip behind a box's port on its own: bytes go in with the wire time they reach its
// loader, replies come out with the time the chip starts sending them; its faults.
#include "sim/sim_loader_chip.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesto {
namespace {

using simtest::BlockData;
using simtest::Bytes;
using simtest::ReadCommand;
using simtest::WriteCommand;

// Drives one simulated loader chip byte by byte on a hand-kept nanosecond clock, with no bridge or
// port between, so that every reply, its start time and the chip's state can be checked exactly.
// The Chip helper owns the timing, the faults, the chip and the clock; its feed moves the clock on
// and keeps the last reply. A table of single exchanges covers the commands of both chip types.
// The later tests chain several feeds on one chip, and move the clock by hand where a speed change
// must settle. They check flash contents, counters, injected faults, and stopping, starting or
// replacing the chip.
constexpr std::int64_t kReplyDelayNs = 50'000;
constexpr std::int64_t kProgramNs = 2'000'000;
constexpr std::int64_t kSettleNs = 20'000'000;
constexpr std::int64_t kByteGapNs = 1'000;  // between the bytes fed

// SimTiming takes microseconds while the tests count in nanoseconds: 50'000 ns becomes 50, and
// 2'000'000 ns becomes 2000. Keep the constants whole multiples of 1000, or the division truncates
// and the expected times no longer match the chip's.
SimTiming WireTiming() {
  SimTiming t;
  t.mode = SimTimingMode::Wire;
  t.replyDelayUs = static_cast<int>(kReplyDelayNs / 1000);
  t.programTimeUs = static_cast<int>(kProgramNs / 1000);
  t.speedSettleUs = static_cast<int>(kSettleNs / 1000);
  return t;
}

// A chip started in its loader at wire time 0, fed from 1 ms on.
struct Chip {
  // The chip is built from the members, not from the parameter `f`, which has been moved from by
  // then. Members are initialised in the order of their declaration, so `timing` and `faults` must
  // stay declared above `chip`.
  explicit Chip(SimChip type, SimFaults f = {}) : faults(std::move(f)), chip(type, QString(), timing, faults) {
    entry = chip.start(0);
  }
  // Feeds `bytes` kByteGapNs apart; the last reply, the time of the last byte, and whether a
  // fault pulled the box out (feeding stops there).
  struct Fed {
    // Overwritten by each later reply, so after a header and its data in one feed only the second
    // ack is left here.
    std::optional<SimChipSend> reply;
    std::int64_t lastNs = 0;
    bool unplugged = false;
    int replies = 0;
  };
  // The clock moves before each byte and is kept between calls. On a fresh chip the first byte
  // arrives at 1'001'000 ns, so a one-byte sync is answered at 1'051'000 ns.
  Fed feed(const QByteArray& bytes) {
    Fed fed;
    for (char c : bytes) {
      now += kByteGapNs;
      fed.lastNs = now;
      // A fresh reply for each byte: an empty one afterwards means that this byte completed
      // nothing that is answered.
      SimChipSend out;
      // The cast keeps bytes from 0x80 up positive where char is signed. The byte that unplugs the
      // box still counts in `now` and `lastNs`, but anything in `out` is dropped.
      if (chip.receive(static_cast<std::uint8_t>(c), now, &out) == SimLoaderChip::Feed::Unplug) {
        fed.unplugged = true;
        return fed;
      }
      if (!out.bytes.isEmpty()) {
        fed.reply = out;
        ++fed.replies;
      }
    }
    return fed;
  }
  // One whole block written at `field`: the second ack's reply.
  Fed writeBlock(bool firstGen, std::uint32_t field, const QByteArray& data) {
    const Fed header = feed(WriteCommand(firstGen, field));
    // Without the first ack the chip is not waiting for data, and the block's bytes would be read
    // as commands. The caller then gets the header's result, which has no reply or is marked
    // unplugged.
    if (header.unplugged || !header.reply) return header;
    return feed(data);
  }

  SimTiming timing = WireTiming();
  // Shared with the chip, which writes to it: a test reads here that a fault has used itself up.
  SimFaults faults;
  SimLoaderChip chip;
  // What the chip sends by itself on entering the loader, before any byte is fed.
  SimChipSend entry;
  std::int64_t now = 1'000'000;
};

// The bytes of the last reply, none when there was none.
QByteArray Replied(const Chip::Fed& fed) { return fed.reply ? fed.reply->bytes : QByteArray(); }

QByteArray Erased(int n) { return QByteArray(n, static_cast<char>(0xFF)); }
QByteArray Ack() { return Bytes({0x02}); }

// ---------------------------------------------------------------- commands and replies

struct ExchangeCase {
  const char* name;
  SimChip chip;
  QByteArray in;
  QByteArray reply;       // empty: no answer at all
  // 0 stands for a speed command whose argument the loader does not know.
  std::uint32_t baud;     // the loader's speed afterwards
};

class LoaderChipExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(LoaderChipExchange, CommandInReplyOut) {
  const ExchangeCase& c = GetParam();
  Chip chip(c.chip);
  const Chip::Fed fed = chip.feed(c.in);
  EXPECT_FALSE(fed.unplugged);
  // Tests the optional itself, so silence is told apart from a reply. The message dereferences the
  // reply only when the check fails, which is when there is one.
  if (c.reply.isEmpty()) {
    EXPECT_FALSE(fed.reply) << fed.reply->bytes.toHex().constData();
  } else {
    ASSERT_TRUE(fed.reply);
    EXPECT_EQ(fed.reply->bytes.toHex(), c.reply.toHex());
    EXPECT_EQ(fed.reply->atNs, fed.lastNs + kReplyDelayNs);  // the reply delay after the command's last byte
  }
  // Read with no time passed since the last byte: a speed command shows its new speed at once,
  // though the UART has yet to settle.
  EXPECT_EQ(chip.chip.baud(), c.baud);
  EXPECT_TRUE(chip.chip.inLoader());
}

// The first-generation header carries a 16-bit byte address, low byte first, then a length that
// must be 0x80: 0x03 0x80 0x02 0x7F names address 0x0280 but gets no ack because of its last byte.
// The second generation carries a block index instead: 2032 is the last one, as 2033 blocks of 128
// bytes fill the 260224 bytes of flash. The case names become test names, so they must be unique
// and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Commands, LoaderChipExchange,
    ::testing::Values(
        ExchangeCase{"SNX1Sync", SimChip::SNX1, Bytes({0xFF}), Bytes({0xFF}), 115200},
        ExchangeCase{"SNX2Sync", SimChip::SNX2, Bytes({0xFF}), Bytes({0xFF}), 115200},
        ExchangeCase{"SNX1OwnProbe", SimChip::SNX1, Bytes({0xFA}), Bytes({0xFA}), 115200},
        ExchangeCase{"SNX1OtherProbe", SimChip::SNX1, Bytes({0xFB}), {}, 115200},
        ExchangeCase{"SNX2OwnProbe", SimChip::SNX2, Bytes({0xFB}), Bytes({0xFB}), 115200},
        ExchangeCase{"SNX2OtherProbe", SimChip::SNX2, Bytes({0xFA}), {}, 115200},
        ExchangeCase{"NotACommand", SimChip::SNX2, Bytes({0x42, 0x00}), {}, 115200},
        ExchangeCase{"SNX1SpeedWrite", SimChip::SNX1, Bytes({0x01, 0x70, 0x17, 0x03, 0x00, 0x00}), {}, 1000000},
        ExchangeCase{"SNX1SpeedVerify", SimChip::SNX1, Bytes({0x01, 0x70, 0x17, 0x00, 0x00, 0x00}), {}, 3000000},
        ExchangeCase{"SNX1SpeedUnknown", SimChip::SNX1, Bytes({0x01, 0x70, 0x17, 0x00, 0x00, 0x01}), {}, 0},
        // A broken prefix ends the command: the next byte is a command again.
        ExchangeCase{"SNX1SpeedBrokenFirstPrefix", SimChip::SNX1, Bytes({0x01, 0x71, 0xFF}), Bytes({0xFF}), 115200},
        ExchangeCase{"SNX1SpeedBrokenSecondPrefix", SimChip::SNX1, Bytes({0x01, 0x70, 0x18, 0xFF}), Bytes({0xFF}),
                     115200},
        ExchangeCase{"SNX2SpeedWrite", SimChip::SNX2, Bytes({0x01, 0x02}), {}, 1000000},
        ExchangeCase{"SNX2SpeedVerify", SimChip::SNX2, Bytes({0x01, 0x03}), {}, 3000000},
        ExchangeCase{"SNX2SpeedUnknown", SimChip::SNX2, Bytes({0x01, 0x70}), {}, 0},
        ExchangeCase{"SNX1WriteHeader", SimChip::SNX1, WriteCommand(true, 0x0280), Ack(), 115200},
        ExchangeCase{"SNX1WriteHeaderWrongLength", SimChip::SNX1, Bytes({0x03, 0x80, 0x02, 0x7F}), {}, 115200},
        ExchangeCase{"SNX1ReadNearTheTop", SimChip::SNX1, ReadCommand(true, 0xFFC0), Ack() + Erased(128), 115200},
        ExchangeCase{"SNX2WriteHeader", SimChip::SNX2, WriteCommand(false, 5), Ack(), 115200},
        ExchangeCase{"SNX2LastBlock", SimChip::SNX2, WriteCommand(false, 2032), Ack(), 115200},
        ExchangeCase{"SNX2BeyondTheFlash", SimChip::SNX2, WriteCommand(false, 2033), {}, 115200},
        ExchangeCase{"SNX2ReadBeyondTheFlash", SimChip::SNX2, ReadCommand(false, 2033), {}, 115200},
        ExchangeCase{"SNX2Read", SimChip::SNX2, ReadCommand(false, 7), Ack() + Erased(128), 115200}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// Where a written block lands in the flash, and the second ack after the flash time.
TEST(LoaderChip, WrittenBlocksLandWhereTheHeaderSaysAndAreReadBack) {
  struct Case {
    SimChip chip;
    std::uint32_t field;
    // The field itself for SNX1, the field times 128 for SNX2: index 3 gives 384, and index 2032
    // gives 260096, the start of the last 128 bytes.
    std::uint32_t firstAddress;
    // For 0xFFC0 it is 0x10000 - 0xFFC0 = 64.
    std::uint32_t wrapsAfter;  // bytes before the block goes on at address 0 (128: no wrap)
  } cases[] = {
      {SimChip::SNX1, 0x0280, 0x0280, 128},
      {SimChip::SNX1, 0xFFC0, 0xFFC0, 64},  // 16-bit addresses wrap
      {SimChip::SNX2, 3, 3 * 128, 128},
      {SimChip::SNX2, 2032, 2032 * 128, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ChipName(c.chip).toStdString() << " field " << c.field);
    const bool firstGen = c.chip == SimChip::SNX1;
    Chip chip(c.chip);
    const QByteArray data = BlockData(static_cast<int>(c.field));
    const Chip::Fed fed = chip.writeBlock(firstGen, c.field, data);
    ASSERT_TRUE(fed.reply);
    EXPECT_EQ(fed.reply->bytes, Ack());
    // The flash time replaces the reply delay here, it is not added to it: the ack starts 2 ms
    // after the last data byte.
    EXPECT_EQ(fed.reply->atNs, fed.lastNs + kProgramNs);
    EXPECT_EQ(chip.chip.blocksWritten(), 1);

    const QByteArray flash = chip.chip.flash();
    EXPECT_EQ(flash.mid(c.firstAddress, c.wrapsAfter), data.left(c.wrapsAfter));
    // With no wrap both sides are empty and the line checks nothing; with 64 it compares the first
    // 64 bytes of the flash with the last 64 of the block.
    EXPECT_EQ(flash.left(128 - c.wrapsAfter), data.mid(c.wrapsAfter));
    // Shows that no other byte changed: outside the block all size - 128 bytes must still be 0xFF,
    // and inside it there are as many 0xFF as in the data. If the data held none, an SNX1 flash of
    // 65536 bytes would count 65408.
    EXPECT_EQ(flash.count(static_cast<char>(0xFF)) + 128 - data.count(static_cast<char>(0xFF)), flash.size());

    // The clock has not moved past the flash time, so this command arrives before the second ack
    // is due, and the chip takes it all the same.
    const Chip::Fed read = chip.feed(ReadCommand(firstGen, c.field));
    ASSERT_TRUE(read.reply);
    EXPECT_EQ(read.reply->bytes, Ack() + data);
    EXPECT_EQ(chip.chip.blocksRead(), 1);
  }
}

// After a speed command the UART loses what reaches it while it settles.
TEST(LoaderChip, BytesDuringTheSpeedSettleAreLost) {
  for (const SimChip type : {SimChip::SNX1, SimChip::SNX2}) {
    SCOPED_TRACE(ChipName(type).toStdString());
    Chip chip(type);
    const Chip::Fed speed = chip.feed(type == SimChip::SNX1 ? Bytes({0x01, 0x70, 0x17, 0x03, 0x00, 0x00})
                                                            : Bytes({0x01, 0x02}));
    // feed adds one gap before the byte, hence the two gaps taken off: the byte arrives 1 µs
    // before the settle ends.
    chip.now = speed.lastNs + kSettleNs - 2 * kByteGapNs;
    EXPECT_FALSE(chip.feed(Bytes({0xFF})).reply);  // just before the end of the settle
    // This byte arrives exactly when the settle ends. The end therefore belongs to the listening
    // time, and the byte lost before has not prolonged the settle.
    chip.now = speed.lastNs + kSettleNs - kByteGapNs;
    EXPECT_TRUE(chip.feed(Bytes({0xFF})).reply);  // at its end
  }
}

// Out of the loader the chip takes nothing, and a half command is forgotten.
TEST(LoaderChip, StopForgetsTheLoaderAndItsHalfCommand) {
  Chip chip(SimChip::SNX2);
  EXPECT_TRUE(chip.entry.bytes.isEmpty());
  chip.feed(Bytes({0x01, 0x03}));
  // Skips the settle; otherwise the half header would be lost on the line and the test would prove
  // nothing about stop.
  chip.now += kSettleNs;
  // The second-generation header has three bytes, so the chip is left waiting for the high byte of
  // the index.
  chip.feed(Bytes({0x03, 0x05}));  // half a write header
  chip.chip.stop();
  EXPECT_FALSE(chip.chip.inLoader());
  EXPECT_EQ(chip.chip.baud(), 0u);
  EXPECT_FALSE(chip.feed(Bytes({0xFF})).reply);
  // A new start begins at 115200 again, not at the 3000000 set before the stop.
  chip.chip.start(chip.now);
  EXPECT_EQ(chip.chip.baud(), 115200u);
  // Had the half header survived, 0x00 would complete index 5 and bring an ack, and 0xFF would
  // count as data: the last reply would be 0x02.
  const Chip::Fed fed = chip.feed(Bytes({0x00, 0xFF}));  // 0x00 is no header byte now
  ASSERT_TRUE(fed.reply);
  EXPECT_EQ(fed.reply->bytes, Bytes({0xFF}));
}

// ---------------------------------------------------------------- faults

TEST(LoaderChip, Faults) {
  struct Case {
    const char* name;
    SimChip chip;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*set)(SimFaults&);
    QByteArray before;      // fed first, its replies not looked at
    QByteArray in;
    QByteArray reply;       // the last reply to `in`; empty: none
    // Looks at `in` alone; an unplug while `before` is fed would go unseen.
    bool unplugged;
  };
  // Used with 3000000 refused. The sync after it arrives only 1 µs later and is answered, so a
  // refused speed starts no settle either.
  const QByteArray speedVerify2 = Bytes({0x01, 0x03});
  // Counted faults use up their count: with ignoreProbes at 1 the first probe is lost and the
  // second answered, while -1 loses them all. The stuck byte at 2 * 128 + 1 is the second byte of
  // block 2, so it is the third byte of the reply, after the ack and one erased byte.
  const Case cases[] = {
      {"first probe ignored", SimChip::SNX2, [](SimFaults& f) { f.ignoreProbes = 1; }, {}, Bytes({0xFB}), {}, false},
      {"second probe answered", SimChip::SNX2, [](SimFaults& f) { f.ignoreProbes = 1; }, Bytes({0xFB}), Bytes({0xFB}),
       Bytes({0xFB}), false},
      {"every probe ignored", SimChip::SNX1, [](SimFaults& f) { f.ignoreProbes = -1; }, Bytes({0xFA, 0xFA, 0xFA}),
       Bytes({0xFA}), {}, false},
      {"stray bytes before a sync", SimChip::SNX2, [](SimFaults& f) { f.strayBytes = Bytes({0x55, 0xAA}); }, {},
       Bytes({0xFF}), Bytes({0x55, 0xAA, 0xFF}), false},
      {"stray bytes not before an ack by default", SimChip::SNX2,
       [](SimFaults& f) { f.strayBytes = Bytes({0x55, 0xAA}); }, {}, WriteCommand(false, 1), Ack(), false},
      {"stray bytes before a block", SimChip::SNX2,
       [](SimFaults& f) {
         f.strayBytes = Bytes({0x11});
         // Moves the stray bytes from the sync to the block reply, where they come ahead of the
         // ack that opens it.
         f.strayBefore = kReplyBlock;
       },
       {}, ReadCommand(false, 1), Bytes({0x11, 0x02}) + Erased(128), false},
      {"flood after a sync", SimChip::SNX1, [](SimFaults& f) { f.floodBytes = 3; }, {}, Bytes({0xFF}),
       Bytes({0xFF, 0x55, 0x55, 0x55}), false},
      {"flood after a probe only when chosen", SimChip::SNX1, [](SimFaults& f) { f.floodBytes = 3; }, {},
       Bytes({0xFA}), Bytes({0xFA}), false},
      {"stuck byte read back", SimChip::SNX2, [](SimFaults& f) { f.stuckBytes = {{2 * 128 + 1, 0x0A}}; }, {},
       ReadCommand(false, 2), Bytes({0x02, 0xFF, 0x0A}) + Erased(126), false},
      {"no second ack from block 1", SimChip::SNX2, [](SimFaults& f) { f.noWriteAckFromBlock = 1; },
       WriteCommand(false, 1), BlockData(1), {}, false},
      {"second ack before block 1", SimChip::SNX2, [](SimFaults& f) { f.noWriteAckFromBlock = 1; },
       WriteCommand(false, 0), BlockData(0), Ack(), false},
      {"unplugged at the write after N blocks", SimChip::SNX2, [](SimFaults& f) { f.unplugAfterWrites = 1; },
       WriteCommand(false, 0) + BlockData(0), WriteCommand(false, 1), {}, true},
      {"unplugged at the read after N blocks", SimChip::SNX1, [](SimFaults& f) { f.unplugAfterReads = 1; },
       ReadCommand(true, 0), ReadCommand(true, 128), {}, true},
      {"unplug at reads leaves writes alone", SimChip::SNX1, [](SimFaults& f) { f.unplugAfterReads = 0; }, {},
       WriteCommand(true, 0), Ack(), false},
      {"refused speed keeps its own", SimChip::SNX2, [](SimFaults& f) { f.refuseSpeeds = {3000000}; }, speedVerify2,
       Bytes({0xFF}), Bytes({0xFF}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New faults for each case, since the chip changes them as they fire.
    SimFaults faults;
    c.set(faults);
    Chip chip(c.chip, faults);
    chip.feed(c.before);
    const Chip::Fed fed = chip.feed(c.in);
    EXPECT_EQ(fed.unplugged, c.unplugged);
    EXPECT_EQ(Replied(fed).toHex(), c.reply.toHex());
  }
}

TEST(LoaderChip, FaultsThatChangeTheChipsState) {
  {
    SCOPED_TRACE("a block that gets no second ack is not programmed");
    SimFaults faults;
    faults.noWriteAckFromBlock = 0;
    Chip chip(SimChip::SNX2, faults);
    // The header is still acked under this fault, so the data does go in; only the programming and
    // the second ack are missing.
    chip.writeBlock(false, 0, BlockData(0));
    EXPECT_EQ(chip.chip.flash(), Erased(static_cast<int>(FlashSize(SimChip::SNX2))));
    EXPECT_EQ(chip.chip.blocksWritten(), 0);
  }
  {
    SCOPED_TRACE("a stuck byte keeps its value whatever is written");
    SimFaults faults;
    faults.stuckBytes = {{5, 0x00}};
    Chip chip(SimChip::SNX1, faults);
    // Writes 0xFF over the stuck 0x00; byte 4 is the neighbour that must not be affected.
    chip.writeBlock(true, 0, Erased(128));
    EXPECT_EQ(chip.chip.flashByte(5), 0x00);
    EXPECT_EQ(chip.chip.flashByte(4), 0xFF);
  }
  {
    SCOPED_TRACE("an unplug fires once");
    SimFaults faults;
    faults.unplugAfterWrites = 0;
    Chip chip(SimChip::SNX2, faults);
    // With the limit at 0 the command byte alone pulls the box out, before any address arrives.
    EXPECT_TRUE(chip.feed(Bytes({0x03})).unplugged);
    // -1 is the fault switched off, so the next write goes through.
    EXPECT_EQ(chip.faults.unplugAfterWrites, -1);
    EXPECT_EQ(Replied(chip.feed(WriteCommand(false, 0))), Ack());
  }
  {
    SCOPED_TRACE("a refused speed is refused at every try, another is taken");
    SimFaults faults;
    faults.refuseSpeeds = {1000000};
    Chip chip(SimChip::SNX1, faults);
    chip.feed(Bytes({0x01, 0x70, 0x17, 0x03, 0x00, 0x00}));
    EXPECT_EQ(chip.chip.baud(), 115200u);
    // Can follow at once, because the refused command before it left no settle running.
    chip.feed(Bytes({0x01, 0x70, 0x17, 0x00, 0x00, 0x00}));
    EXPECT_EQ(chip.chip.baud(), 3000000u);
  }
}

TEST(LoaderChip, StartInTheLoader) {
  {
    SCOPED_TRACE("bytes at entry come as it starts");
    SimFaults faults;
    faults.entryBytes = Bytes({0xFF, 0x00});
    Chip chip(SimChip::SNX2, faults);
    EXPECT_EQ(chip.entry.bytes, Bytes({0xFF, 0x00}));
    EXPECT_EQ(chip.entry.atNs, 0);
    chip.chip.stop();
    // The entry bytes are sent at every start, not just the first, and at the start time itself
    // with no reply delay.
    const SimChipSend again = chip.chip.start(7000);
    EXPECT_EQ(again.bytes, Bytes({0xFF, 0x00}));
    EXPECT_EQ(again.atNs, 7000);
  }
  {
    SCOPED_TRACE("a mute chip never enters its loader");
    SimFaults faults;
    faults.mute = true;
    // Set as well to show that mute wins: no entry bytes come out.
    faults.entryBytes = Bytes({0xFF});
    Chip chip(SimChip::SNX1, faults);
    EXPECT_FALSE(chip.chip.inLoader());
    EXPECT_EQ(chip.chip.baud(), 0u);
    EXPECT_TRUE(chip.entry.bytes.isEmpty());
    EXPECT_FALSE(chip.feed(Bytes({0xFF})).reply);
  }
}

// The blocks of the current run: a write of block 0 starts another, and so does a read of
// block 0 after blocks were read; a new chip in the socket is erased and counts from 0.
TEST(LoaderChip, RunCountsAndAnotherChip) {
  Chip chip(SimChip::SNX2);
  chip.writeBlock(false, 0, BlockData(0));
  chip.writeBlock(false, 1, BlockData(1));
  // This read of block 0 starts no new run, because nothing has been read since the writes: 2
  // written and 2 read stand side by side.
  chip.feed(ReadCommand(false, 0) + ReadCommand(false, 1));
  EXPECT_EQ(chip.chip.runWritten(), 2);
  EXPECT_EQ(chip.chip.runRead(), 2);
  // Now blocks have been read, so block 0 opens a run that only reads: 0 written, 1 read.
  chip.feed(ReadCommand(false, 0));
  EXPECT_EQ(chip.chip.runWritten(), 0);
  EXPECT_EQ(chip.chip.runRead(), 1);
  chip.writeBlock(false, 0, BlockData(0));
  EXPECT_EQ(chip.chip.runWritten(), 1);
  EXPECT_EQ(chip.chip.runRead(), 0);
  // The totals run on across the runs: blocks 0, 1 and 0 written, and blocks 0, 1 and 0 read.
  EXPECT_EQ(chip.chip.blocksWritten(), 3);
  EXPECT_EQ(chip.chip.blocksRead(), 3);

  // The new chip is out of its loader until start is called again.
  chip.chip.replace(SimChip::SNX1);
  EXPECT_EQ(chip.chip.type(), SimChip::SNX1);
  EXPECT_FALSE(chip.chip.inLoader());
  EXPECT_EQ(chip.chip.flash(), Erased(static_cast<int>(FlashSize(SimChip::SNX1))));
  EXPECT_EQ(chip.chip.runWritten(), 0);
  chip.chip.start(chip.now);
  EXPECT_EQ(Replied(chip.feed(Bytes({0xFA}))), Bytes({0xFA}));  // the new chip's generation
  // Clears the totals, which the run counts above do not depend on.
  chip.chip.replugged();
  EXPECT_EQ(chip.chip.blocksWritten(), 0);
  EXPECT_EQ(chip.chip.blocksRead(), 0);
}

}  // namespace
}  // namespace kesto
