/*
 * Works out when each byte crosses the simulated line by remembering, for each direction, when
 * that line falls free. Bytes from the chip wait in wire_ with their arrival times until settle()
 * moves the packets that are due into rx_, where the host reads them. packetAt() holds the one
 * packet rule, so the forecasts and settle() agree on it.
 */
#include "sim/sim_wire.h"

#include <algorithm>

namespace kesto {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;

}  // namespace

std::int64_t SimWire::nowNs() const { return timed() ? env_.nanoClock() : 0; }

std::int64_t SimWire::byteNs(std::uint32_t baud) const {
  if (!timed() || baud == 0) return 0;
  // Rounds down: 115200 baud gives 10'000'000'000 / 115200 = 86805 ns.
  return kBitsPerByte * kNsPerSecond / baud;
}

std::int64_t SimWire::holdNs(std::uint8_t latencyMs) const { return timed() ? latencyMs * kNsPerMs : 0; }

std::size_t SimWire::sendRoom(std::int64_t nowNs, std::int64_t perByte) const {
  if (perByte <= 0 || hostTxFreeNs_ <= nowNs) return kTxBufferBytes;
  // Rounds up, so a byte partly sent still holds its place: 150 ns of backlog at 100 ns a byte
  // counts as 2 and leaves room for 254.
  const auto backlog = static_cast<std::size_t>((hostTxFreeNs_ - nowNs + perByte - 1) / perByte);
  return backlog >= kTxBufferBytes ? 0 : kTxBufferBytes - backlog;
}

std::int64_t SimWire::send(std::int64_t nowNs, std::int64_t perByte) {
  hostTxFreeNs_ = std::max(nowNs, hostTxFreeNs_) + perByte;
  return hostTxFreeNs_;
}

void SimWire::fromChip(const QByteArray& bytes, std::int64_t atNs, std::int64_t perByte) {
  if (bytes.isEmpty()) return;
  std::int64_t t = std::max(atNs, chipTxFreeNs_);
  for (char c : bytes) {
    t += perByte;
    push(static_cast<std::uint8_t>(c), t);
  }
  chipTxFreeNs_ = t;
}

void SimWire::push(std::uint8_t value, std::int64_t atNs) {
  // Keeps arrival times in order; packetAt() stops at the first byte past its deadline and relies
  // on this.
  if (!wire_.empty()) atNs = std::max(atNs, wire_.back().arriveNs);
  wire_.push_back(WireByte{value, atNs});
}

// `first` must be a valid index. With a 16 ms hold, bytes arriving at 0, 5 and 20 ms make a packet
// of two, sent at 16 ms; the third starts a timer of its own.
std::size_t SimWire::packetAt(std::size_t first, std::int64_t holdNs, std::int64_t* sentNs) const {
  const std::int64_t deadline = wire_[first].arriveNs + holdNs;
  std::size_t n = 0;
  while (first + n < wire_.size() && n < kUsbPacketBytes && wire_[first + n].arriveNs <= deadline) ++n;
  *sentNs = n == kUsbPacketBytes ? wire_[first + n - 1].arriveNs : deadline;
  return n;
}

void SimWire::settle(std::int64_t nowNs, std::int64_t holdNs) {
  while (!wire_.empty()) {
    std::int64_t sent = 0;
    const std::size_t n = packetAt(0, holdNs, &sent);
    if (sent > nowNs) break;
    for (std::size_t i = 0; i < n; ++i) {
      rx_.push_back(wire_.front().value);
      wire_.pop_front();
    }
  }
}

std::optional<std::int64_t> SimWire::nextDeliveryNs(std::int64_t holdNs) const {
  if (wire_.empty()) return std::nullopt;
  std::int64_t sent = 0;
  packetAt(0, holdNs, &sent);
  return sent;
}

std::optional<std::int64_t> SimWire::deliveredNs(std::size_t bytes, std::int64_t holdNs) const {
  std::size_t have = rx_.size();
  if (have >= bytes) return nowNs();
  // The packets still to go, as settle() will send them.
  std::size_t i = 0;
  while (i < wire_.size()) {
    std::int64_t sent = 0;
    const std::size_t n = packetAt(i, holdNs, &sent);
    have += n;
    i += n;
    if (have >= bytes) return sent;
  }
  return std::nullopt;
}

std::uint8_t SimWire::takeByte() {
  const std::uint8_t b = rx_.front();
  rx_.pop_front();
  return b;
}

void SimWire::dropReceived() {
  rx_.clear();
  wire_.clear();
}

// Bytes already received stay queued; dropReceived() is what clears them.
void SimWire::restart() { chipTxFreeNs_ = hostTxFreeNs_ = 0; }

}  // namespace kesto
