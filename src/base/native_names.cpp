/*
 * Keeps one process-wide map, guarded by a mutex, from decoded path components to the bytes they
 * came from. A name has to be remembered before the lookups can find it. NativeFileName then
 * rebuilds a path part by part, encoding as usual what the map lacks.
 */
#include "base/native_names.h"

#include <QFile>
#include <QMutex>

#include <map>

namespace kesto {
namespace {

struct Remembered {
  QMutex mutex;
  // decoded component -> its bytes; an empty value marks a component two names decode to.
  std::map<QString, QByteArray> components;
};

Remembered& Names() {
  static Remembered names;
  return names;
}

}  // namespace

void RememberNativeArgument(const QByteArray& argument) {
  Remembered& names = Names();
  QMutexLocker lock(&names.mutex);
  for (const QByteArray& bytes : argument.split('/')) {
    const QString text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) == bytes) continue;  // survives decoding: nothing to keep
    auto [it, added] = names.components.emplace(text, bytes);
    // Two byte names with one decoded text leave an empty value for good: emplace never replaces
    // it, so a third name cannot claim the text.
    if (!added && it->second != bytes) it->second.clear();
  }
}

bool NeedsNativeName(const QString& fileName) {
  // Without U+FFFD nothing was lost in decoding, so the lock is spared.
  if (!fileName.contains(QChar::ReplacementCharacter)) return false;
  Remembered& names = Names();
  QMutexLocker lock(&names.mutex);
  for (const QString& part : fileName.split(QLatin1Char('/'))) {
    const auto it = names.components.find(part);
    if (it != names.components.end() && !it->second.isEmpty()) return true;
  }
  return false;
}

QByteArray NativeFileName(const QString& fileName) {
  Remembered& names = Names();
  QMutexLocker lock(&names.mutex);
  QByteArray out;
  const QStringList parts = fileName.split(QLatin1Char('/'));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    const auto it = names.components.find(parts[i]);
    out += it != names.components.end() && !it->second.isEmpty() ? it->second : QFile::encodeName(parts[i]);
  }
  return out;
}

}  // namespace kesto
