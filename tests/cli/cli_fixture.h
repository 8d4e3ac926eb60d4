#pragma once
// kesto-cli driven as a process: a temporary folder for its settings file, daily logs,
// JSON Lines file and any bench file a test writes, and the shipped benches and images.

#include "base/app_settings.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "support/qt_print.h"

namespace kesto::test {

inline QString Shipped(const char* relative) {
  return QDir(QStringLiteral(KESTO_SOURCE_DIR)).filePath(QString::fromLatin1(relative));
}

inline QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QString Sha256Of(const QString& path) {
  return QString::fromLatin1(QCryptographicHash::hash(FileBytes(path), QCryptographicHash::Sha256).toHex());
}

// A bench file: instant timing, the given [DeviceN] sections (Type 5, "KESTO-1A",
// LocationId 0x1011 + N and Chip SNX2 unless a section says otherwise).
inline QByteArray InstantBench(const QStringList& deviceExtras, const QString& benchExtras = QString()) {
  QByteArray text = "[Bench]\nTiming=instant\nLibraryVersion=0x30118\n" + benchExtras.toUtf8() + "\n";
  for (int i = 0; i < deviceExtras.size(); ++i) {
    const QString& extra = deviceExtras.at(i);
    text += QStringLiteral("[Device%1]\n").arg(i).toUtf8();
    if (!extra.contains(QLatin1String("Type="))) text += "Type=5\n";
    if (!extra.contains(QLatin1String("Description="))) text += "Description=KESTO-1A\n";
    text += QStringLiteral("LocationId=0x%1\n").arg(0x1011 + i, 0, 16).toUtf8();
    if (!extra.contains(QLatin1String("Chip="))) text += "Chip=SNX2\n";
    text += extra.toUtf8() + "\n";
  }
  return text;
}

class CliProcessTest : public ::testing::Test {
 protected:
  struct Result {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
    QStringList outLines() const { return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
  };

  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString path(const QString& name) const { return dir_.filePath(name); }
  QString settingsPath() const { return path(QStringLiteral("settings.ini")); }
  QString logDir() const { return path(QStringLiteral("logs")); }
  QString jsonPath() const { return path(QStringLiteral("results.jsonl")); }

  QString write(const QString& name, const QByteArray& content) const {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    return f.fileName();
  }

  // The settings, daily log and JSON options of this fixture, after `args`.
  QStringList withFiles(QStringList args) const {
    return args << QStringLiteral("--settings") << settingsPath() << QStringLiteral("--log-dir") << logDir()
                << QStringLiteral("--json") << jsonPath();
  }

  // `environment`: the child's variables over this process's own (none: this process's).
  static Result Run(const QString& program, const QStringList& args, const QString& workingDir, int limitMs = 60000,
                    const QMap<QString, QString>& environment = {}) {
    QProcess p;
    p.setWorkingDirectory(workingDir);
    if (!environment.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (auto it = environment.cbegin(); it != environment.cend(); ++it) env.insert(it.key(), it.value());
      p.setProcessEnvironment(env);
    }
    p.start(program, args);
    Result r;
    if (!p.waitForStarted()) return r;
    r.finished = p.waitForFinished(limitMs);
    if (!r.finished) {
      p.kill();
      p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }
  Result run(const QStringList& args) const { return Run(QStringLiteral(KESTO_CLI_PATH), args, dir_.path()); }

  // The JSON Lines file, every line parsed (a line that is not a JSON object fails the test).
  std::vector<QJsonObject> jsonLines() const {
    std::vector<QJsonObject> out;
    const QByteArray bytes = FileBytes(jsonPath());
    for (const QByteArray& line : bytes.split('\n')) {
      if (line.isEmpty()) continue;
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
      EXPECT_TRUE(doc.isObject()) << line.toStdString();
      out.push_back(doc.object());
    }
    EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith('\n')) << "a half-written line";
    return out;
  }

  // Every daily log file of the folder, in name order, one after the other.
  QString dailyLog(const QString& folder = QString()) const {
    QDir d(folder.isEmpty() ? logDir() : folder);
    QString all;
    for (const QString& name : d.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
      all += QString::fromLocal8Bit(FileBytes(d.filePath(name)));
    return all;
  }
  static int Blocks(const QString& dailyLog) { return static_cast<int>(dailyLog.count(QString(40, QLatin1Char('*')))); }

  QTemporaryDir dir_;
};

}  // namespace kesto::test
