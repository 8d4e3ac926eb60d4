#pragma once
// "kesto-cli serial": the serial numbers of the station.
//
//   kesto-cli serial status [--settings FILE] [--serial-... options]
//       the configuration, the next value, how many are left and the journal's counts per
//       outcome;
//   kesto-cli serial check [--settings FILE] [--records FILE] [--log-dir DIR] [--serial-...]
//       the journal against the station database: every value that passed is in a passed
//       box of the database, and no value was given out twice.

#include <QIODevice>
#include <QStringList>

namespace kesto::cli {

// `arguments` without the program name, starting with "serial". Exit status: 0 when all is
// well, 1 when check finds a difference, 2 when nothing could be done (bad command line,
// serial numbers off or refused, journal or database not readable).
int RunSerialCommand(const QStringList& arguments, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
