// The window program asked to end from outside (shutdown or log-out: SIGTERM; a lost
// terminal: SIGHUP; Ctrl-C in the terminal that started it: SIGINT) closes as its own close
// does: the settings and the counters are saved and the program ends normally. A settings
// file that cannot be written then is said on standard error and in the daily log, never in
// a box that waits for someone to press OK. A file in its place that is no settings file is
// left as it was, and the window still opens.

#include "base/app_settings.h"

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

#ifdef Q_OS_LINUX
TEST(WindowProgramSignals, EndRequestsCloseTheWindowAndSaveTheSettings) {
  const struct {
    int signal;
    bool settingsWritable;
  } cases[] = {{SIGTERM, true}, {SIGHUP, true}, {SIGINT, true}, {SIGTERM, false}, {SIGHUP, false}};
  for (const auto& c : cases) {
    const int signal = c.signal;
    SCOPED_TRACE(signal);
    SCOPED_TRACE(c.settingsWritable ? "settings written" : "settings cannot be written");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(QFileInfo(QStringLiteral(KESTO_PROG_PATH)).fileName());
    ASSERT_TRUE(QFile::copy(QStringLiteral(KESTO_PROG_PATH), program));
    QFile(program).setPermissions(QFile::permissions(QStringLiteral(KESTO_PROG_PATH)));
    const QString ini = SettingsPathFor(program);
    if (!c.settingsWritable) {
      ASSERT_TRUE(QDir().mkpath(ini));  // a folder where the file would go: no save can replace it
    } else {
      QFile f(ini);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("[Window]\r\nTop=40\r\nLeft=60\r\n[Settings]\r\nPassCount=5\r\nFailCount=2\r\nAuto=0\r\n"
              "[Bridge]\r\nBench=" +
              QFile::encodeName(QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini")) + "\r\n");
    }

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start(program, {});
    ASSERT_TRUE(p.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (!kesto::test::CatchesSignal(p.processId(), signal) && waited.elapsed() < 30000 && p.state() == QProcess::Running)
      QThread::msleep(20);
    ASSERT_TRUE(kesto::test::CatchesSignal(p.processId(), signal)) << "the program never took the signal";
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), signal), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by the signal, not by the close";
    EXPECT_EQ(p.exitCode(), 0);
    if (!c.settingsWritable) {
      const QString err = QString::fromLocal8Bit(p.readAllStandardError());
      EXPECT_TRUE(err.contains(QStringLiteral("kesto-prog: ERROR! Unable to write to "))) << err.toStdString();
      QString days;
      const QDir logs(dir.filePath(QStringLiteral("Log_Files")));
      for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly)) days += QString::fromLocal8Bit(f.readAll());
      }
      EXPECT_TRUE(days.contains(QStringLiteral("ERROR! Unable to write to "))) << days.toStdString();
      continue;
    }

    // Written by the close: every option is in the file now, the counters are kept.
    const QByteArray text = [&] {
      QFile f(ini);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    EXPECT_TRUE(text.contains("Prog=1")) << text.toStdString();
    const AppSettings saved = AppSettings::Load(ini);
    EXPECT_EQ(saved.PassCount, 5);
    EXPECT_EQ(saved.FailCount, 2);
  }
}
#endif

#ifdef Q_OS_LINUX
// A file named as the settings file that is no settings file (an image named by mistake):
// the window still opens (with the defaults, its log says why), and ends normally, leaving
// the file as it was.
TEST(WindowProgramSettings, AFileThatIsNoSettingsFileIsLeftAsItWasAndTheWindowOpens) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString image = dir.filePath(QStringLiteral("image.rom"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KESTO_SOURCE_DIR "/roms/sample-snx2-small.rom"), image));
  QFile original(image);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray before = original.readAll();
  original.close();

  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(dir.path());
  p.start(QStringLiteral(KESTO_PROG_PATH), {QStringLiteral("--settings"), image, QStringLiteral("--log-dir"),
                                             dir.filePath(QStringLiteral("logs")), QStringLiteral("--bench"),
                                             QStringLiteral(KESTO_SOURCE_DIR "/benches/four-snx2.ini"),
                                             QStringLiteral("--no-bench-view")});
  ASSERT_TRUE(p.waitForStarted());
  // The window is up once the program takes the end request as its close.
  QElapsedTimer waited;
  waited.start();
  while (!kesto::test::CatchesSignal(p.processId(), SIGTERM) && waited.elapsed() < 30000 && !p.waitForFinished(20)) {
  }
  ASSERT_TRUE(kesto::test::CatchesSignal(p.processId(), SIGTERM))
      << "the window did not open: " << p.readAllStandardError().toStdString();
  ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  QFile after(image);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);
  EXPECT_FALSE(QFileInfo::exists(image + QStringLiteral(".lock")));
}
#endif

}  // namespace
}  // namespace kesto
