// The stored files under an interrupted write: the settings file and the daily log file,
// written by a child process that the system stops at a chosen byte of its writing (files
// may not grow beyond a limit; the write that crosses it ends the process, as a crash or a
// power cut would). Whatever the byte, the file afterwards holds its old content or its
// new content, never a mixture. The same limit with the signal ignored is a full disk: the
// failure is reported and nothing is broken.

#include "base/app_settings.h"
#include "base/ini_file.h"
#include "log/message_log.h"
#include "support/fake_host.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#if defined(Q_OS_UNIX)
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kesto {
namespace {

using test::FakeHost;

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

enum class Cut {
  Crash,     // the process ends at the write that crosses the limit
  DiskFull,  // the write that crosses the limit fails and the process goes on
};

// How the child process ended.
struct ChildEnd {
  bool stopped = false;  // ended by the limit
  int exitCode = -1;     // when it ended by itself: the code `write` chose
};

// A child ended while it made a lock file leaves it behind, half-written: the next writer
// would take it over only once it is stale (seconds). Each cut here starts from no lock.
void RemoveLocksLeftBehind(const QString& folder) {
  QDir d(folder);
  for (const QString& name : d.entryList({QStringLiteral("*.lock*")}, QDir::Files | QDir::Hidden)) d.remove(name);
}

#if defined(Q_OS_UNIX)
// Runs `write` in a child process whose files cannot grow beyond `limit` bytes.
// Lock files left behind in `lockFolder` are removed afterwards.
ChildEnd WriteInChild(qint64 limit, Cut cut, const std::function<int()>& write, const QString& lockFolder) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, cut == Cut::Crash ? SIG_DFL : SIG_IGN);
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_FSIZE, &rl);
    const int code = write();
    _exit(code);
  }
  ChildEnd end;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return end;
  RemoveLocksLeftBehind(lockFolder);
  end.stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  return end;
}
#endif

#define SKIP_WITHOUT_FILE_SIZE_LIMIT()                                                \
  do {                                                                                \
    if (!kHasFileSizeLimit) GTEST_SKIP() << "needs a file size limit (POSIX setrlimit)"; \
  } while (0)

#if defined(Q_OS_UNIX)
constexpr bool kHasFileSizeLimit = true;
#else
constexpr bool kHasFileSizeLimit = false;
ChildEnd WriteInChild(qint64, Cut, const std::function<int()>&, const QString&) { return {}; }
#endif

AppSettings OldSettings() {
  AppSettings s;
  s.Top = 10;
  s.Left = 20;
  s.PassCount = 1234;
  s.FailCount = 56;
  s.File = QStringLiteral("C:\\roms\\old image.rom");
  return s;
}

AppSettings NewSettings() {
  AppSettings s = OldSettings();
  s.Top = 300;
  s.PassCount = 1240;
  s.FailCount = 57;
  s.Auto = true;
  s.File = QStringLiteral("C:\\roms\\a much longer folder name\\new image, second try.rom");
  s.BridgeBench = QStringLiteral("benches/four-snx2.ini");
  return s;
}

class CrashSafeFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QTemporaryDir dir;
};

TEST_F(CrashSafeFiles, SettingsFileCutAtAnyByteHoldsTheOldOrTheNewSettings) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const QString path = dir.filePath(QStringLiteral("kesto-prog.ini"));
  ASSERT_TRUE(OldSettings().Save(path));
  const QByteArray oldBytes = ReadAll(path);
  const QString newPath = dir.filePath(QStringLiteral("new.ini"));
  ASSERT_TRUE(NewSettings().Save(newPath));
  const QByteArray newBytes = ReadAll(newPath);
  ASSERT_NE(oldBytes, newBytes);

  int stopped = 0;
  for (qint64 limit = 0; limit <= newBytes.size(); ++limit) {
    SCOPED_TRACE(limit);
    WriteFile(path, oldBytes);
    const ChildEnd end = WriteInChild(limit, Cut::Crash, [&] { return NewSettings().Save(path) ? 0 : 1; }, dir.path());
    stopped += end.stopped;
    const QByteArray now = ReadAll(path);
    ASSERT_TRUE(now == oldBytes || now == newBytes) << now.toStdString();
    const AppSettings read = AppSettings::Load(path);
    EXPECT_EQ(read.PassCount, now == oldBytes ? 1234 : 1240);
    if (end.exitCode == 0) {
      EXPECT_EQ(now, newBytes) << "a save that reported success left the old file";
    }
  }
  EXPECT_GE(stopped, newBytes.size()) << "the cut did not stop the writing";
}

TEST_F(CrashSafeFiles, SettingsFileOnAFullDiskIsReportedAndKeepsItsContent) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const QString path = dir.filePath(QStringLiteral("kesto-prog.ini"));
  ASSERT_TRUE(OldSettings().Save(path));
  const QByteArray oldBytes = ReadAll(path);
  const QByteArray expected = QStringLiteral("Unable to write to %1 (").arg(QDir::toNativeSeparators(path)).toUtf8();

  for (const qint64 limit : {qint64{0}, qint64{1}, oldBytes.size() / 2, oldBytes.size() + 10}) {
    SCOPED_TRACE(limit);
    const ChildEnd end = WriteInChild(limit, Cut::DiskFull, [&] {
      QString error;
      if (NewSettings().Save(path, &error)) return 1;         // a full disk passed for success
      if (!error.toUtf8().startsWith(expected)) return 2;     // not told in the operator's words
      return 0;
    }, dir.path());
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(ReadAll(path), oldBytes);
  }
}

// The day's file with one block of an earlier run, and a run's log opened on it.
class CrashSafeDailyLog : public CrashSafeFiles {
 protected:
  void SetUp() override {
    CrashSafeFiles::SetUp();
    ASSERT_TRUE(QDir().mkpath(folder()));
    log.setClock([] { return QDateTime(QDate(2024, 5, 7), QTime(9, 30, 0)); });
    log.OpenDailyLog();
    for (int i = 0; i < 3; ++i) log.AppendLogText(QStringLiteral("KESTO: %1 - Operation successful.").arg(i));
    oldBytes = ("****************************************\r\n07/05/2024 - 08:00:00\r\n"
                "----------------------------------------\r\nKESTO: 0 - Port Open - OK.\r\n");
    block = log.DailyLogText().toLocal8Bit();
  }
  QString folder() const { return dir.filePath(QStringLiteral("Log_Files")); }
  QString dayFile() const { return QDir(folder()).filePath(QStringLiteral("2024_05_07.log")); }

  FakeHost host;
  MessageLog log{host, dir.filePath(QStringLiteral("Log_Files"))};
  QByteArray oldBytes, block;
};

TEST_F(CrashSafeDailyLog, AWriteCutShortAtAnyByteIsTakenOutAgainAndReportedInTheSystemsWords) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const QByteArray whole = oldBytes + block;
  for (qint64 limit = 0; limit <= whole.size(); ++limit) {
    SCOPED_TRACE(limit);
    WriteFile(dayFile(), oldBytes);
    const ChildEnd end = WriteInChild(limit, Cut::DiskFull, [&] {
      log.CloseDailyLog();
      const QStringList red = host.texts(LineColour::Red);
      if (red.isEmpty()) return 0;
      // Too little room for the lock file beside it gives the same reason.
      if (red.size() != 1 || !red[0].contains(QStringLiteral("not written (")) ||
          !red[0].contains(QStringLiteral("File too large)")))
        return 2;
      return 1;
    }, folder());
    const QByteArray now = ReadAll(dayFile());
    ASSERT_TRUE(now == oldBytes || now == whole) << now.toStdString();
    // Reported exactly when the block is missing, with the system's reason.
    EXPECT_EQ(end.exitCode, now == whole ? 0 : 1);
  }
}

TEST_F(CrashSafeDailyLog, ACrashWhileWritingNeverTouchesTheEarlierBlocks) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const QByteArray whole = oldBytes + block;
  int stopped = 0;
  for (qint64 limit = oldBytes.size(); limit <= whole.size(); ++limit) {
    SCOPED_TRACE(limit);
    WriteFile(dayFile(), oldBytes);
    const ChildEnd end = WriteInChild(limit, Cut::Crash, [&] {
      log.CloseDailyLog();
      return 0;
    }, folder());
    stopped += end.stopped;
    EXPECT_TRUE(ReadAll(dayFile()).startsWith(oldBytes));
  }
  EXPECT_GE(stopped, block.size()) << "the cut did not stop the writing";
}

#if defined(Q_OS_UNIX)
// The block goes onto the end of the day's file itself: no copy of the file is made, so a
// day's file larger than the free space still gets its block, and a run costs one block's
// writing, not the whole file's.
TEST_F(CrashSafeDailyLog, TheBlockIsAppendedToTheFileInPlace) {
  WriteFile(dayFile(), oldBytes);
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(dayFile()).constData(), &before), 0);
  // Room for the block but not for a second copy of the file.
  const ChildEnd end = WriteInChild(oldBytes.size() + block.size(), Cut::DiskFull, [&] {
    log.CloseDailyLog();
    return host.texts(LineColour::Red).isEmpty() ? 0 : 1;
  }, folder());
  EXPECT_EQ(end.exitCode, 0);
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(dayFile()).constData(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the day's file was replaced";
  EXPECT_EQ(ReadAll(dayFile()), oldBytes + block);
  EXPECT_FALSE(QFile::exists(dayFile() + QStringLiteral(".lock")));
}
#endif

TEST_F(CrashSafeDailyLog, AFullDiskIsReportedTheFileKeepsItsContentAndTheNextRunIsRecorded) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  WriteFile(dayFile(), oldBytes);
  for (const qint64 limit : {qint64{0}, oldBytes.size(), oldBytes.size() + block.size() / 2,
                             oldBytes.size() + block.size() - 1}) {
    SCOPED_TRACE(limit);
    const ChildEnd end = WriteInChild(limit, Cut::DiskFull, [&] {
      log.CloseDailyLog();
      const QStringList red = host.texts(LineColour::Red);
      if (red.size() != 1) return 1;
      if (!red[0].startsWith(QStringLiteral("ERROR! Daily log file \"")) || !red[0].contains(QStringLiteral("not written")))
        return 2;
      return log.dailyLogOpen() ? 3 : 0;
    }, folder());
    EXPECT_EQ(end.exitCode, 0) << "1: not reported, 2: not in the operator's words, 3: file left open";
    EXPECT_EQ(ReadAll(dayFile()), oldBytes);
  }

  // The disk has room again: this run's block goes in, and the next run's follows it.
  log.CloseDailyLog();
  log.OpenDailyLog();
  log.AppendLogText(QStringLiteral("next run"));
  const QByteArray next = log.DailyLogText().toLocal8Bit();
  log.CloseDailyLog();
  EXPECT_EQ(ReadAll(dayFile()), oldBytes + block + next);
  EXPECT_TRUE(host.texts(LineColour::Red).isEmpty());
}

}  // namespace
}  // namespace kesto
