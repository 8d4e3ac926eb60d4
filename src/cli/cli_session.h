#pragma once
// One use of the headless front-end: the settings file, the bridge backend, the message
// log and the programming run put together as the window program does, then one run (or,
// with --watch, the runs that the boxes' PROGRAM buttons start), its per-box table, its
// JSON Lines records and the yield counters written back. Window thread only.

#include "cli/cli_host.h"
#include "cli/cli_options.h"
#include "cli/run_record.h"
#include "cli/terminal_output.h"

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
// Oldest bridge library the system works with (the window program refuses older ones too).
inline constexpr quint32 kOldestLibraryVersion = 0x30118;

class CliSession : public QObject {
  Q_OBJECT
 public:
  // `out` is standard output, `err` standard error; `mode` says what standard output is.
  CliSession(CliOptions options, QIODevice& out, QIODevice& err, TerminalOutput::Mode mode);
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
    bool counters = true;     // the yield counters (a run with results)
    bool dayBlock = true;     // the daily log block
    bool json = true;         // the --json lines
    bool interrupted = false;  // the JSON lines give the boxes as interrupted (the counters do not hold them)
    bool whole() const { return counters && dayBlock && json && !interrupted; }
    QString said(bool results, bool jsonFile) const;
  };
  RunRecords recordRun(RunEnd end);

  void printTable(const RunRecord& record);
  bool writeJson(const RunRecord& record);
  bool writeJsonLines(const RunRecord& record, const std::vector<BoxRecord>& boxes);
  void error(const QString& text);

  CliOptions options_;
  QIODevice& err_;
  TerminalOutput out_;
  RunRecord record_;
  QString settingsPath_;
  QString jsonPath_;
  QString station_;
  bool simulated_ = false;
  QString libraryVersion_;  // "0x00030118"; empty when it could not be read

  bool inMainLoop_ = false;  // QCoreApplication::exec() is running
  bool finished_ = false;    // one run: it has ended
  int exitCode_ = kExitNothingRan;

  // Released in the reverse order: the run (and its workers) before what it uses.
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<RomImage> image_;
  std::unique_ptr<CliHost> host_;
  std::unique_ptr<MessageLog> log_;
  std::unique_ptr<ProgrammingRun> run_;
  std::unique_ptr<TerminationWatch> interrupt_;
};

}  // namespace kesto::cli
