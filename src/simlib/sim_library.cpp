// The simulated bench as a shared library (kesto_simbridge): the same C calls as the maker's
// bridge library, with the same binary interface (C linkage, __stdcall on 32-bit Windows,
// pointer-sized handles, the node of bridge.h), answering as the bench described by the file
// that the environment variable KESTO_SIM_BENCH names. It also exports KESTO_SimulatedBench,
// which tells the library backend that this is no real hardware.
//
// The bench is made at the first call that needs it. While none of its ports is open, a new
// device list (ZB_CreateDeviceInfoList) or ZB_GetLibraryVersion makes it afresh when the
// variable names another file (a variable unset later leaves the bench as it is).
// A bench file that cannot be used lists no device and fails every port call; the reasons
// are what KESTO_SimulatedBench returns.
//
// When the variable KESTO_SIM_CALL_LOG names a file, every call that opens or closes a port
// or sets a socket line is appended to it as it returns, one line each, written at once (so
// that a process that ends abruptly leaves them all): "ZB_OpenEx <location> <handle>
// <status>", "ZB_SetDtr <handle> <status>" (also ZB_ClrDtr, ZB_SetRts, ZB_ClrRts, ZB_Close),
// numbers in hexadecimal. Tests read from it what a program did to the boxes before it ended.

#include "link/bridge.h"
#include "link/library_bridge.h"
#include "sim/sim_bridge.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>
#include <mutex>
#include <shared_mutex>

#if defined(_WIN32)
#define KESTO_SIMLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define KESTO_SIMLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace kesto {
namespace {

constexpr const char* kBenchVariable = "KESTO_SIM_BENCH";
constexpr const char* kCallLogVariable = "KESTO_SIM_CALL_LOG";

// One line of the call log (KESTO_SIM_CALL_LOG), when there is one.
void LogCall(const char* name, const QByteArray& arguments, ZB_STATUS status) {
  static std::mutex mutex;
  const QString path = qEnvironmentVariable(kCallLogVariable);
  if (path.isEmpty()) return;
  const std::lock_guard<std::mutex> lock(mutex);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return;
  file.write(QByteArray(name) + ' ' + arguments + ' ' + QByteArray::number(status, 16) + '\n');
}

QByteArray HandleText(ZB_HANDLE h) { return QByteArray::number(static_cast<qulonglong>(h), 16); }

class BenchHolder {
 public:
  // The bench for a port call: the current one, never replaced while a port call runs.
  template <typename F>
  ZB_STATUS withBench(F&& f) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    ensureLocked(lock);
    if (!bench_) return ZB_DEVICE_NOT_FOUND;
    return f(*bench_);
  }

  // A new device list: the bench is made afresh first when the variable names another file
  // and none of its ports is open.
  ZB_STATUS createList(std::uint32_t* count) {
    refresh();
    return withBench([&](SimBridge& b) { return b.ZB_CreateDeviceInfoList(count); });
  }

  // Makes the bench afresh when the variable names another file and no port is open.
  void refresh() {
    const QString wanted = WantedFile();
    bool current = false;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      current = made_ && (wanted.isEmpty() || wanted == file_);
    }
    if (!current) {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      if (!made_ || (!wanted.isEmpty() && wanted != file_ && !anyPortOpen())) makeLocked(wanted);
    }
  }

  QByteArray describe() {
    refresh();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return description_;
  }

 private:
  static QString WantedFile() {
    const QString file = qEnvironmentVariable(kBenchVariable).trimmed();
    return file.isEmpty() ? file : QFileInfo(file).absoluteFilePath();
  }

  void ensureLocked(std::shared_lock<std::shared_mutex>& shared) {
    if (made_) return;
    shared.unlock();
    {
      std::unique_lock<std::shared_mutex> lock(mutex_);
      if (!made_) makeLocked(WantedFile());
    }
    shared.lock();
  }

  bool anyPortOpen() {
    if (!bench_) return false;
    for (int i = 0; i < bench_->boxCount(); ++i)
      if (bench_->box(i)->handle() != 0) return true;
    return false;
  }

  void makeLocked(const QString& file) {
    made_ = true;
    file_ = file;
    bench_.reset();
    QStringList errors;
    if (file.isEmpty()) {
      errors << QStringLiteral("no bench file: set %1 to one.").arg(QLatin1String(kBenchVariable));
    } else {
      bench_ = SimBridge::fromFile(file, &errors);
    }
    description_ = bench_ ? QDir::toNativeSeparators(file).toUtf8()
                          : QStringLiteral("simulated bench not started: %1").arg(errors.join(QLatin1Char(' '))).toUtf8();
  }

  std::shared_mutex mutex_;
  bool made_ = false;
  QString file_;
  std::unique_ptr<SimBridge> bench_;
  QByteArray description_;
};

BenchHolder& Holder() {
  static BenchHolder holder;
  return holder;
}

}  // namespace
}  // namespace kesto

using kesto::Holder;
using kesto::SimBridge;
using kesto::ZB_HANDLE;
using kesto::ZB_STATUS;
using kesto::ZbDeviceInfoNode;

// The marker of a simulated bench: the bench file in use, or why there is no bench.
KESTO_SIMLIB_EXPORT const char* KESTO_ZB_API KESTO_SimulatedBench() {
  thread_local QByteArray text;
  text = Holder().describe();
  return text.constData();
}

// The PROGRAM button of the box at `locationId`, pressed (non-zero) or let go, as a person at
// the bench would: for tests and demonstrations that press it at a moment of their choosing.
KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API KESTO_SimPressButton(std::uint32_t locationId, int pressed) {
  return Holder().withBench([&](SimBridge& b) {
    kesto::SimBox* box = b.boxByLocation(locationId);
    if (!box) return kesto::ZB_DEVICE_NOT_FOUND;
    if (pressed) box->pressButton();
    else box->releaseButton();
    return kesto::ZB_OK;
  });
}

KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API ZB_CreateDeviceInfoList(std::uint32_t* count) {
  if (count) *count = 0;
  return Holder().createList(count);
}

// The library's own contract: the whole list of the last create is written into `list`.
KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) {
  return Holder().withBench([&](SimBridge& b) { return b.ZB_GetDeviceInfoList(list, count); });
}

#define KESTO_SIMLIB_FORWARD(name, params, args)                                   \
  KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API name params {                         \
    return Holder().withBench([&](SimBridge& b) { return b.name args; });          \
  }

// The calls of the call log: forwarded, then logged with the handle.
#define KESTO_SIMLIB_FORWARD_LOGGED(name)                                                          \
  KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API name(ZB_HANDLE h) {                                   \
    const ZB_STATUS status = Holder().withBench([&](SimBridge& b) { return b.name(h); });          \
    kesto::LogCall(#name, kesto::HandleText(h), status);                                           \
    return status;                                                                                 \
  }

KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) {
  const ZB_STATUS status =
      Holder().withBench([&](SimBridge& b) { return b.ZB_OpenEx(locationId, flags, handle); });
  kesto::LogCall("ZB_OpenEx",
                 QByteArray::number(locationId, 16) + ' ' + kesto::HandleText(status == kesto::ZB_OK && handle ? *handle : 0),
                 status);
  return status;
}
KESTO_SIMLIB_FORWARD_LOGGED(ZB_Close)
KESTO_SIMLIB_FORWARD(ZB_SetBaudRate, (ZB_HANDLE h, std::uint32_t baud), (h, baud))
KESTO_SIMLIB_FORWARD(ZB_SetDataCharacteristics,
                     (ZB_HANDLE h, std::uint8_t wordLength, std::uint8_t stopBits, std::uint8_t parity),
                     (h, wordLength, stopBits, parity))
KESTO_SIMLIB_FORWARD(ZB_SetFlowControl, (ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff),
                     (h, flow, xon, xoff))
KESTO_SIMLIB_FORWARD(ZB_SetTimeouts, (ZB_HANDLE h, std::uint32_t readMs, std::uint32_t writeMs), (h, readMs, writeMs))
KESTO_SIMLIB_FORWARD(ZB_SetLatencyTimer, (ZB_HANDLE h, std::uint8_t ms), (h, ms))
KESTO_SIMLIB_FORWARD(ZB_Purge, (ZB_HANDLE h, std::uint32_t mask), (h, mask))
KESTO_SIMLIB_FORWARD(ZB_Write, (ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written),
                     (h, buffer, count, written))
KESTO_SIMLIB_FORWARD(ZB_GetQueueStatus, (ZB_HANDLE h, std::uint32_t* queued), (h, queued))
KESTO_SIMLIB_FORWARD(ZB_Read, (ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read),
                     (h, buffer, count, read))
KESTO_SIMLIB_FORWARD_LOGGED(ZB_SetDtr)
KESTO_SIMLIB_FORWARD_LOGGED(ZB_ClrDtr)
KESTO_SIMLIB_FORWARD_LOGGED(ZB_SetRts)
KESTO_SIMLIB_FORWARD_LOGGED(ZB_ClrRts)
KESTO_SIMLIB_FORWARD(ZB_GetModemStatus, (ZB_HANDLE h, std::uint32_t* status), (h, status))
KESTO_SIMLIB_FORWARD(ZB_GetBitMode, (ZB_HANDLE h, std::uint8_t* pins), (h, pins))
KESTO_SIMLIB_FORWARD(ZB_SetBitMode, (ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode), (h, mask, mode))
KESTO_SIMLIB_EXPORT ZB_STATUS KESTO_ZB_API ZB_GetLibraryVersion(std::uint32_t* version) {
  Holder().refresh();
  return Holder().withBench([&](SimBridge& b) { return b.ZB_GetLibraryVersion(version); });
}
