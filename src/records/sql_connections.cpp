/*
 * Each function holds the same mutex for its whole call, so the check and the removal in
 * RemoveSqlConnection() cannot be split by another thread's call made through here.
 */
#include "records/sql_connections.h"

#include <mutex>

namespace kesto {
namespace {

std::mutex& ListLock() {
  // Built on first use, so it is ready even for a call during static initialisation.
  static std::mutex lock;
  return lock;
}

}  // namespace

bool SqlDriverAvailable(const QString& driver) {
  const std::lock_guard<std::mutex> hold(ListLock());
  return QSqlDatabase::isDriverAvailable(driver);
}

QSqlDatabase AddSqlConnection(const QString& driver, const QString& name) {
  const std::lock_guard<std::mutex> hold(ListLock());
  return QSqlDatabase::addDatabase(driver, name);
}

void RemoveSqlConnection(const QString& name) {
  const std::lock_guard<std::mutex> hold(ListLock());
  if (QSqlDatabase::contains(name)) QSqlDatabase::removeDatabase(name);
}

}  // namespace kesto
