#pragma once
// "kesto-cli socket": the socket life counters of the station's boxes.
//
//   kesto-cli socket list [--settings FILE] [--records FILE] [--log-dir DIR]
//       every socket the station database knows: its box's serial number, its insertions
//       and life ([Sockets] LifeInsertions), whether it is near or at its life, and its last
//       replacement;
//   kesto-cli socket replaced --box SERIAL [--settings FILE] [--records FILE] [--log-dir DIR]
//       the socket of that box was replaced: its count back to 0, recorded with the OS user
//       and the time.

#include <QIODevice>
#include <QStringList>

namespace kesto::cli {

// `arguments` without the program name, starting with "socket". Exit status: 0 when done,
// 1 when a replacement was recorded but its row of the audit trail could not be written,
// 2 when nothing could be done (bad command line, records off, a box the records do not
// know, a database that cannot be read or written).
int RunSocketCommand(const QStringList& arguments, QIODevice& out, QIODevice& err);

}  // namespace kesto::cli
