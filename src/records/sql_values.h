#pragma once
// Values as both stores bind them, and the reason of a failed statement as both say it.

#include <QMetaType>
#include <QSqlError>
#include <QString>
#include <QVariant>

#include <optional>

namespace kesto::sql {

// An empty text as NULL.
inline QVariant TextOrNull(const QString& text) {
  return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}
// A text of a NOT NULL column: an empty text is stored as one (a null QString binds as NULL).
inline QVariant Text(const QString& text) { return text.isNull() ? QVariant(QStringLiteral("")) : QVariant(text); }
template <class T>
QVariant NumberOrNull(const std::optional<T>& n) {
  return n ? QVariant::fromValue(*n) : QVariant(QMetaType::fromType<T>());
}

inline QString ErrorText(const QSqlError& error) {
  QString text = error.databaseText().trimmed();
  if (text.isEmpty()) text = error.driverText().trimmed();
  return text.isEmpty() ? error.text().trimmed() : text;
}

}  // namespace kesto::sql
