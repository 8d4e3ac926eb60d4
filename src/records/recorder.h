#pragma once
// The recorder: one finished run goes into the station database, and when the database
// cannot take it, into the spool file beside it ("<database>.spool", one run a line), from
// where the next run that reaches the database takes it in, exactly once by its run id. A
// file that is no database is never written over: it is moved aside and a new one started.
// Both front-ends use it the same way; what goes wrong comes back as the lines to show.

#include "records/run_row.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kesto {

struct AppSettings;

// Where a station's records go, from its settings ([Records]) and the command line.
struct RecordsConfig {
  bool enabled = true;       // [Records] Enabled
  QString databasePath;      // [Records] Database or --records, else beside the daily log folder
  QString station;           // [Records] Station, else the host name
  bool defaultPlace = true;  // databasePath is the station's default
  QString lineDatabase;      // [Records] LineDatabase: libpq connection string; empty: no line database

  // `logFolder` is the daily log folder in use; `settingsFolder` the folder of the settings
  // file, from which a relative [Records] Database is taken; `option` is --records as given,
  // taken from `currentFolder` when relative.
  static RecordsConfig From(const AppSettings& settings, const QString& settingsFolder, const QString& logFolder,
                            const QString& option = {}, const QString& currentFolder = {});
};

// The line that starts each run's screen when the records do not go to the usual place:
// "Run records: <file>", or "Run records: off"; empty for the usual place.
QString RecordsAnnouncement(const RecordsConfig& config);

// A take-in of the spool holds the database's write lock for transactions of at most about
// this long, and lets it go for kTakeInPauseMs between them: longer than a program waiting
// for the lock sleeps between two looks at it (100 ms), so another program's end waits about
// one transaction, never its whole busy timeout, however large the spool.
inline constexpr std::uint32_t kTakeInTransactionMs = 250;
inline constexpr unsigned long kTakeInPauseMs = 150;

class StationRecorder {
 public:
  explicit StationRecorder(RecordsConfig config) : config_(std::move(config)) {}
  const RecordsConfig& config() const { return config_; }
  static QString SpoolPathFor(const QString& databasePath) { return databasePath + QStringLiteral(".spool"); }
  // Where the spool's lines that cannot be read as a run are kept for a person to look at.
  static QString RejectedPathFor(const QString& databasePath) { return SpoolPathFor(databasePath) + QStringLiteral(".rejected"); }

  // What the spool beside a database holds: runs that wait, lines that cannot be read as a
  // run (set aside at the next take-in), and lines already set aside.
  struct SpoolState {
    int waiting = 0;
    int unreadable = 0;
    int rejected = 0;
  };
  static SpoolState ReadSpoolState(const QString& databasePath);
  // The red line for `lines` unreadable lines of the spool set aside in its .rejected file.
  static QString RejectedText(const QString& databasePath, int lines);

  struct Outcome {
    bool stored = false;      // in the database (or records are off)
    bool spooled = false;     // in the spool file, to go into the database later
    int spoolTakenIn = 0;     // runs of the spool that went into the database with this one
    int spoolRejected = 0;    // lines of the spool that could not be read, set aside with this take-in
    QStringList errorLines;   // red lines, each naming the file and the reason
    // With a line database set and the run in the database: the runs that wait for the line
    // database (this one too), the start of the oldest (UTC ms), and what the sender's last
    // pass met (in a few words, and in full).
    std::optional<qint64> lineWaiting;
    std::optional<qint64> lineOldestWaitingMs;
    QString lineWhy;
    QString lineError;
    qint64 lineSetAside = 0;  // runs the line database refused, set aside
    bool recorded() const { return stored || spooled; }
  };
  Outcome record(const RunRow& run);
  // This run alone, into the database or else the spool (its spool waits for takeInSpool or
  // the next record).
  Outcome store(const RunRow& run);

  // Takes the spool's runs into the database, when both can be had (kesto-cli records check,
  // the import). *lines gets what went wrong.
  Outcome takeInSpool();

 private:
  Outcome write(const RunRow* run, bool takeIn);
  RecordsConfig config_;
};

}  // namespace kesto
