// The run's records at the edges: a shared file that another program holds, a request to end
// the program while the records are written, a --json named pipe with no reader, a settings
// file that is no settings file or holds counters that cannot be read, and what a program
// ending on a signal leaves on the boxes.

#include "cli/cli_fixture.h"

#include <QDate>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>

#include <map>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kesto::test {
namespace {

class CliRecordsAtTheEdgesTest : public CliProcessTest {
 protected:
  QStringList fourBoxRun() const {
    return withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                      Shipped("benches/four-snx2.ini")});
  }
  QString dayFile() const {
    return QDir(logDir()).filePath(QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd")) + QStringLiteral(".log"));
  }
};

// Each shared file held by another program (a live process owns its lock) for longer than
// the bounded wait: that file does not get the run's record, the others do, the run says so
// and is no success. Without the lock around a file's append, its record would go in.
TEST_F(CliRecordsAtTheEdgesTest, EachSharedFileHeldByAnotherProgramMissesItsRecordOnly) {
  ASSERT_TRUE(QDir().mkpath(logDir()));
  const struct {
    const char* name;
    QString held;
    const char* said;  // in the output or in standard error
    int blocks;
    std::size_t lines;
    int passCount;
  } cases[] = {
      {"the daily log file", dayFile(), "ERROR! Daily log file", 0, 4, 4},
      {"the JSON file", jsonPath(), "the results of this run could not be written to", 1, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(settingsPath());
    QFile::remove(dayFile());
    QFile::remove(jsonPath());
    QLockFile held(c.held + QStringLiteral(".lock"));
    ASSERT_TRUE(held.lock());
    const Result r = run(fourBoxRun());
    held.unlock();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE((r.out + r.err).contains(QLatin1String(c.said))) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE((r.out + r.err).contains(QLatin1String("another program held its lock"))) << r.err.toStdString();
    EXPECT_EQ(Blocks(dailyLog()), c.blocks);
    EXPECT_EQ(jsonLines().size(), c.lines);
    EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, c.passCount);
  }
}

// kesto-cli's own error lines on standard error show control characters escaped, as its
// output does: a name from the command line never reaches the terminal as a sequence.
TEST_F(CliRecordsAtTheEdgesTest, ControlCharactersInErrorLinesAreShownEscaped) {
  const Result r = run(withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                                  path(QStringLiteral("no\x1b]0;title\x07.ini"))}));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(r.err.contains(QChar(0x1b))) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains(QChar(0x07)));
  EXPECT_TRUE(r.err.contains(QLatin1String("no\\x1B]0;title\\x07.ini"))) << r.err.toStdString();
}

// A file named as the settings file that is no settings file (an image) is refused at start
// and left as it was; a settings file with comments and lines of its own keeps them all.
TEST_F(CliRecordsAtTheEdgesTest, ASettingsFileIsEditedAndOneThatIsNoneIsRefused) {
  const QString image = path(QStringLiteral("image.rom"));
  ASSERT_TRUE(QFile::copy(Shipped("roms/sample-snx2-small.rom"), image));
  const QByteArray before = FileBytes(image);
  const Result refused = run({QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                              Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), image,
                              QStringLiteral("--log-dir"), logDir()});
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.err.contains(QLatin1String("is not a settings file"))) << refused.err.toStdString();
  EXPECT_EQ(FileBytes(image), before);
  EXPECT_FALSE(QFileInfo::exists(image + QStringLiteral(".lock")));
  EXPECT_EQ(Blocks(dailyLog()), 0);

  const QByteArray own = "; station 4 - do not edit during a shift\n# owner: line B\n\n[Settings]\nPassCount=2\n"
                         "Operator=Anna\nFailCount=0\n\n[Line]\nConveyor=3\n";
  write(QStringLiteral("settings.ini"), own);
  const Result r = run(fourBoxRun());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  QByteArray expected = own;
  expected.replace("PassCount=2", "PassCount=6");
  EXPECT_EQ(FileBytes(settingsPath()), expected);
}

// A counter that cannot be read is said in red at start and when the run's save replaces it
// (also in the daily log), and the text found is kept in a copy beside the file.
TEST_F(CliRecordsAtTheEdgesTest, ACounterThatCannotBeReadIsSaidAndKept) {
  const QByteArray before = "[Settings]\nPassCount=123 ; note\nFailCount=1\n";
  write(QStringLiteral("settings.ini"), before);
  const Result r = run(fourBoxRun());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.outLines().contains(
      QStringLiteral("ERROR! Settings: PassCount=123 ; note is not a count of boxes; the count goes on from 0.")))
      << r.out.toStdString();
  const QString saved = QStringLiteral(
      "ERROR! Settings: PassCount=123 ; note is not a count of boxes; it went on from 0, the text found is kept in "
      "settings.ini.bak.");
  EXPECT_TRUE(r.outLines().contains(saved)) << r.out.toStdString();
  EXPECT_TRUE(dailyLog().contains(saved));
  EXPECT_EQ(FileBytes(settingsPath() + QStringLiteral(".bak")), before);
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 4);
  EXPECT_EQ(AppSettings::Load(settingsPath()).FailCount, 1);
}

#ifdef Q_OS_LINUX
// Whether `signal` is still waiting to be delivered to `pid`.
bool Pending(qint64 pid, int signal) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("ShdPnd:") && !line.startsWith("SigPnd:")) continue;
    bool ok = false;
    const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
    if (ok && (mask & (1ULL << (signal - 1))) != 0) return true;
  }
  return false;
}

// Waits until another process opens `file` (a program waiting for a lock reads its holder's
// lock file), at most `limitMs`.
class OpenWatch {
 public:
  explicit OpenWatch(const QString& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, QFile::encodeName(file).constData(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait(int limitMs) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, limitMs) == 1;
  }

 private:
  int fd_;
};

// SIGTERM while the run's records are written, the counters waiting for another program's
// lock. Once: the writing goes on (the lock is let go), and the program then ends with 143,
// saying the run was recorded. Twice: the second gives the wait up; the daily log block and
// the JSON lines are still written, the boxes as interrupted since the counters do not hold
// them, and the program says what was and was not recorded.
TEST_F(CliRecordsAtTheEdgesTest, ASignalWhileTheRecordsAreWrittenIsServedAfterThem) {
  const struct {
    const char* name;
    int requests;
    const char* said;
    int passCount;
    const char* verdict;
  } cases[] = {
      {"once", 1, "ended by signal 15: every worker stopped, every socket powered off and every port closed; the run was "
                  "recorded.",
       4, "pass"},
      {"twice", 2, "ended by signal 15: every worker stopped, every socket powered off and every port closed; the run's "
                   "records were being written: recorded: daily log block, JSON lines (its boxes as interrupted), "
                   "station database (its boxes as interrupted); not recorded: yield counters.",
       0, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back until the program reaches one of its own calls, and
    // two of the same signal held back meanwhile are handled as one: "twice" cannot be told
    // from "once" in such a build.
    if (c.requests > 1) continue;
#endif
    QFile::remove(settingsPath());
    QFile::remove(jsonPath());
    QDir(logDir()).removeRecursively();
    auto held = std::make_unique<QLockFile>(settingsPath() + QStringLiteral(".lock"));
    ASSERT_TRUE(held->lock());
    const OpenWatch watch(settingsPath() + QStringLiteral(".lock"));

    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH), fourBoxRun());
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(watch.wait(60000)) << "the program never waited for the lock";
    const pid_t pid = static_cast<pid_t>(p.processId());
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
      QElapsedTimer delivered;
      delivered.start();
      while (Pending(pid, SIGTERM) && delivered.elapsed() < 20000) QThread::msleep(5);
    }
    if (c.requests == 1) {
      QThread::msleep(200);  // still waiting: the first request does not end the writing
      EXPECT_EQ(p.state(), QProcess::Running);
      held.reset();  // the other program lets go
    }
    ASSERT_TRUE(p.waitForFinished(60000));
    held.reset();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.said))) << err.toStdString();
    if (c.requests == 2) {
      EXPECT_TRUE(out.contains(QLatin1String("the wait was given up"))) << out.toStdString();
    }
    EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, c.passCount);
    EXPECT_EQ(Blocks(dailyLog()), 1);
    const std::vector<QJsonObject> records = jsonLines();
    ASSERT_EQ(records.size(), 4u);
    for (const QJsonObject& o : records) EXPECT_EQ(o.value("verdict").toString(), QLatin1String(c.verdict));
    EXPECT_FALSE(QFileInfo::exists(settingsPath() + QStringLiteral(".lock")));
  }
}

// Another program holds the JSON file's lock and, while it holds it, leaves a line cut short
// (as a crash in the middle of its write would). The run's lines go after it, each whole, the
// cut line ended first: the look at the file's last byte comes after the lock, not before.
// Without the lock the run's lines would come first; with the look before the lock, the first
// of them would glue onto the cut one.
TEST_F(CliRecordsAtTheEdgesTest, TheJsonLinesGoAfterALineCutShortWhileTheLockWasHeld) {
  {
    QFile json(jsonPath());
    ASSERT_TRUE(json.open(QIODevice::WriteOnly));
    json.write("{\"earlier\":1}\n");
  }
  auto held = std::make_unique<QLockFile>(jsonPath() + QStringLiteral(".lock"));
  ASSERT_TRUE(held->lock());
  const OpenWatch watch(jsonPath() + QStringLiteral(".lock"));
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.start(QStringLiteral(KESTO_CLI_PATH), fourBoxRun());
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(watch.wait(60000)) << "the program never waited for the JSON file's lock";
  {
    QFile json(jsonPath());
    ASSERT_TRUE(json.open(QIODevice::Append));
    json.write("{\"cut\":");
  }
  held.reset();
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  const QList<QByteArray> lines = FileBytes(jsonPath()).split('\n');
  ASSERT_EQ(lines.size(), 7);  // earlier, cut, four boxes, and the empty rest after the last line end
  EXPECT_EQ(lines[0], QByteArray("{\"earlier\":1}"));
  EXPECT_EQ(lines[1], QByteArray("{\"cut\":"));
  for (int i = 2; i < 6; ++i) {
    const QJsonObject o = QJsonDocument::fromJson(lines[i]).object();
    EXPECT_EQ(o.value("slot").toInt(-1), i - 2) << lines[i].toStdString();
  }
  EXPECT_TRUE(lines[6].isEmpty());
}

// A --json named pipe that nobody reads: opened without waiting, the lines are a record not
// written (status 1), and no lock is left behind. With a reader, the lines arrive.
TEST_F(CliRecordsAtTheEdgesTest, AJsonPipeWithoutAReaderIsARecordNotWritten) {
  ASSERT_EQ(::mkfifo(QFile::encodeName(jsonPath()).constData(), 0600), 0);
  const Result r = Run(QStringLiteral(KESTO_CLI_PATH), fourBoxRun(), dir_.path(), 60000);
  ASSERT_TRUE(r.finished) << "the run's end waited for a reader";
  EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(QLatin1String("no program is reading the pipe"))) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(jsonPath() + QStringLiteral(".lock")));
  EXPECT_EQ(AppSettings::Load(settingsPath()).PassCount, 4);

  const int reader = ::open(QFile::encodeName(jsonPath()).constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Result read = Run(QStringLiteral(KESTO_CLI_PATH), fourBoxRun(), dir_.path(), 60000);
  QByteArray lines(65536, '\0');
  const ssize_t n = ::read(reader, lines.data(), static_cast<size_t>(lines.size()));
  ::close(reader);
  ASSERT_TRUE(read.finished);
  EXPECT_EQ(read.exitCode, 0) << read.err.toStdString();
  ASSERT_GT(n, 0);
  lines.truncate(n);
  EXPECT_EQ(lines.count('\n'), 4);
}

// The boxes' lines and ports as a program ending on a signal leaves them, read from the bench
// library's call log: from the main loop (during the write) and from inside one of the run's
// waits (a chip that never answers its sync), where the process ends at once. Every port
// opened is closed, and the last DTR and RTS setting of every box is low (socket off).
TEST_F(CliRecordsAtTheEdgesTest, EndingOnASignalLowersEverySocketAndClosesEveryPort) {
  const QString mute = write(QStringLiteral("mute.ini"), InstantBench({QString(), QStringLiteral("Mute=1")}));
  const struct {
    const char* name;
    QString bench;
    const char* waitFor;
  } cases[] = {
      {"during the write", Shipped("benches/four-snx2-wire.ini"), "KESTO: 3 - Writting Flash."},
      {"inside a wait", mute, "KESTO: 1 - Reading chip ID..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString log = path(QStringLiteral("calls.log"));
    QFile::remove(log);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTO_SIM_BENCH"), c.bench);
    env.insert(QStringLiteral("KESTO_SIM_CALL_LOG"), log);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral(KESTO_CLI_PATH),
            withFiles({QStringLiteral("run"), Shipped("roms/sample-snx2-full.rom"), QStringLiteral("--library"),
                       QStringLiteral(KESTO_SIMBRIDGE_PATH)}));
    ASSERT_TRUE(p.waitForStarted());
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains(c.waitFor) && waited.elapsed() < 30000 && p.state() == QProcess::Running) {
      p.waitForReadyRead(100);
      out += p.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(c.waitFor)) << out.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 128 + SIGTERM) << p.readAllStandardError().toStdString();

    // Per box (by location): its handles, the last level of each line, and the handles closed.
    std::map<QByteArray, QByteArray> boxOf;  // handle -> location
    std::map<QByteArray, std::map<QByteArray, bool>> lines;  // location -> "Dtr"/"Rts" -> raised
    std::map<QByteArray, bool> open;  // handle -> still open
    int raised = 0;
    for (const QByteArray& line : FileBytes(log).split('\n')) {
      const QList<QByteArray> f = line.split(' ');
      if (f.size() < 3) continue;
      if (f[0] == "ZB_OpenEx" && f.size() == 4 && f[3] == "0") {
        boxOf[f[2]] = f[1];
        open[f[2]] = true;
      } else if (f[0] == "ZB_Close") {
        open[f[1]] = false;
      } else if (f[2] == "0" && (f[0].startsWith("ZB_Set") || f[0].startsWith("ZB_Clr"))) {
        const bool set = f[0].startsWith("ZB_Set");
        raised += set ? 1 : 0;
        lines[boxOf[f[1]]][f[0].mid(6)] = set;
      }
    }
    EXPECT_GE(raised, 4) << "the sockets were powered before the signal";
    EXPECT_FALSE(lines.empty());
    for (const auto& [handle, stillOpen] : open) EXPECT_FALSE(stillOpen) << "port " << handle.toStdString();
    for (const auto& [location, levels] : lines) {
      for (const auto& [line, up] : levels)
        EXPECT_FALSE(up) << "box " << location.toStdString() << " " << line.toStdString() << " left raised";
    }
  }
}
#endif

}  // namespace
}  // namespace kesto::test
