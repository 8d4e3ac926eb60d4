#include "sim/bench_description.h"

#include "base/text.h"
#include "link/bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QRegularExpression>

#include <limits>

namespace kesto {
namespace {

const QString kBench = QStringLiteral("Bench");

constexpr int kMaxDescription = 63;   // 64 bytes with the closing zero
constexpr int kMaxSerialNumber = 15;  // 16 bytes with the closing zero
constexpr long long kMaxMicros = 10'000'000;
constexpr int kMaxLatencyMs = 255;
constexpr int kMaxOperatorSwapMs = 3'600'000;  // an hour a chip

const QStringList kBenchKeys = {QStringLiteral("Timing"),        QStringLiteral("LibraryVersion"),
                                QStringLiteral("FlashDir"),      QStringLiteral("ReplyDelayUs"),
                                QStringLiteral("ProgramTimeUs"), QStringLiteral("DefaultLatencyMs"),
                                QStringLiteral("SpeedSettleUs"), QStringLiteral("OperatorSwapMs"),
                                QStringLiteral("OperatorMode")};

const QStringList kDeviceKeys = {
    QStringLiteral("Type"),          QStringLiteral("Description"),        QStringLiteral("LocationId"),
    QStringLiteral("Chip"),          QStringLiteral("SerialNumber"),       QStringLiteral("Plugged"),
    QStringLiteral("PressButtonAfterMs"), QStringLiteral("PressButtonForMs"), QStringLiteral("FailOpen"),
    QStringLiteral("FailCalls"),     QStringLiteral("FailBaud"),           QStringLiteral("Mute"),
    QStringLiteral("IgnoreProbes"),  QStringLiteral("NoWriteAckFromBlock"), QStringLiteral("StuckBytes"),
    QStringLiteral("UnplugAfterWrites"), QStringLiteral("UnplugAfterReads"), QStringLiteral("StrayBytes"),
    QStringLiteral("StrayBefore"),   QStringLiteral("FloodBytes"),         QStringLiteral("FloodAfter"),
    QStringLiteral("EntryBytes"),    QStringLiteral("Echo"),               QStringLiteral("RefuseSpeed"),
    QStringLiteral("ProgramTimeUs")};

bool ContainsName(const QStringList& names, const QString& name) {
  return names.contains(name, Qt::CaseInsensitive);
}

// Collects the problems of one bench file, each as a full line naming the file.
class Problems {
 public:
  // The output list is borrowed and may be null; it has to outlive this object.
  Problems(const QString& sourceName, QStringList* out) : source_(sourceName), out_(out) {}
  void add(const QString& section, const QString& text) {
    // Counted before the null check, so a caller that wants no messages still gets a bench with
    // mistakes refused.
    ++count_;
    if (!out_) return;
    // An empty section stands for a problem of the file as a whole and drops the bracketed part.
    // With section Device0 a line reads: Bench file "a.ini": [Device0] Type= is missing.
    const QString where = section.isEmpty() ? QString() : QStringLiteral("[%1] ").arg(section);
    *out_ << QStringLiteral("Bench file \"%1\": %2%3").arg(source_, where, text);
  }
  int count() const { return count_; }

 private:
  QString source_;
  QStringList* out_;
  int count_ = 0;
};

// A run of commas and white space counts as one separator, and empty parts are dropped. "1, 2,,3,"
// gives the three items 1, 2 and 3, so callers never see an empty item.
QStringList SplitList(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
  return text.split(separators, Qt::SkipEmptyParts);
}

// Reads Section/Key as a whole number in [min, max]; a missing key leaves *out as it is.
bool ReadNumber(const IniFile& ini, const QString& section, const QString& key, long long min, long long max,
                long long* out, Problems& problems) {
  // True means "no problem", not "a value was read". A caller for whom the key is required has to
  // test contains() itself.
  if (!ini.contains(section, key)) return true;
  const QString text = ini.value(section, key);
  const auto n = IniFile::parseNumber(text);
  // The range is checked in long long, before callers narrow the number to int or to 32 unsigned
  // bits. Both limits are allowed values.
  if (!n || *n < min || *n > max) {
    problems.add(section, QStringLiteral("%1=%2 is not a number from %3 to %4.").arg(key, text).arg(min).arg(max));
    return false;
  }
  *out = *n;
  return true;
}

bool ReadInt(const IniFile& ini, const QString& section, const QString& key, int min, int max, int* out,
             Problems& problems) {
  // Starts from the current value, so a missing key writes the same number back. The later cast
  // loses nothing, because a number that was read lies between two int limits.
  long long v = *out;
  if (!ReadNumber(ini, section, key, min, max, &v, problems)) return false;
  *out = static_cast<int>(v);
  return true;
}

// Accepts the words yes, true, on, no, false and off in any letter case, and otherwise a number,
// where anything but 0 means true: 2 counts as yes.
bool ReadBool(const IniFile& ini, const QString& section, const QString& key, bool* out, Problems& problems) {
  if (!ini.contains(section, key)) return true;
  const QString text = ini.value(section, key).trimmed().toLower();
  if (text == QLatin1String("yes") || text == QLatin1String("true") || text == QLatin1String("on")) {
    *out = true;
    return true;
  }
  if (text == QLatin1String("no") || text == QLatin1String("false") || text == QLatin1String("off")) {
    *out = false;
    return true;
  }
  const auto n = IniFile::parseNumber(text);
  if (!n) {
    // Fetches the value again so that the message shows it as it was written, not the trimmed
    // lower-case copy.
    problems.add(section, QStringLiteral("%1=%2 is not 1/0 or yes/no.").arg(key, ini.value(section, key)));
    return false;
  }
  *out = *n != 0;
  return true;
}

bool ReadByteList(const IniFile& ini, const QString& section, const QString& key, QByteArray* out,
                  Problems& problems) {
  if (!ini.contains(section, key)) return true;
  // Collected in a local array, so a bad third item does not leave the first two in *out. A list
  // without items ends in an empty array, which replaces the default.
  QByteArray bytes;
  for (const QString& item : SplitList(ini.value(section, key))) {
    const auto n = IniFile::parseNumber(item);
    if (!n || *n < 0 || *n > 0xFF) {
      problems.add(section, QStringLiteral("%1: \"%2\" is not a byte (0 to 0xFF).").arg(key, item));
      return false;
    }
    bytes.append(static_cast<char>(*n));
  }
  *out = bytes;
  return true;
}

bool ReadReplyKinds(const IniFile& ini, const QString& section, const QString& key, unsigned* out,
                    Problems& problems) {
  if (!ini.contains(section, key)) return true;
  // Starts from no kinds, so the list replaces the default set and does not add to it. StrayBefore
  // defaults to sync and probe, 1 + 2 = 3; "sync, ack" makes it 1 + 4 = 5, without probe.
  unsigned kinds = 0;
  for (const QString& item : SplitList(ini.value(section, key))) {
    const QString k = item.toLower();
    if (k == QLatin1String("sync")) kinds |= kReplySync;
    else if (k == QLatin1String("probe")) kinds |= kReplyProbe;
    else if (k == QLatin1String("ack")) kinds |= kReplyAck;
    else if (k == QLatin1String("block")) kinds |= kReplyBlock;
    else {
      problems.add(section, QStringLiteral("%1: \"%2\" is not sync, probe, ack or block.").arg(key, item));
      return false;
    }
  }
  *out = kinds;
  return true;
}

bool ReadLatin1(const IniFile& ini, const QString& section, const QString& key, int maxLength, QByteArray* out,
                Problems& problems) {
  if (!ini.contains(section, key)) return true;
  const QString text = ini.value(section, key);
  // Each character must become exactly one byte, so anything above 0xFF is refused before
  // toLatin1. A zero is refused because these fields end with a closing zero, and one inside would
  // cut the text short.
  for (QChar c : text) {
    if (c.unicode() > 0xFF || c.unicode() == 0) {
      problems.add(section, QStringLiteral("%1 holds a character that is not a single byte.").arg(key));
      return false;
    }
  }
  // The character count is also the byte count here, since the loop above let only single-byte
  // characters through.
  if (text.size() > maxLength) {
    problems.add(section, QStringLiteral("%1 is longer than %2 characters.").arg(key).arg(maxLength));
    return false;
  }
  *out = text.toLatin1();
  return true;
}

// The results of the readers are ignored on purpose of the flow: a failed read keeps the field's
// default and has already raised the problem count, which makes fromIni return nothing. The list
// keys skip a bad item and go on, so each bad item gets its own message.
void ReadFaults(const IniFile& ini, const QString& section, SimFaults& f, Problems& problems) {
  ReadBool(ini, section, QStringLiteral("FailOpen"), &f.failOpen, problems);
  if (ini.contains(section, QStringLiteral("FailCalls"))) {
    for (const QString& item : SplitList(ini.value(section, QStringLiteral("FailCalls")))) {
      // An item is a call name with an optional "@N". For ZB_SetBitMode@2 the sign is at index 13,
      // the name is the 13 characters before it and from becomes 2: the first call works, the
      // second and later ones fail. Without "@N" from stays 1 and the call fails from the start.
      const qsizetype at = item.indexOf(QLatin1Char('@'));
      const QString name = at < 0 ? item : item.left(at);
      const auto call = ZbCallFromName(name);
      long long from = 1;
      // The two list calls and the version call are known names but are refused here, because
      // failFrom counts the calls of one box's port.
      bool ok = call.has_value() && *call != ZbCall::CreateDeviceInfoList &&
                *call != ZbCall::GetDeviceInfoList && *call != ZbCall::GetLibraryVersion;
      if (ok && at >= 0) {
        const auto n = IniFile::parseNumber(item.mid(at + 1));
        // The upper limit keeps the cast to int below exact. Zero is refused because failFrom uses
        // it for "no fault".
        ok = n && *n >= 1 && *n <= std::numeric_limits<int>::max();
        if (ok) from = *n;
      }
      if (!ok) {
        problems.add(section, QStringLiteral("FailCalls: \"%1\" is not a port call such as ZB_SetBaudRate or "
                                             "ZB_SetBitMode@2.")
                                  .arg(item));
        continue;
      }
      // One slot per call kind: if a call is listed twice, the later item wins.
      f.failFrom[Index(*call)] = static_cast<int>(from);
    }
  }
  if (ini.contains(section, QStringLiteral("FailBaud"))) {
    for (const QString& item : SplitList(ini.value(section, QStringLiteral("FailBaud")))) {
      const auto n = IniFile::parseNumber(item);
      // Zero and negative numbers are refused, and the upper limit makes the cast to 32 bits
      // exact.
      if (!n || *n <= 0 || *n > std::numeric_limits<std::uint32_t>::max()) {
        problems.add(section, QStringLiteral("FailBaud: \"%1\" is not a baud rate.").arg(item));
        continue;
      }
      f.failBauds.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  if (ini.contains(section, QStringLiteral("RefuseSpeed"))) {
    for (const QString& item : SplitList(ini.value(section, QStringLiteral("RefuseSpeed")))) {
      const auto n = IniFile::parseNumber(item);
      if (!n || *n <= 0 || *n > std::numeric_limits<std::uint32_t>::max()) {
        problems.add(section, QStringLiteral("RefuseSpeed: \"%1\" is not a baud rate.").arg(item));
        continue;
      }
      f.refuseSpeeds.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  ReadBool(ini, section, QStringLiteral("Mute"), &f.mute, problems);
  // Here -1 means that all probes go unanswered and 0 is the harmless default, unlike the block
  // and unplug settings, where -1 switches the fault off.
  ReadInt(ini, section, QStringLiteral("IgnoreProbes"), -1, std::numeric_limits<int>::max(), &f.ignoreProbes,
          problems);
  ReadInt(ini, section, QStringLiteral("NoWriteAckFromBlock"), -1, 0xFFFF, &f.noWriteAckFromBlock, problems);
  if (ini.contains(section, QStringLiteral("StuckBytes"))) {
    for (const QString& item : SplitList(ini.value(section, QStringLiteral("StuckBytes")))) {
      const QStringList parts = item.split(QLatin1Char(':'));
      // value() gives an empty string for a part that is not there, so an item without a colon is
      // no out-of-range access; the size test below refuses it, as it does "1:2:3". 0x12A:0x0A
      // becomes address 298 with value 10.
      const auto address = IniFile::parseNumber(parts.value(0));
      const auto value = IniFile::parseNumber(parts.value(1));
      if (parts.size() != 2 || !address || !value || *address < 0 || *address > 0xFFFFFF || *value < 0 ||
          *value > 0xFF) {
        problems.add(section, QStringLiteral("StuckBytes: \"%1\" is not ADDRESS:VALUE such as 0x12A:0x0A.").arg(item));
        continue;
      }
      f.stuckBytes.push_back(SimStuckByte{static_cast<std::uint32_t>(*address), static_cast<std::uint8_t>(*value)});
    }
  }
  ReadInt(ini, section, QStringLiteral("UnplugAfterWrites"), -1, std::numeric_limits<int>::max(),
          &f.unplugAfterWrites, problems);
  ReadInt(ini, section, QStringLiteral("UnplugAfterReads"), -1, std::numeric_limits<int>::max(),
          &f.unplugAfterReads, problems);
  ReadByteList(ini, section, QStringLiteral("StrayBytes"), &f.strayBytes, problems);
  ReadReplyKinds(ini, section, QStringLiteral("StrayBefore"), &f.strayBefore, problems);
  // At most 1,048,576 filler bytes per flood; 0, the default, means none.
  ReadInt(ini, section, QStringLiteral("FloodBytes"), 0, 1 << 20, &f.floodBytes, problems);
  ReadReplyKinds(ini, section, QStringLiteral("FloodAfter"), &f.floodAfter, problems);
  ReadByteList(ini, section, QStringLiteral("EntryBytes"), &f.entryBytes, problems);
  ReadBool(ini, section, QStringLiteral("Echo"), &f.echo, problems);
}

void ReadDevice(const IniFile& ini, const QString& section, SimDeviceSpec& d, Problems& problems) {
  for (const QString& required :
       {QStringLiteral("Type"), QStringLiteral("Description"), QStringLiteral("LocationId"), QStringLiteral("Chip")}) {
    if (!ini.contains(section, required)) problems.add(section, QStringLiteral("%1= is missing.").arg(required));
  }
  for (const QString& key : ini.keys(section)) {
    if (!ContainsName(kDeviceKeys, key)) problems.add(section, QStringLiteral("unknown key \"%1\".").arg(key));
  }
  long long n = d.type;
  if (ReadNumber(ini, section, QStringLiteral("Type"), 0, std::numeric_limits<std::uint32_t>::max(), &n, problems))
    d.type = static_cast<std::uint32_t>(n);
  n = d.locationId;
  if (ReadNumber(ini, section, QStringLiteral("LocationId"), 0, std::numeric_limits<std::uint32_t>::max(), &n,
                 problems))
    d.locationId = static_cast<std::uint32_t>(n);
  ReadLatin1(ini, section, QStringLiteral("Description"), kMaxDescription, &d.description, problems);
  d.serialNumber = QStringLiteral("SIM%1").arg(Hex(d.locationId, 8)).toLatin1();
  ReadLatin1(ini, section, QStringLiteral("SerialNumber"), kMaxSerialNumber, &d.serialNumber, problems);
  if (ini.contains(section, QStringLiteral("Chip"))) {
    const QString chip = ini.value(section, QStringLiteral("Chip")).trimmed();
    if (chip.compare(QLatin1String("SNX1"), Qt::CaseInsensitive) == 0) d.chip = SimChip::SNX1;
    else if (chip.compare(QLatin1String("SNX2"), Qt::CaseInsensitive) == 0) d.chip = SimChip::SNX2;
    else if (chip.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) d.chip = SimChip::None;
    else problems.add(section, QStringLiteral("Chip=%1 is not SNX1, SNX2 or none.").arg(chip));
  }
  ReadBool(ini, section, QStringLiteral("Plugged"), &d.plugged, problems);
  ReadInt(ini, section, QStringLiteral("PressButtonAfterMs"), -1, std::numeric_limits<int>::max(),
          &d.pressButtonAfterMs, problems);
  ReadInt(ini, section, QStringLiteral("PressButtonForMs"), 1, std::numeric_limits<int>::max(), &d.pressButtonForMs,
          problems);
  ReadInt(ini, section, QStringLiteral("ProgramTimeUs"), 0, kMaxMicros, &d.programTimeUs, problems);
  ReadFaults(ini, section, d.faults, problems);
}

}  // namespace

std::uint32_t FlashSize(SimChip chip) {
  switch (chip) {
    case SimChip::SNX1: return 65536;
    case SimChip::SNX2: return 260224;
    // The switch has no default, so a compiler can warn when a new chip is added without a size.
    // An empty socket falls through to 0.
    case SimChip::None: break;
  }
  return 0;
}

QString ChipName(SimChip chip) {
  switch (chip) {
    case SimChip::SNX1: return QStringLiteral("SNX1");
    case SimChip::SNX2: return QStringLiteral("SNX2");
    case SimChip::None: break;
  }
  return QStringLiteral("none");
}

std::optional<BenchDescription> BenchDescription::fromFile(const QString& path, QStringList* errors) {
  IniFile ini;
  QString why;
  if (path.trimmed().isEmpty()) {
    if (errors) *errors << QStringLiteral("No bench file was named.");
    return std::nullopt;
  }
  QFile file(path);
  const QFileInfo info(path);
  // These tests come first to give a plain reason. Once why is set, the condition below stops
  // there and does not try to load the path.
  if (!info.exists())
    why = QStringLiteral("no such file");
  else if (info.isDir())
    why = QStringLiteral("it is a folder, not a file");
  else if (!info.isFile())
    why = QStringLiteral("not a regular file");
  // The loaded ini serves only to prove the file readable and to get a reason if it is not. The
  // bench itself is parsed from the raw bytes, which fromText needs in order to see repeated keys.
  if (!why.isEmpty() || !ini.load(path, &why, IniFile::Comments::AfterValuesToo) || !file.open(QIODevice::ReadOnly)) {
    if (why.isEmpty()) why = file.errorString();
    if (errors) *errors << QStringLiteral("Bench file \"%1\" cannot be read: %2.").arg(path, why);
    return std::nullopt;
  }
  // The bench file's own folder becomes the base for FlashDir, so a bench behaves the same from
  // whatever directory the program is started.
  return fromText(file.readAll(), QFileInfo(path).absolutePath(), FileNameOnly(path), errors);
}

namespace {

// Keys given twice in a section (a section may also appear twice): the reader would keep
// one of them without a word, so a mistyped repetition would go unnoticed. Read with the
// INI reader's own rules for headers, comments and "Key=Value" lines.
void AddRepeatedKeys(const QByteArray& text, Problems& problems) {
  QString all = QString::fromUtf8(text);
  // A byte order mark would hide the "[" of a header on the first line, and its keys would then be
  // taken as standing outside a section.
  if (all.startsWith(QChar(0xFEFF))) all.remove(0, 1);
  QString section;
  bool inSection = false;
  QSet<QString> seen;  // "section\nkey", lower case
  QSet<QString> reported;
  for (const QString& raw : all.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      const qsizetype close = line.indexOf(QLatin1Char(']'));
      if (close < 0) continue;
      // The set of seen keys is not cleared at a header, so a key repeated in a second block of
      // the same section is found too.
      section = line.mid(1, close - 1).trimmed();
      inSection = true;
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // Skips lines without "=", lines with nothing before it and lines ahead of the first header.
    if (eq <= 0 || !inSection) continue;
    const QString key = line.left(eq).trimmed();
    // The newline cannot occur inside a line, so it keeps section and key apart: "ab" with "c" and
    // "a" with "bc" give different ids.
    const QString id = section.toLower() + QLatin1Char('\n') + key.toLower();
    if (seen.contains(id)) {
      // With Type given three times in Device0, the second one is reported and the third stays
      // silent.
      if (!reported.contains(id))
        problems.add(section, QStringLiteral("key \"%1\" is given more than once.").arg(key));
      reported.insert(id);
    }
    seen.insert(id);
  }
}

}  // namespace

std::optional<BenchDescription> BenchDescription::fromText(const QByteArray& text, const QString& baseDir,
                                                           const QString& sourceName, QStringList* errors) {
  // Repetitions go to a list of their own, so they are noticed even when errors is null, and their
  // messages can follow those of fromIni.
  QStringList repeated;
  Problems problems(sourceName, &repeated);
  AddRepeatedKeys(text, problems);
  std::optional<BenchDescription> bench =
      fromIni(IniFile::fromText(text, IniFile::Comments::AfterValuesToo), baseDir, sourceName, errors);
  // A repeated key refuses the bench even if fromIni accepted it, because it is unclear which of
  // the values was meant.
  if (repeated.isEmpty()) return bench;
  if (errors) *errors << repeated;
  return std::nullopt;
}

std::optional<BenchDescription> BenchDescription::fromIni(const IniFile& ini, const QString& baseDir,
                                                          const QString& sourceName, QStringList* errors) {
  Problems problems(sourceName, errors);
  BenchDescription bench;
  bench.sourceFile = sourceName;

  if (!ini.hasSection(kBench)) {
    problems.add(QString(), QStringLiteral("the [Bench] section is missing."));
  } else {
    for (const QString& key : ini.keys(kBench)) {
      if (!ContainsName(kBenchKeys, key)) problems.add(kBench, QStringLiteral("unknown key \"%1\".").arg(key));
    }
    const QString timing = ini.value(kBench, QStringLiteral("Timing")).trimmed();
    if (!ini.contains(kBench, QStringLiteral("Timing"))) {
      problems.add(kBench, QStringLiteral("Timing= is missing (instant or wire)."));
    } else if (timing.compare(QLatin1String("instant"), Qt::CaseInsensitive) == 0) {
      bench.timing.mode = SimTimingMode::Instant;
    } else if (timing.compare(QLatin1String("wire"), Qt::CaseInsensitive) == 0) {
      bench.timing.mode = SimTimingMode::Wire;
    } else {
      problems.add(kBench, QStringLiteral("Timing=%1 is not instant or wire.").arg(timing));
    }
    if (!ini.contains(kBench, QStringLiteral("LibraryVersion"))) {
      problems.add(kBench, QStringLiteral("LibraryVersion= is missing."));
    } else {
      long long v = 0;
      if (ReadNumber(ini, kBench, QStringLiteral("LibraryVersion"), 0, std::numeric_limits<std::uint32_t>::max(), &v,
                     problems))
        bench.libraryVersion = static_cast<std::uint32_t>(v);
    }
    const QString flashDir = ini.value(kBench, QStringLiteral("FlashDir")).trimmed();
    if (!flashDir.isEmpty()) bench.flashDir = QDir::cleanPath(QDir(baseDir).absoluteFilePath(flashDir));
    ReadInt(ini, kBench, QStringLiteral("ReplyDelayUs"), 0, kMaxMicros, &bench.timing.replyDelayUs, problems);
    ReadInt(ini, kBench, QStringLiteral("ProgramTimeUs"), 0, kMaxMicros, &bench.timing.programTimeUs, problems);
    ReadInt(ini, kBench, QStringLiteral("SpeedSettleUs"), 0, kMaxMicros, &bench.timing.speedSettleUs, problems);
    ReadInt(ini, kBench, QStringLiteral("DefaultLatencyMs"), 0, kMaxLatencyMs, &bench.timing.defaultLatencyMs,
            problems);
    ReadInt(ini, kBench, QStringLiteral("OperatorSwapMs"), 1, kMaxOperatorSwapMs, &bench.operatorSwapMs, problems);
    if (ini.contains(kBench, QStringLiteral("OperatorMode"))) {
      const QString mode = ini.value(kBench, QStringLiteral("OperatorMode")).trimmed();
      if (mode.compare(QLatin1String("gang"), Qt::CaseInsensitive) == 0) {
        bench.operatorMode = SimOperatorMode::Gang;
      } else if (mode.compare(QLatin1String("independent"), Qt::CaseInsensitive) == 0) {
        bench.operatorMode = SimOperatorMode::Independent;
      } else {
        problems.add(kBench, QStringLiteral("OperatorMode=%1 is not gang or independent.").arg(mode));
      }
      if (!ini.contains(kBench, QStringLiteral("OperatorSwapMs")))
        problems.add(kBench, QStringLiteral("OperatorMode= needs OperatorSwapMs= (the operator's time a chip)."));
    }
  }

  // Devices are Device0, Device1, ... without a gap; any other section is a mistake.
  int deviceCount = 0;
  while (ini.hasSection(QStringLiteral("Device%1").arg(deviceCount))) ++deviceCount;
  if (deviceCount > static_cast<int>(kMaxListedDevices)) {
    // Refused before any device is read or built: a bridge never lists that many.
    problems.add(QString(), QStringLiteral("it lists %1 devices; a bridge lists at most %2.")
                                .arg(deviceCount)
                                .arg(kMaxListedDevices));
    return std::nullopt;
  }
  static const QRegularExpression deviceName(QStringLiteral("^Device(\\d+)$"),
                                             QRegularExpression::CaseInsensitiveOption);
  for (const QString& section : ini.sections()) {
    if (section.compare(kBench, Qt::CaseInsensitive) == 0) continue;
    const auto m = deviceName.match(section);
    if (!m.hasMatch()) {
      problems.add(QString(), QStringLiteral("unknown section [%1].").arg(section));
    } else if (m.captured(1).toInt() >= deviceCount) {
      problems.add(QString(), QStringLiteral("[%1] does not follow [Device%2]; devices are numbered from 0 "
                                             "without gaps.")
                                  .arg(section)
                                  .arg(deviceCount == 0 ? 0 : deviceCount - 1));
    }
  }
  for (int i = 0; i < deviceCount; ++i) {
    SimDeviceSpec device;
    ReadDevice(ini, QStringLiteral("Device%1").arg(i), device, problems);
    for (const SimDeviceSpec& other : bench.devices) {
      if (other.locationId == device.locationId) {
        problems.add(QStringLiteral("Device%1").arg(i),
                     QStringLiteral("LocationId=0x%1 is used twice.").arg(Hex(device.locationId)));
        break;
      }
    }
    bench.devices.push_back(device);
  }
  if (problems.count() > 0) return std::nullopt;
  return bench;
}

}  // namespace kesto
