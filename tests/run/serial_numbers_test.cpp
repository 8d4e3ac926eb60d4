// Serial numbers: what goes into each chip (read from the simulated chips' flash), what is
// refused, the journal's accounting of every value, running out, and the read-back of a
// verify-only run.

#include "run_fixture.h"

#include "run/serial_numbers.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <set>

namespace kesto::test {
namespace {

// Drives whole runs against simulated boxes and checks them from three sides: the bytes in each
// chip's flash, the window's lines and run events, and the journal file read back from disk. For
// the fixture tests, setUp writes the image and the ini and hands the settings to the run, start()
// pumps until the run ends, and the helpers then parse what it left. The temporary directory lives
// as long as the test, so a second start() in one test carries on from the journal of the first.
// Run events pile up in the same way until a test clears them. The last two tests need no bench
// and use SerialJournal and SerialPlan directly.
constexpr int kRomSize = 1024;  // 8 blocks

class SerialRun : public RunFixture {
 protected:
  // The ini shares its folder with the list files, and a bare name such as List=macs.txt is found
  // there.
  QString settingsPath() const { return dir.filePath(QStringLiteral("kesto-prog.ini")); }
  // Has to be the path the run derives from settingsPath(): the same base name with another
  // ending. journal() reads a missing file as empty, so a wrong name here would look like a run
  // that recorded nothing.
  QString journalPath() const { return dir.filePath(QStringLiteral("kesto-prog.serials")); }

  // Called by each test with its own arguments; it is not the SetUp hook of GoogleTest. makeBench
  // comes first because it creates the run that receives the settings. `serialSection` holds the
  // lines below [Serial], separated by newlines. `firstGen` has to agree with the chips: true for
  // SNX1, false for SNX2, as it decides whether the image file carries the signature.
  void setUp(const std::vector<const char*>& chips, const QString& serialSection, bool firstGen = false) {
    makeBench(BenchText(chips));
    writeRom(RomFileBytes(kRomSize, firstGen));
    QFile ini(settingsPath());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(("[Settings]\nProg=1\n[Serial]\n" + serialSection + "\n").toUtf8());
    ini.close();
    // The settings are loaded from the file just written, so the ini has to be closed, and thereby
    // flushed, before this. The path goes along with them because the journal's place depends on
    // it.
    run->setSerialNumbers(SerialSettings::Load(settingsPath()), settingsPath());
  }
  QByteArray field(int b, int address, int size) { return box(b).flash().mid(address, size); }
  // A missing journal and an empty one both give an empty array.
  QByteArray journal() const {
    QFile f(journalPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Reads and parses the file anew on each call, so it can be polled while a run is still going.
  SerialJournal::Fold fold() const { return SerialJournal::FoldText(journal()); }
  // Keys are "#" and the number for a counter value, "=" and the text for a list value. A key the
  // journal does not hold also gives Reserved, so a Reserved result alone does not prove that the
  // value was given out; hasKey tells the two apart.
  SerialOutcome stateOf(const QString& key) const {
    const SerialJournal::Fold f = fold();
    const auto it = f.byKey.find(key);
    return it == f.byKey.end() ? SerialOutcome::Reserved : f.entries[it->second].state;
  }
  bool hasKey(const QString& key) const { return fold().byKey.count(key) > 0; }
  // The texts in the order of their events, over all starts since host.events was last cleared.
  QStringList assigned() const {
    QStringList out;
    for (const auto& e : host.eventsOf<run_event::SerialAssigned>()) out << e.value;
    return out;
  }
};

// ---- What each chip holds ------------------------------------------------------------

struct PlacementCase {
  // Becomes the end of the test's name, so it must be unique in the suite and made of letters,
  // digits and underscores.
  const char* name;
  const char* chip;
  QString section;
  // The same place as Address= in `section`, given a second time as a number so that the check
  // does not lean on the program's own parsing.
  int address;
  QByteArray box0;  // the field's bytes in the chip's memory, as the chip reads them
  QByteArray box1;
  const char* text0;  // the value's text on the screen and in the records
};

class SerialPlacement : public SerialRun, public ::testing::WithParamInterface<PlacementCase> {};

// Both boxes run from one set of settings: box 0 must hold the first value and box 1 the one a
// step further.
TEST_P(SerialPlacement, EachChipHoldsItsOwnValueAndTheRestOfTheImage) {
  const PlacementCase& c = GetParam();
  setUp({c.chip, c.chip}, c.section, QByteArray(c.chip) == "SNX1");
  ASSERT_TRUE(start());

  EXPECT_EQ(field(0, c.address, static_cast<int>(c.box0.size())), c.box0);
  EXPECT_EQ(field(1, c.address, static_cast<int>(c.box1.size())), c.box1);
  // Everything but the field is the image as ever: the shared image was not changed.
  for (int b = 0; b < 2; ++b) {
    // The image as this chip generation stores it: an SNX2 chip has the two bytes of each word
    // swapped, an SNX1 chip has them in file order.
    QByteArray expected = ChipBytes(romBytes, QByteArray(c.chip) == "SNX1");
    QByteArray chip = box(b).flash().left(expected.size());
    // Puts the image's own bytes back over the field, so that the comparison below can fail only
    // on a byte outside it. The length of box0 serves for both boxes, since the two fields of a
    // case are equally long.
    chip.replace(c.address, c.box0.size(), expected.mid(c.address, c.box0.size()));
    EXPECT_EQ(chip, expected) << "box " << b;
  }
  // The buffer in memory is already in chip order, hence the comparison with ChipBytes and not
  // with the file's bytes.
  EXPECT_EQ(image->buffer[static_cast<std::size_t>(c.address)],
            static_cast<std::uint8_t>(ChipBytes(romBytes, QByteArray(c.chip) == "SNX1").at(c.address)));
  // Both verified against their own values, and passed.
  EXPECT_EQ(host.eventsOf<run_event::BoxVerdict>().size(), 2u);
  for (const auto& v : host.eventsOf<run_event::BoxVerdict>()) EXPECT_EQ(v.verdict, Verdict::Pass);
  EXPECT_TRUE(host.has(QStringLiteral("KESTO: 0 - Serial number %1.").arg(QLatin1String(c.text0)), LineColour::Green));
  EXPECT_TRUE(dailyLogHas(QStringLiteral("KESTO: 0 - Serial number %1.").arg(QLatin1String(c.text0))));
}

// Takes int because a braced list of char would reject constants above 0x7F as narrowing where
// char is signed.
QByteArray Bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int x : b) out.append(static_cast<char>(x));
  return out;
}

// Without Step= the second value is one higher. le3_snx2_odd shows that Address=101 is read as
// hex, and 0xABCDEF + 0x10 = 0xABCDFF changes just the low byte, which le stores first. le8_snx1
// ends exactly at the image's end: 0x3F8 + 8 = 0x400. dec20_max hands out the two highest 64-bit
// values, so the counter must stop there without wrapping. dec and hex pad with zeros to Size: 42
// + 5 becomes "000047", 0xFF + 1 becomes "0100". The last case sits on byte 47, right below the
// refused bytes 48 to 63.
INSTANTIATE_TEST_SUITE_P(
    Formats, SerialPlacement,
    ::testing::Values(
        // Second generation: the image's words are swapped from the file, the field is not.
        PlacementCase{"le4_snx2", "SNX2", "Address=0x100\nSize=4\nStart=0x12345678\nLast=0x1234FFFF\nFormat=le", 0x100,
                      Bytes({0x78, 0x56, 0x34, 0x12}), Bytes({0x79, 0x56, 0x34, 0x12}), "305419896"},
        PlacementCase{"le3_snx2_odd", "SNX2", "Address=101\nSize=3\nStart=0xABCDEF\nStep=0x10\nLast=0xFFFFFF\nFormat=le",
                      0x101, Bytes({0xEF, 0xCD, 0xAB}), Bytes({0xFF, 0xCD, 0xAB}), "11259375"},
        PlacementCase{"be3_snx1", "SNX1", "Address=0x100\nSize=3\nStart=0xABCDEF\nLast=0xFFFFFF\nFormat=be", 0x100,
                      Bytes({0xAB, 0xCD, 0xEF}), Bytes({0xAB, 0xCD, 0xF0}), "11259375"},
        PlacementCase{"be2_snx2", "SNX2", "Address=0x80\nSize=2\nStart=0x0102\nLast=0xFFFF\nFormat=be", 0x80,
                      Bytes({0x01, 0x02}), Bytes({0x01, 0x03}), "258"},
        PlacementCase{"le8_snx1", "SNX1", "Address=0x3F8\nSize=8\nStart=0x0102030405060708\nLast=0x0102030405060709\nFormat=le",
                      0x3F8, Bytes({8, 7, 6, 5, 4, 3, 2, 1}), Bytes({9, 7, 6, 5, 4, 3, 2, 1}), "72623859790382856"},
        PlacementCase{"dec6_snx2", "SNX2", "Address=0x100\nSize=6\nStart=42\nStep=5\nLast=999999\nFormat=dec", 0x100,
                      QByteArray("000042"), QByteArray("000047"), "000042"},
        PlacementCase{"dec20_max", "SNX2",
                      "Address=0x100\nSize=20\nStart=18446744073709551614\nLast=18446744073709551615\nFormat=dec", 0x100,
                      QByteArray("18446744073709551614"), QByteArray("18446744073709551615"), "18446744073709551614"},
        PlacementCase{"hex4_snx1", "SNX1", "Address=0x40\nSize=4\nStart=0xFF\nLast=0xFFFF\nFormat=hex", 0x40,
                      QByteArray("00FF"), QByteArray("0100"), "00FF"},
        PlacementCase{"hex1_byte_before_area", "SNX2", "Address=0x2F\nSize=1\nStart=14\nLast=15\nFormat=hex", 0x2F,
                      QByteArray("E"), QByteArray("F"), "E"}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.name); });

// Two lists in turn on the same run and journal: first values written as hex bytes, then plain
// text.
TEST_F(SerialRun, ListValuesGoOutInTheFilesOrderHexAndText) {
  QFile list(dir.filePath(QStringLiteral("macs.txt")));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  // Mixes CRLF and LF, an empty line and lower-case digits. The empty line must not count as a
  // value, and the second value must be reported in upper case although the file has "c2".
  list.write("0x0050C2000002\r\n0x0050c2000001\n\n0x0050C2000003\n");
  list.close();
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x200\nSize=6\nList=macs.txt"));
  ASSERT_TRUE(start());
  // Hex list values go into the flash in the order their digits are written, with no byte reversal
  // as in Format=le.
  EXPECT_EQ(field(0, 0x200, 6), Bytes({0x00, 0x50, 0xC2, 0x00, 0x00, 0x02}));
  EXPECT_EQ(field(1, 0x200, 6), Bytes({0x00, 0x50, 0xC2, 0x00, 0x00, 0x01}));
  EXPECT_EQ(assigned(), (QStringList{QStringLiteral("0x0050C2000002"), QStringLiteral("0x0050C2000001")}));

  QFile text(dir.filePath(QStringLiteral("keys.txt")));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("AB\nXYZW\n");
  text.close();
  QFile ini(settingsPath());
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  // Opening for writing truncates the ini, so nothing of the first [Serial] section survives. "AB"
  // has two bytes for a field of four; Fill=0x2E, the character ".", makes it "AB..", while "XYZW"
  // fills the field by itself.
  ini.write("[Serial]\nAddress=0x200\nSize=4\nList=keys.txt\nFill=0x2E\n");
  ini.close();
  run->setSerialNumbers(SerialSettings::Load(settingsPath()), settingsPath());
  ASSERT_TRUE(start());
  EXPECT_EQ(field(0, 0x200, 4), QByteArray("AB.."));
  EXPECT_EQ(field(1, 0x200, 4), QByteArray("XYZW"));
}

// A list's text is UTF-8: its bytes go into the chip as they are, exactly as the records
// give its text, and the field reads back as that text.
TEST_F(SerialRun, ATextListOutsideLatin1GoesIntoTheChipAsItsUtf8Bytes) {
  QFile list(dir.filePath(QStringLiteral("keys.txt")));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write("\xEF\xBB\xBF" "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1\nKEY2\n");  // a byte order mark, "КЛЮЧ1", "KEY2"
  list.close();
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x200\nSize=10\nList=keys.txt\nFill=0x20"));
  ASSERT_TRUE(start());
  const QString key = QString::fromUtf8("\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1");
  EXPECT_EQ(field(0, 0x200, 10), QByteArray("\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1 "));
  EXPECT_EQ(field(1, 0x200, 10), QByteArray("KEY2      "));
  EXPECT_EQ(assigned(), (QStringList{key, QStringLiteral("KEY2")}));
  EXPECT_TRUE(host.has(QStringLiteral("KESTO: 0 - Serial number %1.").arg(key), LineColour::Green));
  EXPECT_EQ(stateOf(QStringLiteral("=") + key), SerialOutcome::Pass);
  // Read back by a verify-only run: the same text.
  host.program = false;
  host.events.clear();
  ASSERT_TRUE(start());
  ASSERT_EQ(host.eventsOf<run_event::SerialFound>(0).size(), 1u);
  EXPECT_EQ(host.eventsOf<run_event::SerialFound>(0)[0].value, key);
}

// What cannot be written exactly, or read back exactly, is refused with its line.
TEST(SerialPlanList, ValuesThatCannotBeWrittenOrReadBackExactlyAreRefused) {
  struct Case {
    const char* name;
    QByteArray file;
    QString keys;      // besides Address=0x100 and List
    QString refusal;   // empty: the plan holds
  };
  const Case cases[] = {
      {"utf8_longer_than_size", "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1\n", QStringLiteral("Size=8"),
       QString::fromUtf8(": line 1 (\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1) is longer than Size=8 (9 bytes in UTF-8).")},
      {"utf8_fits_exactly", "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7" "1\n", QStringLiteral("Size=9"), QString()},
      {"ascii_longer", "ABCDE\n", QStringLiteral("Size=4"), QStringLiteral(": line 1 (ABCDE) is longer than Size=4.")},
      // Windows-1251 "КЛЮЧ" on line 2: not UTF-8.
      {"other_encoding", "AB\n\xCA\xCB\xDE\xD7\n", QStringLiteral("Size=8"),
       QStringLiteral(": line 2 is not UTF-8 text (save the list as UTF-8).")},
      {"latin1_text", "caf\xE9\n", QStringLiteral("Size=8"), QStringLiteral(": line 1 is not UTF-8 text (save the list as UTF-8).")},
      {"value_is_the_fill", "B\nA\n", QStringLiteral("Size=4\nFill=A"),
       QStringLiteral(": line 2 (A) ends in the filler Fill=A, which its read-back cannot tell from the filling")},
      {"value_ends_in_fill", "XY.\n", QStringLiteral("Size=4\nFill=0x2E"),
       QStringLiteral(": line 1 (XY.) ends in the filler Fill=0x2E")},
      {"full_size_ends_in_fill", "XYZ \n", QStringLiteral("Size=4\nFill=0x20"), QStringLiteral(": line 1 (XYZ ) ends in the filler")},
      {"fill_inside_is_fine", "A B\n", QStringLiteral("Size=4\nFill=0x20"), QString()},
      {"fill_not_ascii", "AB\n", QString::fromUtf8("Size=4\nFill=\xC3\xA9"),
       QStringLiteral(": the filler must be one byte (0x00 to 0xFF, or one ASCII character).")},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    QFile list(dir.filePath(QStringLiteral("list.txt")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(c.file);
    list.close();
    SerialSettings s;
    s.baseFolder = dir.path();
    s.set(QStringLiteral("Address"), QStringLiteral("0x100"));
    s.set(QStringLiteral("List"), QStringLiteral("list.txt"));
    for (const QString& line : c.keys.split(QLatin1Char('\n'))) s.set(line.section('=', 0, 0), line.section('=', 1));
    QStringList refusals;
    const std::optional<SerialPlan> plan = SerialPlan::Make(s, nullptr, &refusals);
    if (c.refusal.isEmpty()) {
      ASSERT_TRUE(plan) << c.name << ": " << refusals.join(QLatin1Char('\n')).toStdString();
      // Every value reads back as its text.
      for (const SerialValue& v : plan->listValues()) {
        bool blank = true;
        EXPECT_EQ(plan->Decode(v.bytes, &blank), v.text) << c.name;
        EXPECT_FALSE(blank);
      }
    } else {
      EXPECT_FALSE(plan) << c.name;
      EXPECT_TRUE(refusals.join(QLatin1Char('\n')).contains(c.refusal))
          << c.name << ": " << refusals.join(QLatin1Char('\n')).toStdString();
    }
  }
}

// ---- Refused at start ------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  QString section;
  QString refusal;  // a part of the red line, naming the setting
};

class SerialRefusal : public SerialRun, public ::testing::WithParamInterface<RefusalCase> {};

// A refused run still ends through runFinished, which is why start() is expected to return true
// here. The refusal has to show as a red line, in the daily log and as the run's end, with the
// chip and the journal left as they were.
TEST_P(SerialRefusal, TheRunDoesNotStartAndTheLineNamesTheSetting) {
  const RefusalCase& c = GetParam();
  QFile dup(dir.filePath(QStringLiteral("dup.txt")));
  ASSERT_TRUE(dup.open(QIODevice::WriteOnly));
  dup.write("0x0102\n0x0304\n0x0506\n0x0304\n");
  dup.close();
  QFile empty(dir.filePath(QStringLiteral("empty.txt")));
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();
  setUp({"SNX2"}, c.section);
  // Taken before the start, because what matters is that the flash is unchanged, not what it
  // holds.
  const QByteArray before = box(0).flash();
  ASSERT_TRUE(start());

  const QStringList red = host.texts(LineColour::Red);
  // Has to stop the test on an empty list, since red.first() below needs an element.
  ASSERT_FALSE(red.isEmpty());
  EXPECT_TRUE(red.join(QLatin1Char('\n')).contains(c.refusal)) << red.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(red.first().startsWith(QStringLiteral("ERROR! Serial number setting ")));
  EXPECT_TRUE(dailyLogHas(red.first()));
  const auto ended = host.eventsOf<run_event::RunEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].end, RunEnd::SerialRefused);
  EXPECT_FALSE(box(0).powered());
  EXPECT_EQ(box(0).flash(), before);
  EXPECT_TRUE(host.controlsEnabled);
  // The settings are checked before anything is reserved, so a refusal uses up no value.
  EXPECT_TRUE(journal().isEmpty());
}

// The limits are hit from just outside. 0x3FE + 4 = 1026 goes past the 1024 bytes of the image;
// 0x2E with three bytes covers 46 to 48 and so touches the first refused byte; 0x3F is byte 63,
// the last one. The fit is tested on Last: 0x10000 needs three bytes and 1000 needs four digits,
// although Start=1 would fit in both cases. The lines quote a number as the ini wrote it, and a
// section without Format= is treated as le.
INSTANTIATE_TEST_SUITE_P(
    Settings, SerialRefusal,
    ::testing::Values(
        RefusalCase{"outside_blocks", QStringLiteral("Address=0x3FE\nSize=4\nStart=1\nLast=9"),
                    QStringLiteral("Address=0x3FE Size=4: the field lies outside the image's blocks (1024 bytes).")},
        RefusalCase{"touches_area_start", QStringLiteral("Address=0x2E\nSize=3\nStart=1\nLast=9"),
                    QStringLiteral("Address=0x2E Size=3: the field touches bytes 48 to 63")},
        RefusalCase{"touches_area_end", QStringLiteral("Address=0x3F\nSize=1\nStart=1\nLast=9"),
                    QStringLiteral("Address=0x3F Size=1: the field touches bytes 48 to 63")},
        RefusalCase{"size_zero", QStringLiteral("Address=0x100\nSize=0\nStart=1\nLast=9"), QStringLiteral("Size=0:")},
        RefusalCase{"size_le_9", QStringLiteral("Address=0x100\nSize=9\nStart=1\nLast=9\nFormat=le"),
                    QStringLiteral("Size=9: too large for Format=le (at most 8).")},
        RefusalCase{"size_hex_17", QStringLiteral("Address=0x100\nSize=17\nStart=1\nLast=9\nFormat=hex"),
                    QStringLiteral("Size=17: too large for Format=hex (at most 16).")},
        RefusalCase{"size_dec_21", QStringLiteral("Address=0x100\nSize=21\nStart=1\nLast=9\nFormat=dec"),
                    QStringLiteral("Size=21: too large for Format=dec (at most 20).")},
        RefusalCase{"step_zero", QStringLiteral("Address=0x100\nSize=2\nStart=1\nStep=0\nLast=9"),
                    QStringLiteral("Step=0: the step must be at least 1.")},
        RefusalCase{"start_beyond_last", QStringLiteral("Address=0x100\nSize=2\nStart=10\nLast=9"),
                    QStringLiteral("Start=10: beyond Last=9.")},
        RefusalCase{"does_not_fit_binary", QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=0x10000"),
                    QStringLiteral("Last=0x10000: the value does not fit Size=2 as le.")},
        RefusalCase{"does_not_fit_dec", QStringLiteral("Address=0x100\nSize=3\nStart=1\nLast=1000\nFormat=dec"),
                    QStringLiteral("Last=1000: the value does not fit Size=3 as dec.")},
        RefusalCase{"list_missing", QStringLiteral("Address=0x100\nSize=2\nList=nothing.txt"),
                    QStringLiteral("List=") },
        RefusalCase{"list_empty", QStringLiteral("Address=0x100\nSize=2\nList=empty.txt"),
                    QStringLiteral(": the file holds no value.")},
        RefusalCase{"list_twice", QStringLiteral("Address=0x100\nSize=2\nList=dup.txt"),
                    QStringLiteral(": the value 0x0304 is given twice (lines 2 and 4).")},
        RefusalCase{"list_wrong_size", QStringLiteral("Address=0x100\nSize=3\nList=dup.txt"),
                    QStringLiteral(": line 1 (0x0102) is not exactly 3 hex bytes.")},
        RefusalCase{"format_unknown", QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=9\nFormat=bcd"),
                    QStringLiteral("Format=bcd: le, be, dec or hex.")},
        RefusalCase{"address_missing", QStringLiteral("Size=2\nStart=1\nLast=9"),
                    QStringLiteral("Address: missing (where in the chip's flash the value goes, hex).")},
        RefusalCase{"address_not_hex", QStringLiteral("Address=0x10G\nSize=2\nStart=1\nLast=9"),
                    QStringLiteral("Address=0x10G: not an offset")}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The ini gives a bare name; the line must show the full path in the ini's folder, with the
// platform's separators. One arg() call fills both %1 marks.
TEST_F(SerialRun, AMissingListFileIsNamedWithItsPath) {
  setUp({"SNX2"}, QStringLiteral("Address=0x100\nSize=2\nList=gone.txt"));
  ASSERT_TRUE(start());
  EXPECT_TRUE(host.has(QStringLiteral("ERROR! Serial number setting List=%1: no such file (%1).")
                           .arg(QDir::toNativeSeparators(dir.filePath(QStringLiteral("gone.txt")))),
                       LineColour::Red));
}

// ---- The journal -------------------------------------------------------------------------

TEST_F(SerialRun, EveryValueGetsItsOutcomeAndIsNeverGivenTwice) {
  // One box of three is made to fail its verify, to show that its value is recorded as failed and
  // still counts as used.
  setUp({"SNX2", "SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  SimFaults stuck = box(1).faults();
  // The stuck value is the complement of the image's byte, so it differs from the image whatever
  // the random bytes are. Offset 0x10 lies outside the field at 0x100, so the failure has nothing
  // to do with the number itself.
  stuck.stuckBytes.push_back({0x10, static_cast<std::uint8_t>(ChipBytes(romBytes, false).at(0x10) ^ 0xFF)});
  box(1).setFaults(stuck);
  ASSERT_TRUE(start());
  EXPECT_EQ(assigned(), (QStringList{"1", "2", "3"}));
  EXPECT_EQ(stateOf("#1"), SerialOutcome::Pass);
  EXPECT_EQ(stateOf("#2"), SerialOutcome::Fail);
  EXPECT_EQ(stateOf("#3"), SerialOutcome::Pass);
  // Every reservation was on the disk before the first chip was written: the "R" lines come
  // first, then the outcomes.
  const QList<QByteArray> lines = journal().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 6);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].startsWith("R ")) << lines[i].constData();
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(lines[i].startsWith("O ")) << lines[i].constData();

  // Without this, assigned() would list the first run's values as well.
  host.events.clear();
  ASSERT_TRUE(start());
  EXPECT_EQ(assigned(), (QStringList{"4", "5", "6"}));  // a failed chip's value is not given again
}

TEST_F(SerialRun, ABoxDroppedBeforeItsWriteLeavesItsValueUnusedAndItIsGivenFirst) {
  setUp({"SNX2", "SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=10\nStep=10\nLast=1000"));
  int attempt = 0;
  // Stands in for the start of a thread; an empty result means that the thread could not be
  // started. Write workers are launched in box order, so the second request is box 1's, and later
  // ones, the verify workers included, get a real thread.
  run->setThreadStart([&attempt](std::function<void()> body) -> std::optional<std::thread> {
    if (attempt++ == 1) return std::nullopt;  // box 1's write worker
    return std::thread(std::move(body));
  });
  ASSERT_TRUE(start());
  EXPECT_EQ(assigned(), (QStringList{"10", "20", "30"}));
  EXPECT_EQ(stateOf("#20"), SerialOutcome::Unused);
  // The field is still erased: no block reached this chip, which is what lets its value go back as
  // unused.
  EXPECT_EQ(field(1, 0x100, 2), Bytes({0xFF, 0xFF}));

  run->setThreadStart({});
  host.events.clear();
  ASSERT_TRUE(start());
  // The returned 20 goes out before the counter moves on, and to box 0, since a value is not tied
  // to the box it was first meant for. 30 was used in the first run, so 40 and 50 follow.
  EXPECT_EQ(assigned(), (QStringList{"20", "40", "50"}));
  EXPECT_EQ(field(0, 0x100, 2), Bytes({20, 0}));
  EXPECT_EQ(stateOf("#20"), SerialOutcome::Pass);
}

TEST_F(SerialRun, AReservationWithoutOutcomeIsNeverGivenAgainAndCountsAsInterrupted) {
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  // A program killed between its reservations and their outcomes, with its last line cut
  // short while it was written.
  QFile j(journalPath());
  ASSERT_TRUE(j.open(QIODevice::WriteOnly));
  // The last record has no newline, so the run has to add its own records to a file with a torn
  // end. The count of values left, checked below, comes out right only if those given out after it
  // are read back too.
  j.write("R 1 4242 0 - 1\nR 1 4242 1 2 2\nO unused 4242 1 2 2\nR 1 4242 0 3 3\nR 1 42");
  j.close();
  ASSERT_TRUE(start());
  // 1 is no counter value of this journal ("-": a list's); 2 was unused: given first; 3 is
  // taken; the cut line gave nothing out.
  EXPECT_EQ(assigned(), (QStringList{"2", "1"}));
  const SerialJournal::Fold f = fold();
  // Looks the key up directly because at() throws on a missing one, where stateOf would answer
  // Reserved and hide the difference.
  EXPECT_EQ(f.entries[f.byKey.at("#3")].state, SerialOutcome::Reserved);
  const std::optional<SerialPlan> plan = SerialPlan::Make(SerialSettings::Load(settingsPath()), nullptr, nullptr);
  ASSERT_TRUE(plan);
  const SerialJournal::Status st = SerialJournal::Left(*plan, f, 1, nullptr);
  // 100 values less three. The old list record "1" does not count against the counter; its value 1
  // is taken because this run gave it to box 1.
  EXPECT_EQ(st.left, 97u);  // 1, 2, 3 taken
  EXPECT_EQ(st.next->text, QStringLiteral("4"));
}

TEST_F(SerialRun, ARunStoppedDuringItsWriteLeavesItsValuesInterrupted) {
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  // The second block reported, out of eight, proves that writing is under way. The zero timer puts
  // the stop off until window events are handled, so that StopWorkers does not run inside the
  // signal's own handler.
  QObject::connect(run.get(), &ProgrammingRun::slotProgress, run.get(), [this](int, int blocks) {
    if (blocks == 2) QTimer::singleShot(0, run.get(), [this] { run->StopWorkers(); });
  });
  // Not start(): a stopped run does not report its end through runFinished, so start() would wait
  // until its limit.
  run->BitBtnStartClick();
  // Waits for an outcome in the file. stateOf also gives Reserved while the key is absent, so the
  // condition cannot hold too early.
  ASSERT_TRUE(PumpUntil(host, [this] { return !journal().isEmpty() && fold().entries.size() == 2 &&
                                              stateOf("#1") != SerialOutcome::Reserved; }));
  // Interrupted and not Unused: the write had begun, so the chip may already hold the value and it
  // must not go to another one.
  EXPECT_EQ(stateOf("#1"), SerialOutcome::Interrupted);
  EXPECT_EQ(stateOf("#2"), SerialOutcome::Interrupted);
}

// The run's records are written by the front-end on runFinished; the values' outcomes come
// after them, so that a program killed in between leaves its values reserved (never given
// again), never passed without a record.
TEST_F(SerialRun, TheOutcomesFollowTheRunsRecords) {
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  QByteArray atRecords;
  QObject::connect(run.get(), &ProgrammingRun::runFinished, run.get(), [&] { atRecords = journal(); });
  ASSERT_TRUE(start());
  const QList<QByteArray> seen = atRecords.trimmed().split('\n');
  ASSERT_EQ(seen.size(), 2) << atRecords.constData();
  for (const QByteArray& line : seen) EXPECT_TRUE(line.startsWith("R ")) << line.constData();
  EXPECT_EQ(stateOf("#1"), SerialOutcome::Pass);
  EXPECT_EQ(stateOf("#2"), SerialOutcome::Pass);
}

// A journal on a full disk: the reservation cannot be appended, so no value is handed out
// and no chip is written (two programs would otherwise give the same values).
TEST_F(SerialRun, AReservationThatCannotBeWrittenHandsOutNothing) {
  QTemporaryDir mountDir;
  const auto mount = [&](const QStringList& args) { return QProcess::execute(QStringLiteral("mount"), args) == 0; };
  if (!mount({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=8k"),
              QStringLiteral("tmpfs"), mountDir.path()}))
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  struct Unmount {
    QString path;
    ~Unmount() { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path}); }
  } unmount{mountDir.path()};
  // The journal fills its page exactly (blank lines), the rest of the file system is taken:
  // the next line needs a page that is not there.
  const QString full = QDir(mountDir.path()).filePath(QStringLiteral("kesto-prog.serials"));
  {
    QFile j(full);
    ASSERT_TRUE(j.open(QIODevice::WriteOnly));
    ASSERT_EQ(j.write(QByteArray(4096, '\n')), 4096);
    ASSERT_TRUE(j.flush());
    QFile filler(QDir(mountDir.path()).filePath(QStringLiteral("filler")));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(4096, 'x')) == 4096) {
    }
  }
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  ASSERT_TRUE(QFile::link(full, journalPath()));
  const QByteArray before = box(0).flash();
  ASSERT_TRUE(start());

  const QStringList red = host.texts(LineColour::Red);
  ASSERT_FALSE(red.isEmpty());
  EXPECT_TRUE(red.last().startsWith(QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be written: ")
                                        .arg(QDir::toNativeSeparators(journalPath()))))
      << red.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(assigned().isEmpty());
  EXPECT_EQ(host.eventsOf<run_event::RunEnded>().back().end, RunEnd::SerialRefused);
  EXPECT_EQ(box(0).flash(), before);
  EXPECT_FALSE(box(0).powered());
  EXPECT_EQ(QFileInfo(full).size(), 4096);  // cut back: whole lines only
}

// The station's records as the front-ends hand them to the run: read at every start that
// gives out values, and the journal read again under its lock before the values go out.
TEST_F(SerialRun, RecordsThatCannotBeReadOrAJournalDamagedMeanwhileStopTheRunBeforeAnyChip) {
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nStart=1\nLast=100"));
  const QByteArray before = box(0).flash();
  const auto refused = [&](const QString& line) {
    EXPECT_TRUE(host.has(line, LineColour::Red)) << host.texts(LineColour::Red).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(dailyLogHas(line));
    EXPECT_TRUE(assigned().isEmpty());
    EXPECT_EQ(host.eventsOf<run_event::RunEnded>().back().end, RunEnd::SerialRefused);
    EXPECT_EQ(box(0).flash(), before);
    EXPECT_FALSE(box(0).powered());
  };
  int reads = 0;
  run->setSerialRecords([&] {
    ++reads;
    SerialRecords r;
    r.ok = false;
    r.reason = QStringLiteral("the station database /st/records.sqlite cannot be read: disk I/O error");
    return r;
  });
  ASSERT_TRUE(start());
  refused(QStringLiteral("ERROR! Serial numbers: the station database /st/records.sqlite cannot be read: disk I/O error. "
                         "No chip was written."));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(journal().isEmpty());

  // Another program's journal line damaged between the start's reading and the reservation.
  run->setSerialRecords([this] {
    QFile j(journalPath());
    EXPECT_TRUE(j.open(QIODevice::Append));
    j.write("R 1 1 0 7 7\nR broken\n");
    SerialRecords r;
    r.database = QStringLiteral("/st/records.sqlite");
    return r;
  });
  host.events.clear();
  ASSERT_TRUE(start());
  refused(QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be read: line 2 is no journal line. Run "
                         "\"kesto-cli serial check --repair\" (README, Serial numbers). No chip was written.")
              .arg(QDir::toNativeSeparators(journalPath())));
  EXPECT_EQ(journal(), QByteArray("R 1 1 0 7 7\nR broken\n"));  // nothing reserved
}

// ---- Running out ------------------------------------------------------------------------

TEST_F(SerialRun, RunningOutMidListStopsTheRunBeforeAnyChipIsTouched) {
  QFile list(dir.filePath(QStringLiteral("list.txt")));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  // Five values for two boxes: two runs use four, and the third finds one left where it needs two.
  list.write("A1\nA2\nA3\nA4\nA5\n");
  list.close();
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=2\nList=list.txt"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  EXPECT_EQ(assigned(), (QStringList{"A1", "A2", "A3", "A4"}));
  // Taken after the two good runs, so the chip holds A3 and its image at this point; the refused
  // start must leave exactly that.
  const QByteArray before0 = box(0).flash();
  host.events.clear();
  ASSERT_TRUE(start());
  EXPECT_TRUE(host.has(QStringLiteral("ERROR! Serial numbers: 1 left, 2 boxes found. No chip was written."), LineColour::Red));
  EXPECT_TRUE(dailyLogHas(QStringLiteral("ERROR! Serial numbers: 1 left, 2 boxes found. No chip was written.")));
  EXPECT_TRUE(assigned().isEmpty());
  EXPECT_EQ(host.eventsOf<run_event::RunEnded>().back().end, RunEnd::SerialsExhausted);
  EXPECT_EQ(box(0).flash(), before0);
  EXPECT_FALSE(box(0).powered());
  // Reserving is all or nothing: the one value that was left is not recorded for box 0 either.
  // This asks hasKey because stateOf would give Reserved for an absent key.
  EXPECT_FALSE(hasKey("=A5"));
}

TEST_F(SerialRun, ACounterNearItsEndSaysSoAtEveryStart) {
  // Each start takes two of the 20 values, and the figure in the warning is what was left before
  // the start's own reservation: 20 - 8 * 2 = 4 at the ninth, 20 - 9 * 2 = 2 at the tenth.
  setUp({"SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=1\nStart=1\nLast=20"));
  const QString warning = QStringLiteral("Serial numbers: only %1 of 20 left (10 % or fewer).");
  for (int r = 0; r < 9; ++r) ASSERT_TRUE(start());
  // The 9th start had 4 left (20 %): nothing said.
  EXPECT_FALSE(host.texts(LineColour::Red).join(QLatin1Char('\n')).contains(QLatin1String("Serial numbers: only")));
  // The warning does not hold up the run: the last two values are still given out here, which
  // leaves 0 for the next start.
  ASSERT_TRUE(start());  // 2 left, exactly 10 %
  EXPECT_TRUE(host.has(warning.arg(2), LineColour::Red));
  EXPECT_TRUE(dailyLogHas(warning.arg(2)));
  ASSERT_TRUE(start());  // none left for two boxes: the run does not start, and says why
  EXPECT_TRUE(host.has(QStringLiteral("ERROR! Serial numbers: 0 left, 2 boxes found. No chip was written."), LineColour::Red));
}

// ---- Verify-only read-back -----------------------------------------------------------------

TEST_F(SerialRun, AVerifyOnlyRunReadsEachValueBackIncludingABlankField) {
  // A first, writing run gives the boxes 7000, 7001 and 7002. Two chips are then changed behind
  // the program's back before the same run verifies them without writing.
  setUp({"SNX2", "SNX2", "SNX2"}, QStringLiteral("Address=0x100\nSize=4\nStart=7000\nLast=9999\nFormat=dec"));
  ASSERT_TRUE(start());
  // Box 1's chip gets the plain image, with the field erased; box 2's one other byte wrong.
  QByteArray plain = ChipBytes(romBytes, false);
  // Four bytes of 0xFF are what an erased field looks like, and the read-back must call it blank
  // instead of decoding it.
  plain.replace(0x100, 4, QByteArray(4, static_cast<char>(0xFF)));
  box(1).setFlash(0, plain);
  // Flips one bit at 0x180, well away from the field at 0x100 to 0x103, so this verdict tests the
  // comparison of the image.
  box(2).setFlash(0x180, QByteArray(1, static_cast<char>(ChipBytes(romBytes, false).at(0x180) ^ 0x01)));

  host.program = false;
  host.events.clear();
  ASSERT_TRUE(start());
  EXPECT_TRUE(host.has(QStringLiteral("KESTO: 0 - Serial number 7000 found."), LineColour::Green));
  EXPECT_TRUE(dailyLogHas(QStringLiteral("KESTO: 0 - Serial number 7000 found.")));
  EXPECT_TRUE(host.has(QStringLiteral("KESTO: 1 - Serial number field blank."), LineColour::Red));
  // The verify workers end in any order: each box's own.
  ASSERT_EQ(host.eventsOf<run_event::SerialFound>().size(), 2u);
  ASSERT_EQ(host.eventsOf<run_event::SerialFound>(0).size(), 1u);
  EXPECT_EQ(host.eventsOf<run_event::SerialFound>(0)[0].value, QStringLiteral("7000"));
  EXPECT_FALSE(host.eventsOf<run_event::SerialFound>(0)[0].blank);
  ASSERT_EQ(host.eventsOf<run_event::SerialFound>(1).size(), 1u);
  EXPECT_TRUE(host.eventsOf<run_event::SerialFound>(1)[0].blank);
  // The rest of the image is compared as before.
  const auto verdicts = host.eventsOf<run_event::BoxVerdict>();
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].verdict, Verdict::Pass);
  // A blank field does not fail the box: a verify-only run reports what the field holds and leaves
  // it out of the comparison.
  EXPECT_EQ(verdicts[1].verdict, Verdict::Pass);
  EXPECT_EQ(verdicts[2].verdict, Verdict::Fail);
  // No value was given out by a run that writes nothing.
  EXPECT_TRUE(assigned().isEmpty());
  // The entries are the three from the first run; reading back adds none.
  EXPECT_EQ(fold().entries.size(), 3u);
}

// Programs sharing one journal reserve under one lock: many reservations at once from
// several threads (each its own SerialJournal, as each program has) never give a value twice.
TEST(SerialJournalShared, ReservationsAtOnceNeverGiveAValueTwice) {
  QTemporaryDir dir;
  const QString settings = dir.filePath(QStringLiteral("kesto-prog.ini"));
  SerialSettings s;
  for (const auto& [key, value] : {std::pair{"Address", "0x100"}, {"Size", "4"}, {"Start", "1"}, {"Last", "1000000"}})
    s.set(QString::fromLatin1(key), QString::fromLatin1(value));
  const std::optional<SerialPlan> plan = SerialPlan::Make(s, nullptr, nullptr);
  ASSERT_TRUE(plan);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::vector<QString>> given(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      SerialJournal journal(SerialJournal::PathFor(settings), settings);
      for (int r = 0; r < kRounds; ++r) {
        std::vector<SerialValue> values;
        QString reason;
        if (!journal.reserve(*plan, {0, 1, 2}, nullptr, &values, nullptr, &reason)) {
          ++failures[static_cast<std::size_t>(t)];
          continue;
        }
        for (const SerialValue& v : values) given[static_cast<std::size_t>(t)].push_back(v.text);
      }
    });
  for (std::thread& t : threads) t.join();
  std::set<QString> all;
  std::size_t count = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
    count += given[static_cast<std::size_t>(t)].size();
    all.insert(given[static_cast<std::size_t>(t)].begin(), given[static_cast<std::size_t>(t)].end());
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRounds * 3));
  EXPECT_EQ(all.size(), count) << "a value was given twice";
  QFile f(SerialJournal::PathFor(settings));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const SerialJournal::Fold fold = SerialJournal::FoldText(f.readAll());
  EXPECT_EQ(fold.entries.size(), count);
  for (const SerialJournal::Entry& e : fold.entries) EXPECT_TRUE(e.doubleGiven.isEmpty()) << e.text.toStdString();
}

// ---- The plan on its own ------------------------------------------------------------------

TEST(SerialPlanDecode, TheReadBackIsTheValuesText) {
  struct Case {
    QString section;
    QByteArray field;
    QString text;
  };
  // Address is left out here and added in the loop. 78 56 34 12 read low byte first is 0x12345678
  // = 305419896, 01 02 read high byte first is 258, and dec keeps its leading zeros, so "0042"
  // does not become "42".
  const Case cases[] = {
      {QStringLiteral("Size=4\nStart=1\nLast=0xFFFFFFFF\nFormat=le"), Bytes({0x78, 0x56, 0x34, 0x12}), QStringLiteral("305419896")},
      {QStringLiteral("Size=2\nStart=1\nLast=0xFFFF\nFormat=be"), Bytes({0x01, 0x02}), QStringLiteral("258")},
      {QStringLiteral("Size=4\nStart=1\nLast=9999\nFormat=dec"), QByteArray("0042"), QStringLiteral("0042")},
  };
  for (const Case& c : cases) {
    SerialSettings s;
    s.set(QStringLiteral("Address"), QStringLiteral("0x100"));
    // Splits at the first "=": the name before it, all the rest as the value.
    for (const QString& line : c.section.split(QLatin1Char('\n'))) s.set(line.section('=', 0, 0), line.section('=', 1));
    QStringList refusals;
    const std::optional<SerialPlan> plan = SerialPlan::Make(s, nullptr, &refusals);
    ASSERT_TRUE(plan) << refusals.join(QLatin1Char('\n')).toStdString();
    // Starts out true, so the check below passes only if Decode itself clears it.
    bool blank = true;
    EXPECT_EQ(plan->Decode(c.field, &blank), c.text);
    EXPECT_FALSE(blank);
    // And what is written decodes to the value's text.
    const std::optional<SerialValue> v = plan->counterValue(0);
    ASSERT_TRUE(v);
    EXPECT_EQ(plan->Decode(v->bytes, &blank), v->text);
  }
}

}  // namespace
}  // namespace kesto::test
