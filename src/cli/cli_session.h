#pragma once
// One use of the headless front-end: the settings file, the bridge backend, the message
// log and the programming run put together as the window program does, then one run (or,
// with --watch, the runs that the boxes' PROGRAM buttons start), its per-box table, its
// JSON Lines records and the yield counters written back. Window thread only.

#include "cli/cli_host.h"
#include "cli/cli_options.h"
#include "cli/terminal_output.h"
#include "records/recorder.h"
#include "records/run_record.h"
#include "station/station_notices.h"
#include "station/station_objects.h"

#include <QIODevice>
#include <QObject>
#include <QString>

#include <memory>

namespace kesto {
class Bridge;
class MessageLog;
class TerminationWatch;
class ProgrammingRun;
struct RomImage;
}  // namespace kesto

namespace kesto::cli {


// The window program's settings file, shared by default: the same folder as this program.
inline constexpr const char* kSharedSettingsName = "kesto-prog.ini";

class CliSession : public QObject {
  Q_OBJECT
 public:
  // `out` takes the messages, the live area and the table (standard output, or standard
  // error with "--json -"), `err` standard error; `mode` and `size` say what `out` is.
  // `jsonOut` takes the JSON lines of "--json -" (standard output).
  CliSession(CliOptions options, QIODevice& out, QIODevice& err, TerminalOutput::Mode mode,
             QIODevice* jsonOut = nullptr, TerminalOutput::SizeSource size = &TerminalOutput::StdoutSize);
  ~CliSession() override;

  // Everything, up to the exit status.
  int exec();

 private:
  int setUp();
  int runOnce();
  int watch();
  int mainLoop();
  // Events are being handled by the main loop itself, not inside the run's own code.
  bool atMainLoop() const;
  void onRunFinished();
  void checkWatch();
  // Ctrl-C or a request to end (SIGTERM, SIGHUP, SIGQUIT): `signal` is its number.
  void onInterrupt(int signal);
  // Ends the program for `signal`: workers stopped, sockets off, ports closed, and the line
  // that says so, ending with `records` (what of the run was recorded).
  void endOnSignal(int signal, const QString& records);

  // What of one run's records was written.
  struct RunRecords {
    // Where the run's row went: the station database, its spool file (to go into the database
    // later), nowhere since run records are off, or into neither; none: no row was written.
    enum class Store { None, Database, Spool, Off, Neither };
    // The run as it ended: with its boxes' verdicts, before any verdict, or cut short by the
    // request to end (only the boxes whose write had started are recorded, as interrupted).
    enum class Kind { Results, NoVerdicts, CutShort };
    Kind kind = Kind::Results;
    bool counters = true;     // the yield counters (a run with results)
    bool dayBlock = true;     // the daily log block
    bool jsonWanted = false;  // --json was given
    bool json = true;         // the --json lines
    bool database = true;     // the station database, or its spool (or run records are off)
    Store store = Store::None;
    bool interrupted = false;  // the JSON lines give the boxes as interrupted (the counters do not hold them)
    int boxLines = 0;          // of a run cut short: the boxes whose write had started
    bool whole() const { return counters && dayBlock && json && database && !interrupted; }
    // The end of the line that says the program ends: "; the run was recorded." or what of
    // it was and was not.
    QString said() const;
  };
  RunRecords recordRun(RunEnd end);
  // Where the last storeRun put the run.
  RunRecords::Store storedWhere() const;
  bool jsonWanted() const { return !jsonPath_.isEmpty() || jsonOut_ != nullptr; }

  void printTable(const RunRecord& record);
  bool writeJsonLines(const RunRecord& record, const std::vector<BoxRecord>& boxes);
  RecordLabels labels() const;
  // The run into the station database (or its spool); false when it is in neither.
  bool storeRun(const RunRecord& record, const std::vector<BoxRecord>& boxes, const QString& runEnd);
  // After the run's own records: the runs that wait in the spool, when the run reached the database.
  void takeInSpool();
  // The line database gets what waits from a process of its own ("records sync").
  void sendToLine();
  void error(const QString& text);
  QString nothingRanText(RunEnd end) const;

  CliOptions options_;
  QIODevice& err_;
  TerminalOutput out_;
  RunRecord record_;
  QString settingsPath_;
  QString jsonPath_;
  QIODevice* jsonOut_ = nullptr;  // "--json -"
  QString station_;
  bool simulated_ = false;
  LibraryVersion libraryVersion_;  // as read at the start
  std::unique_ptr<StationRecorder> recorder_;
  bool lineUsable_ = false;  // a line database is set and its connection string can be used
  StationRecorder::Outcome lastStored_;  // of the last run put into the station database

  bool inMainLoop_ = false;  // QCoreApplication::exec() is running
  bool finished_ = false;    // one run: it has ended
  int exitCode_ = kExitNothingRan;

  // Released in the reverse order: the watch of the signals, then the station's objects (the
  // run and its workers before what it uses), then the host their log shows its lines on.
  std::unique_ptr<CliHost> host_;
  StationObjects core_;
  std::unique_ptr<TerminationWatch> interrupt_;
};

}  // namespace kesto::cli
