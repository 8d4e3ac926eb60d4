// Programmer table, deadline timer, device list, discovery and port setup.

#include "link/programmer_link.h"

#include "base/ticks.h"
#include "log/message_log.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kesto {
namespace {

const QString kDashLine(40, QLatin1Char('-'));

}  // namespace

void ProgrammerTable::ClearForRun() {
  LocationId.fill(0);
  PortHandle.fill(0);
  SlotReady.fill(0);
  ChipIsFirstGen.fill(0);
  SerialNumber.fill(QString());
  LeftOut = 0;
  LeftOutNoLocation = 0;
  LeftOutByGate = 0;
}

ProgrammerLink::ProgrammerLink(Bridge& bridge, MessageLog& log) : bridge_(bridge), log_(&log) {}

ProgrammerLink::ProgrammerLink(Bridge& bridge, std::function<void()> idle, const std::atomic<bool>* stop)
    : bridge_(bridge), log_(nullptr), idle_(std::move(idle)), stopFlag_(stop) {}

void ProgrammerLink::processWindowMessages() {
  if (idle_) {
    idle_();
    return;
  }
  if (log_) log_->host().processEvents(kWaitPollMs);
}

// ---- Deadline timer -------------------------------------------------------------------

void ProgrammerLink::StartDeadline(std::uint32_t limit) {
  // The link has a single deadline, so starting one replaces whatever was running: WaitMillis must
  // not be called in a loop that still relies on its own. The limit carries no unit; the check
  // function used decides between seconds and milliseconds.
  deadline_.DeadlineExpired = 0;
  deadline_.DeadlineLimit = limit;
  deadline_.DeadlineStart = GetTickCount32();
}

void ProgrammerLink::CheckDeadlineSeconds() {
  const std::uint32_t elapsed = TicksSince(deadline_.DeadlineStart, GetTickCount32());
  // Whole seconds are rounded down: a limit of 2 expires at 2000 ms, not at 1999, and a limit of 0
  // at the first check. Dividing the elapsed time avoids the overflow that multiplying a large
  // limit could cause.
  deadline_.DeadlineExpired = (elapsed / 1000u >= deadline_.DeadlineLimit) ? 1 : 0;
}

void ProgrammerLink::CheckDeadlineMillis() {
  const std::uint32_t elapsed = TicksSince(deadline_.DeadlineStart, GetTickCount32());
  // Reads the limit as milliseconds, so it belongs with a deadline started in that unit, as in
  // WaitMillis.
  deadline_.DeadlineExpired = (elapsed >= deadline_.DeadlineLimit) ? 1 : 0;
}

void ProgrammerLink::WaitMillis(std::uint32_t ms) {
  // Taken before the wait, so that only a stop arriving during it cuts it short. The caller is not
  // told of an early end and has to check for itself, as EnterLoader does by comparing handles.
  const std::uint64_t stops = stopRequests_;
  StartDeadline(ms);
  // The body runs at least once, so even a wait of 0 ms handles window messages.
  do {
    processWindowMessages();
    CheckDeadlineMillis();
  } while (!deadline_.DeadlineExpired && !stoppedSince(stops));
}

// ---- Device list ------------------------------------------------------------------------

int ProgrammerLink::WaitForDeviceList(int limitSeconds, int minCount) {
  int count = 0;
  bool ready = false;
  garbledListCount_ = 0;
  const std::uint64_t stops = stopRequests_;
  StartDeadline(static_cast<std::uint32_t>(limitSeconds));
  do {
    std::uint32_t listed = 0;
    if (bridge_.ZB_CreateDeviceInfoList(&listed) == ZB_OK) {
      if (listed > kMaxListedDevices) {
        // More devices than a station can hold: a garbled answer, taken as an empty list.
        garbledListCount_ = listed;
        listed = 0;
      }
      count = static_cast<int>(listed);
      // Met only when minCount is zero or less: the empty list is accepted, and nodes of an
      // earlier list are dropped. The loop still runs on, as ready stays false.
      if (count >= minCount && count <= 0) {
        deviceInfoList_.clear();
      } else if (count >= minCount) {
        // The array gets its full size before the fetch, because the nodes are written in place.
        deviceInfoList_.assign(static_cast<size_t>(count), ZbDeviceInfoNode{});
        std::uint32_t filled = listed;
        if (bridge_.ZB_GetDeviceInfoList(deviceInfoList_.data(), &filled) == ZB_OK) {
          // The list holds `listed` nodes: a larger count reported back is not believed.
          count = static_cast<int>(std::min(filled, listed));
          for (int i = 0; i < count; ++i) {
            const ZbDeviceInfoNode& node = deviceInfoList_[static_cast<size_t>(i)];
            // Each node that is not open overwrites ready, so the last such node decides:
            // locations 5 then 0 give false, 0 then 5 give true. Nodes with a handle are skipped.
            if (node.ftHandle == 0) ready = (node.LocId != 0);
          }
        }
      }
    }
    processWindowMessages();
    CheckDeadlineSeconds();
  } while (!ready && !deadline_.DeadlineExpired && !stoppedSince(stops));
  // Also true when a stop ended the wait, which is why DiscoverProgrammers tests for a stop before
  // it reads this.
  listNeverReady_ = !ready;
  return count;
}

std::uint32_t ProgrammerLink::GetDeviceType(int index) const {
  if (index < 0 || index >= DeviceInfoCount()) return 0;
  return deviceInfoList_[static_cast<size_t>(index)].Type;
}

std::uint32_t ProgrammerLink::GetDeviceLocation(int index) const {
  // An index out of range gives 0, the same value as a node without a location.
  if (index < 0 || index >= DeviceInfoCount()) return 0;
  return deviceInfoList_[static_cast<size_t>(index)].LocId;
}

QString ProgrammerLink::GetDeviceDescription(int index) const {
  if (index < 0 || index >= DeviceInfoCount()) return {};
  const auto& d = deviceInfoList_[static_cast<size_t>(index)].Description;
  // The search for the terminator ends with the array, so a text that fills it completely is not
  // read beyond its end.
  const char* end = std::find(std::begin(d), std::end(d), '\0');
  return QString::fromLatin1(d, static_cast<qsizetype>(end - d));
}

QString ProgrammerLink::GetDeviceSerialNumber(int index) const {
  if (index < 0 || index >= DeviceInfoCount()) return {};
  const auto& d = deviceInfoList_[static_cast<size_t>(index)].SerialNumber;
  // Bounded by the array in the same way as the description.
  const char* end = std::find(std::begin(d), std::end(d), '\0');
  return QString::fromLatin1(d, static_cast<qsizetype>(end - d));
}

// ---- Ports ------------------------------------------------------------------------------

ZB_HANDLE ProgrammerLink::OpenByLocation(std::uint32_t locationId) {
  ZB_HANDLE h = 0;
  // Zero is the failure value, so callers need to test only the handle.
  if (bridge_.ZB_OpenEx(locationId, ZB_OPEN_BY_LOCATION, &h) != ZB_OK) return 0;
  return h;
}

bool ProgrammerLink::ConfigurePort(int slot, int baud) {
  const ZB_HANDLE h = slotHandle(slot);
  // The settings are stored even when the slot has no open port; that test follows below.
  wordLength_ = ZB_BITS_8;
  stopBits_ = ZB_STOP_BITS_1;
  parity_ = ZB_PARITY_NONE;
  flowControl_ = ZB_FLOW_RTS_CTS;
  xonChar_ = kXonChar;
  xoffChar_ = kXoffChar;
  if (h == 0) return false;
  // The chain ends at the first refused setting. Those before it stay in effect, so false can mean
  // a partly configured port.
  return bridge_.ZB_SetBaudRate(h, static_cast<std::uint32_t>(baud)) == ZB_OK &&
         bridge_.ZB_SetDataCharacteristics(h, wordLength_, stopBits_, parity_) == ZB_OK &&
         bridge_.ZB_SetFlowControl(h, flowControl_, xonChar_, xoffChar_) == ZB_OK &&
         bridge_.ZB_SetTimeouts(h, kPortTimeoutMs, kPortTimeoutMs) == ZB_OK;
}

bool ProgrammerLink::ClosePort(int slot) {
  if (!validSlot(slot)) return false;
  const ZB_HANDLE h = table_.PortHandle[slot];
  // Cleared before the close, so the slot counts as empty even if ZB_Close fails, and a second
  // ClosePort returns false without reaching the bridge.
  table_.PortHandle[slot] = 0;
  if (h == 0) return false;
  return bridge_.ZB_Close(h) == ZB_OK;
}

void ProgrammerLink::CloseAllPorts() {
  // The clamp keeps the loop within the slots whatever the count holds.
  const int n = std::clamp(table_.ProgrammerCount, 0, kMaxProgrammers);
  for (int slot = 0; slot < n; ++slot) {
    // Power goes first because it needs the handle that ClosePort clears. Both results are
    // ignored, so one failing box does not keep the others from being closed.
    SocketPowerOff(slot);
    ClosePort(slot);
  }
}

// ---- Discovery --------------------------------------------------------------------------

bool ProgrammerLink::DiscoverProgrammers() {
  const QString d = QString::fromLatin1(kKestoDescription);

  log_->ShowLine(QStringLiteral("Searching for '%1' hardware...").arg(d), LineColour::Green);
  log_->BeginBusyLine();
  const std::uint64_t stops = stopRequests_;
  const int n = WaitForDeviceList(static_cast<int>(kDeviceListLimitSeconds), 1);
  log_->EndBusyLine();
  if (stoppedSince(stops)) return false;  // stopped while waiting: the table stays as it is

  if (garbledListCount_ != 0) {
    const QString text =
        QStringLiteral("ERROR! The bridge library listed %1 devices - a garbled answer, taken as no device.")
            .arg(garbledListCount_);
    log_->ShowLine(text, LineColour::Red);
    log_->AppendLogText(text);
  }

  if (n > 0 && listNeverReady_) {
    // Devices were listed all the time, but the list never became ready (its last node free
    // to open had no location id, every node was open elsewhere, or the list could not be
    // fetched): the wait ran its whole limit for them.
    const QString text = QStringLiteral("ERROR! The bridge library listed %1 device(s), but the list was not ready "
                                        "within %2 s.")
                             .arg(n)
                             .arg(kDeviceListLimitSeconds);
    log_->ShowLine(text, LineColour::Red);
    log_->AppendLogText(text);
  }

  if (n == 0) {
    const QString text = QStringLiteral("ERROR! '%1' hardware not connected.").arg(d);
    log_->ShowLine(text, LineColour::Red);
    log_->AppendLogText(text);
    return false;
  }

  table_.ProgrammerCount = 0;
  int leftOut = 0;
  int noLocation = 0;
  int boxes = 0;  // slots given (with a slot assigner they need not be the first ones)
  std::array<int, kMaxProgrammers> listIndex{};  // each slot's node in the device list
  for (int i = 0; i < n; ++i) {
    if (GetDeviceType(i) != ZB_DEVICE_TYPE_KESTO || GetDeviceDescription(i) != d) continue;
    if (GetDeviceLocation(i) == 0) {
      // A location id of 0 marks an empty slot: the box could be run but never given its
      // verdict, as the end of the run reopens every box by its location id.
      ++noLocation;
      const QString text =
          QStringLiteral("ERROR! '%1' box %2 of the device list has location id 0 - it cannot be reopened by it "
                         "and is left out.")
              .arg(d)
              .arg(i);
      log_->ShowLine(text, LineColour::Red);
      log_->AppendLogText(text);
      continue;
    }
    if (slotAssigner_) {
      const int slot = slotAssigner_(GetDeviceLocation(i));
      if (!validSlot(slot) || table_.LocationId[static_cast<std::size_t>(slot)] != 0) {
        ++leftOut;
        continue;
      }
      table_.LocationId[static_cast<std::size_t>(slot)] = GetDeviceLocation(i);
      listIndex[static_cast<std::size_t>(slot)] = i;
      table_.ProgrammerCount = std::max(table_.ProgrammerCount, slot + 1);
      ++boxes;
    } else if (table_.ProgrammerCount < kMaxProgrammers) {
      table_.LocationId[table_.ProgrammerCount] = GetDeviceLocation(i);
      listIndex[static_cast<std::size_t>(table_.ProgrammerCount)] = i;
      ++table_.ProgrammerCount;
      ++boxes;
    } else {
      ++leftOut;
    }
  }
  table_.LeftOut = leftOut;
  table_.LeftOutNoLocation = noLocation;
  table_.LeftOutByGate = 0;
  if (table_.ProgrammerCount == 0) return false;

  if (leftOut > 0) {
    const QString text = QStringLiteral("ERROR! %1 more '%2' boxes found than the %3 slots - they are left out.")
                             .arg(leftOut)
                             .arg(d)
                             .arg(kMaxProgrammers);
    log_->ShowLine(text, LineColour::Red);
    log_->AppendLogText(text);
  }

  const QString detected = QStringLiteral("Devices detected: %1").arg(boxes);
  log_->ShowLine(detected, LineColour::Green);
  log_->ShowLine(kDashLine, LineColour::Green);
  log_->host().setStatusPanel(0, QStringLiteral("Devices: %1").arg(boxes));
  log_->host().setStatusPanel(3, QStringLiteral("Status: OK!"));
  log_->AppendLogText(detected);

  bool result = false;
  for (int slot = 0; slot < table_.ProgrammerCount; ++slot) {
    if (table_.LocationId[static_cast<std::size_t>(slot)] == 0) continue;  // a slot the assigner left empty
    const int node = listIndex[static_cast<std::size_t>(slot)];
    table_.SerialNumber[slot] = GetDeviceSerialNumber(node);
    if (boxGate_ && boxGate_(slot, table_.SerialNumber[slot])) {
      table_.LocationId[slot] = 0;  // left out: an empty slot
      ++table_.LeftOutByGate;
      continue;
    }
    log_->host().runEvent(run_event::BoxFound{slot, table_.LocationId[slot], GetDeviceSerialNumber(node),
                                             GetDeviceDescription(node)});
    const ZB_HANDLE h = OpenByLocation(table_.LocationId[slot]);
    if (h != 0) {
      table_.PortHandle[slot] = h;
      table_.SlotReady[slot] = 1;
      log_->AppendLogText(QStringLiteral("KESTO: %1 - Port Open - OK.").arg(slot));
      log_->host().setStatusPanel(3, QStringLiteral("Status: OK!"));
      result = true;
    } else {
      ClosePort(slot);
      table_.SlotReady[slot] = 0;
      const QString text = QStringLiteral("ERROR! KESTO: %1 - Failed to open port.").arg(slot);
      log_->ShowLine(text, LineColour::Red);
      log_->ShowLine(kDashLine, LineColour::Red);
      log_->AppendLogText(text);
      log_->host().setStatusPanel(3, QStringLiteral("Status: ERROR!"));
      log_->host().runEvent(run_event::BoxFailed{slot, {BoxErrorCode::PortOpenFailed, {}, text}});
    }
  }
  return result;
}

}  // namespace kesto
