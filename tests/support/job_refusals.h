#pragma once
// The jobs every front-end refuses before any box is powered, one table for the window's
// tests and kesto-cli's: each case's job file (and image) written into a folder, and the red
// lines that must say why.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

namespace kesto::test {

struct JobRefusal {
  const char* name;
  QString job;        // the job file to open or run
  QStringList lines;  // the red lines that say why, each whole
};

// A second-generation image of 300 bytes (with control bytes: no text file).
inline QByteArray JobTestImage() {
  QByteArray bytes;
  for (int i = 0; i < 300; ++i) bytes.append(static_cast<char>(i * 7 + 1));
  return bytes;
}

inline QString HexSha256(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The text of a usable job for `image` (a file name in the job's folder) with the bytes `bytes`.
inline QByteArray JobText(const QString& image, const QByteArray& bytes) {
  return "[Job]\nName=Boot A7\nRevision=C\nImage=" + image.toUtf8() + "\nImageSha256=" + HexSha256(bytes).toLatin1() +
         "\nGeneration=SNX2\n[Run]\nProgram=1\nVerify=1\nFastVerify=0\nLatencyTimer=4\nExpectedBoxes=0\nIndependentBoxes=0\n";
}

inline void WriteTestFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// Writes every case's files into `folder` (image.rom the good image among them).
inline std::vector<JobRefusal> WriteJobRefusals(const QString& folder) {
  const QDir d(folder);
  const QByteArray image = JobTestImage();
  QByteArray other = image;
  other[10] = static_cast<char>(other[10] ^ 0x40);
  WriteTestFile(d.filePath(QStringLiteral("image.rom")), image);
  WriteTestFile(d.filePath(QStringLiteral("changed.rom")), other);
  const QByteArray good = JobText(QStringLiteral("image.rom"), image);
  const auto job = [&](const char* name, const QByteArray& text) {
    const QString path = d.filePath(QString::fromLatin1(name));
    WriteTestFile(path, text);
    return path;
  };
  return {
      {"the job file missing", d.filePath(QStringLiteral("missing.kjob")),
       {QStringLiteral("ERROR! Job file \"missing.kjob\" - not found.")}},
      {"not a job file", job("binary.kjob", image),
       {QStringLiteral("ERROR! Job file \"binary.kjob\" - not a job file (it has no [Job] section).")}},
      {"a key missing", job("nohash.kjob", QByteArray(good).replace("ImageSha256=", "ImageHash=")),
       {QStringLiteral("ERROR! Job file \"nohash.kjob\" - [Job] ImageSha256 missing.")}},
      {"a value out of range", job("latency.kjob", QByteArray(good).replace("LatencyTimer=4", "LatencyTimer=0")),
       {QStringLiteral("ERROR! Job file \"latency.kjob\" - [Run] LatencyTimer=0: not a whole number from 1 to 255.")}},
      {"the image missing", job("gone.kjob", JobText(QStringLiteral("gone.rom"), image)),
       {QStringLiteral("ERROR! File: \"gone.rom\" - not found.")}},
      {"the image's bytes changed", job("changed.kjob", JobText(QStringLiteral("changed.rom"), image)),
       {QStringLiteral("ERROR! File: \"changed.rom\" - SHA-256 %1, not the expected %2.").arg(HexSha256(other), HexSha256(image))}},
      {"the image of another generation", job("snx1.kjob", QByteArray(good).replace("Generation=SNX2", "Generation=SNX1")),
       {QStringLiteral("ERROR! File: \"image.rom\" - an SNX2 image, not the expected SNX1.")}},
  };
}

}  // namespace kesto::test
