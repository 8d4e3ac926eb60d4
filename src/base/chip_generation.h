#pragma once
// The two chip generations as data: everything the programming path does differently for
// an SNX1 and an SNX2 chip is read from the generation's entry in kChipGenerations (the
// loader's probe, the speed command, the block commands, the image's signature, byte order
// and largest size, the names shown). The entry is chosen once the generation is known:
// after the probe for a chip (the slot's ChipIsFirstGen), after the signature for an image
// (ImageIsFirstGen), and GenerationOf turns either flag into its entry.

#include <array>
#include <cstdint>

namespace kesto {

enum class ChipGeneration { SNX1, SNX2 };

// Loader link bytes of the generations.
constexpr std::uint8_t kProbeFirstGen = 0xFA;
constexpr std::uint8_t kProbeSecondGen = 0xFB;
constexpr std::uint8_t kFirstGenSpeedSelect1 = 0x70;
constexpr std::uint8_t kFirstGenSpeedSelect2 = 0x17;
constexpr std::uint32_t kFirstGenSpeedWrite = 0x30000;  // loader at 1 000 000 baud
constexpr std::uint32_t kFirstGenSpeedVerify = 0;       // loader at 3 000 000 baud
constexpr std::uint32_t kSecondGenSpeedWrite = 2;
constexpr std::uint32_t kSecondGenSpeedVerify = 3;
constexpr std::uint8_t kBlockLengthByte = 0x80;  // first generation only: 128 bytes
// First-generation block commands carry a 16-bit byte address: larger images are refused.
constexpr int kFirstGenMaxImage = 65536;
// Second-generation block commands carry a 16-bit block index, which reaches beyond any
// image: its largest is 2033 blocks of 128 bytes, the size of the image buffer.
constexpr int kSecondGenMaxImage = 260224;

// What a block command carries after its command byte (bits 0-15 of it, low byte first).
enum class BlockField {
  ByteAddress,  // the block's first byte address: 0, 128, 256, ...
  BlockIndex,   // the block's index: 0, 1, 2, ...
};

// How each 16-bit word of the .rom file (low byte first in the file) lies in the image
// buffer that is written to and compared with the chip's flash.
enum class WordOrder { LowByteFirst, HighByteFirst };

struct ChipGenerationEntry {
  ChipGeneration generation;
  std::uint8_t isFirstGen;  // the value of ChipIsFirstGen and ImageIsFirstGen for it
  const char* name;         // the chip's name on screen, in the daily log and the records
  const char* described;    // the generation in words, in the refusal of an image too large
  const char* romLabel;     // the generation at the head of the ROM file label

  // The probe byte, which only a loader of this generation answers (with the same byte).
  std::uint8_t probe;

  // The speed command: kSpeedCommand, the select bytes, then the lowest speedArgumentBytes
  // bytes of the argument, high byte first.
  std::array<std::uint8_t, 2> speedSelect;
  int speedSelectLength;
  int speedArgumentBytes;
  std::uint32_t speedWrite;   // the argument for a write phase (1 000 000 baud)
  std::uint32_t speedVerify;  // the argument for a verify-only phase (3 000 000 baud)

  // Block commands: the command byte, the block's field, and kBlockLengthByte when the
  // generation takes it.
  BlockField blockField;
  bool blockLengthByte;

  // The image: the text that marks a file of this generation in bytes 48..63 (none: every
  // file without another generation's text), its word order, and its largest size.
  const char* signature;
  WordOrder wordOrder;
  int largestImage;
};

// The table (chip_generation.cpp), in the order the probes are sent and the signatures
// looked for, and in the order of ChipGeneration.
extern const std::array<ChipGenerationEntry, 2> kChipGenerations;
extern const ChipGenerationEntry& kSnx1Generation;
extern const ChipGenerationEntry& kSnx2Generation;

// The entry of a ChipIsFirstGen or ImageIsFirstGen flag: non-zero is the first generation.
const ChipGenerationEntry& GenerationOf(std::uint8_t isFirstGen);
const ChipGenerationEntry& GenerationOf(ChipGeneration generation);

// The block command's length: command byte, two field bytes, the length byte if any.
constexpr int BlockCommandLength(const ChipGenerationEntry& g) { return g.blockLengthByte ? 4 : 3; }

}  // namespace kesto
