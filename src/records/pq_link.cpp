#include "records/pq_link.h"

#include "base/ticks.h"

#include <QByteArray>
#include <QLibrary>
#include <QMetaType>
#include <QSqlDriver>
#include <QVariant>

#include <mutex>
#include <vector>

namespace kesto {
namespace {

// libpq's C interface as libpq-fe.h declares it (stable since PostgreSQL 7.4).
struct PgConn;
struct PgResult;
using Oid = unsigned int;
constexpr int kConnectionOk = 0;      // ConnStatusType CONNECTION_OK
constexpr int kCommandOk = 1;         // ExecStatusType PGRES_COMMAND_OK
constexpr int kTuplesOk = 2;          // PGRES_TUPLES_OK
constexpr int kDiagSqlState = 'C';    // PG_DIAG_SQLSTATE
constexpr int kDiagMessage = 'M';     // PG_DIAG_MESSAGE_PRIMARY
constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;      // a text parameter as its bytes, with its length
// The types of the parameters (pg_type's oids).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
// How often a statement's answer is looked for: from the first to the last, doubling.
constexpr std::uint32_t kAnswerPollFirstMs = 1;
constexpr std::uint32_t kAnswerPollLastMs = 16;

struct Pq {
  int (*status)(const PgConn*) = nullptr;
  int (*sendQueryParams)(PgConn*, const char*, int, const Oid*, const char* const*, const int*, const int*, int) = nullptr;
  int (*setnonblocking)(PgConn*, int) = nullptr;
  int (*flush)(PgConn*) = nullptr;
  int (*consumeInput)(PgConn*) = nullptr;
  int (*isBusy)(PgConn*) = nullptr;
  PgResult* (*getResult)(PgConn*) = nullptr;
  int (*resultStatus)(const PgResult*) = nullptr;
  char* (*resultErrorField)(const PgResult*, int) = nullptr;
  char* (*resultErrorMessage)(const PgResult*) = nullptr;
  void (*clear)(PgResult*) = nullptr;
  char* (*errorMessage)(const PgConn*) = nullptr;
  QString missing;  // why libpq cannot be used; empty when every call was found
};

const Pq& Library() {
  static Pq pq;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef Q_OS_WIN
    QLibrary lib(QStringLiteral("libpq"));
#else
    QLibrary lib(QStringLiteral("pq"), 5);
#endif
    if (!lib.load()) {
      pq.missing = QStringLiteral("libpq cannot be loaded: ") + lib.errorString();
      return;
    }
    const auto find = [&lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.resolve(name));
      if (!fn && pq.missing.isEmpty()) pq.missing = QStringLiteral("libpq has no %1").arg(QLatin1String(name));
    };
    find(pq.status, "PQstatus");
    find(pq.sendQueryParams, "PQsendQueryParams");
    find(pq.setnonblocking, "PQsetnonblocking");
    find(pq.flush, "PQflush");
    find(pq.consumeInput, "PQconsumeInput");
    find(pq.isBusy, "PQisBusy");
    find(pq.getResult, "PQgetResult");
    find(pq.resultStatus, "PQresultStatus");
    find(pq.resultErrorField, "PQresultErrorField");
    find(pq.resultErrorMessage, "PQresultErrorMessage");
    find(pq.clear, "PQclear");
    find(pq.errorMessage, "PQerrorMessage");
    // The library stays loaded (the driver holds it too): QLibrary's destructor does not unload.
  });
  return pq;
}

QString Trimmed(const char* text) { return text ? QString::fromUtf8(text).trimmed() : QString(); }

}  // namespace

PqLink::PqLink(QSqlDatabase& db) {
  const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
  // The driver's handle is libpq's PGconn* (named by its struct, pg_conn*, in Qt 6).
  if (!handle.isValid() || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0)) {
    unusable_ = QStringLiteral("not a connection of Qt's PostgreSQL driver (%1)").arg(QLatin1String(handle.typeName()));
    return;
  }
  const Pq& pq = Library();
  if (!pq.missing.isEmpty()) {
    unusable_ = pq.missing;
    return;
  }
  conn_ = *static_cast<void* const*>(handle.constData());
  if (!conn_) unusable_ = QStringLiteral("no connection");
}

PqLink::Result PqLink::exec(const QString& sql, const QVariantList& values, int limitMs, const std::function<bool()>& stop) {
  Result r;
  if (!unusable_.isEmpty()) {
    r.error = unusable_;
    return r;
  }
  const Pq& pq = Library();
  auto* conn = static_cast<PgConn*>(conn_);
  if (pq.status(conn) != kConnectionOk) {
    r.error = Trimmed(pq.errorMessage(conn));
    if (r.error.isEmpty()) r.error = QStringLiteral("the connection to the line database is lost");
    return r;
  }
  const int n = static_cast<int>(values.size());
  std::vector<QByteArray> bytes(static_cast<std::size_t>(n));
  std::vector<const char*> data(static_cast<std::size_t>(n), nullptr);
  std::vector<Oid> types(static_cast<std::size_t>(n), 0);
  std::vector<int> lengths(static_cast<std::size_t>(n), 0);
  std::vector<int> formats(static_cast<std::size_t>(n), kTextFormat);
  for (int i = 0; i < n; ++i) {
    const QVariant& v = values.at(i);
    const auto at = static_cast<std::size_t>(i);
    switch (v.metaType().id()) {
      case QMetaType::QString:
        types[at] = kTextOid;
        formats[at] = kBinaryFormat;  // the bytes as they are, with their length: a NUL stays in
        bytes[at] = v.toString().toUtf8();
        break;
      case QMetaType::Bool:
        types[at] = kBoolOid;
        bytes[at] = v.toBool() ? "t" : "f";
        break;
      case QMetaType::Int:
      case QMetaType::Short:
        types[at] = kInt4Oid;
        bytes[at] = QByteArray::number(v.toInt());
        break;
      case QMetaType::Double:
      case QMetaType::Float:
        types[at] = kFloat8Oid;
        bytes[at] = QByteArray::number(v.toDouble(), 'g', 17);
        break;
      default:
        types[at] = kInt8Oid;
        bytes[at] = QByteArray::number(v.toLongLong());
        break;
    }
    if (v.isNull()) continue;  // NULL of that type
    data[at] = bytes[at].constData();
    lengths[at] = static_cast<int>(bytes[at].size());
  }

  // Not blocking: neither the sending of a long statement nor the wait for its answer holds
  // the thread beyond the limit or a stop.
  const std::uint32_t start = GetTickCount32();
  const auto giveUp = [&](const QString& why) {
    r.error = why;
    return r;
  };
  const auto expired = [&] { return TicksSince(start, GetTickCount32()) >= static_cast<std::uint32_t>(limitMs); };
  const QByteArray text = sql.toUtf8();
  if (pq.setnonblocking(conn, 1) != 0 ||
      !pq.sendQueryParams(conn, text.constData(), n, types.data(), data.data(), lengths.data(), formats.data(), kTextFormat))
    return giveUp(Trimmed(pq.errorMessage(conn)));
  std::uint32_t pollMs = kAnswerPollFirstMs;
  const auto pause = [&] {
    SleepMillis(pollMs);
    pollMs = std::min(pollMs * 2, kAnswerPollLastMs);
  };
  for (;;) {
    const int flushed = pq.flush(conn);
    if (flushed < 0) return giveUp(Trimmed(pq.errorMessage(conn)));
    if (flushed == 0) break;
    if (stop && stop()) return giveUp(QStringLiteral("stopped before the line database took the statement"));
    if (expired()) {
      r.timedOut = true;
      return giveUp(QStringLiteral("the line database took no statement for %1 s").arg(limitMs / 1000));
    }
    pause();
  }
  pollMs = kAnswerPollFirstMs;
  for (;;) {
    if (!pq.consumeInput(conn)) return giveUp(Trimmed(pq.errorMessage(conn)));
    if (!pq.isBusy(conn)) break;
    if (stop && stop()) return giveUp(QStringLiteral("stopped before the line database answered"));
    if (expired()) {
      r.timedOut = true;
      return giveUp(QStringLiteral("the line database did not answer for %1 s").arg(limitMs / 1000));
    }
    pause();
  }
  // Every result of the statement, the last one's word counting.
  r.ok = true;
  while (PgResult* result = pq.getResult(conn)) {
    r.answered = true;
    const int status = pq.resultStatus(result);
    if (status != kCommandOk && status != kTuplesOk) {
      r.ok = false;
      r.sqlState = Trimmed(pq.resultErrorField(result, kDiagSqlState));
      r.error = Trimmed(pq.resultErrorField(result, kDiagMessage));
      if (r.error.isEmpty()) r.error = Trimmed(pq.resultErrorMessage(result));
    }
    pq.clear(result);
    if (pq.isBusy(conn)) {
      // More results coming (not for one statement); wait for them the same way.
      while (pq.isBusy(conn)) {
        if (!pq.consumeInput(conn) || (stop && stop()) || expired()) {
          r.ok = false;
          r.answered = false;
          r.timedOut = expired();
          return giveUp(QStringLiteral("the line database did not finish its answer"));
        }
        pause();
      }
    }
  }
  if (!r.answered) {
    r.ok = false;
    r.error = Trimmed(pq.errorMessage(conn));
  }
  pq.setnonblocking(conn, 0);
  return r;
}

}  // namespace kesto
