// The link operations end to end on the simulated bench: find the virtual boxes, open and
// configure them, power the sockets, enter the loaders, identify every chip and raise the
// speed, light the LEDs and close everything again.

#include "link/programmer_link.h"
#include "log/message_log.h"
#include "sim/sim_bridge.h"

#include "link/script_bridge.h"

#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace kesto::test {
namespace {

// The separator that closes a discovery report in the log. Whole lines are compared, so its length
// of 40 must equal what the link writes.
const QString kDashes(40, QLatin1Char('-'));

// Builds the text of a bench with a single box. The extra lines follow the Chip line, so they
// still belong to the Device0 section; several of them are joined by line breaks, as in
// "FloodBytes=700\nFloodAfter=sync,probe", and the last needs none because one is added here.
QByteArray OneBox(const char* chip, const QByteArray& extra = {}) {
  return QByteArray("[Bench]\nTiming=instant\nLibraryVersion=0x30118\n"
                    "[Device0]\nType=5\nDescription=KESTO-1A\nLocationId=0x1011\nChip=") +
         chip + "\n" + extra + "\n";
}

// Every event poll moves the clock by 500 ms: a 2 s phase of a loader that does not
// answer is four attempts, and the loader-entry pulse is long enough for the chip.
class BenchLinkTest : public ::testing::Test {
 protected:
  BenchLinkTest() {
    host.clock = &clock;
    host.stepMs = 500;
  }

  // Replaces both the bench and the link, so the programmer table starts anew and
  // DiscoverProgrammers has to run before any slot is used. The host, the log and the clock carry
  // over from the bench before.
  void useBenchFile(const char* name) {
    QStringList errors;
    bench = SimBridge::fromFile(QStringLiteral(KESTO_SOURCE_DIR "/benches/") + QString::fromLatin1(name), &errors);
    ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    link = std::make_unique<ProgrammerLink>(*bench, log);
  }
  void useBenchText(const QByteArray& text) {
    QStringList errors;
    bench = SimBridge::fromText(text, &errors);
    ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    link = std::make_unique<ProgrammerLink>(*bench, log);
  }

  // The steps a run takes for an opened slot before it can write: the name of the first
  // step that fails, or an empty text.
  std::string prepare(int slot) {
    // The handle comes from the table that discovery filled; the latency timer is set on the
    // bridge itself, which takes a handle, while the link's own steps take a slot.
    const ZB_HANDLE h = link->table().PortHandle[slot];
    if (bench->ZB_SetLatencyTimer(h, kLatencyRunMs) != ZB_OK) return "latency";
    if (!link->ConfigurePort(slot, static_cast<int>(kBaudIdentify))) return "configure";
    if (!link->SocketPowerOn(slot)) return "power";
    // Power has to come before the loader entry, since a chip without power misses the pulse.
    // EnterLoader only drives the pins and succeeds even then, so an absent or mute chip is first
    // noticed by the sync and reported as "sync".
    if (!link->EnterLoader(slot)) return "loader entry";
    if (!link->SyncWithLoader(slot)) return "sync";
    return {};
  }
  // Raises the loader and the bridge to the speed of a phase and synchronises again.
  std::string raiseSpeed(int slot, bool verifyOnly) {
    // The flag was set by the sync at the end of prepare, so prepare must have succeeded for this
    // slot; with a stale flag the loader would get the speed command of the other generation.
    const bool firstGen = link->table().ChipIsFirstGen[slot] != 0;
    const bool sent = firstGen ? link->SetFirstGenSpeed(slot, verifyOnly ? kFirstGenSpeedVerify : kFirstGenSpeedWrite)
                               : link->SetSecondGenSpeed(slot, verifyOnly ? kSecondGenSpeedVerify : kSecondGenSpeedWrite);
    if (!sent) return "speed command";
    // The command still travels at the old speed. Only after the loader has had time to switch
    // does the bridge follow, and the second sync shows that both ends agree; changing the bridge
    // first would make the command itself unreadable to the loader.
    link->WaitMillis(kSpeedSettleMs);
    if (!link->ConfigurePort(slot, static_cast<int>(verifyOnly ? kBaudVerify : kBaudWrite))) return "uart speed";
    if (!link->SyncWithLoader(slot)) return "second sync";
    return {};
  }

  // The order of these members matters, because they are destroyed in reverse: the link goes
  // before the bench and the log it refers to, and the tick source is released before the clock it
  // points to.
  ManualClock clock{1000};
  ScopedTickSource ticks{&clock};
  ClockHost host;
  MessageLog log{host, QDir::temp().filePath(QStringLiteral("kesto-link-test-logs"))};
  std::unique_ptr<SimBridge> bench;
  std::unique_ptr<ProgrammerLink> link;
};

TEST_F(BenchLinkTest, ShippedBenchesAreFoundPreparedAndIdentified) {
  struct Case {
    const char* file;
    bool verifyOnly;
    std::vector<std::uint8_t> firstGen;  // per slot
  } const cases[] = {
      {"four-snx2.ini", false, {0, 0, 0, 0}},
      {"four-snx2.ini", true, {0, 0, 0, 0}},
      {"one-snx1.ini", false, {1}},
      {"one-snx1.ini", true, {1}},
  };
  // Each bench file is loaded afresh for both phases, so the verify-only pass does not start from
  // loaders that the write pass has already raised to another speed.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << (c.verifyOnly ? " verify only" : " write"));
    useBenchFile(c.file);
    ASSERT_TRUE(link->DiscoverProgrammers());
    const int n = static_cast<int>(c.firstGen.size());
    ASSERT_EQ(link->table().ProgrammerCount, n);
    for (int slot = 0; slot < n; ++slot) {
      SCOPED_TRACE(slot);
      SimBox* box = bench->box(slot);
      EXPECT_EQ(link->table().LocationId[slot], box->locationId());
      // The table and the simulated box must hold the same handle, which shows that the slot
      // number and the box number agree for the checks below.
      EXPECT_EQ(link->table().PortHandle[slot], box->handle());
      ASSERT_EQ(prepare(slot), "");
      EXPECT_EQ(link->table().ChipIsFirstGen[slot], c.firstGen[static_cast<size_t>(slot)]);
      EXPECT_TRUE(box->powered());
      EXPECT_TRUE(box->inLoader());
      const SimPortSettings port = box->portSettings();
      EXPECT_EQ(port.baud, kBaudIdentify);
      EXPECT_EQ(port.flowControl, ZB_FLOW_RTS_CTS);
      EXPECT_EQ(port.readTimeoutMs, kPortTimeoutMs);
      EXPECT_EQ(port.writeTimeoutMs, kPortTimeoutMs);
      EXPECT_EQ(port.latencyMs, kLatencyRunMs);
      EXPECT_FALSE(box->passLed());
      EXPECT_FALSE(box->failLed());
    }
    // Speeds are raised only after every box has been prepared, so this also shows that preparing
    // the later slots leaves the earlier loaders and their generation flags intact.
    for (int slot = 0; slot < n; ++slot) {
      SCOPED_TRACE(slot);
      ASSERT_EQ(raiseSpeed(slot, c.verifyOnly), "");
      // The second sync identifies the chip again, now at the raised speed, and must come to the
      // same generation.
      EXPECT_EQ(link->table().ChipIsFirstGen[slot], c.firstGen[static_cast<size_t>(slot)]);
      EXPECT_EQ(bench->box(slot)->loaderBaud(), c.verifyOnly ? kBaudVerify : kBaudWrite);
    }

    // With four boxes the verdicts go to slots 0 and 3 and must not affect each other; with one
    // box both go to slot 0, and the later one wins.
    EXPECT_TRUE(link->SetLeds(0, kLedsPass));
    EXPECT_TRUE(bench->box(0)->passLed());
    EXPECT_TRUE(link->SetLeds(n - 1, kLedsFail));
    EXPECT_TRUE(bench->box(n - 1)->failLed());
    EXPECT_EQ(bench->box(0)->passLed(), n > 1);  // one box: the fail verdict darkens its pass LED
    link->CloseAllPorts();
    for (int slot = 0; slot < n; ++slot) {
      EXPECT_EQ(link->table().PortHandle[slot], 0u);
      EXPECT_EQ(bench->box(slot)->handle(), 0u);
      EXPECT_FALSE(bench->box(slot)->powered());
    }
    // The host outlives the bench of this case, so its log is emptied before the next one.
    host.clearLog();
  }
}

TEST_F(BenchLinkTest, MixedBenchTakesOnlyTheBoxesAndFindsNoLoaderInTheEmptySocket) {
  useBenchFile("mixed.ini");
  ASSERT_TRUE(link->DiscoverProgrammers());
  ASSERT_EQ(link->table().ProgrammerCount, 3);
  EXPECT_EQ(link->table().LocationId[0], 0x1011u);
  EXPECT_EQ(link->table().LocationId[1], 0x1013u);
  EXPECT_EQ(link->table().LocationId[2], 0x1014u);
  EXPECT_EQ(host.texts(), (QStringList{"Devices detected: 3", kDashes}));
  EXPECT_EQ(prepare(0), "");
  EXPECT_EQ(prepare(1), "");
  // Preset to the wrong value, so that the 0 expected below proves that a failed sync clears the
  // flag and does not just leave it alone.
  link->table().ChipIsFirstGen[2] = 1;
  EXPECT_EQ(prepare(2), "sync");
  EXPECT_EQ(link->table().ChipIsFirstGen[2], 0);
}

TEST_F(BenchLinkTest, FaultBenchDropsTheBoxThatDoesNotOpenAndTheMuteChip) {
  useBenchFile("faults.ini");
  ASSERT_TRUE(link->DiscoverProgrammers());
  ASSERT_EQ(link->table().ProgrammerCount, 6);
  // A box whose port fails to open keeps its slot and is still counted: slot 1 has no handle and
  // is not ready, yet the count stays 6 and the later boxes keep their numbers. The status panel
  // still reads OK.
  EXPECT_EQ(host.texts(LineColour::Red), (QStringList{"ERROR! KESTO: 1 - Failed to open port.", kDashes}));
  EXPECT_EQ(host.panels[3], QStringLiteral("Status: OK!"));
  EXPECT_EQ(host.panels[0], QStringLiteral("Devices: 6"));
  EXPECT_EQ(link->table().SlotReady[1], 0);
  EXPECT_EQ(link->table().PortHandle[1], 0u);
  EXPECT_EQ(prepare(0), "");
  EXPECT_EQ(prepare(2), "sync");
  EXPECT_FALSE(bench->box(2)->inLoader());
}

TEST_F(BenchLinkTest, ElevenBoxesFillTheTenSlotsAndOneIsLeftOut) {
  useBenchFile("eleven-snx2.ini");
  ASSERT_TRUE(link->DiscoverProgrammers());
  EXPECT_EQ(link->table().ProgrammerCount, 10);
  // Slots are filled in bench order, so slot 9 holds the tenth box, and the eleventh, index 10,
  // must never have been left open.
  EXPECT_EQ(link->table().LocationId[9], bench->box(9)->locationId());
  EXPECT_EQ(bench->box(10)->handle(), 0u);
  EXPECT_TRUE(host.has(QStringLiteral("ERROR! 1 more 'KESTO-1A' boxes found than the 10 slots - they are left out."),
                       LineColour::Red));
  EXPECT_EQ(host.panels[0], QStringLiteral("Devices: 10"));
}

TEST_F(BenchLinkTest, EmptyBenchIsNotConnectedAfterTenSeconds) {
  // A finer step than the fixture's: at 250 ms a poll, the ten seconds take 40 polls.
  host.stepMs = 250;
  useBenchText("[Bench]\nTiming=instant\nLibraryVersion=0x30118\n");
  EXPECT_FALSE(link->DiscoverProgrammers());
  EXPECT_EQ(host.texts(), QStringList{"ERROR! 'KESTO-1A' hardware not connected."});
  ASSERT_FALSE(host.added.empty());
  EXPECT_GE(host.added.back().tick - host.added.front().tick, 10000u);
}

TEST_F(BenchLinkTest, LineFaultsAndOddLoaders) {
  // An empty failedStep means that prepare succeeds. The generation is checked after failures too,
  // where it must read 0. An echo alone passes for an answer, even with no chip in the socket.
  struct Case {
    const char* name;
    const char* chip;
    QByteArray faults;
    std::string failedStep;
    std::uint8_t firstGen;
  } const cases[] = {
      {"an echoing line reads as first generation", "none", "Echo=1", "", 1},
      {"a flood of filler after the sync answer", "SNX2", "FloodBytes=700\nFloodAfter=sync,probe", "", 0},
      {"stray bytes before the answers", "SNX2", "StrayBytes=0xFA,0x00\nStrayBefore=sync,probe", "", 0},
      {"first probes left unanswered", "SNX1", "IgnoreProbes=3", "", 1},
      {"no probe answered", "SNX2", "IgnoreProbes=-1", "sync", 0},
      {"latency timer refused", "SNX2", "FailCalls=ZB_SetLatencyTimer", "latency", 0},
      {"flow control refused", "SNX2", "FailCalls=ZB_SetFlowControl", "configure", 0},
      {"RTS refused", "SNX2", "FailCalls=ZB_SetRts", "power", 0},
      {"second pin setting refused", "SNX2", "FailCalls=ZB_SetBitMode@2", "loader entry", 0},
      {"writes refused", "SNX2", "FailCalls=ZB_Write", "sync", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useBenchText(OneBox(c.chip, c.faults));
    // Discovery has to succeed in spite of the fault, so that the fault shows in prepare. A count
    // such as ZB_SetBitMode@2 picks the call that fails, here one made during the loader entry;
    // refused writes surface only at the sync.
    ASSERT_TRUE(link->DiscoverProgrammers());
    EXPECT_EQ(prepare(0), c.failedStep);
    EXPECT_EQ(link->table().ChipIsFirstGen[0], c.firstGen);
    link->CloseAllPorts();
  }
}

TEST_F(BenchLinkTest, LoaderNotEnteredWithoutPowerOrAfterPowerOff) {
  useBenchFile("one-snx1.ini");
  ASSERT_TRUE(link->DiscoverProgrammers());
  ASSERT_TRUE(link->ConfigurePort(0, static_cast<int>(kBaudIdentify)));
  ASSERT_TRUE(link->EnterLoader(0));  // pins pulsed, socket unpowered
  EXPECT_FALSE(link->SyncWithLoader(0));
  // The pulse given without power is not remembered: once the socket is powered, the loader entry
  // has to be repeated before the sync can succeed.
  ASSERT_TRUE(link->SocketPowerOn(0));
  ASSERT_TRUE(link->EnterLoader(0));
  ASSERT_TRUE(link->SyncWithLoader(0));
  // A power cycle takes the chip out of its loader, and power alone does not bring it back, so the
  // last sync fails without a new EnterLoader.
  ASSERT_TRUE(link->SocketPowerOff(0));
  ASSERT_TRUE(link->SocketPowerOn(0));
  EXPECT_FALSE(link->SyncWithLoader(0));
}

TEST_F(BenchLinkTest, LoaderAtAnotherSpeedThanTheBridgeDoesNotSync) {
  useBenchFile("four-snx2.ini");
  ASSERT_TRUE(link->DiscoverProgrammers());
  ASSERT_EQ(prepare(0), "");
  ASSERT_TRUE(link->SetSecondGenSpeed(0, kSecondGenSpeedWrite));
  link->WaitMillis(kSpeedSettleMs);
  EXPECT_FALSE(link->SyncWithLoader(0));  // bridge still at 115200
  // Only the bridge changes here. The failed sync did not disturb the loader, which answers at its
  // new speed without another entry pulse.
  ASSERT_TRUE(link->ConfigurePort(0, static_cast<int>(kBaudWrite)));
  EXPECT_TRUE(link->SyncWithLoader(0));
}

}  // namespace
}  // namespace kesto::test
