#pragma once
// One row of a station's audit trail: a change that matters (a job loaded or refused, the
// image loaded, an option changed, the counters reset, a socket replaced, a serial-number
// range changed), who made it and with which program, and from what to what. The station
// database keeps them (records/station_db.h); the line database gets a copy of each.

#include <QString>

namespace kesto {

struct AuditRow {
  qint64 id = 0;           // the station database's own number of the row (never given twice)
  qint64 atMs = 0;         // UTC ms
  QString osUser;          // the operating-system account (base/os_user.h)
  QString program;         // "window", "cli"
  QString programVersion;  // the program's version
  QString station;
  QString what;            // "image loaded", "option changed", ...
  QString from;            // empty: nothing before (or nothing to say)
  QString to;
};

}  // namespace kesto
