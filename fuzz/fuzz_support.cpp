#include "fuzz_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kesto::fuzz {

void InitApplication(int* argc, char*** argv) {
  // The application keeps a reference to its argument count: both live as long as the
  // process, and the application is never destroyed (the fuzzer ends with exit()).
  static int count = 1;
  static char* args[] = {(*argc > 0) ? (*argv)[0] : nullptr, nullptr};
  static QCoreApplication* app = new QCoreApplication(count, args);
  (void)app;
}

QString ScratchTemplate() {
  const QFileInfo shm(QStringLiteral("/dev/shm"));
  const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
  return QDir(base).filePath(QStringLiteral("kesto-fuzz-XXXXXX"));
}

ZB_STATUS FuzzBridge::status() {
  ++calls_;
  if (data_.remaining_bytes() == 0) return ZB_IO_ERROR;
  const auto pick = data_.ConsumeIntegral<std::uint8_t>();
  if (pick < 200) return ZB_OK;
  static constexpr ZB_STATUS kFailures[] = {ZB_INVALID_HANDLE, ZB_DEVICE_NOT_FOUND, ZB_DEVICE_NOT_OPENED,
                                            ZB_IO_ERROR,       ZB_OTHER_ERROR,      0xFFFFFFFFu};
  return kFailures[pick % std::size(kFailures)];
}

std::uint32_t FuzzBridge::count() {
  switch (data_.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return data_.ConsumeIntegral<std::uint32_t>();                     // anything at all
    case 1: return data_.ConsumeIntegralInRange<std::uint32_t>(120, 300);      // around a block reply and the 256-byte buffers
    case 2: return 0xFFFFFFFFu - data_.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    default: return data_.ConsumeIntegralInRange<std::uint32_t>(0, 4);       // a few bytes
  }
}

ZB_STATUS FuzzBridge::ZB_CreateDeviceInfoList(std::uint32_t* n) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *n = count();
  return s;
}

ZB_STATUS FuzzBridge::ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* n) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  // Room for as many nodes as the caller says; the fill and the count reported are the fuzzer's.
  const std::uint32_t room = *n;
  const std::uint32_t fill = std::min<std::uint32_t>(room, data_.ConsumeIntegralInRange<std::uint32_t>(0, 12));
  for (std::uint32_t i = 0; i < fill; ++i) {
    ZbDeviceInfoNode node;
    std::memset(&node, 0, sizeof node);
    const std::vector<std::uint8_t> raw = data_.ConsumeBytes<std::uint8_t>(sizeof node);
    if (!raw.empty()) std::memcpy(&node, raw.data(), raw.size());
    if (data_.ConsumeBool()) {  // often a plausible box: type 5, "KESTO-1A", closed
      node.Type = ZB_DEVICE_TYPE_KESTO;
      std::memcpy(node.Description, "KESTO-1A", 9);
      node.ftHandle = 0;
    }
    list[i] = node;
  }
  *n = data_.ConsumeBool() ? fill : count();
  return s;
}

ZB_STATUS FuzzBridge::ZB_OpenEx(std::uint32_t, std::uint32_t, ZB_HANDLE* handle) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *handle = data_.ConsumeBool() ? 0x100u + data_.ConsumeIntegralInRange<std::uint32_t>(0, 15) : data_.ConsumeIntegral<std::uint32_t>();
  return s;
}

ZB_STATUS FuzzBridge::ZB_Write(ZB_HANDLE, const void* buffer, std::uint32_t n, std::uint32_t* written) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  // Every byte the caller hands over is looked at, as a library sending it would.
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  volatile std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  *written = data_.ConsumeBool() ? n : count();
  return s;
}

ZB_STATUS FuzzBridge::ZB_GetQueueStatus(ZB_HANDLE, std::uint32_t* queued) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *queued = count();
  return s;
}

ZB_STATUS FuzzBridge::ZB_Read(ZB_HANDLE, void* buffer, std::uint32_t n, std::uint32_t* read) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  // Fills at most the room asked for; the count reported back may be anything.
  const std::uint32_t fill = std::min<std::uint32_t>(n, data_.ConsumeIntegralInRange<std::uint32_t>(0, 300));
  const std::vector<std::uint8_t> bytes = data_.ConsumeBytes<std::uint8_t>(fill);
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *read = data_.ConsumeBool() ? static_cast<std::uint32_t>(bytes.size()) : count();
  return s;
}

ZB_STATUS FuzzBridge::ZB_GetModemStatus(ZB_HANDLE, std::uint32_t* modem) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *modem = data_.ConsumeIntegral<std::uint32_t>();
  return s;
}

ZB_STATUS FuzzBridge::ZB_GetBitMode(ZB_HANDLE, std::uint8_t* pins) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *pins = data_.ConsumeIntegral<std::uint8_t>();
  return s;
}

ZB_STATUS FuzzBridge::ZB_GetLibraryVersion(std::uint32_t* version) {
  std::lock_guard<std::mutex> lock(m_);
  const ZB_STATUS s = status();
  *version = data_.ConsumeIntegral<std::uint32_t>();
  return s;
}

}  // namespace kesto::fuzz
