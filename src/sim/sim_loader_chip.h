#pragma once
// The chip in a box's socket, behind the port: its ROM loader (sync, probe, speed and block
// commands, and their replies), its flash (kept in a flash file when the bench has one), and
// the faults of the bench description that belong to the chip (a mute chip, unanswered
// probes, refused speeds, missing acks, stuck bytes, an unplug after N blocks, stray bytes
// and floods around replies, bytes at loader entry).
//
// Between the port and the chip: the port tells it when it starts in its loader and when it
// stops (power, reset and boot-select pins); it hands over each byte as the loader's UART read
// it, with the wire time its last bit arrived; the chip answers with the bytes it sends and
// the wire time it starts sending them. How long they take on the line is the port's.
// Where SNX1 and SNX2 differ is one SimLoaderGeneration each.
//
// Not locked: the box's lock is held around every call.

#include "sim/bench_description.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace kesto {

// Block command bytes of the loader (the link's own are in link/programmer_link.h).
constexpr std::uint8_t kSimBlockReadCommand = 0x02;
constexpr std::uint8_t kSimBlockWriteCommand = 0x03;
constexpr std::uint8_t kSimLoaderAck = 0x02;          // an ack, and the lead byte of a block read
constexpr std::uint8_t kSimBlockLengthByte = 0x80;    // SNX1 block header: its last byte
constexpr std::uint32_t kSimBlockBytes = 128;
constexpr std::uint8_t kSimFloodByte = 0x55;          // what a flood after a reply is made of
constexpr std::uint32_t kSimLoaderStartBaud = 115200;  // the loader's UART when it starts

// Loader speeds: the UART speed a speed command selects, 0 for an argument the loader does
// not know (the line is then unusable until the chip is powered off).
std::uint32_t FirstGenSpeedFromArgument(std::uint32_t argument);  // 0x30000: 1 000 000; 0: 3 000 000
std::uint32_t SecondGenSpeedFromCode(std::uint8_t code);          // 2: 1 000 000; 3: 3 000 000

// What one generation's loader takes on the line.
struct SimLoaderGeneration {
  std::uint8_t probe;                  // the probe it answers (the other generation's is ignored)
  std::uint8_t speedPrefix[2];         // after the speed command byte, these must come first,
  std::size_t speedPrefixBytes;        // so many of them,
  std::size_t speedArgumentBytes;      // then the argument, most significant byte first
  std::uint32_t (*speedFromArgument)(std::uint32_t argument);
  // A block header after the command byte: a 16-bit field, low byte first, that counts
  // `fieldUnit` bytes (1: a byte address; 128: a block index), then the length byte or not.
  std::uint32_t fieldUnit;
  bool lengthByte;
  // Non-zero: flash addresses wrap at this mask (a block past the end goes on at the start);
  // zero: a block that runs past the end of the flash is not taken (no answer).
  std::uint32_t addressMask;

  std::size_t headerBytes() const { return lengthByte ? 3 : 2; }
};

const SimLoaderGeneration& LoaderGeneration(SimChip chip);  // SNX1's, or SNX2's for any other

// Bytes the chip starts to send at a wire time.
struct SimChipSend {
  QByteArray bytes;
  std::int64_t atNs = 0;
};

class SimLoaderChip {
 public:
  enum class Feed { Ok, Unplug };  // Unplug: a fault pulls the box out as the byte arrives

  // `faults` and `timing` outlive the chip; the chip uses its own faults of them (and counts
  // down ignoreProbes, clears unplugAfterWrites / unplugAfterReads once they fire).
  SimLoaderChip(SimChip type, QString flashFile, const SimTiming& timing, SimFaults& faults);

  // ---- from the port ----
  // Leaves reset with boot select low: the ROM loader starts at 115200 baud (a mute chip
  // does not: it stays out of it). What it sends as it starts (entryBytes), at `nowNs`.
  SimChipSend start(std::int64_t nowNs);
  void stop();  // powered off or held in reset: out of the loader, its command forgotten
  // One byte as the loader's UART read it, its last bit there at `atNs`; a reply, if any,
  // in *out (left empty otherwise).
  Feed receive(std::uint8_t b, std::int64_t atNs, SimChipSend* out);

  bool inLoader() const { return inLoader_; }
  std::uint32_t baud() const { return baud_; }  // 0 out of the loader or after an unknown speed

  // ---- the socket ----
  SimChip type() const { return type_; }
  bool present() const { return type_ != SimChip::None; }
  void replace(SimChip type);  // another chip (or none): erased flash, out of its loader
  // A new chip of the same kind put into the socket: erased flash, outside its loader.
  void renew();
  void replugged();            // the box is plugged in again: block counts from 0

  QByteArray flash() const;  // as the chip reads it (stuck bytes included)
  std::uint8_t flashByte(std::uint32_t address) const;
  void setFlash(std::uint32_t address, const QByteArray& bytes);  // not written to the flash file
  int blocksWritten() const { return blocksWritten_; }  // since the box was plugged
  int blocksRead() const { return blocksRead_; }
  int runWritten() const { return runWritten_; }  // in the current run (from its first block on)
  int runRead() const { return runRead_; }
  QStringList warnings() const { return warnings_; }  // flash file problems

 private:
  enum class State { Idle, Speed, WriteHeader, WriteData, ReadHeader };

  Feed idleByte(std::uint8_t b, std::int64_t replyAt, SimChipSend* out);
  void speedByte(std::uint8_t b, std::int64_t atNs);
  void headerByte(std::uint8_t b, std::int64_t replyAt, SimChipSend* out);
  void dataByte(std::uint8_t b, std::int64_t atNs, SimChipSend* out);
  void reply(unsigned kind, const QByteArray& bytes, std::int64_t atNs, SimChipSend* out) const;
  std::int64_t timed(std::int64_t ns) const { return timing_.mode == SimTimingMode::Wire ? ns : 0; }

  bool decodeBlockHeader();  // from cmd_: false when this loader does not take the block
  std::uint32_t flashIndex(std::uint32_t offset) const;  // byte `offset` of the current block
  std::uint8_t flashAt(std::uint32_t address) const;
  void storeBlock();
  void persist(std::uint32_t address, std::uint32_t length);
  void loadFlashFile();
  void clearCommand();

  SimChip type_;
  const SimLoaderGeneration* gen_;
  const QString flashFile_;
  const SimTiming& timing_;
  SimFaults& faults_;

  bool inLoader_ = false;
  std::uint32_t baud_ = 0;
  std::int64_t speedSettledNs_ = 0;  // wire: bytes reaching the loader before this are lost
  State state_ = State::Idle;
  std::vector<std::uint8_t> cmd_;  // the bytes of a command after its first
  std::uint32_t blockAddress_ = 0;  // of the current block's first byte
  int blockIndex_ = 0;
  std::vector<std::uint8_t> blockData_;
  std::vector<std::uint8_t> flash_;
  int blocksWritten_ = 0;
  int blocksRead_ = 0;
  // The blocks of the current run: a write of block 0 starts another run, and so does a
  // read of block 0 after blocks were read (a run that only verifies).
  int runWritten_ = 0;
  int runRead_ = 0;
  QStringList warnings_;
};

}  // namespace kesto
