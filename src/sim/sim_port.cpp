#include "sim/sim_port.h"

#include "base/ticks.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kesto {
namespace {

constexpr std::uint32_t kDeviceId = 0x5A420001;  // the node's device id field (not read by the system)
constexpr std::uint32_t kFlagOpened = 1;
constexpr std::uint8_t kBitModeReset = 0x00;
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
constexpr std::int64_t kWakeLeadMaxNs = 200000;

}  // namespace

std::uint8_t GarbleByte(std::uint8_t b) {
  const std::uint8_t mixed = static_cast<std::uint8_t>(b * 73 + 41);
  std::uint8_t g = static_cast<std::uint8_t>(0x20 + mixed % 0x40);
  if (g == b) ++g;
  return g;
}

std::int64_t NextWakeLeadNs(std::int64_t leadNs, std::int64_t latenessNs) {
  return latenessNs > leadNs ? std::min(kWakeLeadMaxNs, leadNs + kWakeLeadStepNs)
                             : std::max<std::int64_t>(0, leadNs - 3 * kWakeLeadStepNs);
}

SimPort::SimPort(const SimDeviceSpec& spec, SimEnvironment& env, const SimFaults& faults, SimLoaderChip& chip)
    : spec_(spec), env_(env), faults_(faults), chip_(chip), wire_(env), plugged_(spec.plugged) {
  settings_ = defaultSettings();
}

SimPortSettings SimPort::defaultSettings() const {
  SimPortSettings s;
  s.latencyMs = static_cast<std::uint8_t>(env_.timing.defaultLatencyMs);
  return s;
}

// ---------------------------------------------------------------- the line to the chip

bool SimPort::linkMatches() const {
  const std::uint32_t loaderBaud = chip_.baud();
  return loaderBaud != 0 && settings_.baud == loaderBaud && settings_.wordLength == ZB_BITS_8 &&
         settings_.stopBits == ZB_STOP_BITS_1 && settings_.parity == ZB_PARITY_NONE;
}

SimPort::Feed SimPort::toChip(std::uint8_t b, std::int64_t atNs) {
  if (faults_.echo) {  // a loop-back in place of the chip
    wire_.push(b, atNs);
    return Feed::Ok;
  }
  if (!powered_ || !chip_.inLoader()) return Feed::Ok;
  SimChipSend reply;
  if (chip_.receive(linkMatches() ? b : GarbleByte(b), atNs, &reply) == SimLoaderChip::Feed::Unplug)
    return Feed::Unplug;
  fromChip(reply);
  return Feed::Ok;
}

// The chip sends at its loader's speed; the bridge reads at its own, so a difference
// garbles every byte.
void SimPort::fromChip(const SimChipSend& sent) {
  if (sent.bytes.isEmpty()) return;
  const std::uint32_t loaderBaud = chip_.baud();
  const std::int64_t perByte = wire_.byteNs(loaderBaud != 0 ? loaderBaud : settings_.baud);
  if (linkMatches()) {
    wire_.fromChip(sent.bytes, sent.atNs, perByte);
    return;
  }
  QByteArray garbled = sent.bytes;
  for (char& c : garbled) c = static_cast<char>(GarbleByte(static_cast<std::uint8_t>(c)));
  wire_.fromChip(garbled, sent.atNs, perByte);
}

void SimPort::waitForChange(Lock& lock, std::chrono::microseconds longest) {
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(longest);
  if (const auto next = wire_.nextDeliveryNs(holdNs())) {
    const auto untilNext = std::chrono::nanoseconds(std::max<std::int64_t>(0, *next - wire_.nowNs()));
    wait = std::min(wait, untilNext);
  }
  if (wait.count() > 0) cv_.wait_for(lock, wait);
}

void SimPort::queueToHost(const QByteArray& bytes) {
  if (!plugged_) return;
  const std::int64_t now = wire_.nowNs();
  for (char c : bytes) wire_.push(static_cast<std::uint8_t>(c), now);
  cv_.notify_all();
}

// ---------------------------------------------------------------- pins, power, loader entry

bool SimPort::pinLow(int pin) const {
  if (!plugged_ || bitMode_ != ZB_BITMODE_CBUS_BITBANG) return false;
  const bool output = (pinMask_ >> (4 + pin)) & 1;
  const bool high = (pinMask_ >> pin) & 1;
  return output && !high;
}

std::uint8_t SimPort::levels() const {
  std::uint8_t out = 0;
  for (int pin = 0; pin < 4; ++pin)
    if (!pinLow(pin)) out |= static_cast<std::uint8_t>(1u << pin);
  return out;
}

// The chip runs while DTR and RTS are both raised. Pin 3 low holds it in reset; when pin 3
// goes high after at least 10 ms with pin 2 low, the chip starts in its ROM loader,
// otherwise in its own program, which ignores the line.
void SimPort::updateChip() {
  const bool shouldRun = plugged_ && dtr_ && rts_ && chip_.present();
  if (!shouldRun) {
    if (powered_) chip_.stop();
    powered_ = false;
    resetLowSince_.reset();
    return;
  }
  const std::uint32_t tick = GetTickCount32();
  if (!powered_) {
    powered_ = true;
    chip_.stop();
    resetLowSince_.reset();
  }
  if (pinLow(kPinReset)) {
    if (!resetLowSince_) {
      resetLowSince_ = tick;
      chip_.stop();
    }
    return;
  }
  if (resetLowSince_) {
    const std::uint32_t lowMs = TicksSince(*resetLowSince_, tick);
    resetLowSince_.reset();
    if (pinLow(kPinBootSelect) && lowMs >= kEntryPulseMs) fromChip(chip_.start(wire_.nowNs()));
    else chip_.stop();
  }
}

bool SimPort::buttonHeld() const {
  if (buttonPressed_ || operatorHolds_) return true;
  if (spec_.pressButtonAfterMs < 0) return false;
  const std::uint32_t since = TicksSince(env_.startTick, GetTickCount32());
  const auto after = static_cast<std::uint32_t>(spec_.pressButtonAfterMs);
  return since >= after && since - after < static_cast<std::uint32_t>(spec_.pressButtonForMs);
}

void SimPort::unplug() {
  plugged_ = false;
  dtr_ = rts_ = false;
  bitMode_ = kBitModeReset;
  pinMask_ = 0;
  updateChip();
  wire_.dropReceived();
  cv_.notify_all();
}

void SimPort::replug() {
  plugged_ = true;
  handle_.store(0, std::memory_order_release);
  settings_ = defaultSettings();
  wire_.restart();
  cv_.notify_all();
}

void SimPort::clearLogs() {
  hostBytes_.clear();
  bitModeLog_.clear();
}

// ---------------------------------------------------------------- the bridge calls

bool SimPort::failing(ZbCall call) const {
  const int from = faults_.failFrom[Index(call)];
  return from > 0 && counts_[Index(call)] >= from;
}

ZB_STATUS SimPort::enter(ZB_HANDLE h, ZbCall call) {
  if (h == 0 || handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
  ++counts_[Index(call)];
  if (!plugged_) return ZB_IO_ERROR;
  if (failing(call)) return ZB_IO_ERROR;
  return ZB_OK;
}

ZbDeviceInfoNode SimPort::node() const {
  ZbDeviceInfoNode n;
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

ZB_STATUS SimPort::open(ZB_HANDLE* handle) {
  ++counts_[Index(ZbCall::OpenEx)];
  if (!plugged_) return ZB_DEVICE_NOT_FOUND;
  if (faults_.failOpen || failing(ZbCall::OpenEx)) return ZB_DEVICE_NOT_OPENED;
  if (handle_.load(std::memory_order_relaxed) != 0) return ZB_DEVICE_NOT_OPENED;  // open already
  std::uint32_t h = env_.nextHandle.load();
  do {
    if (h == 0) return ZB_OTHER_ERROR;  // every handle has been given out once
  } while (!env_.nextHandle.compare_exchange_weak(h, h == UINT32_MAX ? 0 : h + 1));
  settings_ = defaultSettings();
  wire_.dropReceived();
  handle_.store(h, std::memory_order_release);
  *handle = h;
  return ZB_OK;
}

ZB_STATUS SimPort::close(ZB_HANDLE h) {
  const ZB_STATUS status = enter(h, ZbCall::Close);
  if (status == ZB_INVALID_HANDLE) return status;
  if (status != ZB_OK && plugged_) return status;  // a failing close leaves the port open
  handle_.store(0, std::memory_order_release);     // an unplugged box's handle is released all the same
  wire_.dropReceived();
  cv_.notify_all();
  return status;
}

ZB_STATUS SimPort::setBaudRate(ZB_HANDLE h, std::uint32_t baud) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetBaudRate); s != ZB_OK) return s;
  if (baud == 0) return ZB_INVALID_PARAMETER;
  if (std::find(faults_.failBauds.begin(), faults_.failBauds.end(), baud) != faults_.failBauds.end())
    return ZB_IO_ERROR;
  settings_.baud = baud;
  return ZB_OK;
}

ZB_STATUS SimPort::setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                          std::uint8_t parity) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetDataCharacteristics); s != ZB_OK) return s;
  constexpr std::uint8_t kBits7 = 7, kStopBits2 = 2, kLastParity = 4;
  if ((wordLength != ZB_BITS_8 && wordLength != kBits7) || (stopBits != ZB_STOP_BITS_1 && stopBits != kStopBits2) ||
      parity > kLastParity)
    return ZB_INVALID_PARAMETER;
  settings_.wordLength = wordLength;
  settings_.stopBits = stopBits;
  settings_.parity = parity;
  return ZB_OK;
}

ZB_STATUS SimPort::setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetFlowControl); s != ZB_OK) return s;
  settings_.flowControl = flow;
  settings_.xonChar = xon;
  settings_.xoffChar = xoff;
  return ZB_OK;
}

ZB_STATUS SimPort::setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetTimeouts); s != ZB_OK) return s;
  settings_.readTimeoutMs = readMs;
  settings_.writeTimeoutMs = writeMs;
  return ZB_OK;
}

ZB_STATUS SimPort::setLatencyTimer(ZB_HANDLE h, std::uint8_t ms) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetLatencyTimer); s != ZB_OK) return s;
  settings_.latencyMs = ms;
  cv_.notify_all();  // a waiting reader's next delivery moves
  return ZB_OK;
}

ZB_STATUS SimPort::purge(ZB_HANDLE h, std::uint32_t mask) {
  if (const ZB_STATUS s = enter(h, ZbCall::Purge); s != ZB_OK) return s;
  if (mask & ~(ZB_PURGE_RX | ZB_PURGE_TX)) return ZB_INVALID_PARAMETER;
  // Written bytes are on the line as soon as they are written, so only the receive side
  // holds anything to drop.
  if (mask & ZB_PURGE_RX) wire_.dropReceived();
  return ZB_OK;
}

ZB_STATUS SimPort::write(Lock& lock, ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
  if (written) *written = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::Write); s != ZB_OK) return s;
  if (!written || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.writeTimeoutMs);
  std::uint32_t done = 0;
  while (done < count) {
    if (!plugged_) return ZB_IO_ERROR;
    if (handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
    const std::int64_t now = wire_.nowNs();
    const std::int64_t perByte = wire_.byteNs(settings_.baud);
    const std::size_t room = wire_.sendRoom(now, perByte);
    if (room == 0) {  // the bridge's send buffer is full: wait for the line, up to the write time-out
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::nanoseconds(perByte)));
      continue;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(room, count - done));
    for (std::uint32_t i = 0; i < n; ++i, ++done) {
      const std::uint8_t b = bytes[done];
      const std::int64_t atChip = wire_.send(now, perByte);
      hostBytes_.append(static_cast<char>(b));
      if (toChip(b, atChip) == Feed::Unplug) {
        *written = done;
        unplug();
        return ZB_IO_ERROR;
      }
    }
  }
  *written = done;
  cv_.notify_all();
  return ZB_OK;
}

ZB_STATUS SimPort::getQueueStatus(ZB_HANDLE h, std::uint32_t* queued) {
  if (queued) *queued = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::GetQueueStatus); s != ZB_OK) return s;
  if (!queued) return ZB_INVALID_PARAMETER;
  settle();
  *queued = static_cast<std::uint32_t>(std::min<std::size_t>(wire_.queued(), UINT32_MAX));
  return ZB_OK;
}

ZB_STATUS SimPort::read(Lock& lock, ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  if (read) *read = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::Read); s != ZB_OK) return s;
  if (!read || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.readTimeoutMs);
  for (;;) {
    settle();
    if (wire_.queued() >= count || !wire_.timed()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    waitForChange(lock, std::chrono::duration_cast<std::chrono::microseconds>(left) + std::chrono::microseconds(1));
    if (!plugged_) return ZB_IO_ERROR;
    if (handle_.load(std::memory_order_relaxed) != h) return ZB_INVALID_HANDLE;
  }
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, wire_.queued()));
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = wire_.takeByte();
  *read = n;
  return ZB_OK;
}

ZB_STATUS SimPort::setLine(ZB_HANDLE h, ZbCall call) {
  if (const ZB_STATUS s = enter(h, call); s != ZB_OK) return s;
  switch (call) {
    case ZbCall::SetDtr: dtr_ = true; break;
    case ZbCall::ClrDtr: dtr_ = false; break;
    case ZbCall::SetRts: rts_ = true; break;
    case ZbCall::ClrRts: rts_ = false; break;
    default: return ZB_INVALID_PARAMETER;
  }
  updateChip();
  return ZB_OK;
}

ZB_STATUS SimPort::getModemStatus(ZB_HANDLE h, std::uint32_t* status) {
  if (status) *status = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::GetModemStatus); s != ZB_OK) return s;
  if (!status) return ZB_INVALID_PARAMETER;
  *status = buttonHeld() ? ZB_MODEM_STATUS_RI : 0;
  return ZB_OK;
}

ZB_STATUS SimPort::getBitMode(ZB_HANDLE h, std::uint8_t* pins) {
  if (pins) *pins = 0;
  if (const ZB_STATUS s = enter(h, ZbCall::GetBitMode); s != ZB_OK) return s;
  if (!pins) return ZB_INVALID_PARAMETER;
  *pins = levels();
  return ZB_OK;
}

ZB_STATUS SimPort::setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode) {
  if (const ZB_STATUS s = enter(h, ZbCall::SetBitMode); s != ZB_OK) return s;
  if (mode != ZB_BITMODE_CBUS_BITBANG && mode != kBitModeReset) return ZB_INVALID_PARAMETER;
  bitModeLog_.push_back(SimBitModeEvent{mask, mode, GetTickCount32()});
  bitMode_ = mode;
  pinMask_ = mode == kBitModeReset ? 0 : mask;
  updateChip();
  return ZB_OK;
}

ZB_STATUS SimPort::waitForQueue(Lock& lock, ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs,
                                std::uint32_t startTick, std::uint32_t* queued, const std::atomic<bool>* cancel) {
  bool yielded = false;
  for (;;) {
    ZB_STATUS status = ZB_OK;
    const int from = faults_.failFrom[Index(ZbCall::GetQueueStatus)];
    if (h == 0 || handle_.load(std::memory_order_relaxed) != h) status = ZB_INVALID_HANDLE;
    else if (!plugged_) status = ZB_IO_ERROR;
    else if (from > 0 && counts_[Index(ZbCall::GetQueueStatus)] + 1 >= from) status = ZB_IO_ERROR;
    if (status == ZB_OK) {
      settle();
      *queued = static_cast<std::uint32_t>(std::min<std::size_t>(wire_.queued(), UINT32_MAX));
      if (*queued >= minBytes) return status;
    }
    if (cancel && cancel->load(std::memory_order_acquire)) return status;
    const std::uint32_t elapsed = TicksSince(startTick, GetTickCount32());
    if (elapsed >= timeoutMs) return status;
    // One sleep up to the packet that completes the bytes asked for (not one per packet),
    // else up to the limit; a byte that comes meanwhile from elsewhere wakes it early.
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(timeoutMs - elapsed), kWaitCheckEvery));
    bool untilDelivery = false;
    if (status == ZB_OK) {
      if (const auto ready = wire_.deliveredNs(minBytes, holdNs())) {
        const auto toReady = std::chrono::nanoseconds(std::max<std::int64_t>(0, *ready - wire_.nowNs()));
        untilDelivery = wire_.timed() && toReady <= sleep;
        sleep = std::min(sleep, toReady);
      }
    }
    if (sleep.count() <= 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (untilDelivery && !yielded && sleep.count() <= wakeLeadNs_) {
      // Nearer than a timed sleep can end: yield until the delivery (once per wait, so a
      // wire clock that stands still cannot keep the thread busy).
      yielded = true;
      lock.unlock();
      while (std::chrono::steady_clock::now() < now + sleep) std::this_thread::yield();
      lock.lock();
      continue;
    }
    const auto lead = std::chrono::nanoseconds(untilDelivery ? wakeLeadNs_ : 0);
    const auto aim = now + sleep - lead;
    if (cv_.wait_until(lock, aim) == std::cv_status::timeout && untilDelivery) {
      const auto lateness = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - aim);
      wakeLeadNs_ = NextWakeLeadNs(wakeLeadNs_, lateness.count());
    }
  }
}

}  // namespace kesto
