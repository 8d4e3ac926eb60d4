#include "sim/sim_box.h"

#include "base/ticks.h"

namespace kesto {

SimBox::SimBox(const SimDeviceSpec& spec, QString flashFile, SimEnvironment& env)
    : spec_(spec),
      faults_(spec.faults),
      chip_(spec.chip, std::move(flashFile), env.timing, faults_),
      port_(spec_, env, faults_, chip_) {}

// ---------------------------------------------------------------- test control

void SimBox::pressButton() {
  std::lock_guard<std::mutex> lock(m_);
  port_.setButton(true);
}

void SimBox::releaseButton() {
  std::lock_guard<std::mutex> lock(m_);
  port_.setButton(false);
}

void SimBox::setButtonHeld(bool held) {
  if (held) pressButton();
  else releaseButton();
}

bool SimBox::buttonPressed() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.buttonHeld();
}

void SimBox::unplug() {
  std::lock_guard<std::mutex> lock(m_);
  if (port_.plugged()) port_.unplug();
}

void SimBox::replug() {
  std::lock_guard<std::mutex> lock(m_);
  if (port_.plugged()) return;
  port_.replug();
  chip_.replugged();
}

bool SimBox::plugged() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.plugged();
}

void SimBox::setPlugged(bool plugged) {
  if (plugged) replug();
  else unplug();
}

SimChip SimBox::chip() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.type();
}

bool SimBox::setChip(SimChip chip) {
  std::lock_guard<std::mutex> lock(m_);
  if (port_.powered()) return false;
  chip_.replace(chip);
  return true;
}

SimBox::State SimBox::state() const {
  std::lock_guard<std::mutex> lock(m_);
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
  s.blocksWritten = chip_.runWritten();
  s.blocksRead = chip_.runRead();
  return s;
}

bool SimBox::dtr() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.dtr();
}

bool SimBox::rts() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.rts();
}

bool SimBox::powered() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.powered();
}

bool SimBox::inLoader() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.inLoader();
}

std::uint32_t SimBox::loaderBaud() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.baud();
}

std::uint8_t SimBox::pinLevels() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.levels();
}

std::uint8_t SimBox::pinMask() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.pinMask();
}

std::uint8_t SimBox::bitMode() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.bitMode();
}

bool SimBox::passLed() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.pinLow(kPinPassLed);
}

bool SimBox::failLed() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.pinLow(kPinFailLed);
}

SimPortSettings SimBox::portSettings() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.settings();
}

QByteArray SimBox::flash() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.flash();
}

std::uint8_t SimBox::flashByte(std::uint32_t address) const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.flashByte(address);
}

void SimBox::setFlash(std::uint32_t address, const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  chip_.setFlash(address, bytes);
}

int SimBox::blocksWritten() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.blocksWritten();
}

int SimBox::blocksRead() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.blocksRead();
}

SimFaults SimBox::faults() const {
  std::lock_guard<std::mutex> lock(m_);
  return faults_;
}

void SimBox::setFaults(const SimFaults& faults) {
  std::lock_guard<std::mutex> lock(m_);
  faults_ = faults;
}

int SimBox::callCount(ZbCall call) const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.callCounts()[Index(call)];
}

ZbCallCounts SimBox::callCounts() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.callCounts();
}

void SimBox::resetCallCounts() {
  std::lock_guard<std::mutex> lock(m_);
  port_.resetCallCounts();
}

QByteArray SimBox::hostBytes() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.hostBytes();
}

std::vector<SimBitModeEvent> SimBox::bitModeLog() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.bitModeLog();
}

void SimBox::clearLogs() {
  std::lock_guard<std::mutex> lock(m_);
  port_.clearLogs();
}

void SimBox::queueToHost(const QByteArray& bytes) {
  std::lock_guard<std::mutex> lock(m_);
  port_.queueToHost(bytes);
}

QStringList SimBox::warnings() const {
  std::lock_guard<std::mutex> lock(m_);
  return chip_.warnings();
}

// ---------------------------------------------------------------- the bridge calls

bool SimBox::listed() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.plugged();
}

ZbDeviceInfoNode SimBox::node() const {
  std::lock_guard<std::mutex> lock(m_);
  return port_.node();
}

ZB_STATUS SimBox::open(ZB_HANDLE* handle) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.open(handle);
}

ZB_STATUS SimBox::close(ZB_HANDLE h) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.close(h);
}

ZB_STATUS SimBox::setBaudRate(ZB_HANDLE h, std::uint32_t baud) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setBaudRate(h, baud);
}

ZB_STATUS SimBox::setDataCharacteristics(ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits,
                                         std::uint8_t parity) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setDataCharacteristics(h, wordLength, stopBits, parity);
}

ZB_STATUS SimBox::setFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setFlowControl(h, flow, xon, xoff);
}

ZB_STATUS SimBox::setTimeouts(ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setTimeouts(h, readMs, writeMs);
}

ZB_STATUS SimBox::setLatencyTimer(ZB_HANDLE h, std::uint8_t ms) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setLatencyTimer(h, ms);
}

ZB_STATUS SimBox::purge(ZB_HANDLE h, std::uint32_t mask) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.purge(h, mask);
}

ZB_STATUS SimBox::write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) {
  Lock lock(m_);
  return port_.write(lock, h, buffer, count, written);
}

ZB_STATUS SimBox::getQueueStatus(ZB_HANDLE h, std::uint32_t* queued) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.getQueueStatus(h, queued);
}

ZB_STATUS SimBox::read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  Lock lock(m_);
  return port_.read(lock, h, buffer, count, read);
}

ZB_STATUS SimBox::setLine(ZB_HANDLE h, ZbCall call) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setLine(h, call);
}

ZB_STATUS SimBox::getModemStatus(ZB_HANDLE h, std::uint32_t* status) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.getModemStatus(h, status);
}

ZB_STATUS SimBox::getBitMode(ZB_HANDLE h, std::uint8_t* pins) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.getBitMode(h, pins);
}

ZB_STATUS SimBox::setBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode) {
  std::lock_guard<std::mutex> lock(m_);
  return port_.setBitMode(h, mask, mode);
}

ZB_STATUS SimBox::waitForQueue(ZB_HANDLE h, std::uint32_t minBytes, std::uint32_t timeoutMs,
                               std::uint32_t* queued, const std::atomic<bool>* cancel) {
  if (!queued) return ZB_INVALID_PARAMETER;
  *queued = 0;
  const std::uint32_t start = GetTickCount32();
  Lock lock(m_);
  return port_.waitForQueue(lock, h, minBytes, timeoutMs, start, queued, cancel);
}

}  // namespace kesto
