#pragma once
// The simulated bench: a backend of the bridge layer that answers every ZB_* call as real
// programmer boxes with their chips would, built from a bench description file (README.md,
// "Simulated bench"). It never passes for real hardware: isSimulated() is true.
//
// Each box has its own lock; calls on different boxes run at the same time. Handles come
// from one counter and are never given out twice; a closed or unknown handle makes every
// call return a non-zero status.
//
// Tests reach the boxes through box() / boxByLocation() (sim_box.h: press the button,
// unplug, read LEDs, pins, power and flash, set faults, count calls).

#include "link/bridge.h"
#include "sim/bench_description.h"
#include "sim/sim_box.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kesto {

class SimBridge : public Bridge {
 public:
  explicit SimBridge(const BenchDescription& bench);
  ~SimBridge() override;

  // A bench from its file; nullptr with the reasons appended to *errors when the file is
  // unusable (unreadable, a wrong key or value, a flash file that cannot be read, a flash
  // folder that cannot be made).
  static std::unique_ptr<SimBridge> fromFile(const QString& path, QStringList* errors);
  // A bench from text (tests); FlashDir is taken from baseDir.
  static std::unique_ptr<SimBridge> fromText(const QByteArray& text, QStringList* errors,
                                             const QString& baseDir = QString());

  bool isSimulated() const override { return true; }
  QString describe() const override;

  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override;
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) override;
  ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) override;
  ZB_STATUS ZB_Close(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) override;
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                      std::uint8_t parity) override;
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) override;
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) override;
  ZB_STATUS ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) override;
  ZB_STATUS ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) override;
  ZB_STATUS ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  ZB_STATUS ZB_SetDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) override;
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) override;
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override;
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) override;

  // Blocks on the box's queue (no polling): wakes when bytes are queued or delivered, when
  // the box is closed or unplugged, and every 2 ms to look at `cancel` and the clock.
  // It needs no pace.
  ZB_STATUS WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel, QueueWaitPace* pace = nullptr) override;

  // ---- test control ----
  const BenchDescription& bench() const { return bench_; }
  int boxCount() const { return static_cast<int>(boxes_.size()); }
  SimBox* box(int index);                         // nullptr when out of range
  SimBox* boxByLocation(std::uint32_t locationId);  // nullptr when no box has it
  // Every call made on the bench, valid or not.
  int callCount(ZbCall call) const;
  // The wire clock in nanoseconds (wire timing); set it before the first call.
  void setNanoClock(std::function<std::int64_t()> clock);
  // The bench's simulated operator (OperatorSwapMs); nullptr without one.
  SimOperator* simOperator() { return operator_.get(); }
  // Flash files that could not be read or written.
  QStringList warnings() const;

 private:
  SimBox* boxByHandle(ZB_HANDLE handle);
  void count(ZbCall call) { calls_[Index(call)].fetch_add(1, std::memory_order_relaxed); }

  BenchDescription bench_;
  std::unique_ptr<SimOperator> operator_;  // the bench's OperatorSwapMs; before the boxes, which use it
  SimEnvironment env_;
  std::vector<std::unique_ptr<SimBox>> boxes_;
  std::array<std::atomic<int>, kZbCallCount> calls_{};
  std::mutex listMutex_;      // the device list of the last ZB_CreateDeviceInfoList
  std::vector<int> listed_;   // box indices, in list order
};

}  // namespace kesto
