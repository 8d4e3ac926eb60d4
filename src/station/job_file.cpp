/*
 * Converts between a job's INI text and JobFile, and lays a loaded job over a run's options.
 * ReadJobFile takes the file's bytes once, hashes them and pulls the keys through a JobReader
 * whose first refusal stops further reading, so the caller gets either a whole LoadedJob or one
 * error line. ApplyJob and ExpectJobImage then carry that job into the RunOptions and the
 * RomImage, while the audit functions build and record the rows about it.
 */
#include "station/job_file.h"

#include "base/ini_file.h"
#include "base/run_event.h"
#include "base/text.h"
#include "link/bridge.h"
#include "rom/rom_image.h"
#include "run/serial_numbers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <climits>

namespace kesto {
namespace {

const QString kJobSection = QStringLiteral("Job");
const QString kRunSection = QStringLiteral("Run");
const QString kSerialSection = QStringLiteral("Serial");

// Reads the keys of one job file, stopping at the first that cannot be used.
class JobReader {
 public:
  JobReader(const IniFile& ini, const QString& fileName) : ini_(ini), fileName_(fileName) {}

  const QString& error() const { return error_; }

  // The key's text, trimmed; nothing (and the line said) when missing or empty.
  std::optional<QString> text(const QString& section, const QString& key) {
    // After a refusal each later read gives nothing, number() and flag() included, since both
    // start here. ReadJobFile can therefore run through its keys without a check after each.
    if (!error_.isEmpty()) return std::nullopt;
    const QString value = ini_.value(section, key).trimmed();
    if (!ini_.contains(section, key) || value.isEmpty()) {
      refuse(QStringLiteral("[%1] %2 missing").arg(section, key));
      return std::nullopt;
    }
    return value;
  }

  // A whole number from `low` to `high`.
  std::optional<int> number(const QString& section, const QString& key, int low, int high) {
    const std::optional<QString> value = text(section, key);
    // text() has already refused the missing or empty key, so there is no message to add.
    if (!value) return std::nullopt;
    bool ok = false;
    const int n = value->toInt(&ok);
    // toInt() clears ok for text such as "1.5" and for values beyond an int; the limits catch the
    // rest. With limits 1 to 255, "300" converts but is refused, while "255" passes.
    if (!ok || n < low || n > high) {
      refuse(QStringLiteral("[%1] %2=%3: not a whole number from %4 to %5").arg(section, key, *value).arg(low).arg(high));
      return std::nullopt;
    }
    return n;
  }

  // 0 or 1.
  std::optional<bool> flag(const QString& section, const QString& key) {
    const std::optional<QString> value = text(section, key);
    if (!value) return std::nullopt;
    if (*value != QLatin1String("0") && *value != QLatin1String("1")) {
      refuse(QStringLiteral("[%1] %2=%3: not 0 or 1").arg(section, key, *value));
      return std::nullopt;
    }
    return *value == QLatin1String("1");
  }

  void refuse(const QString& what) {
    // The first refusal is kept, so the line shown names the key that stopped the reading and not
    // a later consequence of it.
    if (error_.isEmpty()) error_ = QStringLiteral("ERROR! Job file \"%1\" - %2.").arg(fileName_, what);
  }

 private:
  // Held by reference: the IniFile must outlive the reader.
  const IniFile& ini_;
  QString fileName_;
  QString error_;
};

QString BoolText(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

std::optional<ChipGeneration> GenerationNamed(const QString& name) {
  for (const ChipGenerationEntry& g : kChipGenerations)
    if (name.trimmed().compare(QLatin1String(g.name), Qt::CaseInsensitive) == 0) return g.generation;
  return std::nullopt;
}

bool IsJobFileName(const QString& path) {
  return QFileInfo(path).suffix().compare(QLatin1String(kJobFileExtension), Qt::CaseInsensitive) == 0;
}

QString LoadedJob::imagePath() const {
  // QFileInfo ignores the folder when job.image is absolute. For /jobs/a.kjob, "roms/x.bin" gives
  // /jobs/roms/x.bin, whatever the current folder is.
  return QFileInfo(QDir(QFileInfo(file).absolutePath()), job.image).absoluteFilePath();
}

RunJob LoadedJob::runJob() const {
  RunJob r;
  r.name = job.name;
  r.revision = job.revision;
  r.file = file;
  r.fileSha256 = fileSha256;
  r.quantity = job.quantity;
  return r;
}

JobFileRead ReadJobFile(const QString& path) {
  JobFileRead out;
  const QString fileName = FileNameOnly(path);
  const QFileInfo info(path);
  if (!info.exists()) {
    out.error = QStringLiteral("ERROR! Job file \"%1\" - not found.").arg(fileName);
    return out;
  }
  // A folder passes exists(), so it is turned away here with a line of its own before open() is
  // tried.
  if (!info.isFile()) {
    out.error = QStringLiteral("ERROR! Job file \"%1\" - not a regular file.").arg(fileName);
    return out;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    out.error = QStringLiteral("ERROR! Job file \"%1\" - cannot be read: %2.").arg(fileName, file.errorString());
    return out;
  }
  // The hash and the job are of the same bytes: one reading.
  const QByteArray bytes = file.readAll();
  // readAll() returns what it got even when the reading broke off. Without this check a partial
  // file could be parsed and hashed as if it were whole.
  if (file.error() != QFileDevice::NoError) {
    out.error = QStringLiteral("ERROR! Job file \"%1\" - cannot be read: %2.").arg(fileName, file.errorString());
    return out;
  }
  const IniFile ini = IniFile::fromText(bytes);
  if (!IniFile::LooksLikeIniText(bytes) || !ini.hasSection(kJobSection)) {
    out.error = QStringLiteral("ERROR! Job file \"%1\" - not a job file (it has no [Job] section).").arg(fileName);
    return out;
  }

  JobReader r(ini, fileName);
  JobFile job;
  // The empty, false and 0 fallbacks from here on only fill the local job after a refusal; the
  // error check before LoadedJob is built keeps them from reaching the caller.
  job.name = r.text(kJobSection, QStringLiteral("Name")).value_or(QString());
  job.revision = r.text(kJobSection, QStringLiteral("Revision")).value_or(QString());
  // An absent key leaves quantity unset, which means no limit; a key that is there but blank goes
  // through text() and is refused.
  if (r.error().isEmpty() && ini.contains(kJobSection, QStringLiteral("Quantity")))
    job.quantity = r.number(kJobSection, QStringLiteral("Quantity"), 1, INT_MAX);
  job.image = r.text(kJobSection, QStringLiteral("Image")).value_or(QString());
  if (const std::optional<QString> sha = r.text(kJobSection, QStringLiteral("ImageSha256"))) {
    static const QRegularExpression sha256Hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    // fromHex() skips characters that are not hex digits instead of failing, so the pattern is
    // checked first. Its 64 digits give exactly 32 bytes.
    if (sha256Hex.match(*sha).hasMatch())
      job.imageSha256 = QByteArray::fromHex(sha->toLatin1());
    else
      r.refuse(QStringLiteral("[Job] ImageSha256=%1: not 64 hexadecimal digits").arg(*sha));
  }
  if (const std::optional<QString> generation = r.text(kJobSection, QStringLiteral("Generation"))) {
    if (const std::optional<ChipGeneration> g = GenerationNamed(*generation))
      job.generation = *g;
    else
      r.refuse(QStringLiteral("[Job] Generation=%1: not %2 or %3")
                   .arg(*generation, ChipGenerationName(ChipGeneration::SNX1), ChipGenerationName(ChipGeneration::SNX2)));
  }
  job.program = r.flag(kRunSection, QStringLiteral("Program")).value_or(false);
  job.verify = r.flag(kRunSection, QStringLiteral("Verify")).value_or(false);
  // Both flags are also false when an earlier key was refused, so this rule is applied only while
  // there is no error. Program=0 with Verify=1 passes.
  if (r.error().isEmpty() && !job.program && !job.verify)
    r.refuse(QStringLiteral("[Run] Program=0 and Verify=0: the job does nothing"));
  job.fastVerify = r.flag(kRunSection, QStringLiteral("FastVerify")).value_or(false);
  job.latencyTimerMs =
      r.number(kRunSection, QStringLiteral("LatencyTimer"), kLatencyTimerMinMs, kLatencyTimerMaxMs).value_or(0);
  job.expectedBoxes = r.number(kRunSection, QStringLiteral("ExpectedBoxes"), 0, kMaxProgrammers).value_or(0);
  job.independentBoxes = r.flag(kRunSection, QStringLiteral("IndependentBoxes")).value_or(false);
  // Keys outside KeyNames() are ignored, and values are taken without a check here. An absent key
  // gets no entry, which keeps it distinct from an empty one.
  for (const QString& key : SerialSettings::KeyNames())
    if (ini.contains(kSerialSection, key)) job.serial.insert(key, ini.value(kSerialSection, key).trimmed());
  if (!r.error().isEmpty()) {
    out.error = r.error();
    return out;
  }

  LoadedJob loaded;
  loaded.job = std::move(job);
  // Made absolute because imagePath() and ApplyJob take the job's folder from it later.
  loaded.file = info.absoluteFilePath();
  // The hash covers the raw bytes, so an edit to spacing or a comment changes it even when the
  // job's values stay equal.
  loaded.fileSha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  out.loaded = std::move(loaded);
  return out;
}

// Nothing is checked before writing: name, revision, image and hash must be filled in and the
// numbers in range, or ReadJobFile will refuse the file.
bool WriteJobFile(const JobFile& job, const QString& path, QString* error) {
  IniFile ini;
  ini.setValue(kJobSection, QStringLiteral("Name"), job.name);
  ini.setValue(kJobSection, QStringLiteral("Revision"), job.revision);
  // Left out when unset, since ReadJobFile takes an absent Quantity as no limit and accepts no
  // number below 1.
  if (job.quantity) ini.setInt(kJobSection, QStringLiteral("Quantity"), *job.quantity);
  ini.setValue(kJobSection, QStringLiteral("Image"), job.image);
  ini.setValue(kJobSection, QStringLiteral("ImageSha256"), QString::fromLatin1(job.imageSha256.toHex()));
  ini.setValue(kJobSection, QStringLiteral("Generation"), ChipGenerationName(job.generation));
  ini.setValue(kRunSection, QStringLiteral("Program"), BoolText(job.program));
  ini.setValue(kRunSection, QStringLiteral("Verify"), BoolText(job.verify));
  ini.setValue(kRunSection, QStringLiteral("FastVerify"), BoolText(job.fastVerify));
  ini.setInt(kRunSection, QStringLiteral("LatencyTimer"), job.latencyTimerMs);
  ini.setInt(kRunSection, QStringLiteral("ExpectedBoxes"), job.expectedBoxes);
  ini.setValue(kRunSection, QStringLiteral("IndependentBoxes"), BoolText(job.independentBoxes));
  for (const QString& key : SerialSettings::KeyNames())
    if (job.serial.contains(key)) ini.setValue(kSerialSection, key, job.serial.value(key));
  return ini.save(path, error);
}

void ApplyJob(RunOptions& options, const LoadedJob& loaded) {
  const JobFile& job = loaded.job;
  options.program = job.program;
  options.verify = job.verify;
  options.fastVerify = job.fastVerify;
  options.latencyTimerMs = job.latencyTimerMs;
  options.latencyRefusedLine.clear();  // the settings' value is not the one used
  options.expectedBoxes = job.expectedBoxes;
  options.independentBoxes = job.independentBoxes;
  // The job's keys go into a temporary IniFile so that FromIni reads them as it would a [Serial]
  // section, with the job file's folder as the base.
  IniFile serial;
  for (auto it = job.serial.begin(); it != job.serial.end(); ++it) serial.setValue(kSerialSection, it.key(), it.value());
  options.serial = SerialSettings::FromIni(serial, QFileInfo(loaded.file).absolutePath());
  // A relative List becomes absolute: "lots/a.txt" with base folder /jobs turns into
  // /jobs/lots/a.txt. The contains() test keeps a List entry from being added to keys that have
  // none.
  if (options.serial.keys.contains(QStringLiteral("List")))
    options.serial.keys.insert(QStringLiteral("List"),
                               QFileInfo(QDir(options.serial.baseFolder), options.serial.keys.value(QStringLiteral("List")))
                                   .absoluteFilePath());
  options.job = loaded.runJob();
}

AuditEntry JobLoadedAudit(const LoadedJob& loaded) {
  // One arg() call fills in all four texts together, so a job name that contains "%2" stays as
  // written.
  return {QLatin1String(kAuditJobLoaded), QString(),
          QStringLiteral("\"%1\" revision \"%2\", %3 (SHA-256 %4)")
              .arg(loaded.job.name, loaded.job.revision, QDir::toNativeSeparators(loaded.file), loaded.fileSha256)};
}

AuditEntry JobRefusedAudit(const QString& reason) { return {QLatin1String(kAuditJobRefused), QString(), reason}; }

QString RecordJobAudit(const RecordsConfig& records, const QString& program, const AuditEntry& entry) {
  QString reason;
  return RecordAudit(records, program, entry, &reason) ? QString() : AuditFailureLine(records, entry, reason);
}

// Only sets what is expected; the comparison is made by the image loader, so this must come before
// the load.
void ExpectJobImage(RomImage& image, const LoadedJob& loaded) {
  image.ExpectedSha256 = loaded.job.imageSha256;
  image.ExpectedGeneration = loaded.job.generation;
}

}  // namespace kesto
