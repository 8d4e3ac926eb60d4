#pragma once
// Test fixtures of the link tests: a scripted bridge that records every call (with the tick
// at which it came), a hand-moved clock, and a window host whose event polls move that clock.

#include "base/ticks.h"
#include "link/bridge.h"

#include "support/fake_host.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kesto::test {

// A clock that moves only when told to.
class ManualClock : public TickSource {
 public:
  explicit ManualClock(std::uint32_t start = 0) : t_(start) {}
  std::uint32_t now() override { return t_.load(); }
  void set(std::uint32_t t) { t_.store(t); }
  void advance(std::uint32_t ms) { t_.fetch_add(ms); }

 private:
  std::atomic<std::uint32_t> t_;
};

// Window host whose every event poll moves the clock by stepMs, so that waits on the
// window thread run their limits without real time passing.
class ClockHost : public FakeHost {
 public:
  ManualClock* clock = nullptr;
  std::uint32_t stepMs = 0;
  int polls = 0;
  struct Added {
    QString text;
    std::uint32_t tick;
    LineColour colour;
  };
  std::vector<Added> added;  // every line ever added, with the tick, also those removed since

  void processEvents(int maxWaitMs) override {
    ++polls;
    if (clock) clock->advance(stepMs);
    FakeHost::processEvents(clock ? 0 : maxWaitMs);
  }
  void addLogLine(const QString& text, LineColour colour) override {
    added.push_back({text, GetTickCount32(), colour});
    FakeHost::addLogLine(text, colour);
  }
};

inline std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// One device of the library's list.
struct ScriptDevice {
  std::uint32_t type = ZB_DEVICE_TYPE_KESTO;
  std::string description = "KESTO-1A";
  std::uint32_t locId = 0;
  std::uint32_t nodeHandle = 0;  // the node's handle field (non-zero: open elsewhere)
  bool openFails = false;
};

class ScriptBridge : public Bridge {
 public:
  // ---- Script ----
  std::vector<ScriptDevice> devices;
  int listEmptyPolls = 0;            // the list is empty for this many polls, then shows `devices`
  std::uint32_t extraReported = 0;   // ZB_GetDeviceInfoList reports this many nodes more than it filled
  std::set<std::string> failing;     // calls (by name) that return ZB_IO_ERROR
  std::set<std::uint8_t> failWritesOf;  // writes whose first byte is one of these fail
  int shortWrite = -1;               // >= 0: writes report at most this many bytes written
  std::uint32_t extraReadReported = 0;  // reads report this many bytes more than they delivered
  std::uint8_t pins = 0x0F;          // levels of the four general-purpose pins
  bool dtr = false, rts = false;
  // The chip side: called with every byte written; what it returns is queued for reading.
  std::function<std::vector<std::uint8_t>(std::uint8_t)> loader;
  std::deque<std::uint8_t> rx;                  // bytes waiting to be read
  std::vector<std::uint8_t> queueAfterNextRead;  // queued right after the next read

  // ---- Record ----
  std::vector<std::string> calls;
  std::vector<std::uint32_t> callTicks;
  std::vector<std::vector<std::uint8_t>> writes;  // the bytes of every write call
  std::uint32_t largestReadAsked = 0;
  int createPolls = 0;

  static constexpr ZB_HANDLE kFirstHandle = 0x100;

  std::vector<std::string> callsNamed(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  std::vector<std::uint8_t> writtenBytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  // ---- Bridge ----
  bool isSimulated() const override { return true; }
  QString describe() const override { return QStringLiteral("script"); }

  ZB_STATUS ZB_CreateDeviceInfoList(std::uint32_t* count) override {
    if (record("CreateDeviceInfoList")) return ZB_IO_ERROR;
    ++createPolls;
    *count = createPolls <= listEmptyPolls ? 0 : static_cast<std::uint32_t>(devices.size());
    return ZB_OK;
  }
  ZB_STATUS ZB_GetDeviceInfoList(ZbDeviceInfoNode* list, std::uint32_t* count) override {
    if (record("GetDeviceInfoList " + std::to_string(*count))) return ZB_IO_ERROR;
    const std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(devices.size()));
    for (std::uint32_t i = 0; i < n; ++i) {
      ZbDeviceInfoNode node{};
      node.Type = devices[i].type;
      node.LocId = devices[i].locId;
      std::copy_n(devices[i].description.data(),
                  std::min<size_t>(devices[i].description.size(), sizeof node.Description), node.Description);
      node.ftHandle = devices[i].nodeHandle;
      list[i] = node;
    }
    *count = n + extraReported;
    return ZB_OK;
  }
  ZB_STATUS ZB_OpenEx(std::uint32_t locationId, std::uint32_t flags, ZB_HANDLE* handle) override {
    if (record("OpenEx " + Hex(locationId) + " " + Hex(flags))) return ZB_IO_ERROR;
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].locId != locationId) continue;
      if (devices[i].openFails || flags != ZB_OPEN_BY_LOCATION) return ZB_DEVICE_NOT_OPENED;
      *handle = kFirstHandle + static_cast<ZB_HANDLE>(i);
      open_.insert(*handle);
      return ZB_OK;
    }
    return ZB_DEVICE_NOT_FOUND;
  }
  ZB_STATUS ZB_Close(ZB_HANDLE h) override {
    if (record("Close " + Hex(h))) return ZB_IO_ERROR;
    return open_.erase(h) ? ZB_OK : ZB_INVALID_HANDLE;
  }
  ZB_STATUS ZB_SetBaudRate(ZB_HANDLE h, std::uint32_t baud) override {
    return onPort("SetBaudRate " + Hex(h) + " " + std::to_string(baud), h);
  }
  ZB_STATUS ZB_SetDataCharacteristics(ZB_HANDLE h, std::uint8_t w, std::uint8_t s, std::uint8_t p) override {
    return onPort("SetDataCharacteristics " + Hex(h) + " " + Hex(w) + " " + Hex(s) + " " + Hex(p), h);
  }
  ZB_STATUS ZB_SetFlowControl(ZB_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override {
    return onPort("SetFlowControl " + Hex(h) + " " + Hex(flow) + " " + Hex(xon) + " " + Hex(xoff), h);
  }
  ZB_STATUS ZB_SetTimeouts(ZB_HANDLE h, std::uint32_t r, std::uint32_t w) override {
    return onPort("SetTimeouts " + Hex(h) + " " + std::to_string(r) + " " + std::to_string(w), h);
  }
  ZB_STATUS ZB_SetLatencyTimer(ZB_HANDLE h, std::uint8_t ms) override {
    return onPort("SetLatencyTimer " + Hex(h) + " " + std::to_string(ms), h);
  }
  ZB_STATUS ZB_Purge(ZB_HANDLE h, std::uint32_t mask) override {
    const ZB_STATUS st = onPort("Purge " + Hex(h) + " " + Hex(mask), h);
    if (st == ZB_OK && (mask & ZB_PURGE_RX)) rx.clear();
    return st;
  }
  ZB_STATUS ZB_Write(ZB_HANDLE h, const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> bytes(b, b + count);
    std::string name = "Write " + Hex(h);
    for (std::uint8_t x : bytes) name += " " + Hex(x);
    if (const ZB_STATUS st = onPort(name, h); st != ZB_OK) return st;
    if (!bytes.empty() && failWritesOf.count(bytes[0])) return ZB_IO_ERROR;
    writes.push_back(bytes);
    const std::uint32_t sent =
        shortWrite >= 0 ? std::min<std::uint32_t>(count, static_cast<std::uint32_t>(shortWrite)) : count;
    for (std::uint32_t i = 0; i < sent && loader; ++i)
      for (std::uint8_t r : loader(bytes[i])) rx.push_back(r);
    *written = sent;
    return ZB_OK;
  }
  ZB_STATUS ZB_GetQueueStatus(ZB_HANDLE h, std::uint32_t* queued) override {
    if (const ZB_STATUS st = onPort("GetQueueStatus " + Hex(h), h); st != ZB_OK) return st;
    *queued = static_cast<std::uint32_t>(rx.size());
    return ZB_OK;
  }
  ZB_STATUS ZB_Read(ZB_HANDLE h, void* buffer, std::uint32_t count, std::uint32_t* read) override {
    if (const ZB_STATUS st = onPort("Read " + Hex(h) + " " + std::to_string(count), h); st != ZB_OK) return st;
    largestReadAsked = std::max(largestReadAsked, count);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t n = 0;
    while (n < count && !rx.empty()) {
      out[n++] = rx.front();
      rx.pop_front();
    }
    *read = n + extraReadReported;
    rx.insert(rx.end(), queueAfterNextRead.begin(), queueAfterNextRead.end());
    queueAfterNextRead.clear();
    return ZB_OK;
  }
  ZB_STATUS ZB_SetDtr(ZB_HANDLE h) override { return line("SetDtr", h, dtr, true); }
  ZB_STATUS ZB_ClrDtr(ZB_HANDLE h) override { return line("ClrDtr", h, dtr, false); }
  ZB_STATUS ZB_SetRts(ZB_HANDLE h) override { return line("SetRts", h, rts, true); }
  ZB_STATUS ZB_ClrRts(ZB_HANDLE h) override { return line("ClrRts", h, rts, false); }
  ZB_STATUS ZB_GetModemStatus(ZB_HANDLE h, std::uint32_t* status) override {
    if (const ZB_STATUS st = onPort("GetModemStatus " + Hex(h), h); st != ZB_OK) return st;
    *status = 0;
    return ZB_OK;
  }
  ZB_STATUS ZB_GetBitMode(ZB_HANDLE h, std::uint8_t* p) override {
    if (const ZB_STATUS st = onPort("GetBitMode " + Hex(h), h); st != ZB_OK) return st;
    *p = pins;
    return ZB_OK;
  }
  ZB_STATUS ZB_SetBitMode(ZB_HANDLE h, std::uint8_t mask, std::uint8_t mode) override {
    if (const ZB_STATUS st = onPort("SetBitMode " + Hex(h) + " " + Hex(mask) + " " + Hex(mode), h); st != ZB_OK)
      return st;
    pins = mask & 0x0F;
    return ZB_OK;
  }
  ZB_STATUS ZB_GetLibraryVersion(std::uint32_t* version) override {
    record("GetLibraryVersion");
    *version = 0x30118;
    return ZB_OK;
  }

  // Opens a port without recording it (for tests that start from an open slot).
  ZB_HANDLE openDirect(std::uint32_t index) {
    const ZB_HANDLE h = kFirstHandle + index;
    open_.insert(h);
    return h;
  }

 private:
  std::set<ZB_HANDLE> open_;

  // Records the call; true when the script makes it fail.
  bool record(const std::string& call) {
    calls.push_back(call);
    callTicks.push_back(GetTickCount32());
    return failing.count(call.substr(0, call.find(' '))) > 0;
  }
  ZB_STATUS onPort(const std::string& call, ZB_HANDLE h) {
    if (record(call)) return ZB_IO_ERROR;
    return open_.count(h) ? ZB_OK : ZB_INVALID_HANDLE;
  }
  ZB_STATUS line(const char* name, ZB_HANDLE h, bool& level, bool value) {
    const ZB_STATUS st = onPort(std::string(name) + " " + Hex(h), h);
    if (st == ZB_OK) level = value;
    return st;
  }
};

}  // namespace kesto::test
