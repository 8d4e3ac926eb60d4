/*
 * Answers the bridge calls from a set of simulated boxes. The constructor copies the bench
 * description, fills one environment with the timing, clock and optional operator, then builds a
 * box per device; fromFile() and fromText() parse a description and make the flash folder before
 * that. Calls that take a handle share one path: find the box and forward to it, or return
 * ZB_INVALID_HANDLE. The ZB_* calls are counted on entry, WaitForQueue is not. Listing takes two
 * steps: ZB_GetDeviceInfoList reads the box indices that the last ZB_CreateDeviceInfoList stored
 * under listMutex_.
 */
#include "sim/sim_bridge.h"

#include "base/text.h"
#include "base/ticks.h"

#include <QDir>

#include <chrono>
#include <thread>

namespace kesto {
namespace {

constexpr auto kUnknownHandleSlice = std::chrono::milliseconds(2);

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SimBridge::SimBridge(const BenchDescription& bench) : bench_(bench) {
  env_.timing = bench_.timing;
  env_.nanoClock = &SteadyNanos;
  env_.startTick = GetTickCount32();
  // The environment must be complete before the first box is built from it, so the operator comes
  // first. With a swap time of 0 or less there is none.
  if (bench_.operatorSwapMs > 0) {
    std::vector<SimOperator::Box> round;
    for (const SimDeviceSpec& spec : bench_.devices)
      round.push_back({spec.locationId, spec.plugged && spec.chip != SimChip::None, spec.pressButtonForMs});
    operator_ = std::make_unique<SimOperator>(bench_.operatorSwapMs, std::move(round), bench_.operatorMode);
    env_.simOperator = operator_.get();
  }
  // Walks the bridge's own copy of the bench, not the parameter, so each spec lives as long as the
  // box built from it.
  for (const SimDeviceSpec& spec : bench_.devices) {
    QString flashFile;
    // Without a flash folder or a chip the path stays empty, and SimLoaderChip then neither loads
    // nor saves its flash.
    if (!bench_.flashDir.isEmpty() && spec.chip != SimChip::None)
      flashFile = QDir(bench_.flashDir).filePath(Hex(spec.locationId, 8) + QStringLiteral(".bin"));
    boxes_.push_back(std::make_unique<SimBox>(spec, flashFile, env_));
  }
}

SimBridge::~SimBridge() = default;

// The folder must exist before a chip saves to it, and the warnings can be asked for only once the
// boxes are built. Each failure returns nullptr.
std::unique_ptr<SimBridge> SimBridge::fromFile(const QString& path, QStringList* errors) {
  auto bench = BenchDescription::fromFile(path, errors);
  if (!bench) return nullptr;
  if (!bench->flashDir.isEmpty() && !QDir().mkpath(bench->flashDir)) {
    if (errors)
      *errors << QStringLiteral("Bench file \"%1\": the flash folder \"%2\" cannot be made.")
                     .arg(bench->sourceFile, bench->flashDir);
    return nullptr;
  }
  auto bridge = std::make_unique<SimBridge>(*bench);
  const QStringList problems = bridge->warnings();
  // An unreadable flash file leaves its chip erased instead of holding the saved contents, so any
  // warning here rejects the bench.
  if (!problems.isEmpty()) {
    if (errors)
      for (const QString& p : problems) *errors << QStringLiteral("Bench file \"%1\": %2").arg(bench->sourceFile, p);
    return nullptr;
  }
  return bridge;
}

// Unlike in fromFile(), a flash file problem does not reject the bench here; the caller can read
// it from warnings().
std::unique_ptr<SimBridge> SimBridge::fromText(const QByteArray& text, QStringList* errors, const QString& baseDir) {
  auto bench = BenchDescription::fromText(text, baseDir.isEmpty() ? QDir::currentPath() : baseDir,
                                          QStringLiteral("(text)"), errors);
  if (!bench) return nullptr;
  if (!bench->flashDir.isEmpty() && !QDir().mkpath(bench->flashDir)) {
    if (errors) *errors << QStringLiteral("The flash folder \"%1\" cannot be made.").arg(bench->flashDir);
    return nullptr;
  }
  return std::make_unique<SimBridge>(*bench);
}

QString SimBridge::describe() const {
  return QStringLiteral("simulated bench \"%1\" (%2 devices, %3 timing)")
      .arg(bench_.sourceFile)
      .arg(bench_.devices.size())
      .arg(bench_.timing.mode == SimTimingMode::Wire ? QStringLiteral("wire") : QStringLiteral("instant"));
}

SimBox* SimBridge::box(int index) {
  return index >= 0 && index < boxCount() ? boxes_[static_cast<std::size_t>(index)].get() : nullptr;
}

SimBox* SimBridge::boxByLocation(std::uint32_t locationId) {
  for (auto& b : boxes_)
    if (b->locationId() == locationId) return b.get();
  return nullptr;
}

// 0 is turned away before the search, because ZB_OpenEx stores it ahead of its later checks and it
// must not match a box.
SimBox* SimBridge::boxByHandle(ZB_HANDLE handle) {
  if (handle == 0) return nullptr;
  for (auto& b : boxes_)
    if (b->handle() == handle) return b.get();
  return nullptr;
}

// Relaxed order is enough for a tally: no increment is lost, but the number does not show whether
// a call's other effects are visible yet.
int SimBridge::callCount(ZbCall call) const { return calls_[Index(call)].load(std::memory_order_relaxed); }

void SimBridge::setNanoClock(std::function<std::int64_t()> clock) {
  // An empty function brings the steady clock back, since calling an empty std::function throws.
  env_.nanoClock = clock ? std::move(clock) : std::function<std::int64_t()>(&SteadyNanos);
}

QStringList SimBridge::warnings() const {
  QStringList out;
  for (const auto& b : boxes_) out << b->warnings();
  return out;
}

ZB_STATUS SimBridge::ZB_CreateDeviceInfoList(std::uint32_t* count) {
  // Written with this-> because the parameter hides the method of the same name. Counting comes
  // before the argument check, so a rejected call counts too.
  this->count(ZbCall::CreateDeviceInfoList);
  if (!count) return ZB_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(listMutex_);
  // The old list is replaced as a whole. With three boxes of which the second is not listed,
  // listed_ becomes 0, 2 and the caller gets 2.
  listed_.clear();
  for (int i = 0; i < boxCount(); ++i)
    if (boxes_[static_cast<std::size_t>(i)]->listed()) listed_.push_back(i);
  *count = static_cast<std::uint32_t>(listed_.size());
  return ZB_OK;
}

// `*count` says how many nodes `list` holds; it comes back as the number filled.
ZB_STATUS SimBridge::ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) {
  this->count(ZbCall::GetDeviceInfoList);
  if (!count || (!list && *count > 0)) return ZB_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(listMutex_);
  // With room for 2 and 3 boxes listed, the first two are filled and *count comes back as 2.
  // Before any ZB_CreateDeviceInfoList the list is empty, so the result is 0.
  const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(listed_.size()));
  for (std::uint32_t i = 0; i < n; ++i) list[i] = boxes_[static_cast<std::size_t>(listed_[i])]->node();
  *count = n;
  return ZB_OK;
}

ZB_STATUS SimBridge::ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) {
  count(ZbCall::OpenEx);
  if (!handle) return ZB_INVALID_PARAMETER;
  *handle = 0;
  // The caller's handle is already 0 here, so a wrong flag or an unknown location leaves a value
  // that boxByHandle() refuses.
  if (flags != ZB_OPEN_BY_LOCATION) return ZB_INVALID_PARAMETER;
  SimBox* b = boxByLocation(locationId);
  if (!b) return ZB_DEVICE_NOT_FOUND;
  return b->open(handle);
}

ZB_STATUS SimBridge::ZB_Close(ZB_HANDLE handle) {
  count(ZbCall::Close);
  // Finding the box and calling it are separate steps, and another thread may close the handle in
  // between, so the box is given the handle as well.
  SimBox* b = boxByHandle(handle);
  return b ? b->close(handle) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) {
  count(ZbCall::SetBaudRate);
  SimBox* b = boxByHandle(handle);
  return b ? b->setBaudRate(handle, baud) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                               std::uint8_t parity) {
  count(ZbCall::SetDataCharacteristics);
  SimBox* b = boxByHandle(handle);
  return b ? b->setDataCharacteristics(handle, wordLength, stopBits, parity) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  count(ZbCall::SetFlowControl);
  SimBox* b = boxByHandle(handle);
  return b ? b->setFlowControl(handle, flow, xon, xoff) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
  count(ZbCall::SetTimeouts);
  SimBox* b = boxByHandle(handle);
  return b ? b->setTimeouts(handle, readMs, writeMs) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) {
  count(ZbCall::SetLatencyTimer);
  SimBox* b = boxByHandle(handle);
  return b ? b->setLatencyTimer(handle, ms) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) {
  count(ZbCall::Purge);
  SimBox* b = boxByHandle(handle);
  return b ? b->purge(handle, mask) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written) {
  this->count(ZbCall::Write);
  // Cleared before the lookup, so an unknown handle reports 0 bytes instead of whatever the
  // variable held. The other handle calls with a result to return do the same.
  if (written) *written = 0;
  SimBox* b = boxByHandle(handle);
  return b ? b->write(handle, buffer, count, written) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) {
  count(ZbCall::GetQueueStatus);
  if (queued) *queued = 0;
  SimBox* b = boxByHandle(handle);
  return b ? b->getQueueStatus(handle, queued) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) {
  this->count(ZbCall::Read);
  if (read) *read = 0;
  SimBox* b = boxByHandle(handle);
  return b ? b->read(handle, buffer, count, read) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetDtr(ZB_HANDLE handle) {
  count(ZbCall::SetDtr);
  SimBox* b = boxByHandle(handle);
  // The four line calls share setLine(); the ZbCall value tells it which line to change and to
  // which level.
  return b ? b->setLine(handle, ZbCall::SetDtr) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_ClrDtr(ZB_HANDLE handle) {
  count(ZbCall::ClrDtr);
  SimBox* b = boxByHandle(handle);
  return b ? b->setLine(handle, ZbCall::ClrDtr) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetRts(ZB_HANDLE handle) {
  count(ZbCall::SetRts);
  SimBox* b = boxByHandle(handle);
  return b ? b->setLine(handle, ZbCall::SetRts) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_ClrRts(ZB_HANDLE handle) {
  count(ZbCall::ClrRts);
  SimBox* b = boxByHandle(handle);
  return b ? b->setLine(handle, ZbCall::ClrRts) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) {
  count(ZbCall::GetModemStatus);
  if (status) *status = 0;
  SimBox* b = boxByHandle(handle);
  return b ? b->getModemStatus(handle, status) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) {
  count(ZbCall::GetBitMode);
  if (pins) *pins = 0;
  SimBox* b = boxByHandle(handle);
  return b ? b->getBitMode(handle, pins) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
  count(ZbCall::SetBitMode);
  SimBox* b = boxByHandle(handle);
  return b ? b->setBitMode(handle, mask, mode) : ZB_INVALID_HANDLE;
}

ZB_STATUS SimBridge::ZB_GetLibraryVersion(std::uint32_t* version) {
  count(ZbCall::GetLibraryVersion);
  if (!version) return ZB_INVALID_PARAMETER;
  *version = bench_.libraryVersion;
  return ZB_OK;
}

ZB_STATUS SimBridge::WaitForQueue(ZB_HANDLE handle, std::uint32_t minBytes, std::uint32_t timeoutMs,
                                  std::uint32_t* queued, const std::atomic<bool>* cancel, QueueWaitPace* /*pace*/) {
  if (!queued) return ZB_INVALID_PARAMETER;
  *queued = 0;
  if (SimBox* b = boxByHandle(handle)) return b->waitForQueue(handle, minBytes, timeoutMs, queued, cancel);
  // No box has this handle: nothing can arrive, so sleep out the time-out.
  const std::uint32_t start = GetTickCount32();
  // Both checks come before the sleep, so a time-out of 0 or a flag already set returns at once.
  // With 5 ms the sleeps end at about 2, 4 and 6 ms, so the wait can run about one slice over.
  while (!(cancel && cancel->load(std::memory_order_acquire)) && TicksSince(start, GetTickCount32()) < timeoutMs)
    std::this_thread::sleep_for(kUnknownHandleSlice);
  return ZB_INVALID_HANDLE;
}

}  // namespace kesto
