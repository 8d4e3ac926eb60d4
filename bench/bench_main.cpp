// kesto-bench: whole programming runs on simulated benches in wire timing, measured against
// the least time the bench's timing model allows, with what they cost the machine.
// Options: --help.

#include "process_cpu.h"
#include "operator_run.h"
#include "whole_run.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#ifndef KESTO_SOURCE_DIR
// Fallback for a build that does not define the folder: the default of --roms then becomes
// "./roms", relative to the working directory. It has to stay a string literal, because Main joins
// it to "/roms" by literal concatenation.
#define KESTO_SOURCE_DIR "."
#endif

namespace kesto::bench {
namespace {

// Targets.
constexpr double kMaxFloorRatio = 1.05;  // full image, one box, each phase
// A quotient of times, so lower is better: at 1.05 the transfer phases of ten boxes may take up to
// 5 % longer than those of one box.
constexpr double kMaxEfficiency = 1.05;  // ten boxes against one
// Compared with the median processor time per second of run: 0.25 allows 250 ms of processor time
// in each second, summed over the threads.
constexpr double kMaxRunCpu = 0.25;      // cores, ten boxes programming and verifying
// Held against the worst lateness of the repetitions, not their median, so a single late tick in
// one repetition is enough to miss it.
constexpr double kMaxLateMs = 50.0;      // the window thread's 20 ms timer
constexpr double kMaxWaitCpu = 0.25;     // cores, a wait that handles window messages
// The box count the efficiency and processor targets look for. A --boxes list without it leaves
// those targets "not measured". The upper limit of --boxes is written out separately in Main and
// does not follow this constant.
constexpr int kTargetBoxes = 10;
// The machine's price of a sleep: ten threads that only sleep 1 ms at a time, a thousand
// times each (about a second), before the runs and after them.
constexpr int kSleepCostThreads = kTargetBoxes;
// Kept in microseconds because MeasureSleepCost takes it so and the JSON prints its count as
// sleep_us; SleepEachText divides by 1000 for the texts, giving "1 ms".
constexpr std::chrono::microseconds kSleepCostEach{1000};
constexpr int kSleepCostSleeps = 1000;

// Measured before and after the runs (the machine's state may change meanwhile).
struct MachineSleepCost {
  // Main fills these around the repetition loop. The readers test the measured flag of each half,
  // so a half that was not taken is left out of the texts and is null in the JSON.
  SleepCost before, after;
};
// One instance shared by Main, which writes it, and by the table, the processor target and the
// JSON, which read it. Both halves must therefore be in place before Targets is called, as the
// target's text quotes the larger of the two.
MachineSleepCost& SleepCosts() {
  static MachineSleepCost costs;
  return costs;
}

// Everything printed to standard output goes through this one stream. It buffers, so a second
// stream on stdout could put lines out of order, and a line that should show during a long
// measurement needs an explicit flush.
QTextStream& Out() {
  static QTextStream s(stdout);
  return s;
}
// Progress and option errors go here, so that standard output holds nothing but the table or, with
// --json, a single document that can be parsed.
QTextStream& Err() {
  static QTextStream s(stderr);
  return s;
}

// Short name for the table's four-character mode column. The switch has no default, so a compiler
// with switch warnings on points here when RunMode gains a value; until it is handled such a value
// would print as "V".
QString ModeName(RunMode m) {
  switch (m) {
    case RunMode::ProgramVerify: return QStringLiteral("P+V");
    case RunMode::ProgramFastVerify: return QStringLiteral("P+Vf");
    case RunMode::VerifyOnly: break;
  }
  return QStringLiteral("V");
}
// The longer names, used as the "mode" values of the JSON and in the progress lines. Changing one
// changes the output format, not just a label.
QString ModeKey(RunMode m) {
  switch (m) {
    case RunMode::ProgramVerify: return QStringLiteral("program+verify");
    case RunMode::ProgramFastVerify: return QStringLiteral("program+verify, fast verify");
    case RunMode::VerifyOnly: break;
  }
  return QStringLiteral("verify");
}
constexpr double kSecondsPerHour = 3600;
QString ImageName(ImageKind k) { return k == ImageKind::Full ? QStringLiteral("full") : QStringLiteral("small"); }
// The backend path: the bench inside the program, or the library backend on the bench library.
QString PathName(bool viaLibrary) { return viaLibrary ? QStringLiteral("lib") : QStringLiteral("own"); }
QString PathKey(bool viaLibrary) { return viaLibrary ? QStringLiteral("library") : QStringLiteral("in-process"); }
QString WaitName(WaitKind k) {
  return k == WaitKind::DiscoveryNoBox ? QStringLiteral("discovery, no box plugged in")
                                       : QStringLiteral("chip synchronisation, mute chip");
}
QString WaitKey(WaitKind k) { return k == WaitKind::DiscoveryNoBox ? QStringLiteral("discovery") : QStringLiteral("sync"); }

// Takes its vector by value because it sorts it. An odd count gives the middle value, an even
// count the mean of the two middle ones: {3, 1, 2} gives 2 and {4, 1, 3, 2} gives 2.5. An empty
// vector gives 0 instead of reading past its end.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line of the table: the repetitions of one set-up and their medians.
struct Row {
  // Complete for a run. For a wait Main sets just the latency timer in it, since MeasureWait is
  // handed the wait kind and the image as arguments.
  RunSetup setup;
  // Set for the rows of the waits and empty for runs. The printing code dereferences it unchecked
  // for the rows in a selection's waits, so a row put there must have it.
  std::optional<WaitKind> wait;
  // Main appends one entry per pass of its repetition loop, failed ones included; summarise turns
  // them into the figures below.
  std::vector<RunFigures> reps;

  // Means that at least one repetition succeeded, not that they all did. A row with two good
  // repetitions and one failed has ok true and failed 1, so a check for a clean row has to look at
  // failed.
  bool ok = false;
  // The first failure's text; later ones are counted in failed but their texts are not kept here.
  QString problem;
  int failed = 0;
  PhaseFigures write, verify;  // median seconds, the floor
  // Each is a median of its own, so two figures of one row can come from different repetitions and
  // need not add up exactly.
  double start = 0, run = 0, verdict = 0, transfer = 0, cpu = 0, reportsPerS = 0, wakesPerS = 0;
  // The station's throughput: boxes per run from START to the last verdict.
  double chipsPerHour() const { return verdict > 0 ? setup.boxes * kSecondsPerHour / verdict : 0; }
  double worstLateMs = 0;  // the worst of all repetitions: the timer must never be late
  QString worstLateWhere;
  // Starts at -1 so that a measured lateness of 0 can be told from an unknown one: the table
  // prints a dash and the JSON leaves the key out while it is negative.
  double worstOwnLateMs = -1;  // less the window thread's waits for a processor (-1: unknown)
  double worstReferenceLateMs = 0;  // the same timer on an idle thread: the machine's share
  // Filled by Main after summarise, because they need the medians of another row. They stay empty
  // when no one-box row of the same image, mode and path succeeded.
  std::optional<double> effRun, effTransfer;  // against the same set-up on one box

  // Reduces the repetitions to the row's figures. It adds to failed rather than setting it, so it
  // must run once per row, after the last repetition.
  void summarise() {
    std::vector<const RunFigures*> good;
    for (const RunFigures& r : reps) {
      if (r.ok) good.push_back(&r);
      else {
        ++failed;
        if (problem.isEmpty()) problem = r.problem;
      }
      // Lateness is collected from failed repetitions too, unlike the medians: a window thread
      // held up in a run that failed was still held up. The strict comparison keeps the place of
      // the first repetition that reached the maximum.
      if (r.maxLateMs > worstLateMs) {
        worstLateMs = r.maxLateMs;
        worstLateWhere = r.lateWhere;
      }
      worstReferenceLateMs = std::max(worstReferenceLateMs, r.referenceLateMs);
      // Starting from -1, the maximum stays unknown while the repetitions report -1, and one known
      // value is enough to replace it.
      worstOwnLateMs = std::max(worstOwnLateMs, r.ownLateMs);
    }
    // With no good repetition ok stays false and the medians stay 0. The printers test ok first
    // and show the problem, so these zeros are not taken for measurements.
    if (good.empty()) return;
    ok = true;
    // Applies one getter to the good repetitions and takes the median. For derived figures such as
    // cpuPerSecond the quotient is formed within a repetition and the median taken afterwards, so
    // time and count of different repetitions are not mixed.
    auto med = [&](const std::function<double(const RunFigures&)>& get) {
      std::vector<double> v;
      for (const RunFigures* r : good) v.push_back(get(*r));
      return Median(v);
    };
    // The copy brings along the floor, the baud rate and whether the phase took place, which
    // belong to the set-up and are taken from the first good repetition; the next line then
    // replaces the seconds by the median.
    write = good.front()->write;
    write.seconds = med([](const RunFigures& r) { return r.write.seconds; });
    verify = good.front()->verify;
    verify.seconds = med([](const RunFigures& r) { return r.verify.seconds; });
    start = med([](const RunFigures& r) { return r.startSeconds; });
    run = med([](const RunFigures& r) { return r.runSeconds; });
    verdict = med([](const RunFigures& r) { return r.verdictSeconds; });
    transfer = med([](const RunFigures& r) { return r.transferSeconds(); });
    cpu = med([](const RunFigures& r) { return r.cpuPerSecond(); });
    reportsPerS = med([](const RunFigures& r) { return r.reportsPerSecond(); });
    // A run time of 0 gives 0 wake-ups per second instead of a division by zero.
    wakesPerS = med([](const RunFigures& r) { return r.runSeconds > 0 ? static_cast<double>(r.wakes) / r.runSeconds : 0; });
  }
};

// Fixed notation, so large and small values keep the same number of decimals and no exponent turns
// up in a column: Fixed(1.5, 3) gives "1.500".
QString Fixed(double v, int decimals) { return QString::number(v, 'f', decimals); }

// The machine the figures come from: its processors and, where the system tells, its load.
QString MachineLine() {
  QString line = QStringLiteral("Machine: %1 processors").arg(QThread::idealThreadCount());
  QFile load(QStringLiteral("/proc/loadavg"));
  // The file exists on Linux; elsewhere the open fails and the line ends after the processor
  // count. Fields 0 to 2 are the three averages, so "0.52 0.58 0.59 1/389 4242" gives "0.52 0.58
  // 0.59". It is read when the results are printed, so the load includes what the runs themselves
  // caused.
  if (load.open(QIODevice::ReadOnly))
    line += QStringLiteral(", load average %1 (1, 5, 15 min)")
                .arg(QString::fromLatin1(load.readLine()).section(QLatin1Char(' '), 0, 2));
  return line + QLatin1Char('.');
}
// What ten threads that do nothing but sleep 1 ms at a time cost this machine: what it charges
// for wake-ups alone, against which a ten-box run's processor time is read (a run at a 1 ms
// latency timer wakes its threads some 9 000 times a second).
QString SleepEachText() { return QStringLiteral("%1 ms").arg(static_cast<double>(kSleepCostEach.count()) / 1000.0); }
QString SleepCostText(const SleepCost& c) {
  return QStringLiteral("%1 core (%2 us a sleep)").arg(Fixed(c.cores, 3), Fixed(c.usPerSleep, 1));
}
// Gives an empty string when neither half was measured, which PrintTable takes as the sign to
// leave the line out. A single measured half is shown alone.
QString SleepCostLine() {
  const MachineSleepCost& c = SleepCosts();
  if (!c.before.measured && !c.after.measured) return {};
  QStringList parts;
  if (c.before.measured) parts << QStringLiteral("before the runs ") + SleepCostText(c.before);
  if (c.after.measured) parts << QStringLiteral("after them ") + SleepCostText(c.after);
  return QStringLiteral("Sleeping alone: %1 threads, each sleeping %2 at a time and doing nothing else: %3.")
      .arg(kSleepCostThreads)
      .arg(SleepEachText(), parts.join(QStringLiteral(", ")));
}
// Pads on the left but does not cut: text wider than the column is printed whole and pushes the
// rest of the line to the right. Cell(3.14159, 2, 6) gives two blanks and "3.14".
QString Cell(const QString& s, int width) { return s.rightJustified(width); }
QString Cell(double v, int decimals, int width) { return Fixed(v, decimals).rightJustified(width); }
// A dash padded to the width of the figure it replaces, so that the columns after it stay in line.
QString Missing(int width) { return QStringLiteral("-").rightJustified(width); }
// Tests for negative rather than for zero, since 0.0 ms is a real result and has to be printed.
QString OwnLate(const Row& r) { return r.worstOwnLateMs >= 0 ? Cell(r.worstOwnLateMs, 1, 6) : Missing(6); }

// Expects rows that have been summarised and given their efficiencies. The repetition count and
// the latency timer are used for the heading alone; the figures come from the rows.
void PrintTable(const std::vector<Row>& rows, const std::vector<Row>& waits, int reps, int latencyMs) {
  QTextStream& o = Out();
  o << "Latency timer " << latencyMs << " ms: whole runs on simulated benches in wire timing (SNX2 boxes, the\n"
       "bench's default timing, the run giving every port a latency timer of "
    << latencyMs << " ms). Median of " << reps << " repetitions;\n'late' is the worst of them.\n"
    << "Times in seconds; floor: the bench's timing model at this latency timer; eff: time with N boxes / time with 1 box;\n"
       "cpu: processor time (user + system) per second of run; late: largest lateness of a 20 ms timer\n"
       "on the window thread, ms; own: the same less the window thread's waits for a processor (what\n"
       "its own work held up); ref: the timer on an idle thread meanwhile (the machine's share);\n"
       "rep/s: worker reports handed over to the window thread per second; path: own = the bench inside\n"
       "the program (waits block on its queues), lib = the library backend on the bench built as a library\n"
       "(waits poll the queues, as with the maker's library); mode P+Vf: program and verify with FastVerify\n"
       "(the verify at 3 Mbaud after a speed change between the phases); verdict: START to the last box's\n"
       "verdict; chips/h: boxes x 3600 / verdict (the time to change the chips not counted).\n"
    << MachineLine() << "\n";
  if (const QString sleep = SleepCostLine(); !sleep.isEmpty()) o << sleep << "\n";
  o << "\n";
  o << "boxes image mode path |  start |  write   floor  ratio |  verify   floor  ratio |     run  eff run  eff xfer |"
       " verdict chips/h |   cpu   late    own    ref   rep/s\n";
  // The length of this rule, the heading above it and the widths in the Cell and Missing calls
  // below are set by hand. A column that is added or widened has to be changed in all three
  // places.
  o << QString(163, QLatin1Char('-')) << "\n";
  for (const Row& r : rows) {
    o << Cell(QString::number(r.setup.boxes), 5) << ' ' << ImageName(r.setup.image).leftJustified(5) << ' '
      << ModeName(r.setup.mode).leftJustified(4) << ' ' << PathName(r.setup.viaLibrary).leftJustified(4) << " | ";
    // Without a good repetition the row's figures are still their initial zeros, so the problem is
    // printed in their place.
    if (!r.ok) {
      o << "no figures: " << r.problem << "\n";
      continue;
    }
    o << Cell(r.start, 2, 6) << " | ";
    // A verify-only run has no write phase. The dashes take the same widths, 6, 7 and 6, as the
    // three figures.
    if (r.write.present)
      o << Cell(r.write.seconds, 2, 6) << ' ' << Cell(r.write.floorSeconds, 2, 7) << ' ' << Cell(r.write.ratio(), 3, 6);
    else
      o << Missing(6) << ' ' << Missing(7) << ' ' << Missing(6);
    o << " | " << Cell(r.verify.seconds, 2, 7) << ' ' << Cell(r.verify.floorSeconds, 2, 7) << ' '
      << Cell(r.verify.ratio(), 3, 6) << " | " << Cell(r.run, 2, 7) << ' '
      << (r.effRun ? Cell(*r.effRun, 3, 8) : Missing(8)) << ' ' << (r.effTransfer ? Cell(*r.effTransfer, 3, 9) : Missing(9))
      << " | " << Cell(r.verdict, 2, 7) << ' ' << Cell(r.chipsPerHour(), 0, 7)
      << " | " << Cell(r.cpu, 3, 5) << ' ' << Cell(r.worstLateMs, 1, 6) << ' ' << OwnLate(r) << ' '
      << Cell(r.worstReferenceLateMs, 1, 6) << ' ' << Cell(r.reportsPerS, 0, 7);
    // The figures before this note are medians of the repetitions that succeeded; the note tells
    // the reader that they rest on fewer than the heading says.
    if (r.failed > 0) o << "  (" << r.failed << " repetition(s) failed: " << r.problem << ")";
    o << "\n";
  }
  if (!waits.empty()) {
    o << "\nWaits of the window thread that handle window messages (one box; START to the end of the run):\n";
    o << "wait                              |     run |   cpu   late    own    ref\n";
    o << QString(72, QLatin1Char('-')) << "\n";
    for (const Row& w : waits) {
      o << WaitName(*w.wait).leftJustified(33) << " | ";
      if (!w.ok) {
        o << "no figures: " << w.problem << "\n";
        continue;
      }
      o << Cell(w.run, 2, 7) << " | " << Cell(w.cpu, 3, 5) << ' ' << Cell(w.worstLateMs, 1, 6) << ' ' << OwnLate(w) << ' '
        << Cell(w.worstReferenceLateMs, 1, 6) << "\n";
    }
  }
}

// One line of the verdict list: the requirement, its outcome and the figures behind it. The
// measured text is shown for information and stays empty when nothing was found to judge.
struct Target {
  QString text;
  std::optional<bool> holds;  // empty: not measured in this selection
  QString measured;
};

// Passes over rows without a good repetition, so callers can use the figures of what they get. The
// result points into the vector given and is valid until that vector changes. The first match is
// returned; ParseList drops repeated entries, so Main does not build two rows of one set-up.
const Row* FindRow(const std::vector<Row>& rows, int boxes, ImageKind image, RunMode mode, bool viaLibrary) {
  for (const Row& r : rows)
    if (r.setup.boxes == boxes && r.setup.image == image && r.setup.mode == mode &&
        r.setup.viaLibrary == viaLibrary && r.ok)
      return &r;
  return nullptr;
}

// The targets of the runs, for one path.
void RunTargets(const std::vector<Row>& all, bool viaLibrary, std::vector<Target>& out) {
  // The row pointers taken below point into this local copy, so they must not leave the function;
  // just texts and verdicts go into the targets.
  std::vector<Row> rows;
  for (const Row& r : all)
    if (r.setup.viaLibrary == viaLibrary) rows.push_back(r);
  // A path that was not measured adds no lines at all, instead of a set of "not measured" ones:
  // with --paths own the list has no "[library path]" entries.
  if (rows.empty()) return;
  const QString path = viaLibrary ? QStringLiteral(" [library path]") : QString();
  // Shortens the calls below by fixing the rows and the path. It hides the function of the same
  // name, hence the qualified call inside it.
  auto FindRow = [&](int boxes, ImageKind image, RunMode mode) {
    return kesto::bench::FindRow(rows, boxes, image, mode, viaLibrary);
  };
  {
    Target t{QStringLiteral("measured/floor <= %1, full image, one box, each phase").arg(kMaxFloorRatio) + path, {}, {}};
    QStringList parts;
    // holds starts true so that results can be joined with "and"; any records whether there was
    // something to join. Without any, an empty selection would be reported as a target that holds.
    bool holds = true, any = false;
    // Joins one phase to the verdict and lists its ratio, whether within the limit or not. With
    // write at 1.020 and verify at 1.070 both are shown and the target is missed.
    auto take = [&](const QString& name, const PhaseFigures& p) {
      if (!p.present) return;
      any = true;
      holds = holds && p.ratio() <= kMaxFloorRatio;
      parts << QStringLiteral("%1 %2").arg(name, Fixed(p.ratio(), 3));
    };
    // Each mode is looked up separately and skipped if absent, so the target is judged on the
    // modes that were selected: with --modes v it rests on the verify phase alone.
    if (const Row* r = FindRow(1, ImageKind::Full, RunMode::ProgramVerify)) {
      take(QStringLiteral("write 1M"), r->write);
      take(QStringLiteral("verify 1M"), r->verify);
    }
    if (const Row* r = FindRow(1, ImageKind::Full, RunMode::ProgramFastVerify)) {
      take(QStringLiteral("fast: write 1M"), r->write);
      take(QStringLiteral("verify 3M after write"), r->verify);
    }
    if (const Row* r = FindRow(1, ImageKind::Full, RunMode::VerifyOnly)) take(QStringLiteral("verify 3M"), r->verify);
    if (any) t.holds = holds;
    t.measured = parts.join(QStringLiteral(", "));
    out.push_back(t);
  }
  {
    Target t{QStringLiteral("efficiency at %1 boxes <= %2, full image (transfer phases; whole run shown too)")
                 .arg(kTargetBoxes)
                 .arg(kMaxEfficiency) + path,
             {}, {}};
    QStringList parts;
    bool holds = true, any = false;
    for (RunMode mode : {RunMode::ProgramVerify, RunMode::ProgramFastVerify, RunMode::VerifyOnly}) {
      const Row* r = FindRow(kTargetBoxes, ImageKind::Full, mode);
      // The efficiency is there only if the one-box row succeeded as well, so both 1 and 10 must
      // be in --boxes. With --boxes 10 this target ends as "not measured".
      if (!r || !r->effTransfer) continue;
      any = true;
      // Judged on the transfer phases; the efficiency of the whole run is printed next to it but
      // does not enter the verdict.
      holds = holds && *r->effTransfer <= kMaxEfficiency;
      parts << QStringLiteral("%1 %2 (run %3)").arg(ModeName(mode), Fixed(*r->effTransfer, 3), Fixed(r->effRun.value_or(0), 3));
    }
    if (any) t.holds = holds;
    t.measured = parts.join(QStringLiteral(", "));
    out.push_back(t);
  }
  {
    Target t{QStringLiteral("cpu <= %1 core, %2 boxes, program+verify, full image").arg(kMaxRunCpu).arg(kTargetBoxes) + path,
             {}, {}};
    QStringList parts;
    for (RunMode mode : {RunMode::ProgramVerify, RunMode::ProgramFastVerify}) {
      const Row* r = FindRow(kTargetBoxes, ImageKind::Full, mode);
      if (!r) continue;
      // Does the work of the holds and any pair above in one variable: the first row found turns
      // the empty verdict into its own result, later ones are joined to it, and with no row it
      // stays empty.
      t.holds = t.holds.value_or(true) && r->cpu <= kMaxRunCpu;
      parts << QStringLiteral("%1 %2").arg(ModeName(mode), Fixed(r->cpu, 3));
    }
    t.measured = parts.join(QStringLiteral(", "));
    const MachineSleepCost& sleep = SleepCosts();
    // Adds what sleeping threads alone cost on this machine, the larger of the two measurements,
    // as a yardstick for the reader. It does not alter the verdict.
    if (!parts.isEmpty() && (sleep.before.measured || sleep.after.measured))
      t.measured += QStringLiteral(" (sleeping alone, %1 threads at %2: %3 core)")
                        .arg(kSleepCostThreads)
                        .arg(SleepEachText(), Fixed(std::max(sleep.before.cores, sleep.after.cores), 3));
    out.push_back(t);
  }
}

// Builds the list in printing order: the targets of the own path, those of the library path, then
// two that cover both paths together. The rows must already carry their efficiencies, or the
// efficiency targets come out as "not measured".
std::vector<Target> Targets(const std::vector<Row>& rows, const std::vector<Row>& waits) {
  std::vector<Target> out;
  RunTargets(rows, false, out);
  RunTargets(rows, true, out);
  {
    Target t{QStringLiteral("window timer never late > %1 ms (every run and wait measured)").arg(kMaxLateMs), {}, {}};
    // The -1 marks "nothing seen yet". It also lets a first lateness of 0 ms replace it, so a
    // perfectly punctual selection still gets a verdict.
    double worst = -1, reference = 0, own = -1;
    QString where;
    auto see = [&](const Row& r, const QString& name) {
      // A row without repetitions has nothing to say. There is no test of ok here, so the lateness
      // seen in failed repetitions counts as well.
      if (r.reps.empty()) return;
      reference = std::max(reference, r.worstReferenceLateMs);
      own = std::max(own, r.worstOwnLateMs);
      if (r.worstLateMs > worst) {
        worst = r.worstLateMs;
        where = r.worstLateWhere.isEmpty() ? name : QStringLiteral("%1, %2").arg(name, r.worstLateWhere);
      }
    };
    for (const Row& r : rows)
      see(r, QStringLiteral("%1 box(es) %2 %3 %4")
                 .arg(r.setup.boxes)
                 .arg(ImageName(r.setup.image), ModeName(r.setup.mode), PathName(r.setup.viaLibrary)));
    for (const Row& w : waits) see(w, WaitName(*w.wait));
    if (worst >= 0) {
      // The verdict rests on the raw lateness. The lateness less the waits for a processor and
      // that of the idle thread are printed beside it, so that the reader can tell the program's
      // share from the machine's.
      t.holds = worst <= kMaxLateMs;
      t.measured = QStringLiteral("worst %1 ms (%2); less the waits for a processor: worst %3; an idle thread's timer: worst %4 ms")
                       .arg(Fixed(worst, 1), where, own >= 0 ? Fixed(own, 1) + QStringLiteral(" ms") : QStringLiteral("not known"),
                            Fixed(reference, 1));
    }
    out.push_back(t);
  }
  {
    Target t{QStringLiteral("waits that handle window messages hold no core (cpu <= %1)").arg(kMaxWaitCpu), {}, {}};
    QStringList parts;
    bool holds = true, any = false;
    for (const Row& w : waits) {
      // A wait that gave no figures has a processor time of 0, which would pass as a perfect
      // result if it were not skipped.
      if (!w.ok) continue;
      any = true;
      holds = holds && w.cpu <= kMaxWaitCpu;
      parts << QStringLiteral("%1 %2").arg(WaitKey(*w.wait), Fixed(w.cpu, 3));
    }
    if (any) t.holds = holds;
    t.measured = parts.join(QStringLiteral(", "));
    out.push_back(t);
  }
  return out;
}

// The whole run from START to the last verdict and the station's throughput, full image, at
// one box and at ten, for each run mode and path measured.
void PrintThroughput(const std::vector<Row>& rows) {
  QStringList lines;
  for (bool viaLibrary : {false, true})
    for (RunMode mode : {RunMode::ProgramVerify, RunMode::ProgramFastVerify, RunMode::VerifyOnly}) {
      const Row* one = FindRow(rows, 1, ImageKind::Full, mode, viaLibrary);
      const Row* ten = FindRow(rows, kTargetBoxes, ImageKind::Full, mode, viaLibrary);
      // One of the two is enough for a line. With 12 s for one box and 12.5 s for ten it reads "1
      // box 12.00 s (300 chips/h); 10 boxes 12.50 s, 2880 chips/h", from 3600 / 12 and 10 x 3600 /
      // 12.5.
      if (!one && !ten) continue;
      QString line = QStringLiteral("  %1 %2:").arg(ModeName(mode).leftJustified(4), PathName(viaLibrary));
      if (one) line += QStringLiteral(" 1 box %1 s (%2 chips/h)").arg(Fixed(one->verdict, 2), Fixed(one->chipsPerHour(), 0));
      if (ten)
        line += QStringLiteral("%1%2 boxes %3 s, %4 chips/h")
                    .arg(one ? QStringLiteral("; ") : QString())
                    .arg(kTargetBoxes)
                    .arg(Fixed(ten->verdict, 2), Fixed(ten->chipsPerHour(), 0));
      lines << line;
    }
  if (lines.isEmpty()) return;
  Out() << "\nWhole run, START to the last verdict, full image (throughput: boxes x 3600 / that time):\n"
        << lines.join(QLatin1Char('\n')) << "\n";
}

void PrintTargets(const std::vector<Target>& targets) {
  QTextStream& o = Out();
  o << "\nTargets:\n";
  for (const Target& t : targets) {
    // The empty case has to be tested first, since reading the value of an empty optional is
    // undefined.
    const QString verdict = !t.holds ? QStringLiteral("not measured") : *t.holds ? QStringLiteral("holds") : QStringLiteral("MISSED");
    o << "  [" << verdict << "] " << t.text;
    if (!t.measured.isEmpty()) o << ": " << t.measured;
    o << "\n";
  }
}

// The baud rate is cast because JSON numbers are held as doubles here and the cast settles which
// QJsonValue constructor is used.
QJsonObject PhaseJson(const PhaseFigures& p) {
  return QJsonObject{{QStringLiteral("seconds"), p.seconds},
                     {QStringLiteral("floor_seconds"), p.floorSeconds},
                     {QStringLiteral("ratio"), p.ratio()},
                     {QStringLiteral("baud"), static_cast<double>(p.baud)}};
}

// The part common to runs and waits. PrintJson adds the keys that tell which set-up the object
// belongs to. Figures that are unknown are left out rather than written as 0, so a reader of the
// JSON must expect missing keys.
QJsonObject RowJson(const Row& r) {
  QJsonObject o;
  o[QStringLiteral("ok")] = r.ok;
  o[QStringLiteral("repetitions")] = static_cast<int>(r.reps.size());
  o[QStringLiteral("failed_repetitions")] = r.failed;
  if (!r.problem.isEmpty()) o[QStringLiteral("problem")] = r.problem;
  // A row without a good repetition ends here, with its counts and its problem and without figures
  // or the "each" list.
  if (!r.ok) return o;
  o[QStringLiteral("start_seconds")] = r.start;
  if (r.write.present) o[QStringLiteral("write")] = PhaseJson(r.write);
  if (r.verify.present) o[QStringLiteral("verify")] = PhaseJson(r.verify);
  o[QStringLiteral("run_seconds")] = r.run;
  o[QStringLiteral("verdict_seconds")] = r.verdict;
  o[QStringLiteral("chips_per_hour")] = r.chipsPerHour();
  o[QStringLiteral("transfer_seconds")] = r.transfer;
  if (r.effRun) o[QStringLiteral("efficiency_run")] = *r.effRun;
  if (r.effTransfer) o[QStringLiteral("efficiency_transfer")] = *r.effTransfer;
  o[QStringLiteral("cpu_per_second")] = r.cpu;
  o[QStringLiteral("worst_late_ms")] = r.worstLateMs;
  if (!r.worstLateWhere.isEmpty()) o[QStringLiteral("worst_late_where")] = r.worstLateWhere;
  o[QStringLiteral("worst_reference_late_ms")] = r.worstReferenceLateMs;
  if (r.worstOwnLateMs >= 0) o[QStringLiteral("worst_own_late_ms")] = r.worstOwnLateMs;
  o[QStringLiteral("reports_per_second")] = r.reportsPerS;
  o[QStringLiteral("wakes_per_second")] = r.wakesPerS;
  // The repetitions as measured, in the order they ran, failed ones included with their own ok
  // flag. Values are passed on as they are, so an own_late_ms that is unknown appears as a
  // negative number, while worst_own_late_ms above is omitted.
  QJsonArray reps;
  for (const RunFigures& f : r.reps) {
    QJsonObject x{{QStringLiteral("ok"), f.ok},
                  {QStringLiteral("run_seconds"), f.runSeconds},
                  {QStringLiteral("verdict_seconds"), f.verdictSeconds},
                  {QStringLiteral("write_seconds"), f.write.seconds},
                  {QStringLiteral("verify_seconds"), f.verify.seconds},
                  {QStringLiteral("cpu_seconds"), f.cpuSeconds},
                  {QStringLiteral("late_ms"), f.maxLateMs},
                  {QStringLiteral("late_where"), f.lateWhere},
                  {QStringLiteral("reference_late_ms"), f.referenceLateMs},
                  {QStringLiteral("own_late_ms"), f.ownLateMs},
                  {QStringLiteral("reports"), static_cast<double>(f.reports)},
                  {QStringLiteral("wakes"), static_cast<double>(f.wakes)}};
    reps.append(x);
  }
  o[QStringLiteral("each")] = reps;
  return o;
}

// The set-ups measured at one latency timer, and the targets checked on them.
struct Selection {
  // Kept beside the rows because each table, and each JSON entry, is labelled with it.
  int latencyMs = kLatencyTimerDefaultMs;
  std::vector<Row> rows;
  std::vector<Row> waits;
  std::vector<Target> targets;
};

// Every entry carries the latency timer it was measured at.
void PrintJson(const std::vector<Selection>& selections) {
  // The entries of the selections go into shared flat lists, not one list per latency timer, which
  // is why each entry has to carry the timer.
  QJsonArray runs, waitsJson, targetsJson, latencies;
  const QString latencyKey = QStringLiteral("latency_timer_ms");
  for (const Selection& sel : selections) {
    latencies.append(sel.latencyMs);
    for (const Row& r : sel.rows) {
      QJsonObject o = RowJson(r);
      o[latencyKey] = sel.latencyMs;
      o[QStringLiteral("boxes")] = r.setup.boxes;
      o[QStringLiteral("image")] = ImageName(r.setup.image);
      o[QStringLiteral("mode")] = ModeKey(r.setup.mode);
      o[QStringLiteral("fast_verify")] = r.setup.mode == RunMode::ProgramFastVerify;
      o[QStringLiteral("path")] = PathKey(r.setup.viaLibrary);
      runs.append(o);
    }
    for (const Row& w : sel.waits) {
      QJsonObject o = RowJson(w);
      o[latencyKey] = sel.latencyMs;
      o[QStringLiteral("wait")] = WaitKey(*w.wait);
      waitsJson.append(o);
    }
    for (const Target& t : sel.targets) {
      QJsonObject o{{latencyKey, sel.latencyMs}, {QStringLiteral("target"), t.text}, {QStringLiteral("measured"), t.measured}};
      // An absent "holds" means not measured; writing false there would read as a missed target.
      if (t.holds) o[QStringLiteral("holds")] = *t.holds;
      targetsJson.append(o);
    }
  }
  // A half that was not measured becomes a JSON null, so the keys "before" and "after" are there
  // in either case.
  auto sleepJson = [](const SleepCost& c) {
    return c.measured ? QJsonValue(QJsonObject{{QStringLiteral("cores"), c.cores}, {QStringLiteral("us_per_sleep"), c.usPerSleep}})
                      : QJsonValue();
  };
  const QJsonObject sleepCost{{QStringLiteral("threads"), kSleepCostThreads},
                              {QStringLiteral("sleep_us"), static_cast<double>(kSleepCostEach.count())},
                              {QStringLiteral("before"), sleepJson(SleepCosts().before)},
                              {QStringLiteral("after"), sleepJson(SleepCosts().after)}};
  const QJsonObject doc{{QStringLiteral("machine"), MachineLine()},
                        {QStringLiteral("sleep_cost"), sleepCost},
                        {QStringLiteral("latency_timers_ms"), latencies},
                        {QStringLiteral("runs"), runs},
                        {QStringLiteral("waits"), waitsJson},
                        {QStringLiteral("targets"), targetsJson}};
  Out() << QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

// Splits a comma-separated option and converts its entries with the function given. Entries are
// trimmed and lowered first, so " PV" is read as "pv". T is named by the caller, since it cannot
// be deduced from a lambda.
template <typename T>
std::optional<std::vector<T>> ParseList(const QString& text, const std::function<std::optional<T>(const QString&)>& one) {
  std::vector<T> out;
  for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const auto v = one(part.trimmed().toLower());
    // One entry that cannot be read rejects the whole list, so a typing error stops the program
    // instead of quietly shrinking the measurement.
    if (!v) return std::nullopt;
    // Repeats are dropped and the order of first appearance kept: "4,,1,4" gives 4 and 1. This
    // keeps the set-ups built from the lists distinct.
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  // A list of nothing but commas or blanks counts as an error too, so a caller that gets a list
  // has at least one entry.
  if (out.empty()) return std::nullopt;
  return out;
}

// Chips per hour with the simulated operator: one line per mode and swap time, then at each
// swap time measured in both modes the independent mode's chips per hour over the gang mode's.
int RunOperator(const std::vector<double>& swaps, const std::vector<OperatorMode>& modes, double minutes,
                const QString& rom, bool json) {
  // The text form prints each row as soon as it is measured; the JSON form collects rows and
  // prints one document at the end. Hence the json tests throughout the function.
  if (!json) {
    Out() << "The simulated operator: 10 SNX2 boxes, full image, program + verify with FastVerify, latency timer 1 ms, "
          << Fixed(minutes, 1) << " min of operator time a mode and swap time, at real speed (time scale 1: the "
                                  "bench has none)\n"
          << "gang: load all, PROGRAM, wait; independent: each box's PROGRAM pressed right after its swap; failing: "
             "independent, box 0's loader never answers (the other nine counted, the operator swapping box 0's "
             "chips too)\n"
          << "limits: operator 3600 / swap s (its share for the boxes counted: x boxes / 10); boxes N x 3600 / (run s "
             "+ swap s), run = one box's run from the press to its verdict (median); lower = the lower of the share "
             "and the boxes'; gang 10 x 3600 / (run s + 10 x swap s)\n";
    Out() << "mode | swap s | boxes | runs | chips | failed | seconds | run s | chips/h | operator limit | operator "
             "share | boxes' limit | of the boxes' limit | of the lower limit | gang limit | of the gang limit\n";
    Out().flush();
  }
  bool allOk = true;
  QJsonArray rows;
  // Successful measurements alone, kept for the comparison of the modes at the end.
  std::vector<OperatorFigures> measured;
  for (double swap : swaps) {
    for (OperatorMode mode : modes) {
      OperatorSetup setup;
      setup.mode = mode;
      // Adding 0.5 before the cut rounds to the nearest millisecond: 0.0016 s becomes 2.1 and then
      // 2 ms, where cutting alone would give 1. The smallest swap time accepted, 0.001 s, gives 1
      // ms.
      setup.swapMs = static_cast<int>(swap * 1000 + 0.5);
      setup.periodSeconds = minutes * 60;
      setup.romFile = rom;
      Err() << OperatorModeName(mode) << ", swap " << Fixed(swap, 1) << " s: measuring...\n";
      // Flushed before the measurement starts, as that takes minutes and the user would otherwise
      // see nothing meanwhile.
      Err().flush();
      const OperatorFigures f = MeasureOperator(setup);
      QJsonObject o{{QStringLiteral("mode"), OperatorModeName(mode)},
                    {QStringLiteral("swap_s"), swap},
                    {QStringLiteral("ok"), f.ok}};
      if (!f.ok) {
        // A failed measurement is recorded with its problem and the loop goes on with the next
        // one; the failure shows in the exit code.
        allOk = false;
        o[QStringLiteral("problem")] = f.problem;
        rows.append(o);
        if (!json) Out() << OperatorModeName(mode) << " | " << Fixed(swap, 1) << " | FAILED: " << f.problem << "\n";
        Out().flush();
        continue;
      }
      measured.push_back(f);
      const double lower = f.lowerLimit();
      const bool gang = mode == OperatorMode::Gang;
      o[QStringLiteral("boxes_counted")] = f.workingBoxes();
      o[QStringLiteral("runs")] = f.runs;
      o[QStringLiteral("chips")] = static_cast<double>(f.chips);
      o[QStringLiteral("failed")] = static_cast<double>(f.failed);
      o[QStringLiteral("seconds")] = f.seconds;
      o[QStringLiteral("run_s")] = f.runSeconds;
      o[QStringLiteral("chips_per_hour")] = f.chipsPerHour();
      o[QStringLiteral("operator_limit")] = f.operatorLimit();
      o[QStringLiteral("operator_share")] = f.operatorShare();
      o[QStringLiteral("boxes_limit")] = f.boxesLimit();
      // The limits can be 0 when there is nothing to derive them from; the quotient is then given
      // as 0 instead of dividing by zero. The same guard stands before the other quotients.
      o[QStringLiteral("of_boxes_limit")] = f.boxesLimit() > 0 ? f.chipsPerHour() / f.boxesLimit() : 0;
      o[QStringLiteral("of_lower_limit")] = lower > 0 ? f.chipsPerHour() / lower : 0;
      // The gang limit describes loading ten boxes together, so the other modes get a dash in the
      // text and no key in the JSON.
      if (gang) {
        o[QStringLiteral("gang_limit")] = f.gangLimit();
        o[QStringLiteral("of_gang_limit")] = f.gangLimit() > 0 ? f.chipsPerHour() / f.gangLimit() : 0;
      }
      rows.append(o);
      if (json) continue;
      Out() << OperatorModeName(mode) << " | " << Fixed(swap, 1) << " | " << f.workingBoxes() << " | " << f.runs
            << " | " << f.chips << " | " << f.failed << " | " << Fixed(f.seconds, 1) << " | " << Fixed(f.runSeconds, 2)
            << " | " << Fixed(f.chipsPerHour(), 0) << " | " << Fixed(f.operatorLimit(), 0) << " | "
            << Fixed(f.operatorShare(), 0) << " | " << Fixed(f.boxesLimit(), 0) << " | "
            << Fixed(f.boxesLimit() > 0 ? f.chipsPerHour() / f.boxesLimit() : 0, 3) << " | "
            << Fixed(lower > 0 ? f.chipsPerHour() / lower : 0, 3) << " | "
            << (gang ? Fixed(f.gangLimit(), 0) : QStringLiteral("-")) << " | "
            << (gang ? Fixed(f.gangLimit() > 0 ? f.chipsPerHour() / f.gangLimit() : 0, 3) : QStringLiteral("-"))
            << "\n";
      Out().flush();
    }
  }
  // The independent mode over the gang mode, at each swap time both were measured at.
  QJsonArray ratios;
  for (const OperatorFigures& g : measured) {
    if (g.setup.mode != OperatorMode::Gang) continue;
    for (const OperatorFigures& i : measured) {
      // Pairs by the rounded milliseconds, which compare exactly, rather than by seconds. The mode
      // with a failing box takes no part. With 3000 chips/h independent and 2500 gang the ratio is
      // 1.200.
      if (i.setup.mode != OperatorMode::Independent || i.setup.swapMs != g.setup.swapMs) continue;
      const double ratio = g.chipsPerHour() > 0 ? i.chipsPerHour() / g.chipsPerHour() : 0;
      ratios.append(QJsonObject{{QStringLiteral("swap_s"), g.setup.swapMs / 1000.0}, {QStringLiteral("ratio"), ratio}});
      if (!json)
        Out() << "swap " << Fixed(g.setup.swapMs / 1000.0, 1) << " s: independent / gang " << Fixed(ratio, 3) << "\n";
    }
  }
  if (json) {
    const QJsonObject doc{{QStringLiteral("machine"), MachineLine()},
                          {QStringLiteral("operator_minutes"), minutes},
                          {QStringLiteral("time_scale"), 1},
                          {QStringLiteral("operator"), rows},
                          {QStringLiteral("independent_over_gang"), ratios}};
    Out() << QJsonDocument(doc).toJson(QJsonDocument::Indented);
  }
  Out().flush();
  // Reports whether the measurements could be made, not how good they were: a low throughput still
  // ends with 0.
  return allOk ? 0 : 1;
}

int Main(int argc, char** argv) {
  // Must exist before the parser processes its arguments and before a run is measured, since Qt's
  // event handling relies on it.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("kesto-bench"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Whole programming runs on simulated benches in wire timing: time of each phase against the floor of the\n"
      "bench's timing model, parallel efficiency, processor time, the window thread's timer lateness and the\n"
      "report hand-overs; and the processor time of the waits that handle window messages.\n"
      "Each figure is the median of the repetitions. The full selection takes about ten minutes per latency timer."));
  parser.addHelpOption();
  const QCommandLineOption quick(QStringLiteral("quick"), QStringLiteral("The small image only, no waits (for development)."));
  const QCommandLineOption boxesOpt(QStringLiteral("boxes"), QStringLiteral("Box counts, 1 to 10 (default 1,2,4,10)."),
                                    QStringLiteral("list"), QStringLiteral("1,2,4,10"));
  const QCommandLineOption imagesOpt(QStringLiteral("images"), QStringLiteral("Images: full, small (default both)."),
                                     QStringLiteral("list"), QStringLiteral("full,small"));
  const QCommandLineOption modesOpt(
      QStringLiteral("modes"),
      QStringLiteral("Runs: pv (program and verify), pvf (program and verify with FastVerify), v (verify only) "
                     "(default pv,v; with --fast-verify pv,pvf,v)."),
      QStringLiteral("list"), QStringLiteral("pv,v"));
  const QCommandLineOption fastVerifyOpt(
      QStringLiteral("fast-verify"),
      QStringLiteral("Also program and verify with FastVerify (mode pvf: the boxes raised to 3 Mbaud between the "
                     "phases), beside the runs of --modes."));
  const QCommandLineOption repsOpt(QStringLiteral("reps"), QStringLiteral("Repetitions of each set-up, at least 1 (default 3)."),
                                   QStringLiteral("n"), QStringLiteral("3"));
  const QCommandLineOption noWaits(QStringLiteral("no-waits"), QStringLiteral("Leave out the waits."));
  const QCommandLineOption waitsOnly(QStringLiteral("waits-only"), QStringLiteral("Measure the waits only."));
  const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Print JSON instead of the table."));
  const QCommandLineOption latencyOpt(
      QStringLiteral("latency-timer"),
      QStringLiteral("Latency timers the run gives the ports, ms, 1 to 255 (default 4); a table for each."),
      QStringLiteral("list"), QString::number(kLatencyTimerDefaultMs));
  const QCommandLineOption romsOpt(QStringLiteral("roms"), QStringLiteral("Folder of the sample images (default the source's roms/)."),
                                   QStringLiteral("dir"), QStringLiteral(KESTO_SOURCE_DIR "/roms"));
  const QCommandLineOption pathsOpt(
      QStringLiteral("paths"),
      QStringLiteral("Backends: own (the bench inside the program), lib (the library backend on the bench library) "
                     "(default both)."),
      QStringLiteral("list"), QStringLiteral("own,lib"));
  const QCommandLineOption viewOpt(
      QStringLiteral("view"),
      QStringLiteral("Runs with the bench view open: every box's state read on the window thread at the view's "
                     "refresh period (path own)."));
  const QCommandLineOption serialOpt(
      QStringLiteral("serial"),
      QStringLiteral("Runs with serial numbers on: every box gets its own value (a counter, journal under the lock)."));
  const QCommandLineOption operatorOpt(
      QStringLiteral("operator"),
      QStringLiteral("Instead of the runs: chips per hour with the bench's simulated operator (OperatorSwapMs) on "
                     "ten SNX2 boxes, full image, program and verify with FastVerify, 1 ms latency timer, in gang "
                     "mode and in the independent mode, against the operator's and the boxes' limits."));
  // Two names for one option; the value is read through this object, so it does not matter which
  // name was typed.
  const QCommandLineOption swapOpt(QStringList{QStringLiteral("swap"), QStringLiteral("operator-swaps")},
                                   QStringLiteral("With --operator: the operator's seconds a chip (default 2,3,5)."),
                                   QStringLiteral("list"), QStringLiteral("2,3,5"));
  const QCommandLineOption operatorModesOpt(
      QStringLiteral("operator-modes"),
      QStringLiteral("With --operator: gang, independent, failing (independent with box 0's loader never "
                     "answering) (default all three)."),
      QStringLiteral("list"), QStringLiteral("gang,independent,failing"));
  const QCommandLineOption operatorMinutesOpt(
      QStringLiteral("operator-minutes"),
      QStringLiteral("With --operator: minutes of operator time measured at each swap time, at real speed "
                     "(default 1; 15 for the full measurement)."),
      QStringLiteral("minutes"), QStringLiteral("1"));
  parser.addOptions({quick, boxesOpt, imagesOpt, modesOpt, fastVerifyOpt, repsOpt, noWaits, waitsOnly, json, latencyOpt, romsOpt, pathsOpt,
                     viewOpt, serialOpt, operatorOpt, swapOpt, operatorModesOpt, operatorMinutesOpt});
  // Ends the program itself for --help and for options it does not know, so the code below sees
  // known options only. Their values are still unchecked.
  parser.process(app);

  // Returns the exit code for unusable options, 2, which keeps it apart from 1, a measurement that
  // failed. Its uses come before the first measurement, so a typing error costs no waiting time.
  auto fail = [](const QString& text) {
    Err() << "kesto-bench: " << text << "\n";
    Err().flush();
    return 2;
  };

  // Decided before the options of the ordinary runs are read: with --operator a value such as that
  // of --boxes is neither used nor checked. --roms and --json apply to both.
  if (parser.isSet(operatorOpt)) {
    const auto swaps = ParseList<double>(parser.value(swapOpt), [](const QString& s) -> std::optional<double> {
      bool ok = false;
      const double v = s.toDouble(&ok);
      if (!ok || v < 0.001 || v > 3600) return std::nullopt;
      return v;
    });
    if (!swaps) return fail(QStringLiteral("--swap takes seconds from 0.001 to 3600, e.g. 2,3,5"));
    const auto operatorModes =
        ParseList<OperatorMode>(parser.value(operatorModesOpt), [](const QString& s) -> std::optional<OperatorMode> {
          // Compares with the names the output prints, so option words and output cannot drift
          // apart. ParseList has lowered the entry, so these names must be in lower case to be
          // found.
          for (OperatorMode m : {OperatorMode::Gang, OperatorMode::Independent, OperatorMode::IndependentOneFailing})
            if (s == OperatorModeName(m)) return m;
          return std::nullopt;
        });
    if (!operatorModes) return fail(QStringLiteral("--operator-modes wants gang, independent and/or failing"));
    bool minutesOk = false;
    const double minutes = parser.value(operatorMinutesOpt).toDouble(&minutesOk);
    if (!minutesOk || minutes <= 0) return fail(QStringLiteral("--operator-minutes takes a number of minutes above 0"));
    const QString rom = QDir(parser.value(romsOpt)).filePath(QStringLiteral("sample-snx2-full.rom"));
    if (!QFileInfo(rom).isFile()) return fail(QStringLiteral("no sample image %1").arg(rom));
    return RunOperator(*swaps, *operatorModes, minutes, rom, parser.isSet(json));
  }

  const auto boxes = ParseList<int>(parser.value(boxesOpt), [](const QString& s) -> std::optional<int> {
    bool ok = false;
    const int n = s.toInt(&ok);
    if (!ok || n < 1 || n > 10) return std::nullopt;
    return n;
  });
  if (!boxes) return fail(QStringLiteral("--boxes wants numbers from 1 to 10, e.g. 1,2,4,10"));
  // Not const, as --quick may replace the list further down; the mode list is open for the same
  // reason, because --fast-verify adds to it.
  auto images = ParseList<ImageKind>(parser.value(imagesOpt), [](const QString& s) -> std::optional<ImageKind> {
    if (s == QLatin1String("full")) return ImageKind::Full;
    if (s == QLatin1String("small")) return ImageKind::Small;
    return std::nullopt;
  });
  if (!images) return fail(QStringLiteral("--images wants full and/or small"));
  auto modes = ParseList<RunMode>(parser.value(modesOpt), [](const QString& s) -> std::optional<RunMode> {
    if (s == QLatin1String("pv")) return RunMode::ProgramVerify;
    if (s == QLatin1String("pvf")) return RunMode::ProgramFastVerify;
    if (s == QLatin1String("v")) return RunMode::VerifyOnly;
    return std::nullopt;
  });
  if (!modes) return fail(QStringLiteral("--modes wants pv, pvf and/or v"));
  if (parser.isSet(fastVerifyOpt) &&
      std::find(modes->begin(), modes->end(), RunMode::ProgramFastVerify) == modes->end()) {
    // Beside the write-speed verify, so that the two are measured on the same machine at once.
    const auto pv = std::find(modes->begin(), modes->end(), RunMode::ProgramVerify);
    // Placed right after "pv", or first if that is not selected: "pv,v" becomes pv, pvf, v and "v"
    // becomes pvf, v. A list that already names pvf is left as it is.
    modes->insert(pv == modes->end() ? modes->begin() : pv + 1, RunMode::ProgramFastVerify);
  }
  const auto latencies = ParseList<int>(parser.value(latencyOpt), [](const QString& s) { return ParseLatencyTimer(s); });
  if (!latencies) return fail(QStringLiteral("--latency-timer wants milliseconds from 1 to 255, e.g. 1,2,4"));
  const auto paths = ParseList<bool>(parser.value(pathsOpt), [](const QString& s) -> std::optional<bool> {
    if (s == QLatin1String("own")) return false;
    if (s == QLatin1String("lib")) return true;
    return std::nullopt;
  });
  if (!paths) return fail(QStringLiteral("--paths wants own and/or lib"));
  bool repsOk = false;
  const int reps = parser.value(repsOpt).toInt(&repsOk);
  if (!repsOk || reps < 1) return fail(QStringLiteral("--reps wants a whole number of at least 1"));
  bool runWaits = !parser.isSet(noWaits);
  bool runRuns = !parser.isSet(waitsOnly);
  // --quick sets defaults and gives way to explicit wishes: a given --images list is kept, and
  // with --waits-only the waits stay on.
  if (parser.isSet(quick)) {
    if (!parser.isSet(imagesOpt)) images = std::vector<ImageKind>{ImageKind::Small};
    if (!parser.isSet(waitsOnly)) runWaits = false;
  }

  const QDir roms(parser.value(romsOpt));
  auto romFile = [&](ImageKind k) {
    return roms.filePath(k == ImageKind::Full ? QStringLiteral("sample-snx2-full.rom") : QStringLiteral("sample-snx2-small.rom"));
  };
  // The images are looked for before anything is measured, so that a missing one does not come to
  // light minutes into the runs.
  for (ImageKind k : *images)
    if (!QFileInfo(romFile(k)).isFile())
      return fail(QStringLiteral("no sample image %1 (make them with tools/make_sample_roms.py, or name the folder with --roms)")
                      .arg(romFile(k)));
  // The waits use the small image whatever --images says, so it has to be checked on its own.
  if (runWaits && !QFileInfo(romFile(ImageKind::Small)).isFile())
    return fail(QStringLiteral("no sample image %1").arg(romFile(ImageKind::Small)));

  // The rows are laid out in full before measuring. This gives the total for the progress lines
  // and lets the loop below go round them once per repetition.
  std::vector<Selection> selections;
  for (int latencyMs : *latencies) {
    Selection sel;
    sel.latencyMs = latencyMs;
    if (runRuns)
      for (ImageKind image : *images)
        for (RunMode mode : *modes)
          for (bool viaLibrary : *paths)
          for (int n : *boxes) {
            Row r;
            r.setup.boxes = n;
            r.setup.image = image;
            r.setup.mode = mode;
            r.setup.romFile = romFile(image);
            r.setup.latencyMs = latencyMs;
            r.setup.viaLibrary = viaLibrary;
            // The view readings apply to the own path alone; with --view the library rows are
            // measured as usual, without them.
            r.setup.viewReadings = parser.isSet(viewOpt) && !viaLibrary;
            r.setup.serialNumbers = parser.isSet(serialOpt);
            sel.rows.push_back(r);
          }
    if (runWaits)
      for (WaitKind k : {WaitKind::DiscoveryNoBox, WaitKind::SyncMuteChip}) {
        Row w;
        w.wait = k;
        w.setup.latencyMs = latencyMs;
        sel.waits.push_back(w);
      }
    selections.push_back(std::move(sel));
  }

  int total = 0;
  // With the default options there are 4 box counts x 2 images x 2 modes x 2 paths = 32 runs and 2
  // waits, so 34 x 3 repetitions = 102 measurements.
  for (const Selection& sel : selections) total += static_cast<int>(sel.rows.size() + sel.waits.size()) * reps;
  int done = 0;
  auto progress = [&](const QString& what, int rep, const RunFigures& f) {
    ++done;
    Err() << "[" << done << "/" << total << "] " << what << ", repetition " << rep + 1 << ": ";
    if (f.ok)
      Err() << Fixed(f.runSeconds, 2) << " s, cpu " << Fixed(f.cpuPerSecond(), 3) << ", late " << Fixed(f.maxLateMs, 1)
            << " ms (" << f.lateWhere << "; own " << Fixed(f.ownLateMs, 1) << " ms; idle thread " << Fixed(f.referenceLateMs, 1)
            << " ms)";
    if (f.ok && f.viewReadings > 0)
      Err() << ", view " << f.viewReadings << " readings of " << Fixed(f.viewReadingUs(), 1) << " us";
    if (f.ok) Err() << "\n";
    else Err() << "FAILED: " << f.problem << "\n";
    Err().flush();
  };
  // total is 0 if --no-waits and --waits-only are given together; nothing is measured then, and
  // the sleep cost is not taken either.
  if (total > 0) SleepCosts().before = MeasureSleepCost(kSleepCostThreads, kSleepCostEach, kSleepCostSleeps);
  // Repetitions go round the set-ups (of every latency timer), so that a passing disturbance
  // of the machine does not fall on the repetitions of one set-up only.
  for (int rep = 0; rep < reps; ++rep) {
    for (Selection& sel : selections) {
      for (Row& r : sel.rows) {
        r.reps.push_back(MeasureRun(r.setup));
        progress(QStringLiteral("latency %1 ms, %2 box(es), %3 image, %4, %5%6")
                     .arg(sel.latencyMs)
                     .arg(r.setup.boxes)
                     .arg(ImageName(r.setup.image), ModeKey(r.setup.mode), PathKey(r.setup.viaLibrary),
                          r.setup.serialNumbers ? QStringLiteral(", serial numbers") : QString()),
                 rep, r.reps.back());
      }
      for (Row& w : sel.waits) {
        w.reps.push_back(MeasureWait(*w.wait, romFile(ImageKind::Small), sel.latencyMs));
        progress(QStringLiteral("latency %1 ms, %2").arg(sel.latencyMs).arg(WaitName(*w.wait)), rep, w.reps.back());
      }
    }
  }

  // Has to come before the targets are worked out below, because the text of the processor target
  // quotes it.
  if (total > 0) SleepCosts().after = MeasureSleepCost(kSleepCostThreads, kSleepCostEach, kSleepCostSleeps);

  bool allOk = true;
  for (Selection& sel : selections) {
    // The whole selection is summarised before any efficiency is formed, since a row may need one
    // that stands later: with --boxes 10,1 the ten-box row comes before the one-box row it is
    // divided by.
    for (Row& r : sel.rows) r.summarise();
    for (Row& w : sel.waits) w.summarise();
    for (Row& r : sel.rows) {
      // A one-box row finds itself here and gets 1.000. With 12.0 s for one box and 12.6 s for
      // ten, the ten-box row gets 1.050.
      const Row* one = FindRow(sel.rows, 1, r.setup.image, r.setup.mode, r.setup.viaLibrary);
      if (!r.ok || !one) continue;
      if (one->run > 0) r.effRun = r.run / one->run;
      if (one->transfer > 0) r.effTransfer = r.transfer / one->transfer;
    }
    sel.targets = Targets(sel.rows, sel.waits);
    // The exit code depends on failed repetitions, not on targets. One failure among good
    // repetitions is enough for 1, while a missed target is printed and leaves it unchanged.
    for (const Row& r : sel.rows) allOk = allOk && r.failed == 0;
    for (const Row& w : sel.waits) allOk = allOk && w.failed == 0;
  }

  if (parser.isSet(json)) {
    PrintJson(selections);
  } else {
    for (std::size_t i = 0; i < selections.size(); ++i) {
      if (i > 0) Out() << "\n\n";
      PrintTable(selections[i].rows, selections[i].waits, reps, selections[i].latencyMs);
      PrintThroughput(selections[i].rows);
      PrintTargets(selections[i].targets);
    }
  }
  // Pushes out what is still buffered before the function returns its exit code.
  Out().flush();
  return allOk ? 0 : 1;
}

}  // namespace
}  // namespace kesto::bench

int main(int argc, char** argv) { return kesto::bench::Main(argc, argv); }
