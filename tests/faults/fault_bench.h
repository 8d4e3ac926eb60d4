#pragma once
// Whole runs on a simulated bench in instant timing, for the fault matrix and the load run:
// the window host fake with hooks (at each event pass, at the end of a run), the message
// log with its daily log folder in a temporary directory, a ROM file written by the test,
// a sped-up tick count, and the process figures (threads, open handles, memory) that must
// not grow from run to run.

#include "run/run_fixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// QStrings in test messages as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kesto::test {

// What the process holds now. -1 where the platform does not tell.
struct ProcessFigures {
  int threads = -1;
  int handles = -1;          // open file descriptors
  long long heapBytes = -1;  // bytes in use by malloc
  long long rssBytes = -1;
};

inline int CountEntries(const QString& folder) {
  const QDir d(folder);
  if (!d.exists()) return -1;
  return static_cast<int>(d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

inline ProcessFigures MeasureProcess() {
  // The first thread a process starts may bring helpers of the runtime with it (the thread
  // sanitizer's own thread): they are there before the first figure is taken.
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  ProcessFigures f;
  f.threads = CountEntries(QStringLiteral("/proc/self/task"));
  f.handles = CountEntries(QStringLiteral("/proc/self/fd"));
  if (f.handles > 0) --f.handles;  // the listing's own descriptor
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  f.heapBytes = static_cast<long long>(mallinfo2().uordblks);
#endif
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (statm.open(QIODevice::ReadOnly)) {
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() > 1) f.rssBytes = fields[1].toLongLong() * 4096;
  }
  return f;
}

// The window host of these runs: the recording fake plus two hooks.
class HookedHost : public RecordingHost {
 public:
  std::function<void()> onEvents;      // at every event pass of the window thread
  std::function<void()> onEnable;      // when the controls go back to the idle set
  std::function<void()> onDisable;     // when a run takes the controls
  void processEvents(int maxWaitMs) override {
    if (onEvents) onEvents();
    RecordingHost::processEvents(maxWaitMs);
  }
  void enableControls() override {
    RecordingHost::enableControls();
    if (onEnable) onEnable();
  }
  void disableControls() override {
    RecordingHost::disableControls();
    if (onDisable) onDisable();
  }
};

class FaultBench : public ::testing::Test {
 protected:
  // Rate 20: the 2 s, 3 s and 10 s limits pass in 100, 150 and 500 ms.
  TestClock clock{20};
  ScopedTickSource ticks{&clock};
  QTemporaryDir dir;
  HookedHost host;
  MessageLog log{host, dir.filePath(QStringLiteral("Log_Files"))};
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
  std::unique_ptr<SimBridge> bench;
  std::unique_ptr<ProgrammingRun> run;
  QByteArray romBytes;
  int finished = 0;
  // What the window showed and held when the last run ended (a button watch that starts
  // again right after it adds its own lines).
  QStringList redAtRunEnd;
  QStringList statusAtRunEnd;
  QString dailyTextAtRunEnd;

  static QDateTime StartTime() { return QDateTime(QDate(2024, 5, 7), QTime(14, 3, 9)); }

  void makeBench(const QByteArray& text) {
    QStringList errors;
    bench = SimBridge::fromText(text, &errors, dir.path());
    ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    log.setClock([] { return StartTime(); });
    run = std::make_unique<ProgrammingRun>(*bench, log, *image);
    QObject::connect(run.get(), &ProgrammingRun::runFinished, [this] {
      ++finished;
      redAtRunEnd = host.texts(LineColour::Red);
      statusAtRunEnd = host.statusHistory;
      dailyTextAtRunEnd = log.DailyLogText();
    });
    host.controlsEnabled = true;
  }

  void writeRom(const QByteArray& bytes) {
    romBytes = bytes;
    const QString path = dir.filePath(QStringLiteral("image.rom"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    host.romFile = path;
  }

  // Handles the window's events until another run has ended, or false after limitMs.
  bool pumpUntilFinished(int before, int limitMs) {
    // Short once a long wait of the program ran out, or after a long time with nothing shown.
    return PumpUntil(host, [this, before] { return finished != before; }, limitMs);
  }

  // START, then the window's event handling until the run has ended.
  bool start(int limitMs = 120000) {
    const int before = finished;
    run->BitBtnStartClick();
    return pumpUntilFinished(before, limitMs);
  }

  SimBox& box(int i) { return *bench->box(i); }

  QByteArray dailyLogFileBytes() const {
    QFile f(dir.filePath(QStringLiteral("Log_Files/2024_05_07.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

// Lines of a daily log text (CR LF line ends).
inline QStringList LogLines(const QString& text) {
  QStringList lines = text.split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

// How many lines match `pattern`, in which "####" stands for a thread id of four or more digits.
inline int CountMatching(const QStringList& lines, const QString& pattern) {
  QString re = QRegularExpression::escape(pattern);
  re.replace(QStringLiteral("\\#\\#\\#\\#"), QStringLiteral("\\d{4,}"));
  const QRegularExpression rx(QLatin1Char('^') + re + QLatin1Char('$'));
  int n = 0;
  for (const QString& l : lines)
    if (rx.match(l).hasMatch()) ++n;
  return n;
}

}  // namespace kesto::test
