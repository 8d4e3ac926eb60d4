// The loader link: synchronisation and generation probe against scripted loaders, the
// buffers' bounds, the speed commands.

#include "link/link_fixture.h"

#include <map>

namespace kesto::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

// A loader that answers each byte it receives from a table (nothing for other bytes).
std::function<Bytes(std::uint8_t)> Answers(std::map<std::uint8_t, Bytes> table) {
  // The table is captured by value, so the loader stays usable after the caller's temporary map is
  // gone. A byte without an entry gives an empty answer, which leaves the bridge's receive queue
  // as it was.
  return [table](std::uint8_t b) {
    const auto it = table.find(b);
    return it == table.end() ? Bytes{} : it->second;
  };
}
// Behaves like a line that loops sent bytes back: whatever request goes out comes back as its own
// answer, so the first probe tried is the one that matches.
Bytes Echo(std::uint8_t b) { return {b}; }

// Steps of 500 ms per event poll: each 2 s phase of SyncWithLoader is four attempts.
class LoaderLinkTest : public LinkFixture {
 protected:
  // The base class is complete by now, so the slot can be opened here. Device index 0 yields
  // handle 0x100, which is the "100" in every recorded call below.
  LoaderLinkTest() : LinkFixture(500) { h = openSlot(0); }
  ZB_HANDLE h = 0;
};

// Each case gets its own bridge and link but shares the log and the clock. The link reaches the
// host through the log, so its event polls still move the fixture's clock. With 500 ms a poll, a
// mute loader sees 0xFF four times; one that answers only 0xFF sees it once and then four pairs of
// 0xFA and 0xFB, nine bytes in all.
TEST_F(LoaderLinkTest, SyncAndProbeTellTheGeneration) {
  struct Case {
    const char* name;
    std::function<Bytes(std::uint8_t)> loader;
    bool result;
    std::uint8_t firstGen;
    Bytes sent;
  } const cases[] = {
      {"first generation", Answers({{0xFF, {0xFF}}, {0xFA, {0xFA}}}), true, 1, {0xFF, 0xFA}},
      {"second generation", Answers({{0xFF, {0xFF}}, {0xFB, {0xFB}}}), true, 0, {0xFF, 0xFA, 0xFB}},
      {"answers of several bytes count by any of them",
       Answers({{0xFF, {0x00, 0xFF, 0x55}}, {0xFA, {0x01}}, {0xFB, {0x11, 0x22, 0xFB, 0x33}}}), true, 0,
       {0xFF, 0xFA, 0xFB}},
      {"an echoing line reads as first generation", Echo, true, 1, {0xFF, 0xFA}},
      {"mute loader: no probe after 2 s", Answers({}), false, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"sync but no probe answered: 2 s more", Answers({{0xFF, {0xFF}}, {0xFA, {0xFB}}, {0xFB, {0xFA}}}), false, 0,
       {0xFF, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB, 0xFA, 0xFB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBridge b;
    b.loader = c.loader;
    ProgrammerLink l(b, log);
    l.table().PortHandle[3] = b.openDirect(3);
    // Starting from 1 means that a case expecting 0 passes only if SyncWithLoader wrote the flag,
    // on failure as well as for a second-generation loader.
    l.table().ChipIsFirstGen[3] = 1;
    const std::uint32_t start = clock.now();
    EXPECT_EQ(l.SyncWithLoader(3), c.result);
    EXPECT_EQ(l.table().ChipIsFirstGen[3], c.firstGen);
    EXPECT_EQ(b.writtenBytes(), c.sent);
    if (!c.result) {
      // The clock runs on from case to case, so the time is taken from this case's own start.
      EXPECT_GE(clock.now() - start, 2000u);
    }
  }
}

// The fixture's clock, with every plain sleep written into the bridge's list of calls.
class SleepRecorder : public TickSource {
 public:
  // Both arguments are kept by reference and must outlive the recorder. It appends to the calls
  // alone, not to callTicks, so the two lists no longer match by index while it is installed.
  SleepRecorder(ManualClock& clock, Calls& calls) : clock_(clock), calls_(calls) {}
  std::uint32_t now() override { return clock_.now(); }
  void sleepMs(std::uint32_t ms) override {
    calls_.push_back("sleep " + std::to_string(ms));
    clock_.advance(ms);
  }

 private:
  ManualClock& clock_;
  Calls& calls_;
};

// The loader ignores 0xFA, so one run covers a sync that is answered, a probe that is not and a
// probe that is. An empty queue costs a status query but no read, which is why a Read follows only
// the two answered bytes.
TEST_F(LoaderLinkTest, OneAttemptDrainsSendsAndReadsAfterThePlainSleep) {
  bridge.loader = Answers({{0xFF, {0xFF}}, {0xFB, {0xFB}}});
  SleepRecorder sleeps(clock, bridge.calls);
  SetTickSource(&sleeps);
  const bool synced = link.SyncWithLoader(0);
  // The fixture's clock goes back before the first assertion that can leave the test early;
  // otherwise the tick source would still point at the local recorder after its lifetime.
  SetTickSource(&clock);
  ASSERT_TRUE(synced);
  EXPECT_EQ(bridge.calls,
            (Calls{"GetQueueStatus 100", "Write 100 FF", "sleep 10", "GetQueueStatus 100", "Read 100 1",
                   "GetQueueStatus 100", "Write 100 FA", "sleep 10", "GetQueueStatus 100",  // no drain before 0xFB
                   "Write 100 FB", "sleep 10", "GetQueueStatus 100", "Read 100 1"}));
  EXPECT_EQ(host.polls, 1);  // messages between attempts only, not in the sleeps
  EXPECT_EQ(link.TxLength(), 0);
}

// An answer found is taken even when the attempt that found it ends past the limit, however
// long the window's messages took after the look (a window that stalls, the process stopped
// and continued); a request the loader never answered in the 2 s is a failure.
TEST_F(LoaderLinkTest, ASyncAnswerFoundCountsEvenWhenTheLimitRunsOutAfterTheLook) {
  struct Case {
    const char* name;
    int answeredRequest;  // the loader answers from this 0xFF request on
    std::uint32_t stepMs; // what the window's messages take after each attempt
    bool result;
    int requests;         // 0xFF requests sent
  } const cases[] = {
      {"answered in the third attempt", 3, 500, true, 3},
      {"answered in the last attempt", 4, 500, true, 4},
      {"never answered within the limit", 5, 500, false, 4},
      {"the window stalls 5 s after the first look", 1, 5000, true, 1},
      {"the window stalls 5 s, no answer yet", 2, 5000, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.stepMs = c.stepMs;
    ScriptBridge b;
    int requests = 0;
    b.loader = [&](std::uint8_t x) -> Bytes {
      if (x == 0xFF) return ++requests >= c.answeredRequest ? Bytes{0xFF} : Bytes{};
      return x == 0xFB ? Bytes{0xFB} : Bytes{};
    };
    ProgrammerLink l(b, log);
    l.table().PortHandle[0] = b.openDirect(0);
    EXPECT_EQ(l.SyncWithLoader(0), c.result);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(b.callsNamed("Write 100 FA").empty(), !c.result);
  }
}

TEST_F(LoaderLinkTest, BytesWaitingBeforeARequestOrProbeCannotAnswerIt) {
  // Stray 0xFF before the first request, mute loader.
  bridge.rx = {0xFF, 0xFF, 0xFF};
  bridge.loader = Answers({});
  EXPECT_FALSE(link.SyncWithLoader(0));
  // Call 0 is the queue query that finds the three stray bytes. They are read away before the
  // request is written, so they cannot pass for its answer.
  EXPECT_EQ(bridge.calls[1], "Read 100 3");
  EXPECT_EQ(bridge.calls[2], "Write 100 FF");

  // Stray 0xFA arriving after the sync answer, second-generation loader.
  ScriptBridge b;
  // The two 0xFA bytes are queued only after the read that fetches the sync answer. Put into the
  // answer itself, they would be consumed by that same read and never reach the drain ahead of the
  // 0xFA probe. Without that drain they would mark this loader as first generation.
  b.loader = [&b](std::uint8_t x) -> Bytes {
    if (x == 0xFF) {
      b.queueAfterNextRead = {0xFA, 0xFA};
      return {0xFF};
    }
    return x == 0xFB ? Bytes{0xFB} : Bytes{};
  };
  ProgrammerLink l(b, log);
  l.table().PortHandle[0] = b.openDirect(0);
  ASSERT_TRUE(l.SyncWithLoader(0));
  EXPECT_EQ(l.table().ChipIsFirstGen[0], 0);
}

// The counts follow from one query per drain and one per look for an answer. With 0xFA unsent: two
// for the sync, one drain before 0xFA, one look after 0xFB, so four. With 0xFF never sent: four
// attempts with one drain each, again four.
TEST_F(LoaderLinkTest, FailedCallsCountAsNoAnswer) {
  struct Case {
    const char* name;
    const char* failingCall;
    std::set<std::uint8_t> failingWrites;
    bool result;
    int queueQueries;  // a failed send is not followed by a look for its answer; -1: not counted
  } const cases[] = {
      {"0xFA not sent: the 0xFB probe still runs", nullptr, {0xFA}, true, 4},
      {"0xFF never sent: only the drains ask", nullptr, {0xFF}, false, 4},
      {"reads fail", "Read", {}, false, -1},
      {"queue queries fail", "GetQueueStatus", {}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBridge b;
    b.loader = Echo;
    if (c.failingCall) b.failing = {c.failingCall};
    b.failWritesOf = c.failingWrites;
    ProgrammerLink l(b, log);
    l.table().PortHandle[0] = b.openDirect(0);
    l.table().ChipIsFirstGen[0] = 1;
    EXPECT_EQ(l.SyncWithLoader(0), c.result);
    EXPECT_EQ(l.table().ChipIsFirstGen[0], 0);
    if (c.queueQueries >= 0) {
      EXPECT_EQ(static_cast<int>(b.callsNamed("GetQueueStatus").size()), c.queueQueries);
    }
  }
}

// The 600 stray bytes are read as 256 + 256 + 88 after a single queue query, the 300-byte reply as
// 256 + 44. The 0xFF at index 290 lies in the second piece, so the sync succeeds only if that
// piece is searched too.
TEST_F(LoaderLinkTest, MoreThan256BytesAreReadInPiecesAndEveryByteIsConsidered) {
  bridge.rx.assign(600, 0xFF);  // stray, drained in pieces
  Bytes longReply(300, 0x00);
  longReply[290] = 0xFF;
  bridge.loader = Answers({{0xFF, longReply}, {0xFB, {0xFB}}});
  ASSERT_TRUE(link.SyncWithLoader(0));
  EXPECT_EQ(link.table().ChipIsFirstGen[0], 0);
  EXPECT_LE(bridge.largestReadAsked, static_cast<std::uint32_t>(kRxBufferSize));
  EXPECT_EQ(Calls(bridge.calls.begin(), bridge.calls.begin() + 5),
            (Calls{"GetQueueStatus 100", "Read 100 256", "Read 100 256", "Read 100 88", "Write 100 FF"}));
  EXPECT_EQ(Calls(bridge.calls.begin() + 5, bridge.calls.begin() + 8),
            (Calls{"GetQueueStatus 100", "Read 100 256", "Read 100 44"}));
}

// Byte i of the stream has the value i mod 256. The first call is cut from 1000 to 256 bytes, so
// the next one starts at stream byte 256, whose value is 0 again.
TEST_F(LoaderLinkTest, RxReadNeverAsksOrReportsMoreThanTheBufferHolds) {
  for (int i = 0; i < 600; ++i) bridge.rx.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(link.RxRead(h, 1000), 256);
  EXPECT_EQ(bridge.calls.back(), "Read 100 256");
  EXPECT_EQ(link.RxBuffer()[255], 255);

  bridge.extraReadReported = 5000;  // a library reporting more than it was asked for
  EXPECT_EQ(link.RxRead(h, 10), 10);
  EXPECT_EQ(link.RxBuffer()[0], 0x00);  // byte 256 of the stream

  // A failing read returns before the bridge sets its byte count, so the 0 has to come from the
  // status.
  bridge.failing = {"Read"};
  EXPECT_EQ(link.RxRead(h, 10), 0);
}

// The result follows the library's status, not the number of bytes taken: one byte of three
// written is still true and leaves a length of 2. Callers that need the whole command sent must
// look at TxLength as well. The single recorded write shows that the rest is not retried.
TEST_F(LoaderLinkTest, TxSendKeepsTheUnsentRest) {
  struct Case {
    const char* name;
    int shortWrite;
    bool fails;
    bool result;
    int txLengthAfter;
  } const cases[] = {
      {"complete", -1, false, true, 0},
      {"partial is still true", 1, false, true, 2},
      {"failed keeps the length", -1, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBridge b;
    b.shortWrite = c.shortWrite;
    if (c.fails) b.failing = {"Write"};
    ProgrammerLink l(b, log);
    const ZB_HANDLE hh = b.openDirect(0);
    l.setTxLength(0);
    for (std::uint8_t x : {0x01, 0x02, 0x03}) l.TxPut(x);
    EXPECT_EQ(l.TxSend(hh, static_cast<std::uint16_t>(l.TxLength())), c.result);
    EXPECT_EQ(l.TxLength(), c.txLengthAfter);
    EXPECT_EQ(b.calls, Calls{"Write 100 1 2 3"});
  }
}

// Puts into a full buffer are dropped: the length stops at kTxBufferSize and the byte at index 255
// keeps its value. A send longer than the buffer is refused before the library is called.
TEST_F(LoaderLinkTest, TxBufferBoundsAreKept) {
  link.setTxLength(0);
  for (int i = 0; i < 300; ++i) link.TxPut(static_cast<std::uint8_t>(i));
  EXPECT_EQ(link.TxLength(), kTxBufferSize);
  EXPECT_EQ(link.TxBuffer()[255], 255);
  EXPECT_FALSE(link.TxSend(h, kTxBufferSize + 1));
  EXPECT_TRUE(bridge.calls.empty());
}

// The first-generation command is three fixed bytes, then bits 16-23, 8-15 and 0-7 of the value,
// so 0xAB123456 ends in 12 34 56. The second-generation one is 0x01 and the low byte. A failed
// purge stops neither.
TEST_F(LoaderLinkTest, SpeedCommandsPurgeThenSendTheirBytes) {
  struct Case {
    bool firstGen;
    std::uint32_t value;
    Bytes sent;
  } const cases[] = {
      {true, kFirstGenSpeedWrite, {0x01, 0x70, 0x17, 0x03, 0x00, 0x00}},
      {true, kFirstGenSpeedVerify, {0x01, 0x70, 0x17, 0x00, 0x00, 0x00}},
      {true, 0xAB123456, {0x01, 0x70, 0x17, 0x12, 0x34, 0x56}},  // bits 24-31 are not sent
      {false, kSecondGenSpeedWrite, {0x01, 0x02}},
      {false, kSecondGenSpeedVerify, {0x01, 0x03}},
      {false, 0x1FF, {0x01, 0xFF}},  // the low byte only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.firstGen ? "first " : "second ") << std::hex << c.value);
    for (bool purgeFails : {false, true}) {
      ScriptBridge b;
      if (purgeFails) b.failing = {"Purge"};
      ProgrammerLink l(b, log);
      l.table().PortHandle[0] = b.openDirect(0);
      // A command appended to these five leftovers would go out behind them, so the exact bytes
      // below also prove that the length is reset first.
      l.setTxLength(5);  // whatever was left before
      EXPECT_TRUE(c.firstGen ? l.SetFirstGenSpeed(0, c.value) : l.SetSecondGenSpeed(0, c.value));
      ASSERT_EQ(b.calls.size(), 2u);
      EXPECT_EQ(b.calls[0], "Purge 100 3");
      EXPECT_EQ(b.writes, std::vector<Bytes>{c.sent});
      EXPECT_EQ(l.TxLength(), 0);
    }
  }
}

// Unlike a failed purge, a failed write makes the command fail.
TEST_F(LoaderLinkTest, SpeedCommandReportsAFailedWrite) {
  bridge.failing = {"Write"};
  EXPECT_FALSE(link.SetFirstGenSpeed(0, kFirstGenSpeedWrite));
  EXPECT_FALSE(link.SetSecondGenSpeed(0, kSecondGenSpeedWrite));
}

}  // namespace
}  // namespace kesto::test
