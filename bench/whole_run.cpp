#include "whole_run.h"

#include "bench_host.h"
#include "station/station_run.h"
#include "process_cpu.h"
#include "wire_model.h"

#include "link/library_bridge.h"
#include "link/programmer_link.h"
#include "base/text.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "run/serial_numbers.h"
#include "sim/sim_bridge.h"
#include "workers/report_channel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace kesto::bench {
namespace {

constexpr int kLatenessTimerMs = 20;
constexpr std::uint32_t kFirstLocation = 0x1011;
const QLatin1String kWriteLaunch(" - Writting Flash.");
const QLatin1String kVerifyLaunch(" - Verifying Flash.");
const QLatin1String kElapsed("Time elapsed: ");
const QLatin1String kBoxPrefix("KESTO: ");
const QLatin1String kErrorBoxPrefix("ERROR! KESTO: ");
const QLatin1String kDoneOk(" - Operation successful.");
const QLatin1String kDoneFailed(" - Operation failed.");

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A worker's error report, as the window shows it: "ERROR! KESTO: %d - " and the worker's text.
bool IsWorkerErrorLine(const QString& text) {
  return text.startsWith(kErrorBoxPrefix) &&
         (text.endsWith(QLatin1String(" - Failed to write Flash.")) ||
          text.endsWith(QLatin1String(" - Failed to verify Flash.")) || text.contains(QLatin1String(" - Verify error!")));
}

// Counts the window thread's wake-ups for reports: the events that make a report channel
// hand its queued reports over.
class WakeCounter : public QObject {
 public:
  long long wakes = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() >= QEvent::User && qobject_cast<ReportChannel*>(watched)) ++wakes;
    return false;
  }
};

// The largest lateness of a 20 ms timer on the thread that makes it, and what the thread
// was doing then (`stage`, when given).
class LatenessProbe {
 public:
  explicit LatenessProbe(std::function<QString()> stage = {}) : stage_(std::move(stage)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kLatenessTimerMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { fired(); });
  }
  void start() {
    last_ = Now();
    lastQueued_ = ThreadWaitForProcessorMs();
    timer_.start();
  }
  // The time since the last firing counts too: a thread held up at the end is late as well.
  double stop() {
    timer_.stop();
    fired();
    return maxLateMs_;
  }
  QString where() const { return where_; }
  // The largest lateness less the time the thread spent waiting for a processor meanwhile:
  // what the thread's own work held up. Negative when the system does not tell.
  double maxOwnLateMs() const { return maxOwnLateMs_; }

 private:
  void fired() {
    const double now = Now();
    const double queued = ThreadWaitForProcessorMs();
    const double late = (now - last_) * 1000.0 - kLatenessTimerMs;
    if (late > maxLateMs_) {
      maxLateMs_ = late;
      if (stage_) where_ = stage_();
    }
    if (queued >= 0 && lastQueued_ >= 0) maxOwnLateMs_ = std::max(maxOwnLateMs_, late - (queued - lastQueued_));
    last_ = now;
    lastQueued_ = queued;
  }

  std::function<QString()> stage_;
  QTimer timer_;
  double last_ = 0;
  double lastQueued_ = -1;
  double maxLateMs_ = 0;
  double maxOwnLateMs_ = -1;
  QString where_;
};

// The same timer on a thread of its own that does nothing else: how late the machine
// itself lets a timer be meanwhile.
class ReferenceTimerThread : public QThread {
 public:
  double maxLateMs = 0;  // read after wait()

 protected:
  void run() override {
    LatenessProbe probe;
    probe.start();
    exec();
    maxLateMs = probe.stop();
  }
};

struct StartOptions {
  QByteArray benchText;
  QString romFile;
  bool program = true;
  bool verify = true;
  bool fastVerify = false;
  int latencyMs = kLatencyRunMs;
  int limitSeconds = 600;
  bool preloadImage = false;  // the chips hold the image before START
  bool viaLibrary = false;
  bool viewReadings = false;
  bool serialNumbers = false;
};

constexpr const char* kBenchLibrary = "kesto_simbridge";

struct Measured {
  RunFigures figures;
  std::unique_ptr<RomImage> image;
  BenchHost host;
  std::unique_ptr<Bridge> bridge;
  SimTiming timing;
};

// The bench file of a run through the library: the text, with the flash kept in files when
// the chips are to hold the image beforehand.
bool WriteLibraryBench(const StartOptions& o, const QString& folder, const QByteArray& chip, QString* benchFile) {
  QByteArray text = o.benchText;
  if (!chip.isEmpty()) {
    text.replace("[Bench]\n", "[Bench]\nFlashDir=flash\n");
    if (!QDir().mkpath(folder + QStringLiteral("/flash"))) return false;
    for (int i = 0; i < static_cast<int>(text.count("[Device")); ++i) {
      QFile f(folder + QStringLiteral("/flash/") + Hex(kFirstLocation + static_cast<std::uint32_t>(i), 8) +
              QStringLiteral(".bin"));
      if (!f.open(QIODevice::WriteOnly) || f.write(chip) != chip.size()) return false;
    }
  }
  *benchFile = folder + QStringLiteral("/bench.ini");
  QFile f(*benchFile);
  return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// START, then the window's event loop until the run has ended; the phases are taken from
// what the run shows: a phase begins when the gauge is set up for the launch whose lines
// follow, and ends with its elapsed-time line.
void RunOnce(const StartOptions& o, Measured& m) {
  RunFigures& f = m.figures;
  QTemporaryDir dir;
  if (!dir.isValid()) {
    f.problem = QStringLiteral("no temporary folder for the daily log");
    return;
  }
  QStringList errors;
  const auto description =
      BenchDescription::fromText(o.benchText, dir.path(), QStringLiteral("(benchmark)"), &errors);
  if (!description) {
    f.problem = QStringLiteral("bench not usable: ") + errors.join(QStringLiteral("; "));
    return;
  }
  m.timing = description->timing;

  m.image = std::make_unique<RomImage>();
  BenchHost& host = m.host;
  host.program = o.program;
  host.verify = o.verify;
  host.romFile = o.romFile;
  MessageLog log(host, dir.filePath(QStringLiteral("Log_Files")));
  log.setSimulatedBench(true);

  // The image as the run will load it, for the chips' flash.
  QByteArray chip;
  if (o.preloadImage) {
    auto loaded = std::make_unique<RomImage>();
    if (!ReloadFile(*loaded, log, o.romFile)) {
      f.problem = QStringLiteral("ROM image not loaded: ") + host.redLines.join(QStringLiteral("; "));
      return;
    }
    chip = QByteArray(reinterpret_cast<const char*>(loaded->buffer.data()),
                      static_cast<qsizetype>(loaded->BlockCount) * kBlockSize);
  }

  SimBridge* sim = nullptr;  // the bench inside the program
  if (o.viaLibrary) {
    QString benchFile;
    if (!WriteLibraryBench(o, dir.path(), chip, &benchFile)) {
      f.problem = QStringLiteral("the bench file for the library could not be written");
      return;
    }
    qputenv("KESTO_SIM_BENCH", benchFile.toLocal8Bit());
    auto library = std::make_unique<LibraryBridge>(QString::fromLatin1(kBenchLibrary));
    if (!library->bound() || !library->isSimulated()) {
      f.problem = QStringLiteral("the bench library is not usable: ") + library->errors().join(QStringLiteral("; "));
      return;
    }
    m.bridge = std::move(library);
  } else {
    auto bench = SimBridge::fromText(o.benchText, &errors, dir.path());
    if (!bench) {
      f.problem = QStringLiteral("bench not usable: ") + errors.join(QStringLiteral("; "));
      return;
    }
    for (int i = 0; !chip.isEmpty() && i < bench->boxCount(); ++i) bench->box(i)->setFlash(0, chip);
    sim = bench.get();
    m.bridge = std::move(bench);
  }

  // What the run is told: the benchmark's latency timer and FastVerify; no yield file.
  RunOptions told;
  told.latencyTimerMs = o.latencyMs;
  told.fastVerify = o.fastVerify;
  told.yieldInFile = false;
  if (o.serialNumbers) {
    // A counter of four bytes in the first block after the generation's area.
    const QString settings = dir.filePath(QStringLiteral("kesto-prog.ini"));
    QFile ini(settings);
    if (!ini.open(QIODevice::WriteOnly) ||
        ini.write("[Serial]\nAddress=0x100\nSize=4\nStart=1\nLast=1000000\nFormat=le\n") < 0) {
      f.problem = QStringLiteral("the serial number settings could not be written");
      return;
    }
    ini.close();
    told.serial = SerialSettings::Load(settings);
    told.settingsFile = settings;
  }
  const std::unique_ptr<ProgrammingRun> made = MakeStationRun(*m.bridge, log, *m.image, told, nullptr);
  ProgrammingRun& run = *made;

  bool finished = false;
  double end = 0;
  double lastGaugeRange = 0;
  PhaseFigures* open = nullptr;
  double openedAt = 0;
  double firstLaunch = 0;
  double verdicts = 0;
  host.onYield = [&] {
    if (verdicts == 0) verdicts = Now();
  };
  QObject::connect(&run, &ProgrammingRun::runFinished, [&] {
    finished = true;
    end = Now();
  });
  QObject::connect(&run, &ProgrammingRun::slotProgress, [&](int, int) { ++f.reports; });
  host.onGaugeRange = [&] { lastGaugeRange = Now(); };
  host.onLine = [&](const QString& text, LineColour colour) {
    if (!open && text.startsWith(kBoxPrefix) && (text.endsWith(kWriteLaunch) || text.endsWith(kVerifyLaunch))) {
      open = text.endsWith(kWriteLaunch) ? &f.write : &f.verify;
      open->present = true;
      openedAt = lastGaugeRange;
      if (firstLaunch == 0) firstLaunch = lastGaugeRange;
    } else if (colour == LineColour::Navy && text.startsWith(kElapsed) && open) {
      open->seconds = Now() - openedAt;
      open = nullptr;
    } else if (text.startsWith(kBoxPrefix) && (text.endsWith(kDoneOk) || text.endsWith(kDoneFailed))) {
      ++f.reports;
    } else if (colour == LineColour::Red && IsWorkerErrorLine(text)) {
      ++f.reports;
    }
  };

  WakeCounter wakes;
  QCoreApplication::instance()->installEventFilter(&wakes);
  LatenessProbe lateness([&] {
    if (finished) return QStringLiteral("end");
    if (open) return open == &f.write ? QStringLiteral("write") : QStringLiteral("verify");
    return firstLaunch > 0 ? QStringLiteral("between phases or end") : QStringLiteral("start");
  });
  ReferenceTimerThread reference;
  reference.start();

  // The open bench view's readings, on the window thread as the view makes them.
  QTimer viewTimer;
  QElapsedTimer viewClock;
  viewClock.start();
  if (o.viewReadings && sim) {
    viewTimer.setInterval(kViewRefreshMs);
    QObject::connect(&viewTimer, &QTimer::timeout, [&] {
      const qint64 before = viewClock.nsecsElapsed();
      std::vector<SimBox::State> states;
      states.reserve(static_cast<std::size_t>(sim->boxCount()));
      for (int i = 0; i < sim->boxCount(); ++i) states.push_back(sim->box(i)->state());
      f.viewReadingSeconds += static_cast<double>(viewClock.nsecsElapsed() - before) / 1e9;
      ++f.viewReadings;
    });
    viewTimer.start();
  }

  lateness.start();
  const double cpu0 = ProcessCpuSeconds();
  const double t0 = Now();
  run.BitBtnStartClick();
  if (!finished) {
    QEventLoop loop;
    QObject::connect(&run, &ProgrammingRun::runFinished, &loop, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(o.limitSeconds * 1000);
    loop.exec();
  }
  if (!finished) end = Now();
  const double cpu1 = ProcessCpuSeconds();
  viewTimer.stop();
  f.maxLateMs = lateness.stop();
  f.lateWhere = lateness.where();
  f.ownLateMs = lateness.maxOwnLateMs();
  reference.quit();
  reference.wait();
  f.referenceLateMs = reference.maxLateMs;
  QCoreApplication::instance()->removeEventFilter(&wakes);
  f.wakes = wakes.wakes;

  f.runSeconds = end - t0;
  f.verdictSeconds = verdicts > 0 ? verdicts - t0 : f.runSeconds;
  f.cpuSeconds = (cpu0 >= 0 && cpu1 >= 0) ? cpu1 - cpu0 : 0;
  f.startSeconds = firstLaunch > 0 ? firstLaunch - t0 : f.runSeconds;
  if (!finished) {
    run.StopWorkers();
    f.problem = QStringLiteral("the run did not end within %1 s").arg(o.limitSeconds);
    return;
  }
  f.ok = true;
}

QString ImageName(ImageKind kind) { return kind == ImageKind::Full ? QStringLiteral("full") : QStringLiteral("small"); }

}  // namespace

QByteArray WireBenchText(int boxes, const QByteArray& deviceLines) {
  // The bench's own default timing: no timing keys.
  QByteArray text = "[Bench]\nTiming=wire\nLibraryVersion=0x30118\n";
  for (int i = 0; i < boxes; ++i) {
    text += QStringLiteral("[Device%1]\nType=5\nDescription=KESTO-1A\nLocationId=0x%2\nChip=SNX2\n")
                .arg(i)
                .arg(kFirstLocation + static_cast<std::uint32_t>(i), 0, 16)
                .toLatin1();
    text += deviceLines;
  }
  return text;
}

RunFigures MeasureRun(const RunSetup& setup) {
  StartOptions o;
  o.benchText = WireBenchText(setup.boxes);
  o.romFile = setup.romFile;
  o.program = setup.mode != RunMode::VerifyOnly;
  o.verify = true;
  o.fastVerify = setup.mode == RunMode::ProgramFastVerify;
  o.latencyMs = setup.latencyMs;
  o.limitSeconds = setup.limitSeconds;
  // Chips that hold the image already, as after an earlier run.
  o.preloadImage = setup.mode == RunMode::VerifyOnly;
  o.viaLibrary = setup.viaLibrary;
  o.viewReadings = setup.viewReadings;
  o.serialNumbers = setup.serialNumbers;

  Measured m;
  RunOnce(o, m);
  RunFigures& f = m.figures;
  if (!f.ok) return f;

  // Every box passed, through the phases the options ask for.
  const bool phasesRight = f.verify.present && f.write.present == (setup.mode != RunMode::VerifyOnly);
  if (m.host.shownPass() != setup.boxes || m.host.shownFail() != 0 || !phasesRight) {
    f.ok = false;
    f.problem = QStringLiteral("the run did not pass on every box (pass %1, fail %2, %3 image): %4")
                    .arg(m.host.shownPass())
                    .arg(m.host.shownFail())
                    .arg(ImageName(setup.image), m.host.redLines.join(QStringLiteral("; ")));
    return f;
  }

  const WireModel model = WireModel::FromBench(m.timing, m.image->ImageIsFirstGen != 0, setup.latencyMs);
  const double blocks = m.image->BlockCount;
  if (f.write.present) {
    f.write.baud = kBaudWrite;
    f.write.floorSeconds = blocks * static_cast<double>(model.WriteBlockNs(kBaudWrite)) / 1e9;
  }
  // Verify after writing keeps the write speed, unless FastVerify raises it; verify alone runs
  // at the verify speed.
  f.verify.baud = setup.mode == RunMode::ProgramVerify ? kBaudWrite : kBaudVerify;
  f.verify.floorSeconds = blocks * static_cast<double>(model.ReadBlockNs(f.verify.baud)) / 1e9;
  return f;
}

RunFigures MeasureWait(WaitKind kind, const QString& romFile, int latencyMs) {
  StartOptions o;
  o.romFile = romFile;
  o.latencyMs = latencyMs;
  QString expected;
  if (kind == WaitKind::DiscoveryNoBox) {
    o.benchText = WireBenchText(1, "Plugged=0\n");
    expected = QStringLiteral("ERROR! 'KESTO-1A' hardware not connected.");
  } else {
    o.benchText = WireBenchText(1, "Mute=1\n");
    expected = QStringLiteral("ERROR! KESTO: 0 - Failed to read Chip ID.");
  }
  Measured m;
  RunOnce(o, m);
  RunFigures& f = m.figures;
  if (f.ok && !m.host.redLines.contains(expected)) {
    f.ok = false;
    f.problem = QStringLiteral("the wait did not end as expected: ") + m.host.redLines.join(QStringLiteral("; "));
  }
  return f;
}

}  // namespace kesto::bench
