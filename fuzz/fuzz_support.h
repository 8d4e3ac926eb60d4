#pragma once
// What every fuzz target shares: the Qt application object, the station's silent window
// host, a tick count that runs ahead by a fixed step at every reading (so that the 2 s, 3 s
// and 10 s limits of the waits end after a few polls, and plain sleeps take no time), and a
// bridge whose every answer comes from the fuzzer's bytes.

#include "base/ticks.h"
#include "link/bridge.h"
#include "station/silent_host.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QStringList>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace kesto::fuzz {

// Creates the application object once (LLVMFuzzerInitialize).
void InitApplication(int* argc, char*** argv);

// A folder template for the files a target writes at every input: in memory (/dev/shm)
// where there is one, so that the settings file's sync to disk costs nothing.
QString ScratchTemplate();

// Stops the fuzzer with a finding when `ok` is false: a broken promise of the code under test.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

// The station's silent host, its waits without events: nothing the targets run needs one,
// and a wait that handled them would cost every input its time.
class NullHost : public SilentHost {
 public:
  NullHost() : SilentHost(Events::Ignored) {}
};

// Every reading moves the tick count on by `step` ms; sleeps pass at once.
class StepClock : public TickSource {
 public:
  explicit StepClock(std::uint32_t step) : step_(step) {}
  std::uint32_t now() override { return ticks_.fetch_add(step_, std::memory_order_relaxed); }
  void sleepMs(std::uint32_t ms) override { ticks_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::uint32_t step_;
  std::atomic<std::uint32_t> ticks_{0xFFFFF000u};  // wraps around early
};

// A bridge that answers every call from the fuzzer's bytes: statuses, queue counts, the
// bytes and counts of reads, the device list. It writes no more than it is given room for
// (as a library would), but the counts it reports may be anything. Once the bytes are used
// up every call fails. Safe to use from one worker thread while the window thread waits.
class FuzzBridge : public Bridge {
 public:
  explicit FuzzBridge(FuzzedDataProvider& data) : data_(data) {}

  bool isSimulated() const override { return true; }
  QString describe() const override { return QStringLiteral("fuzzed bridge"); }

  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override;
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) override;
  ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) override;
  ZB_STATUS ZB_Close(ZB_HANDLE) override { return status(); }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE, std::uint32_t) override { return status(); }
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) override { return status(); }
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) override { return status(); }
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE, std::uint32_t, std::uint32_t) override { return status(); }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE, std::uint8_t) override { return status(); }
  ZB_STATUS ZB_Purge(ZB_HANDLE, std::uint32_t) override { return status(); }
  ZB_STATUS ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) override;
  ZB_STATUS ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  ZB_STATUS ZB_SetDtr(ZB_HANDLE) override { return status(); }
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE) override { return status(); }
  ZB_STATUS ZB_SetRts(ZB_HANDLE) override { return status(); }
  ZB_STATUS ZB_ClrRts(ZB_HANDLE) override { return status(); }
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) override;
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) override;
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE, std::uint8_t, std::uint8_t) override { return status(); }
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) override;

  int calls() const { return calls_; }

 private:
  // Mostly success, sometimes one of the failures.
  ZB_STATUS status();
  // A count: mostly small, sometimes near or beyond what a buffer holds, sometimes huge.
  std::uint32_t count();

  std::mutex m_;
  FuzzedDataProvider& data_;
  int calls_ = 0;
};

}  // namespace kesto::fuzz
