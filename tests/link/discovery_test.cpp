// Device list polling and discovery: filtering, order, messages, status panels, open
// failures, no box, more boxes than slots.

#include "link/link_fixture.h"

namespace kesto::test {
namespace {

// On screen this line follows an error or the count of devices, but it is not written to the daily
// log, so only the expected screen texts include it.
const QString kDashes(40, QLatin1Char('-'));

ScriptDevice Box(std::uint32_t loc) { return ScriptDevice{ZB_DEVICE_TYPE_KESTO, "KESTO-1A", loc, 0, false}; }

// Steps of 250 ms: a full 10 s wait is 40 polls.
class DeviceListTest : public LinkFixture {};

// The list is ready when the last node with a zero handle has a nonzero location. In {0, 0x11},
// {0x77, 0} the second node is skipped and 0x11 decides; in {0, 0x11}, {0, 0} the location of 0
// decides and the wait runs out.
TEST_F(DeviceListTest, LastNodeWithZeroHandleDecidesReadiness) {
  struct Node {
    std::uint32_t handle, loc;
  };
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    bool readyAtOnce;
  } const cases[] = {
      {"one free box", {{0, 0x11}}, true},
      {"last free node has no location", {{0, 0x11}, {0, 0}}, false},
      {"last free node has a location", {{0, 0}, {0, 0x22}}, true},
      {"nodes open elsewhere are skipped", {{0, 0x11}, {0x77, 0}}, true},
      {"every node open elsewhere", {{0x77, 0x11}, {0x78, 0x22}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bridge and link so that no list is left over from the case before.
    // The host is shared, which is why its poll counter is reset below.
    ScriptBridge b;
    // Node holds the handle before the location, ScriptDevice the location before the handle, so
    // the two are swapped here.
    for (const Node& n : c.nodes) b.devices.push_back({ZB_DEVICE_TYPE_KESTO, "KESTO-1A", n.loc, n.handle, false});
    ProgrammerLink l(b, log);
    host.polls = 0;
    const std::uint32_t start = clock.now();
    EXPECT_EQ(l.WaitForDeviceList(10, 1), static_cast<int>(c.nodes.size()));
    if (c.readyAtOnce) {
      EXPECT_EQ(host.polls, 1);
    } else {
      EXPECT_EQ(host.polls, 40);  // the full limit, then the count all the same
      EXPECT_GE(clock.now() - start, 10000u);
    }
  }
}

TEST_F(DeviceListTest, NoDeviceRunsTheFullLimitAndReturnsZero) {
  EXPECT_EQ(link.WaitForDeviceList(10, 1), 0);
  EXPECT_EQ(host.polls, 40);
  EXPECT_EQ(bridge.createPolls, 40);
  EXPECT_TRUE(bridge.callsNamed("GetDeviceInfoList").empty());
}

TEST_F(DeviceListTest, ListFetchedOnlyFromMinCountAndWaitEndsWhenABoxAppears) {
  bridge.devices = {Box(0x11)};
  // The first three polls see no device and the fourth sees the box, so the wait ends after 4
  // polls instead of 40 and the list is fetched a single time.
  bridge.listEmptyPolls = 3;
  EXPECT_EQ(link.WaitForDeviceList(10, 1), 1);
  EXPECT_EQ(host.polls, 4);
  EXPECT_EQ(bridge.callsNamed("GetDeviceInfoList"), std::vector<std::string>{"GetDeviceInfoList 1"});

  ScriptBridge b;
  b.devices = {Box(0x11)};
  ProgrammerLink l(b, log);
  EXPECT_EQ(l.WaitForDeviceList(10, 2), 1);  // below minCount: never fetched, full limit
  EXPECT_TRUE(b.callsNamed("GetDeviceInfoList").empty());
}

TEST_F(DeviceListTest, FailedListCallsCountAsNoDevice) {
  bridge.devices = {Box(0x11)};
  bridge.failing = {"CreateDeviceInfoList"};
  EXPECT_EQ(link.WaitForDeviceList(10, 1), 0);
  EXPECT_EQ(host.polls, 40);

  ScriptBridge b;
  b.devices = {Box(0x11)};
  b.failing = {"GetDeviceInfoList"};
  ProgrammerLink l(b, log);
  host.polls = 0;
  // The count comes from ZB_CreateDeviceInfoList, which works here, so 1 is returned although no
  // node was ever filled. A nonzero result is therefore no proof that there is node data to read.
  EXPECT_EQ(l.WaitForDeviceList(10, 1), 1);  // listed, but never ready
  EXPECT_EQ(host.polls, 40);
  EXPECT_EQ(l.GetDeviceType(0), 0u);  // nothing stale or unfilled is taken for a box
}

TEST_F(DeviceListTest, ReportedCountAboveTheNodesFilledIsNotBelieved) {
  bridge.devices = {Box(0x11), Box(0x22)};
  bridge.extraReported = 1000;
  // The count is cut to the two nodes filled. Index 2 is inside the reported range, yet it reads
  // as 0, just as index -1 does, and a description read out of range is empty.
  EXPECT_EQ(link.WaitForDeviceList(10, 1), 2);
  EXPECT_EQ(link.DeviceInfoCount(), 2);
  EXPECT_EQ(link.GetDeviceLocation(1), 0x22u);
  EXPECT_EQ(link.GetDeviceLocation(2), 0u);
  EXPECT_EQ(link.GetDeviceType(-1), 0u);
  EXPECT_EQ(link.GetDeviceDescription(5), QString());
}

// Found by fuzzing: a library that claims billions of devices made the list take gigabytes.
class ClaimsEveryDevice : public ScriptBridge {
 public:
  // The base call runs first so that its status is kept. Only the count is replaced, by the
  // largest value that still fits a signed 32-bit int, so a check for negative numbers would not
  // catch it.
  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override {
    const ZB_STATUS s = ScriptBridge::ZB_CreateDeviceInfoList(count);
    *count = 0x7FFFFFFFu;
    return s;
  }
};

// A count beyond what a station can hold is a garbled answer: no device, no list fetched.
TEST_F(DeviceListTest, AnAbsurdDeviceCountIsTakenAsNoDevice) {
  ClaimsEveryDevice claims;
  claims.devices = {Box(0x11), Box(0x22)};
  ProgrammerLink other(claims, log);
  EXPECT_EQ(other.WaitForDeviceList(10, 1), 0);
  EXPECT_EQ(other.DeviceInfoCount(), 0);
  EXPECT_EQ(other.GarbledListCount(), 0x7FFFFFFFu);
  EXPECT_FALSE(other.DiscoverProgrammers());
  EXPECT_EQ(other.table().ProgrammerCount, 0);
  // The link has waited twice by now, once directly and once inside discovery, but the message may
  // stand there only once. Other red lines do not disturb this count, as it looks for the one
  // text.
  EXPECT_EQ(host.texts(LineColour::Red).count(QStringLiteral(
                "ERROR! The bridge library listed 2147483647 devices - a garbled answer, taken as no device.")),
            1);
}

TEST_F(DeviceListTest, DescriptionIsBytesUpToTheFirstZeroAtMost64) {
  const std::string full64(64, 'K');
  bridge.devices = {Box(1), Box(2), Box(3)};
  bridge.devices[0].description = full64;  // no terminating zero in the node
  // The length of 9 must be given: built from the bare literal, the string would end at the zero
  // and the bytes after it would never reach the node.
  bridge.devices[1].description = std::string("KESTO\0-1A", 9);
  // Bytes above 0x7F become the code points of the same value, 0xC4 to U+00C4 and 0xFF to U+00FF.
  // Read as UTF-8 they would be invalid.
  bridge.devices[2].description = "K\xC4\xFF";
  ASSERT_EQ(link.WaitForDeviceList(10, 1), 3);
  EXPECT_EQ(link.GetDeviceDescription(0), QString(64, QLatin1Char('K')));
  EXPECT_EQ(link.GetDeviceDescription(1), QStringLiteral("KESTO"));
  EXPECT_EQ(link.GetDeviceDescription(2), QString::fromUtf16(u"K\u00C4\u00FF"));
}

class DiscoveryTest : public LinkFixture {};

TEST_F(DiscoveryTest, TakesType5WithTheExactDescriptionInListOrder) {
  // Two nodes match, at list positions 1 and 6. The others differ by a shorter or longer name,
  // lower case, type 4 or a trailing space, so the whole text has to be compared, with case and
  // without trimming.
  bridge.devices = {
      {ZB_DEVICE_TYPE_KESTO, "KESTO-1", 0x01, 0, false},
      {ZB_DEVICE_TYPE_KESTO, "KESTO-1A", 0x30, 0, false},
      {ZB_DEVICE_TYPE_KESTO, "kesto-1a", 0x02, 0, false},
      {4, "KESTO-1A", 0x03, 0, false},
      {ZB_DEVICE_TYPE_KESTO, "KESTO-1A ", 0x04, 0, false},
      {ZB_DEVICE_TYPE_KESTO, "KESTO-1AB", 0x05, 0, false},
      {ZB_DEVICE_TYPE_KESTO, "KESTO-1A", 0x10, 0, false},
  };
  ASSERT_TRUE(link.DiscoverProgrammers());
  const ProgrammerTable& t = link.table();
  EXPECT_EQ(t.ProgrammerCount, 2);
  // Slots follow the order of the list, not of the locations, so 0x30 comes before 0x10. The
  // unused slot after them has location 0.
  EXPECT_EQ(t.LocationId[0], 0x30u);
  EXPECT_EQ(t.LocationId[1], 0x10u);
  EXPECT_EQ(t.LocationId[2], 0u);
  EXPECT_EQ(bridge.callsNamed("OpenEx"), (std::vector<std::string>{"OpenEx 30 4", "OpenEx 10 4"}));
  // The handles end in the list positions 1 and 6, which shows that each slot holds the handle of
  // its own node.
  EXPECT_EQ(t.PortHandle[0], ScriptBridge::kFirstHandle + 1);
  EXPECT_EQ(t.PortHandle[1], ScriptBridge::kFirstHandle + 6);
  EXPECT_EQ(t.SlotReady[0], 1);
  EXPECT_EQ(t.SlotReady[1], 1);
}

TEST_F(DiscoveryTest, ReportsTheBoxesFoundOnScreenPanelsAndDailyLog) {
  bridge.devices = {Box(0x11), Box(0x22)};
  ASSERT_TRUE(link.DiscoverProgrammers());
  // The announcing line and the busy line are gone once the wait is over.
  EXPECT_EQ(host.added.front().text, QStringLiteral("Searching for 'KESTO-1A' hardware..."));
  EXPECT_EQ(host.added.front().colour, LineColour::Green);
  // host.added keeps lines that were later removed, while texts() gives those still on screen, so
  // the search line is found in the first and is absent from the second.
  EXPECT_EQ(host.texts(), (QStringList{"Devices detected: 2", kDashes}));
  EXPECT_EQ(host.texts(LineColour::Green), (QStringList{"Devices detected: 2", kDashes}));
  EXPECT_FALSE(log.busyTimerActive());
  EXPECT_EQ(host.panels[0], QStringLiteral("Devices: 2"));
  EXPECT_EQ(host.panels[3], QStringLiteral("Status: OK!"));
  EXPECT_EQ(log.DailyLogText(),
            QStringLiteral("Devices detected: 2\r\nKESTO: 0 - Port Open - OK.\r\nKESTO: 1 - Port Open - OK.\r\n"));
}

// A slot whose port does not open is closed: a handle left in it from before (a watch
// that was not closed) is released and forgotten, never used for the new box.
TEST_F(DiscoveryTest, ASlotWhosePortDoesNotOpenIsClosed) {
  bridge.devices = {Box(0x11)};
  bridge.devices[0].openFails = true;
  const ZB_HANDLE stale = bridge.openDirect(5);
  link.table().PortHandle[0] = stale;
  EXPECT_FALSE(link.DiscoverProgrammers());
  EXPECT_EQ(link.table().PortHandle[0], 0u);
  EXPECT_EQ(bridge.callsNamed("Close"), std::vector<std::string>{"Close " + Hex(stale)});
}

TEST_F(DiscoveryTest, PortThatDoesNotOpenDropsOnlyItsSlotAndPanelShowsTheLastTried) {
  // The panel is overwritten slot by slot: if slot 0 fails and slot 1 opens it ends as OK, the
  // other way round as ERROR. Discovery returns true both times, since one open port is enough.
  struct Case {
    const char* name;
    bool fail0, fail1;
    bool result;
    const char* panel;
  } const cases[] = {
      {"first fails", true, false, true, "Status: OK!"},
      {"last fails", false, true, true, "Status: ERROR!"},
      {"both fail", true, true, false, "Status: ERROR!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    MessageLog lg(h, QString());
    ScriptBridge b;
    b.devices = {Box(0x11), Box(0x22)};
    b.devices[0].openFails = c.fail0;
    b.devices[1].openFails = c.fail1;
    ProgrammerLink l(b, lg);
    EXPECT_EQ(l.DiscoverProgrammers(), c.result);
    EXPECT_EQ(h.panels[3], QString::fromLatin1(c.panel));
    const bool fails[] = {c.fail0, c.fail1};
    QStringList red, daily{"Devices detected: 2"};
    for (int slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(l.table().SlotReady[slot], fails[slot] ? 0 : 1);
      EXPECT_EQ(l.table().PortHandle[slot] != 0, !fails[slot]);
      const QString err = QStringLiteral("ERROR! KESTO: %1 - Failed to open port.").arg(slot);
      if (fails[slot]) {
        red << err << kDashes;
        daily << err;
      } else {
        daily << QStringLiteral("KESTO: %1 - Port Open - OK.").arg(slot);
      }
    }
    EXPECT_EQ(h.texts(LineColour::Red), red);
    EXPECT_EQ(lg.DailyLogText(), daily.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    // A slot that failed still counts, so code that walks the slots up to ProgrammerCount has to
    // look at SlotReady too.
    EXPECT_EQ(l.table().ProgrammerCount, 2);
  }
}

TEST_F(DiscoveryTest, NoBoxReportsNotConnectedAfterTenSecondsAndLeavesTheTable) {
  // These values stand for an earlier discovery. With no device at all the table must stay as it
  // was, unlike the case of devices without a match, where the count drops to 0.
  link.table().ProgrammerCount = 3;
  link.table().LocationId[0] = 0x99;
  EXPECT_FALSE(link.DiscoverProgrammers());
  const QString err = QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.");
  ASSERT_EQ(host.added.size(), 3u);  // announcement, busy line, error
  EXPECT_EQ(host.added[0].text, QStringLiteral("Searching for 'KESTO-1A' hardware..."));
  EXPECT_EQ(host.added[2].text, err);
  EXPECT_GE(host.added[2].tick - host.added[0].tick, 10000u);
  EXPECT_EQ(host.texts(), QStringList{err});
  EXPECT_TRUE(host.has(err, LineColour::Red));
  EXPECT_EQ(log.DailyLogText(), err + QStringLiteral("\r\n"));
  EXPECT_EQ(link.table().ProgrammerCount, 3);
  EXPECT_EQ(link.table().LocationId[0], 0x99u);
}

TEST_F(DiscoveryTest, DevicesButNoMatchingBoxFailsWithoutMessage) {
  bridge.devices = {{4, "KESTO-1A", 0x11, 0, false}, {ZB_DEVICE_TYPE_KESTO, "OTHER", 0x22, 0, false}};
  link.table().ProgrammerCount = 3;
  EXPECT_FALSE(link.DiscoverProgrammers());
  // Devices were listed, so the count is rewritten and the 3 set above is gone. No port is tried,
  // and the search line is taken away again.
  EXPECT_EQ(link.table().ProgrammerCount, 0);
  EXPECT_TRUE(host.texts().isEmpty());
  EXPECT_TRUE(log.DailyLogText().isEmpty());
  EXPECT_TRUE(bridge.callsNamed("OpenEx").empty());
}

TEST_F(DiscoveryTest, MoreThanTenBoxesUsesTheFirstTenAndSaysHowManyAreLeftOut) {
  // Locations run from 0x100 to 0x10B. The first ten fill the slots in list order and 12 - 10 = 2
  // are left out, which is reported but does not make discovery fail.
  for (std::uint32_t i = 0; i < 12; ++i) bridge.devices.push_back(Box(0x100 + i));
  ASSERT_TRUE(link.DiscoverProgrammers());
  EXPECT_EQ(link.table().ProgrammerCount, 10);
  for (int slot = 0; slot < 10; ++slot) {
    EXPECT_EQ(link.table().LocationId[slot], 0x100u + slot);
    EXPECT_EQ(link.table().SlotReady[slot], 1);
  }
  EXPECT_EQ(bridge.callsNamed("OpenEx").size(), 10u);
  const QString err = QStringLiteral("ERROR! 2 more 'KESTO-1A' boxes found than the 10 slots - they are left out.");
  EXPECT_EQ(host.texts(LineColour::Red), QStringList{err});
  EXPECT_TRUE(log.DailyLogText().startsWith(err + QStringLiteral("\r\nDevices detected: 10\r\n")));
  EXPECT_EQ(host.panels[0], QStringLiteral("Devices: 10"));
}

// A location id of 0 marks an empty slot, so the end of a run could never give such a box
// its verdict: it is kept out at discovery, in red and in the daily log, and counted apart.
// A list that never became ready says how many devices it held, instead of a silent wait.
TEST_F(DiscoveryTest, BoxesWithLocationIdZeroAreLeftOutAndAListNeverReadyIsCounted) {
  const QString zeroAt1 = QStringLiteral(
      "ERROR! 'KESTO-1A' box 1 of the device list has location id 0 - it cannot be reopened by it and is left out.");
  const QString zeroAt0 = QStringLiteral(
      "ERROR! 'KESTO-1A' box 0 of the device list has location id 0 - it cannot be reopened by it and is left out.");
  const auto notReady = [](int n) {
    return QStringLiteral("ERROR! The bridge library listed %1 device(s), but the list was not ready within 10 s.").arg(n);
  };
  struct Case {
    const char* name;
    std::vector<ScriptDevice> devices;
    std::set<std::string> failing;
    bool result;
    int count;
    int noLocation;
    QStringList red;
  };
  std::vector<ScriptDevice> twenty;
  // All twenty have a location, so only the failing fetch keeps this list from being ready, and
  // with no node filled none is counted as lacking a location.
  for (std::uint32_t i = 0; i < 20; ++i) twenty.push_back(Box(0x200 + i));
  // A list not ready in time is still used: {0x11, 0} waits out the 10 s, reports 2 devices, then
  // takes the box at 0x11 and leaves out the other. In the reverse order 0x11 decides, so there is
  // no such message.
  const Case cases[] = {
      {"a box at 0 before one with a location", {Box(0), Box(0x11)}, {}, true, 1, 1, {zeroAt0}},
      {"a box at 0 after one with a location (the last free node decides: never ready)", {Box(0x11), Box(0)}, {},
       true, 1, 1, {notReady(2), zeroAt1}},
      {"the only box at 0", {Box(0)}, {}, false, 0, 1, {notReady(1), zeroAt0}},
      {"twenty listed, the list never fetched", twenty, {"GetDeviceInfoList"}, false, 0, 0, {notReady(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBridge b;
    b.devices = c.devices;
    b.failing = c.failing;
    ProgrammerLink l(b, log);
    host.clearLog();
    log.OpenDailyLog();
    const bool result = l.DiscoverProgrammers();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(l.table().ProgrammerCount, c.count);
    EXPECT_EQ(l.table().LeftOutNoLocation, c.noLocation);
    for (int slot = 0; slot < l.table().ProgrammerCount; ++slot) EXPECT_NE(l.table().LocationId[slot], 0u);
    QStringList red = host.texts(LineColour::Red);
    red.removeAll(kDashes);
    EXPECT_EQ(red, c.red);
    for (const QString& line : c.red) EXPECT_TRUE(log.DailyLogText().contains(line)) << line.toStdString();
    EXPECT_EQ(b.callsNamed("OpenEx").size(), static_cast<std::size_t>(c.count));
  }
}

}  // namespace
}  // namespace kesto::test
