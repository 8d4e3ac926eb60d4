#pragma once
// A whole programming run on the simulated bench in instant timing, without widgets: the
// window host fake, the message log with its daily log folder in a temporary directory, a
// ROM file written by the test, and a clock that the test can speed up or stop.

#include "support/fake_host.h"
#include "support/wait_limit.h"

#include "base/text.h"
#include "base/ticks.h"
#include "log/message_log.h"
#include "rom/rom_image.h"
#include "run/programming_run.h"
#include "sim/sim_bridge.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace kesto::test {

// The program's tick count for the run tests: real time times a rate (so that three-second
// limits pass in a fraction of a second), or frozen at a chosen value.
//
// A test must not turn into a time-out when the machine is busy. Two rules keep a loaded
// machine from eating a limit that the program's own steps would meet:
// - A plain sleep of the program (SleepMillis) lasts 1/rate of its time for real and counts
//   at least the time it asked for: a sleep that the scheduler stretches costs one step.
// - Between two readings of the clock, real time counts for at most kMaxRealStepUs: a thread
//   that was not given a processor for a while finds the clock moved by a step, not by the
//   whole pause times the rate.
// So a wait on the window thread makes at least limit / (kMaxRealStepUs * rate / 1000)
// rounds before it ends, however slow the machine.
class TestClock : public TickSource {
 public:
  static constexpr std::int64_t kMaxRealStepUs = 5000;

  explicit TestClock(std::uint32_t rate) : rate_(rate), lastReal_(Real()) {}
  std::uint32_t now() override {
    std::lock_guard<std::mutex> lock(m_);
    return nowLocked();
  }
  void sleepMs(std::uint32_t ms) override {
    std::uint32_t rate = 0;
    std::int64_t before = 0;
    {
      std::lock_guard<std::mutex> lock(m_);
      rate = rate_;
      nowLocked();
      before = elapsedUs_;
    }
    if (rate == 0) {
      TickSource::sleepMs(ms);  // a frozen clock: the program's sleeps are real
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(ms) * 1000 / rate));
    // The sleep counts at least the time it asked for (the real time of a long sleep counts
    // for one step only); at rate 1 no more than really passed, so that a peer keeping real
    // time (the bench built as a library) never sees a pulse or a pause shorter than asked.
    std::lock_guard<std::mutex> lock(m_);
    nowLocked();
    elapsedUs_ = std::max(elapsedUs_, before + static_cast<std::int64_t>(ms) * 1000);
  }
  void setRate(std::uint32_t rate) {
    std::lock_guard<std::mutex> lock(m_);
    nowLocked();
    rate_ = rate;
  }
  void freezeAt(std::uint32_t tick) {
    std::lock_guard<std::mutex> lock(m_);
    nowLocked();
    anchorTick_ = tick;
    elapsedUs_ = 0;
    rate_ = 0;
  }

 private:
  static std::int64_t Real() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  }
  std::uint32_t nowLocked() {
    const std::int64_t real = Real();
    const std::int64_t step = std::min(real - lastReal_, kMaxRealStepUs);
    lastReal_ = real;
    elapsedUs_ += step * rate_;
    return anchorTick_ + static_cast<std::uint32_t>(elapsedUs_ / 1000);
  }
  std::mutex m_;
  std::uint32_t rate_;
  std::uint32_t anchorTick_ = 100000;
  std::int64_t elapsedUs_ = 0;  // ticks since the anchor, in microseconds
  std::int64_t lastReal_;
};

inline QString SlotText(const char* format, int slot) {
  return QString::fromLatin1(format).replace(QLatin1String("%d"), QString::number(slot));
}

// A run whose workers' reports never reach the window shows nothing new: a long wait gives up
// once the window has shown nothing new for this long, so that each test of such a break
// fails in this time, not at its full limit. Every step of a run shows something well within
// it (a line, the last line rewritten, a step of the gauge), also under the sanitizers on a
// busy machine; the longest silent step of a run is a 10-second wait for the device list.
constexpr int kNothingShownMs = 30000;

// Handles the window's events until `done` holds, or false after `limitMs` of real time, or
// after kNothingShownMs in which the window showed nothing new (only for longer limits).
inline bool PumpUntil(WindowHost& host, const std::function<bool()>& done, int limitMs = 60000) {
  const int limit = WaitLimit(limitMs);
  const auto shown = [&host] {
    const int lines = host.logLineCount();
    return std::make_tuple(lines, lines > 0 ? host.logLineText(lines - 1) : QString(), host.gaugePosition());
  };
  auto last = shown();
  QElapsedTimer t;
  QElapsedTimer quiet;
  t.start();
  quiet.start();
  while (!done()) {
    if (t.elapsed() > limit) {
      WaitRanOut(limitMs);
      return false;
    }
    if (limit > kNothingShownMs && quiet.elapsed() > kNothingShownMs) {
      WaitRanOut(limitMs, kNothingShownMs);
      return false;
    }
    host.processEvents(5);
    auto now = shown();
    if (now != last) {
      last = std::move(now);
      quiet.restart();
    }
  }
  return true;
}

// The fake window host, also keeping every move of the gauge.
class RecordingHost : public FakeHost {
 public:
  std::vector<int> gaugeMoves;
  QStringList statusHistory;  // every text of the status panel (panel 3)
  std::function<void(const QString&)> onLine;  // called for every line shown
  std::function<void(int)> onGauge;            // called for every move of the gauge
  std::function<void()> onProcessEvents;       // called as every wait handles window messages
  std::vector<RunEvent> events;                // every run event, in order
  void runEvent(const RunEvent& event) override { events.push_back(event); }
  // The events of one kind, in order (with `slot` >= 0: about that box only).
  template <typename E>
  std::vector<E> eventsOf(int slot = -1) const {
    std::vector<E> out;
    for (const RunEvent& e : events)
      if (const auto* x = std::get_if<E>(&e)) {
        if constexpr (requires { x->slot; }) {
          if (slot >= 0 && x->slot != slot) continue;
        }
        out.push_back(*x);
      }
    return out;
  }
  void addLogLine(const QString& text, LineColour colour) override {
    FakeHost::addLogLine(text, colour);
    if (onLine) onLine(text);
  }
  void processEvents(int maxWaitMs) override {
    if (onProcessEvents) onProcessEvents();
    FakeHost::processEvents(maxWaitMs);
  }
  void setGaugePosition(int position) override {
    FakeHost::setGaugePosition(position);
    gaugeMoves.push_back(gaugePos);
    if (onGauge) onGauge(gaugePos);
  }
  void setStatusPanel(int panel, const QString& text) override {
    FakeHost::setStatusPanel(panel, text);
    if (panel == 3) statusHistory << text;
  }
};

inline QByteArray DeviceText(int index, std::uint32_t location, const char* chip, const QByteArray& extra = {}) {
  return QStringLiteral("[Device%1]\nType=5\nDescription=KESTO-1A\nLocationId=0x%2\nChip=%3\n")
             .arg(index)
             .arg(location, 0, 16)
             .arg(QString::fromLatin1(chip))
             .toLatin1() +
         extra + "\n";
}

// A bench of boxes with the given chips; extras[i] adds bench-file lines to box i.
inline QByteArray BenchText(const std::vector<const char*>& chips, const std::vector<QByteArray>& extras = {}) {
  QByteArray text = "[Bench]\nTiming=instant\nLibraryVersion=0x30118\n";
  for (std::size_t i = 0; i < chips.size(); ++i)
    text += DeviceText(static_cast<int>(i), 0x1000 + static_cast<std::uint32_t>(i) * 0x10, chips[i],
                       i < extras.size() ? extras[i] : QByteArray());
  return text;
}

// A .rom file's content: pseudo-random words; a first-generation file carries the signature.
inline QByteArray RomFileBytes(int size, bool firstGen, unsigned seed = 7) {
  QByteArray bytes(size, '\0');
  std::mt19937 rng(seed);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(rng() & 0xFF);
  if (firstGen && size >= 64) bytes.replace(48, 14, "QAROZB5K27Code");
  return bytes;
}

// What a chip's flash holds after the file was programmed: SNX2 words with their bytes
// swapped, 0xFF filling the last block.
inline QByteArray ChipBytes(const QByteArray& file, bool firstGen) {
  const int size = static_cast<int>(file.size()) & ~1;
  const int blocks = (size + kBlockSize - 1) / kBlockSize;
  QByteArray out(blocks * kBlockSize, static_cast<char>(0xFF));
  for (int i = 0; i < size; ++i) out[i] = file[firstGen ? i : (i ^ 1)];
  return out;
}

class RunFixture : public ::testing::Test {
 protected:
  // Rate 20: a three-second wait of a worker or the loader link lasts 150 ms.
  TestClock clock{20};
  ScopedTickSource ticks{&clock};
  QTemporaryDir dir;
  RecordingHost host;
  MessageLog log{host, dir.filePath(QStringLiteral("Log_Files"))};
  std::unique_ptr<RomImage> image = std::make_unique<RomImage>();
  std::unique_ptr<SimBridge> bench;
  std::unique_ptr<ProgrammingRun> run;
  QByteArray romBytes;
  int finished = 0;

  static QDateTime StartTime() { return QDateTime(QDate(2024, 5, 7), QTime(14, 3, 9)); }

  void makeBench(const QByteArray& text) {
    QStringList errors;
    bench = SimBridge::fromText(text, &errors, dir.path());
    ASSERT_TRUE(bench) << errors.join(QLatin1Char('\n')).toStdString();
    log.setClock([] { return StartTime(); });
    run = std::make_unique<ProgrammingRun>(*bench, log, *image);
    QObject::connect(run.get(), &ProgrammingRun::runFinished, [this] { ++finished; });
    host.controlsEnabled = true;
  }

  void writeRom(const QByteArray& bytes, const QString& name = QStringLiteral("image.rom")) {
    romBytes = bytes;
    const QString path = dir.filePath(name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    host.romFile = path;
  }

  // START, then the window's event handling until the run has ended.
  bool start(int limitMs = 120000) {
    const int before = finished;
    run->BitBtnStartClick();
    return pumpUntilFinished(before, limitMs);
  }
  bool pumpUntilFinished(int before, int limitMs = 120000) {
    return PumpUntil(host, [this, before] { return finished != before; }, limitMs);
  }

  SimBox& box(int i) { return *bench->box(i); }

  QStringList dailyLogLines() const {
    QStringList lines = log.DailyLogText().split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
  }
  bool dailyLogHas(const QString& line) const { return dailyLogLines().contains(line); }
  QString dailyLogFile() const { return dir.filePath(QStringLiteral("Log_Files/2024_05_07.log")); }
};

// Compares lines with expected lines in which "####" stands for a thread id of at least four
// digits, "<ms>" for an elapsed-time figure and "[01]" style classes are taken as written.
inline void ExpectLinesMatch(const QStringList& actual, const QStringList& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << actual.join(QLatin1Char('\n')).toStdString();
  for (qsizetype i = 0; i < expected.size(); ++i) {
    QString pattern = QRegularExpression::escape(expected[i]);
    pattern.replace(QStringLiteral("\\#\\#\\#\\#"), QStringLiteral("\\d{4,}"));
    pattern.replace(QStringLiteral("\\<ms\\>"), QStringLiteral("(\\d+ ms|\\d+\\.\\d{3} s)"));
    pattern.replace(QStringLiteral("\\[01\\]"), QStringLiteral("[01]"));
    const QRegularExpression re(QLatin1Char('^') + pattern + QLatin1Char('$'));
    EXPECT_TRUE(re.match(actual[i]).hasMatch()) << "line " << i << ": \"" << actual[i].toStdString()
                                                 << "\" is not \"" << expected[i].toStdString() << "\"";
  }
}

}  // namespace kesto::test
