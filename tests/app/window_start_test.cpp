// The window program's command line and start: Qt's own options reach Qt, a wrong option of
// the program's own is named with the way to its help, and a missing display is one line
// and status 2 instead of Qt's abort.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "support/process_signals.h"

#ifdef Q_OS_LINUX
#include <signal.h>
#endif

namespace kesto {
namespace {

struct Ended {
  bool finished = false;
  int exitCode = -1;
  QString err;
};

// An environment with no window system: no X11 or Wayland display, no platform chosen.
QProcessEnvironment NoDisplay() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
    env.remove(QString::fromLatin1(name));
  return env;
}

// An X11 display that no server has at this moment: neither its socket in /tmp/.X11-unix,
// nor one of that name in the abstract namespace (as Linux lists them in /proc/net/unix: a
// server of another mount namespace, or one that took only that), nor its lock file. Looked
// for far above the numbers that xvfb-run and desktops take, from a place of this process's
// own, so that test programs that run side by side look at different ones.
QString MissingDisplay() {
  QByteArray sockets;
  QFile listed(QStringLiteral("/proc/net/unix"));
  if (listed.open(QIODevice::ReadOnly)) sockets = listed.readAll();
  const int from = 1000 + static_cast<int>(QCoreApplication::applicationPid() % 1000);
  for (int n = from; n < from + 1000; ++n) {
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
    if (QFileInfo::exists(socket) || QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
    if (sockets.contains((socket + QLatin1Char('\n')).toLatin1())) continue;  // abstract ("@...") or not
    return QStringLiteral(":%1").arg(n);
  }
  return {};
}

Ended RunProgram(const QStringList& args, const QProcessEnvironment& env, const QString& folder) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(folder);
  p.start(QStringLiteral(KESTO_PROG_PATH), args);
  Ended e;
  if (!p.waitForStarted()) return e;
  e.finished = p.waitForFinished(60000);
  if (!e.finished) {
    p.kill();
    p.waitForFinished();
  }
  e.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  e.err = QString::fromLocal8Bit(p.readAllStandardError());
  return e;
}

TEST(WindowProgramStart, WrongOptionsAreNamedWithTheWayToTheHelp) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    QStringList args;
    QString err;
  } cases[] = {
      {{QStringLiteral("--frobnicate")}, QStringLiteral("kesto-prog: Unknown option 'frobnicate'.\nTry 'kesto-prog --help'.\n")},
      {{QStringLiteral("-frobnicate")}, QStringLiteral("kesto-prog: Unknown option 'frobnicate'.\nTry 'kesto-prog --help'.\n")},
      {{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--bench")},
       QStringLiteral("kesto-prog: Missing value after '--bench'.\nTry 'kesto-prog --help'.\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    const Ended e = RunProgram(c.args, NoDisplay(), dir.path());
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.exitCode, 2);
    EXPECT_EQ(e.err, c.err);
  }
}

// Qt aborts when no window system can be reached; the program says so in its own line.
TEST(WindowProgramStart, NoDisplayIsOneLineAndStatusTwo) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* what;
    QStringList args;
    QString display;  // DISPLAY, empty: unset
  } cases[] = {
      {"no display at all", {}, {}},
      {"a display that is not there", {}, MissingDisplay()},
      {"the X11 platform asked for by option", {QStringLiteral("-platform"), QStringLiteral("xcb")}, {}},
  };
  ASSERT_FALSE(cases[1].display.isEmpty()) << "every display number looked at has a server";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(c.display.toStdString());
    QProcessEnvironment env = NoDisplay();
    if (!c.display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), c.display);
    QStringList args = c.args;
    args << QStringLiteral("--settings") << dir.filePath(QStringLiteral("s.ini")) << QStringLiteral("--log-dir")
         << dir.filePath(QStringLiteral("logs"));
    const Ended e = RunProgram(args, env, dir.path());
    ASSERT_TRUE(e.finished);
    EXPECT_EQ(e.exitCode, 2) << e.err.toStdString();
    EXPECT_EQ(e.err.count(QLatin1Char('\n')), 1) << e.err.toStdString();
    EXPECT_TRUE(e.err.startsWith(QLatin1String("kesto-prog: no display to show the window on ("))) << e.err.toStdString();
    for (const char* named : {"DISPLAY", "QT_QPA_PLATFORM", "kesto-cli"})
      EXPECT_TRUE(e.err.contains(QLatin1String(named))) << named;
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("s.ini"))));
  }
}

#ifdef Q_OS_LINUX
// With no display in the environment, the window opens only because "-platform offscreen"
// reached Qt; the other standard options are taken as well, not refused as unknown.
TEST(WindowProgramStart, QtsStandardOptionsReachQt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QProcess p;
  p.setProcessEnvironment(NoDisplay());
  p.setWorkingDirectory(dir.path());
  p.start(QStringLiteral(KESTO_PROG_PATH),
          {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-style"), QStringLiteral("Fusion"),
           QStringLiteral("-reverse"), QStringLiteral("-qwindowgeometry"), QStringLiteral("640x480+10+10"),
           QStringLiteral("--no-bench-view"), QStringLiteral("--bench"),
           QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"), QStringLiteral("--settings"),
           dir.filePath(QStringLiteral("s.ini")), QStringLiteral("--log-dir"), dir.filePath(QStringLiteral("logs"))});
  ASSERT_TRUE(p.waitForStarted());
  QElapsedTimer waited;
  waited.start();
  while (!kesto::test::CatchesSignal(p.processId(), SIGTERM) && waited.elapsed() < 30000 && p.state() == QProcess::Running) QThread::msleep(20);
  ASSERT_TRUE(kesto::test::CatchesSignal(p.processId(), SIGTERM)) << p.readAllStandardError().toStdString();
  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("s.ini")))) << "the window closed as its own close does";
}
#endif

}  // namespace
}  // namespace kesto
