#pragma once
// The records of a run's end, written in one step for the window and kesto-cli, as one unit as
// far as a request to end the program goes (TerminationWatch::Recording): the station database
// (or its spool) first, with the yield counters' lock held, then the counters, the daily log
// block, the JSON lines, the spool's runs taken in, and the hand-over to the line database. A
// program ended at any moment in between leaves a run that the counters do not hold, never
// counters that hold a run no record has. What was recorded and what not comes back, for the
// front-end's own messages.

#include "records/recorder.h"
#include "records/run_record.h"

#include <QString>

#include <functional>
#include <vector>

namespace kesto {

class MessageLog;

// What of one run's records was written.
struct RunEndRecorded {
  // Where the run's row went: the station database, its spool file (to go into the database
  // later), nowhere since run records are off, or into neither; none: no row was written.
  enum class Store { None, Database, Spool, Off, Neither };
  // The run as it ended: with its boxes' verdicts, before any verdict, or cut short by the
  // request to end (only the boxes whose write had started are recorded, as interrupted).
  enum class Kind { Results, NoVerdicts, CutShort };
  Kind kind = Kind::Results;
  bool counters = true;      // the yield counters (a run with results)
  bool dayBlock = true;      // the daily log block
  bool jsonWanted = false;   // JSON lines were asked for
  bool json = true;          // the JSON lines
  bool database = true;      // the station database, or its spool (or run records are off)
  Store store = Store::None;
  bool interrupted = false;  // the records give the boxes as interrupted (the counters do not hold them)
  int boxLines = 0;          // of a run cut short: the boxes whose write had started
  bool reached = false;      // the run is in the station database (records on): the line database may take it
  StationRecorder::Outcome outcome;  // of the run's row, with what the spool's take-in and the line database add
  bool whole() const { return counters && dayBlock && json && database && !interrupted; }
  // The end of the line that says the program ends: "; the run was recorded." or what of it
  // was and was not.
  QString said() const;
};

// The stores a run's end is written to, and the front-end's own part of them.
struct RunEndStores {
  RunEndStores(StationRecorder& recorder, MessageLog& log) : recorder(recorder), log(log) {}
  StationRecorder& recorder;
  MessageLog& log;  // the daily log block
  // Saves the yield counters, calling its argument first once their lock is held (not at all
  // when it cannot be had); whether they were saved. Empty: the station keeps no counters.
  std::function<bool(const std::function<void()>& first)> counters;
  // Writes the boxes' JSON lines; whether they were written. Empty: none were asked for.
  std::function<bool(const std::vector<BoxRecord>& boxes)> jsonLines;
  // Shows a red line of the station database or its spool.
  std::function<void(const QString& line)> showError;
  // Hands what waits over to the line database, once everything else is written and when the
  // run is in the station database (a run in the spool goes with the run that takes it in).
  // Empty: not at this end.
  std::function<void(const RunEndRecorded& recorded)> handOver;
};

// A run that ended (runFinished): `record` finished as `end`, its boxes with their verdicts;
// a run that ended before any verdict has its row without boxes (when it began), and no
// counters or JSON lines.
RunEndRecorded RecordRunEnd(RunRecord& record, RunEnd end, const RecordLabels& labels, const RunEndStores& stores);

// A run cut short by a request to end the program: the boxes whose write had started, as
// interrupted, in the station database and the JSON lines (a run without boxes when none
// had); no counters, no daily log block. Nothing when the run never began. Called from the
// request's own handling: whether a further request may end the program in the middle is the
// caller's (a TerminationWatch::Recording around it, or none).
RunEndRecorded RecordRunCutShort(RunRecord& record, const RecordLabels& labels, const RunEndStores& stores);

}  // namespace kesto
