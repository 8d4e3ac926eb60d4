/*
 * Finds the station file, reads the station's mode and job folder from it, and decides whether an
 * operator may open a given file. ReadStationFile looks at the system path first and at the
 * environment variable only when nothing is there. Whatever file is found but cannot be used ends
 * in Unusable, which gives operator mode rather than falling back to an unrestricted station.
 * OperatorOpenRefusal then applies the result to each file to be opened.
 */
#include "station/station_file.h"

#include "base/ini_file.h"
#include "station/job_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kesto {
namespace {

// A function-local static is made at its first use, so it does not depend on the initialisation
// order of other files.
std::optional<QString>& SystemPathForTests() {
  static std::optional<QString> path;
  return path;
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

// The fail-safe answer for a file that is there and cannot be used: operator mode, no job
// folder, and the line that says why.
StationFile Unusable(const QString& file, const QString& what) {
  StationFile station;
  station.mode = StationMode::Operator;
  station.file = file;
  station.problem = QStringLiteral("station file \"%1\" %2; the station is in operator mode with no job "
                                   "folder: no job can be opened.")
                        .arg(Native(file), what);
  return station;
}

// A file at `path`: also a link whose target is gone, which the plant put there all the same.
bool SomethingAt(const QString& path) {
  // exists() follows a link and is false when its target is gone; isSymLink() looks at the link
  // itself.
  const QFileInfo info(path);
  return info.exists() || info.isSymLink();
}

// Each check returns at the first thing wrong, with its own reason. A link without a target passes
// SomethingAt but is stopped here, as it is not a file.
StationFile ReadAt(const QString& path) {
  const QString file = QFileInfo(path).absoluteFilePath();
  if (!QFileInfo(file).isFile()) return Unusable(file, QStringLiteral("cannot be read: it is not a file"));
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return Unusable(file, QStringLiteral("cannot be read: %1").arg(f.errorString()));
  const QByteArray bytes = f.readAll();
  // readAll() reports no failure by itself: a read broken off midway just gives fewer bytes, which
  // could still parse as a shorter INI file.
  if (f.error() != QFileDevice::NoError)
    return Unusable(file, QStringLiteral("cannot be read: %1").arg(f.errorString()));
  if (!IniFile::LooksLikeIniText(bytes))
    return Unusable(file, QStringLiteral("cannot be read: it is no INI text"));
  const IniFile ini = IniFile::fromText(bytes);
  const QString section = QLatin1String(kStationSection);
  if (!ini.contains(section, QStringLiteral("Mode")))
    return Unusable(file, QStringLiteral("has no Mode in [Station] (operator or engineer)"));
  const QString mode = ini.value(section, QStringLiteral("Mode")).trimmed();
  StationFile station;
  station.file = file;
  // Engineer mode returns before JobFolder is read, so a folder named there has no effect and a
  // missing one is no problem.
  if (mode.compare(QLatin1String("engineer"), Qt::CaseInsensitive) == 0) return station;
  if (mode.compare(QLatin1String("operator"), Qt::CaseInsensitive) != 0)
    return Unusable(file, QStringLiteral("says Mode=%1, which is neither operator nor engineer").arg(mode));
  station.mode = StationMode::Operator;
  const QString folder = ini.value(section, QStringLiteral("JobFolder")).trimmed();
  if (folder.isEmpty()) {
    station.problem = QStringLiteral("station file \"%1\" names no JobFolder in [Station]: no job can be opened.")
                          .arg(Native(file));
    return station;
  }
  // A relative JobFolder is taken from the station file's own folder, not the current one: "jobs"
  // in a file under /etc/kesto becomes /etc/kesto/jobs. An absolute path stays as it is.
  station.jobFolder = QDir::cleanPath(QFileInfo(QFileInfo(file).absoluteDir(), folder).absoluteFilePath());
  // Said at the start; the folder is still the station's (a share may be mounted later).
  if (!QFileInfo(station.jobFolder).isDir())
    station.problem = QStringLiteral("station file \"%1\": its JobFolder \"%2\" is not there; no job can be opened until it is.")
                          .arg(Native(file), Native(station.jobFolder));
  return station;
}

}  // namespace

QString SystemStationFilePath() {
  if (SystemPathForTests()) return *SystemPathForTests();
#ifdef Q_OS_WIN
  // applicationDirPath() needs the QCoreApplication to exist already.
  return QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kStationFileName));
#else
  return QStringLiteral("/etc/kesto/") + QLatin1String(kStationFileName);
#endif
}

void SetSystemStationFilePathForTests(std::optional<QString> path) { SystemPathForTests() = std::move(path); }

// A system file wins even when it is unusable, so the environment variable cannot replace a broken
// one. With neither, the result is a default StationFile without a problem line.
StationFile ChooseStationFile(const QString& systemPath, const QString& environmentValue) {
  if (!systemPath.isEmpty() && SomethingAt(systemPath)) return ReadAt(systemPath);
  if (environmentValue.isEmpty()) return {};
  // Named but not there: the station was meant to have one, so it is taken as one that
  // cannot be read.
  if (!SomethingAt(environmentValue))
    return Unusable(QFileInfo(environmentValue).absoluteFilePath(),
                    QStringLiteral("(named by %1) cannot be read: it is not there").arg(QLatin1String(kStationFileEnvironment)));
  return ReadAt(environmentValue);
}

StationFile ReadStationFile() {
  return ChooseStationFile(SystemStationFilePath(), qEnvironmentVariable(kStationFileEnvironment));
}

// An empty answer means the file may be opened; otherwise it is the text to show. Outside operator
// mode nothing is checked.
QString OperatorOpenRefusal(const StationFile& station, const QString& file) {
  if (!station.operatorMode()) return {};
  const QFileInfo info(file);
  if (!IsJobFileName(file))
    return QStringLiteral("\"%1\" is not a job file; only the jobs (.%2) of the station's job folder can be opened.")
        .arg(info.fileName(), QLatin1String(kJobFileExtension));
  if (station.jobFolder.isEmpty()) return QStringLiteral("the station has no job folder; no job can be opened.");
  // Both paths are compared in canonical form, with links and ".." resolved, so a link inside the
  // job folder that leads elsewhere is refused. canonicalPath() is empty for a folder that does
  // not exist.
  const QString folder = QDir(station.jobFolder).canonicalPath();
  if (folder.isEmpty())
    return QStringLiteral("the job folder \"%1\" is not there; no job can be opened.").arg(Native(station.jobFolder));
  const QString real = info.canonicalFilePath();
  if (real.isEmpty()) return QStringLiteral("\"%1\" is not there.").arg(info.fileName());
#ifdef Q_OS_WIN
  constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
  constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
  // The closing slash keeps a sibling from matching: without it, /srv/jobs would also accept
  // /srv/jobs-old/a. A root folder already ends in one. Files in subfolders of the job folder
  // pass.
  const QString inside = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  if (!real.startsWith(inside, kCase))
    return QStringLiteral("\"%1\" is not in the job folder \"%2\"; only the jobs of that folder can be opened.")
        .arg(info.fileName(), Native(station.jobFolder));
  return {};
}

}  // namespace kesto
