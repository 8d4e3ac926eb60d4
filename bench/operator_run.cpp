#include "operator_run.h"

#include "bench_host.h"
#include "whole_run.h"

#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "sim/sim_operator.h"
#include "station/station_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace kesto::bench {
namespace {

const QLatin1String kButtonPressed(" - Button pressed.");

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The station the operator works, in either mode: program and verify with FastVerify at the
// setup's latency timer, "Read 'PROGRAM' buttons" ticked, the daily log in `folder`, no
// counters file; the run writes its counters and daily log blocks itself.
struct OperatorStation {
  OperatorStation(SimBridge& bench, const OperatorSetup& setup, const QString& folder)
      : log(host, QDir(folder).filePath(QStringLiteral("Log_Files"))) {
    host.program = true;
    host.verify = true;
    host.readButtons = true;
    host.romFile = setup.romFile;
    log.setSimulatedBench(true);
    RunOptions told;
    told.latencyTimerMs = setup.latencyMs;
    told.fastVerify = true;
    told.yieldInFile = false;
    run = MakeStationRun(bench, log, image, told, nullptr);
  }
  BenchHost host;  // before the log, which shows its lines on it
  MessageLog log;
  RomImage image;
  std::unique_ptr<ProgrammingRun> run;  // last: released first
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

OperatorFigures MeasureGang(const OperatorSetup& setup) {
  OperatorFigures f;
  f.setup = setup;
  QTemporaryDir dir;
  if (!dir.isValid()) {
    f.problem = QStringLiteral("no temporary folder for the daily log");
    return f;
  }
  QByteArray text = WireBenchText(setup.boxes);
  text.replace("[Bench]\n", "[Bench]\nOperatorSwapMs=" + QByteArray::number(setup.swapMs) + "\n");
  QStringList errors;
  auto bench = SimBridge::fromText(text, &errors, dir.path());
  if (!bench) {
    f.problem = QStringLiteral("bench not usable: ") + errors.join(QStringLiteral("; "));
    return f;
  }

  // The gang mode: a press of PROGRAM runs every box.
  OperatorStation station(*bench, setup, dir.path());
  BenchHost& host = station.host;
  ProgrammingRun& run = *station.run;

  // Each run: the press that started it (its "Button pressed." line), its last verdict (the
  // last yield shown before its end), the chips counted by then.
  double pressAt = 0;
  double lastYield = 0;
  double firstVerdict = 0;
  long long firstPassed = 0;
  std::vector<double> runSeconds;
  QEventLoop loop;
  QString problem;
  host.onLine = [&](const QString& line, LineColour) {
    if (line.endsWith(kButtonPressed)) pressAt = Now();
  };
  host.onYield = [&] { lastYield = Now(); };
  QObject::connect(&run, &ProgrammingRun::runFinished, [&] {
    const long long passed = host.shownPass();
    const long long failed = host.shownFail();
    if (failed > 0 || pressAt == 0) {
      problem = QStringLiteral("a run did not pass on every box: %1").arg(host.redLines.join(QStringLiteral("; ")));
      loop.quit();
      return;
    }
    runSeconds.push_back(lastYield - pressAt);
    if (firstVerdict == 0) {
      firstVerdict = lastYield;
      firstPassed = passed;
      return;
    }
    ++f.runs;
    f.chips = passed - firstPassed;
    f.seconds = lastYield - firstVerdict;
    if (f.seconds >= setup.periodSeconds) loop.quit();
  });
  // A run that never comes (no press seen, a run hung) ends the measurement.
  const double cycleLimit = setup.boxes * setup.swapMs / 1000.0 + 600;
  QTimer limit;
  limit.setInterval(1000);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    const double since = std::max({pressAt, lastYield, firstVerdict});
    if (since > 0 && Now() - since > cycleLimit) {
      problem = QStringLiteral("no run ended within %1 s").arg(cycleLimit);
      loop.quit();
    }
  });
  const double started = Now();
  QTimer::singleShot(0, [&] { run.StartButtonWatch(); });
  QObject::connect(&limit, &QTimer::timeout, [&] {
    if (pressAt == 0 && Now() - started > cycleLimit) {
      problem = QStringLiteral("the operator's first press was never seen");
      loop.quit();
    }
  });
  limit.start();
  loop.exec();
  limit.stop();
  run.StopWorkers();
  if (!problem.isEmpty()) {
    f.problem = problem;
    return f;
  }
  f.runSeconds = Median(runSeconds);
  f.ok = f.runs > 0;
  if (!f.ok) f.problem = QStringLiteral("no run after the first");
  return f;
}

// The independent mode: the boxes armed by "Read 'PROGRAM' buttons", each box's run started
// by the operator's press on it and ended by its own verdict; the run writes each box run's
// counters and daily log block itself.
OperatorFigures MeasureIndependent(const OperatorSetup& setup) {
  OperatorFigures f;
  f.setup = setup;
  const bool oneFailing = setup.mode == OperatorMode::IndependentOneFailing;
  QTemporaryDir dir;
  if (!dir.isValid()) {
    f.problem = QStringLiteral("no temporary folder for the daily log");
    return f;
  }
  QByteArray text = WireBenchText(setup.boxes);
  text.replace("[Bench]\n", "[Bench]\nOperatorSwapMs=" + QByteArray::number(setup.swapMs) +
                                "\nOperatorMode=independent\n");
  if (oneFailing) {
    // Box 0's chip never enters its loader: no answer at all, whichever chip is put in.
    const qsizetype second = text.indexOf("[Device1]");
    text.insert(second < 0 ? text.size() : second, "Mute=1\n");
  }
  QStringList errors;
  auto bench = SimBridge::fromText(text, &errors, dir.path());
  if (!bench || !bench->simOperator() || bench->boxCount() != setup.boxes) {
    f.problem = QStringLiteral("bench not usable: ") + errors.join(QStringLiteral("; "));
    return f;
  }
  const std::uint32_t failingLocation = oneFailing ? bench->box(0)->locationId() : 0;

  // "Read 'PROGRAM' buttons" arms every box.
  OperatorStation station(*bench, setup, dir.path());
  BenchHost& host = station.host;
  ProgrammingRun& run = *station.run;
  run.setIndependentBoxes(true);

  // From the box run that gives every box its first verdict on: the chips passed and the time
  // of the last of them.
  int finished = 0;
  double from = 0;
  double lastFinish = 0;
  long long passedFrom = 0;
  long long failedFrom = 0;
  QEventLoop loop;
  QString problem;
  const QMetaObject::Connection finishedSeen = QObject::connect(&run, &ProgrammingRun::boxRunFinished, [&](int slot, RunEnd end) {
    const double now = Now();
    lastFinish = now;
    if (end != RunEnd::Results) {
      problem = QStringLiteral("box %1's run ended without its verdict: %2")
                    .arg(slot)
                    .arg(host.redLines.join(QStringLiteral("; ")));
      loop.quit();
      return;
    }
    const long long passed = run.PassCount;
    const long long failed = run.FailCount;
    if (!oneFailing && failed > 0) {
      problem = QStringLiteral("box %1's run failed: %2").arg(slot).arg(host.redLines.join(QStringLiteral("; ")));
      loop.quit();
      return;
    }
    if (++finished == setup.boxes) {
      from = now;
      passedFrom = passed;
      failedFrom = failed;
      return;
    }
    if (from == 0) return;
    ++f.runs;
    f.failed = failed - failedFrom;
    if (passed - passedFrom == f.chips) return;  // the failing box: the period ends at a chip
    f.chips = passed - passedFrom;
    f.seconds = now - from;
    if (f.seconds >= setup.periodSeconds) loop.quit();
  });
  // A box run that never ends, or none that starts, ends the measurement.
  const double cycleLimit = setup.boxes * setup.swapMs / 1000.0 + 600;
  const double started = Now();
  QTimer limit;
  limit.setInterval(1000);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    if (Now() - std::max(started, lastFinish) > cycleLimit) {
      problem = QStringLiteral("no box run ended within %1 s").arg(cycleLimit);
      loop.quit();
    }
  });
  QTimer::singleShot(0, [&] { run.CheckBox7Click(); });
  limit.start();
  loop.exec();
  limit.stop();
  // The runs the stop cuts short are none of the measurement's.
  QObject::disconnect(finishedSeen);
  run.StopWorkers();
  if (!problem.isEmpty()) {
    f.problem = problem;
    return f;
  }
  if (oneFailing && f.failed == 0) {
    f.problem = QStringLiteral("box 0, whose loader never answers, never failed");
    return f;
  }
  std::vector<double> runSeconds;
  for (const SimOperator::RunTime& r : bench->simOperator()->runTimes())
    if (r.locationId != failingLocation || !oneFailing) runSeconds.push_back(static_cast<double>(r.ms) / 1000.0);
  f.runSeconds = Median(runSeconds);
  f.ok = f.chips > 0;
  if (!f.ok) f.problem = QStringLiteral("no chip passed after every box's first verdict");
  return f;
}

}  // namespace

QString OperatorModeName(OperatorMode mode) {
  switch (mode) {
    case OperatorMode::Gang: return QStringLiteral("gang");
    case OperatorMode::Independent: return QStringLiteral("independent");
    case OperatorMode::IndependentOneFailing: break;
  }
  return QStringLiteral("failing");
}

OperatorFigures MeasureOperator(const OperatorSetup& setup) {
  return setup.mode == OperatorMode::Gang ? MeasureGang(setup) : MeasureIndependent(setup);
}

}  // namespace kesto::bench
