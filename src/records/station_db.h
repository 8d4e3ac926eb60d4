#pragma once
// The station database: every finished run of the station's programs, with a row per box,
// in one SQLite file (records.sqlite). Several programs of one station write it at the same
// time: WAL journal, a busy timeout, each run inserted in one transaction, exactly once by its
// run id. The schema's version is SQLite's user_version; a file of an older version is brought
// forward at open, one migration after the other, in one transaction. Every SQL text of the
// store is in station_db.cpp. One StationDb is used by one thread.

#include "records/audit_row.h"
#include "records/run_row.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kesto {

inline constexpr const char* kRecordsFileName = "records.sqlite";
// How long a writer waits for another program's transaction before it gives up.
inline constexpr int kRecordsBusyTimeoutMs = 2000;

class StationDb {
 public:
  explicit StationDb(QString path, int busyTimeoutMs = kRecordsBusyTimeoutMs);
  ~StationDb();
  StationDb(const StationDb&) = delete;
  StationDb& operator=(const StationDb&) = delete;

  // Why the last call failed.
  enum class Failure {
    None,
    NotADatabase,  // the file is no SQLite database, or a damaged one
    Newer,         // written by a later version of the program, whose schema this one does not know
    Busy,          // another program held the database past the busy timeout
    Other,         // read-only, full disk, no such folder, ...
  };

  // Opens the file (made when missing) and brings its schema to the current version. False
  // with the reason in *reason.
  bool open(QString* reason);
  // Inserts the run and its boxes in one transaction. A run id (or a run id and slot) already
  // there is kept as it is: the insert still succeeds, and *added says whether the run was new.
  bool insertRun(const RunRow& run, QString* reason, bool* added = nullptr);
  // Inserts every run in one transaction, as insertRun does each; *added counts the new ones.
  bool insertRuns(const std::vector<RunRow>& runs, QString* reason, int* added = nullptr);
  // Inserts runs[*next] onwards in one transaction, as insertRuns does, asking `more` after
  // each run whether to go on (at least one run goes in); *next is then the first run left
  // for another transaction.
  bool insertSomeRuns(const std::vector<RunRow>& runs, std::size_t* next, const std::function<bool()>& more,
                      QString* reason, int* added = nullptr);
  // The run with its boxes as stored; nullopt when it is not there.
  std::optional<RunRow> loadRun(const QString& runId);

  // SQLite's own integrity check, and what the tables hold.
  struct Check {
    bool ok = false;
    QStringList problems;  // the integrity check's lines, and rows that belong to no run
    qint64 runs = 0;
    qint64 boxes = 0;
    qint64 runsWithoutBoxes = 0;  // runs that ended before any box got a verdict
    std::vector<std::pair<QString, qint64>> runsByEnd;     // run_end word, count
    std::vector<std::pair<QString, qint64>> boxesByVerdict;  // verdict, count
  };
  Check check();
  qint64 boxCount();  // -1 when it cannot be read
  // Every box that got a serial number, with its verdict.
  struct SerialBox {
    QString serial;
    QString verdict;
    QString runId;
    int slot = 0;
  };
  std::vector<SerialBox> serialBoxes(bool* ok = nullptr);

  // Socket life: the insertions of each box's socket, by the box bridge's serial number (a box
  // row in which a chip was identified counts one as it goes in, once: a run inserted again
  // counts nothing; a run that began before the socket's replacement counts nothing either).
  // A box never counted has 0; nullopt when it cannot be read.
  std::optional<qint64> socketInsertions(const QString& serialNumber, QString* reason = nullptr);
  struct Socket {
    QString serialNumber;
    qint64 insertions = 0;
    std::optional<qint64> replacedMs;  // UTC ms of its last replacement; none: never replaced
    QString replacedBy;
  };
  // Every socket known, by serial number.
  std::vector<Socket> sockets(bool* ok = nullptr);
  // The socket of box `serialNumber` was replaced: its count back to 0, the replacement kept
  // with who and when and the count it had (*insertionsBefore). False for a box the records
  // do not know (no run of it was ever counted).
  bool replaceSocket(const QString& serialNumber, qint64 replacedMs, const QString& replacedBy, QString* reason,
                     qint64* insertionsBefore = nullptr);
  struct SocketReplacement {
    QString serialNumber;
    qint64 replacedMs = 0;
    QString replacedBy;
    qint64 insertions = 0;  // the count it had
  };
  // The replacements of box `serialNumber` (empty: of every box), oldest first.
  std::vector<SocketReplacement> socketReplacements(const QString& serialNumber = {});

  // The runs not yet in the line database, oldest first (the ones set aside not among them);
  // and what waits.
  std::vector<RunRow> unsentRuns(int limit);
  struct Waiting {
    qint64 runs = 0;
    std::optional<qint64> oldestStartedMs;  // UTC ms of the oldest run waiting
    qint64 setAside = 0;                    // runs the line database refused, kept here
    QString why;                            // what the sender's last pass met, in a few words; empty: nothing
    QString error;                          // and in full
    qint64 audit = 0;                       // audit rows not yet in the line database
  };
  Waiting waiting();
  // The runs are in the line database now.
  bool markSent(const QStringList& runIds, qint64 sentMs, QString* reason);
  // The line database refused the run for its values (`why`, the server's words): it waits
  // no more, and stays here with the reason.
  bool setAside(const QString& runId, const QString& why, QString* reason);
  struct SetAside {
    QString runId;
    qint64 startedMs = 0;
    QString why;
  };
  std::vector<SetAside> setAsideRuns();
  // The audit trail. Appends `row` (its id is given here, into *id) in a transaction of its own.
  bool appendAudit(const AuditRow& row, QString* reason, qint64* id = nullptr);
  // Appends `row` as a change: unless the last row of its station and `what` (and of its
  // program, when `ofProgram`) has the same `to` already; `row.from` is that row's `to` (empty
  // when there is none). In one transaction, so that two programs never both append the same
  // change. *appended says whether it did.
  bool appendAuditChange(AuditRow row, bool ofProgram, QString* reason, bool* appended = nullptr);
  // The rows of `sinceMs` (UTC ms) and later, or every row, oldest first; false with the
  // reason when they cannot be read.
  bool auditRows(std::optional<qint64> sinceMs, std::vector<AuditRow>* rows, QString* reason);
  // The audit rows not yet in the line database, oldest first; and that the line database
  // has them now.
  std::vector<AuditRow> unsentAudit(int limit);
  bool markAuditSent(const std::vector<qint64>& ids, qint64 sentMs, QString* reason);

  // What the sender's last pass met (empty texts: it sent everything that waited).
  bool noteLinePass(qint64 triedMs, const QString& why, const QString& error, QString* reason);

  // A job's quantity: what has passed under each job (by name and revision), what the starts
  // in progress hold, and what was held by programs that ended without letting it go (counted
  // as passed: their chips may have been written).
  struct JobCount {
    qint64 passed = 0;
    qint64 lost = 0;  // held by programs that ended holding it
    qint64 held = 0;  // by starts in progress
    qint64 used() const { return passed + lost + held; }
  };
  // In one transaction: the holds of holders for which `ended` says true are counted as lost
  // (never asked of `holder` itself), then `chips` are held for the job by `holder` (with its
  // process id) when what is used and `chips` stay within `quantity`. *holdId is the new
  // hold's, 0 when the start is refused; *count is the job's count before this hold.
  bool holdJobChips(const QString& job, const QString& revision, int quantity, int chips, const QString& holder,
                    qint64 pid, const std::function<bool(const QString& holder)>& ended, qint64* holdId,
                    JobCount* count, QString* reason);
  // The hold is let go and `passed` of its chips counted as passed (all of them when
  // `passed` is negative), in one transaction. A hold no longer there (counted as lost by
  // another program) adds nothing.
  bool settleJobHold(qint64 holdId, int passed, QString* reason);
  std::optional<JobCount> jobCount(const QString& job, const QString& revision);

  Failure failure() const { return failure_; }
  const QString& path() const { return path_; }
  int schemaVersion();
  QSqlDatabase& database() { return db_; }

  static int CurrentSchemaVersion();
  // Renames a file that is no database, with its journal files, to "<file>.broken-<UTC time
  // stamp>", so that a new one can be started; *movedTo is the new name.
  static bool MoveAside(const QString& path, QString* movedTo, QString* reason);

 private:
  bool fail(Failure failure, const QString& what, const QString& error, QString* reason);
  bool migrate(QString* reason);
  // Rolls back the transaction in progress and fails with `failure` and the statement's error.
  bool rollBack(Failure failure, const QSqlError& error, QString* reason, const QString& what = {});

  QString path_;
  int busyTimeoutMs_;
  QString connection_;
  QSqlDatabase db_;
  Failure failure_ = Failure::None;
  QString openKey_;  // the file as this process's count of its open database files has it
};

}  // namespace kesto
