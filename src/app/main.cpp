// Entry point of the window program.
//
//   kesto-prog [--bench FILE] [--no-bench-view] [--settings FILE] [--log-dir DIR] [Qt's options]
//
// Qt's own standard options (-platform, -style, -reverse, -qwindowgeometry, -display, ...)
// are left to Qt. Without a display the program says so in one line and ends with status 2.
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
#include "base/termination_watch.h"
#include "station/backend.h"
#include "station/station_file.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kExitBadStart = 2;  // a wrong option, or no display (as kesto-cli's bad option)

// The options QGuiApplication, QApplication and the X11 platform take from the command line,
// with one dash or two; "takesValue": the next argument (or "=value") is its value.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},   {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"reverse", false},
    {"session", true},    {"style", true},           {"stylesheet", true},    {"widgetcount", false},
    {"display", true},    {"geometry", true},        {"title", true},         {"name", true},
    {"visual", true},     {"ncols", true},           {"cmap", false},         {"nograb", false},
    {"dograb", false},    {"sync", false},           {"qmljsdebugger", true}, {"testability", false},
};

// `arguments` without Qt's own options, which QApplication takes for itself.
QStringList WithoutQtOptions(const QStringList& arguments) {
  QStringList out;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments.at(i);
    if (a == QLatin1String("--")) {  // the end of the options
      out << arguments.mid(i);
      break;
    }
    if (i == 0 || !a.startsWith(QLatin1Char('-'))) {
      out << a;
      continue;
    }
    QString name = a.mid(a.startsWith(QLatin1String("--")) ? 2 : 1);
    const bool inlineValue = name.contains(QLatin1Char('='));
    name = name.section(QLatin1Char('='), 0, 0);
    const QtOption* qt = nullptr;
    for (const QtOption& o : kQtOptions)
      if (name == QLatin1String(o.name)) qt = &o;
    if (!qt) {
      out << a;
      continue;
    }
    if (qt->takesValue && !inlineValue) ++i;  // its value
  }
  return out;
}

// Qt's messages while the window system starts: kept back, so that a failure to start says
// one line of its own; passed on when the start succeeds.
std::mutex gStartMessagesMutex;
std::vector<std::pair<QtMsgType, QString>> gStartMessages;
QtMessageHandler gQtHandler = nullptr;
QByteArray gNoDisplayLine;

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // QGuiApplication could not reach a window system: it would abort the program.
    std::fputs(gNoDisplayLine.constData(), stderr);
    std::fflush(stderr);
    std::_Exit(kExitBadStart);
  }
  (void)context;
  const std::lock_guard<std::mutex> lock(gStartMessagesMutex);
  gStartMessages.emplace_back(type, text);
}

// The line for a window system that cannot be reached, naming what decides it and the
// program that needs none.
QByteArray NoDisplayLine() {
  const QByteArray display = qgetenv("DISPLAY");
  const QString why = display.isEmpty() ? QStringLiteral("DISPLAY is not set")
                                        : QStringLiteral("DISPLAY \"%1\" cannot be opened").arg(QString::fromLocal8Bit(display));
  return QStringLiteral(
             "kesto-prog: no display to show the window on (%1, or QT_QPA_PLATFORM names no usable platform); "
             "without a display use kesto-cli (see \"kesto-cli --help\").\n")
      .arg(why)
      .toLocal8Bit();
}

}  // namespace

int main(int argc, char** argv) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);  // "-x" is named as it is
  parser.setApplicationDescription(
      QStringLiteral("KESTO-1 gang programmer for SNX1/SNX2 flash.\n"
                     "Qt's standard options (-platform, -style, -reverse, -qwindowgeometry, -display, ...)\n"
                     "are accepted as well. Without a display, use kesto-cli."));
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
  // Qt's own options are left for QApplication, which takes them out of argv.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const QStringList ownArguments = WithoutQtOptions(arguments);
  if (!parser.parse(ownArguments)) {
    std::fprintf(stderr, "kesto-prog: %s\nTry 'kesto-prog --help'.\n", qPrintable(parser.errorText()));
    return kExitBadStart;
  }
  if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all")) || parser.isSet(versionOption)) {
    QCoreApplication terminal(argc, argv);
    QCoreApplication::setApplicationVersion(kesto::TMainForm::GetFileVersionText());
    parser.process(ownArguments);  // prints the answer and ends the program
    return 0;
  }

  gNoDisplayLine = NoDisplayLine();
  gQtHandler = qInstallMessageHandler(HoldStartMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(gQtHandler);
  {
    const std::lock_guard<std::mutex> lock(gStartMessagesMutex);
    for (const auto& [type, text] : gStartMessages) qt_message_output(type, QMessageLogContext(), text);
    gStartMessages.clear();
  }
  QGuiApplication::setDesktopFileName(QStringLiteral("kesto-prog"));  // the installed desktop entry
  QCoreApplication::setApplicationVersion(kesto::TMainForm::GetFileVersionText());

  // The settings file and the daily logs: beside the program, or in the user's own folders
  // when it is installed (base/station_paths.h), or where the options say.
  const kesto::StationPaths station =
      kesto::ResolveStationPaths(kesto::SettingsPathFor(QCoreApplication::applicationFilePath()),
                                 parser.value(settingsOption), parser.value(logDirOption));
  const QString settingsPath = station.settingsFile;
  // A file that is not a settings file (an image named by mistake) is neither read nor
  // written over: the window opens with the defaults and says so in red, where an operator
  // who started it from the desktop sees it.
  const kesto::AppSettings settings =
      kesto::SettingsFileProblem(settingsPath) ? kesto::AppSettings() : kesto::AppSettings::Load(settingsPath);

  kesto::StationBackend backend = kesto::OpenStationBackend(
      settings, settingsPath, {parser.isSet(benchOption) ? parser.value(benchOption) : QString(), QString()},
      QDir::currentPath());

  kesto::TMainForm::Setup setup;
  setup.settingsPath = settingsPath;
  setup.logFolder = station.logFolder;
  setup.announceLogFolder = station.announceLogFolder;
  setup.bridge = std::move(backend.bridge);
  setup.bridgeErrors = backend.errors;
  setup.benchFile = backend.benchFile;
  // Engineer or operator mode, as the plant set the station up (station/station_file.h).
  setup.station = kesto::ReadStationFile();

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
