// The deadline timer of the window thread and WaitMillis, on a hand-moved clock.

#include "link/link_fixture.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kesto::test {
namespace {

class DeadlineTest : public LinkFixture {};

// The limit is in seconds or milliseconds depending on the seconds flag, while elapsed is in
// milliseconds in both cases.
struct DeadlineCase {
  const char* name;
  std::uint32_t start;
  std::uint32_t limit;
  std::uint32_t elapsed;
  bool seconds;
  bool expired;
};

TEST_F(DeadlineTest, ExpiresExactlyAtTheLimitAcrossTheWrapAround) {
  const DeadlineCase cases[] = {
      {"10 s not yet at 9999 ms", 5000, 10, 9999, true, false},
      {"10 s at 10000 ms", 5000, 10, 10000, true, true},
      {"2 s not yet at 1999 ms", 0, 2, 1999, true, false},
      {"2 s at 2000 ms", 0, 2, 2000, true, true},
      {"seconds truncate: 2 s not at 1999 ms over the wrap", 0xFFFFFC18u, 2, 1999, true, false},
      {"2 s started 1 s before the wrap", 0xFFFFFC18u, 2, 2000, true, true},
      {"10 s started 1 ms before the wrap", 0xFFFFFFFFu, 10, 10000, true, true},
      {"10 s started 1 ms before the wrap, 1 ms short", 0xFFFFFFFFu, 10, 9999, true, false},
      {"50 ms not at 49", 100, 50, 49, false, false},
      {"50 ms at 50", 100, 50, 50, false, true},
      {"10 ms over the wrap, 1 short", 0xFFFFFFFBu, 10, 9, false, false},
      {"10 ms over the wrap", 0xFFFFFFFBu, 10, 10, false, true},
      {"0 ms at once", 7, 0, 0, false, true},
      {"0 s at once", 7, 0, 0, true, true},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // StartDeadline takes its start from the clock, so the clock must be set first.
    clock.set(c.start);
    link.StartDeadline(c.limit);
    EXPECT_EQ(link.deadline().DeadlineStart, c.start);
    EXPECT_EQ(link.deadline().DeadlineLimit, c.limit);
    // Starting never expires a deadline, not even one with limit 0; the flag changes only when a
    // check is made.
    EXPECT_EQ(link.deadline().DeadlineExpired, 0);
    // The sum may wrap. From 0xFFFFFC18, which is 1000 below 2^32, 2000 ms later the clock reads
    // 1000, and the unsigned difference 1000 - 0xFFFFFC18 is again 2000, so a 2 s limit is
    // reached.
    clock.set(c.start + c.elapsed);
    if (c.seconds)
      link.CheckDeadlineSeconds();
    else
      link.CheckDeadlineMillis();
    EXPECT_EQ(link.deadline().DeadlineExpired, c.expired ? 1 : 0);
  }
}

TEST_F(DeadlineTest, StartReplacesAnExpiredDeadline) {
  link.StartDeadline(0);
  link.CheckDeadlineMillis();
  ASSERT_EQ(link.deadline().DeadlineExpired, 1);
  link.StartDeadline(10);
  EXPECT_EQ(link.deadline().DeadlineExpired, 0);
  // The clock has not moved since the restart, so no time has passed and only a flag left over
  // from the first deadline could read 1 here.
  link.CheckDeadlineSeconds();
  EXPECT_EQ(link.deadline().DeadlineExpired, 0);
}

// Every poll handles window messages once and moves the clock by one step, so the number
// of polls shows exactly when the wait ended.
TEST_F(DeadlineTest, WaitMillisPollsUntilTheLimitIsReached) {
  // The expected count is the wait divided by the step, rounded up, and at least 1: 10 ms in steps
  // of 3 stands at 9 after three polls and ends at 12 after the fourth.
  struct Case {
    std::uint32_t ms, step, start;
    int polls;
  } const cases[] = {
      {50, 7, 1000, 8},        // 49 ms after 7 polls is not enough
      {50, 10, 1000, 5},       // exactly 50 after 5
      {10, 3, 1000, 4},
      {10, 3, 0xFFFFFFFEu, 4},  // over the wrap-around
      {0, 7, 1000, 1},         // messages handled once even for 0 ms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ms << " ms in steps of " << c.step);
    clock.set(c.start);
    host.stepMs = c.step;
    // The host is shared by all cases, so the count starts again before each wait.
    host.polls = 0;
    link.WaitMillis(c.ms);
    EXPECT_EQ(host.polls, c.polls);
  }
}

TEST_F(DeadlineTest, WaitMillisHandlesPendingWindowMessages) {
  for (std::uint32_t ms : {0u, 50u}) {
    bool handled = false;
    // A queued call is only posted here and runs when events are next handled, so the flag can
    // turn true only inside WaitMillis. It refers to a local of this loop pass and must have run
    // before the pass ends.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { handled = true; }, Qt::QueuedConnection);
    link.WaitMillis(ms);
    EXPECT_TRUE(handled) << ms << " ms";
  }
}

}  // namespace
}  // namespace kesto::test
