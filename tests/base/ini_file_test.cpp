// The INI reader/writer behind the settings file and the bench description.
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

namespace kesto {
namespace {

TEST(IniFileNumbers, ParsesAsTheSettingsFileReadsThem) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  };
  const Case cases[] = {
      {"12", 12},          {" 12 ", 12},       {"-5", -5},          {"+7", 7},
      {"0x10", 16},        {"0X1f", 31},       {"$10", 16},         {"$ff", 255},
      {"-0x10", -16},      {"0", 0},           {"", std::nullopt},  {"0x", std::nullopt},
      {"$", std::nullopt}, {"12a", std::nullopt}, {"1e3", std::nullopt}, {"0x1G", std::nullopt},
      {"--5", std::nullopt}, {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no number here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IniFile::parseNumber(QString::fromUtf8(c.text)), c.want);
  }
}

TEST(IniFileRead, SectionsAndKeysIgnoreCaseCommentsAndOddLines) {
  const IniFile ini = IniFile::fromText(
      "; leading comment\r\n"
      "stray=before any section\r\n"
      "[window]\r\n"
      "  TOP = 0x20 \r\n"
      "   ; indented comment\r\n"
      "Left=$10\r\n"
      "[Settings]\r\n"
      "FIle=C:\\Roms\\a,b;c.rom\r\n"
      "Prog=1\r\n"
      "Prog=0\r\n"
      "=no key\r\n"
      "[WINDOW]\r\n"
      "Extra=yes\r\n");
  EXPECT_EQ(ini.intValue("Window", "Top", -1), 0x20);
  EXPECT_EQ(ini.intValue("WINDOW", "left", -1), 16);
  EXPECT_EQ(ini.value("Settings", "File"), "C:\\Roms\\a,b;c.rom");
  EXPECT_TRUE(ini.boolValue("Settings", "Prog", false));  // the first of a repeated key counts
  EXPECT_EQ(ini.value("window", "Extra"), "yes");         // a repeated section joins the first
  EXPECT_EQ(ini.sections(), QStringList({"window", "Settings"}));
  EXPECT_EQ(ini.keys("window"), QStringList({"TOP", "Left", "Extra"}));
  EXPECT_FALSE(ini.contains("Settings", "stray"));
}

// The settings file has comment lines only: a value runs to the end of its line. The bench
// description also takes comments after values and '#' lines.
TEST(IniFileRead, ValuesRunToTheLineEndUnlessCommentsMayFollowThem) {
  const QByteArray text =
      "[S]\r\n"
      "File=D:\\roms\\v1 ;old\\x.rom\r\n"
      "Top=5 ; five\r\n"
      "Quoted=\"x ;y\" ; note\r\n"
      "#Hash=1\r\n"
      ";Semi=1\r\n";
  struct Case {
    IniFile::Comments comments;
    const char *file, *top, *quoted;
    bool hashKey;
  } const cases[] = {
      {IniFile::Comments::WholeLines, "D:\\roms\\v1 ;old\\x.rom", "5 ; five", "\"x ;y\" ; note", true},
      {IniFile::Comments::AfterValuesToo, "D:\\roms\\v1", "5", "x ;y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const IniFile ini = IniFile::fromText(text, c.comments);
    EXPECT_EQ(ini.value("S", "File"), QString::fromUtf8(c.file));
    EXPECT_EQ(ini.value("S", "Top"), QString::fromUtf8(c.top));
    EXPECT_EQ(ini.value("S", "Quoted"), QString::fromUtf8(c.quoted));
    EXPECT_EQ(ini.contains("S", "#Hash"), c.hashKey);
    EXPECT_FALSE(ini.contains("S", ";Semi"));
  }
}

TEST(IniFileRead, ByteOrderMarkDoesNotHideTheFirstSection) {
  const IniFile ini = IniFile::fromText("\xEF\xBB\xBF[Window]\r\nTop=5\r\n");
  EXPECT_EQ(ini.intValue("Window", "Top", 0), 5);
  EXPECT_EQ(ini.encoding(), IniFile::Encoding::Utf8);
}

TEST(IniFileRead, QuotedValuesAreTakenBetweenTheQuotes) {
  const IniFile ini = IniFile::fromText(
      "[S]\n"
      "A=\"  padded  \"\n"
      "B=\"x ;y\"\n"
      "C=\"unclosed\n"
      "D=a\"b\"\n");
  EXPECT_EQ(ini.value("S", "A"), "  padded  ");
  EXPECT_EQ(ini.value("S", "B"), "x ;y");
  EXPECT_EQ(ini.value("S", "C"), "\"unclosed");
  EXPECT_EQ(ini.value("S", "D"), "a\"b\"");
}

// A file that is not valid UTF-8 (written by an older tool in the 8-bit code page) is read
// in that code page and written back in it; text the code page cannot hold goes to UTF-8.
TEST(IniFileEncoding, AnEightBitFileIsReadAndWrittenInItsCodePage) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "the 8-bit code page depends on the system here";
#endif
  const QString pruefung = QStringLiteral("C:\\roms\\Pr\u00FCfung.rom");
  struct Case {
    const char* name;
    QByteArray file;
    IniFile::Encoding read;
    QString newValue;  // set before writing (empty: none)
    QByteArray written;
  } const cases[] = {
      {"latin-1", "[S]\r\nFile=C:\\roms\\Pr\xFC" "fung.rom\r\n", IniFile::Encoding::EightBit, {},
       "[S]\r\nFile=C:\\roms\\Pr\xFC" "fung.rom\r\n"},
      {"utf-8", "[S]\r\nFile=C:\\roms\\Pr\xC3\xBC" "fung.rom\r\n", IniFile::Encoding::Utf8, {},
       "[S]\r\nFile=C:\\roms\\Pr\xC3\xBC" "fung.rom\r\n"},
      {"latin-1, then a name beyond it", "[S]\r\nFile=C:\\roms\\Pr\xFC" "fung.rom\r\n",
       IniFile::Encoding::EightBit, QStringLiteral("\u0141\u00F3d\u017A.rom"),
       "[S]\r\nFile=C:\\roms\\Pr\xC3\xBC" "fung.rom\r\nNew=\xC5\x81\xC3\xB3" "d\xC5\xBA.rom\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("x.ini");
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.file);
    }
    IniFile ini;
    ASSERT_TRUE(ini.load(path));
    EXPECT_EQ(ini.encoding(), c.read);
    EXPECT_EQ(ini.value("S", "File"), pruefung);
    if (!c.newValue.isEmpty()) ini.setValue("S", "New", c.newValue);
    ASSERT_TRUE(ini.save(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), c.written);
    IniFile back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.value("S", "File"), pruefung);
    if (!c.newValue.isEmpty()) {
      EXPECT_EQ(back.value("S", "New"), c.newValue);
    }
  }
}

// Reading is linear in the number of keys and sections. The file below (40 000 keys in one
// section, 10 000 sections, about 1.3 MB) reads in a fraction of a second, also under the
// sanitizers; a reader that compares every new key or section with all the ones before it
// makes about 8 * 10^8 name comparisons and needs minutes. The bound only tells the two apart.
TEST(IniFileRead, ALargeFileReadsInTimeLinearInItsKeys) {
  constexpr int kKeys = 40000;
  constexpr int kSections = 10000;
  QByteArray text = "[Big]\r\n";
  for (int i = 0; i < kKeys; ++i)
    text += "Key" + QByteArray::number(i) + "=C:\\roms\\image" + QByteArray::number(i) + ".rom\r\n";
  for (int i = 0; i < kSections; ++i) text += "[Section" + QByteArray::number(i) + "]\r\nKey=" + QByteArray::number(i) + "\r\n";

  QElapsedTimer clock;
  clock.start();
  const IniFile ini = IniFile::fromText(text);
  const qint64 elapsedMs = clock.elapsed();

  EXPECT_EQ(ini.keys("big").size(), kKeys);
  EXPECT_EQ(ini.value("BIG", "key39999"), "C:\\roms\\image39999.rom");
  EXPECT_EQ(ini.sections().size(), kSections + 1);
  EXPECT_EQ(ini.intValue("section9999", "KEY", -1), 9999);
  EXPECT_LT(elapsedMs, 20000) << "reading grows faster than the file";
}

TEST(IniFileWrite, EveryValueReadsBackUnchanged) {
  const QString values[] = {
      "C:\\Program Files\\KESTO\\roms\\a,b.rom",
      "D:\\roms\\v1 ;old\\image.rom",  // " ;" would start a comment where comments may follow values
      "  leading and trailing  ",
      "\"quoted\"",
      "",
      "x=y=z",
      "#not a comment",
      "Prüfung.rom",
  };
  IniFile ini;
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) ini.setValue("S", QStringLiteral("K%1").arg(i), values[i]);
  for (IniFile::Comments comments : {IniFile::Comments::WholeLines, IniFile::Comments::AfterValuesToo}) {
    const IniFile back = IniFile::fromText(ini.toText(), comments);
    for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
      SCOPED_TRACE(values[i].toStdString());
      EXPECT_EQ(back.value("S", QStringLiteral("K%1").arg(i), "<missing>"), values[i]);
    }
  }
}

TEST(IniFileWrite, SetValueKeepsSpellingAndOrderOfExistingKeys) {
  IniFile ini = IniFile::fromText("[settings]\r\nFIle=old\r\nOther=1\r\n");
  ini.setValue("Settings", "File", "new");
  ini.setBool("Settings", "Auto", true);
  ini.setInt("Window", "Top", -3);
  EXPECT_EQ(ini.toText(),
            "[settings]\r\nFIle=new\r\nOther=1\r\nAuto=1\r\n\r\n[Window]\r\nTop=-3\r\n");
}

// The file is edited, never rewritten from what was understood of it: every line stays in
// place and in order, setting a value changes its key's line only, a new key follows the
// last line of its section and a new section goes at the end; the file's line ends, a
// missing last line end and a byte order mark stay as they were.
TEST(IniFileEdit, EveryLineNotSetStaysInPlaceAndInOrder) {
  const struct {
    const char* name;
    QByteArray text;
    std::function<void(IniFile&)> edit;
    QByteArray expected;
  } cases[] = {
      {"comments, blank lines, unknown sections and unreadable lines",
       "; station 4\r\n# hash comment\r\n\r\nstray line\r\n[Window]\r\n  TOP = 0x20 ; odd\r\n=no key\r\n[unclosed\r\n"
       "\r\n; about the counters\r\n[Settings]\r\nPassCount=1\r\nOperator=Anna\r\n\r\n[Custom]\r\nX=1\r\n",
       [](IniFile& ini) {
         ini.setInt("window", "Top", 5);
         ini.setInt("Settings", "PassCount", 2);
         ini.setInt("Settings", "FailCount", 7);
         ini.setValue("Bridge", "Bench", "b.ini");
       },
       "; station 4\r\n# hash comment\r\n\r\nstray line\r\n[Window]\r\n  TOP =5\r\n=no key\r\n[unclosed\r\n"
       "\r\n; about the counters\r\n[Settings]\r\nPassCount=2\r\nOperator=Anna\r\nFailCount=7\r\n\r\n[Custom]\r\nX=1\r\n"
       "\r\n[Bridge]\r\nBench=b.ini\r\n"},
      {"a value set to what it holds leaves its line as written",
       "[S]\r\n  Prog = 1\r\n", [](IniFile& ini) { ini.setBool("S", "Prog", true); }, "[S]\r\n  Prog = 1\r\n"},
      {"line feeds and no last line end",
       "[A]\nK=1\n[B]\nL=2", [](IniFile& ini) { ini.setInt("A", "M", 3); ini.setInt("B", "L", 4); },
       "[A]\nK=1\nM=3\n[B]\nL=4"},
      {"a new key at the end of a file without a last line end",
       "[A]\nK=1", [](IniFile& ini) { ini.setInt("A", "M", 3); }, "[A]\nK=1\nM=3\n"},
      {"a repeated section: the first key counts, a new key follows its last part",
       "[A]\r\nK=1\r\n[B]\r\n[a]\r\nK=9\r\nJ=2\r\n", [](IniFile& ini) { ini.setInt("A", "K", 5); ini.setInt("A", "N", 6); },
       "[A]\r\nK=5\r\n[B]\r\n[a]\r\nK=9\r\nJ=2\r\nN=6\r\n"},
      {"a byte order mark", "\xEF\xBB\xBF[A]\r\nK=1\r\n", [](IniFile& ini) { ini.setInt("A", "K", 2); },
       "\xEF\xBB\xBF[A]\r\nK=2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini = IniFile::fromText(c.text);
    c.edit(ini);
    EXPECT_EQ(ini.toText(), c.expected);
    EXPECT_EQ(IniFile::fromText(ini.toText()).toText(), c.expected) << "read again, it stays as it is";
  }
}

TEST(IniFileEdit, TellsTextThatCannotBeAnIniFile) {
  QByteArray image(4096, '\0');
  for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  const struct {
    const char* name;
    QByteArray text;
    bool ini;
  } cases[] = {
      {"an empty file", "", true},
      {"comments only", "; nothing yet\r\n\r\n# still nothing\r\n", true},
      {"a key", "[S]\r\nK=1\r\n", true},
      {"8-bit text", "[S]\r\nFile=Pr\xFC" "fung.rom\r\n", true},
      {"a ROM image", image, false},
      {"a NUL in a key line", QByteArray("[S]\r\nK=1\0\r\n", 11), false},
      {"text without a section or key", "hello\r\nworld\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IniFile::LooksLikeIniText(c.text), c.ini);
  }
}

TEST(IniFileFiles, SaveLoadAndFailures) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  IniFile ini;
  ini.setValue("A", "Key", "value");
  const QString path = dir.filePath("x.ini");
  QString error;
  ASSERT_TRUE(ini.save(path, &error)) << error.toStdString();

  IniFile back;
  ASSERT_TRUE(back.load(path, &error));
  EXPECT_EQ(back.value("a", "KEY"), "value");

  // A missing file loads empty and says why.
  error.clear();
  EXPECT_FALSE(back.load(dir.filePath("missing.ini"), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(back.sections().isEmpty());

  // A folder that cannot exist: the save fails with a reason, nothing is left behind.
  QFile plain(dir.filePath("plain"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  error.clear();
  EXPECT_FALSE(ini.save(dir.filePath("plain/x.ini"), &error));
  EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace kesto
