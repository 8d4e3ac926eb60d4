#pragma once
// A small bridge for the worker tests: every handle is a chip's ROM loader that answers the
// block commands at once (replies are queued inside ZB_Write), with a few faults on demand.
// Time is a manual clock: a wait for bytes that will never come moves the clock to its end,
// so three-second limits pass without waiting.

#include "base/ticks.h"
#include "link/bridge.h"
#include "rom/rom_image.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kesto::test {

class ManualClock : public TickSource {
 public:
  explicit ManualClock(std::uint32_t start = 0) : ticks_(start) {}
  std::uint32_t now() override { return ticks_.load(); }
  void advance(std::uint32_t ms) { ticks_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> ticks_;
};

class FakeLoaderBridge : public Bridge {
 public:
  struct Port {
    bool firstGen = false;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kRomBufferSize, 0xFF);
    std::deque<std::uint8_t> rx;
    int dataBlock = -1;  // a write command was taken for this block: data comes next

    // Faults (blocks counted from 0).
    int noDataAckAt = -1;     // the data of this block is taken but not acknowledged
    int lateDataAckAt = -1;   // three seconds pass while the ack of this block's data is read
    int lateReplyAt = -1;     // the read reply of this block is complete as three seconds pass
    int silentCommandAt = -1; // the write or read command of this block is taken, never answered
    int failWriteAt = -1;     // ZB_Write number n (from 0) fails
    int failingReads = 0;     // this many ZB_Read calls fail (reading nothing) before reads work
    // The process is stopped (and continued) inside the wait for the answer to write number
    // n (from 0): the first queue query after that write finds nothing, then the clock moves
    // on by stallMs, and the answer has come meanwhile (unless the loader is silent there).
    int stallAfterWrite = -1;
    std::uint32_t stallMs = 0;
    std::vector<std::uint8_t> junkBeforeAck;  // queued in front of every acknowledgement
    std::function<void(int block, std::vector<std::uint8_t>& reply)> editReply;

    // What happened.
    std::vector<std::vector<std::uint8_t>> writes;
    std::uint32_t largestRead = 0;
    bool heldReply = false;
    std::vector<std::uint8_t> held;
    bool stallPending = false;
    std::vector<std::uint8_t> stalledAnswer;
  };

  explicit FakeLoaderBridge(ManualClock& clock) : clock_(clock) {}

  // What a port holds now: a copy taken under the bridge's lock, so a test may look while a
  // worker writes to the port.
  Port port(ZB_HANDLE h) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_[h];
  }
  // Sets up or reads a port under the bridge's lock; the reference must not leave `f`.
  template <typename F>
  auto withPort(ZB_HANDLE h, F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(ports_[h]);
  }

  bool isSimulated() const override { return true; }
  QString describe() const override { return QStringLiteral("fake loader"); }

  ZB_STATUS ZB_Write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& p = ports_[h];
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> bytes(b, b + count);
    const int index = static_cast<int>(p.writes.size());
    p.writes.push_back(bytes);
    *written = 0;
    if (index == p.failWriteAt) return ZB_IO_ERROR;
    *written = count;
    if (index == p.stallAfterWrite) {
      // The answer goes in after the stall; the first query after this write finds none.
      const std::size_t before = p.rx.size();
      answer(h, p, bytes);
      p.stalledAnswer.assign(p.rx.begin() + static_cast<std::ptrdiff_t>(before), p.rx.end());
      p.rx.resize(before);
      p.stallPending = true;
      return ZB_OK;
    }
    answer(h, p, bytes);
    return ZB_OK;
  }

  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* queued) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& p = ports_[h];
    *queued = static_cast<std::uint32_t>(p.rx.size());
    if (p.stallPending) {
      p.stallPending = false;
      clock_.advance(p.stallMs);
      p.rx.insert(p.rx.end(), p.stalledAnswer.begin(), p.stalledAnswer.end());
    }
    return ZB_OK;
  }

  ZB_STATUS ZB_Read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& p = ports_[h];
    if (p.failingReads > 0) {
      --p.failingReads;
      *read = 0;
      return ZB_IO_ERROR;
    }
    p.largestRead = std::max(p.largestRead, count);
    const std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(p.rx.size()));
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < n; ++i) {
      out[i] = p.rx.front();
      p.rx.pop_front();
    }
    *read = n;
    if (lateAck_ && h == lateHandle_) {
      lateAck_ = false;
      clock_.advance(3000);
    }
    return ZB_OK;
  }

  // Replies are queued at once, so a wait that does not find its bytes would wait in vain:
  // the clock jumps to the end of the wait instead.
  ZB_STATUS WaitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel, QueueWaitPace* /*pace*/ = nullptr) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Port& p = ports_[h];
    if (p.heldReply) {
      clock_.advance(3000);
      p.rx.insert(p.rx.end(), p.held.begin(), p.held.end());
      p.heldReply = false;
    }
    *queued = static_cast<std::uint32_t>(p.rx.size());
    if (*queued >= minBytes || (cancel && cancel->load())) return ZB_OK;
    clock_.advance(timeoutMs);
    return ZB_OK;
  }

  // Not used by the workers.
  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t*) override { return ZB_NOT_SUPPORTED; }
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode*, std::uint32_t*) override { return ZB_NOT_SUPPORTED; }
  ZB_STATUS ZB_OpenEx(std::uint32_t, std::uint32_t, ZB_HANDLE*) override { return ZB_NOT_SUPPORTED; }
  ZB_STATUS ZB_Close(ZB_HANDLE) override { return ZB_OK; }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE, std::uint32_t) override { return ZB_OK; }
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) override { return ZB_OK; }
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) override { return ZB_OK; }
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE, std::uint32_t, std::uint32_t) override { return ZB_OK; }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE, std::uint8_t) override { return ZB_OK; }
  ZB_STATUS ZB_Purge(ZB_HANDLE, std::uint32_t) override { return ZB_OK; }
  ZB_STATUS ZB_SetDtr(ZB_HANDLE) override { return ZB_OK; }
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE) override { return ZB_OK; }
  ZB_STATUS ZB_SetRts(ZB_HANDLE) override { return ZB_OK; }
  ZB_STATUS ZB_ClrRts(ZB_HANDLE) override { return ZB_OK; }
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE, std::uint32_t* s) override {
    *s = 0;
    return ZB_OK;
  }
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE, std::uint8_t* pins) override {
    *pins = 0x0F;
    return ZB_OK;
  }
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE, std::uint8_t, std::uint8_t) override { return ZB_OK; }
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* v) override {
    *v = 0x30118;
    return ZB_OK;
  }

 private:
  // The loader takes `bytes` (a write that went through) and queues its answer, if any.
  void answer(ZB_HANDLE h, Port& p, const std::vector<std::uint8_t>& bytes) {
    if (p.dataBlock >= 0) {
      const int block = p.dataBlock;
      p.dataBlock = -1;
      if (bytes.size() != kBlockSize) return;
      std::copy(bytes.begin(), bytes.end(), p.flash.begin() + block * kBlockSize);
      if (block == p.noDataAckAt) return;
      if (block == p.lateDataAckAt) {
        lateAck_ = true;
        lateHandle_ = h;
      }
      ack(p);
      return;
    }
    const int expected = p.firstGen ? 4 : 3;
    if (bytes.size() != static_cast<std::size_t>(expected)) return;
    const std::uint32_t field = bytes[1] | (bytes[2] << 8);
    const int block = p.firstGen ? static_cast<int>(field / kBlockSize) : static_cast<int>(field);
    if (block == p.silentCommandAt) {
      if (bytes[0] == 0x03) p.dataBlock = block;
      return;
    }
    if (bytes[0] == 0x03) {
      p.dataBlock = block;
      ack(p);
    } else if (bytes[0] == 0x02) {
      std::vector<std::uint8_t> reply;
      reply.reserve(1 + kBlockSize);
      reply.push_back(0x02);
      reply.insert(reply.end(), p.flash.begin() + block * kBlockSize, p.flash.begin() + (block + 1) * kBlockSize);
      if (p.editReply) p.editReply(block, reply);
      if (block == p.lateReplyAt) {
        p.heldReply = true;
        p.held = reply;
      } else {
        p.rx.insert(p.rx.end(), reply.begin(), reply.end());
      }
    }
    return;
  }

  void ack(Port& p) {
    p.rx.insert(p.rx.end(), p.junkBeforeAck.begin(), p.junkBeforeAck.end());
    p.rx.push_back(0x02);
  }

  ManualClock& clock_;
  std::mutex mutex_;
  std::map<ZB_HANDLE, Port> ports_;
  bool lateAck_ = false;
  ZB_HANDLE lateHandle_ = 0;
};

}  // namespace kesto::test
