#pragma once
// The command line of the headless front-end:
//
//   kesto-cli run IMAGE [--program] [--verify] [--bench FILE | --library NAME] [--watch]
//                       [--json FILE] [--log-dir DIR] [--settings FILE] [--latency-timer MS]
//                       [--fast-verify] [--independent] [--expect-boxes N] [--image-sha256 HEX] [--operator NAME] [--work-order ID]
//                       [--records FILE] [--serial-address HEX --serial-size N ...]
//                       [--color auto|always|never]
//   kesto-cli list [--identify] [--bench FILE | --library NAME] [--settings FILE]
//   kesto-cli job create IMAGE --output FILE --name NAME --revision REV [--quantity N] [--force]
//                        [--program] [--verify] [--fast-verify] [--independent] [--latency-timer MS]
//                        [--expect-boxes N] [--serial-address HEX ...]
//   kesto-cli job show FILE
//   kesto-cli -h | --help | -v | --version

#include "base/app_settings.h"
#include "link/bridge.h"
#include "station/run_options.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

namespace kesto::cli {

// Exit statuses of the program.
constexpr int kExitAllPassed = 0;   // every box found passed
constexpr int kExitBoxFailed = 1;   // a box failed (or its result could not be recorded)
constexpr int kExitNothingRan = 2;  // bad option, image not loaded, no box, generation mismatch, no library
constexpr int kExitInterrupted = 130;  // Ctrl-C
constexpr int kExitSignalBase = 128;   // ended by a signal: 128 + its number (SIGTERM 143)
constexpr int kMaxBoxes = kMaxProgrammers;

struct CliOptions {
  enum class Action { Run, List, JobCreate, JobShow, Help, Version };
  Action action = Action::Run;

  QString image;         // IMAGE as given (job show: FILE)
  bool program = false;  // neither given: both phases
  bool verify = false;
  QString bench;         // --bench FILE
  QString library;       // --library NAME
  bool watch = false;
  QString json;          // --json FILE
  QString logDir;        // --log-dir DIR
  QString settings;      // --settings FILE
  int latencyTimer = 0;  // --latency-timer MS (1 to 255); 0: the settings' value
  bool identify = false;  // list --identify
  QString imageSha256;   // --image-sha256 HEX (64 hex digits), empty when not given
  int expectBoxes = -1;  // --expect-boxes N, -1 when not given
  QString operatorName;  // --operator NAME
  QString workOrder;     // --work-order ID
  QString records;       // --records FILE: the station database of the runs
  enum class Colour { Auto, Always, Never };
  Colour colour = Colour::Auto;  // --color WHEN
  // --serial-address HEX, --serial-size N, --serial-start N, --serial-step N, --serial-last N,
  // --serial-format F, --serial-list FILE, --serial-fill B: the [Serial] keys of the settings
  // for this run, by their key names (Address, Size, ...), over the settings' own.
  QMap<QString, QString> serial;
  // The boolean run options given (--fast-verify, ...): on for this run, over the settings.
  std::vector<RunSwitch> runSwitches;
  bool switchedOn(RunSwitch option) const;
  // job create: --output FILE, --name NAME, --revision REV, --quantity N (0: not given), --force.
  QString output;
  QString jobName;
  QString jobRevision;
  int quantity = 0;
  bool force = false;

  // "run FILE.kjob": IMAGE names a job file, which fixes the run's options.
  bool runsJob() const;

  // What the run is told over the settings; relative paths from `currentFolder`.
  RunOverrides runOverrides(const QString& currentFolder) const;

  // "--json -": the JSON lines go to standard output, everything else to standard error.
  bool jsonToStdout() const { return json == QLatin1String("-"); }

  bool programPhase() const { return program || !verify; }
  bool verifyPhase() const { return verify || !program; }
};

struct ParsedCommandLine {
  CliOptions options;
  QString error;  // empty when the command line is usable
};

// The [Serial] keys and the options that set them: ("Address", "serial-address", "HEX"), ...
struct SerialOption {
  QString key;
  QString name;
  QString valueName;
};
const std::vector<SerialOption>& SerialOptionNames();

// The options of "run" that a job fixes (--program, --latency-timer, --serial-address, ...),
// without their dashes: "job create" takes them (but --image-sha256, which it computes), and
// "run FILE.kjob" refuses them.
const QStringList& JobFixedOptionNames();

// `arguments` without the program name.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

// The text of --help.
QString HelpText();

}  // namespace kesto::cli
