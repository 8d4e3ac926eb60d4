#include "base/shared_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <atomic>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

namespace kesto {
namespace {

const QString kUnknownError = QStringLiteral("Unknown error");
constexpr int kStaleLockMs = kSharedFileLockWaitMs / 2;

std::atomic<bool> gLockWaitsGivenUp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void GiveUpLockWaits() { gLockWaitsGivenUp.store(true); }
bool LockWaitsGivenUp() { return gLockWaitsGivenUp.load(); }
void ResumeLockWaits() { gLockWaitsGivenUp.store(false); }

SharedFileLock::SharedFileLock(const QString& path, int waitMs) : lockPath_(lockPathFor(path)), waitMs_(waitMs) {}

SharedFileLock::~SharedFileLock() = default;  // QLockFile releases the lock and removes its file

bool SharedFileLock::take(QString* reason) {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  // A writer holds the lock for one short write; a lock file older than this was left by a
  // program that ended while it held it (or while it made it) and is taken over.
  lock_->setStaleLockTime(kStaleLockMs);
  // Tried again every poll, so that a wait can be given up at once.
  QElapsedTimer waited;
  waited.start();
  bool gaveUp = false;
  int code = 0;
  for (;;) {
    errno = 0;
    const qint64 left = waitMs_ - waited.elapsed();
    if (lock_->tryLock(static_cast<int>(std::clamp<qint64>(left, 0, kSharedFileLockPollMs)))) return true;
    code = errno;
    if (lock_->error() != QLockFile::LockFailedError || waited.elapsed() >= waitMs_) break;
    if (LockWaitsGivenUp()) {
      gaveUp = true;
      break;
    }
  }
  QString why;
  switch (lock_->error()) {
    case QLockFile::LockFailedError:
      why = gaveUp ? QStringLiteral("another program held its lock \"%1\"; the wait was given up when the program "
                                    "was asked again to end")
                         .arg(QDir::toNativeSeparators(lockPath_))
                   : QStringLiteral("another program held its lock \"%1\" for more than %2 s")
                         .arg(QDir::toNativeSeparators(lockPath_))
                         .arg(waitMs_ / 1000);
      break;
    default: {
      // The system's own reason: the lock library calls a read-only file system a matter of
      // permissions; the file made here says what it is.
      why = QStringLiteral("its lock \"%1\" cannot be created").arg(QDir::toNativeSeparators(lockPath_));
      QString system = code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : QString();
      QFile probe(lockPath_);
      if (!probe.exists()) {
        if (probe.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
          probe.close();
          probe.remove();
        } else if (!probe.errorString().isEmpty() && probe.errorString() != kUnknownError) {
          system = probe.errorString();
        }
      }
      if (!system.isEmpty()) why += QStringLiteral(": ") + system;
      break;
    }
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

bool IsNamedPipe(const QString& path) {
#ifdef Q_OS_WIN
  Q_UNUSED(path);
  return false;
#else
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

bool IsDevice(const QString& path) {
  const QFileInfo info(path);
  return info.exists() && !info.isFile() && !info.isDir() && !IsNamedPipe(path);
}

namespace {

#ifndef Q_OS_WIN
// Writes `bytes` into a pipe opened without waiting: a full pipe is waited on in short steps,
// for at most the lock's wait, and no longer once the waits are given up.
bool WriteToPipe(int fd, const QByteArray& bytes, QString* reason) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  QElapsedTimer waited;
  waited.start();
  qint64 done = 0;
  while (done < bytes.size()) {
    errno = 0;
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (reason) *reason = errno == EPIPE ? QStringLiteral("the program reading the pipe has gone")
                                           : QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
    if (waited.elapsed() >= kSharedFileLockWaitMs || LockWaitsGivenUp()) {
      if (reason) *reason = QStringLiteral("the program reading the pipe took nothing for %1 s").arg(waited.elapsed() / 1000);
      return false;
    }
    std::this_thread::sleep_for(kStep);
  }
  return true;
}
#endif

}  // namespace

bool AppendToSharedFile(const QString& path, const QByteArray& bytes, AppendKind kind, QString* reason) {
  if (IsDevice(path)) {
    // A device (/dev/null, a terminal) has no end to append at nor a size to go back to, and
    // its folder takes no lock file of an operator's.
    QFile device(path);
    errno = 0;
    if (!device.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || device.write(bytes) != bytes.size()) {
      if (reason) *reason = FileErrorText(device);
      return false;
    }
    return true;
  }
  SharedFileLock lock(path);
  if (!lock.take(reason)) return false;
#ifndef Q_OS_WIN
  if (IsNamedPipe(path)) {
    // Opened without waiting for a reader, which may never come.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (reason) *reason = errno == ENXIO ? QStringLiteral("no program is reading the pipe")
                                           : QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
    const bool ok = WriteToPipe(fd, bytes, reason);
    ::close(fd);
    return ok;
  }
#endif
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
