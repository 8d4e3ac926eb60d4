#include "cli/cli_session.h"

#include "cli/live_lines.h"
#include "cli/sample_command.h"

#include "base/app_settings.h"
#include "base/station_paths.h"
#include "base/shared_file.h"
#include "base/termination_watch.h"
#include "base/text.h"
#include "link/bridge.h"
#include "log/message_log.h"
#include "records/line_sender.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "records/recorded_serials.h"
#include "run/serial_numbers.h"
#include "station/audit_trail.h"
#include "station/backend.h"
#include "station/job_file.h"
#include "station/run_end_record.h"
#include "station/run_options.h"
#include "station/station_file.h"
#include "station/station_run.h"
#include "station/station_notices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kesto::cli {
namespace {

constexpr int kWatchCheckRetryMs = 50;
constexpr int kVerdictWidth = 13;     // the verdict column before an error text
constexpr int kTableErrorIndent = 5;  // an error text below its box's row starts under "Location"

QString Absolute(const QString& path, const QString& baseFolder) {
  return QFileInfo(QDir(baseFolder), path).absoluteFilePath();
}

QString Padded(const QString& text, int width) { return text.leftJustified(width, QLatin1Char(' ')); }

}  // namespace

CliSession::CliSession(CliOptions options, QIODevice& out, QIODevice& err, TerminalOutput::Mode mode,
                       QIODevice* jsonOut, TerminalOutput::SizeSource size)
    : options_(std::move(options)),
      err_(err),
      out_(out, mode, std::move(size)),
      jsonOut_(options_.jsonToStdout() ? jsonOut : nullptr),
      station_(QSysInfo::machineHostName()) {
  watchCheckTimer_.setSingleShot(true);
  watchCheckTimer_.setInterval(0);
  connect(&watchCheckTimer_, &QTimer::timeout, this, [this] { checkWatch(); });
}

// The watch of the signals goes first; then the station's objects, the run before the log,
// the image and the bridge it uses (its destructor stops every worker and closes every port);
// the host the log shows its lines on last.
CliSession::~CliSession() { interrupt_.reset(); }

void CliSession::error(const QString& text) {
  if (host_) host_->settle();
  err_.write((QStringLiteral("kesto-cli: ") + TerminalOutput::Printable(text) + QLatin1Char('\n')).toUtf8());
  if (auto* file = qobject_cast<QFileDevice*>(&err_)) file->flush();
}

int CliSession::exec() {
  const int setUpResult = setUp();
  if (setUpResult != 0) return setUpResult;
  return options_.watch ? watch() : runOnce();
}

// Everything that must hold before a run: the files named on the command line, the settings,
// the bridge backend. A failure ends the program with status 2 before any box is touched.
int CliSession::setUp() {
  const QString cwd = QDir::currentPath();
  const QString programFolder = QCoreApplication::applicationDirPath();

  // A station in operator mode runs the jobs of its job folder only.
  const StationFile stationFile = ReadStationFile();
  if (!stationFile.problem.isEmpty()) error(stationFile.problem);

  // Settings and daily logs: the window program's, or the ones named.
  const StationPaths station = ResolveStationPaths(QDir(programFolder).filePath(QLatin1String(kSharedSettingsName)),
                                                   options_.settings, options_.logDir);
  settingsPath_ = station.settingsFile;
  const QFileInfo settingsInfo(settingsPath_);
  if (settingsInfo.exists() && !settingsInfo.isFile()) {
    error(QStringLiteral("settings file \"%1\" is not a file.").arg(QDir::toNativeSeparators(settingsPath_)));
    return kExitNothingRan;
  }
  if (!settingsInfo.exists() && !settingsInfo.absoluteDir().exists()) {
    error(QStringLiteral("settings file \"%1\": its folder does not exist.").arg(QDir::toNativeSeparators(settingsPath_)));
    return kExitNothingRan;
  }
  if (const std::optional<QString> problem = SettingsFileProblem(settingsPath_)) {
    error(*problem);
    return kExitNothingRan;
  }
  const AppSettings settings = AppSettings::Load(settingsPath_);

  // Anything but a job of the job folder is refused before any file of the run is touched,
  // and is the audit trail's "job refused" row.
  if (const QString refused = OperatorOpenRefusal(stationFile, Absolute(options_.image, cwd)); !refused.isEmpty()) {
    const QString line = QStringLiteral("operator mode: ") + refused;
    error(line + QStringLiteral(" Nothing was run."));
    const RunOptions options = ReadRunOptions({settings, settingsPath_, station.logFolder}, options_.runOverrides(cwd));
    if (const QString failed = RecordJobAudit(options.records, QLatin1String(kAuditCli), JobRefusedAudit(line));
        !failed.isEmpty())
      error(failed);
    return kExitNothingRan;
  }


  // The JSON Lines file: appended to at the end of each run, so it must take lines now.
  if (!options_.json.isEmpty() && !options_.jsonToStdout()) {
    jsonPath_ = Absolute(options_.json, cwd);
    QFile json(jsonPath_);
    errno = 0;
    // A named pipe is not opened here: that would wait for a reader (one may come later).
    if (IsNamedPipe(jsonPath_) || IsDevice(jsonPath_) ? !QFileInfo(jsonPath_).isWritable()
                                                      : !json.open(QIODevice::WriteOnly | QIODevice::Append)) {
      error(QStringLiteral("JSON file \"%1\" cannot be written: %2")
                .arg(QDir::toNativeSeparators(jsonPath_), FileErrorText(json)));
      return kExitNothingRan;
    }
  }

  // The daily log folder.
  const QString logFolder = station.logFolder;
  if (!options_.logDir.isEmpty()) {
    if (!QDir().mkpath(logFolder)) {
      error(QStringLiteral("daily log folder \"%1\" cannot be created.").arg(QDir::toNativeSeparators(logFolder)));
      return kExitNothingRan;
    }
  }

  // The station database: a file named on the command line or in the settings must have
  // its folder; the usual place beside the daily log folder gets it with the first run.
  // What the run is told: the settings, with the command line over them.
  RunOptions runOptions = ReadRunOptions({settings, settingsPath_, logFolder}, options_.runOverrides(cwd));
  // "run FILE.kjob": the job's image and options, the job file read once, here; the audit
  // trail gets it loaded or refused.
  if (options_.runsJob()) {
    const JobFileRead read = ReadJobFile(Absolute(options_.image, cwd));
    if (!read.loaded) {
      error(read.error);
      if (const QString line = RecordJobAudit(runOptions.records, QLatin1String(kAuditCli), JobRefusedAudit(read.error));
          !line.isEmpty())
        error(line);
      error(QStringLiteral("nothing could run: the job \"%1\" is not usable.").arg(QDir::toNativeSeparators(options_.image)));
      return kExitNothingRan;
    }
    job_ = read.loaded;
  }
  // Each box of the independent mode starts with its own button: a single run (no --watch)
  // runs every box together, whatever the settings say.
  if (job_) {
    ApplyJob(runOptions, *job_);
    jobRecords_ = runOptions.records;
    if (const QString line = RecordJobAudit(runOptions.records, QLatin1String(kAuditCli), JobLoadedAudit(*job_)); !line.isEmpty())
      error(line);
    // What the session's own steps read of the options (the records' phases, the boxes
    // expected) is the job's too.
    options_.program = runOptions.program;
    options_.verify = runOptions.verify;
    options_.expectBoxes = runOptions.expectedBoxes > 0 ? runOptions.expectedBoxes : -1;
  }
  if (!options_.watch) runOptions.independentBoxes = false;

  RecordsConfig records = runOptions.records;
  if (records.enabled) {
    const QFileInfo db(records.databasePath);
    if (db.exists() && !db.isFile()) {
      error(QStringLiteral("records database \"%1\" is not a file.").arg(QDir::toNativeSeparators(records.databasePath)));
      return kExitNothingRan;
    }
    if (!records.defaultPlace && !db.absoluteDir().exists()) {
      error(QStringLiteral("records database \"%1\": its folder does not exist.")
                .arg(QDir::toNativeSeparators(records.databasePath)));
      return kExitNothingRan;
    }
  }
  station_ = records.station;
  serial_ = runOptions.serial;
  const QString recordsLine = RecordsAnnouncement(records);
  recorder_ = std::make_unique<StationRecorder>(std::move(records));

  // The boxes: a simulated bench or the maker's library, from the command line or else
  // from the settings, as the window program chooses them.
  StationBackend backend = OpenStationBackend(settings, settingsPath_, {options_.bench, options_.library}, cwd);
  core_.bridge = std::move(backend.bridge);
  if (!backend.reached()) {
    for (const QString& line : UnreachableLines(backend)) error(line);
    return kExitNothingRan;
  }
  simulated_ = core_.bridge->isSimulated();

  core_.image = std::make_unique<RomImage>();
  core_.image->ExpectedSha256 = QByteArray::fromHex(options_.imageSha256.toLatin1());
  if (job_) ExpectJobImage(*core_.image, *job_);
  CliHost::Choices choices;
  choices.program = runOptions.program;
  choices.verify = runOptions.verify;
  choices.readButtons = options_.watch;
  choices.romFile = job_ ? job_->imagePath() : Absolute(options_.image, cwd);
  host_ = std::make_unique<CliHost>(out_, record_, *core_.image, choices);
  core_.log = std::make_unique<MessageLog>(*host_, logFolder);
  core_.log->setSimulatedBench(simulated_);
  core_.log->setAnnounceLogFolder(station.announceLogFolder);
  core_.log->setAnnounceRecords(recordsLine);
  lineUsable_ = LineDatabaseUsable(recorder_->config(), *core_.log);

  // First line: a simulated bench never passes for real boxes.
  if (simulated_) ShowSimulatedBench(*core_.log, backend.benchFile);

  libraryVersion_ = CheckLibraryVersion(*core_.bridge, *core_.log);
  if (libraryVersion_.tooOld()) {
    error(QStringLiteral("nothing could run: the bridge library is too old."));
    return kExitNothingRan;
  }

  recordJob_ = runOptions.job;  // the records name it
  core_.run = MakeStationRun(*core_.bridge, *core_.log, *core_.image, runOptions, recorder_.get());
  if (!runOptions.latencyRefusedLine.isEmpty()) core_.log->ShowLine(runOptions.latencyRefusedLine, LineColour::Red);
  if (!runOptions.socketLifeRefusedLine.isEmpty())
    core_.log->ShowLine(runOptions.socketLifeRefusedLine, LineColour::Red);
  for (const QString& counter : settings.CountersRefused) core_.log->ShowLine(CounterRefusedText(counter), LineColour::Red);
  // The run's records are written as one unit by recordRun.
  connect(core_.run.get(), &ProgrammingRun::runFinished, this, &CliSession::onRunFinished);
  if (runOptions.independentBoxes) {
    // Each box run is a run of its own: recorded as it ends, with this program's stores.
    BoxRunRecords::Hooks hooks;
    hooks.labels = [this] { return labels(); };
    // The line database's process is started at a box run's end, not at the stop that ends
    // the program (as a single run's).
    hooks.stores = [this](RunRecord& record, const RecordLabels& labels) {
      return stores(TerminationWatch::received() == 0, record, labels);
    };
    hooks.imagePath = [this] { return host_->romFileName(); };
    hooks.image = [this](int slot) { return core_.run->boxRunImage(slot); };
    hooks.recorded = [this](int slot, const RunRecord& record, RunEnd end, const RunEndRecorded& recorded) {
      onBoxRunRecorded(slot, record, end, recorded);
    };
    boxRecords_ = std::make_unique<BoxRunRecords>(*core_.run, *core_.log, std::move(hooks));
    host_->setBoxRecords(boxRecords_.get());
    connect(core_.run.get(), &ProgrammingRun::boxStateChanged, this, [this] {
      host_->refreshLive(false);
      queueWatchCheck();
    });
  }
  connect(core_.run.get(), &ProgrammingRun::slotProgress, this, [this](int slot, int blocksDone) {
    if (boxRecords_)
      boxRecords_->onProgress(slot, blocksDone);
    else
      record_.onProgress(slot, blocksDone);
    host_->refreshLive(false);
  });
  interrupt_ = std::make_unique<TerminationWatch>(TerminationWatch::InterruptAndEndSignals(),
                                                  [this](int signal) { onInterrupt(signal); });
  return 0;
}

int CliSession::runOnce() {
  core_.run->BitBtnStartClick();
  if (finished_) return exitCode_;
  return mainLoop();
}

int CliSession::mainLoop() {
  inMainLoop_ = true;
  const int code = QCoreApplication::exec();
  inMainLoop_ = false;
  return code;
}

// The button-triggered mode: the image is loaded as the window's activation loads it, then
// every box's PROGRAM button is watched; each press runs the whole sequence on every box.
int CliSession::watch() {
  if (!LoadChosenFile(*core_.image, *core_.log, host_->romFileName())) {
    sayJobImageRefused();
    error(nothingRanText(RunEnd::ImageNotLoaded));
    return kExitNothingRan;
  }
  core_.run->CheckBox7Click();
  if (!core_.run->workersRunning()) {
    error(QStringLiteral("nothing could run: no PROGRAM button could be watched."));
    return kExitNothingRan;
  }
  return mainLoop();
}

void CliSession::onRunFinished() {
  host_->settle();
  record_.noteImage(ImageFacts::Of(*core_.image, host_->romFileName()));
  const RunEnd end = record_.finish();
  // The records as one unit; a request to end the program that arrives meanwhile is served
  // after them, a second one gives up any wait for another program's lock.
  const RecordLabels runLabels = labels();
  const RunEndRecorded records = RecordRunEnd(record_, end, runLabels, stores(true, record_, runLabels));
  RecordRunAudit(recorder_->config(), QString::fromLatin1(kAuditCli), record_.image(),
                 end == RunEnd::Results ? &serial_ : nullptr, [this](const QString& line) { error(line); });
  const int signal = TerminationWatch::received();

  if (end == RunEnd::BoxCountRefused) {
    // The boxes are not the ones the line expects: a failure of the run (status 1), found
    // before any chip was written.
    exitCode_ = kExitBoxFailed;
    const ProgrammerTable& table = core_.run->link().table();
    error(QStringLiteral("%1 box(es) found, %2 expected (--expect-boxes). No chip was written.")
              .arg(table.ProgrammerCount + table.LeftOut + table.LeftOutNoLocation)
              .arg(options_.expectBoxes));
  } else if (end != RunEnd::Results) {
    exitCode_ = kExitNothingRan;
    if (end == RunEnd::ImageNotLoaded) sayJobImageRefused();
    error(nothingRanText(end));
  } else {
    printTable(record_);
    if (!records.whole() && records.json && signal == 0)
      error(QStringLiteral("the run's records are incomplete: %1.")
                .arg(!records.database   ? QStringLiteral("the station database did not get this run")
                     : !records.counters ? QStringLiteral("the yield counters were not saved")
                                         : QStringLiteral("the daily log file did not get this run's block")));
    bool allPassed = true;
    for (const BoxRecord& b : record_.boxes()) allPassed = allPassed && b.verdict == Verdict::Pass;
    const ProgrammerTable& table = core_.run->link().table();
    const int found =
        static_cast<int>(record_.boxes().size()) + table.LeftOut + table.LeftOutNoLocation + table.LeftOutByGate;
    bool boxesAsExpected = table.LeftOut == 0 && table.LeftOutNoLocation == 0 && table.LeftOutByGate == 0;
    if (table.LeftOut > 0)
      error(QStringLiteral("%1 box(es) beyond the %2 slots were left out of the run.").arg(table.LeftOut).arg(kMaxBoxes));
    if (table.LeftOutNoLocation > 0)
      error(QStringLiteral("%1 box(es) listed with location id 0 were left out of the run.").arg(table.LeftOutNoLocation));
    if (table.LeftOutByGate > 0)
      error(QStringLiteral("%1 box(es) whose sockets reached their life were left out of the run.").arg(table.LeftOutByGate));
    if (options_.expectBoxes > 0 && found != options_.expectBoxes) {
      boxesAsExpected = false;
      error(QStringLiteral("%1 box(es) found, %2 expected (--expect-boxes).").arg(found).arg(options_.expectBoxes));
    }
    exitCode_ = allPassed && records.whole() && boxesAsExpected ? kExitAllPassed : kExitBoxFailed;
  }
  record_ = RunRecord();

  // A request to end the program that came while the records were written is served now
  // that they are.
  if (signal != 0 && interrupt_->claim()) {
    endOnSignal(signal, records.said());
    return;
  }

  if (!options_.watch) {
    finished_ = true;
    QCoreApplication::exit(exitCode_);
    return;
  }
  // The end of a run restarts the watch (after this signal); a run that ended in its start
  // sequence does not.
  queueWatchCheck();
}

// The station's stores of a run's end, with kesto-cli's own part: its red lines on standard
// error, the --json lines when asked for, and (at a run's end) the line database's process.
RunEndStores CliSession::stores(bool handOver, RunRecord& record, const RecordLabels& labels) {
  RunEndStores stores(*recorder_, *core_.log);
  stores.counters = [this](const std::function<void()>& first) { return core_.run->SaveYield(first); };
  if (jsonWanted())
    stores.jsonLines = [this, &record, labels](const std::vector<BoxRecord>& boxes) {
      return writeJsonLines(record, boxes, labels);
    };
  stores.showError = [this](const QString& line) { error(line); };
  if (handOver) stores.handOver = [this](const RunEndRecorded& recorded) { sendToLine(recorded.outcome); };
  return stores;
}

// A box run of the independent mode was recorded: its table, what of its records could not
// be written, and the program's exit status so far (0 while every box run passed and was
// recorded whole). A request to end the program that came while the records were written is
// served now: the other box runs are stopped and recorded as cut short.
void CliSession::onBoxRunRecorded(int slot, const RunRecord& record, RunEnd end, const RunEndRecorded& recorded) {
  RecordRunAudit(recorder_->config(), QString::fromLatin1(kAuditCli), record.image(),
                 end == RunEnd::Results ? &serial_ : nullptr, [this](const QString& line) { error(line); });
  const int signal = TerminationWatch::received();
  bool ok = recorded.whole();
  if (end != RunEnd::Results) {
    ok = false;
    if (end == RunEnd::ImageNotLoaded) sayJobImageRefused();
    error(QStringLiteral("KESTO: %1 - the box's run ended before its verdict: %2.").arg(slot).arg(RunEndText(end)));
  } else {
    printTable(record);
    for (const BoxRecord& b : record.boxes()) ok = ok && b.verdict == Verdict::Pass;
    if (!recorded.whole() && recorded.json && signal == 0)
      error(QStringLiteral("KESTO: %1 - the run's records are incomplete: %2.")
                .arg(slot)
                .arg(!recorded.database   ? QStringLiteral("the station database did not get this run")
                     : !recorded.counters ? QStringLiteral("the yield counters were not saved")
                                          : QStringLiteral("the daily log file did not get this run's block")));
  }
  if (exitCode_ == kExitNothingRan || exitCode_ == kExitAllPassed) exitCode_ = ok ? kExitAllPassed : kExitBoxFailed;
  if (signal != 0 && interrupt_->claim()) {
    // Out of the run's signal: the other boxes are stopped once it has returned.
    const QString said = recorded.said();
    QTimer::singleShot(0, this, [this, signal, said] {
      core_.run->StopWorkers();
      core_.run->link().CloseAllPorts();
      const std::vector<BoxRunRecords::CutShort> cut = boxRecords_->recordCutShort();
      endOnSignal(signal, cut.empty() ? said : cutShortSaid(cut));
    });
    return;
  }
  queueWatchCheck();
}

void CliSession::queueWatchCheck() {
  if (!watchCheckTimer_.isActive()) watchCheckTimer_.start();
}

QString CliSession::cutShortSaid(const std::vector<BoxRunRecords::CutShort>& cut) {
  if (cut.empty()) return QStringLiteral(".");
  if (cut.size() == 1) return cut.front().recorded.said();
  // Several: the same words for each when their records went alike, else a line per box.
  const QString one = QStringLiteral("; the run in progress was cut short");
  QStringList boxes;
  bool alike = true;
  for (const BoxRunRecords::CutShort& c : cut) {
    boxes << QString::number(c.slot);
    alike = alike && c.recorded.said() == cut.front().recorded.said();
  }
  const QString which = QStringLiteral("; the runs in progress of boxes %1 and %2 were cut short")
                            .arg(boxes.mid(0, boxes.size() - 1).join(QStringLiteral(", ")), boxes.last());
  const QString said = cut.front().recorded.said();
  if (alike && said.startsWith(one)) return which + said.mid(one.size());
  for (const BoxRunRecords::CutShort& c : cut)
    error(QStringLiteral("KESTO: %1 - the box's run in progress was cut short%2")
              .arg(c.slot)
              .arg(c.recorded.said().startsWith(one) ? c.recorded.said().mid(one.size()) : c.recorded.said()));
  return which + QStringLiteral(": the lines above say what of each was recorded.");
}

bool CliSession::atMainLoop() const {
  return inMainLoop_ && QThread::currentThread()->loopLevel() == 1 && !host_->insideWait();
}

void CliSession::checkWatch() {
  if (TerminationWatch::received() != 0) return;  // the program is ending with the signal's status
  if (!atMainLoop()) {
    QTimer::singleShot(kWatchCheckRetryMs, this, &CliSession::checkWatch);
    return;
  }
  // Boxes that run on their own may run while START is enabled: the watch has ended once no
  // box watches its button and none runs.
  if (core_.run->workersRunning() || (independent() ? core_.run->anyBoxRunning() : !host_->startEnabled())) return;
  error(QStringLiteral("the PROGRAM buttons are no longer watched."));
  QCoreApplication::exit(exitCode_);
}

void CliSession::onInterrupt(int signal) {
  host_->settle();
  const bool runInProgress = !host_->startEnabled();
  core_.run->StopWorkers();  // every worker joined, every socket powered off, every port closed
  core_.run->link().CloseAllPorts();
  if (independent()) {
    // Each box run in progress: its boxes whose write had started, as interrupted.
    endOnSignal(signal, cutShortSaid(boxRecords_->recordCutShort()));
    return;
  }
  if (!runInProgress) {
    endOnSignal(signal, QStringLiteral("."));
    return;
  }
  // The boxes whose write had started have chips in an unknown state: they are recorded as
  // interrupted in the JSON lines and the station database (a run without boxes when none
  // had); nothing else of the run is: no counters, no daily log block.
  if (record_.begun()) record_.noteImage(ImageFacts::Of(*core_.image, host_->romFileName()));
  const RecordLabels runLabels = labels();
  const RunEndRecorded r = RecordRunCutShort(record_, runLabels, stores(false, record_, runLabels));
  endOnSignal(signal, r.said());
}

void CliSession::endOnSignal(int signal, const QString& records) {
  host_->settle();
  core_.run->StopWorkers();
  core_.run->link().CloseAllPorts();
  const QString what = signal == SIGINT ? QStringLiteral("interrupted") : QStringLiteral("ended by signal %1").arg(signal);
  error(what + QStringLiteral(": every worker stopped, every socket powered off and every port closed") + records);
  TerminationWatch::markServed();
  // Ctrl-C is 130 (128 + SIGINT); every other request 128 + its signal.
  const int code = kExitSignalBase + signal;
  // From the main loop the program ends the ordinary way. From inside the run's own code
  // (one of its waits, a launcher's pause, a start before the main loop runs), which must
  // not go on to record anything, the process ends here: every worker has been joined and
  // every port closed, so nothing that matters is left open.
  if (!atMainLoop()) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  finished_ = true;
  exitCode_ = code;
  QCoreApplication::exit(code);
}

void CliSession::printTable(const RunRecord& record) {
  out_.line(QString());
  out_.line(QStringLiteral("Box  Location  Chip  Done            Verdict"));
  int passed = 0;
  for (const BoxRecord& b : record.boxes()) {
    const QStringList done = b.phasesDone();
    const QString error = TerminalOutput::Printable(b.errorText());
    QString word;
    LineColour colour = LineColour::Red;
    switch (b.verdict) {
      case Verdict::Pass:
        word = QStringLiteral("PASS");
        colour = LineColour::Green;
        ++passed;
        break;
      case Verdict::Fail: word = QStringLiteral("FAIL"); break;
      case Verdict::NotReopened: word = QStringLiteral("NOT REOPENED"); break;
      case Verdict::Interrupted: word = QStringLiteral("INTERRUPTED"); break;
    }
    const QString columnsText = QStringLiteral("%1  %2  %3  %4  ")
                                    .arg(b.slot, 3)
                                    .arg(Hex(b.locationId, 8))
                                    .arg(Padded(b.chip.isEmpty() ? QStringLiteral("-") : b.chip, 4))
                                    .arg(Padded(done.isEmpty() ? QStringLiteral("-") : done.join(QLatin1Char(' ')), 14));
    const QString paddedWord = Padded(word, kVerdictWidth);
    // On a terminal an error text that does not fit beside the verdict goes below it, on
    // indented lines broken between words: the terminal never wraps it under the columns.
    const int width = out_.mode().live ? out_.size().columns : 0;
    if (error.isEmpty() || width == 0 || DisplayWidth(columnsText + paddedWord + error) <= width) {
      out_.composedLine(columnsText + out_.paint(error.isEmpty() ? word : paddedWord, colour) + error);
      continue;
    }
    out_.composedLine(columnsText + out_.paint(word, colour));
    const QString indent(kTableErrorIndent, QLatin1Char(' '));
    for (const QString& part : WrapAtWords(error, width - kTableErrorIndent)) out_.composedLine(indent + part);
  }
  out_.line(QStringLiteral("Passed %1 of %2 boxes. Yield: pass %3, fail %4, total %5.")
                .arg(passed)
                .arg(record.boxes().size())
                .arg(core_.run->PassCount)
                .arg(core_.run->FailCount)
                .arg(static_cast<long long>(core_.run->PassCount) + core_.run->FailCount));
}

// A job's image refused by the loader (missing, another SHA-256 or generation than the job's):
// the loader's line (its last) on standard error too, where a script reads why the job did
// not run, and in the audit trail.
void CliSession::sayJobImageRefused() {
  if (!job_) return;
  QString refused;
  for (int i = host_->logLineCount() - 1; i >= 0 && refused.isEmpty(); --i)
    if (const QString line = host_->logLineText(i); line.startsWith(QLatin1String("ERROR! File: "))) refused = line;
  if (!refused.isEmpty()) error(refused);
  if (const QString line = RecordJobAudit(jobRecords_, QLatin1String(kAuditCli), JobRefusedAudit(refused)); !line.isEmpty())
    error(line);
}

// The summary on standard error when nothing could run. The screen's lines above keep the
// window's words ("Use 'Open File' button..."); this one says what to do on a terminal.
QString CliSession::nothingRanText(RunEnd end) const {
  if (end == RunEnd::ImageNotLoaded && job_)
    return QStringLiteral("nothing could run: %1 from \"%2\", the image of the job \"%3\".")
        .arg(RunEndText(end), QDir::toNativeSeparators(host_->romFileName()), QDir::toNativeSeparators(job_->file));
  if (end == RunEnd::ImageNotLoaded) {
    const QString path = host_->romFileName();
    return QStringLiteral("nothing could run: %1 from \"%2\"%3")
        .arg(RunEndText(end), QDir::toNativeSeparators(path),
             QFileInfo::exists(path) ? QStringLiteral(" (the lines above say why).")
                                     : QStringLiteral(": no such file; give the path of a .rom file as IMAGE."));
  }
  return QStringLiteral("nothing could run: %1.").arg(RunEndText(end));
}

// One line per box, the run's lines written in one piece and flushed.

RecordLabels CliSession::labels() const {
  StationFacts facts;
  facts.frontEnd = QStringLiteral("cli");
  facts.station = station_;
  facts.simulated = simulated_;
  facts.program = options_.programPhase();
  facts.verify = options_.verifyPhase();
  facts.library = libraryVersion_;
  if (core_.run) facts.latencyTimerMs = core_.run->latencyTimer();
  facts.job = recordJob_;
  RecordLabels labels = StationRecordLabels(facts);
  labels.operatorName = options_.operatorName;
  labels.workOrder = options_.workOrder;
  return labels;
}

void CliSession::sendToLine(const StationRecorder::Outcome& stored) {
  const RecordsConfig& c = recorder_->config();
  if (!lineUsable_) return;
  QProcess::startDetached(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("records"), QStringLiteral("sync"), QStringLiteral("--quiet"),
                           QStringLiteral("--records"), c.databasePath, QStringLiteral("--settings"), settingsPath_});
  // What waits, as the recording counted it.
  if (!stored.lineWaiting) return;
  LineStatus waiting;
  waiting.waiting = *stored.lineWaiting;
  waiting.oldestWaitingMs = stored.lineOldestWaitingMs;
  waiting.why = stored.lineWhy;
  waiting.error = stored.lineError;
  const QString text = LineWaitingText(waiting);
  if (!text.isEmpty()) error(text + QLatin1Char('.'));
  // After every run while any are: the detached sync that set them aside told nobody.
  if (stored.lineSetAside > 0) error(LineSetAsideCountText(stored.lineSetAside));
}

bool CliSession::writeJsonLines(const RunRecord& record, const std::vector<BoxRecord>& boxes, const RecordLabels& labels) {
  if (jsonPath_.isEmpty() && !jsonOut_) return true;
  QByteArray lines;
  for (const BoxRecord& b : boxes)
    lines += QJsonDocument(record.Json(b, labels)).toJson(QJsonDocument::Compact) + '\n';
  if (lines.isEmpty()) return true;

  if (jsonOut_) {
    const bool written = jsonOut_->write(lines) == lines.size();
    if (auto* file = qobject_cast<QFileDevice*>(jsonOut_)) file->flush();
    if (!written) error(QStringLiteral("the results of this run could not be written to standard output."));
    return written;
  }

  // Other programs may append to the same file: the lock keeps each run's lines together,
  // and a write that fails part-way is taken out again, so the file holds whole lines only.
  QString reason;
  const bool ok = AppendToSharedFile(jsonPath_, lines, AppendKind::Lines, &reason);
  if (!ok)
    error(QStringLiteral("the results of this run could not be written to \"%1\": %2")
              .arg(QDir::toNativeSeparators(jsonPath_), reason));
  return ok;
}

}  // namespace kesto::cli
