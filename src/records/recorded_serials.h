#pragma once
// Every serial number the station's records hold: the boxes of the station database and
// those of the runs that wait in its spool (records.sqlite.spool) to go into it. What a run
// is given is checked against them, and "kesto-cli serial check" compares the journal with
// them.

#include "records/station_db.h"
#include "run/serial_numbers.h"

#include <QString>

#include <functional>
#include <vector>

namespace kesto {

struct RecordedSerials {
  bool ok = false;
  QString reason;                          // why they cannot be read
  std::vector<StationDb::SerialBox> boxes;  // the database's, then the spool's
  int spooledBoxes = 0;                    // of them in the spool
};

// A database file that is not there yet holds none; one that cannot be opened or read is a
// failure (ok false, *reason naming the file).
RecordedSerials ReadRecordedSerials(const QString& databasePath);

// How a run reads them (ProgrammingRun::setSerialRecords), for the window and kesto-cli
// alike: the records of `databasePath`, read anew at each call.
inline std::function<SerialRecords()> SerialRecordsOf(const QString& databasePath) {
  return [databasePath] {
    const RecordedSerials recorded = ReadRecordedSerials(databasePath);
    SerialRecords r;
    r.ok = recorded.ok;
    r.reason = recorded.reason;
    r.database = databasePath;
    for (const StationDb::SerialBox& b : recorded.boxes) r.boxes.push_back({b.serial, b.verdict});
    return r;
  };
}

}  // namespace kesto
