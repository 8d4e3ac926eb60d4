#pragma once
// Another program's hold on a station database, as the records' tests make one: an exclusive
// transaction on a connection of its own, from hold() until release() or the end of the
// object, so that a program run meanwhile meets a database it cannot write.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <optional>

namespace kesto::test {

class HeldDatabase {
 public:
  explicit HeldDatabase(QString file, QString name = QStringLiteral("holder"))
      : file_(std::move(file)), name_(std::move(name)) {}
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  ~HeldDatabase() { release(); }

  // True when the database is held (its file opened and the exclusive transaction begun).
  bool hold() {
    release();
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_->setDatabaseName(file_);
    return db_->open() && QSqlQuery(*db_).exec(QStringLiteral("BEGIN EXCLUSIVE"));
  }
  void release() {
    if (!db_) return;
    QSqlQuery(*db_).exec(QStringLiteral("ROLLBACK"));
    db_->close();
    db_.reset();
    QSqlDatabase::removeDatabase(name_);
  }

 private:
  QString file_;
  QString name_;
  std::optional<QSqlDatabase> db_;
};

}  // namespace kesto::test
