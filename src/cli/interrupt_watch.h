#pragma once
// Ctrl-C for the headless front-end, the same way on every system: a signal handler
// (SIGINT, and SIGTERM where there is one; on Windows the C run-time turns the console's
// Ctrl-C into SIGINT) only sets a flag, and a timer on the window thread looks at it and
// calls back there. A second Ctrl-C before the first was served ends the process at once.

#include <QObject>
#include <QTimer>

#include <functional>

namespace kesto::cli {

class InterruptWatch : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; `onInterrupt` runs on this thread, once.
  explicit InterruptWatch(std::function<void()> onInterrupt, QObject* parent = nullptr);
  // Puts the previous handlers back.
  ~InterruptWatch() override;

  static bool interrupted();

 private:
  void poll();

  std::function<void()> onInterrupt_;
  QTimer timer_;
  bool served_ = false;
};

}  // namespace kesto::cli
