// Entry point of the window program.
//
//   kesto-prog [--bench FILE] [--no-bench-view] [--settings FILE] [--log-dir DIR]
//
// The settings file lies beside the executable, named like it with ".ini", and the daily
// logs in Log_Files beside it; an installed program keeps both in the user's own folders
// (base/station_paths.h). The boxes are reached through the maker's bridge library
// ([Bridge] Library: a name is looked for beside the program, a relative path from the
// settings file's folder), or through a simulated bench: the one named by --bench for this
// session, else the one of [Bridge] Bench. On a simulated bench the bench view opens beside
// the window (app/bench_view.h), unless --no-bench-view or [Bench] View=0 says otherwise.

#include "app/bench_view.h"
#include "app/main_form.h"
#include "base/app_settings.h"
#include "base/station_paths.h"
#include "link/library_bridge.h"
#include "base/termination_watch.h"
#include "sim/bridge_factory.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// A relative bench path in the settings file is taken from the settings file's folder;
// one on the command line from the current folder.
QString ResolvedBench(const QString& path, const QString& baseFolder) {
  if (path.isEmpty()) return path;
  return QFileInfo(QDir(baseFolder), path).absoluteFilePath();
}

}  // namespace

int main(int argc, char** argv) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("KESTO-1 gang programmer for SNX1/SNX2 flash."));
  const QCommandLineOption helpOption = parser.addHelpOption();
  const QCommandLineOption versionOption = parser.addVersionOption();
  const QCommandLineOption benchOption(
      QStringLiteral("bench"), QStringLiteral("Use the simulated bench described in FILE for this session."),
      QStringLiteral("FILE"));
  parser.addOption(benchOption);
  const QCommandLineOption noBenchViewOption(
      QStringLiteral("no-bench-view"), QStringLiteral("Leave the window of the simulated bench closed."));
  parser.addOption(noBenchViewOption);
  const QCommandLineOption settingsOption(
      QStringLiteral("settings"), QStringLiteral("Read and write the settings and yield counters in FILE."),
      QStringLiteral("FILE"));
  parser.addOption(settingsOption);
  const QCommandLineOption logDirOption(
      QStringLiteral("log-dir"), QStringLiteral("Write the daily log files into the folder DIR."), QStringLiteral("DIR"));
  parser.addOption(logDirOption);

  // The options are read before the window system is asked for: --help, --version and a
  // wrong option are answered on the terminal, also where there is no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!parser.parse(arguments) || parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all")) ||
      parser.isSet(versionOption)) {
    QCoreApplication terminal(argc, argv);
    QCoreApplication::setApplicationVersion(kesto::TMainForm::GetFileVersionText());
    parser.process(terminal);  // prints the answer or the error and ends the program
    return 0;
  }

  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("kesto-prog"));  // the installed desktop entry
  QCoreApplication::setApplicationVersion(kesto::TMainForm::GetFileVersionText());
  parser.process(app);

  // The settings file and the daily logs: beside the program, or in the user's own folders
  // when it is installed (base/station_paths.h), or where the options say.
  const kesto::StationPaths station =
      kesto::ResolveStationPaths(kesto::SettingsPathFor(QCoreApplication::applicationFilePath()),
                                 parser.value(settingsOption), parser.value(logDirOption));
  const QString settingsPath = station.settingsFile;
  // A file that is not a settings file (an image named by mistake) is never written over.
  if (const std::optional<QString> problem = kesto::SettingsFileProblem(settingsPath)) {
    std::fprintf(stderr, "kesto-prog: %s\n", problem->toLocal8Bit().constData());
    return 2;
  }
  const kesto::AppSettings settings = kesto::AppSettings::Load(settingsPath);

  kesto::BridgeChoice choice;
  choice.library = kesto::ResolvedLibraryPath(settings.BridgeLibrary, QFileInfo(settingsPath).absolutePath());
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
  if (setup.benchFile.isEmpty())
    if (const auto* library = dynamic_cast<const kesto::LibraryBridge*>(setup.bridge.get()))
      setup.benchFile = library->simulatedBench();  // the bench built as a library

  const QString benchFile = setup.benchFile;
  kesto::TMainForm MainForm(std::move(setup));
  // Shutdown, log-out (SIGTERM), a lost terminal (SIGHUP), Ctrl-C in the terminal that
  // started it (SIGINT) and the session's end close the window as its own close does: the
  // run stopped, the ports closed, the settings saved (a failure said on standard error and
  // in the daily log: nobody may be there to answer a box).
  std::vector<int> endSignals = kesto::TerminationWatch::EndSignals();
  endSignals.push_back(SIGINT);
  const kesto::TerminationWatch endRequests(endSignals, [&MainForm](int) {
    MainForm.closeOnRequest();
    kesto::TerminationWatch::markServed();
  });
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &MainForm, [&MainForm] { MainForm.closeOnRequest(); });
  MainForm.show();
  // Made after the window, so that it goes before the window and the bench it shows.
  const std::unique_ptr<kesto::BenchView> benchView =
      kesto::OpenBenchView(MainForm.bridge(), benchFile, MainForm.settings(), parser.isSet(noBenchViewOption), MainForm);
  return app.exec();
}
