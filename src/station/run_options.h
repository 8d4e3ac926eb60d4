#pragma once
// What a run is told, in one set for every front-end: read from the settings in one place
// (ReadRunOptions), with what the session says over them (kesto-cli's flags; the window's
// check boxes), and handed to the programming run in one place (ApplyRunOptions).
//
// A new run option is its field here (read and handed on in run_options.cpp), its settings
// key (base/app_settings), and, for kesto-cli, one row of its option table
// (cli/cli_options.cpp): a boolean option's row names the field.

#include "base/app_settings.h"
#include "records/recorder.h"
#include "run/serial_numbers.h"

#include <QMap>
#include <QString>

#include <optional>
#include <vector>

namespace kesto {

class ProgrammingRun;

// The job a session runs under, as its records and its checks name it; a session without a
// job has none (every run is as it was before jobs).
struct RunJob {
  QString name;
  QString revision;
  QString file;                 // the job file's path
  QString fileSha256;           // lower-case hex of the job file's bytes
  std::optional<int> quantity;  // how many chips may pass under the job; none: no limit
};

struct RunOptions {
  bool program = true;  // the phases asked for ("Program", "Verify"; --program, --verify)
  bool verify = true;
  int latencyTimerMs = kLatencyTimerDefaultMs;
  QString latencyRefusedLine;  // the red start-up line for a settings' value not used
  bool fastVerify = false;     // [Settings] FastVerify, --fast-verify
  bool independentBoxes = false;  // [Settings] IndependentBoxes, --independent
  int expectedBoxes = 0;       // --expect-boxes; 0: any number
  SerialSettings serial;       // [Serial], with the session's keys over them
  QString settingsFile;        // keeps the yield counters, and the serial journal beside it
  int passCount = 0;           // the yield counters as the settings file holds them
  int failCount = 0;
  bool yieldInFile = true;     // the counters are saved into settingsFile (not on the benchmark)
  RecordsConfig records;       // [Records], with --records
  int socketLife = 0;          // [Sockets] LifeInsertions; 0: no life set
  QString socketLifeRefusedLine;  // the red start-up line for a LifeInsertions value not used
  std::optional<RunJob> job;   // the job loaded; none: no job
};

// A boolean run option a session switches on over the settings.
using RunSwitch = bool RunOptions::*;

// What the session says over the settings; empty or unset: the settings decide.
struct RunOverrides {
  struct Phases {
    bool program, verify;
  };
  std::optional<Phases> phases;         // none: the settings' Prog and Veri
  int latencyTimerMs = 0;               // 0: the settings' value
  std::vector<RunSwitch> switchedOn;    // boolean options on for this session
  int expectedBoxes = 0;
  QMap<QString, QString> serial;        // [Serial] keys by their names
  QString records;                      // the station database's file
  QString currentFolder;                // where the session's relative paths are taken from
};

// Where the settings come from: the file, and the daily log folder the records sit beside.
// `settingsUsable` false: the file is not a settings file, and nothing of it is used.
struct RunSettingsSource {
  const AppSettings& settings;
  QString settingsFile;
  QString logFolder;
  bool settingsUsable = true;
};

// The latency timer of the runs: the session's, else the settings' value, with the red line
// for a settings' value that could not be used and that nothing overrides.
struct LatencyTimerChoice {
  int ms = kLatencyTimerDefaultMs;
  QString refusedLine;
};
LatencyTimerChoice ChooseLatencyTimer(int sessionMs, const AppSettings& settings);

RunOptions ReadRunOptions(const RunSettingsSource& source, const RunOverrides& overrides = {});

// The run's latency timer, FastVerify, independent boxes, expected boxes, yield counters and
// their file, and serial numbers.
void ApplyRunOptions(ProgrammingRun& run, const RunOptions& options);
// The part of those a job loaded or left changes in a run already made: the latency timer,
// FastVerify, the expected boxes and the serial numbers (not the counters, not the mode).
void ApplyRunChoices(ProgrammingRun& run, const RunOptions& options);

}  // namespace kesto
