#pragma once
// The job file (".kjob"): what an engineer approved for a production run, in one INI file
// (base/ini_file.h) that both front-ends open:
//
//   [Job]     Name=, Revision=, Quantity= (optional, a whole number from 1),
//             Image= (the ROM image; a relative path is taken from the job file's folder),
//             ImageSha256= (64 hex digits: the SHA-256 of the bytes loaded for programming,
//             as the image loader computes it), Generation= (SNX1 or SNX2)
//   [Run]     Program=, Verify=, FastVerify=, IndependentBoxes= (0 or 1),
//             LatencyTimer= (1 to 255 ms), ExpectedBoxes= (0: any number, else 1 to 10)
//   [Serial]  the settings' [Serial] keys (none: no serial numbers); a relative List is taken
//             from the job file's folder
//
// A job fixes every one of these: the settings' own values (and the session's options over
// them) are not used while it is loaded, and the settings file is never written with them.
// The image is checked against the job whenever it is loaded (at each START): its bytes'
// SHA-256 and its generation, by the image loader itself (RomImage's ExpectedSha256 and
// ExpectedGeneration).

#include "base/chip_generation.h"
#include "rom/rom_image.h"  // kJobFileExtension
#include "station/audit_trail.h"
#include "station/run_options.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace kesto {


struct JobFile {
  QString name;
  QString revision;
  std::optional<int> quantity;  // none: no limit
  QString image;                // as written in the file
  QByteArray imageSha256;       // 32 bytes
  ChipGeneration generation = ChipGeneration::SNX2;
  bool program = true;
  bool verify = true;
  bool fastVerify = false;
  bool independentBoxes = false;
  int latencyTimerMs = kLatencyTimerDefaultMs;
  int expectedBoxes = 0;
  QMap<QString, QString> serial;  // [Serial] keys by their names (SerialSettings::KeyNames), as written

  bool operator==(const JobFile&) const = default;
};

// A job as read from its file: the job, the file's absolute path and the SHA-256 of the bytes
// it was read from (lower-case hex).
struct LoadedJob {
  JobFile job;
  QString file;
  QString fileSha256;

  // The image's absolute path: Image=, from the job file's folder when relative.
  QString imagePath() const;
  // The job as the records and the checks name it (RunOptions::job).
  RunJob runJob() const;
};

struct JobFileRead {
  std::optional<LoadedJob> loaded;
  QString error;  // the red line when there is no job: "ERROR! Job file \"x.kjob\" - ..."
};

// Whether `path` names a job file (by its extension, without regard to case).
bool IsJobFileName(const QString& path);

// Reads a job file: the job, or the line that says why there is none (the file missing or
// unreadable, not a job file, a key missing, a value not usable, naming the key and value).
JobFileRead ReadJobFile(const QString& path);

// Writes `job` as a whole new file (an interruption leaves no half-written one), which
// ReadJobFile reads back equal. False with the reason in *error.
bool WriteJobFile(const JobFile& job, const QString& path, QString* error = nullptr);

// The job's values over the settings' (and the session's) in `options`: the phases, FastVerify,
// the latency timer (no settings' refused value is said then), the expected boxes,
// IndependentBoxes, the serial-number settings (the job's alone), and the job itself.
void ApplyJob(RunOptions& options, const LoadedJob& loaded);

// The image is to be the job's: its SHA-256 and generation are required of every load.
void ExpectJobImage(RomImage& image, const LoadedJob& loaded);

// The audit trail's rows of a job: "job loaded" (to: its name, revision, file and the file's
// SHA-256), "job refused" (to: why, the red line that said it).
AuditEntry JobLoadedAudit(const LoadedJob& loaded);
AuditEntry JobRefusedAudit(const QString& reason);
// Records `entry` of `program` in the audit trail of `records`: nothing when it was recorded
// (or records are off), else the red line that says it was not.
QString RecordJobAudit(const RecordsConfig& records, const QString& program, const AuditEntry& entry);

// The generation of a name in a job file ("SNX1", any case); a job file names a generation
// as the records do (ChipGenerationName, base/run_event.h).
std::optional<ChipGeneration> GenerationNamed(const QString& name);

}  // namespace kesto
