#pragma once
// Qt's list of named database connections, used by one thread at a time.
//
// The list is Qt's own and safe to use from any thread: Qt guards it with a read-write lock.
// That lock takes a private part when two threads contend for it and publishes it with
// atomics inside Qt's library, which ThreadSanitizer cannot see, so two threads opening a
// database at the same moment (a run's records and the line sender) were reported as a race.
// Every call of the program on the list goes through here, under one lock of its own: Qt's
// lock is then never contended, and the sanitizer's reports stay about the program's code.

#include <QSqlDatabase>
#include <QString>

namespace kesto {

// QSqlDatabase::isDriverAvailable.
bool SqlDriverAvailable(const QString& driver);
// QSqlDatabase::addDatabase: a connection named `name` through `driver`.
QSqlDatabase AddSqlConnection(const QString& driver, const QString& name);
// QSqlDatabase::removeDatabase, when the list holds `name`. Every handle on it must be gone.
void RemoveSqlConnection(const QString& name);

}  // namespace kesto
