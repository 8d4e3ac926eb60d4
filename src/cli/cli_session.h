#pragma once
// One use of the headless front-end: the settings file, the bridge backend, the message
// log and the programming run put together as the window program does, then one run (or,
// with --watch, the runs that the boxes' PROGRAM buttons start), its per-box table, its
// JSON Lines records and the yield counters written back. With --independent each box's run
// is a run of its own (station/box_run_records.h): its table, records and exit status as
// each box run ends, until a signal ends the program. Window thread only.

#include "cli/cli_host.h"
#include "cli/cli_options.h"
#include "cli/terminal_output.h"
#include "records/recorder.h"
#include "records/run_record.h"
#include "run/serial_numbers.h"
#include "station/box_run_records.h"
#include "station/job_file.h"
#include "station/run_end_record.h"
#include "station/station_notices.h"
#include "station/station_objects.h"

#include <QIODevice>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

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
  // The boxes run on their own: box `slot`'s run was recorded.
  void onBoxRunRecorded(int slot, const RunRecord& record, RunEnd end, const RunEndRecorded& recorded);
  // The watch may have ended (a box run ended, a box changed): checked once the main loop is back.
  void queueWatchCheck();
  bool independent() const { return boxRecords_ != nullptr; }
  void checkWatch();
  // Ctrl-C or a request to end (SIGTERM, SIGHUP, SIGQUIT): `signal` is its number.
  void onInterrupt(int signal);
  // Ends the program for `signal`: workers stopped, sockets off, ports closed, and the line
  // that says so, ending with `records` (what of the run was recorded).
  void endOnSignal(int signal, const QString& records);

  // The station's stores of `record`'s end with this program's part, its JSON lines made with
  // `labels`; `handOver`: the line database's process is started once they are written.
  RunEndStores stores(bool handOver, RunRecord& record, const RecordLabels& labels);
  // What of the box runs a stop cut short was recorded, as the end of the line that says the
  // program ends.
  QString cutShortSaid(const std::vector<BoxRunRecords::CutShort>& cut);
  bool jsonWanted() const { return !jsonPath_.isEmpty() || jsonOut_ != nullptr; }

  void printTable(const RunRecord& record);
  bool writeJsonLines(const RunRecord& record, const std::vector<BoxRecord>& boxes, const RecordLabels& labels);
  RecordLabels labels() const;
  // The line database gets what waits from a process of its own ("records sync"); `stored`
  // says what waits for it, as the recording counted it.
  void sendToLine(const StationRecorder::Outcome& stored);
  void error(const QString& text);
  QString nothingRanText(RunEnd end) const;
  void sayJobImageRefused();

  CliOptions options_;
  std::optional<LoadedJob> job_;  // "run FILE.kjob"
  RecordsConfig jobRecords_;      // where its audit rows go
  QIODevice& err_;
  TerminalOutput out_;
  RunRecord record_;
  QString settingsPath_;
  QString jsonPath_;
  QIODevice* jsonOut_ = nullptr;  // "--json -"
  QString station_;
  SerialSettings serial_;  // the runs' serial-number settings, as the audit trail notes them
  bool simulated_ = false;
  LibraryVersion libraryVersion_;  // as read at the start
  std::optional<RunJob> recordJob_;  // the session's job (RunOptions::job), as its records name it
  std::unique_ptr<StationRecorder> recorder_;
  bool lineUsable_ = false;  // a line database is set and its connection string can be used

  bool inMainLoop_ = false;  // QCoreApplication::exec() is running
  bool finished_ = false;    // one run: it has ended
  int exitCode_ = kExitNothingRan;
  // Fires once the handling in progress is over: the watch's check follows. A timer of the
  // session's thread, not a posted call: the box threads post their reports to its queue,
  // whose lock the thread sanitizer cannot see.
  QTimer watchCheckTimer_;

  // Released in the reverse order: the watch of the signals, then the station's objects (the
  // run and its workers before what it uses), then the host their log shows its lines on.
  std::unique_ptr<CliHost> host_;
  StationObjects core_;
  std::unique_ptr<BoxRunRecords> boxRecords_;  // --independent; released before the run it listens to
  std::unique_ptr<TerminationWatch> interrupt_;
};

}  // namespace kesto::cli
