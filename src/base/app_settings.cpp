/*
 * Reads a station's INI settings into AppSettings and writes them back without losing what other
 * programs or the operator put in the same file. Loading falls back to a default for each value it
 * cannot use and keeps some refused texts to be shown. Both writers, AppSettings::Save and
 * YieldFile::write, follow one order: take the lock, read the file afresh, copy it aside if a
 * counter about to be replaced is unreadable, edit, save. YieldFile remembers the counts last
 * agreed with the file and adds only the difference, so its caller must go on from the counts it
 * returns.
 */
#include "base/app_settings.h"

#include "base/ini_file.h"
#include "base/shared_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <optional>

namespace kesto {
namespace {

const QString kWindow = QStringLiteral("Window");
const QString kSettings = QStringLiteral("Settings");
const QString kBridge = QStringLiteral("Bridge");
constexpr int kMaxSettingsCopies = 99;

// A yield counter: a whole number from 0, kept within 0 .. INT_MAX (one beyond it stays at
// it); nothing for a text that is not a count ("12.5", "1e3", "123abc", "-5", "12 ; note").
std::optional<int> ReadCounter(const QString& text) {
  // parseNumber also takes hex, so "0x10" counts as 16, while "3000000000" is cut to 2147483647 by
  // the min below.
  const std::optional<long long> v = IniFile::parseNumber(text);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(*v, INT_MAX));
}

const QString kCounterKeys[] = {QStringLiteral("PassCount"), QStringLiteral("FailCount")};

// The fallback serves both a missing key and an unreadable text; UnreadableCounters is what tells
// the two apart.
int CounterOr(const IniFile& ini, const QString& key, int fallback) {
  if (!ini.contains(kSettings, key)) return fallback;
  return ReadCounter(ini.value(kSettings, key)).value_or(fallback);
}

// The counters of `ini` whose text is not a count, as "Key=text".
QStringList UnreadableCounters(const IniFile& ini) {
  QStringList out;
  for (const QString& key : kCounterKeys) {
    // A missing counter is not reported, as there is no text of the operator's to lose.
    if (ini.contains(kSettings, key) && !ReadCounter(ini.value(kSettings, key)))
      out << key + QLatin1Char('=') + ini.value(kSettings, key);
  }
  return out;
}

// Reads the settings file to edit it. A missing file starts empty; a file that cannot be
// read, or that is not a settings file at all, is not to be written over: false with the
// reason.
bool LoadForEdit(const QString& path, IniFile* ini, QString* reason) {
  *ini = IniFile();
  QFile file(path);
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *reason = FileErrorText(file);
    return false;
  }
  const QByteArray bytes = file.readAll();
  // readAll gives no sign of its own when it stops early. Without this check a file read in part
  // would be saved back as the whole, and the rest of its lines would be gone.
  if (file.error() != QFileDevice::NoError) {
    *reason = FileErrorText(file);
    return false;
  }
  // An empty file, or one of comments only, passes this test and is edited like any other.
  if (!IniFile::LooksLikeIniText(bytes)) {
    *reason = QStringLiteral("it is not a settings file");
    return false;
  }
  *ini = IniFile::fromText(bytes);
  return true;
}

// Before counters that could not be read are replaced, the file as it stands is copied
// beside it ("kesto-prog.ini.bak"; ".bak.2", ... when that is taken), so the text found is
// never lost. The copy's path, or nothing with the reason.
std::optional<QString> KeepCopy(const QString& path, QString* reason) {
  // The first free name wins: with ".bak" and ".bak.2" taken, the copy is ".bak.3". Once all 99
  // names are taken the result is nothing, and both callers then give up their write.
  for (int n = 1; n <= kMaxSettingsCopies; ++n) {
    const QString copy = n == 1 ? path + QStringLiteral(".bak") : path + QStringLiteral(".bak.%1").arg(n);
    if (QFileInfo::exists(copy)) continue;
    QFile from(path);
    // A failed copy ends the search at once instead of trying the next number, so the reason names
    // the copy that failed.
    if (from.copy(copy)) return copy;
    *reason = QStringLiteral("its copy \"%1\" cannot be made: %2").arg(QDir::toNativeSeparators(copy), from.errorString());
    return std::nullopt;
  }
  *reason = QStringLiteral("no free name for its copy beside it");
  return std::nullopt;
}

QString UnableToWrite(const QString& path, const QString& reason) {
  return QStringLiteral("Unable to write to %1 (%2)").arg(QDir::toNativeSeparators(path), reason);
}

// The range is checked before the cast: "Top=3000000000" fits a long long but not an int, so it
// gives the fallback and not a wrapped negative position.
int IntOr(const IniFile& ini, const QString& section, const QString& key, int fallback) {
  const long long v = ini.intValue(section, key, fallback);
  return (v < INT_MIN || v > INT_MAX) ? fallback : static_cast<int>(v);
}

}  // namespace

// Unlike a yield counter, a value above INT_MAX is refused here and not cut to the limit:
// "3000000000" gives nothing, "0x2710" gives 10000.
std::optional<int> ParseSocketLife(const QString& text) {
  const std::optional<long long> v = IniFile::parseNumber(text);
  if (!v || *v < 0 || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

QString SocketLifeRefusedText(const QString& value) {
  return QStringLiteral("ERROR! Settings: [Sockets] LifeInsertions=%1 is not a number of insertions; no socket life "
                        "is set.")
      .arg(value);
}

AppSettings AppSettings::Load(const QString& path) {
  AppSettings s;
  IniFile ini;
  // A file that cannot be read leaves every default in place and no refused text, so the caller
  // cannot tell it from an empty one by the result.
  if (!ini.load(path)) return s;
  s.Top = IntOr(ini, kWindow, QStringLiteral("Top"), s.Top);
  s.Left = IntOr(ini, kWindow, QStringLiteral("Left"), s.Left);
  s.Prog = ini.boolValue(kSettings, QStringLiteral("Prog"), s.Prog);
  s.Veri = ini.boolValue(kSettings, QStringLiteral("Veri"), s.Veri);
  s.Auto = ini.boolValue(kSettings, QStringLiteral("Auto"), s.Auto);
  s.FastVerify = ini.boolValue(kSettings, QStringLiteral("FastVerify"), s.FastVerify);
  s.IndependentBoxes = ini.boolValue(kSettings, QStringLiteral("IndependentBoxes"), s.IndependentBoxes);
  s.PassCount = CounterOr(ini, QStringLiteral("PassCount"), s.PassCount);
  s.FailCount = CounterOr(ini, QStringLiteral("FailCount"), s.FailCount);
  // CounterOr has already put the default in place of a bad text without a word; this second pass
  // collects those texts for the message.
  s.CountersRefused = UnreadableCounters(ini);
  // Keys are matched case-folded, so this spelling finds the "File" line that Save writes.
  s.File = ini.value(kSettings, QStringLiteral("FIle"), s.File);
  s.TestCode = ini.value(kSettings, QStringLiteral("TestCode"), s.TestCode);
  // The key is looked for first, so that a missing line keeps the default quietly and only a text
  // really present can be reported as refused.
  if (ini.contains(kSettings, QStringLiteral("LatencyTimer"))) {
    const QString text = ini.value(kSettings, QStringLiteral("LatencyTimer"));
    if (const std::optional<int> ms = ParseLatencyTimer(text))
      s.LatencyTimer = *ms;
    else
      s.LatencyTimerRefused = text;
  }
  if (ini.contains(QStringLiteral("Sockets"), QStringLiteral("LifeInsertions"))) {
    const QString text = ini.value(QStringLiteral("Sockets"), QStringLiteral("LifeInsertions"));
    if (const std::optional<int> life = ParseSocketLife(text))
      s.SocketLifeInsertions = *life;
    else
      s.SocketLifeRefused = text;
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
  // The lock comes before the read, because the file is read, edited and replaced as a whole: a
  // count saved by another holder of the lock in between would be overwritten.
  SharedFileLock lock(path);
  if (!lock.take(&reason)) {
    if (error) *error = UnableToWrite(path, reason);
    return false;
  }
  IniFile ini;
  // The order of the tests matters: the copy is made only after the file has been read and only if
  // counters will be written, and a copy that fails stops the save while the old text is still in
  // the file.
  if (!LoadForEdit(path, &ini, &reason) ||
      (counters == Counters::Write && !UnreadableCounters(ini).isEmpty() && !KeepCopy(path, &reason))) {
    if (error) *error = UnableToWrite(path, reason);
    return false;
  }
  // A line is rewritten when its text differs from the new one, even for an equal number:
  // "Top=0x10" becomes "Top=16".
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
  if (error) *error = UnableToWrite(path, reason);
  return false;
}

YieldFile::Saved YieldFile::save(int pass, int fail, const std::function<void()>& first) {
  // With no difference to add the file is not read, so the result repeats this program's own
  // counts and not what another program may have written since.
  if (pass == savedPass_ && fail == savedFail_) {  // nothing counted since the last save
    if (first) first();
    Saved same;
    same.ok = true;
    same.PassCount = pass;
    same.FailCount = fail;
    return same;
  }
  // The difference is taken in long long, since two int counts can lie further apart than an int
  // holds.
  return write(static_cast<long long>(pass) - savedPass_, static_cast<long long>(fail) - savedFail_, false, first);
}

// After a reset that succeeds the saved counts are 0 too, so the next save adds from 0; after one
// that fails they are unchanged.
YieldFile::Saved YieldFile::reset() { return write(0, 0, true); }

YieldFile::Saved YieldFile::write(long long addPass, long long addFail, bool zero, const std::function<void()>& first) {
  Saved out;
  // These counts stand if a step below fails. The saved ones are not moved then, so the next save
  // tries the same difference again.
  out.PassCount = static_cast<int>(std::clamp<long long>(savedPass_ + addPass, 0, INT_MAX));
  out.FailCount = static_cast<int>(std::clamp<long long>(savedFail_ + addFail, 0, INT_MAX));
  QString reason;
  SharedFileLock lock(path_);
  if (!lock.take(&reason)) {
    out.error = UnableToWrite(path_, reason);
    return out;
  }
  if (first) first();
  IniFile ini;
  if (!LoadForEdit(path_, &ini, &reason)) {  // a missing file starts empty; the other lines are kept
    out.error = UnableToWrite(path_, reason);
    return out;
  }
  // A counter whose text is not a count goes on from 0, and the text is kept in a copy.
  out.unreadable = UnreadableCounters(ini);
  if (!out.unreadable.isEmpty()) {
    // The copy must be made before the save below, while the file still holds the unreadable text.
    const std::optional<QString> copy = KeepCopy(path_, &reason);
    if (!copy) {
      out.error = UnableToWrite(path_, reason);
      return out;
    }
    out.keptIn = *copy;
  }
  long long pass = 0, fail = 0;
  if (!zero) {
    // Example: this program last saved 10 and now has 12, while the file has grown to 15 through
    // another program; 15 + 2 = 17 is written.
    pass = CounterOr(ini, QStringLiteral("PassCount"), 0) + addPass;
    fail = CounterOr(ini, QStringLiteral("FailCount"), 0) + addFail;
  }
  // Tested before the cut to the range: 2147483647 + 1 sets the flag, a sum of exactly 2147483647
  // does not.
  out.saturated = pass > INT_MAX || fail > INT_MAX;
  const int newPass = static_cast<int>(std::clamp<long long>(pass, 0, INT_MAX));
  const int newFail = static_cast<int>(std::clamp<long long>(fail, 0, INT_MAX));
  ini.setInt(kSettings, QStringLiteral("PassCount"), newPass);
  ini.setInt(kSettings, QStringLiteral("FailCount"), newFail);
  if (!ini.save(path_, &reason)) {
    out.error = UnableToWrite(path_, reason);
    return out;
  }
  out.ok = true;
  // The base moves to the file's total, 17 in the example above. A caller that went on from its
  // own 12 to 13 would next add 13 - 17 = -4.
  out.PassCount = savedPass_ = newPass;
  out.FailCount = savedFail_ = newFail;
  return out;
}

std::optional<QString> SettingsFileProblem(const QString& path) {
  QFile file(path);
  // The isFile test keeps folders out as well as missing files.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;  // said elsewhere
  if (IniFile::LooksLikeIniText(file.readAll())) return std::nullopt;
  return QStringLiteral("settings file \"%1\" is not a settings file (it holds bytes that are not text, or no "
                        "\"[Section]\" or \"Key=Value\" line); it is left as it is.")
      .arg(QDir::toNativeSeparators(path));
}

QString CounterRefusedText(const QString& keyAndText) {
  return QStringLiteral("ERROR! Settings: %1 is not a count of boxes; the count goes on from 0.").arg(keyAndText);
}

QString SettingsPathFor(const QString& executablePath) {
  const QFileInfo fi(executablePath);
  QString name = fi.fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Only the last extension is cut ("a.b.exe" gives "a.b.ini"), and a name whose only dot comes
  // first is kept whole (".tool" gives ".tool.ini").
  if (dot > 0) name.truncate(dot);
  return QDir(fi.path()).filePath(name + QStringLiteral(".ini"));
}

}  // namespace kesto
