/*
 * Holds the table of what differs between the two chip generations and turns a flag or an
 * enumerator into its entry; compile-time checks guard the table's order and lengths.
 */
#include "base/chip_generation.h"

namespace kesto {

constexpr std::array<ChipGenerationEntry, 2> kChipGenerations{{
    {ChipGeneration::SNX1, 1, "SNX1", "first generation (SNX1)", "SI",
     kProbeFirstGen,
     {kFirstGenSpeedSelect1, kFirstGenSpeedSelect2}, 2, 3, kFirstGenSpeedWrite, kFirstGenSpeedVerify,
     BlockField::ByteAddress, true,
     "QAROZB5K27Code", WordOrder::LowByteFirst, kFirstGenMaxImage},
    {ChipGeneration::SNX2, 0, "SNX2", "second generation (SNX2)", "SII",
     kProbeSecondGen,
     {}, 0, 1, kSecondGenSpeedWrite, kSecondGenSpeedVerify,
     BlockField::BlockIndex, false,
     nullptr, WordOrder::HighByteFirst, kSecondGenMaxImage},
}};

// GenerationOf uses the enumerator as an index, so an entry out of place would give one chip the
// other's commands.
static_assert(kChipGenerations[0].generation == ChipGeneration::SNX1 &&
              kChipGenerations[1].generation == ChipGeneration::SNX2);
// The image without a signature is of the last generation: GenerationOfHeader (rom/) takes
// the first entry whose signature the file holds or that has none.
static_assert(kChipGenerations.back().signature == nullptr);
// The select bytes must fit their array, and the argument is a 32-bit value, so at most 4 bytes of
// it can be sent. With 3 bytes, 0x30000 goes out as 03 00 00.
static_assert([] {
  for (const ChipGenerationEntry& g : kChipGenerations)
    if (g.speedSelectLength < 0 || g.speedSelectLength > static_cast<int>(g.speedSelect.size()) ||
        g.speedArgumentBytes < 1 || g.speedArgumentBytes > 4)
      return false;
  return true;
}());

const ChipGenerationEntry& kSnx1Generation = kChipGenerations[0];
const ChipGenerationEntry& kSnx2Generation = kChipGenerations[1];

// Any non-zero flag counts as the first generation, not just 1.
const ChipGenerationEntry& GenerationOf(std::uint8_t isFirstGen) {
  return isFirstGen != 0 ? kSnx1Generation : kSnx2Generation;
}

const ChipGenerationEntry& GenerationOf(ChipGeneration generation) {
  return kChipGenerations[static_cast<std::size_t>(generation)];
}

}  // namespace kesto
