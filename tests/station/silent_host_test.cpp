// The silent window host: what a run leaves on it can be read back, and its waits handle
// the event loop only when asked to.

#include "station/silent_host.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace kesto {
namespace {

TEST(SilentHostTest, WaitsHandleEventsOnlyWhenAsked) {
  struct Case {
    SilentHost::Events events;
    bool handled;
  };
  for (const Case& c : {Case{SilentHost::Events::Handled, true}, Case{SilentHost::Events::Ignored, false}}) {
    SilentHost host(c.events);
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    host.processEvents(0);
    EXPECT_EQ(fired, c.handled);
    if (!fired) QCoreApplication::processEvents();  // the timer is not left for the next case
  }
}

TEST(SilentHostTest, GaugeKeepsItsPositionWithinTheRange) {
  SilentHost host;
  host.setGaugeRange(0, 50);
  host.setGaugePosition(80);
  EXPECT_EQ(host.gaugePosition(), 50);
  host.setGaugePosition(-3);
  EXPECT_EQ(host.gaugePosition(), 0);
  host.setGaugePosition(40);
  host.setGaugeRange(10, 20);  // a narrower range moves the position into it
  EXPECT_EQ(host.gaugePosition(), 20);
  host.setGaugeRange(30, 5);  // a maximum below the minimum is the minimum
  EXPECT_EQ(host.gaugePosition(), 30);
}

TEST(SilentHostTest, LogLinesPanelsAndControlsAreKept) {
  SilentHost host;
  host.removeLastLogLine();  // nothing on an empty log
  host.setLastLogLineText(QStringLiteral("none"));
  EXPECT_EQ(host.logLineCount(), 0);
  host.addLogLine(QStringLiteral("one"), LineColour::Green);
  host.addLogLine(QStringLiteral("two"), LineColour::Red);
  host.setLastLogLineText(QStringLiteral("two, done"));
  EXPECT_EQ(host.lines(), QStringList({QStringLiteral("one"), QStringLiteral("two, done")}));
  EXPECT_EQ(host.logLineText(5), QString());

  host.setStatusPanel(3, QStringLiteral("Status: OK!"));
  host.setStatusPanel(4, QStringLiteral("no such panel"));
  host.setStatusPanel(-1, QStringLiteral("no such panel"));
  EXPECT_EQ(host.statusPanel(3), QStringLiteral("Status: OK!"));
  EXPECT_EQ(host.statusPanel(4), QString());

  EXPECT_TRUE(host.startEnabled());
  host.disableControls();
  EXPECT_FALSE(host.startEnabled());
  host.enableControls();
  EXPECT_TRUE(host.startEnabled());

  host.showYield(7, 2);
  EXPECT_EQ(host.shownPass(), 7);
  EXPECT_EQ(host.shownFail(), 2);
}

}  // namespace
}  // namespace kesto
