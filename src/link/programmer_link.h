#pragma once
// The system's picture of the programmer boxes and everything the window thread does with
// them: the programmer table of ten slots, the one deadline timer of the window thread,
// discovery, port setup, the socket and LED control lines and the loader link (sync,
// generation probe, speed commands). The window's link is the window thread's only: workers
// never use it; in the independent mode each box's thread has a link of its own.

#include "base/chip_generation.h"
#include "base/latency_timer.h"
#include "base/run_event.h"
#include "link/bridge.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace kesto {

class MessageLog;

constexpr const char* kKestoDescription = "KESTO-1A";

// Time limits of the window thread's waits.
constexpr std::uint32_t kDeviceListLimitSeconds = 10;  // WaitForDeviceList in discovery
constexpr std::uint32_t kSyncPhaseLimitSeconds = 2;    // each phase of SyncWithLoader
constexpr std::uint32_t kLoaderEntryPulseMs = 10;      // pin 3 low during the loader-entry pulse
constexpr std::uint32_t kSpeedSettleMs = 50;           // after the speed commands, before the new baud
constexpr int kLookForSleepMs = 10;                    // plain sleep before a reply is read
constexpr int kWaitPollMs = 1;                         // longest idle wait for a window message per poll

// Port settings.
constexpr std::uint32_t kBaudIdentify = 115200;
constexpr std::uint32_t kBaudWrite = 1000000;
constexpr std::uint32_t kBaudVerify = 3000000;
constexpr std::uint32_t kPortTimeoutMs = 500;  // read and write time-outs
// The latency timer of a run's ports unless the station sets another (base/latency_timer.h);
// the button watch always uses its own.
constexpr std::uint8_t kLatencyRunMs = kLatencyTimerDefaultMs;
constexpr std::uint8_t kLatencyButtonWatchMs = 2;
constexpr std::uint8_t kXonChar = 0x11;
constexpr std::uint8_t kXoffChar = 0x13;

// Bit-bang pin settings (high nibble: all four pins outputs; low nibble: levels).
constexpr std::uint8_t kPinsOutputs = 0xF0;
constexpr std::uint8_t kPinsLoaderEntryLow = 0xF3;   // LEDs dark, pins 2 and 3 low
constexpr std::uint8_t kPinsLoaderEntryHigh = 0xFB;  // LEDs dark, pin 2 low, pin 3 high
constexpr std::uint8_t kPinsLedsDark = 0x03;         // pins 0 and 1 high: both LEDs dark
constexpr std::uint8_t kLedsPass = 0xFD;             // pin 1 low: pass LED lit
constexpr std::uint8_t kLedsFail = 0xFE;             // pin 0 low: fail LED lit

// Loader link bytes common to both generations (each generation's own: base/chip_generation.h).
constexpr std::uint8_t kSyncRequest = 0xFF;
constexpr std::uint8_t kSpeedCommand = 0x01;
constexpr std::uint32_t kPurgeBoth = ZB_PURGE_RX | ZB_PURGE_TX;

constexpr int kTxBufferSize = 256;
constexpr int kRxBufferSize = 256;

// Parallel arrays indexed by slot 0..9; loops run over 0..ProgrammerCount-1.
struct ProgrammerTable {
  std::array<std::uint32_t, kMaxProgrammers> LocationId{};
  std::array<ZB_HANDLE, kMaxProgrammers> PortHandle{};
  std::array<std::uint8_t, kMaxProgrammers> SlotReady{};
  std::array<std::uint8_t, kMaxProgrammers> ChipIsFirstGen{};
  std::array<std::uint8_t, kMaxProgrammers> BlockAcked{};
  // The serial number of each slot's box bridge as the last discovery listed it.
  std::array<QString, kMaxProgrammers> SerialNumber{};
  int ProgrammerCount = 0;
  // Boxes the last discovery found beyond the ten slots: not in the run.
  int LeftOut = 0;
  // Boxes the last discovery found listed with location id 0: a slot's location id of 0
  // marks it empty, and such a box could not be reopened by it at the end of the run, so it
  // is kept out of the run (and said in red).
  int LeftOutNoLocation = 0;
  // Boxes the last discovery's gate left out (setBoxGate): their slots stay empty.
  int LeftOutByGate = 0;

  // Start of a run: LocationId, PortHandle, SlotReady and ChipIsFirstGen of all ten to 0
  // (SerialNumber empty).
  void ClearForRun();
};

struct DeadlineTimer {
  std::uint32_t DeadlineStart = 0;
  std::uint32_t DeadlineLimit = 0;
  std::uint8_t DeadlineExpired = 0;
};

// Every operation on a slot acts on the slot's PortHandle. A slot index outside 0..9 or a
// closed port (handle 0) makes the operation fail (false) without a library call.
class ProgrammerLink {
 public:
  ProgrammerLink(Bridge& bridge, MessageLog& log);
  // A link for one box's own thread (the independent mode): its waits call `idle` instead of
  // handling window messages, and end as soon as `stop` (the worker's stop flag) turns true,
  // as they do for RequestStop. Discovery is never used on such a link (it shows lines).
  ProgrammerLink(Bridge& bridge, std::function<void()> idle, const std::atomic<bool>* stop);

  Bridge& bridge() { return bridge_; }
  ProgrammerTable& table() { return table_; }
  const ProgrammerTable& table() const { return table_; }
  DeadlineTimer& deadline() { return deadline_; }

  // Deadline operations (tick source: base/ticks.h).
  void StartDeadline(std::uint32_t limit);
  void CheckDeadlineSeconds();
  void CheckDeadlineMillis();
  // Waits ms milliseconds while handling window messages (at least once, even for 0).
  void WaitMillis(std::uint32_t ms);

  // The run or watch that the window thread is preparing has been stopped (the window
  // closing, START, the button option unticked) by a window message handled inside one of
  // its waits: every wait under way (WaitMillis, the device list, SyncWithLoader) ends at
  // its next poll, and the operation waiting gives up (false) without touching a port or
  // the table. Waits begun afterwards are not affected.
  void RequestStop() { ++stopRequests_; }

  // Device list and ports. The accessors give 0 or an empty text for an index outside the
  // list held. A count beyond kMaxListedDevices is taken as no device listed; discovery
  // reports it once in red.
  int WaitForDeviceList(int limitSeconds, int minCount);
  std::uint32_t GetDeviceType(int index) const;
  std::uint32_t GetDeviceLocation(int index) const;
  QString GetDeviceDescription(int index) const;
  // The node's serial number, read like the description (at most 16 bytes).
  QString GetDeviceSerialNumber(int index) const;
  ZB_HANDLE OpenByLocation(std::uint32_t locationId);
  bool ConfigurePort(int slot, int baud);
  bool ClosePort(int slot);
  void CloseAllPorts();
  // More matching boxes than slots: the first ten in list order are used and the others
  // are reported as left out. A box listed with location id 0 is left out too, in red.
  bool DiscoverProgrammers();
  // Discovery puts each box into the slot this gives for its location id (-1: left out, as a
  // box beyond the ten slots is) instead of into the next free one; slots it gives no box
  // stay empty (location id 0). Empty function: the first free slot, as ever.
  // The stop flag of a box thread's link (null: none; the window's link has none).
  void setStopFlag(const std::atomic<bool>* stop) { stopFlag_ = stop; }
  void setSlotAssigner(std::function<int(std::uint32_t locationId)> assigner) { slotAssigner_ = std::move(assigner); }
  // Discovery asks this of every box given a slot, with its bridge's serial number, before
  // the box is opened: true leaves the box out, as a box that is not there (its slot stays
  // empty, location id 0: never opened nor powered, no verdict). Empty function: none left out.
  void setBoxGate(std::function<bool(int slot, const QString& serialNumber)> gate) { boxGate_ = std::move(gate); }

  // Control lines.
  bool SocketPowerOn(int slot);
  bool SocketPowerOff(int slot);
  bool EnterLoader(int slot);
  bool SetLeds(int slot, std::uint8_t value);

  // Loader link. TxPut ignores a byte that does not fit TxBuffer; TxSend refuses a count
  // above the buffer; RxRead never asks for more than RxBuffer holds and never reports
  // more than it asked for.
  void TxPut(std::uint8_t b);
  bool TxSend(ZB_HANDLE handle, std::uint16_t count);
  std::uint16_t RxRead(ZB_HANDLE handle, std::uint32_t count);
  bool SyncWithLoader(int slot);
  // Why the last SyncWithLoader failed: NoSync when the sync request went unanswered (or the
  // port was closed), ChipIdFailed when the loader synced but answered no generation probe.
  BoxErrorCode lastSyncFailure() const { return lastSyncFailure_; }
  // The speed command of a generation (base/chip_generation.h) with `argument`.
  bool SetLoaderSpeed(int slot, const ChipGenerationEntry& generation, std::uint32_t argument);
  bool SetFirstGenSpeed(int slot, std::uint32_t argument) { return SetLoaderSpeed(slot, kSnx1Generation, argument); }
  bool SetSecondGenSpeed(int slot, std::uint32_t code) { return SetLoaderSpeed(slot, kSnx2Generation, code); }

  int TxLength() const { return txLength_; }
  void setTxLength(int length) { txLength_ = length; }
  const std::array<std::uint8_t, kTxBufferSize>& TxBuffer() const { return txBuffer_; }
  const std::array<std::uint8_t, kRxBufferSize>& RxBuffer() const { return rxBuffer_; }
  // Number of nodes held from the last list fetched by WaitForDeviceList.
  int DeviceInfoCount() const { return static_cast<int>(deviceInfoList_.size()); }
  // The last device count beyond kMaxListedDevices seen by the last WaitForDeviceList
  // (taken as no device there); 0 when every count was believable.
  std::uint32_t GarbledListCount() const { return garbledListCount_; }

 private:
  bool validSlot(int slot) const { return slot >= 0 && slot < kMaxProgrammers; }
  // The slot's open port, or 0 for a closed port or a slot index outside the table.
  ZB_HANDLE slotHandle(int slot) const { return validSlot(slot) ? table_.PortHandle[slot] : 0; }
  void processWindowMessages();
  // Loader link steps (loader_link.cpp).
  void drainReceived(ZB_HANDLE h);
  bool sendByte(ZB_HANDLE h, std::uint8_t x);
  bool lookFor(ZB_HANDLE h, std::uint8_t x);

  bool stoppedSince(std::uint64_t requests) const {
    return stopRequests_ != requests || (stopFlag_ && stopFlag_->load(std::memory_order_acquire));
  }

  Bridge& bridge_;
  MessageLog* log_;  // null on a box thread's link
  std::function<void()> idle_;  // a box thread's link: what its waits do between two looks
  const std::atomic<bool>* stopFlag_ = nullptr;
  std::function<int(std::uint32_t)> slotAssigner_;
  std::function<bool(int, const QString&)> boxGate_;
  std::uint64_t stopRequests_ = 0;
  ProgrammerTable table_;
  DeadlineTimer deadline_;
  std::vector<ZbDeviceInfoNode> deviceInfoList_;
  std::uint32_t garbledListCount_ = 0;
  bool listNeverReady_ = false;  // the last WaitForDeviceList ran out without a free box listed
  BoxErrorCode lastSyncFailure_ = BoxErrorCode::NoSync;
  // Serial format, set by ConfigurePort before every use.
  std::uint8_t wordLength_ = ZB_BITS_8, stopBits_ = ZB_STOP_BITS_1, parity_ = ZB_PARITY_NONE;
  std::uint16_t flowControl_ = 0;
  std::uint8_t xonChar_ = kXonChar, xoffChar_ = kXoffChar;
  std::array<std::uint8_t, kTxBufferSize> txBuffer_{};
  int txLength_ = 0;
  std::array<std::uint8_t, kRxBufferSize> rxBuffer_{};
};

}  // namespace kesto
