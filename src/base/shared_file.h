#pragma once
// Files that several programs write at the same time (the settings file's yield counters,
// the day's log file, the JSON Lines file): every read-modify-write holds a lock file
// beside the file ("<file>.lock"), and records are appended in one write that is cut back
// when it fails part-way, so that a file only ever holds whole records.

#include <QByteArray>
#include <QFile>
#include <QLockFile>
#include <QString>

#include <memory>

namespace kesto {

// How long a writer waits for another program to release a shared file.
constexpr int kSharedFileLockWaitMs = 10000;
// How often a waiting writer tries the lock again and looks whether it is to give up.
constexpr int kSharedFileLockPollMs = 50;

// Every wait for a lock, under way or to come, gives up at its next try (the program was
// asked a second time to end while it wrote its records): a lock another program holds is
// then not waited for. Safe to call from a signal handler. ResumeLockWaits undoes it.
void GiveUpLockWaits();
bool LockWaitsGivenUp();
void ResumeLockWaits();

// The lock beside a shared file, held from a successful take() to its end.
class SharedFileLock {
 public:
  explicit SharedFileLock(const QString& path, int waitMs = kSharedFileLockWaitMs);
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

  // Waits up to the bound; false with the reason in *reason when the lock cannot be had,
  // also when the waits were given up (GiveUpLockWaits) and another program holds it.
  bool take(QString* reason);

  static QString lockPathFor(const QString& path) { return path + QStringLiteral(".lock"); }

 private:
  QString lockPath_;
  int waitMs_;
  std::unique_ptr<QLockFile> lock_;
};

// What appending adds for the records of a file of lines: a file whose last line was cut
// short (a crash in the middle of an earlier write) gets a line end first, so that the new
// lines never glue onto the broken one.
enum class AppendKind { Block, Lines };

// Appends `bytes` to the open `file` (opened with Append), in one write, flushed to the
// disk. A write that fails part-way is cut back to the file's earlier length. The caller
// holds the file's lock. False with the system's reason in *reason.
bool AppendWhole(QFile& file, const QByteArray& bytes, AppendKind kind, QString* reason);

// Locks `path`, opens it for appending (created when missing) and appends `bytes` as above.
// A named pipe is opened without waiting for a program to read it: none there is a record
// not written ("no program is reading the pipe"); one that takes nothing for the lock's
// wait (or until the waits are given up) is one too.
bool AppendToSharedFile(const QString& path, const QByteArray& bytes, AppendKind kind, QString* reason);

// `path` is a named pipe (a FIFO): opening it for writing would wait for a reader.
bool IsNamedPipe(const QString& path);
// `path` is a device (/dev/null, a terminal): written to, never appended at or sized.
bool IsDevice(const QString& path);

// The reason of a failed file operation in the system's words: the file's own error text,
// or the system's text for the last error when the file has none to give.
QString FileErrorText(const QFileDevice& file);

// Forces what was written to `file` onto the disk. False when the system says it could not.
bool SyncToDisk(QFileDevice& file);

}  // namespace kesto
