// Entry point of the window program.
//
//   kesto-prog [--bench FILE] [--settings FILE] [--log-dir DIR]
//
// The settings file lies beside the executable, named like it with ".ini". The boxes are
// reached through the maker's bridge library ([Bridge] Library), or through a simulated
// bench: the one named by --bench for this session, else the one of [Bridge] Bench.

#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/station_paths.h"
#include "sim/bridge_factory.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace {

// A relative bench path in the settings file is taken from the settings file's folder;
// one on the command line from the current folder.
QString ResolvedBench(const QString& path, const QString& baseFolder) {
  if (path.isEmpty()) return path;
  return QFileInfo(QDir(baseFolder), path).absoluteFilePath();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(QString::fromLatin1(kesto::kAppTitleAtStart));
  QCoreApplication::setApplicationVersion(kesto::TMainForm::GetFileVersionText());

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("KESTO-1 gang programmer for SNX1/SNX2 flash."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption benchOption(
      QStringLiteral("bench"), QStringLiteral("Use the simulated bench described in FILE for this session."),
      QStringLiteral("FILE"));
  const QCommandLineOption settingsOption(
      QStringLiteral("settings"), QStringLiteral("Read and write the settings and yield counters in FILE."),
      QStringLiteral("FILE"));
  parser.addOption(settingsOption);
  const QCommandLineOption logDirOption(
      QStringLiteral("log-dir"), QStringLiteral("Write the daily log files into the folder DIR."), QStringLiteral("DIR"));
  parser.addOption(logDirOption);
  parser.addOption(benchOption);
  parser.process(app);  // a wrong option ends the program with a message

  // The settings file and the daily logs: beside the program, or in the user's own folders
  // when it is installed (base/station_paths.h), or where the options say.
  const kesto::StationPaths station =
      kesto::ResolveStationPaths(kesto::SettingsPathFor(QCoreApplication::applicationFilePath()),
                                 parser.value(settingsOption), parser.value(logDirOption));
  QGuiApplication::setDesktopFileName(QStringLiteral("kesto-prog"));  // the installed desktop entry
  const QString settingsPath = station.settingsFile;
  const kesto::AppSettings settings = kesto::AppSettings::Load(settingsPath);

  kesto::BridgeChoice choice;
  choice.library = settings.BridgeLibrary;
  if (parser.isSet(benchOption))
    choice.benchFile = ResolvedBench(parser.value(benchOption), QDir::currentPath());
  else
    choice.benchFile = ResolvedBench(settings.BridgeBench, QFileInfo(settingsPath).absolutePath());
  kesto::OpenedBridge opened = kesto::OpenBridge(choice);

  kesto::TMainForm::Setup setup;
  setup.settingsPath = settingsPath;
  setup.logFolder = station.logFolder;
  setup.announceLogFolder = station.announceLogFolder;
  setup.bridge = std::move(opened.bridge);
  setup.bridgeErrors = opened.errors;
  setup.benchFile = choice.benchFile;

  kesto::TMainForm MainForm(std::move(setup));
  MainForm.show();
  return app.exec();
}
