#pragma once
// The line database: the runs of every station of a line in one PostgreSQL database that the
// plant runs, reached through Qt SQL's PostgreSQL driver with a libpq connection string
// ("host=... port=... dbname=... user=... sslmode=..."). Passwords never come from the
// settings: libpq's password file, service file or environment give them. The schema is made
// or brought forward at the first connection, under an advisory lock, with its version in a
// table of its own, by a role that may (the tables' owner, through "records line-setup"); a
// role that cannot read the version says so and tries nothing more. A server whose schema is
// newer than this program's gets nothing. The server's notices are not asked for. Every SQL
// text of the line database is in line_db.cpp. One LineDb is used by one thread.
//
// Every statement has a time bound: the server's statement_timeout (the connection string's
// own, e.g. options='-c statement_timeout=60s', else kLineStatementTimeoutMs), and the runs'
// statements also one of the station's own that a silent server cannot outlast. The runs'
// values go to the server as parameters, never inside the statement's text (records/pq_link.h).

#include "records/audit_row.h"
#include "records/run_row.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <vector>

namespace kesto {

// The bound of every statement when the connection string sets none.
inline constexpr int kLineStatementTimeoutMs = 30000;
// How much longer than that the station waits for an answer before it gives the connection up.
inline constexpr int kLineAnswerGraceMs = 5000;

class LineDb {
 public:
  explicit LineDb(QString conninfo);
  ~LineDb();
  LineDb(const LineDb&) = delete;
  LineDb& operator=(const LineDb&) = delete;

  // What is wrong with a connection string before it is used: a password in it, a form that is
  // not key=value pairs; empty when it can be used.
  static QString Refusal(const QString& conninfo);

  enum class Failure {
    None,
    Refused,   // the connection string cannot be used
    Connect,   // the server cannot be reached, or the connection was lost
    Password,  // the server refused the password
    Right,     // the station's user lacks a right (to connect, make the tables, insert)
    Newer,     // the server's schema is newer than this program's
    Timeout,   // the server did not answer within the bound
    Content,   // the server refused the runs' values (a data exception, a constraint)
    Other,
  };
  bool open(QString* reason);
  // Inserts the runs in one transaction; a run id already there counts as sent. `stop` ends
  // the wait for the server's answer (nothing of the batch stays: the connection is closed).
  bool insertRuns(const std::vector<RunRow>& runs, QString* reason, const std::function<bool()>& stop = {});
  // Inserts the audit rows in one transaction; a row already there (its station and id) counts
  // as sent. `stop` as for insertRuns.
  bool insertAudit(const std::vector<AuditRow>& rows, QString* reason, const std::function<bool()>& stop = {});
  Failure failure() const { return failure_; }
  // The failure in a few words, for the station's status bar ("wrong password", ...).
  static QString FailureWords(Failure failure);
  // Gives the stations' group role `role` the rights a station needs on the tables (read the
  // schema's version, insert runs, read them for reports). Run by the tables' owner after
  // open(), which made the schema or brought it forward.
  bool grantStations(const QString& role, QString* reason);
  int statementTimeoutMs() const { return statementTimeoutMs_; }
  int schemaVersion();
  QSqlDatabase& database() { return db_; }
  static int CurrentSchemaVersion();

 private:
  bool fail(Failure failure, const QString& text, QString* reason);
  bool migrate(QString* reason);
  bool boundStatements(QString* reason);

  QString conninfo_;
  QString connection_;
  QSqlDatabase db_;
  Failure failure_ = Failure::None;
  int statementTimeoutMs_ = kLineStatementTimeoutMs;
};

}  // namespace kesto
