#pragma once
// The fields of a finished run and of each of its boxes, described once: for each its name in
// the spool form, the station database, the line database and the daily JSON lines, its kind,
// how "none" is held, and where it lives in RunRow / BoxRow. The stores' column lists and
// bindings, the spool form and the JSON lines' import are made from this list; the tests
// compare it with each store's columns and with the keys the program writes, so that a field
// cannot be in one place and missing from another.

#include "records/run_row.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <optional>
#include <span>

namespace kesto {

enum class FieldLevel {
  Run,  // one value a run (a JSON line repeats it on each of its boxes' lines)
  Box,  // one value a box
};

enum class FieldKind {
  Text,
  Integer,  // a whole number
  Real,
  Time,     // milliseconds since 1970, UTC (in the JSON lines: ISO 8601 with the station's offset)
  Bool,
  Words,    // a list of words: a JSON array in the forms, the words split by spaces in the databases
  Object,   // a JSON object: in the forms as it is, its compact text in SQLite, jsonb on the line
};

// How a field holds "none" (an empty text, an empty object, no number).
enum class FieldNone {
  Never,     // always a value: NOT NULL; an empty text is a value
  Null,      // none is NULL in the databases, null in the forms
  LeftOut,   // none is NULL in the databases; the forms leave the key out (the records of a
             // station that does not use it stay as they were)
  Optional,  // none (nothing read) is NULL and the key left out; an empty text is a value
};

// How a field stands in the daily JSON lines (one object a box, written by the run).
enum class JsonLineForm {
  Value,         // under its key, as its kind says
  Milliseconds,  // a count of milliseconds under `part` of the key's object; seconds in the run
  Phase,         // whether the key's list of words holds `part`
  NullIsBlank,   // left out: none; null: an empty text (a blank field); a text: itself
  NotWritten,    // not in the JSON lines: their import gives it `part` (nullptr: none)
};

struct RecordField {
  const char* name;  // as messages and the tests name it
  FieldLevel level;
  FieldKind kind;
  FieldNone none;
  bool needed;  // a spooled run (box) without it is no run (box)
  const char* spoolKey;
  const char* stationColumn;
  const char* lineColumn;
  const char* jsonLineKey;  // nullptr with NotWritten
  JsonLineForm jsonLineForm;
  const char* jsonLinePart;
  // What a spool form or a JSON line without the key (or with null under it) gives: the
  // value every run had before the field was written; nullptr: none, as its kind reads it.
  const char* absent;
  // The value as the run holds it: of the member's own type, a null QVariant of that type
  // for none (run fields: getRun/setRun, box fields: getBox/setBox).
  QVariant (*getRun)(const RunRow&);
  void (*setRun)(RunRow&, const QVariant&);
  QVariant (*getBox)(const BoxRow&);
  void (*setBox)(BoxRow&, const QVariant&);
};

// Every field, the run's first, in the order of the stores' columns.
std::span<const RecordField> RecordFields();
std::span<const RecordField> RunFields();
std::span<const RecordField> BoxFields();

// The box table's column that names the run of a box row (before the box's own columns).
inline constexpr const char* kBoxRunColumn = "run_id";

// The field's value in `run` (`box`), a null QVariant when it holds none.
QVariant FieldValue(const RecordField& field, const RunRow& run);
QVariant FieldValue(const RecordField& field, const BoxRow& box);
// Sets the field from such a value (a null one: none).
void SetField(const RecordField& field, RunRow& run, const QVariant& value);
void SetField(const RecordField& field, BoxRow& box, const QVariant& value);

enum class SqlStore { Station, Line };
// The field's value as a store binds it (a NULL of the column's type for none) and back
// from the value a query gives.
QVariant SqlValue(const RecordField& field, const QVariant& value, SqlStore store);
QVariant FromSqlValue(const RecordField& field, const QVariant& column);
// The store's column of the field, and the columns of a table as its insert lists them.
const char* SqlColumn(const RecordField& field, SqlStore store);
QString SqlColumnList(std::span<const RecordField> fields, SqlStore store, const char* first = nullptr);
// A run and its boxes (by slot) as a store holds them, read by the description's columns;
// nothing when the run is not there or the store cannot be read.
std::optional<RunRow> ReadStoredRun(const QSqlDatabase& db, const QString& runId, SqlStore store);

// The spool form: the field into `object` (or left out), and back.
void PutSpoolValue(const RecordField& field, const QVariant& value, QJsonObject& object);
QVariant SpoolValue(const RecordField& field, const QJsonObject& object);

// A daily JSON line's value of the field, as its import takes it in.
QVariant JsonLineValue(const RecordField& field, const QJsonObject& line);
// The run's (the box's) fields of a JSON line, every one the line has.
void ReadJsonLine(const QJsonObject& line, RunRow& run);
void ReadJsonLine(const QJsonObject& line, BoxRow& box);

}  // namespace kesto
