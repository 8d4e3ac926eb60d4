// The ROM image loader: generation, byte order, filler words, labels and refusals.
#include "rom/rom_image.h"

#include "base/text.h"
#include "log/message_log.h"
#include "support/fake_host.h"

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace kesto {
namespace {

using test::FakeHost;

// Fourteen bytes long: written at offset 50 it ends on byte 63, written at 51 it ends on byte 64.
// The load cases step across that border.
const QByteArray kSignature = "QAROZB5K27Code";

// File content: a byte pattern that never looks like the signature, with the signature
// written at `signatureAt` (none when negative).
QByteArray RomBytes(int size, int signatureAt = -1, const QByteArray& signature = kSignature) {
  // The step of 37 is odd, so the pattern runs through all 256 values before it repeats, and
  // neighbouring bytes always differ (11, 48, 85, ...). A swapped or shifted byte therefore shows
  // up in a comparison.
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  if (signatureAt >= 0) bytes.replace(signatureAt, signature.size(), signature);
  // The replacement may lengthen the array: 60 bytes with the signature at 48 grow to 62. Cutting
  // back to `size` leaves a file that ends inside the signature.
  return bytes.left(size);
}

// GoogleTest builds a new fixture for each test, so folder, host, log and image start fresh there.
// Within one test they persist from load to load, which is why loops clear the host's lines and
// set the image's expectations again.
class RomImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // Writing under a name already used replaces the old content, as "x.rom" and "good.rom" rely on.
  // The QFile closes when this returns, so the loader finds the bytes on disk.
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }

  // A refused load must leave no blocks and only 0xFF in the buffer. ImageSize and ImageIsFirstGen
  // are not checked here, because a missing file leaves them at the values of the previous load.
  void expectErased() {
    EXPECT_EQ(image_->BlockCount, 0);
    EXPECT_TRUE(std::all_of(image_->buffer.begin(), image_->buffer.end(), [](std::uint8_t b) { return b == 0xFF; }));
  }

  // The buffer holds `bytes` word by word in the generation's order, 0xFF after them.
  void expectImage(const QByteArray& bytes, bool firstGen) {
    // Clearing the lowest bit drops an odd last byte, as only whole 16-bit words count: 131 bytes
    // give an image of 130.
    const int imageSize = bytes.size() & ~1;
    EXPECT_EQ(image_->ImageSize, imageSize);
    EXPECT_EQ(image_->ImageIsFirstGen, firstGen ? 1 : 0);
    // Rounded up, so a partly filled last block counts as a whole one.
    EXPECT_EQ(image_->BlockCount, (imageSize + kBlockSize - 1) / kBlockSize);
    int wrong = 0;
    for (int i = 0; i < kRomBufferSize; ++i) {
      // First-generation images keep the file's order; for the others i ^ 1 swaps the two bytes of
      // each word, so buffer byte 0 is file byte 1 and byte 1 is file byte 0. As imageSize is
      // even, i ^ 1 stays below it.
      const std::uint8_t want = i < imageSize ? static_cast<std::uint8_t>(bytes[firstGen ? i : (i ^ 1)]) : 0xFF;
      // `wrong` goes up only on a mismatch, and only the first three are reported; a wrong byte
      // order would otherwise print a line for nearly every byte.
      if (image_->buffer[static_cast<size_t>(i)] != want && wrong++ < 3)
        ADD_FAILURE() << "buffer byte " << i << " is " << int(image_->buffer[static_cast<size_t>(i)]) << ", not " << int(want);
    }
    EXPECT_EQ(host_.gaugeMin, 0);
    // The gauge spans whole blocks, not the image's exact bytes, and stands at 0 again once the
    // load is over.
    EXPECT_EQ(host_.gaugeMax, image_->BlockCount * kBlockSize);
    EXPECT_EQ(host_.gaugePos, 0);
  }

  // The order matters: log_ is built from host_ and dir_, so both must be declared before it.
  // Destruction runs backwards, so the log is gone before the folder is removed.
  QTemporaryDir dir_;
  FakeHost host_;
  MessageLog log_{host_, dir_.filePath("Log_Files")};
  std::unique_ptr<RomImage> image_ = std::make_unique<RomImage>();
};

TEST_F(RomImageTest, LoadsGenerationByteOrderFillerAndLabel) {
  // Start offsets 48, 49 and 50 make a first-generation image, while 47 and 51 do not. Label sizes
  // follow the even image size in units of 1000 bytes: a file of 1003 bytes reads 1.002 kBytes.
  const struct {
    const char* name;
    QByteArray bytes;
    bool firstGen;
    const char* label;
  } cases[] = {
      {"full.rom", RomBytes(65536, 48), true, "SI - ROM File: \"full.rom\" - 65.536 kBytes."},
      {"s49.rom", RomBytes(200, 49), true, "SI - ROM File: \"s49.rom\" - 200 Bytes."},
      {"s50.rom", RomBytes(1003, 50), true, "SI - ROM File: \"s50.rom\" - 1.002 kBytes."},
      {"s47.rom", RomBytes(300, 47), false, "SII - ROM File: \"s47.rom\" - 300 Bytes."},
      // From byte 51 the signature's last letter lies beyond byte 63: no first-generation image.
      {"s51.rom", RomBytes(300, 51), false, "SII - ROM File: \"s51.rom\" - 300 Bytes."},
      {"lower.rom", RomBytes(300, 48, "qarozb5k27code"), false, "SII - ROM File: \"lower.rom\" - 300 Bytes."},
      {"cut.rom", RomBytes(60, 48), false, "SII - ROM File: \"cut.rom\" - 60 Bytes."},  // signature past the end
      {"even.rom", RomBytes(130), false, "SII - ROM File: \"even.rom\" - 130 Bytes."},
      {"odd.rom", RomBytes(131), false, "SII - ROM File: \"odd.rom\" - 130 Bytes."},
      {"short.rom", RomBytes(40), false, "SII - ROM File: \"short.rom\" - 40 Bytes."},
      {"two.rom", RomBytes(2), false, "SII - ROM File: \"two.rom\" - 2 Bytes."},
      {"snx2big.rom", RomBytes(65538), false, "SII - ROM File: \"snx2big.rom\" - 65.538 kBytes."},
      {"max.rom", RomBytes(kRomBufferSize), false, "SII - ROM File: \"max.rom\" - 260.224 kBytes."},
      // The last odd byte is no word: the image still fits the buffer.
      {"maxodd.rom", RomBytes(kRomBufferSize + 1), false, "SII - ROM File: \"maxodd.rom\" - 260.224 kBytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.lines.clear();
    // Zeros and not 0xFF, so that the filler check in expectImage passes only when the load itself
    // wrote the 0xFF behind the image.
    image_->buffer.fill(0x00);  // each load starts from an erased buffer
    const QString path = write(c.name, c.bytes);
    EXPECT_TRUE(ReloadFile(*image_, log_, path));
    expectImage(c.bytes, c.firstGen);
    EXPECT_EQ(host_.romLabel, c.label);
    EXPECT_TRUE(host_.lines.empty());
    EXPECT_FALSE(RomLoadInProgress());
    // The facts of this one reading: every byte of the file, the odd last one too.
    EXPECT_EQ(image_->FileName, QString::fromLatin1(c.name));
    EXPECT_EQ(image_->FileSize, c.bytes.size());
    // The hash is taken over the file's bytes in file order, so for a second-generation image it
    // differs from a hash of the word-swapped buffer.
    EXPECT_EQ(image_->Sha256, QCryptographicHash::hash(c.bytes, QCryptographicHash::Sha256));
  }
}

// A device or a pipe is refused before any reading: it has no size to check and may never
// end (/dev/zero, a FIFO nobody writes to).
TEST_F(RomImageTest, RefusesWhatIsNotARegularFile) {
#ifdef Q_OS_UNIX
  const QString fifo = dir_.filePath("pipe.rom");
  // The owner may read and write the pipe, so the refusal cannot come from missing permissions.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  for (const QString& path : {QStringLiteral("/dev/zero"), fifo}) {
    SCOPED_TRACE(path.toStdString());
    host_.lines.clear();
    EXPECT_FALSE(ReloadFile(*image_, log_, path));
    expectErased();
    EXPECT_EQ(host_.texts(LineColour::Red),
              QStringList{QStringLiteral("ERROR! File: \"%1\" - not a regular file.").arg(FileNameOnly(path))});
    EXPECT_TRUE(image_->Sha256.isEmpty());
  }
#else
  GTEST_SKIP() << "needs POSIX devices and pipes";
#endif
}

// The line's own check of the image: a file whose loaded bytes hash otherwise is refused.
TEST_F(RomImageTest, AnExpectedHashRefusesAnyOtherImage) {
  const QByteArray good = RomBytes(300);
  image_->ExpectedSha256 = QCryptographicHash::hash(good, QCryptographicHash::Sha256);
  EXPECT_TRUE(ReloadFile(*image_, log_, write("good.rom", good)));
  QByteArray other = good;
  // One flipped bit in the last byte keeps size and generation the same, so only the hash can tell
  // the two files apart, and only if it reaches the end of the file.
  other[299] = static_cast<char>(other[299] ^ 1);
  host_.lines.clear();
  EXPECT_FALSE(ReloadFile(*image_, log_, write("other.rom", other)));
  expectErased();
  // Stops the test here when there is no red line, since the next check indexes the list.
  ASSERT_EQ(host_.texts(LineColour::Red).size(), 1);
  EXPECT_TRUE(host_.texts(LineColour::Red)[0].startsWith(QStringLiteral("ERROR! File: \"other.rom\" - SHA-256 ")));
  EXPECT_EQ(host_.romLabel, "ROM File not loaded.");
}

// A job's image: one of the other generation is refused, whatever its hash.
TEST_F(RomImageTest, AnExpectedGenerationRefusesTheOtherOne) {
  const QByteArray snx1 = RomBytes(300, 48);
  const QByteArray snx2 = RomBytes(300);
  const struct {
    ChipGeneration expected;
    QByteArray bytes;
    const char* line;  // nothing: loaded
  } cases[] = {
      {ChipGeneration::SNX1, snx1, nullptr},
      {ChipGeneration::SNX2, snx2, nullptr},
      {ChipGeneration::SNX2, snx1, "ERROR! File: \"x.rom\" - an SNX1 image, not the expected SNX2."},
      {ChipGeneration::SNX1, snx2, "ERROR! File: \"x.rom\" - an SNX2 image, not the expected SNX1."},
  };
  // A job file is never an image, whatever it holds.
  EXPECT_FALSE(ReloadFile(*image_, log_, write("x.KJOB", snx2)));
  // The same bytes load below as "x.rom", so it is the name that gets this file refused.
  EXPECT_EQ(host_.texts(LineColour::Red), QStringList{QStringLiteral("ERROR! File: \"x.KJOB\" - a job file, not a ROM image file.")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "loaded");
    host_.lines.clear();
    image_->ExpectedGeneration = c.expected;
    // The hash always matches the file being loaded, which leaves the generation as the only
    // ground for a refusal.
    image_->ExpectedSha256 = QCryptographicHash::hash(c.bytes, QCryptographicHash::Sha256);
    const bool loaded = ReloadFile(*image_, log_, write("x.rom", c.bytes));
    EXPECT_EQ(loaded, c.line == nullptr);
    if (c.line) {
      expectErased();
      EXPECT_EQ(host_.texts(LineColour::Red), QStringList{QString::fromLatin1(c.line)});
      EXPECT_TRUE(image_->Sha256.isEmpty());
    } else {
      EXPECT_TRUE(host_.texts(LineColour::Red).isEmpty());
    }
  }
}

TEST_F(RomImageTest, RefusesImagesThatDoNotFit) {
  // Each size sits just past a limit. One byte over kRomBufferSize still loads because the odd
  // byte is dropped, so two over is the smallest refusal. 65538 bytes are refused only with the
  // signature; without it the same size loads.
  const struct {
    const char* name;
    QByteArray bytes;
    const char* line;
  } cases[] = {
      {"big.rom", RomBytes(kRomBufferSize + 2),
       "ERROR! File: \"big.rom\" - too large: 260.226 kBytes, a ROM image holds at most 260.224 kBytes."},
      {"snx1big.rom", RomBytes(65538, 48),
       "ERROR! File: \"snx1big.rom\" - too large: 65.538 kBytes, a first generation (SNX1) image holds at most "
       "65.536 kBytes."},
      // Nothing to program: a run would pass every box for chips never written.
      {"empty.rom", QByteArray(), "ERROR! File: \"empty.rom\" - empty: it holds no whole 16-bit word."},
      {"one.rom", RomBytes(1), "ERROR! File: \"one.rom\" - empty: it holds no whole 16-bit word."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good load first, so that the erased buffer and the changed label are the work of the
    // refusal and not left from the start.
    ASSERT_TRUE(ReloadFile(*image_, log_, write("good.rom", RomBytes(256))));
    host_.lines.clear();
    EXPECT_FALSE(ReloadFile(*image_, log_, write(c.name, c.bytes)));
    expectErased();
    // Compared once over all colours and once over red: together they prove that the refusal wrote
    // one line only, and that it is red.
    EXPECT_EQ(host_.texts(), QStringList{c.line});
    EXPECT_EQ(host_.texts(LineColour::Red), QStringList{c.line});
    EXPECT_EQ(host_.romLabel, "ROM File not loaded.");
  }
}

TEST_F(RomImageTest, MissingFileAfterAGoodOneErasesTheImageButKeepsTheLabel) {
  const QString good = write("good.rom", RomBytes(1000, 48));
  ASSERT_TRUE(ReloadFile(*image_, log_, good));
  const QString label = host_.romLabel;
  // A folder with a ROM file's name: it exists, so it must be told apart from a missing file by
  // its own message.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("folder.rom"));
  for (const QString& missing : {dir_.filePath("missing.rom"), dir_.filePath("folder.rom")}) {
    SCOPED_TRACE(missing.toStdString());
    host_.lines.clear();
    EXPECT_FALSE(ReloadFile(*image_, log_, missing));
    expectErased();
    const QString what = missing.endsWith("folder.rom") ? QStringLiteral("a folder, not a ROM image file.")
                                                        : QStringLiteral("not found.");
    EXPECT_EQ(host_.texts(LineColour::Red),
              QStringList{QStringLiteral("ERROR! File: \"%1\" - %2").arg(missing.section('/', -1), what)});
    // Differs from the other refusals, which set the label to "ROM File not loaded.": a path that
    // is missing or a folder leaves the last good file's label standing.
    EXPECT_EQ(host_.romLabel, label);
    EXPECT_EQ(image_->ImageSize, 1000);  // of the last file that could be opened
    EXPECT_EQ(image_->ImageIsFirstGen, 1);
  }
}

TEST_F(RomImageTest, FileThatCannotBeOpenedIsReported) {
  QString path = write("locked.rom", RomBytes(256));
  QFile::setPermissions(path, QFileDevice::Permissions());
  // Some users, such as root, can open the file in spite of its permissions. The probe finds this
  // out, and the test then needs another file that exists but cannot be opened, or is skipped.
  if (QFile probe(path); probe.open(QIODevice::ReadOnly)) {
    // Permissions do not stop this user: a file of the kernel that no one may read.
    path = "/sys/bus/pci/rescan";
    if (QFile other(path); !QFile::exists(path) || other.open(QIODevice::ReadOnly))
      GTEST_SKIP() << "no file here that exists and cannot be opened";
  }
  ASSERT_TRUE(ReloadFile(*image_, log_, write("good.rom", RomBytes(256))));
  host_.lines.clear();
  EXPECT_FALSE(ReloadFile(*image_, log_, path));
  expectErased();
  const QStringList red = host_.texts(LineColour::Red);
  ASSERT_EQ(red.size(), 1);
  // The error's name may vary with the platform, so the pattern asks only for some word there and
  // a message that is not blank.
  EXPECT_TRUE(red[0].contains(QRegularExpression("^File \\w+ error raised, with message: \\S"))) << red[0].toStdString();
  EXPECT_EQ(host_.romLabel, "ROM File not loaded.");
}

TEST_F(RomImageTest, FileCutWhileLoadingIsAReadError) {
  const QString path = write("shrinking.rom", RomBytes(1024, 48));
  // Handled between the first and the second block.
  bool cut = false;
  // A zero timer fires only when events are handled, so the cut happens inside ReloadFile, which
  // handles events between blocks. The file is then 200 bytes long instead of the 1024 it had when
  // the load began.
  QTimer::singleShot(0, [&] { cut = QFile::resize(path, 200); });
  const bool loaded = ReloadFile(*image_, log_, path);
  if (!cut) GTEST_SKIP() << "this platform cannot cut a file that is open for reading";
  EXPECT_FALSE(loaded);
  expectErased();
  EXPECT_EQ(host_.texts(LineColour::Red), QStringList{"File read error raised, with message: Read beyond end of file"});
  EXPECT_EQ(host_.romLabel, "ROM File not loaded.");
}

TEST_F(RomImageTest, NoSecondLoadWhileOneRuns) {
  const QByteArray bytes = RomBytes(4096, 48);
  const QString path = write("first.rom", bytes);
  const QString other = write("other.rom", RomBytes(256));
  // Both start at the opposite of what is expected, so the test also fails if the timer never
  // fires during the load.
  bool nestedResult = true, sawRunning = false;
  // A click handled while the first load runs.
  QTimer::singleShot(0, [&] {
    sawRunning = RomLoadInProgress();
    nestedResult = ReloadFile(*image_, log_, other);
  });
  EXPECT_TRUE(ReloadFile(*image_, log_, path));
  EXPECT_TRUE(sawRunning);
  EXPECT_FALSE(nestedResult);
  EXPECT_FALSE(RomLoadInProgress());
  // The refused inner call was given the same image object, so this also shows that it changed
  // neither the buffer nor the gauge of the load under way.
  expectImage(bytes, true);
  EXPECT_EQ(host_.texts(LineColour::Red),
            QStringList{"ERROR! File: \"other.rom\" - not loaded, another ROM file is still loading."});
  EXPECT_EQ(host_.romLabel, "SI - ROM File: \"first.rom\" - 4.096 kBytes.");
}

TEST_F(RomImageTest, ChosenFileShowsLoadingAndSizeOrFailure) {
  const struct {
    const char* name;
    int size;  // negative: no such file
    QStringList green;
    QStringList red;
    bool enabled;
  } cases[] = {
      {"big.rom", 65536, {"Loading file \"big.rom\"...", "65.536 kBytes loaded."}, {}, true},
      {"small.rom", 1000, {"Loading file \"small.rom\"...", "1000 Bytes loaded."}, {}, true},
      {"empty.rom", 0, {"Loading file \"empty.rom\"..."},
       {"ERROR! File: \"empty.rom\" - empty: it holds no whole 16-bit word.", "Failed to load ROM file."}, false},
      {"gone.rom", -1, {"Loading file \"gone.rom\"..."},
       {"ERROR! File: \"gone.rom\" - not found.", "Failed to load ROM file."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, because log_ goes on reporting to this same object; lines, label and the
    // enable count start anew for each case.
    host_ = FakeHost();
    const QString path = c.size >= 0 ? write(c.name, RomBytes(c.size)) : dir_.filePath(c.name);
    EXPECT_EQ(LoadChosenFile(*image_, log_, path), c.enabled);
    EXPECT_EQ(host_.texts(LineColour::Green), c.green);
    EXPECT_EQ(host_.texts(LineColour::Red), c.red);
    // The sum leaves no room for a line in any other colour.
    EXPECT_EQ(host_.texts().size(), c.green.size() + c.red.size());
    EXPECT_EQ(host_.controlsEnabled, c.enabled);
    // Success enables the controls exactly once; a failed load must not enable them even for a
    // moment.
    EXPECT_EQ(host_.enableCount, c.enabled ? 1 : 0);
  }
}

}  // namespace
}  // namespace kesto
