#include "run/serial_numbers.h"

#include "base/ini_file.h"
#include "base/shared_file.h"
#include "rom/rom_image.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <limits>
#include <set>

namespace kesto {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const QString kSection = QStringLiteral("Serial");

// A whole unsigned number: decimal, or hex after "0x"/"$"; nothing for anything else.
std::optional<std::uint64_t> ParseUnsigned(const QString& text, int defaultBase = 10) {
  QString t = text.trimmed();
  int base = defaultBase;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    base = 16;
    t = t.mid(2);
  } else if (t.startsWith(QLatin1Char('$'))) {
    base = 16;
    t = t.mid(1);
  }
  // A bare "0x" or "$" has lost its prefix by now and is refused here as empty.
  if (t.isEmpty()) return std::nullopt;
  // Each character is checked before the conversion, so a sign or a space after the prefix refuses
  // the text whatever toULongLong would accept. With 16 as the default base, "10" is read as 16.
  for (const QChar c : t) {
    const bool digit = base == 16 ? (c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
                                  : c.isDigit();
    if (!digit) return std::nullopt;
  }
  bool ok = false;
  const qulonglong n = t.toULongLong(&ok, base);
  // Digits alone do not make a valid number: a value above 64 bits fails here.
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// The setting as written, for a refusal: "Step=0".
QString Named(const SerialSettings& s, const QString& key) {
  return key + QLatin1Char('=') + s.keys.value(key);
}

// Dec and Hex are padded with zeros to the field size, so 42 in a field of 6 is "000042" in Dec
// and "00002A" in Hex. Padding does not shorten: a number too wide comes back longer than size,
// which the width check on Last in SerialPlan::Make rules out.
QString CounterText(std::uint64_t n, SerialFormat format, int size) {
  switch (format) {
    case SerialFormat::Dec: return QString::number(n).rightJustified(size, QLatin1Char('0'));
    case SerialFormat::Hex: return QString::number(n, 16).toUpper().rightJustified(size, QLatin1Char('0'));
    case SerialFormat::Le:
    case SerialFormat::Be: return QString::number(n);
  }
  return {};
}

// The binary forms need a size of at most 8, since a shift by 64 bits or more is undefined. For
// 4660 (0x1234) in 2 bytes, Le gives 34 12 and Be gives 12 34. The text forms store the characters
// of CounterText, one byte each.
QByteArray CounterBytes(std::uint64_t n, SerialFormat format, int size) {
  QByteArray out(size, '\0');
  switch (format) {
    case SerialFormat::Le:
      for (int i = 0; i < size; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
      break;
    case SerialFormat::Be:
      for (int i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>((n >> (8 * i)) & 0xFF);
      break;
    case SerialFormat::Dec:
    case SerialFormat::Hex: out = CounterText(n, format, size).toLatin1(); break;
  }
  return out;
}

// How many digits (or bytes) the number needs in the format.
int WidthOf(std::uint64_t n, SerialFormat format) {
  switch (format) {
    case SerialFormat::Dec: return static_cast<int>(QString::number(n).size());
    case SerialFormat::Hex: return static_cast<int>(QString::number(n, 16).size());
    case SerialFormat::Le:
    case SerialFormat::Be: {
      // Zero still takes one byte. The limit of 8 in the loop keeps the shift below 64 bits; 256
      // needs 2 bytes, as 256 >> 8 is 1 and 256 >> 16 is 0.
      int bytes = 1;
      while (bytes < 8 && (n >> (8 * bytes)) != 0) ++bytes;
      return bytes;
    }
  }
  return 0;
}

QString FormatWord(SerialFormat f) {
  switch (f) {
    case SerialFormat::Le: return QStringLiteral("le");
    case SerialFormat::Be: return QStringLiteral("be");
    case SerialFormat::Dec: return QStringLiteral("dec");
    case SerialFormat::Hex: return QStringLiteral("hex");
  }
  return {};
}

// Reserved is left out on purpose of the words tried: it is a state that only an R line sets, so
// an O line with that word counts as broken in FoldText.
std::optional<SerialOutcome> OutcomeOfWord(const QString& word) {
  for (SerialOutcome o : {SerialOutcome::Pass, SerialOutcome::Fail, SerialOutcome::Interrupted, SerialOutcome::Unused})
    if (word == SerialOutcomeWord(o)) return o;
  return std::nullopt;
}

}  // namespace

QString SerialOutcomeWord(SerialOutcome outcome) {
  switch (outcome) {
    case SerialOutcome::Reserved: return QStringLiteral("reserved");
    case SerialOutcome::Pass: return QStringLiteral("pass");
    case SerialOutcome::Fail: return QStringLiteral("fail");
    case SerialOutcome::Interrupted: return QStringLiteral("interrupted");
    case SerialOutcome::Unused: return QStringLiteral("unused");
  }
  return {};
}

const QStringList& SerialSettings::KeyNames() {
  static const QStringList names{QStringLiteral("Address"), QStringLiteral("Size"),   QStringLiteral("Start"),
                                 QStringLiteral("Step"),    QStringLiteral("Last"),   QStringLiteral("Format"),
                                 QStringLiteral("List"),    QStringLiteral("Fill")};
  return names;
}

// Only keys present in the file are put in the map. SerialPlan::Make relies on this to tell a
// missing key, which may have a default, from one that is written but empty.
SerialSettings SerialSettings::FromIni(const IniFile& ini, const QString& baseFolder) {
  SerialSettings s;
  s.baseFolder = baseFolder;
  for (const QString& key : KeyNames())
    if (ini.contains(kSection, key)) s.keys.insert(key, ini.value(kSection, key).trimmed());
  return s;
}

// Overrides are applied last and replace the file's values key by key. Both kinds of List are made
// absolute here, each from its own folder; Make resolves the path once more against baseFolder,
// which leaves an absolute path as it is.
SerialSettings SerialSettings::Load(const QString& settingsPath, const QMap<QString, QString>& overrides,
                                    const QString& overridesFolder) {
  IniFile ini;
  ini.load(settingsPath);
  SerialSettings s = FromIni(ini, QFileInfo(settingsPath).absolutePath());
  // A List given here is found from the folder it was given in; one from the file, from the
  // file's folder.
  if (s.keys.contains(QStringLiteral("List")))
    s.keys.insert(QStringLiteral("List"),
                  QFileInfo(QDir(s.baseFolder), s.keys.value(QStringLiteral("List"))).absoluteFilePath());
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    QString value = it.value();
    if (it.key() == QLatin1String("List")) value = QFileInfo(QDir(overridesFolder), value).absoluteFilePath();
    s.keys.insert(it.key(), value);
  }
  return s;
}

std::optional<SerialPlan> SerialPlan::Make(const SerialSettings& s, const RomImage* image, QStringList* refusals) {
  QStringList no;
  SerialPlan p;
  const auto refuse = [&no](const QString& text) { no << QStringLiteral("ERROR! Serial number setting ") + text; };

  // Where.
  const std::optional<std::uint64_t> address = ParseUnsigned(s.keys.value(QStringLiteral("Address")), 16);
  if (!s.keys.contains(QStringLiteral("Address")))
    refuse(QStringLiteral("Address: missing (where in the chip's flash the value goes, hex)."));
  else if (!address || *address >= static_cast<std::uint64_t>(kRomBufferSize))
    refuse(Named(s, QStringLiteral("Address")) + QStringLiteral(": not an offset into the chip's flash (hex)."));
  else
    p.address_ = static_cast<int>(*address);
  const std::optional<std::uint64_t> size = ParseUnsigned(s.keys.value(QStringLiteral("Size")));
  if (!s.keys.contains(QStringLiteral("Size")) || !size)
    refuse(Named(s, QStringLiteral("Size")) + QStringLiteral(": the field's size in bytes is missing or not a number."));
  else if (*size == 0)
    refuse(Named(s, QStringLiteral("Size")) + QStringLiteral(": a field of 0 bytes holds nothing."));
  else if (*size > static_cast<std::uint64_t>(kRomBufferSize))
    refuse(Named(s, QStringLiteral("Size")) + QStringLiteral(": larger than the chip's flash."));
  else
    p.size_ = static_cast<int>(*size);

  if (s.keys.contains(QStringLiteral("List"))) {
    // A list file: one value a line.
    const QString fillText = s.keys.value(QStringLiteral("Fill"), QStringLiteral("0x00"));
    // One character stands for its byte: an ASCII one only, as a text's bytes are UTF-8.
    const std::optional<std::uint64_t> fill = fillText.size() == 1 && !fillText.at(0).isDigit()
                                                  ? (fillText.at(0).unicode() < 0x80
                                                         ? std::optional<std::uint64_t>(fillText.at(0).unicode())
                                                         : std::nullopt)
                                                  : ParseUnsigned(fillText);
    if (!fill || *fill > 0xFF)
      refuse(Named(s, QStringLiteral("Fill")) +
             QStringLiteral(": the filler must be one byte (0x00 to 0xFF, or one ASCII character)."));
    else
      p.fill_ = static_cast<std::uint8_t>(*fill);
    p.listPath_ = QFileInfo(QDir(s.baseFolder), s.keys.value(QStringLiteral("List"))).absoluteFilePath();
    QFile file(p.listPath_);
    const QFileInfo info(p.listPath_);
    if (!info.exists()) {
      refuse(Named(s, QStringLiteral("List")) + QStringLiteral(": no such file (%1).").arg(QDir::toNativeSeparators(p.listPath_)));
    } else if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
      refuse(Named(s, QStringLiteral("List")) + QStringLiteral(": the file cannot be read (%1).").arg(FileErrorText(file)));
    } else {
      std::vector<SerialValue> values;
      std::map<QByteArray, int> seen;  // bytes -> line
      // The file is UTF-8 text (a byte order mark at its start is skipped): a text value's
      // bytes in the chip are its UTF-8 bytes, exactly as the records give its text.
      QByteArray content = file.readAll();
      if (content.startsWith("\xEF\xBB\xBF")) content.remove(0, 3);
      const QList<QByteArray> lines = content.split('\n');
      bool anyHex = false, anyText = false;
      for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r')) line.chop(1);
        if (line.trimmed().isEmpty()) continue;
        const int lineNo = i + 1;
        SerialValue v;
        v.listLine = lineNo;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8(line);
        if (utf8.hasError()) {
          refuse(Named(s, QStringLiteral("List")) +
                 QStringLiteral(": line %1 is not UTF-8 text (save the list as UTF-8).").arg(lineNo));
          continue;
        }
        if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
          anyHex = true;
          const QString digits = text.mid(2).trimmed();
          const QByteArray bytes = QByteArray::fromHex(digits.toLatin1());
          const bool hexOnly = std::all_of(digits.begin(), digits.end(), [](QChar c) {
            return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
          });
          if (!hexOnly || digits.size() % 2 != 0 || (p.size_ > 0 && bytes.size() != p.size_)) {
            refuse(Named(s, QStringLiteral("List")) +
                   QStringLiteral(": line %1 (%2) is not exactly %3 hex bytes.").arg(lineNo).arg(text).arg(p.size_));
            continue;
          }
          v.bytes = bytes;
          v.text = QStringLiteral("0x") + QString::fromLatin1(bytes.toHex()).toUpper();
        } else {
          anyText = true;
          const QByteArray bytes = line;  // UTF-8
          if (p.size_ > 0 && bytes.size() > p.size_) {
            refuse(Named(s, QStringLiteral("List")) +
                   (bytes.size() == text.size()
                        ? QStringLiteral(": line %1 (%2) is longer than Size=%3.").arg(lineNo).arg(text).arg(p.size_)
                        : QStringLiteral(": line %1 (%2) is longer than Size=%3 (%4 bytes in UTF-8).")
                              .arg(lineNo)
                              .arg(text)
                              .arg(p.size_)
                              .arg(bytes.size())));
            continue;
          }
          // The read-back takes the filling off the end: a value ending in the fill byte
          // would read back shorter (or blank).
          if (fill && *fill <= 0xFF && !bytes.isEmpty() && static_cast<std::uint8_t>(bytes.back()) == p.fill_) {
            refuse(Named(s, QStringLiteral("List")) + QStringLiteral(": line %1 (%2) ends in the filler ").arg(lineNo).arg(text) +
                   Named(s, QStringLiteral("Fill")) +
                   QStringLiteral(", which its read-back cannot tell from the filling; choose a Fill that no value ends in."));
            continue;
          }
          v.text = text;
          v.bytes = bytes;
          if (p.size_ > 0) v.bytes.append(QByteArray(p.size_ - bytes.size(), static_cast<char>(p.fill_)));
        }
        const auto [it, added] = seen.emplace(v.bytes, lineNo);
        if (!added) {
          refuse(Named(s, QStringLiteral("List")) +
                 QStringLiteral(": the value %1 is given twice (lines %2 and %3).").arg(v.text).arg(it->second).arg(lineNo));
          continue;
        }
        values.push_back(std::move(v));
      }
      if (anyHex && anyText)
        refuse(Named(s, QStringLiteral("List")) + QStringLiteral(": hex values and text values are mixed."));
      if (values.empty() && lines.size() > 0 && no.isEmpty())
        refuse(Named(s, QStringLiteral("List")) + QStringLiteral(": the file holds no value."));
      p.listHex_ = anyHex;
      p.list_ = std::move(values);
    }
  } else {
    // A counter.
    const QString formatText = s.keys.value(QStringLiteral("Format"), QStringLiteral("le")).toLower();
    const std::map<QString, SerialFormat> formats{{QStringLiteral("le"), SerialFormat::Le},
                                                  {QStringLiteral("be"), SerialFormat::Be},
                                                  {QStringLiteral("dec"), SerialFormat::Dec},
                                                  {QStringLiteral("hex"), SerialFormat::Hex}};
    const auto f = formats.find(formatText);
    if (f == formats.end()) {
      refuse(Named(s, QStringLiteral("Format")) + QStringLiteral(": le, be, dec or hex."));
    } else {
      p.format_ = f->second;
      const int max = p.format_ == SerialFormat::Dec   ? kSerialMaxDecimalSize
                      : p.format_ == SerialFormat::Hex ? kSerialMaxHexSize
                                                       : kSerialMaxBinarySize;
      if (p.size_ > max) {
        refuse(Named(s, QStringLiteral("Size")) +
               QStringLiteral(": too large for Format=%1 (at most %2).").arg(formatText).arg(max));
        p.size_ = 0;
      }
    }
    const auto number = [&](const QString& key, std::optional<std::uint64_t> fallback) -> std::optional<std::uint64_t> {
      if (!s.keys.contains(key)) {
        if (!fallback) refuse(key + QStringLiteral(": missing (a counter needs Start and Last)."));
        return fallback;
      }
      const std::optional<std::uint64_t> n = ParseUnsigned(s.keys.value(key));
      if (!n) refuse(Named(s, key) + QStringLiteral(": not a whole number."));
      return n;
    };
    const std::optional<std::uint64_t> start = number(QStringLiteral("Start"), std::nullopt);
    const std::optional<std::uint64_t> step = number(QStringLiteral("Step"), 1);
    const std::optional<std::uint64_t> last = number(QStringLiteral("Last"), std::nullopt);
    if (step && *step == 0) refuse(Named(s, QStringLiteral("Step")) + QStringLiteral(": the step must be at least 1."));
    if (start && last && *start > *last)
      refuse(Named(s, QStringLiteral("Start")) + QStringLiteral(": beyond ") + Named(s, QStringLiteral("Last")) +
             QLatin1Char('.'));
    if (last && p.size_ > 0 && f != formats.end() && WidthOf(*last, p.format_) > p.size_)
      refuse(Named(s, QStringLiteral("Last")) +
             QStringLiteral(": the value does not fit Size=%1 as %2.").arg(p.size_).arg(formatText));
    if (start) p.start_ = *start;
    if (step) p.step_ = *step;
    if (last) p.last_ = *last;
  }

  // The field in the image.
  if (p.size_ > 0 && address && *address < static_cast<std::uint64_t>(kRomBufferSize)) {
    const qint64 end = static_cast<qint64>(p.address_) + p.size_;  // one past the field
    if (p.address_ <= kSerialGenerationAreaLast && end > kSerialGenerationAreaFirst)
      refuse(Named(s, QStringLiteral("Address")) +
             QStringLiteral(" Size=%1: the field touches bytes 48 to 63 of the image, where its generation is told from.")
                 .arg(p.size_));
    else if (image && end > static_cast<qint64>(image->BlockCount) * kBlockSize)
      refuse(Named(s, QStringLiteral("Address")) +
             QStringLiteral(" Size=%1: the field lies outside the image's blocks (%2 bytes).")
                 .arg(p.size_)
                 .arg(static_cast<qint64>(image->BlockCount) * kBlockSize));
  }

  if (refusals) *refusals = no;
  if (!no.isEmpty()) return std::nullopt;
  return p;
}

std::uint64_t SerialPlan::total() const {
  if (list_) return list_->size();
  // Start=1, Step=3, Last=9 gives a span of 2 and so the three values 1, 4 and 7; Last itself need
  // not be reached. The full 64-bit range with a step of 1 would wrap to 0 when 1 is added, so it
  // is held at the maximum.
  const std::uint64_t span = (last_ - start_) / step_;
  return span == kMax ? kMax : span + 1;
}

std::optional<SerialValue> SerialPlan::counterValue(std::uint64_t index) const {
  if (list_) return std::nullopt;
  // Testing the index before multiplying keeps the sum at or below last_, so the next line cannot
  // overflow.
  if (index > (last_ - start_) / step_) return std::nullopt;
  const std::uint64_t n = start_ + index * step_;
  SerialValue v;
  v.number = n;
  v.text = CounterText(n, format_, size_);
  v.bytes = CounterBytes(n, format_, size_);
  return v;
}

// The prefix keeps the number 5 ("#5") apart from the list text 5 ("=5"). A counter's key leaves
// out format and size, so a number already used stays used when Format or Size changes. FoldText
// builds its keys in the same form, and the two must stay alike for Left to find the entries.
QString SerialPlan::key(const SerialValue& value) const {
  return value.number ? QStringLiteral("#") + QString::number(*value.number) : QStringLiteral("=") + value.text;
}

std::optional<SerialValue> SerialPlan::valueOfText(const QString& text) const {
  if (list_) {
    for (const SerialValue& v : *list_)
      if (v.text == text) return v;
    return std::nullopt;
  }
  // The text as this format writes it: decimal for le, be and dec, hex digits for hex.
  if (text.isEmpty() || text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) || text.startsWith(QLatin1Char('$')))
    return std::nullopt;
  const std::optional<std::uint64_t> n = ParseUnsigned(text, format_ == SerialFormat::Hex ? 16 : 10);
  if (!n || *n < start_ || *n > last_ || (*n - start_) % step_ != 0 || CounterText(*n, format_, size_) != text)
    return std::nullopt;
  return counterValue((*n - start_) / step_);
}

// The caller's buffer must reach at least address_ + size_ bytes. The rest of the buffer is left
// untouched, and a value shorter than the field leaves the field's last bytes as they were.
void SerialPlan::Place(const SerialValue& value, std::uint8_t* buffer) const {
  for (int i = 0; i < size_ && i < value.bytes.size(); ++i)
    buffer[address_ + i] = static_cast<std::uint8_t>(value.bytes.at(i));
}

QString SerialPlan::Decode(const QByteArray& field, bool* blank) const {
  *blank = !field.isEmpty() && std::all_of(field.begin(), field.end(), [](char c) { return static_cast<std::uint8_t>(c) == 0xFF; });
  if (*blank) return {};
  if (list_) {
    if (listHex_) return QStringLiteral("0x") + QString::fromLatin1(field.toHex()).toUpper();
    QByteArray text = field;
    while (!text.isEmpty() && static_cast<std::uint8_t>(text.back()) == fill_) text.chop(1);
    return QString::fromUtf8(text);
  }
  std::uint64_t n = 0;
  switch (format_) {
    case SerialFormat::Le:
      for (int i = field.size() - 1; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(field.at(i));
      return QString::number(n);
    case SerialFormat::Be:
      for (int i = 0; i < field.size(); ++i) n = (n << 8) | static_cast<std::uint8_t>(field.at(i));
      return QString::number(n);
    case SerialFormat::Dec:
    case SerialFormat::Hex: return QString::fromLatin1(field);
  }
  return {};
}

QString SerialPlan::Describe() const {
  const QString where = QStringLiteral("Address=0x%1 Size=%2").arg(QString::number(address_, 16).toUpper()).arg(size_);
  if (list_)
    return QStringLiteral("%1, list %2 (%3 values)").arg(where, QDir::toNativeSeparators(listPath_)).arg(list_->size());
  return QStringLiteral("%1, counter Start=%2 Step=%3 Last=%4 Format=%5")
      .arg(where)
      .arg(start_)
      .arg(step_)
      .arg(last_)
      .arg(FormatWord(format_));
}

// ---- The journal -----------------------------------------------------------------------

SerialJournal::SerialJournal(QString journalPath, QString lockedPath)
    : path_(std::move(journalPath)), lockedPath_(std::move(lockedPath)) {}

// Only the last suffix is replaced: "bench.v2.ini" gives "bench.v2.serials" in the same folder, so
// settings files that differ only in that suffix share a journal.
QString SerialJournal::PathFor(const QString& settingsPath) {
  const QFileInfo info(settingsPath);
  return info.absoluteDir().filePath(info.completeBaseName() + QStringLiteral(".serials"));
}

// Lines:
//   R <utc ms> <process id> <slot> <number or -> <text>      a reservation
//   O <outcome> <process id> <slot> <number or -> <text>     its outcome
// The text is the rest of the line.
std::optional<SerialJournal::Line> SerialJournal::ParseLine(QByteArray line) {
  if (line.endsWith('\r')) line.chop(1);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString l = utf8(line);
  if (utf8.hasError()) return std::nullopt;
  // Five fields before the text.
  QStringList head;
  qsizetype pos = 0;
  for (int f = 0; f < 5; ++f) {
    const qsizetype space = l.indexOf(QLatin1Char(' '), pos);
    if (space < 0) return std::nullopt;
    head << l.mid(pos, space - pos);
    pos = space + 1;
  }
  Line out;
  out.reservation = head.at(0) == QLatin1String("R");
  if (!out.reservation && head.at(0) != QLatin1String("O")) return std::nullopt;
  if (out.reservation) {
    if (!ParseUnsigned(head.at(1))) return std::nullopt;
  } else {
    const std::optional<SerialOutcome> outcome = OutcomeOfWord(head.at(1));
    if (!outcome) return std::nullopt;
    out.outcome = *outcome;
  }
  const std::optional<std::uint64_t> slot = ParseUnsigned(head.at(3));
  if (!ParseUnsigned(head.at(2)) || !slot || *slot > 0xFFFF) return std::nullopt;
  out.slot = static_cast<int>(*slot);
  if (head.at(4) != QLatin1String("-")) {
    out.number = ParseUnsigned(head.at(4));
    if (!out.number) return std::nullopt;
  }
  out.text = l.mid(pos);
  if (!out.number && out.text.isEmpty()) return std::nullopt;
  return out;
}

// A last line without its line end is counted when it reads as a whole line (a line end lost,
// as an editor may leave it): its value is taken. A piece that does not read as one was cut
// short by a crash while it was written: the program hands a value out only once its line is
// on the disk, so that piece's value went to no chip, and it is ignored.
SerialJournal::Fold SerialJournal::FoldText(const QByteArray& text) {
  Fold fold;
  const QList<QByteArray> lines = text.split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    const bool whole = i + 1 < lines.size();
    const QByteArray& raw = lines.at(i);
    if (raw == "\r" || raw.isEmpty()) continue;
    const std::optional<Line> parsed = ParseLine(raw);
    if (!whole) {
      fold.cutShort = true;
      if (!parsed) break;
    }
    ++fold.lines;
    if (!parsed) {
      ++fold.brokenLines;
      fold.brokenLineNumbers.push_back(i + 1);
      continue;
    }
    const Line& line = *parsed;
    const std::optional<std::uint64_t>& number = line.number;
    const QString& valueText = line.text;
    const QString key = number ? QStringLiteral("#") + QString::number(*number) : QStringLiteral("=") + valueText;
    const bool reservation = line.reservation;
    const std::optional<SerialOutcome> outcome = line.outcome;
    auto [it, added] = fold.byKey.emplace(key, fold.entries.size());
    if (added) {
      Entry e;
      e.key = key;
      e.text = valueText;
      e.number = number;
      fold.entries.push_back(e);
    }
    Entry& e = fold.entries[it->second];
    if (reservation) {
      if (!added && e.state != SerialOutcome::Unused)
        e.doubleGiven << QStringLiteral("line %1").arg(i + 1);
      e.state = SerialOutcome::Reserved;
      e.text = valueText;
      ++e.reservations;
    } else {
      e.state = *outcome;
    }
  }
  return fold;
}

// Reserved, failed and interrupted values count as taken just like passed ones; only unused ones
// come back. For a counter from 1 to 10 whose journal holds 1 as pass, 2 as fail and 3 as unused,
// 2 are taken and 8 left, and a request for two values gets 3 and 4.
SerialJournal::Status SerialJournal::Left(const SerialPlan& plan, const Fold& fold, std::size_t want,
                                          std::vector<SerialValue>* nextValues) {
  Status st;
  st.total = plan.total();
  // Counts every entry of the journal, including values outside the present plan, so these sums
  // need not agree with total and left.
  for (const Entry& e : fold.entries) ++st.counts[e.state];
  std::vector<SerialValue> next;

  // Values of the plan that the journal holds: taken unless unused.
  std::uint64_t taken = 0;
  std::vector<SerialValue> unused;
  if (plan.isList()) {
    for (const SerialValue& v : plan.listValues()) {
      const auto it = fold.byKey.find(plan.key(v));
      if (it == fold.byKey.end()) continue;
      if (fold.entries[it->second].state == SerialOutcome::Unused)
        unused.push_back(v);
      else
        ++taken;
    }
  } else {
    for (const Entry& e : fold.entries) {
      // Skips values that an earlier plan gave out and this one would not produce. The comparison
      // with start comes first, because the unsigned subtraction would wrap for a smaller number.
      if (!e.number || *e.number < plan.start() || *e.number > plan.last() || (*e.number - plan.start()) % plan.step() != 0)
        continue;
      if (e.state == SerialOutcome::Unused) {
        if (const auto v = plan.counterValue((*e.number - plan.start()) / plan.step())) unused.push_back(*v);
      } else {
        ++taken;
      }
    }
    // The entries stand in the order they first appeared in the journal, so they are sorted to
    // give the lowest number first. Values from a list are already in list order.
    std::sort(unused.begin(), unused.end(), [](const SerialValue& a, const SerialValue& b) { return *a.number < *b.number; });
  }
  st.left = st.total - taken;

  // Unused values first, then new ones in order.
  for (const SerialValue& v : unused) {
    if (next.size() >= want) break;
    next.push_back(v);
  }
  if (plan.isList()) {
    for (const SerialValue& v : plan.listValues()) {
      if (next.size() >= want) break;
      // Any value with an entry is passed over here, unused ones too, as those were offered above
      // and would otherwise be given twice.
      if (fold.byKey.count(plan.key(v)) == 0) next.push_back(v);
    }
  } else {
    // The search starts at the first value each time and steps over those in the journal, so gaps
    // are filled before higher numbers are used.
    for (std::uint64_t index = 0; next.size() < want; ++index) {
      const std::optional<SerialValue> v = plan.counterValue(index);
      if (!v) break;
      if (fold.byKey.count(plan.key(*v)) == 0) next.push_back(*v);
      // Stops before the index would wrap to 0 and start the search again.
      if (index == kMax) break;
    }
  }
  if (!next.empty()) st.next = next.front();
  if (nextValues) *nextValues = std::move(next);
  return st;
}

// A journal that does not exist yet is an empty one and not an error. The lock covers the whole
// read, so lines being appended under the same lock are not seen half written.
bool SerialJournal::read(Fold* fold, QString* reason) const {
  SharedFileLock lock(lockedPath_);
  if (!lock.take(reason)) return false;
  QFile file(path_);
  if (!file.exists()) {
    *fold = Fold();
    return true;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (reason) *reason = FileErrorText(file);
    return false;
  }
  *fold = FoldText(file.readAll());
  return true;
}

// Looks only one value ahead and reserves nothing, so the value shown as next may be given to
// another box before reserve is called.
bool SerialJournal::status(const SerialPlan& plan, Status* status, QString* reason) const {
  Fold fold;
  if (!read(&fold, reason)) return false;
  *status = Left(plan, fold, 1, nullptr);
  return true;
}

namespace {

QByteArray JournalLine(const QString& kind, const QString& word, int slot, const SerialValue& v) {
  // Number and text go in together by the last arg call, so a percent sign in a list value is not
  // taken for a placeholder. The number or "-" must be written the way FoldText reads it, or an
  // outcome would not find its reservation.
  return QStringLiteral("%1 %2 %3 %4 %5 %6\n")
      .arg(kind, word)
      .arg(QCoreApplication::applicationPid())
      .arg(slot)
      .arg(v.number ? QString::number(*v.number) : QStringLiteral("-"), v.text)
      .toUtf8();
}

// The caller must hold the journal's lock. Opening for append creates the file at the first
// reservation.
bool AppendLines(const QString& path, const QByteArray& lines, QString* reason) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    if (reason) *reason = FileErrorText(file);
    return false;
  }
  return AppendWhole(file, lines, AppendKind::Lines, reason);
}

}  // namespace

bool SerialJournal::reserve(const SerialPlan& plan, const std::vector<int>& readySlots, const SerialRecords* records,
                            std::vector<SerialValue>* values, Status* after, QString* reason, QString* refusal) {
  values->clear();
  SharedFileLock lock(lockedPath_);
  if (!lock.take(reason)) return false;
  Fold fold;
  QFile file(path_);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) {
      if (reason) *reason = FileErrorText(file);
      return false;
    }
    fold = FoldText(file.readAll());
    file.close();
  }
  // Read again under the lock: what the start's check found may have changed since.
  if (const QString no = this->refusal(plan, fold, records); !no.isEmpty()) {
    if (refusal) *refusal = no;
    if (reason) *reason = no;
    return false;
  }
  std::vector<SerialValue> next;
  Status st = Left(plan, fold, readySlots.size(), &next);
  if (next.size() < readySlots.size()) {
    if (after) *after = st;
    if (reason) *reason = QStringLiteral("%1 serial number(s) left").arg(st.left);
    return false;
  }
  const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
  QByteArray lines;
  for (std::size_t i = 0; i < readySlots.size(); ++i) lines += JournalLine(QStringLiteral("R"), now, readySlots[i], next[i]);
  if (!AppendLines(path_, lines, reason)) return false;
  st.left -= readySlots.size();
  *values = std::move(next);
  values->resize(readySlots.size());
  if (after) *after = st;
  return true;
}

// Appends outcomes without checking that a reservation exists; FoldText matches them by key. An
// empty list succeeds without taking the lock or touching the file.
bool SerialJournal::record(const SerialPlan& plan, const std::vector<Outcome>& outcomes, QString* reason) {
  Q_UNUSED(plan);
  if (outcomes.empty()) return true;
  QByteArray lines;
  for (const Outcome& o : outcomes) lines += JournalLine(QStringLiteral("O"), SerialOutcomeWord(o.outcome), o.slot, o.value);
  // Taken after the lines are built, so other programs wait only for the write itself.
  SharedFileLock lock(lockedPath_);
  if (!lock.take(reason)) return false;
  return AppendLines(path_, lines, reason);
}

// ---- The journal against the records ------------------------------------------------------

namespace {

// How a disagreement or a line that cannot be read is mended.
const QString kRepairStep = QStringLiteral("Run \"kesto-cli serial check --repair\" (README, Serial numbers).");
constexpr int kNamedAtMost = 5;  // values named in one red line

QString Some(const QStringList& values) {
  QStringList named = values.mid(0, kNamedAtMost);
  QString text = named.join(QStringLiteral(", "));
  if (values.size() > kNamedAtMost) text += QStringLiteral(" and %1 more").arg(values.size() - kNamedAtMost);
  return text;
}

// The journal's entry of a recorded text: by the plan's key for one of its values, else
// by the text (a value of another configuration, kept by a repair as a list's value).
const SerialJournal::Entry* EntryOfText(const SerialPlan& plan, const SerialJournal::Fold& fold, const QString& text,
                                        const std::optional<SerialValue>& value) {
  const QString key = value ? plan.key(*value) : QStringLiteral("=") + text;
  const auto it = fold.byKey.find(key);
  return it == fold.byKey.end() ? nullptr : &fold.entries[it->second];
}

}  // namespace

QStringList SerialJournal::Disagreements(const SerialPlan& plan, const Fold& fold, const SerialRecords& records) {
  // Looked up once per recorded box: hashed, as a station's records hold many.
  QHash<QString, SerialOutcome> stateOf;
  stateOf.reserve(static_cast<qsizetype>(fold.entries.size()));
  for (const Entry& e : fold.entries) stateOf.insert(e.key, e.state);
  QHash<QString, const SerialValue*> listIndex;
  if (plan.isList())
    for (const SerialValue& v : plan.listValues()) listIndex.insert(v.text, &v);
  QStringList out;
  QSet<QString> seen;
  for (const SerialRecords::Box& b : records.boxes) {
    if (seen.contains(b.text)) continue;
    seen.insert(b.text);
    QString key;
    if (plan.isList()) {
      const auto it = listIndex.constFind(b.text);
      if (it == listIndex.constEnd()) continue;  // no value of this configuration: never given out
      key = plan.key(**it);
    } else {
      const std::optional<SerialValue> value = plan.valueOfText(b.text);
      if (!value) continue;
      key = plan.key(*value);
    }
    const auto state = stateOf.constFind(key);
    if (state == stateOf.constEnd() || *state == SerialOutcome::Unused) out << b.text;
  }
  return out;
}

QString SerialJournal::refusal(const SerialPlan& plan, const Fold& fold, const SerialRecords* records) const {
  const QString journal = QDir::toNativeSeparators(path_);
  if (!fold.brokenLineNumbers.empty()) {
    QStringList numbers;
    for (int n : fold.brokenLineNumbers) numbers << QString::number(n);
    return QStringLiteral("ERROR! Serial numbers: the journal %1 cannot be read: line %2 is no journal line. %3 No chip "
                          "was written.")
        .arg(journal, Some(numbers), kRepairStep);
  }
  if (!records) return {};
  if (!records->ok) return QStringLiteral("ERROR! Serial numbers: %1. No chip was written.").arg(records->reason);
  const QStringList differ = Disagreements(plan, fold, *records);
  if (differ.isEmpty()) return {};
  return QStringLiteral("ERROR! Serial numbers: the journal %1 and the station database %2 disagree: %3 %4 in the "
                        "records but not given out in the journal. %5 No chip was written.")
      .arg(journal, QDir::toNativeSeparators(records->database), Some(differ),
           differ.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), kRepairStep);
}

bool SerialJournal::repair(const SerialPlan& plan, const SerialRecords& records, QStringList* done, QString* reason) {
  done->clear();
  SharedFileLock lock(lockedPath_);
  if (!lock.take(reason)) return false;
  QByteArray before;
  QFile file(path_);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) {
      if (reason) *reason = FileErrorText(file);
      return false;
    }
    before = file.readAll();
    file.close();
  }
  // The lines that can be read stay as they are; the others go aside.
  QByteArray kept;
  QByteArray unreadable;
  const QList<QByteArray> lines = before.split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    const QByteArray& raw = lines.at(i);
    if (raw.isEmpty() || raw == "\r") continue;
    if (ParseLine(raw)) {
      kept += raw + '\n';
    } else {
      unreadable += raw + '\n';
      *done << QStringLiteral("line %1 cannot be read: moved to %2")
                   .arg(i + 1)
                   .arg(QDir::toNativeSeparators(path_ + QStringLiteral(".unreadable")));
    }
  }
  const Fold fold = FoldText(kept);
  // Each recorded value once, with the records' outcome.
  std::vector<QString> order;
  std::map<QString, SerialOutcome> outcomeOf;
  for (const SerialRecords::Box& b : records.boxes) {
    const SerialOutcome o = b.verdict == QLatin1String("pass")   ? SerialOutcome::Pass
                            : b.verdict == QLatin1String("fail") ? SerialOutcome::Fail
                                                                 : SerialOutcome::Interrupted;
    const auto [it, added] = outcomeOf.emplace(b.text, o);
    if (added) {
      order.push_back(b.text);
    } else if (o == SerialOutcome::Pass || (o == SerialOutcome::Fail && it->second == SerialOutcome::Interrupted)) {
      it->second = o;
    }
  }
  const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
  QByteArray added;
  for (const QString& text : order) {
    std::optional<SerialValue> value = plan.valueOfText(text);
    SerialValue v = value ? *value : SerialValue{std::nullopt, text, {}, 0};
    const SerialOutcome o = outcomeOf.at(text);
    const Entry* e = EntryOfText(plan, fold, text, value);
    if (!e || e->state == SerialOutcome::Unused) {
      added += JournalLine(QStringLiteral("R"), now, 0, v);
      added += JournalLine(QStringLiteral("O"), SerialOutcomeWord(o), 0, v);
      *done << QStringLiteral("%1: given out (%2, as the records have it)").arg(text, SerialOutcomeWord(o));
    } else if (o == SerialOutcome::Pass && e->state != SerialOutcome::Pass) {
      added += JournalLine(QStringLiteral("O"), SerialOutcomeWord(o), 0, v);
      *done << QStringLiteral("%1: pass (the records have it passed; the journal said %2)").arg(text, SerialOutcomeWord(e->state));
    }
  }
  if (done->isEmpty()) return true;

  if (file.exists()) {
    const QString copy =
        path_ + QStringLiteral(".before-repair-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (!QFile::copy(path_, copy)) {
      if (reason) *reason = QStringLiteral("the journal cannot be kept as %1").arg(QDir::toNativeSeparators(copy));
      return false;
    }
    *done << QStringLiteral("the journal as it was: %1").arg(QDir::toNativeSeparators(copy));
  }
  if (!unreadable.isEmpty() &&
      !AppendToSharedFile(path_ + QStringLiteral(".unreadable"), unreadable, AppendKind::Lines, reason))
    return false;
  QSaveFile out(path_);
  if (!out.open(QIODevice::WriteOnly) || out.write(kept + added) != kept.size() + added.size() || !out.commit()) {
    if (reason) *reason = out.errorString();
    return false;
  }
  return true;
}

}  // namespace kesto
