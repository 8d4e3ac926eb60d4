#pragma once
// The command that tries kesto-cli on the simulated bench with a sample image, with the paths
// of this installation: suggested when no bridge library can be found, so that a newcomer
// without boxes (or without the maker's library) still sees a run.

#include "station/backend.h"

#include <QString>
#include <QStringList>

namespace kesto::cli {

// "kesto-cli run .../roms/sample-snx2-full.rom --bench .../benches/four-snx2.ini", the
// program and the files named as they can be typed in `currentFolder`; `programFile` is the
// running program.
QString SimulatedBenchCommand(const QString& programFile, const QString& currentFolder);

// The line that suggests it.
QString SimulatedBenchHint(const QString& programFile, const QString& currentFolder);

// What kesto-cli says when no box can be reached: the reasons, and with no bench chosen the
// line that suggests one (this program, the current folder).
QStringList UnreachableLines(const StationBackend& backend);

}  // namespace kesto::cli
