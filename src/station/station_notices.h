#pragma once
// What a station says and records the same way in every front-end: the notice of a simulated
// bench, the bridge library's version and the block for one too old, the refusal of a line
// database that cannot be used, and the labels every recorded run carries.

#include "base/window_host.h"
#include "records/recorder.h"
#include "records/run_record.h"
#include "station/run_options.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kesto {

class Bridge;
class MessageLog;

// Oldest bridge library the system works with (the whole 32-bit word, unsigned).
inline constexpr std::uint32_t kOldestLibraryVersion = 0x30118;

// First line of a station on the simulated bench, so that it never passes for real boxes.
void ShowSimulatedBench(MessageLog& log, const QString& benchFile);

// The bridge library's version as read at the start.
struct LibraryVersion {
  std::optional<std::uint32_t> word;  // none: it could not be read
  bool tooOld() const { return word && *word < kOldestLibraryVersion; }
  // The records' form, "0x00030118"; empty when it could not be read.
  QString recordText() const;
};

// Reads the library's version; says in red when it cannot be read (unless `sayUnreadable`
// is false: nothing was bound, and the reasons are on the screen already) and shows the
// block that asks for new drivers when it is too old.
LibraryVersion CheckLibraryVersion(Bridge& bridge, MessageLog& log, bool sayUnreadable = true);

// Whether runs go to the line database: the records on and a connection string that can be
// used. One that cannot is said in red (nothing is sent then).
bool LineDatabaseUsable(const RecordsConfig& config, MessageLog& log);

// The labels of a station's recorded run, with the operating-system account the program runs
// under (OsUserName); the front-end adds who works at it and the work order.
struct StationFacts {
  QString frontEnd;  // "window", "cli"
  QString station;
  bool simulated = false;
  bool program = false;
  bool verify = false;
  LibraryVersion library;
  std::optional<int> latencyTimerMs;
  std::optional<RunJob> job;  // the session's (RunOptions::job); none: the records name no job
};
RecordLabels StationRecordLabels(const StationFacts& facts);

}  // namespace kesto
