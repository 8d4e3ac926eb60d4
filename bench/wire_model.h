#pragma once
// The least time a transfer phase can take on the simulated bench in wire timing, from the
// bench's own timing model: every byte's time on the line at the phase's speed, the loader's
// reply delay, the flash programming time of a block, and the bridge's latency timer, which
// holds a short USB packet until it runs out. Nothing of the host's own work is counted.

#include "sim/bench_description.h"

#include <cstdint>

namespace kesto::bench {

struct WireModel {
  std::int64_t replyDelayNs = 0;  // from a command's last byte at the chip to its reply's first bit
  std::int64_t programNs = 0;     // flash programming time of one block, before the second ack
  std::int64_t latencyNs = 0;     // the bridge's latency timer as the run sets it
  bool firstGen = false;          // the chips' generation (block command length)

  // The bench's timing, with the latency timer the run sets (milliseconds).
  static WireModel FromBench(const SimTiming& timing, bool firstGen, int latencyMs);

  // One byte on the line at `baud`, as the bench counts it.
  static std::int64_t ByteNs(std::uint32_t baud);
  // From the moment the chip starts sending a reply of `bytes` bytes to the moment the host
  // has the last of them: the bridge passes 64-byte packets on when full and a short packet
  // when the latency timer, started by its first byte, runs out.
  std::int64_t ReplyNs(std::uint32_t bytes, std::uint32_t baud) const;

  // One block written: command, first ack, 128 data bytes, flash time, second ack.
  std::int64_t WriteBlockNs(std::uint32_t baud) const;
  // One block read back: command, the reply of the lead byte and 128 flash bytes.
  std::int64_t ReadBlockNs(std::uint32_t baud) const;
};

}  // namespace kesto::bench
