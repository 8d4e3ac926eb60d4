#pragma once
// A programmer link on a scripted bridge, a hand-moved clock and a recording window host.

#include "link/programmer_link.h"
#include "log/message_log.h"

#include "link/script_bridge.h"

#include <QDir>
#include <QStringList>

#include <gtest/gtest.h>

namespace kesto::test {

class LinkFixture : public ::testing::Test {
 protected:
  // Every event poll of a wait moves the clock by this much (see ClockHost).
  explicit LinkFixture(std::uint32_t stepMs = 250, std::uint32_t startTick = 1000) : clock(startTick) {
    host.clock = &clock;
    host.stepMs = stepMs;
  }

  // Opens slot `slot` on device index `slot` directly, as discovery would have.
  ZB_HANDLE openSlot(int slot) {
    const ZB_HANDLE h = bridge.openDirect(static_cast<std::uint32_t>(slot));
    link.table().PortHandle[slot] = h;
    link.table().SlotReady[slot] = 1;
    link.table().ProgrammerCount = std::max(link.table().ProgrammerCount, slot + 1);
    return h;
  }

  ManualClock clock;
  ScopedTickSource tickScope{&clock};
  ClockHost host;
  MessageLog log{host, QDir::temp().filePath(QStringLiteral("kesto-link-test-logs"))};
  ScriptBridge bridge;
  ProgrammerLink link{bridge, log};
};

}  // namespace kesto::test
