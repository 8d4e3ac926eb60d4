#pragma once
// The sender: the station's runs that the line database has not got yet go there, oldest
// first, in batches, then its audit rows the same way, each batch marked sent in the station
// database after the line database took it (a batch sent again after a crash between the two is taken once: run ids are kept
// once there). It never stands in a run's way: the window sends from a thread of its own,
// kesto-cli from a process of its own ("records sync").

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kesto {

inline constexpr int kLineBatchRuns = 200;
inline constexpr int kLineBatchAuditRows = 1000;
// A line database that has not answered for this long is taken as unreachable for now.
inline constexpr int kLineConnectTimeoutSeconds = 5;
// How long a sender waits before it tries an unreachable line database again: doubling from
// the first to the last.
inline constexpr int kLineRetryFirstMs = 2000;
inline constexpr int kLineRetryLastMs = 60000;
// Runs waiting beyond this many are said on the screen.
inline constexpr int kLineWaitingToShow = 3;
// How long the end of the window program waits for its sender. A sender still inside a
// connect or a statement then is left to the program's end: what it had not sent waits in
// the station database, its transaction on the server ends with the connection.
inline constexpr int kLineStopWaitMs = 3000;

// The pause after one of `pauseMs` that found the line database unreachable.
int NextLineRetryPauseMs(int pauseMs);

// A run the line database refused for its values: set aside in the station database.
struct LineSetAside {
  QString runId;
  qint64 startedMs = 0;
  QString why;  // the server's words
};

struct LineStatus {
  bool ok = false;       // the line database has every run and audit row that waited (or none waited)
  int sent = 0;          // runs sent by this pass
  qint64 waiting = 0;    // runs still waiting after it
  int auditSent = 0;     // audit rows sent by this pass
  qint64 auditWaiting = 0;  // audit rows still waiting after it
  std::optional<qint64> oldestWaitingMs;  // start (UTC ms) of the oldest run still waiting
  QString why;           // why the pass stopped short, in a few words ("wrong password")
  QString error;         // and in full: the words, then the server's or libpq's text
  std::vector<LineSetAside> setAside;  // set aside by this pass
  qint64 setAsideTotal = 0;            // every run set aside in the station database
};

// "Run <id> of <local time> is set aside: the line database refused it (<why>)."
QString LineSetAsideText(const LineSetAside& run);
// "N run(s) are set aside, refused by the line database for their values; ..."
QString LineSetAsideCountText(qint64 runs);

// The connection string as libpq gets it: a connect timeout added when it names none.
QString LineConninfo(const QString& conninfo);

// One pass over the runs waiting in the station database `stationDbPath`. `stop` is asked
// between batches and while a statement waits for the server. A batch the server refuses for
// its values goes again run by run: the runs it refuses are set aside (and named in the
// status), the others go. What the pass met is kept in the station database, for the programs
// that only count what waits (kesto-cli's runs).
LineStatus SendWaitingRuns(const QString& stationDbPath, const QString& conninfo,
                           const std::function<bool()>& stop = {}, int batchRuns = kLineBatchRuns);

// What waits, without sending (with the last pass's reason).
LineStatus WaitingRuns(const QString& stationDbPath);

// "N runs wait for the line database since <local time>: <why>: <error>"; empty when no more
// than kLineWaitingToShow wait.
QString LineWaitingText(const LineStatus& status);
// The same, short: "... since <local time>: <why>" (the status bar's text).
QString LineWaitingLabel(const LineStatus& status);

// A thread that sends whenever it is woken (after each run) and, while the line database
// cannot be reached, tries again after a growing pause. `report` gets every pass's status on
// the sender's thread.
class LineSenderThread {
 public:
  LineSenderThread(QString stationDbPath, QString conninfo, std::function<void(const LineStatus&)> report);
  // Stops it: a pass in progress ends at its next statement's answer, its batch's end, or
  // when it has waited kLineStopWaitMs, whichever comes first (then it is left to end alone:
  // `report` is never called again).
  ~LineSenderThread();
  LineSenderThread(const LineSenderThread&) = delete;
  LineSenderThread& operator=(const LineSenderThread&) = delete;

  void wake();

 private:
  // What the thread shares with its owner; the thread keeps it as long as it runs.
  struct Shared {
    QString stationDbPath;
    QString conninfo;
    std::function<void(const LineStatus&)> report;
    std::mutex mutex;
    std::condition_variable changed;
    // Changed under `mutex`; atomic too, as the timed waits' predicates read them (the
    // sanitizer of this toolchain does not see the mutex taken again inside a timed wait).
    std::atomic<bool> woken{true};  // the first pass at once: what waited since the last session
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::mutex reporting;  // held while `report` runs; `reportOff` set under it
    bool reportOff = false;
  };
  static void Loop(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace kesto
