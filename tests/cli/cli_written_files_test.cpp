// The files a command writes whole (report -o FILE, the settings file a run counts into) stay
// what they are: a regular file gets the new bytes through a temporary file renamed over it,
// a symbolic link is followed and stays a link, a device or a named pipe is written in place.

#include "cli_fixture.h"
#include "records/report_fixture.h"

#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace kesto::test {
namespace {

class CliWrittenFilesTest : public CliProcessTest {
 protected:
  void SetUp() override {
    CliProcessTest::SetUp();
    WriteStation(path(QStringLiteral("records.sqlite")), HandStation());
    ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("real")));
  }
};

enum class Target { Missing, Regular, Link, Device, Pipe };

const char* TargetName(Target t) {
  switch (t) {
    case Target::Missing: return "a name not yet taken";
    case Target::Regular: return "a regular file";
    case Target::Link: return "a symbolic link to a regular file";
    case Target::Device: return "a device (the null device)";
    case Target::Pipe: return "a named pipe with a reader";
  }
  return "";
}

#ifndef Q_OS_WIN
bool IsCharDevice(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}
bool IsFifo(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Everything a writer puts into the pipe at `path` while `write` runs: the read end is open
// before the writer starts (so that its open does not wait), and read until the writer has
// ended and the pipe is empty. A writer that replaces the pipe instead leaves this empty.
QByteArray ReadPipeWhile(const QString& path, const std::function<void()>& write) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    write();
    done.store(true);
  });
  QByteArray got;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // catches a hang only
  char buffer[4096];
  for (;;) {
    const bool wasDone = done.load();
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<int>(n));
      continue;
    }
    if (wasDone || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  ::close(fd);
  return got;
}
#endif

// Every command that writes a file whole, against every kind of target: afterwards the target
// is of the kind it was, and holds (or passed on) what the command wrote.
TEST_F(CliWrittenFilesTest, EachCommandLeavesEachTargetWhatItWas) {
  struct Command {
    const char* name;
    bool readsFirst;       // reads the file before it writes it: a device or a pipe is refused
    QByteArray before;     // what a regular target holds at first
    const char* written;   // a piece of what the command writes
  };
  const Command commands[] = {
      {"report -o FILE", false, "old report\n", "section,key,key2,measure,value\n"},
      {"run (the settings file's counters)", true, "[Settings]\nPassCount=3\nFailCount=0\n", "PassCount=7"},
  };
  const auto args = [this](const Command& c, const QString& target) {
    if (QLatin1String(c.name).startsWith(QLatin1String("report")))
      return QStringList{QStringLiteral("report"), QStringLiteral("--records"), path(QStringLiteral("records.sqlite")),
                         QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-o"), target};
    return QStringList{QStringLiteral("run"), Shipped("roms/sample-snx2-small.rom"), QStringLiteral("--bench"),
                       Shipped("benches/four-snx2.ini"), QStringLiteral("--settings"), target, QStringLiteral("--log-dir"),
                       logDir(), QStringLiteral("--records"), path(QStringLiteral("run-records.sqlite"))};
  };
  int n = 0;
  for (const Command& c : commands) {
    for (const Target t : {Target::Missing, Target::Regular, Target::Link, Target::Device, Target::Pipe}) {
      SCOPED_TRACE(std::string(c.name) + " into " + TargetName(t));
      const QString target = path(QStringLiteral("target-%1").arg(++n));
      const QString real = path(QStringLiteral("real/file-%1").arg(n));
      if (t == Target::Missing && c.readsFirst) continue;  // a settings file named is one that exists
      // A run takes only a regular file (or a link to one) as its settings.
      if ((t == Target::Pipe || t == Target::Device) && c.readsFirst) continue;
      switch (t) {
        case Target::Missing: break;
        case Target::Regular: write(QFileInfo(target).fileName(), c.before); break;
        case Target::Link:
          write(QStringLiteral("real/file-%1").arg(n), c.before);
          ASSERT_TRUE(QFile::link(real, target));
          break;
        case Target::Device:
#ifndef Q_OS_WIN
          // A null device of its own in the test's folder (never the system's /dev/null).
          if (::mknod(QFile::encodeName(target).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            std::cout << "[  NOTE    ] no device node can be made here (not root): " << c.name << " into a device not tried\n";
            continue;
          }
          break;
#else
          continue;
#endif
        case Target::Pipe:
#ifndef Q_OS_WIN
          ASSERT_EQ(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
          break;
#else
          continue;
#endif
      }
      Result r;
      QByteArray passedOn;
#ifndef Q_OS_WIN
      if (t == Target::Pipe)
        passedOn = ReadPipeWhile(target, [&] { r = run(args(c, target)); });
      else
#endif
        r = run(args(c, target));
      ASSERT_TRUE(r.finished);
      EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
      const QFileInfo info(target);
      switch (t) {
        case Target::Missing:
        case Target::Regular:
          EXPECT_TRUE(info.isFile() && !info.isSymLink());
          EXPECT_TRUE(FileBytes(target).contains(c.written)) << FileBytes(target).toStdString();
          break;
        case Target::Link:
          EXPECT_TRUE(info.isSymLink());
          EXPECT_EQ(info.symLinkTarget(), real);
          EXPECT_TRUE(FileBytes(real).contains(c.written)) << FileBytes(real).toStdString();
          break;
        case Target::Device:
#ifndef Q_OS_WIN
          EXPECT_TRUE(IsCharDevice(target)) << "the device was replaced";
#endif
          break;
        case Target::Pipe:
#ifndef Q_OS_WIN
          EXPECT_TRUE(IsFifo(target)) << "the pipe was replaced";
          EXPECT_TRUE(passedOn.contains(c.written)) << "the pipe's reader got: " << passedOn.toStdString();
#endif
          break;
      }
      // Nothing is left beside the target but the file itself (and a run's lock, gone again).
      const QStringList beside = QDir(dir_.path()).entryList({QFileInfo(target).fileName() + QStringLiteral("*")},
                                                             QDir::Files | QDir::System | QDir::Hidden);
      EXPECT_EQ(beside, QStringList{QFileInfo(target).fileName()});
    }
  }
}

// "-o -" is standard output, as "--json -" is: no file named "-".
TEST_F(CliWrittenFilesTest, ADashIsStandardOutput) {
  const Result r = run({QStringLiteral("report"), QStringLiteral("--records"), path(QStringLiteral("records.sqlite")),
                        QStringLiteral("--format"), QStringLiteral("csv"), QStringLiteral("-o"), QStringLiteral("-")});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.startsWith(QStringLiteral("section,key,key2,measure,value\n"))) << r.out.toStdString();
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("-"))));
}

// A folder as the report file: said, status 2, the folder as it was.
TEST_F(CliWrittenFilesTest, AFolderIsNoReportFile) {
  const Result r = run({QStringLiteral("report"), QStringLiteral("--records"), path(QStringLiteral("records.sqlite")),
                        QStringLiteral("-o"), path(QStringLiteral("real"))});
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains(QStringLiteral("cannot be written: it is a folder"))) << r.err.toStdString();
  EXPECT_TRUE(QFileInfo(path(QStringLiteral("real"))).isDir());
}

}  // namespace
}  // namespace kesto::test
