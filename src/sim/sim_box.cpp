/*
 * Joins a simulated port, the chip behind it and one mutex into a box that tests and bridge calls
 * share. Almost every method enters through locked(), which takes the mutex and first applies what
 * the simulated operator has done up to the current tick, then forwards to port_ or chip_. News
 * flows back to the operator as well: plugging and chip changes through tellPresence(), a lit LED
 * through setBitMode(). The mutex is not recursive, so code that holds the lock must call port_,
 * chip_ or the private helpers, not another method that locks.
 */
#include "sim/sim_box.h"

#include "base/ticks.h"

namespace kesto {
namespace {

// Copies the bench's timing and replaces only the programming time. Zero counts as a setting of
// its own: with a bench value of 2000, a box value of -1 keeps 2000, while 0 gives 0.
SimTiming ChipTiming(const SimTiming& bench, const SimDeviceSpec& spec) {
  SimTiming t = bench;
  if (spec.programTimeUs >= 0) t.programTimeUs = spec.programTimeUs;
  return t;
}

}  // namespace

// Members are built in the order the class declares them, not the order written here: faults_ and
// chipTiming_ must stay declared before chip_, and chip_ before port_, because each is handed to
// the next.
SimBox::SimBox(const SimDeviceSpec& spec, QString flashFile, SimEnvironment& env)
    : spec_(spec),
      operator_(env.simOperator),
      startTick_(env.startTick),
      faults_(spec.faults),
      chipTiming_(ChipTiming(env.timing, spec)),
      chip_(spec.chip, std::move(flashFile), chipTiming_, faults_),
      port_(spec_, env, faults_, chip_) {}

// The time scale of every exchange with the operator: swaps, button, presence and verdicts are all
// given in milliseconds since the bench started.
std::int64_t SimBox::sinceStartMs() const { return TicksSince(startTick_, GetTickCount32()); }

// Catches up after the mutex is taken and before the caller looks at anything, so even a plain
// getter can bring in a chip swap. The lock is returned and must be kept in a named variable; a
// discarded result would unlock at once.
SimBox::Lock SimBox::locked() const {
  Lock lock(m_);
  if (operator_) catchUp();
  return lock;
}

// Needs m_ held and operator_ set; locked() sees to both.
void SimBox::catchUp() const {
  // One clock reading serves both questions, so swap and button are judged at the same moment.
  const std::int64_t now = sinceStartMs();
  // A chip is never changed under a run: a swap due while the socket has power waits.
  if (!port_.powered() && operator_->takeSwap(spec_.locationId, now)) chip_.renew();
  // Set on every look, also to false, which is how the operator's release of the button reaches
  // the port.
  port_.setOperatorButton(operator_->holdsButton(spec_.locationId, now));
}

// A box counts as present only when it is plugged in and has a chip. Call it after the change,
// still under the lock, since it reads the current state of port_ and chip_.
void SimBox::tellPresence() const {
  if (operator_)
    operator_->setPresent(spec_.locationId, port_.plugged() && chip_.type() != SimChip::None, sinceStartMs());
}

// ---------------------------------------------------------------- test control

void SimBox::pressButton() {
  const Lock lock = locked();
  port_.setButton(true);
}

void SimBox::releaseButton() {
  const Lock lock = locked();
  port_.setButton(false);
}

// Takes no lock itself, because the method it calls does; locking here too would lock the same
// mutex twice.
void SimBox::setButtonHeld(bool held) {
  if (held) pressButton();
  else releaseButton();
}

bool SimBox::buttonPressed() const {
  const Lock lock = locked();
  return port_.buttonHeld();
}

void SimBox::unplug() {
  const Lock lock = locked();
  if (port_.plugged()) port_.unplug();
  tellPresence();
}

// Does nothing on a box already plugged in, so a repeated call does not put the chip through
// replugged() again.
void SimBox::replug() {
  const Lock lock = locked();
  if (port_.plugged()) return;
  port_.replug();
  chip_.replugged();
  tellPresence();
}

bool SimBox::plugged() const {
  const Lock lock = locked();
  return port_.plugged();
}

// Leaves the locking to replug() and unplug().
void SimBox::setPlugged(bool plugged) {
  if (plugged) replug();
  else unplug();
}

SimChip SimBox::chip() const {
  const Lock lock = locked();
  return chip_.type();
}

// The power check and the replacement happen under one lock, so the box cannot be powered up in
// between. Presence is reported because SimChip::None takes the box out of the operator's round
// and a chip brings it back.
bool SimBox::setChip(SimChip chip) {
  const Lock lock = locked();
  if (port_.powered()) return false;
  chip_.replace(chip);
  tellPresence();
  return true;
}

// No presence report is needed: a chip of the same kind stays in the socket, so presence does not
// change.
bool SimBox::swapChip() {
  const Lock lock = locked();
  if (port_.powered() || chip_.type() == SimChip::None) return false;
  chip_.renew();
  return true;
}

// Reads every field under a single lock. Calling the separate getters instead would lock once for
// each and could mix values from different moments.
SimBox::State SimBox::state() const {
  const Lock lock = locked();
  State s;
  s.plugged = port_.plugged();
  s.chip = chip_.type();
  s.portOpen = port_.handle() != 0;
  s.powered = port_.powered();
  s.inLoader = chip_.inLoader();
  s.loaderBaud = chip_.baud();
  s.passLed = port_.pinLow(kPinPassLed);
  s.failLed = port_.pinLow(kPinFailLed);
  s.buttonPressed = port_.buttonHeld();
  // These two count the current run, unlike blocksWritten() and blocksRead().
  s.blocksWritten = chip_.runWritten();
  s.blocksRead = chip_.runRead();
  return s;
}

bool SimBox::dtr() const {
  const Lock lock = locked();
  return port_.dtr();
}

bool SimBox::rts() const {
  const Lock lock = locked();
  return port_.rts();
}

bool SimBox::powered() const {
  const Lock lock = locked();
  return port_.powered();
}

bool SimBox::inLoader() const {
  const Lock lock = locked();
  return chip_.inLoader();
}

std::uint32_t SimBox::loaderBaud() const {
  const Lock lock = locked();
  return chip_.baud();
}

std::uint8_t SimBox::pinLevels() const {
  const Lock lock = locked();
  return port_.levels();
}

std::uint8_t SimBox::pinMask() const {
  const Lock lock = locked();
  return port_.pinMask();
}

std::uint8_t SimBox::bitMode() const {
  const Lock lock = locked();
  return port_.bitMode();
}

// The LEDs are lit by a low pin.
bool SimBox::passLed() const {
  const Lock lock = locked();
  return port_.pinLow(kPinPassLed);
}

bool SimBox::failLed() const {
  const Lock lock = locked();
  return port_.pinLow(kPinFailLed);
}

SimPortSettings SimBox::portSettings() const {
  const Lock lock = locked();
  return port_.settings();
}

QByteArray SimBox::flash() const {
  const Lock lock = locked();
  return chip_.flash();
}

std::uint8_t SimBox::flashByte(std::uint32_t address) const {
  const Lock lock = locked();
  return chip_.flashByte(address);
}

void SimBox::setFlash(std::uint32_t address, const QByteArray& bytes) {
  const Lock lock = locked();
  chip_.setFlash(address, bytes);
}

int SimBox::blocksWritten() const {
  const Lock lock = locked();
  return chip_.blocksWritten();
}

int SimBox::blocksRead() const {
  const Lock lock = locked();
  return chip_.blocksRead();
}

SimFaults SimBox::faults() const {
  const Lock lock = locked();
  return faults_;
}

// Replaces the whole set; to change one fault, start from a copy of faults().
void SimBox::setFaults(const SimFaults& faults) {
  const Lock lock = locked();
  faults_ = faults;
}

int SimBox::callCount(ZbCall call) const {
  const Lock lock = locked();
  return port_.callCounts()[Index(call)];
}

ZbCallCounts SimBox::callCounts() const {
  const Lock lock = locked();
  return port_.callCounts();
}

void SimBox::resetCallCounts() {
  const Lock lock = locked();
  port_.resetCallCounts();
}

QByteArray SimBox::hostBytes() const {
  const Lock lock = locked();
  return port_.hostBytes();
}

std::vector<SimBitModeEvent> SimBox::bitModeLog() const {
  const Lock lock = locked();
  return port_.bitModeLog();
}

void SimBox::clearLogs() {
  const Lock lock = locked();
  port_.clearLogs();
}

void SimBox::queueToHost(const QByteArray& bytes) {
  const Lock lock = locked();
  port_.queueToHost(bytes);
}

QStringList SimBox::warnings() const {
  const Lock lock = locked();
  return chip_.warnings();
}

// ---------------------------------------------------------------- the bridge calls

bool SimBox::listed() const {
  const Lock lock = locked();
  return port_.plugged();
}

ZbDeviceInfoNode SimBox::node() const {
  const Lock lock = locked();
  return port_.node();
}

ZB_STATUS SimBox::open(ZB_HANDLE* handle) {
  const Lock lock = locked();
  return port_.open(handle);
}

ZB_STATUS SimBox::close(ZB_HANDLE h) {
  const Lock lock = locked();
  return port_.close(h);
}

ZB_STATUS SimBox::setBaudRate(ZB_HANDLE h, std::uint32_t baud) {
  const Lock lock = locked();
  return port_.setBaudRate(h, baud);
}

ZB_STATUS SimBox::setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                         std::uint8_t parity) {
  const Lock lock = locked();
  return port_.setDataCharacteristics(h, wordLength, stopBits, parity);
}

ZB_STATUS SimBox::setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  const Lock lock = locked();
  return port_.setFlowControl(h, flow, xon, xoff);
}

ZB_STATUS SimBox::setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs) {
  const Lock lock = locked();
  return port_.setTimeouts(h, readMs, writeMs);
}

ZB_STATUS SimBox::setLatencyTimer(ZB_HANDLE h, std::uint8_t ms) {
  const Lock lock = locked();
  return port_.setLatencyTimer(h, ms);
}

ZB_STATUS SimBox::purge(ZB_HANDLE h, std::uint32_t mask) {
  const Lock lock = locked();
  return port_.purge(h, mask);
}

ZB_STATUS SimBox::write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
  Lock lock = locked();
  // Noted before the call, so that only a write that itself ends with the box pulled out is
  // reported.
  const bool wasPlugged = port_.plugged();
  const ZB_STATUS status = port_.write(lock, h, buffer, count, written);
  // A fault that pulls the box out in a write (UnplugAfterWrites, UnplugAfterReads): the
  // operator passes it by from then on, as any box pulled out.
  if (wasPlugged && !port_.plugged()) tellPresence();
  return status;
}

ZB_STATUS SimBox::getQueueStatus(ZB_HANDLE h, std::uint32_t* queued) {
  const Lock lock = locked();
  return port_.getQueueStatus(h, queued);
}

ZB_STATUS SimBox::read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  Lock lock = locked();
  return port_.read(lock, h, buffer, count, read);
}

ZB_STATUS SimBox::setLine(ZB_HANDLE h, ZbCall call) {
  const Lock lock = locked();
  return port_.setLine(h, call);
}

ZB_STATUS SimBox::getModemStatus(ZB_HANDLE h, std::uint32_t* status) {
  const Lock lock = locked();
  return port_.getModemStatus(h, status);
}

ZB_STATUS SimBox::getBitMode(ZB_HANDLE h, std::uint8_t* pins) {
  const Lock lock = locked();
  return port_.getBitMode(h, pins);
}

// The verdict goes out when exactly one LED pin is low: pass low and fail high gives true !=
// false, while both low or both high gives nothing. The operator learns only the box and the time,
// not which LED is lit.
ZB_STATUS SimBox::setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode) {
  const Lock lock = locked();
  const ZB_STATUS status = port_.setBitMode(h, mask, mode);
  // One LED lit: the run's verdict on this chip, which the operator waits for.
  if (status == ZB_OK && operator_ && port_.pinLow(kPinPassLed) != port_.pinLow(kPinFailLed))
    operator_->verdict(spec_.locationId, sinceStartMs());
  return status;
}

ZB_STATUS SimBox::waitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel) {
  if (!queued) return ZB_INVALID_PARAMETER;
  *queued = 0;
  // Taken before the lock, so time spent waiting for another thread to leave the box counts
  // towards the timeout.
  const std::uint32_t start = GetTickCount32();
  Lock lock = locked();
  return port_.waitForQueue(lock, h, minBytes, timeoutMs, start, queued, cancel);
}

}  // namespace kesto
