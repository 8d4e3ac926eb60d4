// The settings file of the window program.
#include "base/app_settings.h"
#include "base/shared_file.h"
#include "support/read_only_folder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

namespace kesto {
namespace {

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path() const { return dir_.filePath("kesto-prog.ini"); }
  void write(const QByteArray& text) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  QByteArray read() const {
    QFile f(path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QTemporaryDir dir_;
};

void ExpectDefaults(const AppSettings& s) {
  EXPECT_EQ(s.Top, 0);
  EXPECT_EQ(s.Left, 0);
  EXPECT_TRUE(s.Prog);
  EXPECT_TRUE(s.Veri);
  EXPECT_FALSE(s.Auto);
  EXPECT_FALSE(s.FastVerify);
  EXPECT_FALSE(s.IndependentBoxes);
  EXPECT_EQ(s.PassCount, 0);
  EXPECT_EQ(s.FailCount, 0);
  EXPECT_EQ(s.File, "");
  EXPECT_EQ(s.BridgeLibrary, "zbbrix");
  EXPECT_EQ(s.BridgeBench, "");
  EXPECT_EQ(s.TestCode, "KWZPLMOR");
  EXPECT_TRUE(s.BenchView);
}

TEST_F(AppSettingsTest, DefaultsForMissingFileSectionsAndUnreadableValues) {
  SCOPED_TRACE("no file");
  ExpectDefaults(AppSettings::Load(path()));

  write("[Other]\r\nTop=5\r\n");
  {
    SCOPED_TRACE("no known section");
    ExpectDefaults(AppSettings::Load(path()));
  }

  write("[Window]\r\nTop=abc\r\nLeft=\r\n"
        "[Settings]\r\nProg=yes\r\nVeri=\r\nAuto=maybe\r\nFastVerify=on\r\nIndependentBoxes=yes\r\nPassCount=abc\r\nFailCount=1.5\r\n");
  {
    SCOPED_TRACE("values that are no numbers or do not fit");
    ExpectDefaults(AppSettings::Load(path()));
  }
}

TEST_F(AppSettingsTest, ReadsHexCaseAndOddValues) {
  write("[WINDOW]\r\ntop=0x20\r\nLEFT=$1F\r\n"
        "[settings]\r\nPROG=0\r\nveri=0x0\r\nAuto=2\r\nfastverify=1\r\nindependentboxes=1\r\n"
        "passcount=-4\r\nFailCount=  17  \r\n"
        "FIle=C:\\Roms, old\\SNX2 v1.rom\r\n"
        "testcode=ABC\r\n"
        "[bridge]\r\nlibrary=C:\\Drivers\\zbbrix.dll\r\nBENCH=benches/four.ini\r\n"
        "[BENCH]\r\nview=0\r\n");
  const AppSettings s = AppSettings::Load(path());
  EXPECT_EQ(s.Top, 32);
  EXPECT_EQ(s.Left, 31);
  EXPECT_FALSE(s.Prog);
  EXPECT_FALSE(s.Veri);
  EXPECT_TRUE(s.Auto);  // any number but 0 is yes
  EXPECT_TRUE(s.FastVerify);
  EXPECT_TRUE(s.IndependentBoxes);
  EXPECT_EQ(s.PassCount, 0);  // a count is never below zero
  EXPECT_EQ(s.FailCount, 17);
  EXPECT_EQ(s.File, "C:\\Roms, old\\SNX2 v1.rom");
  EXPECT_EQ(s.TestCode, "ABC");
  EXPECT_EQ(s.BridgeLibrary, "C:\\Drivers\\zbbrix.dll");
  EXPECT_EQ(s.BridgeBench, "benches/four.ini");
  EXPECT_FALSE(s.BenchView);
}

TEST_F(AppSettingsTest, RoundTripOfEveryValue) {
  AppSettings s;
  s.Top = 120;
  s.Left = -8;  // a window on a monitor left of the main one
  s.Prog = false;
  s.Veri = true;
  s.Auto = true;
  s.PassCount = 2147483647;
  s.FailCount = 2;
  s.File = "C:\\My Roms ;2024\\a,b\\SNX1 image.rom";
  s.BridgeLibrary = "/opt/zb/libzbbrix.so";
  s.BridgeBench = "benches/mixed.ini";
  s.TestCode = "QWERTY";
  QString error;
  ASSERT_TRUE(s.Save(path(), &error)) << error.toStdString();

  const AppSettings back = AppSettings::Load(path());
  EXPECT_EQ(back.Top, s.Top);
  EXPECT_EQ(back.Left, s.Left);
  EXPECT_EQ(back.Prog, s.Prog);
  EXPECT_EQ(back.Veri, s.Veri);
  EXPECT_EQ(back.Auto, s.Auto);
  EXPECT_EQ(back.PassCount, s.PassCount);
  EXPECT_EQ(back.FailCount, s.FailCount);
  EXPECT_EQ(back.File, s.File);
  EXPECT_EQ(back.BridgeLibrary, s.BridgeLibrary);
  EXPECT_EQ(back.BridgeBench, s.BridgeBench);
  EXPECT_EQ(back.TestCode, s.TestCode);
}

TEST_F(AppSettingsTest, NewFileIsWrittenInTheCloseOrder) {
  AppSettings s;
  s.File = "C:\\a.rom";
  ASSERT_TRUE(s.Save(path()));
  EXPECT_EQ(read(),
            "[Window]\r\nTop=0\r\nLeft=0\r\n\r\n"
            "[Settings]\r\nPassCount=0\r\nFailCount=0\r\nProg=1\r\nVeri=1\r\nAuto=0\r\n"
            "File=C:\\a.rom\r\nTestCode=KWZPLMOR\r\n\r\n"
            "[Bridge]\r\nLibrary=zbbrix\r\nBench=\r\n");
}

TEST_F(AppSettingsTest, SaveKeepsUnknownKeysAndTheFileSpelling) {
  write("[Settings]\r\nFIle=old.rom\r\nOperator=Anna\r\n[Custom]\r\nX=1\r\n");
  AppSettings s = AppSettings::Load(path());
  EXPECT_EQ(s.File, "old.rom");
  s.File = "new.rom";
  ASSERT_TRUE(s.Save(path()));
  const QByteArray text = read();
  EXPECT_TRUE(text.contains("FIle=new.rom\r\n"));
  EXPECT_FALSE(text.contains("old.rom"));
  EXPECT_TRUE(text.contains("Operator=Anna\r\n"));
  EXPECT_TRUE(text.contains("[Custom]\r\nX=1\r\n"));
  EXPECT_EQ(AppSettings::Load(path()).File, "new.rom");
}

TEST_F(AppSettingsTest, UnwritablePlaceIsReportedWithThePath) {
  write("not a folder");
  const QString bad = path() + "/kesto-prog.ini";  // below a plain file
  QString error;
  EXPECT_FALSE(AppSettings().Save(bad, &error));
  EXPECT_TRUE(error.startsWith("Unable to write to ")) << error.toStdString();
  EXPECT_TRUE(error.contains("kesto-prog.ini")) << error.toStdString();
  EXPECT_EQ(read(), "not a folder");  // the existing file beside it is untouched
}

// [Settings] LatencyTimer: taken from 1 to 255 ms, else refused with the default and the
// text kept for the red start-up line; the file keeps the operator's line when saved.
struct LatencyCase {
  const char* name;
  const char* line;  // the whole line under [Settings]; empty: no such line
  int ms;
  const char* refused;  // nullptr: not refused
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LatencyTimerSetting : public AppSettingsTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyTimerSetting, IsTakenInRangeAndRefusedOtherwise) {
  const LatencyCase& c = GetParam();
  write(QByteArray("[Settings]\r\nPassCount=7\r\n") + c.line + "\r\n");

  const AppSettings s = AppSettings::Load(path());
  EXPECT_EQ(s.LatencyTimer, c.ms);
  if (c.refused) {
    ASSERT_TRUE(s.LatencyTimerRefused.has_value());
    EXPECT_EQ(*s.LatencyTimerRefused, QString::fromLatin1(c.refused));
  } else {
    EXPECT_FALSE(s.LatencyTimerRefused.has_value()) << s.LatencyTimerRefused->toStdString();
  }
  EXPECT_EQ(s.PassCount, 7);

  // Saving writes the other values and leaves the line as it was.
  AppSettings changed = s;
  changed.PassCount = 8;
  changed.LatencyTimer = 99;
  ASSERT_TRUE(changed.Save(path()));
  const QByteArray text = read();
  EXPECT_TRUE(text.contains("PassCount=8"));
  if (*c.line) {
    EXPECT_TRUE(text.contains(QByteArray(c.line) + "\r\n")) << text.toStdString();
  } else {
    EXPECT_FALSE(text.contains("LatencyTimer")) << text.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, LatencyTimerSetting,
    ::testing::Values(LatencyCase{"Missing", "", 4, nullptr},
                      LatencyCase{"Least", "LatencyTimer=1", 1, nullptr},
                      LatencyCase{"Default", "LatencyTimer=4", 4, nullptr},
                      LatencyCase{"Most", "latencytimer=255", 255, nullptr},
                      LatencyCase{"Hex", "LatencyTimer=0x10", 16, nullptr},
                      LatencyCase{"Zero", "LatencyTimer=0", 4, "0"},
                      LatencyCase{"AboveAByte", "LatencyTimer=256", 4, "256"},
                      LatencyCase{"Negative", "LatencyTimer=-2", 4, "-2"},
                      LatencyCase{"NotANumber", "LatencyTimer=fast", 4, "fast"},
                      LatencyCase{"Fraction", "LatencyTimer=1.5", 4, "1.5"},
                      LatencyCase{"Empty", "LatencyTimer=", 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyTimerText, NamesTheValueTheRangeAndTheDefault) {
  EXPECT_EQ(LatencyTimerRefusedText(QStringLiteral("fast")),
            QStringLiteral("ERROR! Settings: LatencyTimer=fast is not a number from 1 to 255 (ms); 4 ms is used."));
}

// A yield counter beyond the 32-bit range stays at its limit: it is not silently set back to 0.
TEST_F(AppSettingsTest, CountersBeyondTheirRangeStayAtTheirLimit) {
  write("[Settings]\r\nPassCount=3000000000\r\nFailCount=-7\r\n");
  const AppSettings s = AppSettings::Load(path());
  EXPECT_EQ(s.PassCount, 2147483647);
  EXPECT_EQ(s.FailCount, 0);
}

// Two programs share the counters: each adds what it counted since its last save to what
// the file holds at that moment; Reset writes zero; a counter stops at INT_MAX.
TEST_F(AppSettingsTest, YieldFileAddsEachProgramsChangeToWhatTheFileHolds) {
  write("[Window]\r\nTop=5\r\n[Settings]\r\nPassCount=10\r\nFailCount=2\r\n");
  YieldFile window(path(), 10, 2);
  YieldFile cli(path(), 10, 2);

  YieldFile::Saved saved = cli.save(14, 2);  // four passes
  ASSERT_TRUE(saved.ok) << saved.error.toStdString();
  EXPECT_EQ(saved.PassCount, 14);
  saved = window.save(11, 3);  // one pass, one fail, counted before it knew of the others
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(saved.PassCount, 15);
  EXPECT_EQ(saved.FailCount, 3);
  saved = cli.save(15, 2);  // one more pass: its base is its own last save
  EXPECT_EQ(saved.PassCount, 16);
  EXPECT_EQ(saved.FailCount, 3);
  EXPECT_EQ(AppSettings::Load(path()).Top, 5) << "other keys kept";

  saved = window.reset();
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(AppSettings::Load(path()).PassCount, 0);
  saved = cli.save(16, 4);  // one fail after the reset
  EXPECT_EQ(saved.PassCount, 0);
  EXPECT_EQ(saved.FailCount, 1);

  write("[Settings]\r\nPassCount=2147483640\r\nFailCount=0\r\n");
  YieldFile full(path(), 2147483640, 0);
  saved = full.save(2147483647, 0);
  saved = cli.save(26, 4);  // ten more: the counter stops at its limit
  EXPECT_TRUE(saved.ok);
  EXPECT_TRUE(saved.saturated);
  EXPECT_EQ(AppSettings::Load(path()).PassCount, 2147483647);
}

// Saving the settings and the counters edits the file: every line the programs do not own
// stays where it was, byte for byte.
TEST_F(AppSettingsTest, SavingKeepsEveryLineTheProgramsDoNotOwn) {
  write("; station 4, line B\r\n# set up by the line's engineer\r\n\r\n[Window]\r\nTop=10\r\nLeft=20\r\n"
        "[Settings]\r\n; the counters below are shared\r\nPassCount=3\r\nFailCount=1\r\nOperator=Anna\r\n"
        "this line is no key\r\nProg=1\r\nVeri=1\r\nAuto=0\r\nFile=a.rom\r\nTestCode=KWZPLMOR\r\nLatencyTimer= 2\r\nFastVerify= 1\r\nIndependentBoxes= 1\r\n\r\n"
        "[Bridge]\r\nLibrary=zbbrix\r\nBench=\r\n\r\n[Custom]\r\nX=1\r\n; the end\r\n");
  YieldFile yield(path(), 3, 1);
  ASSERT_TRUE(yield.save(5, 1).ok);
  AppSettings s = AppSettings::Load(path());
  EXPECT_TRUE(s.FastVerify);
  EXPECT_TRUE(s.IndependentBoxes);
  s.Top = 11;
  s.File = "b.rom";
  QString error;
  ASSERT_TRUE(s.Save(path(), &error, AppSettings::Counters::Keep)) << error.toStdString();
  EXPECT_EQ(read(),
            "; station 4, line B\r\n# set up by the line's engineer\r\n\r\n[Window]\r\nTop=11\r\nLeft=20\r\n"
            "[Settings]\r\n; the counters below are shared\r\nPassCount=5\r\nFailCount=1\r\nOperator=Anna\r\n"
            "this line is no key\r\nProg=1\r\nVeri=1\r\nAuto=0\r\nFile=b.rom\r\nTestCode=KWZPLMOR\r\nLatencyTimer= 2\r\nFastVerify= 1\r\nIndependentBoxes= 1\r\n\r\n"
            "[Bridge]\r\nLibrary=zbbrix\r\nBench=\r\n\r\n[Custom]\r\nX=1\r\n; the end\r\n");
  EXPECT_FALSE(QFile::exists(path() + ".bak")) << "nothing to keep: every counter was readable";
}

// A counter whose text is not a count reads as 0 and goes on from there, but its text is
// never lost: the file is copied beside it once, before the first save that replaces it.
TEST_F(AppSettingsTest, ACounterThatCannotBeReadIsKeptInACopyBeforeItIsReplaced) {
  for (const char* text : {"123 ; note", "123abc", "1e3", "12.5", "-5", ""}) {
    SCOPED_TRACE(text);
    QFile::remove(path() + ".bak");
    const QByteArray before = QByteArray("[Settings]\r\nPassCount=") + text + "\r\nFailCount=4\r\n";
    write(before);
    const AppSettings s = AppSettings::Load(path());
    EXPECT_EQ(s.PassCount, 0);
    EXPECT_EQ(s.CountersRefused, QStringList{QStringLiteral("PassCount=%1").arg(QString::fromLatin1(text).trimmed())});

    YieldFile yield(path(), s.PassCount, s.FailCount);
    YieldFile::Saved saved = yield.save(1, 4);
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();
    EXPECT_EQ(saved.unreadable, s.CountersRefused);
    EXPECT_EQ(saved.keptIn, path() + ".bak");
    QFile copy(path() + ".bak");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), before);
    EXPECT_EQ(read(), "[Settings]\r\nPassCount=1\r\nFailCount=4\r\n");

    saved = yield.save(2, 4);  // readable now: no second copy
    EXPECT_TRUE(saved.unreadable.isEmpty());
    EXPECT_FALSE(QFile::exists(path() + ".bak.2"));
  }
  EXPECT_EQ(CounterRefusedText("PassCount=12.5"),
            QStringLiteral("ERROR! Settings: PassCount=12.5 is not a count of boxes; the count goes on from 0."));
}

// A second counter that cannot be read, with the copy of the first still beside the file:
// the new copy takes the next free name, the first stays as it was, and the counters are saved.
TEST_F(AppSettingsTest, ASecondUnreadableCounterIsKeptInTheNextFreeCopy) {
  const QByteArray first = "[Settings]\r\nPassCount=12.5\r\nFailCount=0\r\n";
  {
    QFile bak(path() + ".bak");
    ASSERT_TRUE(bak.open(QIODevice::WriteOnly));
    bak.write(first);
  }
  const QByteArray before = "[Settings]\r\nPassCount=7\r\nFailCount=3x\r\n";
  write(before);
  YieldFile yield(path(), 7, 0);
  const YieldFile::Saved saved = yield.save(8, 1);
  ASSERT_TRUE(saved.ok) << saved.error.toStdString();
  EXPECT_EQ(saved.keptIn, path() + ".bak.2");
  EXPECT_EQ(saved.unreadable, QStringList{QStringLiteral("FailCount=3x")});
  QFile copy(path() + ".bak.2");
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), before);
  QFile bak(path() + ".bak");
  ASSERT_TRUE(bak.open(QIODevice::ReadOnly));
  EXPECT_EQ(bak.readAll(), first) << "the first copy is never written over";
  EXPECT_EQ(read(), "[Settings]\r\nPassCount=8\r\nFailCount=1\r\n");
}

// A file that is not a settings file (an image named by mistake) is never written over.
TEST_F(AppSettingsTest, AFileThatIsNotASettingsFileIsNeitherTakenNorWritten) {
  QByteArray image(4096, '\0');
  for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  write(image);
  ASSERT_TRUE(SettingsFileProblem(path()));
  EXPECT_TRUE(SettingsFileProblem(path())->contains("is not a settings file")) << SettingsFileProblem(path())->toStdString();
  QString error;
  EXPECT_FALSE(AppSettings().Save(path(), &error));
  EXPECT_TRUE(error.contains("it is not a settings file")) << error.toStdString();
  YieldFile yield(path(), 0, 0);
  EXPECT_FALSE(yield.save(1, 0).ok);
  EXPECT_EQ(read(), image);

  write("[Settings]\r\nPassCount=1\r\n");
  EXPECT_FALSE(SettingsFileProblem(path()));
  EXPECT_FALSE(SettingsFileProblem(dir_.filePath("missing.ini")));
}

// The reason given is the system's own: a read-only file system is not "permission denied".
TEST_F(AppSettingsTest, AFolderThatTakesNoFileIsReportedWithItsOwnReason) {
  const test::ReadOnlyFolder folder(dir_.filePath("ro"));
  if (!folder.ready()) GTEST_SKIP() << "no read-only folder can be had here (root without the right to mount)";
  QString error;
  EXPECT_FALSE(AppSettings().Save(QDir(folder.path()).filePath("kesto-prog.ini"), &error));
  EXPECT_TRUE(error.contains(folder.readOnlyFileSystem() ? "Read-only file system" : "Permission denied"))
      << error.toStdString();
  if (folder.readOnlyFileSystem()) {
    EXPECT_FALSE(error.contains("ermission denied")) << error.toStdString();
  }
}

// A wait for another program's lock gives up at once when the waits are given up (a second
// request to end the program while its records are written), and says so.
TEST_F(AppSettingsTest, ALockWaitGivesUpWhenTheWaitsAreGivenUp) {
  QLockFile other(path() + ".lock");
  ASSERT_TRUE(other.lock());
  GiveUpLockWaits();
  QString reason;
  SharedFileLock lock(path());
  const bool taken = lock.take(&reason);
  ResumeLockWaits();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(reason.contains("the wait was given up")) << reason.toStdString();
  other.unlock();
  SharedFileLock again(path());
  EXPECT_TRUE(again.take(&reason)) << reason.toStdString();
}

// What a save writes first (the run's other records) is written with the counters' lock held
// and before the counters, also when there is nothing to add; never when the lock cannot be had.
TEST_F(AppSettingsTest, ASaveWritesWhatComesFirstUnderTheLockBeforeTheCounters) {
  write("[Settings]\r\nPassCount=3\r\nFailCount=1\r\n");
  YieldFile yield(path(), 3, 1);
  int calls = 0;
  const auto first = [&] {
    ++calls;
    EXPECT_EQ(AppSettings::Load(path()).PassCount, 3) << "the counters were written first";
    QLockFile probe(path() + ".lock");
    EXPECT_FALSE(probe.tryLock(0)) << "the counters' lock is not held";
  };
  ASSERT_TRUE(yield.save(5, 1, first).ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(AppSettings::Load(path()).PassCount, 5);
  ASSERT_TRUE(yield.save(5, 1, [&] { ++calls; }).ok);  // nothing to add
  EXPECT_EQ(calls, 2);

  QLockFile other(path() + ".lock");
  ASSERT_TRUE(other.lock());
  GiveUpLockWaits();
  const YieldFile::Saved held = yield.save(6, 1, [&] { ++calls; });
  ResumeLockWaits();
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(calls, 2);
}

TEST(SettingsPath, SameFolderSameBaseNameIni) {
  const struct {
    const char* exe;
    const char* ini;
  } cases[] = {
      {"/opt/kesto/kesto-prog", "/opt/kesto/kesto-prog.ini"},
      {"C:/KESTO/KestoProg.exe", "C:/KESTO/KestoProg.ini"},
      {"/opt/kesto.v3/prog.v2.exe", "/opt/kesto.v3/prog.v2.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(SettingsPathFor(c.exe), c.ini);
  }
}

}  // namespace
}  // namespace kesto
