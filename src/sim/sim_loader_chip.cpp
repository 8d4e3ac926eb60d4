/*
 * Models the chip's ROM loader as a state machine driven by single bytes, over a flash held in
 * memory. Bytes are ignored until start(); then receive() gives each one to the handler of the
 * current state, and a finished command returns to Idle. decodeBlockHeader() sets the current
 * block, which flashIndex(), storeBlock() and the read reply then use. Faults act inside these
 * steps, and flash is read through flashAt(), so stuck bytes also show in the flash file. What
 * differs between SNX1 and SNX2 comes from the table behind gen_.
 */
#include "sim/sim_loader_chip.h"

#include "link/programmer_link.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace kesto {
namespace {

constexpr std::int64_t kNsPerUs = 1'000;

std::uint32_t SecondGenSpeedFromArgument(std::uint32_t argument) {
  return argument <= 0xFF ? SecondGenSpeedFromCode(static_cast<std::uint8_t>(argument)) : 0;
}

// SNX1: speed 0x01 0x70 0x17 A2 A1 A0; blocks by byte address (low, high, 0x80), 16 bits wide.
constexpr SimLoaderGeneration kFirstGen{
    kProbeFirstGen, {kFirstGenSpeedSelect1, kFirstGenSpeedSelect2}, 2, 3, FirstGenSpeedFromArgument,
    1, true, 0xFFFF};
// SNX2: speed 0x01 CODE; blocks by index (low, high), within the flash.
constexpr SimLoaderGeneration kSecondGen{
    kProbeSecondGen, {0, 0}, 0, 1, SecondGenSpeedFromArgument, kSimBlockBytes, false, 0};

}  // namespace

std::uint32_t FirstGenSpeedFromArgument(std::uint32_t argument) {
  switch (argument) {
    case kFirstGenSpeedWrite: return 1'000'000;
    case kFirstGenSpeedVerify: return 3'000'000;
    default: return 0;
  }
}

std::uint32_t SecondGenSpeedFromCode(std::uint8_t code) {
  switch (code) {
    case kSecondGenSpeedWrite: return 1'000'000;
    case kSecondGenSpeedVerify: return 3'000'000;
    default: return 0;
  }
}

const SimLoaderGeneration& LoaderGeneration(SimChip chip) { return chip == SimChip::SNX1 ? kFirstGen : kSecondGen; }

SimLoaderChip::SimLoaderChip(SimChip type, QString flashFile, const SimTiming& timing, SimFaults& faults)
    : type_(type), gen_(&LoaderGeneration(type)), flashFile_(std::move(flashFile)), timing_(timing), faults_(faults) {
  // Erased flash reads 0xFF. The file is laid over it, so addresses the file does not reach stay
  // erased.
  flash_.assign(FlashSize(type_), 0xFF);
  loadFlashFile();
}

void SimLoaderChip::loadFlashFile() {
  if (flashFile_.isEmpty() || flash_.empty() || !QFileInfo::exists(flashFile_)) return;
  QFile file(flashFile_);
  if (!file.open(QIODevice::ReadOnly)) {
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be read: %2.").arg(flashFile_, file.errorString());
    return;
  }
  // At most one flash size is read: a longer file is cut, and a 1000-byte file fills addresses 0
  // to 999. The error is tested afterwards because read() returns an empty array both on failure
  // and at the end of the file.
  const QByteArray data = file.read(static_cast<qint64>(flash_.size()));
  if (file.error() != QFileDevice::NoError) {
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be read: %2.").arg(flashFile_, file.errorString());
    return;
  }
  std::memcpy(flash_.data(), data.constData(), static_cast<std::size_t>(data.size()));
}

// ---------------------------------------------------------------- start and stop

void SimLoaderChip::clearCommand() {
  speedSettledNs_ = 0;
  state_ = State::Idle;
  cmd_.clear();
  blockData_.clear();
}

SimChipSend SimLoaderChip::start(std::int64_t nowNs) {
  if (faults_.mute) {
    stop();
    return {};
  }
  inLoader_ = true;
  baud_ = kSimLoaderStartBaud;
  clearCommand();
  return SimChipSend{faults_.entryBytes, nowNs};
}

void SimLoaderChip::stop() {
  inLoader_ = false;
  baud_ = 0;
  clearCommand();
}

// ---------------------------------------------------------------- the loader

SimLoaderChip::Feed SimLoaderChip::receive(std::uint8_t b, std::int64_t atNs, SimChipSend* out) {
  if (!inLoader_) return Feed::Ok;
  if (atNs < speedSettledNs_) return Feed::Ok;  // the UART is still changing its speed
  // Counted from the byte's last bit. Data bytes do not use it, because a block's ack waits for
  // the programming time instead.
  const std::int64_t replyAt = atNs + timed(timing_.replyDelayUs * kNsPerUs);
  switch (state_) {
    case State::Idle: return idleByte(b, replyAt, out);
    case State::Speed: speedByte(b, atNs); break;
    case State::WriteHeader:
    case State::ReadHeader: headerByte(b, replyAt, out); break;
    case State::WriteData: dataByte(b, atNs, out); break;
  }
  return Feed::Ok;
}

SimLoaderChip::Feed SimLoaderChip::idleByte(std::uint8_t b, std::int64_t replyAt, SimChipSend* out) {
  switch (b) {
    case kSyncRequest:
      reply(kReplySync, QByteArray(1, static_cast<char>(kSyncRequest)), replyAt, out);
      break;
    case kProbeFirstGen:
    case kProbeSecondGen:
      if (b != gen_->probe) break;  // the other generation's probe
      // Above 0 this is a count: 2 leaves two probes unanswered and the third gets its reply.
      // Below 0 it is not counted down, so no probe is answered.
      if (faults_.ignoreProbes != 0) {
        if (faults_.ignoreProbes > 0) --faults_.ignoreProbes;
        break;
      }
      reply(kReplyProbe, QByteArray(1, static_cast<char>(b)), replyAt, out);
      break;
    case kSpeedCommand:
      state_ = State::Speed;
      cmd_.clear();
      break;
    case kSimBlockWriteCommand:
      // With a limit of 2, two blocks go through and the command byte of the third pulls the box;
      // a negative limit is off. Setting -1 makes the fault fire once, although replugged() starts
      // the counts from 0 again.
      if (faults_.unplugAfterWrites >= 0 && blocksWritten_ >= faults_.unplugAfterWrites) {
        faults_.unplugAfterWrites = -1;
        return Feed::Unplug;
      }
      state_ = State::WriteHeader;
      cmd_.clear();
      break;
    case kSimBlockReadCommand:
      if (faults_.unplugAfterReads >= 0 && blocksRead_ >= faults_.unplugAfterReads) {
        faults_.unplugAfterReads = -1;
        return Feed::Unplug;
      }
      state_ = State::ReadHeader;
      cmd_.clear();
      break;
    default:
      break;  // not a command: ignored
  }
  return Feed::Ok;
}

// The UART takes the new speed at once and loses what reaches it while it settles; a loader
// that refuses the speed keeps its own and goes on listening. A byte that breaks the
// generation's prefix ends the command (not a speed command after all).
void SimLoaderChip::speedByte(std::uint8_t b, std::int64_t atNs) {
  cmd_.push_back(b);
  const std::size_t n = cmd_.size();
  if (n <= gen_->speedPrefixBytes) {
    if (b != gen_->speedPrefix[n - 1]) state_ = State::Idle;
    return;
  }
  if (n < gen_->speedPrefixBytes + gen_->speedArgumentBytes) return;
  std::uint32_t argument = 0;
  // For SNX1 the bytes 03 00 00 build 0x030000, which selects 1000000 baud. SNX2 has no prefix and
  // a one-byte argument, so its first byte already completes the command.
  for (std::size_t i = gen_->speedPrefixBytes; i < n; ++i) argument = (argument << 8) | cmd_[i];
  const std::uint32_t baud = gen_->speedFromArgument(argument);
  state_ = State::Idle;
  const auto& refused = faults_.refuseSpeeds;
  // The fault lists speeds in baud, so the argument is translated before the search. A refusal
  // returns before baud_ or the settle time changes.
  if (std::find(refused.begin(), refused.end(), baud) != refused.end()) return;
  baud_ = baud;
  speedSettledNs_ = timing_.mode == SimTimingMode::Wire ? atNs + std::int64_t{timing_.speedSettleUs} * kNsPerUs : 0;
}

void SimLoaderChip::headerByte(std::uint8_t b, std::int64_t replyAt, SimChipSend* out) {
  cmd_.push_back(b);
  if (cmd_.size() < gen_->headerBytes()) return;
  // Taken before state_ goes back to Idle, which is where a refused header leaves it; data bytes
  // sent after one are then read as commands.
  const bool isWrite = state_ == State::WriteHeader;
  state_ = State::Idle;
  if (!decodeBlockHeader()) return;  // no answer to a block this loader does not take
  if (isWrite) {
    reply(kReplyAck, QByteArray(1, static_cast<char>(kSimLoaderAck)), replyAt, out);
    blockData_.clear();
    state_ = State::WriteData;
    return;
  }
  QByteArray answer(1, static_cast<char>(kSimLoaderAck));
  for (std::uint32_t i = 0; i < kSimBlockBytes; ++i) answer.append(static_cast<char>(flashAt(flashIndex(i))));
  reply(kReplyBlock, answer, replyAt, out);
  ++blocksRead_;
  // Writing blocks 0 to 3 and reading them back gives 4 and 4, because the first read of block 0
  // finds runRead_ at 0. Reading block 0 once more clears both, and runRead_ becomes 1.
  if (blockIndex_ == 0 && runRead_ > 0) runWritten_ = runRead_ = 0;  // a run that only reads
  ++runRead_;
}

void SimLoaderChip::dataByte(std::uint8_t b, std::int64_t atNs, SimChipSend* out) {
  blockData_.push_back(b);
  if (blockData_.size() < kSimBlockBytes) return;
  state_ = State::Idle;
  // A block at or above the limit is dropped whole: not stored, not counted, not acknowledged. A
  // negative limit turns this off.
  if (faults_.noWriteAckFromBlock >= 0 && blockIndex_ >= faults_.noWriteAckFromBlock) return;
  storeBlock();
  ++blocksWritten_;
  if (blockIndex_ == 0) runWritten_ = runRead_ = 0;  // the first block of another run
  ++runWritten_;
  reply(kReplyAck, QByteArray(1, static_cast<char>(kSimLoaderAck)), atNs + timed(timing_.programTimeUs * kNsPerUs),
        out);
}

void SimLoaderChip::reply(unsigned kind, const QByteArray& bytes, std::int64_t atNs, SimChipSend* out) const {
  QByteArray sent;
  // kind is tested as a bit in the fault masks. Stray bytes take the start time atNs, so the real
  // reply follows later on the line.
  if (faults_.strayBefore & kind) sent += faults_.strayBytes;
  sent += bytes;
  if ((faults_.floodAfter & kind) && faults_.floodBytes > 0)
    sent += QByteArray(faults_.floodBytes, static_cast<char>(kSimFloodByte));
  *out = SimChipSend{sent, atNs};
}

// ---------------------------------------------------------------- the flash

bool SimLoaderChip::decodeBlockHeader() {
  // Block 3 in both forms: SNX1 sends 80 01 80, a byte address of 0x0180 = 384; SNX2 sends 03 00,
  // an index of 3 times 128 = 384. Dividing by 128 gives 3 for either.
  const std::uint32_t field = std::uint32_t{cmd_[0]} | (std::uint32_t{cmd_[1]} << 8);
  if (gen_->lengthByte && cmd_[2] != kSimBlockLengthByte) return false;
  const std::uint32_t address = field * gen_->fieldUnit;
  // The largest field, 65535 times 128, plus one block stays far below 2^32, so the sum cannot
  // wrap round and pass this test.
  if (gen_->addressMask == 0 && address + kSimBlockBytes > flash_.size()) return false;  // beyond the flash
  blockAddress_ = address;
  blockIndex_ = static_cast<int>(address / kSimBlockBytes);
  return true;
}

// For SNX1, address 0xFFC0 with offset 64 gives 0x10000, which the mask turns into 0.
std::uint32_t SimLoaderChip::flashIndex(std::uint32_t offset) const {
  const std::uint32_t at = blockAddress_ + offset;
  return gen_->addressMask != 0 ? at & gen_->addressMask : at;
}

std::uint8_t SimLoaderChip::flashAt(std::uint32_t address) const {
  for (const SimStuckByte& s : faults_.stuckBytes)
    if (s.address == address) return s.value;
  return address < flash_.size() ? flash_[address] : 0xFF;
}

void SimLoaderChip::storeBlock() {
  // The index is not checked here. It relies on the range test in decodeBlockHeader() or on the
  // mask, so the flash of a chip with a mask must cover the whole masked range.
  for (std::uint32_t i = 0; i < kSimBlockBytes; ++i) flash_[flashIndex(i)] = blockData_[i];
  const std::uint32_t start = flashIndex(0);
  // A wrapped block is two pieces in the file. At 0xFFC0 in a 65536-byte flash, 64 bytes go to the
  // end and 64 to address 0.
  const std::uint32_t first = std::min<std::uint32_t>(kSimBlockBytes, static_cast<std::uint32_t>(flash_.size()) - start);
  persist(start, first);
  if (first < kSimBlockBytes) persist(0, kSimBlockBytes - first);
}

// Keeps the flash file in step: the whole flash the first time, then each programmed block.
void SimLoaderChip::persist(std::uint32_t address, std::uint32_t length) {
  if (flashFile_.isEmpty()) return;
  QFile file(flashFile_);
  // Measured before opening, since truncation would make it 0; a missing file also has size 0 and
  // is written whole. ReadWrite keeps the other blocks, where WriteOnly alone would empty the
  // file.
  const bool whole = file.size() != static_cast<qint64>(flash_.size());
  if (!file.open(whole ? (QIODevice::WriteOnly | QIODevice::Truncate) : QIODevice::ReadWrite)) {
    // Only the first problem is kept, so a full disk does not add a warning for every block.
    if (warnings_.isEmpty())
      warnings_ << QStringLiteral("Flash file \"%1\" cannot be written: %2.").arg(flashFile_, file.errorString());
    return;
  }
  QByteArray bytes;
  const std::uint32_t from = whole ? 0 : address;
  const std::uint32_t count = whole ? static_cast<std::uint32_t>(flash_.size()) : length;
  bytes.reserve(static_cast<qsizetype>(count));
  for (std::uint32_t i = 0; i < count; ++i) bytes.append(static_cast<char>(flashAt(from + i)));
  const bool ok = file.seek(from) && file.write(bytes) == bytes.size() && file.flush();
  if (!ok && warnings_.isEmpty())
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be written: %2.").arg(flashFile_, file.errorString());
}

// ---------------------------------------------------------------- the socket

void SimLoaderChip::replace(SimChip type) {
  if (type == type_) return;
  type_ = type;
  gen_ = &LoaderGeneration(type);
  stop();
  flash_.assign(FlashSize(type_), 0xFF);
  runWritten_ = runRead_ = 0;
}

void SimLoaderChip::renew() {
  stop();
  flash_.assign(FlashSize(type_), 0xFF);
  runWritten_ = runRead_ = 0;
}

// The flash keeps its contents; what restarts are the counts, which the unplug limits are compared
// with.
void SimLoaderChip::replugged() { blocksWritten_ = blocksRead_ = runWritten_ = runRead_ = 0; }

QByteArray SimLoaderChip::flash() const {
  QByteArray out;
  out.reserve(static_cast<qsizetype>(flash_.size()));
  for (std::uint32_t i = 0; i < flash_.size(); ++i) out.append(static_cast<char>(flashAt(i)));
  return out;
}

std::uint8_t SimLoaderChip::flashByte(std::uint32_t address) const { return flashAt(address); }

void SimLoaderChip::setFlash(std::uint32_t address, const QByteArray& bytes) {
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    // The sum is made in 64 bits, so an address near the top of the 32-bit range cannot wrap to
    // the start of the flash. Bytes past the end are dropped.
    const std::uint64_t at = std::uint64_t{address} + static_cast<std::uint64_t>(i);
    if (at >= flash_.size()) break;
    flash_[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(bytes[i]);
  }
}

}  // namespace kesto
