#pragma once
// The front of a simulated box: the bridge's port as the host sees it through the bridge
// calls (handle, serial settings, queues, DTR/RTS, the four bit-bang pins, the ring-indicator
// button), the failing calls of the bench description's faults, and the pins' rule for the
// chip behind it: DTR and RTS raised power the socket; pin 3 low holds the chip in reset, and
// pin 3 going high after at least 10 ms with pin 2 low starts it in its ROM loader (the
// program's tick count, base/ticks.h). Bytes written go over the wire (sim_wire.h) to the
// chip (sim_loader_chip.h) with the time they arrive; the chip's replies come back the same
// way. Host and loader at different speeds or formats garble every byte, both ways.
//
// Not locked: the box (sim_box.h) holds its lock around every call, and hands it to the
// calls that wait.

#include "link/bridge.h"
#include "sim/bench_description.h"
#include "sim/sim_loader_chip.h"
#include "sim/sim_wire.h"
#include "sim/zb_call.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// What a garbled byte looks like: the loader or host reading a byte sent at another speed.
// Never the byte sent and never a byte of the loader protocol (all land in 0x20..0x60).
std::uint8_t GarbleByte(std::uint8_t b);

// How long before a known delivery a queue wait's timed sleep should end, after a sleep that
// ended `latenessNs` past the time it aimed at with `leadNs` in hand. Held at about the lower
// quartile of the lateness, 0 to 200 us.
std::int64_t NextWakeLeadNs(std::int64_t leadNs, std::int64_t latenessNs);

class SimPort {
 public:
  using Lock = std::unique_lock<std::mutex>;
  static constexpr std::uint32_t kEntryPulseMs = 10;  // pin 3 low at least this long
  static constexpr std::uint8_t kPinBootSelect = 2;   // low while the chip leaves reset: ROM loader
  static constexpr std::uint8_t kPinReset = 3;        // low: chip held in reset
  static constexpr std::uint8_t kPinFailLed = 0;      // low: fail LED lit
  static constexpr std::uint8_t kPinPassLed = 1;      // low: pass LED lit

  // Uses of `faults`: failOpen, failFrom, failBauds and echo (the rest are the chip's).
  SimPort(const SimDeviceSpec& spec, SimEnvironment& env, const SimFaults& faults, SimLoaderChip& chip);

  // ---- the bridge calls ----
  ZB_STATUS open(ZB_HANDLE* handle);
  ZB_STATUS close(ZB_HANDLE h);
  ZB_STATUS setBaudRate(ZB_HANDLE h, std::uint32_t baud);
  ZB_STATUS setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                   std::uint8_t parity);
  ZB_STATUS setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff);
  ZB_STATUS setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs);
  ZB_STATUS setLatencyTimer(ZB_HANDLE h, std::uint8_t ms);
  ZB_STATUS purge(ZB_HANDLE h, std::uint32_t mask);
  ZB_STATUS write(Lock& lock, ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written);
  ZB_STATUS getQueueStatus(ZB_HANDLE h, std::uint32_t* queued);
  ZB_STATUS read(Lock& lock, ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read);
  ZB_STATUS setLine(ZB_HANDLE h, ZbCall call);  // SetDtr, ClrDtr, SetRts, ClrRts
  ZB_STATUS getModemStatus(ZB_HANDLE h, std::uint32_t* status);
  ZB_STATUS getBitMode(ZB_HANDLE h, std::uint8_t* pins);
  ZB_STATUS setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode);
  // `startTick`: GetTickCount32() when the call began, before the lock was taken.
  ZB_STATUS waitForQueue(Lock& lock, ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs,
                         std::uint32_t startTick, std::uint32_t* queued, const std::atomic<bool>* cancel);
  ZbDeviceInfoNode node() const;

  // ---- the box in a person's hands ----
  void setButton(bool pressed) { buttonPressed_ = pressed; }
  void setOperatorButton(bool held) { operatorHolds_ = held; }  // the bench's simulated operator
  bool buttonHeld() const;  // by a press, the bench file's PressButtonAfterMs or the operator
  void unplug();            // every exchange ends; lines low; the chip loses power
  void replug();            // listed again, its port closed and its lines low
  bool plugged() const { return plugged_; }
  // Bytes that come from the chip's side now, and reach the host as any reply does.
  void queueToHost(const QByteArray& bytes);

  // ---- what the box shows ----
  ZB_HANDLE handle() const { return handle_.load(std::memory_order_acquire); }  // 0: closed
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  bool powered() const { return powered_; }  // DTR and RTS raised on a plugged box with a chip
  std::uint8_t levels() const;               // low nibble, as ZB_GetBitMode gives them
  bool pinLow(int pin) const;
  std::uint8_t pinMask() const { return pinMask_; }
  std::uint8_t bitMode() const { return bitMode_; }
  const SimPortSettings& settings() const { return settings_; }

  const ZbCallCounts& callCounts() const { return counts_; }
  void resetCallCounts() { counts_ = {}; }
  const QByteArray& hostBytes() const { return hostBytes_; }
  const std::vector<SimBitModeEvent>& bitModeLog() const { return bitModeLog_; }
  void clearLogs();

 private:
  // Common gate of the port calls: counts the call, checks handle, plug and faults.
  ZB_STATUS enter(ZB_HANDLE h, ZbCall call);
  bool failing(ZbCall call) const;  // the FailCalls fault of this call is due

  bool linkMatches() const;  // host and loader at one speed and format
  std::int64_t holdNs() const { return wire_.holdNs(settings_.latencyMs); }
  void settle() { wire_.settle(wire_.nowNs(), holdNs()); }
  void waitForChange(Lock& lock, std::chrono::microseconds longest);

  enum class Feed { Ok, Unplug };
  Feed toChip(std::uint8_t b, std::int64_t atNs);  // a byte written reaches the chip's side
  void fromChip(const SimChipSend& sent);          // at the chip's speed; garbled unless the link matches
  void updateChip();                               // after a change of power or pins
  SimPortSettings defaultSettings() const;

  const SimDeviceSpec& spec_;
  SimEnvironment& env_;
  const SimFaults& faults_;
  SimLoaderChip& chip_;
  SimWire wire_;
  std::atomic<ZB_HANDLE> handle_{0};
  std::condition_variable cv_;
  // How long before a delivery a queue wait's timed sleep ends (learnt): see waitForQueue.
  std::int64_t wakeLeadNs_ = 0;
  bool plugged_;
  SimPortSettings settings_;
  bool dtr_ = false;
  bool rts_ = false;
  std::uint8_t bitMode_ = 0;
  std::uint8_t pinMask_ = 0;
  bool buttonPressed_ = false;
  bool operatorHolds_ = false;
  bool powered_ = false;
  std::optional<std::uint32_t> resetLowSince_;
  ZbCallCounts counts_{};
  QByteArray hostBytes_;
  std::vector<SimBitModeEvent> bitModeLog_;
};

}  // namespace kesto
