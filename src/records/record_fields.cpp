/*
 * Turns runs and their boxes into the values of each store and back, all driven by one
 * compile-time table. Each entry ties a member of RunRow or BoxRow to its column and key names,
 * its kind, its rule for none and a getter and setter. Values travel as QVariants: a getter reads
 * the member, the SQL, spool or JSON line functions convert by kind, and on the way back a setter
 * puts the result into the row. The table is constant, so nothing is shared that changes; what
 * matters is its order, which splits run fields from box fields and pairs query columns with
 * members.
 */
#include "records/record_fields.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaType>
#include <QSqlQuery>

#include <optional>
#include <type_traits>

namespace kesto {
namespace {

// A member's value as a QVariant of its own type (nothing: a null one of that type), and back.
template <class T>
QVariant ToVariant(const T& value) {
  return QVariant::fromValue(value);
}
template <class T>
QVariant ToVariant(const std::optional<T>& value) {
  // The null keeps the member's type, so a statement can still bind NULL as that type when the
  // optional is empty.
  return value ? QVariant::fromValue(*value) : QVariant(QMetaType::fromType<T>());
}

// Converts by the member's type, not the variant's, because a source may hand over another one:
// whole numbers from a spool form come as qint64 even for an int member, and booleans from SQLite
// as 0 or 1. A member of any other type stops the build at the static_assert.
template <class T>
T Plain(const QVariant& v) {
  if constexpr (std::is_same_v<T, QString>) return v.isNull() ? QString() : v.toString();
  else if constexpr (std::is_same_v<T, bool>) return v.toBool();
  else if constexpr (std::is_same_v<T, int>) return v.toInt();
  else if constexpr (std::is_same_v<T, qint64>) return v.toLongLong();
  else if constexpr (std::is_same_v<T, double>) return v.toDouble();
  else if constexpr (std::is_same_v<T, QStringList>) return v.toStringList();
  else if constexpr (std::is_same_v<T, QJsonObject>) return v.toJsonObject();
  else static_assert(sizeof(T) == 0, "a member of a kind the description does not know");
}
template <class T>
void FromVariant(const QVariant& v, T& member) {
  // A plain member cannot hold none: a null value leaves the type's default in it, 0, false or an
  // empty text.
  member = Plain<T>(v);
}
template <class T>
void FromVariant(const QVariant& v, std::optional<T>& member) {
  // Null has to be tested first, as Plain would turn it into 0 or an empty text and the optional
  // would then hold a value.
  if (v.isNull()) member.reset();
  else member = Plain<T>(v);
}

template <class M>
struct MemberOf;
// Takes the row's class out of the type of a pointer to member, so that a table entry such as
// &BoxRow::slot is enough to tell which row it belongs to.
template <class C, class T>
struct MemberOf<T C::*> {
  using Row = C;
};

// Each member named in the table gets its own instance of this function and of Set; as plain
// function pointers they can stand in a constexpr table.
template <auto M>
QVariant Get(const typename MemberOf<decltype(M)>::Row& row) {
  return ToVariant(row.*M);
}
template <auto M>
void Set(typename MemberOf<decltype(M)>::Row& row, const QVariant& v) {
  FromVariant(v, row.*M);
}

// The JSON line part of a table entry. With the defaults, {"run_id"} alone means a value under
// that key, read as its kind says.
struct JsonLine {
  const char* key;
  JsonLineForm form = JsonLineForm::Value;
  const char* part = nullptr;
};
// The key is null here, so JsonLineValue has to deal with this form before it looks up a key. The
// argument is the fixed value the import gives instead, such as "cli" for front_end.
constexpr JsonLine NotWritten(const char* imported = nullptr) { return {nullptr, JsonLineForm::NotWritten, imported}; }

constexpr bool kNeeded = true;

// Every store and form names the field by the same word (the JSON lines apart).
template <auto M>
constexpr RecordField Field(const char* name, FieldKind kind, FieldNone none, bool needed, JsonLine line,
                            const char* absent = nullptr) {
  // The initialisers go by position and must follow the order of RecordField's members. The name
  // is given three times after `needed`: as spool key, station column and line column.
  RecordField f{name, FieldLevel::Run, kind, none, needed, name, name, name, line.key, line.form, line.part, absent,
                nullptr, nullptr, nullptr, nullptr};
  // The member's class decides the level and which pair of accessors is filled; the other pair
  // stays null.
  if constexpr (std::is_same_v<typename MemberOf<decltype(M)>::Row, RunRow>) {
    f.getRun = &Get<M>;
    f.setRun = &Set<M>;
  } else {
    f.level = FieldLevel::Box;
    f.getBox = &Get<M>;
    f.setBox = &Set<M>;
  }
  return f;
}

using K = FieldKind;
using N = FieldNone;
using J = JsonLineForm;

// All run fields must stand before the first box field, as RunFieldCount stops there: a run field
// added after `slot` would be handed out with the box fields. The order is also that of the column
// lists made from the table.
constexpr RecordField kFields[] = {
    Field<&RunRow::runId>("run_id", K::Text, N::Never, kNeeded, {"run_id"}),
    Field<&RunRow::station>("station", K::Text, N::Never, false, {"station"}),
    // Only kesto-cli writes JSON lines.
    Field<&RunRow::frontEnd>("front_end", K::Text, N::Never, kNeeded, NotWritten("cli")),
    Field<&RunRow::startedMs>("started_ms", K::Time, N::Never, kNeeded, {"time"}),
    Field<&RunRow::endedMs>("ended_ms", K::Time, N::Null, false, {"end_time"}),
    Field<&RunRow::imageFile>("image_file", K::Text, N::Null, false, {"image_file"}),
    Field<&RunRow::imageSize>("image_size", K::Integer, N::Null, false, {"image_size"}),
    Field<&RunRow::imageSha256>("image_sha256", K::Text, N::Null, false, {"image_sha256"}),
    Field<&RunRow::generation>("generation", K::Text, N::Null, false, {"generation"}),
    Field<&RunRow::program>("program", K::Bool, N::Never, false, {"phases_requested", J::Phase, "program"}),
    Field<&RunRow::verify>("verify", K::Bool, N::Never, false, {"phases_requested", J::Phase, "verify"}),
    Field<&RunRow::latencyTimerMs>("latency_timer_ms", K::Integer, N::Null, false, {"latency_timer_ms"}),
    Field<&RunRow::programVersion>("program_version", K::Text, N::Null, false, {"program_version"}),
    Field<&RunRow::libraryVersion>("library_version", K::Text, N::Null, false, {"library_version"}),
    Field<&RunRow::operatorName>("operator", K::Text, N::Null, false, {"operator"}),
    Field<&RunRow::workOrder>("work_order", K::Text, N::Null, false, {"work_order"}),
    Field<&RunRow::simulated>("simulated", K::Bool, N::Never, false, {"simulated"}),
    // The JSON lines of a run cut off from outside say so by their boxes' verdicts.
    Field<&RunRow::runEnd>("run_end", K::Text, N::Never, kNeeded, NotWritten("results")),
    // The runs of every box together ("gang") or of one box on its own ("independent"); the
    // records written before a run could be of one box are all of the boxes together.
    Field<&RunRow::mode>("mode", K::Text, N::Never, false, {"mode"}, "gang"),
    // The job of the run; a run without one (and every run recorded before jobs) has none,
    // and its forms leave the keys out, as they were.
    Field<&RunRow::jobName>("job_name", K::Text, N::LeftOut, false, {"job_name"}),
    Field<&RunRow::jobRevision>("job_revision", K::Text, N::LeftOut, false, {"job_revision"}),
    Field<&RunRow::jobSha256>("job_sha256", K::Text, N::LeftOut, false, {"job_sha256"}),
    // The operating-system account that ran it: every run has one from now on; the records
    // written before have none.
    Field<&RunRow::osUser>("os_user", K::Text, N::LeftOut, false, {"os_user"}),

    Field<&BoxRow::slot>("slot", K::Integer, N::Never, kNeeded, {"slot"}),
    Field<&BoxRow::locationId>("location_id", K::Text, N::Never, kNeeded, {"location_id"}),
    Field<&BoxRow::serialNumber>("serial_number", K::Text, N::Null, false, {"serial_number"}),
    Field<&BoxRow::description>("description", K::Text, N::Null, false, {"description"}),
    Field<&BoxRow::chip>("chip", K::Text, N::Null, false, {"chip"}),
    Field<&BoxRow::phasesDone>("phases_done", K::Words, N::Never, false, {"phases_done"}),
    Field<&BoxRow::verdict>("verdict", K::Text, N::Never, kNeeded, {"verdict"}),
    Field<&BoxRow::errorCode>("error_code", K::Text, N::Null, false, {"error_code"}),
    Field<&BoxRow::errorText>("error_text", K::Text, N::Null, false, {"error"}),
    Field<&BoxRow::errorFields>("error_fields", K::Object, N::Null, false, {"error_fields"}),
    Field<&BoxRow::writeSeconds>("write_s", K::Real, N::Null, false, {"elapsed_ms", J::Milliseconds, "program"}),
    Field<&BoxRow::verifySeconds>("verify_s", K::Real, N::Null, false, {"elapsed_ms", J::Milliseconds, "verify"}),
    Field<&BoxRow::leds>("leds", K::Text, N::Null, false, {"leds"}),
    Field<&BoxRow::serial>("serial", K::Text, N::LeftOut, false, {"serial"}),
    Field<&BoxRow::serialFound>("serial_found", K::Text, N::Optional, false, {"serial_found", J::NullIsBlank}),
};

// Counts the entries ahead of the first box field: 23 now, which leaves 15 for the box. It follows
// the table by itself when a field is added.
constexpr std::size_t RunFieldCount() {
  std::size_t n = 0;
  while (n < std::size(kFields) && kFields[n].level == FieldLevel::Run) ++n;
  return n;
}

// An empty text or object of a field that has "none" is none.
QVariant NoneWhenEmpty(const RecordField& field, const QVariant& value) {
  // For these two an empty text is a value of its own: a serial_found of "" stays "", while an
  // empty work_order becomes null below.
  if (field.none == FieldNone::Never || field.none == FieldNone::Optional || value.isNull()) return value;
  const bool empty = (field.kind == FieldKind::Text && value.toString().isEmpty()) ||
                     (field.kind == FieldKind::Object && value.toJsonObject().isEmpty());
  return empty ? QVariant(value.metaType()) : value;
}

QString Key(const char* key) { return QString::fromLatin1(key); }

// Anything but a JSON number, a missing key included, gives a typed null. A whole number loses any
// fraction, so 3.9 becomes 3.
QVariant JsonNumber(const QJsonValue& v, FieldKind kind) {
  if (!v.isDouble()) return kind == FieldKind::Real ? QVariant(QMetaType::fromType<double>()) : QVariant(QMetaType::fromType<qint64>());
  if (kind == FieldKind::Real) return v.toDouble();
  return static_cast<qint64>(v.toDouble());
}

QStringList Words(const QJsonValue& v) {
  QStringList out;
  // A value that is no array gives an empty list, and an element that is no text gives an empty
  // word.
  for (const QJsonValue& w : v.toArray()) out << w.toString();
  return out;
}

}  // namespace

std::span<const RecordField> RecordFields() { return kFields; }
// The spans point into the static table, so callers may keep them; together with BoxFields they
// cover it without overlap.
std::span<const RecordField> RunFields() { return RecordFields().first(RunFieldCount()); }
std::span<const RecordField> BoxFields() { return RecordFields().subspan(RunFieldCount()); }

// The field must be of the row's own level: a box field has no getRun, and calling it would go
// through a null pointer. The same holds for the three functions below.
QVariant FieldValue(const RecordField& field, const RunRow& run) { return NoneWhenEmpty(field, field.getRun(run)); }
QVariant FieldValue(const RecordField& field, const BoxRow& box) { return NoneWhenEmpty(field, field.getBox(box)); }
void SetField(const RecordField& field, RunRow& run, const QVariant& value) { field.setRun(run, value); }
void SetField(const RecordField& field, BoxRow& box, const QVariant& value) { field.setBox(box, value); }

QVariant SqlValue(const RecordField& field, const QVariant& value, SqlStore store) {
  const bool asText = field.kind == FieldKind::Text || field.kind == FieldKind::Words || field.kind == FieldKind::Object;
  // Words and objects are bound as text, so their null is made a null text too; the other kinds
  // keep the null they came with.
  if (value.isNull()) return asText ? QVariant(QMetaType::fromType<QString>()) : value;
  switch (field.kind) {
    case FieldKind::Text: {
      // A NOT NULL text is stored as one even when empty (a null QString binds as NULL).
      const QString text = value.toString();
      return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text);
    }
    case FieldKind::Words: {
      // Spaces are the only separator, so a word must not contain one: it would come back from
      // FromSqlValue as two.
      const QString words = value.toStringList().join(QLatin1Char(' '));
      return words.isNull() ? QVariant(QStringLiteral("")) : QVariant(words);
    }
    case FieldKind::Object:
      return QString::fromUtf8(QJsonDocument(value.toJsonObject()).toJson(QJsonDocument::Compact));
    case FieldKind::Bool:
      // SQLite has no booleans: 0 and 1.
      return store == SqlStore::Station ? QVariant(value.toBool() ? 1 : 0) : QVariant(value.toBool());
    case FieldKind::Integer:
    case FieldKind::Real:
    case FieldKind::Time: break;
  }
  return value;
}

QVariant FromSqlValue(const RecordField& field, const QVariant& column) {
  // An untyped null is enough here, since SetField turns it into an empty optional or the plain
  // member's default.
  if (column.isNull()) return {};
  switch (field.kind) {
    case FieldKind::Text: return column.toString();
    case FieldKind::Integer:
    case FieldKind::Time: return column.toLongLong();
    case FieldKind::Real: return column.toDouble();
    case FieldKind::Bool: return column.toBool();
    // Skipping empty parts makes the stored empty text an empty list again; a plain split would
    // give a list of one empty word.
    case FieldKind::Words: return column.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    case FieldKind::Object: return QJsonDocument::fromJson(column.toString().toUtf8()).object();
  }
  return {};
}

const char* SqlColumn(const RecordField& field, SqlStore store) {
  return store == SqlStore::Station ? field.stationColumn : field.lineColumn;
}

// `first` puts one more column ahead of the fields, such as the box table's run_id. Values bound
// to this list, or read by position from it, must go in the same order.
QString SqlColumnList(std::span<const RecordField> fields, SqlStore store, const char* first) {
  QStringList columns;
  if (first) columns << Key(first);
  for (const RecordField& f : fields) columns << Key(SqlColumn(f, store));
  return columns.join(QStringLiteral(", "));
}

void PutSpoolValue(const RecordField& field, const QVariant& value, QJsonObject& object) {
  const QString key = Key(field.spoolKey);
  if (value.isNull()) {
    // Only a Null field writes an explicit null; for the others the missing key itself stands for
    // none.
    if (field.none == FieldNone::Null) object.insert(key, QJsonValue());
    return;
  }
  switch (field.kind) {
    case FieldKind::Text: object.insert(key, value.toString()); return;
    case FieldKind::Integer:
    // JSON numbers are held as doubles here, exact for whole numbers up to 2^53, far above a
    // present-day count of milliseconds since 1970.
    case FieldKind::Time: object.insert(key, static_cast<double>(value.toLongLong())); return;
    case FieldKind::Real: object.insert(key, value.toDouble()); return;
    case FieldKind::Bool: object.insert(key, value.toBool()); return;
    case FieldKind::Words: object.insert(key, QJsonArray::fromStringList(value.toStringList())); return;
    case FieldKind::Object: object.insert(key, value.toJsonObject()); return;
  }
}

QVariant SpoolValue(const RecordField& field, const QJsonObject& object) {
  const QJsonValue v = object.value(Key(field.spoolKey));
  // A missing key and a null are treated alike, so a form written without `mode` reads as "gang".
  if (field.absent && (v.isUndefined() || v.isNull())) return Key(field.absent);
  switch (field.kind) {
    case FieldKind::Text:
      // Keeps nothing read apart from a blank text: without this a missing serial_found would come
      // back as an empty text.
      if (field.none == FieldNone::Optional && !v.isString()) return QVariant(QMetaType::fromType<QString>());
      return v.toString();
    case FieldKind::Integer:
    case FieldKind::Real:
    case FieldKind::Time: return JsonNumber(v, field.kind);
    case FieldKind::Bool: return v.toBool();
    case FieldKind::Words: return Words(v);
    case FieldKind::Object: return v.toObject();
  }
  return {};
}

QVariant JsonLineValue(const RecordField& field, const QJsonObject& line) {
  if (field.jsonLineForm == JsonLineForm::NotWritten)
    return field.jsonLinePart ? QVariant(Key(field.jsonLinePart)) : QVariant();
  const QJsonValue v = line.value(Key(field.jsonLineKey));
  if (field.absent && (v.isUndefined() || v.isNull())) return Key(field.absent);
  switch (field.jsonLineForm) {
    case JsonLineForm::Milliseconds: {
      // An elapsed_ms of {"program": 1500} gives write_s 1.5. If the object or the part is
      // missing, or is no number, the field has none.
      const QJsonValue ms = v.toObject().value(Key(field.jsonLinePart));
      return ms.isDouble() ? QVariant(ms.toDouble() / 1000.0) : QVariant();
    }
    // One list feeds two fields: ["program"] under phases_requested sets `program` true and
    // `verify` false. A missing list gives false for both.
    case JsonLineForm::Phase: return Words(v).contains(Key(field.jsonLinePart));
    case JsonLineForm::NullIsBlank:
      // The missing key has to be told from null before the line below, which makes a blank text
      // of everything that is no text.
      if (v.isUndefined()) return {};
      return v.isString() ? v.toString() : QStringLiteral("");
    case JsonLineForm::Value:
    case JsonLineForm::NotWritten: break;
  }
  switch (field.kind) {
    case FieldKind::Text: return v.toString();
    case FieldKind::Time: {
      // The offset in the text is applied, so 13:00 at +01:00 gives the same count as 12:00 UTC. A
      // text that does not parse gives none.
      const QDateTime t = v.isString() ? QDateTime::fromString(v.toString(), Qt::ISODateWithMs) : QDateTime();
      return t.isValid() ? QVariant(t.toMSecsSinceEpoch()) : QVariant();
    }
    case FieldKind::Integer:
    case FieldKind::Real: return JsonNumber(v, field.kind);
    case FieldKind::Bool: return v.toBool();
    case FieldKind::Words: return Words(v);
    case FieldKind::Object: return v.toObject();
  }
  return {};
}

// Sets every run field, those the line lacks too, so earlier values in `run` are overwritten; its
// boxes are left alone.
void ReadJsonLine(const QJsonObject& line, RunRow& run) {
  for (const RecordField& f : RunFields()) SetField(f, run, JsonLineValue(f, line));
}
void ReadJsonLine(const QJsonObject& line, BoxRow& box) {
  for (const RecordField& f : BoxFields()) SetField(f, box, JsonLineValue(f, line));
}

// A run without box rows is still returned, with an empty list; if the box query cannot be run,
// the whole run is given up rather than returned without its boxes.
std::optional<RunRow> ReadStoredRun(const QSqlDatabase& db, const QString& runId, SqlStore store) {
  QSqlQuery q(db);
  q.prepare(QStringLiteral("SELECT %1 FROM runs WHERE run_id = ?").arg(SqlColumnList(RunFields(), store)));
  q.addBindValue(runId);
  if (!q.exec() || !q.next()) return std::nullopt;
  RunRow r;
  int column = 0;
  // The columns are read by position, which holds because the SELECT was made from the same span
  // in the same order.
  for (const RecordField& f : RunFields()) SetField(f, r, FromSqlValue(f, q.value(column++)));
  QSqlQuery b(db);
  // The run's id is only in the condition and not selected, so column 0 is the first box field.
  b.prepare(QStringLiteral("SELECT %1 FROM boxes WHERE run_id = ? ORDER BY slot").arg(SqlColumnList(BoxFields(), store)));
  b.addBindValue(runId);
  if (!b.exec()) return std::nullopt;
  while (b.next()) {
    BoxRow box;
    column = 0;
    for (const RecordField& f : BoxFields()) SetField(f, box, FromSqlValue(f, b.value(column++)));
    r.boxes.push_back(std::move(box));
  }
  return r;
}

}  // namespace kesto
