/*
 * Writes a job file from the command line's options, or prints one and tests its image. Both ways
 * load the image through the loader a run uses, with a silent host collecting the loader's lines,
 * which are passed on as errors when the load fails. Creating checks the paths, the image and the
 * serial-number settings in that order and writes last, so a refusal before the write leaves a job
 * file already there as it was. Messages go to the two devices handed in, and the returned number
 * is the exit status.
 */
#include "cli/job_command.h"

#include "base/run_event.h"
#include "base/text.h"
#include "cli/terminal_output.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/serial_numbers.h"
#include "station/job_file.h"
#include "station/silent_host.h"
#include "station/station_file.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <memory>

namespace kesto::cli {
namespace {

void Say(QIODevice& device, const QString& text) { device.write((TerminalOutput::Printable(text) + QLatin1Char('\n')).toUtf8()); }
void Error(QIODevice& err, const QString& text) { Say(err, QStringLiteral("kesto-cli: ") + text); }

// A file as a job file in `jobFolder` names it: from that folder when it lies there or below,
// else in full.
QString PathFromJob(const QString& absolute, const QString& jobFolder) {
  // With the job in /jobs, /jobs/roms/a.bin becomes "roms/a.bin", while /roms/a.bin gives
  // "../roms/a.bin" and is kept in full. The result can still be absolute where no relative path
  // exists, as between two Windows drives, hence the second test.
  const QString relative = QDir(jobFolder).relativeFilePath(absolute);
  return relative.startsWith(QLatin1String("..")) || QFileInfo(relative).isAbsolute() ? absolute : relative;
}

// Loads the image as a run does, with nothing shown but what the loader says; the loader's
// red lines are in `host`.
bool LoadImage(RomImage& image, SilentHost& host, const QString& path) {
  MessageLog log(host, QString());
  return ReloadFile(image, log, path);
}

int Create(const CliOptions& o, QIODevice& out, QIODevice& err) {
  const QString cwd = QDir::currentPath();
  // Relative paths are taken from the current folder; an absolute one passes through unchanged.
  const QString imagePath = QFileInfo(QDir(cwd), o.image).absoluteFilePath();
  const QString jobPath = QFileInfo(QDir(cwd), o.output).absoluteFilePath();
  const QString jobFolder = QFileInfo(jobPath).absolutePath();
  if (QFileInfo::exists(jobPath) && !o.force) {
    Error(err, QStringLiteral("job file \"%1\" exists: give --force to replace it.").arg(QDir::toNativeSeparators(jobPath)));
    return kExitNothingRan;
  }
  if (!QFileInfo(jobFolder).isDir()) {
    Error(err, QStringLiteral("job file \"%1\": its folder does not exist.").arg(QDir::toNativeSeparators(jobPath)));
    return kExitNothingRan;
  }

  SilentHost host;
  auto image = std::make_unique<RomImage>();
  if (!LoadImage(*image, host, imagePath)) {
    for (const QString& line : host.lines()) Error(err, line);
    return kExitNothingRan;
  }
  // The serial numbers are checked as a run checks them, against this image.
  SerialSettings serial;
  serial.baseFolder = cwd;
  // "List" is made absolute here because its value is a path, and PathFromJob needs the full form
  // when the job is filled in below.
  for (auto it = o.serial.begin(); it != o.serial.end(); ++it)
    serial.set(it.key(), it.key() == QLatin1String("List") ? QFileInfo(QDir(cwd), it.value()).absoluteFilePath() : it.value());
  if (serial.configured()) {
    QStringList refusals;
    // Only success or refusal matters here: the plan itself is dropped, and the job stores the
    // settings it was made from. It needs the loaded image, so it cannot move above the load.
    if (!SerialPlan::Make(serial, image.get(), &refusals)) {
      for (const QString& line : refusals) Error(err, line);
      return kExitNothingRan;
    }
  }

  JobFile job;
  job.name = o.jobName.trimmed();
  job.revision = o.jobRevision.trimmed();
  // Zero or less leaves the quantity unset, which Show prints as "no limit".
  if (o.quantity > 0) job.quantity = o.quantity;
  job.image = PathFromJob(imagePath, jobFolder);
  // The hash is that of the image just loaded, so the job names the contents as well as the path.
  job.imageSha256 = image->Sha256;
  job.generation = GenerationOf(image->ImageIsFirstGen).generation;
  job.program = o.programPhase();
  job.verify = o.verifyPhase();
  job.fastVerify = o.switchedOn(&RunOptions::fastVerify);
  job.independentBoxes = o.switchedOn(&RunOptions::independentBoxes);
  // 0 stands for "not given"; the default is then written out as a number, so the job file holds a
  // definite value.
  job.latencyTimerMs = o.latencyTimer != 0 ? o.latencyTimer : kLatencyTimerDefaultMs;
  job.expectedBoxes = std::max(o.expectBoxes, 0);
  for (auto it = serial.keys.begin(); it != serial.keys.end(); ++it)
    job.serial.insert(it.key(), it.key() == QLatin1String("List") ? PathFromJob(it.value(), jobFolder) : it.value());
  QString reason;
  if (!WriteJobFile(job, jobPath, &reason)) {
    Error(err, reason);
    return kExitNothingRan;
  }
  // One arg() call fills all six places in a single pass, so a job name containing "%2" is printed
  // as it stands.
  Say(out, QStringLiteral("Job \"%1\" revision \"%2\" written to %3: image %4 (%5, SHA-256 %6).")
               .arg(job.name, job.revision, QDir::toNativeSeparators(jobPath), FileNameOnly(imagePath),
                    ChipGenerationName(job.generation), QString::fromLatin1(job.imageSha256.toHex())));
  return 0;
}

QString OnOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

// An unreadable job file ends with kExitNothingRan and no fields printed. An unusable image ends
// with kExitBoxFailed, after the fields have been shown.
int Show(const CliOptions& o, QIODevice& out, QIODevice& err) {
  // For this action the image option carries the job file's path.
  const JobFileRead read = ReadJobFile(QFileInfo(QDir::current(), o.image).absoluteFilePath());
  if (!read.loaded) {
    Error(err, read.error);
    return kExitNothingRan;
  }
  const LoadedJob& loaded = *read.loaded;
  const JobFile& job = loaded.job;
  QStringList phases;
  if (job.program) phases << QStringLiteral("program");
  if (job.verify) phases << QStringLiteral("verify");
  QStringList serial;
  // Going through KeyNames() fixes the order of the output; a key it does not list is not shown.
  for (const QString& key : SerialSettings::KeyNames())
    if (job.serial.contains(key)) serial << key + QLatin1Char('=') + job.serial.value(key);
  const std::pair<const char*, QString> fields[] = {
      {"Job file", QDir::toNativeSeparators(loaded.file)},
      {"Job file SHA-256", loaded.fileSha256},
      {"Name", job.name},
      {"Revision", job.revision},
      {"Quantity", job.quantity ? QString::number(*job.quantity) : QStringLiteral("no limit")},
      {"Image", QDir::toNativeSeparators(loaded.imagePath())},
      {"Image SHA-256", QString::fromLatin1(job.imageSha256.toHex())},
      {"Generation", ChipGenerationName(job.generation)},
      {"Phases", phases.join(QLatin1Char(' '))},
      {"FastVerify", OnOff(job.fastVerify)},
      {"LatencyTimer", QStringLiteral("%1 ms").arg(job.latencyTimerMs)},
      {"ExpectedBoxes", job.expectedBoxes > 0 ? QString::number(job.expectedBoxes) : QStringLiteral("any number")},
      {"IndependentBoxes", OnOff(job.independentBoxes)},
      {"Serial numbers", serial.isEmpty() ? QStringLiteral("off") : serial.join(QLatin1Char(' '))},
  };
  // Labels are padded on the right to 18 characters, so "Name:" gets 13 spaces and the values line
  // up. The value is filled in last, so a "%1" inside it is not replaced.
  for (const auto& [label, value] : fields) Say(out, QStringLiteral("%1 %2").arg(QLatin1String(label) + QLatin1Char(':'), -18).arg(value));

  SilentHost host;
  auto image = std::make_unique<RomImage>();
  // Must come before the load: nothing after it compares the image with the job.
  ExpectJobImage(*image, loaded);
  if (!LoadImage(*image, host, loaded.imagePath())) {
    for (const QString& line : host.lines()) Error(err, line);
    Say(out, QStringLiteral("%1 the job's image is not usable (see above).").arg(QStringLiteral("Image check:"), -18));
    return kExitBoxFailed;
  }
  Say(out, QStringLiteral("%1 the image is there and is the job's.").arg(QStringLiteral("Image check:"), -18));
  return 0;
}

}  // namespace

int RunJobCommand(const CliOptions& options, QIODevice& out, QIODevice& err) {
  if (options.action == CliOptions::Action::JobCreate) {
    // A station in operator mode runs the jobs an engineer made; it makes none.
    const StationFile station = ReadStationFile();
    // A problem with the station file is reported but does not refuse the command by itself;
    // operatorMode() alone decides that. Showing a job skips this check.
    if (!station.problem.isEmpty()) Error(err, station.problem);
    if (station.operatorMode()) {
      Error(err, QStringLiteral("operator mode: job create is refused (an engineer makes the jobs of the station's job "
                                "folder). Nothing was written."));
      return kExitNothingRan;
    }
  }
  return options.action == CliOptions::Action::JobCreate ? Create(options, out, err) : Show(options, out, err);
}

}  // namespace kesto::cli
