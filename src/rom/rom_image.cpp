#include "rom/rom_image.h"

#include "base/native_names.h"
#include "base/text.h"
#include "log/message_log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace kesto {
namespace {

// Bytes 48..63 of an image hold its generation's signature (if it has one), starting at
// byte 48, 49 or 50.
constexpr int kSignatureAreaStart = 48;
constexpr int kSignatureAreaSize = 16;
constexpr int kHeaderSize = kSignatureAreaStart + kSignatureAreaSize;  // 64
constexpr std::uint8_t kErased = 0xFF;

bool loadRunning = false;  // window thread only

// Marks a load as running for its whole extent, whichever way it ends.
class LoadGuard {
 public:
  LoadGuard() { loadRunning = true; }
  ~LoadGuard() { loadRunning = false; }
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;
};

QString ErrorKind(QFileDevice::FileError error) {
  switch (error) {
    case QFileDevice::ReadError: return QStringLiteral("File read");
    case QFileDevice::OpenError: return QStringLiteral("File open");
    case QFileDevice::PermissionsError: return QStringLiteral("File permission");
    case QFileDevice::ResourceError: return QStringLiteral("File resource");
    case QFileDevice::PositionError: return QStringLiteral("File position");
    case QFileDevice::TimeOutError: return QStringLiteral("File time-out");
    default: return QStringLiteral("File input/output");
  }
}

// Reads up to `size` bytes, as many as the file still holds; -1 on a read error.
qint64 ReadUpTo(QFile& file, char* data, qint64 size) {
  qint64 got = 0;
  while (got < size) {
    const qint64 n = file.read(data + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Bytes 48..63 as 16 characters: a byte below 32 and the byte 255 (also standing for a byte
// beyond the end of a short file) become '.'.
QString SignatureArea(const char* header, qint64 length) {
  QString area;
  for (int i = kSignatureAreaStart; i < kHeaderSize; ++i) {
    const auto b = i < length ? static_cast<std::uint8_t>(header[i]) : kErased;
    area += (b < 32 || b == 255) ? QLatin1Char('.') : QChar(QLatin1Char(static_cast<char>(b)));
  }
  return area;
}

// The first generation whose signature the area holds, or the one without a signature.
const ChipGenerationEntry& GenerationOfHeader(const char* header, qint64 length) {
  const QString area = SignatureArea(header, length);
  for (const ChipGenerationEntry& generation : kChipGenerations)
    if (!generation.signature || area.contains(QLatin1String(generation.signature), Qt::CaseSensitive)) return generation;
  return kChipGenerations.back();
}

QString RomLabel(const ChipGenerationEntry& generation, const QString& fileName, int imageSize) {
  return QStringLiteral("%1 - ROM File: \"%2\" - %3.")
      .arg(QLatin1String(generation.romLabel), FileNameOnly(fileName), SizeText(imageSize));
}

class Loader {
 public:
  Loader(RomImage& image, MessageLog& log, const QString& fileName)
      : image_(image), log_(log), fileName_(fileName), file_(fileName) {}

  bool run() {
    image_.buffer.fill(kErased);
    image_.BlockCount = 0;
    image_.FileName.clear();
    image_.FileSize = -1;
    image_.Sha256.clear();

    const FileKind kind = KindOf(fileName_);
    if (!kind.exists || kind.isDir) {
      const QString text = kind.isDir
                               ? QStringLiteral("ERROR! File: \"%1\" - a folder, not a ROM image file.").arg(FileNameOnly(fileName_))
                               : QStringLiteral("ERROR! File: \"%1\" - not found.").arg(FileNameOnly(fileName_));
      log_.ShowLine(text, LineColour::Red);
      log_.AppendLogText(text);  // in a run, the daily log says what was wrong with the file
      return false;
    }
    // A job names its image: a job file opened where an image is wanted (a job refused) is
    // never programmed as one.
    if (QFileInfo(fileName_).suffix().compare(QLatin1String(kJobFileExtension), Qt::CaseInsensitive) == 0)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - a job file, not a ROM image file.").arg(FileNameOnly(fileName_)));
    // A device or a pipe has no size to check and may never end (/dev/zero, a FIFO).
    if (!kind.isFile)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - not a regular file.").arg(FileNameOnly(fileName_)));
    if (!open()) return false;

    const qint64 length = file_.size();
    if (file_.error() != QFileDevice::NoError) return fileError();
    // A last odd byte is no word of the image.
    const qint64 imageSize = length & ~qint64{1};
    image_.ImageSize = static_cast<int>(std::min<qint64>(imageSize, INT_MAX & ~1));

    char header[kHeaderSize];
    const qint64 headerLength = ReadUpTo(file_, header, kHeaderSize);
    if (headerLength < 0) return fileError();
    generation_ = &GenerationOfHeader(header, headerLength);
    image_.ImageIsFirstGen = generation_->isFirstGen;
    log_.host().setRomLabel(RomLabel(*generation_, fileName_, image_.ImageSize));

    if (imageSize > kRomBufferSize)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - too large: %2, a ROM image holds at most %3.")
                        .arg(FileNameOnly(fileName_), SizeText(imageSize), SizeText(kRomBufferSize)));
    // A generation's block commands reach only so far (the first generation's 16-bit byte
    // address): a larger image would be written over its own start.
    if (imageSize > generation_->largestImage)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - too large: %2, a %3 image holds at most %4.")
                        .arg(FileNameOnly(fileName_), SizeText(imageSize), QLatin1String(generation_->described),
                             SizeText(generation_->largestImage)));

    // Nothing to program is no image: a run would pass every box for chips never written.
    if (imageSize == 0)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - empty: it holds no whole 16-bit word.").arg(FileNameOnly(fileName_)));

    // The hash takes the very bytes that go into the buffer, from this one reading.
    if (!file_.seek(0)) return fileError();
    if (!readBlocks(imageSize, QByteArrayView(header, static_cast<qsizetype>(headerLength)))) return false;
    if (length > imageSize) {  // the odd last byte: no word, but part of the file
      char last = 0;
      const qint64 got = ReadUpTo(file_, &last, 1);
      if (got < 0) return fileError();
      hash_.addData(QByteArrayView(&last, static_cast<qsizetype>(got)));
    }
    file_.close();
    if (file_.error() != QFileDevice::NoError) return fileError();

    const QByteArray sha256 = hash_.result();
    if (!image_.ExpectedSha256.isEmpty() && sha256 != image_.ExpectedSha256)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - SHA-256 %2, not the expected %3.")
                        .arg(FileNameOnly(fileName_), QString::fromLatin1(sha256.toHex()),
                             QString::fromLatin1(image_.ExpectedSha256.toHex())));
    if (image_.ExpectedGeneration && generation_->generation != *image_.ExpectedGeneration)
      return refuse(QStringLiteral("ERROR! File: \"%1\" - an %2 image, not the expected %3.")
                        .arg(FileNameOnly(fileName_), QLatin1String(generation_->name),
                             QLatin1String(GenerationOf(*image_.ExpectedGeneration).name)));
    image_.FileName = FileNameOnly(fileName_);
    image_.FileSize = length;
    image_.Sha256 = sha256;

    log_.host().setGaugeRange(0, image_.BlockCount * kBlockSize);
    log_.host().setGaugePosition(0);
    return true;
  }

 private:
  // Reads the words of the image block by block: exactly `imageSize` bytes, so a file that
  // grows meanwhile cannot overrun the buffer, and one cut meanwhile is a read error. A
  // short last block is filled with 0xFFFF words.
  // `header`: the file's first bytes as the generation was told from them; a file rewritten
  // meanwhile is refused, so that the generation and the words are of the same image.
  bool readBlocks(qint64 imageSize, QByteArrayView header) {
    qint64 left = imageSize;
    bool first = true;
    while (left > 0) {
      char block[kBlockSize];
      const qint64 wanted = std::min<qint64>(left, kBlockSize);
      const qint64 got = ReadUpTo(file_, block, wanted);
      if (got < 0) return fileError();
      // The file was cut while it was read: what is left is no longer the image.
      if (got < wanted) return refuse(ErrorLine(QFileDevice::ReadError, QStringLiteral("Read beyond end of file")));
      if (first && QByteArrayView(block, std::min<qsizetype>(got, header.size())) != header.first(std::min<qsizetype>(got, header.size())))
        return refuse(ErrorLine(QFileDevice::ReadError, QStringLiteral("File changed while it was read")));
      first = false;
      hash_.addData(QByteArrayView(block, static_cast<qsizetype>(got)));
      const int words = static_cast<int>(got / 2);
      std::fill(block + words * 2, block + kBlockSize, static_cast<char>(kErased));
      store(block);
      ++image_.BlockCount;
      left -= got;
      log_.host().processEvents();
    }
    return true;
  }

  // One block of 64 words, each low byte first in `block`, in the generation's byte order.
  void store(const char* block) {
    std::uint8_t* out = image_.buffer.data() + static_cast<size_t>(image_.BlockCount) * kBlockSize;
    for (int i = 0; i < kBlockSize; i += 2) {
      const auto low = static_cast<std::uint8_t>(block[i]);
      const auto high = static_cast<std::uint8_t>(block[i + 1]);
      const bool lowFirst = generation_->wordOrder == WordOrder::LowByteFirst;
      out[i] = lowFirst ? low : high;
      out[i + 1] = lowFirst ? high : low;
    }
  }

  // An input/output failure once the file exists: reported, nothing of the file kept.
  bool fileError() { return refuse(ErrorLine(file_.error(), file_.errorString())); }

  struct FileKind {
    bool exists = false;
    bool isDir = false;
    bool isFile = false;
  };
  static FileKind KindOf(const QString& fileName) {
    if (NeedsNativeName(fileName)) {
      const QByteArray native = NativeFileName(fileName);
      std::error_code error;
      const auto status = std::filesystem::status(std::string(native.constData(), static_cast<std::size_t>(native.size())), error);
      return {std::filesystem::exists(status), std::filesystem::is_directory(status),
              std::filesystem::is_regular_file(status)};
    }
    const QFileInfo info(fileName);
    return {info.exists(), info.isDir(), info.isFile()};
  }

  // Unbuffered: the file is read in blocks of 128 bytes, as the loop asks for them. A name
  // that is not valid text opens by the bytes it was given in.
  bool open() {
    if (!NeedsNativeName(fileName_)) return file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || fileError();
    std::FILE* handle = std::fopen(NativeFileName(fileName_).constData(), "rb");
    if (!handle) return refuse(ErrorLine(QFileDevice::OpenError, QString::fromLocal8Bit(std::strerror(errno))));
    if (!file_.open(handle, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
      std::fclose(handle);
      return fileError();
    }
    return true;
  }

  static QString ErrorLine(QFileDevice::FileError kind, const QString& message) {
    return QStringLiteral("%1 error raised, with message: %2").arg(ErrorKind(kind), message);
  }

  bool refuse(const QString& message) {
    image_.buffer.fill(kErased);
    image_.BlockCount = 0;
    log_.ShowLine(message, LineColour::Red);
    log_.AppendLogText(message);  // in a run, the daily log says what was wrong with the file
    log_.host().setRomLabel(QStringLiteral("ROM File not loaded."));
    return false;
  }

  RomImage& image_;
  MessageLog& log_;
  const QString fileName_;
  QFile file_;
  QCryptographicHash hash_{QCryptographicHash::Sha256};
  const ChipGenerationEntry* generation_ = &kChipGenerations.back();  // the image's, once its header is read
};

}  // namespace

bool ReloadFile(RomImage& image, MessageLog& log, const QString& fileName) {
  if (loadRunning) {
    log.ShowLine(QStringLiteral("ERROR! File: \"%1\" - not loaded, another ROM file is still loading.").arg(FileNameOnly(fileName)),
                 LineColour::Red);
    return false;
  }
  LoadGuard guard;
  return Loader(image, log, fileName).run();
}

bool RomLoadInProgress() { return loadRunning; }

bool LoadChosenFile(RomImage& image, MessageLog& log, const QString& fileName) {
  log.ShowLine(QStringLiteral("Loading file \"%1\"...").arg(FileNameOnly(fileName)), LineColour::Green);
  const bool ok = ReloadFile(image, log, fileName);
  if (ok) {
    log.ShowLine(SizeText(image.ImageSize) + QStringLiteral(" loaded."), LineColour::Green);
    log.host().enableControls();
  } else {
    log.ShowLine(QStringLiteral("Failed to load ROM file."), LineColour::Red);
  }
  return ok;
}

}  // namespace kesto
