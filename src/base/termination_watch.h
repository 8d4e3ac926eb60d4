#pragma once
// Requests from outside to end the program (Ctrl-C, SIGTERM at shutdown or log-out, SIGHUP
// when the terminal goes, SIGQUIT; on Windows the console's Ctrl-C, close, log-off and
// shutdown events), turned into one call on the window thread, so that the program ends the
// way its own close does: workers stopped, sockets powered off, ports closed, records kept.
//
// The signal handler only sets a flag; a timer on the window thread looks at it. A second
// request before the first was served ends the process at once with 128 + its signal,
// except while a run's records are being written (Recording): the writing is one unit as
// far as a request goes. A first request is served after it; a second one makes every wait
// for another program's lock give up (GiveUpLockWaits), so the unit ends at once with what
// can still be written; only a third one ends the process in the middle of it.

#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

namespace kesto {

class TerminationWatch : public QObject {
  Q_OBJECT
 public:
  // The signals of the program's kind that end it: Ctrl-C (SIGINT) and the end requests.
  static std::vector<int> InterruptAndEndSignals();  // SIGINT, SIGTERM, SIGHUP, SIGQUIT
  static std::vector<int> EndSignals();              // SIGTERM, SIGHUP

  // Installs the handlers for the signal `numbers` (those the system has); `onSignal` runs on this
  // thread, once, with the signal's number.
  TerminationWatch(const std::vector<int>& numbers, std::function<void(int signal)> onSignal,
                   QObject* parent = nullptr);
  // Puts the previous handlers back.
  ~TerminationWatch() override;

  // The signal that arrived, 0 when none.
  static int received();
  // The program has done what the request asked (Windows: a console that is closing waits
  // for this before it ends the process).
  static void markServed();

  // The request is being served elsewhere (after a run's records were written): `onSignal`
  // is not called for it. False when it already was.
  bool claim();

  // A run's records are being written for the life of the object (nests).
  class Recording {
   public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
  };
  static bool recording();

 private:
  void poll();

  std::function<void(int)> onSignal_;
  std::vector<int> signals_;
  QTimer timer_;
  bool served_ = false;
};

}  // namespace kesto
