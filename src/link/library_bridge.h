#pragma once
// The bridge layer over the maker's shared library (ZBBRIX), bound at start-up by dynamic
// loading: the library is found by name beside the program ("zbbrix" gives libzbbrix.so,
// zbbrix.dll or libzbbrix.dylib there), on Linux then where the dynamic loader looks for
// libraries, or a path names the file itself; on Windows no system search path, and never
// the working folder, is searched. Every ZB_* symbol is resolved by name.
// A missing library or symbol never crashes: the backend stays unbound, every call returns
// a non-zero status, and errors() tells what was tried and why it failed.
//
// UnavailableBridge stands in when no backend could be bound at all.

#include "link/bridge.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace kesto {

// The C interface of the library: C linkage, __stdcall on 32-bit Windows, pointer-sized
// handles and the device-info node of bridge.h (104 bytes in 64-bit builds, 100 in 32-bit
// ones). Each X(name, parameters) below is one symbol.
#if defined(_WIN32) && !defined(_WIN64)
#define KESTO_ZB_API __stdcall
#else
#define KESTO_ZB_API
#endif

#define KESTO_ZB_FUNCTIONS(X)                                                                       \
  X(ZB_CreateDeviceInfoList, (std::uint32_t * count))                                              \
  X(ZB_GetDeviceInfoList, (ZbDeviceInfoNode * list, std::uint32_t * count))                        \
  X(ZB_OpenEx, (std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE * handle))                \
  X(ZB_Close, (ZB_HANDLE handle))                                                                  \
  X(ZB_SetBaudRate, (ZB_HANDLE handle, std::uint32_t baud))                                        \
  X(ZB_SetDataCharacteristics,                                                                     \
    (ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits, std::uint8_t parity))       \
  X(ZB_SetFlowControl, (ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff)) \
  X(ZB_SetTimeouts, (ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs))               \
  X(ZB_SetLatencyTimer, (ZB_HANDLE handle, std::uint8_t ms))                                       \
  X(ZB_Purge, (ZB_HANDLE handle, std::uint32_t mask))                                              \
  X(ZB_Write, (ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written)) \
  X(ZB_GetQueueStatus, (ZB_HANDLE handle, std::uint32_t * queued))                                 \
  X(ZB_Read, (ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read))           \
  X(ZB_SetDtr, (ZB_HANDLE handle))                                                                 \
  X(ZB_ClrDtr, (ZB_HANDLE handle))                                                                 \
  X(ZB_SetRts, (ZB_HANDLE handle))                                                                 \
  X(ZB_ClrRts, (ZB_HANDLE handle))                                                                 \
  X(ZB_GetModemStatus, (ZB_HANDLE handle, std::uint32_t * status))                                 \
  X(ZB_GetBitMode, (ZB_HANDLE handle, std::uint8_t * pins))                                        \
  X(ZB_SetBitMode, (ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode))                       \
  X(ZB_GetLibraryVersion, (std::uint32_t * version))

// Exported by the simulated bench built as a library (and by no real one): the bench file
// in use, or why there is no bench.
#define KESTO_ZB_SIMULATED_MARKER "KESTO_SimulatedBench"

namespace zbapi {
using SimulatedBenchFn = const char*(KESTO_ZB_API*)();
#define KESTO_ZB_POINTER_TYPE(name, params) using name##Fn = ZB_STATUS(KESTO_ZB_API*) params;
KESTO_ZB_FUNCTIONS(KESTO_ZB_POINTER_TYPE)
#undef KESTO_ZB_POINTER_TYPE
}  // namespace zbapi

// The platform's file name of a library given by name: "zbbrix" -> "libzbbrix.so" (Linux),
// "zbbrix.dll" (Windows), "libzbbrix.dylib" (macOS). A name with a folder or a file suffix
// is taken as it stands.
QString LibraryFileName(const QString& nameOrPath);

// A library as the settings or the command line name it: a bare name stays as it is (it is
// looked for beside the program, on Linux then on the system's library path); a relative path is taken from `baseFolder` (the settings
// file's folder, or the current folder for the command line; empty: the current folder).
QString ResolvedLibraryPath(const QString& nameOrPath, const QString& baseFolder);

class LibraryBridge : public Bridge {
 public:
  static constexpr const char* kDefaultLibrary = "zbbrix";

  // Loads and binds the library; see bound() and errors().
  explicit LibraryBridge(const QString& nameOrPath = QString::fromLatin1(kDefaultLibrary));
  ~LibraryBridge() override;
  LibraryBridge(const LibraryBridge&) = delete;
  LibraryBridge& operator=(const LibraryBridge&) = delete;

  // True when the library was loaded and every symbol resolved.
  bool bound() const { return bound_; }
  // What was tried and why it failed, one full line each, each an error line that begins
  // "ERROR! "; empty when bound.
  QStringList errors() const { return errors_; }
  // The file that was loaded (or the last one tried).
  QString fileName() const { return fileName_; }

  // Simulated when the library exports the marker of the simulated bench.
  bool isSimulated() const override { return simulated_ != nullptr; }
  // The simulated bench library's bench file (or why it has none); empty for a real library.
  QString simulatedBench() const;
  QString describe() const override;

  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override;
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) override;
  ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) override;
  ZB_STATUS ZB_Close(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) override;
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                      std::uint8_t parity) override;
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) override;
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) override;
  ZB_STATUS ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) override;
  ZB_STATUS ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) override;
  ZB_STATUS ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  ZB_STATUS ZB_SetDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) override;
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) override;
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override;
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) override;

 private:
  zbapi::SimulatedBenchFn simulated_ = nullptr;
  bool tryLoad(const QString& file);
  // Linux: `file` (a bare file name) loaded from the dynamic loader's search path. False when
  // it is not there at all.
  bool trySystemSearch(const QString& file);
  bool resolveAll();

  std::unique_ptr<QLibrary> library_;
  QString name_;
  QString fileName_;
  QStringList errors_;
  bool bound_ = false;
  std::atomic<std::uint32_t> listedCount_{0};  // nodes in the library's list after the last create

#define KESTO_ZB_POINTER_MEMBER(name, params) zbapi::name##Fn name##_ = nullptr;
  KESTO_ZB_FUNCTIONS(KESTO_ZB_POINTER_MEMBER)
#undef KESTO_ZB_POINTER_MEMBER
};

// The backend when nothing could be bound: every call returns a non-zero status and gives
// zeros in its out-values (no device, no handle, no version).
class UnavailableBridge : public Bridge {
 public:
  explicit UnavailableBridge(QStringList reasons);

  QStringList reasons() const { return reasons_; }
  bool isSimulated() const override { return false; }
  QString describe() const override;

  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override;
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) override;
  ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) override;
  ZB_STATUS ZB_Close(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) override;
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                      std::uint8_t parity) override;
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) override;
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) override;
  ZB_STATUS ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) override;
  ZB_STATUS ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) override;
  ZB_STATUS ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  ZB_STATUS ZB_SetDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE handle) override;
  ZB_STATUS ZB_SetRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_ClrRts(ZB_HANDLE handle) override;
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) override;
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) override;
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) override;
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) override;

 private:
  QStringList reasons_;
};

}  // namespace kesto
