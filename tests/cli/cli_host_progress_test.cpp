// A redirected run's progress lines: a box's phase that runs long gets a plain line at 25,
// 50 and 75 % and at least every half minute, never two within 5 s, none in its first 5 s
// (a run of a few seconds prints only its own lines). With verify to follow, a write
// phase's line also gives the whole run's time left. The program's tick count is the
// test's, so the intervals are exact.

#include "base/ticks.h"
#include "cli/cli_host.h"
#include "records/run_record.h"
#include "cli/terminal_output.h"
#include "rom/rom_image.h"
#include "link/library_bridge.h"
#include "log/message_log.h"
#include "run/programming_run.h"
#include "station/box_run_records.h"
#include "station/silent_host.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

namespace kesto::cli {
namespace {

class ManualTicks : public TickSource {
 public:
  std::uint32_t now() override { return now_.load(); }
  void set(std::uint32_t ms) { now_.store(ms); }

 private:
  std::atomic<std::uint32_t> now_{1000};
};

TEST(CliHostProgressTest, RedirectedRunPrintsALineAtTheQuartersAndWhenQuiet) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  TerminalOutput out(buffer, TerminalOutput::Mode{false, false});
  RunRecord record;
  auto image = std::make_unique<RomImage>();
  image->BlockCount = 100;
  CliHost host(out, record, *image, CliHost::Choices{});
  const auto take = [&buffer] {
    const QString text = QString::fromUtf8(buffer.data());
    buffer.buffer().clear();
    buffer.seek(0);
    return text;
  };

  host.runEvent(run_event::RunStarted{});
  for (int slot : {0, 1}) {
    host.addLogLine(QStringLiteral("KESTO: %1 - Writting Flash.").arg(slot), LineColour::Green);
    host.runEvent(run_event::PhaseStarted{slot, TransferPhase::Program});
  }
  EXPECT_EQ(take(), QStringLiteral("KESTO: 0 - Writting Flash.\nKESTO: 1 - Writting Flash.\n"));

  // Milliseconds since the phases began, the blocks of each box, the boxes that get a line.
  const struct {
    std::uint32_t ms;
    int done0, done1;
    QString lines;  // slots, in order
  } steps[] = {
      {1000, 40, 10, QString()},                // the first 5 s: nothing
      {4900, 60, 10, QString()},
      {5000, 60, 10, QStringLiteral("0")},      // box 0 passed 50 %; box 1 nothing new
      {6000, 80, 10, QString()},                // box 0 passed 75 %, but within 5 s
      {9900, 80, 10, QString()},
      {10000, 80, 25, QStringLiteral("01")},    // box 0's 75 %; box 1's 25 %
      {20000, 90, 30, QString()},               // nothing new
      {39900, 95, 30, QString()},
      {40000, 95, 30, QStringLiteral("01")},    // both quiet for 30 s
      {45000, 95, 30, QString()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.ms);
    ticks.set(1000 + step.ms);
    record.onProgress(0, step.done0);
    record.onProgress(1, step.done1);
    host.refreshLive(false);
    const QStringList lines = take().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString shown;
    for (const QString& l : lines) {
      const QRegularExpressionMatch m = QRegularExpression(
          QStringLiteral("^KESTO: (\\d) program +(\\d+)%  +(\\d+)/100 blocks +\\d+\\.\\d KiB/s  \\d+:\\d\\d  ETA \\d+:\\d\\d  run ETA \\d+:\\d\\d$")).match(l);
      ASSERT_TRUE(m.hasMatch()) << l.toStdString();
      const int slot = m.captured(1).toInt();
      EXPECT_EQ(m.captured(3).toInt(), slot == 0 ? step.done0 : step.done1);
      EXPECT_EQ(m.captured(2).toInt(), m.captured(3).toInt());
      shown += m.captured(1);
    }
    EXPECT_EQ(shown, step.lines);
  }

  // A phase that ended prints nothing more; the next one starts its own 5 s.
  host.addLogLine(QStringLiteral("KESTO: 0 - Operation successful."), LineColour::Green);
  host.runEvent(run_event::PhaseEnded{0, TransferPhase::Program, true});
  host.addLogLine(QStringLiteral("KESTO: 1 - Operation failed."), LineColour::Red);
  host.runEvent(run_event::PhaseEnded{1, TransferPhase::Program, false});
  ticks.set(1000 + 80000);
  host.refreshLive(false);
  host.addLogLine(QStringLiteral("KESTO: 0 - Verifying Flash."), LineColour::Green);
  host.runEvent(run_event::PhaseStarted{0, TransferPhase::Verify});
  EXPECT_EQ(take(), QStringLiteral("KESTO: 0 - Operation successful.\nKESTO: 1 - Operation failed.\nKESTO: 0 - Verifying Flash.\n"));
  record.onProgress(0, 30);
  ticks.set(1000 + 84900);
  host.refreshLive(false);
  EXPECT_EQ(take(), QString());
  ticks.set(1000 + 85000);
  host.refreshLive(false);
  const QString verifyLine = take();
  EXPECT_TRUE(verifyLine.startsWith(QLatin1String("KESTO: 0 verify   30%   30/100 blocks")));
  EXPECT_FALSE(verifyLine.contains(QLatin1String("run ETA"))) << "the last phase: its time left is the run's";
}

// Boxes that run on their own: each box's line comes from its own run's record, with its own
// blocks; a box whose run has ended prints no more, while another one's goes on; the one run's
// record gets none of it.
TEST(CliHostProgressTest, EachBoxsLineIsItsOwnRunsWhenTheBoxesRunOnTheirOwn) {
  ManualTicks ticks;
  ScopedTickSource scope(&ticks);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  TerminalOutput out(buffer, TerminalOutput::Mode{false, false});
  RunRecord record;
  auto image = std::make_unique<RomImage>();
  image->BlockCount = 100;
  CliHost host(out, record, *image, CliHost::Choices{});
  UnavailableBridge bridge(QStringList{QStringLiteral("no boxes here")});
  SilentHost silent;
  MessageLog log(silent, dir.filePath(QStringLiteral("logs")));
  ProgrammingRun run(bridge, log, *image);
  RecordsConfig off;
  off.enabled = false;
  StationRecorder recorder(off);
  BoxRunRecords::Hooks hooks;
  hooks.labels = [] { return RecordLabels(); };
  hooks.stores = [&](RunRecord&, const RecordLabels&) { return RunEndStores(recorder, log); };
  BoxRunRecords boxes(run, log, hooks);
  host.setBoxRecords(&boxes);
  const auto take = [&buffer] {
    const QString text = QString::fromUtf8(buffer.data());
    buffer.buffer().clear();
    buffer.seek(0);
    return text;
  };
  const auto shown = [&] {
    host.refreshLive(false);
    QString seen;
    for (const QString& l : take().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QRegularExpressionMatch m =
          QRegularExpression(QStringLiteral("^KESTO: (\\d) program +\\d+%  +(\\d+)/100 blocks")).match(l);
      EXPECT_TRUE(m.hasMatch()) << l.toStdString();
      seen += m.captured(1) + QLatin1Char(':') + m.captured(2) + QLatin1Char(' ');
    }
    return seen.trimmed();
  };

  for (int slot : {0, 1}) {
    emit run.boxRunStarted(slot);
    host.runEvent(run_event::PhaseStarted{slot, TransferPhase::Program});
  }
  boxes.onProgress(0, 60);
  boxes.onProgress(1, 10);
  ticks.set(1000 + 5000);
  EXPECT_EQ(shown(), QStringLiteral("0:60"));  // box 0 passed 50 %, box 1 nothing new
  EXPECT_TRUE(record.liveBoxes().empty());

  host.runEvent(run_event::PhaseEnded{0, TransferPhase::Program, true});
  host.runEvent(run_event::BoxVerdict{0, Verdict::Pass});
  emit run.boxRunFinished(0, RunEnd::Results);
  boxes.onProgress(1, 30);
  ticks.set(1000 + 40000);
  EXPECT_EQ(shown(), QStringLiteral("1:30"));  // box 1's 25 %; box 0's run is over
  // Box 0 runs again: its new run starts at its first block.
  ticks.set(1000 + 46000);
  emit run.boxRunStarted(0);
  host.runEvent(run_event::PhaseStarted{0, TransferPhase::Program});
  boxes.onProgress(0, 80);
  EXPECT_EQ(shown(), QString());  // its phase's first 5 s
  ticks.set(1000 + 52000);
  EXPECT_EQ(shown(), QStringLiteral("0:80"));
  EXPECT_TRUE(record.liveBoxes().empty());
}

}  // namespace
}  // namespace kesto::cli
