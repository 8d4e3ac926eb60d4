#include "base/app_settings.h"

#include "base/ini_file.h"

#include <QDir>
#include <QFileInfo>

#include <climits>

namespace kesto {
namespace {

const QString kWindow = QStringLiteral("Window");
const QString kSettings = QStringLiteral("Settings");
const QString kBridge = QStringLiteral("Bridge");

int IntOr(const IniFile& ini, const QString& section, const QString& key, int fallback) {
  const long long v = ini.intValue(section, key, fallback);
  return (v < INT_MIN || v > INT_MAX) ? fallback : static_cast<int>(v);
}

}  // namespace

AppSettings AppSettings::Load(const QString& path) {
  AppSettings s;
  IniFile ini;
  if (!ini.load(path)) return s;
  s.Top = IntOr(ini, kWindow, QStringLiteral("Top"), s.Top);
  s.Left = IntOr(ini, kWindow, QStringLiteral("Left"), s.Left);
  s.Prog = ini.boolValue(kSettings, QStringLiteral("Prog"), s.Prog);
  s.Veri = ini.boolValue(kSettings, QStringLiteral("Veri"), s.Veri);
  s.Auto = ini.boolValue(kSettings, QStringLiteral("Auto"), s.Auto);
  s.PassCount = IntOr(ini, kSettings, QStringLiteral("PassCount"), s.PassCount);
  s.FailCount = IntOr(ini, kSettings, QStringLiteral("FailCount"), s.FailCount);
  s.File = ini.value(kSettings, QStringLiteral("FIle"), s.File);
  s.TestCode = ini.value(kSettings, QStringLiteral("TestCode"), s.TestCode);
  if (ini.contains(kSettings, QStringLiteral("LatencyTimer"))) {
    const QString text = ini.value(kSettings, QStringLiteral("LatencyTimer"));
    if (const std::optional<int> ms = ParseLatencyTimer(text))
      s.LatencyTimer = *ms;
    else
      s.LatencyTimerRefused = text;
  }
  s.BridgeLibrary = ini.value(kBridge, QStringLiteral("Library"), s.BridgeLibrary);
  s.BridgeBench = ini.value(kBridge, QStringLiteral("Bench"), s.BridgeBench);
  return s;
}

bool AppSettings::Save(const QString& path, QString* error) const {
  IniFile ini;
  ini.load(path);  // keeps the keys of an existing file; a missing one starts empty
  ini.setInt(kWindow, QStringLiteral("Top"), Top);
  ini.setInt(kWindow, QStringLiteral("Left"), Left);
  ini.setInt(kSettings, QStringLiteral("PassCount"), PassCount);
  ini.setInt(kSettings, QStringLiteral("FailCount"), FailCount);
  ini.setBool(kSettings, QStringLiteral("Prog"), Prog);
  ini.setBool(kSettings, QStringLiteral("Veri"), Veri);
  ini.setBool(kSettings, QStringLiteral("Auto"), Auto);
  ini.setValue(kSettings, QStringLiteral("File"), File);
  ini.setValue(kSettings, QStringLiteral("TestCode"), TestCode);
  ini.setValue(kBridge, QStringLiteral("Library"), BridgeLibrary);
  ini.setValue(kBridge, QStringLiteral("Bench"), BridgeBench);
  QString reason;
  if (ini.save(path, &reason)) return true;
  if (error)
    *error = QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path), reason);
  return false;
}

QString SettingsPathFor(const QString& executablePath) {
  const QFileInfo fi(executablePath);
  QString name = fi.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) name.truncate(dot);
  return QDir(fi.path()).filePath(name + QStringLiteral(".ini"));
}

}  // namespace kesto
