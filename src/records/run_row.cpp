#include "records/run_row.h"

#include "records/record_fields.h"

#include <QJsonArray>
#include <QJsonValue>

namespace kesto {
namespace {

// Whether a field a spooled run (box) needs has a value.
bool Has(const RecordField& field, const QVariant& value) {
  return !value.isNull() && !(field.kind == FieldKind::Text && value.toString().isEmpty());
}

}  // namespace

// Every field of the description under its spool key (QJsonObject keeps them in the order of
// their names).
QJsonObject RunRow::toJson() const {
  QJsonObject o;
  for (const RecordField& f : RunFields()) PutSpoolValue(f, FieldValue(f, *this), o);
  QJsonArray list;
  for (const BoxRow& b : boxes) {
    QJsonObject box;
    for (const RecordField& f : BoxFields()) PutSpoolValue(f, FieldValue(f, b), box);
    list.append(box);
  }
  o.insert(QStringLiteral("boxes"), list);
  return o;
}

std::optional<RunRow> RunRow::fromJson(const QJsonObject& o) {
  RunRow r;
  for (const RecordField& f : RunFields()) {
    const QVariant v = SpoolValue(f, o);
    if (f.needed && !Has(f, v)) return std::nullopt;
    SetField(f, r, v);
  }
  for (const QJsonValue& item : o.value(QLatin1String("boxes")).toArray()) {
    const QJsonObject box = item.toObject();
    BoxRow b;
    for (const RecordField& f : BoxFields()) {
      const QVariant v = SpoolValue(f, box);
      if (f.needed && !Has(f, v)) return std::nullopt;
      SetField(f, b, v);
    }
    r.boxes.push_back(std::move(b));
  }
  return r;
}

}  // namespace kesto
