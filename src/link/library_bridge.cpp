#include "link/library_bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

#include <algorithm>
#include <vector>

namespace kesto {
namespace {

// Both separators count on every platform, so "libs\zbbrix" is a path on Linux too and gets no
// prefix or suffix.
bool HasFolder(const QString& name) {
  return name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'));
}

// The ".so." test accepts versioned names such as "libzbbrix.so.1", which do not end in ".so".
// Case is ignored, and the suffixes of the other platforms count as well, so "zbbrix.dll" stays
// unchanged on Linux.
bool HasLibrarySuffix(const QString& name) {
  const QString lower = name.toLower();
  return lower.endsWith(QLatin1String(".so")) || lower.contains(QLatin1String(".so.")) ||
         lower.endsWith(QLatin1String(".dll")) || lower.endsWith(QLatin1String(".dylib"));
}

// What to do when the library is nowhere it was looked for.
QString InstallAdvice(const QString& file, bool bareName) {
#if defined(Q_OS_LINUX)
  const QString where = bareName ? QStringLiteral("beside the program or where the system looks for libraries")
                                 : QStringLiteral("at that path");
#else
  const QString where = bareName ? QStringLiteral("beside the program") : QStringLiteral("at that path");
#endif
  return QStringLiteral("ERROR! Install the maker's bridge library \"%1\" %2, or try the simulated bench "
                        "(the menu's \"(simulated bench)\" entry, or --bench FILE).")
      .arg(QFileInfo(file).fileName(), where);
}

}  // namespace

QString LibraryFileName(const QString& nameOrPath) {
  const QString name = nameOrPath.trimmed();
  // An empty name must leave here, or it would come out as "lib.so" on Linux.
  if (name.isEmpty() || HasFolder(name) || HasLibrarySuffix(name)) return name;
#if defined(Q_OS_WIN)
  return name + QStringLiteral(".dll");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("lib") + name + QStringLiteral(".dylib");
#else
  return QStringLiteral("lib") + name + QStringLiteral(".so");
#endif
}

// ---------------------------------------------------------------- LibraryBridge

QString ResolvedLibraryPath(const QString& nameOrPath, const QString& baseFolder) {
  const QString name = nameOrPath.trimmed();
  // A bare name keeps no folder, because the constructor looks beside the program only while the
  // name has none.
  if (name.isEmpty() || !HasFolder(name)) return name;
  // An absolute path ignores the base folder. A relative one is joined to it and tidied:
  // "../libs/x.so" from "/opt/kesto/conf" gives "/opt/kesto/libs/x.so".
  return QDir::cleanPath(QFileInfo(QDir(baseFolder.isEmpty() ? QDir::currentPath() : baseFolder), name)
                             .absoluteFilePath());
}

LibraryBridge::LibraryBridge(const QString& nameOrPath) {
#if defined(Q_OS_WIN)
  // The working folder leaves the search for every library this process loads, the bridge
  // library's own dependencies included.
  static const bool kNoWorkingFolder = SetDllDirectoryW(L"") != 0;
  (void)kNoWorkingFolder;
#endif
  name_ = nameOrPath.trimmed().isEmpty() ? QString::fromLatin1(kDefaultLibrary) : nameOrPath.trimmed();
  // A name is looked for beside the program first; on Linux then where the system looks for
  // libraries (the dynamic loader's path: LD_LIBRARY_PATH, the folders of ld.so.conf, /lib and
  // /usr/lib), where the maker's installer puts it. On Windows beside the program only: no
  // search path of the system nor the working folder is asked. A path names the file itself.
  const QString file = LibraryFileName(name_);
  const bool bareName = !HasFolder(file);
  QString candidate;
  if (!bareName) {
    candidate = ResolvedLibraryPath(file, QString());
  } else {
    const QString programFolder =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    candidate = QDir(programFolder).filePath(file);
  }
  fileName_ = candidate;
  bool found = QFileInfo::exists(candidate);
  if (!found) {
    errors_ << QStringLiteral("ERROR! Bridge library: tried \"%1\": file not found.")
                   .arg(QDir::toNativeSeparators(candidate));
  } else {
    tryLoad(candidate);
  }
#if defined(Q_OS_LINUX)
  if (!found && bareName) found = trySystemSearch(file);
#endif
  if (!library_) {
    errors_.prepend(QStringLiteral("ERROR! Bridge library \"%1\" could not be loaded.").arg(name_));
    if (!found) errors_ << InstallAdvice(file, bareName);
    return;
  }
  if (!resolveAll()) {
    library_->unload();
    library_.reset();
    return;
  }
  simulated_ = reinterpret_cast<zbapi::SimulatedBenchFn>(library_->resolve(KESTO_ZB_SIMULATED_MARKER));
  errors_.clear();
  bound_ = true;
}

LibraryBridge::~LibraryBridge() {
  if (library_) library_->unload();
}

#if defined(Q_OS_LINUX)
bool LibraryBridge::trySystemSearch(const QString& file) {
  // The bare file name: the dynamic loader searches its own path for it. QLibrary would try
  // other spellings of the name too; the loader is given exactly this one.
  auto library = std::make_unique<QLibrary>();
  library->setFileName(file);
  if (!library->load()) {
    const QString reason = library->errorString();
    // "cannot open shared object file: No such file or directory": not there at all.
    const bool absent = reason.contains(QLatin1String("No such file"));
    errors_ << QStringLiteral("ERROR! Bridge library: tried \"%1\" where the system looks for libraries: %2")
                   .arg(file, absent ? QStringLiteral("not found.") : reason);
    return !absent;
  }
  fileName_ = library->fileName();
  library_ = std::move(library);
  return true;
}
#endif

// The QLibrary stays local until load() succeeds. A non-null library_ therefore means a loaded
// library, which the constructor and destructor rely on.
bool LibraryBridge::tryLoad(const QString& file) {
  auto library = std::make_unique<QLibrary>(file);
  if (!library->load()) {
    errors_ << QStringLiteral("ERROR! Bridge library: tried \"%1\": %2")
                   .arg(QDir::toNativeSeparators(file), library->errorString());
    return false;
  }
  fileName_ = library->fileName();
  library_ = std::move(library);
  return true;
}

// All or nothing: every symbol is looked up even after one is missing, so the error can name them
// all, and a single gap clears the pointers that were found.
bool LibraryBridge::resolveAll() {
  QStringList missing;
// One list entry serves as both the symbol text and the member name: ZB_Close is looked up as
// "ZB_Close" and stored in ZB_Close_.
#define KESTO_ZB_RESOLVE(name, params)                                                 \
  name##_ = reinterpret_cast<zbapi::name##Fn>(library_->resolve(#name));               \
  if (!name##_) missing << QStringLiteral(#name);
  KESTO_ZB_FUNCTIONS(KESTO_ZB_RESOLVE)
#undef KESTO_ZB_RESOLVE
  if (missing.isEmpty()) return true;
#define KESTO_ZB_CLEAR(name, params) name##_ = nullptr;
  KESTO_ZB_FUNCTIONS(KESTO_ZB_CLEAR)
#undef KESTO_ZB_CLEAR
  errors_.clear();
  errors_ << QStringLiteral("ERROR! Bridge library \"%1\" could not be used.").arg(QDir::toNativeSeparators(fileName_));
  errors_ << QStringLiteral("ERROR! Bridge library: missing symbols: %1.").arg(missing.join(QStringLiteral(", ")));
  return false;
}

QString LibraryBridge::simulatedBench() const {
  if (!bound_ || !simulated_) return {};
  // A null answer from the marker function becomes an empty text. The bytes are converted into a
  // QString, so the result does not depend on the library's memory.
  const char* bench = simulated_();
  return QString::fromUtf8(bench ? bench : "");
}

QString LibraryBridge::describe() const {
  // Tested before the plain bound case, which a simulated library would also meet.
  if (bound_ && simulated_)
    return QStringLiteral("simulated bench library \"%1\" (%2)")
        .arg(QDir::toNativeSeparators(fileName_), simulatedBench());
  if (bound_) return QStringLiteral("bridge library \"%1\"").arg(QDir::toNativeSeparators(fileName_));
  return QStringLiteral("bridge library \"%1\" (not loaded)").arg(name_);
}

ZB_STATUS LibraryBridge::ZB_CreateDeviceInfoList(std::uint32_t* count) {
  if (!count) return ZB_INVALID_PARAMETER;
  *count = 0;
  if (!bound_) return ZB_OTHER_ERROR;
  const ZB_STATUS status = ZB_CreateDeviceInfoList_(count);
  // A failed create stores 0, so a count from an earlier list cannot size the next fetch. Relaxed
  // order is enough, as no other data is published through this number.
  listedCount_.store(status == ZB_OK ? *count : 0, std::memory_order_relaxed);
  return status;
}

// The library fills as many nodes as its list holds, whatever the caller's array: it gets a
// buffer of that size here, and the caller's array receives at most `*count` nodes. A list
// said to hold more than kMaxListedDevices nodes is a garbled count: it is never fetched,
// so nothing is allocated for it and the library writes into no buffer sized from it.
ZB_STATUS LibraryBridge::ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) {
  // A null list is accepted when the caller asks for zero nodes.
  if (!count || (!list && *count > 0)) return ZB_INVALID_PARAMETER;
  // The caller's capacity has to be read before *count is zeroed below.
  const std::uint32_t capacity = std::min(*count, kMaxListedDevices);
  *count = 0;
  if (!bound_) return ZB_OTHER_ERROR;
  const std::uint32_t listed = listedCount_.load(std::memory_order_relaxed);
  if (listed > kMaxListedDevices) return ZB_OTHER_ERROR;
  // With room for 2 nodes at the caller and 5 in the list, room is 5, so the library can write all
  // 5 here and the caller receives the first 2.
  const std::uint32_t room = std::max(capacity, listed);
  // The extra node keeps data() non-null even when room is 0.
  std::vector<ZbDeviceInfoNode> nodes(std::size_t{room} + 1);
  std::uint32_t got = room;
  const ZB_STATUS status = ZB_GetDeviceInfoList_(nodes.data(), &got);
  if (status != ZB_OK) return status;
  // Capping by room as well keeps the copy inside the buffer when the library reports more nodes
  // than it was offered.
  const std::uint32_t n = std::min({got, capacity, room});
  std::copy_n(nodes.begin(), n, list);
  *count = n;
  return status;
}

ZB_STATUS LibraryBridge::ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) {
  if (!handle) return ZB_INVALID_PARAMETER;
  *handle = 0;
  if (!bound_) return ZB_OTHER_ERROR;
  const ZB_STATUS status = ZB_OpenEx_(locationId, flags, handle);
  // A failed open may have written something to the handle; zeroing it keeps a caller from taking
  // it for an open port.
  if (status != ZB_OK) *handle = 0;
  return status;
}

ZB_STATUS LibraryBridge::ZB_Close(ZB_HANDLE handle) { return bound_ ? ZB_Close_(handle) : ZB_OTHER_ERROR; }

ZB_STATUS LibraryBridge::ZB_SetBaudRate(ZB_HANDLE handle, std::uint32_t baud) {
  return bound_ ? ZB_SetBaudRate_(handle, baud) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_SetDataCharacteristics(ZB_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                                   std::uint8_t parity) {
  return bound_ ? ZB_SetDataCharacteristics_(handle, wordLength, stopBits, parity) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_SetFlowControl(ZB_HANDLE handle, std::uint16_t flow, std::uint8_t xon,
                                           std::uint8_t xoff) {
  return bound_ ? ZB_SetFlowControl_(handle, flow, xon, xoff) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_SetTimeouts(ZB_HANDLE handle, std::uint32_t readMs, std::uint32_t writeMs) {
  return bound_ ? ZB_SetTimeouts_(handle, readMs, writeMs) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_SetLatencyTimer(ZB_HANDLE handle, std::uint8_t ms) {
  if (!bound_) return ZB_OTHER_ERROR;
  const ZB_STATUS status = ZB_SetLatencyTimer_(handle, ms);
  // Called only for a value the library accepted; a refused one is not noted.
  if (status == ZB_OK) noteLatencyTimer(ms);
  return status;
}

ZB_STATUS LibraryBridge::ZB_Purge(ZB_HANDLE handle, std::uint32_t mask) {
  return bound_ ? ZB_Purge_(handle, mask) : ZB_OTHER_ERROR;
}

// A count reported beyond what was asked is never passed on.
ZB_STATUS LibraryBridge::ZB_Write(ZB_HANDLE handle, const void* buffer, std::uint32_t count,
                                  std::uint32_t* written) {
  if (!written || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  *written = 0;
  if (!bound_) return ZB_OTHER_ERROR;
  // Status and count are independent: the count is kept on an error too, capped at the request.
  // With 10 bytes asked and 4000 reported, the caller sees 10.
  const ZB_STATUS status = ZB_Write_(handle, buffer, count, written);
  *written = std::min(*written, count);
  return status;
}

ZB_STATUS LibraryBridge::ZB_GetQueueStatus(ZB_HANDLE handle, std::uint32_t* queued) {
  if (!queued) return ZB_INVALID_PARAMETER;
  *queued = 0;
  // Unlike the byte counts of reads and writes, this number is passed on uncapped; drainReceived
  // and lookFor split it into pieces that fit their buffer.
  return bound_ ? ZB_GetQueueStatus_(handle, queued) : ZB_OTHER_ERROR;
}

// The cap below matters to callers that walk their buffer by the returned count.
ZB_STATUS LibraryBridge::ZB_Read(ZB_HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* read) {
  if (!read || (!buffer && count > 0)) return ZB_INVALID_PARAMETER;
  *read = 0;
  if (!bound_) return ZB_OTHER_ERROR;
  const ZB_STATUS status = ZB_Read_(handle, buffer, count, read);
  *read = std::min(*read, count);
  return status;
}

ZB_STATUS LibraryBridge::ZB_SetDtr(ZB_HANDLE handle) { return bound_ ? ZB_SetDtr_(handle) : ZB_OTHER_ERROR; }
ZB_STATUS LibraryBridge::ZB_ClrDtr(ZB_HANDLE handle) { return bound_ ? ZB_ClrDtr_(handle) : ZB_OTHER_ERROR; }
ZB_STATUS LibraryBridge::ZB_SetRts(ZB_HANDLE handle) { return bound_ ? ZB_SetRts_(handle) : ZB_OTHER_ERROR; }
ZB_STATUS LibraryBridge::ZB_ClrRts(ZB_HANDLE handle) { return bound_ ? ZB_ClrRts_(handle) : ZB_OTHER_ERROR; }

ZB_STATUS LibraryBridge::ZB_GetModemStatus(ZB_HANDLE handle, std::uint32_t* status) {
  if (!status) return ZB_INVALID_PARAMETER;
  *status = 0;
  return bound_ ? ZB_GetModemStatus_(handle, status) : ZB_OTHER_ERROR;
}

// Zero can also be a real pin state, so only the status tells a reading from a failure; SetLeds
// stops on a failed one before it changes any pin.
ZB_STATUS LibraryBridge::ZB_GetBitMode(ZB_HANDLE handle, std::uint8_t* pins) {
  if (!pins) return ZB_INVALID_PARAMETER;
  *pins = 0;
  return bound_ ? ZB_GetBitMode_(handle, pins) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_SetBitMode(ZB_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
  return bound_ ? ZB_SetBitMode_(handle, mask, mode) : ZB_OTHER_ERROR;
}

ZB_STATUS LibraryBridge::ZB_GetLibraryVersion(std::uint32_t* version) {
  if (!version) return ZB_INVALID_PARAMETER;
  *version = 0;
  return bound_ ? ZB_GetLibraryVersion_(version) : ZB_OTHER_ERROR;
}

// ---------------------------------------------------------------- UnavailableBridge

UnavailableBridge::UnavailableBridge(QStringList reasons) : reasons_(std::move(reasons)) {}

QString UnavailableBridge::describe() const {
  if (reasons_.isEmpty()) return QStringLiteral("no bridge");
  // The reasons are joined by blanks into a single line.
  return QStringLiteral("no bridge: ") + reasons_.join(QLatin1Char(' '));
}

namespace {
// T follows from the pointer, so one helper clears a count, a handle or a pin byte. A null pointer
// is tolerated and still gives ZB_OTHER_ERROR, where LibraryBridge answers ZB_INVALID_PARAMETER.
template <typename T>
ZB_STATUS Unavailable(T* out) {
  if (out) *out = T{};
  return ZB_OTHER_ERROR;
}
}  // namespace

ZB_STATUS UnavailableBridge::ZB_CreateDeviceInfoList(std::uint32_t* count) { return Unavailable(count); }
// The node array is left untouched; the zero count says that none of it was filled.
ZB_STATUS UnavailableBridge::ZB_GetDeviceInfoList(ZbDeviceInfoNode*, std::uint32_t* count) {
  return Unavailable(count);
}
ZB_STATUS UnavailableBridge::ZB_OpenEx(std::uint32_t, std::uint32_t, ZB_HANDLE* handle) { return Unavailable(handle); }
ZB_STATUS UnavailableBridge::ZB_Close(ZB_HANDLE) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_SetBaudRate(ZB_HANDLE, std::uint32_t) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_SetDataCharacteristics(ZB_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) {
  return ZB_OTHER_ERROR;
}
ZB_STATUS UnavailableBridge::ZB_SetFlowControl(ZB_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) {
  return ZB_OTHER_ERROR;
}
ZB_STATUS UnavailableBridge::ZB_SetTimeouts(ZB_HANDLE, std::uint32_t, std::uint32_t) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_SetLatencyTimer(ZB_HANDLE, std::uint8_t) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_Purge(ZB_HANDLE, std::uint32_t) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_Write(ZB_HANDLE, const void*, std::uint32_t, std::uint32_t* written) {
  return Unavailable(written);
}
// The error status ends drainReceived and lookFor before their read loops start.
ZB_STATUS UnavailableBridge::ZB_GetQueueStatus(ZB_HANDLE, std::uint32_t* queued) { return Unavailable(queued); }
ZB_STATUS UnavailableBridge::ZB_Read(ZB_HANDLE, void*, std::uint32_t, std::uint32_t* read) { return Unavailable(read); }
ZB_STATUS UnavailableBridge::ZB_SetDtr(ZB_HANDLE) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_ClrDtr(ZB_HANDLE) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_SetRts(ZB_HANDLE) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_ClrRts(ZB_HANDLE) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_GetModemStatus(ZB_HANDLE, std::uint32_t* status) { return Unavailable(status); }
ZB_STATUS UnavailableBridge::ZB_GetBitMode(ZB_HANDLE, std::uint8_t* pins) { return Unavailable(pins); }
ZB_STATUS UnavailableBridge::ZB_SetBitMode(ZB_HANDLE, std::uint8_t, std::uint8_t) { return ZB_OTHER_ERROR; }
ZB_STATUS UnavailableBridge::ZB_GetLibraryVersion(std::uint32_t* version) { return Unavailable(version); }

}  // namespace kesto
