// Reading bench description files: the keys, their values, and a clear line for every mistake.
#include "sim/bench_description.h"
#include "sim/sim_bridge.h"
#include "sim_test_support.h"

#include <QDir>
#include <QFileInfo>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

using simtest::BenchHeader;
using simtest::Device;

// The folder and file name are fixed and show up in the results: a relative FlashDir is resolved
// against "/benches", and each error line quotes "t.ini". Nothing is opened on disk, so the name
// need not exist. An empty optional means the text was refused, with the reasons in errors.
std::optional<BenchDescription> Parse(const QByteArray& text, QStringList* errors) {
  return BenchDescription::fromText(text, QStringLiteral("/benches"), QStringLiteral("t.ini"), errors);
}

// One text with two devices is read back field by field. Device0 sets nearly everything, Device1
// only four keys, so that the second shows the defaults. The spellings are mixed on purpose for
// the reader: [bench] and timing=Wire in other letter cases, numbers as $30117, 0x1011 and 4114,
// flags as 1, yes and no.
TEST(BenchDescription, ReadsEveryKey) {
  const QByteArray text =
      "; a bench\n"
      "[bench]\n"
      "timing=Wire\n"
      "FlashDir=flash\n"
      "LibraryVersion=$30117\n"
      "ReplyDelayUs=70\n"
      "ProgramTimeUs=900\n"
      "DefaultLatencyMs=8\n"
      "SpeedSettleUs=15000\n"
      "OperatorSwapMs=3000\n"
      "OperatorMode=Independent\n"
      "[Device0]\n"
      "Type=5\n"
      "Description=KESTO-1A\n"
      "LocationId=0x1011\n"
      "Chip=snx1\n"
      "SerialNumber=AB12\n"
      "Plugged=no\n"
      "PressButtonAfterMs=3000\n"
      "PressButtonForMs=200\n"
      "ProgramTimeUs=2500000\n"
      "FailOpen=1\n"
      "FailCalls=ZB_SetBaudRate, SetBitMode@2\n"
      "FailBaud=1000000 3000000\n"
      "RefuseSpeed=3000000\n"
      "Mute=yes\n"
      "IgnoreProbes=-1\n"
      "NoWriteAckFromBlock=7\n"
      "StuckBytes=0x12A:0x0A, 5:0\n"
      "UnplugAfterWrites=3\n"
      "UnplugAfterReads=4\n"
      "StrayBytes=0x55,0xAA\n"
      "StrayBefore=ack block\n"
      "FloodBytes=300\n"
      "FloodAfter=probe\n"
      "EntryBytes=0xFF 0x00\n"
      "Echo=1\n"
      "[Device1]\n"
      "Type=8\n"
      "Description=USB Serial ; a foreign device\n"
      "LocationId=4114\n"
      "Chip=none\n";
  QStringList errors;
  const auto bench = Parse(text, &errors);
  // Fatal on failure, because every check below dereferences the optional; the parser's own lines
  // are printed as the reason.
  ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(bench->timing.mode, SimTimingMode::Wire);
  // The $ prefix marks a hexadecimal number, just as 0x does in LocationId.
  EXPECT_EQ(bench->libraryVersion, 0x30117u);
  EXPECT_EQ(bench->flashDir, QStringLiteral("/benches/flash"));
  EXPECT_EQ(bench->timing.replyDelayUs, 70);
  // The bench's own programming time stays 900 although Device0 gives 2500000: the key exists in
  // both sections and the two values are kept apart.
  EXPECT_EQ(bench->timing.programTimeUs, 900);
  EXPECT_EQ(bench->timing.defaultLatencyMs, 8);
  EXPECT_EQ(bench->timing.speedSettleUs, 15000);
  EXPECT_EQ(bench->operatorSwapMs, 3000);
  EXPECT_EQ(bench->operatorMode, SimOperatorMode::Independent);
  // Must stop here on a wrong count, since devices[0] and devices[1] are indexed without a further
  // check.
  ASSERT_EQ(bench->devices.size(), 2u);

  const SimDeviceSpec& d = bench->devices[0];
  EXPECT_EQ(d.type, 5u);
  EXPECT_EQ(d.description, QByteArray("KESTO-1A"));
  EXPECT_EQ(d.locationId, 0x1011u);
  EXPECT_EQ(d.chip, SimChip::SNX1);
  EXPECT_EQ(d.serialNumber, QByteArray("AB12"));
  EXPECT_FALSE(d.plugged);
  EXPECT_EQ(d.pressButtonAfterMs, 3000);
  EXPECT_EQ(d.pressButtonForMs, 200);
  EXPECT_EQ(d.programTimeUs, 2500000);
  const SimFaults& f = d.faults;
  EXPECT_TRUE(f.failOpen);
  // failFrom holds, for each call, the number of the first call that fails. A bare name gives 1,
  // "@2" gives 2, and a call not listed stays at 0, which means it does not fail. The ZB_ prefix
  // is optional: one entry is written with it and one without.
  EXPECT_EQ(f.failFrom[Index(ZbCall::SetBaudRate)], 1);
  EXPECT_EQ(f.failFrom[Index(ZbCall::SetBitMode)], 2);
  EXPECT_EQ(f.failFrom[Index(ZbCall::Write)], 0);
  // This list is separated by a space, while StrayBytes uses a comma and FailCalls a comma and a
  // space; all are split the same way.
  EXPECT_EQ(f.failBauds, (std::vector<std::uint32_t>{1000000, 3000000}));
  EXPECT_EQ(f.refuseSpeeds, (std::vector<std::uint32_t>{3000000}));
  EXPECT_TRUE(f.mute);
  // A negative number is accepted for this key, unlike ProgramTimeUs, where -1 is refused as out
  // of range.
  EXPECT_EQ(f.ignoreProbes, -1);
  EXPECT_EQ(f.noWriteAckFromBlock, 7);
  // Each entry is address:value, and either half may be hexadecimal or decimal. The second pair,
  // 5:0, is checked only through the count of two.
  ASSERT_EQ(f.stuckBytes.size(), 2u);
  EXPECT_EQ(f.stuckBytes[0].address, 0x12Au);
  EXPECT_EQ(f.stuckBytes[0].value, 0x0A);
  EXPECT_EQ(f.unplugAfterWrites, 3);
  EXPECT_EQ(f.unplugAfterReads, 4);
  EXPECT_EQ(f.strayBytes, QByteArray("\x55\xAA"));
  // Reply kinds are bits of one mask, so "ack block" gives both bits together. A single word, as
  // in FloodAfter=probe, gives one bit.
  EXPECT_EQ(f.strayBefore, unsigned{kReplyAck | kReplyBlock});
  EXPECT_EQ(f.floodBytes, 300);
  EXPECT_EQ(f.floodAfter, unsigned{kReplyProbe});
  // The length is given explicitly because the constructor would otherwise stop at the zero byte
  // and compare with a single 0xFF.
  EXPECT_EQ(f.entryBytes, QByteArray("\xFF\x00", 2));
  EXPECT_TRUE(f.echo);

  const SimDeviceSpec& foreign = bench->devices[1];
  EXPECT_EQ(foreign.type, 8u);
  // The text from the semicolon on is dropped as a comment, and so is the space before it.
  EXPECT_EQ(foreign.description, QByteArray("USB Serial"));
  EXPECT_EQ(foreign.locationId, 4114u);
  EXPECT_EQ(foreign.chip, SimChip::None);
  // No serial number was given, so one is made from the location: 4114 is 0x1012, written as eight
  // hexadecimal digits after "SIM".
  EXPECT_EQ(foreign.serialNumber, QByteArray("SIM00001012"));
  EXPECT_FALSE(foreign.faults.failOpen);
  EXPECT_EQ(foreign.faults.ignoreProbes, 0);
  // Without the key the count is -1, not 0, so "no unplugging" stays distinct from a count of
  // zero.
  EXPECT_EQ(foreign.faults.unplugAfterWrites, -1);
  EXPECT_EQ(foreign.programTimeUs, -1);  // the bench's
}

// The operator works in gang mode unless the bench says otherwise, in either case of letters.
TEST(BenchDescription, TheOperatorWorksInGangModeUnlessTheBenchSaysIndependent) {
  // The empty line tests the default. The others vary the letter case of the value and of the key,
  // and " GANG " shows that blanks around a value are ignored.
  const struct {
    const char* line;
    SimOperatorMode mode;
  } cases[] = {{"", SimOperatorMode::Gang},
               {"OperatorMode=gang\n", SimOperatorMode::Gang},
               {"OperatorMode= GANG \n", SimOperatorMode::Gang},
               {"OperatorMode=independent\n", SimOperatorMode::Independent},
               {"operatormode=INDEPENDENT\n", SimOperatorMode::Independent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    QStringList errors;
    // OperatorSwapMs is needed here because an OperatorMode without it is itself a mistake. The
    // tested line stands before the device section so that it still belongs to [Bench].
    const auto bench = Parse(BenchHeader() + "OperatorSwapMs=2000\n" + c.line + Device(0, 0x1011, "SNX2"), &errors);
    ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(bench->operatorMode, c.mode);
  }
}

TEST(BenchDescription, EachMistakeGetsALine) {
  struct Case {
    const char* name;
    QByteArray text;
    const char* expected;  // part of the error line
  };
  // A correct device for the cases whose mistake lies elsewhere. Its location 0x1011 is also the
  // one that "twice the location" repeats.
  const QByteArray dev0 = Device(0, 0x1011, "SNX2");
  // The range cases sit right at the edges: 0 and 3600001 for a range of 1 to 3600000, 10000001
  // for one ending at 10000000, and 64 characters where 63 are allowed. In the repeated-key cases
  // the message quotes the key and section as spelled the second time, "mute" and [DEVICE0].
  const std::vector<Case> cases = {
      {"no bench section", dev0, "the [Bench] section is missing"},
      {"no timing", "[Bench]\nLibraryVersion=1\n", "Timing= is missing"},
      {"bad timing", "[Bench]\nTiming=fast\nLibraryVersion=1\n", "Timing=fast is not instant or wire"},
      {"no version", "[Bench]\nTiming=instant\n", "LibraryVersion= is missing"},
      {"bad version", "[Bench]\nTiming=instant\nLibraryVersion=three\n", "LibraryVersion=three is not a number"},
      {"unknown bench key", BenchHeader() + "Speed=1\n", "[Bench] unknown key \"Speed\""},
      {"unknown section", BenchHeader() + "[Box0]\n", "unknown section [Box0]"},
      {"no swap time", BenchHeader() + "OperatorSwapMs=0\n" + dev0,
       "[Bench] OperatorSwapMs=0 is not a number from 1 to 3600000"},
      {"negative swap time", BenchHeader() + "OperatorSwapMs=-3000\n" + dev0,
       "[Bench] OperatorSwapMs=-3000 is not a number from 1 to 3600000"},
      {"swap time in seconds", BenchHeader() + "OperatorSwapMs=3s\n" + dev0,
       "[Bench] OperatorSwapMs=3s is not a number from 1 to 3600000"},
      {"swap time past an hour", BenchHeader() + "OperatorSwapMs=3600001\n" + dev0,
       "[Bench] OperatorSwapMs=3600001 is not a number from 1 to 3600000"},
      {"operator mode not a word of its own", BenchHeader() + "OperatorSwapMs=3000\nOperatorMode=solo\n" + dev0,
       "[Bench] OperatorMode=solo is not gang or independent."},
      {"operator mode empty", BenchHeader() + "OperatorSwapMs=3000\nOperatorMode=\n" + dev0,
       "[Bench] OperatorMode= is not gang or independent."},
      {"operator mode without an operator", BenchHeader() + "OperatorMode=independent\n" + dev0,
       "[Bench] OperatorMode= needs OperatorSwapMs= (the operator's time a chip)."},
      {"gap", BenchHeader() + dev0 + Device(2, 0x1013, "SNX2"), "[Device2] does not follow [Device0]"},
      {"missing chip", BenchHeader() + "[Device0]\nType=5\nDescription=KESTO-1A\nLocationId=1\n",
       "[Device0] Chip= is missing"},
      {"bad chip", BenchHeader() + Device(0, 1, "SNX3"), "[Device0] Chip=SNX3 is not SNX1, SNX2 or none"},
      {"twice the location", BenchHeader() + dev0 + Device(1, 0x1011, "SNX1"), "LocationId=0x1011 is used twice"},
      {"long description", BenchHeader() + Device(0, 1, "SNX2", {}, QByteArray(64, 'K').constData()),
       "Description is longer than 63 characters"},
      {"unknown device key", BenchHeader() + Device(0, 1, "SNX2", "Mutee=1"), "[Device0] unknown key \"Mutee\""},
      {"unknown call", BenchHeader() + Device(0, 1, "SNX2", "FailCalls=ZB_Fly"), "FailCalls: \"ZB_Fly\""},
      {"list call", BenchHeader() + Device(0, 1, "SNX2", "FailCalls=ZB_CreateDeviceInfoList"),
       "FailCalls: \"ZB_CreateDeviceInfoList\""},
      {"bad from", BenchHeader() + Device(0, 1, "SNX2", "FailCalls=ZB_Write@0"), "FailCalls: \"ZB_Write@0\""},
      {"bad refused speed", BenchHeader() + Device(0, 1, "SNX2", "RefuseSpeed=fast"), "RefuseSpeed: \"fast\" is not a baud rate"},
      {"bad stuck byte", BenchHeader() + Device(0, 1, "SNX2", "StuckBytes=0x12A"), "StuckBytes: \"0x12A\""},
      {"bad stray byte", BenchHeader() + Device(0, 1, "SNX2", "StrayBytes=0x155"), "StrayBytes: \"0x155\""},
      {"bad reply kind", BenchHeader() + Device(0, 1, "SNX2", "FloodAfter=sync,crc"), "FloodAfter: \"crc\""},
      {"negative programming time", BenchHeader("wire") + Device(0, 1, "SNX2", "ProgramTimeUs=-1"),
       "[Device0] ProgramTimeUs=-1 is not a number from 0 to 10000000"},
      {"programming time in seconds", BenchHeader("wire") + Device(0, 1, "SNX2", "ProgramTimeUs=2.5s"),
       "[Device0] ProgramTimeUs=2.5s is not a number from 0 to 10000000"},
      {"programming time past ten seconds", BenchHeader("wire") + Device(0, 1, "SNX2", "ProgramTimeUs=10000001"),
       "[Device0] ProgramTimeUs=10000001 is not a number from 0 to 10000000"},
      {"bad yes/no", BenchHeader() + Device(0, 1, "SNX2", "Mute=maybe"), "Mute=maybe is not 1/0 or yes/no"},
      // A repeated key would be read as one of its values without a word.
      {"key twice", BenchHeader() + Device(0, 1, "SNX2", "Mute=0\nmute=1"), "[Device0] key \"mute\" is given more than once"},
      {"key twice in a repeated section", BenchHeader() + Device(0, 1, "SNX2", "Echo=1") + "[DEVICE0]\nEcho=0\n",
       "[DEVICE0] key \"Echo\" is given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList errors;
    EXPECT_FALSE(Parse(c.text, &errors));
    const QString all = errors.join(QLatin1Char('\n'));
    // Only a part is looked for in the joined lines, so a text that yields further errors, such as
    // one without devices, still passes.
    EXPECT_TRUE(all.contains(QLatin1String(c.expected))) << all.toStdString();
    for (const QString& line : errors) EXPECT_TRUE(line.startsWith(QLatin1String("Bench file \"t.ini\": ")));
  }
}

// A bench of more devices than a bridge ever lists is refused on its count alone: none of its
// devices is read (the mistake in the last one goes unreported) or built. 1024 are taken.
TEST(BenchDescription, MoreDevicesThanABridgeListsAreRefusedBeforeAnyIsRead) {
  // Each device needs its own location, as a repeated one would be a mistake of its own. Counting
  // from 0x10000, 5000 devices end at 0x11387.
  const auto bench = [](int devices) {
    QByteArray text = BenchHeader();
    for (int i = 0; i < devices; ++i) text += Device(i, 0x10000u + static_cast<std::uint32_t>(i), "SNX2");
    return text;
  };
  QStringList errors;
  // The added line falls into the last section, [Device4999], where it would be an unknown key.
  // Comparing the whole list with one line then proves that this section was not examined.
  EXPECT_FALSE(Parse(bench(5000) + "Bogus=1\n", &errors));
  EXPECT_EQ(errors, QStringList{QStringLiteral("Bench file \"t.ini\": it lists 5000 devices; a bridge lists at most 1024.")});

  // The list is used again, and the refusal's line must not appear in the message if the next
  // parse fails.
  errors.clear();
  const auto most = Parse(bench(1024), &errors);
  ASSERT_TRUE(most) << errors.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(most->devices.size(), 1024u);
}

// A bench file that cannot be read names the path and says why in words a person can act
// on: missing, or a folder where a file was expected.
TEST(BenchDescription, UnreadableFileNamesThePathAndWhy) {
  const QTemporaryDir dir;
  // An invalid temporary folder would have no usable path, and the second case would then test
  // something else.
  ASSERT_TRUE(dir.isValid());
  struct Case {
    QString path;
    QString reason;
  } cases[] = {
      {QStringLiteral("/no/such/bench.ini"), QStringLiteral("no such file")},
      {dir.path(), QStringLiteral("it is a folder, not a file")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    QStringList errors;
    EXPECT_FALSE(BenchDescription::fromFile(c.path, &errors));
    // Fatal, since errors[0] must not be read from an empty list.
    ASSERT_EQ(errors.size(), 1);
    // Both values go into one arg call, so a percent sign in the path cannot be taken for the
    // place of the reason.
    EXPECT_EQ(errors[0], QStringLiteral("Bench file \"%1\" cannot be read: %2.").arg(c.path, c.reason));
  }
}

// Every bench the repository ships starts a simulated bench.
TEST(BenchDescription, ShippedBenchesLoad) {
  // KESTO_SOURCE_DIR must be a string literal from the build, as it is joined to "/benches" at
  // compile time.
  const QDir dir(QStringLiteral(KESTO_SOURCE_DIR "/benches"));
  const QStringList files = dir.entryList({QStringLiteral("*.ini")}, QDir::Files);
  // A missing or empty folder gives an empty list, and the loop would then pass without having
  // loaded anything.
  EXPECT_GE(files.size(), 5);
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    QStringList errors;
    const auto bench = BenchDescription::fromFile(dir.filePath(file), &errors);
    EXPECT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    // The check above does not end the test, so the remaining files are still tried; a bench that
    // failed to load must therefore be skipped here.
    if (bench) {
      EXPECT_TRUE(bench->flashDir.isEmpty()) << "a shipped bench writes no flash files into the source tree";
    }
  }
}

}  // namespace
}  // namespace kesto
