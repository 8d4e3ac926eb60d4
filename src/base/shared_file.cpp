#include "base/shared_file.h"

#include <QDir>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kesto {
namespace {

const QString kUnknownError = QStringLiteral("Unknown error");
constexpr int kStaleLockMs = kSharedFileLockWaitMs / 2;

}  // namespace

SharedFileLock::SharedFileLock(const QString& path, int waitMs) : lockPath_(lockPathFor(path)), waitMs_(waitMs) {}

SharedFileLock::~SharedFileLock() = default;  // QLockFile releases the lock and removes its file

bool SharedFileLock::take(QString* reason) {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  // A writer holds the lock for one short write; a lock file older than this was left by a
  // program that ended while it held it (or while it made it) and is taken over.
  lock_->setStaleLockTime(kStaleLockMs);
  errno = 0;
  if (lock_->tryLock(waitMs_)) return true;
  const int code = errno;
  QString why;
  switch (lock_->error()) {
    case QLockFile::LockFailedError:
      why = QStringLiteral("another program held its lock \"%1\" for more than %2 s")
                .arg(QDir::toNativeSeparators(lockPath_))
                .arg(waitMs_ / 1000);
      break;
    case QLockFile::PermissionError:
      why = QStringLiteral("its lock \"%1\" cannot be created: permission denied").arg(QDir::toNativeSeparators(lockPath_));
      break;
    default:
      why = QStringLiteral("its lock \"%1\" cannot be created").arg(QDir::toNativeSeparators(lockPath_));
      if (code != 0) why += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code));
      break;
  }
  lock_.reset();
  if (reason) *reason = why;
  return false;
}

QString FileErrorText(const QFileDevice& file) {
  const QString text = file.errorString();
  if (!text.isEmpty() && text != kUnknownError) return text;
  const int code = errno;
  if (code != 0) return QString::fromLocal8Bit(std::strerror(code));
  return QStringLiteral("the system gave no reason");
}

bool SyncToDisk(QFileDevice& file) {
  if (!file.flush()) return false;
  const int fd = file.handle();
  if (fd < 0) return true;  // not a file of the system's (nothing more to force)
#ifdef Q_OS_WIN
  return _commit(fd) == 0;
#else
  // Devices and pipes cannot be synced; that is no failure of the write.
  return ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
#endif
}

bool AppendWhole(QFile& file, const QByteArray& bytes, AppendKind kind, QString* reason) {
  const qint64 oldSize = file.size();
  QByteArray out;
  if (kind == AppendKind::Lines && oldSize > 0 && !bytes.isEmpty()) {
    // The last byte tells whether the last line is whole.
    QFile reader(file.fileName());
    char last = '\n';
    if (reader.open(QIODevice::ReadOnly) && reader.seek(oldSize - 1) && reader.getChar(&last) && last != '\n')
      out += '\n';
  }
  out += bytes;
  if (out.isEmpty()) return true;
  errno = 0;
  const bool written = file.write(out) == out.size();
  if (written && SyncToDisk(file)) return true;
  if (reason) *reason = FileErrorText(file);
  // The file holds whole records only: what part of this one went in is taken out again.
  file.resize(oldSize);
  return false;
}

bool AppendToSharedFile(const QString& path, const QByteArray& bytes, AppendKind kind, QString* reason) {
  SharedFileLock lock(path);
  if (!lock.take(reason)) return false;
  QFile file(path);
  errno = 0;
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
    if (reason) *reason = FileErrorText(file);
    return false;
  }
  const bool ok = AppendWhole(file, bytes, kind, reason);
  file.close();
  return ok;
}

}  // namespace kesto
