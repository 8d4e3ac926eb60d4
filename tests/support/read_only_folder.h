#pragma once
// A folder that takes no file, for every user: for an ordinary user a folder without write
// permission; for root (who writes into those), a read-only file system mounted on it (a
// read-only tmpfs), as a station's read-only share or a write-protected medium would be.
// `ready()` is false when neither can be had here (root without the right to mount).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

namespace kesto::test {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& folder) : folder_(folder) {
    if (!QDir().mkpath(folder_)) return;
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::ExeOwner);
    if (!TakesAFile(folder_)) {
      ready_ = true;
      return;
    }
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Root: a read-only file system.
    mounted_ = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                          QStringLiteral("-o"), QStringLiteral("ro,size=64k"),
                                                          QStringLiteral("tmpfs"), folder_}) == 0;
    ready_ = mounted_ && !TakesAFile(folder_);
  }
  ~ReadOnlyFolder() {
    if (mounted_) QProcess::execute(QStringLiteral("umount"), {folder_});
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool ready() const { return ready_; }
  // A read-only file system (root), not a folder without permission.
  bool readOnlyFileSystem() const { return mounted_; }
  const QString& path() const { return folder_; }

 private:
  static bool TakesAFile(const QString& folder) {
    QFile attempt(QDir(folder).filePath(QStringLiteral(".probe")));
    if (!attempt.open(QIODevice::WriteOnly)) return false;
    attempt.remove();
    return true;
  }

  QString folder_;
  bool mounted_ = false;
  bool ready_ = false;
};

}  // namespace kesto::test
