// Choosing the backend at start-up: a named bench file wins over the library; a bench file
// that cannot be used gives a backend whose calls all fail, and lines that say why.
#include "sim/bridge_factory.h"
#include "sim/sim_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kesto {
namespace {

// A file in a folder that is removed when the tests end.
QString WriteTemp(const QString& name, const QByteArray& text) {
  // One static folder serves every call, so files written by separate calls lie side by side, and
  // a second call with the same name truncates the first file.
  static QTemporaryDir dir;
  const QString path = dir.filePath(name);
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The text is flushed when f is destroyed on return, so the caller can open the path at once.
  f.write(text);
  return path;
}

TEST(OpenBridge, ShippedBenchFileGivesTheSimulatedBench) {
  // A library name is given as well, so a simulated bridge here shows that the bench file takes
  // precedence.
  const OpenedBridge opened =
      OpenBridge(BridgeChoice{QStringLiteral("zbbrix"), QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini")});
  ASSERT_TRUE(opened.bridge);
  EXPECT_TRUE(opened.errors.isEmpty()) << opened.errors.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(opened.bridge->isSimulated());
  EXPECT_TRUE(opened.bridge->describe().contains(QLatin1String("four-snx2.ini")));
  std::uint32_t n = 0;
  EXPECT_EQ(opened.bridge->ZB_CreateDeviceInfoList(&n), ZB_OK);
  EXPECT_EQ(n, 4u);
}

TEST(OpenBridge, UnusableBenchFileIsReported) {
  struct Case {
    const char* name;
    QString file;
    const char* detail;
  };
  // Each detail is compared as the start of the second error line. The missing file is named by
  // its full path, the malformed one by its bare file name.
  const Case cases[] = {
      {"missing", QStringLiteral("/no/such/bench.ini"), "Bench file \"/no/such/bench.ini\" cannot be read"},
      {"bad chip",
       WriteTemp(QStringLiteral("bad.ini"), "[Bench]\nTiming=instant\nLibraryVersion=1\n[Device0]\nType=5\n"
                                            "Description=KESTO-1A\nLocationId=1\nChip=SNX9\n"),
       "Bench file \"bad.ini\": [Device0] Chip=SNX9 is not SNX1, SNX2 or none."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenedBridge opened = OpenBridge(BridgeChoice{QString(), c.file});
    ASSERT_TRUE(opened.bridge);
    EXPECT_FALSE(opened.bridge->isSimulated());
    // An ASSERT, because the next two lines index the list: first the headline with the path as
    // given, then the reason.
    ASSERT_GE(opened.errors.size(), 2);
    EXPECT_EQ(opened.errors[0], QStringLiteral("Simulated bench \"%1\" could not be started.").arg(c.file));
    EXPECT_TRUE(opened.errors[1].startsWith(QLatin1String(c.detail))) << opened.errors[1].toStdString();
    // Both outputs start at 7, so reading 0 afterwards proves that the failing call cleared them
    // and did not just leave them alone.
    std::uint32_t n = 7;
    EXPECT_NE(opened.bridge->ZB_CreateDeviceInfoList(&n), ZB_OK);
    EXPECT_EQ(n, 0u);
    std::uint32_t version = 7;
    EXPECT_NE(opened.bridge->ZB_GetLibraryVersion(&version), ZB_OK);
    EXPECT_EQ(version, 0u);
  }
}

TEST(OpenBridge, FlashFolderThatCannotBeMade) {
  // A plain file takes the name that FlashDir uses as a parent folder. FlashDir is relative to the
  // bench file's folder, and WriteTemp puts both files in the same one, so the path runs into this
  // file.
  const QString blocker = WriteTemp(QStringLiteral("not-a-folder"), "x");
  const QString bench = WriteTemp(QStringLiteral("flash.ini"), "[Bench]\nTiming=instant\nLibraryVersion=1\n"
                                                               "FlashDir=not-a-folder/flash\n");
  const OpenedBridge opened = OpenBridge(BridgeChoice{QString(), bench});
  EXPECT_FALSE(opened.bridge->isSimulated());
  ASSERT_EQ(opened.errors.size(), 2);
  EXPECT_TRUE(opened.errors[1].contains(QLatin1String("cannot be made"))) << opened.errors[1].toStdString();
  QFile::remove(blocker);
}

TEST(OpenBridge, FlashFileThatCannotBeRead) {
  const QString bench = WriteTemp(QStringLiteral("unreadable.ini"),
                                  "[Bench]\nTiming=instant\nLibraryVersion=1\nFlashDir=flash-u\n[Device0]\nType=5\n"
                                  "Description=KESTO-1A\nLocationId=0x1011\nChip=SNX2\n");
  // The flash file is named after the location id as eight hex digits: 0x1011 becomes
  // 00001011.bin.
  const QString blocker = QFileInfo(bench).absolutePath() + QStringLiteral("/flash-u/00001011.bin");
  // mkpath also makes flash-u itself, so the start gets past the folder step and fails at reading
  // the file, which is a different error from the previous test's.
  QDir().mkpath(blocker);  // a folder where the flash file should be
  const OpenedBridge opened = OpenBridge(BridgeChoice{QString(), bench});
  EXPECT_FALSE(opened.bridge->isSimulated());
  ASSERT_EQ(opened.errors.size(), 2);
  EXPECT_TRUE(opened.errors[1].startsWith(QLatin1String("Bench file \"unreadable.ini\": Flash file \"")))
      << opened.errors[1].toStdString();
  EXPECT_TRUE(opened.errors[1].contains(QLatin1String("00001011.bin\" cannot be read")));
  QDir(blocker).removeRecursively();
}

}  // namespace
}  // namespace kesto
