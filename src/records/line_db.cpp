#include "records/line_db.h"

#include "records/pq_link.h"
#include "records/record_fields.h"
#include "records/sql_connections.h"
#include "records/sql_values.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <limits>

namespace kesto {
namespace {

// The line database's schema, one step per version, as the station's.
const char* const kLineMigrations[] = {
    // 1: runs of every station, and their boxes.
    R"sql(
CREATE TABLE runs (
  run_id           TEXT PRIMARY KEY,
  station          TEXT NOT NULL,
  front_end        TEXT NOT NULL,
  started_ms       BIGINT NOT NULL,
  ended_ms         BIGINT,
  image_file       TEXT,
  image_size       BIGINT,
  image_sha256     TEXT,
  generation       TEXT,
  program          BOOLEAN NOT NULL,
  verify           BOOLEAN NOT NULL,
  latency_timer_ms INTEGER,
  program_version  TEXT,
  library_version  TEXT,
  operator         TEXT,
  work_order       TEXT,
  simulated        BOOLEAN NOT NULL,
  run_end          TEXT NOT NULL,
  received_at      TIMESTAMPTZ NOT NULL DEFAULT now()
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
  write_s       DOUBLE PRECISION,
  verify_s      DOUBLE PRECISION,
  leds          TEXT,
  PRIMARY KEY (run_id, slot)
);
CREATE INDEX runs_by_station_start ON runs(station, started_ms);
CREATE INDEX runs_by_start ON runs(started_ms)
)sql",
    // 2: the serial number written into each chip, and the one a verify-only run read back
    // (NULL: nothing read back; an empty text: the field was blank).
    R"sql(
ALTER TABLE boxes ADD COLUMN serial TEXT;
ALTER TABLE boxes ADD COLUMN serial_found TEXT
)sql",
    // 3: the words a run holds, as the server's own rule: every word the stations write, and
    // nothing else (a run with another is refused, and set aside by its station); the error's
    // facts as JSON the server reads; one version row; the box results by run and by box, as
    // the reports read them. The rules hold for every row from now on (NOT VALID): rows the
    // server already has, which an older import may have given other words, are kept as they
    // are, so that no database is kept from coming forward by them (a DBA may VALIDATE each
    // rule once those rows are mended). The version row is written again after the steps.
    R"sql(
ALTER TABLE boxes ALTER COLUMN error_fields TYPE jsonb USING NULLIF(error_fields, '')::jsonb;
ALTER TABLE runs ADD CONSTRAINT runs_front_end CHECK (front_end IN ('window', 'cli')) NOT VALID;
ALTER TABLE runs ADD CONSTRAINT runs_run_end CHECK (run_end IN ('results', 'interrupted', 'watch_ended', 'no_options',
  'image_not_loaded', 'no_box', 'generation_mismatch', 'serial_refused', 'serials_exhausted', 'box_count_refused')) NOT VALID;
ALTER TABLE runs ADD CONSTRAINT runs_latency_timer CHECK (latency_timer_ms BETWEEN 1 AND 255) NOT VALID;
ALTER TABLE boxes ADD CONSTRAINT boxes_verdict CHECK (verdict IN ('pass', 'fail', 'not_reopened', 'interrupted')) NOT VALID;
ALTER TABLE boxes ADD CONSTRAINT boxes_chip CHECK (chip IN ('SNX1', 'SNX2')) NOT VALID;
ALTER TABLE boxes ADD CONSTRAINT boxes_leds CHECK (leds IN ('pass', 'fail')) NOT VALID;
ALTER TABLE boxes ADD CONSTRAINT boxes_error_fields CHECK (jsonb_typeof(error_fields) = 'object') NOT VALID;
DELETE FROM kesto_schema;
CREATE UNIQUE INDEX kesto_schema_one_row ON kesto_schema ((true));
CREATE INDEX boxes_by_run_result ON boxes(run_id, verdict, location_id, error_code);
CREATE INDEX boxes_by_result ON boxes(location_id, verdict, error_code)
)sql",
    // 4: the runs and box results as the reports read them, kept by the server as the rows
    // come and go: each run's facts a report reads with its box results counted by verdict
    // (run_facts), and the box results of each station's UTC day by simulated or not, image,
    // box, slot, verdict and error code (a report reads a span's whole days from these, and from
    // the rows only the runs of its part days at either end). The server writes them for
    // whoever inserts or deletes runs and box results (a station needs no right on them), from
    // the rows already there too; the roles that read the runs may read them. The sums of a
    // line's year of rows take a minute or so, past the bound of a statement, once.
    R"sql(
SET LOCAL statement_timeout = '30min';
SET LOCAL work_mem = '256MB';
CREATE TABLE run_facts (
  run_id       TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
  station      TEXT NOT NULL,
  started_ms   BIGINT NOT NULL,
  ended_ms     BIGINT,
  image_file   TEXT,
  image_sha256 TEXT,
  operator     TEXT,
  work_order   TEXT,
  simulated    BOOLEAN NOT NULL,
  run_end      TEXT NOT NULL,
  boxes        BIGINT NOT NULL DEFAULT 0,
  pass         BIGINT NOT NULL DEFAULT 0,
  fail         BIGINT NOT NULL DEFAULT 0,
  not_reopened BIGINT NOT NULL DEFAULT 0,
  interrupted  BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX run_facts_by_start ON run_facts(started_ms);
CREATE INDEX run_facts_simulated ON run_facts(station) WHERE simulated;
CREATE FUNCTION kesto_runs_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
BEGIN
  INSERT INTO run_facts (run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end)
    SELECT run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end
    FROM changed_runs;
  RETURN NULL;
END
$$;
CREATE TRIGGER runs_added AFTER INSERT ON runs REFERENCING NEW TABLE AS changed_runs
  FOR EACH STATEMENT EXECUTE FUNCTION kesto_runs_changed();
CREATE TABLE day_box_results (
  station      TEXT NOT NULL,
  day          BIGINT NOT NULL,
  simulated    BOOLEAN NOT NULL,
  image_file   TEXT NOT NULL,
  image_sha256 TEXT NOT NULL,
  location_id  TEXT NOT NULL,
  slot         INTEGER NOT NULL,
  verdict      TEXT NOT NULL,
  error_code   TEXT NOT NULL,
  results      BIGINT NOT NULL,
  PRIMARY KEY (station, day, simulated, image_file, image_sha256, location_id, slot, verdict, error_code)
);
CREATE FUNCTION kesto_box_results_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
DECLARE
  direction BIGINT := CASE WHEN TG_OP = 'INSERT' THEN 1 ELSE -1 END;
BEGIN
  UPDATE run_facts f SET boxes = f.boxes + c.boxes, pass = f.pass + c.pass, fail = f.fail + c.fail,
      not_reopened = f.not_reopened + c.not_reopened, interrupted = f.interrupted + c.interrupted
    FROM (SELECT run_id, direction * count(*) AS boxes, direction * count(*) FILTER (WHERE verdict = 'pass') AS pass,
                 direction * count(*) FILTER (WHERE verdict = 'fail') AS fail,
                 direction * count(*) FILTER (WHERE verdict = 'not_reopened') AS not_reopened,
                 direction * count(*) FILTER (WHERE verdict = 'interrupted') AS interrupted
          FROM changed_boxes GROUP BY run_id) c
    WHERE f.run_id = c.run_id;
  INSERT INTO day_box_results AS t (station, day, simulated, image_file, image_sha256, location_id, slot, verdict, error_code, results)
    SELECT r.station, (r.started_ms - ((r.started_ms % 86400000) + 86400000) % 86400000) / 86400000, r.simulated,
           coalesce(r.image_file, ''), coalesce(r.image_sha256, ''), b.location_id, b.slot, b.verdict, coalesce(b.error_code, ''),
           direction * count(*)
    FROM changed_boxes b JOIN runs r ON r.run_id = b.run_id
    GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9
    ON CONFLICT (station, day, simulated, image_file, image_sha256, location_id, slot, verdict, error_code)
      DO UPDATE SET results = t.results + excluded.results;
  RETURN NULL;
END
$$;
CREATE TRIGGER boxes_added AFTER INSERT ON boxes REFERENCING NEW TABLE AS changed_boxes
  FOR EACH STATEMENT EXECUTE FUNCTION kesto_box_results_changed();
CREATE TRIGGER boxes_removed AFTER DELETE ON boxes REFERENCING OLD TABLE AS changed_boxes
  FOR EACH STATEMENT EXECUTE FUNCTION kesto_box_results_changed();
INSERT INTO run_facts
  SELECT r.run_id, r.station, r.started_ms, r.ended_ms, r.image_file, r.image_sha256, r.operator, r.work_order, r.simulated,
         r.run_end, coalesce(c.boxes, 0), coalesce(c.pass, 0), coalesce(c.fail, 0), coalesce(c.not_reopened, 0),
         coalesce(c.interrupted, 0)
  FROM runs r LEFT JOIN (SELECT run_id, count(*) AS boxes, count(*) FILTER (WHERE verdict = 'pass') AS pass,
                                count(*) FILTER (WHERE verdict = 'fail') AS fail,
                                count(*) FILTER (WHERE verdict = 'not_reopened') AS not_reopened,
                                count(*) FILTER (WHERE verdict = 'interrupted') AS interrupted
                         FROM boxes GROUP BY run_id) c ON c.run_id = r.run_id;
INSERT INTO day_box_results (station, day, simulated, image_file, image_sha256, location_id, slot, verdict, error_code, results)
  SELECT r.station, (r.started_ms - ((r.started_ms % 86400000) + 86400000) % 86400000) / 86400000, r.simulated,
         coalesce(r.image_file, ''), coalesce(r.image_sha256, ''), b.location_id, b.slot, b.verdict, coalesce(b.error_code, ''),
         count(*)
  FROM boxes b JOIN runs r ON r.run_id = b.run_id
  GROUP BY 1, 2, 3, 4, 5, 6, 7, 8, 9;
DO $$
DECLARE
  reader TEXT;
BEGIN
  FOR reader IN SELECT DISTINCT grantee FROM information_schema.role_table_grants
                WHERE table_schema = current_schema() AND table_name = 'runs' AND privilege_type = 'SELECT'
                  AND grantee <> current_user LOOP
    EXECUTE format('GRANT SELECT ON run_facts, day_box_results TO %I', reader);
  END LOOP;
END
$$
)sql",
    // 5: whether a run was of every box together ("gang") or of one box on its own
    // ("independent"), in the runs and in their facts, with the two words as the rule; the
    // runs already there were all of the boxes together (the column's default gives them the
    // word without rewriting the tables; the rule's check of them reads the runs once). Runs
    // that have the column already (their facts made again from them) keep it as it is.
    R"sql(
ALTER TABLE runs ADD COLUMN IF NOT EXISTS mode TEXT NOT NULL DEFAULT 'gang'
  CONSTRAINT runs_mode CHECK (mode IN ('gang', 'independent'));
ALTER TABLE run_facts ADD COLUMN mode TEXT NOT NULL DEFAULT 'gang';
UPDATE run_facts f SET mode = r.mode FROM runs r WHERE r.run_id = f.run_id AND r.mode <> 'gang';
CREATE OR REPLACE FUNCTION kesto_runs_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
BEGIN
  INSERT INTO run_facts (run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end,
                         mode)
    SELECT run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end, mode
    FROM changed_runs;
  RETURN NULL;
END
$$
)sql",
    // 6: the job a run was under (its name, revision and the job file's SHA-256; NULL for a
    // run without one) and the operating-system account that ran it (NULL for the runs
    // already there), in the runs; the job's name and revision in their facts too, as the
    // reports group runs by job. No table is rewritten (the new columns are NULL for the rows
    // already there). Runs that have the columns already (their facts made again from them, as
    // the sums of step 4 are) keep them as they are.
    R"sql(
ALTER TABLE runs ADD COLUMN IF NOT EXISTS job_name TEXT;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS job_revision TEXT;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS job_sha256 TEXT;
ALTER TABLE runs ADD COLUMN IF NOT EXISTS os_user TEXT;
ALTER TABLE run_facts ADD COLUMN job_name TEXT;
ALTER TABLE run_facts ADD COLUMN job_revision TEXT;
UPDATE run_facts f SET job_name = r.job_name, job_revision = r.job_revision FROM runs r
  WHERE r.run_id = f.run_id AND r.job_name IS NOT NULL;
CREATE OR REPLACE FUNCTION kesto_runs_changed() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
BEGIN
  INSERT INTO run_facts (run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end,
                         mode, job_name, job_revision)
    SELECT run_id, station, started_ms, ended_ms, image_file, image_sha256, operator, work_order, simulated, run_end, mode,
           job_name, job_revision
    FROM changed_runs;
  RETURN NULL;
END
$$
)sql",
    // 7: the stations' audit trails, each row once by its station and the station's own id of
    // it; the roles that insert runs may insert them, those that read runs may read them. A
    // database brought back to an earlier version by hand keeps its rows.
    R"sql(
CREATE TABLE IF NOT EXISTS audit (
  station         TEXT NOT NULL,
  id              BIGINT NOT NULL,
  at_ms           BIGINT NOT NULL,
  os_user         TEXT NOT NULL,
  program         TEXT NOT NULL,
  program_version TEXT,
  what            TEXT NOT NULL,
  from_value      TEXT,
  to_value        TEXT,
  received_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (station, id)
);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(at_ms);
DO $$
DECLARE
  grantee_role TEXT;
  right_name TEXT;
BEGIN
  FOR grantee_role, right_name IN SELECT DISTINCT grantee, privilege_type FROM information_schema.role_table_grants
                WHERE table_schema = current_schema() AND table_name = 'runs' AND privilege_type IN ('SELECT', 'INSERT')
                  AND grantee <> current_user LOOP
    EXECUTE format('GRANT %s ON audit TO %I', right_name, grantee_role);
  END LOOP;
END
$$
)sql",
    // 8: a run refused at its start by its job's quantity ('quantity_refused') is one of the
    // words a run holds; the rule holds for every row from now on, as the one it replaces.
    R"sql(
ALTER TABLE runs DROP CONSTRAINT runs_run_end;
ALTER TABLE runs ADD CONSTRAINT runs_run_end CHECK (run_end IN ('results', 'interrupted', 'watch_ended', 'no_options',
  'image_not_loaded', 'no_box', 'generation_mismatch', 'serial_refused', 'serials_exhausted', 'box_count_refused',
  'quantity_refused')) NOT VALID
)sql",
};
constexpr int kLineSchemaVersion = static_cast<int>(sizeof(kLineMigrations) / sizeof(kLineMigrations[0]));
// Runs a statement: with ten boxes each, 2,000 box rows and 32,000 values, within the
// server's 65,535 values a statement.
constexpr std::size_t kRunsPerStatement = 200;
// The advisory lock that keeps two stations from making the schema at once.
constexpr qint64 kSchemaLockKey = 0x4b4553544f31LL;  // "KESTO1"

// The server's SQLSTATE of a failed statement, as the sender acts on it.
LineDb::Failure FailureOfState(const QString& state, LineDb::Failure otherwise) {
  using F = LineDb::Failure;
  // Data exceptions (a NUL in a text, a text the encoding cannot hold, a number out of range)
  // and constraint violations: the rows' values, not the server.
  if (state.startsWith(QLatin1String("22")) || state.startsWith(QLatin1String("23"))) return F::Content;
  if (state == QLatin1String("57014") || state == QLatin1String("55P03")) return F::Timeout;  // statement, lock timeout
  if (state == QLatin1String("42501")) return F::Right;                                      // insufficient privilege
  if (state == QLatin1String("28P01")) return F::Password;
  if (state.startsWith(QLatin1String("28"))) return F::Right;  // no entry of the server's allows the user
  if (state.startsWith(QLatin1String("08"))) return F::Connect;
  return otherwise;
}

// A connection that failed: libpq says why only in words (the server's in English here).
LineDb::Failure FailureOfConnect(const QString& text) {
  if (text.contains(QLatin1String("password authentication failed")) || text.contains(QLatin1String("no password supplied")))
    return LineDb::Failure::Password;
  if (text.contains(QLatin1String("permission denied")) || text.contains(QLatin1String("no pg_hba.conf entry")))
    return LineDb::Failure::Right;
  return LineDb::Failure::Connect;
}

// A step's statements, split at each ';' outside a $$-quoted body (a function's).
QStringList MigrationStatements(const QString& step) {
  QStringList statements;
  QString statement;
  for (const QString& piece : step.split(QLatin1Char(';'))) {
    if (!statement.isEmpty()) statement += QLatin1Char(';');
    statement += piece;
    if (statement.count(QLatin1String("$$")) % 2 == 0) {
      statements << statement;
      statement.clear();
    }
  }
  if (!statement.isEmpty()) statements << statement;
  return statements;
}

using sql::ErrorText;
using sql::Text;

}  // namespace

int LineDb::CurrentSchemaVersion() { return kLineSchemaVersion; }

QString LineDb::FailureWords(Failure failure) {
  switch (failure) {
    case Failure::None: return {};
    case Failure::Refused: return QStringLiteral("connection string refused");
    case Failure::Connect: return QStringLiteral("server not reached");
    case Failure::Password: return QStringLiteral("wrong password");
    case Failure::Right: return QStringLiteral("missing right");
    case Failure::Newer: return QStringLiteral("newer schema on the server");
    case Failure::Timeout: return QStringLiteral("no answer in time");
    case Failure::Content: return QStringLiteral("values refused");
    case Failure::Other: break;
  }
  return QStringLiteral("server error");
}

// Returns the reason a string is not accepted, or an empty text when it may be used. The reasons
// never quote the string itself.
QString LineDb::Refusal(const QString& conninfo) {
  const QString trimmed = conninfo.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("the connection string is empty");
  if (trimmed.startsWith(QLatin1String("postgres://")) || trimmed.startsWith(QLatin1String("postgresql://")))
    return QStringLiteral("give the connection as key=value pairs (host=... port=... dbname=... user=...), not as a URI");
  // The word must start the string or follow white space, and an equals sign must come after it:
  // "user=a Password = x" is refused, "dbname=password" is not.
  static const QRegularExpression password(QStringLiteral("(^|\\s)password\\s*="), QRegularExpression::CaseInsensitiveOption);
  if (password.match(trimmed).hasMatch())
    return QStringLiteral("the connection string holds a password; put it in the password file (~/.pgpass, or the "
                          "file PGPASSFILE names), a service file (PGSERVICEFILE, with service=NAME in the string) or "
                          "PGPASSWORD in the station's environment, never in the settings");
  // A value is either quoted, with backslash escapes, or a bare run without spaces, quotes or
  // semicolons. So "host=db port=5432" passes, while "host=db port" and "host=db;port=5432" do
  // not.
  static const QRegularExpression pair(QStringLiteral("^\\s*([A-Za-z_]+\\s*=\\s*('([^'\\\\]|\\\\.)*'|[^\\s';]+)\\s*)+$"));
  if (!pair.match(trimmed).hasMatch()) return QStringLiteral("the connection string is not key=value pairs");
  return {};
}

// Qt looks connections up by name across the whole process, so the random part keeps two objects
// from sharing one.
LineDb::LineDb(QString conninfo)
    : conninfo_(std::move(conninfo)),
      connection_(QStringLiteral("kesto-line-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

LineDb::~LineDb() {
  if (db_.isValid()) {
    db_.close();
    // Qt expects no QSqlDatabase handle to refer to a connection when it is removed, so the member
    // is emptied before the name is given up.
    db_ = QSqlDatabase();
  }
  RemoveSqlConnection(connection_);
}

// Always false, so that callers can return its result directly; reason may be null.
bool LineDb::fail(Failure failure, const QString& text, QString* reason) {
  failure_ = failure;
  if (reason) *reason = text;
  return false;
}

bool LineDb::open(QString* reason) {
  failure_ = Failure::None;
  const QString refusal = Refusal(conninfo_);
  if (!refusal.isEmpty()) return fail(Failure::Refused, refusal, reason);
  if (!SqlDriverAvailable(QStringLiteral("QPSQL")))
    return fail(Failure::Other, QStringLiteral("Qt's PostgreSQL driver is not installed (Debian's libqt6sql6-psql)"), reason);
  db_ = AddSqlConnection(QStringLiteral("QPSQL"), connection_);
  // The driver passes its connect options to libpq as they stand (spaces for its ';').
  db_.setConnectOptions(conninfo_.trimmed());
  if (!db_.open()) {
    const QString text = ErrorText(db_.lastError());
    return fail(FailureOfConnect(text), text, reason);
  }
  return boundStatements(reason) && migrate(reason);
}

// The server's bound of every statement of this connection: the connection string's own,
// else ours (a bound of 0, none, is never left).
bool LineDb::boundStatements(QString* reason) {
  QSqlQuery q(db_);
  // The server's notices and warnings (a trigger's, an "already exists, skipping") are no
  // news to the station, and libpq would print them on its standard error: only errors come.
  if (!q.exec(QStringLiteral("SET client_min_messages = error")))
    return fail(FailureOfState(q.lastError().nativeErrorCode(), Failure::Other), ErrorText(q.lastError()), reason);
  if (!q.exec(QStringLiteral("SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'")) || !q.next())
    return fail(FailureOfState(q.lastError().nativeErrorCode(), Failure::Other), ErrorText(q.lastError()), reason);
  const qint64 own = q.value(0).toLongLong();
  if (own > 0) {
    statementTimeoutMs_ = static_cast<int>(std::min<qint64>(own, std::numeric_limits<int>::max() - kLineAnswerGraceMs));
    return true;
  }
  statementTimeoutMs_ = kLineStatementTimeoutMs;
  if (!q.exec(QStringLiteral("SET statement_timeout = %1").arg(statementTimeoutMs_)))
    return fail(FailureOfState(q.lastError().nativeErrorCode(), Failure::Other), ErrorText(q.lastError()), reason);
  return true;
}

// Gives 0 when the table cannot be read or has no row, which migrate takes as a database with no
// step done.
int LineDb::schemaVersion() {
  QSqlQuery q(db_);
  if (!q.exec(QStringLiteral("SELECT version FROM kesto_schema")) || !q.next()) return 0;
  return q.value(0).toInt();
}

// The schema is made and brought forward here by a role that may (the owner of the tables,
// or in a line of one role that role). A station that cannot read the schema's version says
// so in the server's words and tries nothing else: it never takes "cannot read" for "none".
bool LineDb::migrate(QString* reason) {
  QSqlQuery q(db_);
  bool inTransaction = false;
  const auto sqlFailure = [&](const QString& what) {
    QString text = what + QStringLiteral(": ") + ErrorText(q.lastError());
    Failure failure = FailureOfState(q.lastError().nativeErrorCode(), Failure::Other);
    if (failure == Failure::Content) failure = Failure::Other;
    if (failure == Failure::Right && what.startsWith(QLatin1String("schema version")))
      text += QStringLiteral(" (the owner of the line database's tables makes them and brings them forward with "
                             "\"kesto-cli records line-setup\")");
    if (inTransaction) QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    return fail(failure, text, reason);
  };
  // The version in kesto_schema; 0 when the table is not there. False when it cannot be read.
  const auto readVersion = [&](int* version) {
    // From the catalog as the statement's snapshot has it (to_regclass may answer from a cache
    // of this connection's that a table made meanwhile by another station has not reached).
    if (!q.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() "
                               "AND tablename = 'kesto_schema')")) ||
        !q.next())
      return false;
    *version = 0;
    if (!q.value(0).toBool()) return true;
    if (!q.exec(QStringLiteral("SELECT coalesce(max(version), 0) FROM kesto_schema")) || !q.next()) return false;
    *version = q.value(0).toInt();
    return true;
  };
  int version = 0;
  if (!readVersion(&version)) return sqlFailure(QStringLiteral("the line database's schema version cannot be read"));
  const auto newer = [&] {
    return fail(Failure::Newer,
                QStringLiteral("the line database has schema version %1, this station's program knows %2: update the "
                               "station's program; nothing is sent until then")
                    .arg(version)
                    .arg(kLineSchemaVersion),
                reason);
  };
  if (version == kLineSchemaVersion) return true;
  if (version > kLineSchemaVersion) return newer();
  if (!q.exec(QStringLiteral("BEGIN"))) return sqlFailure(QStringLiteral("schema"));
  inTransaction = true;
  if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLockKey))) return sqlFailure(QStringLiteral("schema lock"));
  // Another station may have made or brought it forward meanwhile.
  if (!readVersion(&version)) return sqlFailure(QStringLiteral("the line database's schema version cannot be read"));
  if (version > kLineSchemaVersion) {
    QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    return newer();
  }
  if (version == 0 && !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS kesto_schema (version INTEGER NOT NULL)")))
    return sqlFailure(QStringLiteral("schema version 1"));
  for (int step = version; step < kLineSchemaVersion; ++step) {
    for (const QString& statement : MigrationStatements(QString::fromUtf8(kLineMigrations[step]))) {
      if (statement.trimmed().isEmpty()) continue;
      if (!q.exec(statement)) return sqlFailure(QStringLiteral("schema version %1").arg(step + 1));
    }
  }
  if (version < kLineSchemaVersion) {
    if (!q.exec(QStringLiteral("DELETE FROM kesto_schema")) ||
        !q.exec(QStringLiteral("INSERT INTO kesto_schema (version) VALUES (%1)").arg(kLineSchemaVersion)))
      return sqlFailure(QStringLiteral("schema version %1").arg(kLineSchemaVersion));
  }
  if (!q.exec(QStringLiteral("COMMIT"))) return sqlFailure(QStringLiteral("schema"));
  return true;
}

bool LineDb::grantStations(const QString& role, QString* reason) {
  failure_ = Failure::None;
  if (role.trimmed().isEmpty() || role.contains(QChar(u'\0')))
    return fail(Failure::Refused, QStringLiteral("no stations' role named"), reason);
  QString quoted = role;
  quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
  quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
  QSqlQuery q(db_);
  // What a station does: read the schema's version, insert its runs (a run already there is
  // left alone, which needs no more), and read the runs for the line's reports.
  const QString statements[] = {
      QStringLiteral("BEGIN"),
      QStringLiteral("GRANT SELECT ON kesto_schema TO %1").arg(quoted),
      QStringLiteral("GRANT SELECT, INSERT ON runs, boxes TO %1").arg(quoted),
      QStringLiteral("GRANT SELECT ON run_facts, day_box_results TO %1").arg(quoted),
      QStringLiteral("GRANT SELECT, INSERT ON audit TO %1").arg(quoted),
      QStringLiteral("COMMIT"),
  };
  for (const QString& statement : statements) {
    if (!q.exec(statement)) {
      const QString text = ErrorText(q.lastError());
      const Failure failure = FailureOfState(q.lastError().nativeErrorCode(), Failure::Other);
      QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
      return fail(failure == Failure::Content ? Failure::Other : failure, text, reason);
    }
  }
  return true;
}

bool LineDb::insertRuns(const std::vector<RunRow>& runs, QString* reason, const std::function<bool()>& stop) {
  failure_ = Failure::None;
  PqLink link(db_);
  if (!link.unusable().isEmpty()) return fail(Failure::Other, link.unusable(), reason);
  const int limitMs = statementTimeoutMs_ + kLineAnswerGraceMs;
  const auto failed = [this, reason](const PqLink::Result& r) {
    if (!r.answered) {
      // No answer (in time, or before the stop), or no connection: the connection is given up,
      // and with it the transaction on the server; the next pass makes a new one.
      db_.close();
      return fail(r.timedOut ? Failure::Timeout : Failure::Connect, r.error, reason);
    }
    return fail(FailureOfState(r.sqlState, Failure::Other), r.error, reason);
  };
  const auto run = [&](const QString& sql, const QVariantList& values = {}) {
    const PqLink::Result r = link.exec(sql, values, limitMs, stop);
    if (r.ok) return true;
    const bool done = failed(r);
    if (r.answered) link.exec(QStringLiteral("ROLLBACK"), {}, limitMs, stop);
    return done;
  };
  // Many rows a statement: a round trip to the server per statement, not per row. A row is
  // `before` columns of its own (the box's run) and then `fields`; the server takes the text
  // of an object as jsonb.
  const auto insert = [&](const QString& head, std::span<const RecordField> fields, int before, const QString& tail,
                          const QVariantList& values) {
    if (values.isEmpty()) return true;
    const int columns = before + static_cast<int>(fields.size());
    QStringList tuples;
    int next = 1;
    for (int row = 0; row < values.size() / columns; ++row) {
      QStringList marks;
      for (int c = 0; c < columns; ++c) {
        const bool json = c >= before && fields[static_cast<std::size_t>(c - before)].kind == FieldKind::Object;
        marks << QStringLiteral("$%1").arg(next++) + (json ? QStringLiteral("::jsonb") : QString());
      }
      tuples << QLatin1Char('(') + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return run(head + tuples.join(QLatin1Char(',')) + tail, values);
  };
  if (!run(QStringLiteral("BEGIN"))) return false;
  for (std::size_t first = 0; first < runs.size(); first += kRunsPerStatement) {
    QVariantList runValues;
    QVariantList boxValues;
    const std::size_t last = std::min(runs.size(), first + kRunsPerStatement);
    for (std::size_t i = first; i < last; ++i) {
      const RunRow& r = runs[i];
      for (const RecordField& f : RunFields()) runValues << SqlValue(f, FieldValue(f, r), SqlStore::Line);
      for (const BoxRow& b : r.boxes) {
        boxValues << Text(r.runId);
        for (const RecordField& f : BoxFields()) boxValues << SqlValue(f, FieldValue(f, b), SqlStore::Line);
      }
    }
    if (!insert(QStringLiteral("INSERT INTO runs (%1) VALUES ").arg(SqlColumnList(RunFields(), SqlStore::Line)), RunFields(),
                0, QStringLiteral(" ON CONFLICT (run_id) DO NOTHING"), runValues) ||
        !insert(QStringLiteral("INSERT INTO boxes (%1) VALUES ").arg(SqlColumnList(BoxFields(), SqlStore::Line, kBoxRunColumn)),
                BoxFields(), 1, QStringLiteral(" ON CONFLICT (run_id, slot) DO NOTHING"), boxValues))
      return false;
  }
  return run(QStringLiteral("COMMIT"));
}

bool LineDb::insertAudit(const std::vector<AuditRow>& rows, QString* reason, const std::function<bool()>& stop) {
  failure_ = Failure::None;
  if (rows.empty()) return true;
  PqLink link(db_);
  if (!link.unusable().isEmpty()) return fail(Failure::Other, link.unusable(), reason);
  const int limitMs = statementTimeoutMs_ + kLineAnswerGraceMs;
  const auto run = [&](const QString& sql, const QVariantList& values = {}) {
    const PqLink::Result r = link.exec(sql, values, limitMs, stop);
    if (r.ok) return true;
    if (!r.answered) {
      db_.close();  // as insertRuns: the connection is given up, and its transaction with it
      return fail(r.timedOut ? Failure::Timeout : Failure::Connect, r.error, reason);
    }
    fail(FailureOfState(r.sqlState, Failure::Other), r.error, reason);
    link.exec(QStringLiteral("ROLLBACK"), {}, limitMs, stop);
    return false;
  };
  constexpr int kColumns = 9;
  // Within the server's 65,535 values a statement.
  constexpr std::size_t kRowsPerStatement = 1000;
  if (!run(QStringLiteral("BEGIN"))) return false;
  for (std::size_t first = 0; first < rows.size(); first += kRowsPerStatement) {
    const std::size_t last = std::min(rows.size(), first + kRowsPerStatement);
    QStringList tuples;
    QVariantList values;
    int next = 1;
    for (std::size_t i = first; i < last; ++i) {
      const AuditRow& r = rows[i];
      QStringList marks;
      for (int c = 0; c < kColumns; ++c) marks << QStringLiteral("$%1").arg(next++);
      tuples << QLatin1Char('(') + marks.join(QLatin1Char(',')) + QLatin1Char(')');
      values << Text(r.station) << r.id << r.atMs << Text(r.osUser) << Text(r.program) << sql::TextOrNull(r.programVersion)
             << Text(r.what) << sql::TextOrNull(r.from) << sql::TextOrNull(r.to);
    }
    if (!run(QStringLiteral("INSERT INTO audit (station, id, at_ms, os_user, program, program_version, what, from_value, "
                            "to_value) VALUES ") +
                 tuples.join(QLatin1Char(',')) + QStringLiteral(" ON CONFLICT (station, id) DO NOTHING"),
             values))
      return false;
  }
  return run(QStringLiteral("COMMIT"));
}

}  // namespace kesto
