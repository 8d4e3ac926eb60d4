#include "base/whole_file.h"

#include "base/shared_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

namespace kesto {
namespace {

// Links followed at most (a loop of links ends here).
constexpr int kMaxLinks = 40;

}  // namespace

QString ResolvedFilePath(const QString& path) {
  QString current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    const QFileInfo info(current);
    if (!info.isSymLink()) return current;
    const QString target = info.symLinkTarget();
    if (target.isEmpty()) return current;
    current = target;
  }
  return current;
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString* reason) {
  const QString target = ResolvedFilePath(path);
  const QFileInfo info(target);
  if (info.isDir()) {
    if (reason) *reason = QStringLiteral("it is a folder");
    return false;
  }
  if (info.exists() && !info.isFile()) {
    // A device, a named pipe or a socket: what it is stays; the bytes go into it.
    QFile file(target);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
      if (reason) *reason = FileErrorText(file);
      return false;
    }
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
      if (reason) *reason = FileErrorText(file);
      return false;
    }
    file.close();
    return true;
  }
  QSaveFile file(target);
  errno = 0;
  if (!file.open(QIODevice::WriteOnly)) {
    if (reason) *reason = FileErrorText(file);
    return false;
  }
  // The flush is checked here: a write that fails only when the buffer goes to the disk
  // (a full disk) would otherwise pass unseen, and the cut file would replace the old one.
  errno = 0;
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    if (reason) *reason = FileErrorText(file);
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    if (reason) *reason = FileErrorText(file);
    return false;
  }
  return true;
}

}  // namespace kesto
