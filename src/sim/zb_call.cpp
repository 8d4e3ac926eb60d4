/*
 * Maps ZbCall values to their ZB_* names and back through one table, by direct index one way and
 * linear search the other.
 */
#include "sim/zb_call.h"

namespace kesto {
namespace {

// Must keep the order of ZbCall, whose values index it; a missing entry still compiles and leaves
// a null pointer at the end.
constexpr std::array<const char*, kZbCallCount> kNames = {
    "ZB_CreateDeviceInfoList",
    "ZB_GetDeviceInfoList",
    "ZB_OpenEx",
    "ZB_Close",
    "ZB_SetBaudRate",
    "ZB_SetDataCharacteristics",
    "ZB_SetFlowControl",
    "ZB_SetTimeouts",
    "ZB_SetLatencyTimer",
    "ZB_Purge",
    "ZB_Write",
    "ZB_GetQueueStatus",
    "ZB_Read",
    "ZB_SetDtr",
    "ZB_ClrDtr",
    "ZB_SetRts",
    "ZB_ClrRts",
    "ZB_GetModemStatus",
    "ZB_GetBitMode",
    "ZB_SetBitMode",
    "ZB_GetLibraryVersion",
};

}  // namespace

const char* ZbCallName(ZbCall call) { return kNames[Index(call)]; }

std::optional<ZbCall> ZbCallFromName(const QString& name) {
  QString wanted = name.trimmed();
  // "close" becomes "ZB_close" and matches index 3; empty input becomes "ZB_" and matches nothing.
  if (!wanted.startsWith(QLatin1String("ZB_"), Qt::CaseInsensitive)) wanted.prepend(QLatin1String("ZB_"));
  for (std::size_t i = 0; i < kZbCallCount; ++i) {
    if (wanted.compare(QLatin1String(kNames[i]), Qt::CaseInsensitive) == 0) return static_cast<ZbCall>(i);
  }
  return std::nullopt;
}

}  // namespace kesto
