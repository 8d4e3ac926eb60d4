// What a run hands its host as values beside its texts: the boxes found, their chips, the
// phases, each failure with its code and facts (the same failure the red line shows), the
// LEDs, the verdicts and how the run ended, for a passing box and for every way a box fails
// on the simulated bench.

#include "run_fixture.h"

#include "records/error_texts.h"

#include <QRegularExpression>

#include <algorithm>

#include <optional>
#include <ostream>

namespace kesto {
namespace {

using test::BenchText;
using test::ChipBytes;
using test::RomFileBytes;
using test::RunFixture;

// One event as a line, so that a whole sequence compares and prints in one go.
QString Describe(const RunEvent& event) {
  // The chain must be if constexpr: the lambda is instantiated once per event type, and a plain if
  // would also compile e.serialNumber or e.error for types that have no such member. The last else
  // takes whatever is left and reads e.end, so a new event type without an end member stops the
  // build here until it gets a branch of its own.
  return std::visit(
      [](const auto& e) -> QString {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, run_event::RunStarted>) {
          return QStringLiteral("started");
        } else if constexpr (std::is_same_v<E, run_event::BoxFound>) {
          // The location is printed in base 16 without a prefix, so LocationId=0x1000 reads
          // "1000". Serial number and description go in through one two-argument arg() call, so a
          // "%" followed by a digit in the serial number is not taken for a place marker.
          return QStringLiteral("found %1 %2 %3 %4").arg(e.slot).arg(e.locationId, 0, 16).arg(e.serialNumber, e.description);
        } else if constexpr (std::is_same_v<E, run_event::ChipIdentified>) {
          return QStringLiteral("chip %1 %2").arg(e.slot).arg(ChipGenerationName(e.generation));
        } else if constexpr (std::is_same_v<E, run_event::PhaseStarted>) {
          return QStringLiteral("phase %1 %2").arg(e.slot).arg(TransferPhaseName(e.phase));
        } else if constexpr (std::is_same_v<E, run_event::PhaseEnded>) {
          return QStringLiteral("phase %1 %2 %3").arg(e.slot).arg(TransferPhaseName(e.phase), e.ok ? "ok" : "failed");
        } else if constexpr (std::is_same_v<E, run_event::BoxFailed>) {
          return QStringLiteral("failed %1 %2").arg(e.slot).arg(BoxErrorCodeName(e.error.code));
        } else if constexpr (std::is_same_v<E, run_event::LedsSet>) {
          // The third marker follows the second without a space because " not set" brings its own;
          // LEDs that were set leave no trailing blank, as in "leds 0 pass".
          return QStringLiteral("leds %1 %2%3").arg(e.slot).arg(e.pass ? "pass" : "fail", e.ok ? "" : " not set");
        } else if constexpr (std::is_same_v<E, run_event::BoxVerdict>) {
          return QStringLiteral("verdict %1 %2").arg(e.slot).arg(VerdictWord(e.verdict));
        } else if constexpr (std::is_same_v<E, run_event::SerialAssigned>) {
          return QStringLiteral("serial %1 %2").arg(e.slot).arg(e.value);
        } else if constexpr (std::is_same_v<E, run_event::SerialFound>) {
          return QStringLiteral("serial found %1 %2").arg(e.slot).arg(e.blank ? QStringLiteral("blank") : e.value);
        } else {
          // The end is printed as its number, so expected lines must be built with the same cast
          // of the RunEnd value.
          return QStringLiteral("ended %1").arg(static_cast<int>(e.end));
        }
      },
      event);
}

QStringList Described(const std::vector<RunEvent>& events) {
  QStringList out;
  for (const RunEvent& e : events) out << Describe(e);
  return out;
}

// The events about one box (slot >= 0), or those about the whole run (slot -1), in order.
QStringList DescribedFor(const std::vector<RunEvent>& events, int slot) {
  // The order of the events is kept, but what happened between two boxes is lost: a filtered list
  // says nothing of how the boxes' events interleave.
  QStringList out;
  for (const RunEvent& e : events) {
    const int about = std::visit(
        [](const auto& x) {
          // Whether an event belongs to a box is decided at compile time by its having a slot
          // member. std::visit needs the same return type for every alternative, so slot has to be
          // an int like the -1 of the other branch.
          if constexpr (requires { x.slot; })
            return x.slot;
          else
            return -1;
        },
        e);
    if (about == slot) out << Describe(e);
  }
  return out;
}

TEST_F(RunFixture, APassingRunReportsEachBoxFromDiscoveryToItsVerdict) {
  // Three devices, two boxes: Device1 differs in its description and is passed over, and Device2
  // therefore becomes slot 1, not 2. Device0 has no SerialNumber line and is expected with the
  // bench's own, SIM00001000, while Device2 shows the one given to it.
  makeBench(BenchText({"SNX2"}) + "[Device1]\nType=5\nDescription=OTHER\nLocationId=0x3000\nChip=SNX2\n" +
            "[Device2]\nType=5\nDescription=KESTO-1A\nLocationId=0x2000\nChip=SNX2\nSerialNumber=KX-7\n");
  writeRom(RomFileBytes(3 * kBlockSize, false));

  ASSERT_TRUE(start());

  // The other device is no box of the run; each box's events come in the order they happen.
  const auto joined = [](const QStringList& l) { return l.join(QLatin1Char('\n')).toStdString(); };
  // Joining the lines into one string lets a failure print both whole sequences, instead of one
  // differing element.
  EXPECT_EQ(joined(DescribedFor(host.events, -1)),
            joined({"started", QStringLiteral("ended %1").arg(static_cast<int>(RunEnd::Results))}));
  // The filtered list above proves only that "started" comes before "ended". These two checks
  // place them around the events of all boxes as well.
  EXPECT_EQ(Describe(host.events.front()), QStringLiteral("started"));
  EXPECT_TRUE(std::holds_alternative<run_event::RunEnded>(host.events.back()));
  // Each box is compared by itself, so the order in which the two boxes take turns is left open.
  EXPECT_EQ(joined(DescribedFor(host.events, 0)),
            joined({"found 0 1000 SIM00001000 KESTO-1A", "chip 0 SNX2", "phase 0 program", "phase 0 program ok",
                    "phase 0 verify", "phase 0 verify ok", "leds 0 pass", "verdict 0 pass"}));
  EXPECT_EQ(joined(DescribedFor(host.events, 1)),
            joined({"found 1 2000 KX-7 KESTO-1A", "chip 1 SNX2", "phase 1 program", "phase 1 program ok",
                    "phase 1 verify", "phase 1 verify ok", "leds 1 pass", "verdict 1 pass"}));
}

// One way for a run to end, with the bench and settings that lead to it. A new case needs no code
// in the test body as long as its end follows the rules checked there for verdicts and the start
// event.
struct EarlyEnd {
  const char* name;
  std::vector<const char*> chips;
  bool options;    // a phase ticked
  // When false, the host is given a path in the temporary folder at which no file was written.
  bool imageThere;
  RunEnd end;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would dump the struct's bytes.
void PrintTo(const EarlyEnd& c, std::ostream* os) { *os << c.name; }

class RunEnds : public RunFixture, public ::testing::WithParamInterface<EarlyEnd> {};

// How the run ended is said once, last, as a value; a run that ends before its results gives
// no verdict.
TEST_P(RunEnds, TheEndOfTheRunIsItsLastEvent) {
  const EarlyEnd& c = GetParam();
  makeBench(BenchText(c.chips));
  if (c.imageThere)
    writeRom(RomFileBytes(2 * kBlockSize, false));
  else
    host.romFile = dir.filePath(QStringLiteral("missing.rom"));
  host.program = c.options;
  host.verify = c.options;

  // start() returns true only once runFinished has been emitted, so this also demands that signal
  // from runs that end early. It says nothing about success.
  ASSERT_TRUE(start());

  ASSERT_FALSE(host.events.empty());
  const auto* ended = std::get_if<run_event::RunEnded>(&host.events.back());
  ASSERT_NE(ended, nullptr) << Describe(host.events.back()).toStdString();
  EXPECT_EQ(static_cast<int>(ended->end), static_cast<int>(c.end));
  EXPECT_EQ(host.eventsOf<run_event::RunEnded>().size(), 1u);
  // Both sides are booleans: verdicts must be missing exactly when the end is not Results.
  // EveryBoxDropped therefore needs at least one verdict, although its only box has no chip.
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>().empty(), c.end != RunEnd::Results);
  // A run without a ticked phase is turned down before it counts as started. A missing image, no
  // box or mixed generations are found after RunStarted.
  EXPECT_EQ(host.eventsOf<run_event::RunStarted>().size(), c.options ? 1u : 0u);
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters
// and digits only.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEnds,
    ::testing::Values(EarlyEnd{"NoOptions", {"SNX2"}, false, true, RunEnd::NoOptions},
                      EarlyEnd{"ImageNotLoaded", {"SNX2"}, true, false, RunEnd::ImageNotLoaded},
                      EarlyEnd{"NoBox", {}, true, true, RunEnd::NoBox},
                      EarlyEnd{"GenerationMismatch", {"SNX2", "SNX1"}, true, true, RunEnd::GenerationMismatch},
                      EarlyEnd{"EveryBoxDropped", {"none"}, true, true, RunEnd::Results}),
    [](const auto& info) { return std::string(info.param.name); });

// One fault on box 1 and everything expected from it. The members with defaults sit between those
// without, so the cases are filled in by position and a new member in the middle would shift them
// all.
struct BoxFailure {
  const char* name;
  QByteArray fault;  // bench lines of box 1
  // Selects the chip of both boxes and the kind of ROM file together.
  bool firstGen = false;
  bool program = true;
  bool verify = true;
  BoxErrorCode code;
  BoxErrorFields fields;
  // A "%1" in it stands for the image's byte, which the test fills in for VerifyMismatch.
  const char* shown;  // the red line, exactly
  Verdict verdict = Verdict::Fail;
};

void PrintTo(const BoxFailure& c, std::ostream* os) { *os << c.name; }

BoxErrorFields Baud(std::uint32_t baud) {
  BoxErrorFields f;
  f.baud = baud;
  return f;
}

// The address is that of the block's first byte, with blocks counted from 0: block 3 gives 3 *
// kBlockSize.
BoxErrorFields AtBlock(TransferPhase phase, std::int32_t block) {
  BoxErrorFields f;
  f.phase = phase;
  f.block = block;
  f.address = static_cast<std::uint32_t>(block) * kBlockSize;
  return f;
}

class FailureValues : public RunFixture, public ::testing::WithParamInterface<BoxFailure> {};

// Box 1 fails, box 0 passes: box 1's first failure is the code and facts of the case, its
// text is the red line the run showed, and the verdict follows.
TEST_P(FailureValues, TheFailureComesWithItsCodeFactsAndShownText) {
  const BoxFailure& c = GetParam();
  // Both boxes get the same chip, since a mix would end the run as GenerationMismatch before box 1
  // could show its fault.
  const char* chip = c.firstGen ? "SNX1" : "SNX2";
  makeBench(BenchText({chip, chip}, {{}, c.fault}));
  // Four blocks, 0 to 3, are enough for every case: the highest block at which one fails is 3.
  const QByteArray rom = RomFileBytes(4 * kBlockSize, c.firstGen);
  writeRom(rom);
  if (!c.program) {
    // A verify-only run compares with what the chips hold: box 0's chip is programmed first.
    host.verify = false;
    ASSERT_TRUE(start());
    // The first run's events include verdicts and a RunEnded of their own, which would break the
    // counts of exactly one below.
    host.events.clear();
  }
  host.program = c.program;
  host.verify = c.verify;

  ASSERT_TRUE(start());

  const auto failures = host.eventsOf<run_event::BoxFailed>(1);
  ASSERT_FALSE(failures.empty()) << Described(host.events).join('\n').toStdString();
  // The first failure is the cause. Others can follow it, such as the one for a box found gone at
  // the end of the run.
  const BoxError& e = failures.front().error;
  EXPECT_EQ(BoxErrorCodeName(e.code), BoxErrorCodeName(c.code));
  BoxErrorFields fields = c.fields;
  QString shown = QString::fromLatin1(c.shown);
  if (c.code == BoxErrorCode::VerifyMismatch) {
    // The byte is taken as the chip holds it, not as the file does: for an SNX2 chip ChipBytes
    // swaps each pair, so chip address 0x12A holds file byte 0x12B.
    fields.expected = static_cast<std::uint8_t>(ChipBytes(rom, c.firstGen)[0x12A]);
    // If the image happened to hold the stuck value at this address, there would be no mismatch to
    // find; a change of seed or size in RomFileBytes can bring that about.
    ASSERT_NE(*fields.expected, *fields.actual);
    shown = shown.arg(Hex(*fields.expected, 2));
  }
  // All six facts are compared, also those the case leaves unset, so a fact reported where none
  // belongs fails too.
  EXPECT_EQ(e.fields.phase, fields.phase);
  EXPECT_EQ(e.fields.block, fields.block);
  EXPECT_EQ(e.fields.address, fields.address);
  EXPECT_EQ(e.fields.expected, fields.expected);
  EXPECT_EQ(e.fields.actual, fields.actual);
  EXPECT_EQ(e.fields.baud, fields.baud);
  EXPECT_EQ(e.text, shown);
  EXPECT_TRUE(host.has(e.text, LineColour::Red)) << e.text.toStdString();
  // Reports name the code in the operator's words: the red line is one of its code's texts.
  static const QRegularExpression heads(QStringLiteral("^(ERROR! )?(KESTO: \\d+ - )?(ERROR! )?"));
  // remove() changes the string in place, hence the copy. "ERROR! KESTO: 1 - Failed to open port."
  // becomes "Failed to open port."
  const QString read = QString(e.text).remove(heads);
  const QStringList texts = OperatorErrorTexts(BoxErrorCodeName(e.code));
  // A text may be followed by details only after a form feed, as in "Verify error!\fAddr: ...".
  // Accepting any prefix would let a longer, different message pass for a shorter one.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [&](const QString& t) { return read == t || read.startsWith(t + QChar(0x0C)); }))
      << read.toStdString() << " is not a text of " << BoxErrorCodeName(e.code).toStdString() << ": "
      << texts.join(QStringLiteral(" / ")).toStdString();

  const auto verdicts = host.eventsOf<run_event::BoxVerdict>(1);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(VerdictWord(verdicts[0].verdict), VerdictWord(c.verdict));
  if (c.verdict == Verdict::NotReopened) {
    // Whatever failed first, the end of the run says the box was gone, and lit no LED.
    EXPECT_EQ(BoxErrorCodeName(failures.back().error.code), QStringLiteral("box_unplugged"));
    EXPECT_TRUE(host.eventsOf<run_event::LedsSet>(1).empty());
  }
  // A transfer that failed ends its phase as failed.
  if (fields.phase) {
    // The last ended phase is the one that counts: with UnpluggedInVerify the program phase has
    // ended well before the verify phase fails.
    const auto ended = host.eventsOf<run_event::PhaseEnded>(1);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().phase, *fields.phase);
    EXPECT_FALSE(ended.back().ok);
  } else {
    // The cases without a phase fail while the box is being connected, so no phase may have been
    // announced for it.
    EXPECT_TRUE(host.eventsOf<run_event::PhaseStarted>(1).empty());
  }

  // The fault of box 1 must not touch its neighbour, nor cut the run short: it still ends with
  // Results.
  EXPECT_TRUE(host.eventsOf<run_event::BoxFailed>(0).empty());
  const auto passed = host.eventsOf<run_event::BoxVerdict>(0);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].verdict, Verdict::Pass);
  const auto ended = host.eventsOf<run_event::RunEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end, RunEnd::Results);
}

BoxErrorFields Mismatch() {
  // AtBlock sets the start of block 2, but a mismatch is reported at the byte itself, so the
  // address is replaced by 0x12A, which lies in that block. The actual value is the one the
  // StuckByte case forces there.
  BoxErrorFields f = AtBlock(TransferPhase::Verify, 2);
  f.address = 0x12A;
  f.actual = 0x0A;
  return f;  // expected: the image's byte, filled in by the test
}

// Several pairs, such as MuteChip and ProbesUnanswered, show the same red line and differ only in
// their code. Blocks count from 0, so an unplug after two writes fails at block 2 and one after a
// single read at block 1. The ZB_Write cases @4, @5 and @6 expect the speed command, the second
// sync and the second probe to fail in turn, so they depend on the sequence of writes made while
// connecting. Runs that program expect a failure at 1000000 baud, the verify-only speed case at
// 3000000.
INSTANTIATE_TEST_SUITE_P(
    Boxes, FailureValues,
    ::testing::Values(
        BoxFailure{"PortOpen", "FailOpen=1", false, true, true, BoxErrorCode::PortOpenFailed, {},
                   "ERROR! KESTO: 1 - Failed to open port.", Verdict::NotReopened},
        BoxFailure{"LatencyTimer", "FailCalls=ZB_SetLatencyTimer", false, true, true, BoxErrorCode::LatencyTimerFailed,
                   {}, "ERROR! KESTO: 1 - Failed to setup Latency Timer."},
        BoxFailure{"SerialSettings", "FailBaud=115200", false, true, true, BoxErrorCode::BaudRateFailed, Baud(115200),
                   "ERROR! KESTO: 1 - Failed to change baudrate."},
        BoxFailure{"SocketPower", "FailCalls=ZB_SetDtr", false, true, true, BoxErrorCode::SocketPowerFailed, {},
                   "ERROR! KESTO: 1 - Failed to Power-up socket."},
        BoxFailure{"LoaderEntry", "FailCalls=ZB_SetBitMode", false, true, true, BoxErrorCode::LoaderEntryFailed, {},
                   "ERROR! KESTO: 1 - Failed to activate Prog_Loader."},
        BoxFailure{"MuteChip", "Mute=1", false, true, true, BoxErrorCode::NoSync, Baud(115200),
                   "ERROR! KESTO: 1 - Failed to read Chip ID."},
        BoxFailure{"ProbesUnanswered", "IgnoreProbes=-1", false, true, true, BoxErrorCode::ChipIdFailed, Baud(115200),
                   "ERROR! KESTO: 1 - Failed to read Chip ID."},
        BoxFailure{"UartSpeedWrite", "FailBaud=1000000", false, true, true, BoxErrorCode::BaudRateFailed,
                   Baud(1000000), "ERROR! KESTO: 1 - Failed to change UART baudrate to 1M baud."},
        BoxFailure{"UartSpeedVerifyOnly", "FailBaud=3000000", false, false, true, BoxErrorCode::BaudRateFailed,
                   Baud(3000000), "ERROR! KESTO: 1 - Failed to change UART baudrate to 3M baud."},
        BoxFailure{"LoaderSpeedCommand", "FailCalls=ZB_Write@4", false, true, true, BoxErrorCode::SpeedChangeFailed,
                   Baud(1000000), "ERROR! KESTO: 1 - Failed to change SNX2 baudrate to 1M baud."},
        BoxFailure{"SecondSync", "FailCalls=ZB_Write@5", false, true, true, BoxErrorCode::NoSync, Baud(1000000),
                   "ERROR! KESTO: 1 - Failed to synchronize with chip."},
        BoxFailure{"SecondProbe", "FailCalls=ZB_Write@6", false, true, true, BoxErrorCode::ChipIdFailed, Baud(1000000),
                   "ERROR! KESTO: 1 - Failed to synchronize with chip."},
        BoxFailure{"WriteAck", "NoWriteAckFromBlock=3", false, true, true, BoxErrorCode::WriteAckTimeout,
                   AtBlock(TransferPhase::Program, 3), "ERROR! KESTO: 1 - Failed to write Flash."},
        BoxFailure{"UnpluggedInWrite", "UnplugAfterWrites=2", false, true, true, BoxErrorCode::PortWriteFailed,
                   AtBlock(TransferPhase::Program, 2), "ERROR! KESTO: 1 - Failed to write Flash.",
                   Verdict::NotReopened},
        BoxFailure{"LoopBackRead", "Echo=1", true, false, true, BoxErrorCode::ReadTimeout,
                   AtBlock(TransferPhase::Verify, 0), "ERROR! KESTO: 1 - Failed to verify Flash."},
        BoxFailure{"StrayByteBeforeBlock", "StrayBytes=0x00\nStrayBefore=block", false, true, true,
                   BoxErrorCode::BadReadReply, AtBlock(TransferPhase::Verify, 0),
                   "ERROR! KESTO: 1 - Failed to verify Flash."},
        BoxFailure{"UnpluggedInVerify", "UnplugAfterReads=1", false, true, true, BoxErrorCode::PortWriteFailed,
                   AtBlock(TransferPhase::Verify, 1), "ERROR! KESTO: 1 - Failed to verify Flash.",
                   Verdict::NotReopened},
        BoxFailure{"StuckByte", "StuckBytes=0x12A:0x0A", false, true, true, BoxErrorCode::VerifyMismatch, Mismatch(),
                   "ERROR! KESTO: 1 - Verify error!\fAddr: 0x0012A | File: 0x%1 | Buffer: 0x0A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kesto
