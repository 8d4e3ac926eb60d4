/*
 * Turns the paths of the command line and the settings into one BridgeChoice, has OpenBridge open
 * it, and hands back the bridge, its error lines and the bench file in use.
 */
#include "station/backend.h"

#include "link/library_bridge.h"
#include "sim/bridge_factory.h"

#include <QDir>
#include <QFileInfo>

namespace kesto {
namespace {

QString Absolute(const QString& path, const QString& baseFolder) {
  return QFileInfo(QDir(baseFolder), path).absoluteFilePath();
}

}  // namespace

StationBackend OpenStationBackend(const AppSettings& settings, const QString& settingsFile,
                                  const BackendRequest& request, const QString& currentFolder) {
  const QString settingsFolder = QFileInfo(settingsFile).absolutePath();
  BridgeChoice choice;
  choice.library = request.library.isEmpty() ? ResolvedLibraryPath(settings.BridgeLibrary, settingsFolder)
                                             : ResolvedLibraryPath(request.library, currentFolder);
  // A library named for the session with no bench skips both branches: benchFile stays empty, so
  // the settings' bench cannot displace that library.
  if (!request.bench.isEmpty())
    choice.benchFile = Absolute(request.bench, currentFolder);
  else if (request.library.isEmpty() && !settings.BridgeBench.trimmed().isEmpty())
    choice.benchFile = Absolute(settings.BridgeBench.trimmed(), settingsFolder);

  OpenedBridge opened = OpenBridge(choice);
  StationBackend out;
  out.bridge = std::move(opened.bridge);
  out.errors = opened.errors;
  out.benchFile = choice.benchFile;
  // Read from the choice, since out.benchFile may be filled from the library below, and a bench
  // found that way was not chosen.
  out.benchChosen = !choice.benchFile.isEmpty();
  if (out.reached() && out.benchFile.isEmpty())
    if (const auto* library = dynamic_cast<const LibraryBridge*>(out.bridge.get()))
      out.benchFile = library->simulatedBench();  // the bench built as a library
  return out;
}

}  // namespace kesto
