#pragma once
// The flash transfer workers: write and verify, one body per chip generation. Each moves
// the image in 128-byte blocks over its own box's port and reports every block done, its
// failure and its end through its WorkerContext. Protocol code only: nothing is printed.

#include "base/chip_generation.h"
#include "link/bridge.h"
#include "workers/worker_slots.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kesto {

// Block commands of the ROM loader.
constexpr std::uint8_t kBlockWriteCommand = 0x03;
constexpr std::uint8_t kBlockReadCommand = 0x02;
constexpr std::uint8_t kLoaderAck = 0x02;        // acknowledgement, and the lead byte of a read reply
constexpr std::size_t kBlockBufferSize = 137;    // a worker's BlockBuffer
constexpr std::uint32_t kBlockReplySize = 129;   // lead byte and 128 flash bytes
constexpr std::uint32_t kWorkerWaitMs = 3000;    // WaitForAck and WaitForBlock limit

// Operator texts of the workers (the window puts "ERROR! KESTO: %d - " in front).
inline QString WriteFailedText() { return QStringLiteral("Failed to write Flash."); }
inline QString VerifyFailedText() { return QStringLiteral("Failed to verify Flash."); }
// "Verify error!", a form feed, "Addr: 0x%.5x | File: 0x%.2x | Buffer: 0x%.2x" (upper case).
QString VerifyErrorText(std::uint32_t address, std::uint8_t fileByte, std::uint8_t chipByte);

// Builds the block command for block `block` into `out` (at least 4 bytes) and returns its
// length (BlockCommandLength): the command byte, the generation's field of the block (bits
// 0-15, low first) and the length byte if the generation takes it. First generation: 4
// bytes with the byte address; second generation: 3 bytes with the block index.
int BuildBlockCommand(std::uint8_t command, const ChipGenerationEntry& generation, std::int32_t block, std::uint8_t* out);
// The same for the generation of a ChipIsFirstGen flag.
inline int BuildBlockCommand(std::uint8_t command, bool firstGen, std::int32_t block, std::uint8_t* out) {
  return BuildBlockCommand(command, GenerationOf(static_cast<std::uint8_t>(firstGen)), block, out);
}

enum class WaitResult { Done, TimedOut, Stopped };

// Waits up to three seconds for the byte 0x02 among the bytes the port delivers, reading at
// most kBlockBufferSize bytes at a time into `buffer`. A look at the queue that begins once
// the three seconds have passed is the last one, and an acknowledgement it finds (among all
// the bytes queued then) counts: only a look after the limit that finds none is a time-out,
// however long the worker was held up before it (a report, the process stopped and
// continued). Waits on the port's queue,
// never spinning; returns Stopped as soon as `stop` turns true. `pace` (optional) is what the
// worker has learnt of this kind of wait (see QueueWaitPace). The three seconds count from
// `sentAt`, the tick at which the command or data it answers went out (the worker may have
// handed over a report since); without it, from the start of the wait.
WaitResult WaitForAck(Bridge& bridge, ZB_HANDLE handle, std::uint8_t* buffer, const std::atomic<bool>* stop,
                      QueueWaitPace* pace = nullptr, std::optional<std::uint32_t> sentAt = std::nullopt);

// Waits up to three seconds until a whole reply (kBlockReplySize bytes) is queued; `*queued`
// gets the last count seen. A complete reply always wins over the clock, and as in WaitForAck
// the queue is looked at once more after the limit before the wait times out. The three
// seconds count from `sentAt` as for WaitForAck.
WaitResult WaitForBlock(Bridge& bridge, ZB_HANDLE handle, std::uint32_t* queued, const std::atomic<bool>* stop,
                        QueueWaitPace* pace = nullptr, std::optional<std::uint32_t> sentAt = std::nullopt);

// Thread bodies (WorkerBody).
void WriteFirstGenWorker(WorkerContext& context);
void WriteSecondGenWorker(WorkerContext& context);
void VerifyFirstGenWorker(WorkerContext& context);
void VerifySecondGenWorker(WorkerContext& context);

// The write and the verify body of a generation.
WorkerBody WriteWorkerOf(const ChipGenerationEntry& generation);
WorkerBody VerifyWorkerOf(const ChipGenerationEntry& generation);

}  // namespace kesto
