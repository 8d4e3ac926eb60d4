/*
 * Simulates one USB serial bridge with a chip behind it. Host calls take the mutex m_ and most go
 * through enter(), which checks the handle, counts the call and applies faults; helpers that do
 * not lock expect m_ to be held. write() feeds bytes to the loader state machine at once, stamped
 * with their time on the line, and replies join wire_ with their arrival times; settle() later
 * moves them in packets to rx_, where the readers find them. The loader answers only after DTR and
 * RTS are up and the pins have given the entry pulse.
 */
#include "sim/sim_box.h"

#include "base/text.h"
#include "base/ticks.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <thread>

namespace kesto {
namespace {

// Loader protocol bytes.
constexpr std::uint8_t kSync = 0xFF;
constexpr std::uint8_t kProbeFirstGen = 0xFA;
constexpr std::uint8_t kProbeSecondGen = 0xFB;
constexpr std::uint8_t kCmdSpeed = 0x01;
constexpr std::uint8_t kCmdRead = 0x02;
constexpr std::uint8_t kCmdWrite = 0x03;
constexpr std::uint8_t kAck = 0x02;
// The two bytes that must follow an SNX1 speed command; the first one that differs sends
// loaderByte() back to Idle.
constexpr std::uint8_t kFirstGenSpeedPrefix[2] = {0x70, 0x17};
// 0x80 is 128, the same length as kBlockBytes; an SNX1 header whose third byte is anything else
// gets no answer.
constexpr std::uint8_t kBlockLength = 0x80;
constexpr std::uint32_t kBlockBytes = 128;
constexpr std::size_t kFirstGenSpeedArgs = 5;  // 0x70 0x17 A2 A1 A0
constexpr std::size_t kFirstGenHeader = 3;      // address low, high, 0x80
constexpr std::size_t kSecondGenHeader = 2;     // block index low, high
constexpr std::uint32_t kFirstGenAddressMask = 0xFFFF;

constexpr std::uint32_t kDeviceId = 0x5A420001;  // the node's device id field (not read by the system)
constexpr std::uint32_t kFlagOpened = 1;
constexpr std::uint8_t kBitModeReset = 0x00;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNsPerUs = 1'000;
// A blocking queue wait sleeps until the bytes it wants are handed over, or, when none are
// on their way, until its limit; it looks at its stop flag and the program's tick count at
// least this often (a stop is not announced to the box, and tests may move the ticks).
constexpr auto kWaitCheckEvery = std::chrono::milliseconds(10);

// A timed sleep ends late by the machine's wake-up time (tens of microseconds on a virtual
// machine, 3-5 % of a block read at a 1 ms latency timer). A queue wait that knows when its
// bytes are delivered ends its sleep that much early, then yields the processor until the
// delivery: the lead is learnt from the sleeps' own lateness, held at about its lower
// quartile (one step up for a sleep that came late, three down for one that came early), so
// that one sleep in four is left a short yield and the rest come late by less than before.
constexpr std::int64_t kWakeLeadStepNs = 1000;
// Caps the learnt lead at 0.2 ms, which also limits how long waitForQueue() yields the processor
// before a delivery.
constexpr std::int64_t kWakeLeadMaxNs = 200000;

}  // namespace

// Stands for a byte read at the wrong speed. The result is repeatable, differs from the input and
// lies in 0x20 to 0x60, so it can be none of the loader's command bytes and an idle loader ignores
// it. Example: 0xFF gives 255 * 73 + 41 = 18656, low byte 224, 224 % 64 = 32, so 0x40.
std::uint8_t GarbleByte(std::uint8_t b) {
  const std::uint8_t mixed = static_cast<std::uint8_t>(b * 73 + 41);
  std::uint8_t g = static_cast<std::uint8_t>(0x20 + mixed % 0x40);
  if (g == b) ++g;
  return g;
}

// Returns 0 for an argument without a speed. loaderByte() stores that 0 like any other speed
// unless it is in the refused list, and linkMatches() then fails until the loader is entered
// again.
std::uint32_t FirstGenSpeedFromArgument(std::uint32_t argument) {
  switch (argument) {
    case 0x30000: return 1'000'000;
    case 0: return 3'000'000;
    default: return 0;
  }
}

std::uint32_t SecondGenSpeedFromCode(std::uint8_t code) {
  switch (code) {
    case 2: return 1'000'000;
    case 3: return 3'000'000;
    default: return 0;
  }
}

SimBox::SimBox(const SimDeviceSpec& spec, QString flashFile, SimEnvironment& env)
    : spec_(spec), chip_(spec.chip), flashFile_(std::move(flashFile)), env_(env), plugged_(spec.plugged), faults_(spec.faults) {
  // The flash must have its full size, erased to 0xFF, before the file is loaded, because
  // loadFlashFile() reads no more than that size and copies into it.
  settings_ = defaultSettings();
  flash_.assign(FlashSize(chip_), 0xFF);
  loadFlashFile();
}

SimPortSettings SimBox::defaultSettings() const {
  SimPortSettings s;
  s.latencyMs = static_cast<std::uint8_t>(env_.timing.defaultLatencyMs);
  return s;
}

// Lays the saved file over the erased flash. A shorter file leaves the rest at 0xFF, and what a
// longer one has beyond the flash size is not read. A file that does not exist is no error, since
// persist() creates it with the first programmed block; one that cannot be read leaves a warning
// and an erased flash.
void SimBox::loadFlashFile() {
  if (flashFile_.isEmpty() || flash_.empty() || !QFileInfo::exists(flashFile_)) return;
  QFile file(flashFile_);
  if (!file.open(QIODevice::ReadOnly)) {
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be read: %2.").arg(flashFile_, file.errorString());
    return;
  }
  const QByteArray data = file.read(static_cast<qint64>(flash_.size()));
  if (file.error() != QFileDevice::NoError) {
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be read: %2.").arg(flashFile_, file.errorString());
    return;
  }
  std::memcpy(flash_.data(), data.constData(), static_cast<std::size_t>(data.size()));
}

// ---------------------------------------------------------------- time and the wire

std::int64_t NextWakeLeadNs(std::int64_t leadNs, std::int64_t latenessNs) {
  // Lateness is counted from the early wake-up time, so a value above the lead means the sleep
  // ended after the delivery itself. Example: with a lead of 5000 ns, a lateness of 8000 gives
  // 6000, and a lateness of 2000 gives 2000.
  return latenessNs > leadNs ? std::min(kWakeLeadMaxNs, leadNs + kWakeLeadStepNs)
                             : std::max<std::int64_t>(0, leadNs - 3 * kWakeLeadStepNs);
}

// With wire timing off the clock stands at 0. Byte times and delays are 0 as well, so whatever is
// put on the wire is due at once.
std::int64_t SimBox::nowNs() const { return wire() ? env_.nanoClock() : 0; }

// Line time of one byte, rounded down to whole nanoseconds. The test for 0 baud also guards the
// division.
std::int64_t SimBox::byteNs(std::uint32_t baud) const {
  if (!wire() || baud == 0) return 0;
  return kBitsPerByte * kNsPerSecond / baud;
}

// End of the deaf period after a speed command, on the wire clock. With a settle time of 500 us, a
// command completed at 2,000,000 ns gives 2,500,000; chipReceive() drops bytes that arrive before
// that. With timing off the result is 0 and nothing is dropped.
std::int64_t SimBox::settleEnd(std::int64_t speedCommandNs) const {
  return wire() ? speedCommandNs + std::int64_t{env_.timing.speedSettleUs} * kNsPerUs : 0;
}

// Compares the bridge's present settings with the loader's speed. The answer is taken when a byte
// is handled, not when it is delivered, so a later setBaudRate() does not change bytes that are
// already on the wire.
bool SimBox::linkMatches() const {
  return loaderBaud_ != 0 && settings_.baud == loaderBaud_ && settings_.wordLength == ZB_BITS_8 &&
         settings_.stopBits == ZB_STOP_BITS_1 && settings_.parity == ZB_PARITY_NONE;
}

// Keeps the arrival times in wire_ from going backwards. The packet loops rely on this order: they
// stop at the first byte past the deadline and would miss an earlier one behind it.
void SimBox::pushWire(std::uint8_t value, std::int64_t atNs) {
  if (!wire_.empty()) atNs = std::max(atNs, wire_.back().arriveNs);
  wire_.push_back(WireByte{value, atNs});
}

// The bridge sends received bytes to the host in USB packets: a packet goes when it holds
// 64 bytes, or when the latency timer, started by the packet's first byte, runs out.
void SimBox::settle() {
  const std::int64_t now = nowNs();
  while (!wire_.empty()) {
    const auto next = nextDeliveryNs();
    if (!next || *next > now) break;
    // The same packet rule as in nextDeliveryNs() and deliveredNs(); the three must stay in step,
    // or the packet moved is not the one whose time was checked. The first byte lies within its
    // own deadline, so each round moves at least one byte and the loop ends.
    const std::int64_t deadline = wire_.front().arriveNs + (wire() ? settings_.latencyMs * kNsPerMs : 0);
    std::size_t n = 0;
    while (n < wire_.size() && n < kUsbPacketBytes && wire_[n].arriveNs <= deadline) ++n;
    for (std::size_t i = 0; i < n; ++i) {
      rx_.push_back(wire_.front().value);
      wire_.pop_front();
    }
  }
}

// Time at which the next packet goes, or nothing when the wire is empty. With a 16 ms latency
// timer and 10 bytes from time 0, it is 16 ms; if the 64th byte arrives at 5 ms, it is 5 ms. The
// answer may lie in the past, which tells settle() that the packet is due.
std::optional<std::int64_t> SimBox::nextDeliveryNs() const {
  if (wire_.empty()) return std::nullopt;
  const std::int64_t deadline = wire_.front().arriveNs + (wire() ? settings_.latencyMs * kNsPerMs : 0);
  std::size_t n = 0;
  while (n < wire_.size() && n < kUsbPacketBytes && wire_[n].arriveNs <= deadline) ++n;
  return n == kUsbPacketBytes ? wire_[n - 1].arriveNs : deadline;
}

// Tells when rx_ will hold the wanted number of bytes, without moving any. Example: 70 bytes
// wanted, rx_ empty and 100 on the wire close together: the first packet goes with its 64th byte,
// the other 36 wait for the latency timer started by the 65th, and that second time is returned.
// Nothing is returned when the bytes on their way are too few.
std::optional<std::int64_t> SimBox::deliveredNs(std::size_t bytes) const {
  std::size_t have = rx_.size();
  if (have >= bytes) return nowNs();
  // The packets still to go, as settle() will send them.
  const std::int64_t hold = wire() ? settings_.latencyMs * kNsPerMs : 0;
  std::size_t i = 0;
  while (i < wire_.size()) {
    const std::int64_t deadline = wire_[i].arriveNs + hold;
    std::size_t n = 0;
    while (i + n < wire_.size() && n < kUsbPacketBytes && wire_[i + n].arriveNs <= deadline) ++n;
    const std::int64_t sent = n == kUsbPacketBytes ? wire_[i + n - 1].arriveNs : deadline;
    have += n;
    i += n;
    if (have >= bytes) return sent;
  }
  return std::nullopt;
}

// Sleeps until the next packet is due or the limit is reached, with the mutex released meanwhile.
// It can also return early on a notify, so the caller must call settle() and check its conditions
// again.
void SimBox::waitForChange(Lock& lock, std::chrono::microseconds longest) {
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(longest);
  if (const auto next = nextDeliveryNs()) {
    const auto untilNext = std::chrono::nanoseconds(std::max<std::int64_t>(0, *next - nowNs()));
    wait = std::min(wait, untilNext);
  }
  if (wait.count() > 0) cv_.wait_for(lock, wait);
}

// ---------------------------------------------------------------- pins, power, loader entry

bool SimBox::pinLow(int pin) const {
  // The high half of pinMask_ makes pins outputs and the low half gives their levels; a pin that
  // is not an output counts as high. For pins 2 and 3, mask 0xC0 drives both low and 0xC8 raises
  // pin 3 while pin 2 stays low.
  if (!plugged_ || bitMode_ != ZB_BITMODE_CBUS_BITBANG) return false;
  const bool output = (pinMask_ >> (4 + pin)) & 1;
  const bool high = (pinMask_ >> pin) & 1;
  return output && !high;
}

// Gives 0x0F when no pin is driven low, which is also the answer for an unplugged box.
std::uint8_t SimBox::levels() const {
  std::uint8_t out = 0;
  for (int pin = 0; pin < 4; ++pin)
    if (!pinLow(pin)) out |= static_cast<std::uint8_t>(1u << pin);
  return out;
}

// The chip runs while DTR and RTS are both raised. Pin 3 low holds it in reset; when pin 3
// goes high after at least 10 ms with pin 2 low, the chip starts in its ROM loader,
// otherwise in its own program, which ignores the line.
void SimBox::updateChip() {
  // Works out the chip's state from the lines and pins as they are now, so it has to run after
  // each change to them; setLine(), setBitMode() and doUnplug() do this.
  const bool shouldRun = plugged_ && dtr_ && rts_ && chip_ != SimChip::None;
  if (!shouldRun) {
    if (powered_) leaveLoader();
    powered_ = false;
    // Forgets a pulse that began before the power went, so that it cannot count towards loader
    // entry after the next power-up.
    resetLowSince_.reset();
    return;
  }
  const std::uint32_t tick = GetTickCount32();
  if (!powered_) {
    powered_ = true;
    leaveLoader();
    resetLowSince_.reset();
  }
  if (pinLow(kPinReset)) {
    // Only the first update with the pin low records the tick. Further calls during the pulse must
    // not restart the measurement.
    if (!resetLowSince_) {
      resetLowSince_ = tick;
      leaveLoader();
    }
    return;
  }
  if (resetLowSince_) {
    const std::uint32_t lowMs = TicksSince(*resetLowSince_, tick);
    resetLowSince_.reset();
    // Pin 2 is looked at in the same update that releases pin 3, so it has to be low still in that
    // mask. After a long enough 0xC0, mask 0xC8 enters the loader, while 0xCC raises both pins and
    // starts the chip's own program.
    if (pinLow(kPinBootSelect) && lowMs >= kEntryPulseMs && !faults_.mute) enterLoader();
    else leaveLoader();
  }
}

// Drops the loader's speed and any half-received command. Flash, block counts and bytes already on
// the wire are kept.
void SimBox::leaveLoader() {
  inLoader_ = false;
  loaderBaud_ = 0;
  speedSettledNs_ = 0;
  loaderState_ = LoaderState::Idle;
  cmdBytes_.clear();
  blockData_.clear();
}

void SimBox::enterLoader() {
  inLoader_ = true;
  loaderBaud_ = kLoaderStartBaud;
  speedSettledNs_ = 0;
  loaderState_ = LoaderState::Idle;
  cmdBytes_.clear();
  blockData_.clear();
  // Comes last because chipSend() takes both the byte time and the garbling from loaderBaud_,
  // which must be the loader's start speed by now.
  if (!faults_.entryBytes.isEmpty()) chipSend(faults_.entryBytes, nowNs(), true);
}

// Leaves handle_ as it is: calls on the old handle then fail with ZB_IO_ERROR until close() or
// replug() clears it. The notify wakes blocked calls so that they see the box has gone.
void SimBox::doUnplug() {
  plugged_ = false;
  dtr_ = rts_ = false;
  bitMode_ = kBitModeReset;
  pinMask_ = 0;
  updateChip();
  rx_.clear();
  wire_.clear();
  cv_.notify_all();
}

// ---------------------------------------------------------------- the chip's side

SimBox::Feed SimBox::chipReceive(std::uint8_t b, std::int64_t atNs) {
  // The echo comes before the power and loader tests, so it works with the chip off, and the byte
  // comes back without garbling.
  if (faults_.echo) {  // a loop-back in place of the chip
    pushWire(b, atNs);
    return Feed::Ok;
  }
  if (!powered_ || !inLoader_) return Feed::Ok;
  if (atNs < speedSettledNs_) return Feed::Ok;  // the loader's UART is still changing its speed
  // Garbling comes after the settling test: a byte lost while the speed changes does not reach the
  // state machine at all, whereas a garbled one still counts as a header or data byte.
  if (!linkMatches()) b = GarbleByte(b);
  return loaderByte(b, atNs);
}

// Takes one byte through the loader's states; atNs is the time the byte is complete on the line,
// and replies are timed from it. Feed::Unplug only asks for the unplugging, because write() has to
// record its byte count first.
SimBox::Feed SimBox::loaderByte(std::uint8_t b, std::int64_t atNs) {
  const bool firstGen = chip_ == SimChip::SNX1;
  const std::int64_t replyAt = atNs + (wire() ? env_.timing.replyDelayUs * kNsPerUs : 0);
  switch (loaderState_) {
    case LoaderState::Idle:
      switch (b) {
        case kSync:
          reply(kReplySync, QByteArray(1, static_cast<char>(kSync)), replyAt);
          break;
        case kProbeFirstGen:
        case kProbeSecondGen:
          if (b != (firstGen ? kProbeFirstGen : kProbeSecondGen)) break;  // the other generation's probe
          if (faults_.ignoreProbes != 0) {
            // A positive count runs down to 0 and then the probe is answered; a negative one is
            // left alone and silences the probe for good.
            if (faults_.ignoreProbes > 0) --faults_.ignoreProbes;
            break;
          }
          reply(kReplyProbe, QByteArray(1, static_cast<char>(b)), replyAt);
          break;
        case kCmdSpeed:
          loaderState_ = LoaderState::Speed;
          cmdBytes_.clear();
          break;
        case kCmdWrite:
          // With a limit of 2, two blocks are stored and the third write command pulls the plug.
          // Setting the limit to -1 makes this happen once, so the box works again after a replug.
          if (faults_.unplugAfterWrites >= 0 && blocksWritten_ >= faults_.unplugAfterWrites) {
            faults_.unplugAfterWrites = -1;
            return Feed::Unplug;
          }
          loaderState_ = LoaderState::WriteHeader;
          cmdBytes_.clear();
          break;
        case kCmdRead:
          if (faults_.unplugAfterReads >= 0 && blocksRead_ >= faults_.unplugAfterReads) {
            faults_.unplugAfterReads = -1;
            return Feed::Unplug;
          }
          loaderState_ = LoaderState::ReadHeader;
          cmdBytes_.clear();
          break;
        default:
          break;  // not a command: ignored
      }
      return Feed::Ok;

    case LoaderState::Speed: {
      cmdBytes_.push_back(b);
      // The UART takes the new speed at once and loses what reaches it while it settles; a
      // loader that refuses the speed keeps its own and goes on listening.
      auto changeSpeed = [&](std::uint32_t baud) {
        loaderState_ = LoaderState::Idle;
        const auto& refused = faults_.refuseSpeeds;
        if (std::find(refused.begin(), refused.end(), baud) != refused.end()) return;
        loaderBaud_ = baud;
        // The settling time runs from the arrival of the command's last byte. No reply is sent,
        // whether the speed was taken or refused.
        speedSettledNs_ = settleEnd(atNs);
      };
      // In the second generation a single code byte completes the command; SNX1 needs all five
      // bytes, with the two prefix bytes checked as they come.
      if (!firstGen) {
        changeSpeed(SecondGenSpeedFromCode(b));
      } else if (cmdBytes_.size() <= 2 && b != kFirstGenSpeedPrefix[cmdBytes_.size() - 1]) {
        loaderState_ = LoaderState::Idle;  // not a speed command after all
      } else if (cmdBytes_.size() == kFirstGenSpeedArgs) {
        // The speed argument comes high byte first, unlike the block header. Bytes 70 17 03 00 00
        // give 0x030000, which stands for 1,000,000 baud.
        const std::uint32_t argument =
            (std::uint32_t{cmdBytes_[2]} << 16) | (std::uint32_t{cmdBytes_[3]} << 8) | cmdBytes_[4];
        changeSpeed(FirstGenSpeedFromArgument(argument));
      }
      return Feed::Ok;
    }

    case LoaderState::WriteHeader:
    case LoaderState::ReadHeader: {
      cmdBytes_.push_back(b);
      if (cmdBytes_.size() < (firstGen ? kFirstGenHeader : kSecondGenHeader)) return Feed::Ok;
      // Must be read before the next line resets the state, since both header states share this
      // code.
      const bool isWrite = loaderState_ == LoaderState::WriteHeader;
      loaderState_ = LoaderState::Idle;
      if (!decodeBlockHeader()) return Feed::Ok;  // no answer to a block this loader does not take
      if (isWrite) {
        // A write gets two acknowledgements: this one for the header, before any data is taken,
        // and another once the block is stored.
        reply(kReplyAck, QByteArray(1, static_cast<char>(kAck)), replyAt);
        blockData_.clear();
        loaderState_ = LoaderState::WriteData;
      } else {
        // The answer is the acknowledgement plus 128 data bytes, 129 in all. Sent alone, that
        // fills two packets of 64 and leaves one byte to wait for the latency timer, so this timer
        // sets much of the time of a block read.
        QByteArray answer(1, static_cast<char>(kAck));
        for (std::uint32_t i = 0; i < kBlockBytes; ++i) answer.append(static_cast<char>(flashAt(flashIndex(i))));
        reply(kReplyBlock, answer, replyAt);
        ++blocksRead_;
        // A first read after writing keeps the write count, so a write with its check counts as
        // one run. Example: ten blocks written and then read show 10 and 10; reading block 0 once
        // more shows 0 and 1.
        if (blockIndex_ == 0 && runRead_ > 0) runWritten_ = runRead_ = 0;  // a run that only reads
        ++runRead_;
      }
      return Feed::Ok;
    }

    case LoaderState::WriteData:
      blockData_.push_back(b);
      if (blockData_.size() < kBlockBytes) return Feed::Ok;
      loaderState_ = LoaderState::Idle;
      // From the chosen block on, the data is swallowed: it is not stored, not counted and not
      // acknowledged.
      if (faults_.noWriteAckFromBlock >= 0 && blockIndex_ >= faults_.noWriteAckFromBlock) return Feed::Ok;
      storeBlock();
      ++blocksWritten_;
      if (blockIndex_ == 0) runWritten_ = runRead_ = 0;  // the first block of another run
      ++runWritten_;
      // The second acknowledgement waits for the programming time in place of the usual reply
      // delay.
      reply(kReplyAck, QByteArray(1, static_cast<char>(kAck)),
            atNs + (wire() ? env_.timing.programTimeUs * kNsPerUs : 0));
      return Feed::Ok;
  }
  return Feed::Ok;
}

// Reads the header's low byte first. SNX1 sends a byte address: 80 01 80 is address 0x0180 = 384,
// block 3. The other generation sends a block number: 02 01 is block 258, address 33024. An SNX1
// address need not be a multiple of 128; its block number is then rounded down.
bool SimBox::decodeBlockHeader() {
  const std::uint32_t field = std::uint32_t{cmdBytes_[0]} | (std::uint32_t{cmdBytes_[1]} << 8);
  if (chip_ == SimChip::SNX1) {
    if (cmdBytes_[2] != kBlockLength) return false;
    blockAddress_ = field;
    blockIndex_ = static_cast<int>(field / kBlockBytes);
    return true;
  }
  // The field has at most 16 bits, so this product cannot overflow 32 bits.
  if ((field + 1) * kBlockBytes > flash_.size()) return false;  // beyond the flash
  blockIndex_ = static_cast<int>(field);
  blockAddress_ = field * kBlockBytes;
  return true;
}

// SNX1 addresses are 16 bits wide: a block that runs past 0xFFFF wraps to the start.
std::uint32_t SimBox::flashIndex(std::uint32_t offset) const {
  if (chip_ == SimChip::SNX1) return (blockAddress_ + offset) & kFirstGenAddressMask;
  return blockAddress_ + offset;
}

// A stuck byte hides what is stored, and the first matching entry wins. Block reads, flash() and
// the saved file all go through here, so they agree with each other.
std::uint8_t SimBox::flashAt(std::uint32_t address) const {
  for (const SimStuckByte& s : faults_.stuckBytes)
    if (s.address == address) return s.value;
  return address < flash_.size() ? flash_[address] : 0xFF;
}

void SimBox::storeBlock() {
  // The written value is stored even under a stuck byte, so it shows again once setFaults()
  // removes that entry.
  for (std::uint32_t i = 0; i < kBlockBytes; ++i) flash_[flashIndex(i)] = blockData_[i];
  const std::uint32_t start = flashIndex(0);
  // Splits a block that wraps. With a flash of 65536 bytes and a start of 0xFFC0, 64 bytes are
  // saved at the end and the other 64 at address 0.
  const std::uint32_t first = std::min<std::uint32_t>(kBlockBytes, static_cast<std::uint32_t>(flash_.size()) - start);
  persist(start, first);
  if (first < kBlockBytes) persist(0, kBlockBytes - first);
}

// Keeps the flash file in step: the whole flash the first time, then each programmed block.
void SimBox::persist(std::uint32_t address, std::uint32_t length) {
  if (flashFile_.isEmpty()) return;
  QFile file(flashFile_);
  // The size has to be taken before opening, as it decides the mode: a missing file or one of
  // another size is rewritten in full, while ReadWrite keeps the bytes around the block.
  const bool whole = file.size() != static_cast<qint64>(flash_.size());
  if (!file.open(whole ? (QIODevice::WriteOnly | QIODevice::Truncate) : QIODevice::ReadWrite)) {
    // One warning is enough; without this test a file that cannot be written would add one for
    // each block. The block itself is in flash_ already.
    if (warnings_.isEmpty())
      warnings_ << QStringLiteral("Flash file \"%1\" cannot be written: %2.").arg(flashFile_, file.errorString());
    return;
  }
  QByteArray bytes;
  const std::uint32_t from = whole ? 0 : address;
  const std::uint32_t count = whole ? static_cast<std::uint32_t>(flash_.size()) : length;
  bytes.reserve(static_cast<qsizetype>(count));
  for (std::uint32_t i = 0; i < count; ++i) bytes.append(static_cast<char>(flashAt(from + i)));
  // The flush is part of the test because a buffered write can seem to succeed and fail only when
  // it reaches the file.
  const bool ok = file.seek(from) && file.write(bytes) == bytes.size() && file.flush();
  if (!ok && warnings_.isEmpty())
    warnings_ << QStringLiteral("Flash file \"%1\" cannot be written: %2.").arg(flashFile_, file.errorString());
}

// The kind is a bit, and the fault masks choose which kinds get stray bytes in front or a flood
// behind. Everything goes out in one chipSend(), so no other bytes come between.
void SimBox::reply(unsigned kind, const QByteArray& bytes, std::int64_t atNs) {
  QByteArray out;
  if (faults_.strayBefore & kind) out += faults_.strayBytes;
  out += bytes;
  if ((faults_.floodAfter & kind) && faults_.floodBytes > 0)
    out += QByteArray(faults_.floodBytes, static_cast<char>(kFloodByte));
  chipSend(out, atNs, true);
}

// The chip sends at its loader's speed; the bridge reads at its own, so a difference
// garbles every byte.
void SimBox::chipSend(const QByteArray& bytes, std::int64_t atNs, bool garble) {
  // An empty send must not move the time at which the line is free.
  if (bytes.isEmpty()) return;
  const std::int64_t perByte = byteNs(loaderBaud_ != 0 ? loaderBaud_ : settings_.baud);
  // A reply starts no earlier than its own time and no earlier than the end of the previous one.
  std::int64_t t = std::max(atNs, chipTxFreeNs_);
  const bool garbled = garble && !linkMatches();
  for (char c : bytes) {
    // Time is added first because a byte arrives when its last bit does: from time 0 at 10,000 ns
    // a byte, three bytes arrive at 10,000, 20,000 and 30,000.
    t += perByte;
    const auto v = static_cast<std::uint8_t>(c);
    pushWire(garbled ? GarbleByte(v) : v, t);
  }
  chipTxFreeNs_ = t;
}

// ---------------------------------------------------------------- test control

void SimBox::pressButton() {
  std::lock_guard<std::mutex> lock(m_);
  buttonPressed_ = true;
}

void SimBox::releaseButton() {
  std::lock_guard<std::mutex> lock(m_);
  buttonPressed_ = false;
}

void SimBox::setButtonHeld(bool held) {
  if (held) pressButton();
  else releaseButton();
}

bool SimBox::buttonPressed() const {
  std::lock_guard<std::mutex> lock(m_);
  return buttonHeld();
}

// A button pressed by hand wins; otherwise the timed press counts, and releaseButton() does not
// end that one. With 500 ms after the start for 200 ms, it is held from 500 up to 699. The first
// comparison keeps the unsigned subtraction from wrapping. A negative start time means no timed
// press.
bool SimBox::buttonHeld() const {
  if (buttonPressed_) return true;
  if (spec_.pressButtonAfterMs < 0) return false;
  const std::uint32_t since = TicksSince(env_.startTick, GetTickCount32());
  const auto after = static_cast<std::uint32_t>(spec_.pressButtonAfterMs);
  return since >= after && since - after < static_cast<std::uint32_t>(spec_.pressButtonForMs);
}

void SimBox::unplug() {
  std::lock_guard<std::mutex> lock(m_);
  if (plugged_) doUnplug();
}

// The box comes back closed with default settings, so the old handle is invalid and the host must
// open it again. Flash, faults, logs and call counts survive; the block counts and line times
// start afresh.
void SimBox::replug() {
  std::lock_guard<std::mutex> lock(m_);
  if (plugged_) return;
  plugged_ = true;
  handle_.store(0, std::memory_order_release);
  settings_ = defaultSettings();
  blocksWritten_ = blocksRead_ = 0;
  runWritten_ = runRead_ = 0;
  chipTxFreeNs_ = hostTxFreeNs_ = 0;
  cv_.notify_all();
}

bool SimBox::plugged() const {
  std::lock_guard<std::mutex> lock(m_);
  return plugged_;
}

void SimBox::setPlugged(bool plugged) {
  if (plugged) replug();
  else unplug();
}

SimChip SimBox::chip() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_;
}

// Refused while the chip has power. The same chip again changes nothing; another one gets an
// erased flash of its own size in memory, and the flash file is left alone here.
bool SimBox::setChip(SimChip chip) {
  std::lock_guard<std::mutex> lock(m_);
  if (powered_) return false;
  if (chip == chip_) return true;
  chip_ = chip;
  leaveLoader();
  flash_.assign(FlashSize(chip_), 0xFF);
  runWritten_ = runRead_ = 0;
  return true;
}

// Takes everything under one lock, so the values belong to the same moment. The LEDs are lit by a
// low pin. The block numbers are those of the current run, whereas blocksWritten() and
// blocksRead() give totals since the last replug.
SimBox::State SimBox::state() const {
  std::lock_guard<std::mutex> lock(m_);
  State s;
  s.plugged = plugged_;
  s.chip = chip_;
  s.portOpen = handle_.load(std::memory_order_relaxed) != 0;
  s.powered = powered_;
  s.inLoader = inLoader_;
  s.loaderBaud = loaderBaud_;
  s.passLed = pinLow(kPinPassLed);
  s.failLed = pinLow(kPinFailLed);
  s.buttonPressed = buttonHeld();
  s.blocksWritten = runWritten_;
  s.blocksRead = runRead_;
  return s;
}

bool SimBox::dtr() const {
  std::lock_guard<std::mutex> lock(m_);
  return dtr_;
}

bool SimBox::rts() const {
  std::lock_guard<std::mutex> lock(m_);
  return rts_;
}

bool SimBox::powered() const {
  std::lock_guard<std::mutex> lock(m_);
  return powered_;
}

bool SimBox::inLoader() const {
  std::lock_guard<std::mutex> lock(m_);
  return inLoader_;
}

std::uint32_t SimBox::loaderBaud() const {
  std::lock_guard<std::mutex> lock(m_);
  return loaderBaud_;
}

std::uint8_t SimBox::pinLevels() const {
  std::lock_guard<std::mutex> lock(m_);
  return levels();
}

std::uint8_t SimBox::pinMask() const {
  std::lock_guard<std::mutex> lock(m_);
  return pinMask_;
}

std::uint8_t SimBox::bitMode() const {
  std::lock_guard<std::mutex> lock(m_);
  return bitMode_;
}

bool SimBox::passLed() const {
  std::lock_guard<std::mutex> lock(m_);
  return pinLow(kPinPassLed);
}

bool SimBox::failLed() const {
  std::lock_guard<std::mutex> lock(m_);
  return pinLow(kPinFailLed);
}

SimPortSettings SimBox::portSettings() const {
  std::lock_guard<std::mutex> lock(m_);
  return settings_;
}

QByteArray SimBox::flash() const {
  std::lock_guard<std::mutex> lock(m_);
  QByteArray out;
  out.reserve(static_cast<qsizetype>(flash_.size()));
  for (std::uint32_t i = 0; i < flash_.size(); ++i) out.append(static_cast<char>(flashAt(i)));
  return out;
}

std::uint8_t SimBox::flashByte(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(m_);
  return flashAt(address);
}

// Changes the flash in memory without saving it to the file. The sum is made in 64 bits so that a
// high address cannot wrap to the start; bytes past the end are dropped.
void SimBox::setFlash(std::uint32_t address, const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = std::uint64_t{address} + static_cast<std::uint64_t>(i);
    if (at >= flash_.size()) break;
    flash_[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(bytes[i]);
  }
}

int SimBox::blocksWritten() const {
  std::lock_guard<std::mutex> lock(m_);
  return blocksWritten_;
}

int SimBox::blocksRead() const {
  std::lock_guard<std::mutex> lock(m_);
  return blocksRead_;
}

SimFaults SimBox::faults() const {
  std::lock_guard<std::mutex> lock(m_);
  return faults_;
}

// Replaces the whole set, including counters that have run down. Call counts go on, so a failFrom
// number at or below the present count takes effect with the next call unless resetCallCounts()
// comes first.
void SimBox::setFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> lock(m_);
  faults_ = faults;
}

int SimBox::callCount(ZbCall call) const {
  std::lock_guard<std::mutex> lock(m_);
  return counts_[Index(call)];
}

ZbCallCounts SimBox::callCounts() const {
  std::lock_guard<std::mutex> lock(m_);
  return counts_;
}

void SimBox::resetCallCounts() {
  std::lock_guard<std::mutex> lock(m_);
  counts_ = {};
}

QByteArray SimBox::hostBytes() const {
  std::lock_guard<std::mutex> lock(m_);
  return hostBytes_;
}

std::vector<SimBitModeEvent> SimBox::bitModeLog() const {
  std::lock_guard<std::mutex> lock(m_);
  return bitModeLog_;
}

void SimBox::clearLogs() {
  std::lock_guard<std::mutex> lock(m_);
  hostBytes_.clear();
  bitModeLog_.clear();
}

// Puts bytes on the wire without the chip: they are not garbled and take no line time, but they
// still queue behind bytes already under way. On an unplugged box they are dropped.
void SimBox::queueToHost(const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  if (!plugged_) return;
  const std::int64_t now = nowNs();
  for (char c : bytes) pushWire(static_cast<std::uint8_t>(c), now);
  cv_.notify_all();
}

QStringList SimBox::warnings() const {
  std::lock_guard<std::mutex> lock(m_);
  return warnings_;
}

// ---------------------------------------------------------------- the bridge calls

bool SimBox::failing(ZbCall call) const {
  const int from = faults_.failFrom[Index(call)];
  return from > 0 && counts_[Index(call)] >= from;
}

// Common start of the calls on an open port, with m_ held. A wrong handle is refused before
// counting, while a call on an unplugged box still counts.
ZB_STATUS SimBox::enter(ZB_HANDLE h, ZbCall call) {
  if (h == 0 || handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
  ++counts_[Index(call)];
  if (!plugged_) return ZB_IO_ERROR;
  if (failing(call)) return ZB_IO_ERROR;
  return ZB_OK;
}

bool SimBox::listed() const {
  std::lock_guard<std::mutex> lock(m_);
  return plugged_;
}

ZbDeviceInfoNode SimBox::node() const {
  std::lock_guard<std::mutex> lock(m_);
  ZbDeviceInfoNode n;
  // The zeroed node, with at most size - 1 characters copied below, leaves both strings terminated
  // however long the names are.
  std::memset(&n, 0, sizeof n);
  const ZB_HANDLE h = handle_.load(std::memory_order_relaxed);
  n.Flags = h != 0 ? kFlagOpened : 0;
  n.Type = spec_.type;
  n.ID = kDeviceId;
  n.LocId = spec_.locationId;
  std::memcpy(n.SerialNumber, spec_.serialNumber.constData(),
              std::min<std::size_t>(sizeof n.SerialNumber - 1, static_cast<std::size_t>(spec_.serialNumber.size())));
  std::memcpy(n.Description, spec_.description.constData(),
              std::min<std::size_t>(sizeof n.Description - 1, static_cast<std::size_t>(spec_.description.size())));
  n.ftHandle = h;
  return n;
}

// Attempts count even when they fail, and the handle is written only on success. DTR, RTS and the
// pins are not reset, so a chip that had power keeps it.
ZB_STATUS SimBox::open(ZB_HANDLE* handle) {
  std::lock_guard<std::mutex> lock(m_);
  ++counts_[Index(ZbCall::OpenEx)];
  if (!plugged_) return ZB_DEVICE_NOT_FOUND;
  if (faults_.failOpen || failing(ZbCall::OpenEx)) return ZB_DEVICE_NOT_OPENED;
  if (handle_.load(std::memory_order_relaxed) != 0) return ZB_DEVICE_NOT_OPENED;  // open already
  std::uint32_t h = env_.nextHandle.load();
  // The counter belongs to the environment, so another thread may move it. A failed exchange
  // reloads h, and the test for 0 has to be repeated; after UINT32_MAX the counter stays at 0 and
  // no number is used twice.
  do {
    if (h == 0) return ZB_OTHER_ERROR;  // every handle has been given out once
  } while (!env_.nextHandle.compare_exchange_weak(h, h == UINT32_MAX ? 0 : h + 1));
  settings_ = defaultSettings();
  rx_.clear();
  wire_.clear();
  handle_.store(h, std::memory_order_release);
  *handle = h;
  return ZB_OK;
}

ZB_STATUS SimBox::close(ZB_HANDLE h) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS status = enter(h, ZbCall::Close);
  if (status == ZB_INVALID_HANDLE) return status;
  if (status != ZB_OK && plugged_) return status;  // a failing close leaves the port open
  handle_.store(0, std::memory_order_release);     // an unplugged box's handle is released all the same
  rx_.clear();
  wire_.clear();
  // Wakes calls still blocked on this handle, which then return ZB_INVALID_HANDLE. DTR and RTS
  // keep their state, so closing does not cut the chip's power.
  cv_.notify_all();
  return status;
}

ZB_STATUS SimBox::setBaudRate(ZB_HANDLE h, std::uint32_t baud) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetBaudRate); s != ZB_OK) return s;
  if (baud == 0) return ZB_INVALID_PARAMETER;
  // A refused speed leaves the previous one in force.
  if (std::find(faults_.failBauds.begin(), faults_.failBauds.end(), baud) != faults_.failBauds.end())
    return ZB_IO_ERROR;
  settings_.baud = baud;
  return ZB_OK;
}

ZB_STATUS SimBox::setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                         std::uint8_t parity) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetDataCharacteristics); s != ZB_OK) return s;
  constexpr std::uint8_t kBits7 = 7, kStopBits2 = 2, kLastParity = 4;
  // All three values are checked before the first is stored, so a refused call changes nothing.
  if ((wordLength != ZB_BITS_8 && wordLength != kBits7) || (stopBits != ZB_STOP_BITS_1 && stopBits != kStopBits2) ||
      parity > kLastParity)
    return ZB_INVALID_PARAMETER;
  settings_.wordLength = wordLength;
  settings_.stopBits = stopBits;
  settings_.parity = parity;
  return ZB_OK;
}

ZB_STATUS SimBox::setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetFlowControl); s != ZB_OK) return s;
  settings_.flowControl = flow;
  settings_.xonChar = xon;
  settings_.xoffChar = xoff;
  return ZB_OK;
}

ZB_STATUS SimBox::setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetTimeouts); s != ZB_OK) return s;
  settings_.readTimeoutMs = readMs;
  settings_.writeTimeoutMs = writeMs;
  return ZB_OK;
}

ZB_STATUS SimBox::setLatencyTimer(ZB_HANDLE h, std::uint8_t ms) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetLatencyTimer); s != ZB_OK) return s;
  settings_.latencyMs = ms;
  cv_.notify_all();  // a waiting reader's next delivery moves
  return ZB_OK;
}

ZB_STATUS SimBox::purge(ZB_HANDLE h, std::uint32_t mask) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::Purge); s != ZB_OK) return s;
  if (mask & ~(ZB_PURGE_RX | ZB_PURGE_TX)) return ZB_INVALID_PARAMETER;
  // Written bytes are on the line as soon as they are written, so only the receive side
  // holds anything to drop.
  if (mask & ZB_PURGE_RX) {
    rx_.clear();
    wire_.clear();
  }
  return ZB_OK;
}

// Sends as much as the simulated send buffer takes and waits for room up to the write time-out. A
// time-out is no error: the result is ZB_OK with fewer bytes in written. The time-out runs on the
// steady clock, the line on the wire clock.
ZB_STATUS SimBox::write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
  Lock lock(m_);
  if (written) *written = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::Write); s != ZB_OK) return s;
  if (!written || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
  std::uint32_t done = 0;
  while (done < count) {
    // Both tests are repeated each round because the wait below releases the mutex, and the box
    // may be unplugged or closed meanwhile.
    if (!plugged_) return ZB_IO_ERROR;
    if (handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
    const std::int64_t now = nowNs();
    const std::int64_t perByte = byteNs(settings_.baud);
    std::size_t room = kTxBufferBytes;
    if (perByte > 0 && hostTxFreeNs_ > now) {
      // Bytes not yet on the line, rounded up: at 1000 ns a byte, 2500 ns still to send are 3
      // bytes.
      const auto backlog = static_cast<std::size_t>((hostTxFreeNs_ - now + perByte - 1) / perByte);
      room = backlog >= kTxBufferBytes ? 0 : kTxBufferBytes - backlog;
    }
    if (room == 0) {  // the bridge's send buffer is full: wait for the line, up to the write time-out
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::nanoseconds(perByte)));
      continue;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(room, count - done));
    for (std::uint32_t i = 0; i < n; ++i, ++done) {
      const std::uint8_t b = bytes[done];
      // Each byte follows the one before it, or starts now if the line is idle. The chip handles
      // it at once with this later time, so its reply is planned before the line has carried the
      // byte.
      hostTxFreeNs_ = std::max(now, hostTxFreeNs_) + perByte;
      hostBytes_.append(static_cast<char>(b));
      if (chipReceive(b, hostTxFreeNs_) == Feed::Unplug) {
        *written = done;
        // The byte that caused the unplugging is not in the count, though hostBytes_ has it.
        doUnplug();
        return ZB_IO_ERROR;
      }
    }
  }
  *written = done;
  cv_.notify_all();
  return ZB_OK;
}

ZB_STATUS SimBox::getQueueStatus(ZB_HANDLE h, std::uint32_t* queued) {
  std::lock_guard<std::mutex> lock(m_);
  if (queued) *queued = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::GetQueueStatus); s != ZB_OK) return s;
  if (!queued) return ZB_INVALID_PARAMETER;
  settle();
  *queued = static_cast<std::uint32_t>(std::min<std::size_t>(rx_.size(), UINT32_MAX));
  return ZB_OK;
}

// Waits until all wanted bytes are there or the read time-out ends, and then returns ZB_OK with
// what there is. With wire timing off it does not wait, as nothing can be on its way.
ZB_STATUS SimBox::read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  Lock lock(m_);
  if (read) *read = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::Read); s != ZB_OK) return s;
  if (!read || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
  for (;;) {
    settle();
    if (rx_.size() >= count || !wire()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The cast cuts off fractions, so less than 1 us left would become 0 and the loop would spin;
    // the extra microsecond prevents that.
    waitForChange(lock, std::chrono::duration_cast<std::chrono::microseconds>(left) + std::chrono::microseconds(1));
    if (!plugged_) return ZB_IO_ERROR;
    if (handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
  }
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, rx_.size()));
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) {
    out[i] = rx_.front();
    rx_.pop_front();
  }
  *read = n;
  return ZB_OK;
}

ZB_STATUS SimBox::setLine(ZB_HANDLE h, ZbCall call) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, call); s != ZB_OK) return s;
  switch (call) {
    case ZbCall::SetDtr: dtr_ = true; break;
    case ZbCall::ClrDtr: dtr_ = false; break;
    case ZbCall::SetRts: rts_ = true; break;
    case ZbCall::ClrRts: rts_ = false; break;
    default: return ZB_INVALID_PARAMETER;
  }
  // The chip gets power with the second of the two lines to go up and loses it with the first to
  // go down.
  updateChip();
  return ZB_OK;
}

ZB_STATUS SimBox::getModemStatus(ZB_HANDLE h, std::uint32_t* status) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (status) *status = 0;
    if (const ZB_STATUS s = enter(h, ZbCall::GetModemStatus); s != ZB_OK) return s;
    if (!status) return ZB_INVALID_PARAMETER;
  }
  const bool pressed = buttonPressed();
  *status = pressed ? ZB_MODEM_STATUS_RI : 0;
  return ZB_OK;
}

ZB_STATUS SimBox::getBitMode(ZB_HANDLE h, std::uint8_t* pins) {
  std::lock_guard<std::mutex> lock(m_);
  if (pins) *pins = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::GetBitMode); s != ZB_OK) return s;
  if (!pins) return ZB_INVALID_PARAMETER;
  *pins = levels();
  return ZB_OK;
}

ZB_STATUS SimBox::setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(m_);
  if (const ZB_STATUS s = enter(h, ZbCall::SetBitMode); s != ZB_OK) return s;
  if (mode != ZB_BITMODE_CBUS_BITBANG && mode != kBitModeReset) return ZB_INVALID_PARAMETER;
  bitModeLog_.push_back(SimBitModeEvent{mask, mode, GetTickCount32()});
  bitMode_ = mode;
  // A reset clears the mask, which releases all pins. Ending an entry pulse this way raises pin 2
  // together with pin 3 and so starts the chip's own program, not the loader.
  pinMask_ = mode == kBitModeReset ? 0 : mask;
  updateChip();
  return ZB_OK;
}

// Waits for bytes without taking them. An error does not end the wait, unlike in read(): the state
// is looked at again until the bytes come, the time is up or the caller cancels, and the last
// status is returned. It is not counted as a GetQueueStatus call.
ZB_STATUS SimBox::waitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel) {
  if (!queued) return ZB_INVALID_PARAMETER;
  *queued = 0;
  const std::uint32_t start = GetTickCount32();
  Lock lock(m_);
  bool yielded = false;
  for (;;) {
    ZB_STATUS status = ZB_OK;
    // The count is taken one higher, as if this were the next GetQueueStatus call. With a limit of
    // 3 and two calls made, the wait already sees the fault.
    const int from = faults_.failFrom[Index(ZbCall::GetQueueStatus)];
    if (h == 0 || handle_.load(std::memory_order_relaxed) != h) status = ZB_INVALID_HANDLE;
    else if (!plugged_) status = ZB_IO_ERROR;
    else if (from > 0 && counts_[Index(ZbCall::GetQueueStatus)] + 1 >= from) status = ZB_IO_ERROR;
    if (status == ZB_OK) {
      settle();
      *queued = static_cast<std::uint32_t>(std::min<std::size_t>(rx_.size(), UINT32_MAX));
      // Tested before cancel and time-out, so bytes that are ready win over both, even with a
      // time-out of 0.
      if (*queued >= minBytes) return status;
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(start, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // One sleep up to the packet that completes the bytes asked for (not one per packet),
    // else up to the limit; a byte that comes meanwhile from elsewhere wakes it early.
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(timeoutMs - elapsed), kWaitCheckEvery));
    bool untilDelivery = false;
    if (status == ZB_OK) {
      if (const auto ready = deliveredNs(minBytes)) {
        const auto toReady = std::chrono::nanoseconds(std::max<std::int64_t>(0, *ready - nowNs()));
        untilDelivery = wire() && toReady <= sleep;
        sleep = std::min(sleep, toReady);
      }
    }
    // The delivery is already due, so the next round's settle() picks it up.
    if (sleep.count() <= 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (untilDelivery && !yielded && sleep.count() <= wakeLeadNs_) {
      // Nearer than a timed sleep can end: yield until the delivery (once per wait, so a
      // wire clock that stands still cannot keep the thread busy).
      yielded = true;
      // The mutex is given up while yielding so that other threads can use the box.
      lock.unlock();
      while (std::chrono::steady_clock::now() < now + sleep) std::this_thread::yield();
      lock.lock();
      continue;
    }
    const auto lead = std::chrono::nanoseconds(untilDelivery ? wakeLeadNs_ : 0);
    // With 800 us to the delivery and a lead of 60 us, the sleep aims at 740 us, and the next
    // round yields for what is left.
    const auto aim = now + sleep - lead;
    // Only a sleep that ran to its end teaches the lead; one cut short by a notify says nothing
    // about the machine's lateness.
    if (cv_.wait_until(lock, aim) == std::cv_status::timeout && untilDelivery) {
      const auto lateness = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - aim);
      wakeLeadNs_ = NextWakeLeadNs(wakeLeadNs_, lateness.count());
    }
  }
}

}  // namespace kesto
