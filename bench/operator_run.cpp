#include "operator_run.h"

#include "bench_host.h"
#include "whole_run.h"

#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"
#include "station/station_run.h"

#include <QCoreApplication>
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

}  // namespace

OperatorFigures MeasureOperatorGang(const OperatorSetup& setup) {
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

  BenchHost host;
  host.program = true;
  host.verify = true;
  host.readButtons = true;  // the gang mode: a press of PROGRAM runs every box
  host.romFile = setup.romFile;
  MessageLog log(host, dir.filePath(QStringLiteral("Log_Files")));
  log.setSimulatedBench(true);
  RomImage image;
  RunOptions told;
  told.latencyTimerMs = setup.latencyMs;
  told.fastVerify = true;
  told.yieldInFile = false;
  const std::unique_ptr<ProgrammingRun> made = MakeStationRun(*bench, log, image, told, nullptr);
  ProgrammingRun& run = *made;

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
  std::sort(runSeconds.begin(), runSeconds.end());
  f.runSeconds = runSeconds.empty() ? 0 : runSeconds[runSeconds.size() / 2];
  f.ok = f.runs > 0;
  if (!f.ok) f.problem = QStringLiteral("no run after the first");
  return f;
}

}  // namespace kesto::bench
