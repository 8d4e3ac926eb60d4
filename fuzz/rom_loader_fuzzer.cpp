// The ROM loader on arbitrary file bytes: whatever the file holds, the load either refuses it
// (buffer all 0xFF, no blocks) or holds exactly the file's words in the generation's byte
// order with 0xFF after them.

#include "fuzz_support.h"

#include "log/message_log.h"
#include "rom/rom_image.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

using namespace kesto;

namespace {

struct Env {
  QTemporaryDir dir{fuzz::ScratchTemplate()};
  fuzz::NullHost host;
  MessageLog log{host, dir.filePath(QStringLiteral("Log_Files"))};
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
  QString path = dir.filePath(QStringLiteral("fuzz.rom"));
};

bool FirstGenSignature(const std::uint8_t* data, std::size_t size) {
  static const char kSig[] = "QAROZB5K27Code";
  for (std::size_t start = 48; start <= 50; ++start) {
    if (start + 14 > size) break;
    if (std::memcmp(data + start, kSig, 14) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::InitApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Env env;
  {
    QFile f(env.path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  env.host.clear();
  RomImage& image = *env.image;
  const bool ok = ReloadFile(image, env.log, env.path);

  const std::size_t imageSize = size & ~std::size_t{1};
  const bool firstGen = FirstGenSignature(data, size);
  fuzz::Require(image.ImageIsFirstGen == (firstGen ? 1 : 0), "generation told wrongly");
  // An image is taken when it holds at least one whole word and fits the generation's limit.
  const bool fits = imageSize > 0 && imageSize <= static_cast<std::size_t>(kRomBufferSize) &&
                    !(firstGen && imageSize > static_cast<std::size_t>(kFirstGenMaxImage));
  fuzz::Require(ok == fits, "an image refused that fits, or one taken that does not");
  if (!ok) {
    fuzz::Require(image.BlockCount == 0, "blocks left after a refused load");
    for (std::uint8_t b : image.buffer) fuzz::Require(b == 0xFF, "buffer not erased after a refused load");
    fuzz::Require(!env.host.lines().isEmpty(), "a refused load said nothing");
    return 0;
  }
  fuzz::Require(image.ImageSize == static_cast<int>(imageSize), "image size");
  fuzz::Require(image.BlockCount == static_cast<int>((imageSize + kBlockSize - 1) / kBlockSize), "block count");
  for (std::size_t i = 0; i < image.buffer.size(); ++i) {
    const std::uint8_t expected = i < imageSize ? data[firstGen ? i : (i ^ 1)] : 0xFF;
    fuzz::Require(image.buffer[i] == expected, "buffer differs from the file's words");
  }
  return 0;
}
