/*
 * Computes the least time one block write or read can take. FromBench turns the bench's timing
 * into nanoseconds, and the two block methods add line time, chip delays and ReplyNs, which models
 * how the bridge delivers a reply in packets. All sums are in whole nanoseconds.
 */
#include "wire_model.h"

#include "link/programmer_link.h"
#include "rom/rom_image.h"
#include "sim/sim_box.h"
#include "workers/flash_workers.h"

#include <algorithm>
#include <array>

namespace kesto::bench {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerUs = 1'000;
constexpr std::uint32_t kAckBytes = 1;

}  // namespace

WireModel WireModel::FromBench(const SimTiming& timing, bool firstGen, int latencyMs) {
  WireModel m;
  // Widened to 64 bits before the multiplication, so the product cannot overflow a 32-bit int.
  m.replyDelayNs = std::int64_t{timing.replyDelayUs} * kNsPerUs;
  m.programNs = std::int64_t{timing.programTimeUs} * kNsPerUs;
  m.latencyNs = std::int64_t{latencyMs} * kNsPerMs;
  m.firstGen = firstGen;
  return m;
}

std::int64_t WireModel::ByteNs(std::uint32_t baud) {
  // The division drops fractions of a nanosecond; a speed of 0 counts as no line time instead of
  // dividing by zero.
  return baud == 0 ? 0 : SimBox::kBitsPerByte * kNsPerSecond / baud;
}

std::int64_t WireModel::ReplyNs(std::uint32_t bytes, std::uint32_t baud) const {
  const std::int64_t perByte = ByteNs(baud);
  const std::uint32_t packet = static_cast<std::uint32_t>(SimBox::kUsbPacketBytes);
  std::int64_t delivered = 0;
  std::uint32_t next = 1;  // the first byte of the next packet (bytes counted from 1)
  while (next <= bytes) {
    const std::int64_t first = perByte * next;  // each byte has arrived when its last bit has
    const std::int64_t deadline = first + latencyNs;
    std::uint32_t last = next;
    while (last + 1 <= bytes && last + 1 - next < packet && perByte * (last + 1) <= deadline) ++last;
    const bool full = last + 1 - next == packet;
    // At 10 us a byte and 2 ms latency, 129 bytes leave as 64 at 640 us, 64 at 1280 us, and the
    // last, arriving at 1290 us, at 3290 us.
    delivered = full ? perByte * last : deadline;
    next = last + 1;
  }
  return delivered;
}

std::int64_t WireModel::WriteBlockNs(std::uint32_t baud) const {
  std::array<std::uint8_t, kBlockBufferSize> command{};
  const int commandBytes = BuildBlockCommand(kBlockWriteCommand, firstGen, 0, command.data());
  const std::int64_t perByte = ByteNs(baud);
  // A one-byte ack never fills a packet, so each of the two waits out the whole latency timer.
  const std::int64_t firstAck = perByte * commandBytes + replyDelayNs + ReplyNs(kAckBytes, baud);
  const std::int64_t secondAck = perByte * kBlockSize + programNs + ReplyNs(kAckBytes, baud);
  return firstAck + secondAck;
}

std::int64_t WireModel::ReadBlockNs(std::uint32_t baud) const {
  std::array<std::uint8_t, kBlockBufferSize> command{};
  const int commandBytes = BuildBlockCommand(kBlockReadCommand, firstGen, 0, command.data());
  return ByteNs(baud) * commandBytes + replyDelayNs + ReplyNs(kBlockReplySize, baud);
}

}  // namespace kesto::bench
