#pragma once
// One finished run as the station keeps it: the run's facts and one row per box that got a
// verdict. The same value goes into the station database, into the spool file beside it
// (one JSON object a line) while the database cannot be written, and comes back out of both.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kesto {

struct BoxRow {
  int slot = 0;
  QString locationId;    // 8 hex digits
  QString serialNumber;  // the box's own serial number; empty when unknown
  QString description;
  QString chip;          // "SNX1", "SNX2"; empty when never identified
  QStringList phasesDone;
  QString verdict;       // "pass", "fail", "not_reopened", "interrupted"
  QString errorCode;     // empty when the box passed
  QString errorText;
  QJsonObject errorFields;
  std::optional<double> writeSeconds;
  std::optional<double> verifySeconds;
  QString leds;          // "pass", "fail"; empty when no LED was lit
  QString serial;        // the serial number written into the chip; empty: none
  // A verify-only run's read-back of the serial number field: nothing when not read, an
  // empty text when the field was blank.
  std::optional<QString> serialFound;
};

struct RunRow {
  QString runId;
  QString station;
  QString frontEnd;      // "window", "cli"
  qint64 startedMs = 0;  // UTC, milliseconds since 1970
  std::optional<qint64> endedMs;
  QString imageFile;     // without its folder
  std::optional<qint64> imageSize;
  QString imageSha256;   // lower-case hex; empty when the image was not loaded
  QString generation;    // the image's: "SNX1", "SNX2"; empty when not loaded
  bool program = false;  // the phases chosen
  bool verify = false;
  std::optional<int> latencyTimerMs;
  QString programVersion;
  QString libraryVersion;  // "0x00030118"; empty when unknown
  QString operatorName;
  QString workOrder;
  bool simulated = false;
  QString runEnd;        // "results", "interrupted", "no_options", "image_not_loaded", "no_box", "generation_mismatch"
  QString mode = QStringLiteral("gang");  // the boxes run together; "independent": one box on its own
  // The job the run was under (its name, revision and the job file's SHA-256 in lower-case
  // hex); all empty for a run without one.
  QString jobName;
  QString jobRevision;
  QString jobSha256;
  QString osUser;        // the operating-system account that ran it; empty when not recorded (older runs)
  std::vector<BoxRow> boxes;

  // The spool file's form: one object, every field of records/record_fields.h under its key
  // (its database column's name).
  QJsonObject toJson() const;
  // Nullopt when a field the database needs is missing or of the wrong kind.
  static std::optional<RunRow> fromJson(const QJsonObject& object);
};

}  // namespace kesto
