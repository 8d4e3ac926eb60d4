#pragma once
// The ROM image: one process-wide buffer of 260224 bytes (2033 blocks of 128 bytes) that
// every run writes to and compares with the chips' flash, in the chip's byte order.
// Loaded from a .rom file (16-bit words, low byte first) by ReloadFile on the window
// thread; the workers only read it, and nothing changes it while they run.

#include "base/chip_generation.h"

#include <array>
#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QString>

namespace kesto {

class MessageLog;

// A job file (".kjob", station/job_file.h) names its image: the loader never takes one for
// an image.
inline constexpr const char* kJobFileExtension = "kjob";

// The buffer holds the largest image of either generation (base/chip_generation.h).
constexpr int kRomBufferSize = kSecondGenMaxImage;
constexpr int kBlockSize = 128;
constexpr int kMaxBlocks = kRomBufferSize / kBlockSize;  // 2033
static_assert(kFirstGenMaxImage <= kRomBufferSize && kSecondGenMaxImage <= kRomBufferSize);

struct RomImage {
  std::array<std::uint8_t, kRomBufferSize> buffer{};  // zeros at program start
  int ImageSize = 0;
  int BlockCount = 0;
  std::uint8_t ImageIsFirstGen = 0;

  // Facts of the file as the last successful load read it, in that one reading: what the
  // records of a run name. Empty / -1 after a failed load.
  QString FileName;        // without its folder
  qint64 FileSize = -1;    // bytes
  QByteArray Sha256;       // of every byte of the file, 32 bytes
  // When not empty: a file whose bytes hash otherwise is refused (the line's own check
  // that the right image is loaded).
  QByteArray ExpectedSha256;
  // When set: an image of another generation is refused (a job's image, whose generation
  // the job names).
  std::optional<ChipGeneration> ExpectedGeneration;
};

// Loads `fileName` into `image` as the system does at activation, "Open File" and START.
// Refused with a red line naming the file: a missing file, one that is not a plain file (a
// folder, a device, a pipe), one too large for the buffer (before any reading beyond the
// buffer's size), one without a single whole 16-bit word, one whose SHA-256 is not the
// expected one, one of another generation than the expected one, a job
// file.
// Writes its own red failure lines and the ROM file label (through log.host()); handles
// window messages between blocks. On false the buffer is all 0xFF and BlockCount is 0.
// A second call while one is running (from a message handled inside it) returns false at
// once without touching the image.
bool ReloadFile(RomImage& image, MessageLog& log, const QString& fileName);

// True while a ReloadFile is running.
bool RomLoadInProgress();

// What "Open File" does once the operator has chosen a file (the dialog is the window's):
// "Loading file ..." line, ReloadFile, the size line or "Failed to load ROM file.",
// EnableControls on success. The caller adds the closing separator.
bool LoadChosenFile(RomImage& image, MessageLog& log, const QString& fileName);

}  // namespace kesto
