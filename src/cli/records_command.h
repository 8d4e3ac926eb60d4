#pragma once
// "kesto-cli records": the station database's housekeeping.
//
//   kesto-cli records import FILE... [--records FILE] [--settings FILE] [--log-dir DIR]
//       takes JSON Lines files of earlier runs (kesto-cli --json) into the database, each
//       box of each run once, whatever was there already;
//   kesto-cli records check [--records FILE] [--settings FILE] [--log-dir DIR]
//       SQLite's integrity check, what the tables hold, and the runs waiting in the spool;
//   kesto-cli records sync [--quiet] [--records FILE] [--settings FILE] [--log-dir DIR]
//       sends the runs that wait for the line database ([Records] LineDatabase) now.

#include "records/recorder.h"

#include <QIODevice>
#include <QStringList>

namespace kesto::cli {

// The station database that the runs of this station use: --records, else the settings'
// [Records] Database, else beside the daily log folder (--log-dir, else the station's); the
// settings file is --settings or the window program's. `programFolder` is the folder of the
// running program.
RecordsConfig StationRecordsConfig(const QString& settingsOption, const QString& logDirOption,
                                   const QString& recordsOption, const QString& programFolder);

// `arguments` without the program name, starting with "records". Exit status: 0 when
// everything was done and found sound, 1 when lines could not be taken in or the check found
// problems, 2 when nothing could be done (bad command line, no database).
int RunRecordsCommand(const QStringList& arguments, QIODevice& out, QIODevice& err);

// JSON Lines of earlier runs as runs: the lines of one run id make one run. `rejected` gets
// "<line number>: <why>" for each line that is no box of a run.
std::vector<RunRow> RunsFromJsonLines(const QByteArray& text, QStringList* rejected);

}  // namespace kesto::cli
