#include "workers/flash_workers.h"

#include "base/text.h"
#include "base/ticks.h"
#include "rom/rom_image.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

namespace kesto {
namespace {

// Pause before asking again when the port's wait came back early without bytes (a failed
// queue query) or the bytes it reported could not be read, so that a failing port does not
// hold a core.
constexpr std::chrono::milliseconds kRetryPause{1};

// The most the last look of an acknowledgement wait reads (the look after its three seconds,
// which takes every byte then queued): a bridge that reports a queue without end, or a line
// that streams bytes, cannot keep the worker from its time-out.
constexpr std::uint32_t kLastLookBytes = 65536;

// Milliseconds left of a wait that started at `start`.
std::uint32_t Remaining(std::uint32_t start) {
  const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
  return elapsed >= kWorkerWaitMs ? 0 : kWorkerWaitMs - elapsed;
}

bool TimeIsUp(std::uint32_t start) { return TicksSince(start, GetTickCount32()) >= kWorkerWaitMs; }

bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_acquire); }

// The blocks a worker moves: never more than the image buffer holds.
std::int32_t BlockBound(const WorkerContext& c) {
  return std::clamp<std::int32_t>(c.params.BlockCount, 0, kMaxBlocks);
}

// Reads `count` bytes into `buffer` (of `capacity`); the count the bridge claims is never
// trusted beyond what was asked.
ZB_STATUS ReadInto(Bridge& bridge, ZB_HANDLE h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* got) {
  *got = 0;
  const ZB_STATUS status = bridge.ZB_Read(h, buffer, count, got);
  *got = std::min(*got, count);
  return status;
}

bool WriteAll(Bridge& bridge, ZB_HANDLE h, const std::uint8_t* data, std::uint32_t count) {
  std::uint32_t written = 0;
  return bridge.ZB_Write(h, data, count, &written) == ZB_OK && written == count;
}

// Drops whatever the port has queued, in pieces of at most the block buffer.
void DiscardInput(Bridge& bridge, ZB_HANDLE h, std::uint8_t* buffer) {
  std::uint32_t queued = 0;
  if (bridge.ZB_GetQueueStatus(h, &queued) != ZB_OK) return;
  while (queued > 0) {
    std::uint32_t got = 0;
    const std::uint32_t ask = std::min<std::uint32_t>(queued, kBlockBufferSize);
    if (ReadInto(bridge, h, buffer, ask, &got) != ZB_OK || got == 0) return;
    queued -= got;
  }
}

// The facts of a failure at block `block`.
BoxErrorFields AtBlock(std::int32_t block) {
  BoxErrorFields f;
  f.block = block;
  f.address = static_cast<std::uint32_t>(block) * kBlockSize;
  return f;
}

// Both workers send the next block's command before they hand over the report of the block
// just done: the window handles the report while the loader takes the command, instead of
// the loader waiting for the report's round trip. The bytes on the wire are the same, in
// the same order; a command that cannot be sent is reported after the progress of the
// blocks before it, as a failure in its own block.

// Sends the command for block `n` and notes the time on `pace` and in `sentAt` (the wait
// for its answer may begin only after a report, and its three seconds count from here).
// False when the port did not take it.
bool SendBlockCommand(WorkerContext& c, std::uint8_t command, const ChipGenerationEntry& generation, std::int32_t n,
                      std::uint8_t* buffer, QueueWaitPace& pace, std::uint32_t& sentAt) {
  const int length = BuildBlockCommand(command, generation, n, buffer);
  if (!WriteAll(c.bridge, c.params.PortHandle, buffer, static_cast<std::uint32_t>(length))) return false;
  sentAt = GetTickCount32();
  pace.noteSent();
  return true;
}

void WriteWorker(WorkerContext& c, const ChipGenerationEntry& generation) {
  const ZB_HANDLE h = c.params.PortHandle;
  const RomImage& image = *c.image;
  const std::int32_t blocks = BlockBound(c);
  std::array<std::uint8_t, kBlockBufferSize> buffer{};
  QueueWaitPace commandAck;
  QueueWaitPace dataAck;
  std::uint32_t commandSent = 0;

  if (blocks > 0) {
    if (c.stopped()) return;
    if (!SendBlockCommand(c, kBlockWriteCommand, generation, 0, buffer.data(), commandAck, commandSent))
      return c.ReportFailure(WriteFailedText(), BoxErrorCode::PortWriteFailed, AtBlock(0));
  }
  for (std::int32_t n = 0; n < blocks; ++n) {
    WaitResult r = WaitForAck(c.bridge, h, buffer.data(), c.stopFlag(), &commandAck, commandSent);
    if (r == WaitResult::Stopped) return;
    if (r == WaitResult::TimedOut) return c.ReportFailure(WriteFailedText(), BoxErrorCode::WriteAckTimeout, AtBlock(n));

    std::memcpy(buffer.data(), image.buffer.data() + static_cast<std::size_t>(n) * kBlockSize, kBlockSize);
    if (c.stopped()) return;
    if (!WriteAll(c.bridge, h, buffer.data(), kBlockSize))
      return c.ReportFailure(WriteFailedText(), BoxErrorCode::PortWriteFailed, AtBlock(n));
    r = WaitForAck(c.bridge, h, buffer.data(), c.stopFlag(), &dataAck, GetTickCount32());
    if (r == WaitResult::Stopped) return;
    if (r == WaitResult::TimedOut) return c.ReportFailure(WriteFailedText(), BoxErrorCode::WriteAckTimeout, AtBlock(n));

    const std::int32_t next = n + 1;
    bool nextRefused = false;
    if (next < blocks) {
      if (c.stopped()) return;
      nextRefused = !SendBlockCommand(c, kBlockWriteCommand, generation, next, buffer.data(), commandAck, commandSent);
    }
    if (!c.ReportProgress(next)) return;
    if (nextRefused) return c.ReportFailure(WriteFailedText(), BoxErrorCode::PortWriteFailed, AtBlock(next));
  }
  c.ReportDone();
}

// Drops stray input, then sends the read command for block `n`.
bool SendReadCommand(WorkerContext& c, const ChipGenerationEntry& generation, std::int32_t n, std::uint8_t* buffer,
                     QueueWaitPace& pace, std::uint32_t& sentAt) {
  DiscardInput(c.bridge, c.params.PortHandle, buffer);
  return SendBlockCommand(c, kBlockReadCommand, generation, n, buffer, pace, sentAt);
}

void VerifyWorker(WorkerContext& c, const ChipGenerationEntry& generation) {
  const ZB_HANDLE h = c.params.PortHandle;
  const RomImage& image = *c.image;
  const std::int32_t blocks = BlockBound(c);
  std::array<std::uint8_t, kBlockBufferSize> buffer{};
  QueueWaitPace reply;
  std::uint32_t commandSent = 0;
  const std::size_t fieldAt = static_cast<std::size_t>(std::max(c.params.FieldAt, 0));
  const std::size_t fieldSize = static_cast<std::size_t>(std::max(c.params.FieldSize, 0));

  if (blocks > 0) {
    if (c.stopped()) return;
    if (!SendReadCommand(c, generation, 0, buffer.data(), reply, commandSent))
      return c.ReportFailure(VerifyFailedText(), BoxErrorCode::PortWriteFailed, AtBlock(0));
  }
  for (std::int32_t n = 0; n < blocks; ++n) {
    std::uint32_t queued = 0;
    const WaitResult r = WaitForBlock(c.bridge, h, &queued, c.stopFlag(), &reply, commandSent);
    if (r == WaitResult::Stopped) return;
    if (r == WaitResult::TimedOut) return c.ReportFailure(VerifyFailedText(), BoxErrorCode::ReadTimeout, AtBlock(n));

    // One whole reply: the lead byte 0x02 and the block's 128 flash bytes, nothing more.
    // Anything else is a failed read, never compared out of step with the image.
    std::uint32_t got = 0;
    const std::uint32_t ask = std::min<std::uint32_t>(queued, kBlockBufferSize);
    if (ReadInto(c.bridge, h, buffer.data(), ask, &got) != ZB_OK || got != kBlockReplySize || buffer[0] != kLoaderAck)
      return c.ReportFailure(VerifyFailedText(), BoxErrorCode::BadReadReply, AtBlock(n));

    const std::size_t base = static_cast<std::size_t>(n) * kBlockSize;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const std::uint8_t fileByte = image.buffer[base + i];
      const std::uint8_t chipByte = buffer[1 + i];
      const std::size_t at = base + i;
      if (fieldSize > 0 && at >= fieldAt && at < fieldAt + fieldSize) {
        // The box's own value: read back, not compared.
        if (c.params.ReadBack) c.params.ReadBack[at - fieldAt] = chipByte;
        continue;
      }
      if (fileByte != chipByte) {
        BoxErrorFields f = AtBlock(n);
        f.address = static_cast<std::uint32_t>(base + i);
        f.expected = fileByte;
        f.actual = chipByte;
        return c.ReportFailure(VerifyErrorText(*f.address, fileByte, chipByte), BoxErrorCode::VerifyMismatch, f);
      }
    }

    // The block is compared: the buffer is free for the next command.
    const std::int32_t next = n + 1;
    bool nextRefused = false;
    if (next < blocks) {
      if (c.stopped()) return;
      nextRefused = !SendReadCommand(c, generation, next, buffer.data(), reply, commandSent);
    }
    if (!c.ReportProgress(next)) return;
    if (nextRefused) return c.ReportFailure(VerifyFailedText(), BoxErrorCode::PortWriteFailed, AtBlock(next));
  }
  c.ReportDone();
}

}  // namespace

QString VerifyErrorText(std::uint32_t address, std::uint8_t fileByte, std::uint8_t chipByte) {
  return QStringLiteral("Verify error!") + QChar(0x0C) +
         QStringLiteral("Addr: 0x%1 | File: 0x%2 | Buffer: 0x%3")
             .arg(Hex(address, 5), Hex(fileByte, 2), Hex(chipByte, 2));
}

int BuildBlockCommand(std::uint8_t command, const ChipGenerationEntry& generation, std::int32_t block, std::uint8_t* out) {
  const auto index = static_cast<std::uint32_t>(block);
  const std::uint32_t field = generation.blockField == BlockField::ByteAddress ? index * kBlockSize : index;
  out[0] = command;
  out[1] = static_cast<std::uint8_t>(field & 0xFF);
  out[2] = static_cast<std::uint8_t>((field >> 8) & 0xFF);
  if (generation.blockLengthByte) out[3] = kBlockLengthByte;
  return BlockCommandLength(generation);
}

WaitResult WaitForAck(Bridge& bridge, ZB_HANDLE handle, std::uint8_t* buffer, const std::atomic<bool>* stop,
                      QueueWaitPace* pace, std::optional<std::uint32_t> sentAt) {
  const std::uint32_t start = sentAt.value_or(GetTickCount32());
  for (;;) {
    // The clock is asked before the queue, never after it: a look that begins once the three
    // seconds have passed is the last, and what it finds is taken. However long the worker
    // was held up (a report the window took long to handle, the process stopped and
    // continued), an acknowledgement that came meanwhile counts; only a look that found none
    // after the limit is a time-out.
    const bool last = TimeIsUp(start);
    std::uint32_t queued = 0;
    const ZB_STATUS status = bridge.WaitForQueue(handle, 1, Remaining(start), &queued, stop, pace);
    if (Stopped(stop)) return WaitResult::Stopped;
    bool readSome = false;
    if (status == ZB_OK) {
      // One buffer's worth per poll, the clock asked in between; the last look takes every
      // byte the queue holds then (up to kLastLookBytes), in pieces of the buffer, so that an
      // acknowledgement behind other bytes is not left for a look that will not come.
      std::uint32_t take = std::min<std::uint32_t>(queued, last ? kLastLookBytes : kBlockBufferSize);
      while (take > 0) {
        std::uint32_t got = 0;
        const std::uint32_t ask = std::min<std::uint32_t>(take, kBlockBufferSize);
        if (ReadInto(bridge, handle, buffer, ask, &got) != ZB_OK || got == 0) break;
        readSome = true;
        if (std::find(buffer, buffer + got, kLoaderAck) != buffer + got) return WaitResult::Done;
        take -= got;
      }
    }
    if (last) return WaitResult::TimedOut;
    // A failed query, or a read that failed or gave nothing while bytes are queued, comes
    // back at once: pause before the next try rather than spin (not before the last look).
    if (!readSome && !TimeIsUp(start)) std::this_thread::sleep_for(kRetryPause);
  }
}

WaitResult WaitForBlock(Bridge& bridge, ZB_HANDLE handle, std::uint32_t* queued, const std::atomic<bool>* stop,
                        QueueWaitPace* pace, std::optional<std::uint32_t> sentAt) {
  const std::uint32_t start = sentAt.value_or(GetTickCount32());
  for (;;) {
    // As in WaitForAck: the clock before the queue, so that the look after the limit is the
    // last one, and a whole reply it finds wins.
    const bool last = TimeIsUp(start);
    *queued = 0;
    const ZB_STATUS status = bridge.WaitForQueue(handle, kBlockReplySize, Remaining(start), queued, stop, pace);
    if (status == ZB_OK && *queued >= kBlockReplySize) return WaitResult::Done;
    if (Stopped(stop)) return WaitResult::Stopped;
    if (last) return WaitResult::TimedOut;
    if (!TimeIsUp(start)) std::this_thread::sleep_for(kRetryPause);  // a failed query came back early
  }
}

void WriteFirstGenWorker(WorkerContext& context) { WriteWorker(context, kSnx1Generation); }
void WriteSecondGenWorker(WorkerContext& context) { WriteWorker(context, kSnx2Generation); }
void VerifyFirstGenWorker(WorkerContext& context) { VerifyWorker(context, kSnx1Generation); }
void VerifySecondGenWorker(WorkerContext& context) { VerifyWorker(context, kSnx2Generation); }

namespace {

// The bodies of each generation, in the order of ChipGeneration (and of kChipGenerations).
struct GenerationBodies {
  WorkerBody write;
  WorkerBody verify;
};
const std::array<GenerationBodies, kChipGenerations.size()> kBodies{{
    {WriteFirstGenWorker, VerifyFirstGenWorker},
    {WriteSecondGenWorker, VerifySecondGenWorker},
}};

const GenerationBodies& BodiesOf(const ChipGenerationEntry& generation) {
  return kBodies[static_cast<std::size_t>(generation.generation)];
}

}  // namespace

WorkerBody WriteWorkerOf(const ChipGenerationEntry& generation) { return BodiesOf(generation).write; }
WorkerBody VerifyWorkerOf(const ChipGenerationEntry& generation) { return BodiesOf(generation).verify; }

}  // namespace kesto
