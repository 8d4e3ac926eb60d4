#include "base/app_settings.h"

#include "base/ini_file.h"
#include "base/shared_file.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <optional>

namespace kesto {
namespace {

const QString kWindow = QStringLiteral("Window");
const QString kSettings = QStringLiteral("Settings");
const QString kBridge = QStringLiteral("Bridge");

// A yield counter: whole numbers only, kept within 0 .. INT_MAX.
int CounterOr(const IniFile& ini, const QString& key, int fallback) {
  if (!ini.contains(kSettings, key)) return fallback;
  const std::optional<long long> v = IniFile::parseNumber(ini.value(kSettings, key));
  if (!v) return fallback;
  return static_cast<int>(std::clamp<long long>(*v, 0, INT_MAX));
}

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
  s.PassCount = CounterOr(ini, QStringLiteral("PassCount"), s.PassCount);
  s.FailCount = CounterOr(ini, QStringLiteral("FailCount"), s.FailCount);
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
  s.BenchView = ini.boolValue(QStringLiteral("Bench"), QStringLiteral("View"), s.BenchView);
  s.RecordsEnabled = ini.boolValue(QStringLiteral("Records"), QStringLiteral("Enabled"), s.RecordsEnabled);
  s.RecordsDatabase = ini.value(QStringLiteral("Records"), QStringLiteral("Database"), s.RecordsDatabase);
  s.RecordsStation = ini.value(QStringLiteral("Records"), QStringLiteral("Station"), s.RecordsStation);
  s.RecordsLineDatabase = ini.value(QStringLiteral("Records"), QStringLiteral("LineDatabase"), s.RecordsLineDatabase);
  return s;
}

bool AppSettings::Save(const QString& path, QString* error, Counters counters) const {
  QString reason;
  SharedFileLock lock(path);
  if (!lock.take(&reason)) {
    if (error) *error = QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path), reason);
    return false;
  }
  IniFile ini;
  ini.load(path);  // keeps the keys of an existing file; a missing one starts empty
  ini.setInt(kWindow, QStringLiteral("Top"), Top);
  ini.setInt(kWindow, QStringLiteral("Left"), Left);
  if (counters == Counters::Write) {
    ini.setInt(kSettings, QStringLiteral("PassCount"), PassCount);
    ini.setInt(kSettings, QStringLiteral("FailCount"), FailCount);
  }
  ini.setBool(kSettings, QStringLiteral("Prog"), Prog);
  ini.setBool(kSettings, QStringLiteral("Veri"), Veri);
  ini.setBool(kSettings, QStringLiteral("Auto"), Auto);
  ini.setValue(kSettings, QStringLiteral("File"), File);
  ini.setValue(kSettings, QStringLiteral("TestCode"), TestCode);
  ini.setValue(kBridge, QStringLiteral("Library"), BridgeLibrary);
  ini.setValue(kBridge, QStringLiteral("Bench"), BridgeBench);
  if (ini.save(path, &reason)) return true;
  if (error)
    *error = QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path), reason);
  return false;
}

YieldFile::Saved YieldFile::save(int pass, int fail) {
  if (pass == savedPass_ && fail == savedFail_) {  // nothing counted since the last save
    Saved same;
    same.ok = true;
    same.PassCount = pass;
    same.FailCount = fail;
    return same;
  }
  return write(static_cast<long long>(pass) - savedPass_, static_cast<long long>(fail) - savedFail_, false);
}

YieldFile::Saved YieldFile::reset() { return write(0, 0, true); }

YieldFile::Saved YieldFile::write(long long addPass, long long addFail, bool zero) {
  Saved out;
  out.PassCount = static_cast<int>(std::clamp<long long>(savedPass_ + addPass, 0, INT_MAX));
  out.FailCount = static_cast<int>(std::clamp<long long>(savedFail_ + addFail, 0, INT_MAX));
  QString reason;
  SharedFileLock lock(path_);
  if (!lock.take(&reason)) {
    out.error = QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path_), reason);
    return out;
  }
  IniFile ini;
  ini.load(path_);  // a missing file starts empty; the other keys are kept
  long long pass = 0, fail = 0;
  if (!zero) {
    pass = CounterOr(ini, QStringLiteral("PassCount"), 0) + addPass;
    fail = CounterOr(ini, QStringLiteral("FailCount"), 0) + addFail;
  }
  out.saturated = pass > INT_MAX || fail > INT_MAX;
  const int newPass = static_cast<int>(std::clamp<long long>(pass, 0, INT_MAX));
  const int newFail = static_cast<int>(std::clamp<long long>(fail, 0, INT_MAX));
  ini.setInt(kSettings, QStringLiteral("PassCount"), newPass);
  ini.setInt(kSettings, QStringLiteral("FailCount"), newFail);
  if (!ini.save(path_, &reason)) {
    out.error = QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path_), reason);
    return out;
  }
  out.ok = true;
  out.PassCount = savedPass_ = newPass;
  out.FailCount = savedFail_ = newFail;
  return out;
}

QString SettingsPathFor(const QString& executablePath) {
  const QFileInfo fi(executablePath);
  QString name = fi.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) name.truncate(dot);
  return QDir(fi.path()).filePath(name + QStringLiteral(".ini"));
}

}  // namespace kesto
