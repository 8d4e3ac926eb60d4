#pragma once
// The ZB_* calls of the bridge layer as data, so that the simulated bench can count them
// and make a chosen one fail ("FailCalls=ZB_SetBaudRate" in a bench file).

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace kesto {

enum class ZbCall {
  CreateDeviceInfoList,
  GetDeviceInfoList,
  OpenEx,
  Close,
  SetBaudRate,
  SetDataCharacteristics,
  SetFlowControl,
  SetTimeouts,
  SetLatencyTimer,
  Purge,
  Write,
  GetQueueStatus,
  Read,
  SetDtr,
  ClrDtr,
  SetRts,
  ClrRts,
  GetModemStatus,
  GetBitMode,
  SetBitMode,
  GetLibraryVersion,
};

constexpr std::size_t kZbCallCount = static_cast<std::size_t>(ZbCall::GetLibraryVersion) + 1;

// "ZB_SetBaudRate" for ZbCall::SetBaudRate.
const char* ZbCallName(ZbCall call);
// The call of that name (case-insensitive, "ZB_" prefix optional); nullopt when unknown.
std::optional<ZbCall> ZbCallFromName(const QString& name);

// One counter per call.
using ZbCallCounts = std::array<int, kZbCallCount>;

constexpr std::size_t Index(ZbCall call) { return static_cast<std::size_t>(call); }

}  // namespace kesto
