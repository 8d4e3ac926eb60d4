#pragma once
// The system's picture of the programmer boxes and everything the window thread does with
// them: the programmer table of ten slots, the one deadline timer of the window thread,
// discovery, port setup, the socket and LED control lines and the loader link (sync,
// generation probe, speed commands). Window thread only: workers never use this class.

#include "link/bridge.h"

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace kesto {

class MessageLog;

constexpr int kMaxProgrammers = 10;
constexpr const char* kKestoDescription = "KESTO-1A";

// Parallel arrays indexed by slot 0..9; loops run over 0..ProgrammerCount-1.
struct ProgrammerTable {
  std::array<std::uint32_t, kMaxProgrammers> LocationId{};
  std::array<ZB_HANDLE, kMaxProgrammers> PortHandle{};
  std::array<std::uint8_t, kMaxProgrammers> SlotReady{};
  std::array<std::uint8_t, kMaxProgrammers> ChipIsFirstGen{};
  std::array<std::uint8_t, kMaxProgrammers> BlockAcked{};
  int ProgrammerCount = 0;

  // Start of a run: LocationId, PortHandle, SlotReady and ChipIsFirstGen of all ten to 0.
  void ClearForRun();
};

struct DeadlineTimer {
  std::uint32_t DeadlineStart = 0;
  std::uint32_t DeadlineLimit = 0;
  std::uint8_t DeadlineExpired = 0;
};

class ProgrammerLink {
 public:
  ProgrammerLink(Bridge& bridge, MessageLog& log);

  Bridge& bridge() { return bridge_; }
  ProgrammerTable& table() { return table_; }
  const ProgrammerTable& table() const { return table_; }
  DeadlineTimer& deadline() { return deadline_; }

  // Deadline operations (tick source: base/ticks.h).
  void StartDeadline(std::uint32_t limit);
  void CheckDeadlineSeconds();
  void CheckDeadlineMillis();
  // Waits ms milliseconds while handling window messages (at least once, even for 0).
  void WaitMillis(std::uint32_t ms);

  // Device list and ports.
  int WaitForDeviceList(int limitSeconds, int minCount);
  std::uint32_t GetDeviceType(int index) const;
  std::uint32_t GetDeviceLocation(int index) const;
  QString GetDeviceDescription(int index) const;
  ZB_HANDLE OpenByLocation(std::uint32_t locationId);
  bool ConfigurePort(int slot, int baud);
  bool ClosePort(int slot);
  void CloseAllPorts();
  bool DiscoverProgrammers();

  // Control lines.
  bool SocketPowerOn(int slot);
  bool SocketPowerOff(int slot);
  bool EnterLoader(int slot);
  bool SetLeds(int slot, std::uint8_t value);

  // Loader link.
  void TxPut(std::uint8_t b);
  bool TxSend(ZB_HANDLE handle, std::uint16_t count);
  std::uint16_t RxRead(ZB_HANDLE handle, std::uint32_t count);
  bool SyncWithLoader(int slot);
  bool SetFirstGenSpeed(int slot, std::uint32_t argument);
  bool SetSecondGenSpeed(int slot, std::uint32_t code);

  int TxLength() const { return txLength_; }
  const std::array<std::uint8_t, 256>& RxBuffer() const { return rxBuffer_; }

 private:
  Bridge& bridge_;
  MessageLog& log_;
  ProgrammerTable table_;
  DeadlineTimer deadline_;
  std::vector<ZbDeviceInfoNode> deviceInfoList_;
  // Serial format, set by ConfigurePort before every use.
  std::uint8_t wordLength_ = 8, stopBits_ = 0, parity_ = 0;
  std::uint16_t flowControl_ = 0;
  std::uint8_t xonChar_ = 0x11, xoffChar_ = 0x13;
  std::array<std::uint8_t, 256> txBuffer_{};
  int txLength_ = 0;
  std::array<std::uint8_t, 256> rxBuffer_{};
};

}  // namespace kesto
