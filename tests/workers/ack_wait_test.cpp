// WaitForAck on a port whose queue reports bytes that cannot be read: it pauses between the
// failed reads instead of spinning on them until the stop or the three seconds.
#include "workers/flash_workers.h"

#include "link/script_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace kesto {
namespace {

class UnreadableBridge : public test::ScriptBridge {
 public:
  ZB_STATUS readStatus = ZB_IO_ERROR;  // set before the wait
  std::atomic<int> reads{0};
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE, std::uint32_t* queued) override {
    *queued = 5;
    return ZB_OK;
  }
  ZB_STATUS ZB_Read(ZB_HANDLE, void*, std::uint32_t, std::uint32_t* read) override {
    reads.fetch_add(1);
    *read = 0;
    return readStatus;
  }
};

TEST(WaitForAck, PausesBetweenReadsThatGiveNothing) {
  for (const ZB_STATUS readStatus : {ZB_IO_ERROR, ZB_OK}) {
    SCOPED_TRACE(readStatus);
    UnreadableBridge bridge;
    bridge.readStatus = readStatus;
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    std::array<std::uint8_t, kBlockBufferSize> buffer{};
    EXPECT_EQ(WaitForAck(bridge, 1, buffer.data(), &stop), WaitResult::Stopped);
    stopper.join();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One read per pause of a millisecond at most; spinning would make hundreds of thousands.
    EXPECT_GE(bridge.reads.load(), 1);
    EXPECT_LE(bridge.reads.load(), 2 * static_cast<int>(elapsedMs) + 10);
  }
}

}  // namespace
}  // namespace kesto
