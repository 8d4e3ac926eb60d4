#pragma once
// The bridge layer: every exchange with a programmer box goes through these ZB_* calls.
// Two backends of equal rank implement it: the maker's shared library, bound at start-up
// by dynamic loading (library_bridge.h), and the simulated bench (sim/). Each call returns
// a status of which only ZB_OK counts as success. Port handles are pointer-sized (ZB_HANDLE);
// 0 means closed.
// The window thread and the worker threads call a backend at the same time, each on its
// own handle: backends must allow that.

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kesto {

using ZB_STATUS = std::uint32_t;

constexpr ZB_STATUS ZB_OK = 0;
constexpr ZB_STATUS ZB_INVALID_HANDLE = 1;
constexpr ZB_STATUS ZB_DEVICE_NOT_FOUND = 2;
constexpr ZB_STATUS ZB_DEVICE_NOT_OPENED = 3;
constexpr ZB_STATUS ZB_IO_ERROR = 4;
constexpr ZB_STATUS ZB_INVALID_PARAMETER = 6;
constexpr ZB_STATUS ZB_NOT_SUPPORTED = 17;
constexpr ZB_STATUS ZB_OTHER_ERROR = 18;

constexpr std::uint32_t ZB_OPEN_BY_LOCATION = 4;
constexpr std::uint8_t ZB_BITS_8 = 8;
constexpr std::uint8_t ZB_STOP_BITS_1 = 0;
constexpr std::uint8_t ZB_PARITY_NONE = 0;
constexpr std::uint16_t ZB_FLOW_RTS_CTS = 0x0100;
constexpr std::uint32_t ZB_PURGE_RX = 1;
constexpr std::uint32_t ZB_PURGE_TX = 2;
constexpr std::uint8_t ZB_BITMODE_CBUS_BITBANG = 0x20;
constexpr std::uint32_t ZB_MODEM_STATUS_RI = 0x40;  // ring indicator: the PROGRAM button
constexpr std::uint32_t ZB_DEVICE_TYPE_KESTO = 5;

// A port handle as the library gives it out: pointer-sized, since the library's 64-bit
// build hands out an opaque pointer and its 32-bit build a 32-bit value. 0 = not open.
// Statuses, counts, location ids and the version word stay 32-bit in every build.
using ZB_HANDLE = std::uintptr_t;

// Device-info node as the library fills it, little-endian, each field at its natural
// alignment: the handle at byte 96 makes the node 104 bytes where the handle is 8 bytes
// (64-bit builds) and 100 bytes with no padding where it is 4 (32-bit builds).
template <typename Handle>
struct BasicZbDeviceInfoNode {
  std::uint32_t Flags;         // 0-3 (not read)
  std::uint32_t Type;          // 4-7, 5 = the bridge of a programmer box
  std::uint32_t ID;            // 8-11 (not read)
  std::uint32_t LocId;         // 12-15
  char SerialNumber[16];       // 16-31 (not read)
  char Description[64];        // 32-95, zero-terminated single-byte characters
  Handle ftHandle;             // 96-99 or 96-103, 0 while the device is not open
};
using ZbDeviceInfoNode = BasicZbDeviceInfoNode<ZB_HANDLE>;

// Both layouts, whichever this build uses.
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint32_t>, LocId) == 12);
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint32_t>, Description) == 32);
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint32_t>, ftHandle) == 96);
static_assert(sizeof(BasicZbDeviceInfoNode<std::uint32_t>) == 100, "32-bit node");
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint64_t>, LocId) == 12);
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint64_t>, Description) == 32);
static_assert(offsetof(BasicZbDeviceInfoNode<std::uint64_t>, ftHandle) == 96);
static_assert(sizeof(BasicZbDeviceInfoNode<std::uint64_t>) == 104, "64-bit node");
static_assert(sizeof(ZB_HANDLE) == sizeof(void*), "the handle is pointer-sized");
static_assert(sizeof(ZbDeviceInfoNode) == (sizeof(void*) == 8 ? 104 : 100), "this build's node");

// The most devices a device list is taken to hold: a larger count from the library is a
// garbled answer. No list is ever fetched or allocated for more.
constexpr std::uint32_t kMaxListedDevices = 1024;

// The most programmer boxes a station runs: the slots of the programmer table, and the
// workers that can run at once.
constexpr int kMaxProgrammers = 10;

// Pacing of the default WaitForQueue.
constexpr std::uint8_t kDefaultLatencyTimerMs = 16;  // the bridge's own until one is set
constexpr std::chrono::microseconds kQueueFirstSleep{50};
constexpr std::chrono::microseconds kQueueShortestCap{100};
constexpr int kQueueCapDivisor = 16;  // the longest sleep: this fraction of the latency timer
// A short packet (an acknowledgement, the last bytes of any reply) reaches the host no
// sooner than the latency timer after its first byte reached the bridge: a wait that finds
// too little at its first poll sleeps this fraction of the timer before the next one.
constexpr int kQueueFirstWaitDivisor = 2;
// A paced wait (QueueWaitPace) aims its first poll at the moment its bytes are due. When that
// poll finds too little, the bytes are close: it polls again between yields of the processor
// for this long, then between sleeps that double from kQueueClosePoll up to the longest.
constexpr std::chrono::microseconds kQueueCloseSpin{30};
constexpr std::chrono::microseconds kQueueClosePoll{5};
// How the aim moves: back by this after a first poll that found the bytes (twice that at the
// next such wait, and so on), forward by this and an eighth of how far past the first poll
// the bytes came after one that did not.
constexpr std::chrono::microseconds kQueuePaceStep{2};
constexpr int kQueuePaceClimbDivisor = 8;

// The longest sleep between two queue polls for a latency timer of `latencyMs`.
constexpr std::chrono::microseconds QueueSleepCap(std::uint8_t latencyMs) {
  const std::chrono::microseconds cap{std::int64_t{latencyMs} * 1000 / kQueueCapDivisor};
  return cap < kQueueShortestCap ? kQueueShortestCap : cap;
}

// The sleep after a first poll that found too little, for a latency timer of `latencyMs`.
constexpr std::chrono::microseconds QueueFirstWait(std::uint8_t latencyMs) {
  const std::chrono::microseconds wait{std::int64_t{latencyMs} * 1000 / kQueueFirstWaitDivisor};
  return wait < kQueueFirstSleep ? kQueueFirstSleep : wait;
}

// The bridge library's version word as the window's title shows it: bits 16-23, 8-15 and
// 0-7, each in hexadecimal without leading zeros (0x30118 reads "3.1.18").
QString LibraryVersionText(std::uint32_t word);

// What a worker has learnt of one kind of wait on its port (the acknowledgement of a block
// command, of a block's data, a block's reply): when, counted from the write before it, such
// a wait's first poll is aimed. The default WaitForQueue sleeps up to the aim before it asks
// at all, so a reply that takes milliseconds costs one or two polls instead of dozens. The
// aim is held where about half the first polls find the bytes: each that does may have come
// late, and the aim moves back a little (further while it keeps happening); each that does
// not moves it forward by part of how far the bytes were off. A reply held up once (a busy
// machine) moves it by an eighth of the delay only. Zero: nothing learnt.
struct QueueWaitPace {
  std::chrono::microseconds expected{0};
  // How far `expected` was last moved back after a first poll that found the bytes; doubles
  // while such waits follow one another. Zero after one whose first poll was too early.
  std::chrono::microseconds stepBack{0};
  // When the write this wait answers went out, if the worker did something else between
  // the write and the wait (handed over a report); the next wait counts from here and
  // clears it. Unset: the wait counts from its own start.
  std::chrono::steady_clock::time_point sent{};

  void noteSent() { sent = std::chrono::steady_clock::now(); }
};

class Bridge {
 public:
  virtual ~Bridge() = default;

  // True for the simulated bench. The window title and the logs say so; a simulated run
  // never passes for a real one.
  virtual bool isSimulated() const = 0;
  // What the backend is, for messages: the library file, or the bench description file.
  virtual QString describe() const = 0;

  virtual ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) = 0;
  virtual ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) = 0;
  virtual ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) = 0;
  virtual ZB_STATUS ZB_Close(ZB_HANDLE handle) = 0;
  virtual ZB_STATUS ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) = 0;
  virtual ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength,
                                              std::uint8_t stopBits, std::uint8_t parity) = 0;
  virtual ZB_STATUS ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon,
                                      std::uint8_t xoff) = 0;
  virtual ZB_STATUS ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) = 0;
  virtual ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) = 0;
  virtual ZB_STATUS ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) = 0;
  virtual ZB_STATUS ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count,
                             std::uint32_t* written) = 0;
  virtual ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) = 0;
  virtual ZB_STATUS ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) = 0;
  virtual ZB_STATUS ZB_SetDtr(ZB_HANDLE handle) = 0;
  virtual ZB_STATUS ZB_ClrDtr(ZB_HANDLE handle) = 0;
  virtual ZB_STATUS ZB_SetRts(ZB_HANDLE handle) = 0;
  virtual ZB_STATUS ZB_ClrRts(ZB_HANDLE handle) = 0;
  virtual ZB_STATUS ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) = 0;
  virtual ZB_STATUS ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) = 0;
  virtual ZB_STATUS ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) = 0;
  virtual ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) = 0;

  // Waits until at least `minBytes` are queued on the port, `timeoutMs` has passed, or
  // `*cancel` (when given) turns true; `*queued` gets the last count seen. Returns the
  // status of the last queue query. The default asks ZB_GetQueueStatus once, sleeps
  // QueueFirstWait, then asks between sleeps that double up to QueueSleepCap of the latency
  // timer last set (ZB_SetLatencyTimer of a backend that notes it): the bridge holds a short
  // reply for that timer anyway, so the sleeps add little to it and no core is held. With
  // `pace`, once this kind of wait is known to take longer than the default's first sleep,
  // the wait sleeps up to the learnt aim (counted from the noted write) before its first poll,
  // then polls closely (kQueueCloseSpin); `pace` learns from this one. A backend that can
  // block on its queue overrides it.
  virtual ZB_STATUS WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                                 std::uint32_t* queued, const std::atomic<bool>* cancel,
                                 QueueWaitPace* pace = nullptr);

  // The latency timer the default WaitForQueue paces its polls by.
  std::uint8_t latencyTimerMs() const { return latencyTimerMs_.load(std::memory_order_relaxed); }

 protected:
  // A backend calls this when a latency timer has been set.
  void noteLatencyTimer(std::uint8_t ms) { latencyTimerMs_.store(ms, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint8_t> latencyTimerMs_{kDefaultLatencyTimerMs};
};

}  // namespace kesto
