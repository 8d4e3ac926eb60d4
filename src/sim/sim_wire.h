#pragma once
// The serial line between a box's bridge and the chip, both ways, and the bridge's USB
// packets to the host. In wire timing a byte takes 10 bits / baud on its line (each way has
// its own line, busy until its last byte is out); bytes from the chip reach the host in USB
// packets: a packet goes when it holds 64 bytes, or when the latency timer, started by the
// packet's first byte, runs out. In instant timing every byte is there at once.
//
// Times are wire nanoseconds (SimEnvironment::nanoClock). Not locked: the box's lock is held
// around every call.

#include "sim/bench_description.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace kesto {

class SimOperator;

// What the bench shares with its boxes: the timing and the nanosecond clock of the wire.
struct SimEnvironment {
  SimTiming timing;
  std::function<std::int64_t()> nanoClock;  // wire time in nanoseconds
  std::uint32_t startTick = 0;               // GetTickCount32() when the bench started
  std::atomic<std::uint32_t> nextHandle{1};  // handles are never reused
  SimOperator* simOperator = nullptr;        // the bench's simulated operator, if it has one
};

class SimWire {
 public:
  static constexpr std::size_t kUsbPacketBytes = 64;  // a full packet goes to the host at once
  static constexpr std::size_t kTxBufferBytes = 256;  // bytes the bridge holds for sending
  static constexpr std::int64_t kBitsPerByte = 10;    // on the wire: start bit, 8 data bits, stop bit

  explicit SimWire(const SimEnvironment& env) : env_(env) {}

  bool timed() const { return env_.timing.mode == SimTimingMode::Wire; }
  std::int64_t nowNs() const;                    // 0 in instant timing
  std::int64_t byteNs(std::uint32_t baud) const;  // one byte's time on the line (0: instant)
  // How long the latency timer holds a short packet (0 in instant timing).
  std::int64_t holdNs(std::uint8_t latencyMs) const;

  // ---- host to chip ----
  // Bytes the bridge's send buffer takes at `nowNs`, with bytes of `perByte` each still to go.
  std::size_t sendRoom(std::int64_t nowNs, std::int64_t perByte) const;
  // One more byte sent from the bridge: when its last bit reaches the chip.
  std::int64_t send(std::int64_t nowNs, std::int64_t perByte);

  // ---- chip to host ----
  // The chip sends `bytes` from `atNs` on (after what it is sending already), `perByte` each.
  void fromChip(const QByteArray& bytes, std::int64_t atNs, std::int64_t perByte);
  // One byte at the bridge at `atNs` (never before the bytes ahead of it).
  void push(std::uint8_t value, std::int64_t atNs);

  // Moves the packets the bridge has sent by `nowNs` to the host queue.
  void settle(std::int64_t nowNs, std::int64_t holdNs);
  // When the bridge sends its next packet; nothing when it holds no bytes.
  std::optional<std::int64_t> nextDeliveryNs(std::int64_t holdNs) const;
  // When the host will hold `bytes` bytes, from what the line and the bridge have now
  // (now, when it holds them already); nothing when they are not on their way.
  std::optional<std::int64_t> deliveredNs(std::size_t bytes, std::int64_t holdNs) const;

  std::size_t queued() const { return rx_.size(); }  // delivered to the host, not yet read
  std::uint8_t takeByte();                            // the host reads one queued byte
  void dropReceived();                                // the host queue and what is on its way
  void restart();                                     // both lines idle (a box plugged in again)

 private:
  struct WireByte {
    std::uint8_t value;
    std::int64_t arriveNs;  // when the bridge has it from the chip
  };
  // The packet that starts at wire_[first]: how many bytes it takes, and when it goes.
  std::size_t packetAt(std::size_t first, std::int64_t holdNs, std::int64_t* sentNs) const;

  const SimEnvironment& env_;
  std::deque<std::uint8_t> rx_;    // received, delivered to the host
  std::deque<WireByte> wire_;      // received by the bridge, not yet delivered
  std::int64_t chipTxFreeNs_ = 0;  // the chip's transmit line is busy until then
  std::int64_t hostTxFreeNs_ = 0;  // the bridge's transmit line is busy until then
};

}  // namespace kesto
