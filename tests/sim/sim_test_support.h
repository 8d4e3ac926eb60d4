/*
 * Test text is built with BenchHeader and Device, MakeBench parses it into a SimBridge, and a Port
 * drives one box of that bench through a handle. A Port has to be opened before its other calls
 * mean anything, and start() runs the whole sequence. Two independent times are involved:
 * ManualTicks counts milliseconds and ManualClock nanoseconds, and moving one leaves the other
 * where it was.
 */
#pragma once
// Helpers of the simulated-bench tests: a tick source the test moves by hand, a wire clock
// the test moves by hand, and a port that walks a box through open, power and loader entry.

#include "base/ticks.h"
#include "sim/sim_bridge.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesto::simtest {

// The count is atomic because a test may move it while another thread sits in a bridge wait that
// reads it. advance() wraps past 32 bits like any unsigned sum.
class ManualTicks : public TickSource {
 public:
  std::uint32_t now() override { return now_.load(); }
  void advance(std::uint32_t ms) { now_.fetch_add(ms); }
  void set(std::uint32_t t) { now_.store(t); }

 private:
  std::atomic<std::uint32_t> now_{1000};
};

class ManualClock {
 public:
  std::int64_t now() const { return ns_.load(); }
  void advanceUs(std::int64_t us) { ns_.fetch_add(us * 1000); }
  void advanceNs(std::int64_t ns) { ns_.fetch_add(ns); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// A bench header and devices in bench-file form.
inline QByteArray BenchHeader(const char* timing = "instant") {
  // Ends inside the [Bench] section, so a test can append further bench keys before the first
  // Device.
  return QByteArray("[Bench]\nTiming=") + timing + "\nLibraryVersion=0x30118\n";
}

inline QByteArray Device(int index, std::uint32_t location, const char* chip, const QByteArray& extra = {},
                         const char* description = "KESTO-1A", int type = 5) {
  // The location is written in hex, so 0x1011 gives LocationId=0x1011. Lines in extra join this
  // device's section and need no final newline.
  return QStringLiteral("[Device%1]\nType=%2\nDescription=%3\nLocationId=0x%4\nChip=%5\n")
             .arg(index)
             .arg(type)
             .arg(QString::fromLatin1(description))
             .arg(location, 0, 16)
             .arg(QString::fromLatin1(chip))
             .toLatin1() +
         extra + "\n";
}

inline std::unique_ptr<SimBridge> MakeBench(const QByteArray& text, const QString& baseDir = QString()) {
  QStringList errors;
  auto bench = SimBridge::fromText(text, &errors, baseDir);
  // A fatal assertion cannot be used in a function that returns a value, so a failed parse is
  // reported and null returned; a caller that must stop has to check.
  EXPECT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
  return bench;
}

// One box's port, driven the way the link operations drive it.
class Port {
 public:
  Port(SimBridge& bridge, std::uint32_t location) : bridge_(bridge), location_(location) {}

  ZB_STATUS open() { return bridge_.ZB_OpenEx(location_, ZB_OPEN_BY_LOCATION, &h); }
  bool configure(std::uint32_t baud) {
    // The chain stops at the first failing call. Both time-outs become 500 here, so a test wanting
    // others sets them afterwards.
    return bridge_.ZB_SetBaudRate(h, baud) == ZB_OK &&
           bridge_.ZB_SetDataCharacteristics(h, ZB_BITS_8, ZB_STOP_BITS_1, ZB_PARITY_NONE) == ZB_OK &&
           bridge_.ZB_SetFlowControl(h, ZB_FLOW_RTS_CTS, 0x11, 0x13) == ZB_OK &&
           bridge_.ZB_SetTimeouts(h, 500, 500) == ZB_OK;
  }
  bool powerOn() { return bridge_.ZB_SetDtr(h) == ZB_OK && bridge_.ZB_SetRts(h) == ZB_OK; }
  bool powerOff() { return bridge_.ZB_ClrDtr(h) == ZB_OK && bridge_.ZB_ClrRts(h) == ZB_OK; }
  // The loader-entry pulse: pins 2 and 3 low, `lowMs` later pin 3 high.
  bool pulse(ManualTicks& ticks, std::uint32_t lowMs = 10) {
    // 0xF3 has bits 2 and 3 clear; 0xFB sets bit 3 again and keeps bit 2 low. Only the tick count
    // moves in between, without real sleeping.
    if (bridge_.ZB_SetBitMode(h, 0xF3, ZB_BITMODE_CBUS_BITBANG) != ZB_OK) return false;
    ticks.advance(lowMs);
    return bridge_.ZB_SetBitMode(h, 0xFB, ZB_BITMODE_CBUS_BITBANG) == ZB_OK;
  }
  // Open, 115200 baud, power, loader entry.
  bool start(ManualTicks& ticks) { return open() == ZB_OK && configure(115200) && powerOn() && pulse(ticks); }

  ZB_STATUS send(const QByteArray& bytes) {
    std::uint32_t written = 0;
    const ZB_STATUS s =
        bridge_.ZB_Write(h, bytes.constData(), static_cast<std::uint32_t>(bytes.size()), &written);
    // A short write fails the test but still returns ZB_OK, so tests expecting one call ZB_Write
    // directly.
    if (s == ZB_OK) {
      EXPECT_EQ(written, static_cast<std::uint32_t>(bytes.size()));
    }
    return s;
  }
  std::uint32_t queued() {
    std::uint32_t q = 0;
    EXPECT_EQ(bridge_.ZB_GetQueueStatus(h, &q), ZB_OK);
    return q;
  }
  // Everything queued now.
  QByteArray take() {
    // Asking for exactly the queued count leaves the read nothing to wait for.
    const std::uint32_t q = queued();
    QByteArray out(static_cast<qsizetype>(q), '\0');
    std::uint32_t got = 0;
    EXPECT_EQ(bridge_.ZB_Read(h, out.data(), q, &got), ZB_OK);
    out.truncate(static_cast<qsizetype>(got));
    return out;
  }
  // Moves no clock between sending and taking, so a reply that needs wire time is not in the
  // result.
  QByteArray exchange(const QByteArray& bytes) {
    EXPECT_EQ(send(bytes), ZB_OK);
    return take();
  }

  ZB_HANDLE h = 0;

 private:
  // Held by reference: the bench must outlive the port.
  SimBridge& bridge_;
  std::uint32_t location_;
};

inline QByteArray Bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

// 128 bytes that differ per block.
inline QByteArray BlockData(int seed) {
  QByteArray out(128, '\0');
  // Seed 9 starts with 282 & 0xFF = 26, then 33. Seeds 256 apart give the same block.
  for (int i = 0; i < 128; ++i) out[i] = static_cast<char>((seed * 31 + i * 7 + 3) & 0xFF);
  return out;
}

// The field goes low byte first: 2032 (0x07F0) gives 03 F0 07, and firstGen adds 80. Bits above
// the sixteenth are dropped.
inline QByteArray WriteCommand(bool firstGen, std::uint32_t field) {
  QByteArray cmd = Bytes({0x03, static_cast<int>(field & 0xFF), static_cast<int>((field >> 8) & 0xFF)});
  if (firstGen) cmd.append(static_cast<char>(0x80));
  return cmd;
}

inline QByteArray ReadCommand(bool firstGen, std::uint32_t field) {
  QByteArray cmd = Bytes({0x02, static_cast<int>(field & 0xFF), static_cast<int>((field >> 8) & 0xFF)});
  if (firstGen) cmd.append(static_cast<char>(0x80));
  return cmd;
}

}  // namespace kesto::simtest
