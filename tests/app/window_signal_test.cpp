// The window program asked to end from outside (shutdown or log-out: SIGTERM; a lost
// terminal: SIGHUP; Ctrl-C in the terminal that started it: SIGINT) closes as its own close
// does: the settings and the counters are saved and the program ends normally. A settings
// file that cannot be written then is said on standard error and in the daily log, never in
// a box that waits for someone to press OK.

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

// A file named as the settings file that is no settings file (an image named by mistake) is
// refused before the window opens, and left as it was.
TEST(WindowProgramSettings, AFileThatIsNoSettingsFileIsRefusedAndLeftAsItWas) {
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
                                             dir.filePath(QStringLiteral("logs"))});
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 2);
  EXPECT_TRUE(p.readAllStandardError().contains("is not a settings file"));
  QFile after(image);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);
  EXPECT_FALSE(QFileInfo::exists(image + QStringLiteral(".lock")));
}

}  // namespace
}  // namespace kesto
