// The library backend over a stand-in library built with the tests: every ZB_* symbol bound
// by name with its arguments passed as they stand, counts a library reports beyond what was
// asked never passed on, and a missing library or symbol reported without a crash.
#include "link/library_bridge.h"
#include "link/programmer_link.h"
#include "log/message_log.h"
#include "sim/bridge_factory.h"

#include "link/script_bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace kesto {
namespace {

const QString kTestLib = QStringLiteral(KESTO_TESTLIB_PATH);
const QString kPartialLib = QStringLiteral(KESTO_TESTLIB_PARTIAL_PATH);

// The stand-in's own steering calls, from the same loaded copy the backend uses.
class TestLibControl {
 public:
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow. After a failed load the resolved pointers are null, and the methods below
  // check for that, so a test fails with a message and does not crash.
  TestLibControl() : lib_(kTestLib) {
    EXPECT_TRUE(lib_.load()) << lib_.errorString().toStdString();
    lastCall_ = reinterpret_cast<const char* (*)()>(lib_.resolve("ZBTEST_LastCall"));
    setDevices_ = reinterpret_cast<void (*)(std::uint32_t)>(lib_.resolve("ZBTEST_SetDeviceCount"));
    setOverReport_ = reinterpret_cast<void (*)(std::uint32_t)>(lib_.resolve("ZBTEST_SetOverReport"));
    handle_ = reinterpret_cast<std::uintptr_t (*)()>(lib_.resolve("ZBTEST_Handle"));
  }
  // Back to one device and no over-reporting. QLibrary's destructor does not unload the library,
  // so a test's settings would otherwise still be in force for the next one.
  ~TestLibControl() {
    setDevices(1);
    setOverReport(0);
  }
  // The note is copied into a std::string, so a saved result does not change when a later call is
  // noted. A missing symbol gives "?", which matches no expected call.
  std::string lastCall() { return lastCall_ ? lastCall_() : std::string("?"); }
  void setDevices(std::uint32_t n) {
    if (setDevices_) setDevices_(n);
  }
  void setOverReport(std::uint32_t n) {
    if (setOverReport_) setOverReport_(n);
  }
  // The handle the stand-in gives out (above 2^32 in a 64-bit build), and its hex digits
  // as the stand-in notes them.
  ZB_HANDLE handle() { return handle_ ? handle_() : 0; }
  std::string handleHex() { return QString::number(handle(), 16).toUpper().toStdString(); }

 private:
  // The pointers below lead into this library's code and hold only while it stays loaded.
  QLibrary lib_;
  const char* (*lastCall_)() = nullptr;
  void (*setDevices_)(std::uint32_t) = nullptr;
  void (*setOverReport_)(std::uint32_t) = nullptr;
  std::uintptr_t (*handle_)() = nullptr;
};

// A bare name gets the platform's prefix and suffix, so "zbbrix" becomes "libzbbrix.so" on Linux.
TEST(LibraryFileName, PlatformNames) {
#if defined(Q_OS_WIN)
  EXPECT_EQ(LibraryFileName(QStringLiteral("zbbrix")), QStringLiteral("zbbrix.dll"));
#elif defined(Q_OS_MACOS)
  EXPECT_EQ(LibraryFileName(QStringLiteral("zbbrix")), QStringLiteral("libzbbrix.dylib"));
#else
  EXPECT_EQ(LibraryFileName(QStringLiteral("zbbrix")), QStringLiteral("libzbbrix.so"));
#endif
  // Names left as they are: one with an extension in capitals, one with a version after .so, and
  // three holding a path. The backslash path and "./zbbrix" have no extension, so the separator
  // alone must be enough, and the backslash counts on every platform.
  for (const char* asIs : {"ZBBRIX.DLL", "libzbbrix.so.1", "/opt/zb/libzbbrix.so", "C:\\zb\\zbbrix", "./zbbrix"})
    EXPECT_EQ(LibraryFileName(QString::fromLatin1(asIs)), QString::fromLatin1(asIs));
}

TEST(LibraryBridge, BindsEverySymbolAndPassesArguments) {
  LibraryBridge bridge(kTestLib);
  ASSERT_TRUE(bridge.bound()) << bridge.errors().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(bridge.errors().isEmpty());
  EXPECT_FALSE(bridge.isSimulated());
  EXPECT_TRUE(bridge.describe().contains(QFileInfo(kTestLib).fileName()));
  TestLibControl lib;

  ZB_HANDLE h = 0;
  ASSERT_EQ(bridge.ZB_OpenEx(0x4321, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  // A handle that fitted in 32 bits would hide a backend that cuts it short on the way. A 32-bit
  // build has no larger value to offer, so the check is left out there.
  if (sizeof(ZB_HANDLE) == 8) {
    EXPECT_GT(lib.handle(), ZB_HANDLE{0xFFFFFFFFu});
  }
  EXPECT_EQ(h, lib.handle());
  EXPECT_EQ(lib.lastCall(), "ZB_OpenEx 4321 4");
  const std::string x = lib.handleHex();
  // Starts at 5 so that the zero below proves the failed open cleared it.
  ZB_HANDLE none = 5;
  EXPECT_EQ(bridge.ZB_OpenEx(0x9999, ZB_OPEN_BY_LOCATION, &none), ZB_DEVICE_NOT_FOUND);
  EXPECT_EQ(none, 0u);

  std::uint32_t u = 0;
  std::uint8_t pins = 0;
  const std::vector<std::tuple<std::string, std::function<ZB_STATUS()>>> calls = {
      {"ZB_SetBaudRate " + x + " 3000000", [&] { return bridge.ZB_SetBaudRate(h, 3000000); }},
      {"ZB_SetDataCharacteristics " + x + " 8 0 0", [&] { return bridge.ZB_SetDataCharacteristics(h, 8, 0, 0); }},
      {"ZB_SetFlowControl " + x + " 100 11 13", [&] { return bridge.ZB_SetFlowControl(h, 0x0100, 0x11, 0x13); }},
      {"ZB_SetTimeouts " + x + " 500 400", [&] { return bridge.ZB_SetTimeouts(h, 500, 400); }},
      {"ZB_SetLatencyTimer " + x + " 4", [&] { return bridge.ZB_SetLatencyTimer(h, 4); }},
      {"ZB_Purge " + x + " 3", [&] { return bridge.ZB_Purge(h, 3); }},
      {"ZB_SetDtr " + x, [&] { return bridge.ZB_SetDtr(h); }},
      {"ZB_ClrDtr " + x, [&] { return bridge.ZB_ClrDtr(h); }},
      {"ZB_SetRts " + x, [&] { return bridge.ZB_SetRts(h); }},
      {"ZB_ClrRts " + x, [&] { return bridge.ZB_ClrRts(h); }},
      {"ZB_SetBitMode " + x + " F3 20", [&] { return bridge.ZB_SetBitMode(h, 0xF3, 0x20); }},
      {"ZB_GetModemStatus " + x, [&] { return bridge.ZB_GetModemStatus(h, &u); }},
      {"ZB_GetBitMode " + x, [&] { return bridge.ZB_GetBitMode(h, &pins); }},
      {"ZB_GetQueueStatus " + x, [&] { return bridge.ZB_GetQueueStatus(h, &u); }},
      {"ZB_Close " + x, [&] { return bridge.ZB_Close(h); }},
  };
  for (const auto& [expected, call] : calls) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(call(), ZB_OK);
    EXPECT_EQ(lib.lastCall(), expected);
  }
  // Asked again for the value: in the loop ZB_GetQueueStatus wrote to the same u after this call
  // did.
  ASSERT_EQ(bridge.ZB_GetModemStatus(h, &u), ZB_OK);
  EXPECT_EQ(u, ZB_MODEM_STATUS_RI);
  ASSERT_EQ(bridge.ZB_GetBitMode(h, &pins), ZB_OK);
  EXPECT_EQ(pins, 0x0B);
  EXPECT_EQ(bridge.ZB_Close(0x12), ZB_INVALID_HANDLE);
  // In a 64-bit build the low half of the handle is a different number and must be refused. In a
  // 32-bit build the mask changes nothing, so this is the real handle and the call succeeds.
  EXPECT_EQ(bridge.ZB_Close(h & 0xFFFFFFFFu), sizeof(ZB_HANDLE) == 8 ? ZB_INVALID_HANDLE : ZB_OK);

  const char out[] = {'\xFF', '\xFA', '\xFB'};
  std::uint32_t written = 0;
  ASSERT_EQ(bridge.ZB_Write(h, out, 3, &written), ZB_OK);
  EXPECT_EQ(lib.lastCall(), "ZB_Write " + x + " 3");
  EXPECT_EQ(written, 3u);
  ASSERT_EQ(bridge.ZB_GetQueueStatus(h, &u), ZB_OK);
  EXPECT_EQ(u, 3u);
  char in[8] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(bridge.ZB_Read(h, in, 8, &got), ZB_OK);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);

  std::uint32_t version = 0;
  ASSERT_EQ(bridge.ZB_GetLibraryVersion(&version), ZB_OK);
  EXPECT_EQ(version, 0x30118u);
}

TEST(LibraryBridge, FoundByNameBesideTheProgram) {
  // The tests run from the folder the stand-in is built into.
  ASSERT_EQ(QFileInfo(kTestLib).absolutePath(), QCoreApplication::applicationDirPath());
  // Neither folder nor suffix is given, so the backend has to work out both.
  LibraryBridge bridge(QStringLiteral("zbbrix_testlib"));
  EXPECT_TRUE(bridge.bound()) << bridge.errors().join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(QFileInfo(bridge.fileName()).fileName(), LibraryFileName(QStringLiteral("zbbrix_testlib")));
}

TEST(LibraryBridge, DeviceListAndCountsStayWithinTheCallersBuffers) {
  LibraryBridge bridge(kTestLib);
  ASSERT_TRUE(bridge.bound());
  TestLibControl lib;
  lib.setDevices(3);
  std::uint32_t n = 0;
  ASSERT_EQ(bridge.ZB_CreateDeviceInfoList(&n), ZB_OK);
  EXPECT_EQ(n, 3u);
  // The library fills all three nodes; a caller with room for one gets one.
  ZbDeviceInfoNode nodes[2];
  // Both nodes are filled with 0xAB beforehand. After the request with room for one, the second
  // still reads 0xABABABAB, which shows that nothing was written past the caller's room.
  std::memset(nodes, 0xAB, sizeof nodes);
  std::uint32_t room = 1;
  ASSERT_EQ(bridge.ZB_GetDeviceInfoList(nodes, &room), ZB_OK);
  EXPECT_EQ(room, 1u);
  EXPECT_EQ(nodes[0].LocId, 0x4321u);
  EXPECT_STREQ(nodes[0].Description, "KESTO-1A");
  EXPECT_EQ(nodes[1].LocId, 0xABABABABu);
  // The argument is the room on the way in and the number of nodes delivered on the way out, so it
  // has to be set again before each request. Locations count up from 0x4321, which makes the
  // second node 0x4322.
  room = 2;
  ASSERT_EQ(bridge.ZB_GetDeviceInfoList(nodes, &room), ZB_OK);
  EXPECT_EQ(room, 2u);
  EXPECT_EQ(nodes[1].LocId, 0x4322u);

  // A library that reports more bytes than were asked for.
  lib.setOverReport(100);
  ZB_HANDLE h = 0;
  ASSERT_EQ(bridge.ZB_OpenEx(0x4321, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  std::uint32_t written = 0, got = 0;
  // The two bytes written here are the ones the read below finds, so one setting covers both
  // directions. If the inflated count got through, a caller walking over "got" bytes would run
  // past the end of the two-byte buffer.
  ASSERT_EQ(bridge.ZB_Write(h, "ab", 2, &written), ZB_OK);
  EXPECT_EQ(written, 2u);
  char in[2];
  ASSERT_EQ(bridge.ZB_Read(h, in, 2, &got), ZB_OK);
  EXPECT_EQ(got, 2u);
}

// The programmer link over the stand-in: the device list read at the library's node stride,
// the box opened, configured and closed with the very handle the library gave.
class LibraryLinkTest : public ::testing::Test {
 protected:
  // Each event poll moves the clock by 250 ms, so the link's waits run out without real time
  // passing.
  LibraryLinkTest() {
    host.clock = &clock;
    host.stepMs = 250;
  }
  test::ManualClock clock{1000};
  ScopedTickSource tickScope{&clock};
  test::ClockHost host;
  MessageLog log{host, QDir::temp().filePath(QStringLiteral("kesto-link-test-logs"))};
  LibraryBridge bridge{kTestLib};
  ProgrammerLink link{bridge, log};
  TestLibControl lib;
};

// Three boxes are listed but only one can be opened. All three still count as programmers, and
// SlotReady tells the usable slot 0 from slot 1.
TEST_F(LibraryLinkTest, BoxesFoundOpenedConfiguredAndClosedWithTheLibrarysHandle) {
  ASSERT_TRUE(bridge.bound());
  lib.setDevices(3);
  ASSERT_TRUE(link.DiscoverProgrammers());
  ASSERT_EQ(link.DeviceInfoCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(link.GetDeviceType(i), ZB_DEVICE_TYPE_KESTO);
    EXPECT_EQ(link.GetDeviceLocation(i), 0x4321u + static_cast<std::uint32_t>(i));
    EXPECT_EQ(link.GetDeviceDescription(i), QStringLiteral("KESTO-1A"));
  }
  ASSERT_EQ(link.table().ProgrammerCount, 3);
  // The stand-in opens the first location only.
  const ZB_HANDLE h = link.table().PortHandle[0];
  EXPECT_EQ(h, lib.handle());
  EXPECT_EQ(link.table().SlotReady[0], 1);
  EXPECT_EQ(link.table().SlotReady[1], 0);
  const std::string x = lib.handleHex();

  ASSERT_TRUE(link.ConfigurePort(0, static_cast<int>(kBaudIdentify)));
  // Only the latest call is noted, so this also fixes the timeouts as the last step of
  // ConfigurePort.
  EXPECT_EQ(lib.lastCall(), "ZB_SetTimeouts " + x + " 500 500");
  ASSERT_TRUE(link.SetLeds(0, kLedsPass));
  EXPECT_EQ(lib.lastCall(), "ZB_SetBitMode " + x + " F9 20");

  // The open box's node carries the whole handle.
  std::uint32_t n = 0;
  ASSERT_EQ(bridge.ZB_CreateDeviceInfoList(&n), ZB_OK);
  std::vector<ZbDeviceInfoNode> nodes(n);
  ASSERT_EQ(bridge.ZB_GetDeviceInfoList(nodes.data(), &n), ZB_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(nodes[0].ftHandle, h);
  EXPECT_EQ(nodes[1].ftHandle, 0u);
  EXPECT_EQ(nodes[2].LocId, 0x4323u);

  // Closing also sets the slot's handle back to 0, so the table no longer holds a handle that has
  // been closed.
  EXPECT_TRUE(link.ClosePort(0));
  EXPECT_EQ(lib.lastCall(), "ZB_Close " + x);
  EXPECT_EQ(link.table().PortHandle[0], 0u);
}

// Counts no station can have: the list is never fetched (the stand-in would fill that many
// nodes into whatever buffer it is given), nothing is allocated for it, and discovery says so
// once in red and finds no hardware.
TEST_F(LibraryLinkTest, AGarbledDeviceCountIsNoDeviceAndOneRedLine) {
  ASSERT_TRUE(bridge.bound());
  // Three kinds of bad count: 0xFFFFFFFF turns into -1 in a signed 32-bit int, 0x7FFFFFFF is the
  // largest positive one, and 2000000 is an ordinary number that is merely far too large. A check
  // for negative values alone would catch just the first.
  for (const std::uint32_t garbled : {0xFFFFFFFFu, 0x7FFFFFFFu, 2000000u}) {
    SCOPED_TRACE(garbled);
    host.lines.clear();
    lib.setDevices(garbled);
    std::uint32_t n = 0;
    ASSERT_EQ(bridge.ZB_CreateDeviceInfoList(&n), ZB_OK);
    // The count itself is passed on unchanged with ZB_OK; it is the request for the list that gets
    // refused.
    EXPECT_EQ(n, garbled);
    ZbDeviceInfoNode nodes[4];
    std::uint32_t room = 4;
    EXPECT_NE(bridge.ZB_GetDeviceInfoList(nodes, &room), ZB_OK);
    EXPECT_EQ(room, 0u);
    // The count is still the last call noted, so the refusal came from the backend and the
    // library's list function was never entered.
    EXPECT_EQ(lib.lastCall(), "ZB_CreateDeviceInfoList");

    EXPECT_FALSE(link.DiscoverProgrammers());
    EXPECT_EQ(link.DeviceInfoCount(), 0);
    EXPECT_EQ(link.table().ProgrammerCount, 0);
    EXPECT_EQ(host.texts(LineColour::Red),
              QStringList({QStringLiteral("ERROR! The bridge library listed %1 devices - a garbled answer, taken "
                                          "as no device.")
                               .arg(garbled),
                           QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.")}));
    EXPECT_EQ(lib.lastCall(), "ZB_CreateDeviceInfoList");
  }
  // A sound count afterwards is believed again.
  lib.setDevices(1);
  // Clears the red lines of the last garbled round, so the check for no red text covers this
  // discovery alone.
  host.lines.clear();
  EXPECT_TRUE(link.DiscoverProgrammers());
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty());
  EXPECT_TRUE(link.ClosePort(0));
}

// Every call of a backend that could not bind fails and fakes no value.
void ExpectEveryCallFails(Bridge& bridge) {
  // Outputs start at 77, a value no failed call should leave behind, so a zero afterwards proves
  // the call wrote it. u is set to 77 again before each later check because the call before has
  // already cleared it.
  std::uint32_t u = 77;
  ZB_HANDLE h = 77;
  std::uint8_t pins = 77;
  char buffer[4] = {};
  ZbDeviceInfoNode node{};
  EXPECT_NE(bridge.ZB_CreateDeviceInfoList(&u), ZB_OK);
  EXPECT_EQ(u, 0u);
  // Room for the one node passed in, so the call fails for want of a library and not because the
  // buffer has no room.
  u = 1;
  EXPECT_NE(bridge.ZB_GetDeviceInfoList(&node, &u), ZB_OK);
  EXPECT_NE(bridge.ZB_OpenEx(0x1011, ZB_OPEN_BY_LOCATION, &h), ZB_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_NE(bridge.ZB_Close(1), ZB_OK);
  EXPECT_NE(bridge.ZB_SetBaudRate(1, 115200), ZB_OK);
  EXPECT_NE(bridge.ZB_SetDataCharacteristics(1, 8, 0, 0), ZB_OK);
  EXPECT_NE(bridge.ZB_SetFlowControl(1, 0x100, 0x11, 0x13), ZB_OK);
  EXPECT_NE(bridge.ZB_SetTimeouts(1, 500, 500), ZB_OK);
  EXPECT_NE(bridge.ZB_SetLatencyTimer(1, 4), ZB_OK);
  EXPECT_NE(bridge.ZB_Purge(1, 3), ZB_OK);
  u = 77;
  EXPECT_NE(bridge.ZB_Write(1, buffer, 1, &u), ZB_OK);
  EXPECT_EQ(u, 0u);
  u = 77;
  EXPECT_NE(bridge.ZB_GetQueueStatus(1, &u), ZB_OK);
  EXPECT_EQ(u, 0u);
  u = 77;
  EXPECT_NE(bridge.ZB_Read(1, buffer, 1, &u), ZB_OK);
  EXPECT_EQ(u, 0u);
  EXPECT_NE(bridge.ZB_SetDtr(1), ZB_OK);
  EXPECT_NE(bridge.ZB_ClrDtr(1), ZB_OK);
  EXPECT_NE(bridge.ZB_SetRts(1), ZB_OK);
  EXPECT_NE(bridge.ZB_ClrRts(1), ZB_OK);
  u = 77;
  EXPECT_NE(bridge.ZB_GetModemStatus(1, &u), ZB_OK);
  EXPECT_EQ(u, 0u);
  EXPECT_NE(bridge.ZB_GetBitMode(1, &pins), ZB_OK);
  EXPECT_EQ(pins, 0);
  EXPECT_NE(bridge.ZB_SetBitMode(1, 0xF3, 0x20), ZB_OK);
  u = 77;
  EXPECT_NE(bridge.ZB_GetLibraryVersion(&u), ZB_OK);
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(bridge.isSimulated());
}

TEST(LibraryBridge, MissingLibrarySaysWhatWasTriedAndWhatToDo) {
  // A name is looked for beside the program, on Linux then where the system looks for
  // libraries; never in the working folder.
  LibraryBridge byName(QStringLiteral("zbbrix_not_here"));
  EXPECT_FALSE(byName.bound());
  const QString file = LibraryFileName(QStringLiteral("zbbrix_not_here"));
  // The expected order is the failure, then one line for each place tried, then the advice. The
  // whole list is compared below, so an extra line or a changed order fails the test.
  QStringList tried{QStringLiteral("ERROR! Bridge library \"zbbrix_not_here\" could not be loaded."),
                    QStringLiteral("ERROR! Bridge library: tried \"%1\": file not found.")
                        .arg(QDir::toNativeSeparators(QDir(QCoreApplication::applicationDirPath()).filePath(file)))};
#if defined(Q_OS_LINUX)
  tried << QStringLiteral("ERROR! Bridge library: tried \"libzbbrix_not_here.so\" where the system looks for libraries: not found.")
        << QStringLiteral("ERROR! Install the maker's bridge library \"libzbbrix_not_here.so\" beside the program or where "
                          "the system looks for libraries, or try the simulated bench (the menu's \"(simulated bench)\" "
                          "entry, or --bench FILE).");
#else
  tried << QStringLiteral("ERROR! Install the maker's bridge library \"%1\" beside the program, or try the simulated bench "
                          "(the menu's \"(simulated bench)\" entry, or --bench FILE).")
               .arg(file);
#endif
  EXPECT_EQ(byName.errors(), tried);
  EXPECT_TRUE(byName.describe().contains(QLatin1String("not loaded")));
  ExpectEveryCallFails(byName);

  // A path names the one file: nothing else is tried.
  LibraryBridge byPath(QStringLiteral("/no/such/folder/libzbbrix.so"));
  EXPECT_FALSE(byPath.bound());
  // Three lines: the failure, the single path tried and the advice, which here says "at that path"
  // and not "beside the program".
  ASSERT_EQ(byPath.errors().size(), 3);
  EXPECT_TRUE(byPath.errors().at(1).endsWith(QLatin1String("file not found.")));
  EXPECT_TRUE(byPath.errors().at(2).startsWith(QLatin1String("ERROR! Install the maker's bridge library \"libzbbrix.so\" at that path")));
  for (const QString& line : byName.errors() + byPath.errors()) EXPECT_TRUE(line.startsWith(QLatin1String("ERROR! ")));
}

TEST(LibraryBridge, ANameIsNotTakenFromTheWorkingFolder) {
  // The stand-in lies in the working folder under a name of its own, but not beside the program.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = LibraryFileName(QStringLiteral("zbbrix_cwd_only"));
  ASSERT_TRUE(QFile::copy(kTestLib, dir.filePath(file)));
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  // Both backends look for their file while being constructed, so they have to be created before
  // the working folder is changed back.
  LibraryBridge byName(QStringLiteral("zbbrix_cwd_only"));
  LibraryBridge byRelativePath(QStringLiteral("./") + file);
  // The working folder belongs to the whole process. It is restored before the checks, so later
  // tests and the removal of the temporary folder do not depend on their outcome.
  QDir::setCurrent(before);
  EXPECT_FALSE(byName.bound());
  // A path names the file: relative to the current folder when nothing else is said.
  EXPECT_TRUE(byRelativePath.bound()) << byRelativePath.errors().join(QLatin1Char('\n')).toStdString();
}

TEST(ResolvedLibraryPath, RelativePathsFromTheGivenFolder) {
  // The folder is not created here; the expected results are worked out as text. A bare name stays
  // bare, so it is still searched for as a name, and spaces around it are dropped. A relative path
  // is joined to the base and tidied, so "../zb" ends up beside "station". Absolute paths stay as
  // they are, and an empty setting stays empty and does not turn into the base folder.
  const QString base = QDir::temp().filePath(QStringLiteral("station"));
  const struct {
    QString given, expected;
  } cases[] = {
      {QStringLiteral("zbbrix"), QStringLiteral("zbbrix")},
      {QStringLiteral(" ZBBRIX.DLL "), QStringLiteral("ZBBRIX.DLL")},
      {QStringLiteral("lib/libzbbrix.so"), base + QStringLiteral("/lib/libzbbrix.so")},
      {QStringLiteral("../zb/libzbbrix.so"), QDir::cleanPath(base + QStringLiteral("/../zb/libzbbrix.so"))},
      {QStringLiteral("/opt/zb/libzbbrix.so"), QStringLiteral("/opt/zb/libzbbrix.so")},
      {QString(), QString()},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvedLibraryPath(c.given, base), c.expected) << c.given.toStdString();
}

TEST(LibraryBridge, MissingSymbolsAreNamed) {
  LibraryBridge bridge(kPartialLib);
  EXPECT_FALSE(bridge.bound());
  const QStringList errors = bridge.errors();
  // Two lines although two symbols are missing: the backend collects every missing name into one
  // line and does not stop at the first.
  ASSERT_EQ(errors.size(), 2);
  EXPECT_TRUE(errors[0].endsWith(QStringLiteral("could not be used.")));
  EXPECT_EQ(errors[1], QStringLiteral("ERROR! Bridge library: missing symbols: ZB_Purge, ZB_SetBitMode."));
  // Symbols the partial library does have must fail as well, since a library that is only partly
  // bound is not used at all.
  ExpectEveryCallFails(bridge);
}

TEST(UnavailableBridge, FailsEveryCallAndSaysWhy) {
  UnavailableBridge bridge({QStringLiteral("Bridge library \"zbbrix\" could not be loaded.")});
  ExpectEveryCallFails(bridge);
  EXPECT_EQ(bridge.describe(), QStringLiteral("no bridge: Bridge library \"zbbrix\" could not be loaded."));
}

TEST(OpenBridge, LibraryOrItsErrors) {
  // A bridge object comes back whether or not the library loads. Callers learn of a failure from
  // the errors list, and calls on the returned bridge then fail without a null pointer being
  // involved.
  OpenedBridge ok = OpenBridge(BridgeChoice{kTestLib, QString()});
  ASSERT_TRUE(ok.bridge);
  EXPECT_TRUE(ok.errors.isEmpty());
  std::uint32_t version = 0;
  EXPECT_EQ(ok.bridge->ZB_GetLibraryVersion(&version), ZB_OK);
  EXPECT_EQ(version, 0x30118u);

  OpenedBridge missing = OpenBridge(BridgeChoice{QStringLiteral("zbbrix_not_here"), QString()});
  ASSERT_TRUE(missing.bridge);
  ASSERT_FALSE(missing.errors.isEmpty());
  EXPECT_EQ(missing.errors[0], QStringLiteral("ERROR! Bridge library \"zbbrix_not_here\" could not be loaded."));
  ExpectEveryCallFails(*missing.bridge);
}

}  // namespace
}  // namespace kesto
