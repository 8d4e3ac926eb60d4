// Port setup and closing, socket power, the loader-entry pulse and the LEDs: the exact
// library calls, their order and where a failure stops them.

#include "link/link_fixture.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kesto::test {
namespace {

using Calls = std::vector<std::string>;

// Steps of 3 ms per event poll: the 10 ms pulse takes four polls.
class PortLinesTest : public LinkFixture {
 protected:
  // No slot is opened here: the closed-port test needs slot 0 without a handle, and the others
  // open what they use.
  PortLinesTest() : LinkFixture(3) {}
};

TEST_F(PortLinesTest, ConfigurePortAppliesTheFourSettingsInOrderAndStopsAtTheFirstFailure) {
  // The bridge records baud rate and time-outs in decimal but the handle and the other arguments
  // in hex, so both 100s in the flow control entry mean 0x100.
  const Calls all = {"SetBaudRate 100 115200", "SetDataCharacteristics 100 8 0 0", "SetFlowControl 100 100 11 13",
                     "SetTimeouts 100 500 500"};
  const char* const steps[] = {"SetBaudRate", "SetDataCharacteristics", "SetFlowControl", "SetTimeouts", nullptr};
  for (int failAt = 0; failAt < 5; ++failAt) {
    SCOPED_TRACE(steps[failAt] ? steps[failAt] : "none fails");
    ScriptBridge b;
    if (steps[failAt]) b.failing = {steps[failAt]};
    ProgrammerLink l(b, log);
    l.table().PortHandle[0] = b.openDirect(0);
    EXPECT_EQ(l.ConfigurePort(0, 115200), steps[failAt] == nullptr);
    // The failing call is recorded too: a failure at index 1 leaves two entries. With failAt 4
    // nothing fails, and the minimum keeps the range within the four.
    EXPECT_EQ(b.calls, Calls(all.begin(), all.begin() + std::min(failAt + 1, 4)));
  }
}

TEST_F(PortLinesTest, ConfigurePortPassesTheRunSpeeds) {
  openSlot(0);
  for (int baud : {115200, 1000000, 3000000}) ASSERT_TRUE(link.ConfigurePort(0, baud));
  EXPECT_EQ(bridge.callsNamed("SetBaudRate"),
            (Calls{"SetBaudRate 100 115200", "SetBaudRate 100 1000000", "SetBaudRate 100 3000000"}));
}

TEST_F(PortLinesTest, ClosedPortOrSlotOutsideTheTableFailsWithoutALibraryCall) {
  // Slot 0 is inside the table but closed, -1 and 10 are outside it, so each method has to check
  // the index before it looks up the handle.
  for (int slot : {0, -1, 10}) {
    SCOPED_TRACE(slot);
    EXPECT_FALSE(link.ConfigurePort(slot, 115200));
    EXPECT_FALSE(link.SocketPowerOn(slot));
    EXPECT_FALSE(link.SocketPowerOff(slot));
    EXPECT_FALSE(link.EnterLoader(slot));
    EXPECT_FALSE(link.SetLeds(slot, kLedsPass));
    EXPECT_FALSE(link.SyncWithLoader(slot));
    EXPECT_FALSE(link.SetFirstGenSpeed(slot, kFirstGenSpeedWrite));
    EXPECT_FALSE(link.SetSecondGenSpeed(slot, kSecondGenSpeedWrite));
    EXPECT_FALSE(link.ClosePort(slot));
  }
  // The bridge records a call before it checks the handle, so even one made with a zero handle
  // would show up here.
  EXPECT_TRUE(bridge.calls.empty());
}

TEST_F(PortLinesTest, ClosePortForgetsTheHandleWhateverTheStatus) {
  const ZB_HANDLE h = openSlot(0);
  EXPECT_TRUE(link.ClosePort(0));
  EXPECT_EQ(link.table().PortHandle[0], 0u);
  EXPECT_FALSE(link.ClosePort(0));  // nothing is closed twice
  EXPECT_EQ(bridge.calls, Calls{"Close 100"});

  // The bridge no longer knows this handle and answers ZB_INVALID_HANDLE. ClosePort reports that,
  // yet still clears the entry, so a stale handle cannot linger in the table.
  link.table().PortHandle[0] = h;  // already closed in the library
  EXPECT_FALSE(link.ClosePort(0));
  EXPECT_EQ(link.table().PortHandle[0], 0u);
}

TEST_F(PortLinesTest, CloseAllPortsPowersOffAndClosesEverySlotInOrder) {
  openSlot(0);
  openSlot(1);
  link.table().SlotReady[1] = 0;  // dropped slots are closed too
  link.CloseAllPorts();
  EXPECT_EQ(bridge.calls, (Calls{"ClrDtr 100", "ClrRts 100", "Close 100", "ClrDtr 101", "ClrRts 101", "Close 101"}));
  EXPECT_EQ(link.table().PortHandle[0], 0u);
  EXPECT_EQ(link.table().PortHandle[1], 0u);

  bridge.calls.clear();
  // The loop is bounded by ProgrammerCount, not by which handles are set: with a count of 0 even
  // an open port is left alone. The count must therefore cover every slot to be closed.
  link.table().ProgrammerCount = 0;
  link.table().PortHandle[0] = bridge.openDirect(0);
  link.CloseAllPorts();
  EXPECT_TRUE(bridge.calls.empty());
}

// Switching on stops at a DTR failure and leaves RTS untouched; switching off tries both lines
// whatever the first returns, and reports false if either failed.
TEST_F(PortLinesTest, SocketPowerRaisesOrLowersDtrThenRts) {
  struct Case {
    bool on;
    const char* failing;
    bool result;
    Calls calls;
  } const cases[] = {
      {true, nullptr, true, {"SetDtr 100", "SetRts 100"}},
      {true, "SetDtr", false, {"SetDtr 100"}},
      {true, "SetRts", false, {"SetDtr 100", "SetRts 100"}},
      {false, nullptr, true, {"ClrDtr 100", "ClrRts 100"}},
      {false, "ClrDtr", false, {"ClrDtr 100", "ClrRts 100"}},  // RTS is lowered all the same
      {false, "ClrRts", false, {"ClrDtr 100", "ClrRts 100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.on ? "on" : "off") << " failing " << (c.failing ? c.failing : "none"));
    ScriptBridge b;
    if (c.failing) b.failing = {c.failing};
    // Both lines start at the opposite level, so reaching the wanted one shows that the call
    // changed it.
    b.dtr = b.rts = !c.on;
    ProgrammerLink l(b, log);
    l.table().PortHandle[0] = b.openDirect(0);
    EXPECT_EQ(c.on ? l.SocketPowerOn(0) : l.SocketPowerOff(0), c.result);
    EXPECT_EQ(b.calls, c.calls);
    if (c.result) {
      EXPECT_EQ(b.dtr, c.on);
      EXPECT_EQ(b.rts, c.on);
    } else if (!c.on) {
      // The bridge leaves a line's level alone when its call fails, so only the line that did not
      // fail can be checked.
      EXPECT_FALSE(std::string(c.failing) == "ClrDtr" ? b.rts : b.dtr);  // the other line went down
    }
  }
}

TEST_F(PortLinesTest, EnterLoaderPulsesPin3LowForTenMillisecondsWhileHandlingMessages) {
  openSlot(0);
  // A queued call runs only when events are processed. Its place between the two pin settings
  // shows that the pulse is waited out with event polls, not with a plain sleep.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] {
        bridge.calls.push_back("window message");
        // The tick is added along with the call to keep both lists in step, so index 2 below is
        // the second pin setting.
        bridge.callTicks.push_back(GetTickCount32());
      }, Qt::QueuedConnection);
  ASSERT_TRUE(link.EnterLoader(0));
  EXPECT_EQ(bridge.calls, (Calls{"SetBitMode 100 F3 20", "window message", "SetBitMode 100 FB 20"}));
  EXPECT_GE(bridge.callTicks[2] - bridge.callTicks[0], 10u);
  EXPECT_EQ(host.polls, 4);
  EXPECT_EQ(bridge.pins, 0x0B);  // LEDs dark, pin 2 low, pin 3 high
}

TEST_F(PortLinesTest, EnterLoaderFailures) {
  bridge.failing = {"SetBitMode"};
  openSlot(0);
  EXPECT_FALSE(link.EnterLoader(0));
  EXPECT_EQ(bridge.calls, Calls{"SetBitMode 100 F3 20"});
  EXPECT_EQ(host.polls, 0);  // no wait after a failed first setting
}

// The value set has F in its upper half, pins 2 and 3 as read, and a fresh pair for pins 0 and 1:
// 01 for pass, 10 for fail. A low pin lights its LED. From 0x09, fail keeps 1000 and adds 10,
// giving 0xFA; merely pulling pin 0 low would give 1000 and light both.
TEST_F(PortLinesTest, SetLedsLightsExactlyTheChosenLedAndKeepsTheOtherPins) {
  struct Case {
    std::uint8_t levels, value, set;
  } const cases[] = {
      {0x0B, kLedsPass, 0xF9},
      {0x0B, kLedsFail, 0xFA},
      {0x0F, kLedsPass, 0xFD},
      {0x09, kLedsFail, 0xFA},  // pass LED lit before: the fail LED alone now
      {0x0A, kLedsPass, 0xF9},  // fail LED lit before: the pass LED alone now
      {0x00, kLedsFail, 0xF2},  // pins 2 and 3 keep their levels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.levels) << " & " << int(c.value));
    ScriptBridge b;
    b.pins = c.levels;
    ProgrammerLink l(b, log);
    l.table().PortHandle[0] = b.openDirect(0);
    ASSERT_TRUE(l.SetLeds(0, c.value));
    EXPECT_EQ(b.calls, (Calls{"GetBitMode 100", "SetBitMode 100 " + Hex(c.set) + " 20"}));
  }
}

// The pins go from 0x0B after loader entry to 0x09 for pass and 0x0A for fail. The second SetLeds
// must raise pin 1 again, since no loader entry comes between to do it.
TEST_F(PortLinesTest, PassThenFailWithoutLoaderEntryLightsTheFailLedAlone) {
  openSlot(0);
  ASSERT_TRUE(link.EnterLoader(0));
  ASSERT_TRUE(link.SetLeds(0, kLedsPass));
  ASSERT_TRUE(link.SetLeds(0, kLedsFail));
  EXPECT_EQ(bridge.pins & 0x03, 0x02);  // pin 0 low, pin 1 high: the fail LED alone
  EXPECT_EQ(bridge.pins & 0x0C, 0x08);
  ASSERT_TRUE(link.EnterLoader(0));
  EXPECT_EQ(bridge.pins, 0x0B);  // the next loader entry darkens them
}

// Without the levels read first, a setting could change pins 2 and 3, so the failure ends the call
// before anything is written.
TEST_F(PortLinesTest, SetLedsSetsNothingWhenThePinsCannotBeRead) {
  bridge.failing = {"GetBitMode"};
  openSlot(0);
  EXPECT_FALSE(link.SetLeds(0, kLedsPass));
  EXPECT_EQ(bridge.calls, Calls{"GetBitMode 100"});
}

}  // namespace
}  // namespace kesto::test
