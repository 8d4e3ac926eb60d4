#pragma once
// The line database: the runs of every station of a line in one PostgreSQL database that the
// plant runs, reached through Qt SQL's PostgreSQL driver with a libpq connection string
// ("host=... port=... dbname=... user=... sslmode=..."). Passwords never come from the
// settings: libpq's password file, service file or environment give them. The schema is made
// or brought forward at the first connection, under an advisory lock, with its version in a
// table of its own; a server whose schema is newer than this program's gets nothing. Every SQL
// text of the line database is in line_db.cpp. One LineDb is used by one thread.

#include "records/run_row.h"

#include <QSqlDatabase>
#include <QString>

#include <vector>

namespace kesto {

class LineDb {
 public:
  explicit LineDb(QString conninfo);
  ~LineDb();
  LineDb(const LineDb&) = delete;
  LineDb& operator=(const LineDb&) = delete;

  // What is wrong with a connection string before it is used: a password in it, a form that is
  // not key=value pairs; empty when it can be used.
  static QString Refusal(const QString& conninfo);

  enum class Failure { None, Refused, Connect, Newer, Other };
  bool open(QString* reason);
  // Inserts the runs in one transaction; a run id already there counts as sent.
  bool insertRuns(const std::vector<RunRow>& runs, QString* reason);
  Failure failure() const { return failure_; }
  int schemaVersion();
  QSqlDatabase& database() { return db_; }
  static int CurrentSchemaVersion();

 private:
  bool fail(Failure failure, const QString& text, QString* reason);
  bool migrate(QString* reason);

  QString conninfo_;
  QString connection_;
  QSqlDatabase db_;
  Failure failure_ = Failure::None;
};

}  // namespace kesto
