#pragma once
// The ROM image: one process-wide buffer of 260224 bytes (2033 blocks of 128 bytes) that
// every run writes to and compares with the chips' flash, in the chip's byte order.
// Loaded from a .rom file (16-bit words, low byte first) by ReloadFile on the window
// thread; the workers only read it, and nothing changes it while they run.

#include <array>
#include <cstdint>

#include <QString>

namespace kesto {

class MessageLog;

constexpr int kRomBufferSize = 260224;
constexpr int kBlockSize = 128;
constexpr int kMaxBlocks = kRomBufferSize / kBlockSize;  // 2033
// First-generation block commands carry a 16-bit byte address: larger images are refused.
constexpr int kFirstGenMaxImage = 65536;

struct RomImage {
  std::array<std::uint8_t, kRomBufferSize> buffer{};  // zeros at program start
  int ImageSize = 0;
  int BlockCount = 0;
  std::uint8_t ImageIsFirstGen = 0;
};

// Loads `fileName` into `image` as the system does at activation, "Open File" and START.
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
