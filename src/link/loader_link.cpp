// The byte link to the chip's ROM loader: transmit and receive buffers, synchronisation,
// generation probe and the speed commands of both generations.

#include "link/programmer_link.h"

#include "base/ticks.h"

#include <algorithm>

namespace kesto {

void ProgrammerLink::TxPut(std::uint8_t b) {
  if (txLength_ < 0 || txLength_ >= kTxBufferSize) return;
  txBuffer_[static_cast<size_t>(txLength_)] = b;
  ++txLength_;
}

bool ProgrammerLink::TxSend(ZB_HANDLE handle, std::uint16_t count) {
  if (count > kTxBufferSize) return false;
  std::uint32_t written = 0;
  if (bridge_.ZB_Write(handle, txBuffer_.data(), count, &written) != ZB_OK) return false;
  txLength_ -= static_cast<std::uint16_t>(written);
  return true;
}

std::uint16_t ProgrammerLink::RxRead(ZB_HANDLE handle, std::uint32_t count) {
  const std::uint32_t asked = std::min<std::uint32_t>(count, kRxBufferSize);
  std::uint32_t read = 0;
  if (bridge_.ZB_Read(handle, rxBuffer_.data(), asked, &read) != ZB_OK) return 0;
  return static_cast<std::uint16_t>(std::min(read, asked));
}

// Reads and discards every byte queued now, in pieces that fit RxBuffer.
void ProgrammerLink::drainReceived(ZB_HANDLE h) {
  std::uint32_t queued = 0;
  if (bridge_.ZB_GetQueueStatus(h, &queued) != ZB_OK) return;
  while (queued > 0) {
    const std::uint16_t n = RxRead(h, std::min<std::uint32_t>(queued, kRxBufferSize));
    if (n == 0) return;
    queued -= n;
  }
}

bool ProgrammerLink::sendByte(ZB_HANDLE h, std::uint8_t x) {
  txLength_ = 0;
  TxPut(x);
  return TxSend(h, static_cast<std::uint16_t>(txLength_));
}

// Waits the reply time (without handling window messages), then reads every byte queued
// and tells whether any of them is x.
bool ProgrammerLink::lookFor(ZB_HANDLE h, std::uint8_t x) {
  SleepMillis(kLookForSleepMs);
  std::uint32_t queued = 0;
  if (bridge_.ZB_GetQueueStatus(h, &queued) != ZB_OK) return false;
  bool found = false;
  while (queued > 0) {
    const std::uint16_t n = RxRead(h, std::min<std::uint32_t>(queued, kRxBufferSize));
    if (n == 0) break;
    if (std::find(rxBuffer_.begin(), rxBuffer_.begin() + n, x) != rxBuffer_.begin() + n) found = true;
    queued -= n;
  }
  return found;
}

bool ProgrammerLink::SyncWithLoader(int slot) {
  lastSyncFailure_ = BoxErrorCode::NoSync;
  if (!validSlot(slot)) return false;
  table_.ChipIsFirstGen[slot] = 0;
  const ZB_HANDLE h = table_.PortHandle[slot];
  if (h == 0) return false;

  // A stop handled in a wait ends the exchange before the port (closed by then) is used again.
  const std::uint64_t stops = stopRequests_;

  // Sync phase: a loader answers the request with (among others) the same byte.
  StartDeadline(kSyncPhaseLimitSeconds);
  bool found = false;
  do {
    drainReceived(h);
    if (sendByte(h, kSyncRequest)) found = lookFor(h, kSyncRequest);
    processWindowMessages();
    CheckDeadlineSeconds();
  } while (!found && !deadline_.DeadlineExpired && !stoppedSince(stops));
  // An answer found is taken, also in the attempt in which the limit ran out: the window's
  // messages handled between the look and the clock (a window that stalls, the process
  // stopped and continued) cannot turn a loader that answered into one that did not.
  if (!found || stoppedSince(stops)) return false;
  lastSyncFailure_ = BoxErrorCode::ChipIdFailed;

  // Probe phase: a loader answers the probe of its own generation only; the generations'
  // probes follow each other without a drain between them.
  StartDeadline(kSyncPhaseLimitSeconds);
  do {
    drainReceived(h);
    for (const ChipGenerationEntry& generation : kChipGenerations) {
      if (sendByte(h, generation.probe) && lookFor(h, generation.probe)) {
        table_.ChipIsFirstGen[slot] = generation.isFirstGen;
        return true;
      }
    }
    processWindowMessages();
    CheckDeadlineSeconds();
  } while (!deadline_.DeadlineExpired && !stoppedSince(stops));
  return false;
}

bool ProgrammerLink::SetLoaderSpeed(int slot, const ChipGenerationEntry& generation, std::uint32_t argument) {
  const ZB_HANDLE h = slotHandle(slot);
  if (h == 0) return false;
  bridge_.ZB_Purge(h, kPurgeBoth);
  txLength_ = 0;
  TxPut(kSpeedCommand);
  for (int i = 0; i < generation.speedSelectLength; ++i) TxPut(generation.speedSelect[static_cast<std::size_t>(i)]);
  for (int i = generation.speedArgumentBytes - 1; i >= 0; --i) TxPut(static_cast<std::uint8_t>(argument >> (8 * i)));
  return TxSend(h, static_cast<std::uint16_t>(txLength_));
}

}  // namespace kesto
