#pragma once
// One simulated programmer box: its bridge (port settings, queues, DTR/RTS, four bit-bang
// pins, ring-indicator button), its socket and the chip in it with the chip's ROM loader
// and flash. Every box has its own lock, so boxes are used from their own threads at the
// same time; the test-control methods are safe from any thread.
//
// Time: in wire timing a byte takes 10 bits / baud on the wire and replies reach the host
// in USB packets (64 bytes, or fewer when the latency timer expires); the loader-entry rule
// (pin 3 low for at least 10 ms) and the bench-file button press follow the program's tick
// count (base/ticks.h), so tests drive them with a tick source instead of waiting.

#include "link/bridge.h"
#include "sim/bench_description.h"
#include "sim/zb_call.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace kesto {

// Serial settings of a box's port, as the host last set them.
struct SimPortSettings {
  std::uint32_t baud = 9600;
  std::uint8_t wordLength = ZB_BITS_8;
  std::uint8_t stopBits = ZB_STOP_BITS_1;
  std::uint8_t parity = ZB_PARITY_NONE;
  std::uint16_t flowControl = 0;
  std::uint8_t xonChar = 0x11;
  std::uint8_t xoffChar = 0x13;
  std::uint32_t readTimeoutMs = 0;  // 0: a read returns at once with what is queued
  std::uint32_t writeTimeoutMs = 0;
  std::uint8_t latencyMs = 16;
};

// One ZB_SetBitMode call as the box saw it.
struct SimBitModeEvent {
  std::uint8_t mask = 0;
  std::uint8_t mode = 0;
  std::uint32_t tick = 0;  // GetTickCount32() at the call
};

// What the bench shares with its boxes: the timing and the nanosecond clock of the wire.
struct SimEnvironment {
  SimTiming timing;
  std::function<std::int64_t()> nanoClock;  // wire time in nanoseconds
  std::uint32_t startTick = 0;               // GetTickCount32() when the bench started
  std::atomic<std::uint32_t> nextHandle{1};  // handles are never reused
};

// What a garbled byte looks like: the loader or host reading a byte sent at another speed.
// Never the byte sent and never a byte of the loader protocol (all land in 0x20..0x60).
std::uint8_t GarbleByte(std::uint8_t b);

// Loader speeds: the UART speed a speed command selects, 0 for an argument the loader does
// not know (the line is then unusable until the chip is powered off).
std::uint32_t FirstGenSpeedFromArgument(std::uint32_t argument);  // 0x30000: 1 000 000; 0: 3 000 000
std::uint32_t SecondGenSpeedFromCode(std::uint8_t code);          // 2: 1 000 000; 3: 3 000 000

// How long before a known delivery a queue wait's timed sleep should end, after a sleep that
// ended `latenessNs` past the time it aimed at with `leadNs` in hand. Held at about the lower
// quartile of the lateness, 0 to 200 us.
std::int64_t NextWakeLeadNs(std::int64_t leadNs, std::int64_t latenessNs);

class SimBox {
 public:
  static constexpr std::uint32_t kLoaderStartBaud = 115200;
  static constexpr std::uint32_t kEntryPulseMs = 10;       // pin 3 low at least this long
  static constexpr std::size_t kUsbPacketBytes = 64;       // a full packet goes to the host at once
  static constexpr std::size_t kTxBufferBytes = 256;       // bytes the bridge holds for sending
  static constexpr std::uint8_t kPinBootSelect = 2;        // low while the chip leaves reset: ROM loader
  static constexpr std::uint8_t kPinReset = 3;             // low: chip held in reset
  static constexpr std::uint8_t kPinFailLed = 0;           // low: fail LED lit
  static constexpr std::uint8_t kPinPassLed = 1;           // low: pass LED lit
  static constexpr std::uint8_t kFloodByte = 0x55;
  static constexpr std::int64_t kBitsPerByte = 10;         // on the wire: start bit, 8 data bits, stop bit

  SimBox(const SimDeviceSpec& spec, QString flashFile, SimEnvironment& env);
  SimBox(const SimBox&) = delete;
  SimBox& operator=(const SimBox&) = delete;

  // ---- test control (any thread) ----
  const SimDeviceSpec& spec() const { return spec_; }
  std::uint32_t locationId() const { return spec_.locationId; }
  SimChip chip() const;  // the chip in the socket now (the bench file's, or one put in since)

  void pressButton();
  void releaseButton();
  void setButtonHeld(bool held);  // pressButton() or releaseButton()
  bool buttonPressed() const;  // by a test, or by the bench file's PressButtonAfterMs

  // Unplugging ends every exchange: the box leaves the device list and every call on its
  // handle fails. Replugging lists it again with its lines low and its port closed; the old
  // handle stays invalid. The flash keeps its content.
  void unplug();
  void replug();
  bool plugged() const;
  void setPlugged(bool plugged);  // replug() or unplug()

  // Puts another chip (or none) into the socket: only into an idle socket, one without
  // power, so a chip is never changed under a run. The new chip's flash is erased (0xFF)
  // and it starts outside its loader. False, with nothing changed, on a powered socket.
  bool setChip(SimChip chip);

  ZB_HANDLE handle() const { return handle_.load(std::memory_order_acquire); }  // 0: closed
  bool dtr() const;
  bool rts() const;
  bool powered() const;  // DTR and RTS raised on a plugged box with a chip
  bool inLoader() const;
  std::uint32_t loaderBaud() const;  // 0 when not in the loader or after an unknown speed
  std::uint8_t pinLevels() const;    // low nibble, as ZB_GetBitMode gives them
  std::uint8_t pinMask() const;      // the last mask of ZB_SetBitMode
  std::uint8_t bitMode() const;      // 0x20 in bit-bang mode, else 0
  bool passLed() const;
  bool failLed() const;
  SimPortSettings portSettings() const;

  QByteArray flash() const;
  std::uint8_t flashByte(std::uint32_t address) const;
  void setFlash(std::uint32_t address, const QByteArray& bytes);  // not written to the flash file
  int blocksWritten() const;  // blocks programmed since the box was plugged
  int blocksRead() const;

  // Everything a person would see of the box, read at once under the box's lock.
  struct State {
    bool plugged = false;
    SimChip chip = SimChip::None;
    bool portOpen = false;
    bool powered = false;
    bool inLoader = false;
    std::uint32_t loaderBaud = 0;
    bool passLed = false;
    bool failLed = false;
    bool buttonPressed = false;
    int blocksWritten = 0;  // in the current run (from its first block on)
    int blocksRead = 0;
  };
  State state() const;

  SimFaults faults() const;
  void setFaults(const SimFaults& faults);

  int callCount(ZbCall call) const;  // calls that reached this box (by handle or location id)
  ZbCallCounts callCounts() const;
  void resetCallCounts();  // also restarts the count of FailCalls=NAME@N
  QByteArray hostBytes() const;  // every byte the host wrote, as written
  std::vector<SimBitModeEvent> bitModeLog() const;
  void clearLogs();  // host bytes and bit-mode log

  // Bytes that come from the chip's side now, and reach the host as any reply does.
  void queueToHost(const QByteArray& bytes);
  QStringList warnings() const;  // flash file problems

  // ---- the bridge calls (SimBridge) ----
  ZB_STATUS open(ZB_HANDLE* handle);
  ZB_STATUS close(ZB_HANDLE h);
  ZB_STATUS setBaudRate(ZB_HANDLE h, std::uint32_t baud);
  ZB_STATUS setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                   std::uint8_t parity);
  ZB_STATUS setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff);
  ZB_STATUS setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs);
  ZB_STATUS setLatencyTimer(ZB_HANDLE h, std::uint8_t ms);
  ZB_STATUS purge(ZB_HANDLE h, std::uint32_t mask);
  ZB_STATUS write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written);
  ZB_STATUS getQueueStatus(ZB_HANDLE h, std::uint32_t* queued);
  ZB_STATUS read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read);
  ZB_STATUS setLine(ZB_HANDLE h, ZbCall call);  // SetDtr, ClrDtr, SetRts, ClrRts
  ZB_STATUS getModemStatus(ZB_HANDLE h, std::uint32_t* status);
  ZB_STATUS getBitMode(ZB_HANDLE h, std::uint8_t* pins);
  ZB_STATUS setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode);
  ZB_STATUS waitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs, std::uint32_t* queued,
                         const std::atomic<bool>* cancel);
  // For the device list: whether it is listed, and its node.
  bool listed() const;
  ZbDeviceInfoNode node() const;

 private:
  using Lock = std::unique_lock<std::mutex>;
  enum class LoaderState { Idle, Speed, WriteHeader, WriteData, ReadHeader };
  struct WireByte {
    std::uint8_t value;
    std::int64_t arriveNs;  // when the bridge has it from the chip
  };

  // Common gate of the port calls: counts the call, checks handle, plug and faults.
  ZB_STATUS enter(ZB_HANDLE h, ZbCall call);
  bool failing(ZbCall call) const;  // the FailCalls fault of this call is due

  std::int64_t nowNs() const;
  bool wire() const { return env_.timing.mode == SimTimingMode::Wire; }
  std::int64_t byteNs(std::uint32_t baud) const;
  bool linkMatches() const;
  std::int64_t settleEnd(std::int64_t speedCommandNs) const;  // end of the settle after a speed command  // host and loader at one speed and format

  void settle();  // moves the packets the bridge has sent by now to the host queue
  std::optional<std::int64_t> nextDeliveryNs() const;
  // When the host will hold `bytes` bytes, from what the wire and the bridge have now
  // (now, when it holds them already); nothing when they are not on their way.
  std::optional<std::int64_t> deliveredNs(std::size_t bytes) const;
  void waitForChange(Lock& lock, std::chrono::microseconds longest);

  bool pinLow(int pin) const;
  bool buttonHeld() const;  // by a press or the bench file's; the lock is held
  std::uint8_t levels() const;
  void updateChip();  // after a change of power or pins
  void leaveLoader();
  void enterLoader();
  void doUnplug();

  // The chip's side of the line.
  enum class Feed { Ok, Unplug };
  Feed chipReceive(std::uint8_t b, std::int64_t atNs);
  Feed loaderByte(std::uint8_t b, std::int64_t atNs);
  void reply(unsigned kind, const QByteArray& bytes, std::int64_t atNs);
  void chipSend(const QByteArray& bytes, std::int64_t atNs, bool garble);
  bool decodeBlockHeader();  // from cmdBytes_: false when this loader does not take the block
  std::uint8_t flashAt(std::uint32_t address) const;  // as the chip reads it (stuck bytes included)
  std::uint32_t flashIndex(std::uint32_t offset) const;  // byte `offset` of the current block
  void storeBlock();
  void persist(std::uint32_t address, std::uint32_t length);
  void loadFlashFile();
  void pushWire(std::uint8_t value, std::int64_t atNs);
  SimPortSettings defaultSettings() const;

  const SimDeviceSpec spec_;
  SimChip chip_;  // under m_
  const QString flashFile_;
  SimEnvironment& env_;
  std::atomic<ZB_HANDLE> handle_{0};

  mutable std::mutex m_;
  std::condition_variable cv_;
  // How long before a delivery a queue wait's timed sleep ends (learnt, under m_): see waitForQueue.
  std::int64_t wakeLeadNs_ = 0;
  bool plugged_;
  SimPortSettings settings_;
  bool dtr_ = false;
  bool rts_ = false;
  std::uint8_t bitMode_ = 0;
  std::uint8_t pinMask_ = 0;
  bool buttonPressed_ = false;
  bool powered_ = false;
  bool inLoader_ = false;
  std::optional<std::uint32_t> resetLowSince_;
  std::uint32_t loaderBaud_ = 0;
  std::int64_t speedSettledNs_ = 0;  // wire: bytes reaching the loader before this are lost
  LoaderState loaderState_ = LoaderState::Idle;
  std::vector<std::uint8_t> cmdBytes_;
  std::uint32_t blockAddress_ = 0;  // SNX1: byte address; SNX2: block index x 128
  int blockIndex_ = 0;
  std::vector<std::uint8_t> blockData_;
  std::vector<std::uint8_t> flash_;
  int blocksWritten_ = 0;
  int blocksRead_ = 0;
  // The blocks of the current run: a write of block 0 starts another run, and so does a
  // read of block 0 after blocks were read (a run that only verifies).
  int runWritten_ = 0;
  int runRead_ = 0;
  SimFaults faults_;
  std::deque<std::uint8_t> rx_;    // received, delivered to the host
  std::deque<WireByte> wire_;      // received by the bridge, not yet delivered
  std::int64_t chipTxFreeNs_ = 0;  // the chip's transmit line is busy until then
  std::int64_t hostTxFreeNs_ = 0;  // the bridge's transmit line is busy until then
  ZbCallCounts counts_{};
  QByteArray hostBytes_;
  std::vector<SimBitModeEvent> bitModeLog_;
  QStringList warnings_;
};

}  // namespace kesto
