/*
 * Merges the settings with what the session says over them into one RunOptions, and passes that
 * set to a ProgrammingRun. ReadRunOptions only fills the struct and touches no run, so a front-end
 * can still change fields before applying it. ApplyRunOptions then sets up a run in full, while
 * ApplyRunChoices repeats the smaller part that may change later.
 */
#include "station/run_options.h"

#include "base/ini_file.h"
#include "run/programming_run.h"

#include <QFileInfo>

#include <algorithm>

namespace kesto {

// A session value of 0 means none was given. Any other value returns before the refused setting is
// looked at, so a session's 5 ms over a refused setting gives 5 and no red line.
LatencyTimerChoice ChooseLatencyTimer(int sessionMs, const AppSettings& settings) {
  LatencyTimerChoice c;
  if (sessionMs != 0) {
    c.ms = sessionMs;
    return c;
  }
  c.ms = settings.LatencyTimer;
  if (settings.LatencyTimerRefused) c.refusedLine = LatencyTimerRefusedText(*settings.LatencyTimerRefused);
  return c;
}

RunOptions ReadRunOptions(const RunSettingsSource& source, const RunOverrides& overrides) {
  const AppSettings& s = source.settings;
  const QString settingsFolder = QFileInfo(source.settingsFile).absolutePath();
  RunOptions o;
  // The phases are overridden as a pair: a session that asks for program alone turns verify off
  // even when Veri is set.
  o.program = overrides.phases ? overrides.phases->program : s.Prog;
  o.verify = overrides.phases ? overrides.phases->verify : s.Veri;
  const LatencyTimerChoice latency = ChooseLatencyTimer(overrides.latencyTimerMs, s);
  o.latencyTimerMs = latency.ms;
  o.latencyRefusedLine = latency.refusedLine;
  o.fastVerify = s.FastVerify;
  o.independentBoxes = s.IndependentBoxes;
  // Member pointers set to true after the settings are read; earlier, the assignments above would
  // overwrite them. A session can thus switch an option on but not off.
  for (const RunSwitch on : overrides.switchedOn) o.*on = true;
  o.expectedBoxes = std::max(overrides.expectedBoxes, 0);
  o.serial = source.settingsUsable ? SerialSettings::Load(source.settingsFile, overrides.serial, overrides.currentFolder)
                                   : SerialSettings::FromIni(IniFile(), settingsFolder);
  o.settingsFile = source.settingsFile;
  o.passCount = s.PassCount;
  o.failCount = s.FailCount;
  o.records = RecordsConfig::From(s, settingsFolder, source.logFolder, overrides.records, overrides.currentFolder);
  o.socketLife = s.SocketLifeInsertions;
  if (s.SocketLifeRefused) o.socketLifeRefusedLine = SocketLifeRefusedText(*s.SocketLifeRefused);
  return o;
}

void ApplyRunOptions(ProgrammingRun& run, const RunOptions& options) {
  // The cast keeps the low eight bits only, so the value has to be within 0 to 255 by now.
  run.setLatencyTimer(static_cast<std::uint8_t>(options.latencyTimerMs));
  run.setFastVerify(options.fastVerify);
  run.setIndependentBoxes(options.independentBoxes);
  run.setExpectedBoxes(options.expectedBoxes);
  run.PassCount = options.passCount;
  run.FailCount = options.failCount;
  if (options.yieldInFile) run.setYieldFile(options.settingsFile);  // after the counters: what the file held
  run.setSerialNumbers(options.serial, options.settingsFile);
}

void ApplyRunChoices(ProgrammingRun& run, const RunOptions& options) {
  run.setLatencyTimer(static_cast<std::uint8_t>(options.latencyTimerMs));
  run.setFastVerify(options.fastVerify);
  run.setExpectedBoxes(options.expectedBoxes);
  run.setSerialNumbers(options.serial, options.settingsFile);
}

}  // namespace kesto
