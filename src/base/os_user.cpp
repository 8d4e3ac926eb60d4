#include "base/os_user.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

namespace kesto {

namespace {

QString FromSystem() {
#ifdef Q_OS_WIN
  wchar_t name[257];
  DWORD size = sizeof name / sizeof name[0];
  if (GetUserNameW(name, &size) && size > 1) return QString::fromWCharArray(name, static_cast<int>(size - 1));
  return {};
#else
  long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufferSize <= 0) bufferSize = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      found->pw_name[0] != '\0')
    return QString::fromLocal8Bit(found->pw_name);
  return {};
#endif
}

}  // namespace

QString OsUserName() {
  static const QString name = [] {
    QString n = FromSystem();
    if (n.isEmpty()) n = qEnvironmentVariable("USER");
    if (n.isEmpty()) n = qEnvironmentVariable("USERNAME");
    if (n.isEmpty()) n = QStringLiteral("unknown");
    return n;
  }();
  return name;
}

}  // namespace kesto
