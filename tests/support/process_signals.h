#pragma once
// Whether another process has its own handler for a signal (/proc/<pid>/status, SigCgt):
// a test sends a request to end only once the program can take it. Linux only.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kesto::test {

inline bool CatchesSignal(qint64 pid, int signal) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("SigCgt:")) continue;
    bool ok = false;
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    return ok && (mask & (1ULL << (signal - 1))) != 0;
  }
  return false;
}

}  // namespace kesto::test
