// Write and verify workers against a fake loader: block commands, report order, the
// three-second waits and their rules, and the verify reply checks.

#include "fake_loader_bridge.h"
#include "worker_harness.h"

#include "workers/flash_workers.h"

#include <gtest/gtest.h>

#include <random>

namespace kesto {
namespace {

using test::FakeLoaderBridge;
using test::ManualClock;
using test::SeenReport;
using test::WorkerHarness;

constexpr ZB_HANDLE kPort = 21;

std::unique_ptr<RomImage> MakeImage(int size) {
  auto image = std::make_unique<RomImage>();
  image->buffer.fill(0xFF);
  std::mt19937 rng(size);
  for (int i = 0; i < size; ++i) image->buffer[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
  image->ImageSize = size;
  image->BlockCount = (size + kBlockSize - 1) / kBlockSize;
  return image;
}

// Reports of one worker as "P1 P2 E:text D".
std::string Story(const std::vector<SeenReport>& seen) {
  std::string out;
  for (const auto& s : seen) {
    if (!out.empty()) out += ' ';
    if (s.code == WorkerProgress) out += "P" + std::to_string(s.blocksDone);
    if (s.code == WorkerError) out += "E:" + s.text.toStdString();
    if (s.code == WorkerDone) out += "D";
  }
  return out;
}

std::string Progress(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "P" + std::to_string(i) + " ";
  return out;
}

struct WorkerRun {
  ManualClock clock{1000};
  ScopedTickSource ticks{&clock};
  FakeLoaderBridge bridge{clock};
  WorkerHarness h;

  std::string run(WorkerBody body, const RomImage& image, int blocks) {
    h.seen.clear();
    EXPECT_TRUE(h.workers.Launch(0, body, {kPort, 0, blocks}, bridge, &image));
    EXPECT_TRUE(h.pumpUntilIdle());
    return Story(h.seen);
  }
};

TEST(BlockCommands, CarryTheAddressOrTheIndexOfTheBlock) {
  struct Case {
    std::uint8_t command;
    bool firstGen;
    int block;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {kBlockWriteCommand, true, 300, {0x03, 0x00, 0x96, 0x80}},
      {kBlockWriteCommand, false, 300, {0x03, 0x2C, 0x01}},
      {kBlockReadCommand, true, 1, {0x02, 0x80, 0x00, 0x80}},
      {kBlockReadCommand, false, 2032, {0x02, 0xF0, 0x07}},
      {kBlockWriteCommand, true, 0, {0x03, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    std::uint8_t out[4] = {};
    const int n = BuildBlockCommand(c.command, c.firstGen, c.block, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << "block " << c.block << " firstGen " << c.firstGen;
  }
}

TEST(VerifyErrorText, NamesTheAddressAndBothBytesInUpperCaseHex) {
  EXPECT_EQ(VerifyErrorText(0x12A, 0xFF, 0x0A),
            QStringLiteral("Verify error!\fAddr: 0x0012A | File: 0xFF | Buffer: 0x0A"));
  EXPECT_EQ(VerifyErrorText(0x3F7FF, 0x00, 0xab), QStringLiteral("Verify error!\fAddr: 0x3F7FF | File: 0x00 | Buffer: 0xAB"));
}

TEST(FlashWorkers, WriteAndVerifyTheWholeImageInBothGenerations) {
  struct Case {
    bool firstGen;
    int size;
  } cases[] = {{true, 65536}, {false, kRomBufferSize}, {false, 130}, {true, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "firstGen " << c.firstGen << " size " << c.size);
    WorkerRun w;
    w.bridge.withPort(kPort, [&](auto& p) { p.firstGen = c.firstGen; });
    auto image = MakeImage(c.size);
    const int blocks = image->BlockCount;

    const std::string wrote = w.run(c.firstGen ? WriteFirstGenWorker : WriteSecondGenWorker, *image, blocks);
    EXPECT_EQ(wrote, Progress(1, blocks) + "D");
    const auto p = w.bridge.port(kPort);
    EXPECT_EQ(p.writes.size(), static_cast<std::size_t>(2 * blocks));
    EXPECT_TRUE(std::equal(image->buffer.begin(), image->buffer.begin() + blocks * kBlockSize, p.flash.begin()));

    const std::string verified = w.run(c.firstGen ? VerifyFirstGenWorker : VerifySecondGenWorker, *image, blocks);
    EXPECT_EQ(verified, Progress(1, blocks) + "D");
  }
}

TEST(FlashWorkers, ABlockCountOfZeroEndsAtOnce) {
  WorkerRun w;
  auto image = MakeImage(0);
  EXPECT_EQ(w.run(WriteSecondGenWorker, *image, 0), "D");
  EXPECT_EQ(w.run(VerifyFirstGenWorker, *image, 0), "D");
  EXPECT_TRUE(w.bridge.port(kPort).writes.empty());
}

TEST(FlashWorkers, WriteFailuresEndTheWorkerAfterTheBlocksDone) {
  const int k = 3;  // the failing block, counted from 0
  struct Case {
    const char* what;
    std::function<void(FakeLoaderBridge::Port&)> fault;
  } cases[] = {
      {"data ack missing", [](auto& p) { p.noDataAckAt = k; }},
      {"command write fails", [](auto& p) { p.failWriteAt = 2 * k; }},
      {"data write fails", [](auto& p) { p.failWriteAt = 2 * k + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRun w;
    w.bridge.withPort(kPort, c.fault);
    auto image = MakeImage(10 * kBlockSize);
    EXPECT_EQ(w.run(WriteSecondGenWorker, *image, 10), Progress(1, k) + "E:Failed to write Flash. D");
  }
}

// The window handles a block's report while the loader takes the next block's command: by
// the time the report of block k is handled, the command of block k + 1 has been sent, and
// after the last block nothing more. A next command that the port refuses fails its own
// block, after the progress of the block before it.
TEST(FlashWorkers, TheNextBlocksCommandIsOutBeforeTheReportOfTheBlockDone) {
  const int blocks = 4;
  struct Case {
    const char* what;
    WorkerBody body;
    bool firstGen;
    int writesPerBlock;  // command and data, or command only
    int failWriteAt;
    std::string story;
  } cases[] = {
      {"write", WriteSecondGenWorker, false, 2, -1, Progress(1, blocks) + "D"},
      {"write, first generation", WriteFirstGenWorker, true, 2, -1, Progress(1, blocks) + "D"},
      {"verify", VerifySecondGenWorker, false, 1, -1, Progress(1, blocks) + "D"},
      {"verify, first generation", VerifyFirstGenWorker, true, 1, -1, Progress(1, blocks) + "D"},
      {"verify, read command of block 2 refused", VerifySecondGenWorker, false, 1, 2,
       Progress(1, 2) + "E:Failed to verify Flash. D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRun w;
    auto image = MakeImage(blocks * kBlockSize);
    w.bridge.withPort(kPort, [&](auto& p) {
      p.firstGen = c.firstGen;
      std::copy(image->buffer.begin(), image->buffer.begin() + blocks * kBlockSize, p.flash.begin());
      p.failWriteAt = c.failWriteAt;
    });
    std::vector<std::pair<int, std::size_t>> writesAtReport;  // (blocks done, port writes)
    w.h.onReport = [&](const WorkerReport& r) {
      if (const auto* p = std::get_if<TThreadProgress>(&r.record))
        writesAtReport.emplace_back(p->BlocksDone, w.bridge.port(kPort).writes.size());
    };
    EXPECT_EQ(w.run(c.body, *image, blocks), c.story);
    for (const auto& [done, writes] : writesAtReport) {
      const std::size_t next = done < blocks ? 1 : 0;
      EXPECT_EQ(writes, static_cast<std::size_t>(c.writesPerBlock * done) + next) << "at the report of block " << done;
    }
  }
}

// The next block's command goes out before the report of the block done is handed over; the
// wait for its answer counts its three seconds from that write, not from the report's return.
// A window that stalls while a command is unanswered leaves the loader only the rest of the
// three seconds, and after a stall of three seconds or more the worker fails at once, at its
// first look. An answer that is there when the worker looks is taken, however long the
// window took: the stall fails no box whose loader answered.
TEST(FlashWorkers, EachWaitCountsItsThreeSecondsFromItsWrite) {
  const int blocks = 4;
  const int k = 2;  // the block whose report stalls; block k's command is the one waited for
  struct Case {
    const char* what;
    WorkerBody body;
    std::uint32_t stallMs;
    bool silent;                // block k's command is never answered
    std::string story;
    std::uint32_t failedAfter;  // ms from the command's write to the failure's report; 0: none
  } cases[] = {
      {"write, unanswered, stall 1 s", WriteSecondGenWorker, 1000, true, Progress(1, k) + "E:Failed to write Flash. D",
       3000},
      {"write, unanswered, stall 2.5 s", WriteFirstGenWorker, 2500, true,
       Progress(1, k) + "E:Failed to write Flash. D", 3000},
      {"write, unanswered, stall 3.5 s", WriteSecondGenWorker, 3500, true,
       Progress(1, k) + "E:Failed to write Flash. D", 3500},
      {"write, unanswered, stall 10 s", WriteFirstGenWorker, 10000, true,
       Progress(1, k) + "E:Failed to write Flash. D", 10000},
      {"write, ack queued, stall 2 s", WriteSecondGenWorker, 2000, false, Progress(1, blocks) + "D", 0},
      {"write, ack queued, stall 3 s", WriteSecondGenWorker, 3000, false, Progress(1, blocks) + "D", 0},
      {"write, ack queued, stall 3.5 s", WriteFirstGenWorker, 3500, false, Progress(1, blocks) + "D", 0},
      {"write, ack queued, stall 10 s", WriteSecondGenWorker, 10000, false, Progress(1, blocks) + "D", 0},
      {"verify, unanswered, stall 1 s", VerifySecondGenWorker, 1000, true,
       Progress(1, k) + "E:Failed to verify Flash. D", 3000},
      {"verify, unanswered, stall 10 s", VerifySecondGenWorker, 10000, true,
       Progress(1, k) + "E:Failed to verify Flash. D", 10000},
      {"verify, reply queued, stall 3.5 s", VerifyFirstGenWorker, 3500, false, Progress(1, blocks) + "D", 0},
      {"verify, reply queued, stall 10 s", VerifySecondGenWorker, 10000, false, Progress(1, blocks) + "D", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRun w;
    auto image = MakeImage(blocks * kBlockSize);
    const bool firstGen = c.body == WriteFirstGenWorker || c.body == VerifyFirstGenWorker;
    w.bridge.withPort(kPort, [&](auto& p) {
      p.firstGen = firstGen;
      std::copy(image->buffer.begin(), image->buffer.begin() + blocks * kBlockSize, p.flash.begin());
      if (c.silent) p.silentCommandAt = k;
    });
    std::uint32_t sentAt = 0;
    std::uint32_t failedAt = 0;
    w.h.onReport = [&](const WorkerReport& r) {
      const auto* p = std::get_if<TThreadProgress>(&r.record);
      if (p && p->BlocksDone == k) {
        sentAt = w.clock.now();  // block k's command is out already
        w.clock.advance(c.stallMs);
      }
      if (r.code == WorkerError) failedAt = w.clock.now();
    };
    EXPECT_EQ(w.run(c.body, *image, blocks), c.story);
    if (c.failedAfter > 0) {
      EXPECT_EQ(failedAt - sentAt, c.failedAfter);
    }
  }
}

// A bridge whose queue waits are the plain polling wait of the bridge layer (the library
// backend's), on which the fake loader's stall inside a wait can be played.
class PolledLoader : public FakeLoaderBridge {
 public:
  using FakeLoaderBridge::FakeLoaderBridge;
  ZB_STATUS WaitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel, QueueWaitPace* pace = nullptr) override {
    return Bridge::WaitForQueue(h, minBytes, timeoutMs, queued, cancel, pace);
  }
};

// The process stopped and continued (Ctrl-Z and fg, SIGSTOP and SIGCONT) inside a wait: its
// poll found nothing, and when the process runs again its clock says the three seconds have
// passed, while the answer has come meanwhile. The worker looks once more and takes it; a
// loader that stayed silent fails at once. The same when three seconds pass while an
// acknowledgement is being read.
TEST(FlashWorkers, AnAnswerThereWhenTheWorkerLooksIsTakenHoweverLateItLooks) {
  const int blocks = 4;
  const int k = 1;  // the block whose wait is stalled
  struct Case {
    const char* what;
    WorkerBody body;
    bool polled;  // the bridge layer's polling wait, else the fake's own wait
    std::function<void(FakeLoaderBridge::Port&)> fault;
    std::string story;
  } cases[] = {
      {"write, command ack, stopped 3.5 s", WriteSecondGenWorker, true,
       [](auto& p) { p.stallAfterWrite = 2 * k, p.stallMs = 3500; }, Progress(1, blocks) + "D"},
      {"write, command ack behind 300 other bytes, stopped 3.5 s", WriteFirstGenWorker, true,
       [](auto& p) {
         p.stallAfterWrite = 2 * k, p.stallMs = 3500;
         p.junkBeforeAck = std::vector<std::uint8_t>(300, 0x55);
       },
       Progress(1, blocks) + "D"},
      {"write, data ack, stopped 7 s", WriteFirstGenWorker, true,
       [](auto& p) { p.stallAfterWrite = 2 * k + 1, p.stallMs = 7000; }, Progress(1, blocks) + "D"},
      {"write, data ack, stopped 7 s, loader silent", WriteSecondGenWorker, true,
       [](auto& p) { p.stallAfterWrite = 2 * k + 1, p.stallMs = 7000, p.noDataAckAt = k; },
       Progress(1, k) + "E:Failed to write Flash. D"},
      {"verify, reply, stopped 10 s", VerifySecondGenWorker, true,
       [](auto& p) { p.stallAfterWrite = k, p.stallMs = 10000; }, Progress(1, blocks) + "D"},
      {"verify, reply, stopped 10 s, loader silent", VerifyFirstGenWorker, true,
       [](auto& p) { p.stallAfterWrite = k, p.stallMs = 10000, p.silentCommandAt = k; },
       Progress(1, k) + "E:Failed to verify Flash. D"},
      {"write, three seconds pass while the ack is read", WriteSecondGenWorker, false,
       [](auto& p) { p.lateDataAckAt = k; }, Progress(1, blocks) + "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock{1000};
    ScopedTickSource ticks{&clock};
    std::unique_ptr<FakeLoaderBridge> bridge =
        c.polled ? std::make_unique<PolledLoader>(clock) : std::make_unique<FakeLoaderBridge>(clock);
    WorkerHarness h;
    auto image = MakeImage(blocks * kBlockSize);
    const bool firstGen = c.body == WriteFirstGenWorker || c.body == VerifyFirstGenWorker;
    bridge->withPort(kPort, [&](auto& p) {
      p.firstGen = firstGen;
      std::copy(image->buffer.begin(), image->buffer.begin() + blocks * kBlockSize, p.flash.begin());
      c.fault(p);
    });
    ASSERT_TRUE(h.workers.Launch(0, c.body, {kPort, 0, blocks}, *bridge, image.get()));
    ASSERT_TRUE(h.pumpUntilIdle());
    EXPECT_EQ(Story(h.seen), c.story);
    EXPECT_FALSE(bridge->port(kPort).stallPending) << "the stall was not played";
  }
}

// A read that fails while an acknowledgement is awaited finds nothing, and the wait goes
// on: the acknowledgement is read by a later poll and the block counts.
TEST(FlashWorkers, AFailedReadWhileWaitingForTheAckIsNoError) {
  WorkerRun w;
  w.bridge.withPort(kPort, [](auto& p) { p.failingReads = 3; });
  auto image = MakeImage(4 * kBlockSize);
  EXPECT_EQ(w.run(WriteSecondGenWorker, *image, 4), Progress(1, 4) + "D");
  EXPECT_EQ(w.bridge.port(kPort).failingReads, 0);
}

TEST(FlashWorkers, AnAckAmongOtherBytesCountsAndLongQueuesAreReadInPieces) {
  WorkerRun w;
  w.bridge.withPort(kPort, [](auto& p) {
    p.firstGen = true;
    p.junkBeforeAck = std::vector<std::uint8_t>(300, 0x55);
  });
  auto image = MakeImage(4 * kBlockSize);
  EXPECT_EQ(w.run(WriteFirstGenWorker, *image, 4), Progress(1, 4) + "D");
  EXPECT_EQ(w.bridge.port(kPort).largestRead, kBlockBufferSize);
}

TEST(FlashWorkers, VerifyAcceptsOnlyAWholeReplyAndNamesTheFirstDifference) {
  const std::string failed = "E:Failed to verify Flash. D";
  struct Case {
    const char* what;
    std::function<void(int, std::vector<std::uint8_t>&)> edit;
    int lateReplyAt;
    std::string story;
  } cases[] = {
      {"difference at 0x12A", [](int b, auto& r) { if (b == 2) r[1 + 0x2A] = 0x0A; }, -1,
       Progress(1, 2) + "E:Verify error!\fAddr: 0x0012A | File: 0xFF | Buffer: 0x0A D"},
      {"no lead byte", [](int b, auto& r) { if (b == 1) r[0] = 0x00; }, -1, Progress(1, 1) + failed},
      {"lead byte only further on", [](int b, auto& r) { if (b == 1) { r[0] = 0x55; } }, -1, Progress(1, 1) + failed},
      {"one byte too many", [](int b, auto& r) { if (b == 3) r.push_back(0x00); }, -1, Progress(1, 3) + failed},
      {"one byte short", [](int b, auto& r) { if (b == 0) r.pop_back(); }, -1, failed},
      {"reply complete as three seconds pass", nullptr, 2, Progress(1, 4) + "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRun w;
    auto image = MakeImage(4 * kBlockSize);
    image->buffer[0x12A] = 0xFF;
    w.bridge.withPort(kPort, [&](auto& p) {
      std::copy(image->buffer.begin(), image->buffer.begin() + 4 * kBlockSize, p.flash.begin());
      p.editReply = c.edit;
      p.lateReplyAt = c.lateReplyAt;
    });
    EXPECT_EQ(w.run(VerifySecondGenWorker, *image, 4), c.story);
  }
}

TEST(FlashWorkers, VerifyDropsStaleInputBeforeEachBlock) {
  WorkerRun w;
  auto image = MakeImage(2 * kBlockSize);
  w.bridge.withPort(kPort, [&](auto& p) {
    p.firstGen = true;
    std::copy(image->buffer.begin(), image->buffer.begin() + 2 * kBlockSize, p.flash.begin());
    p.rx.assign(200, 0x02);  // left over from before: would shift the reply
  });
  EXPECT_EQ(w.run(VerifyFirstGenWorker, *image, 2), Progress(1, 2) + "D");
}

}  // namespace
}  // namespace kesto
