#pragma once
// Statements to the line database with their values apart from their text, through the libpq
// connection under Qt's PostgreSQL driver (QSqlDriver::handle()). Qt's driver writes bound
// values into the statement as literals ("EXECUTE qpsqlpstmt_1 ('...')"), so a value the
// driver cannot quote (a NUL character) broke the statement and every one after it; here
// every value goes as a parameter of libpq's PQsendQueryParams, texts with their length (a
// text the server cannot store is refused by the server for that value alone).
//
// The libpq calls are looked up in the libpq the driver has loaded, at the first use: nothing
// of PostgreSQL is needed to build the program, and a station without the driver runs as
// before. The wait for the server's answer is bounded, and ends as soon as `stop` is true.

#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>

namespace kesto {

class PqLink {
 public:
  // `db` is an open connection of Qt's QPSQL driver, used by this thread only.
  explicit PqLink(QSqlDatabase& db);

  // Empty when statements can be sent; else why not (libpq not found, not a QPSQL connection).
  QString unusable() const { return unusable_; }

  struct Result {
    bool ok = false;
    bool answered = false;  // the server answered (ok or with an error); false: no answer, or no connection
    bool timedOut = false;  // no answer within the limit
    QString sqlState;       // the server's SQLSTATE of an error ("22021", "42501", ...)
    QString error;
  };
  // Runs one statement, $1, $2, ... bound to `values` (QString, bool, int, qint64, double;
  // a null QVariant of one of these types as NULL). Waits for the answer at most `limitMs`
  // and no longer than `stop` stays false (asked every few milliseconds). A statement left
  // without its answer leaves the connection unusable: the caller closes it.
  Result exec(const QString& sql, const QVariantList& values, int limitMs, const std::function<bool()>& stop);

 private:
  void* conn_ = nullptr;
  QString unusable_;
};

}  // namespace kesto
