#pragma once
// The description of a simulated bench: which devices the bridge lists, which chip sits in
// each socket, how time passes, and which faults each box shows. Read from an INI text file
// (format and keys in README.md, "Simulated bench").

#include "base/ini_file.h"
#include "link/bridge.h"
#include "sim/sim_operator.h"
#include "sim/zb_call.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kesto {

enum class SimChip { None, SNX1, SNX2 };

enum class SimTimingMode {
  Instant,  // no delays: every reply is queued at once (tests)
  Wire,     // bytes take their time on the wire, the latency timer holds short replies (demos, benchmarks)
};

// Kinds of loader replies, as a bit set: where stray bytes and floods are put.
enum SimReplyKind : unsigned {
  kReplySync = 1,   // the 0xFF answer to a sync request
  kReplyProbe = 2,  // the 0xFA / 0xFB answer to a probe
  kReplyAck = 4,    // the 0x02 acks of a block write
  kReplyBlock = 8,  // the 0x02 + 128 bytes of a block read
};

struct SimStuckByte {
  std::uint32_t address = 0;  // flash byte address (SNX2: block index x 128 + offset)
  std::uint8_t value = 0;     // what the byte always holds
};

// Faults of one box. Every one is off by default.
struct SimFaults {
  bool failOpen = false;                 // ZB_OpenEx fails for this box
  std::array<int, kZbCallCount> failFrom{};  // N > 0: the box's Nth call of that kind and every later one fail
  std::vector<std::uint32_t> failBauds;  // ZB_SetBaudRate fails for these rates
  std::vector<std::uint32_t> refuseSpeeds;  // the loader ignores a speed command to these rates and keeps its speed
  bool mute = false;                     // the chip never enters its loader
  int ignoreProbes = 0;                  // the loader leaves its first N probes unanswered; < 0: all
  int noWriteAckFromBlock = -1;          // >= 0: blocks from this index on are not programmed and get no second ack
  std::vector<SimStuckByte> stuckBytes;  // flash bytes that keep one value whatever is written
  int unplugAfterWrites = -1;            // >= 0: after that many programmed blocks the box is unplugged
  int unplugAfterReads = -1;             // >= 0: the same after that many blocks read back
  QByteArray strayBytes;                 // bytes that come just before the replies chosen by strayBefore
  unsigned strayBefore = kReplySync | kReplyProbe;
  int floodBytes = 0;                    // this many filler bytes follow the replies chosen by floodAfter
  unsigned floodAfter = kReplySync;
  QByteArray entryBytes;                 // bytes the chip sends once when it enters its loader
  bool echo = false;                     // the line echoes every byte the host writes
};

struct SimDeviceSpec {
  std::uint32_t type = ZB_DEVICE_TYPE_KESTO;
  QByteArray description;  // single-byte characters, at most 63
  std::uint32_t locationId = 0;
  QByteArray serialNumber;  // at most 15 characters
  SimChip chip = SimChip::None;
  bool plugged = true;
  int pressButtonAfterMs = -1;  // >= 0: the PROGRAM button is pressed that long after the bench started
  int pressButtonForMs = 300;   // and held this long
  int programTimeUs = -1;       // >= 0: wire: this box's flash programming time of one block (over the bench's)
  SimFaults faults;
};

struct SimTiming {
  SimTimingMode mode = SimTimingMode::Instant;
  int replyDelayUs = 50;      // wire: from a command's last byte at the chip to its reply's first bit
  int programTimeUs = 2000;   // wire: flash programming time of one 128-byte block
  int defaultLatencyMs = 16;  // the bridge's latency timer until ZB_SetLatencyTimer sets it
  int speedSettleUs = 20000;  // wire: after a speed command the loader's UART loses what reaches it this long
};

struct BenchDescription {
  SimTiming timing;
  std::uint32_t libraryVersion = 0;
  QString flashDir;    // absolute folder of the flash files; empty: flash kept in memory only
  QString sourceFile;  // the bench file, for messages
  // >= 1: the simulated operator (sim_operator.h) swaps each box's chip after its verdict in
  // this many ms of the tick count and presses PROGRAM once every box holds a blank chip.
  int operatorSwapMs = -1;
  // How the operator works the boxes: gang (load all, PROGRAM, wait) or each box started
  // on its own right after its swap.
  SimOperatorMode operatorMode = SimOperatorMode::Gang;
  std::vector<SimDeviceSpec> devices;

  // Reads a bench; on failure every problem found is appended to *errors as a full line.
  static std::optional<BenchDescription> fromFile(const QString& path, QStringList* errors);
  // Parses bench text; relative FlashDir paths are taken from baseDir.
  static std::optional<BenchDescription> fromText(const QByteArray& text, const QString& baseDir,
                                                  const QString& sourceName, QStringList* errors);
  static std::optional<BenchDescription> fromIni(const IniFile& ini, const QString& baseDir,
                                                 const QString& sourceName, QStringList* errors);
};

// Flash size of a chip: 65536 bytes for SNX1, 260224 for SNX2, 0 for an empty socket.
std::uint32_t FlashSize(SimChip chip);

// "SNX1", "SNX2", "none".
QString ChipName(SimChip chip);

}  // namespace kesto
