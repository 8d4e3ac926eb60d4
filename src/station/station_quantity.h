#pragma once
// A job's quantity at a station: how many chips may pass under the job, counted in the station
// database and shared by every program of the station. Each start asks to hold as many chips
// as it will power boxes (the independent mode: one at each box run's start); the start goes
// on only when the job's passed chips, those held by the starts in progress and those asked
// for stay within the quantity, all seen in one transaction. At the start's end its hold is
// let go and its passes counted. A program that ended holding chips (killed, a power cut) is
// known by its lock file beside the database, which it keeps while it holds any: the next
// start of any program counts that hold's chips as passed (they may have been written), so
// the quantity is never exceeded and the job never blocked by it. Window thread only.

#include "station/run_options.h"

#include <QLockFile>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace kesto {

class MessageLog;
class ProgrammingRun;
class StationDb;

// How long a start waits for another program's transaction on the count.
inline constexpr int kQuantityBusyTimeoutMs = 10000;

class StationQuantity {
 public:
  StationQuantity(RunJob job, RecordsConfig records, MessageLog& log);
  // Every hold still open is let go, its chips counted as passed.
  ~StationQuantity();
  StationQuantity(const StationQuantity&) = delete;
  StationQuantity& operator=(const StationQuantity&) = delete;

  // A start (slot -1: every box together; else a box run's) that will power `boxes` boxes:
  // says how many chips are left and holds `boxes` of them (empty answer), or the red line
  // that refuses it. A start that powers no box holds nothing and is not refused.
  QString ask(int slot, int boxes);
  // The start of `slot` ended with `passed` passes (-1: cut short, all it held counted).
  void ended(int slot, int passed);

  // The lines, as shown.
  static QString LeftText(const RunJob& job, qint64 left, qint64 held);
  static QString RefusalText(const RunJob& job, qint64 left, int needed);
  static QString RecordsOffText(const RunJob& job);

 private:
  bool openDb(QString* reason);
  bool holdLock(QString* reason);
  void settlePending();
  QString lockPath(const QString& holder) const;

  RunJob job_;
  RecordsConfig records_;
  MessageLog& log_;
  QString holder_;
  std::unique_ptr<StationDb> db_;
  std::unique_ptr<QLockFile> lock_;
  std::map<int, qint64> holds_;  // open holds by slot
  struct Pending {
    qint64 holdId;
    int passed;
  };
  std::vector<Pending> pending_;  // ended, not yet settled in the database
};

// Gives the run the start gate of `options`' job when it has a quantity (none: no gate; a gate
// set before is taken away, its holds let go). Called when the run is made, and again when
// another job is loaded, between runs.
void SetQuantityGate(ProgrammingRun& run, const RunOptions& options, MessageLog& log);

}  // namespace kesto
