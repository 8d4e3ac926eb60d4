#include "base/station_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifndef KESTO_DATA_FROM_BIN
#define KESTO_DATA_FROM_BIN "../share/kesto"
#endif

namespace kesto {
namespace {

QString Absolute(const QString& path, const QString& baseFolder) {
  return QDir::cleanPath(QFileInfo(QDir(baseFolder), path).absoluteFilePath());
}

// QStandardPaths names the per-user folders after the application; both programs ask under
// the station's one name so that they share them.
QString StationLocation(QStandardPaths::StandardLocation location) {
  const QString ownName = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QString::fromLatin1(kStationFolderName));
  const QString folder = QStandardPaths::writableLocation(location);
  QCoreApplication::setApplicationName(ownName);
  return folder;
}

}  // namespace

StationPaths ChooseStationPaths(const StationFolders& folders, const QString& settingsOption,
                                const QString& logDirOption, const QString& currentFolder) {
  StationPaths paths;
  paths.besideProgram = folders.programFolderWritable && !folders.installedTree;
  if (paths.besideProgram) {
    paths.settingsFile = folders.settingsBeside;
    paths.logFolder = QDir(folders.programFolder).filePath(QLatin1String(kStationLogFolderName));
  } else {
    paths.settingsFile = QDir(folders.configFolder).filePath(QLatin1String(kStationSettingsName));
    paths.logFolder = QDir(folders.dataFolder).filePath(QLatin1String(kStationLogFolderName));
  }
  if (!settingsOption.isEmpty()) paths.settingsFile = Absolute(settingsOption, currentFolder);
  if (!logDirOption.isEmpty()) paths.logFolder = Absolute(logDirOption, currentFolder);
  paths.announceLogFolder = !paths.besideProgram && logDirOption.isEmpty();
  return paths;
}

bool FolderTakesFiles(const QString& folder) {
  if (!QFileInfo(folder).isDir()) return false;
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".kesto-write-probe-XXXXXX")));
  return probe.open();  // removed again when probe goes
}

bool IsInstalledTree(const QString& programFolder) {
  return QFileInfo(QDir(programFolder).filePath(QStringLiteral(KESTO_DATA_FROM_BIN))).isDir();
}

QString SampleDataFolder(const QString& programFolder) {
  const QString installed = QDir::cleanPath(QDir(programFolder).filePath(QStringLiteral(KESTO_DATA_FROM_BIN)));
  if (QFileInfo(installed).isDir()) return installed;
  // A build folder inside the source tree, or beside it ("build" of the README).
  for (const QString& up : {QStringLiteral(".."), QStringLiteral("../..")}) {
    const QString source = QDir::cleanPath(QDir(programFolder).filePath(up));
    if (QFileInfo(QDir(source).filePath(QStringLiteral("benches"))).isDir() &&
        QFileInfo(QDir(source).filePath(QStringLiteral("roms"))).isDir())
      return source;
  }
  return {};
}

QString StationConfigFolder() { return StationLocation(QStandardPaths::AppConfigLocation); }
QString StationDataFolder() { return StationLocation(QStandardPaths::AppDataLocation); }

StationFolders ReadStationFolders(const QString& programFolder, const QString& settingsBeside) {
  StationFolders f;
  f.programFolder = programFolder;
  f.settingsBeside = settingsBeside;
  f.installedTree = IsInstalledTree(programFolder);
  f.programFolderWritable = !f.installedTree && FolderTakesFiles(programFolder);
  f.configFolder = StationConfigFolder();
  f.dataFolder = StationDataFolder();
  return f;
}

StationPaths ResolveStationPaths(const QString& settingsBeside, const QString& settingsOption,
                                 const QString& logDirOption) {
  const QString programFolder = QFileInfo(settingsBeside).absolutePath();
  const StationPaths paths =
      ChooseStationPaths(ReadStationFolders(programFolder, settingsBeside), settingsOption, logDirOption, QDir::currentPath());
  // The settings file is written at the end of a run or at close: its per-user folder must be
  // there by then. A folder that cannot be made shows as a settings file that cannot be written.
  if (!paths.besideProgram && settingsOption.isEmpty()) QDir().mkpath(QFileInfo(paths.settingsFile).absolutePath());
  return paths;
}

}  // namespace kesto
