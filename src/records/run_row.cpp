/*
 * Turns a RunRow and its boxes into one JSON object and back. RunRow::toJson() writes the run's
 * fields and hands each box to BoxJson(); RunRow::fromJson() reads the same keys and hands each
 * element of "boxes" to BoxFromJson(). Unknown values are written as JSON null and read back as an
 * empty text or nullopt. The key names are repeated in the writing and the reading half, so a key
 * changed in one must be changed in the other. Reading refuses the whole run if a required field
 * of the run or of a box is missing.
 */
#include "records/run_row.h"

#include <QJsonArray>
#include <QJsonValue>

namespace kesto {
namespace {

// A default QJsonValue is JSON null, so the key stays in the object even when the value is
// unknown.
QJsonValue TextOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }
template <class T>
QJsonValue NumberOrNull(const std::optional<T>& n) {
  // The cast picks the double constructor for every T. Integers are exact up to 2^53, far above a
  // time in milliseconds.
  return n ? QJsonValue(static_cast<double>(*n)) : QJsonValue();
}

// A missing key, a null and a value that is not a string all come back as an empty text.
QString Text(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString(); }
std::optional<qint64> Integer(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // Missing, null and text give nullopt, so a real 0 stays distinct from no number.
  if (!v.isDouble()) return std::nullopt;
  return static_cast<qint64>(v.toDouble());
}
std::optional<double> Real(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

QJsonObject BoxJson(const BoxRow& b) {
  QJsonObject o;
  o.insert(QStringLiteral("slot"), b.slot);
  o.insert(QStringLiteral("location_id"), b.locationId);
  o.insert(QStringLiteral("serial_number"), TextOrNull(b.serialNumber));
  o.insert(QStringLiteral("description"), TextOrNull(b.description));
  o.insert(QStringLiteral("chip"), TextOrNull(b.chip));
  o.insert(QStringLiteral("phases_done"), QJsonArray::fromStringList(b.phasesDone));
  o.insert(QStringLiteral("verdict"), b.verdict);
  o.insert(QStringLiteral("error_code"), TextOrNull(b.errorCode));
  o.insert(QStringLiteral("error_text"), TextOrNull(b.errorText));
  o.insert(QStringLiteral("error_fields"), b.errorFields.isEmpty() ? QJsonValue() : QJsonValue(b.errorFields));
  o.insert(QStringLiteral("write_s"), NumberOrNull(b.writeSeconds));
  o.insert(QStringLiteral("verify_s"), NumberOrNull(b.verifySeconds));
  o.insert(QStringLiteral("leds"), TextOrNull(b.leds));
  // Unlike the keys above, these two are left out when there is nothing to say. A blank
  // serialFound is still written, as "", because the optional is tested and not its text.
  if (!b.serial.isEmpty()) o.insert(QStringLiteral("serial"), b.serial);
  if (b.serialFound) o.insert(QStringLiteral("serial_found"), *b.serialFound);
  return o;
}

std::optional<BoxRow> BoxFromJson(const QJsonObject& o) {
  BoxRow b;
  const std::optional<qint64> slot = Integer(o, "slot");
  b.locationId = Text(o, "location_id");
  b.verdict = Text(o, "verdict");
  // Slot 0 passes, since the test is for a number being there and not for its value.
  if (!slot || b.locationId.isEmpty() || b.verdict.isEmpty()) return std::nullopt;
  b.slot = static_cast<int>(*slot);
  b.serialNumber = Text(o, "serial_number");
  b.description = Text(o, "description");
  b.chip = Text(o, "chip");
  for (const QJsonValue& p : o.value(QLatin1String("phases_done")).toArray()) b.phasesDone << p.toString();
  b.errorCode = Text(o, "error_code");
  b.errorText = Text(o, "error_text");
  b.errorFields = o.value(QLatin1String("error_fields")).toObject();
  b.writeSeconds = Real(o, "write_s");
  b.verifySeconds = Real(o, "verify_s");
  b.leds = Text(o, "leds");
  b.serial = Text(o, "serial");
  // Only a JSON string counts as read: "" gives an empty text in the optional, while a missing key
  // or null leaves it unset.
  if (o.value(QLatin1String("serial_found")).isString()) b.serialFound = Text(o, "serial_found");
  return b;
}

}  // namespace

QJsonObject RunRow::toJson() const {
  QJsonObject o;
  o.insert(QStringLiteral("run_id"), runId);
  o.insert(QStringLiteral("station"), station);
  o.insert(QStringLiteral("front_end"), frontEnd);
  o.insert(QStringLiteral("started_ms"), static_cast<double>(startedMs));
  o.insert(QStringLiteral("ended_ms"), NumberOrNull(endedMs));
  o.insert(QStringLiteral("image_file"), TextOrNull(imageFile));
  o.insert(QStringLiteral("image_size"), NumberOrNull(imageSize));
  o.insert(QStringLiteral("image_sha256"), TextOrNull(imageSha256));
  o.insert(QStringLiteral("generation"), TextOrNull(generation));
  o.insert(QStringLiteral("program"), program);
  o.insert(QStringLiteral("verify"), verify);
  o.insert(QStringLiteral("latency_timer_ms"), NumberOrNull(latencyTimerMs));
  o.insert(QStringLiteral("program_version"), TextOrNull(programVersion));
  o.insert(QStringLiteral("library_version"), TextOrNull(libraryVersion));
  o.insert(QStringLiteral("operator"), TextOrNull(operatorName));
  o.insert(QStringLiteral("work_order"), TextOrNull(workOrder));
  o.insert(QStringLiteral("simulated"), simulated);
  o.insert(QStringLiteral("run_end"), runEnd);
  QJsonArray list;
  for (const BoxRow& b : boxes) list.append(BoxJson(b));
  o.insert(QStringLiteral("boxes"), list);
  return o;
}

std::optional<RunRow> RunRow::fromJson(const QJsonObject& o) {
  RunRow r;
  r.runId = Text(o, "run_id");
  r.station = Text(o, "station");
  r.frontEnd = Text(o, "front_end");
  r.runEnd = Text(o, "run_end");
  const std::optional<qint64> started = Integer(o, "started_ms");
  // These four are required; an empty text counts as missing. An empty station is accepted.
  if (r.runId.isEmpty() || r.frontEnd.isEmpty() || r.runEnd.isEmpty() || !started) return std::nullopt;
  r.startedMs = *started;
  r.endedMs = Integer(o, "ended_ms");
  r.imageFile = Text(o, "image_file");
  r.imageSize = Integer(o, "image_size");
  r.imageSha256 = Text(o, "image_sha256");
  r.generation = Text(o, "generation");
  // A missing or non-boolean flag reads as false.
  r.program = o.value(QLatin1String("program")).toBool();
  r.verify = o.value(QLatin1String("verify")).toBool();
  if (const std::optional<qint64> ms = Integer(o, "latency_timer_ms")) r.latencyTimerMs = static_cast<int>(*ms);
  r.programVersion = Text(o, "program_version");
  r.libraryVersion = Text(o, "library_version");
  r.operatorName = Text(o, "operator");
  r.workOrder = Text(o, "work_order");
  r.simulated = o.value(QLatin1String("simulated")).toBool();
  for (const QJsonValue& v : o.value(QLatin1String("boxes")).toArray()) {
    std::optional<BoxRow> b = BoxFromJson(v.toObject());
    // One unusable box refuses the run, so a run never comes back with fewer boxes than were
    // written. An element that is not an object becomes an empty one and fails here too. A missing
    // "boxes" array just gives a run without boxes.
    if (!b) return std::nullopt;
    r.boxes.push_back(std::move(*b));
  }
  return r;
}

}  // namespace kesto
