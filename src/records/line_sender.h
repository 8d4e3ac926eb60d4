#pragma once
// The sender: the station's runs that the line database has not got yet go there, oldest
// first, in batches, each batch marked sent in the station database after the line database
// took it (a batch sent again after a crash between the two is taken once: run ids are kept
// once there). It never stands in a run's way: the window sends from a thread of its own,
// kesto-cli from a process of its own ("records sync").

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kesto {

inline constexpr int kLineBatchRuns = 200;
// A line database that has not answered for this long is taken as unreachable for now.
inline constexpr int kLineConnectTimeoutSeconds = 5;
// How long a sender waits before it tries an unreachable line database again: doubling from
// the first to the last.
inline constexpr int kLineRetryFirstMs = 2000;
inline constexpr int kLineRetryLastMs = 60000;
// Runs waiting beyond this many are said on the screen.
inline constexpr int kLineWaitingToShow = 3;

struct LineStatus {
  bool ok = false;       // the line database has every run that waited (or none waited)
  int sent = 0;          // runs sent by this pass
  qint64 waiting = 0;    // runs still waiting after it
  std::optional<qint64> oldestWaitingMs;  // start (UTC ms) of the oldest run still waiting
  QString error;         // why the pass stopped short
};

// The connection string as libpq gets it: a connect timeout added when it names none.
QString LineConninfo(const QString& conninfo);

// One pass over the runs waiting in the station database `stationDbPath`. `stop` is asked
// between batches.
LineStatus SendWaitingRuns(const QString& stationDbPath, const QString& conninfo,
                           const std::function<bool()>& stop = {}, int batchRuns = kLineBatchRuns);

// What waits, without sending.
LineStatus WaitingRuns(const QString& stationDbPath);

// "N runs wait for the line database since <local time>: <why>"; empty when no more than
// kLineWaitingToShow wait.
QString LineWaitingText(const LineStatus& status);

// A thread that sends whenever it is woken (after each run) and, while the line database
// cannot be reached, tries again after a growing pause. `report` gets every pass's status on
// the sender's thread.
class LineSenderThread {
 public:
  LineSenderThread(QString stationDbPath, QString conninfo, std::function<void(const LineStatus&)> report);
  // Stops it: a pass in progress ends after its batch (or its connect timeout).
  ~LineSenderThread();
  LineSenderThread(const LineSenderThread&) = delete;
  LineSenderThread& operator=(const LineSenderThread&) = delete;

  void wake();

 private:
  void loop();

  const QString stationDbPath_;
  const QString conninfo_;
  const std::function<void(const LineStatus&)> report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = true;  // the first pass at once: what waited since the last session
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kesto
