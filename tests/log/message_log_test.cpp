// The on-screen message log, the busy line and the daily log file.
#include "log/message_log.h"

#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace kesto {
namespace {

using test::FakeHost;

const QString kStars = QString(40, '*');
const QString kDashes = QString(40, '-');

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A message log on a fake window, with its daily log folder in a temporary folder and a
// clock the test sets.
class MessageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    log_.setClock([this] { return now_; });
  }
  QString logFolder() const { return dir_.filePath("Log_Files"); }
  QString dayFile(const char* name) const { return QDir(logFolder()).filePath(name); }

  // One run: opened at `start`, lines given to the daily log, closed at `end`.
  void run(const QDateTime& start, const QStringList& lines, const QDateTime& end) {
    now_ = start;
    log_.OpenDailyLog();
    for (const QString& l : lines) log_.AppendLogText(l);
    now_ = end;
    log_.CloseDailyLog();
  }

  QTemporaryDir dir_;
  FakeHost host_;
  MessageLog log_{host_, dir_.filePath("Log_Files")};
  QDateTime now_{QDate(2024, 5, 7), QTime(14, 3, 9)};
};

TEST_F(MessageLogTest, ShowLineAddsColouredLineAndFocusesTheView) {
  log_.ShowLine("KESTO: 0 - Reading chip ID...", LineColour::Green);
  log_.ShowLine("", LineColour::Red);
  ASSERT_EQ(host_.lines.size(), 2u);
  EXPECT_EQ(host_.lines[0].text, "KESTO: 0 - Reading chip ID...");
  EXPECT_EQ(host_.lines[0].colour, LineColour::Green);
  EXPECT_EQ(host_.lines[1].text, "");
  EXPECT_EQ(host_.lines[1].colour, LineColour::Red);
  EXPECT_EQ(host_.focusCount, 2);
}

TEST_F(MessageLogTest, FirstRunOfTheDayCreatesFolderAndFileWithTheBlock) {
  ASSERT_FALSE(QDir(logFolder()).exists());
  now_ = QDateTime(QDate(2024, 5, 7), QTime(14, 3, 9));
  log_.AppendLogText("refused START, never in the file");
  log_.OpenDailyLog();
  EXPECT_TRUE(log_.dailyLogOpen());
  EXPECT_EQ(log_.dailyLogPath(), dayFile("2024_05_07.log"));
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")), "");  // nothing written before the end
  EXPECT_EQ(host_.texts(), QStringList{kDashes});
  EXPECT_EQ(host_.lines[0].colour, LineColour::Green);

  log_.AppendLogText("KESTO: 0 - Chip ID OK.");
  log_.AppendLogText("");
  log_.CloseDailyLog();
  EXPECT_FALSE(log_.dailyLogOpen());
  const QByteArray block = (kStars + "\r\n07/05/2024 - 14:03:09\r\n" + kDashes + "\r\nKESTO: 0 - Chip ID OK.\r\n\r\n").toLatin1();
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")), block);
  EXPECT_EQ(log_.DailyLogText().toLatin1(), block);  // stays in memory after the close

  // A second close does nothing.
  log_.CloseDailyLog();
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")), block);
  EXPECT_EQ(host_.texts(LineColour::Red), QStringList());
}

TEST_F(MessageLogTest, LaterRunsAppendAndNeverRewrite) {
  QDir().mkpath(logFolder());
  WriteFile(dayFile("2024_12_31.log"), "older content\r\n");
  const QDate day(2024, 12, 31);
  run(QDateTime(day, QTime(8, 0, 0)), {"first"}, QDateTime(day, QTime(8, 1, 0)));
  // Starts before midnight, ends after it: the file of the start day.
  run(QDateTime(day, QTime(23, 59, 59)), {"second"}, QDateTime(QDate(2025, 1, 1), QTime(0, 0, 30)));
  EXPECT_EQ(ReadAll(dayFile("2024_12_31.log")),
            ("older content\r\n" + kStars + "\r\n31/12/2024 - 08:00:00\r\n" + kDashes + "\r\nfirst\r\n" + kStars +
             "\r\n31/12/2024 - 23:59:59\r\n" + kDashes + "\r\nsecond\r\n")
                .toLatin1());
  EXPECT_FALSE(QFile::exists(dayFile("2025_01_01.log")));

  // One-digit day, month, hour, minute and second are zero-filled.
  run(QDateTime(QDate(2031, 1, 2), QTime(3, 4, 5)), {}, QDateTime(QDate(2031, 1, 2), QTime(3, 4, 6)));
  EXPECT_TRUE(ReadAll(dayFile("2031_01_02.log")).startsWith((kStars + "\r\n02/01/2031 - 03:04:05\r\n").toLatin1()));
}

TEST_F(MessageLogTest, SimulatedBenchMarksEveryBlock) {
  log_.setSimulatedBench(true);
  run(now_, {"KESTO: 0 - Flash verified."}, now_);
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")),
            (kStars + "\r\n07/05/2024 - 14:03:09\r\nSIMULATED BENCH - no real chip was programmed.\r\n" + kDashes +
             "\r\nKESTO: 0 - Flash verified.\r\n")
                .toLatin1());
}

// A daily log kept in the user's folder says where it goes, first on every run's screen
// and never in the file itself.
TEST_F(MessageLogTest, AnnouncedFolderNamesTheDayFileFirstOnScreenOnly) {
  log_.setAnnounceLogFolder(true);
  run(now_, {"KESTO: 0 - Flash verified."}, now_);
  const QString announcement =
      "Daily log file: " + QDir::toNativeSeparators(QDir(logFolder()).filePath("2024_05_07.log"));
  EXPECT_EQ(host_.texts(), (QStringList{announcement, kDashes}));
  EXPECT_EQ(host_.lines[0].colour, LineColour::Green);
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")),
            (kStars + "\r\n07/05/2024 - 14:03:09\r\n" + kDashes + "\r\nKESTO: 0 - Flash verified.\r\n").toLatin1());

  // The day changes between runs: the next announcement names the new day's file.
  now_ = QDateTime(QDate(2024, 5, 8), QTime(0, 0, 1));
  log_.OpenDailyLog();
  EXPECT_EQ(host_.texts().at(2),
            "Daily log file: " + QDir::toNativeSeparators(QDir(logFolder()).filePath("2024_05_08.log")));
}

// Blocks of runs that overlap (a box's run in the independent mode, by its key) are kept
// apart: each has its own text, file and outcome, and is written whole at its own close,
// whatever was added to the others meanwhile.
TEST_F(MessageLogTest, OverlappingBlocksAreCollectedApartAndWrittenWholeEach) {
  EXPECT_EQ(log_.selectedDailyBlock(), MessageLog::kGangBlock);
  log_.AppendLogText("the gang's line");
  {
    const MessageLog::SelectedBlock a(log_, 3);
    log_.OpenDailyLog();
    log_.AppendLogText("KESTO: 3 - Writting Flash.");
  }
  {
    const MessageLog::SelectedBlock b(log_, 7);
    EXPECT_EQ(log_.selectedDailyBlock(), 7);
    EXPECT_FALSE(log_.dailyLogOpen());
    now_ = QDateTime(QDate(2024, 5, 7), QTime(14, 3, 10));
    log_.OpenDailyLog();
    log_.AppendLogText("KESTO: 7 - Writting Flash.");
  }
  EXPECT_EQ(log_.selectedDailyBlock(), MessageLog::kGangBlock);
  EXPECT_EQ(log_.DailyLogText(), "the gang's line\r\n");
  EXPECT_FALSE(log_.dailyLogOpen());
  log_.selectDailyBlock(3);
  log_.AppendLogText("KESTO: 3 - Operation successful.");
  log_.selectDailyBlock(7);
  log_.CloseDailyLog();  // box 7's run ends first
  log_.selectDailyBlock(3);
  EXPECT_TRUE(log_.dailyLogOpen());
  log_.CloseDailyLog();
  log_.selectDailyBlock(MessageLog::kGangBlock);

  const QString header = kStars + "\r\n07/05/2024 - 14:03:%1\r\n" + kDashes + "\r\n";
  EXPECT_EQ(ReadAll(dayFile("2024_05_07.log")),
            (header.arg("10") + "KESTO: 7 - Writting Flash.\r\n" + header.arg("09") +
             "KESTO: 3 - Writting Flash.\r\nKESTO: 3 - Operation successful.\r\n")
                .toLatin1());
  EXPECT_EQ(log_.DailyLogText(), "the gang's line\r\n");
  EXPECT_FALSE(log_.recordFailed());
}

TEST(MessageLogFailures, FolderThatCannotBeCreatedIsReportedAndTheRunGoesOn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WriteFile(dir.filePath("plain"), "a file, not a folder");
  FakeHost host;
  MessageLog log(host, dir.filePath("plain/Log_Files"));
  log.setClock([] { return QDateTime(QDate(2024, 5, 7), QTime(9, 0, 0)); });

  log.OpenDailyLog();
  EXPECT_FALSE(log.dailyLogOpen());
  const QStringList red = host.texts(LineColour::Red);
  ASSERT_EQ(red.size(), 1);
  EXPECT_TRUE(red[0].startsWith("ERROR! Daily log file \"")) << red[0].toStdString();
  EXPECT_TRUE(red[0].contains("2024_05_07.log")) << red[0].toStdString();
  EXPECT_TRUE(red[0].contains("cannot be created")) << red[0].toStdString();

  // The run's lines are still collected; the close has nothing to write and says nothing more.
  log.AppendLogText("KESTO: 0 - Chip ID OK.");
  EXPECT_TRUE(log.DailyLogText().endsWith("KESTO: 0 - Chip ID OK.\r\n"));
  log.CloseDailyLog();
  EXPECT_EQ(host.texts(LineColour::Red).size(), 1);
  EXPECT_EQ(ReadAll(dir.filePath("plain")), "a file, not a folder");
}

TEST(MessageLogFailures, FileThatCannotBeWrittenIsReportedAtTheClose) {
  if (!QFile::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full to fill a disk";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir().mkpath(dir.filePath("Log_Files")));
  // The day's file is a full disk.
  ASSERT_TRUE(QFile::link("/dev/full", dir.filePath("Log_Files/2024_05_07.log")));
  FakeHost host;
  MessageLog log(host, dir.filePath("Log_Files"));
  log.setClock([] { return QDateTime(QDate(2024, 5, 7), QTime(9, 0, 0)); });

  log.OpenDailyLog();
  ASSERT_TRUE(log.dailyLogOpen());
  log.AppendLogText("KESTO: 0 - Chip ID OK.");
  log.CloseDailyLog();
  EXPECT_FALSE(log.dailyLogOpen());
  const QStringList red = host.texts(LineColour::Red);
  ASSERT_EQ(red.size(), 1);
  EXPECT_TRUE(red[0].startsWith("ERROR! Daily log file \"")) << red[0].toStdString();
  EXPECT_TRUE(red[0].contains("2024_05_07.log")) << red[0].toStdString();
  EXPECT_TRUE(red[0].contains("not written")) << red[0].toStdString();

  log.CloseDailyLog();  // released once: nothing more to report
  EXPECT_EQ(host.texts(LineColour::Red).size(), 1);
}

// The busy line, driven tick by tick.
TEST_F(MessageLogTest, BusyLineCountsOneToFiftyNineStarsInTheAnnouncingColour) {
  log_.ShowLine("first", LineColour::Green);
  log_.ShowLine("Waiting for KESTO-1 programmers...", LineColour::Red);
  log_.BeginBusyLine();
  EXPECT_TRUE(log_.busyTimerActive());
  ASSERT_EQ(host_.lines.size(), 3u);
  EXPECT_EQ(host_.lines.back().text, "");
  EXPECT_EQ(host_.lines.back().colour, LineColour::Red);

  const struct {
    int ticks;  // total ticks so far
    int stars;
  } steps[] = {{1, 1}, {20, 20}, {59, 59}, {60, 1}, {61, 2}, {118, 59}, {119, 1}};
  int done = 0;
  const int repaintsBefore = host_.repaintCount;
  for (const auto& s : steps) {
    while (done < s.ticks) {
      log_.Timer1Timer();
      ++done;
    }
    SCOPED_TRACE(s.ticks);
    ASSERT_EQ(host_.lines.size(), 3u);
    EXPECT_EQ(host_.lines.back().text, QString(s.stars, '*'));
    EXPECT_EQ(host_.lines.back().colour, LineColour::Red);
  }
  EXPECT_EQ(host_.repaintCount - repaintsBefore, 119);  // every tick repaints at once

  log_.EndBusyLine();
  EXPECT_FALSE(log_.busyTimerActive());
  EXPECT_EQ(host_.texts(), QStringList{"first"});
}

TEST_F(MessageLogTest, EndBusyLineBeforeAnyTickRemovesTheEmptyLineAndTheAnnouncement) {
  log_.ShowLine("first", LineColour::Green);
  log_.ShowLine("Waiting...", LineColour::Green);
  log_.BeginBusyLine();
  log_.EndBusyLine();
  EXPECT_FALSE(log_.busyTimerActive());
  EXPECT_EQ(host_.texts(), QStringList{"first"});
}

TEST_F(MessageLogTest, ResetBusyLineRemovesTheLastLineOrNothing) {
  log_.ResetBusyLine();  // empty log
  EXPECT_TRUE(host_.lines.empty());
  log_.EndBusyLine();
  EXPECT_TRUE(host_.lines.empty());

  log_.ShowLine("a", LineColour::Green);
  log_.ShowLine("b", LineColour::Green);
  log_.ResetBusyLine();
  EXPECT_EQ(host_.texts(), QStringList{"a"});

  // A tick on a cleared view finds no busy line and adds none.
  log_.BeginBusyLine();
  host_.clearLog();
  log_.Timer1Timer();
  EXPECT_TRUE(host_.lines.empty());
  log_.ResetBusyLine();
}

}  // namespace
}  // namespace kesto
