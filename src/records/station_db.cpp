#include "records/station_db.h"

#include "records/record_fields.h"
#include "records/sql_connections.h"
#include "records/sql_values.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace kesto {
namespace {

// SQLite's primary result codes that decide what is done about a failure.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
// How long a busy pragma of the open waits before it is tried again.
constexpr int kPragmaRetryMs = 10;

// The schema, one step per version: migration i brings a file of version i to version i + 1.
// A step is never changed once released; a change of the schema is a new step.
const char* const kMigrations[] = {
    // 1: runs and their boxes.
    R"sql(
CREATE TABLE runs (
  run_id           TEXT PRIMARY KEY NOT NULL,
  station          TEXT NOT NULL,
  front_end        TEXT NOT NULL,
  started_ms       INTEGER NOT NULL,
  ended_ms         INTEGER,
  image_file       TEXT,
  image_size       INTEGER,
  image_sha256     TEXT,
  generation       TEXT,
  program          INTEGER NOT NULL,
  verify           INTEGER NOT NULL,
  latency_timer_ms INTEGER,
  program_version  TEXT,
  library_version  TEXT,
  operator         TEXT,
  work_order       TEXT,
  simulated        INTEGER NOT NULL,
  run_end          TEXT NOT NULL
);
CREATE TABLE boxes (
  run_id        TEXT NOT NULL REFERENCES runs(run_id),
  slot          INTEGER NOT NULL,
  location_id   TEXT NOT NULL,
  serial_number TEXT,
  description   TEXT,
  chip          TEXT,
  phases_done   TEXT NOT NULL,
  verdict       TEXT NOT NULL,
  error_code    TEXT,
  error_text    TEXT,
  error_fields  TEXT,
  write_s       REAL,
  verify_s      REAL,
  leds          TEXT,
  PRIMARY KEY (run_id, slot)
);
CREATE INDEX runs_by_start ON runs(started_ms);
)sql",
    // 2: reports read the box results from indexes alone: those of each run, and all of
    // them in the order they are counted in (box, verdict, error code).
    R"sql(
CREATE INDEX boxes_by_run_result ON boxes(run_id, verdict, location_id, error_code);
CREATE INDEX boxes_by_result ON boxes(location_id, verdict, error_code);
)sql",
    // 3: which runs the line database has (every run of the station goes there once one is set).
    R"sql(
ALTER TABLE runs ADD COLUMN line_sent_ms INTEGER;
CREATE INDEX runs_unsent ON runs(started_ms) WHERE line_sent_ms IS NULL;
)sql",
    // 4: the serial number written into each chip, and the one a verify-only run read back
    // ('' for a blank field).
    R"sql(
ALTER TABLE boxes ADD COLUMN serial TEXT;
ALTER TABLE boxes ADD COLUMN serial_found TEXT;
CREATE INDEX boxes_by_serial ON boxes(serial) WHERE serial IS NOT NULL;
)sql",
    // 5: runs the line database refused for their values, set aside with its reason (they
    // wait no more, and stay here); and what the last pass of the sender met.
    R"sql(
ALTER TABLE runs ADD COLUMN line_refused TEXT;
CREATE TABLE line_sender (
  id       INTEGER PRIMARY KEY CHECK (id = 1),
  tried_ms INTEGER NOT NULL,
  why      TEXT,
  error    TEXT
);
)sql",
    // 6: the numbers each box had on the screen (its slots), counted by box from an index
    // alone as the reports ask for them, never from the table.
    R"sql(
CREATE INDEX IF NOT EXISTS boxes_by_slot ON boxes(location_id, slot);
)sql",
    // 7: whether a run was of every box together ("gang") or of one box on its own
    // ("independent"); the runs before it were all of the boxes together.
    R"sql(
ALTER TABLE runs ADD COLUMN mode TEXT NOT NULL DEFAULT 'gang';
)sql",
    // 8: the job a run was under (its name, revision and the job file's SHA-256; NULL for a
    // run without one) and the operating-system account that ran it (NULL for the runs before).
    R"sql(
ALTER TABLE runs ADD COLUMN job_name TEXT;
ALTER TABLE runs ADD COLUMN job_revision TEXT;
ALTER TABLE runs ADD COLUMN job_sha256 TEXT;
ALTER TABLE runs ADD COLUMN os_user TEXT;
)sql",
    // 9: the audit trail: every change that matters, with its UTC time, the operating-system
    // user, the program, the station, what changed and from what to what; ids never given
    // twice (the line database keeps each row once by its station and id), and which rows
    // the line database has. A file brought back to an earlier version by hand keeps its rows.
    R"sql(
CREATE TABLE IF NOT EXISTS audit (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  at_ms           INTEGER NOT NULL,
  os_user         TEXT NOT NULL,
  program         TEXT NOT NULL,
  program_version TEXT,
  station         TEXT NOT NULL,
  what            TEXT NOT NULL,
  from_value      TEXT,
  to_value        TEXT,
  line_sent_ms    INTEGER
);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(at_ms);
CREATE INDEX IF NOT EXISTS audit_unsent ON audit(id) WHERE line_sent_ms IS NULL;
)sql",
    // 10: the quantity of each job (by name and revision): the chips passed under it, those
    // held by programs that ended holding them (counted as passed), and the holds of the
    // starts in progress, each with its holder (a program, by its lock file's id) and process.
    // A file that has them already (made by this version, its version number set back) keeps them.
    R"sql(
CREATE TABLE IF NOT EXISTS job_counts (
  job      TEXT NOT NULL,
  revision TEXT NOT NULL,
  passed   INTEGER NOT NULL DEFAULT 0,
  lost     INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job, revision)
);
CREATE TABLE IF NOT EXISTS job_holds (
  hold_id    INTEGER PRIMARY KEY AUTOINCREMENT,
  job        TEXT NOT NULL,
  revision   TEXT NOT NULL,
  chips      INTEGER NOT NULL CHECK (chips > 0),
  holder     TEXT NOT NULL,
  pid        INTEGER,
  started_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS job_holds_by_job ON job_holds(job, revision);
)sql",
    // 11: the insertions of each box's socket (a box row in which a chip was identified), by
    // the box bridge's serial number, counted as its rows go in; and each replacement of a
    // socket, with who replaced it and the count it had. The boxes already here are counted.
    R"sql(
CREATE TABLE IF NOT EXISTS sockets (
  serial_number TEXT PRIMARY KEY NOT NULL,
  insertions    INTEGER NOT NULL,
  replaced_ms   INTEGER,
  replaced_by   TEXT
);
CREATE TABLE IF NOT EXISTS socket_replacements (
  serial_number TEXT NOT NULL,
  replaced_ms   INTEGER NOT NULL,
  replaced_by   TEXT NOT NULL,
  insertions    INTEGER NOT NULL
);
INSERT OR IGNORE INTO sockets (serial_number, insertions)
  SELECT serial_number, count(*) FROM boxes
  WHERE serial_number IS NOT NULL AND serial_number <> '' AND chip IS NOT NULL AND chip <> ''
  GROUP BY serial_number;
)sql",
};
constexpr int kSchemaVersion = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

using sql::ErrorText;
using sql::Text;
using sql::TextOrNull;

// SQLite's extended codes carry the primary code in their low byte: 261, busy during recovery, &
// 0xff is 5. An error without a number gives 0, which matches none of the codes above.
int PrimaryCode(const QSqlError& error) { return error.nativeErrorCode().toInt() & 0xff; }

StationDb::Failure FailureOf(const QSqlError& error) {
  const int code = PrimaryCode(error);
  return code == kSqliteNotADatabase || code == kSqliteCorrupt ? StationDb::Failure::NotADatabase
         : code == kSqliteBusy || code == kSqliteLocked       ? StationDb::Failure::Busy
                                                              : StationDb::Failure::Other;
}

// As FailureOf, but a damaged file is no reason of its own (the caller does not move it aside).
StationDb::Failure BusyOrOther(const QSqlError& error) {
  const int code = PrimaryCode(error);
  return code == kSqliteBusy || code == kSqliteLocked ? StationDb::Failure::Busy : StationDb::Failure::Other;
}

AuditRow AuditRowOf(const QSqlQuery& q) {
  AuditRow r;
  r.id = q.value(0).toLongLong();
  r.atMs = q.value(1).toLongLong();
  r.osUser = q.value(2).toString();
  r.program = q.value(3).toString();
  r.programVersion = q.value(4).toString();
  r.station = q.value(5).toString();
  r.what = q.value(6).toString();
  r.from = q.value(7).toString();
  r.to = q.value(8).toString();
  return r;
}

bool InsertAudit(QSqlQuery& q, const AuditRow& row) {
  q.prepare(QStringLiteral("INSERT INTO audit (at_ms, os_user, program, program_version, station, what, from_value, "
                           "to_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  q.addBindValue(row.atMs);
  q.addBindValue(sql::Text(row.osUser));
  q.addBindValue(sql::Text(row.program));
  q.addBindValue(sql::TextOrNull(row.programVersion));
  q.addBindValue(sql::Text(row.station));
  q.addBindValue(sql::Text(row.what));
  q.addBindValue(sql::TextOrNull(row.from));
  q.addBindValue(sql::TextOrNull(row.to));
  return q.exec();
}

constexpr const char* kAuditColumns = "id, at_ms, os_user, program, program_version, station, what, from_value, to_value";

// Splits a migration into its statements (the driver runs one statement per call).
QStringList Statements(const char* script) {
  // The split is made at every semicolon, so a step must not have one inside a text literal, an
  // SQL comment or a trigger body. The blank piece after the last semicolon is dropped: step 2
  // splits into three pieces and gives two statements.
  QStringList out;
  for (const QString& s : QString::fromUtf8(script).split(QLatin1Char(';'))) {
    const QString trimmed = s.trimmed();
    if (!trimmed.isEmpty()) out << trimmed;
  }
  return out;
}

// Whether the file at `path` begins as every SQLite database does (an empty file is a new
// one). A file that does not is known to be no database before SQLite opens it: SQLite would
// take the journal files beside it for its own and delete them when the connection closes,
// and those belong to the file that is moved aside.
bool StartsAsDatabase(const QString& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  QFile file(path);
  if (!file.exists() || file.size() == 0 || !file.open(QIODevice::ReadOnly)) return true;  // made, or said by the open
  return file.read(sizeof kHeader) == QByteArray(kHeader, sizeof kHeader);
}

// The database files this process has open through SQLite, by absolute path, with their
// connections' count. The file's own look at its first bytes is made only while the process
// has no connection to it: closing a descriptor of a file lets go of every POSIX lock the
// process holds on it, those of SQLite's connections too, and another program could then
// write the file while one of them reads or writes it (a damaged database).
QMutex openFilesMutex;
QHash<QString, int> openFiles;

QString OpenFileKey(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Looks at the file's first bytes unless the process has it open already, and counts the
// connection that is about to be made (let go with ReleaseOpenFile).
bool ClaimOpenFile(const QString& key, const QString& path) {
  QMutexLocker lock(&openFilesMutex);
  int& connections = openFiles[key];
  if (connections == 0 && !StartsAsDatabase(path)) {
    openFiles.remove(key);
    return false;
  }
  ++connections;
  return true;
}

void ReleaseOpenFile(const QString& key) {
  QMutexLocker lock(&openFilesMutex);
  const auto it = openFiles.find(key);
  if (it != openFiles.end() && --it.value() <= 0) openFiles.erase(it);
}

}  // namespace

int StationDb::CurrentSchemaVersion() { return kSchemaVersion; }

// Nothing is opened yet. The UUID gives each object a connection of its own, even for the same
// path; Qt would replace an existing connection if a name were used twice.
StationDb::StationDb(QString path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs),
      connection_(QStringLiteral("kesto-records-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

StationDb::~StationDb() {
  if (db_.isValid()) {
    db_.close();
    db_ = QSqlDatabase();
  }
  RemoveSqlConnection(connection_);
  if (!openKey_.isEmpty()) ReleaseOpenFile(openKey_);
}

// Returns false in every case, so a caller can record the failure and leave in one statement. The
// reason reads "what: error", or the error alone when `what` is empty; `reason` may be null.
bool StationDb::fail(Failure failure, const QString& what, const QString& error, QString* reason) {
  failure_ = failure;
  if (reason) *reason = what.isEmpty() ? error : what + QStringLiteral(": ") + error;
  return false;
}

bool StationDb::open(QString* reason) {
  failure_ = Failure::None;
  if (!SqlDriverAvailable(QStringLiteral("QSQLITE")))
    return fail(Failure::Other, {}, QStringLiteral("Qt's SQLite driver is not installed"), reason);
  const QFileInfo info(path_);
  if (info.exists() && !info.isFile()) return fail(Failure::Other, {}, QStringLiteral("it is not a file"), reason);
  if (!info.absoluteDir().exists()) return fail(Failure::Other, {}, QStringLiteral("its folder does not exist"), reason);
  if (openKey_.isEmpty()) {
    const QString key = OpenFileKey(path_);
    if (!ClaimOpenFile(key, path_)) return fail(Failure::NotADatabase, {}, QStringLiteral("file is not a database"), reason);
    openKey_ = key;
  }

  db_ = AddSqlConnection(QStringLiteral("QSQLITE"), connection_);
  db_.setDatabaseName(path_);
  db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs_));
  if (!db_.open()) return fail(Failure::Other, {}, ErrorText(db_.lastError()), reason);

  // The first statements read the file: a file that is no database shows here.
  QSqlQuery q(db_);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    // A new file that another program turns to WAL at the same moment is busy without the
    // busy timeout's wait: it is tried again for as long as that timeout.
    bool done = q.exec(QString::fromLatin1(pragma));
    for (int waited = 0; !done && FailureOf(q.lastError()) == Failure::Busy && waited < busyTimeoutMs_;
         waited += kPragmaRetryMs) {
      QThread::msleep(kPragmaRetryMs);
      done = q.exec(QString::fromLatin1(pragma));
    }
    if (!done) return fail(FailureOf(q.lastError()), {}, ErrorText(q.lastError()), reason);
  }
  return migrate(reason);
}

bool StationDb::rollBack(Failure failure, const QSqlError& error, QString* reason, const QString& what) {
  const QString text = ErrorText(error);  // before the rollback's own statement
  QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
  return fail(failure, what, text, reason);
}

// user_version is a number in the file's header. It is 0 in a new file, which makes migration 0
// the first to run. -1 means that it could not be read.
int StationDb::schemaVersion() {
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) return -1;
  return q.value(0).toInt();
}

bool StationDb::migrate(QString* reason) {
  const auto sqlFailure = [this, reason](const QSqlQuery& q, const QString& what) {
    return rollBack(FailureOf(q.lastError()), q.lastError(), reason, what);
  };
  int version = schemaVersion();
  if (version == kSchemaVersion) return true;
  if (version > kSchemaVersion)
    return fail(Failure::Newer, {},
                QStringLiteral("it was written by a later version of the program (schema %1; this one knows %2)")
                    .arg(version)
                    .arg(kSchemaVersion),
                reason);
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q, {});
  // Another program may have brought it forward while this one waited for the lock.
  version = schemaVersion();
  if (version < 0) return sqlFailure(q, QStringLiteral("schema version"));
  for (int step = version; step < kSchemaVersion; ++step) {
    for (const QString& statement : Statements(kMigrations[step]))
      if (!q.exec(statement)) return sqlFailure(q, QStringLiteral("schema version %1").arg(step + 1));
  }
  if (version < kSchemaVersion && !q.exec(QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion)))
    return sqlFailure(q, QStringLiteral("schema version"));
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q, QStringLiteral("schema version"));
  return true;
}

// Passes the run on as a list of one. `added` becomes false with a true result when the run was
// already stored.
bool StationDb::insertRun(const RunRow& run, QString* reason, bool* added) {
  int count = 0;
  const bool ok = insertRuns({run}, reason, &count);
  if (added) *added = count > 0;
  return ok;
}

bool StationDb::insertRuns(const std::vector<RunRow>& runs, QString* reason, int* added) {
  std::size_t next = 0;
  return insertSomeRuns(runs, &next, [] { return true; }, reason, added);
}

bool StationDb::insertSomeRuns(const std::vector<RunRow>& runs, std::size_t* next, const std::function<bool()>& more,
                               QString* reason, int* added) {
  if (added) *added = 0;
  failure_ = Failure::None;
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(FailureOf(failed.lastError()), failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);

  // The columns and values of every field of the description, in its order.
  const auto marks = [](std::size_t n) {
    QStringList m;
    for (std::size_t i = 0; i < n; ++i) m << QStringLiteral("?");
    return m.join(QStringLiteral(", "));
  };
  QSqlQuery insertRun(db_);
  insertRun.prepare(QStringLiteral("INSERT INTO runs (%1) VALUES (%2) ON CONFLICT (run_id) DO NOTHING")
                        .arg(SqlColumnList(RunFields(), SqlStore::Station), marks(RunFields().size())));
  QSqlQuery insertBox(db_);
  insertBox.prepare(QStringLiteral("INSERT INTO boxes (%1) VALUES (%2) ON CONFLICT (run_id, slot) DO NOTHING")
                        .arg(SqlColumnList(BoxFields(), SqlStore::Station, kBoxRunColumn), marks(BoxFields().size() + 1)));
  QSqlQuery countSocket(db_);
  countSocket.prepare(QStringLiteral(
      "INSERT INTO sockets (serial_number, insertions) VALUES (?, 1) ON CONFLICT (serial_number) DO UPDATE "
      "SET insertions = insertions + 1 WHERE sockets.replaced_ms IS NULL OR sockets.replaced_ms <= ?"));
  int newRuns = 0;
  std::size_t i = *next;
  for (; i < runs.size(); ++i) {
    if (i > *next && !more()) break;
    const RunRow& r = runs[i];
    int column = 0;
    for (const RecordField& f : RunFields())
      insertRun.bindValue(column++, SqlValue(f, FieldValue(f, r), SqlStore::Station));
    if (!insertRun.exec()) return sqlFailure(insertRun);
    if (insertRun.numRowsAffected() > 0) ++newRuns;
    for (const BoxRow& b : r.boxes) {
      column = 0;
      insertBox.bindValue(column++, Text(r.runId));
      for (const RecordField& f : BoxFields())
        insertBox.bindValue(column++, SqlValue(f, FieldValue(f, b), SqlStore::Station));
      if (!insertBox.exec()) return sqlFailure(insertBox);
      // A box row new here in which a chip was identified is one insertion of its socket,
      // unless the socket was replaced after the run began.
      if (insertBox.numRowsAffected() > 0 && !b.serialNumber.isEmpty() && !b.chip.isEmpty()) {
        countSocket.bindValue(0, b.serialNumber);
        countSocket.bindValue(1, r.startedMs);
        if (!countSocket.exec()) return sqlFailure(countSocket);
      }
    }
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  if (added) *added = newRuns;
  *next = i;
  return true;
}

std::optional<RunRow> StationDb::loadRun(const QString& runId) { return ReadStoredRun(db_, runId, SqlStore::Station); }

// Lists the boxes that had a serial number written. The index on that column is not unique, so one
// number can appear several times. `ok` tells an empty result from a failed query, as both return
// an empty list.
std::vector<StationDb::SerialBox> StationDb::serialBoxes(bool* ok) {
  std::vector<SerialBox> out;
  QSqlQuery q(db_);
  const bool read = q.exec(QStringLiteral(
      "SELECT serial, verdict, run_id, slot FROM boxes WHERE serial IS NOT NULL ORDER BY run_id, slot"));
  if (ok) *ok = read;
  if (!read) return out;
  while (q.next()) out.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toInt()});
  return out;
}

std::optional<qint64> StationDb::socketInsertions(const QString& serialNumber, QString* reason) {
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("SELECT insertions FROM sockets WHERE serial_number = ?"));
  q.addBindValue(serialNumber);
  if (!q.exec()) {
    fail(Failure::Other, {}, ErrorText(q.lastError()), reason);
    return std::nullopt;
  }
  return q.next() ? q.value(0).toLongLong() : 0;
}

std::vector<StationDb::Socket> StationDb::sockets(bool* ok) {
  std::vector<Socket> out;
  QSqlQuery q(db_);
  const bool read = q.exec(QStringLiteral(
      "SELECT serial_number, insertions, replaced_ms, replaced_by FROM sockets ORDER BY serial_number"));
  if (ok) *ok = read;
  if (!read) return out;
  while (q.next()) {
    Socket s;
    s.serialNumber = q.value(0).toString();
    s.insertions = q.value(1).toLongLong();
    if (!q.value(2).isNull()) s.replacedMs = q.value(2).toLongLong();
    s.replacedBy = q.value(3).toString();
    out.push_back(std::move(s));
  }
  return out;
}

bool StationDb::replaceSocket(const QString& serialNumber, qint64 replacedMs, const QString& replacedBy,
                              QString* reason, qint64* insertionsBefore) {
  failure_ = Failure::None;
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(BusyOrOther(failed.lastError()), failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);
  q.prepare(QStringLiteral("SELECT insertions FROM sockets WHERE serial_number = ?"));
  q.addBindValue(serialNumber);
  if (!q.exec()) return sqlFailure(q);
  if (!q.next()) {
    QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    return fail(Failure::Other, {},
                QStringLiteral("no box with the serial number %1 is in the station's records").arg(serialNumber),
                reason);
  }
  const qint64 before = q.value(0).toLongLong();
  QSqlQuery note(db_);
  note.prepare(QStringLiteral(
      "INSERT INTO socket_replacements (serial_number, replaced_ms, replaced_by, insertions) VALUES (?, ?, ?, ?)"));
  note.addBindValue(serialNumber);
  note.addBindValue(replacedMs);
  note.addBindValue(replacedBy);
  note.addBindValue(before);
  if (!note.exec()) return sqlFailure(note);
  QSqlQuery reset(db_);
  reset.prepare(QStringLiteral(
      "UPDATE sockets SET insertions = 0, replaced_ms = ?, replaced_by = ? WHERE serial_number = ?"));
  reset.addBindValue(replacedMs);
  reset.addBindValue(replacedBy);
  reset.addBindValue(serialNumber);
  if (!reset.exec()) return sqlFailure(reset);
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  if (insertionsBefore) *insertionsBefore = before;
  return true;
}

std::vector<StationDb::SocketReplacement> StationDb::socketReplacements(const QString& serialNumber) {
  std::vector<SocketReplacement> out;
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("SELECT serial_number, replaced_ms, replaced_by, insertions FROM socket_replacements "
                           "WHERE ? = 1 OR serial_number = ? ORDER BY replaced_ms, rowid"));
  q.addBindValue(serialNumber.isEmpty() ? 1 : 0);
  q.addBindValue(serialNumber);
  if (!q.exec()) return out;
  while (q.next())
    out.push_back({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toLongLong()});
  return out;
}

// -1 when the count could not be read; 0 is an empty table.
qint64 StationDb::boxCount() {
  QSqlQuery q(db_);
  return q.exec(QStringLiteral("SELECT count(*) FROM boxes")) && q.next() ? q.value(0).toLongLong() : -1;
}

std::vector<RunRow> StationDb::unsentRuns(int limit) {
  std::vector<RunRow> out;
  QSqlQuery q(db_);
  q.prepare(QStringLiteral(
      "SELECT run_id FROM runs WHERE line_sent_ms IS NULL AND line_refused IS NULL ORDER BY started_ms, rowid LIMIT ?"));
  q.addBindValue(limit);
  if (!q.exec()) return out;
  QStringList ids;
  while (q.next()) ids << q.value(0).toString();
  for (const QString& id : ids)
    if (std::optional<RunRow> r = loadRun(id)) out.push_back(std::move(*r));
  return out;
}

StationDb::Waiting StationDb::waiting() {
  Waiting w;
  QSqlQuery q(db_);
  if (q.exec(QStringLiteral("SELECT count(*), min(started_ms) FROM runs WHERE line_sent_ms IS NULL AND line_refused IS NULL")) &&
      q.next()) {
    w.runs = q.value(0).toLongLong();
    if (!q.value(1).isNull()) w.oldestStartedMs = q.value(1).toLongLong();
  }
  if (q.exec(QStringLiteral("SELECT count(*) FROM runs WHERE line_refused IS NOT NULL")) && q.next())
    w.setAside = q.value(0).toLongLong();
  if (q.exec(QStringLiteral("SELECT count(*) FROM audit WHERE line_sent_ms IS NULL")) && q.next())
    w.audit = q.value(0).toLongLong();
  if (q.exec(QStringLiteral("SELECT why, error FROM line_sender WHERE id = 1")) && q.next()) {
    w.why = q.value(0).toString();
    w.error = q.value(1).toString();
  }
  return w;
}

bool StationDb::setAside(const QString& runId, const QString& why, QString* reason) {
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("UPDATE runs SET line_refused = ? WHERE run_id = ?"));
  q.addBindValue(Text(why));
  q.addBindValue(runId);
  if (!q.exec()) return fail(Failure::Other, {}, ErrorText(q.lastError()), reason);
  return true;
}

std::vector<StationDb::SetAside> StationDb::setAsideRuns() {
  std::vector<SetAside> out;
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral(
          "SELECT run_id, started_ms, line_refused FROM runs WHERE line_refused IS NOT NULL ORDER BY started_ms, rowid")))
    return out;
  while (q.next()) out.push_back({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString()});
  return out;
}

bool StationDb::noteLinePass(qint64 triedMs, const QString& why, const QString& error, QString* reason) {
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("INSERT INTO line_sender (id, tried_ms, why, error) VALUES (1, ?, ?, ?) "
                           "ON CONFLICT (id) DO UPDATE SET tried_ms = excluded.tried_ms, why = excluded.why, "
                           "error = excluded.error"));
  q.addBindValue(triedMs);
  q.addBindValue(TextOrNull(why));
  q.addBindValue(TextOrNull(error));
  if (!q.exec()) return fail(Failure::Other, {}, ErrorText(q.lastError()), reason);
  return true;
}

bool StationDb::appendAudit(const AuditRow& row, QString* reason, qint64* id) {
  failure_ = Failure::None;
  // In a transaction that takes the write lock first (a statement of its own would read first:
  // a write of another program in between would fail it at once, without the busy timeout).
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(FailureOf(failed.lastError()), failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);
  QSqlQuery insert(db_);
  if (!InsertAudit(insert, row)) return sqlFailure(insert);
  const qint64 newId = insert.lastInsertId().toLongLong();
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  if (id) *id = newId;
  return true;
}

bool StationDb::appendAuditChange(AuditRow row, bool ofProgram, QString* reason, bool* appended) {
  if (appended) *appended = false;
  failure_ = Failure::None;
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(FailureOf(failed.lastError()), failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);
  QSqlQuery last(db_);
  last.prepare(QStringLiteral("SELECT to_value FROM audit WHERE station = ? AND what = ? AND (? = 0 OR program = ?) "
                              "ORDER BY id DESC LIMIT 1"));
  last.addBindValue(Text(row.station));
  last.addBindValue(Text(row.what));
  last.addBindValue(ofProgram ? 1 : 0);
  last.addBindValue(Text(row.program));
  if (!last.exec()) return sqlFailure(last);
  const QString before = last.next() ? last.value(0).toString() : QString();
  last.finish();
  if (before == row.to) {
    if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
    return true;
  }
  row.from = before;
  QSqlQuery insert(db_);
  if (!InsertAudit(insert, row)) return sqlFailure(insert);
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  if (appended) *appended = true;
  return true;
}

bool StationDb::auditRows(std::optional<qint64> sinceMs, std::vector<AuditRow>* rows, QString* reason) {
  failure_ = Failure::None;
  rows->clear();
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("SELECT %1 FROM audit WHERE at_ms >= ? ORDER BY at_ms, id").arg(QLatin1String(kAuditColumns)));
  q.addBindValue(sinceMs.value_or(std::numeric_limits<qint64>::min()));
  if (!q.exec()) return fail(FailureOf(q.lastError()), {}, ErrorText(q.lastError()), reason);
  while (q.next()) rows->push_back(AuditRowOf(q));
  return true;
}

std::vector<AuditRow> StationDb::unsentAudit(int limit) {
  std::vector<AuditRow> out;
  QSqlQuery q(db_);
  q.prepare(QStringLiteral("SELECT %1 FROM audit WHERE line_sent_ms IS NULL ORDER BY id LIMIT ?")
                .arg(QLatin1String(kAuditColumns)));
  q.addBindValue(limit);
  if (!q.exec()) return out;
  while (q.next()) out.push_back(AuditRowOf(q));
  return out;
}

bool StationDb::markAuditSent(const std::vector<qint64>& ids, qint64 sentMs, QString* reason) {
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(Failure::Other, failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);
  QSqlQuery mark(db_);
  mark.prepare(QStringLiteral("UPDATE audit SET line_sent_ms = ? WHERE id = ?"));
  for (const qint64 id : ids) {
    mark.bindValue(0, sentMs);
    mark.bindValue(1, id);
    if (!mark.exec()) return sqlFailure(mark);
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  return true;
}

bool StationDb::markSent(const QStringList& runIds, qint64 sentMs, QString* reason) {
  QSqlQuery q(db_);
  const auto sqlFailure = [this, reason](QSqlQuery& failed) {
    return rollBack(Failure::Other, failed.lastError(), reason);
  };
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q);
  QSqlQuery mark(db_);
  mark.prepare(QStringLiteral("UPDATE runs SET line_sent_ms = ? WHERE run_id = ?"));
  for (const QString& id : runIds) {
    mark.bindValue(0, sentMs);
    mark.bindValue(1, id);
    if (!mark.exec()) return sqlFailure(mark);
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q);
  return true;
}

namespace {

// The job's count as the transaction on `db` sees it.
bool ReadJobCount(QSqlDatabase& db, const QString& job, const QString& revision, StationDb::JobCount* count,
                  QSqlError* error) {
  QSqlQuery q(db);
  q.prepare(QStringLiteral(
      "SELECT coalesce((SELECT passed FROM job_counts WHERE job = ? AND revision = ?), 0), "
      "coalesce((SELECT lost FROM job_counts WHERE job = ? AND revision = ?), 0), "
      "coalesce((SELECT sum(chips) FROM job_holds WHERE job = ? AND revision = ?), 0)"));
  for (int i = 0; i < 3; ++i) {
    q.addBindValue(job);
    q.addBindValue(revision);
  }
  if (!q.exec() || !q.next()) {
    *error = q.lastError();
    return false;
  }
  count->passed = q.value(0).toLongLong();
  count->lost = q.value(1).toLongLong();
  count->held = q.value(2).toLongLong();
  return true;
}

// Adds to the job's passed and lost chips.
bool AddToJobCount(QSqlDatabase& db, const QString& job, const QString& revision, qint64 passed, qint64 lost,
                   QSqlError* error) {
  QSqlQuery q(db);
  q.prepare(QStringLiteral("INSERT INTO job_counts (job, revision, passed, lost) VALUES (?, ?, ?, ?) "
                           "ON CONFLICT (job, revision) DO UPDATE SET passed = passed + excluded.passed, "
                           "lost = lost + excluded.lost"));
  q.addBindValue(job);
  q.addBindValue(revision);
  q.addBindValue(passed);
  q.addBindValue(lost);
  if (q.exec()) return true;
  *error = q.lastError();
  return false;
}

}  // namespace

bool StationDb::holdJobChips(const QString& job, const QString& revision, int quantity, int chips,
                             const QString& holder, qint64 pid, const std::function<bool(const QString& holder)>& ended,
                             qint64* holdId, JobCount* count, QString* reason) {
  *holdId = 0;
  failure_ = Failure::None;
  const auto sqlFailure = [this, reason](const QSqlError& error) { return rollBack(FailureOf(error), error, reason); };
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q.lastError());

  // The holds of programs that ended: their chips are counted as lost.
  struct Held {
    qint64 id;
    QString job, revision, holder;
    qint64 chips;
  };
  std::vector<Held> holds;
  QSqlQuery others(db_);
  others.prepare(QStringLiteral("SELECT hold_id, job, revision, holder, chips FROM job_holds WHERE holder <> ?"));
  others.addBindValue(holder);
  if (!others.exec()) return sqlFailure(others.lastError());
  while (others.next())
    holds.push_back({others.value(0).toLongLong(), others.value(1).toString(), others.value(2).toString(),
                     others.value(3).toString(), others.value(4).toLongLong()});
  others.finish();
  QSqlError error;
  std::vector<QString> gone, alive;
  for (const Held& h : holds) {
    const bool isGone = std::find(gone.begin(), gone.end(), h.holder) != gone.end();
    if (!isGone && std::find(alive.begin(), alive.end(), h.holder) != alive.end()) continue;
    if (!isGone) {
      if (!ended(h.holder)) {
        alive.push_back(h.holder);
        continue;
      }
      gone.push_back(h.holder);
    }
    QSqlQuery drop(db_);
    drop.prepare(QStringLiteral("DELETE FROM job_holds WHERE hold_id = ?"));
    drop.addBindValue(h.id);
    if (!drop.exec()) return sqlFailure(drop.lastError());
    if (!AddToJobCount(db_, h.job, h.revision, 0, h.chips, &error)) return sqlFailure(error);
  }

  JobCount now;
  if (!ReadJobCount(db_, job, revision, &now, &error)) return sqlFailure(error);
  if (count) *count = now;
  if (now.used() + chips <= quantity) {
    QSqlQuery hold(db_);
    hold.prepare(QStringLiteral(
        "INSERT INTO job_holds (job, revision, chips, holder, pid, started_ms) VALUES (?, ?, ?, ?, ?, ?)"));
    hold.addBindValue(job);
    hold.addBindValue(revision);
    hold.addBindValue(chips);
    hold.addBindValue(holder);
    hold.addBindValue(pid);
    hold.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!hold.exec()) return sqlFailure(hold.lastError());
    *holdId = hold.lastInsertId().toLongLong();
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q.lastError());
  return true;
}

bool StationDb::settleJobHold(qint64 holdId, int passed, QString* reason) {
  failure_ = Failure::None;
  const auto sqlFailure = [this, reason](const QSqlError& error) { return rollBack(BusyOrOther(error), error, reason); };
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) return sqlFailure(q.lastError());
  QSqlQuery hold(db_);
  hold.prepare(QStringLiteral("SELECT job, revision, chips FROM job_holds WHERE hold_id = ?"));
  hold.addBindValue(holdId);
  if (!hold.exec()) return sqlFailure(hold.lastError());
  if (hold.next()) {
    const QString job = hold.value(0).toString();
    const QString revision = hold.value(1).toString();
    const qint64 chips = hold.value(2).toLongLong();
    hold.finish();
    QSqlQuery drop(db_);
    drop.prepare(QStringLiteral("DELETE FROM job_holds WHERE hold_id = ?"));
    drop.addBindValue(holdId);
    if (!drop.exec()) return sqlFailure(drop.lastError());
    QSqlError error;
    // Never more than it held.
    const qint64 counted = passed < 0 ? chips : std::min<qint64>(passed, chips);
    if (!AddToJobCount(db_, job, revision, counted, 0, &error)) return sqlFailure(error);
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(q.lastError());
  return true;
}

std::optional<StationDb::JobCount> StationDb::jobCount(const QString& job, const QString& revision) {
  JobCount count;
  QSqlError error;
  if (!ReadJobCount(db_, job, revision, &count, &error)) return std::nullopt;
  return count;
}

// Gathers every problem it finds and does not stop at the first, except when the integrity check
// cannot run at all. The counts are filled in even when there are problems.
StationDb::Check StationDb::check() {
  Check c;
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("PRAGMA integrity_check"))) {
    c.problems << ErrorText(q.lastError());
    return c;
  }
  while (q.next()) {
    const QString line = q.value(0).toString();
    // SQLite answers with the single row "ok", or with one row for each problem.
    if (line != QLatin1String("ok")) c.problems << line;
  }
  // A count that fails returns 0 but also adds a problem, so that 0 cannot pass for a good result.
  const auto count = [this, &c](const QString& sql) -> qint64 {
    QSqlQuery n(db_);
    if (!n.exec(sql) || !n.next()) {
      c.problems << ErrorText(n.lastError());
      return 0;
    }
    return n.value(0).toLongLong();
  };
  c.runs = count(QStringLiteral("SELECT count(*) FROM runs"));
  c.boxes = count(QStringLiteral("SELECT count(*) FROM boxes"));
  // Only counted and not a problem: a run can end before any box got a verdict, as with run_end
  // "no_box".
  c.runsWithoutBoxes =
      count(QStringLiteral("SELECT count(*) FROM runs r WHERE NOT EXISTS (SELECT 1 FROM boxes b WHERE b.run_id = r.run_id)"));
  // SQLite enforces foreign keys per connection, so a program that did not switch them on can
  // leave such rows.
  const qint64 orphans =
      count(QStringLiteral("SELECT count(*) FROM boxes b WHERE NOT EXISTS (SELECT 1 FROM runs r WHERE r.run_id = b.run_id)"));
  if (orphans > 0) c.problems << QStringLiteral("%1 box row(s) belong to no run").arg(orphans);
  // The table has no constraint on the verdict, so this list is the check. A new verdict must be
  // added here, or its rows are reported as a problem.
  const qint64 badVerdicts = count(QStringLiteral(
      "SELECT count(*) FROM boxes WHERE verdict NOT IN ('pass', 'fail', 'not_reopened', 'interrupted')"));
  if (badVerdicts > 0) c.problems << QStringLiteral("%1 box row(s) with an unknown verdict").arg(badVerdicts);
  const auto groups = [this](const QString& sql) {
    std::vector<std::pair<QString, qint64>> out;
    QSqlQuery g(db_);
    if (g.exec(sql))
      while (g.next()) out.emplace_back(g.value(0).toString(), g.value(1).toLongLong());
    return out;
  };
  c.runsByEnd = groups(QStringLiteral("SELECT run_end, count(*) FROM runs GROUP BY run_end ORDER BY run_end"));
  c.boxesByVerdict = groups(QStringLiteral("SELECT verdict, count(*) FROM boxes GROUP BY verdict ORDER BY verdict"));
  // Has to come after the last step that can add a problem.
  c.ok = c.problems.isEmpty();
  return c;
}

bool StationDb::MoveAside(const QString& path, QString* movedTo, QString* reason) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
  // The time to the millisecond keeps the names of files moved at different moments apart;
  // QFile::rename() does not overwrite an existing file.
  const QString target = path + QStringLiteral(".broken-") + stamp;
  QFile file(path);
  // The main file goes first: if it cannot be moved, its journals stay beside it and nothing has
  // changed.
  if (!file.rename(target)) {
    if (reason) *reason = file.errorString();
    return false;
  }
  // A journal left beside a file that is no database belongs to it, not to the new one.
  for (const char* suffix : {"-wal", "-journal"}) {
    QFile journal(path + QLatin1String(suffix));
    // The suffix goes after the new name, where SQLite looks for the journal, so the moved file
    // and its journal still belong together.
    if (journal.exists()) journal.rename(target + QLatin1String(suffix));
  }
  // This is only the index of the WAL, which SQLite builds again from the WAL itself, so it is
  // deleted and not kept.
  QFile::remove(path + QStringLiteral("-shm"));
  if (movedTo) *movedTo = target;
  return true;
}

}  // namespace kesto
