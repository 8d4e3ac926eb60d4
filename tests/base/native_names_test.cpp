// File names given as bytes that are not valid text: opened again by those bytes.

#include "base/native_names.h"

#include <QFile>

#include <gtest/gtest.h>

namespace kesto {
namespace {

TEST(NativeNames, ANameThatIsNotValidTextOpensByItsOwnBytesWhereverItsFolderComesFrom) {
  if (QFile::encodeName(QFile::decodeName(QByteArray("\xFF"))) == QByteArray("\xFF"))
    GTEST_SKIP() << "the system's encoding keeps every byte";

  RememberNativeArgument(QByteArray("roms/caf\xE9.rom"));        // Latin-1 bytes
  RememberNativeArgument(QByteArray("--bench"));                 // plain text: nothing kept
  RememberNativeArgument(QByteArray("a/\xFE" "1.rom"));          // two names that decode
  RememberNativeArgument(QByteArray("b/\xFD" "1.rom"));          // to the same text
  const QString cafe = QFile::decodeName(QByteArray("caf\xE9.rom"));
  ASSERT_TRUE(cafe.contains(QChar::ReplacementCharacter));

  struct Case {
    QString name;
    bool needsNative;
    QByteArray bytes;
  } cases[] = {
      // Made absolute and cleaned by the program: the folder part is plain text.
      {QStringLiteral("/home/op/./") + cafe, true, QByteArray("/home/op/./caf\xE9.rom")},
      {QStringLiteral("roms/") + cafe, true, QByteArray("roms/caf\xE9.rom")},
      {cafe, true, QByteArray("caf\xE9.rom")},
      // Text as typed: encoded as ever.
      {QStringLiteral("/home/op/caf\u00E9.rom"), false, QByteArray("/home/op/caf\xC3\xA9.rom")},
      // Either of two names: not told apart, stays as decoded (and is not found).
      {QStringLiteral("a/") + QFile::decodeName(QByteArray("\xFE" "1.rom")), false,
       QFile::encodeName(QStringLiteral("a/") + QFile::decodeName(QByteArray("\xFE" "1.rom")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(NeedsNativeName(c.name), c.needsNative);
    EXPECT_EQ(NativeFileName(c.name), c.bytes);
  }
}

}  // namespace
}  // namespace kesto
