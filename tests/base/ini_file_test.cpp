// The INI reader/writer behind the settings file and the bench description.
#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <QDir>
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
      "# hash comment\r\n"
      "Left=$10 ; trailing comment\r\n"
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
  EXPECT_FALSE(ini.contains("Settings", "stray"));
}

TEST(IniFileRead, ByteOrderMarkDoesNotHideTheFirstSection) {
  const IniFile ini = IniFile::fromText("\xEF\xBB\xBF[Window]\r\nTop=5\r\n");
  EXPECT_EQ(ini.intValue("Window", "Top", 0), 5);
}

TEST(IniFileRead, QuotedValuesAreTakenBetweenTheQuotes) {
  const IniFile ini = IniFile::fromText(
      "[S]\n"
      "A=\"  padded  \"\n"
      "B=\"x ;y\" ; comment\n"
      "C=\"unclosed\n"
      "D=a\"b\"\n");
  EXPECT_EQ(ini.value("S", "A"), "  padded  ");
  EXPECT_EQ(ini.value("S", "B"), "x ;y");
  EXPECT_EQ(ini.value("S", "C"), "\"unclosed");
  EXPECT_EQ(ini.value("S", "D"), "a\"b\"");
}

TEST(IniFileWrite, EveryValueReadsBackUnchanged) {
  const QString values[] = {
      "C:\\Program Files\\KESTO\\roms\\a,b.rom",
      "D:\\roms\\v1 ;old\\image.rom",  // " ;" would start a comment
      "  leading and trailing  ",
      "\"quoted\"",
      "",
      "x=y=z",
      "#not a comment",
      "Prüfung.rom",
  };
  IniFile ini;
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) ini.setValue("S", QStringLiteral("K%1").arg(i), values[i]);
  const IniFile back = IniFile::fromText(ini.toText());
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
    SCOPED_TRACE(values[i].toStdString());
    EXPECT_EQ(back.value("S", QStringLiteral("K%1").arg(i), "<missing>"), values[i]);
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
