/*
 * Builds a command line that can be pasted into a shell to run a sample image on the simulated
 * bench, and the message that offers it when no box can be reached.
 */
#include "cli/sample_command.h"

#include "base/station_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace kesto::cli {
namespace {

// Both paths are relative to the sample data folder; when no such folder is found they are printed
// as they stand.
constexpr const char* kSampleImage = "roms/sample-snx2-full.rom";
constexpr const char* kSampleBench = "benches/four-snx2.ini";

// A path as short as it can be typed from `currentFolder`: relative below it, else absolute.
QString Typed(const QString& path, const QString& currentFolder) {
  // From /home/op/kesto, the file /home/op/kesto/roms/a.rom becomes roms/a.rom; from
  // /home/op/other the relative path would begin with "..", so the absolute one is given.
  const QString relative = QDir(currentFolder).relativeFilePath(path);
  if (relative.startsWith(QLatin1String(".."))) return QDir::toNativeSeparators(path);
  return QDir::toNativeSeparators(relative);
}

}  // namespace

QString SimulatedBenchCommand(const QString& programFile, const QString& currentFolder) {
  const QFileInfo program(programFile);
  // A program found on the PATH is typed by its name alone.
  QString programText = program.fileName();
  // The name alone is enough only if the PATH leads to this very program. Canonical paths resolve
  // symbolic links, so a link on the PATH counts, while another copy of the same name does not.
  const QString onPath = QStandardPaths::findExecutable(program.fileName());
  if (onPath.isEmpty() || QFileInfo(onPath).canonicalFilePath() != program.canonicalFilePath()) {
    programText = Typed(program.absoluteFilePath(), currentFolder);
    // A shell looks up a bare name on the PATH only, so a program in the current folder needs "./"
    // in front.
    if (!programText.contains(QDir::separator())) programText = QStringLiteral(".") + QDir::separator() + programText;
  }
  const QString data = SampleDataFolder(program.absolutePath());
  const auto file = [&](const char* relative) {
    return data.isEmpty() ? QString::fromLatin1(relative)
                          : Typed(QDir(data).filePath(QString::fromLatin1(relative)), currentFolder);
  };
  return QStringLiteral("%1 run %2 --bench %3").arg(programText, file(kSampleImage), file(kSampleBench));
}

QString SimulatedBenchHint(const QString& programFile, const QString& currentFolder) {
  return QStringLiteral("without boxes or their library, try the simulated bench: %1")
      .arg(SimulatedBenchCommand(programFile, currentFolder));
}

// The hint is left out when a bench was chosen, as the user is then already on the simulated path
// and needs only the reasons.
QStringList UnreachableLines(const StationBackend& backend) {
  QStringList lines{QStringLiteral("no box can be reached:")};
  for (const QString& reason : backend.errors) lines << QStringLiteral("  ") + reason;
  if (!backend.benchChosen)
    lines << SimulatedBenchHint(QCoreApplication::applicationFilePath(), QDir::currentPath());
  return lines;
}

}  // namespace kesto::cli
