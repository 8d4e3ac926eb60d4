#pragma once
// One simulated programmer box: the port in front (sim_port.h: the bridge calls, the wire and
// the USB packets, the pins and loader entry) and the chip behind it (sim_loader_chip.h: its
// ROM loader, its flash and its faults), put together under one lock. Every box has its own
// lock, so boxes are used from their own threads at the same time; the test-control methods
// are safe from any thread.
//
// Time: in wire timing a byte takes 10 bits / baud on the wire and replies reach the host
// in USB packets (64 bytes, or fewer when the latency timer expires); the loader-entry rule
// (pin 3 low for at least 10 ms) and the bench-file button press follow the program's tick
// count (base/ticks.h), so tests drive them with a tick source instead of waiting.

#include "link/bridge.h"
#include "sim/bench_description.h"
#include "sim/sim_loader_chip.h"
#include "sim/sim_operator.h"
#include "sim/sim_port.h"
#include "sim/sim_wire.h"
#include "sim/zb_call.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kesto {

class SimBox {
 public:
  static constexpr std::uint32_t kLoaderStartBaud = kSimLoaderStartBaud;
  static constexpr std::uint32_t kEntryPulseMs = SimPort::kEntryPulseMs;
  static constexpr std::size_t kUsbPacketBytes = SimWire::kUsbPacketBytes;
  static constexpr std::size_t kTxBufferBytes = SimWire::kTxBufferBytes;
  static constexpr std::uint8_t kPinBootSelect = SimPort::kPinBootSelect;
  static constexpr std::uint8_t kPinReset = SimPort::kPinReset;
  static constexpr std::uint8_t kPinFailLed = SimPort::kPinFailLed;
  static constexpr std::uint8_t kPinPassLed = SimPort::kPinPassLed;
  static constexpr std::uint8_t kFloodByte = kSimFloodByte;
  static constexpr std::int64_t kBitsPerByte = SimWire::kBitsPerByte;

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
  bool buttonPressed() const;  // by a test, the bench file's PressButtonAfterMs or the operator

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
  // Takes the chip out and puts a blank one of the same kind in (erased flash, outside its
  // loader), as the simulated operator's swap does: only in an idle socket with a chip. False,
  // with nothing changed, on a powered or empty socket.
  bool swapChip();

  ZB_HANDLE handle() const { return port_.handle(); }  // 0: closed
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
  using Lock = SimPort::Lock;

  // The box's lock, with what the bench's simulated operator has done to the box by now
  // (a chip swapped, the button held) brought in first, so every use of the box sees it.
  Lock locked() const;
  void catchUp() const;       // under m_
  void tellPresence() const;  // under m_: plugged in with a chip, to the operator
  std::int64_t sinceStartMs() const;

  const SimDeviceSpec spec_;
  SimOperator* const operator_;  // nullptr: no simulated operator
  const std::uint32_t startTick_;
  mutable std::mutex m_;
  SimFaults faults_;    // the chip's and the port's, each using its own (under m_)
  const SimTiming chipTiming_;  // the bench's, with this box's own programming time if it has one
  // Under m_; mutable because the operator's chip swap and button reach them on any look.
  mutable SimLoaderChip chip_;
  mutable SimPort port_;
};

}  // namespace kesto
